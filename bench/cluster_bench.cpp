// Background-floor clustering over a synthetic corpus of 500,000 128-byte descriptors in 250 images
// (60,000 planted tracks seen in five images each, plus clutter): the in-memory clustering's build,
// self-join, link and seed times (its own timing lines), the self-join's recall of the exact d + 1
// neighbours on a sample of rows, and, when FLANN's headers are installed (bench/point_cloud_anchor.sh),
// FLANN's randomized k-d forest self-join at equal trees, checks and k. No arguments;
// ORVANE_BENCH_IMAGES scales the corpus (default 250 images of 2,000 rows).

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#ifdef ORVANE_BENCH_HAVE_FLANN
#include <flann/flann.hpp>
#endif

#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"

namespace {

namespace cm = orvane_core::features::cluster_match;
namespace kd = orvane_core::features::kdforest;

constexpr std::size_t kDim = 128;
constexpr std::size_t kTrackRows = 1200;  // per image
constexpr std::size_t kClutterRows = 800;
constexpr std::size_t kViews = 5;
constexpr std::size_t kSample = 200;
constexpr std::uint64_t kSeed = 31;

struct Corpus {
  std::vector<std::uint8_t> rows;
  std::vector<std::uint32_t> starts{0};
  std::size_t n = 0;
};

// Track t is seen in images (7t + 50j) mod images for j < 5, each time as its centre plus noise.
Corpus make_corpus(std::size_t images) {
  const std::size_t tracks = images * kTrackRows / kViews;
  std::mt19937_64 rng(kSeed);
  std::exponential_distribution<double> bins(1.0);
  std::normal_distribution<double> noise(0.0, 6.0);
  std::vector<std::uint8_t> centres(tracks * kDim);
  for (auto& c : centres) c = static_cast<std::uint8_t>(std::min(255.0, 40.0 * bins(rng)));
  std::vector<std::vector<std::uint32_t>> seen(images);
  for (std::size_t t = 0; t < tracks; ++t)
    for (std::size_t j = 0; j < kViews; ++j)
      seen[(7 * t + (images / kViews) * j) % images].push_back(static_cast<std::uint32_t>(t));
  Corpus c;
  const auto quantise = [](double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  for (std::size_t i = 0; i < images; ++i) {
    for (const std::uint32_t t : seen[i])
      for (std::size_t k = 0; k < kDim; ++k) c.rows.push_back(quantise(centres[t * kDim + k] + noise(rng)));
    for (std::size_t r = 0; r < kClutterRows; ++r)
      for (std::size_t k = 0; k < kDim; ++k) c.rows.push_back(quantise(40.0 * bins(rng)));
    c.starts.push_back(static_cast<std::uint32_t>(c.rows.size() / kDim));
  }
  c.n = c.rows.size() / kDim;
  return c;
}

// Exact k nearest squared distances of the sample rows, by brute force in parallel.
std::vector<std::uint64_t> exact_kth(const Corpus& c, const std::vector<std::uint32_t>& sample,
                                     std::size_t k) {
  std::vector<std::uint64_t> kth(sample.size());
  tbb::parallel_for(std::size_t{0}, sample.size(), [&](std::size_t s) {
    std::vector<std::uint64_t> d(c.n);
    const std::uint8_t* q = c.rows.data() + std::size_t{sample[s]} * kDim;
    for (std::size_t r = 0; r < c.n; ++r) {
      const std::uint8_t* p = c.rows.data() + r * kDim;
      std::uint64_t sum = 0;
      for (std::size_t j = 0; j < kDim; ++j) {
        const int diff = int{q[j]} - int{p[j]};
        sum += static_cast<std::uint64_t>(diff * diff);
      }
      d[r] = sum;
    }
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k - 1), d.end());
    kth[s] = d[k - 1];
  });
  return kth;
}

