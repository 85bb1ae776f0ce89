/*
 * Turns node state and edit reports into the sentences shown to the user, and samples projected
 * patch sizes for a median radius. The refusal checks return nothing when the edit may go ahead,
 * and otherwise the first reason that applies, so the order of their tests decides which sentence
 * appears. The clause builders return either an empty string or text that begins with its own
 * separator, so a clause can be appended to a sentence without a test. Nothing here keeps state
 * between calls.
 */
#include "vyo_explorer/state/edits.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace vyo_explorer::state::edits {

namespace {

namespace rc = orvane_core::reconstruction;
using rc::triangulation::points::PointVerdict;

// Caps the radii gathered for the median, which bounds the projection work on large scenes. Only
// accepted radii count towards it, so skipped points and observations use up none of the quota.
constexpr std::size_t kMaxRadii = 512;

bool has_patch_frames(const rc::ZuvoReconstruction& base) {
  return base.point_set.patch_u_halfvec_xyz || base.point_set.patch_v_halfvec_xyz;
}

// The combined case must be tested first, or a camera with both released would read as focal only.
// release_clause compares these texts and looks for "held" by value, so a change of that word must
// be made in both places. The views refer to string literals and stay valid.
std::string_view release_text(const CameraAdjustment& c) {
  if (c.focal_released && c.distortion_released) return "focal and lens distortion released";
  if (c.focal_released) return "focal released";
  if (c.distortion_released) return "lens distortion released";
  return "held";
}

}  // namespace

// get_if yields null when the source is not SiftFiles, so a reconstruction with embedded patches
// gives false here.
bool sift_without_keypoints(const rc::ZuvoReconstruction& base) {
  const auto* sift = std::get_if<rc::SiftFiles>(&base.point_set.observation_source);
  return sift != nullptr && !sift->keypoints_xy;
}

document::VersionSerial version_before(const document::History& history, document::VersionSerial serial) {
  const auto at = history.index_of(serial);
  ORVANE_CHECK(at.has_value(), "the version was just pushed");
  // The index is unsigned, so the first version is mapped to itself instead of wrapping below
  // zero. For index 3 the result is the serial at index 2.
  return history.versions[*at == 0 ? 0 : *at - 1].serial;
}

std::optional<std::string> retriangulate_refusal(const scene::SceneNode& node,
                                                 const std::optional<std::string>& forced) {
  if (forced) return forced;
  if (sift_without_keypoints(node.recon()))
    return "This reconstruction's observations are .sift feature indexes with no inline keypoints, and "
           "retriangulation needs a pixel per observation.";
  // The source test reads the stored reconstruction, while the pose count is asked of the edited
  // view.
  if (node.edited().posed_lens_count() == 0) return "No image of this reconstruction carries a pose.";
  return std::nullopt;
}

std::optional<std::string> prune_covered_refusal(const scene::SceneNode& node,
                                                 const std::optional<std::string>& forced) {
  if (forced) return forced;
  // Tested before the keypoints, so a node lacking both is told about the missing patch frames.
  if (!has_patch_frames(node.recon()))
    return "This reconstruction's points carry no patch frame, and an observation's footprint is that "
           "frame projected into the image that saw it.";
  if (sift_without_keypoints(node.recon()))
    return "This reconstruction's observations are .sift feature indexes with no inline keypoints, and a "
           "footprint needs a pixel to sit at.";
  if (node.edited().posed_lens_count() == 0) return "No image of this reconstruction carries a pose.";
  return std::nullopt;
}

std::optional<std::string> convert_refusal(const scene::SceneNode& node,
                                           const std::optional<std::string>& forced) {
  if (forced) return forced;
  // Only SiftFiles can be converted; with any other source the node is reported as converted
  // already.
  if (!std::holds_alternative<rc::SiftFiles>(node.recon().point_set.observation_source))
    return node.label + " is already an embedded_patches reconstruction.";
  return std::nullopt;
}

// The moved count is always printed, even as "0 of 2 points moved", and each later clause only
// when it has something to report. Clause order is fixed by the code, not by the order of the
// points in the report.
std::string retriangulate_summary(const RetriangulateReport& report) {
  std::string s = fmt::format("{} of {} points moved", report.moved(), report.read());
  if (const auto crossed = report.crossed(); crossed != 0)
    s += fmt::format(", {} crossed to or from infinity", crossed);
  // with_verdict counts placed points only for these codes, so held and left points stay out.
  constexpr std::array<std::pair<PointVerdict, std::string_view>, 4> reasons{{
      {PointVerdict::thin, "too thin to place"},
      {PointVerdict::no_depth, "with no depth in their rays at the noise level"},
      {PointVerdict::behind, "behind a camera that sees them"},
      {PointVerdict::over_bar, "past the reprojection bar"},
  }};
  for (const auto& [verdict, reason] : reasons)
    if (const auto n = report.with_verdict(std::uint8_t(verdict)); n != 0)
      s += fmt::format(", {} {}", n, reason);
  // Kept out of the table above because it is a successful placement, made after some observations
  // were set aside, and not a reason for failing.
  if (const auto n = report.with_verdict(std::uint8_t(PointVerdict::finite_pruned)); n != 0)
    s += fmt::format(", {} placed on the observations that agree", n);
  if (const auto n = report.kept(); n != 0)
    s += fmt::format(", {} left where they were for too few observations", n);
  if (const auto n = report.held(); n != 0) s += fmt::format(", {} held", n);
  // With no shift to take a median of, the value is not finite and the clause is left out.
  if (const double shift = report.median_shift(); std::isfinite(shift))
    s += fmt::format(", median shift {:.4f}", shift);
  return s;
}

