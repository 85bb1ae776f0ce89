/*
 * Grows a track from its fitted patch. search_geometry collects one pixel per image from the
 * searched observation and the in ones, hands them to select_patch_views as the reference, then
 * walks the admitted images past the reference count. An image the track already names is just
 * reported; another one becomes a new observation in a working copy. That copy and the report are
 * returned together at the end, so a refusal or a cancel yields an error and no half-grown track.
 */
#include "orvane_core/bench/geometry_search.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "orvane_core/bench/steps.hpp"
#include "orvane_core/patch/view_selection/select_patch_views.hpp"
#include "orvane_core/patch/view_selection/visibility.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::geometry_search {

// Each match holds one of two alternatives, so added() and already_in_track() sum to
// matches.size().
std::size_t GeometrySearchReport::added() const {
  std::size_t n = 0;
  for (const auto& m : matches) n += std::holds_alternative<search::found::Added>(m.found) ? 1 : 0;
  return n;
}

std::size_t GeometrySearchReport::already_in_track() const {
  std::size_t n = 0;
  for (const auto& m : matches) n += std::holds_alternative<search::found::AlreadyInTrack>(m.found) ? 1 : 0;
  return n;
}

std::string GeometrySearchReport::sentence() const {
  std::string out = fmt::format("Geometry search from observation {} of {}: ", observation, observation_count);
  if (matches.empty()) return out + "no new image passed the geometric and photometric gates";
  return out + search::matched_phrase(matches.size(), added(), already_in_track());
}

// Fields a kind does not use get fixed values in these factories, because the defaulted operator==
// compares all four fields: two errors of one kind then differ just in the details passed in.
GeometrySearchError GeometrySearchError::no_such_observation(std::size_t index, std::size_t count) {
  return {Kind::NoSuchObservation, index, count, StageKind::Cluster};
}
GeometrySearchError GeometrySearchError::wrong_stage(StageKind found) { return {Kind::WrongStage, 0, 0, found}; }
GeometrySearchError GeometrySearchError::no_patch_yet() { return {Kind::NoPatchYet, 0, 0, StageKind::Track}; }
GeometrySearchError GeometrySearchError::no_site(std::size_t observation) {
  return {Kind::NoSite, observation, 0, StageKind::Track};
}
GeometrySearchError GeometrySearchError::image_past_views(std::uint32_t image, std::size_t views) {
  return {Kind::ImagePastViews, image, views, StageKind::Track};
}
GeometrySearchError GeometrySearchError::cancelled() { return {Kind::Cancelled, 0, 0, StageKind::Track}; }

std::string GeometrySearchError::message() const {
  switch (kind) {
    case Kind::NoSuchObservation:
      return fmt::format("observation {} is past the {} observations of this track", index, count);
    case Kind::WrongStage:
      return fmt::format("geometry search needs the track stage, and this track is a {}", stage_word(stage));
    case Kind::NoPatchYet:
      return "this track has no patch yet; fit it first";
    case Kind::NoSite:
      return fmt::format(
          "nothing says where observation {} sits in its photograph, so there is no reference appearance", index);
    case Kind::ImagePastViews:
      return fmt::format("image {} is past the {} decoded views supplied to the geometry search", index, count);
    case Kind::Cancelled:
      return "the geometry search was cancelled";
  }
  return {};
}

// Row by row, the first column is divided by 6 and the second by -6: {6, 3} becomes {1, -0.5}.
Shape2 candidate_shape(const std::array<std::array<double, 2>, 2>& projected) {
  Shape2 out{};
  for (int r = 0; r < 2; ++r) {
    out[r][0] = projected[r][0] / 6.0;
    out[r][1] = -projected[r][1] / 6.0;
  }
  return out;
}

