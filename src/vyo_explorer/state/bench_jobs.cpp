// The bench's background job bodies and the index-file build, with their sentences.

#include "vyo_explorer/state/bench_jobs.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_core/bench/fit.hpp"
#include "orvane_core/bench/kernels.hpp"
#include "orvane_core/bench/stage.hpp"
#include "orvane_core/patch/view_selection/visibility.hpp"
#include "vyo_explorer/cluster_patches/build.hpp"
#include "vyo_explorer/sift_index/build.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state::bench_jobs {

namespace bg = background;
namespace rc = orvane_core::reconstruction;
namespace cb = orvane_core::bench;

// Supplies the middle of the failure prefix in bench_normal_job. Mode 0 has no case of its own and
// takes the default wording, so the three phrases must stay in step with the mode test in that
// job. No phrase has a trailing space; the caller adds it.
std::string_view normal_verb(std::uint8_t mode) {
  switch (mode) {
    case 1: return "take the finite-difference normal of";
    case 2: return "take the grid-plane normal of";
    default: return "fit the normal of";
  }
}

std::string normal_version_label(const NormalRequest& request, std::string_view label) {
  // Rounded for the wording alone; the job computes with the unrounded request value. std::round
  // takes halves away from zero, so 12.5 reads as 13% here, where formatting with no decimals
  // would by itself take the tie to the even 12.
  const double percent = std::round(request.overlap_percent);
  switch (request.mode) {
    // Modes 1 and 2 show the same piece count differently because the second lays a square grid:
    // with 3 pieces the label says "3 pieces along each axis" or "3x3 pieces". The fit wording
    // leaves out pieces and overlap, since that path does not read them.
    case 1:
      return fmt::format("Finite-difference normal of {} ({} pieces along each axis, {:.0f}% overlap)", label,
                         request.pieces, percent);
    case 2:
      return fmt::format("Grid-plane normal of {} ({}x{} pieces, {:.0f}% overlap)", label, request.pieces,
                         request.pieces, percent);
    default: return fmt::format("Fitted the normal of {}", label);
  }
}

// bench_normal_job puts these into its own FitOptions. The fit and stage jobs receive complete
// FitOptions from their caller, so changing a value here does not reach them through this file.
cb::EvaluateOptions bench_evaluation_options() {
  cb::EvaluateOptions o;
  o.max_seed_offset_px = 64.0;
  o.max_cache_bytes = std::uint64_t{256} << 20;
  return o;
}

// Used by the mode 0 normal fit only; the finite-difference modes take their settings from the
// request instead.
orvane_core::patch::normal_refine::NormalRefineParams normal_refine_defaults() {
  orvane_core::patch::normal_refine::NormalRefineParams p;
  p.angular_range_deg = 25.0;
  p.init_steps = 7;
  p.refine_levels = 3;
  p.window_sigma = 0.6;
  p.min_valid_fraction = 0.6;
  p.min_views = 3;
  p.cache_supersample = 2.0;
  return p;
}

orvane_core::patch::view_selection::ViewSelectionParams geometry_search_options() {
  orvane_core::patch::view_selection::ViewSelectionParams p;
  p.resolution = 24;
  p.min_valid_fraction = 0.6;
  p.min_track_views = 2;
  p.robust_iters = 3;
  // Lower than the Python default: the viewer proposes, the person judges.
  p.min_self_agreement = 0.3;
  return p;
}

