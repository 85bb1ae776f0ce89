#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// Double-precision residual kernels of ray pairs: epipolar angles against a ray-space matrix E and
// rotation angles against R. Each has a portable and an AVX2 form with identical results (no fused
// multiply-add, the same operation order); the dispatchers choose once per call.
namespace orvane_core::geometry::focal_vote::column_scan::residuals {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::Vec3;

// Which ray is measured against its partner's epipolar plane: image 2 against the plane of normal
// E·x1 (`image2` true), or image 1 against the plane of normal Eᵀ·x2.
// out[i] = min(|x·l| / max(|l|, 1e-15), 1) for every pair of rays1; NaN stays NaN.
void epipolar_residuals(const Mat3& e, std::span<const Vec3> rays1, std::span<const Vec3> rays2, bool image2,
                        std::span<double> out);
void epipolar_residuals_scalar(const Mat3& e, std::span<const Vec3> rays1, std::span<const Vec3> rays2,
                               bool image2, std::span<double> out);
void epipolar_residuals_avx2(const Mat3& e, std::span<const Vec3> rays1, std::span<const Vec3> rays2,
                             bool image2, std::span<double> out);

// Flags in `mask` the pairs whose larger residual of the two sides (the other side's where one is not a
// number; neither when both are not) is under `bound`, and counts them, as the residuals above compared one
// by one would. Gives up, with nothing, once more than `max_outliers` pairs have failed.
std::optional<std::size_t> count_both_sides_below(const Mat3& e, std::span<const Vec3> rays1,
                                                  std::span<const Vec3> rays2, double bound,
                                                  std::size_t max_outliers, std::span<std::uint8_t> mask);

// out[i] = arccos(clamp(x2·(R·x1), −1, 1)) for the pair named by indexes[i], for each i below the
// shorter of `indexes` and `out`.
void rotation_residuals(const Mat3& r, std::span<const Vec3> rays1, std::span<const Vec3> rays2,
                        std::span<const std::size_t> indexes, std::span<double> out);

// The clamped cosines of the first out.size() pairs, four at a time.
void rotation_cosines_avx2(const Mat3& r, const Vec3* rays1, const Vec3* rays2, std::span<double> out);

// The polynomial arc cosine on [−1, 1] (within 5e-16 of the library's), and its four-wide in-place form.
double acos_poly(double x);
void acos_slice_avx2(std::span<double> values);

// Whether arccos(c) is under a threshold t, read from the cosine c: surely where c lies over cos t by 1e-9,
// surely not where under it by as much, and by `acos_poly` between. The band is far wider than the arc
// cosine's error (within 1e-15 of the angle) and cos t's rounding, and an angle moves by at least as much as
// its cosine, so each answer is the one `acos_poly` gives. Thresholds outside (1e-6, π/2) take the arc
// cosine everywhere. NaN is never under.
class CosineBand {
 public:
  explicit CosineBand(std::span<const double> thresholds);
  // Whether entry i's residual, the arc cosine of `c`, is under its threshold.
  bool under(std::size_t i, double c) const {
    if (c > above_[i]) return true;
    if (c < below_[i]) return false;
    return thresholds_[i] > acos_poly(c);
  }
  // Over every threshold's entry.
  std::size_t count(std::span<const double> cosines) const;
  std::vector<std::uint8_t> collect(std::span<const double> cosines) const;

 private:
  std::vector<double> thresholds_, above_, below_;
};

}  // namespace orvane_core::geometry::focal_vote::column_scan::residuals