// Share of the sample's found neighbours that are within the exact k-th distance.
double recall(const std::vector<float>& dists, std::size_t k, const std::vector<std::uint32_t>& sample,
              const std::vector<std::uint64_t>& kth) {
  std::size_t hit = 0;
  for (std::size_t s = 0; s < sample.size(); ++s)
    for (std::size_t j = 0; j < k; ++j)
      if (dists[std::size_t{sample[s]} * k + j] <= static_cast<float>(kth[s])) ++hit;
  return static_cast<double>(hit) / static_cast<double>(sample.size() * k);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  setenv("ORVANE_CLUSTER_TIMING", "1", 1);
  const char* images_env = std::getenv("ORVANE_BENCH_IMAGES");
  const std::size_t images = images_env ? std::strtoull(images_env, nullptr, 10) : 250;
  const Corpus corpus = make_corpus(images);
  cm::BackgroundFloorParams params;  // d 10, alpha 0.8, the "accurate" forest
  const std::size_t k = params.d + 1;
  std::printf("corpus %zu descriptors in %zu images; d=%zu, trees=%zu, checks=%zu\n", corpus.n, images,
              params.d, params.num_trees, params.max_leaf_checks);

  std::vector<std::uint32_t> sample(kSample);
  for (std::size_t s = 0; s < kSample; ++s) sample[s] = static_cast<std::uint32_t>(s * (corpus.n / kSample));
  const std::vector<std::uint64_t> kth = exact_kth(corpus, sample, k);

  // The whole clustering, with its own timing lines on standard error.
  auto t0 = std::chrono::steady_clock::now();
  const auto clusters = cm::background_floor_clusters(
      cm::DescriptorMatrix::contiguous(corpus.rows, corpus.n, kDim), corpus.starts, params);
  if (!clusters) {
    std::fprintf(stderr, "%s\n", clusters.error().message().c_str());
    return 1;
  }
  std::fflush(stderr);
  std::printf("ours: clustering %.2f s, %zu clusters, %u members\n", seconds_since(t0),
              clusters->cluster_starts.size() - 1, clusters->cluster_starts.back());

  // The self-join alone, for its recall.
  const auto forest = *kd::KdForest::build(corpus.rows, corpus.n, kDim, params.forest_params(),
                                           orvane_progress::Progress::none());
  t0 = std::chrono::steady_clock::now();
  const auto joined = forest.search_batch_inner(forest.corpus(), corpus.n, k, params.max_leaf_checks,
                                                std::nullopt, forest.trees().front().point_ids);
  std::printf("ours: self-join %.2f s, recall %.4f\n", seconds_since(t0),
              recall(joined.distances, k, sample, kth));

#ifdef ORVANE_BENCH_HAVE_FLANN
  flann::seed_random(static_cast<unsigned>(kSeed));
  flann::Matrix<unsigned char> data(const_cast<unsigned char*>(corpus.rows.data()), corpus.n, kDim);
  flann::Index<flann::L2<unsigned char>> index(data,
                                               flann::KDTreeIndexParams(static_cast<int>(params.num_trees)));
  t0 = std::chrono::steady_clock::now();
  index.buildIndex();
  std::printf("FLANN: build %.2f s\n", seconds_since(t0));
  using FlannDist = flann::L2<unsigned char>::ResultType;
  std::vector<std::size_t> ids(corpus.n * k);
  std::vector<FlannDist> dists(corpus.n * k);
  flann::Matrix<std::size_t> ids_m(ids.data(), corpus.n, k);
  flann::Matrix<FlannDist> dists_m(dists.data(), corpus.n, k);
  flann::SearchParams search(static_cast<int>(params.max_leaf_checks));
  search.cores = 0;
  t0 = std::chrono::steady_clock::now();
  index.knnSearch(data, ids_m, dists_m, k, search);
  const double flann_s = seconds_since(t0);
  std::vector<float> as_float(dists.begin(), dists.end());
  std::printf("FLANN: self-join %.2f s, recall %.4f\n", flann_s, recall(as_float, k, sample, kth));
#else
  std::printf("FLANN: not installed (bench/point_cloud_anchor.sh), no comparison\n");
#endif
  return 0;
}
