// Observation adjacency and then surfel normals over bench/surfel_normals_bench.py's scene (a jittered
// 317 × 317 grid on a tilted plane seen by four pinhole cameras, every radius 4 px, b_max 2.5), each
// stage on one thread and on all cores: the same work without the Python layer, for profilers.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "orvane_core/analysis/adjacency_surfel_normals/adjacency_surfel_normals.hpp"
#include "orvane_core/analysis/observation_adjacency/observation_adjacency.hpp"

namespace {

namespace oa = orvane_core::analysis::observation_adjacency;
namespace sn = orvane_core::analysis::adjacency_surfel_normals;
using orvane_core_base::geometry::Vec3;

// Builds one synthetic scene and times two stages on it: making the observation graph, and
// estimating normals from that graph. The scene is a static filled on first use, and its graph is
// computed as the last step of the filling, so the normals stage starts from a finished graph and
// its time holds no adjacency work. Both stages run through one helper that fixes the thread count
// with a task arena. The points, view directions and two flag arrays have one entry per point,
// while keypoints and the track arrays run in parallel with one entry per observation.
struct Scene {
  std::vector<Vec3> points, view_dirs, centres;
  std::vector<std::array<double, 2>> keypoints;
  std::vector<std::uint32_t> track_points, track_images;
  std::vector<float> radii;
  // Plain bool arrays, since std::vector<bool> packs bits and cannot hand out a pointer to
  // contiguous bools.
  std::unique_ptr<bool[]> at_infinity, selected;
  oa::ObservationAdjacency graph;
};

struct Scene;
std::expected<oa::ObservationAdjacency, std::string> adjacency(const Scene& s);

// The length must not be zero, otherwise the division gives no finite vector.
Vec3 normalised(const Vec3& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

const Scene& scene() {
  static const Scene s = [] {
    // 317 × 317 gives 100,489 points, and four cameras give 401,956 observations.
    constexpr int kSide = 317;
    constexpr double kNoise = 0.05, kSpacing = 10.0 / kSide, kF = 1900.0, kC = 1000.0;
    Scene sc;
    // The fixed seed and the fixed order of draws repeat the same scene on each run.
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> jitter(-0.1, 0.1);
    std::normal_distribution<double> gauss;
    const Vec3 normal = normalised({0.2, 0.1, 1.0});
    // e2 needs no normalising: it is the cross product of two perpendicular unit vectors. e1 must
    // be declared first because e2 reads it.
    const Vec3 e1 = normalised(cross({0.0, 1.0, 0.0}, normal)), e2 = cross(normal, e1);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const double u = (x - kSide / 2.0 + jitter(rng)) * kSpacing, v = (y - kSide / 2.0 + jitter(rng)) * kSpacing;
        const double h = kNoise * kSpacing * gauss(rng);
        Vec3 p;
        // The plane passes through (0, 0, 10) and h shifts the point along the normal. The tilt
        // keeps depth roughly between 8.5 and 11.5, so the projection below never divides by a
        // value near zero.
        for (int c = 0; c < 3; ++c) p[c] = (c == 2 ? 10.0 : 0.0) + u * e1[c] + v * e2[c] + h * normal[c];
        sc.points.push_back(p);
      }
    sc.centres = {{-0.5, -0.5, 0.0}, {0.5, -0.5, 0.0}, {-0.5, 0.5, 0.0}, {0.5, 0.5, 0.0}};
    const std::size_t n = sc.points.size();
    for (std::uint32_t i = 0; i < sc.centres.size(); ++i)
      for (std::uint32_t k = 0; k < n; ++k) {
        const Vec3& p = sc.points[k];
        const Vec3& c = sc.centres[i];
        const double rx = p[0] - c[0], ry = p[1] - c[1], rz = p[2] - c[2];
        // Pinhole projection with unrotated cameras looking along +z. A point at (0, 0, 10) seen
        // from (-0.5, -0.5, 0) lands at 1900 × 0.5 / 10 + 1000 = 1095 in both coordinates.
        sc.keypoints.push_back({kF * rx / rz + kC, kF * ry / rz + kC});
        sc.track_points.push_back(k);
        sc.track_images.push_back(i);
      }
    sc.radii.assign(n, 4.0f);
    // make_unique value-initialises the array, so no point is flagged as at infinity.
    sc.at_infinity = std::make_unique<bool[]>(n);
    sc.selected = std::make_unique<bool[]>(n);
    for (std::size_t k = 0; k < n; ++k) {
      sc.selected[k] = true;
      Vec3 mean{0.0, 0.0, 0.0};
      for (const Vec3& c : sc.centres) {
        // The directions run from the point towards the cameras, and each camera weighs the same
        // because its vector has unit length before summing.
        const Vec3 t = normalised({c[0] - sc.points[k][0], c[1] - sc.points[k][1], c[2] - sc.points[k][2]});
        for (int a = 0; a < 3; ++a) mean[a] += t[a];
      }
      sc.view_dirs.push_back(normalised(mean));
    }
    // This must come last, since it reads the arrays filled above. The scene is passed as an
    // argument because calling scene() here would re-enter its own static initialisation.
    sc.graph = *adjacency(sc);
    return sc;
  }();
  return s;
}

std::expected<oa::ObservationAdjacency, std::string> adjacency(const Scene& s) {
  oa::AdjacencyParams params;
  params.b_max = 2.5;
  return oa::build_observation_adjacency(s.keypoints, s.track_points, s.track_images, s.radii,
                                         {s.at_infinity.get(), s.points.size()}, s.points, s.centres, params);
}

template <class F>
void on_threads(benchmark::State& state, int threads, F&& f) {
  // Fetching the scene before the loop keeps its construction out of the timing.
  const Scene& s = scene();
  tbb::task_arena arena(threads);
  for (auto _ : state) arena.execute([&] { f(s); });
  // Items are points in both stages, not observations, so their rates share one unit.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.points.size()));
}

void adjacency_stage(benchmark::State& state, int threads) {
  on_threads(state, threads, [](const Scene& s) { benchmark::DoNotOptimize(adjacency(s)->neighbours.data()); });
}

void normals_stage(benchmark::State& state, int threads) {
  on_threads(state, threads, [](const Scene& s) {
    const auto out = sn::estimate_adjacency_surfel_normals(s.points, s.view_dirs, s.graph.offsets, s.graph.neighbours,
                                                           {s.selected.get(), s.points.size()}, {}, {});
    benchmark::DoNotOptimize(out.normals.data());
  });
}

void BM_Adjacency_OneThread(benchmark::State& state) { adjacency_stage(state, 1); }
void BM_Adjacency_AllCores(benchmark::State& state) { adjacency_stage(state, tbb::task_arena::automatic); }
void BM_SurfelNormals_OneThread(benchmark::State& state) { normals_stage(state, 1); }
void BM_SurfelNormals_AllCores(benchmark::State& state) { normals_stage(state, tbb::task_arena::automatic); }

BENCHMARK(BM_Adjacency_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Adjacency_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SurfelNormals_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SurfelNormals_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
