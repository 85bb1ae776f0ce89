/*
 * Chooses the options and photograph kernels for reading, fitting and redrawing a track, then
 * hands the work to the cluster or track stage routines. The entry points evaluate and fit first
 * require a view for each base image, because later code indexes the views by image, and then
 * branch on the stage. At the track stage, fit settles one patch side before fit_track builds the
 * kernels, so search, refinement and closing reading share a grid. No state outlives a call:
 * tracks come in by const reference and changed copies go out.
 */
#include "orvane_core/bench/fit.hpp"

#include <algorithm>

#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace orvane_core::bench {

namespace ks = patch::keypoint_subpixel;

// Members not assigned here keep the defaults of ClusterRefineOptions.
ClusterRefineOptions reading_refine_options() {
  ClusterRefineOptions o;
  o.window = patch::cluster_refine::WindowKind::GaussianDisk;
  o.window_sigma = 0.5;
  o.radius = 6.0;
  o.resolution = 25;
  o.min_zncc = 0.85;
  o.max_shift_px = 3.0;
  o.max_member_zncc_self_similarity_radius = 0.0;
  o.max_iters = 120;
  return o;
}

std::uint32_t EvaluateOptions::patch_resolution(const reconstruction::EditedReconstruction& edited) const {
  // The namespace qualifier is required: inside this member the plain name finds the member
  // itself, which takes one argument, and hides the free function.
  return bench::patch_resolution(edited, localize.resolution);
}

TrackReadingOptions EvaluateOptions::reading(const reconstruction::EditedReconstruction& edited) const {
  TrackReadingOptions r;
  r.plan = plan_settings(localize, max_seed_offset_px);
  // This must follow plan_settings, which is given the unresolved localize options; in the other
  // order the side that depends on the reconstruction would be overwritten.
  r.plan.resolution = patch_resolution(edited);
  r.search_resolution_multiplier = localize.search_resolution_multiplier;
  r.max_cache_bytes = max_cache_bytes;
  return r;
}

std::expected<std::pair<EditableTrack, EvaluateReport>, EvaluateError> evaluate(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const EvaluateOptions& options,
    const orvane_progress::Progress& progress) {
  const std::size_t images = edited.base().image_count();
  // Only a shortage is refused, so surplus views pass. With 4 views for 5 images the error carries
  // 4 and 5.
  if (views.size() < images) return std::unexpected(EvaluateError{EvaluateError::Kind::ViewCount, views.size(), images});
  if (track.stage_kind() == StageKind::Cluster) {
    auto read = evaluate_cluster(track, views, options.refine, progress);
    if (!read) return read;
    // Only the track is moved out of the result here; the report is still needed for the return
    // below.
    EditableTrack painted = repaint(track, std::move(read->first), read->second);
    return std::pair{std::move(painted), read->second};
  }
  LocalizeOptions localize = options.localize;
  // The localizer gets the side that options.reading puts into the plan, since both come from
  // patch_resolution. Changing one alone would leave kernel and plan on different grids.
  localize.resolution = options.patch_resolution(edited);
  return evaluate_track_stage(track, edited, views, options.reading(edited), congealing_localizer(localize),
                              progress);
}

std::optional<StoredBitmaps> stored_bitmaps(const reconstruction::EditedReconstruction& edited) {
  const auto& bm = edited.base().point_set.patch_bitmaps_y_x_rgba;
  // Axis 1 is taken as the side and axis 3 as the channel count. The upper bounds make the casts
  // to 32 bits lossless. A zero side counts as no stored bitmaps, but zero channels pass, so
  // fuse_bitmap has to cope with C = 0.
  if (!bm || bm->shape.size() != 4 || bm->shape[1] < 1 || bm->shape[1] > 4294967295ull ||
      bm->shape[3] > 4294967295ull)
    return std::nullopt;
  return StoredBitmaps{static_cast<std::uint32_t>(bm->shape[1]), static_cast<std::uint32_t>(bm->shape[3])};
}

std::optional<FusedBitmap> fuse_bitmap(const std::vector<Observation>& observations,
                                       const std::optional<StoredBitmaps>& stored,
                                       std::span<const ProjectedImage> views, const OrientedPatch& frame,
                                       std::span<const std::size_t> in_indexes, const FitOptions& options) {
  // The fallback side is raised to at least 2, while a stored side is kept as it is because the
  // result must match the stored shape. A stored side of 1 expects 1 × 4 bytes, gets 2 × 2 × 4
  // from the kernel and is turned away by the size check below.
  const std::uint32_t R = stored ? stored->resolution : std::max<std::uint32_t>(options.refinement.resolution, 2);
  const std::uint32_t C = stored ? stored->channels : 4;
  std::vector<std::uint32_t> images;
  std::vector<ks::Pixel> keypoints;
  for (std::size_t i : in_indexes) {
    const Observation& o = observations[i];
    // An observation is dropped from both lists or neither, as images[n] must belong to
    // keypoints[n]. The minimum of two therefore counts usable keypoints, not the indexes passed
    // in.
    if (!o.track || !o.track->keypoint || o.image >= views.size()) continue;
    images.push_back(o.image);
    keypoints.push_back({(*o.track->keypoint)[0], (*o.track->keypoint)[1]});
  }
  if (images.size() < 2) return std::nullopt;
  KeypointRefineOptions refine = options.refinement;
  refine.resolution = R;
  const auto rgba = ks::fuse_patch_bitmap(frame, views, images, keypoints, refine);
  // R is widened before the multiplication; a side of 65536 would wrap to 0 in 32 bits.
  const std::size_t cells = std::size_t{R} * R;
  // The kernel reads a side below 2 as 2; such a bitmap cannot take the stored shape.
  if (!rgba || rgba->size() != cells * 4) return std::nullopt;
  FusedBitmap out;
  std::vector<std::uint8_t> bytes(cells * C);
  // Converts RGBA to C channels: C = 3 drops alpha, C = 4 copies, and C = 6 fills channels 4 and 5
  // with 255.
  for (std::size_t p = 0; p < cells; ++p)
    for (std::uint32_t k = 0; k < C; ++k) bytes[p * C + k] = k < 4 ? (*rgba)[p * 4 + k] : 255;
  if (C > 0) {
    // R = 25 gives row 12, column 12, cell 312; an even R = 4 gives row 2, column 2, cell 10. With
    // fewer than three channels, channel 0 is repeated in all three colour entries, which avoids
    // reading into the next cell.
    const std::size_t centre = (std::size_t{R} / 2) * R + R / 2;
    for (std::size_t k = 0; k < 3; ++k) out.color[k] = bytes[centre * C + (C < 3 ? 0 : k)];
  }
  out.bitmap = PatchBitmap({R, R, C}, std::move(bytes));
  return out;
}

