/*
 * Checks a reconstruction archive against its own stored hashes and its own counts, flags and
 * index columns. Trouble that still lets the check go on becomes a sentence in the message list,
 * while an entry that cannot be read or a document that later steps depend on comes back as a
 * ZuvoError. verify_zuvo reads the hash record and the metadata, then hands both to Verifier,
 * whose run walks the sections in a fixed order. Each section method streams decoded entries into
 * a digest, compares it with the stored hash and keeps the columns that later sections need.
 * Tracks come last because their checks use cameras, image names and rig columns gathered before.
 */
#include "orvane_zuvo_format/zuvo_verify.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/entry_name.hpp"
#include "orvane_archive_io/json_value.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_zuvo_format/zuvo_checks.hpp"
#include "orvane_zuvo_format/zuvo_layout.hpp"
#include "orvane_zuvo_format/zuvo_quick_read.hpp"
#include "orvane_zuvo_format/zuvo_read_common.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"
#include "orvane_zuvo_format/zuvo_write_checks.hpp"

namespace orvane_zuvo_format {
namespace {

namespace rc = read_common;
using orvane_archive_io::Bytes;
using orvane_archive_io::Digest;
using orvane_archive_io::JsonValue;
using orvane_archive_io::Xxh3Stream;
using orvane_archive_io::ZipReader;

template <class T>
using Result = std::expected<T, ZuvoError>;
using Status = std::expected<void, ZuvoError>;

// Reinterprets decoded bytes as values of T in the machine's own byte order. The division drops an
// incomplete last element: 20 bytes read as double give 2 values and leave 4 bytes unused, so
// callers that care about the length compare it themselves.
template <class T>
std::vector<T> copy_as(const Bytes& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  // Copying with memcpy avoids reading through a pointer that may be misaligned for T. The guard
  // keeps null pointers of empty vectors out of memcpy.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Copies the values out, so the result stays usable after the view and the bytes are gone.
std::vector<std::uint32_t> u32_values(const Bytes& bytes) {
  auto view = orvane_archive_io::raw_to_u32(bytes);
  return {view.values().begin(), view.values().end()};
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The rig and frame columns that the index checks need, kept from the rigs and frames sections.
struct RigFrameIndexes {
  RigsMetadata rigs;
  FramesMetadata frames;
  // The four columns stay as decoded bytes here; the tracks section turns them into 32-bit values
  // only when it runs the index check.
  Bytes sensor_camera_indexes;
  Bytes rig_indexes;
  Bytes image_sensor_indexes;
  Bytes image_frame_indexes;
};

// Raw bytes of the statistics document and the histogram, kept because files older than
// kFirstDerivedSectionVersion have them hashed inside the images section.
struct DerivedContents {
  Bytes statistics_json;
  Bytes histogram;
};

// What the tracks section needs from the images section: the camera of each image, and the names
// whose number stands for the image count in the index check.
struct ImagesContents {
  Bytes camera_indexes;
  std::optional<std::vector<std::string>> image_names;  // absent when the entry does not parse
};

// One pass over one archive. The object borrows the archive, the stored hashes, the metadata and
// the message list, so they must outlive it, and cameras_ is filled along the way, so the section
// methods depend on the order in which run calls them.
class Verifier {
public:
  Verifier(const ZipReader& zip, const ContentHash& stored, const ZuvoMetadata& metadata,
           std::vector<std::string>& messages, const CameraCheck* check_camera)
      : zip_(zip), stored_(stored), md_(metadata), messages_(messages),
        embedded_(metadata.feature_source == kEmbeddedPatches), check_camera_(check_camera) {}

  // Returns true when the message list is empty at the end, false when it holds a sentence, and an
  // error as soon as a section cannot be processed. On an error the later sections are not looked
  // at.
  Result<bool> run(const Bytes& metadata_bytes) {
    orvane_archive_io::SectionDigests overall;
    overall.push(verify_metadata_section(metadata_bytes));

    auto cameras = verify_cameras_section();
    if (!cameras) return std::unexpected(std::move(cameras.error()));
    overall.push(*cameras);

    std::optional<RigFrameIndexes> rig_frames;
    // The rigs metadata entry alone decides whether the optional rig part is present. Once it is
    // there, the frames section must be readable too, or the run ends with an error.
    if (zip_.find(entries::kRigsMetadata)) {
      rig_frames.emplace();
      auto rigs = verify_rigs_section(*rig_frames);
      if (!rigs) return std::unexpected(std::move(rigs.error()));
      overall.push(*rigs);
      auto frames = verify_frames_section(*rig_frames);
      if (!frames) return std::unexpected(std::move(frames.error()));
      overall.push(*frames);
    } else if (has_frames_entry(zip_)) {
      note(std::string(rc::kFramesWithoutRigsSentence));
    }

    // Has to run before the images section, which takes these bytes into its digest for older
    // files. Its own digest is not pushed into the overall one.
    auto derived = verify_derived_section();
    if (!derived) return std::unexpected(std::move(derived.error()));

    ImagesContents images;
    auto images_digest = verify_images_section(*derived, images);
    if (!images_digest) return std::unexpected(std::move(images_digest.error()));
    overall.push(*images_digest);

    auto points = verify_points3d_section();
    if (!points) return std::unexpected(std::move(points.error()));
    overall.push(*points);

    auto tracks = verify_tracks_section(images, rig_frames);
    if (!tracks) return std::unexpected(std::move(tracks.error()));
    overall.push(*tracks);

    // The overall hash is built from the digests computed above, not from the stored ones, so a
    // changed byte in the tracks section is reported for the tracks and again for the overall
    // content.
    compare("Overall content", overall.finish(), stored_.content_xxh128);
    // The list belongs to the caller, so a sentence put there before run, such as the one for an
    // unknown feature source, also makes the result false.
    return messages_.empty();
  }

private:
  void note(std::string sentence) { messages_.push_back(std::move(sentence)); }

  // Compares the hashes as text, so the stored string must be spelled exactly as format_hash
  // writes it, letter case included.
  void compare(std::string_view label, Digest computed, const std::string& stored) {
    std::string text = orvane_archive_io::format_hash(computed);
    if (text != stored) note(fmt::format("{} hash mismatch: computed {}, stored {}", label, text, stored));
  }

  // An array name whose shape cannot be addressed is reported, as the reader refuses it, and its
  // entry is not decoded at all (it stands for no bytes in the digests).
  Result<Bytes> entry(std::string_view name) {
    // Names that carry no array shape, such as those of the JSON documents, skip this block and
    // are simply read.
    if (auto shape = orvane_archive_io::parse_array_entry_name(name)) {
      if (!rc::checked_element_count(shape->dims, orvane_archive_io::element_type_size(shape->type))) {
        // A missing entry stays an error even when its name has an impossible shape; the sentence
        // below is only for entries that are in the archive.
        if (!zip_.find(name)) return std::unexpected(ZuvoError::from_archive(
                                  orvane_archive_io::ArchiveIoError::from_zip(orvane_archive_io::ZipError::not_found())));
        note(rc::too_large_sentence(name, shape->dims));
        return Bytes{};
      }
    }
    return orvane_archive_io::as_format_result<ZuvoError>(orvane_archive_io::read_zst_entry(zip_, name));
  }

  // The reader refuses an array whose length disagrees with its name, so the verifier reports it too.
  void check_array_length(std::string_view name, const Bytes& bytes) {
    auto shape = orvane_archive_io::parse_array_entry_name(name);
    // A name without a shape promises no length, which lets feed pass document names through here
    // as well.
    if (!shape) return;
    // The expected length follows from the name: dimensions 5 and 3 with 8-byte elements call for
    // 5 * 3 * 8 = 120 bytes.
    auto count = rc::checked_element_count(shape->dims, orvane_archive_io::element_type_size(shape->type));
    if (!count) return;  // entry() has reported it
    auto checked = shape->type == orvane_archive_io::ElementType::uint128
                       ? orvane_archive_io::check_hash_array_length(name, bytes.size(), *count)
                       : orvane_archive_io::check_array_length(
                             name, bytes.size(), *count, orvane_archive_io::element_type_size(shape->type));
    if (!checked) note(checked.error().message());
  }

  // Reads an entry into the running section digest; array lengths are checked unless a check of its
  // own follows (so one fault gives one sentence).
  Result<Bytes> feed(Xxh3Stream& digest, const std::string& name, bool check_length = true) {
    // The order of the feed and update calls in a section method is the byte order of that
    // section's hash. Moving one call changes the digest and makes files that matched before
    // report a mismatch.
    auto bytes = entry(name);
    if (!bytes) return bytes;
    // Hashed before the length is judged, so an array of the wrong length still enters the section
    // digest with the bytes it has.
    digest.update(*bytes);
    if (check_length) check_array_length(name, *bytes);
    return bytes;
  }

  // A document that does not parse here ends the verification with an error, since its flags
  // decide which entries are read next. The tracks section parses its own document directly and
  // goes on with defaults instead.
  Result<JsonValue> section_document(const Bytes& bytes) {
    return orvane_archive_io::as_format_result<ZuvoError>(rc::parse_section_document(bytes));
  }

  // For documents whose counts are needed to name further entries: a failure becomes an error,
  // unlike the camera and image name lists, which are parsed in place so that a failure becomes a
  // sentence.
  template <class T>
  Result<T> parse(const Bytes& bytes) {
    return orvane_archive_io::as_format_result<ZuvoError>(orvane_archive_io::parse_json_payload<T>(bytes));
  }

  // Hashes the bytes as they were read, not the parsed metadata, so formatting counts and whatever
  // restore_write_timestamp does to the parsed copy cannot change the digest.
  Digest verify_metadata_section(const Bytes& metadata_bytes) {
    const Digest d = orvane_archive_io::xxh128(metadata_bytes);
    compare("Metadata", d, stored_.metadata_xxh128);
    return d;
  }

  // An unreadable entry is an error, but an entry that decodes and is no camera list only gives a
  // sentence: its digest is already known and the other sections can still be checked.
  Result<Digest> verify_cameras_section() {
    auto bytes = entry(entries::kCamerasMetadata);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const Digest d = orvane_archive_io::xxh128(*bytes);
    compare("Cameras", d, stored_.cameras_xxh128);
    auto cameras = orvane_archive_io::parse_json_payload<std::vector<ZuvoCamera>>(*bytes);
    if (!cameras) {
      // The keypoint check then sees no cameras; the reader refuses such a file, so say why.
      note(fmt::format("cameras/metadata.json.zst is not a camera list: {}", cameras.error().message()));
    } else {
      if (cameras->size() != md_.camera_count) note(rc::camera_count_sentence(md_.camera_count, cameras->size()));
      // Both tests are needed: the pointer may be null, and the function behind it may be empty,
      // as it is when verify_zuvo is called with a path only.
      if (check_camera_ != nullptr && *check_camera_) {
        // Goes through the whole list, so each refused camera gets its own sentence, numbered from
        // 0.
        for (std::size_t i = 0; i < cameras->size(); ++i) {
          if (auto refusal = (*check_camera_)((*cameras)[i])) {
            note(fmt::format("cameras/metadata.json.zst camera {}: {}", i, *refusal));
          }
        }
      }
      // Moved only after the loop above has finished reading the list; the tracks section uses it
      // for keypoints and camera indexes.
      cameras_ = std::move(*cameras);
    }
    return d;
  }

  // The metadata document comes first both in the hash and in the work, because its sensor_count
  // is part of the names of the three columns that follow. The keep argument is filled only when
  // everything has been read.
  Result<Digest> verify_rigs_section(RigFrameIndexes& keep) {
    Xxh3Stream digest;
    auto meta_bytes = feed(digest, std::string(entries::kRigsMetadata));
    if (!meta_bytes) return std::unexpected(std::move(meta_bytes.error()));
    auto rigs = parse<RigsMetadata>(*meta_bytes);
    if (!rigs) return std::unexpected(std::move(rigs.error()));
    const std::uint64_t s = rigs->sensor_count;
    auto cams = feed(digest, entries::rigs_sensor_camera_indexes(s));
    if (!cams) return std::unexpected(std::move(cams.error()));
    // Quaternions and translations are hashed and checked for length, but not kept, because no
    // later check uses them.
    if (auto q = feed(digest, entries::rigs_sensor_quaternions_wxyz(s)); !q) return std::unexpected(std::move(q.error()));
    if (auto t = feed(digest, entries::rigs_sensor_translations_xyz(s)); !t) return std::unexpected(std::move(t.error()));
    const Digest d = digest.digest();
    // The stored hash is optional. Without it nothing is compared here, yet the digest still goes
    // into the overall hash.
    if (stored_.rigs_xxh128) compare("Rigs", d, *stored_.rigs_xxh128);
    if (rigs->rig_count != rigs->rigs.size()) note(rc::rig_count_sentence(rigs->rig_count, rigs->rigs.size()));
    keep.rigs = std::move(*rigs);
    keep.sensor_camera_indexes = std::move(*cams);
    return d;
  }

  Result<Digest> verify_frames_section(RigFrameIndexes& keep) {
    // Read with entry and not with feed, because the document is needed now for frame_count but
    // takes its place in the hash only after the two image columns.
    auto meta_bytes = entry(entries::kFramesMetadata);
    if (!meta_bytes) return std::unexpected(std::move(meta_bytes.error()));
    auto frames = parse<FramesMetadata>(*meta_bytes);
    if (!frames) return std::unexpected(std::move(frames.error()));
    const std::uint64_t n = md_.image_count;
    const std::uint64_t f = frames->frame_count;
    Xxh3Stream digest;
    auto frame_indexes = feed(digest, entries::frames_image_frame_indexes(n));
    if (!frame_indexes) return std::unexpected(std::move(frame_indexes.error()));
    auto sensor_indexes = feed(digest, entries::frames_image_sensor_indexes(n));
    if (!sensor_indexes) return std::unexpected(std::move(sensor_indexes.error()));
    // Third in the hash order: frame indexes, sensor indexes, this document, rig indexes. The
    // first two columns have one row per image, the last one row per frame.
    digest.update(*meta_bytes);
    auto rig_indexes = feed(digest, entries::frames_rig_indexes(f));
    if (!rig_indexes) return std::unexpected(std::move(rig_indexes.error()));
    const Digest d = digest.digest();
    if (stored_.frames_xxh128) compare("Frames", d, *stored_.frames_xxh128);
    keep.frames = *frames;
    keep.image_frame_indexes = std::move(*frame_indexes);
    keep.image_sensor_indexes = std::move(*sensor_indexes);
    keep.rig_indexes = std::move(*rig_indexes);
    return d;
  }

  // Reads the depth statistics and the histogram from their old or new place, depending on the
  // version. Only newer files have a hash of their own for them; for older files the bytes are
  // returned unhashed for the images section.
  Result<DerivedContents> verify_derived_section() {
    const bool older = md_.version < kFirstDerivedSectionVersion;
    DerivedContents out;
    auto stats_bytes = entry(older ? entries::kImagesDepthStatistics : entries::kDerivedDepthStatistics);
    if (!stats_bytes) return std::unexpected(std::move(stats_bytes.error()));
    auto stats = parse<DepthStatistics>(*stats_bytes);
    if (!stats) return std::unexpected(std::move(stats.error()));
    // The number of buckets is part of the histogram's entry name, so the statistics must be
    // parsed before the histogram can be found.
    const std::string histogram_name =
        entries::observed_depth_histogram_counts(older, md_.image_count, stats->num_histogram_buckets);
    auto histogram = entry(histogram_name);
    if (!histogram) return std::unexpected(std::move(histogram.error()));
    // Called by hand because the histogram did not go through feed.
    check_array_length(histogram_name, *histogram);
    if (!older) {
      Xxh3Stream digest;
      digest.update(*stats_bytes);
      digest.update(*histogram);
      if (!stored_.derived_xxh128) {
        note("Derived section hash missing: a version 10+ file stores derived_xxh128");
      } else {
        compare("Derived section", digest.digest(), *stored_.derived_xxh128);
      }
    }
    // Moved out only now, after the digest above has taken both byte strings.
    out.statistics_json = std::move(*stats_bytes);
    out.histogram = std::move(*histogram);
    return out;
  }

  // Hashes the image columns in their fixed order, with two extra insertions for older files: the
  // statistics after the camera indexes and the histogram after the names. Which other entries
  // take part depends on the feature source and on the images document.
  Result<Digest> verify_images_section(const DerivedContents& derived, ImagesContents& keep) {
    const std::uint64_t n = md_.image_count;
    const bool older = md_.version < kFirstDerivedSectionVersion;
    Xxh3Stream digest;
    auto camera_indexes = feed(digest, entries::images_camera_indexes(n));
    if (!camera_indexes) return std::unexpected(std::move(camera_indexes.error()));
    if (older) digest.update(derived.statistics_json);
    // One slot in the hash order with two possible entries: files with embedded patches carry
    // hashes of the image files, the others carry hashes of the feature tool.
    auto hashes = feed(digest, embedded_ ? entries::images_image_file_hashes(n) : entries::images_feature_tool_hashes(n));
    if (!hashes) return std::unexpected(std::move(hashes.error()));
    auto doc_bytes = feed(digest, std::string(entries::kImagesMetadata));
    if (!doc_bytes) return std::unexpected(std::move(doc_bytes.error()));
    // Parsed before the thumbnails are reached, because this document says whether they are
    // expected.
    auto doc = section_document(*doc_bytes);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto names_bytes = feed(digest, std::string(entries::kImagesNames));
    if (!names_bytes) return std::unexpected(std::move(names_bytes.error()));
    if (older) digest.update(derived.histogram);
    if (auto q = feed(digest, entries::images_quaternions_wxyz(n)); !q) return std::unexpected(std::move(q.error()));
    if (!embedded_) {
      if (auto s = feed(digest, entries::images_sift_content_hashes(n)); !s) return std::unexpected(std::move(s.error()));
    }
    if (rc::thumbnails_expected(*doc)) {
      if (auto t = feed(digest, entries::images_thumbnails_y_x_rgb(n)); !t) return std::unexpected(std::move(t.error()));
    }
    if (auto t = feed(digest, entries::images_translations_xyz(n)); !t) return std::unexpected(std::move(t.error()));
    const Digest d = digest.digest();
    compare("Images", d, stored_.images_xxh128);

    if (!rc::count_matches(*doc, "image_count", n)) note(std::string(rc::kImagesCountSentence));
    // Failing to parse is only a sentence here. image_names then stays absent, which makes the
    // tracks section skip its index check.
    auto names = orvane_archive_io::parse_json_payload<std::vector<std::string>>(*names_bytes);
    if (!names) {
      note(fmt::format("images/names.json.zst is not a list of image names: {}", names.error().message()));
    } else {
      if (names->size() != n) note(rc::image_names_count_sentence(names->size(), n));
      // Kept even when the number of names is wrong; the tracks section compares the size again
      // before it relies on the list.
      keep.image_names = std::move(*names);
    }
    keep.camera_indexes = std::move(*camera_indexes);
    return d;
  }

  // The document decides which optional columns exist, so it is parsed first but hashed later,
  // after the colors and the constraint columns. Checks of the values wait until the digest has
  // been compared.
  Result<Digest> verify_points3d_section() {
    const std::uint64_t p = md_.point_count;
    const std::uint32_t v = md_.version;
    auto doc_bytes = entry(entries::kPoints3dMetadata);
    if (!doc_bytes) return std::unexpected(std::move(doc_bytes.error()));
    auto doc = section_document(*doc_bytes);
    if (!doc) return std::unexpected(std::move(doc.error()));

    if (!rc::points_count_matches(*doc, p)) note(std::string(rc::kPointsCountSentence));
    // Files before this version have normals regardless of the flag, and entries::points3d_normals
    // is told so when it builds the name.
    const bool older_normals = v < kFirstOptionalNormalsVersion;
    const bool has_normals = older_normals || rc::flag_set(*doc, "has_normals");
    const bool has_normal_confidence = rc::flag_set(*doc, "has_normal_confidence");
    const bool has_uv_frames = rc::flag_set(*doc, "has_uv_frames");
    bool has_patch_bitmaps = rc::flag_set(*doc, "has_patch_bitmaps");
    const bool has_point_constraints = rc::flag_set(*doc, "has_point_constraints");
    std::optional<std::vector<PointConstraint>> legend;
    if (has_point_constraints) {
      // An unreadable legend leaves the optional empty. The constraint columns are then still
      // hashed and have their lengths checked by feed, but their values are not judged.
      auto read = read_point_constraint_legend(*doc);
      if (read) legend = std::move(*read);
      else note(std::move(read.error()));
    }
    // Bitmaps are read (and so hashed) whenever the document says the file has them, as the reader
    // does; without a resolution their entry cannot even be named.
    const std::optional<std::uint64_t> r = rc::non_negative_integer(*doc, "patch_bitmap_resolution");
    if (has_patch_bitmaps && !r) {
      note(std::string(rc::kBitmapResolutionSentence));
      has_patch_bitmaps = false;
    }

    const bool homogeneous = v >= kFirstHomogeneousVersion;
    // With no points the separate position check is skipped, and feed checks the length instead.
    const bool positions_checked = homogeneous && p != 0;
    const bool constraints_checked = legend.has_value();

    Xxh3Stream digest;
    if (auto c = feed(digest, entries::points3d_colors_rgb(p)); !c) return std::unexpected(std::move(c.error()));
    Bytes distances, references, codes;
    if (has_point_constraints) {
      // The last argument turns off the length check in feed when check_constraints will judge the
      // same length later.
      auto d = feed(digest, entries::points3d_constraint_distances(p), !constraints_checked);
      if (!d) return std::unexpected(std::move(d.error()));
      auto r2 = feed(digest, entries::points3d_constraint_reference_images(p), !constraints_checked);
      if (!r2) return std::unexpected(std::move(r2.error()));
      distances = std::move(*d);
      references = std::move(*r2);
    }
    digest.update(*doc_bytes);
    if (has_normal_confidence) {
      if (auto c = feed(digest, entries::points3d_normal_confidence(p)); !c) return std::unexpected(std::move(c.error()));
    }
    if (has_normals) {
      if (auto nn = feed(digest, entries::points3d_normals(older_normals, p)); !nn) {
        return std::unexpected(std::move(nn.error()));
      }
    }
    if (has_patch_bitmaps) {
      // Dereferencing r is valid here because has_patch_bitmaps was cleared above when there was
      // no resolution.
      if (auto b = feed(digest, entries::points3d_patch_bitmaps_y_x_rgba(p, *r)); !b) {
        return std::unexpected(std::move(b.error()));
      }
    }
    if (has_uv_frames) {
      if (auto u = feed(digest, entries::points3d_patch_u_halfvec_xyz(p)); !u) return std::unexpected(std::move(u.error()));
      if (auto w = feed(digest, entries::points3d_patch_v_halfvec_xyz(p)); !w) return std::unexpected(std::move(w.error()));
    }
    if (has_point_constraints) {
      auto c = feed(digest, entries::points3d_point_constraints(p), !constraints_checked);
      if (!c) return std::unexpected(std::move(c.error()));
      codes = std::move(*c);
    }
    auto positions = feed(digest, entries::points3d_positions(!homogeneous, p), !positions_checked);
    if (!positions) return std::unexpected(std::move(positions.error()));
    if (auto e = feed(digest, entries::points3d_reprojection_errors(p)); !e) return std::unexpected(std::move(e.error()));
    const Digest d = digest.digest();
    compare("Points3D", d, stored_.points3d_xxh128);

    if (positions_checked) check_positions(*positions);
    if (constraints_checked) check_constraints(*legend, codes, distances, references, *positions, homogeneous);
    return d;
  }

  // Checks each row of x, y, z, w and counts the points at infinity, which are the rows with w
  // equal to 0.
  void check_positions(const Bytes& positions) {
    const std::uint64_t p = md_.point_count;
    // A row is four 8-byte doubles, so 3 points need 96 bytes. The early return matters because
    // the loop below takes its bound from point_count, not from the number of bytes.
    if (positions.size() != p * 32) {
      note(fmt::format("positions_xyzw byte length {} != point_count {} * 32", positions.size(), p));
      return;
    }
    const std::vector<double> xyzw = copy_as<double>(positions);
    std::uint64_t at_infinity = 0;
    for (std::size_t row = 0; row < p; ++row) {
      const std::span<const double, 4> q(&xyzw[4 * row], 4);
      auto problem = position_row_problem(row, q);
      // A row counts as a point at infinity only if all four values are finite: (1, 0, 0, 0)
      // counts, (NaN, 0, 0, 0) does not. A w of -0.0 compares equal to 0.0 and counts too.
      const bool finite = std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]) && std::isfinite(q[3]);
      if (finite && q[3] == 0.0) ++at_infinity;
      if (problem) note(std::move(*problem));
    }
    if (at_infinity != md_.infinity_point_count) {
      note(fmt::format("infinity_point_count ({}) != number of w=0 points ({})", md_.infinity_point_count, at_infinity));
    }
  }

  // Brings the constraint columns and the positions into the form that validate_point_constraints
  // takes. The steps stop at the first one that fails, so at most one sentence comes from a call.
  void check_constraints(const std::vector<PointConstraint>& legend, const Bytes& codes, const Bytes& distances,
                         const Bytes& references, const Bytes& positions, bool homogeneous) {
    const std::uint64_t p = md_.point_count;
    // Files before version 2 store three columns; the constraints are judged on them with w = 1, as
    // the reader gives them.
    const std::uint64_t position_bytes = homogeneous ? 32 : 24;
    struct Length {
      std::string_view field;
      std::size_t actual;
      std::uint64_t element;
    };
    // The last number is the bytes per point. For 10 points the four columns need 10, 80, 40 and
    // 320 bytes, or 240 for positions with three columns.
    const Length lengths[] = {{"point_constraints", codes.size(), 1},
                              {"constraint_distances", distances.size(), 8},
                              {"constraint_reference_images", references.size(), 4},
                              {homogeneous ? "positions_xyzw" : "positions_xyz", positions.size(), position_bytes}};
    for (const Length& l : lengths) {
      if (l.actual != p * l.element) {
        note(fmt::format("points3d/{} byte length {} != point_count {} * {}", l.field, l.actual, p, l.element));
        return;
      }
    }
    std::vector<double> xyzw;
    if (homogeneous) {
      xyzw = copy_as<double>(positions);
    } else {
      const std::vector<double> xyz = copy_as<double>(positions);
      xyzw.resize(p * 4);
      // Widens three columns to four. With 2 points, values 3 to 5 of xyz go to places 4 to 6 of
      // xyzw, and place 7 becomes 1.0.
      for (std::size_t i = 0; i < p; ++i) {
        xyzw[4 * i] = xyz[3 * i];
        xyzw[4 * i + 1] = xyz[3 * i + 1];
        xyzw[4 * i + 2] = xyz[3 * i + 2];
        xyzw[4 * i + 3] = 1.0;
      }
    }
    // Translates the stored codes into constraint kinds through the file's own legend; when that
    // fails there is nothing to validate, so the sentence is noted and the check ends.
    auto kinds = resolve_point_constraints(codes, legend);
    if (!kinds) {
      note(std::move(kinds.error()));
      return;
    }
    const std::vector<double> d = copy_as<double>(distances);
    const std::vector<std::uint32_t> refs = u32_values(references);
    const PositionsView view{xyzw, static_cast<std::size_t>(p), 4};
    if (auto problem = validate_point_constraints(std::span<const PointConstraint>(*kinds), std::span<const double>(d),
                                                  std::span<const std::uint32_t>(refs), view, p, md_.image_count)) {
      note(std::move(*problem));
    }
  }

  // Hashes the observation columns, then checks in turn the document, the sort order, the counts,
  // the flags, the keypoints and the index ranges. It relies on cameras_ and on the images and rig
  // contents gathered by the earlier sections.
  Result<Digest> verify_tracks_section(const ImagesContents& images, const std::optional<RigFrameIndexes>& rig_frames) {
    const std::uint64_t m = md_.observation_count;
    const std::uint64_t p = md_.point_count;
    auto doc_bytes = entry(entries::kTracksMetadata);
    if (!doc_bytes) return std::unexpected(std::move(doc_bytes.error()));
    JsonValue doc;  // null when the document does not parse: every flag takes its default
    bool doc_parsed = true;
    std::string doc_problem;
    // The parse error is only remembered here. The sentence for it is written after the hash
    // comparison, so a damaged document does not keep the columns from being hashed.
    if (auto parsed = rc::parse_section_document(*doc_bytes)) {
      doc = std::move(*parsed);
    } else {
      doc_parsed = false;
      doc_problem = parsed.error().message();
    }
    const JsonValue* keypoints_flag = doc.find("has_keypoints_xy");
    const JsonValue* confidence_flag = doc.find("has_observation_confidence");
    // Embedded files are read with keypoints whatever the flag says; a flag of false is reported
    // further down as a contradiction.
    const bool has_keypoints =
        embedded_ || (keypoints_flag && keypoints_flag->is_bool() && keypoints_flag->as_bool());
    const bool has_confidence = confidence_flag && confidence_flag->is_bool() && confidence_flag->as_bool();

    Xxh3Stream digest;
    if (!embedded_) {
      if (auto f = feed(digest, entries::tracks_feature_indexes(m)); !f) return std::unexpected(std::move(f.error()));
    }
    auto image_indexes = feed(digest, entries::tracks_image_indexes(m));
    if (!image_indexes) return std::unexpected(std::move(image_indexes.error()));
    Bytes keypoints;
    if (has_keypoints) {
      // Length checking is off because the keypoint check below compares the length itself.
      auto k = feed(digest, entries::tracks_keypoints_xy(m), false);
      if (!k) return std::unexpected(std::move(k.error()));
      keypoints = std::move(*k);
    }
    digest.update(*doc_bytes);
    if (has_confidence) {
      if (auto c = feed(digest, entries::tracks_observation_confidence(m)); !c) {
        return std::unexpected(std::move(c.error()));
      }
    }
    auto counts = feed(digest, entries::tracks_observation_counts(p));
    if (!counts) return std::unexpected(std::move(counts.error()));
    auto point_indexes = feed(digest, entries::tracks_point_indexes(md_.version < kFirstHomogeneousVersion, m));
    if (!point_indexes) return std::unexpected(std::move(point_indexes.error()));
    const Digest d = digest.digest();
    compare("Tracks", d, stored_.tracks_xxh128);

    if (!doc_parsed) {
      note(fmt::format("tracks/metadata.json.zst is not valid JSON: {}", doc_problem));
    } else if (!rc::count_matches(doc, "observation_count", m)) {
      note(std::string(rc::kTracksCountSentence));
    }

    const std::vector<std::uint32_t> points = u32_values(*point_indexes);
    const std::vector<std::uint32_t> image_of = u32_values(*image_indexes);
    if (m >= 2) {
      // A short column was reported by its length check; compare only the pairs both columns hold.
      const std::size_t rows = std::min<std::size_t>({static_cast<std::size_t>(m), points.size(), image_of.size()});
      // Writing the bound as i + 1 < rows avoids an unsigned underflow when rows is 0. Pairs
      // (0,1), (0,2), (1,0) pass and equal neighbours pass too, while (0,2), (0,1) is reported at
      // index 0. Only the first break in the order is named.
      for (std::size_t i = 0; i + 1 < rows; ++i) {
        if (points[i] > points[i + 1] || (points[i] == points[i + 1] && image_of[i] > image_of[i + 1])) {
          note(fmt::format("Tracks not sorted lexicographically by (point_indexes, image_indexes) at index {}", i));
          break;
        }
      }
    }
    const std::vector<std::uint32_t> observation_counts = u32_values(*counts);
    if (p != 0) {
      // Summed in 64 bits, because 32-bit counts could wrap around and match the total by
      // accident.
      std::uint64_t sum = 0;
      bool zero = false;
      for (std::uint32_t c : observation_counts) {
        sum += c;
        zero = zero || c == 0;
      }
      if (sum != m) note(fmt::format("Sum of observation_counts ({}) != observation_count ({})", sum, m));
      if (zero) note("observation_counts contains values < 1");
    }
    // The flag has to be the opposite of embedded_, so equal values are the contradiction: true in
    // an embedded file, or false in one that is not. A flag that is absent or not a boolean is
    // passed over.
    if (const JsonValue* f = doc.find("has_feature_indexes"); f && f->is_bool() && f->as_bool() == embedded_) {
      note(fmt::format("tracks/metadata.json has_feature_indexes={} contradicts feature_source (embedded={})",
                       bool_text(f->as_bool()), bool_text(embedded_)));
    }
    if (embedded_ && keypoints_flag && keypoints_flag->is_bool() && !keypoints_flag->as_bool()) {
      note("tracks/metadata.json has_keypoints_xy=false contradicts feature_source \"embedded_patches\", whose "
           "keypoints_xy is the observation coordinate");
    }
    const std::vector<std::uint32_t> camera_of = u32_values(images.camera_indexes);
    if (has_keypoints) {
      // Each observation has two 4-byte floats, so 100 observations need 800 bytes. The values are
      // validated only when the length fits.
      if (keypoints.size() != m * 8) {
        note(fmt::format("keypoints_xy byte length {} != observation_count {} * 8", keypoints.size(), m));
      } else if (auto problem = validate_keypoints(copy_as<float>(keypoints), image_of, camera_of, cameras_)) {
        note(std::move(*problem));
      }
    }

    // The reader refuses any index past what it points into; judge the same columns the same way
    // (the image count is taken from the names, so only once they agree with the metadata).
    if (images.image_names && images.image_names->size() == md_.image_count) {
      // Only the fields set below are filled; the rest keep their defaults. If
      // validate_index_ranges starts to read another column, that column must be filled here as
      // well.
      ZuvoData indexes;
      indexes.cameras = cameras_;
      indexes.image_names = *images.image_names;
      indexes.camera_indexes = camera_of;
      indexes.image_indexes = image_of;
      indexes.point_indexes = points;
      indexes.observation_counts = observation_counts;
      // Without a rigs section rig_frame_data stays empty, so the range check has no rig or frame
      // columns to look at.
      if (rig_frames) {
        RigFrameData r;
        r.rigs_metadata = rig_frames->rigs;
        r.frames_metadata = rig_frames->frames;
        r.sensor_camera_indexes = u32_values(rig_frames->sensor_camera_indexes);
        r.rig_indexes = u32_values(rig_frames->rig_indexes);
        r.image_sensor_indexes = u32_values(rig_frames->image_sensor_indexes);
        r.image_frame_indexes = u32_values(rig_frames->image_frame_indexes);
        indexes.rig_frame_data = std::move(r);
      }
      if (auto ranges = validate_index_ranges(indexes); !ranges) note(std::move(ranges.error().text));
    }
    return d;
  }

  const ZipReader& zip_;
  const ContentHash& stored_;
  const ZuvoMetadata& md_;
  std::vector<std::string>& messages_;
  // True only for the embedded patches source. An unknown source counts as not embedded, so its
  // file is read with feature indexes and feature tool hashes.
  const bool embedded_;
  const CameraCheck* check_camera_;
  // Stays empty when the camera list does not parse, so the keypoint and index checks must cope
  // with having no cameras.
  std::vector<ZuvoCamera> cameras_;
};

}  // namespace

// Passes an empty check, which turns off the judging of single cameras. The temporary lives until
// the call returns, long enough for the pointer that Verifier holds.
std::expected<ZuvoVerification, ZuvoError> verify_zuvo(const std::filesystem::path& path) {
  return verify_zuvo(path, CameraCheck{});
}

// An error means that the file could not be checked to the end; a result with is_valid false means
// that it was examined and its messages say what is wrong. Sentences gathered before an error are
// dropped with the result.
std::expected<ZuvoVerification, ZuvoError> verify_zuvo(const std::filesystem::path& path,
                                                       const CameraCheck& check_camera) {
  auto zip = open_zuvo_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));

  ZuvoVerification out;
  auto hash_bytes = orvane_archive_io::read_zst_entry(*zip, entries::kContentHash);
  if (!hash_bytes) return std::unexpected(ZuvoError::from_archive(std::move(hash_bytes.error())));
  auto stored = orvane_archive_io::parse_json_payload<ContentHash>(*hash_bytes);
  if (!stored) return std::unexpected(ZuvoError::from_archive(std::move(stored.error())));

  auto metadata_bytes = orvane_archive_io::read_zst_entry(*zip, entries::kMetadata);
  if (!metadata_bytes) return std::unexpected(ZuvoError::from_archive(std::move(metadata_bytes.error())));
  auto metadata = orvane_archive_io::parse_json_payload<ZuvoMetadata>(*metadata_bytes);
  if (!metadata) return std::unexpected(ZuvoError::from_archive(std::move(metadata.error())));
  // The reader fails on a write record it cannot read; so does the verification.
  if (auto restored = restore_write_timestamp(*zip, *metadata); !restored) {
    return std::unexpected(std::move(restored.error()));
  }

  // Not a reason to stop: the sentence alone makes the final result false, and the sections are
  // still checked as for a file without embedded patches.
  if (metadata->feature_source != kEmbeddedPatches && metadata->feature_source != kSiftFiles) {
    out.messages.push_back(rc::unknown_feature_source_sentence(metadata->feature_source));
  }
  // Entry names and hash order depend on the version, so for a newer file the sections are not
  // examined at all. The result is returned as not valid, not as an error.
  if (metadata->version > kZuvoFormatVersion) {
    out.messages.push_back(rc::unsupported_version_sentence(metadata->version));
    out.is_valid = false;
    return out;
  }

  // Verifier writes straight into out.messages, so sentences added above come first in the list
  // and count towards the result.
  Verifier verifier(*zip, *stored, *metadata, out.messages, &check_camera);
  auto valid = verifier.run(*metadata_bytes);
  if (!valid) return std::unexpected(std::move(valid.error()));
  out.is_valid = *valid;
  return out;
}

}  // namespace orvane_zuvo_format
