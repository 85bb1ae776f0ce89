// Write and read throughput of a pairwise `.matches` file of 10^7 matches over 10^4 pairs, next to raw
// zstd at the same level plus XXH3-128 over the same payloads: the gap is what the container,
// validation, digests and file I/O cost.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_writer.hpp"

namespace {

namespace mf = orvane_matches_format;

constexpr std::uint32_t kImages = 200;
// With 200 images there are 200 * 199 / 2 = 19,900 unordered pairs, so this may grow to 19,900
// before the pair loops in `sample()` run out and leave fewer pairs than the metadata states.
constexpr std::uint32_t kPairs = 10'000;
constexpr std::uint32_t kMatchesPerPair = 1'000;
constexpr std::uint32_t kFeatures = 40'000;
constexpr int kLevel = 3;

// Deterministic matches shaped like real ones: feature indexes spread over the images' features,
// distances of a few hundred.
const mf::MatchesData& sample() {
  // Built once, on the first call, and then shared by every benchmark. It lives until program
  // exit, which keeps the raw pointers handed out by `payloads()` valid.
  static const mf::MatchesData data = [] {
    mf::MatchesData d;
    d.metadata.matching_method = "bench";
    d.metadata.image_count = kImages;
    d.metadata.image_pair_count = kPairs;
    // The product is taken in 32 bits: 10,000 * 1,000 = 10,000,000 fits, but much larger constants
    // would wrap.
    d.metadata.match_count = kPairs * kMatchesPerPair;
    d.image_dims = mf::NdArray<std::uint32_t>{{kImages, 2}, {}};
    for (std::uint32_t i = 0; i < kImages; ++i) {
      // The per-image arrays grow together, so entry i of each one belongs to image i.
      d.image_names.push_back("img_" + std::to_string(i) + ".jpg");
      d.feature_tool_hashes.push_back({});
      d.sift_content_hashes.push_back({});
      d.feature_counts.push_back(kFeatures);
      d.image_dims->values.insert(d.image_dims->values.end(), {6000, 4000});
    }
    mf::PairsData& p = d.pairs.emplace();
    const std::size_t t = std::size_t{kPairs} * kMatchesPerPair;
    p.image_index_pairs = {{kPairs, 2}, {}};
    p.match_feature_indexes = {{t, 2}, {}};
    p.match_feature_indexes.values.reserve(2 * t);
    p.match_descriptor_distances.reserve(t);
    // A fixed seed gives the same data on every run. It must not be zero, because the xor and
    // shift steps below would then return zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::uint32_t k = 0;
    // Pairs come out with i < j, in ascending order and without repeats. The images 0 to 57 fill
    // 9,889 pairs, and image 58 supplies the last 111, with j from 59 to 169.
    for (std::uint32_t i = 0; i < kImages && k < kPairs; ++i) {
      for (std::uint32_t j = i + 1; j < kImages && k < kPairs; ++j, ++k) {
        p.image_index_pairs.values.insert(p.image_index_pairs.values.end(), {i, j});
        p.match_counts.push_back(kMatchesPerPair);
        for (std::uint32_t m = 0; m < kMatchesPerPair; ++m) {
          // The modulo keeps each index below the feature count stored for every image. Draws are
          // independent, so a feature may occur more than once within a pair.
          p.match_feature_indexes.values.push_back(static_cast<std::uint32_t>(next() % kFeatures));
          p.match_feature_indexes.values.push_back(static_cast<std::uint32_t>(next() % kFeatures));
          // Gives values from 0.1 to 200.099 in steps of 0.001.
          p.match_descriptor_distances.push_back(static_cast<float>(100 + next() % 200000) / 1000.0f);
        }
      }
    }
    return d;
  }();
  return data;
}

std::vector<std::pair<const void*, std::size_t>> payloads() {
  // Only the per-pair and per-match arrays count as payload; names, dimensions, hashes and
  // metadata are left out. The factor 4 is the element width in bytes, so it has to follow any
  // change of element type. The sizes are 80,000 + 40,000 + 40,000,000 + 80,000,000 = 120,120,000
  // bytes.
  const mf::PairsData& p = *sample().pairs;
  return {{p.image_index_pairs.values.data(), p.image_index_pairs.values.size() * 4},
          {p.match_counts.data(), p.match_counts.size() * 4},
          {p.match_descriptor_distances.data(), p.match_descriptor_distances.size() * 4},
          {p.match_feature_indexes.values.data(), p.match_feature_indexes.values.size() * 4}};
}

std::int64_t payload_bytes() {
  std::int64_t total = 0;
  for (const auto& p : payloads()) total += static_cast<std::int64_t>(p.second);
  return total;
}

// The process id keeps benchmark processes running at the same time from overwriting each other's
// file.
const std::filesystem::path kBenchFile = std::filesystem::temp_directory_path() /
                                         ("matches_file_bench_" + std::to_string(::getpid()) + ".matches");

// Leaves no file behind once the run is over (declared after the path, so destroyed before it).
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor. A
    // file that was never written is no error.
    std::filesystem::remove(kBenchFile, ec);
  }
} cleanup;