std::string prune_covered_summary(const PruneCoveredReport& report) {
  // An unchanged report gets this fixed sentence and none of its counts are read.
  if (!report.changed) return "no effect, no observation is covered by a finer one";
  std::string s =
      fmt::format("{} of {} observations retired", report.census.rows_removed, report.observations_before);
  // Signed: a report never gains points, but a wrapped count would read as millions dropped.
  if (const auto dropped = std::int64_t(report.points_before) - std::int64_t(report.points_after);
      dropped != 0)
    s += fmt::format(", {} points dropped", dropped);
  if (report.protected_rows_spared != 0)
    s += fmt::format(", {} pinned rows spared", report.protected_rows_spared);
  if (report.degenerate_rows != 0)
    s += fmt::format(", {} rows without a usable footprint", report.degenerate_rows);
  return s;
}

// Gives one of three shapes: nothing when every camera is held, one shared clause when all release
// the same parameters, or one clause per camera. In the mixed shape held cameras are listed too,
// so one released and one held give ", camera 0 focal released, camera 1 held".
std::string release_clause(std::span<const CameraAdjustment> cameras) {
  // front() below needs at least one camera.
  if (cameras.empty()) return {};
  const std::string_view first = release_text(cameras.front());
  const bool uniform = std::all_of(cameras.begin(), cameras.end(),
                                   [&](const CameraAdjustment& c) { return release_text(c) == first; });
  if (uniform) {
    if (first == "held") return {};
    return cameras.size() == 1 ? fmt::format(", {}", first) : fmt::format(", {} on every camera", first);
  }
  std::string s;
  for (const auto& c : cameras) s += fmt::format(", camera {} {}", c.camera, release_text(c));
  return s;
}

std::string focal_changes(std::span<const CameraAdjustment> cameras) {
  std::vector<const CameraAdjustment*> released;
  for (const auto& c : cameras)
    if (c.focal_released) released.push_back(&c);
  if (released.empty()) return {};
  // The unnumbered form needs a single camera in total, not just a single released one. With two
  // cameras and one released, the reader still has to be told which focal changed. Values are
  // rounded to one decimal, so 899.95 prints as 900.0.
  if (released.size() == 1 && cameras.size() == 1)
    return fmt::format(", focal {:.1f} → {:.1f}", released[0]->focal_before, released[0]->focal_after);
  std::string s;
  for (const auto* c : released)
    s += fmt::format(", camera {} focal {:.1f} → {:.1f}", c->camera, c->focal_before, c->focal_after);
  return s;
}

std::string free_point_clause(const std::optional<FreePointDecision>& decision) {
  if (!decision) return {};
  // Both conditions are needed: the noise level is dereferenced on the next line, and a decision
  // without one is reported as not made.
  if (!decision->decided || !decision->sigma_px) return ", free points not decided";
  std::string s = fmt::format(", free points decided at {:.3f} px", *decision->sigma_px);
  if (!decision->converged) s += " before the final round converged";
  s += fmt::format(": {} to finite, {} to directions", decision->to_finite, decision->to_direction);
  if (decision->unscored != 0) s += fmt::format(", {} not scored", decision->unscored);
  return s;
}

std::string bench_deletion_text(const orvane_core::bench::ImageDeletion& deletion) {
  // The deleted count alone decides whether there is a clause; names in removed are not looked at
  // when it is zero.
  if (deletion.deleted_count == 0) return {};
  std::string s = fmt::format("; dropped {} bench {} in it", deletion.deleted_count,
                              deletion.deleted_count == 1 ? "observation" : "observations");
  if (!deletion.removed.empty())
    s += fmt::format(" and discarded {}, which had no other observations", fmt::join(deletion.removed, ", "));
  return s;
}

std::optional<float> median_projected_radius(const document::EditedReconstruction& edited,
                                             std::optional<std::uint32_t> image) {
  std::vector<double> radii;
  // The bound also covers indexes of deleted points, for which point() is empty. Both loops test
  // the cap, so sampling stops in the middle of a point once the quota is full.
  for (std::uint32_t i = 0; i < edited.index_bound() && radii.size() < kMaxRadii; ++i) {
    const auto point = edited.point(i);
    if (!point) continue;
    // A set without a patch frame gives no shape: skip its observations whole.
    const auto& set = point->set();
    if (!set.patch_u_halfvec_xyz || !set.patch_v_halfvec_xyz) continue;
    const auto observations = point->observations();
    for (std::size_t k = 0; k < observations.size() && radii.size() < kMaxRadii; ++k) {
      // Filtering by image comes before any projection, so with an image given the quota is filled
      // from that image alone.
      if (image && observations[k].image_index != *image) continue;
      const auto pixel = point->keypoint_xy(k);
      if (!pixel) continue;
      // The radius is the mean length of the two columns of this 2×2 shape, stored row by row. For
      // (3, 0, 4, 1) the columns are (3, 4) and (0, 1), with lengths 5 and 1, so the radius is 3.
      const auto a = edited.observation_affine_shape(i, observations[k].image_index, *pixel);
      if (!a) continue;
      // Columns (a11, a21) and (a12, a22).
      const double radius =
          0.5 * (std::hypot(double((*a)[0]), double((*a)[2])) + std::hypot(double((*a)[1]), double((*a)[3])));
      // A zero-length frame projects to radius 0. Leaving it out, along with non-finite values,
      // keeps the median a usable size.
      if (std::isfinite(radius) && radius > 0.0) radii.push_back(radius);
    }
  }
  // The median needs at least one value. It may reorder radii, which is harmless because the
  // vector is local.
  if (radii.empty()) return std::nullopt;
  return static_cast<float>(orvane_core_base::numeric::median_in_place(radii));
}

}  // namespace vyo_explorer::state::edits
