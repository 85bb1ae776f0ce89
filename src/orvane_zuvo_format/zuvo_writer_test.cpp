/*
 * Checks the writer against archives it has really produced: small ZuvoData fixtures are written
 * to a temporary directory, read back as decompressed entries, and compared with literal names and
 * payloads or with a second computation. read_entries turns an archive into a list, which find,
 * names, stored_hash, recompute and written_normals then query. stored_hash and recompute reach
 * the content hash by two separate routes, and the write tests require them to agree. Writing and
 * hashing both change the data passed in, so the tests take a new fixture or copy for a further
 * write or hash.
 */
#include "orvane_zuvo_format/zuvo_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <regex>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_zuvo_format/zuvo_depth_stats.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_zuvo_format {
namespace {

using orvane_archive_io::testing::TempDir;
using testing::small_embedded_data;
using testing::small_sift_data;

// One archive entry as read back: the payload is the decompressed content, and the other fields
// come from the ZIP directory, where the writer has to keep them constant.
struct Entry {
  std::string name;
  std::string payload;
  std::uint16_t dos_date = 0, dos_time = 0, method = 0;
  std::uint32_t attributes = 0;
};

// Keeps the order in which the archive lists its entries. The layout tests compare that order, and
// recompute joins payloads in it, so sorting here would hide a misplaced entry and break the
// digests.
std::vector<Entry> read_entries(const std::filesystem::path& path) {
  auto zip = orvane_archive_io::ZipReader::open(path);
  EXPECT_TRUE(zip);
  std::vector<Entry> out;
  for (const auto& info : zip->entries()) {
    auto bytes = orvane_archive_io::read_zst_entry(*zip, info.name);
    EXPECT_TRUE(bytes) << info.name;
    // The payload is copied into a string of its own, because the decompressed bytes go away at
    // the end of each round.
    out.push_back(Entry{info.name, std::string(orvane_archive_io::as_text(*bytes)), info.dos_date,
                        info.dos_time, info.method, info.external_attributes});
  }
  return out;
}

// Returns a reference into `entries`, so the list must outlive the result; a temporary list is
// fine within one full expression. A missing name is reported as a test failure and yields an
// empty entry, which lets the caller's comparison run on without a null check.
const Entry& find(const std::vector<Entry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return e;
  }
  ADD_FAILURE() << "no entry " << name;
  // Static because a reference to it is returned; an ordinary local would be gone by then.
  static const Entry none;
  return none;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The digests recomputed from the entries alone, the way a verifier does it.
ContentHash recompute(const std::vector<Entry>& entries) {
  using orvane_archive_io::format_hash;
  // Payloads of one section joined in archive order, keyed by section name, so moving an entry
  // within its section changes the digest.
  std::map<std::string, std::string> sections;
  std::vector<std::string> order;
  for (const auto& e : entries) {
    // These two cannot be covered by the hash: written.json carries the time of the write, and
    // content_hash.json holds the hash itself.
    if (e.name == "written.json.zst" || e.name == "content_hash.json.zst") continue;
    const auto slash = e.name.find('/');
    // The section is the text before the first slash: "images/names.json.zst" goes to "images". A
    // name without a slash, here metadata.json.zst, goes to "metadata".
    const std::string section = slash == std::string::npos ? "metadata" : e.name.substr(0, slash);
    if (!sections.contains(section)) order.push_back(section);
    sections[section] += e.payload;
  }
  ContentHash h;
  orvane_archive_io::SectionDigests overall;
  // The subscript inserts an empty string for an absent section, so this yields the digest of no
  // bytes instead of failing. For the optional sections, contains() must therefore be asked before
  // digest is called, or they would appear to exist.
  const auto digest = [&](const std::string& s) { return orvane_archive_io::xxh128(sections[s]); };
  // The whole is a digest over section digests in this fixed order, not over the payloads.
  // "derived" is deliberately not in the list, although it gets a digest of its own below; absent
  // rigs and frames add nothing.
  for (const char* s : {"metadata", "cameras", "rigs", "frames", "images", "points3d", "tracks"}) {
    if (sections.contains(s)) overall.push(digest(s));
  }
  h.metadata_xxh128 = format_hash(digest("metadata"));
  h.cameras_xxh128 = format_hash(digest("cameras"));
  // Without rigs the field stays unset, which differs from holding the digest of an empty section.
  if (sections.contains("rigs")) h.rigs_xxh128 = format_hash(digest("rigs"));
  if (sections.contains("frames")) h.frames_xxh128 = format_hash(digest("frames"));
  h.images_xxh128 = format_hash(digest("images"));
  h.points3d_xxh128 = format_hash(digest("points3d"));
  h.tracks_xxh128 = format_hash(digest("tracks"));
  h.derived_xxh128 = format_hash(digest("derived"));
  h.content_xxh128 = format_hash(overall.finish());
  return h;
}

// Parses the record the writer put into the archive, for comparison with recompute or with the
// value a call returned.
ContentHash stored_hash(const std::vector<Entry>& entries) {
  auto h = orvane_archive_io::from_json_text<ContentHash>(find(entries, "content_hash.json.zst").payload);
  EXPECT_TRUE(h);
  return *h;
}

// Adds one rig with two sensors, seen in two frames by the fixture's three images. Image 0 is the
// left sensor in frame 0, image 1 the right sensor in frame 0, and image 2 the left sensor in
// frame 1, so frame 1 has no right image. Both sensors have the identity rotation, and the right
// one sits 0.1 along x.
void add_rigs(ZuvoData& d) {
  RigFrameData r;
  r.rigs_metadata = RigsMetadata{1, 2, {RigDefinition{"rig", 2, 0, "left", {"left", "right"}}}};
  r.sensor_camera_indexes = {0, 0};
  r.sensor_quaternions_wxyz = NdArray<double>({2, 4}, {1, 0, 0, 0, 1, 0, 0, 0});
  r.sensor_translations_xyz = NdArray<double>({2, 3}, {0, 0, 0, 0.1, 0, 0});
  r.frames_metadata.frame_count = 2;
  r.rig_indexes = {0, 0};
  r.image_sensor_indexes = {0, 1, 0};
  r.image_frame_indexes = {0, 0, 1};
  d.rig_frame_data = r;
}

// Pins the archive layout for data without optional sections. Sections follow a fixed order, and
// the entries within a section are sorted by name.
TEST(WriteZuvo, EntriesInLayoutOrderWithFixedEntryOptions) {
  TempDir dir;
  const auto path = dir / "scene.zuvo";
  ZuvoData d = small_sift_data();
  ASSERT_TRUE(write_zuvo(path, d));
  const auto entries = read_entries(path);
  // Array names carry shape and element type: quaternions_wxyz.3.4.float64 is 3 rows of 4 doubles.
  // A different image, point or observation count therefore renames entries as well as changing
  // their bytes.
  EXPECT_EQ(names(entries), (std::vector<std::string>{
                                "written.json.zst",
                                "metadata.json.zst",
                                "cameras/metadata.json.zst",
                                "derived/depth_statistics.json.zst",
                                "derived/observed_depth_histogram_counts.3.128.uint32.zst",
                                "images/camera_indexes.3.uint32.zst",
                                "images/feature_tool_hashes.3.uint128.zst",
                                "images/metadata.json.zst",
                                "images/names.json.zst",
                                "images/quaternions_wxyz.3.4.float64.zst",
                                "images/sift_content_hashes.3.uint128.zst",
                                "images/translations_xyz.3.3.float64.zst",
                                "points3d/colors_rgb.4.3.uint8.zst",
                                "points3d/metadata.json.zst",
                                "points3d/positions_xyzw.4.4.float64.zst",
                                "points3d/reprojection_errors.4.float32.zst",
                                "tracks/feature_indexes.7.uint32.zst",
                                "tracks/image_indexes.7.uint32.zst",
                                "tracks/metadata.json.zst",
                                "tracks/observation_counts.4.uint32.zst",
                                "tracks/point_indexes.7.uint32.zst",
                                "content_hash.json.zst",
                            }));
  for (const auto& e : entries) {
    // Method 0 is ZIP's "stored": the payloads are already zstd frames, so the container does not
    // compress them again.
    EXPECT_EQ(e.method, 0) << e.name;
    // A DOS date packs years since 1980, month and day as year << 9 | month << 5 | day, so 0x0021
    // is 0 + 32 + 1, or 1980-01-01. A constant date and time keep the clock out of the entry
    // headers.
    EXPECT_EQ(e.dos_date, 0x0021) << e.name;
    EXPECT_EQ(e.dos_time, 0) << e.name;
    // The upper 16 bits are the Unix mode: 0x81A4 is octal 100644, a regular file readable by all
    // and writable by its owner.
    EXPECT_EQ(e.attributes, 0x81A40000u) << e.name;
  }
  // Compared as exact text, since the digests cover these bytes: a changed key order or added
  // space would alter the hash even if the JSON meant the same. The keys of the section metadata
  // are in alphabetical order.
  EXPECT_EQ(find(entries, "images/metadata.json.zst").payload,
            R"({"has_thumbnails":false,"image_count":3,"thumbnail_size":null})");
  EXPECT_EQ(
      find(entries, "points3d/metadata.json.zst").payload,
      R"({"has_normal_confidence":false,"has_normals":false,"has_patch_bitmaps":false,)"
      R"("has_point_constraints":false,"has_uv_frames":false,"patch_bitmap_resolution":null,"point_count":4})");
  EXPECT_EQ(find(entries, "tracks/metadata.json.zst").payload,
            R"({"has_feature_indexes":true,"has_keypoints_xy":false,"has_observation_confidence":false,)"
            R"("observation_count":7})");
  // Digests are stored most significant byte first, in image order.
  const auto& hashes = find(entries, "images/feature_tool_hashes.3.uint128.zst").payload;
  // Three images times 16 bytes. The assertion must stop the test on a wrong size, because the
  // loop below indexes 48 bytes.
  ASSERT_EQ(hashes.size(), 48u);
  // The fixture's digests run from byte 16 to byte 63 without repeats, so both a reversed digest
  // and two swapped images would show up at some i.
  for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(static_cast<std::uint8_t>(hashes[i]), 16 + i) << i;

  const std::string& metadata = find(entries, "metadata.json.zst").payload;
  // The timestamp must stay out of metadata.json, which is hashed; otherwise two writes of equal
  // data would have different content hashes.
  EXPECT_EQ(metadata.find("timestamp"), std::string::npos);
  // rfind with start position 0 can match at the very beginning only, so this is a prefix test
  // that does not scan the rest of the text.
  EXPECT_EQ(metadata.rfind(R"({"version":11,"operation":"test",)", 0), 0u) << metadata;
  EXPECT_NE(metadata.find(R"("infinity_point_count":1,)"), std::string::npos);

  // The write time goes into written.json and into the caller's metadata.
  auto written = orvane_archive_io::from_json_text<WriteRecord>(find(entries, "written.json.zst").payload);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->timestamp, d.metadata.timestamp);
  EXPECT_EQ(d.metadata.version, 11u);
  EXPECT_EQ(stored_hash(entries), recompute(entries));
  // Data without rigs has no rigs or frames digest at all, and recompute leaves the same two
  // fields unset.
  EXPECT_FALSE(stored_hash(entries).rigs_xxh128.has_value());
  EXPECT_FALSE(stored_hash(entries).frames_xxh128.has_value());
}

