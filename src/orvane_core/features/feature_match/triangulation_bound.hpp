#pragma once

#include <array>

namespace orvane_core::features::feature_match::geometric_filter {

// The depth and size test of the filter's second stage for the triangulated points of one camera pair:
// the point lies in front of both cameras, and the candidate's size over the size predicted from the
// depth ratio lies within [ratio_min, ratio_max].
struct DepthSizeTest {
  std::array<double, 3> depth_row1{};  // third row of R1
  double depth_t1 = 0;                 // third entry of t1
  std::array<double, 3> depth_row2{};
  double depth_t2 = 0;
  double depth_norm1 = 0, depth_norm2 = 0;  // |(row, t)| of each camera
  double ratio_min = 0, ratio_max = 0;
};

enum class Verdict { keep, reject, unsure };

// The test's verdict from a cheap null vector of the 4×4 linear-triangulation matrix `a` (row-major,
// finite): inverse iteration, with a bound on its angle to the singular vector that a full decomposition
// would return, both widened by the rounding either can make. It answers keep or reject only when every
// comparison of the test stays on one side across that bound, so the answer is the decomposition's;
// otherwise unsure, and the caller decomposes. `shape_size` is the size of the query's shape carried into
// image 2 (which the test scales by the depth ratio) and `observed_size` the candidate's, each within a
// few roundings of the test's own.
Verdict bounded_depth_size_verdict(const std::array<double, 16>& a, const DepthSizeTest& test, double shape_size,
                                   double observed_size);

}  // namespace orvane_core::features::feature_match::geometric_filter
