// Recall per check of the forest's split rule beside other rules, leaf sizes and candidate counts, and
// beside FLANN's randomized k-d trees when installed (bench/point_cloud_anchor.sh), on kdforest_bench's
// clustered SIFT-like data (1,000,000 rows by default, 2000 queries, k = 2, 4 trees). The alternatives are
// built here and searched by the forest's own search, so only the trees differ:
//   median   the forest's rule: the value at sorted position c/2, the left child holding c/2 points;
//   mean     the floor of the sampled rows' mean, everything at or below it going left;
//   ties-left the median value, every point equal to it going left.
// Usage: kdforest_split_bench [all|flann|16|4|1|dims]; ORVANE_BENCH_POINTS replaces the corpus size.
#include <tbb/parallel_for.h>
#include <tbb/global_control.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>
#ifdef ORVANE_BENCH_HAVE_FLANN
#include <flann/flann.hpp>
#endif
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"

namespace kd = orvane_core::features::kdforest;
using orvane_core_base::numeric::ChaCha12Rng;
constexpr std::size_t kDim = 128;
// Not constants because main may replace kPoints from the environment. That has to happen before
// make_data, since the data, the exact distances, recall and variant all read kPoints and must
// agree on the corpus size.
std::size_t kPoints = 1'000'000, kQueries = 2000, kClusters = 2000;
constexpr std::size_t kK = 2;
double kNoise = 9.0;
constexpr std::uint64_t kSeed = 20240;

struct Data { std::vector<std::uint8_t> corpus, queries; };
// One generator draws the centres, then the corpus, then the queries, so the order of the draws is
// part of the data: a different kPoints also gives different queries, not just more rows.
Data make_data() {
  std::mt19937_64 rng(kSeed);
  std::exponential_distribution<double> bins(1.0);
  std::vector<double> centres(kClusters * kDim);
  for (std::size_t c = 0; c < kClusters; ++c) {
    double* v = &centres[c * kDim]; double norm = 0;
    for (std::size_t d = 0; d < kDim; ++d) { const double x = bins(rng); v[d] = x * x; norm += v[d] * v[d]; }
    const double scale = 512.0 / std::sqrt(norm);
    // The cap is 0.2 * 512 * 1.5 = 153.6 and is applied after scaling with no second
    // normalisation, so a centre with a clipped bin ends with a norm below 512.
    for (std::size_t d = 0; d < kDim; ++d) v[d] = std::min(v[d] * scale, 0.2 * 512.0 * 1.5);
  }
  std::uniform_int_distribution<std::size_t> pick(0, kClusters - 1);
  std::normal_distribution<double> noise(0.0, kNoise);
  auto draw = [&](std::vector<std::uint8_t>& out, std::size_t n) {
    out.resize(n * kDim);
    for (std::size_t i = 0; i < n; ++i) {
      const double* v = &centres[pick(rng) * kDim];
      // Rounding and clamping come before the cast, because a bin of 3 with noise of -9 would
      // otherwise wrap from -6 to 250 instead of becoming 0.
      for (std::size_t d = 0; d < kDim; ++d)
        out[i * kDim + d] = static_cast<std::uint8_t>(std::clamp(std::lround(v[d] + noise(rng)), 0L, 255L));
    }
  };
  Data data; draw(data.corpus, kPoints); draw(data.queries, kQueries); return data;
}
// The largest possible sum is 128 * 255 * 255 = 8,323,200, so 32 bits cannot overflow.
std::uint32_t sq(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint32_t s = 0; for (std::size_t d = 0; d < kDim; ++d) { int x = int(a[d]) - int(b[d]); s += x * x; } return s;
}
// Tracks exactly two best distances, so it is tied to kK = 2 and must change with it. Each task
// writes only its own kth slot, which is why no lock is needed. With a single corpus point b1
// keeps its maximum and any valid id passes in recall.
std::vector<std::uint32_t> exact_kth(const Data& data) {
  std::vector<std::uint32_t> kth(kQueries);
  tbb::parallel_for(std::size_t{0}, kQueries, [&](std::size_t q) {
    std::uint32_t b0 = ~0u, b1 = ~0u;
    for (std::size_t i = 0; i < kPoints; ++i) {
      const std::uint32_t s = sq(&data.queries[q * kDim], &data.corpus[i * kDim]);
      // Distances 9, 4, 6 leave b0 = 4 and b1 = 6: the 4 pushes the 9 down to second place, then
      // the 6 replaces it. A second 4 would become b1, so duplicates count as separate neighbours.
      if (s < b1) { if (s < b0) { b1 = b0; b0 = s; } else b1 = s; }
    }
    kth[q] = b1;
  });
  return kth;
}
// Distances are recomputed from the ids, so every index is judged by the same measure and a tie
// with the k-th distance is a hit. The range test must come first, as it keeps an id outside the
// corpus from being used to read it.
double recall(const Data& data, const std::vector<std::uint32_t>& kth, const std::vector<std::size_t>& ids) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < kQueries; ++q)
    for (std::size_t j = 0; j < kK; ++j) {
      const std::size_t id = ids[q * kK + j];
      if (id < kPoints && sq(&data.queries[q * kDim], &data.corpus[id * kDim]) <= kth[q]) ++hits;
    }
  return double(hits) / double(kQueries * kK);
}

