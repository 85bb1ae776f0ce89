#pragma once

// Conversions of a point's stored patch frame when the point changes between a finite position and a
// direction: world half-vectors become angular ones (or back), or the frame is cleared.

#include <cstddef>
#include <span>
#include <variant>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

namespace orvane_core::analysis::infinity {

using orvane_core_base::geometry::Vec3;

struct PatchFix {
  // Projected perpendicular to the unit `direction` and scaled by `inverse_distance`.
  struct ToAngular {
    double inverse_distance = 0.0;
    Vec3 direction{};
  };
  // Scaled by `distance`.
  struct ToWorld {
    double distance = 0.0;
  };
  // Half-vectors and bitmap zeroed.
  struct Clear {};

  std::size_t point = 0;
  std::variant<ToAngular, ToWorld, Clear> kind;
};

// Applies the fixes in order to the patch half-vector and bitmap columns that `r` has (a bitmap column
// shared with other reconstructions is copied first). A converted angular frame whose normal would point
// along the direction has u and v swapped; a degenerate one is cleared. A point past the columns' rows is
// a contract break.
void apply_patch_fixes(reconstruction::ZuvoReconstruction& r, std::span<const PatchFix> fixes);

}  // namespace orvane_core::analysis::infinity