GeometrySearchResult search_geometry(const EditableTrack& track, std::size_t observation,
                                     std::span<const patch::normal_refine::ProjectedImage> views,
                                     const ViewSelectionParams& options, const orvane_progress::Progress& progress) {
  const std::size_t count = track.observations.size();
  // This test comes first because the index is used to read track.observations below. The order of
  // the refusals is visible to callers: a bad index on a cluster reports the index, not the stage.
  if (observation >= count) return std::unexpected(GeometrySearchError::no_such_observation(observation, count));
  const TrackStage* ts = track.track_stage();
  if (!ts) return std::unexpected(GeometrySearchError::wrong_stage(track.stage_kind()));
  if (!ts->frame) return std::unexpected(GeometrySearchError::no_patch_yet());
  const Observation& searched = track.observations[observation];
  // Checked before the image range, so a searched observation with neither a track keypoint nor a
  // cluster reports NoSite even if its image is also past the views.
  if (!(searched.track && searched.track->keypoint) && !searched.cluster)
    return std::unexpected(GeometrySearchError::no_site(observation));

  // The searched observation first, then the in ones; one per image, so the searched one wins its image.
  std::vector<std::size_t> chosen{observation};
  std::set<std::uint32_t> chosen_images{searched.image};
  for (std::size_t i = 0; i < count; ++i) {
    const Observation& o = track.observations[i];
    // The searched observation is a reference whatever its verdict; others must be in, and the
    // lowest index wins an image. With images 0 (out), 2 (in), 2 (in), 7 (out) and observation 0
    // searched, chosen is {0, 1}.
    if (i == observation || o.verdict != Verdict::In || chosen_images.contains(o.image)) continue;
    chosen.push_back(i);
    chosen_images.insert(o.image);
  }
  // These two vectors run in parallel: entry k of the pixels belongs to entry k of the images, so
  // both are pushed together.
  std::vector<std::uint32_t> reference_images;
  std::vector<std::optional<Vec2d>> reference_pixels;
  for (const std::size_t i : chosen) {
    const Observation& o = track.observations[i];
    // Just the chosen references are range-checked. An out observation in an image past the views
    // does not stop the search.
    if (o.image >= views.size()) return std::unexpected(GeometrySearchError::image_past_views(o.image, views.size()));
    const std::optional<Vec2d> site = o.site();
    if (!site) return std::unexpected(GeometrySearchError::no_site(i));
    reference_images.push_back(o.image);
    reference_pixels.push_back(*site);
  }

  auto parts = progress.split(std::array<float, 2>{0.95f, 0.05f});
  ViewSelectionParams params = options;
  params.min_relative_zncc = track.thresholds.geometry_search_min_relative_zncc;
  const std::span<const std::optional<Vec2d>> keypoints(reference_pixels);
  auto selection = patch::view_selection::select_patch_views(*ts->frame, views, reference_images, keypoints, params,
                                                             parts[0]);
  // Any failure of the selection is reported as a cancel.
  if (!selection) return std::unexpected(GeometrySearchError::cancelled());

  // Images of all observations count as held, whatever their verdict, so an image the user left
  // out is not given a second observation.
  std::set<std::uint32_t> held;
  for (const Observation& o : track.observations) held.insert(o.image);

  GeometrySearchReport report;
  report.observation = observation;
  report.observation_count = count;
  report.reference_views = chosen.size();
  report.self_agreement = selection->self_agreement;
  report.image = searched.image;
  EditableTrack working = track;
  {
    auto phase = parts[1].phase("add candidates");
    const orvane_progress::Progress& inner = phase.child();
    // The leading track_view_count entries are passed over, and candidates start after them. The
    // min keeps the unsigned subtraction below from wrapping: with 3 admitted and a count of 4,
    // first is 3, total is 0 and the loop does not run.
    const std::size_t first = std::min(selection->track_view_count, selection->admitted.size());
    const std::size_t total = selection->admitted.size() - first;
    for (std::size_t k = first; k < selection->admitted.size(); ++k) {
      if (!inner.check_cancel()) return std::unexpected(GeometrySearchError::cancelled());
      const std::uint32_t image = selection->admitted[k];
      if (image >= views.size()) continue;
      const auto frame = patch::view_selection::projected_patch_frame(*ts->frame, views[image]);
      if (!frame) continue;
      GeometrySearchMatch m;
      // NaN marks an admitted image without a score. A match holding it compares unequal even to
      // itself under the defaulted operator==.
      m.zncc = k < selection->scores.size() ? selection->scores[k] : std::numeric_limits<double>::quiet_NaN();
      m.pixel = frame->center;
      m.image = image;
      if (held.contains(image)) {
        std::optional<std::size_t> holder;
        // Stops at the lowest index in that image. The search must succeed, because held was
        // filled from these same observations.
        for (std::size_t i = 0; i < count && !holder; ++i)
          if (track.observations[i].image == image) holder = i;
        ORVANE_CHECK(holder.has_value(), "the held image has an observation");
        m.found = search::found::AlreadyInTrack{*holder};
      } else {
        NewObservation wanted;
        wanted.image = image;
        wanted.pixel = frame->center;
        wanted.shape = candidate_shape(frame->shape);
        wanted.provenance = provenance::Sweep{};
        auto added = add_observation(working, wanted);
        if (!added) continue;  // a pixel that is not finite
        // Each addition builds on the one before, so indices keep rising: a track of 4 gives its
        // first candidate index 4 and the next 5. Moving the track out leaves added->second intact
        // for the line below.
        working = std::move(added->first);
        m.found = search::found::Added{added->second.observation};
      }
      report.matches.push_back(m);
      // The count comes from k, not from the number of matches, so a candidate skipped by a
      // continue is made up for by the next one counted.
      inner.count(k - first + 1, total, "candidate");
    }
  }
  return std::pair{std::move(working), std::move(report)};
}

}  // namespace orvane_core::bench::geometry_search