EditableTrack fuse_bitmap_in_place(const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
                                   std::span<const ProjectedImage> views, const FitOptions& options) {
  EditableTrack out = track;
  TrackStage* ts = out.track_stage();
  if (!ts || !ts->frame) return out;
  const auto fused = fuse_bitmap(out.observations, stored_bitmaps(edited), views, *ts->frame,
                                 out.in_observations(), options);
  // Bitmap and colour are replaced together, since the colour is the centre cell of that same
  // bitmap.
  if (fused) {
    ts->bitmap = fused->bitmap;
    ts->color = fused->color;
  }
  return out;
}

TrackFitOptions track_fit_options(const FitOptions& options, const reconstruction::EditedReconstruction& edited) {
  TrackFitOptions o;
  o.sigma_px = options.sigma_px;
  o.depth_likelihood_ratio_threshold = options.depth_likelihood_ratio_threshold;
  // The fit's plan follows options.localization, while the reading on the next line follows
  // options.evaluation; they share the seed offset limit but are otherwise separate settings.
  o.plan = plan_settings(options.localization, options.evaluation.max_seed_offset_px);
  o.reading = options.evaluation.reading(edited);
  return o;
}

LocalizeOptions closing_localize_options(const FitOptions& options,
                                         const reconstruction::EditedReconstruction& edited) {
  LocalizeOptions closing = options.evaluation.localize;
  closing.resolution = options.evaluation.patch_resolution(edited);
  return closing;
}

std::expected<std::pair<EditableTrack, FitReport>, FitError> fit_track(
    const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
    std::span<const ProjectedImage> views, const OrientedPatch& start, const FitOptions& options,
    const orvane_progress::Progress& progress) {
  const TrackFitOptions o = track_fit_options(options, edited);
  const LocalizeOptions closing = closing_localize_options(options, edited);
  FitKernels kernels;
  kernels.fit_round = congealing_fitter(options.localization, options.refinement);
  kernels.fit_round_unscored = congealing_fitter(options.localization, options.refinement, false);
  kernels.localize = congealing_localizer(closing);
  // The stored shape is looked up once and captured by value. The options are captured by
  // reference, so this kernel must not be kept beyond the call.
  kernels.fuse = [stored = stored_bitmaps(edited), &options](const std::vector<Observation>& observations,
                                                             std::span<const ProjectedImage> v,
                                                             const OrientedPatch& frame,
                                                             std::span<const std::size_t> in) {
    return fuse_bitmap(observations, stored, v, frame, in, options);
  };
  // This is the overload taking TrackFitOptions and kernels, not a recursive call.
  return fit_track(track, edited, views, start, o, kernels, progress);
}

std::expected<std::pair<EditableTrack, FitReport>, FitError> fit(const EditableTrack& track,
                                                                 const reconstruction::EditedReconstruction& edited,
                                                                 std::span<const ProjectedImage> views,
                                                                 const FitOptions& options,
                                                                 const orvane_progress::Progress& progress) {
  const std::size_t images = edited.base().image_count();
  if (views.size() < images) return std::unexpected(FitError::view_count(views.size(), images));
  if (track.stage_kind() == StageKind::Cluster) {
    auto read = evaluate_cluster(track, views, options.evaluation.refine, progress);
    if (!read) return std::unexpected(fit_error_of(read.error()));
    FitReport report;
    report.evaluate = read->second;
    report.placed = read->second.measured;
    return std::pair{std::move(read->first), std::move(report)};
  }
  // Besides refusing early, this guarantees the frame that is dereferenced in the final call.
  if (auto refused = fit_preconditions(track)) return std::unexpected(*refused);
  FitOptions o = options;
  if (const auto stored = stored_bitmaps(edited)) {
    // All three option sets must get the same side. A stored side of 1 is fitted at 2, although
    // fuse_bitmap still compares against the stored 1 and then gives no bitmap.
    const std::uint32_t r = std::max<std::uint32_t>(stored->resolution, 2);
    o.localization.resolution = r;
    o.refinement.resolution = r;
    o.evaluation.localize.resolution = r;
  }
  return fit_track(track, edited, views, *track.track_stage()->frame, o, progress);
}

}  // namespace orvane_core::bench
