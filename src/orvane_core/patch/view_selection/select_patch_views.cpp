/*
 * Chooses the views of one patch: its track views always stay, and other views join when they
 * match the track's fused appearance well enough. The track list is first stripped of duplicates
 * and turned into a reference, against which the track views and then the remaining visible views
 * are scored. Without a reference, or with one whose views agree too little, the track views are
 * returned alone. Output order is fixed, with track views in list order followed by candidates in
 * ascending image index. Cancellation is polled between steps and yields an error instead of a
 * partial selection.
 */
#include "orvane_core/patch/view_selection/select_patch_views.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "orvane_core/patch/normal_refine/support.hpp"
#include "orvane_core/patch/view_selection/candidate_zncc.hpp"
#include "orvane_core/patch/view_selection/prof.hpp"
#include "orvane_core/patch/view_selection/reference.hpp"
#include "orvane_core/patch/view_selection/visibility.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::view_selection {

namespace {

// Marks a track view that has no valid score, and the self-agreement when there is no reference.
// Callers must test for it with isnan, since it compares unequal to everything.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::expected<ViewSelection, orvane_progress::Cancelled> select(
    const OrientedPatch& patch, std::span<const ProjectedImage> views,
    std::span<const std::uint32_t> track_views,
    std::optional<std::span<const std::optional<Keypoint>>> track_keypoints,
    const ViewSelectionParams& params, const orvane_progress::Progress& progress) {
  using Unexpected = std::unexpected<orvane_progress::Cancelled>;
  if (progress.is_cancelled()) return Unexpected(orvane_progress::Cancelled{});
  // Resolutions of 0 and 1 are raised to 2 before the window is built.
  const std::uint32_t r = std::max<std::uint32_t>(params.resolution, 2);
  const std::vector<double> window = normal_refine::window_weights(params.window, r, params.window_sigma);
  ORVANE_CHECK(!track_keypoints || track_keypoints->size() == track_views.size(),
               "track_keypoints must be parallel to track_views");
  const std::size_t n = views.size();
  std::vector<std::uint32_t> tracks;
  std::vector<std::optional<Keypoint>> keypoints;
  for (std::size_t i = 0; i < track_views.size(); ++i) {
    const std::uint32_t t = track_views[i];
    ORVANE_CHECK(t < n, "view selection: a track view index lies beyond the views");
    // The first occurrence wins and brings its own keypoint: tracks {4, 1, 4} with keypoints {a,
    // b, c} become {4, 1} with {a, b}. Both lists skip the same entries and so stay parallel.
    if (std::find(tracks.begin(), tracks.end(), t) != tracks.end()) continue;
    tracks.push_back(t);
    if (track_keypoints) keypoints.push_back((*track_keypoints)[i]);
  }
  // The span points into the local keypoints vector, which must not grow from here on. An absent
  // argument stays absent rather than becoming an empty list.
  const auto kps =
      track_keypoints ? std::optional<std::span<const std::optional<Keypoint>>>(keypoints) : std::nullopt;
  const std::size_t t_count = tracks.size();

  std::optional<Reference> reference;
  {
    const orvane_progress::Phase phase = progress.phase("build reference");
    reference = prof::REFERENCE_BUILD.time(
        [&] { return build_reference(patch, views, tracks, kps, window, params); });
  }
  // build_reference is given no progress object, so a cancellation during the build is noticed
  // here.
  if (progress.is_cancelled()) return Unexpected(orvane_progress::Cancelled{});
  ViewSelection out;
  out.track_view_count = t_count;
  if (!reference) {
    // The track is returned as it is after removing duplicates, with one NaN score per view so
    // that scores stays parallel to admitted.
    out.admitted = tracks;
    out.scores.assign(t_count, kNaN);
    out.self_agreement = kNaN;
    prof::count(prof::VERBATIM);
    return out;
  }
  out.self_agreement = reference->self_agreement;
  const ScoringContext scoring = scoring_context(*reference);
  // One buffer serves all scoring calls of this patch. It is local, so patches processed in
  // parallel do not share it.
  std::vector<float> scratch;
  const orvane_progress::Phase phase = progress.phase("score views");
  const orvane_progress::Progress& inner = phase.child();
  for (std::size_t j = 0; j < t_count; ++j) {
    if (progress.is_cancelled()) return Unexpected(orvane_progress::Cancelled{});
    // A track view is admitted before it is scored, and a low or invalid score does not remove it.
    out.admitted.push_back(tracks[j]);
    const ProjectedImage& view = views[tracks[j]];
    // Track views are rendered from a patch adjusted to their keypoint when keypoints were given;
    // candidates below use the patch unchanged.
    const OrientedPatch rendered = kps ? normal_refine::view_render_patch(patch, view, keypoints[j]) : patch;
    const Score s = prof::TRACK_ZNCC.time(
        [&] { return candidate_zncc(rendered, view, *reference, scoring, params, scratch); });
    out.scores.push_back(s.valid ? s.value : kNaN);
    inner.count(j + 1, n, "view");
  }
  // Unlike the case without a reference, the scores computed above are kept. An agreement equal to
  // the minimum passes.
  if (params.min_self_agreement > out.self_agreement) {
    prof::count(prof::VERBATIM);
    return out;
  }
  // The bar scales with the track's own agreement: a relative minimum of 0.8 and an agreement of
  // 0.9 give 0.72.
  const double bar = params.min_relative_zncc * out.self_agreement;
  std::vector<std::pair<std::uint32_t, double>> admitted;
  // Starts after the track views already counted, so the progress count continues from there and
  // ends at n.
  std::size_t considered = t_count;
  std::vector<bool> is_track(n, false);
  for (std::uint32_t t : tracks) is_track[t] = true;
  for (std::size_t k = 0; k < n; ++k) {
    if (is_track[k]) continue;
    if (progress.is_cancelled()) return Unexpected(orvane_progress::Cancelled{});
    ++considered;
    // Visibility is tested first, so a view that fails it is neither scored nor counted as a
    // scored candidate, though it still advances the progress.
    if (view_could_see_patch(patch, views[k].camera, views[k].cam_from_world)) {
      prof::count(prof::CANDIDATES_SCORED);
      const Score s = prof::CANDIDATE_ZNCC.time(
          [&] { return candidate_zncc(patch, views[k], *reference, scoring, params, scratch); });
      inner.count(considered, n, "view");
      // The validity test comes first because an invalid score still holds a number, which could
      // pass a bar of zero or less. A score equal to the bar is admitted.
      if (s.valid && s.value >= bar) {
        prof::count(prof::CANDIDATES_ADMITTED);
        admitted.emplace_back(static_cast<std::uint32_t>(k), s.value);
      }
    } else {
      inner.count(considered, n, "view");
    }
  }
  // The walk runs in ascending image index, so the admitted candidates are already in order.
  for (const auto& [k, s] : admitted) {
    // Appended after the track views, so the first track_view_count entries of both lists remain
    // the track's.
    out.admitted.push_back(k);
    out.scores.push_back(s);
  }
  return out;
}

}  // namespace

std::expected<ViewSelection, orvane_progress::Cancelled> select_patch_views(
    const OrientedPatch& patch, std::span<const ProjectedImage> views,
    std::span<const std::uint32_t> track_views,
    std::optional<std::span<const std::optional<Keypoint>>> track_keypoints,
    const ViewSelectionParams& params, const orvane_progress::Progress& progress) {
  // The timer wraps the whole selection, so early returns and cancelled runs are included in the
  // total.
  return prof::SELECT_TOTAL.time(
      [&] { return select(patch, views, track_views, track_keypoints, params, progress); });
}

}  // namespace orvane_core::patch::view_selection