// The two builders capture nothing and work only from their arguments, so the returned functions
// can be copied and replaced freely. Both turn the underlying build's error into a BuildStopped,
// which lets build_index_files_job treat them alike.
IndexBuilders index_builders() {
  IndexBuilders b;
  b.sift = [](const IndexPlan& plan, const orvane_progress::Progress& p) -> std::expected<SiftIndexBuilt, BuildStopped> {
    if (p.is_cancelled()) return std::unexpected(BuildStopped{true, {}});
    // The plan's pointer is null by default and is dereferenced on the next step, so an unfilled
    // plan has to end here as an ordinary failure with a sentence.
    if (!plan.sift_plan) return std::unexpected(BuildStopped{false, "nothing says what to build the SIFT index from"});
    auto built = sift_index::build_index(*plan.sift_plan, p);
    if (!built) {
      // The build error is a variant: a string alternative is a failure to show to the user, and
      // whatever else it holds is reported as a cancellation, which carries no sentence.
      if (const auto* sentence = std::get_if<std::string>(&built.error())) return std::unexpected(BuildStopped{false, *sentence});
      return std::unexpected(BuildStopped{true, {}});
    }
    // The index just built is wrapped in the same type as an already loaded one, so the cluster
    // step can take either without knowing which it got.
    SiftIndex index;
    index.path = built->path;
    index.forest = built->forest;
    index.corpus_image_count = built->images;
    return SiftIndexBuilt{built->path, built->descriptors, built->images,
                          std::make_shared<const SiftIndex>(std::move(index))};
  };
  b.cluster_patches = [](const IndexPlan& plan, const std::shared_ptr<const SiftIndex>& index,
                         const orvane_progress::Progress& p) -> std::expected<ClusterPatchesBuilt, BuildStopped> {
    if (p.is_cancelled()) return std::unexpected(BuildStopped{true, {}});
    // The index is needed as well as the plan, because the cluster build reads the forest and the
    // path out of it. This is also where a job ends up when it skips the SIFT step and was given
    // no current index.
    if (!plan.cluster_plan || !index || !index->forest)
      return std::unexpected(BuildStopped{false, "nothing says what to build the cluster patches from"});
    auto built = cluster_patches::build(*plan.cluster_plan, index->forest, index->path, p);
    if (!built) {
      if (const auto* sentence = std::get_if<std::string>(&built.error())) return std::unexpected(BuildStopped{false, *sentence});
      return std::unexpected(BuildStopped{true, {}});
    }
    return ClusterPatchesBuilt{built->path, built->clusters, built->members};
  };
  return b;
}

// Names come out in table order, so position i of the result is the name of image i.
std::vector<std::string> image_names(const rc::ZuvoReconstruction& r) {
  std::vector<std::string> out;
  out.reserve(r.image_table.images.size());
  for (const auto& image : r.image_table.images) out.push_back(image.name);
  return out;
}

// Images for which the reconstruction gives no path are left out, so positions in the result need
// not match image indices. With first 4, last 10 and 7 images, indices 4, 5 and 6 are asked; when
// first is at or past the end the result is empty.
std::vector<std::filesystem::path> feature_paths(const rc::ZuvoReconstruction& r, std::uint32_t first,
                                                 std::uint32_t last) {
  std::vector<std::filesystem::path> out;
  // The minimum is taken in 64 bits so that neither operand is cut before the comparison. The
  // result is at most last, so it fits back into 32 bits.
  const std::uint32_t end = std::min<std::uint64_t>(last, r.image_count());
  for (std::uint32_t i = first; i < end; ++i)
    if (auto path = r.sift_path_for_image(i)) out.push_back(std::move(*path));
  return out;
}

std::vector<std::string> refused_members(std::span<const cb::track_at_pixel::MemberRefusal> refusals) {
  std::vector<std::string> out;
  for (const auto& r : refusals) out.emplace_back(cb::track_at_pixel::name_of(r.member));
  return out;
}

// Only sources that carry a skip reason are listed. A source named A with the reason B becomes "A
// (no B)".
std::vector<std::string> missing_sources(std::span<const cb::nearby::SourceReport> sources) {
  std::vector<std::string> out;
  for (const auto& s : sources)
    if (s.skipped) out.push_back(fmt::format("{} (no {})", cb::nearby::name_of(s.source), *s.skipped));
  return out;
}

// Keeps the order of the observations and any repeated image, unlike geometry_search_images, which
// returns ascending indices without repeats.
std::vector<std::uint32_t> observation_images(const cb::EditableTrack& track) {
  std::vector<std::uint32_t> out;
  out.reserve(track.observations.size());
  for (const auto& o : track.observations) out.push_back(o.image);
  return out;
}

