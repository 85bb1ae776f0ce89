/*
 * Finds the tracks near one pixel of one image and sorts them into depth layers. Inputs are
 * validated first; the matching sources then run in the caller's order, appending candidates to
 * one shared list until they run out or enough lie near the pixel. A far-field sweep may append
 * more, after which depth layers are computed over the whole list, bench tracks are built in
 * parallel for layered entries that have no point, and labels are set last. Later stages refer to
 * tracks by their index in that list, so its order must hold once layering starts. Errors from
 * each stage are converted to one error type, and cancellation is polled between stages.
 */
#include "orvane_core/bench/nearby/find.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "orvane_core/bench/nearby/labels.hpp"
#include "orvane_core/bench/nearby/range.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::bench::nearby {

namespace {

using orvane_core_base::numeric::kInf;
// A usable track this close to the pixel settles its depth: no sweep for a single layer.
constexpr double kAtPixelPx = 1.0;

using Clock = std::chrono::steady_clock;
// Seconds as a double, read from a steady clock, so a change of the system time can't make a
// duration negative.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using Error = NearbyTracksError;

// The generic lambda wraps whichever alternative is held, so each alternative of the source error
// must also be one that `Error` can hold; a new one that isn't stops this from compiling.
Error from_source(const NearbySourceError& e) {
  return std::visit([](const auto& refusal) { return Error{refusal}; }, e.kind);
}

// Cancellation has its own type in each error, so it is translated by hand; the other alternatives
// are shared and pass through unchanged.
Error from_far_field(const FarFieldError& e) {
  return std::visit(
      [](const auto& refusal) -> Error {
        if constexpr (std::is_same_v<std::decay_t<decltype(refusal)>, FarFieldError::Cancelled>)
          return {Error::Cancelled{}};
        else
          return {refusal};
      },
      e.kind);
}

// `views` is the expected number of entries, which the grey-length refusal is reported against. An
// error holding neither alternative would make `std::get` throw.
Error from_layers(const DepthLayerError& e, std::size_t views) {
  if (const auto* c = std::get_if<DepthLayerError::ImageOutOfRange>(&e.kind)) return {*c};
  const auto& g = std::get<DepthLayerError::GreyLength>(e.kind);
  return {Error::WrongEntryCount{"grey", g.grey, views}};
}

// The name reported for a source that was skipped for want of input. The empty default is not
// reached from the source loop, because `missing` answers false for the sources that fall there.
std::string_view skipped_name(NearbySource source) {
  switch (source) {
    case NearbySource::Clusters:
      return "clusters";
    case NearbySource::Guided:
      return "descriptors";
    case NearbySource::Constellation:
      return "SIFT index";
    default:
      return "";
  }
}

// Tells whether a source lacks what it needs to run. An outer input can be present while its inner
// pointer is null, so both levels are tested; `run_source` dereferences them without looking again
// beyond its check.
bool missing(const NearbyInputs& inputs, NearbySource source) {
  switch (source) {
    case NearbySource::Clusters:
      return inputs.clusters == nullptr;
    case NearbySource::Guided:
      return !inputs.guided || inputs.guided->rays == nullptr;
    case NearbySource::Constellation:
      return !inputs.constellation || inputs.constellation->forest == nullptr;
    default:
      return false;
  }
}

// The two flags exclude each other, since one needs a finite far end and the other an infinite
// one. Both can be false: near 1 with an infinite far end, when the far threshold is 50, is
// neither.
struct Flags {
  bool bounded;
  bool far;
};
// With a `max_span` of 2, a range of 4 to 6 is bounded (ratio 1.5) and 4 to 10 is not (2.5). An
// open range counts as far once its near end reaches `far_spread` times the camera spread: 5 times
// a spread of 10 asks for at least 50. The test for a positive near end comes first and keeps the
// division away from zero.
Flags flags_of(const std::pair<double, double>& range, double spread, const RangeOptions& options) {
  const auto [near, far] = range;
  const bool bounded = near > 0.0 && std::isfinite(far) && far / near <= options.max_span;
  const bool is_far = std::isinf(far) && near >= options.far_spread * spread;
  return {bounded, is_far};
}

// Checks run in a fixed order and the first refusal is returned. The entry counts must come before
// the image index, and both before the camera lookup, because `images[image]` is in bounds only
// once `images` has n entries and `image` is below n.
std::expected<void, Error> refuse_before_work(const reconstruction::EditedReconstruction& edited,
                                              std::span<const ProjectedImage> images, const GreyImages& grey,
                                              const NearbyInputs& inputs, std::uint32_t image,
                                              const Vec2& pixel, const NearbyTrackOptions& options) {
  if (options.label)
    if (auto ok = check_label(*options.label); !ok) return std::unexpected(Error{Error::Label{ok.error()}});
  const std::size_t n = edited.base().image_count();
  auto count = [&](const char* name, std::size_t entries) -> std::expected<void, Error> {
    if (entries != n) return std::unexpected(Error{Error::WrongEntryCount{name, entries, n}});
    return {};
  };
  // Optional inputs are counted only when given, whether or not their source was asked for. Null
  // rays are left out here because they lead to a skipped source, not to a refusal.
  std::vector<std::pair<const char*, std::size_t>> counts{{"views", images.size()}, {"grey", grey.size()}};
  if (inputs.clusters) counts.emplace_back("clusters", inputs.clusters->image_count());
  if (inputs.guided) {
    counts.emplace_back("keypoints", inputs.guided->keypoints.size());
    counts.emplace_back("descriptors", inputs.guided->descriptors.size());
    if (inputs.guided->rays) counts.emplace_back("keypoint rays", inputs.guided->rays->size());
  }
  if (inputs.constellation) counts.emplace_back("keypoints", inputs.constellation->keypoints.size());
  for (const auto& [name, entries] : counts)
    if (auto ok = count(name, entries); !ok) return ok;
  if (image >= n) return std::unexpected(Error{Error::ImageOutOfRange{image, n}});
  const auto& camera = images[image].camera;
  // The pixel range is half open: at width 640, x = 639.9 passes and 640 is refused. The finite
  // tests refuse NaN and infinity.
  const double x = pixel[0], y = pixel[1];
  if (!(std::isfinite(x) && std::isfinite(y) && x >= 0.0 && y >= 0.0 && x < camera.width &&
        y < camera.height))
    return std::unexpected(Error{Error::PixelOffPhotograph{x, y, camera.width, camera.height}});
  for (const NearbySource s : options.sources)
    if (s == NearbySource::FarField) return std::unexpected(Error{Error::FarFieldAsSource{s}});
  return {};
}

// Takes the anchor by value so callers can move it in. Point and distance come as separate
// arguments because they are worked out from the anchor before it is moved. Support, layer and
// track are filled in by later stages.
NearbyTrack new_track(NearbyAnchor anchor, std::optional<std::uint32_t> point, double distance,
                      const std::pair<double, double>& range, const Flags& flags) {
  NearbyTrack t;
  t.anchor = std::move(anchor);
  t.point = point;
  t.distance = distance;
  t.range = {range.first, range.second};
  t.bounded = flags.bounded;
  t.far = flags.far;
  return t;
}

}  // namespace

