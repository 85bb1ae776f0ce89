/*
 * Matches keypoints between two images by comparing each image-1 descriptor with a window of
 * image-2 rows that lie near it in y. The one-way functions expect rows already in y order and
 * report rows of the arrays they were given. The mutual functions sort both images themselves,
 * sweep forward and then back over the same prepared rows, keep the pairs on which both directions
 * agree and translate them to the caller's row numbers. All routes end in sweep_pass, which places
 * the windows, sets up the optional geometric filter and leaves the descriptor search to
 * window_search.
 */
#include "orvane_core/features/feature_match/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvane_core/features/feature_match/descriptor.hpp"
#include "orvane_core/features/feature_match/gather.hpp"
#include "orvane_core/features/feature_match/window_search.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match::sweep {

namespace {

// One pass over rows already made ready for the window search; the caller has checked the counts. With
// `wanted`, only the rows it marks are answered.
std::vector<OneWayMatch> sweep_pass(std::span<const double> keypoints1, const window_search::SearchRows& rows1,
                                    std::span<const double> keypoints2, const window_search::SearchRows& rows2,
                                    std::size_t window_size, std::optional<double> threshold,
                                    const std::optional<GeometricInputs>& geometric,
                                    const std::vector<std::uint8_t>* wanted = nullptr) {
  std::vector<OneWayMatch> out;
  const std::size_t n1 = rows1.size(), n2 = rows2.size();
  // The judged positions go to the geometric filter alone; the windows below are always placed
  // from the swept keypoints, even when separate filter positions are supplied.
  std::span<const double> judged1 = keypoints1, judged2 = keypoints2;
  if (geometric) {
    ORVANE_CHECK(geometric->affines1.size() / 4 >= n1 && geometric->affines2.size() / 4 >= n2,
                 "index out of range: affine shapes are shorter than their count");
    if (!geometric->filter_positions1.empty()) judged1 = geometric->filter_positions1;
    if (!geometric->filter_positions2.empty()) judged2 = geometric->filter_positions2;
    ORVANE_CHECK(judged1.size() / 2 >= n1 && judged2.size() / 2 >= n2,
                 "index out of range: filter positions are shorter than their count");
  }
  if (rows1.dim() == 0) return out;
  // The windows first: the start only moves forward, sliding while the row past the window's end is
  // strictly nearer in y than its first row.
  std::vector<std::size_t> starts(n1), ends(n1);
  // Because m carries over from one query to the next, the slide costs at most n2 steps over the
  // whole pass, but queries must come in ascending y to get the rows nearest to them.
  std::size_t m = 0;
  const std::size_t w = window_size;
  for (std::size_t i = 0; i < n1; ++i) {
    // With w = 2, image-2 rows at y = 0, 10, 20, 30 and a query at y = 26, the start moves to 1
    // (26 > 6), then to 2 (16 > 4), and stops there because n2 - w is 2. Testing w < n2 first
    // keeps that unsigned subtraction from wrapping, and m < n2 - w keeps row m + w inside the
    // array. On a tie the window stays put.
    const double y = keypoints1[2 * i + 1];
    while (w < n2 && m < n2 - w && std::abs(keypoints2[2 * m + 1] - y) > std::abs(keypoints2[2 * (m + w) + 1] - y)) ++m;
    starts[i] = m;
    // An unwanted row gets an empty window, yet m has still advanced for it, so the wanted rows
    // see the same windows as in a full pass. Clamping w to n2 before the addition stops a huge
    // window size from overflowing the sum.
    ends[i] = (wanted && !(*wanted)[i]) ? m : std::min(n2, m + std::min(w, n2));
  }
  std::optional<geometric_filter::PreparedFilter> filter;
  if (geometric)
    filter.emplace(judged1, geometric->affines1, n1, judged2, geometric->affines2, n2, geometric->geometry,
                   geometric->config);
  // The search compares squared integer distances, so the threshold is turned into a squared limit
  // once; without a threshold the largest int64 lets any distance through.
  const std::int64_t limit = threshold ? squared_threshold(*threshold) : std::numeric_limits<std::int64_t>::max();
  const auto found = window_search::nearest_in_windows(rows1, rows2, starts, ends, limit, filter ? &*filter : nullptr);
  out.reserve(found.size());
  // The root is taken just for the accepted matches, so a squared distance of 9 is reported as
  // 3.0.
  for (const auto& f : found) out.push_back({f.query, f.candidate, std::sqrt(static_cast<double>(f.dist_sq))});
  return out;
}

}  // namespace

