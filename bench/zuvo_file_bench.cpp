// Write, hash-only and read throughput of a `.zuvo` file of one million points whose tracks average
// five observations (500 images, "sift_files"), on one thread and on every core, next to the
// single-thread limit on the payloads of the written file (archive_limit.hpp). Bytes processed are
// the uncompressed array payloads.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_limit.hpp"
#include "orvane_zuvo_format/zuvo_depth_stats.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace {

namespace zf = orvane_zuvo_format;

constexpr std::uint32_t kPoints = 1'000'000;
constexpr std::uint32_t kImages = 500;

// Counts positions, colors, errors and observation counts per point, and three 4-byte indexes
// (image, feature, point) per observation. With five million observations that is 32 + 3 + 4 + 4 +
// 60 = 103 MB. Per-image arrays and depth statistics are left out, so the figure does not change
// with the write options.
std::uint64_t payload_bytes(const zf::ZuvoData& d) {
  const std::uint64_t m = d.image_indexes.size();
  return d.positions_xyzw.values.size() * 8 + d.colors_rgb.values.size() + d.reprojection_errors.size() * 4 +
         m * 4 * 3 + d.observation_counts.size() * 4;
}

// Deterministic scene: images on a circle looking inwards (roughly), points in a unit cube in front
// of them, each point seen by 3 to 7 consecutive images (5 on average), tracks sorted.
zf::ZuvoData& sample() {
  // Built once, on the first call, and handed out by mutable reference to the benchmarks. A change
  // made by one of them would carry over to those that run later.
  static zf::ZuvoData data = [] {
    zf::ZuvoData d;
    d.metadata.operation = "bench";
    d.metadata.tool = "orvane";
    d.metadata.tool_version = "bench";
    d.metadata.image_count = kImages;
    d.metadata.point_count = kPoints;
    d.metadata.camera_count = 1;
    d.cameras = {zf::ZuvoCamera{"PINHOLE",
                                6000,
                                4000,
                                {{"focal_length_x", 5000.0},
                                 {"focal_length_y", 5000.0},
                                 {"principal_point_x", 3000.0},
                                 {"principal_point_y", 2000.0}}}};
    // The start value must not be zero: shifts and exclusive ors of zero give zero again, and each
    // draw would be the same.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    d.quaternions_wxyz = zf::NdArray<double>::zeros({kImages, 4});
    d.translations_xyz = zf::NdArray<double>::zeros({kImages, 3});
    // These optional arrays have to be created at full size before the loop below indexes into
    // them.
    d.feature_tool_hashes.emplace(kImages);
    d.sift_content_hashes.emplace(kImages);
    for (std::uint32_t i = 0; i < kImages; ++i) {
      d.image_names.push_back("image_" + std::to_string(i) + ".jpg");
      d.camera_indexes.push_back(0);
      // Only w is set and the rest stays zero, which makes each rotation the identity.
      d.quaternions_wxyz.values[4 * i] = 1.0;
      // The translations form a grid of 25 columns and 20 rows, 0.1 apart. Image 499 gets 499 % 25
      // = 24 and 499 / 25 = 19, hence x = 2.4 and y = 1.9.
      d.translations_xyz.values[3 * i] = static_cast<double>(i % 25) * 0.1;
      d.translations_xyz.values[3 * i + 1] = static_cast<double>(i / 25) * 0.1;
      d.translations_xyz.values[3 * i + 2] = -10.0;
      // Each hash is 16 bytes of generator output, which hardly compresses, much like real hashes.
      for (int b = 0; b < 16; ++b) {
        (*d.feature_tool_hashes)[i][b] = static_cast<std::uint8_t>(next());
        (*d.sift_content_hashes)[i][b] = static_cast<std::uint8_t>(next());
      }
    }
    d.positions_xyzw = zf::NdArray<double>::zeros({kPoints, 4});
    d.colors_rgb = zf::NdArray<std::uint8_t>::zeros({kPoints, 3});
    d.reprojection_errors.resize(kPoints);
    d.feature_indexes.emplace();
    for (std::uint32_t p = 0; p < kPoints; ++p) {
      double* x = &d.positions_xyzw.values[4 * p];
      x[0] = static_cast<double>(next() % 100000) / 1e5;
      x[1] = static_cast<double>(next() % 100000) / 1e5;
      x[2] = static_cast<double>(next() % 100000) / 1e5;
      // One point in a thousand has w = 0, a point at infinity in homogeneous coordinates, so the
      // code under test meets this case as well.
      x[3] = (p % 1000 == 0) ? 0.0 : 1.0;
      for (int c = 0; c < 3; ++c) d.colors_rgb.values[3 * p + c] = static_cast<std::uint8_t>(next());
      d.reprojection_errors[p] = static_cast<float>(next() % 1000) / 1000.0f;
      // The remainder is 0 to 4, so a track has 3 to 7 observations.
      const std::uint32_t length = 3 + static_cast<std::uint32_t>(next() % 5);
      // Keeps the whole track inside the image table. For length 7, first is at most 492 and the
      // last index is 498, below kImages.
      const std::uint32_t first = static_cast<std::uint32_t>(next() % (kImages - length));
      for (std::uint32_t k = 0; k < length; ++k) {
        // Points ascend in the outer loop and images in this one, so the observations come out
        // ordered by point and then by image without a sort. The three arrays must grow together,
        // as entry i of each describes the same observation.
        d.point_indexes.push_back(p);
        d.image_indexes.push_back(first + k);
        d.feature_indexes->push_back(static_cast<std::uint32_t>(next() % 20000));
      }
      d.observation_counts.push_back(length);
    }
    // Track lengths are random, so this count is known only after the loop, unlike the other
    // counts set at the top.
    d.metadata.observation_count = static_cast<std::uint32_t>(d.image_indexes.size());
    // Needs the finished poses, positions and observation arrays. If it fails, the sample simply
    // goes without statistics.
    auto stats = zf::compute_depth_statistics(d.quaternions_wxyz, d.translations_xyz, d.positions_xyzw,
                                              d.image_indexes, d.point_indexes);
    if (stats) {
      d.depth_statistics = std::move(stats->statistics);
      d.observed_depth_histogram_counts = std::move(stats->histogram_counts);
    }
    return d;
  }();
  return data;
}

