/*
 * Converts between the flat columns of a zuvo record and the in-memory reconstruction, and wraps
 * both directions with file access. Loading reads the record, settles the workspace directory,
 * brings old records to the current pose convention, checks and builds the reconstruction, then
 * tries to fill in keypoints from the .sift files. Each of those steps needs the ones before it.
 * Saving flattens the reconstruction and writes it, while stamp_save only refreshes the metadata
 * in memory and is meant for use ahead of a save.
 */
#include "orvane_core/reconstruction/conversion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "orvane_archive_io/utf8.hpp"
#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core/camera/zuvo_pose_convention.hpp"
#include "orvane_core/reconstruction/minimal.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_zuvo_format/zuvo_quick_read.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_core::reconstruction {

namespace zf = orvane_zuvo_format;
using camera::intrinsics::CameraIntrinsics;

namespace {

// load writes this version into the metadata of whatever it has read, once any conversion is done.
constexpr std::uint32_t kCurrentVersion = 11;
// Records up to and including this version are converted on load: 4 is converted, 5 is not.
constexpr std::uint32_t kLastColmapConventionVersion = 4;

// Writes a shape as a tuple for messages: {4, 3} gives "(4, 3)" and {5} gives "(5,)", with the
// trailing comma marking a single dimension.
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  if (shape.size() == 1) s += ",";
  return s + ")";
}

// Like the other checks, returns the sentence that describes the problem, or nothing when the
// column fits. The right shape is not enough: the array must also report itself consistent.
template <class T>
std::optional<std::string> check_shape(const char* name, const NdArray<T>& a, std::vector<std::size_t> want) {
  if (a.shape == want && a.consistent()) return std::nullopt;
  return fmt::format("{} has shape {} and must have shape {}", name, shape_text(a.shape), shape_text(want));
}

// Three names for four images give "image_names length (3) must match image count (4)".
std::optional<std::string> check_length(const char* name, std::size_t len, const char* what,
                                        std::size_t count) {
  if (len == count) return std::nullopt;
  return fmt::format("{} length ({}) must match {} ({})", name, len, what, count);
}