std::vector<OneWayMatch> match_one_way_sweep_inner(std::span<const double> keypoints1,
                                                   std::span<const std::uint8_t> descriptors1, std::size_t n1,
                                                   std::span<const double> keypoints2,
                                                   std::span<const std::uint8_t> descriptors2, std::size_t n2,
                                                   std::size_t window_size, std::optional<double> threshold,
                                                   const std::optional<GeometricInputs>& geometric) {
  // This must come before the division by n1 on the next line.
  if (n1 == 0 || n2 == 0) return {};
  // The descriptor length is inferred from image 1, so 12 bytes over 3 rows give 4 bytes per row,
  // and image 2 has to use the same length.
  const std::size_t dim = descriptors1.size() / n1;
  // Dividing the size instead of multiplying the count keeps a very large n1 or n2 from
  // overflowing the comparison.
  ORVANE_CHECK(keypoints1.size() / 2 >= n1 && keypoints2.size() / 2 >= n2,
               "index out of range: keypoints are shorter than their count");
  // The dim == 0 test shields the division; such input goes on to sweep_pass, which returns no
  // matches for it.
  ORVANE_CHECK(dim == 0 || descriptors2.size() / dim >= n2,
               "index out of range: descriptors are shorter than their count");
  const window_search::SearchRows rows1(descriptors1, n1, dim), rows2(descriptors2, n2, dim);
  return sweep_pass(keypoints1, rows1, keypoints2, rows2, window_size, threshold, geometric);
}

std::vector<OneWayMatch> match_one_way_sweep(std::span<const double> keypoints1,
                                             std::span<const std::uint8_t> descriptors1, std::size_t n1,
                                             std::span<const double> keypoints2,
                                             std::span<const std::uint8_t> descriptors2, std::size_t n2,
                                             std::size_t window_size, std::optional<double> threshold) {
  return match_one_way_sweep_inner(keypoints1, descriptors1, n1, keypoints2, descriptors2, n2, window_size,
                                   threshold, std::nullopt);
}

std::vector<OneWayMatch> match_one_way_sweep_geometric(
    std::span<const double> keypoints1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> keypoints2, std::span<const std::uint8_t> descriptors2, std::size_t n2,
    std::size_t window_size, std::optional<double> threshold, std::span<const double> affines1,
    std::span<const double> affines2, const StereoPairGeometry& geometry, const GeometricFilterConfig& config) {
  // The temporary GeometricInputs refers to the caller's geometry and config and lives until the
  // call returns. Its filter positions stay empty, so the filter judges the swept keypoints.
  return match_one_way_sweep_inner(keypoints1, descriptors1, n1, keypoints2, descriptors2, n2, window_size,
                                   threshold, GeometricInputs{affines1, affines2, geometry, config});
}

std::vector<std::uint32_t> argsort_by_y(std::span<const double> keypoints, std::size_t n) {
  ORVANE_CHECK(keypoints.size() / 2 >= n, "index out of range: keypoints are shorter than their count");
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Rows equal in both y and x keep their input order, which makes the result repeatable. Points
  // (5, 7) and (1, 7) give the order 1, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const double ya = keypoints[2 * a + 1], yb = keypoints[2 * b + 1];
    if (ya < yb) return true;
    if (yb < ya) return false;
    return keypoints[2 * a] < keypoints[2 * b];
  });
  return order;
}

StereoPairGeometry reverse_geometry(const StereoPairGeometry& geometry) {
  StereoPairGeometry r = geometry;
  std::swap(r.camera1, r.camera2);
  // Elements 1 and 2 are the off-diagonal pair of the 2×2, so swapping them transposes it: {0, -1,
  // 1, 0} becomes {0, 1, -1, 0}. For a rotation that is also the inverse.
  std::swap(r.rotation_2x2[1], r.rotation_2x2[2]);
  return r;
}

std::vector<MutualMatch> mutual_best_match_sweep_inner(std::span<const double> keypoints1,
                                                       std::span<const std::uint8_t> descriptors1, std::size_t n1,
                                                       std::span<const double> keypoints2,
                                                       std::span<const std::uint8_t> descriptors2, std::size_t n2,
                                                       std::size_t dim, std::size_t window_size,
                                                       std::optional<double> threshold,
                                                       const std::optional<GeometricInputs>& geometric) {
  std::vector<MutualMatch> out;
  if (n1 == 0 || n2 == 0) return out;
  // Raising dim to at least 1 avoids a division by zero, since the early return for dim 0 comes
  // after this check.
  ORVANE_CHECK(descriptors1.size() / std::max<std::size_t>(dim, 1) >= n1 &&
                   descriptors2.size() / std::max<std::size_t>(dim, 1) >= n2,
               "index out of range: descriptors are shorter than their count");
  if (dim == 0) return out;
  // From here until the pairs are written out, row numbers are sorted positions; order1[k] is the
  // caller's row at sorted position k. Everything kept per row must be gathered with the same
  // order, or descriptors and shapes would belong to the wrong keypoints.
  const auto order1 = argsort_by_y(keypoints1, n1);
  const auto order2 = argsort_by_y(keypoints2, n2);
  const auto kp1 = gather_rows<double>(keypoints1, 2, order1);
  const auto kp2 = gather_rows<double>(keypoints2, 2, order2);
  const auto d1 = gather_rows<std::uint8_t>(descriptors1, dim, order1);
  const auto d2 = gather_rows<std::uint8_t>(descriptors2, dim, order2);
  // Each image's rows are made ready once for both passes.
  const window_search::SearchRows rows1(d1, n1, dim), rows2(d2, n2, dim);
  // The way back is asked only of the rows that some row's way forward found.
  std::vector<std::uint8_t> found(n2, 0);
  // Image-2 rows of the forward pass are the query rows of the backward pass, so these marks serve
  // directly as its wanted list and must be set before it runs.
  const auto mark = [&](const std::vector<OneWayMatch>& matches) {
    for (const auto& f : matches) found[f.row2] = 1;
  };
  std::vector<OneWayMatch> forward, backward;
  if (!geometric) {
    forward = sweep_pass(kp1, rows1, kp2, rows2, window_size, threshold, std::nullopt);
    mark(forward);
    // Skipping unmarked rows loses no pair, because the final comparison reads the way back just
    // for rows that a forward match names.
    backward = sweep_pass(kp2, rows2, kp1, rows1, window_size, threshold, std::nullopt, &found);
  } else {
    const auto a1 = gather_rows<double>(geometric->affines1, 4, order1);
    const auto a2 = gather_rows<double>(geometric->affines2, 4, order2);
    // GeometricInputs holds a reference to the geometry, so the reversed one needs a named local
    // that outlives the backward pass.
    const StereoPairGeometry reverse = reverse_geometry(geometric->geometry);
    // These stay empty when no filter positions were given, which sweep_pass takes to mean the
    // swept keypoints.
    std::vector<double> f1, f2;
    if (!geometric->filter_positions1.empty()) f1 = gather_rows<double>(geometric->filter_positions1, 2, order1);
    if (!geometric->filter_positions2.empty()) f2 = gather_rows<double>(geometric->filter_positions2, 2, order2);
    forward = sweep_pass(kp1, rows1, kp2, rows2, window_size, threshold,
                         GeometricInputs{a1, a2, geometric->geometry, geometric->config, f1, f2});
    mark(forward);
    // Shapes, geometry and filter positions all change sides together with the keypoints; swapping
    // only some of them would judge points against the wrong camera.
    backward = sweep_pass(kp2, rows2, kp1, rows1, window_size, threshold,
                          GeometricInputs{a2, a1, reverse, geometric->config, f2, f1}, &found);
  }
  // Rows without an answer on the way back keep the marker, so they confirm nothing.
  std::vector<std::uint32_t> back(n2, CANDIDATE_NONE);
  for (const auto& b : backward) back[b.row1] = b.row2;
  // If sorted rows 0 and 1 of image 1 both choose image-2 row 0 and back[0] is 0, only the pair
  // from row 0 survives. The order arrays then turn it into the caller's rows.
  for (const auto& f : forward)
    if (back[f.row2] == f.row1) out.push_back({order1[f.row1], order2[f.row2], f.distance});
  // Pairs were collected in y order, so they are sorted again by the caller's row. A forward pass
  // answers each row at most once, so idx1 has no duplicates and an unstable sort still gives one
  // fixed order.
  std::sort(out.begin(), out.end(), [](const MutualMatch& a, const MutualMatch& b) { return a.idx1 < b.idx1; });
  return out;
}

std::vector<MutualMatch> mutual_best_match_sweep(std::span<const double> keypoints1,
                                                 std::span<const std::uint8_t> descriptors1, std::size_t n1,
                                                 std::span<const double> keypoints2,
                                                 std::span<const std::uint8_t> descriptors2, std::size_t n2,
                                                 std::size_t dim, std::size_t window_size,
                                                 std::optional<double> threshold) {
  return mutual_best_match_sweep_inner(keypoints1, descriptors1, n1, keypoints2, descriptors2, n2, dim, window_size,
                                       threshold, std::nullopt);
}

std::vector<MutualMatch> mutual_best_match_sweep_geometric(
    std::span<const double> keypoints1, std::span<const std::uint8_t> descriptors1, std::size_t n1,
    std::span<const double> keypoints2, std::span<const std::uint8_t> descriptors2, std::size_t n2, std::size_t dim,
    std::size_t window_size, std::optional<double> threshold, std::span<const double> affines1,
    std::span<const double> affines2, const StereoPairGeometry& geometry, const GeometricFilterConfig& config) {
  // As in the one-way version, the filter positions are left empty and the borrowed geometry and
  // config need to live only for this call.
  return mutual_best_match_sweep_inner(keypoints1, descriptors1, n1, keypoints2, descriptors2, n2, dim, window_size,
                                       threshold, GeometricInputs{affines1, affines2, geometry, config});
}

}  // namespace orvane_core::features::feature_match::sweep
