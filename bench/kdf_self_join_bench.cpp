// The file-backed self-join over an existing .kdf, as the cluster-patch file runs it: the first `rows`
// features in storage order (all by default) searched for their 11 nearest at 128 leaf checks, under the
// viewer's open limits (`workers` query threads, 1 by default), with the time per row and the chunk
// cache's counters. Prints one JSON object.
//
//   kdf_self_join_bench <file.kdf> [rows] [workers] [cache MiB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_progress/progress.hpp"

namespace kd = orvane_core::features::kdforest;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: kdf_self_join_bench <file.kdf> [rows] [workers] [cache MiB]\n", stderr);
    return 2;
  }
  kd::KdfOpenOptions limits;
  limits.query_workers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  if (argc > 4) limits.cache_bytes = std::strtoull(argv[4], nullptr, 10) << 20;
  auto forest = kd::LazyKdForest::open(argv[1], limits);
  if (!forest) {
    std::fprintf(stderr, "%s\n", forest.error().message().c_str());
    return 1;
  }
  const std::size_t n = forest->n_points();
  const std::size_t rows = argc > 2 && std::strtoull(argv[2], nullptr, 10) > 0
                               ? std::min<std::size_t>(n, std::strtoull(argv[2], nullptr, 10))
                               : n;
  constexpr std::size_t K = 11, CHECKS = 128;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  std::uint64_t checks = 0;
  if (rows == n) {
    auto joined = forest->self_join_with_distances_progress(K, CHECKS, std::nullopt, orvane_progress::Progress::none());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!joined) return 1;
  } else {
    // The first rows of storage order, searched one batch as the join would.
    const std::size_t d = forest->dim();
    const std::uint64_t block_rows = forest->file().metadata().descriptor_block_rows;
    std::vector<std::uint8_t> queries(rows * d);
    for (std::size_t r = 0; r < rows; r += block_rows) {
      auto pin = forest->file().descriptor_block(static_cast<std::uint32_t>(r / block_rows));
      if (!pin) return 1;
      const auto& scalars = std::get<orvane_kdf_format::DescriptorBlock>(pin->value()).scalars;
      std::copy_n(scalars.begin(), std::min(scalars.size(), (rows - r) * d), queries.begin() + r * d);
    }
    forest->file().cache().reset_counters();
    const auto t = std::chrono::steady_clock::now();
    auto found = forest->search_batch_with_stats(queries, rows, K, CHECKS, std::nullopt);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    if (!found) return 1;
    checks = found->stats.checks;
  }
  const auto s = forest->file().cache().stats();
  std::printf(
      "{\"features\": %zu, \"rows\": %zu, \"workers\": %llu, \"seconds\": %.3f, \"us_per_row\": %.2f, "
      "\"checks_per_row\": %.1f, \"hits\": %zu, \"misses\": %zu, \"evictions\": %zu, \"decoded_mib\": %.1f}\n",
      n, rows, static_cast<unsigned long long>(limits.query_workers), seconds, 1e6 * seconds / static_cast<double>(rows),
      static_cast<double>(checks) / static_cast<double>(rows), s.cache_hits, s.cache_misses, s.evictions,
      static_cast<double>(s.decoded_bytes) / 1048576.0);
  return 0;
}
