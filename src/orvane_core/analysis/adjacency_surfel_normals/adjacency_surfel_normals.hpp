#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// A surfel normal at each selected point from the unit directions to its neighbours in the observation
// adjacency graph: a plane through the point, fitted with Tukey-biweight reweighting, its sign and
// angular sectors taken from a reference direction per point, and a verdict on whether it is determined.
namespace orvane_core::analysis::adjacency_surfel_normals {

using orvane_core_base::geometry::Vec3;

// Synthesized neighbour positions per point in compressed rows: offsets empty or P + 1 entries.
struct ExtraNeighbours {
  std::vector<std::uint32_t> offsets;
  std::vector<Vec3> positions;
};

struct SurfelNormalParams {
  std::uint32_t irls_iters = 3;  // reweighting passes before the final solve
  double tukey_c = 4.685;
  double sigma_floor_deg = 2.0;  // floor on the robust scale
  std::uint32_t n_sectors = 8;   // 0 switches coverage off
  double det_n_eff = 4.0;
  std::uint32_t det_sectors = 3;
  double det_aniso = 0.10;
};

struct PointFit {
  Vec3 normal{0.0, 0.0, 0.0};  // unit, with a non-negative dot product with the point's view direction
  double n_eff = 0.0;          // (Σw)² / Σw²
  double anisotropy = 0.0;     // λ₂ / λ₃ of the final weighted scatter
  double sectors = 0.0;        // occupied sectors
  double sigma_deg = 0.0;      // robust scale of the last reweighting pass; NaN without one
  double resid_deg = 0.0;      // weighted RMS angular residual
  double n_support = 0.0;      // usable directions
  bool determined = false;
};

// Dense per-point columns; rows without a fit hold NaN and false.
struct AdjacencySurfelNormals {
  std::vector<Vec3> normals;
  std::vector<double> n_eff, anisotropy, sectors, sigma_deg, resid_deg, n_support;
  std::vector<bool> determined;
};

// The fit of point v; nothing with fewer than two usable directions (a neighbour closer than 1e-12 or
// not at a finite distance is not one) or when a scatter matrix is not finite or does not decompose.
std::optional<PointFit> fit_point(std::size_t v, std::span<const Vec3> positions,
                                  std::span<const Vec3> view_dirs, std::span<const std::uint32_t> offsets,
                                  std::span<const std::uint32_t> neighbours, const ExtraNeighbours& extras,
                                  const SurfelNormalParams& params);

// Fits the selected points on the process-wide pool. View directions or selection of another length
// than the points, offsets other than P + 1 entries (when P > 0), a neighbour index not below P, extras
// offsets neither empty nor P + 1 entries, and offsets that decrease or run past their lists stop with a
// fixed contract message (the bindings check first).
AdjacencySurfelNormals estimate_adjacency_surfel_normals(
    std::span<const Vec3> positions, std::span<const Vec3> view_dirs, std::span<const std::uint32_t> offsets,
    std::span<const std::uint32_t> neighbours, std::span<const bool> selected, const ExtraNeighbours& extras,
    const SurfelNormalParams& params);

}  // namespace orvane_core::analysis::adjacency_surfel_normals
