// Translation averaging on synthetic view graphs (about ten neighbours per image, 1° direction noise,
// 10 % outlier edges with random directions): time, and mean centre error against the ground truth after
// the best similarity (counter "err", in units of the scene's mean neighbour distance). Also the time of
// one dense symmetric decomposition of the averaging form, which dominates each round. On the same graphs,
// the spanning-tree and chordal-mean rotation averaging (1° noise, 10 % random edge rotations, and none as a reference): time and
// mean angular error in degrees after the best global rotation (counter "err_deg").

#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <vector>

#include "orvane_core/geometry/rotation_init/rotation_edges.hpp"
#include "orvane_core/geometry/translation_averaging/translation_averaging.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/geometry/primitives/rotation.hpp"

namespace ta = orvane_core::geometry::translation_averaging;
namespace ri = orvane_core::geometry::rotation_init;
namespace og = orvane_core_base::geometry;

namespace {

// Edges are parallel arrays: edge e joins edge_i[e] to edge_j[e] with weights[e], and its unit
// direction from i towards j sits at directions[3e] to directions[3e + 2].
struct Capture {
  std::vector<Eigen::Vector3d> centres;
  std::vector<std::uint32_t> edge_i, edge_j;
  std::vector<double> directions, weights;
  double spacing = 1.0;
};

// Cameras on a noisy plane-like cloud; each image joined to its ten nearest by index-neighbourhood.
Capture make_capture(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  Capture c;
  // The box has a ground area of n, so the density per unit area does not change with n: 100
  // images fill 10 × 10 × 2, and 1000 fill about 31.6 × 31.6 × 6.3.
  const double side = std::sqrt(static_cast<double>(n));
  for (std::size_t f = 0; f < n; ++f)
    c.centres.emplace_back(side * u(rng), side * u(rng), 0.2 * side * u(rng));
  const double noise = 1.0 * 3.14159265358979323846 / 180.0;
  double dist_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<double, std::size_t>> near;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) near.emplace_back((c.centres[j] - c.centres[i]).squaredNorm(), j);
    // Each image adds edges to its five nearest by squared distance, so 100 images give 500 edges,
    // an average of ten edge ends per image. Two images that are near each other both ways get two
    // edges with separate noise. The sort needs at least five candidates, so n must be 6 or more.
    std::partial_sort(near.begin(), near.begin() + 5, near.end());
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t j = near[k].second;
      Eigen::Vector3d d = (c.centres[j] - c.centres[i]).normalized();
      dist_sum += std::sqrt(near[k].first);
      if (u(rng) < 0.1) {
        d = Eigen::Vector3d(g(rng), g(rng), g(rng)).normalized();
      } else {
        // Dividing by √3 shares the noise among three axes, so the whole offset vector, not each
        // component, has an RMS length of 1° ≈ 0.0175.
        d = (d + noise * Eigen::Vector3d(g(rng), g(rng), g(rng)) / std::sqrt(3.0)).normalized();
      }
      c.edge_i.push_back(static_cast<std::uint32_t>(i));
      c.edge_j.push_back(static_cast<std::uint32_t>(j));
      for (int k2 = 0; k2 < 3; ++k2) c.directions.push_back(d(k2));
      c.weights.push_back(1.0);
    }
  }
  c.spacing = dist_sum / static_cast<double>(c.weights.size());
  return c;
}

// Mean distance of the solved centres to the truth after the least-squares similarity.
double aligned_error(const std::vector<ta::Vec3>& solved, const std::vector<Eigen::Vector3d>& truth) {
  // Directions alone fix neither the origin nor the scale, so the solved centres are first fitted
  // onto the truth; the upper-left block umeyama returns is scale times rotation. The two lists
  // must have the same length, because truth is indexed by the count of solved.
  Eigen::Matrix3Xd a(3, solved.size()), b(3, truth.size());
  for (std::size_t f = 0; f < solved.size(); ++f) {
    a.col(static_cast<Eigen::Index>(f)) = Eigen::Vector3d(solved[f][0], solved[f][1], solved[f][2]);
    b.col(static_cast<Eigen::Index>(f)) = truth[f];
  }
  const Eigen::Matrix4d t = Eigen::umeyama(a, b, true);
  double sum = 0.0;
  for (Eigen::Index f = 0; f < a.cols(); ++f)
    sum += ((t.topLeftCorner<3, 3>() * a.col(f) + t.topRightCorner<3, 1>()) - b.col(f)).norm();
  return sum / static_cast<double>(a.cols());
}

void BM_average_translations(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const Capture c = make_capture(n, 7);
  const ta::TranslationGraph graph{c.edge_i,     c.edge_j, c.directions, c.weights, std::nullopt,
                                   std::nullopt, n};
  ta::TranslationAveraging r;
  for (auto _ : st) {
    r = ta::average_translations(graph, ta::TRANSLATION_IRLS_ROUNDS);
    benchmark::DoNotOptimize(r.centres.data());
  }
  st.counters["solved"] = r.census.solved ? 1.0 : 0.0;
  // An unsolved run reports NaN, so it cannot pass for a run with zero error.
  st.counters["err"] = r.census.solved ? aligned_error(r.centres, c.centres) / c.spacing : NAN;
}

