// Approximate 2-NN over 200,000 synthetic clustered SIFT-like 128-byte descriptors (fixed seed; by
// default not a million, to keep the run short): queries per second against recall of the exact 2-NN,
// sweeping checks at 4 trees, on one thread and on all cores, for the in-memory forest, the warm lazy
// forest (written, then opened from its file) and, when its headers are installed
// (bench/point_cloud_anchor.sh), FLANN's randomized k-d trees at the same trees and checks (up to
// 4096, where it is exact). Prints a table, then each index's queries per second at recall 0.80, 0.90
// and 0.95 and the forest's time there over FLANN's; no arguments.
// ORVANE_BENCH_POINTS replaces the corpus size (1000000 for the million-row run);
// ORVANE_BENCH_MAX_CHECKS (default 16384) ends the sweep of checks; ORVANE_BENCH_NO_LAZY, when present,
// leaves the lazy forest out. ORVANE_BENCH_LEAF_SIZE replaces the forest's default leaf size;
// ORVANE_BENCH_CLUSTERS (default 2000) and ORVANE_BENCH_NOISE (the per-byte standard deviation,
// default 9) change how clustered the data is.

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef ORVANE_BENCH_HAVE_FLANN
#include <flann/flann.hpp>
#endif

#include "affinity.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"

namespace {

namespace kd = orvane_core::features::kdforest;

constexpr std::size_t kDim = 128;
std::size_t kPoints = 200'000;
constexpr std::size_t kQueries = 2'000;
constexpr std::size_t kK = 2;
constexpr std::size_t kTrees = 4;
constexpr std::uint64_t kSeed = 20240;

// Cluster centres shaped like SIFT histograms (non-negative, skewed, norm about 512, clipped), each
// descriptor a centre plus Gaussian noise, re-quantised to bytes.
struct Data {
  std::vector<std::uint8_t> corpus;
  std::vector<std::uint8_t> queries;
};

std::size_t kClusters = 2'000;
double kNoise = 9.0;

Data make_data() {
  std::mt19937_64 rng(kSeed);
  std::exponential_distribution<double> bins(1.0);
  std::vector<double> centres(kClusters * kDim);
  for (std::size_t c = 0; c < kClusters; ++c) {
    double* v = &centres[c * kDim];
    double norm = 0;
    for (std::size_t d = 0; d < kDim; ++d) {
      const double x = bins(rng);
      v[d] = x * x;
      norm += v[d] * v[d];
    }
    const double scale = 512.0 / std::sqrt(norm);
    for (std::size_t d = 0; d < kDim; ++d) v[d] = std::min(v[d] * scale, 0.2 * 512.0 * 1.5);
  }
  std::uniform_int_distribution<std::size_t> pick(0, kClusters - 1);
  std::normal_distribution<double> noise(0.0, kNoise);
  auto draw = [&](std::vector<std::uint8_t>& out, std::size_t n) {
    out.resize(n * kDim);
    for (std::size_t i = 0; i < n; ++i) {
      const double* v = &centres[pick(rng) * kDim];
      for (std::size_t d = 0; d < kDim; ++d)
        out[i * kDim + d] = static_cast<std::uint8_t>(std::clamp(std::lround(v[d] + noise(rng)), 0L, 255L));
    }
  };
  Data data;
  draw(data.corpus, kPoints);
  draw(data.queries, kQueries);
  return data;
}

std::uint32_t sq_dist(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint32_t s = 0;
  for (std::size_t d = 0; d < kDim; ++d) {
    const std::int32_t x = std::int32_t{a[d]} - std::int32_t{b[d]};
    s += static_cast<std::uint32_t>(x * x);
  }
  return s;
}

// The exact k-th smallest squared distance of every query (brute force, all cores).
std::vector<std::uint32_t> exact_kth(const Data& data) {
  std::vector<std::uint32_t> kth(kQueries);
  tbb::parallel_for(std::size_t{0}, kQueries, [&](std::size_t q) {
    std::uint32_t best[kK];
    std::fill(best, best + kK, std::numeric_limits<std::uint32_t>::max());
    const std::uint8_t* qv = &data.queries[q * kDim];
    for (std::size_t i = 0; i < kPoints; ++i) {
      const std::uint32_t s = sq_dist(qv, &data.corpus[i * kDim]);
      if (s < best[kK - 1]) {
        std::size_t j = kK - 1;
        while (j > 0 && best[j - 1] > s) {
          best[j] = best[j - 1];
          --j;
        }
        best[j] = s;
      }
    }
    kth[q] = best[kK - 1];
  });
  return kth;
}

// Recall of the exact k-NN: a returned neighbour counts when its true distance is within the exact
// k-th distance (ties at the k-th distance are equally correct answers).
double recall(const Data& data, const std::vector<std::uint32_t>& kth, const std::vector<std::size_t>& ids) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    std::size_t found = 0;
    for (std::size_t j = 0; j < kK; ++j) {
      const std::size_t id = ids[q * kK + j];
      if (id >= kPoints) continue;
      if (sq_dist(&data.queries[q * kDim], &data.corpus[id * kDim]) <= kth[q]) ++found;
    }
    hits += std::min(found, kK);
  }
  return static_cast<double>(hits) / static_cast<double>(kQueries * kK);
}