// Covers the optional sections and columns on top of the embedded-patch fixture, whose archive has
// image_file_hashes and keypoints_xy where the SIFT one has tool and content hashes and
// feature_indexes.
TEST(WriteZuvo, OptionalSectionsAndColumns) {
  TempDir dir;
  const auto path = dir / "full.zuvo";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ZuvoData d = small_embedded_data();
  add_rigs(d);
  // Sizes are chosen to come back in the metadata: thumbnails of 128 by 128 give thumbnail_size
  // 128, and bitmaps of 2 by 2 give patch_bitmap_resolution 2.
  d.thumbnails_y_x_rgb = NdArray<std::uint8_t>::zeros({3, 128, 128, 3});
  d.patch_bitmaps_y_x_rgba = NdArray<std::uint8_t>::zeros({4, 2, 2, 4});
  d.normals_xyz = NdArray<float>::zeros({4, 3});
  d.normal_confidence = std::vector<std::uint8_t>{1, 2, 3, 4};
  d.observation_confidence = std::vector<std::uint8_t>(7, 9);
  // Codes index the names free, ranged, held: points 0 and 2 are free, point 1 is held and point 3
  // is ranged. A ranged point needs a positive distance, here +inf, while the others carry NaN.
  d.point_constraints = std::vector<std::uint8_t>{0, 2, 0, 1};
  d.constraint_distances = std::vector<double>{nan, nan, nan, std::numeric_limits<double>::infinity()};
  d.constraint_reference_images = std::vector<std::uint32_t>(4, kNoReferenceImage);
  ASSERT_TRUE(write_zuvo(path, d));
  const auto entries = read_entries(path);
  const auto n = names(entries);
  const std::vector<std::string> expected = {
      "written.json.zst",
      "metadata.json.zst",
      "cameras/metadata.json.zst",
      "rigs/metadata.json.zst",
      "rigs/sensor_camera_indexes.2.uint32.zst",
      "rigs/sensor_quaternions_wxyz.2.4.float64.zst",
      "rigs/sensor_translations_xyz.2.3.float64.zst",
      "frames/image_frame_indexes.3.uint32.zst",
      "frames/image_sensor_indexes.3.uint32.zst",
      "frames/metadata.json.zst",
      "frames/rig_indexes.2.uint32.zst",
      "derived/depth_statistics.json.zst",
      "derived/observed_depth_histogram_counts.3.128.uint32.zst",
      "images/camera_indexes.3.uint32.zst",
      "images/image_file_hashes.3.uint128.zst",
      "images/metadata.json.zst",
      "images/names.json.zst",
      "images/quaternions_wxyz.3.4.float64.zst",
      "images/thumbnails_y_x_rgb.3.128.128.3.uint8.zst",
      "images/translations_xyz.3.3.float64.zst",
      "points3d/colors_rgb.4.3.uint8.zst",
      "points3d/constraint_distances.4.float64.zst",
      "points3d/constraint_reference_images.4.uint32.zst",
      "points3d/metadata.json.zst",
      "points3d/normal_confidence.4.uint8.zst",
      "points3d/normals_xyz.4.3.float32.zst",
      "points3d/patch_bitmaps_y_x_rgba.4.2.2.4.uint8.zst",
      "points3d/patch_u_halfvec_xyz.4.3.float32.zst",
      "points3d/patch_v_halfvec_xyz.4.3.float32.zst",
      "points3d/point_constraints.4.uint8.zst",
      "points3d/positions_xyzw.4.4.float64.zst",
      "points3d/reprojection_errors.4.float32.zst",
      "tracks/image_indexes.7.uint32.zst",
      "tracks/keypoints_xy.7.2.float32.zst",
      "tracks/metadata.json.zst",
      "tracks/observation_confidence.7.uint8.zst",
      "tracks/observation_counts.4.uint32.zst",
      "tracks/point_indexes.7.uint32.zst",
      "content_hash.json.zst",
  };
  // Rigs and frames come between cameras and derived, and the optional columns fall into their
  // alphabetical places within a section.
  EXPECT_EQ(n, expected);
  EXPECT_EQ(find(entries, "images/metadata.json.zst").payload,
            R"({"has_thumbnails":true,"image_count":3,"thumbnail_size":128})");
  // point_constraint_names appears only with constraints; without them the key is left out,
  // whereas patch_bitmap_resolution is then written as null.
  EXPECT_EQ(find(entries, "points3d/metadata.json.zst").payload,
            R"({"has_normal_confidence":true,"has_normals":true,"has_patch_bitmaps":true,)"
            R"("has_point_constraints":true,"has_uv_frames":true,"patch_bitmap_resolution":2,)"
            R"("point_constraint_names":["free","ranged","held"],"point_count":4})");
  EXPECT_EQ(find(entries, "tracks/metadata.json.zst").payload.rfind(R"({"has_feature_indexes":false,)", 0),
            0u);
  const auto h = stored_hash(entries);
  // With rigs and frames present, their digests enter the whole between cameras and images, so
  // this also checks that position.
  EXPECT_EQ(h, recompute(entries));
  EXPECT_TRUE(h.rigs_xxh128 && h.frames_xxh128);
}