// The process id keeps two runs at the same time apart. Within one process the path is the same
// for each benchmark, so a benchmark removes the file when it is done.
std::filesystem::path bench_path() {
  return std::filesystem::temp_directory_path() / ("zuvo_file_bench_" + std::to_string(::getpid()) + ".zuvo");
}

// Threads 0 is every core; 1 is a one-thread arena.
tbb::task_arena arena_for(std::int64_t threads) {
  // A default arena takes its size from the machine, while an arena of one leaves room for the
  // calling thread alone.
  return threads == 0 ? tbb::task_arena() : tbb::task_arena(static_cast<int>(threads));
}

void BM_WriteZuvo(benchmark::State& state) {
  zf::ZuvoData& d = sample();
  const auto path = bench_path();
  const zf::WriteOptions options{3, state.range(0) != 0};
  tbb::task_arena arena = arena_for(state.range(1));
  for (auto _ : state) {
    // Parallel work started inside execute stays in this arena, which is how the thread argument
    // takes effect. Each iteration writes over the same path.
    auto r = arena.execute([&] { return zf::write_zuvo_with_options(path, d, options); });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes(d)));
  std::filesystem::remove(path);
}
// The first value of each pair is read as range(0) and the second as range(1), so the order must
// match the names.
BENCHMARK(BM_WriteZuvo)
    ->ArgNames({"keep_depth_stats", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The depth statistics alone, which the default write recomputes.
void BM_DepthStatistics(benchmark::State& state) {
  zf::ZuvoData& d = sample();
  tbb::task_arena arena = arena_for(state.range(0));
  for (auto _ : state) {
    auto r = arena.execute([&] {
      return zf::compute_depth_statistics(d.quaternions_wxyz, d.translations_xyz, d.positions_xyzw, d.image_indexes,
                                          d.point_indexes);
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DepthStatistics)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit on the payloads of the file written with the depth statistics kept.
const archive_limit::Payloads& limit_payloads() {
  static const archive_limit::Payloads p = [] {
    const auto path = bench_path();
    // A failed write yields empty payloads instead of an error. The options are the same as in the
    // content hash benchmark, so both cover the same data.
    if (auto r = zf::write_zuvo_with_options(path, sample(), zf::WriteOptions{3, true}); !r) {
      return archive_limit::Payloads{};
    }
    auto loaded = archive_limit::load(path);
    std::filesystem::remove(path);
    return loaded;
  }();
  return p;
}

void BM_LimitWrite(benchmark::State& state) {
  const auto path = bench_path();
  // The first call of limit_payloads writes and removes a file at this same path. Arguments are
  // evaluated before the call, so that is over by the time write_limit starts.
  archive_limit::write_limit(state, limit_payloads(), path);
  std::filesystem::remove(path);
}
BENCHMARK(BM_LimitWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LimitRead(benchmark::State& state) { archive_limit::read_limit(state, limit_payloads()); }
BENCHMARK(BM_LimitRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LimitReadFresh(benchmark::State& state) { archive_limit::read_limit(state, limit_payloads(), true); }
BENCHMARK(BM_LimitReadFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContentHashOf(benchmark::State& state) {
  zf::ZuvoData& d = sample();
  for (auto _ : state) {
    // No path and no arena are involved here: the hash is computed from the data in memory, with
    // the default parallelism.
    auto r = zf::content_hash_of(d, zf::WriteOptions{3, true});
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes(d)));
}
BENCHMARK(BM_ContentHashOf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadZuvo(benchmark::State& state) {
  zf::ZuvoData& d = sample();
  const auto path = bench_path();
  // The file is written once, before timing starts, and with default options. Reads that follow
  // usually come from the system's page cache, so they tend to show decoding more than disk speed.
  if (auto r = zf::write_zuvo(path, d); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  tbb::task_arena arena = arena_for(state.range(0));
  for (auto _ : state) {
    auto r = arena.execute([&] { return zf::read_zuvo(path); });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Uses the uncompressed size, not the file's, so the rate can be compared with the write and
  // hash benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes(d)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadZuvo)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