// Marks images in a table of flags and reads it out at the end, which is what makes the result
// ascending and free of repeats however the observations are ordered.
std::vector<std::uint32_t> geometry_search_images(const cb::EditableTrack& track, const rc::ZuvoReconstruction& r) {
  const auto& images = r.image_table.images;
  std::vector<bool> take(images.size(), false);
  // An observation whose image index lies beyond the table is ignored, since it has no flag to
  // set.
  for (const auto& o : track.observations)
    if (o.image < take.size()) take[o.image] = true;
  const auto* stage = std::get_if<cb::TrackStage>(&track.stage);
  // Stays null when the track is not in the track stage or that stage has no frame yet. There is
  // then no patch to test against, and images outside the track are added only through the camera
  // case below.
  const auto* frame = stage && stage->frame ? &*stage->frame : nullptr;
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    // The track's own images are kept without a visibility test, so one that would fail it is
    // still read.
    if (take[i]) continue;
    const auto& image = images[i];
    // This check guards the camera lookup in the next branch. An image whose camera index is out
    // of range cannot be tested for visibility, so it is taken instead of being dropped.
    if (image.camera_index >= r.image_table.cameras.size()) {
      take[i] = true;
    } else if (frame) {
      const auto pose = orvane_core_base::geometry::RigidTransform::from_wxyz_translation(image.quaternion_wxyz,
                                                                                          image.translation_xyz);
      take[i] = orvane_core::patch::view_selection::view_could_see_patch(*frame, r.image_table.cameras[image.camera_index],
                                                                         pose);
    }
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < take.size(); ++i)
    if (take[i]) out.push_back(i);
  return out;
}

namespace {

// The steps every photograph-reading job shares: stop early, decode, stop again, then the operation
// over the paired views.
template <class Body>
bg::Finished over_views(const orvane_progress::Progress& progress, edits::ViewSources sources,
                        std::string_view failure_prefix, std::string_view label, Body&& body) {
  if (progress.is_cancelled()) return bg::Cancelled{};
  // Decoding consumes the sources, which is why the jobs that call this are mutable lambdas: a
  // second run of the same job would find its sources already moved from.
  auto views = edits::ViewSources::decode(std::move(sources), progress);
  if (!views) {
    // A decode that was cancelled also comes back without views, so the progress is asked first;
    // otherwise the user's own cancellation would be shown as a failure.
    if (progress.is_cancelled()) return bg::Cancelled{};
    // The prefix must end in its own space, because it is joined directly to the label: "Cannot
    // fit " and "T" give "Cannot fit T: " followed by the decode error.
    return bg::Failed{fmt::format("{}{}: {}", failure_prefix, label, views.error())};
  }
  if (progress.is_cancelled()) return bg::Cancelled{};
  // The decoded views belong to this call, so a body may use references into them only until it
  // returns.
  return body(*views);
}

bg::Finished bench_track(std::string label, std::string version_label, std::string sentence, cb::EditableTrack track) {
  return bg::BenchTrack{std::move(label), std::move(version_label), std::move(sentence),
                        std::make_unique<cb::EditableTrack>(std::move(track))};
}

// Bundles the fitting, localizing and fusing steps that both normal methods in bench_normal_job
// call back into, all derived from one set of options.
cb::FitKernels bench_fit_kernels(const cb::FitOptions& options, const rc::EditedReconstruction& edited) {
  cb::FitKernels kernels;
  kernels.fit_round = cb::congealing_fitter(options.localization, options.refinement);
  // Differs from the round above only in the final false argument.
  kernels.fit_round_unscored = cb::congealing_fitter(options.localization, options.refinement, false);
  kernels.localize = cb::congealing_localizer(cb::closing_localize_options(options, edited));
  // The stored bitmaps are gathered once, when the kernel is made, and reused by each fuse call.
  // The options are captured by copy, so the kernel does not depend on the caller's object staying
  // alive.
  kernels.fuse = [stored = cb::stored_bitmaps(edited), options](const std::vector<cb::Observation>& observations,
                                                                std::span<const cb::ProjectedImage> v,
                                                                const cb::OrientedPatch& frame,
                                                                std::span<const std::size_t> in) {
    return cb::fuse_bitmap(observations, stored, v, frame, in, options);
  };
  return kernels;
}

// A stage change can run a fit inside it, so a cancellation arrives nested: the stage error is of
// kind Fit and its inner fit error is Cancelled. The inner error is optional and is tested before
// it is read.
bool stage_cancelled(const cb::StageError& e) {
  return e.kind == cb::StageError::Kind::Fit && e.fit && e.fit->kind == cb::FitError::Kind::Cancelled;
}

}  // namespace

}  // namespace vyo_explorer::state::bench_jobs