// Zero images, points and observations are valid data, and must give the same 22 entries as the
// filled fixture, not a shorter archive.
TEST(WriteZuvo, EmptyReconstructionHasEveryAlwaysEntry) {
  TempDir dir;
  ZuvoData d = small_sift_data();
  d.metadata.image_count = d.metadata.point_count = d.metadata.observation_count = 0;
  d.image_names.clear();
  d.camera_indexes.clear();
  // Empty arrays keep their column count, because the shape is checked and written into the entry
  // name; only the row count may become 0.
  d.quaternions_wxyz = NdArray<double>::zeros({0, 4});
  d.translations_xyz = NdArray<double>::zeros({0, 3});
  // Cleared, not reset: the optional still holds a vector, so the column counts as present and its
  // entry is written with zero rows.
  d.feature_tool_hashes->clear();
  d.sift_content_hashes->clear();
  d.positions_xyzw = NdArray<double>::zeros({0, 4});
  d.colors_rgb = NdArray<std::uint8_t>::zeros({0, 3});
  d.reprojection_errors.clear();
  d.image_indexes.clear();
  d.point_indexes.clear();
  d.feature_indexes->clear();
  d.observation_counts.clear();
  ASSERT_TRUE(write_zuvo(dir / "empty.zuvo", d));
  const auto entries = read_entries(dir / "empty.zuvo");
  EXPECT_EQ(entries.size(), 22u);
  EXPECT_EQ(find(entries, "images/camera_indexes.0.uint32.zst").payload, "");
  // Only the image count drops to 0; the 128 histogram bins remain in the name.
  EXPECT_EQ(find(entries, "derived/observed_depth_histogram_counts.0.128.uint32.zst").payload, "");
}

