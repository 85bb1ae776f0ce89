// The point cloud index on one million 3-D points: build, nearest_k (k = 8) and within_radius, beside
// FLANN's exact single k-d tree (leaf size 32) on the same points when its headers are installed
// (bench/point_cloud_anchor.sh); the two nearest among many equal points; and loading a one-million-point
// reconstruction beside read_zuvo alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef ORVANE_BENCH_HAVE_FLANN
#include <flann/flann.hpp>
#endif

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace {

namespace sp = orvane_core::spatial;
namespace zf = orvane_zuvo_format;

// Times index builds, nearest-neighbour and radius queries, and reconstruction loading under
// Google Benchmark. The inputs are function-local statics, made on first call and then shared:
// points() feeds both indexes and the reconstruction file, and queries() feeds the searches on
// both sides. Random numbers all come from one generator, so a value depends on how many were
// drawn before it; BM_NearestKAmongTwins draws for itself and so shifts whatever is first built
// after it. The query benchmarks fetch their index before the timed loop, which keeps its
// construction out of their figures.
constexpr std::size_t kPoints = 1'000'000;
constexpr std::size_t kQueries = 100'000;
constexpr std::size_t kK = 8;
// About 30 hits per query in the unit cube of a million points.
constexpr float kRadius = 0.02f;

// Must start non-zero: shifts and xors turn zero into zero, and every draw would then be 0.
// Nothing locks it, so draws belong on one thread.
std::uint64_t g_state = 0x9E3779B97F4A7C15ULL;
float uniform() {
  g_state ^= g_state << 13;
  g_state ^= g_state >> 7;
  g_state ^= g_state << 17;
  // The shift by 40 leaves the top 24 bits, which a float holds exactly. Dividing by 2^24 gives
  // steps of 2^-24 from 0 up to 16777215/16777216, so the result never rounds up to 1.
  return static_cast<float>(g_state >> 40) / static_cast<float>(1u << 24);
}

const std::vector<float>& points() {
  static const std::vector<float> p = [] {
    std::vector<float> v(3 * kPoints);
    for (auto& x : v) x = uniform();
    return v;
  }();
  return p;
}

const std::vector<float>& queries() {
  static const std::vector<float> q = [] {
    std::vector<float> v(3 * kQueries);
    for (auto& x : v) x = uniform();
    return v;
  }();
  return q;
}

const sp::PointCloud<float, 3>& cloud() {
  static const sp::PointCloud<float, 3> c(points(), kPoints);
  return c;
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    sp::PointCloud<float, 3> c(points(), kPoints);
    benchmark::DoNotOptimize(c.size());
  }
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_NearestK(benchmark::State& state) {
  const auto& c = cloud();
  for (auto _ : state) benchmark::DoNotOptimize(c.nearest_k(queries(), kQueries, kK));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
}
BENCHMARK(BM_NearestK)->Unit(benchmark::kMillisecond);

void BM_WithinRadius(benchmark::State& state) {
  const auto& c = cloud();
  // A ball of radius 0.02 holds 4/3·π·0.02³ = 3.35e-5 of the unit cube, so about 33 of the million
  // points; queries near a face find fewer because part of their ball lies outside.
  for (auto _ : state) benchmark::DoNotOptimize(c.within_radius(queries(), kQueries, kRadius));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
}
BENCHMARK(BM_WithinRadius)->Unit(benchmark::kMillisecond);

// Nine in ten of 100,000 points on 100 spots, as merged or quantised clouds have them: the two nearest of
// each of 10,000 points of the cloud, itself among them (what the automatic point size asks).
void BM_NearestKAmongTwins(benchmark::State& state) {
  constexpr std::size_t n = 100'000, m = 10'000;
  std::vector<float> p(3 * n);
  // The spot depends only on i modulo 100: i = 1, 101, 201 and so on all land on (3, 4, 5), which
  // puts 1,000 equal points there. Each i divisible by ten gets a random place in the unit cube
  // instead.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < 3; ++a) p[3 * i + a] = i % 10 != 0 ? static_cast<float>((i * (a + 3)) % 100) : uniform();
  const sp::PointCloud<float, 3> c(p, n);
  // The queries are the first m cloud points themselves, so each has a match at distance 0, and
  // nine in ten of them tie with 999 others.
  const std::vector<float> q(p.begin(), p.begin() + 3 * m);
  for (auto _ : state) benchmark::DoNotOptimize(c.nearest_k(q, m, 2));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m));
}
BENCHMARK(BM_NearestKAmongTwins)->Unit(benchmark::kMillisecond);

#ifdef ORVANE_BENCH_HAVE_FLANN
flann::Matrix<float> flann_points() {
  // A flann::Matrix is a view that owns nothing, and its constructor wants a mutable pointer,
  // hence the cast. The static vector behind points() outlives every index made from it.
  return flann::Matrix<float>(const_cast<float*>(points().data()), kPoints, 3);
}

void BM_FlannBuild(benchmark::State& state) {
  for (auto _ : state) {
    flann::Index<flann::L2_Simple<float>> index(flann_points(), flann::KDTreeSingleIndexParams(32));
    index.buildIndex();
    benchmark::DoNotOptimize(index.size());
  }
}
BENCHMARK(BM_FlannBuild)->Unit(benchmark::kMillisecond);

flann::Index<flann::L2_Simple<float>>& flann_index() {
  static flann::Index<flann::L2_Simple<float>> index = [] {
    flann::Index<flann::L2_Simple<float>> i(flann_points(), flann::KDTreeSingleIndexParams(32));
    i.buildIndex();
    return i;
  }();
  return index;
}