namespace vyo_explorer::state {

namespace bg = background;
namespace rc = orvane_core::reconstruction;
namespace cb = orvane_core::bench;
using bench_jobs::over_views;

// The returned job owns everything it needs, so it does not depend on the caller's objects. Only
// in.sources is moved into the decode; the track, the edited reconstruction and the label remain
// in the capture for the body to use.
bg::Job AppState::bench_fit_job(bench_jobs::BenchInput input, cb::FitOptions options) {
  return [in = std::move(input), options = std::move(options)](const orvane_progress::Progress& progress) mutable {
    return over_views(progress, std::move(in.sources), "Cannot fit ", in.label, [&](const edits::DecodedViews& views) -> bg::Finished {
      const auto projected = views.projected();
      auto done = cb::fit(in.track, in.edited, projected, options, progress);
      if (!done) {
        if (done.error().kind == cb::FitError::Kind::Cancelled) return bg::Cancelled{};
        return bg::Failed{"Cannot fit " + in.label + ": " + done.error().message()};
      }
      auto& [track, report] = *done;
      std::string version_label = "Fitted " + in.label;
      // The classification is optional. With one, the version label reads "Fitted T: " and the
      // classification; without one it stops at "Fitted T". The longer sentence carries the report
      // in both cases.
      if (report.classification) version_label += ": " + report.classification->to_string();
      return bench_jobs::bench_track(in.label, std::move(version_label), "Fitted " + in.label + ": " + report.to_string(),
                                     std::move(track));
    });
  };
}

bg::Job AppState::bench_stage_job(bench_jobs::BenchInput input, cb::StageKind stage, cb::FitOptions options) {
  return [in = std::move(input), stage, options = std::move(options)](const orvane_progress::Progress& progress) mutable {
    const std::string prefix = "Cannot set the stage of ";
    return over_views(progress, std::move(in.sources), prefix, in.label, [&](const edits::DecodedViews& views) -> bg::Finished {
      const auto projected = views.projected();
      auto done = cb::set_stage(in.track, in.edited, projected, stage, options, progress);
      if (!done) {
        if (bench_jobs::stage_cancelled(done.error())) return bg::Cancelled{};
        return bg::Failed{prefix + in.label + ": " + done.error().message()};
      }
      auto& [track, report] = *done;
      std::string version_label = fmt::format("Set {} to the {} stage", in.label, cb::stage_word(stage));
      // Built before the label is moved away below. No separator is added between the two, so any
      // punctuation has to come from the report's detail.
      std::string sentence = version_label + report.detail();
      return bench_jobs::bench_track(in.label, std::move(version_label), std::move(sentence), std::move(track));
    });
  };
}

bg::Job AppState::bench_normal_job(bench_jobs::BenchInput input, bench_jobs::NormalRequest request) {
  return [in = std::move(input), request](const orvane_progress::Progress& progress) mutable {
    // For mode 2 this gives "Cannot take the grid-plane normal of ", used for decode failures in
    // over_views and again for failures of the normal itself.
    const std::string prefix = fmt::format("Cannot {} ", bench_jobs::normal_verb(request.mode));
    return over_views(progress, std::move(in.sources), prefix, in.label, [&](const edits::DecodedViews& views) -> bg::Finished {
      const auto projected = views.projected();
      cb::FitOptions fit;
      fit.evaluation = bench_jobs::bench_evaluation_options();
      // Built inside the body, so collecting the stored bitmaps is not paid for when decoding
      // fails or the job is cancelled before it.
      const auto kernels = bench_jobs::bench_fit_kernels(fit, in.edited);
      // Both methods return this same result type, so one block after the branch handles
      // cancellation, failure and success for all modes.
      cb::normal::NormalResult done;
      if (request.mode == 0) {
        cb::normal::NormalOptions o;
        o.fit_options = cb::track_fit_options(fit, in.edited);
        o.refine = bench_jobs::normal_refine_defaults();
        o.resolution = 24;
        done = cb::normal::fit_normal(in.track, in.edited, projected, o, kernels, progress);
      } else {
        cb::normal::FiniteDifferenceOptions o;
        o.fit_options = cb::track_fit_options(fit, in.edited);
        o.pieces = request.pieces;
        // The request holds a percentage and the options a fraction: 25 becomes 0.25.
        o.overlap = request.overlap_percent / 100.0;
        // Modes 1 and 2 run through the same call, and this flag is the only setting that differs
        // between them.
        o.grid_plane = request.mode == 2;
        done = cb::normal::finite_difference_normal(in.track, in.edited, projected, o, kernels, progress);
      }
      if (!done) {
        if (done.error().kind == cb::normal::NormalError::Kind::Cancelled) return bg::Cancelled{};
        return bg::Failed{prefix + in.label + ": " + done.error().message()};
      }
      auto& [track, report] = *done;
      std::string version_label = bench_jobs::normal_version_label(request, in.label);
      std::string sentence = version_label + ": " + report.to_string();
      return bench_jobs::bench_track(in.label, std::move(version_label), std::move(sentence), std::move(track));
    });
  };
}

// Reads no photographs, so it does not go through over_views and makes its own cancellation check
// first. The captured search is move-only, which makes the whole job move-only too.
bg::Job AppState::bench_search_job(std::string label, cb::EditableTrack track, bench_jobs::DescriptorSearch search) {
  return [label = std::move(label), track = std::move(track),
          search = std::move(search)](const orvane_progress::Progress& progress) mutable -> bg::Finished {
    if (progress.is_cancelled()) return bg::Cancelled{};
    auto done = search(track, progress);
    if (!done) {
      if (done.error().kind == cb::search::SearchError::Kind::Cancelled) return bg::Cancelled{};
      return bg::Failed{"Cannot search " + label + ": " + done.error().message()};
    }
    auto& [found, report] = *done;
    std::string sentence = report.sentence();
    // The report's sentence serves twice, alone as the version label and after the item's label as
    // the message, so it is passed by copy and not moved.
    return bench_jobs::bench_track(label, sentence, label + ": " + sentence, std::move(found));
  };
}

bg::Job AppState::bench_geometry_search_job(bench_jobs::BenchInput input, std::size_t observation) {
  return [in = std::move(input), observation](const orvane_progress::Progress& progress) mutable {
    const std::string prefix = "Cannot find geometry matches for ";
    return over_views(progress, std::move(in.sources), prefix, in.label, [&](const edits::DecodedViews& views) -> bg::Finished {
      const auto projected = views.projected();
      auto done = cb::geometry_search::search_geometry(in.track, observation, projected, bench_jobs::geometry_search_options(), progress);
      if (!done) {
        if (done.error().kind == cb::geometry_search::GeometrySearchError::Kind::Cancelled) return bg::Cancelled{};
        return bg::Failed{prefix + in.label + ": " + done.error().message()};
      }
      auto& [track, report] = *done;
      std::string sentence = report.sentence();
      return bench_jobs::bench_track(in.label, sentence, in.label + ": " + sentence, std::move(track));
    });
  };
}

namespace {

// Shared by the two pixel jobs, which differ only in prefix and runner. The runner returns the
// finished value itself, so its own cancellations and failures pass through unchanged; the prefix
// is used only when decoding fails. It is copied into a string because the job can outlive the
// view it came from.
bg::Job pixel_job(bench_jobs::PixelInput input, bench_jobs::PixelRequest request, bench_jobs::Runner runner,
                  std::string_view prefix) {
  return [in = std::move(input), request = std::move(request), runner = std::move(runner),
          prefix = std::string(prefix)](const orvane_progress::Progress& progress) mutable {
    return over_views(progress, std::move(in.sources), prefix, request.recon_label,
                      [&](const edits::DecodedViews& views) { return runner(request, in.edited, views, progress); });
  };
}

}  // namespace

bg::Job AppState::create_track_at_pixel_job(bench_jobs::PixelInput input, bench_jobs::PixelRequest request,
                                            bench_jobs::Runner runner) {
  return pixel_job(std::move(input), std::move(request), std::move(runner), "Cannot create a track in ");
}

bg::Job AppState::find_nearby_tracks_job(bench_jobs::PixelInput input, bench_jobs::PixelRequest request,
                                         bench_jobs::Runner runner) {
  return pixel_job(std::move(input), std::move(request), std::move(runner), "Cannot find nearby tracks in ");
}

// Runs up to two steps, and how it ends depends on which one stops. A stop in the SIFT step ends
// the job as plain Cancelled or Failed, since there is nothing to hand over. Once the cluster step
// is reached the job returns an IndexFiles value whatever happens, so that a SIFT index written
// just before is still reported when the cluster patches fail or are cancelled.
bg::Job AppState::build_index_files_job(std::string label, bench_jobs::IndexPlan plan,
                                        std::shared_ptr<const SiftIndex> current, bench_jobs::IndexBuilders builders) {
  return [label = std::move(label), plan = std::move(plan), current = std::move(current),
          builders = std::move(builders)](const orvane_progress::Progress& progress) -> bg::Finished {
    bg::IndexFiles out;
    // Set only when this run wrote a SIFT index; its presence later selects the wording of both
    // the success and the failure sentence.
    std::optional<std::string> sift_phrase;
    std::shared_ptr<const SiftIndex> index = current;
    // With no SIFT step the cluster build reports over the job's whole progress; otherwise this is
    // replaced by the second part of the split, seven eighths of it.
    orvane_progress::Progress cluster_part = progress;
    if (plan.new_sift_index) {
      const auto parts = progress.split(std::array<float, 2>{0.125f, 0.875f});
      auto built = builders.sift(plan, parts[0]);
      if (!built) {
        if (built.error().cancelled) return bg::Cancelled{};
        return bg::Failed{built.error().sentence};
      }
      sift_phrase = fmt::format("the SIFT index {} with {} descriptors of {} images", built->path.string(),
                                built->descriptors, built->images);
      out.sift_index = bg::WrittenSiftIndex{built->path, built->index ? built->index->forest : nullptr};
      // The cluster patches must be built over the index just written, not over the one captured
      // when the job was started.
      index = built->index;
      cluster_part = parts[1];
    }
    auto clusters = builders.cluster_patches(plan, index, cluster_part);
    if (clusters) {
      const std::string phrase = fmt::format("the cluster patches {} with {} clusters of {} members",
                                             clusters->path.string(), clusters->clusters, clusters->members);
      // Set on success only, so a result with another end kind carries no cluster-patch file.
      out.cluster_patches = bg::ClusterPatchResult{clusters->path};
      out.end.kind = bg::IndexFilesEnd::Kind::Done;
      out.end.sentence = sift_phrase ? fmt::format("Built the index files of {}: {}, and {}", label, *sift_phrase, phrase)
                                     : fmt::format("Built the index files of {}: {}, from the SIFT index {} that was "
                                                   "already current",
                                                   label, phrase, plan.sift_path.string());
    } else if (clusters.error().cancelled) {
      // The cancellation goes into the end kind and not into a bare Cancelled, which would drop
      // the SIFT index recorded above. No sentence is set for it.
      out.end.kind = bg::IndexFilesEnd::Kind::Cancelled;
    } else {
      out.end.kind = bg::IndexFilesEnd::Kind::Failed;
      // When a SIFT index was written, the sentence says so before giving the failure, so the user
      // learns that half of the work was kept.
      out.end.sentence = sift_phrase ? fmt::format("Built {}, and could not build the cluster patches: {}", *sift_phrase,
                                                   clusters.error().sentence)
                                     : "Could not build the cluster patches: " + clusters.error().sentence;
    }
    return out;
  };
}

}  // namespace vyo_explorer::state
