/*
 * Estimates, for each point, the largest size in pixels at which its patch appears among its
 * observations, by projecting the patch's half-vectors at each inline keypoint.
 */
#include <algorithm>
#include <cmath>

#include "orvane_core/reconstruction/data/affine_shape.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

std::optional<std::vector<float>> max_embedded_feature_size_per_point(const ZuvoReconstruction& r) {
  const NdArray<float>* kp = inline_keypoints(r.point_set.observation_source);
  // No inline keypoints means the size cannot be measured at all; missing half-vectors, below,
  // give zeros instead.
  if (kp == nullptr) return std::nullopt;
  const auto& ps = r.point_set;
  std::vector<float> sizes(r.point_count(), 0.0f);
  if (!ps.patch_u_halfvec_xyz || !ps.patch_v_halfvec_xyz) return sizes;
  const auto& U = ps.patch_u_halfvec_xyz->values;
  const auto& V = ps.patch_v_halfvec_xyz->values;
  ORVANE_CHECK(U.size() >= 3 * r.point_count() && V.size() >= 3 * r.point_count(),
               "patch half-vectors cover the points");
  for (std::size_t p = 0; p < r.point_count(); ++p) {
    const std::array<double, 3> u{U[3 * p], U[3 * p + 1], U[3 * p + 2]};
    const std::array<double, 3> v{V[3 * p], V[3 * p + 1], V[3 * p + 2]};
    for (std::size_t row = ps.observation_offsets[p]; row < ps.observation_offsets[p + 1]; ++row) {
      ORVANE_CHECK(row < kp->rows(), "keypoint rows cover the observations");
      const auto a = patch_affine_shape(ps.points[p].position_xyzw, u, v, r.image_table,
                                        ps.observations[row].image_index,
                                        {kp->values[2 * row], kp->values[2 * row + 1]});
      // An observation without an affine shape is skipped, so a point with no usable observation
      // keeps size 0.
      if (!a) continue;
      // Averages the lengths of the two columns of the 2×2 shape, stored by rows: {3, 0, 4, 1} has
      // columns of length 5 and 1, so the size is 3.
      const float size = 0.5f * (std::sqrt((*a)[0] * (*a)[0] + (*a)[2] * (*a)[2]) +
                                 std::sqrt((*a)[1] * (*a)[1] + (*a)[3] * (*a)[3]));
      if (size > sizes[p]) sizes[p] = size;  // NaN never compares greater
    }
  }
  return sizes;
}

}  // namespace orvane_core::reconstruction
