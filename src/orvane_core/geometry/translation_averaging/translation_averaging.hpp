#pragma once

// Translation averaging: camera centres from pairwise unit baseline directions (and optional relative
// lengths on one unknown common scale), read off the null space of one dense quadratic form in the
// stacked centres, or from its range solution, with a few rounds of residual reweighting. Every answer
// carries the census of the form's spectrum.

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::geometry::translation_averaging {

using orvane_core_base::geometry::Vec3;

// Reweighting rounds the Python API passes when the caller gives none.
inline constexpr std::size_t TRANSLATION_IRLS_ROUNDS = 5;
// The form is a dense 3n × 3n matrix (72·n² bytes) decomposed in full; more frames than this are
// refused before anything is allocated.
inline constexpr std::size_t TRANSLATION_DENSE_FRAME_BOUND = 2048;

// Borrowed by the call. Directions are unit vectors from c_i to c_j.
struct TranslationGraph {
  std::span<const std::uint32_t> edge_i;
  std::span<const std::uint32_t> edge_j;
  std::span<const double> directions;                     // three per edge
  std::span<const double> weights;                        // one per edge
  std::optional<std::span<const double>> lengths;         // NaN where an edge states none
  std::optional<std::span<const double>> length_weights;  // ≤ 0 states none
  std::size_t n_frames = 0;

  // Checks the shape contract (equal edge lists, 3 per direction, one weight per edge, optional lists at
  // least one per edge, indices below n_frames, n_frames within the dense bound) and gives the
  // directions as three-vectors. A broken contract throws orvane::ContractViolation.
  std::vector<Vec3> unpack() const;
};

struct AveragingCensus {
  double lam_max = 0.0;
  double lam1_rel = 0.0;
  double lam2_rel = 0.0;
  double gap = 0.0;
  std::size_t n_null = 0;
  std::size_t n_loose = 0;
  std::size_t n_free = 0;
  std::size_t n_lengths = 0;
  bool read_off_null = false;
  bool solved = false;
};

struct TranslationAveraging {
  std::vector<Vec3> centres;     // mean-centred, at the gauge scale; empty when not solved
  std::vector<double> lambda;    // d·(c_j − c_i) per edge; empty when not solved
  std::vector<double> residual;  // |Δ − lambda·d| per edge; empty when not solved
  AveragingCensus census;
};

struct Form {
  Eigen::MatrixXd m;  // 3n × 3n, symmetric
  Eigen::VectorXd g;  // gauge vector
};

// The form Σ w‖P(c_j − c_i)‖² + a(d·Δ)² − (Σ a L d·Δ)²/S + t·|Σ c|² and its gauge vector, per-edge w, a, L.
Form assemble(std::size_t n_frames, std::span<const std::uint32_t> edge_i,
              std::span<const std::uint32_t> edge_j, std::span<const Vec3> directions,
              std::span<const double> w, std::span<const double> a, std::span<const double> lengths);

struct Spectrum {
  Eigen::VectorXd u;       // candidate constellation
  AveragingCensus census;  // n_lengths 0, solved false
};

// The census of the form's symmetric eigen decomposition and the candidate vector: the gauge-signed null
// vector when the null space is one-dimensional and no frame owns half of it, else the range solution.
Spectrum spectrum(const Eigen::MatrixXd& m, const Eigen::VectorXd& g, std::size_t n_frames);

// Centres of the graph after `rounds` reweighting rounds (0 returns unsolved).
TranslationAveraging average_translations(const TranslationGraph& graph, std::size_t rounds);

// What the directions alone determine: the census of the form at the graph's weights with no lengths.
AveragingCensus direction_reading(const TranslationGraph& graph);

}  // namespace orvane_core::geometry::translation_averaging