// The visitor has no catch-all overload, so a new alternative in `kind` won't compile until it has
// a message here.
std::string NearbyTracksError::message() const {
  struct V {
    std::string operator()(const ImageOutOfRange& e) const { return e.message(); }
    std::string operator()(const PixelOffPhotograph& e) const { return e.message(); }
    std::string operator()(const WrongEntryCount& e) const { return e.message(); }
    std::string operator()(const KeypointDescriptorMismatch& e) const { return e.message(); }
    std::string operator()(const FarFieldAsSource& e) const {
      return fmt::format("{} is not a matching source; the far-field sweep runs after them",
                         name_of(e.source));
    }
    std::string operator()(const Label& e) const { return e.error.message(); }
    std::string operator()(const Cancelled&) const { return "finding the nearby tracks was cancelled"; }
  };
  return std::visit(V{}, kind);
}

std::expected<std::vector<NearbyCandidate>, NearbySourceError> run_source(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const NearbyInputs& inputs, NearbySource source, std::uint32_t image, const Vec2& pixel,
    const NearbyTrackOptions& options, const TrackSteps& steps) {
  // Callers must already have refused the far field and skipped sources without input; the
  // dereferences below rely on both checks.
  ORVANE_CHECK(source != NearbySource::FarField,
               "internal error: entered unreachable code: refused before the sources run");
  ORVANE_CHECK(!missing(inputs, source), "checked by `missing`");
  switch (source) {
    case NearbySource::Points:
      return nearby_points(edited, images, image, pixel, options.points);
    case NearbySource::Clusters:
      return nearby_cluster_tracks(images, *inputs.clusters, image, pixel, options.clusters);
    case NearbySource::Guided:
      return guided_matches(images, inputs.guided->keypoints, inputs.guided->descriptors,
                            *inputs.guided->rays, image, pixel, options.guided);
    // The constellation call stands after the switch so that the function ends in a return. The
    // far-field case is listed with it but has been stopped by the check above.
    case NearbySource::Constellation:
    case NearbySource::FarField:
      break;
  }
  return constellation_seeds(edited, images, *inputs.constellation->forest, inputs.constellation->keypoints,
                             image, pixel, options.constellation, steps);
}