// Every length, index, grouping and sum the build relies on, before anything is built.
std::optional<std::string> check_record(const ZuvoData& d) {
  // The metadata counts are the yardstick: columns are measured against them and not against each
  // other.
  const std::size_t I = d.metadata.image_count, P = d.metadata.point_count, M = d.metadata.observation_count;
  const std::size_t C = d.cameras.size();
  std::optional<std::string> e;
  // Here and below, the check is assigned and tested in one expression, so the first failure is
  // the one reported.
  if ((e = check_length("image_names", d.image_names.size(), "image count", I))) return e;
  if ((e = check_length("camera_indexes", d.camera_indexes.size(), "image count", I))) return e;
  if ((e = check_shape("quaternions_wxyz", d.quaternions_wxyz, {I, 4}))) return e;
  if ((e = check_shape("translations_xyz", d.translations_xyz, {I, 3}))) return e;
  if ((e = check_shape("positions_xyzw", d.positions_xyzw, {P, 4}))) return e;
  if ((e = check_shape("colors_rgb", d.colors_rgb, {P, 3}))) return e;
  if ((e = check_length("reprojection_errors", d.reprojection_errors.size(), "point count", P))) return e;
  // Optional columns are checked only when present, since their absence is valid.
  if (d.normals_xyz && (e = check_shape("normals_xyz", *d.normals_xyz, {P, 3}))) return e;
  if (d.normal_confidence &&
      (e = check_length("normal_confidence", d.normal_confidence->size(), "point count", P)))
    return e;
  if (d.patch_u_halfvec_xyz && (e = check_shape("patch_u_halfvec_xyz", *d.patch_u_halfvec_xyz, {P, 3})))
    return e;
  if (d.patch_v_halfvec_xyz && (e = check_shape("patch_v_halfvec_xyz", *d.patch_v_halfvec_xyz, {P, 3})))
    return e;
  // The side R is free, but the bitmaps must be square with four channels. The number of
  // dimensions is tested first because the other tests index into the shape.
  if (const auto& b = d.patch_bitmaps_y_x_rgba) {
    if (b->shape.size() != 4 || b->shape[0] != P || b->shape[1] != b->shape[2] || b->shape[3] != 4 ||
        !b->consistent())
      return fmt::format("patch_bitmaps_y_x_rgba has shape {} and must have shape ({}, R, R, 4)",
                         shape_text(b->shape), P);
  }
  if (const auto& t = d.thumbnails_y_x_rgb)
    if ((e = check_shape("thumbnails_y_x_rgb", *t, {I, THUMBNAIL_SIZE, THUMBNAIL_SIZE, 3}))) return e;
  if ((e = check_length("observation_counts", d.observation_counts.size(), "point count", P))) return e;
  if ((e = check_length("image_indexes", d.image_indexes.size(), "observation count", M))) return e;
  if ((e = check_length("point_indexes", d.point_indexes.size(), "observation count", M))) return e;
  // One or two constraint columns would silently lose the others.
  const bool c0 = d.point_constraints.has_value(), c1 = d.constraint_distances.has_value(),
             c2 = d.constraint_reference_images.has_value();
  // from_zuvo_data takes the presence of point_constraints to mean that all three exist, and
  // dereferences the other two without asking.
  if ((c0 || c1 || c2) && !(c0 && c1 && c2)) {
    const char* missing = !c0   ? "point_constraints"
                          : !c1 ? "constraint_distances"
                                : "constraint_reference_images";
    return fmt::format("point constraint column '{}' is missing; the constraint columns come together",
                       missing);
  }
  // Summed in 64 bits, so that large 32-bit counts cannot wrap round to a matching total. This
  // must pass before the walk below, which steps through the rows by these counts.
  std::uint64_t sum = 0;
  for (std::uint32_t c : d.observation_counts) sum += c;
  if (sum != M) return fmt::format("observation counts sum to {}, and the observation count is {}", sum, M);
  for (std::size_t i = 0; i < I; ++i)
    if (d.camera_indexes[i] >= C)
      return fmt::format("image {} names camera {}, past the {} cameras", i, d.camera_indexes[i], C);
  // Observations must lie grouped by point, in point order. Counts {2, 1} call for point indexes
  // {0, 0, 1}; with {0, 1, 0}, row 1 is refused because it names point 1 among those of point 0.
  // The row stays below M because the counts were shown to sum to M.
  std::size_t row = 0;
  for (std::size_t p = 0; p < P; ++p) {
    for (std::uint32_t k = 0; k < d.observation_counts[p]; ++k, ++row) {
      if (d.image_indexes[row] >= I)
        return fmt::format("observation {} names image {}, past the {} images", row, d.image_indexes[row], I);
      if (d.point_indexes[row] != p)
        return fmt::format("observation {} names point {} and lies among the observations of point {}", row,
                           d.point_indexes[row], p);
    }
  }
  const std::size_t B = d.depth_statistics.num_histogram_buckets;
  // The build cuts this table into one run of B values per image, so both dimensions have to be
  // exact.
  if ((e = check_shape("observed_depth_histogram_counts", d.observed_depth_histogram_counts, {I, B})))
    return e;
  // An empty list is accepted, and the build then gives each image a default entry.
  if (!d.depth_statistics.images.empty() &&
      (e = check_length("depth_statistics images", d.depth_statistics.images.size(), "image count", I)))
    return e;
  if (const auto& r = d.rig_frame_data) {
    if ((e = check_length("image_frame_indexes", r->image_frame_indexes.size(), "image count", I))) return e;
    if ((e = check_length("image_sensor_indexes", r->image_sensor_indexes.size(), "image count", I)))
      return e;
  }
  return std::nullopt;
}