// Establishes what the content hash depends on: first what must not move it, then one small edit
// at a time, each on a fresh fixture and compared with `base`.
TEST(ContentHash, IgnoresWriteTimeAndLevelAndFollowsEveryPayloadByte) {
  TempDir dir;
  ZuvoData a = small_sift_data();
  ZuvoData b = small_sift_data();
  ASSERT_TRUE(write_zuvo(dir / "a.zuvo", a));
  // Level 19 changes the compressed bytes but not the payloads, and the digests are taken over the
  // payloads.
  ASSERT_TRUE(write_zuvo_with_options(dir / "b.zuvo", b, WriteOptions{19, false}));
  const auto ea = read_entries(dir / "a.zuvo");
  const auto eb = read_entries(dir / "b.zuvo");
  EXPECT_NE(find(ea, "written.json.zst").payload, find(eb, "written.json.zst").payload);
  EXPECT_EQ(find(ea, "content_hash.json.zst").payload, find(eb, "content_hash.json.zst").payload);
  const ContentHash base = stored_hash(ea);

  // Hashing without writing gives the same record.
  ZuvoData c = small_sift_data();
  auto hashed = content_hash_of(c, WriteOptions{});
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, base);
  // Hashing leaves the timestamp alone, so the fixture's empty text is still there; a write would
  // have filled it.
  EXPECT_EQ(c.metadata.timestamp, "");

  // One byte of one array changes its section and the whole.
  ZuvoData t = small_sift_data();
  // Element 4 is row 1, column 1, the y of the second image's translation. Moving an image must
  // not touch points3d, so the stored reprojection errors are not refreshed by the hash either.
  t.translations_xyz.values[4] = 0.5;
  const auto changed = *content_hash_of(t, WriteOptions{});
  EXPECT_NE(changed.images_xxh128, base.images_xxh128);
  EXPECT_NE(changed.content_xxh128, base.content_xxh128);
  EXPECT_EQ(changed.points3d_xxh128, base.points3d_xxh128);

  ZuvoData colours = small_sift_data();
  // Flips the lowest bit of the last of 12 colour bytes, which a digest that stopped short of the
  // end would miss. The last name and last feature index below serve the same purpose.
  colours.colors_rgb.values[11] ^= 1;
  const auto recoloured = *content_hash_of(colours, WriteOptions{});
  EXPECT_NE(recoloured.points3d_xxh128, base.points3d_xxh128);
  EXPECT_NE(recoloured.content_xxh128, base.content_xxh128);

  ZuvoData named = small_sift_data();
  named.image_names[2] = "d.jpg";
  EXPECT_NE(content_hash_of(named, WriteOptions{})->content_xxh128, base.content_xxh128);

  ZuvoData features = small_sift_data();
  (*features.feature_indexes)[6] += 1;
  const auto refeatured = *content_hash_of(features, WriteOptions{});
  EXPECT_NE(refeatured.tracks_xxh128, base.tracks_xxh128);
  EXPECT_NE(refeatured.content_xxh128, base.content_xxh128);

  ZuvoData rigged = small_sift_data();
  add_rigs(rigged);
  const auto with_rigs = *content_hash_of(rigged, WriteOptions{});
  ZuvoData moved = small_sift_data();
  add_rigs(moved);
  // Element 3 is the x of the second sensor, changed from 0.1 to 0.2. Only the rigs payload
  // differs, so the frames digest must hold while the rigs digest and the whole change.
  moved.rig_frame_data->sensor_translations_xyz.values[3] = 0.2;
  const auto moved_hash = *content_hash_of(moved, WriteOptions{});
  EXPECT_NE(with_rigs.content_xxh128, base.content_xxh128);
  EXPECT_NE(moved_hash.rigs_xxh128, with_rigs.rigs_xxh128);
  EXPECT_EQ(moved_hash.frames_xxh128, with_rigs.frames_xxh128);
  EXPECT_NE(moved_hash.content_xxh128, with_rigs.content_xxh128);

  ZuvoData tool = small_sift_data();
  tool.metadata.tool_version = "0.2";
  const auto retooled = *content_hash_of(tool, WriteOptions{});
  EXPECT_NE(retooled.metadata_xxh128, base.metadata_xxh128);
  EXPECT_NE(retooled.content_xxh128, base.content_xxh128);
}