// Variant build: split value rule and tie handling.
enum class Split { median_half, mean_floor, median_ties_left };
// Builds one tree by permuting ids in place: each node covers a contiguous run of ids, and a leaf
// records only its offset and count. pts is borrowed and must outlive the build. tmp is scratch
// shared by all levels, which works because its contents are copied back before the recursion.
struct VB {
  const std::uint8_t* pts; std::size_t dim; std::size_t leaf; std::size_t cand; Split split;
  ChaCha12Rng rng; std::vector<kd::Node> nodes; std::vector<std::uint32_t> ids; std::vector<std::uint32_t> tmp;
  // Returns the index of the subtree's root in nodes. The caller fills ids first, and leaf must be
  // at least 1 so that a run being split has two or more points.
  std::uint32_t build(std::size_t off, std::size_t c) {
    if (c <= leaf) { nodes.push_back(kd::Node::leaf(off, c)); return nodes.size() - 1; }
    std::uint32_t* run = ids.data() + off;
    std::vector<double> s(dim, 0), s2(dim, 0);
    const std::size_t ns = std::min<std::size_t>(c, 100);
    for (std::size_t j = 0; j < ns; ++j) {
      // Runs of up to 100 points use every row once; longer ones draw 100 positions at random, and
      // may draw the same one again.
      const std::size_t p = c > 100 ? rng.next_below(c) : j;
      const std::uint8_t* r = pts + std::size_t{run[p]} * dim;
      for (std::size_t d = 0; d < dim; ++d) { s[d] += r[d]; s2[d] += double(r[d]) * r[d]; }
    }
    std::vector<double> var(dim);
    // Rounding can make the variance of a constant dimension slightly negative, hence the floor at
    // zero.
    for (std::size_t d = 0; d < dim; ++d) { double m = s[d] / ns; var[d] = std::max(s2[d] / ns - m * m, 0.0); }
    std::vector<std::uint32_t> dims(dim); std::iota(dims.begin(), dims.end(), 0u);
    const std::size_t take = std::min(cand, dim);
    // Equal variances fall back to the lower dimension, since partial_sort leaves the order of
    // ties open and the tree would then depend on the library.
    std::partial_sort(dims.begin(), dims.begin() + take, dims.end(), [&](auto a, auto b) { return var[a] > var[b] || (var[a] == var[b] && a < b); });
    const std::uint32_t sd = dims[rng.next_below(take)];
    std::size_t L = 0; std::uint8_t v = 0;
    if (split == Split::median_half || split == Split::median_ties_left) {
      std::vector<std::uint8_t> vals(c);
      for (std::size_t i = 0; i < c; ++i) vals[i] = pts[std::size_t{run[i]} * dim + sd];
      // Works on a copy of the values, so the order of the run is untouched until the partition.
      std::nth_element(vals.begin(), vals.begin() + c / 2, vals.end());
      v = vals[c / 2];
    } else {
      v = static_cast<std::uint8_t>(std::floor(s[sd] / ns));
    }
    // stable partition below / equal / above
    tmp.clear();
    std::size_t below = 0, equal = 0;
    for (std::size_t i = 0; i < c; ++i) { auto x = pts[std::size_t{run[i]} * dim + sd]; below += x < v; equal += x == v; }
    // Three passes keep the earlier order within each group and leave the equal points together in
    // the middle, so a cut inside them still has nothing above v on its left.
    for (int pass = 0; pass < 3; ++pass)
      for (std::size_t i = 0; i < c; ++i) { auto x = pts[std::size_t{run[i]} * dim + sd]; int code = x < v ? 0 : x == v ? 1 : 2; if (code == pass) tmp.push_back(run[i]); }
    std::copy(tmp.begin(), tmp.end(), run);
    if (split == Split::median_half) {
      std::ptrdiff_t half = c / 2;
      // Takes just enough equal points to reach half. Values 5, 5, 5, 9 give v = 5, below = 0,
      // equal = 3 and L = 2, so one 5 goes right with the 9: points equal to v can lie on both
      // sides.
      std::ptrdiff_t l = below + std::min<std::ptrdiff_t>(equal, std::max<std::ptrdiff_t>(half - (std::ptrdiff_t)below, 0));
      L = std::clamp<std::ptrdiff_t>(l, 1, c - 1);
    } else {
      L = below + equal;  // everything <= v goes left
      // Happens when v is the run's largest value: 3, 7, 7, 7 has median 7 and L = 4 = c. The
      // fallback gives 1 + min(3, 1) = 2. Without it one child would repeat the whole run and the
      // recursion might not end.
      if (L == 0 || L == c) {  // nothing on one side: split in halves instead
        std::ptrdiff_t half = c / 2;
        std::ptrdiff_t l = below + std::min<std::ptrdiff_t>(equal, std::max<std::ptrdiff_t>(half - (std::ptrdiff_t)below, 0));
        L = std::clamp<std::ptrdiff_t>(l, 1, c - 1);
      }
    }
    // The placeholder reserves the parent's slot ahead of its children, so the root is node 0. It
    // is filled in by index afterwards because the recursive calls may reallocate nodes.
    nodes.push_back(kd::Node::leaf(0, 0)); const std::uint32_t idx = nodes.size() - 1;
    // Left before right matters: both calls draw from the same rng, so swapping them would give a
    // different tree.
    const auto l = build(off, L); const auto r = build(off + L, c - L);
    nodes[idx] = kd::Node::internal(sd, v, l, r);
    return idx;
  }
};
kd::KdForest variant(const Data& d, std::size_t trees, std::size_t leaf, Split split) {
  std::vector<kd::Tree> ts(trees);
  tbb::parallel_for(std::size_t{0}, trees, [&](std::size_t t) {
    // Each tree has its own builder and a seed derived from t, so the result does not depend on
    // how the threads are scheduled.
    VB b{d.corpus.data(), kDim, leaf, 5, split, ChaCha12Rng::seed_from_u64(kSeed + t), {}, {}, {}};
    b.ids.resize(kPoints); std::iota(b.ids.begin(), b.ids.end(), 0u);
    b.build(0, kPoints);
    ts[t] = kd::Tree{std::move(b.nodes), std::move(b.ids)};
  });
  kd::KdForestParams p; p.num_trees = trees; p.leaf_size = leaf; p.seed = kSeed;
  return kd::KdForest::from_parts(d.corpus, kPoints, kDim, std::move(ts), p);
}

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1.
  if (const char* c = std::getenv("ORVANE_BENCH_POINTS")) kPoints = std::max(1L, std::atol(c));
  std::string which = argc > 1 ? argv[1] : "all";
  const Data data = make_data();
  const auto kth = exact_kth(data);
  std::vector<std::size_t> ids(kQueries * kK);
  const std::size_t checks[] = {64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
  // Prints one table row, its columns in the order of the checks header. ids is reused for every
  // column, so recall has to be taken before the next search.
  auto run = [&](const char* name, const kd::KdForest& f) {
    std::printf("%-28s", name);
    for (auto c : checks) {
      auto r = f.search_batch_inner(data.queries, kQueries, kK, c, std::nullopt);
      std::copy(r.ids.begin(), r.ids.end(), ids.begin());
      std::printf(" %6.3f", recall(data, kth, ids));
    }
    std::printf("\n"); std::fflush(stdout);
  };
  std::printf("%-28s", "checks"); for (auto c : checks) std::printf(" %6zu", c); std::printf("\n");
#ifdef ORVANE_BENCH_HAVE_FLANN
  if (which == "all" || which == "flann") {
    flann::seed_random(kSeed);
    flann::Matrix<unsigned char> fd(const_cast<unsigned char*>(data.corpus.data()), kPoints, kDim);
    flann::Index<flann::L2<unsigned char>> fi(fd, flann::KDTreeIndexParams(4));
    fi.buildIndex();
    flann::Matrix<unsigned char> fq(const_cast<unsigned char*>(data.queries.data()), kQueries, kDim);
    std::vector<float> dd(kQueries * kK);
    std::printf("%-28s", "FLANN 4 trees");
    for (auto c : checks) {
      flann::Matrix<std::size_t> mi(ids.data(), kQueries, kK); flann::Matrix<float> md(dd.data(), kQueries, kK);
      // Zero cores lets FLANN choose its thread count; only recall is printed, so speed does not
      // enter the comparison.
      flann::SearchParams sp(c); sp.cores = 0; fi.knnSearch(fq, mi, md, kK, sp);
      std::printf(" %6.3f", recall(data, kth, ids));
    }
    std::printf("\n"); std::fflush(stdout);
  }
#endif
  for (std::size_t leaf : {16, 4, 1}) {
    for (Split s : {Split::median_half, Split::mean_floor, Split::median_ties_left}) {
      if (which != "all" && which != std::to_string(leaf)) continue;
      char name[64];
      std::snprintf(name, sizeof name, "%s leaf %zu", s == Split::median_half ? "median" : s == Split::mean_floor ? "mean" : "ties-left", leaf);
      // The library's own build is printed beside the local median variant at the same leaf size,
      // which shows whether the local copy of the rule behaves like the real one.
      if (s == Split::median_half && leaf == 16) {
        kd::KdForestParams p; p.num_trees = 4; p.seed = kSeed; p.leaf_size = leaf;
        auto f = kd::KdForest::build(data.corpus, kPoints, kDim, p, orvane_progress::Progress::none());
        run("forest as built leaf 16", *f);
      }
      run(name, variant(data, 4, leaf, s));
    }
  }
  if (which == "all" || which == "dims") {
    // Only the candidate count differs from the library build at leaf 16 above; 128 equals kDim,
    // so no dimension is ruled out.
    for (std::size_t cand : {1, 10, 128}) {
      kd::KdForestParams p; p.num_trees = 4; p.seed = kSeed; p.leaf_size = 16; p.split_dim_candidates = cand;
      auto f = kd::KdForest::build(data.corpus, kPoints, kDim, p, orvane_progress::Progress::none());
      char name[64];
      std::snprintf(name, sizeof name, "median leaf 16, %zu dims", cand);
      run(name, *f);
    }
  }
}