// Counts the depth layers the tracks found so far fall into, to decide whether a sweep is needed.
// The options are set here and not taken from the caller's layer options, so changing how the
// final layers are computed doesn't change when the sweep is triggered.
std::expected<std::size_t, DepthLayerError> group_count(std::span<const ProjectedImage> images,
                                                        const GreyImages& grey, std::uint32_t image,
                                                        const Vec2& pixel,
                                                        std::span<const NearbyTrack> found) {
  std::vector<LayerCandidate> candidates;
  candidates.reserve(found.size());
  for (const NearbyTrack& t : found) candidates.push_back(t.layer_candidate());
  DepthLayerOptions fixed;
  fixed.radius_px = 8.0;
  fixed.samples = 5;
  fixed.evidence = false;
  fixed.rank_by = LayerRankBy::Evidence;
  auto layers = depth_layers(images, grey, image, pixel, candidates, fixed);
  if (!layers) return std::unexpected(layers.error());
  return layers->layers.size();
}

std::expected<NearbyTracks, NearbyTracksError> find_nearby_tracks(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const GreyImages& grey, const NearbyInputs& inputs, std::uint32_t image, const Vec2& pixel,
    const NearbyTrackOptions& options, const orvane_progress::Progress& progress) {
  // Same search with the standard track steps; the overload below lets a caller supply its own.
  return find_nearby_tracks(edited, images, grey, inputs, image, pixel, options, progress,
                            bench_track_steps(edited, images));
}