// The derived digest follows the depth statistics, but the whole must not, so that recomputing
// statistics does not make equal reconstructions look different.
TEST(ContentHash, DerivedSectionStaysOutsideTheWhole) {
  ZuvoData a = small_sift_data();
  // Recomputation has to be off: otherwise the edited statistics below would be replaced before
  // hashing and both digests would match.
  const auto keep = WriteOptions{3, true};
  const auto base = *content_hash_of(a, keep);
  ZuvoData b = small_sift_data();
  b.depth_statistics.images[1].observed.count = 5;
  b.observed_depth_histogram_counts.values[7] = 1;
  const auto changed = *content_hash_of(b, keep);
  EXPECT_NE(changed.derived_xxh128, base.derived_xxh128);
  // Putting the old derived digest back and comparing complete records proves that no other field
  // moved, the whole included.
  ContentHash masked = changed;
  masked.derived_xxh128 = base.derived_xxh128;
  EXPECT_EQ(masked, base);
  // Recomputed statistics give the same whole as kept ones.
  ZuvoData c = small_sift_data();
  EXPECT_EQ(content_hash_of(c, WriteOptions{})->content_xxh128, base.content_xxh128);
}

// Uses the lower-level entry point with a file opened here, and checks that the returned record,
// the stored one and a pure hash all agree.
TEST(ContentHash, WriteIntoReturnsWhatItWrites) {
  TempDir dir;
  ZuvoData d = small_embedded_data();
  add_rigs(d);
  auto file = orvane_archive_io::OutputFile::create(dir / "into.zuvo");
  ASSERT_TRUE(file);
  auto written = write_zuvo_into(d, WriteOptions{}, *file);
  ASSERT_TRUE(written) << written.error().message();
  // Closed before it is read back, so that the reader sees the finished archive.
  ASSERT_TRUE(file->close());
  EXPECT_EQ(*written, stored_hash(read_entries(dir / "into.zuvo")));
  ZuvoData e = small_embedded_data();
  add_rigs(e);
  EXPECT_EQ(*content_hash_of(e, WriteOptions{}), *written);
}