ZuvoError invalid(std::string sentence) { return ZuvoError::invalid_format(std::move(sentence)); }

}  // namespace

// Takes the record by value and moves its large columns into the result. Nothing is indexed until
// check_record has passed, because the loops below do no bounds checks of their own. A failure
// further down drops the half-built reconstruction and returns only the error.
std::expected<ZuvoReconstruction, ZuvoError> from_zuvo_data(ZuvoData data) {
  if (auto e = check_record(data)) return std::unexpected(invalid(*e));
  // Copied out here because the metadata is moved into the result further down.
  const std::size_t I = data.metadata.image_count, P = data.metadata.point_count,
                    M = data.metadata.observation_count;
  // Any source name other than the embedded one is handled as .sift files.
  const bool embedded = data.metadata.feature_source == zf::kEmbeddedPatches;

  ZuvoReconstruction r;
  auto& images = r.image_table.images;
  images.resize(I);
  for (std::size_t i = 0; i < I; ++i) {
    // The arrays are flat with one row after another, so image i starts at 4·i here and at 3·i in
    // the translations.
    const double* q = &data.quaternions_wxyz.values[4 * i];
    const double* t = &data.translations_xyz.values[3 * i];
    images[i].name = std::move(data.image_names[i]);
    images[i].quaternion_wxyz = unit_quaternion_preserving(q[0], q[1], q[2], q[3]);
    images[i].translation_xyz = {t[0], t[1], t[2]};
    images[i].camera_index = data.camera_indexes[i];
  }
  auto& ps = r.point_set;
  ps.points.resize(P);
  for (std::size_t j = 0; j < P; ++j) {
    const double* p = &data.positions_xyzw.values[4 * j];
    Point3D& pt = ps.points[j];
    const double w = p[3];
    // Finite points are stored with w exactly 1: (2, 4, 6, 2) becomes (1, 2, 3, 1).
    if (w != 0.0) {
      pt.position_xyzw = {p[0] / w, p[1] / w, p[2] / w, 1.0};
    } else {
      // With w = 0 only the direction means anything, so it is scaled to unit length: (3, 0, 4, 0)
      // becomes (0.6, 0, 0.8, 0).
      const double n2 = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
      if (n2 > 0.0) {
        const double n = std::sqrt(n2);
        pt.position_xyzw = {p[0] / n, p[1] / n, p[2] / n, 0.0};
      } else {
        // A vector of zero length has no direction to scale, and dividing by its length would give
        // NaN, so it is kept as it came. A NaN length also ends up here, since it fails the
        // comparison above.
        pt.position_xyzw = {p[0], p[1], p[2], 0.0};
      }
    }
    if (data.normals_xyz) {
      const float* nrm = &data.normals_xyz->values[3 * j];
      pt.normal = {nrm[0], nrm[1], nrm[2]};
    }
    const std::uint8_t* c = &data.colors_rgb.values[3 * j];
    pt.color_rgb = {c[0], c[1], c[2]};
    pt.error = data.reprojection_errors[j];
  }
  ps.observations.resize(M);
  // The order of the record is kept, and with it the grouping by point that check_record has
  // confirmed.
  for (std::size_t k = 0; k < M; ++k) ps.observations[k] = {data.image_indexes[k], data.point_indexes[k]};

  if (!embedded) {
    // These three columns are optional in the record but required for this source, so each is
    // tested before it is dereferenced.
    if (!data.feature_indexes) return std::unexpected(invalid("sift_files file missing feature_indexes"));
    if (!data.feature_tool_hashes)
      return std::unexpected(invalid("sift_files file missing feature_tool_hashes"));
    if (!data.sift_content_hashes)
      return std::unexpected(invalid("sift_files file missing sift_content_hashes"));
    // The keypoints are passed on as an optional and may be absent here; load then tries to fill
    // them through fill_keypoints_from_sift.
    ps.observation_source = SiftFiles{std::move(*data.feature_indexes), std::move(*data.feature_tool_hashes),
                                      std::move(*data.sift_content_hashes), std::move(data.keypoints_xy)};
  } else {
    // Embedded patches have no .sift file to take positions from later, so the keypoints must
    // already be in the record.
    if (!data.keypoints_xy) return std::unexpected(invalid("embedded_patches file missing keypoints_xy"));
    if (!data.image_file_hashes)
      return std::unexpected(invalid("embedded_patches file missing image_file_hashes"));
    ps.observation_source =
        EmbeddedPatches{std::move(*data.image_file_hashes), std::move(*data.keypoints_xy)};
  }
  ps.observation_counts = std::move(data.observation_counts);

  const std::size_t B = data.depth_statistics.num_histogram_buckets;
  auto& hist = r.image_table.observed_depth_histogram_counts;
  hist.resize(I);
  // Image i gets the values from i·B up to (i + 1)·B: with four buckets, image 2 takes entries 8
  // to 11.
  for (std::size_t i = 0; i < I; ++i)
    hist[i].assign(
        data.observed_depth_histogram_counts.values.begin() + static_cast<std::ptrdiff_t>(i * B),
        data.observed_depth_histogram_counts.values.begin() + static_cast<std::ptrdiff_t>((i + 1) * B));

  auto& cameras = r.image_table.cameras;
  cameras.reserve(data.cameras.size());
  // The cameras keep their order, because each image refers to its camera by position. One that
  // cannot be converted fails the whole build.
  for (const auto& zc : data.cameras) {
    auto cam = CameraIntrinsics::try_from(zc);
    if (!cam)
      return std::unexpected(invalid(fmt::format("invalid camera intrinsics: {}", cam.error().message())));
    cameras.push_back(std::move(*cam));
  }

  // A record without a directory leaves an empty path, which fill_keypoints_from_sift reads as
  // having no workspace.
  r.workspace_dir = data.workspace_dir.value_or(std::filesystem::path{});
  r.metadata = std::move(data.metadata);
  r.content_hash = std::move(data.content_hash);
  r.image_table.depth_statistics = std::move(data.depth_statistics);
  // Afterwards there is one entry per image, whether or not the record had any.
  if (r.image_table.depth_statistics.images.empty()) r.image_table.depth_statistics.images.resize(I);
  r.image_table.rig_frame_data = std::move(data.rig_frame_data);
  // Held through a shared pointer to const data, so copying the pointer does not copy the pixels.
  if (data.thumbnails_y_x_rgb)
    r.image_table.thumbnails_y_x_rgb =
        std::make_shared<const NdArray<std::uint8_t>>(std::move(*data.thumbnails_y_x_rgb));
  ps.normal_confidence = std::move(data.normal_confidence);
  if (data.point_constraints)
    ps.constraints =
        PointConstraintColumns{std::move(*data.point_constraints), std::move(*data.constraint_distances),
                               std::move(*data.constraint_reference_images)};
  ps.observation_confidence = std::move(data.observation_confidence);
  ps.patch_u_halfvec_xyz = std::move(data.patch_u_halfvec_xyz);
  ps.patch_v_halfvec_xyz = std::move(data.patch_v_halfvec_xyz);
  if (data.patch_bitmaps_y_x_rgba)
    ps.patch_bitmaps_y_x_rgba =
        std::make_shared<const NdArray<std::uint8_t>>(std::move(*data.patch_bitmaps_y_x_rgba));
  // Kept as a flag because the normals now live inside the points, where an absent normal could
  // not be told from a default one. to_zuvo_data reads it to decide whether to write the column.
  ps.has_normals = data.normals_xyz.has_value();
  ps.omit_patch_bitmaps = false;
  // Has to follow the column assignments. No line above sets max_feature_index or
  // infinity_point_count, which other functions here read.
  r.rebuild_derived_fields();

  // These run on the finished object, and their sentences become the same kind of error as those
  // of check_record.
  if (auto e = r.validate_observation_columns()) return std::unexpected(invalid(*e));
  if (auto e = r.validate_point_columns()) return std::unexpected(invalid(*e));
  return r;
}