void BM_dense_decomposition(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  const Capture c = make_capture(n, 7);
  std::vector<ta::Vec3> dirs(c.weights.size());
  for (std::size_t e = 0; e < dirs.size(); ++e)
    dirs[e] = {c.directions[3 * e], c.directions[3 * e + 1], c.directions[3 * e + 2]};
  const std::vector<double> zeros(c.weights.size(), 0.0);
  const ta::Form form = ta::assemble(n, c.edge_i, c.edge_j, dirs, c.weights, zeros, zeros);
  for (auto _ : st) {
    // The constructor does the whole decomposition, eigenvectors included by default, so making
    // the solver anew each time is the work being measured. The form is assembled once, outside
    // the loop.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(form.m);
    benchmark::DoNotOptimize(eig.eigenvalues().data());
  }
}

og::Mat3 random_rotation(std::mt19937_64& rng, double max_angle) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(-max_angle, max_angle);
  return og::RotQuaternion::from_axis_angle({g(rng), g(rng), g(rng)}, u(rng))->to_rotation_matrix();
}

double rotation_angle(const og::Mat3& a, const og::Mat3& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) s += a[i][j] * b[i][j];
  // s is the trace of aᵀ·b, which equals 1 + 2·cos θ: equal rotations give 3 and an angle of 0, a
  // quarter turn gives 1 and 90°. The clamp keeps rounding just past ±1 from turning acos into
  // NaN.
  return std::acos(std::min(1.0, std::max(-1.0, (s - 1.0) * 0.5)));
}

void BM_rotation_averaging(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  // The argument is a percentage, so 10 becomes 0.1. At 0 the test u(rng) < outliers is never
  // true, since the draws start at 0, and no edge is replaced.
  const double outliers = static_cast<double>(st.range(1)) / 100.0;
  const Capture c = make_capture(n, 7);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<og::Mat3> truth(n);
  for (auto& r : truth) r = random_rotation(rng, 3.14159265358979323846);
  const double noise = 1.0 * 3.14159265358979323846 / 180.0;
  std::vector<ri::RotationEdge> edges;
  for (std::size_t e = 0; e < c.edge_i.size(); ++e) {
    ri::RotationEdge edge;
    // The indices are put in ascending order before rel is formed, so R_j·R_iᵀ matches the stored
    // order even for an edge generated from its higher-numbered end.
    edge.image_i = std::min(c.edge_i[e], c.edge_j[e]);
    edge.image_j = std::max(c.edge_i[e], c.edge_j[e]);
    const og::Mat3 rel = og::mul(truth[edge.image_j], og::transpose(truth[edge.image_i]));
    // A uniform angle in ±a has standard deviation a / √3, so the √3 here makes a range of ±1.73°
    // amount to 1° of noise.
    edge.rotation = u(rng) < outliers ? random_rotation(rng, 3.14159265358979323846)
                                 : og::mul(random_rotation(rng, noise * std::sqrt(3.0)), rel);
    edges.push_back(std::move(edge));
  }
  std::optional<ri::RotationGraph> g;
  for (auto _ : st) {
    g = ri::rotation_graph(edges, n, 2);
    benchmark::DoNotOptimize(g);
  }
  // The scoring below dereferences a rotation for every image, so it goes ahead only when the
  // component has all n of them.
  if (!g || g->component.size() != n) {
    st.counters["err_deg"] = NAN;
    return;
  }
  // The gauge: the rotation G closest to every R_estᵀ·R_true.
  og::Mat3 m{};
  // R_j·R_iᵀ does not change when every rotation is multiplied on the right by the same G, so the
  // edges leave that G open. Summing the per-image differences and projecting the sum onto a
  // rotation finds one G for all images; without it a perfect answer could score a large error.
  for (std::size_t k = 0; k < n; ++k) {
    const og::Mat3 d = og::mul(og::transpose(*g->rotations[k]), truth[k]);
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) m[a][b] += d[a][b];
  }
  const og::Mat3 gauge = og::polar_rotation(m).value_or(og::mat3_identity());
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += rotation_angle(og::mul(*g->rotations[k], gauge), truth[k]);
  st.counters["err_deg"] = sum / static_cast<double>(n) * 180.0 / 3.14159265358979323846;
  st.counters["sweeps"] = static_cast<double>(g->sweeps);
}

}  // namespace

// A fixed single iteration keeps the 1000-image rows affordable, so each reported time is one
// sample, not an average.
BENCHMARK(BM_average_translations)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dense_decomposition)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rotation_averaging)->Args({100, 10})->Args({1000, 10})->Args({100, 0})->Args({1000, 0})->Iterations(1)->Unit(benchmark::kMillisecond);