// Reads the normals entry back as floats; `p` is the point count, which is part of the entry name.
// If the entry is missing, find reports it and the result is empty.
std::vector<float> written_normals(const std::vector<Entry>& entries, std::uint32_t p) {
  // The parameter does not hide the namespace `entries` here: a name in front of :: is looked up
  // among namespaces and types, not variables.
  const auto& payload = find(entries, entries::points3d_normals(false, p)).payload;
  std::vector<float> out(payload.size() / 4);
  // memcpy is used because bytes held in a string may not be read through a float pointer. The
  // guard matters because an empty vector may return a null data pointer, which memcpy does not
  // accept even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), payload.data(), payload.size());
  return out;
}

// Covers which normals reach the file: the stored ones, the computed ones or a mix, depending on
// the stored rows and on skip_recompute_depth_stats.
TEST(WriteZuvo, NormalsKeptOrFilled) {
  TempDir dir;
  const ZuvoData base = small_sift_data();
  const auto computed = compute_depth_statistics(base.quaternions_wxyz, base.translations_xyz,
                                                 base.positions_xyzw, base.image_indexes, base.point_indexes);
  ASSERT_TRUE(computed);
  const std::vector<float>& fresh = computed->normals.values;
  // Row 0 is exactly zero; row 1 has squared length 0.0005^2 = 2.5e-7, below the 1e-6 limit; rows
  // 2 and 3 are unit vectors that must survive.
  const std::vector<float> stored = {0, 0, 0, 0.0005f, 0, 0, 1, 0, 0, 0, 1, 0};

  // An exactly zero row makes even a kept-statistics write compute, and fills the short rows only.
  ZuvoData a = base;
  a.normals_xyz = NdArray<float>({4, 3}, stored);
  ASSERT_TRUE(write_zuvo_with_options(dir / "a.zuvo", a, WriteOptions{3, true}));
  const auto ea = read_entries(dir / "a.zuvo");
  std::vector<float> expected = stored;
  // Six floats are rows 0 and 1, the two short ones, taken from the computed normals.
  std::copy(fresh.begin(), fresh.begin() + 6, expected.begin());
  EXPECT_EQ(written_normals(ea, 4), expected);
  // Although normals had to be computed, the statistics written are still the caller's, as the
  // option asks.
  EXPECT_EQ(find(ea, "derived/depth_statistics.json.zst").payload,
            orvane_archive_io::to_json_text(base.depth_statistics));
  EXPECT_EQ(*a.normals_xyz, NdArray<float>({4, 3}, stored));  // the caller's normals are not changed

  // No exactly zero row: nothing computed, the short row written as stored.
  ZuvoData b = base;
  std::vector<float> no_zero = stored;
  // Row 0 becomes (0, 0, 1). Row 1 is still short, but a short row alone does not start the
  // computation, so it is written as it is.
  no_zero[2] = 1;
  b.normals_xyz = NdArray<float>({4, 3}, no_zero);
  ASSERT_TRUE(write_zuvo_with_options(dir / "b.zuvo", b, WriteOptions{3, true}));
  EXPECT_EQ(written_normals(read_entries(dir / "b.zuvo"), 4), no_zero);

  // Stored normals of another shape give way to the computed ones.
  ZuvoData c = base;
  // Three rows for four points: no row can be matched with certainty, so none of the stored ones
  // is used.
  c.normals_xyz = NdArray<float>::zeros({3, 3});
  ASSERT_TRUE(write_zuvo(dir / "c.zuvo", c));
  const auto ec = read_entries(dir / "c.zuvo");
  EXPECT_EQ(written_normals(ec, 4), fresh);
  EXPECT_EQ(find(ec, "derived/depth_statistics.json.zst").payload,
            orvane_archive_io::to_json_text(computed->statistics));
}