std::expected<NearbyTracks, NearbyTracksError> find_nearby_tracks(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const GreyImages& grey, const NearbyInputs& inputs, std::uint32_t image, const Vec2& pixel,
    const NearbyTrackOptions& options, const orvane_progress::Progress& progress, const TrackSteps& steps) {
  if (auto ok = refuse_before_work(edited, images, grey, inputs, image, pixel, options); !ok)
    return std::unexpected(ok.error());
  const auto cancelled = [] { return std::unexpected(Error{Error::Cancelled{}}); };

  // The spread and the query camera are computed once and reused for every candidate. Both wait
  // for the validation above, which establishes that `image` indexes `images`.
  const double spread = camera_spread(images);
  const ViewCamera query(images[image]);
  NearbyTracks result;

  for (const NearbySource s : options.sources) {
    if (progress.is_cancelled()) return cancelled();
    const auto phase = progress.phase(name_of(s));
    const auto source_start = Clock::now();
    if (missing(inputs, s)) {
      // A skipped source still leaves a record, with zero found and its name, so the report has an
      // entry for each source that was reached.
      result.sources.push_back({0, std::string(skipped_name(s)), since(source_start), 0.0, s});
    } else {
      auto found = run_source(edited, images, inputs, s, image, pixel, options, steps);
      if (!found) return std::unexpected(from_source(found.error()));
      const auto range_start = Clock::now();
      for (NearbyCandidate& c : *found) {
        auto range = c.range(images, options.range.tolerance_px);
        if (!range)
          return std::unexpected(
              Error{Error::ImageOutOfRange{range.error().image, range.error().image_count}});
        const double distance = c.ray_distance(images);
        // Copied out before the call below, since function arguments have no fixed order and the
        // candidate might be moved from before its point was read.
        const auto point = c.point;
        result.found.push_back(
            new_track(std::move(c), point, distance, *range, flags_of(*range, spread, options.range)));
      }
      const double range_seconds = since(range_start);
      // Moving the elements out leaves the vector's size intact, so the count still holds. The
      // first duration covers the whole source, including the range time that is also given
      // separately.
      result.sources.push_back({found->size(), std::nullopt, since(source_start), range_seconds, s});
    }
    // Recounted over all sources so far, not just this one: with `enough_count` 3, two close
    // tracks from the first source and one from the second stop the search after the second.
    std::size_t near = 0;
    for (const NearbyTrack& t : result.found)
      if (t.usable() && t.distance_px() <= options.enough_px) ++near;
    if (options.stop == StopRule::Enough && near >= options.enough_count) {
      result.stopped_after = s;
      break;
    }
  }

  // Stays empty when no sweep is wanted; otherwise it records why one runs. When run on need, a
  // sweep is skipped only if there is exactly one layer and a usable track lies within
  // `kAtPixelPx` of the pixel.
  std::optional<FarFieldTrigger> trigger;
  switch (options.far_field_when) {
    case FarFieldWhen::Never:
      break;
    case FarFieldWhen::Always:
      trigger = FarFieldTrigger::Always;
      break;
    case FarFieldWhen::Needed: {
      auto g = group_count(images, grey, image, pixel, result.found);
      if (!g) return std::unexpected(from_layers(g.error(), images.size()));
      if (*g == 0) {
        trigger = FarFieldTrigger::NoLayer;
      } else if (*g >= 2) {
        trigger = FarFieldTrigger::SeveralLayers;
      } else {
        bool at_pixel = false;
        for (const NearbyTrack& t : result.found)
          if (t.usable() && t.distance_px() <= kAtPixelPx) at_pixel = true;
        if (!at_pixel) trigger = FarFieldTrigger::NoneAtPixel;
      }
      break;
    }
  }

  if (trigger) {
    if (progress.is_cancelled()) return cancelled();
    const auto sweep_start = Clock::now();
    auto sweep = far_field_sweep(edited, images, grey, image, pixel, options.far_field, progress, steps);
    if (!sweep) return std::unexpected(from_far_field(sweep.error()));
    const auto conversion_start = Clock::now();
    const std::size_t kept = sweep->readings.size();
    for (FarFieldReading& r : sweep->readings) {
      // A reading at infinity has no usable position, so its distance stays infinite and the
      // projection is skipped.
      double distance = kInf;
      if (!r.at_infinity) {
        Vec3 d = query.ray(r.query_pixel);
        // Projects the offset from the camera centre onto the ray. Dividing by the ray's length
        // means it need not be a unit vector: ray (0, 0, 2) and offset (1, 0, 10) give 20 / 2 =
        // 10.
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const Vec3& c = query.centre;
        distance =
            (d[0] * (r.position[0] - c[0]) + d[1] * (r.position[1] - c[1]) + d[2] * (r.position[2] - c[2])) /
            n;
      }
      std::pair<double, double> range;
      // A range supplied by the sweep takes precedence over one computed from the views.
      if (r.range_override) {
        range = {(*r.range_override)[0], (*r.range_override)[1]};
      } else {
        auto computed =
            distance_range(images, image, r.query_pixel, r.views, distance, options.range.tolerance_px);
        if (!computed)
          return std::unexpected(
              Error{Error::ImageOutOfRange{computed.error().image, computed.error().image_count}});
        range = *computed;
      }
      // Range and flags are settled before the reading is moved into its track, as both the range
      // and the distance are read from it.
      const Flags flags = flags_of(range, spread, options.range);
      result.found.push_back(new_track(std::move(r), std::nullopt, distance, range, flags));
    }
    FarFieldReport report;
    // The sweep time includes the conversion time, as with the sources, so the two must not be
    // added together.
    report.report = {kept, std::nullopt, since(sweep_start), since(conversion_start), NearbySource::FarField};
    report.dropped = sweep->dropped.size();
    report.trigger = *trigger;
    result.far_field = report;
  }

  // Last poll before layering, which isn't handed `progress` and so runs to its end once started.
  if (progress.is_cancelled()) return cancelled();
  {
    const auto layer_start = Clock::now();
    const auto phase = progress.phase("depth layers");
    std::vector<LayerCandidate> candidates;
    candidates.reserve(result.found.size());
    // One candidate per track, in the same order, so that supports and layer anchors coming back
    // can be used as indices into `result.found`. Adding, removing or reordering tracks after this
    // would break those links.
    for (const NearbyTrack& t : result.found) candidates.push_back(t.layer_candidate());
    auto layers = depth_layers(images, grey, image, pixel, candidates, options.layers);
    if (!layers) return std::unexpected(from_layers(layers.error(), images.size()));
    result.layers_seconds = since(layer_start);
    ORVANE_CHECK(layers->support.size() == result.found.size(), "the layers count one support per track");
    for (std::size_t i = 0; i < result.found.size(); ++i) result.found[i].support = layers->support[i];
    result.layers = std::move(layers->layers);
    for (std::size_t l = 0; l < result.layers.size(); ++l)
      for (const std::size_t a : result.layers[l].anchors) {
        ORVANE_CHECK(a < result.found.size(), "a layer's anchor is below the track count");
        result.found[a].layer = l;
      }
  }

  const auto track_start = Clock::now();
  if (options.tracks.build) {
    const auto phase = progress.phase("bench tracks");
    const std::string stem = image_stem(edited, image);
    // Holds indices of tracks that joined a layer and have no point yet; the others get no build.
    std::vector<std::size_t> to_build;
    for (std::size_t i = 0; i < result.found.size(); ++i)
      if (result.found[i].layer && !result.found[i].point) to_build.push_back(i);
    // Each slot starts as "cancelled", so a build that returns early leaves a proper error behind.
    // Tasks write only to their own slot, which is why no lock is needed.
    std::vector<std::expected<EditableTrack, std::string>> built(to_build.size(),
                                                                 std::unexpected(std::string("cancelled")));
    const std::vector<NearbyTrack>& found = result.found;
    const auto build_one = [&](std::size_t k) {
      if (progress.is_cancelled()) return;
      const std::vector<Sighting>& sightings = found[to_build[k]].views();
      ORVANE_CHECK(!sightings.empty(), "an anchor has a sighting");
      ClusterSeed seed;
      // The first sighting becomes the seed and the rest are passed as further sightings: four
      // sightings give a seed and three more, a single one gives a seed and an empty span.
      seed.image = sightings.front().image;
      seed.stem = stem;
      seed.pixel = {sightings.front().pixel[0], sightings.front().pixel[1]};
      seed.shape = ClusterSeed::shape_from_radius_px(options.tracks.radius_px);
      built[k] = steps.build(seed, Thresholds{}, std::span<const Sighting>(sightings).subspan(1));
    };
    // One task per build, each isolated: a thread waiting on a build's own parallel loops must not pick
    // up another whole build meanwhile, which would hold the first one back until the second is done.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, to_build.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          // A grain of 1 with the simple partitioner splits the work down to single indices, so
          // this loop runs once per task.
          for (std::size_t k = range.begin(); k != range.end(); ++k)
            tbb::this_task_arena::isolate([&] { build_one(k); });
        },
        tbb::simple_partitioner());
    // Runs after the parallel loop has joined. A failed build is kept as that track's own error
    // and doesn't fail the search, but a cancellation discards the whole result just below.
    for (std::size_t k = 0; k < to_build.size(); ++k) result.found[to_build[k]].track = std::move(built[k]);
    if (progress.is_cancelled()) return cancelled();

    // Without the points source nothing tells a cluster's or a match's track from the point it already is.
    if (std::find(options.sources.begin(), options.sources.end(), NearbySource::Points) == options.sources.end())
      recognise_existing_points(result.found, edited, images);
    // Set only when builds are on; otherwise `duplicates` keeps its initial value.
    result.duplicates = mark_duplicates(result.found, ranked_members(result));
  }
  result.tracks_seconds = since(track_start);

  // The caller's label was checked before any work began. The group label is stored first, then
  // the tracks are labelled from the finished result.
  result.group_label = group_label(options.label, edited, image, pixel);
  label_tracks(result);
  return result;
}

}  // namespace orvane_core::bench::nearby
