// The finalisation of clone_with_changes: the recorded changes in a fixed order, the observation source,
// the tracks and their inline keypoints rebuilt, the derived columns, and the checks of every column
// against the final counts.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/reconstruction/clone.hpp"

namespace orvane_py::reconstruction::clone {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;

namespace {

// Put in front by refuse. The messages handed to typed_array and require_contiguous spell it out
// themselves, because those helpers take the whole format string.
constexpr const char* kPrefix = "clone_with_changes(): ";

// Does not return, and callers rely on that: the branches that end in refuse leave keypoints or
// hashes unset, and the code after them uses those values without another test.
[[noreturn]] void refuse(const std::string& sentence) { h::raise_value_error(kPrefix + sentence); }

// The count passed in is the working one, already settled by apply_image_names: a clone that goes
// from 3 to 5 images needs 5 hashes per column, not 3.
void check_image_count(const char* name, std::size_t length, std::size_t images) {
  if (length != images)
    refuse(fmt::format("'{}' length ({}) must match image count ({})", name, length, images));
}

// Step 1.
void apply_image_names(ZuvoReconstruction& w, const DeferredChanges& d) {
  // Settles the image count that all later steps compare with, so it runs first. Images that stay
  // keep their other fields; resize drops those past the new end and default-builds added ones.
  // With 4 images and 2 names, images 0 and 1 stay and are renamed.
  if (!d.image_names) return;
  auto& images = w.image_table.images;
  images.resize(d.image_names->size());
  for (std::size_t i = 0; i < images.size(); ++i) images[i].name = (*d.image_names)[i];
}

// Step 2.
void apply_camera_indexes(ZuvoReconstruction& w, const DeferredChanges& d) {
  if (!d.camera_indexes) return;
  auto& images = w.image_table.images;
  // Tested before the loop, which reads one index per image. Whether each index names a camera is
  // left to check_final_columns.
  if (d.camera_indexes->size() != images.size())
    refuse(fmt::format("'camera_indexes' length ({}) must match image count ({})", d.camera_indexes->size(),
                       images.size()));
  for (std::size_t i = 0; i < images.size(); ++i) images[i].camera_index = (*d.camera_indexes)[i];
}

// Step 4, and the per-image depth records beside the histogram rows, so that a saved clone loads.
void fit_depth_rows(ZuvoReconstruction& w) {
  auto& it = w.image_table;
  const std::size_t I = it.images.size();
  // On a count mismatch all rows are replaced by zeros, those of kept images included. Going from
  // 3 to 5 images with 8 buckets gives 5 rows of 8 zeros.
  if (it.observed_depth_histogram_counts.size() != I)
    it.observed_depth_histogram_counts.assign(
        I, std::vector<std::uint32_t>(it.depth_statistics.num_histogram_buckets, 0));
  auto& records = it.depth_statistics.images;
  // No records at all is a valid state and is kept. Otherwise the list is cut or padded at its
  // end, so the leading records stay with their images.
  if (!records.empty() && records.size() != I) records.resize(I);
}

// Step 5.
void apply_patch_bitmaps(ZuvoReconstruction& w, const py::dict& keywords) {
  // Read from the keywords here, after the walk, because the checks need the final point count and
  // patch frame. Three cases: absent keeps the bitmaps, None drops them, an array replaces them.
  if (!keywords.contains("patch_bitmaps")) return;
  const py::object value = keywords["patch_bitmaps"];
  auto& ps = w.point_set;
  if (value.is_none()) {
    ps.patch_bitmaps_y_x_rgba.reset();
    return;
  }
  const py::array a = typed_array<std::uint8_t>(value, 4,
                                                "clone_with_changes(): 'patch_bitmaps' must be a 4D "
                                                "contiguous ndarray with dtype uint8 and shape (N, R, R, 4), "
                                                "got {} with dtype {}");
  const std::size_t P = w.point_count();
  // With 10 points, (10, 32, 32, 4) passes, while (9, 32, 32, 4) and (10, 32, 16, 4) are refused.
  if (static_cast<std::size_t>(a.shape(0)) != P || a.shape(1) != a.shape(2) || a.shape(3) != 4)
    refuse(fmt::format("'patch_bitmaps' must have shape (N, R, R, 4) with N = point count ({}), got shape {}",
                       P, shape_list(a)));
  // Both half vectors must be there. The walk is over by now, so a patches keyword counts wherever
  // it stood in the call.
  if (!ps.patch_u_halfvec_xyz || !ps.patch_v_halfvec_xyz)
    refuse(
        "'patch_bitmaps' requires the patch frame; pass 'patches=<cloud>' in the same call (or on a "
        "reconstruction "
        "that already carries one)");
  std::vector<std::size_t> shape;
  for (py::ssize_t d = 0; d < 4; ++d) shape.push_back(static_cast<std::size_t>(a.shape(d)));
  // A fresh array is put in place instead of writing through the pointer, since the receiver may
  // share the old one.
  ps.patch_bitmaps_y_x_rgba =
      std::make_shared<const NdArray<std::uint8_t>>(std::move(shape), h::copy_elements<std::uint8_t>(a));
  ps.omit_patch_bitmaps = false;
}

// Step 7.
void apply_constraints(ZuvoReconstruction& w, const DeferredChanges& d, std::size_t receiver_point_count) {
  const auto& pc = d.point_constraints;
  const auto& cd = d.constraint_distances;
  const auto& cr = d.constraint_reference_images;
  constexpr const char* kTogether =
      "'point_constraints', 'constraint_distances' and 'constraint_reference_images' are one statement and "
      "must be "
      "passed together";
  auto& ps = w.point_set;
  const std::size_t P = w.point_count();
  // With none of the three keywords given, kept constraints survive only if the point count is
  // unchanged, because they hold one row per point: a clone from 100 to 80 points loses them.
  if (!pc.given) {
    if (cd.given || cr.given) refuse(kTogether);
    if (P != receiver_point_count) ps.constraints.reset();
    return;
  }
  if (!cd.given || !cr.given) refuse(kTogether);
  // None for one of the three drops the whole set, even if the other two carry values.
  if (!pc.values || !cd.values || !cr.values) {
    ps.constraints.reset();
    return;
  }
  auto length = [P](const char* name, std::size_t n) {
    if (n != P) refuse(fmt::format("'{}' length ({}) must match point count ({})", name, n, P));
  };
  length("point_constraints", pc.values->size());
  length("constraint_distances", cd.values->size());
  length("constraint_reference_images", cr.values->size());
  // The three columns are stored as one value after all lengths have passed, so the set is either
  // complete or absent.
  ps.constraints = core::PointConstraintColumns{*pc.values, *cd.values, *cr.values};
}

// Every observation names an image and a point of the result; the derived columns and the keypoint carry
// read both.
void check_track_indexes(const ZuvoReconstruction& w) {
  // Needed even when the tracks were not replaced: if kept observations name image 4 and
  // image_names now lists only 4 images, the valid indexes end at 3 and the call is refused.
  const std::size_t P = w.point_count(), I = w.image_count();
  for (const auto& o : w.point_set.observations) {
    if (o.point_index >= P)
      refuse(fmt::format("'track_point_indexes' contains point index {} out of range (point count {})",
                         o.point_index, P));
    if (o.image_index >= I)
      refuse(fmt::format("'track_image_indexes' contains image index {} out of range (image count {})",
                         o.image_index, I));
  }
}

// The columns no validator covers, against the final counts, so that the result is whole and saves as a
// file that loads.
void check_final_columns(const ZuvoReconstruction& w) {
  const auto& ps = w.point_set;
  const auto& it = w.image_table;
  const std::size_t P = w.point_count(), I = w.image_count(), M = w.observation_count(),
                    C = it.cameras.size();
  if (ps.observation_counts.size() != P)
    refuse(fmt::format("'observation_counts' length ({}) must match point count ({})",
                       ps.observation_counts.size(), P));
  // Walks the observations with the counts as run lengths. Counts {2, 0, 1} claim rows 0 and 1 for
  // point 0, none for point 1 and row 2 for point 2, so the point indexes must read 0, 0, 2.
  std::size_t row = 0;
  for (std::size_t p = 0; p < P; ++p) {
    for (std::uint32_t k = 0; k < ps.observation_counts[p]; ++k, ++row) {
      // Must come before the read below: counts that claim too much would otherwise index past the
      // last observation.
      if (row >= M)
        refuse(fmt::format("'observation_counts' describe more observations than the {} the tracks hold", M));
      if (ps.observations[row].point_index != p)
        refuse(
            fmt::format("'observation_counts' do not describe the tracks: observation {} names point {} and "
                        "lies among the "
                        "observations of point {}",
                        row, ps.observations[row].point_index, p));
    }
  }
  // The loop catches counts that claim too many rows; this catches too few. Counts {2, 0, 1}
  // beside 4 observations stop at row 3 and are refused.
  if (row != M)
    refuse(fmt::format("'observation_counts' sum to {}, and the observation count is {}", row, M));
  // An absent optional column passes. One carried over from the receiver fails here once the point
  // count has changed, hence the hint to replace or drop it.
  if (ps.normal_confidence && ps.normal_confidence->size() != P)
    refuse(
        fmt::format("'normal_confidence' length ({}) must match point count ({}). Hint: pass "
                    "'normal_confidence' (or None) when "
                    "changing point count.",
                    ps.normal_confidence->size(), P));
  // Each half vector array is tested by itself; an absent one, or one that is not two-dimensional,
  // is passed over.
  for (const auto* frame : {&ps.patch_u_halfvec_xyz, &ps.patch_v_halfvec_xyz}) {
    if (*frame && (*frame)->shape.size() == 2 && (*frame)->shape[0] != P)
      refuse(fmt::format(
          "the patch frame has {} rows and must match point count ({}). Hint: pass 'patches' (or None) when "
          "changing point count.",
          (*frame)->shape[0], P));
  }
  if (const auto& b = ps.patch_bitmaps_y_x_rgba; b && !b->shape.empty() && b->shape[0] != P)
    refuse(
        fmt::format("'patch_bitmaps' row count ({}) must match point count ({}). Hint: pass 'patch_bitmaps' "
                    "(or None) when "
                    "changing point count.",
                    b->shape[0], P));
  if (const auto& t = it.thumbnails_y_x_rgb; t && !t->shape.empty() && t->shape[0] != I)
    refuse(fmt::format("'thumbnails_y_x_rgb' row count ({}) must match image count ({})", t->shape[0], I));
  if (const auto& rig = it.rig_frame_data) {
    if (rig->image_sensor_indexes.size() != I)
      refuse(fmt::format("'rig_frame_data' image_sensor_indexes length ({}) must match image count ({})",
                         rig->image_sensor_indexes.size(), I));
    if (rig->image_frame_indexes.size() != I)
      refuse(fmt::format("'rig_frame_data' image_frame_indexes length ({}) must match image count ({})",
                         rig->image_frame_indexes.size(), I));
    // The sensors hold their own indexes into the camera table, apart from those of the images, so
    // they need a range check of their own.
    for (std::uint32_t c : rig->sensor_camera_indexes)
      if (c >= C)
        refuse(fmt::format(
            "'rig_frame_data' sensor_camera_indexes contains camera index {} out of range (camera count {})",
            c, C));
  }
  // Covers images whose index was kept as well as those set by camera_indexes.
  for (const auto& im : it.images)
    if (im.camera_index >= C)
      refuse(fmt::format("'camera_indexes' contains camera index {} out of range (camera count {})",
                         im.camera_index, C));
}

// A track array from the keywords: present, uint32 of one dimension (TypeError), then contiguous.
py::array track_array(const py::dict& keywords, const char* name) {
  if (!keywords.contains(name))
    refuse(
        "track_image_indexes, track_feature_indexes, and track_point_indexes must all be provided together");
  // Formatted twice: this pass fills in the name and turns the doubled braces into single ones,
  // which leaves two placeholders for typed_array to fill with the type and dtype.
  const std::string refusal = fmt::format(
      "clone_with_changes(): '{}' must be a contiguous ndarray with dtype u32, got {{}} with dtype {{}}",
      name);
  return typed_array<std::uint32_t>(keywords[name], 1, refusal.c_str());
}

}  // namespace

// Builds the complete new source from the keywords, falling back on the working source for what
// was not given, and assigns it last. The two pointers below look into the old source, so nothing
// may be read through them after that assignment.
void rebuild_observation_source(ZuvoReconstruction& w, const DeferredChanges& d) {
  auto& ps = w.point_set;
  const std::size_t I = w.image_count();
  // Without a feature_source keyword the kind stays as it is, and only its columns change.
  const std::string target =
      d.feature_source.value_or(std::string(core::feature_source_name(ps.observation_source)));
  auto* sift = std::get_if<core::SiftFiles>(&ps.observation_source);
  auto* embedded = std::get_if<core::EmbeddedPatches>(&ps.observation_source);
  if (target == "embedded_patches") {
    NdArray<float> keypoints;
    // Keypoints are mandatory for this kind, so the order of preference is the keyword, then what
    // the current source holds; a sift source without keypoints cannot be converted unless they
    // are passed.
    if (d.keypoints_given)
      keypoints = *d.keypoints;
    else if (embedded)
      keypoints = embedded->keypoints_xy;
    else if (sift && sift->keypoints_xy)
      keypoints = *sift->keypoints_xy;
    else
      refuse("embedded_patches requires keypoints_xy");
    std::vector<DigestBytes> hashes;
    if (d.image_file_hashes)
      hashes = *d.image_file_hashes;
    else if (embedded)
      hashes = embedded->image_file_hashes;
    else
      refuse("embedded_patches requires image_file_hashes");
    check_image_count("image_file_hashes", hashes.size(), I);
    ps.observation_source = core::EmbeddedPatches{std::move(hashes), std::move(keypoints)};
  } else if (target == "sift_files") {
    if (embedded) refuse("converting to sift_files is not supported (feature indices cannot be supplied)");
    core::SiftFiles next;
    // With embedded ruled out above, sift is read without a test.
    next.feature_indexes = sift->feature_indexes;
    next.feature_tool_hashes = d.feature_tool_hashes.value_or(sift->feature_tool_hashes);
    check_image_count("feature_tool_hashes", next.feature_tool_hashes.size(), I);
    next.sift_content_hashes = d.sift_content_hashes.value_or(sift->sift_content_hashes);
    check_image_count("sift_content_hashes", next.sift_content_hashes.size(), I);
    // Here keypoints are optional, so an absent column is carried over as absent instead of being
    // refused.
    if (d.keypoints_given)
      next.keypoints_xy = *d.keypoints;
    else
      next.keypoints_xy = sift->keypoints_xy;
    ps.observation_source = std::move(next);
  } else {
    refuse(fmt::format("unknown feature_source {}", orvane_archive_io::debug_quoted(target)));
  }
  // The metadata repeats the kind by name and must change together with the variant.
  w.metadata.feature_source = target;
}

// Replaces the observations, their per-point counts and, for a sift source, the feature indexes.
// Everything is checked into local vectors first, so a refusal leaves these columns of the working
// copy as they were.
void rebuild_tracks(ZuvoReconstruction& w, const py::dict& keywords) {
  const py::array images = track_array(keywords, "track_image_indexes");
  const py::array features = track_array(keywords, "track_feature_indexes");
  const py::array points = track_array(keywords, "track_point_indexes");
  // The values are read below through plain pointers, which is right only for packed, aligned
  // arrays.
  require_contiguous(images, "clone_with_changes(): 'track_image_indexes' must be C-contiguous: {}");
  require_contiguous(features, "clone_with_changes(): 'track_feature_indexes' must be C-contiguous: {}");
  require_contiguous(points, "clone_with_changes(): 'track_point_indexes' must be C-contiguous: {}");
  if (images.shape(0) != features.shape(0) || images.shape(0) != points.shape(0))
    refuse(fmt::format(
        "track arrays must all have the same length, got track_image_indexes={}, track_feature_indexes={}, "
        "track_point_indexes={}",
        images.shape(0), features.shape(0), points.shape(0)));
  const auto M = static_cast<std::size_t>(images.shape(0));
  const auto* image_values = static_cast<const std::uint32_t*>(images.data());
  const auto* feature_values = static_cast<const std::uint32_t*>(features.data());
  const auto* point_values = static_cast<const std::uint32_t*>(points.data());
  const std::size_t P = w.point_count(), I = w.image_count();
  // Counts are derived from the point indexes: with 3 points, indexes 0, 0, 2 give {2, 0, 1}, so a
  // point without observations still has an entry.
  std::vector<std::uint32_t> counts(P, 0);
  std::vector<core::TrackObservation> observations(M);
  for (std::size_t j = 0; j < M; ++j) {
    const std::uint32_t p = point_values[j], i = image_values[j];
    if (p >= P)
      refuse(
          fmt::format("'track_point_indexes' contains point index {} out of range (point count {})", p, P));
    if (i >= I)
      refuse(
          fmt::format("'track_image_indexes' contains image index {} out of range (image count {})", i, I));
    // The observation offsets describe consecutive runs, one per point in increasing order.
    if (j > 0 && p < point_values[j - 1])
      refuse(
          fmt::format("'track_point_indexes' must be grouped by point in increasing order: observation {} "
                      "names point {} after "
                      "point {}",
                      j, p, point_values[j - 1]));
    observations[j] = {i, p};
    ++counts[p];
  }
  auto& ps = w.point_set;
  ps.observations = std::move(observations);
  // Other sources have no place for feature indexes; there the array is still checked for type and
  // length, then ignored.
  if (auto* sift = std::get_if<core::SiftFiles>(&ps.observation_source))
    sift->feature_indexes.assign(feature_values, feature_values + M);
  ps.observation_counts = std::move(counts);
}

// Gives replaced tracks their pixels: first from the receiver's observations, then from
// core::fill_keypoints_from_sift for the rest. The old column is cleared first because its rows
// belong to the old tracks.
void carry_sift_keypoints(const ZuvoReconstruction& receiver, ZuvoReconstruction& w) {
  auto* sift = std::get_if<core::SiftFiles>(&w.point_set.observation_source);
  if (sift) sift->keypoints_xy.reset();

  // (image name, feature index) -> the receiver's pixel; a later observation replaces an earlier one.
  std::unordered_map<std::string, std::unordered_map<std::uint32_t, std::array<float, 2>>> known;
  if (const auto* r_sift = std::get_if<core::SiftFiles>(&receiver.point_set.observation_source);
      r_sift && r_sift->keypoints_xy) {
    const auto& kp = r_sift->keypoints_xy->values;
    const std::size_t n = std::min(r_sift->feature_indexes.size(), receiver.observation_count());
    // Pixels lie as x, y pairs, so observation 3 reads values 6 and 7. The bounds stop the loop at
    // the shortest of the three columns.
    for (std::size_t j = 0; j < n && 2 * j + 1 < kp.size(); ++j) {
      const auto& name = receiver.image_table.images[receiver.point_set.observations[j].image_index].name;
      known[name][r_sift->feature_indexes[j]] = {kp[2 * j], kp[2 * j + 1]};
    }
  }

  const std::size_t M = w.observation_count();
  std::vector<std::optional<std::array<float, 2>>> carried(M);
  // Stays true when there are no observations, which gives a sift source an empty (0, 2) column
  // without calling the fill.
  bool all_known = true;
  for (std::size_t j = 0; j < M; ++j) {
    if (sift && j < sift->feature_indexes.size()) {
      // Matched by name and not by image index, because the clone may order its images
      // differently: feature 17 of an image at index 3 before and 0 now is still found. A renamed
      // image finds nothing.
      const auto& name = w.image_table.images[w.point_set.observations[j].image_index].name;
      if (auto by_name = known.find(name); by_name != known.end())
        if (auto hit = by_name->second.find(sift->feature_indexes[j]); hit != by_name->second.end())
          carried[j] = hit->second;
    }
    all_known = all_known && carried[j].has_value();
  }
  NdArray<float> keypoints;
  // One missing pixel is enough to run the fill over the whole working copy. If it does not
  // succeed, the column stays absent; a partly known column is not stored.
  if (!all_known) {
    const auto fill = core::fill_keypoints_from_sift(w, orvane_progress::Progress::none());
    if (fill.kind != core::KeypointFill::Kind::Filled) return;
    keypoints = std::move(*std::get<core::SiftFiles>(w.point_set.observation_source).keypoints_xy);
  } else {
    keypoints = NdArray<float>::zeros({M, 2});
  }
  // Runs after the fill so that the receiver's pixels win over the filled ones wherever both
  // exist.
  for (std::size_t j = 0; j < M; ++j) {
    if (!carried[j]) continue;
    keypoints.values[2 * j] = (*carried[j])[0];
    keypoints.values[2 * j + 1] = (*carried[j])[1];
  }
  if (auto* s = std::get_if<core::SiftFiles>(&w.point_set.observation_source))
    s->keypoints_xy = std::move(keypoints);
}

ZuvoReconstruction finalize(const ZuvoReconstruction& receiver, ZuvoReconstruction w,
                            const py::dict& keywords, const DeferredChanges& d,
                            std::size_t receiver_point_count, bool tracks_replaced) {
  // The image names come first because the later length checks use their count.
  apply_image_names(w, d);
  apply_camera_indexes(w, d);
  const bool source_keywords = d.feature_source || d.feature_tool_hashes || d.sift_content_hashes ||
                               d.image_file_hashes || d.keypoints_given;
  if (source_keywords) rebuild_observation_source(w, d);
  fit_depth_rows(w);
  apply_patch_bitmaps(w, keywords);
  if (tracks_replaced) rebuild_tracks(w, keywords);
  apply_constraints(w, d, receiver_point_count);
  // Has to come before the derived columns and the keypoint carry, which use these indexes to
  // reach images and points.
  check_track_indexes(w);
  w.rebuild_derived_fields();
  // Given keypoints must not be overwritten, and dropped ones must not come back, so the carry
  // runs for neither.
  if (tracks_replaced && !d.keypoints_given && !d.keypoints_dropped) carry_sift_keypoints(receiver, w);
  // The validators return a sentence on failure, which refuse turns into the ValueError;
  // check_final_columns then covers what they do not.
  if (auto e = w.validate_observation_columns()) refuse(*e);
  if (auto e = w.validate_point_columns()) refuse(*e);
  check_final_columns(w);
  return w;
}

}  // namespace orvane_py::reconstruction::clone