struct Point {
  double qps = 0;
  double recall = 0;
};

// Runs `search` (all queries, ids out) repeatedly for at least 0.3 s after one warm-up pass.
Point measure(const Data& data, const std::vector<std::uint32_t>& kth,
              const std::function<void(std::vector<std::size_t>&)>& search) {
  std::vector<std::size_t> ids(kQueries * kK);
  search(ids);
  const double r = recall(data, kth, ids);
  std::size_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < 0.3) {
    search(ids);
    ++runs;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return {static_cast<double>(runs * kQueries) / elapsed, r};
}

void fail(const std::string& what) {
  std::fprintf(stderr, "kdforest_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  const std::size_t cores = orvane_bench::affinity_cpus();
  if (const char* n = std::getenv("ORVANE_BENCH_POINTS")) kPoints = std::clamp<long>(std::atol(n), 1, 100'000'000);
  std::size_t max_checks = 16384;
  if (const char* c = std::getenv("ORVANE_BENCH_MAX_CHECKS")) max_checks = std::max(16L, std::atol(c));
  const bool with_lazy = std::getenv("ORVANE_BENCH_NO_LAZY") == nullptr;
  if (const char* c = std::getenv("ORVANE_BENCH_CLUSTERS")) kClusters = std::clamp<long>(std::atol(c), 1, kPoints);
  if (const char* v = std::getenv("ORVANE_BENCH_NOISE")) kNoise = std::max(0.0, std::atof(v));
  std::printf("corpus %zu synthetic clustered SIFT-like descriptors (%zu clusters, noise %.1f), %zu queries, "
              "k = %zu, %zu trees, seed %llu, %zu cores in the affinity mask\n",
              kPoints, kClusters, kNoise, kQueries, kK, kTrees, static_cast<unsigned long long>(kSeed), cores);
  const Data data = make_data();
  const std::vector<std::uint32_t> kth = exact_kth(data);

  kd::KdForestParams params;
  params.num_trees = kTrees;
  params.seed = kSeed;
  if (const char* leaf = std::getenv("ORVANE_BENCH_LEAF_SIZE")) params.leaf_size = std::max(1L, std::atol(leaf));
  std::printf("forest leaf size %llu\n", static_cast<unsigned long long>(params.leaf_size));
  auto t0 = std::chrono::steady_clock::now();
  auto built = kd::KdForest::build(data.corpus, kPoints, kDim, params, orvane_progress::Progress::none());
  if (!built) fail("forest build cancelled");
  const kd::KdForest forest = std::move(*built);
  std::printf("forest build %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  const auto dir = std::filesystem::temp_directory_path() / ("orvane_kdforest_bench_" + std::to_string(getpid()));
  std::optional<kd::LazyKdForest> lazy1, lazyn;
  if (with_lazy) {
    std::filesystem::create_directories(dir);
    const auto path = dir / "forest.kdf";
    if (auto w = forest.write_kdf_ordered(path, nullptr, {}, std::nullopt, orvane_progress::Progress::none()); !w)
      fail(w.error().message());
    kd::KdfOpenOptions one_worker;
    kd::KdfOpenOptions all_workers;
    all_workers.query_workers = cores;
    auto l1 = kd::LazyKdForest::open(path, one_worker);
    auto ln = kd::LazyKdForest::open(path, all_workers);
    if (!l1) fail(l1.error().message());
    if (!ln) fail(ln.error().message());
    lazy1.emplace(std::move(*l1));
    lazyn.emplace(std::move(*ln));
  }

#ifdef ORVANE_BENCH_HAVE_FLANN
  flann::seed_random(static_cast<unsigned>(kSeed));
  flann::Matrix<unsigned char> flann_data(const_cast<unsigned char*>(data.corpus.data()), kPoints, kDim);
  flann::Index<flann::L2<unsigned char>> flann_index(flann_data, flann::KDTreeIndexParams(kTrees));
  t0 = std::chrono::steady_clock::now();
  flann_index.buildIndex();
  std::printf("FLANN build %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  flann::Matrix<unsigned char> flann_queries(const_cast<unsigned char*>(data.queries.data()), kQueries, kDim);
  using FlannDist = flann::L2<unsigned char>::ResultType;
  std::vector<FlannDist> flann_dists(kQueries * kK);
#endif

  auto ours = [&](std::size_t checks) {
    return [&, checks](std::vector<std::size_t>& ids) {
      auto r = forest.search_batch_with_distances(data.queries, kQueries, kK, checks, std::nullopt);
      if (!r) fail(r.error().message());
      std::copy(r->ids.begin(), r->ids.end(), ids.begin());
    };
  };
  auto lazy = [&](const kd::LazyKdForest& index, std::size_t checks) {
    return [&, checks](std::vector<std::size_t>& ids) {
      auto r = index.search_batch_with_distances(data.queries, kQueries, kK, checks, std::nullopt);
      if (!r) fail(r.error().message());
      std::copy(r->ids.begin(), r->ids.end(), ids.begin());
    };
  };

  struct Row {
    std::string name;
    std::size_t checks;
    Point p;
  };
  std::vector<Row> rows;
  std::vector<std::size_t> sweep;
  for (std::size_t c = 16; c <= max_checks; c *= 2) sweep.push_back(c);
  std::printf("\n%-22s %7s %8s %12s\n", "index", "checks", "recall", "queries/s");
  auto add = [&](const std::string& name, std::size_t checks, Point p) {
    rows.push_back({name, checks, p});
    std::printf("%-22s %7zu %8.4f %12.0f\n", name.c_str(), checks, p.recall, p.qps);
    std::fflush(stdout);
  };
  for (const std::size_t checks : sweep) {
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      add("forest 1 thread", checks, measure(data, kth, ours(checks)));
    }
    add("forest all cores", checks, measure(data, kth, ours(checks)));
    if (with_lazy) {
      add("lazy 1 thread", checks, measure(data, kth, lazy(*lazy1, checks)));
      add("lazy all cores", checks, measure(data, kth, lazy(*lazyn, checks)));
    }
#ifdef ORVANE_BENCH_HAVE_FLANN
    for (const int c : {1, static_cast<int>(cores)}) {
      if (checks > 4096) break;
      auto run = [&, c](std::vector<std::size_t>& ids) {
        flann::Matrix<std::size_t> mi(ids.data(), kQueries, kK);
        flann::Matrix<FlannDist> md(flann_dists.data(), kQueries, kK);
        flann::SearchParams sp(static_cast<int>(checks));
        sp.cores = c;
        flann_index.knnSearch(flann_queries, mi, md, kK, sp);
      };
      add(c == 1 ? "FLANN 1 thread" : "FLANN all cores", checks, measure(data, kth, run));
    }
#endif
  }

  // Every point measured: the recall measure itself must give 1 here.
  if (kPoints <= 200'000) add("forest exhaustive", kPoints, measure(data, kth, ours(kPoints)));

  // Queries per second at each recall target: the cheapest swept checks that reach it.
  std::vector<std::string> names;
  for (const auto& r : rows)
    if (std::find(names.begin(), names.end(), r.name) == names.end()) names.push_back(r.name);
  std::printf("\n%-22s", "queries/s at recall");
  for (const double target : {0.80, 0.90, 0.95}) std::printf(" %22.0f%%", target * 100);
  std::printf("\n");
  for (const auto& name : names) {
    std::printf("%-22s", name.c_str());
    for (const double target : {0.80, 0.90, 0.95}) {
      const Row* hit = nullptr;
      for (const auto& r : rows)
        if (r.name == name && r.p.recall >= target) {
          hit = &r;
          break;
        }
      if (hit)
        std::printf(" %10.0f (c%5zu %.3f)", hit->p.qps, hit->checks, hit->p.recall);
      else
        std::printf(" %23s", "not reached");
    }
    std::printf("\n");
  }
  // The forest's time per query over FLANN's at each target, on one thread and on all cores.
  const auto first_at = [&](const std::string& name, double target) -> const Row* {
    for (const auto& r : rows)
      if (r.name == name && r.p.recall >= target) return &r;
    return nullptr;
  };
  std::printf("\n%-22s", "forest time / FLANN's");
  for (const double target : {0.80, 0.90, 0.95}) std::printf(" %22.0f%%", target * 100);
  std::printf("\n");
  for (const auto& [ours_name, flann_name] : {std::pair{"forest 1 thread", "FLANN 1 thread"},
                                              std::pair{"forest all cores", "FLANN all cores"}}) {
    std::printf("%-22s", ours_name);
    for (const double target : {0.80, 0.90, 0.95}) {
      const Row* a = first_at(ours_name, target);
      const Row* b = first_at(flann_name, target);
      if (a && b)
        std::printf(" %23.2f", b->p.qps / a->p.qps);
      else
        std::printf(" %23s", "n/a");
    }
    std::printf("\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