void BM_FlannNearestK(benchmark::State& state) {
  auto& index = flann_index();
  flann::Matrix<float> q(const_cast<float*>(queries().data()), kQueries, 3);
  std::vector<std::size_t> idx(kQueries * kK);
  std::vector<float> dist(kQueries * kK);
  // Views over the flat buffers above: neighbour j of query i lands at 8·i + j. The vectors must
  // keep their size while the views are in use.
  flann::Matrix<std::size_t> mi(idx.data(), kQueries, kK);
  flann::Matrix<float> md(dist.data(), kQueries, kK);
  flann::SearchParams params;
  // A finite number of checks could end a search early with an approximate answer; the comparison
  // needs exact ones, on one core.
  params.checks = flann::FLANN_CHECKS_UNLIMITED;
  params.cores = 1;
  for (auto _ : state) {
    index.knnSearch(q, mi, md, kK, params);
    benchmark::DoNotOptimize(idx.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
}
BENCHMARK(BM_FlannNearestK)->Unit(benchmark::kMillisecond);

void BM_FlannWithinRadius(benchmark::State& state) {
  auto& index = flann_index();
  flann::Matrix<float> q(const_cast<float*>(queries().data()), kQueries, 3);
  flann::SearchParams params;
  params.checks = flann::FLANN_CHECKS_UNLIMITED;
  params.cores = 1;
  params.sorted = false;
  std::vector<std::vector<std::size_t>> idx;
  std::vector<std::vector<float>> dist;
  for (auto _ : state) {
    // L2_Simple yields squared distances, so the limit is squared too: 0.02² = 0.0004. Passing
    // 0.02 itself would search a radius of about 0.14.
    index.radiusSearch(q, idx, dist, kRadius * kRadius, params);
    benchmark::DoNotOptimize(idx.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
}
BENCHMARK(BM_FlannWithinRadius)->Unit(benchmark::kMillisecond);
#endif

// A one-million-point reconstruction (8 images, two observations per point) in a workspace.
const std::filesystem::path& zuvo_file() {
  static const std::filesystem::path path = [] {
    const auto dir =
        std::filesystem::temp_directory_path() / ("orvane_point_cloud_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".vyo-workspace.json") << "{}";
    zf::ZuvoData d;
    d.metadata.operation = "bench";
    d.metadata.tool = "orvane";
    d.metadata.image_count = 8;
    d.metadata.point_count = kPoints;
    d.metadata.observation_count = 2 * kPoints;
    d.metadata.camera_count = 1;
    d.metadata.workspace.relative_path = ".";
    d.cameras = {zf::ZuvoCamera{"PINHOLE",
                                640,
                                480,
                                {{"focal_length_x", 500.0},
                                 {"focal_length_y", 500.0},
                                 {"principal_point_x", 320.0},
                                 {"principal_point_y", 240.0}}}};
    for (int i = 0; i < 8; ++i) d.image_names.push_back("img_" + std::to_string(i) + ".jpg");
    d.camera_indexes.assign(8, 0);
    d.quaternions_wxyz = zf::NdArray<double>::zeros({8, 4});
    d.translations_xyz = zf::NdArray<double>::zeros({8, 3});
    for (int i = 0; i < 8; ++i) {
      // The arrays start as zeros, and a zero quaternion is no rotation; w = 1 makes each image's
      // rotation the identity.
      d.quaternions_wxyz.values[4 * i] = 1.0;
      d.translations_xyz.values[3 * i] = 0.1 * i;
      d.translations_xyz.values[3 * i + 2] = -5.0;
    }
    d.feature_tool_hashes.emplace(8, zf::DigestBytes{});
    d.sift_content_hashes.emplace(8, zf::DigestBytes{});
    d.positions_xyzw = zf::NdArray<double>::zeros({kPoints, 4});
    d.colors_rgb = zf::NdArray<std::uint8_t>::zeros({kPoints, 3});
    d.reprojection_errors.assign(kPoints, 0.5f);
    // Creates the empty list before the loop below appends through it; the arrow operator needs a
    // value to be present.
    d.feature_indexes.emplace();
    for (std::size_t p = 0; p < kPoints; ++p) {
      for (int a = 0; a < 3; ++a) d.positions_xyzw.values[4 * p + a] = points()[3 * p + a];
      d.positions_xyzw.values[4 * p + 3] = 1.0;
      // Each point is seen by two neighbouring images, stored in ascending order: p = 7 gives a =
      // 7 and b = 0, written as 0, 7. Together with the rising p this keeps the observations
      // sorted by point, then by image.
      const auto a = static_cast<std::uint32_t>(p % 8), b = static_cast<std::uint32_t>((p + 1) % 8);
      d.image_indexes.push_back(std::min(a, b));
      d.image_indexes.push_back(std::max(a, b));
      d.point_indexes.push_back(static_cast<std::uint32_t>(p));
      d.point_indexes.push_back(static_cast<std::uint32_t>(p));
      d.feature_indexes->push_back(static_cast<std::uint32_t>(p));
      d.feature_indexes->push_back(static_cast<std::uint32_t>(p));
      d.observation_counts.push_back(2);
    }
    const auto file = dir / "million.zuvo";
    if (!zf::write_zuvo(file, d)) std::abort();
    return file;
  }();
  return path;
}

void BM_ReadZuvo(benchmark::State& state) {
  // Writes the file before the timing starts; the calls inside the loop then only return the
  // stored path. BM_Load does the same.
  zuvo_file();
  for (auto _ : state) benchmark::DoNotOptimize(zf::read_zuvo(zuvo_file()));
}
BENCHMARK(BM_ReadZuvo)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  zuvo_file();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        orvane_core::reconstruction::load(zuvo_file(), orvane_progress::Progress::none()));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace
