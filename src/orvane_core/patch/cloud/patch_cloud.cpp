/*
 * Converts patches between unit axes with half extents and flat rows of float half-vectors,
 * translates policy names to enum values and back, and words the build failures. Rows without a
 * usable u vector yield no patch, so position in the cloud and row number can differ;
 * point_indexes links the two and lets to_halfvec_arrays put the values back in their rows.
 * from_stored_frames builds on from_halfvec_arrays and then corrects w for points at infinity.
 */
#include "orvane_core/patch/cloud/patch_cloud.hpp"

#include <cmath>

#include <fmt/format.h>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::cloud {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using orvane_core_base::geometry::norm;

std::string PatchCloudError::message() const {
  if (kind == Kind::Cancelled)
    return "building the patch frames was asked to stop before it had an answer, so nothing was built";
  return fmt::format(
      "cannot size point {}'s patch from FeatureSize: none of its {} observation(s) gave a usable keypoint scale "
      "({} coincident with the camera centre / zero viewing distance, {} with an unreadable .sift scale). A point "
      "coincident with its cameras is a degenerate reconstruction artifact (its frames' poses have collapsed onto "
      "the point); an unreadable scale usually means the .sift files are missing or stale.",
      point, observations, coincident, unreadable);
}

namespace {
// Exact, case-sensitive search; an unknown name gives nullopt. Callers spell out E and N because
// neither can be deduced from a braced table. N has to match the number of rows: a larger N would
// pad the table with empty names, and an empty input would then match one.
template <class E, std::size_t N>
std::optional<E> lookup_name(std::string_view name,
                             const std::array<std::pair<std::string_view, E>, N>& table) {
  for (const auto& [n, e] : table)
    if (n == name) return e;
  return std::nullopt;
}
}  // namespace

// "mean" is an accepted alias only; name_of gives "mean_viewing" back for it.
std::optional<NormalPolicyKind> normal_policy_from_name(std::string_view name) {
  return lookup_name<NormalPolicyKind, 4>(name, {{{"stored", NormalPolicyKind::Stored},
                                                  {"mean_viewing", NormalPolicyKind::MeanViewing},
                                                  {"mean", NormalPolicyKind::MeanViewing},
                                                  {"geometric", NormalPolicyKind::Geometric}}});
}
std::optional<ExtentKind> extent_kind_from_name(std::string_view name) {
  return lookup_name<ExtentKind, 4>(name, {{{"fixed", ExtentKind::Fixed},
                                            {"relative_spacing", ExtentKind::RelativeSpacing},
                                            {"pixel_radius", ExtentKind::PixelRadius},
                                            {"feature_size", ExtentKind::FeatureSize}}});
}
std::optional<ViewReduce> view_reduce_from_name(std::string_view name) {
  return lookup_name<ViewReduce, 4>(name, {{{"min", ViewReduce::Min},
                                            {"max", ViewReduce::Max},
                                            {"median", ViewReduce::Median},
                                            {"mean", ViewReduce::Mean}}});
}
std::string_view name_of(NormalPolicyKind kind) {
  switch (kind) {
    case NormalPolicyKind::Stored: return "stored";
    case NormalPolicyKind::MeanViewing: return "mean_viewing";
    case NormalPolicyKind::Geometric: return "geometric";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "";
}
std::string_view name_of(ExtentKind kind) {
  switch (kind) {
    case ExtentKind::Fixed: return "fixed";
    case ExtentKind::RelativeSpacing: return "relative_spacing";
    case ExtentKind::PixelRadius: return "pixel_radius";
    case ExtentKind::FeatureSize: return "feature_size";
  }
  return "";
}
std::string_view name_of(ViewReduce reduce) {
  switch (reduce) {
    case ViewReduce::Min: return "min";
    case ViewReduce::Max: return "max";
    case ViewReduce::Median: return "median";
    case ViewReduce::Mean: return "mean";
  }
  return "";
}

PatchCloud PatchCloud::from_halfvec_arrays(std::span<const float> u_xyz, std::span<const float> v_xyz,
                                           std::span<const Vec3> centers) {
  ORVANE_CHECK(u_xyz.size() % 3 == 0 && v_xyz.size() % 3 == 0, "half-vector arrays must have three columns");
  // The loop counts rows by u and reads v at the same row, so a shorter v would be read past its
  // end.
  ORVANE_CHECK(v_xyz.size() >= u_xyz.size(), "the v half-vectors must have at least as many rows as the u ones");
  PatchCloud cloud;
  const std::size_t rows = u_xyz.size() / 3;
  for (std::size_t i = 0; i < rows; ++i) {
    const Vec3 u{u_xyz[3 * i], u_xyz[3 * i + 1], u_xyz[3 * i + 2]};
    const double a = norm(u);
    // A zero u half-vector means the row has no patch. Rows with u lengths 2, 0 and 3 give two
    // patches with point indexes 0 and 2.
    if (a <= 1e-12) continue;
    const Vec3 v{v_xyz[3 * i], v_xyz[3 * i + 1], v_xyz[3 * i + 2]};
    const double b = norm(v);
    OrientedPatch p;
    p.half_extent = {a, b};
    p.u_axis = (1.0 / a) * u;
    // A vanishing v does not drop the patch; it is stored undivided, which avoids dividing by a
    // length near zero.
    p.v_axis = b > 1e-12 ? (1.0 / b) * v : v;
    // Rows beyond the given centres are placed at the origin, so centers may be shorter than the
    // arrays or empty.
    p.center = i < centers.size() ? centers[i] : Vec3{0.0, 0.0, 0.0};
    p.w = 1.0;
    cloud.patches.push_back(p);
    cloud.point_indexes.push_back(static_cast<std::uint32_t>(i));
  }
  return cloud;
}

std::pair<std::vector<float>, std::vector<float>> PatchCloud::to_halfvec_arrays(std::size_t n) const {
  std::pair<std::vector<float>, std::vector<float>> out{std::vector<float>(3 * n, 0.0f),
                                                        std::vector<float>(3 * n, 0.0f)};
  for (std::size_t k = 0; k < patches.size(); ++k) {
    // Without an index of its own, a patch falls back to its position in the cloud. Rows at or
    // beyond n are left out, and when two patches share a row the later one overwrites the
    // earlier.
    const std::size_t row = k < point_indexes.size() ? point_indexes[k] : k;
    if (row >= n) continue;
    const OrientedPatch& p = patches[k];
    for (int c = 0; c < 3; ++c) {
      // Undoes the split made on reading: axis (1, 0, 0) with half extent 2 becomes (2, 0, 0)
      // again.
      out.first[3 * row + c] = static_cast<float>(p.u_axis[c] * p.half_extent[0]);
      out.second[3 * row + c] = static_cast<float>(p.v_axis[c] * p.half_extent[1]);
    }
  }
  return out;
}

std::optional<PatchCloud> PatchCloud::from_stored_frames(const reconstruction::ZuvoReconstruction& r) {
  const auto& ps = r.point_set;
  // Both columns are required, since a frame cannot be formed from u alone.
  if (!ps.patch_u_halfvec_xyz || !ps.patch_v_halfvec_xyz) return std::nullopt;
  std::vector<Vec3> centers;
  centers.reserve(ps.points.size());
  for (const auto& p : ps.points) centers.push_back({p.position_xyzw[0], p.position_xyzw[1], p.position_xyzw[2]});
  PatchCloud cloud = from_halfvec_arrays(ps.patch_u_halfvec_xyz->values, ps.patch_v_halfvec_xyz->values, centers);
  // from_halfvec_arrays gives its patches w = 1, so points at infinity, stored with a fourth
  // coordinate of exactly 0, are marked afterwards. The lookup goes through point_indexes because
  // skipped rows shift the cloud, and the bound check covers half-vector rows that have no point.
  for (std::size_t k = 0; k < cloud.patches.size(); ++k) {
    const std::uint32_t i = cloud.point_indexes[k];
    if (i < ps.points.size() && ps.points[i].position_xyzw[3] == 0.0) cloud.patches[k].w = 0.0;
  }
  return cloud;
}

}  // namespace orvane_core::patch::cloud