TEST(MergePreservingNormals, ReplacesShortRowsOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const NdArray<float> stored({3, 3}, {0.0011f, 0, 0, nan, 0, 0, 0.0009f, 0, 0});
  const NdArray<float> computed({3, 3}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  const auto merged = merge_preserving_normals(stored, computed);
  // 0.0011^2 is above 1e-6 and stays, a NaN row stays, 0.0009^2 is replaced.
  EXPECT_EQ(merged.values[0], 0.0011f);
  // Tested with isnan because NaN is unequal to itself. The row stays since NaN <= 1e-6 is false.
  EXPECT_TRUE(std::isnan(merged.values[3]));
  // Element 8 is the z of row 2, which is 0 in `stored` and 1 in `computed`, so 1 shows that the
  // whole row was taken.
  EXPECT_EQ(merged.values[8], 1.0f);
  EXPECT_EQ(merge_preserving_normals(NdArray<float>::zeros({2, 3}), computed), computed);
}

// Checks the changes made to the caller's data, through content_hash_of, so they do not depend on
// a file being written.
TEST(WriteZuvo, CountsPointsAtInfinityAndSortsTracks) {
  ZuvoData d = small_sift_data();
  // Element 7 is the w of row 1. Negative zero compares equal to zero and must count as infinity;
  // with the fixture's own such point the count is 2, not the stale 99.
  d.positions_xyzw.values[7] = -0.0;  // point 1 becomes a direction
  d.metadata.infinity_point_count = 99;
  // The three columns are reversed together, so each observation keeps its own values. The sort
  // has to move them together as well, which the feature_indexes comparison confirms.
  std::reverse(d.point_indexes.begin(), d.point_indexes.end());
  std::reverse(d.image_indexes.begin(), d.image_indexes.end());
  std::reverse(d.feature_indexes->begin(), d.feature_indexes->end());
  ASSERT_TRUE(content_hash_of(d, WriteOptions{}));
  EXPECT_EQ(d.metadata.infinity_point_count, 2u);
  EXPECT_EQ(d.point_indexes, small_sift_data().point_indexes);
  EXPECT_EQ(d.feature_indexes, small_sift_data().feature_indexes);
}

TEST(WriteZuvo, RefusalsCreateNothing) {
  // One broken rule: `edit` spoils a valid fixture in place, and `expected` is the full message,
  // so a refusal for another reason fails too.
  struct Case {
    std::function<void(ZuvoData&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](ZuvoData& d) { d.metadata.feature_source = "colmap"; },
       R"(Invalid format: unknown feature_source "colmap" (expected "sift_files" or "embedded_patches"))"},
      {[](ZuvoData& d) {
         d.positions_xyzw = NdArray<double>::zeros({4, 3});
       },
       "Shape mismatch: positions_xyzw shape [4, 3] != [4, 4]"},
      // The verifier's own position sentences: the writer refuses what it would report.
      {[](ZuvoData& d) { d.positions_xyzw.values[9] = std::numeric_limits<double>::quiet_NaN(); },
       "Invalid format: positions_xyzw row 2 contains a NaN or infinite value"},
      {[](ZuvoData& d) {
         // Elements 4 to 7 are the whole of row 1. A zero w alone is allowed and marks a
         // direction; with x, y and z zero as well there is no direction left.
         for (int k = 4; k < 8; ++k) d.positions_xyzw.values[k] = 0.0;
       },
       "Invalid format: positions_xyzw row 1 has w=0 but a zero direction"},
      {[](ZuvoData& d) { d.point_indexes[6] = 9; },
       "Invalid format: tracks/point_indexes row 6 = 9 is past the 4 points"},
      {[](ZuvoData& d) { d.normal_confidence = std::vector<std::uint8_t>(4); },
       "Shape mismatch: normal_confidence requires normals_xyz (a confidence rates the stored normals)"},
      {[](ZuvoData& d) {
         d.keypoints_xy = NdArray<float>({7, 2}, std::vector<float>(14, 700.0f));
       },
       "Invalid format: keypoints_xy row 0 = (700, 700) is outside image bounds [0, 640) x [0, 480)"},
      {[](ZuvoData& d) {
         d.cameras[0].parameters["principal_point_x"] = std::numeric_limits<double>::infinity();
       },
       "JSON error: camera 0 (PINHOLE) has principal_point_x = inf; a camera parameter must be a finite number"},
      {[](ZuvoData& d) {
         d.patch_u_halfvec_xyz = NdArray<float>::zeros({4, 3});
       },
       "Shape mismatch: patch_u_halfvec_xyz and patch_v_halfvec_xyz must be present together"},
      {[](ZuvoData& d) {
         // Code 1 makes point 0 ranged, and its distance of -1 breaks the rule. The three
         // constraint columns are set together so that the distance is what gets refused.
         d.point_constraints = std::vector<std::uint8_t>{1, 0, 0, 0};
         d.constraint_distances = std::vector<double>{-1, 0, 0, 0};
         d.constraint_reference_images = std::vector<std::uint32_t>(4, 0);
       },
       "Invalid format: points3d/constraint_distances row 0 is -1 on a ranged point, which needs a strictly "
       "positive "
       "distance (+inf for a direction)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ZuvoData d = small_sift_data();
    c.edit(d);
    // "sub" does not exist yet, so an empty directory afterwards also shows that the checks run
    // before the parent is created.
    const auto target = dir / "sub" / "scene.zuvo";
    auto r = write_zuvo(target, d);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.expected;
  }
}

TEST(WriteZuvo, ReplacesAtomicallyAndCreatesParents) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "scene.zuvo";
  ZuvoData d = small_sift_data();
  ASSERT_TRUE(write_zuvo(target, d));
  ZuvoData again = small_sift_data();
  again.image_names[0] = "other.jpg";
  ASSERT_TRUE(write_zuvo(target, again));
  EXPECT_EQ(find(read_entries(target), "images/names.json.zst").payload, R"(["other.jpg","b.jpg","c.jpg"])");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path()))
    files += e.is_regular_file();
  // One regular file after two writes means that the temporary file beside the target was renamed
  // away and not left behind.
  EXPECT_EQ(files, 1u);

  // A failed write keeps the old file.
  ZuvoData bad = small_sift_data();
  // Two names for three images fail the checks, so the existing target is never touched.
  bad.image_names.pop_back();
  ASSERT_FALSE(write_zuvo(target, bad));
  EXPECT_EQ(find(read_entries(target), "images/names.json.zst").payload, R"(["other.jpg","b.jpg","c.jpg"])");

  // A parent that cannot be made.
  { auto f = orvane_archive_io::OutputFile::create(dir / "plain"); }
  ZuvoData e = small_sift_data();
  // "plain" is a regular file, so no directory "x" can be created inside it. The data itself is
  // valid, which leaves the parent as the cause of the error.
  auto r = write_zuvo(dir.path() / "plain" / "x" / "scene.zuvo", e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZuvoError::Kind::IoWithPath);
  EXPECT_EQ(r.error().message(), "Failed to create parent directory '" +
                                     (dir.path() / "plain" / "x").string() + "': Not a directory");
}

TEST(WriteTimestamp, Rfc3339WithNumericOffset) {
  // Accepts no fraction or exactly 3, 6 or 9 digits, and demands a signed offset, so a trailing
  // "Z" would not match. regex_match tests the entire text, not a part of it.
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?[+-]\d{2}:\d{2})");
  for (int i = 0; i < 5; ++i) {
    const std::string t = write_timestamp_now();
    EXPECT_TRUE(std::regex_match(t, form)) << t;
  }
}

}  // namespace
}  // namespace orvane_zuvo_format