// A read, workspace or build error ends the load. Trouble with the keypoints does not: the
// reconstruction is then returned without them.
std::expected<ZuvoReconstruction, ZuvoError> load(const std::filesystem::path& path,
                                                  const orvane_progress::Progress& progress) {
  std::expected<ZuvoData, ZuvoError> data;
  {
    // The braces end the life of each phase handle before the next phase begins.
    auto phase = progress.phase("read");
    data = zf::read_zuvo(path);
    if (!data) return std::unexpected(std::move(data.error()));
    phase.note("{} points, {} images", data->metadata.point_count, data->metadata.image_count);
  }
  std::filesystem::path workspace;
  // A directory supplied with the record wins; otherwise it is worked out from the path and the
  // metadata. It is kept in a local because the record is moved away before the path is needed
  // again.
  if (data->workspace_dir) {
    workspace = *data->workspace_dir;
  } else {
    auto resolved = zf::resolve_workspace_dir(path, data->metadata);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    workspace = *resolved;
  }
  {
    auto phase = progress.phase("convert convention");
    // Must be tested before the version is overwritten below, since afterwards no record would
    // look old.
    if (data->metadata.version <= kLastColmapConventionVersion) {
      phase.note("from version {}", data->metadata.version);
      camera::zuvo_data_colmap_to_canonical(*data);
    } else {
      // Nothing was converted, so the phase is withdrawn instead of being reported as done.
      std::move(phase).cancel();
    }
    // Set for converted and recent records alike: from here on the data follows the current
    // convention, whichever version it was read as.
    data->metadata.version = kCurrentVersion;
  }
  std::expected<ZuvoReconstruction, ZuvoError> built;
  {
    auto phase = progress.phase("derive");
    // Read now because the next line moves the record away.
    const std::uint32_t m = data->metadata.observation_count;
    built = from_zuvo_data(std::move(*data));
    if (!built) return std::unexpected(std::move(built.error()));
    phase.note("{} observations", m);
  }
  // Replaces the path taken from the record, which may be empty. It has to be in place before the
  // keypoint step, which looks for the .sift files under it.
  built->workspace_dir = workspace;
  {
    auto phase = progress.phase("keypoints");
    const KeypointFill fill = fill_keypoints_from_sift(*built, phase.child());
    switch (fill.kind) {
      case KeypointFill::Kind::Filled:
        break;
      case KeypointFill::Kind::NotFilled:
        phase.note("not filled: {}", fill.reason);
        break;
      // Covers the outcomes with nothing to report: no .sift source, keypoints already present, or
      // a cancelled fill. Even after a cancelled fill the load itself succeeds.
      default:
        std::move(phase).cancel();
        break;
    }
  }
  return built;
}

