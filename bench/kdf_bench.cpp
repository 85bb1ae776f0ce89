// The `.kdf` corpus paths next to raw zstd and XXH3 on the same blocks: encoding the descriptor
// corpus (ours: write_descriptor_corpus into a zip entry; raw: ZSTD_compressCCtx level 3 + XXH3-128
// per block), random descriptor reads that all miss the cache (ours: KdfFile::vector on a fresh
// cache; raw: pread + ZSTD_decompressDCtx of the same frames), and cache hits. 1, 2 and 8 threads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"
#include "orvane_kdf_format/sample_forest.hpp"

namespace {

namespace kdf = orvane_kdf_format;

// kFeatures must stay a multiple of kRows: 200,000 / 16 = 12,500 full blocks of 16 * 128 = 2,048
// bytes. The raw encoder rounds the division down and would leave out the rows of a partial last
// block.
constexpr std::uint64_t kFeatures = 200'000;
constexpr std::uint64_t kDim = 128;
constexpr std::uint32_t kRows = 16;
constexpr int kLevel = 3;

// SIFT-like descriptors: small values, so that blocks compress as real ones do.
const kdf::KdfForestData& forest() {
  // Built on the first call and shared by the benchmarks from then on, so references into it stay
  // valid while they run. Fixed seeds give the same data in each run.
  static const kdf::KdfForestData f = [] {
    kdf::KdfForestData d;
    d.feature_count = kFeatures;
    d.dimension = kDim;
    d.vectors.resize(kFeatures * kDim);
    kdf::sample::SplitMix64 g(5);
    for (auto& v : d.vectors) {
      // Squaring favours small values: r from 0 to 4 gives 0, 5 gives 1 and 63 gives 3969 / 24 =
      // 165, which still fits a byte.
      const std::uint64_t r = g.next() % 64;
      v = static_cast<std::uint8_t>(r * r / 24);
    }
    kdf::sample::SplitMix64 rng(6);
    d.trees.push_back(kdf::sample::build_tree(d.vectors, kFeatures, kDim, rng, 64));
    return d;
  }();
  return f;
}

// Row i of the written corpus holds the descriptor of feature order()[i]. Both encoders take their
// rows in this order, so they compress the same neighbours together.
const std::vector<std::uint32_t>& order() { return forest().trees[0].feature_ids; }

const std::filesystem::path& bench_file() {
  static const std::filesystem::path p = [] {
    // The process number keeps two benchmarks running at once from writing to the same file.
    auto path = std::filesystem::temp_directory_path() / ("kdf_bench_" + std::to_string(::getpid()) + ".kdf");
    kdf::KdfWriteOptions o;
    o.overwrite = true;
    o.target_chunk_bytes = 16384;
    auto w = kdf::write_kdf(path, forest(), nullptr, o, orvane_progress::Progress::none());
    if (!w) std::abort();
    return path;
  }();
  return p;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove(bench_file(), ec);
    std::filesystem::remove(std::filesystem::temp_directory_path() / ("kdf_bench_enc_" + std::to_string(::getpid())), ec);
  }
} cleanup;

void BM_EncodeCorpusOurs(benchmark::State& state) {
  (void)bench_file();  // data and file made before timing
  // The arena limits how many threads work inside execute, the calling one included; the count
  // comes from Arg at the registration.
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  const auto path = std::filesystem::temp_directory_path() / ("kdf_bench_enc_" + std::to_string(::getpid()));
  for (auto _ : state) {
    // Creating the file and finishing the zip are inside the timed loop, whereas the raw side
    // keeps its frames in memory.
    auto file = orvane_archive_io::OutputFile::create(path);
    orvane_archive_io::ZipWriter zip(*file);
    arena.execute([&] {
      auto d = kdf::write_descriptor_corpus(zip, forest(), order(), kRows, kLevel, orvane_progress::Progress::none());
      benchmark::DoNotOptimize(d);
    });
    (void)zip.finish();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFeatures * kDim));
}

