// Write and read throughput of a `.sift` file of one million features on one thread and on every core,
// next to the single-thread limit on the same payloads (archive_limit.hpp) and plain zstd without a
// reused context: the gap to the limit is what the container, digests and file I/O cost.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_limit.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace {

namespace sift = orvane_sift_format;

// Times writing and reading one generated feature set through the sift writer and reader, and sets
// that beside plain zstd and the limit helpers on the same data. The set is built once, on first
// use, and shared read-only by the benchmarks. They also share one temporary file: the read
// benchmarks write it before their timed loop, so they do not rely on a write benchmark having run
// first, and it is removed at exit. The sift and plain zstd rates divide the same uncompressed
// byte total by wall time, so they compare directly.
constexpr std::uint32_t kFeatures = 1'000'000;
constexpr int kLevel = 3;

// Deterministic data shaped like real features: small-valued descriptors, smooth positions.
const sift::SiftData& sample() {
  // A function-local static is filled on the first call and only read after that. Callers fetch it
  // before their timed loop, so the cost of generating a million features stays out of the
  // results.
  static const sift::SiftData data = [] {
    sift::SiftData d;
    d.feature_tool_metadata.feature_tool = "bench";
    d.feature_tool_metadata.feature_type = "sift";
    d.metadata.image_name = "bench.jpg";
    d.metadata.image_width = 6000;
    d.metadata.image_height = 4000;
    d.metadata.feature_count = kFeatures;
    d.positions_xy.shape = {kFeatures, 2};
    d.affine_shapes.shape = {kFeatures, 2, 2};
    d.descriptors.shape = {kFeatures, sift::DESCRIPTOR_LENGTH};
    d.thumbnail_y_x_rgb.shape = {sift::THUMBNAIL_SIZE, sift::THUMBNAIL_SIZE, 3};
    d.positions_xy.values.reserve(2 * kFeatures);
    d.affine_shapes.values.reserve(4 * kFeatures);
    d.descriptors.values.reserve(std::size_t{kFeatures} * sift::DESCRIPTOR_LENGTH);
    // The state of a xorshift generator must not be zero, because shifts and xors of zero stay
    // zero. The fixed seed gives the same data on each run.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (std::uint32_t i = 0; i < kFeatures; ++i) {
      // Dividing by 100 keeps two decimals: x runs from 0 to 5999.99 and y from 0 to 3999.99,
      // inside the 6000 × 4000 image declared above.
      d.positions_xy.values.push_back(static_cast<float>(next() % 600000) / 100.0f);
      d.positions_xy.values.push_back(static_cast<float>(next() % 400000) / 100.0f);
      // The scale s lies between 1.00 and 10.99, and the matrix below is s times a slight
      // rotation, with determinant 1.01 s², so it is never singular.
      const float s = 1.0f + static_cast<float>(next() % 1000) / 100.0f;
      d.affine_shapes.values.insert(d.affine_shapes.values.end(), {s, -0.1f * s, 0.1f * s, s});
      for (std::size_t j = 0; j < sift::DESCRIPTOR_LENGTH; ++j) {
        // Squaring skews the bytes towards small values: r = 10 gives 100 / 24 = 4, and the
        // largest, r = 63, gives 3969 / 24 = 165, which still fits a byte.
        const std::uint64_t r = next() % 64;
        d.descriptors.values.push_back(static_cast<std::uint8_t>(r * r / 24));
      }
    }
    for (std::size_t k = 0; k < sift::THUMBNAIL_BYTES; ++k) d.thumbnail_y_x_rgb.values.push_back(k % 251);
    return d;
  }();
  return data;
}

// Address and byte length of the four arrays. The pointers lead into the static sample, so they
// stay valid after the returned vector is gone.
std::vector<std::pair<const void*, std::size_t>> payloads() {
  const sift::SiftData& d = sample();
  return {{d.positions_xy.values.data(), d.positions_xy.values.size() * sizeof(float)},
          {d.affine_shapes.values.data(), d.affine_shapes.values.size() * sizeof(float)},
          {d.descriptors.values.data(), d.descriptors.values.size()},
          {d.thumbnail_y_x_rgb.values.data(), d.thumbnail_y_x_rgb.values.size()}};
}

// Uncompressed bytes handled per iteration. Positions give 8,000,000 and affine shapes 16,000,000,
// with descriptors and thumbnail on top.
std::int64_t payload_bytes() {
  std::int64_t total = 0;
  for (const auto& p : payloads()) total += static_cast<std::int64_t>(p.second);
  return total;
}