// Fills the keypoints all or nothing: they are gathered in locals and assigned in the last step,
// so every earlier return leaves the reconstruction as it was. The result says why nothing was
// filled and, for a file problem, at which image.
KeypointFill fill_keypoints_from_sift(ZuvoReconstruction& r, const orvane_progress::Progress& progress) {
  auto* sift = std::get_if<SiftFiles>(&r.point_set.observation_source);
  if (sift == nullptr) return {KeypointFill::Kind::NotSiftFiles, {}, 0};
  if (sift->keypoints_xy) return {KeypointFill::Kind::AlreadyInline, {}, 0};
  const std::size_t I = r.image_count();
  // Only images with observations need their .sift file. Observations in images 3, 0 and 3 give
  // the list {0, 3}, and a file missing for any other image does no harm.
  std::vector<bool> needed_mask(I, false);
  for (const auto& o : r.point_set.observations) needed_mask[o.image_index] = true;
  std::vector<std::uint32_t> needed;
  for (std::uint32_t i = 0; i < I; ++i)
    if (needed_mask[i]) needed.push_back(i);
  auto not_filled = [](std::string reason, std::uint32_t image) {
    return KeypointFill{KeypointFill::Kind::NotFilled, std::move(reason), image};
  };
  // Without observations no file is needed, so an empty workspace path is then no obstacle.
  if (!needed.empty() && r.workspace_dir.empty())
    return not_filled("the reconstruction has no workspace directory to find .sift files in", needed.front());
  std::vector<std::vector<orvane_sift_format::Position>> positions(I);
  for (std::size_t k = 0; k < needed.size(); ++k) {
    const std::uint32_t i = needed[k];
    // Polled once per image, before its file is opened, so a stop takes effect between files.
    if (progress.is_cancelled()) return {KeypointFill::Kind::Cancelled, {}, 0};
    const auto path = r.sift_path_for_image(i);
    if (!path)
      return not_filled(fmt::format("image name '{}' leads out of the workspace, so it has no .sift file",
                                    r.image_table.images[i].name),
                        i);
    const std::string shown = orvane_archive_io::lossy_utf8(path->native());
    // With an error code the check does not throw: a path that cannot be examined yields false and
    // is reported as missing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*path, ec))
      return not_filled(fmt::format("{}: no such file", shown), i);
    auto records = orvane_sift_format::read_sift_metadata(*path);
    if (!records) return not_filled(fmt::format("{}: {}", shown, records.error().message()), i);
    const auto digest = decode_xxh128_hex(records->content_hash.content_xxh128);
    // The stored feature indexes mean something only for the very file they were made from, so a
    // differing hash ends the fill. A hash that cannot be decoded, or an image with no recorded
    // hash, counts as differing; the bounds test has to come before the lookup.
    if (!digest || i >= sift->sift_content_hashes.size() || *digest != sift->sift_content_hashes[i])
      return not_filled(
          fmt::format("{}: its content hash differs from the one the reconstruction records", shown), i);
    // Reads only as many positions as the observations use: a highest index of 41 needs the first
    // 42. The value is widened before the addition, so that with a 64-bit size_t the largest
    // 32-bit index does not wrap to zero.
    const std::size_t n = std::size_t{r.point_set.max_feature_index[i]} + 1;
    auto read = orvane_sift_format::read_sift_positions(*path, n);
    if (!read) return not_filled(fmt::format("{}: {}", shown, read.error().message()), i);
    // A short file is refused here, because the lookup below indexes the positions without a
    // bounds check.
    if (read->size() < n)
      return not_filled(fmt::format("{}: it has {} features, and the observations index feature {}", shown,
                                    read->size(), n - 1),
                        i);
    positions[i] = std::move(*read);
    progress.count(k + 1, needed.size(), "image");
  }
  const std::size_t M = r.observation_count();
  auto keypoints = NdArray<float>::zeros({M, 2});
  // Bounded by the shorter of the two columns; a row past it would keep its zeros.
  const std::size_t rows = std::min(M, sift->feature_indexes.size());
  for (std::size_t row = 0; row < rows; ++row) {
    // Two steps: the observation's image picks the list of positions and its feature index picks
    // the entry. The index is in range because each list reaches that image's max_feature_index.
    const auto& pos = positions[r.point_set.observations[row].image_index][sift->feature_indexes[row]];
    keypoints.values[2 * row] = pos[0];
    keypoints.values[2 * row + 1] = pos[1];
  }
  sift->keypoints_xy = std::move(keypoints);
  return {KeypointFill::Kind::Filled, {}, 0};
}

