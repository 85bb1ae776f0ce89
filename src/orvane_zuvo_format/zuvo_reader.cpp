/*
 * Loads a whole archive into one ZuvoData, or returns the first problem met. read_zuvo reads the
 * top-level metadata first and holds the cameras and each section document against its counts,
 * because those counts then name and size the array entries. The large arrays are registered with
 * one EntryPrefetch, decoded together, and taken from it by the section readers in a fixed order,
 * images before tracks because keypoints are checked through the images' cameras. Only when every
 * section has been read are the parts moved into the result and their indexes checked against each
 * other.
 */
#include "orvane_zuvo_format/zuvo_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/entry_prefetch.hpp"
#include "orvane_archive_io/json_value.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_zuvo_format/zuvo_checks.hpp"
#include "orvane_zuvo_format/zuvo_layout.hpp"
#include "orvane_zuvo_format/zuvo_quick_read.hpp"
#include "orvane_zuvo_format/zuvo_read_common.hpp"
#include "orvane_zuvo_format/zuvo_text.hpp"
#include "orvane_zuvo_format/zuvo_write_checks.hpp"

namespace orvane_zuvo_format {
namespace {

namespace rc = read_common;
using orvane_archive_io::EntryPrefetch;
using orvane_archive_io::JsonValue;
using orvane_archive_io::ZipReader;

// Errors travel as values: a step that fails moves its error straight up, so no caller ever sees a
// partly filled section.
template <class T>
using Result = std::expected<T, ZuvoError>;

// Turns an error of the archive layer into the one type this reader returns, so that callers
// handle a single kind of error.
ZuvoError archive_error(orvane_archive_io::ArchiveIoError e) { return ZuvoError::from_archive(std::move(e)); }

// T picks the typed parse. A failure to read the entry and a failure to parse it both come back as
// an archive error.
template <class T>
Result<T> read_json(const ZipReader& zip, std::string_view name) {
  auto value = orvane_archive_io::read_json_entry<T>(zip, name);
  if (!value) return std::unexpected(archive_error(std::move(value.error())));
  return std::move(*value);
}

// A section document, kept to the keys the reader consults.
Result<JsonValue> read_section_document(const ZipReader& zip, std::string_view name) {
  // Reading and parsing fail in the same way for the caller. The counts inside the document are
  // not looked at here; read_zuvo compares them.
  auto payload = orvane_archive_io::read_zst_entry(zip, name);
  if (!payload) return std::unexpected(archive_error(std::move(payload.error())));
  auto doc = rc::parse_section_document(*payload);
  if (!doc) return std::unexpected(archive_error(std::move(doc.error())));
  return std::move(*doc);
}

// Arrays come from `entries`, which decoded the registered ones together ahead of time and reads any
// other one when asked, with the same result either way.
template <class T>
Result<std::vector<T>> read_vector(EntryPrefetch& arrays, const std::string& name, std::uint64_t count) {
  // `count` is in elements, not bytes. Callers build later shapes and loops on it, so a column of
  // another length has to fail here.
  auto values = arrays.take<T>(name, count);
  if (!values) return std::unexpected(archive_error(std::move(values.error())));
  return std::move(*values);
}

// `count` is the number of digests, not of bytes.
Result<std::vector<DigestBytes>> read_digests(EntryPrefetch& arrays, const std::string& name, std::uint64_t count) {
  auto values = arrays.take_hashes(name, count);
  if (!values) return std::unexpected(archive_error(std::move(values.error())));
  return std::move(*values);
}

// Gives read values their shape; a guard only, since the byte length was already checked.
template <class T>
Result<NdArray<T>> shaped(std::vector<T> values, const std::vector<std::uint64_t>& dims, std::string_view prefix) {
  // The 64-bit dimensions become size_t here. read_shaped has already made sure that their product
  // can be addressed.
  NdArray<T> array(std::vector<std::size_t>(dims.begin(), dims.end()), std::move(values));
  if (!array.consistent()) {
    // `prefix` says which array is meant, as in "colors reshape: ", since the sizes alone would
    // not tell.
    return std::unexpected(ZuvoError::shape_mismatch(fmt::format("{}cannot reshape array of size {} into shape {}", prefix,
                                                                 array.values.size(), format_shape(array.shape))));
  }
  return array;
}

// Reads an array of the given shape; the element count is formed with overflow checks so that a
// crafted dimension can neither wrap around nor ask for more than can be addressed.
template <class T>
Result<NdArray<T>> read_shaped(EntryPrefetch& arrays, const std::string& name, const std::vector<std::uint64_t>& dims,
                               std::string_view prefix) {
  // Without the check a bitmap resolution of 2^32 would square to 2^64, wrap to 0 and make an
  // empty array look right. The refusal comes before the entry is read.
  auto count = rc::checked_element_count(dims, sizeof(T));
  if (!count) return std::unexpected(ZuvoError::shape_mismatch(rc::too_large_sentence(name, dims)));
  auto values = read_vector<T>(arrays, name, *count);
  if (!values) return std::unexpected(std::move(values.error()));
  return shaped(std::move(*values), dims, prefix);
}

// Row i of each per-image column belongs to image i. The hash columns depend on the feature
// source: either the tool and sift hashes are set, or image_file_hashes is, never both.
struct ImagesSection {
  std::vector<std::string> image_names;
  std::vector<std::uint32_t> camera_indexes;
  NdArray<double> quaternions_wxyz;
  NdArray<double> translations_xyz;
  std::optional<std::vector<DigestBytes>> feature_tool_hashes;
  std::optional<std::vector<DigestBytes>> sift_content_hashes;
  std::optional<std::vector<DigestBytes>> image_file_hashes;
  std::optional<NdArray<std::uint8_t>> thumbnails_y_x_rgb;
  // Kept with the images because it is per image, although newer files store it under derived/.
  DepthStatistics depth_statistics;
  NdArray<std::uint32_t> observed_depth_histogram_counts;
};

// Row i of each column belongs to point i. Positions have four values per point whatever the
// file's version. An optional column is unset when the file does not declare it, which differs
// from a declared column of a file without points: that one is present and empty.
struct PointsSection {
  NdArray<double> positions_xyzw;
  NdArray<std::uint8_t> colors_rgb;
  std::vector<float> reprojection_errors;
  std::optional<NdArray<float>> normals_xyz;
  std::optional<std::vector<std::uint8_t>> normal_confidence;
  std::optional<std::vector<std::uint8_t>> point_constraints;
  std::optional<std::vector<double>> constraint_distances;
  std::optional<std::vector<std::uint32_t>> constraint_reference_images;
  std::optional<NdArray<float>> patch_u_halfvec_xyz;
  std::optional<NdArray<float>> patch_v_halfvec_xyz;
  std::optional<NdArray<std::uint8_t>> patch_bitmaps_y_x_rgba;
};

// Columns have one row per observation, except observation_counts, which has one per point.
// feature_indexes is unset for embedded patches, which have keypoints instead.
struct TracksSection {
  std::vector<std::uint32_t> image_indexes;
  std::optional<std::vector<std::uint32_t>> feature_indexes;
  std::optional<NdArray<float>> keypoints_xy;
  std::optional<std::vector<std::uint8_t>> observation_confidence;
  std::vector<std::uint32_t> point_indexes;
  std::vector<std::uint32_t> observation_counts;
};

// Entry names are built from the counts as well as the kind of column, so `n` decides both which
// entry is looked up and how long it must be.
Result<ImagesSection> read_images_section(EntryPrefetch& arrays, const ZuvoMetadata& metadata,
                                          const JsonValue& images_doc) {
  const ZipReader& zip = arrays.zip();
  const std::uint64_t n = metadata.image_count;
  ImagesSection s;

  auto names = read_json<std::vector<std::string>>(zip, entries::kImagesNames);
  if (!names) return std::unexpected(std::move(names.error()));
  // The names are a JSON list with a length of its own, so it is compared by hand; the binary
  // columns below are held to `n` while being read.
  if (names->size() != n) {
    return std::unexpected(ZuvoError::shape_mismatch(rc::image_names_count_sentence(names->size(), n)));
  }
  s.image_names = std::move(*names);

  auto camera_indexes = read_vector<std::uint32_t>(arrays, entries::images_camera_indexes(n), n);
  if (!camera_indexes) return std::unexpected(std::move(camera_indexes.error()));
  s.camera_indexes = std::move(*camera_indexes);
  auto quaternions = read_shaped<double>(arrays, entries::images_quaternions_wxyz(n), {n, 4}, "quaternions reshape: ");
  if (!quaternions) return std::unexpected(std::move(quaternions.error()));
  s.quaternions_wxyz = std::move(*quaternions);
  auto translations = read_shaped<double>(arrays, entries::images_translations_xyz(n), {n, 3}, "translations reshape: ");
  if (!translations) return std::unexpected(std::move(translations.error()));
  s.translations_xyz = std::move(*translations);

  // The feature source decides which hash columns a file has, and both sift columns are required
  // together.
  if (metadata.feature_source == kSiftFiles) {
    auto tool = read_digests(arrays, entries::images_feature_tool_hashes(n), n);
    if (!tool) return std::unexpected(std::move(tool.error()));
    auto sift = read_digests(arrays, entries::images_sift_content_hashes(n), n);
    if (!sift) return std::unexpected(std::move(sift.error()));
    s.feature_tool_hashes = std::move(*tool);
    s.sift_content_hashes = std::move(*sift);
  } else if (metadata.feature_source == kEmbeddedPatches) {
    auto files = read_digests(arrays, entries::images_image_file_hashes(n), n);
    if (!files) return std::unexpected(std::move(files.error()));
    s.image_file_hashes = std::move(*files);
  } else {
    // Refusing other sources here lets read_tracks_section treat whatever is not embedded patches
    // as sift files.
    return std::unexpected(ZuvoError::invalid_format(rc::unknown_feature_source_sentence(metadata.feature_source)));
  }

  if (rc::thumbnails_expected(images_doc)) {
    // A document without the flag promises thumbnails, so their absence is then an error; only an
    // explicit false leaves the column unset.
    auto thumbnails = read_shaped<std::uint8_t>(arrays, entries::images_thumbnails_y_x_rgb(n),
                                                {n, kThumbnailSide, kThumbnailSide, 3}, "thumbnails reshape: ");
    if (!thumbnails) return std::unexpected(std::move(thumbnails.error()));
    s.thumbnails_y_x_rgb = std::move(*thumbnails);
  }

  // Depth statistics moved from images/ to derived/ in a later version. The same flag picks the
  // statistics here and the histogram below, so both come from one place.
  const bool older = metadata.version < kFirstDerivedSectionVersion;
  auto stats = read_json<DepthStatistics>(zip, older ? entries::kImagesDepthStatistics : entries::kDerivedDepthStatistics);
  if (!stats) return std::unexpected(std::move(stats.error()));
  // Taken out before `stats` is moved away, because it names and shapes the histogram: 3 images
  // with 2 buckets make 6 counts. It comes from the file, and read_shaped checks the product.
  const std::uint64_t b = stats->num_histogram_buckets;
  s.depth_statistics = std::move(*stats);
  auto histogram = read_shaped<std::uint32_t>(arrays, entries::observed_depth_histogram_counts(older, n, b), {n, b},
                                              "histogram reshape: ");
  if (!histogram) return std::unexpected(std::move(histogram.error()));
  s.observed_depth_histogram_counts = std::move(*histogram);
  return s;
}

Result<PointsSection> read_points_section(EntryPrefetch& arrays, const ZuvoMetadata& metadata,
                                          const JsonValue& points_doc) {
  const std::uint64_t p = metadata.point_count;
  const std::uint32_t v = metadata.version;
  PointsSection s;

  // Older files store three coordinates per point. They are widened to four with w = 1, an
  // ordinary finite point, so later code handles one layout only: two points are read as 6 doubles
  // and become 8.
  if (v < kFirstHomogeneousVersion) {
    auto xyz = read_vector<double>(arrays, entries::points3d_positions(true, p), p * 3);
    if (!xyz) return std::unexpected(std::move(xyz.error()));
    // Sized from the values actually read, so the loop below stays within both vectors.
    std::vector<double> xyzw(xyz->size() / 3 * 4);
    for (std::size_t i = 0; i < xyz->size() / 3; ++i) {
      // Point i moves from offset 3 * i to 4 * i: point 1 is read from 3, 4 and 5, written to 4, 5
      // and 6, and gets its w at 7.
      xyzw[4 * i] = (*xyz)[3 * i];
      xyzw[4 * i + 1] = (*xyz)[3 * i + 1];
      xyzw[4 * i + 2] = (*xyz)[3 * i + 2];
      xyzw[4 * i + 3] = 1.0;
    }
    // No entry has this shape, so the widened values go through `shaped` directly instead of
    // read_shaped.
    auto positions = shaped(std::move(xyzw), {p, 4}, "positions reshape: ");
    if (!positions) return std::unexpected(std::move(positions.error()));
    s.positions_xyzw = std::move(*positions);
  } else {
    auto positions = read_shaped<double>(arrays, entries::points3d_positions(false, p), {p, 4}, "positions reshape: ");
    if (!positions) return std::unexpected(std::move(positions.error()));
    s.positions_xyzw = std::move(*positions);
  }

  auto colors = read_shaped<std::uint8_t>(arrays, entries::points3d_colors_rgb(p), {p, 3}, "colors reshape: ");
  if (!colors) return std::unexpected(std::move(colors.error()));
  s.colors_rgb = std::move(*colors);
  auto errors = read_vector<float>(arrays, entries::points3d_reprojection_errors(p), p);
  if (!errors) return std::unexpected(std::move(errors.error()));
  s.reprojection_errors = std::move(*errors);

  // Before version 3 every file carries its normals under their older name, whatever its flags say.
  const bool older_normals = v < kFirstOptionalNormalsVersion;
  if (older_normals || rc::flag_set(points_doc, "has_normals")) {
    // The flag for older files also picks the entry name, so it must be worked out here just as in
    // register_section_arrays.
    auto normals = read_shaped<float>(arrays, entries::points3d_normals(older_normals, p), {p, 3}, "normals reshape: ");
    if (!normals) return std::unexpected(std::move(normals.error()));
    s.normals_xyz = std::move(*normals);
  }

  // Depends on its own flag alone; normals need not be present for it to be read.
  if (rc::flag_set(points_doc, "has_normal_confidence")) {
    auto confidence = read_vector<std::uint8_t>(arrays, entries::points3d_normal_confidence(p), p);
    if (!confidence) return std::unexpected(std::move(confidence.error()));
    s.normal_confidence = std::move(*confidence);
  }

  if (rc::flag_set(points_doc, "has_point_constraints")) {
    // The stored codes get their meaning from the legend in the file's own document, so an
    // unusable legend is refused before any of the three columns is read.
    auto legend = read_point_constraint_legend(points_doc);
    if (!legend) return std::unexpected(ZuvoError::invalid_format(std::move(legend.error())));
    auto codes = read_vector<std::uint8_t>(arrays, entries::points3d_point_constraints(p), p);
    if (!codes) return std::unexpected(std::move(codes.error()));
    auto distances = read_vector<double>(arrays, entries::points3d_constraint_distances(p), p);
    if (!distances) return std::unexpected(std::move(distances.error()));
    auto references = read_vector<std::uint32_t>(arrays, entries::points3d_constraint_reference_images(p), p);
    if (!references) return std::unexpected(std::move(references.error()));
    // Codes are resolved after all three columns are read, so a missing column is reported ahead
    // of a bad code.
    auto kinds = resolve_point_constraints(*codes, *legend);
    if (!kinds) return std::unexpected(ZuvoError::invalid_format(std::move(kinds.error())));
    // The view borrows the positions already stored in `s`, so this block has to stay after the
    // one that fills them, and they must not be moved or resized while the view is used.
    const PositionsView positions{s.positions_xyzw.values, s.positions_xyzw.rows(), 4};
    // Codes, distances and reference images only make sense together, so they are checked as a
    // set, with the image count as the bound for references. A returned text is the problem found;
    // an empty result lets the columns through.
    if (auto problem = validate_point_constraints(std::span<const PointConstraint>(*kinds),
                                                  std::span<const double>(*distances),
                                                  std::span<const std::uint32_t>(*references), positions, p,
                                                  metadata.image_count)) {
      return std::unexpected(ZuvoError::invalid_format(std::move(*problem)));
    }
    // The file's codes are replaced by the canonical ones, so callers need no legend. If a legend
    // gives code 0 to the kind whose canonical code is 1, a stored 0 comes out as 1.
    std::vector<std::uint8_t> canonical(kinds->size());
    for (std::size_t i = 0; i < kinds->size(); ++i) canonical[i] = canonical_code((*kinds)[i]);
    s.point_constraints = std::move(canonical);
    s.constraint_distances = std::move(*distances);
    s.constraint_reference_images = std::move(*references);
  }

  if (rc::flag_set(points_doc, "has_uv_frames")) {
    // One flag covers both half vectors, and neither is stored unless both can be read. `w` holds
    // the second one because `v` is the version here.
    auto u = read_shaped<float>(arrays, entries::points3d_patch_u_halfvec_xyz(p), {p, 3}, "patch_u_halfvec_xyz reshape: ");
    if (!u) return std::unexpected(std::move(u.error()));
    auto w = read_shaped<float>(arrays, entries::points3d_patch_v_halfvec_xyz(p), {p, 3}, "patch_v_halfvec_xyz reshape: ");
    if (!w) return std::unexpected(std::move(w.error()));
    s.patch_u_halfvec_xyz = std::move(*u);
    s.patch_v_halfvec_xyz = std::move(*w);
  }

  if (rc::flag_set(points_doc, "has_patch_bitmaps")) {
    // The resolution fixes both the entry name and the shape, so the flag is of no use without it.
    // With 4 points and a resolution of 3 the array has 4 * 3 * 3 * 4 = 144 bytes.
    auto r = rc::non_negative_integer(points_doc, "patch_bitmap_resolution");
    if (!r) return std::unexpected(ZuvoError::invalid_format(std::string(rc::kBitmapResolutionSentence)));
    auto bitmaps = read_shaped<std::uint8_t>(arrays, entries::points3d_patch_bitmaps_y_x_rgba(p, *r), {p, *r, *r, 4},
                                             "patch bitmaps reshape: ");
    if (!bitmaps) return std::unexpected(std::move(bitmaps.error()));
    s.patch_bitmaps_y_x_rgba = std::move(*bitmaps);
  }
  return s;
}

// `camera_indexes` and `cameras` come from parts read earlier and serve only to check keypoints;
// they are not stored in the result.
Result<TracksSection> read_tracks_section(EntryPrefetch& arrays, const ZuvoMetadata& metadata,
                                          const JsonValue& tracks_doc, std::span<const std::uint32_t> camera_indexes,
                                          std::span<const ZuvoCamera> cameras) {
  const std::uint64_t m = metadata.observation_count;
  const std::uint64_t p = metadata.point_count;
  TracksSection s;

  // Has to come before the keypoints, whose check looks up the image of each observation.
  auto image_indexes = read_vector<std::uint32_t>(arrays, entries::tracks_image_indexes(m), m);
  if (!image_indexes) return std::unexpected(std::move(image_indexes.error()));
  s.image_indexes = std::move(*image_indexes);

  // Embedded patches have no feature indexes to find a keypoint by, so their keypoints are
  // required whatever the flag says. Other files carry them only when the flag is set.
  bool read_keypoints = true;
  if (metadata.feature_source != kEmbeddedPatches) {
    auto features = read_vector<std::uint32_t>(arrays, entries::tracks_feature_indexes(m), m);
    if (!features) return std::unexpected(std::move(features.error()));
    s.feature_indexes = std::move(*features);
    read_keypoints = rc::flag_set(tracks_doc, "has_keypoints_xy");
  }
  if (read_keypoints) {
    auto keypoints = read_shaped<float>(arrays, entries::tracks_keypoints_xy(m), {m, 2}, "keypoints_xy reshape: ");
    if (!keypoints) return std::unexpected(std::move(keypoints.error()));
    // A keypoint is judged through its observation: image_indexes gives the image, camera_indexes
    // its camera, and `cameras` that camera's properties. The check runs before the keypoints are
    // moved into `s`.
    if (auto problem = validate_keypoints(keypoints->values, s.image_indexes, camera_indexes, cameras)) {
      return std::unexpected(ZuvoError::invalid_format(std::move(*problem)));
    }
    s.keypoints_xy = std::move(*keypoints);
  }

  if (rc::flag_set(tracks_doc, "has_observation_confidence")) {
    auto confidence = read_vector<std::uint8_t>(arrays, entries::tracks_observation_confidence(m), m);
    if (!confidence) return std::unexpected(std::move(confidence.error()));
    s.observation_confidence = std::move(*confidence);
  }

  // The entry changed its name in the same version in which positions gained w, hence the shared
  // version bound.
  auto point_indexes = read_vector<std::uint32_t>(
      arrays, entries::tracks_point_indexes(metadata.version < kFirstHomogeneousVersion, m), m);
  if (!point_indexes) return std::unexpected(std::move(point_indexes.error()));
  s.point_indexes = std::move(*point_indexes);

  // One count per point, so this column has `p` values where the others have `m`.
  auto counts = read_vector<std::uint32_t>(arrays, entries::tracks_observation_counts(p), p);
  if (!counts) return std::unexpected(std::move(counts.error()));
  s.observation_counts = std::move(*counts);
  return s;
}

// There are three outcomes: an error, a success without a value for a file that has no rigs, and a
// success with data. The caller must not take the empty one for a failure.
Result<std::optional<RigFrameData>> read_rig_frames(EntryPrefetch& arrays, std::uint64_t n) {
  const ZipReader& zip = arrays.zip();
  // The rigs metadata entry stands for the whole section. Any frames entry without it is refused,
  // while the opposite case, rigs without frames, fails further down when the frames metadata is
  // read.
  if (!zip.find(entries::kRigsMetadata)) {
    if (has_frames_entry(zip)) {
      return std::unexpected(ZuvoError::invalid_format(std::string(rc::kFramesWithoutRigsSentence)));
    }
    return std::optional<RigFrameData>{};
  }
  RigFrameData d;
  auto rigs = read_json<RigsMetadata>(zip, entries::kRigsMetadata);
  if (!rigs) return std::unexpected(std::move(rigs.error()));
  // The declared count and the length of the list are separate values in the file, so they are
  // compared before either is used.
  if (rigs->rig_count != rigs->rigs.size()) {
    return std::unexpected(ZuvoError::invalid_format(rc::rig_count_sentence(rigs->rig_count, rigs->rigs.size())));
  }
  // Copied out before `rigs` is moved. It sizes the three sensor arrays, which have one row per
  // sensor across all rigs.
  const std::uint64_t s = rigs->sensor_count;
  d.rigs_metadata = std::move(*rigs);

  // Rig and frame arrays are not among those registered ahead, so they are read at this point.
  auto sensor_cameras = read_vector<std::uint32_t>(arrays, entries::rigs_sensor_camera_indexes(s), s);
  if (!sensor_cameras) return std::unexpected(std::move(sensor_cameras.error()));
  d.sensor_camera_indexes = std::move(*sensor_cameras);
  auto quaternions =
      read_shaped<double>(arrays, entries::rigs_sensor_quaternions_wxyz(s), {s, 4}, "sensor quaternions reshape: ");
  if (!quaternions) return std::unexpected(std::move(quaternions.error()));
  d.sensor_quaternions_wxyz = std::move(*quaternions);
  auto translations =
      read_shaped<double>(arrays, entries::rigs_sensor_translations_xyz(s), {s, 3}, "sensor translations reshape: ");
  if (!translations) return std::unexpected(std::move(translations.error()));
  d.sensor_translations_xyz = std::move(*translations);

  // Required once rigs are present; this is what refuses a file that has rigs but no frames.
  auto frames = read_json<FramesMetadata>(zip, entries::kFramesMetadata);
  if (!frames) return std::unexpected(std::move(frames.error()));
  const std::uint64_t f = frames->frame_count;
  d.frames_metadata = *frames;
  // One rig per frame, so this column follows the frame count, while the next two have one value
  // per image. With 3 images in 2 frames the lengths are 2, 3 and 3.
  auto rig_indexes = read_vector<std::uint32_t>(arrays, entries::frames_rig_indexes(f), f);
  if (!rig_indexes) return std::unexpected(std::move(rig_indexes.error()));
  d.rig_indexes = std::move(*rig_indexes);
  auto sensors = read_vector<std::uint32_t>(arrays, entries::frames_image_sensor_indexes(n), n);
  if (!sensors) return std::unexpected(std::move(sensors.error()));
  d.image_sensor_indexes = std::move(*sensors);
  auto frame_indexes = read_vector<std::uint32_t>(arrays, entries::frames_image_frame_indexes(n), n);
  if (!frame_indexes) return std::unexpected(std::move(frame_indexes.error()));
  d.image_frame_indexes = std::move(*frame_indexes);
  return std::optional<RigFrameData>(std::move(d));
}

// A shape too large to address is left out without an error. read_shaped meets it again and
// reports it, so the error is the same as it would be without prefetching.
template <class T>
void register_shaped(EntryPrefetch& arrays, const std::string& name, const std::vector<std::uint64_t>& dims) {
  if (auto count = rc::checked_element_count(dims, sizeof(T))) arrays.add<T>(name, *count);
}

// The large arrays the section readers will ask for, as they will ask for them, so that they are
// decoded together; one registered in vain only costs its decoding, and one left out is read when
// asked for.
void register_section_arrays(EntryPrefetch& arrays, const ZuvoMetadata& metadata, const JsonValue& images_doc,
                             const JsonValue& points_doc, const JsonValue& tracks_doc) {
  // The conditions, names, element types and counts below repeat those of the section readers. A
  // change to one side needs the same change on the other, or an array is decoded in vain or
  // misses the joint decoding.
  const std::uint64_t n = metadata.image_count, p = metadata.point_count, m = metadata.observation_count;
  const std::uint32_t v = metadata.version;
  arrays.add<std::uint32_t>(entries::images_camera_indexes(n), n);
  register_shaped<double>(arrays, entries::images_quaternions_wxyz(n), {n, 4});
  register_shaped<double>(arrays, entries::images_translations_xyz(n), {n, 3});
  // An unknown source registers no hashes and is no error yet; read_images_section refuses it.
  if (metadata.feature_source == kSiftFiles) {
    arrays.add_hashes(entries::images_feature_tool_hashes(n), n);
    arrays.add_hashes(entries::images_sift_content_hashes(n), n);
  } else if (metadata.feature_source == kEmbeddedPatches) {
    arrays.add_hashes(entries::images_image_file_hashes(n), n);
  }
  if (rc::thumbnails_expected(images_doc)) {
    register_shaped<std::uint8_t>(arrays, entries::images_thumbnails_y_x_rgb(n), {n, kThumbnailSide, kThumbnailSide, 3});
  }

  // The three-coordinate positions of older files are not registered; read_points_section reads
  // them when it gets there.
  if (v >= kFirstHomogeneousVersion) register_shaped<double>(arrays, entries::points3d_positions(false, p), {p, 4});
  register_shaped<std::uint8_t>(arrays, entries::points3d_colors_rgb(p), {p, 3});
  arrays.add<float>(entries::points3d_reprojection_errors(p), p);
  const bool older_normals = v < kFirstOptionalNormalsVersion;
  if (older_normals || rc::flag_set(points_doc, "has_normals")) {
    register_shaped<float>(arrays, entries::points3d_normals(older_normals, p), {p, 3});
  }
  if (rc::flag_set(points_doc, "has_normal_confidence")) {
    arrays.add<std::uint8_t>(entries::points3d_normal_confidence(p), p);
  }
  if (rc::flag_set(points_doc, "has_point_constraints")) {
    arrays.add<std::uint8_t>(entries::points3d_point_constraints(p), p);
    arrays.add<double>(entries::points3d_constraint_distances(p), p);
    arrays.add<std::uint32_t>(entries::points3d_constraint_reference_images(p), p);
  }
  if (rc::flag_set(points_doc, "has_uv_frames")) {
    register_shaped<float>(arrays, entries::points3d_patch_u_halfvec_xyz(p), {p, 3});
    register_shaped<float>(arrays, entries::points3d_patch_v_halfvec_xyz(p), {p, 3});
  }
  if (rc::flag_set(points_doc, "has_patch_bitmaps")) {
    // A missing resolution is passed over here and refused in read_points_section, which keeps the
    // order of errors in one place.
    if (auto r = rc::non_negative_integer(points_doc, "patch_bitmap_resolution")) {
      register_shaped<std::uint8_t>(arrays, entries::points3d_patch_bitmaps_y_x_rgba(p, *r), {p, *r, *r, 4});
    }
  }

  arrays.add<std::uint32_t>(entries::tracks_image_indexes(m), m);
  // Starts true and is overruled by the flag just as `read_keypoints` is in read_tracks_section.
  bool keypoints = true;
  if (metadata.feature_source != kEmbeddedPatches) {
    arrays.add<std::uint32_t>(entries::tracks_feature_indexes(m), m);
    keypoints = rc::flag_set(tracks_doc, "has_keypoints_xy");
  }
  if (keypoints) register_shaped<float>(arrays, entries::tracks_keypoints_xy(m), {m, 2});
  if (rc::flag_set(tracks_doc, "has_observation_confidence")) {
    arrays.add<std::uint8_t>(entries::tracks_observation_confidence(m), m);
  }
  arrays.add<std::uint32_t>(entries::tracks_point_indexes(v < kFirstHomogeneousVersion, m), m);
  arrays.add<std::uint32_t>(entries::tracks_observation_counts(p), p);
}

}  // namespace

// The order of the steps is visible to callers: a file with several problems is refused for the
// first one met, so moving a check changes which error is returned.
std::expected<ZuvoData, ZuvoError> read_zuvo(const std::filesystem::path& path) {
  auto zip_opened = open_zuvo_archive(path);
  if (!zip_opened) return std::unexpected(std::move(zip_opened.error()));
  // A reference into `zip_opened`, which has to stay alive as long as `arrays` below, since the
  // readers fetch entries through it.
  const ZipReader& zip = *zip_opened;

  auto metadata = read_json<ZuvoMetadata>(zip, entries::kMetadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (auto s = restore_write_timestamp(zip, *metadata); !s) return std::unexpected(std::move(s.error()));
  // The recorded digests are handed on in the result; no step below compares them with the
  // payloads.
  auto content_hash = read_json<ContentHash>(zip, entries::kContentHash);
  if (!content_hash) return std::unexpected(std::move(content_hash.error()));
  // A newer version is refused before its cameras and sections are read, as their layout may
  // differ. Older ones go on and are handled by the version branches in the section readers.
  if (metadata->version > kZuvoFormatVersion) {
    return std::unexpected(ZuvoError::invalid_format(rc::unsupported_version_sentence(metadata->version)));
  }

  auto cameras = read_json<std::vector<ZuvoCamera>>(zip, entries::kCamerasMetadata);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  // The index checks at the end rely on the camera list, so its length must agree with the
  // metadata first.
  if (cameras->size() != metadata->camera_count) {
    return std::unexpected(ZuvoError::invalid_format(rc::camera_count_sentence(metadata->camera_count, cameras->size())));
  }

  // The three section documents are read and compared before any array is. The arrays are sized by
  // the top-level counts, so a section that disagrees, or has no usable count, is refused without
  // decoding its data.
  auto images_doc = read_section_document(zip, entries::kImagesMetadata);
  if (!images_doc) return std::unexpected(std::move(images_doc.error()));
  if (!rc::count_matches(*images_doc, "image_count", metadata->image_count)) {
    return std::unexpected(ZuvoError::invalid_format(std::string(rc::kImagesCountSentence)));
  }
  auto points_doc = read_section_document(zip, entries::kPoints3dMetadata);
  if (!points_doc) return std::unexpected(std::move(points_doc.error()));
  if (!rc::points_count_matches(*points_doc, metadata->point_count)) {
    return std::unexpected(ZuvoError::invalid_format(std::string(rc::kPointsCountSentence)));
  }
  auto tracks_doc = read_section_document(zip, entries::kTracksMetadata);
  if (!tracks_doc) return std::unexpected(std::move(tracks_doc.error()));
  if (!rc::count_matches(*tracks_doc, "observation_count", metadata->observation_count)) {
    return std::unexpected(ZuvoError::invalid_format(std::string(rc::kTracksCountSentence)));
  }

  // Everything is registered before run, which decodes it together; the section readers come after
  // and take the results.
  EntryPrefetch arrays(zip);
  register_section_arrays(arrays, *metadata, *images_doc, *points_doc, *tracks_doc);
  // No result is looked at here. An entry that could not be decoded shows its error when a section
  // reader asks for it, so errors keep the order of the readers.
  arrays.run();
  auto images = read_images_section(arrays, *metadata, *images_doc);
  if (!images) return std::unexpected(std::move(images.error()));
  auto points = read_points_section(arrays, *metadata, *points_doc);
  if (!points) return std::unexpected(std::move(points.error()));
  // Needs the camera indexes of the images section, which must therefore be read first and not yet
  // be moved into `data`.
  auto tracks = read_tracks_section(arrays, *metadata, *tracks_doc, images->camera_indexes, *cameras);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  auto rig_frames = read_rig_frames(arrays, metadata->image_count);
  if (!rig_frames) return std::unexpected(std::move(rig_frames.error()));

  // Filled only after every section has been read. The parts are moved, not copied, as the arrays
  // can be large; from here on `metadata` and the sections are spent and the code below uses
  // `data`.
  ZuvoData data;
  data.metadata = std::move(*metadata);
  data.content_hash = std::move(*content_hash);
  data.cameras = std::move(*cameras);
  // The outer Result is known to hold a value; the optional inside may still be empty, which means
  // a file without rigs.
  data.rig_frame_data = std::move(*rig_frames);

  data.image_names = std::move(images->image_names);
  data.camera_indexes = std::move(images->camera_indexes);
  data.quaternions_wxyz = std::move(images->quaternions_wxyz);
  data.translations_xyz = std::move(images->translations_xyz);
  data.feature_tool_hashes = std::move(images->feature_tool_hashes);
  data.sift_content_hashes = std::move(images->sift_content_hashes);
  data.image_file_hashes = std::move(images->image_file_hashes);
  data.thumbnails_y_x_rgb = std::move(images->thumbnails_y_x_rgb);
  data.depth_statistics = std::move(images->depth_statistics);
  data.observed_depth_histogram_counts = std::move(images->observed_depth_histogram_counts);

  data.positions_xyzw = std::move(points->positions_xyzw);
  data.colors_rgb = std::move(points->colors_rgb);
  data.reprojection_errors = std::move(points->reprojection_errors);
  data.normals_xyz = std::move(points->normals_xyz);
  data.normal_confidence = std::move(points->normal_confidence);
  data.point_constraints = std::move(points->point_constraints);
  data.constraint_distances = std::move(points->constraint_distances);
  data.constraint_reference_images = std::move(points->constraint_reference_images);
  data.patch_u_halfvec_xyz = std::move(points->patch_u_halfvec_xyz);
  data.patch_v_halfvec_xyz = std::move(points->patch_v_halfvec_xyz);
  data.patch_bitmaps_y_x_rgba = std::move(points->patch_bitmaps_y_x_rgba);

  data.image_indexes = std::move(tracks->image_indexes);
  data.feature_indexes = std::move(tracks->feature_indexes);
  data.keypoints_xy = std::move(tracks->keypoints_xy);
  data.observation_confidence = std::move(tracks->observation_confidence);
  data.point_indexes = std::move(tracks->point_indexes);
  data.observation_counts = std::move(tracks->observation_counts);

  // Callers index cameras, images, points, sensors, frames and rigs with these columns, so a value
  // past its target is refused here rather than trusted.
  if (auto ranges = validate_index_ranges(data); !ranges) return std::unexpected(std::move(ranges.error()));

  // Counted from the positions and then written over whatever the metadata held, so the number
  // always agrees with the data returned. Files with three coordinates get 0, because each of
  // their points was given w = 1.
  std::uint32_t at_infinity = 0;
  for (std::size_t r = 0; r < data.positions_xyzw.rows(); ++r) {
    // Offset 4 * r + 3 is the w of row r, so 15 for the fourth point. A w of -0.0 compares equal
    // to 0.0 and is counted too.
    if (data.positions_xyzw.values[4 * r + 3] == 0.0) ++at_infinity;
  }
  data.metadata.infinity_point_count = at_infinity;

  // A workspace that cannot be resolved is no reason to refuse the file: the error is dropped and
  // workspace_dir stays unset. The archive's own path is passed along with the metadata, which
  // must already be in `data`.
  if (auto workspace = resolve_workspace_dir(path, data.metadata)) data.workspace_dir = std::move(*workspace);
  return data;
}

}  // namespace orvane_zuvo_format