// The process id in the name keeps two runs at the same time from overwriting each other's file.
const std::filesystem::path kBenchFile =
    std::filesystem::temp_directory_path() / ("sift_file_bench_" + std::to_string(::getpid()) + ".sift");

// Leaves no file behind once the run is over (declared after the path, so destroyed before it).
struct Cleanup {
  ~Cleanup() {
    // The overload taking an error code reports failure without throwing, which matters in a
    // destructor. A file that was never written is no error.
    std::error_code ec;
    std::filesystem::remove(kBenchFile, ec);
  }
} cleanup;

const std::filesystem::path& bench_file() { return kBenchFile; }

// Threads 0 is every core; 1 is a one-thread arena, so the file's entries go one after another.
tbb::task_arena arena_for(const benchmark::State& state) {
  return state.range(0) == 0 ? tbb::task_arena() : tbb::task_arena(static_cast<int>(state.range(0)));
}

void BM_SiftWrite(benchmark::State& state) {
  const sift::SiftData& d = sample();
  tbb::task_arena arena = arena_for(state);
  for (auto _ : state) {
    auto r = arena.execute([&] { return sift::write_sift(bench_file(), d, kLevel); });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

void BM_SiftRead(benchmark::State& state) {
  // The file is written before the loop and outside the arena, so neither the write nor its thread
  // count enters the timing.
  if (auto r = sift::write_sift(bench_file(), sample(), kLevel); !r)
    state.SkipWithError(r.error().message().c_str());
  tbb::task_arena arena = arena_for(state);
  for (auto _ : state) {
    auto data = arena.execute([&] { return sift::read_sift(bench_file()); });
    if (!data) state.SkipWithError(data.error().message().c_str());
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

void BM_SiftReadFeatures(benchmark::State& state) {
  if (auto r = sift::write_sift(bench_file(), sample(), kLevel); !r)
    state.SkipWithError(r.error().message().c_str());
  tbb::task_arena arena = arena_for(state);
  for (auto _ : state) {
    auto features = arena.execute([&] { return sift::read_sift_features(bench_file()); });
    if (!features) state.SkipWithError(features.error().message().c_str());
    benchmark::DoNotOptimize(features);
  }
  // The rate uses the full payload total, as in BM_SiftRead, so a difference between the two rates
  // is purely a difference in time.
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

void BM_ZstdCompressPayloads(benchmark::State& state) {
  const auto parts = payloads();
  std::vector<std::vector<char>> out(parts.size());
  // The compress bound is the largest size a frame can take for that input, so one allocation
  // before the loop serves all iterations.
  for (std::size_t i = 0; i < parts.size(); ++i) out[i].resize(ZSTD_compressBound(parts[i].second));
  for (auto _ : state) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::size_t n =
          ZSTD_compress(out[i].data(), out[i].size(), parts[i].first, parts[i].second, kLevel);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

void BM_ZstdDecompressPayloads(benchmark::State& state) {
  const auto parts = payloads();
  std::vector<std::vector<char>> frames(parts.size());
  std::vector<std::vector<char>> out(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    frames[i].resize(ZSTD_compressBound(parts[i].second));
    // The buffer is cut down to the size of the frame, because ZSTD_decompress takes its source
    // size as the exact length of whole frames.
    frames[i].resize(
        ZSTD_compress(frames[i].data(), frames[i].size(), parts[i].first, parts[i].second, kLevel));
    // Decompression needs room for the full original length.
    out[i].resize(parts[i].second);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::size_t n = ZSTD_decompress(out[i].data(), out[i].size(), frames[i].data(), frames[i].size());
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

// The single-thread limit on the payloads of the file the writer makes.
const archive_limit::Payloads& limit_payloads() {
  // Loaded once and shared by the three limit benchmarks. If the write fails they receive an empty
  // set of payloads.
  static const archive_limit::Payloads p = [] {
    if (auto r = sift::write_sift(bench_file(), sample(), kLevel); !r) return archive_limit::Payloads{};
    return archive_limit::load(bench_file());
  }();
  return p;
}

void BM_LimitWrite(benchmark::State& state) { archive_limit::write_limit(state, limit_payloads(), bench_file()); }
void BM_LimitRead(benchmark::State& state) { archive_limit::read_limit(state, limit_payloads()); }
void BM_LimitReadFresh(benchmark::State& state) { archive_limit::read_limit(state, limit_payloads(), true); }

// Real time is needed because the work may run on TBB workers, whose CPU time the main thread's
// clock does not count. Arg(1) is the one-thread run and Arg(0) the run on every core.
BENCHMARK(BM_SiftWrite)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LimitWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZstdCompressPayloads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SiftRead)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SiftReadFeatures)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZstdDecompressPayloads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LimitRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LimitReadFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