void BM_MatchesWrite(benchmark::State& state) {
  const mf::MatchesData& d = sample();
  for (auto _ : state) {
    auto r = mf::write_matches(kBenchFile, d, kLevel);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  // Throughput counts uncompressed payload bytes, not the file's size, so all four benchmarks
  // share one scale.
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

void BM_MatchesRead(benchmark::State& state) {
  // Writes its own input, untimed, so reading works even when a filter leaves out the write
  // benchmark. An error raised here keeps the loop below from running.
  if (auto r = mf::write_matches(kBenchFile, sample(), kLevel); !r)
    state.SkipWithError(r.error().message().c_str());
  for (auto _ : state) {
    // The result is destroyed within the iteration, so freeing its memory is timed too.
    auto data = mf::read_matches(kBenchFile);
    if (!data) state.SkipWithError(data.error().message().c_str());
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

// The raw cost of a write: compress each payload at the same level and hash it.
void BM_RawZstdXxh3Compress(benchmark::State& state) {
  const auto parts = payloads();
  std::vector<std::vector<char>> out(parts.size());
  // Worst-case buffers are allocated before timing starts, so the loop never has to grow them.
  for (std::size_t i = 0; i < parts.size(); ++i) out[i].resize(ZSTD_compressBound(parts[i].second));
  for (auto _ : state) {
    // One hash state runs over all payloads in turn and yields a single digest of the uncompressed
    // bytes.
    XXH3_state_t* h = XXH3_createState();
    XXH3_128bits_reset(h);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::size_t n =
          ZSTD_compress(out[i].data(), out[i].size(), parts[i].first, parts[i].second, kLevel);
      XXH3_128bits_update(h, parts[i].first, parts[i].second);
      benchmark::DoNotOptimize(n);
    }
    benchmark::DoNotOptimize(XXH3_128bits_digest(h));
    XXH3_freeState(h);
  }
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

// The raw cost of a read: decompress each payload and hash it.
void BM_RawZstdXxh3Decompress(benchmark::State& state) {
  const auto parts = payloads();
  std::vector<std::vector<char>> frames(parts.size());
  std::vector<std::vector<char>> out(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    frames[i].resize(ZSTD_compressBound(parts[i].second));
    // The compressed length is known before the buffer shrinks to it, so decompression gets
    // exactly one frame.
    frames[i].resize(
        ZSTD_compress(frames[i].data(), frames[i].size(), parts[i].first, parts[i].second, kLevel));
    out[i].resize(parts[i].second);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::size_t n = ZSTD_decompress(out[i].data(), out[i].size(), frames[i].data(), frames[i].size());
      benchmark::DoNotOptimize(XXH3_128bits(out[i].data(), out[i].size()));
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * payload_bytes());
}

// Each file benchmark is followed by its raw counterpart. Rates use wall time, since CPU time
// would leave out waiting for the disk.
BENCHMARK(BM_MatchesWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawZstdXxh3Compress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MatchesRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawZstdXxh3Decompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