// Copies everything and leaves the reconstruction untouched, so the pixel arrays exist twice while
// the record lives.
ZuvoData to_zuvo_data(const ZuvoReconstruction& r) {
  ZuvoData d;
  const auto& it = r.image_table;
  const auto& ps = r.point_set;
  const std::size_t I = r.image_count(), P = r.point_count(), M = r.observation_count();
  d.metadata = r.metadata;
  // Taken from the columns actually held and not from the old metadata, so the name agrees with
  // the columns written below. from_zuvo_data chooses its branch by this name.
  d.metadata.feature_source = std::string(feature_source_name(ps.observation_source));
  d.metadata.image_count = static_cast<std::uint32_t>(I);
  d.metadata.point_count = static_cast<std::uint32_t>(P);
  d.metadata.infinity_point_count = static_cast<std::uint32_t>(ps.infinity_point_count);
  d.metadata.observation_count = static_cast<std::uint32_t>(M);
  // The counts the columns fix, so that a plain save never records stale ones.
  d.metadata.camera_count = static_cast<std::uint32_t>(it.cameras.size());
  // Without rig data, these three counts stay as they were copied from the metadata.
  if (it.rig_frame_data) {
    d.metadata.rig_count = it.rig_frame_data->rigs_metadata.rig_count;
    d.metadata.sensor_count = it.rig_frame_data->rigs_metadata.sensor_count;
    d.metadata.frame_count = static_cast<std::uint32_t>(it.rig_frame_data->rig_indexes.size());
  }
  d.content_hash = r.content_hash;
  for (const auto& c : it.cameras) d.cameras.push_back(camera::intrinsics::registry::zuvo_camera_from(c));
  d.image_names.reserve(I);
  d.quaternions_wxyz = NdArray<double>::zeros({I, 4});
  d.translations_xyz = NdArray<double>::zeros({I, 3});
  for (std::size_t i = 0; i < I; ++i) {
    const auto& im = it.images[i];
    d.image_names.push_back(im.name);
    d.camera_indexes.push_back(im.camera_index);
    std::copy(im.quaternion_wxyz.begin(), im.quaternion_wxyz.end(),
              d.quaternions_wxyz.values.begin() + 4 * i);
    std::copy(im.translation_xyz.begin(), im.translation_xyz.end(),
              d.translations_xyz.values.begin() + 3 * i);
  }
  d.rig_frame_data = it.rig_frame_data;
  if (it.thumbnails_y_x_rgb) d.thumbnails_y_x_rgb = *it.thumbnails_y_x_rgb;
  d.depth_statistics = it.depth_statistics;
  const std::size_t B = it.depth_statistics.num_histogram_buckets;
  d.observed_depth_histogram_counts = NdArray<std::uint32_t>::zeros({I, B});
  // Rows are fitted to B buckets: with four, {7, 2} is written as 7, 2, 0, 0, and a longer row is
  // cut. An image without a row keeps its zeros.
  for (std::size_t i = 0; i < I && i < it.observed_depth_histogram_counts.size(); ++i) {
    const auto& row = it.observed_depth_histogram_counts[i];
    std::copy_n(row.begin(), std::min(row.size(), B),
                d.observed_depth_histogram_counts.values.begin() + i * B);
  }
  d.positions_xyzw = NdArray<double>::zeros({P, 4});
  d.colors_rgb = NdArray<std::uint8_t>::zeros({P, 3});
  d.reprojection_errors.reserve(P);
  if (ps.has_normals) d.normals_xyz = NdArray<float>::zeros({P, 3});
  for (std::size_t p = 0; p < P; ++p) {
    const auto& pt = ps.points[p];
    // Written as held in memory, so a point read as (2, 4, 6, 2) and not changed since goes out as
    // (1, 2, 3, 1).
    std::copy(pt.position_xyzw.begin(), pt.position_xyzw.end(), d.positions_xyzw.values.begin() + 4 * p);
    std::copy(pt.color_rgb.begin(), pt.color_rgb.end(), d.colors_rgb.values.begin() + 3 * p);
    d.reprojection_errors.push_back(pt.error);
    // Guarded by the same flag that created the column above, so the optional is set whenever it
    // is dereferenced.
    if (ps.has_normals) std::copy(pt.normal.begin(), pt.normal.end(), d.normals_xyz->values.begin() + 3 * p);
  }
  d.normal_confidence = ps.normal_confidence;
  if (ps.constraints) {
    d.point_constraints = ps.constraints->point_constraints;
    d.constraint_distances = ps.constraints->constraint_distances;
    d.constraint_reference_images = ps.constraints->constraint_reference_images;
  }
  d.patch_u_halfvec_xyz = ps.patch_u_halfvec_xyz;
  d.patch_v_halfvec_xyz = ps.patch_v_halfvec_xyz;
  // The flag keeps the bitmaps out of the record while the reconstruction goes on holding them.
  if (ps.patch_bitmaps_y_x_rgba && !ps.omit_patch_bitmaps)
    d.patch_bitmaps_y_x_rgba = *ps.patch_bitmaps_y_x_rgba;
  d.image_indexes.reserve(M);
  d.point_indexes.reserve(M);
  // Written in the order held, which has to be grouped by point for check_record to accept the
  // record again.
  for (const auto& o : ps.observations) {
    d.image_indexes.push_back(o.image_index);
    d.point_indexes.push_back(o.point_index);
  }
  d.observation_counts = ps.observation_counts;
  d.observation_confidence = ps.observation_confidence;
  if (const auto* s = std::get_if<SiftFiles>(&ps.observation_source)) {
    d.feature_indexes = s->feature_indexes;
    d.feature_tool_hashes = s->feature_tool_hashes;
    d.sift_content_hashes = s->sift_content_hashes;
    d.keypoints_xy = s->keypoints_xy;
  } else {
    // Just two sources are handled: std::get would throw for a third kind.
    const auto& e = std::get<EmbeddedPatches>(ps.observation_source);
    d.keypoints_xy = e.keypoints_xy;
    d.image_file_hashes = e.image_file_hashes;
  }
  d.workspace_dir = r.workspace_dir;
  return d;
}