void BM_EncodeCorpusRaw(benchmark::State& state) {
  (void)bench_file();  // data and file made before timing
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  const std::uint64_t blocks = kFeatures / kRows;
  // One slot per block, so tasks write to separate elements without a lock. The slots outlive an
  // iteration, and later passes reuse their capacity.
  std::vector<std::vector<std::uint8_t>> frames(blocks);
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks), [&](const auto& r) {
        // A zstd context can't be used by two threads at once, so each range makes its own and
        // reuses it for its blocks.
        ZSTD_CCtx* c = ZSTD_createCCtx();
        std::vector<std::uint8_t> buffer;
        for (std::uint64_t b = r.begin(); b != r.end(); ++b) {
          buffer.clear();
          // Gathers the rows of block b: block 2 takes rows 32 to 47, each fetched from wherever
          // its feature lies in vectors.
          for (std::uint64_t i = b * kRows; i < (b + 1) * kRows; ++i) {
            const std::uint8_t* row = forest().vectors.data() + order()[i] * kDim;
            buffer.insert(buffer.end(), row, row + kDim);
          }
          // Sized for the worst case first, then cut to the length the compressor returns.
          frames[b].resize(ZSTD_compressBound(buffer.size()));
          frames[b].resize(ZSTD_compressCCtx(c, frames[b].data(), frames[b].size(), buffer.data(), buffer.size(), kLevel));
          benchmark::DoNotOptimize(XXH3_128bits(buffer.data(), buffer.size()));
        }
        ZSTD_freeCCtx(c);
      });
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFeatures * kDim));
}

// Random feature IDs, the same for both sides.
std::vector<std::uint32_t> random_ids(std::size_t n) {
  // The fixed seed gives both sides the same list. IDs may repeat.
  kdf::sample::SplitMix64 g(99);
  std::vector<std::uint32_t> ids(n);
  for (auto& id : ids) id = static_cast<std::uint32_t>(g.below(kFeatures));
  return ids;
}

constexpr std::size_t kReads = 20000;

void BM_RandomVectorMissesOurs(benchmark::State& state) {
  (void)bench_file();  // data and file made before timing
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  const auto ids = random_ids(kReads);
  for (auto _ : state) {
    // Opening is not timed, and a new KdfFile on each pass starts with an empty cache. The file is
    // destroyed at the end of the loop body, after timing has resumed.
    state.PauseTiming();
    // A cache of 256 of the 12,500 blocks: random reads nearly all miss.
    kdf::KdfReadLimits limits;
    // 2,048 is one decoded block, so about 256 / 12,500, or 2%, of the blocks fit at a time.
    limits.cache_bytes = 256 * 2048;
    auto file = kdf::KdfFile::open(bench_file(), limits);
    state.ResumeTiming();
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, ids.size(), [&](std::size_t i) {
        benchmark::DoNotOptimize((*file)->vector(ids[i]));
      });
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReads));
}

void BM_RandomVectorMissesRaw(benchmark::State& state) {
  (void)bench_file();  // data and file made before timing
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  const auto ids = random_ids(kReads);
  // Opened once, for the block table, the row map and the descriptor. The reads below never call
  // vector, so they bypass its cache.
  auto file = kdf::KdfFile::open(bench_file(), kdf::KdfReadLimits{});
  const kdf::Corpus& corpus = (*file)->descriptors();
  const auto& rows = (*file)->storage_rows();
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ids.size()), [&](const auto& r) {
        ZSTD_DCtx* d = ZSTD_createDCtx();
        std::vector<std::uint8_t> frame;
        std::vector<std::uint8_t> out(kRows * kDim);
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          // Goes from feature to storage row to block: row 37 lies in block 37 / 16 = 2, whose
          // frame runs from block_offsets[2] to block_offsets[3]. This holds only for a file with
          // kRows rows per block.
          const std::uint64_t b = rows[ids[i]] / kRows;
          const std::uint64_t start = corpus.block_offsets[b];
          frame.resize(corpus.block_offsets[b + 1] - start);
          // pread takes its own offset, so threads can share the descriptor without moving each
          // other's file position. Block offsets count from data_offset.
          if (::pread(corpus.file.fd(), frame.data(), frame.size(), static_cast<off_t>(corpus.data_offset + start)) < 0) {
            std::abort();
          }
          // Decodes the whole block although one row is wanted, since a frame can't be entered at
          // a row.
          benchmark::DoNotOptimize(ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size()));
        }
        ZSTD_freeDCtx(d);
      });
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReads));
}

void BM_VectorHits(benchmark::State& state) {
  (void)bench_file();  // data and file made before timing
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  auto file = kdf::KdfFile::open(bench_file(), kdf::KdfReadLimits{});
  const auto ids = random_ids(1024);
  // Touches each ID once before timing. The 1,024 IDs fall in at most 1,024 blocks, or 2 MiB
  // decoded, which the default cache must hold for the loop to see hits.
  for (std::uint32_t id : ids) (void)(*file)->vector(id);
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, ids.size(), [&](std::size_t i) { benchmark::DoNotOptimize((*file)->vector(ids[i])); });
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}

// The work is spread over pool threads, which the main thread's CPU time would miss, so times and
// rates use the wall clock.
BENCHMARK(BM_EncodeCorpusOurs)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeCorpusRaw)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RandomVectorMissesOurs)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RandomVectorMissesRaw)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VectorHits)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