// Returns the timestamp from the local record that went to the writer. The reconstruction is
// const, so its own metadata is not updated.
std::expected<std::string, ZuvoError> save(const ZuvoReconstruction& r, const std::filesystem::path& path) {
  ZuvoData data = to_zuvo_data(r);
  auto written = zf::write_zuvo(path, data);
  if (!written) return std::unexpected(std::move(written.error()));
  return data.metadata.timestamp;
}

// Changes only the metadata in memory and writes nothing; the target path serves to measure the
// workspace path.
void stamp_save(ZuvoReconstruction& r, const std::filesystem::path& target, const SaveStamp& stamp) {
  auto& m = r.metadata;
  m.operation = stamp.operation;
  m.tool = stamp.tool;
  m.tool_version = stamp.tool_version;
  // to_zuvo_data sets these counts again in its own copy; setting them here keeps the in-memory
  // metadata right as well.
  m.image_count = static_cast<std::uint32_t>(r.image_count());
  m.point_count = static_cast<std::uint32_t>(r.point_count());
  m.observation_count = static_cast<std::uint32_t>(r.observation_count());
  m.camera_count = static_cast<std::uint32_t>(r.image_table.cameras.size());
  // A path given in the stamp wins over a measured one. When neither is available, the earlier
  // relative path stays.
  if (stamp.workspace_path) {
    set_workspace_relative_path(r, *stamp.workspace_path);
  } else if (auto measured = measured_workspace_path(r, target)) {
    m.workspace.relative_path = *measured;
  }
  // A directory name need not be valid UTF-8, so this text can differ from the real path, which
  // workspace_dir still holds.
  m.workspace.absolute_path = orvane_archive_io::lossy_utf8(r.workspace_dir.native());
}

}  // namespace orvane_core::reconstruction
