/*
 * Lets tests take an archive apart, change single entries and put it back, and supplies a small
 * reconstruction to write and compare. TestArchive keeps the stored frames in a list; its editing
 * methods decompress an entry, alter the payload and store a new frame, and nothing reaches the
 * disk until save. An edit leaves the recorded digests stale, so a test that wants a consistent
 * file calls rehash after its last edit and before save. make_sample builds the data to write, and
 * expect_same_data compares it field by field with what was read back.
 */
#pragma once

// Test helpers for the reader, quick reads and verifier: temporary directories, an archive that can be
// loaded, edited entry by entry and saved again, an independent recomputation of the content hash,
// the sample files of older versions, and a sample reconstruction for the writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_archive_io/zstd_frame.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_zuvo_format::test_support {

namespace fs = std::filesystem;
using orvane_archive_io::Bytes;
using orvane_archive_io::JsonValue;

using TempDir = orvane_archive_io::testing::TempDir;

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Copies the values' memory as it stands, so the bytes follow the byte order of the machine
// running the test, and T must be trivially copyable. Four uint32 values give 16 bytes.
template <class T>
Bytes raw_bytes(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  // An empty vector may hand out a null pointer, which memcpy must not be given even for a length
  // of zero.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}
// The inverse of raw_bytes. The division drops an incomplete last value: 10 bytes read as uint32
// give two values and leave two bytes out.
template <class T>
std::vector<T> values_of(const Bytes& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  // The length comes from `out`, not from `bytes`, so leftover bytes are never written past the
  // end of the vector.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// A zip archive held in memory entry by entry (names and stored zstd frames, in archive order).
class TestArchive {
public:
  struct Entry {
    std::string name;
    // May hold anything: set_stored takes bytes unchecked, and only payload and try_payload find
    // out whether they decompress.
    Bytes stored;
  };

  // Failures are recorded without stopping the test, since ASSERT macros need a void function. An
  // archive that does not open gives an empty one, and an entry that cannot be read stays in the
  // list with empty bytes, so names and order are still complete.
  static TestArchive load(const fs::path& path) {
    auto zip = orvane_archive_io::ZipReader::open(path);
    EXPECT_TRUE(zip.has_value()) << path;
    TestArchive a;
    if (!zip) return a;
    for (std::size_t i = 0; i < zip->size(); ++i) {
      auto stored = zip->read(i);
      EXPECT_TRUE(stored.has_value());
      a.entries_.push_back({zip->entry(i).name, stored ? *stored : Bytes{}});
    }
    return a;
  }

  // Writes the stored bytes untouched, so an entry nobody edited keeps its exact frame. A failed
  // ASSERT leaves only this method; the calling test runs on unless it checks for fatal failures.
  void save(const fs::path& path) const {
    auto file = orvane_archive_io::OutputFile::create(path);
    ASSERT_TRUE(file.has_value());
    orvane_archive_io::ZipWriter zip(*file);
    for (const auto& e : entries_) ASSERT_TRUE(zip.add_entry(e.name, e.stored).has_value()) << e.name;
    // A zip ends with its directory, so the writer has to finish while the file is still open.
    ASSERT_TRUE(zip.finish().has_value());
    ASSERT_TRUE(file->close().has_value());
  }

  bool has(std::string_view name) const { return find(name) != nullptr; }

  // Returns copies, so a caller can edit or remove entries while walking the list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
  }

  // A missing or damaged entry records a failure and gives empty bytes, so an empty result alone
  // does not show that the entry is empty. Use try_payload where absence is part of the test.
  Bytes payload(std::string_view name) const {
    const Entry* e = find(name);
    EXPECT_NE(e, nullptr) << name;
    if (!e) return {};
    auto decoded = orvane_archive_io::decode_zst(name, e->stored);
    EXPECT_TRUE(decoded.has_value()) << name;
    return decoded ? *decoded : Bytes{};
  }
  std::string text(std::string_view name) const { return bytes_text(payload(name)); }
  // The payload, or nothing when the entry is missing or does not decompress.
  std::optional<Bytes> try_payload(std::string_view name) const {
    const Entry* e = find(name);
    if (!e) return std::nullopt;
    auto decoded = orvane_archive_io::decode_zst(name, e->stored);
    if (!decoded) return std::nullopt;
    return *decoded;
  }

  // For a missing entry two failures are recorded, one by payload and one here because empty text
  // is not valid JSON, and a default JsonValue comes back.
  JsonValue json(std::string_view name) const {
    auto v = orvane_archive_io::parse_json_value(text(name));
    EXPECT_TRUE(v.has_value()) << name;
    return v ? *v : JsonValue();
  }

  // Replaces (or appends) the entry with one zstd frame of `payload`.
  void set(std::string_view name, const Bytes& payload) {
    auto frame = orvane_archive_io::zstd_compress(payload, 3);
    ASSERT_TRUE(frame.has_value());
    set_stored(name, *frame);
  }
  void set_text(std::string_view name, std::string_view text) { set(name, text_bytes(text)); }
  void set_json(std::string_view name, const JsonValue& v) { set_text(name, orvane_archive_io::json_value_text(v)); }
  // Edits one key of a JSON object entry.
  void set_key(std::string_view name, const std::string& key, const JsonValue& value) {
    // The whole document is parsed and written again, so its spacing may change along with the
    // key. A test that depends on the exact text uses set_text.
    JsonValue doc = json(name);
    doc[key] = value;
    set_json(name, doc);
  }
  // Takes the same parse, edit and store path as set_key, so the entry must hold a JSON object.
  void remove_key(std::string_view name, const std::string& key) {
    JsonValue doc = json(name);
    doc.as_object().erase(key);
    set_json(name, doc);
  }

  // A known name keeps its place in the archive and a new one goes to the end. The bytes are
  // stored as given, which is how a test plants a frame that does not decompress.
  void set_stored(std::string_view name, const Bytes& stored) {
    if (Entry* e = find(name)) {
      e->stored = stored;
    } else {
      entries_.push_back({std::string(name), stored});
    }
  }
  // Drops every entry of that name, where the other edits touch the first one only. A name that is
  // absent is accepted without a failure.
  void remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
  }
  // Position and stored bytes stay as they are. The new name is not compared with the others, so
  // two entries can end up sharing one; lookups then see the first.
  void rename(std::string_view from, std::string_view to) {
    Entry* e = find(from);
    ASSERT_NE(e, nullptr) << from;
    e->name = std::string(to);
  }
  // The first entry whose name starts with `prefix`.
  std::string name_starting(std::string_view prefix) const {
    // Archive order decides which of several matches is returned.
    for (const auto& e : entries_) {
      if (e.name.starts_with(prefix)) return e.name;
    }
    ADD_FAILURE() << "no entry starts with " << prefix;
    return {};
  }

private:
  // The pointer leads into entries_, so it must not be kept across a call that adds or removes
  // entries.
  const Entry* find(std::string_view name) const {
    for (const auto& e : entries_) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  Entry* find(std::string_view name) {
    for (auto& e : entries_) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  // A list keeps archive order and repeated names, both of which a map keyed by name would lose.
  std::vector<Entry> entries_;
};

// Recomputes every digest of an archive from scratch and stores a fresh content_hash.json.zst, by a
// rule of its own: a section's digest covers the payloads of all its entries in ascending byte order
// of their names (the older normals name sorted where the current one stands), leaving out `stray`.
// Archives whose metadata or cameras entry cannot be read are left as they are.
inline ContentHash rehash(TestArchive& a, const std::set<std::string>& stray = {}) {
  using orvane_archive_io::format_hash;
  using orvane_archive_io::xxh128;
  // Any entry that does not decompress, stray ones included, ends the call before anything is
  // changed. It also means that the payload calls below cannot record a test failure for a damaged
  // entry.
  for (const std::string& name : a.names()) {
    if (!a.try_payload(name)) return {};
  }
  if (!a.has("metadata.json.zst") || !a.has("cameras/metadata.json.zst")) return {};
  auto meta = orvane_archive_io::parse_json_value(a.text("metadata.json.zst"));
  if (!meta || !meta->find("version") || !meta->find("version")->is_u64()) return {};
  const std::uint64_t version = meta->find("version")->as_u64();
  // The rigs metadata entry alone decides whether the rigs and frames digests exist; they come and
  // go as a pair.
  const bool rigs = a.has("rigs/metadata.json.zst");

  const auto section = [&](std::string_view dir) {
    std::vector<std::pair<std::string, std::string>> keyed;  // (sort key, name)
    for (const std::string& name : a.names()) {
      // The added slash keeps a directory whose name merely begins the same way out of the
      // section.
      if (!name.starts_with(std::string(dir) + "/") || stray.contains(name)) continue;
      std::string key = name;
      // 21 is the length of the older name. Only the sort key changes:
      // "points3d/estimated_normals_xyz" sorts as "points3d/normals_xyz", so after
      // "points3d/metadata" instead of before it, while the payload is still read by the real
      // name.
      if (auto at = key.find("estimated_normals_xyz"); at != std::string::npos) key.replace(at, 21, "normals_xyz");
      keyed.emplace_back(key, name);
    }
    std::sort(keyed.begin(), keyed.end());
    // Payloads are run together without names or separators, so the digest depends on their bytes
    // and on the sorted order. A section without entries gets the digest of empty input.
    orvane_archive_io::Xxh3Stream s;
    for (const auto& [key, name] : keyed) s.update(a.payload(name));
    return s.digest();
  };

  ContentHash h;
  // The order of the pushes is part of the result: metadata, cameras, rigs and frames if present,
  // images, points3d, tracks. Swapping two of them gives another content hash.
  orvane_archive_io::SectionDigests overall;
  const auto metadata = xxh128(a.payload("metadata.json.zst"));
  const auto cameras = xxh128(a.payload("cameras/metadata.json.zst"));
  h.metadata_xxh128 = format_hash(metadata);
  h.cameras_xxh128 = format_hash(cameras);
  overall.push(metadata);
  overall.push(cameras);
  if (rigs) {
    const auto r = section("rigs"), f = section("frames");
    h.rigs_xxh128 = format_hash(r);
    h.frames_xxh128 = format_hash(f);
    overall.push(r);
    overall.push(f);
  }
  const auto images = section("images"), points = section("points3d"), tracks = section("tracks");
  h.images_xxh128 = format_hash(images);
  h.points3d_xxh128 = format_hash(points);
  h.tracks_xxh128 = format_hash(tracks);
  overall.push(images);
  overall.push(points);
  overall.push(tracks);
  // The derived digest is recorded but not pushed into `overall`, so a change under derived/
  // leaves content_xxh128 as it was.
  if (version >= 10) h.derived_xxh128 = format_hash(section("derived"));
  h.content_xxh128 = format_hash(overall.finish());
  // This entry lies in none of the digested sections, so storing it does not upset the digests
  // just taken, and a second call gives the same hashes.
  a.set_text("content_hash.json.zst", orvane_archive_io::to_json_text(h));
  return h;
}

// Runs the generator of older sample files into `dir` (v00.zuvo ... v10.zuvo).
inline void make_old_files(const fs::path& dir) {
  // The command goes through a shell, and the quotes keep a path with spaces in one argument.
  // ORVANE_TEST_FIXTURES has to be defined by the build.
  const std::string cmd =
      "/usr/bin/python3 '" + std::string(ORVANE_TEST_FIXTURES) + "/make_old_zuvo.py' '" + dir.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
inline fs::path old_file(const fs::path& dir, int version) {
  char name[24];  // any int fits, so no build level warns of a truncation
  // Two digits with a leading zero, to match the generated names: version 3 gives "v03.zuvo".
  std::snprintf(name, sizeof name, "v%02d.zuvo", version);
  return dir / name;
}

// What to put into a sample reconstruction besides the columns every file has.
struct SampleOptions {
  bool embedded = false;  // "embedded_patches" (needs keypoints and the patch frame) instead of "sift_files"
  bool thumbnails = false;
  bool normals = false;
  bool normal_confidence = false;  // needs normals
  // make_sample adds the frame by itself for `embedded`, but not for `bitmaps`, where the caller
  // must set it.
  bool patch_frame = false;
  bool bitmaps = false;  // needs the patch frame
  bool rigs = false;
  bool lineage = false;
  bool constraints = false;
  bool keypoints = false;
  bool observation_confidence = false;
  bool world_space_unit = false;
};

// 2 cameras, 3 images, 4 points (point 3 at infinity), 7 observations sorted by point then image,
// depth statistics with 2 buckets; every value distinct and exactly representable.
inline ZuvoData make_sample(const SampleOptions& o) {
  ZuvoData d;
  // Images, points and observations. The literal columns below are written out for these sizes, so
  // changing one means editing each array shaped by it: 12 quaternion values, 16 position values,
  // 14 keypoint values.
  const std::size_t n = 3, p = 4, m = 7;
  ZuvoMetadata& md = d.metadata;
  md.version = 11;
  md.operation = "test";
  md.tool = "zuvo_reader_test";
  md.tool_version = "0.1";
  md.tool_options = JsonValue::object();
  md.tool_options["threshold"] = JsonValue(0.25);
  md.tool_options["mode"] = JsonValue("fast");
  md.workspace.relative_path = ".";
  md.workspace.contents.feature_tool = "sift";
  md.workspace.contents.feature_type = "dog";
  md.workspace.contents.feature_options = JsonValue::object();
  md.workspace.contents.feature_prefix_dir = "f";
  md.image_count = n;
  md.point_count = p;
  md.observation_count = m;
  md.camera_count = 2;
  // Matches the single position below whose w is 0; the reader counts these again from the
  // positions.
  md.infinity_point_count = 1;
  md.feature_source = o.embedded ? "embedded_patches" : "sift_files";
  if (o.world_space_unit) md.world_space_unit = "mm";
  if (o.lineage) {
    // The two entries cover both kinds of lineage map, the dense one with an absent value in it.
    md.lineage.push_back({std::string(32, 'a'), "prune", LineageMap{MonotoneLineage{5, {1}, {0}}}});
    md.lineage.push_back({std::string(32, 'b'), "merge", LineageMap{DenseLineage{{2, std::nullopt, 0}}}});
  }

  d.cameras = {ZuvoCamera{"PINHOLE", 100, 80, {{"focal_length_x", 90.0}, {"focal_length_y", 91.0},
                                               {"principal_point_x", 50.0}, {"principal_point_y", 40.0}}},
               ZuvoCamera{"SIMPLE_RADIAL", 90, 70, {{"focal_length", 80.0}, {"principal_point_x", 45.0},
                                                    {"principal_point_y", 35.0}, {"radial_distortion_k1", -0.125}}}};
  // A subdirectory and a quote character check that names survive JSON escaping.
  d.image_names = {"a.jpg", "dir/b.jpg", "c \"quoted\".jpg"};
  d.camera_indexes = {0, 1, 0};
  // The last quaternion is not of unit length (its squares add up to 0.625), so a reader or writer
  // that normalised would be noticed.
  d.quaternions_wxyz = NdArray<double>({n, 4}, {1, 0, 0, 0, 0.5, 0.5, 0.5, 0.5, 0.75, 0, 0.25, 0});
  d.translations_xyz = NdArray<double>({n, 3}, {0, 0, 4, 0.5, -0.25, 5, -1, 1, 6});
  if (o.embedded) {
    std::vector<DigestBytes> files(n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < 16; ++j) files[i][j] = static_cast<std::uint8_t>(0x80 + 16 * i + j);
    d.image_file_hashes = files;
  } else {
    std::vector<DigestBytes> tool(n), sift(n);
    // Tool hashes run from 0x00 up to 0x2F and sift hashes from 0xF0 down to 0xC1, so swapping the
    // columns, or two images within one, changes the data.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < 16; ++j) {
        tool[i][j] = static_cast<std::uint8_t>(16 * i + j);
        sift[i][j] = static_cast<std::uint8_t>(0xF0 - 16 * i - j);
      }
    d.feature_tool_hashes = tool;
    d.sift_content_hashes = sift;
  }
  if (o.thumbnails) {
    std::vector<std::uint8_t> t(n * 128 * 128 * 3);
    // 384 is the bytes in one row (128 * 3). The added row number shifts the pattern: row 1 starts
    // at (384 * 7 + 1) & 255 = 129 rather than 128, so misplaced rows show up.
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = static_cast<std::uint8_t>((k * 7 + k / 384) & 255);
    d.thumbnails_y_x_rgb = NdArray<std::uint8_t>({n, 128, 128, 3}, std::move(t));
  }

  // The w values are 1, 1, 2 and 0. The 2 shows whether positions are kept undivided, and the 0
  // makes the last point one at infinity.
  d.positions_xyzw = NdArray<double>({p, 4}, {0, 0, -1, 1, 1, 2, -3, 1, -0.5, 0.25, -2, 2, 1, 0, -1, 0});
  d.colors_rgb = NdArray<std::uint8_t>({p, 3}, {1, 2, 3, 40, 50, 60, 70, 80, 90, 255, 0, 128});
  d.reprojection_errors = {0.5f, 0.25f, 1.5f, 0.0f};
  if (o.normals) d.normals_xyz = NdArray<float>({p, 3}, {0, 0, 1, 0, 1, 0, 1, 0, 0, 0.6f, 0.8f, 0});
  if (o.normal_confidence) d.normal_confidence = std::vector<std::uint8_t>{9, 8, 7, 6};
  if (o.constraints) {
    // The columns belong together row by row: the points with code 1 have a distance, 3.5 or
    // infinity, and the others have NaN. The infinite distance goes with the point at infinity.
    d.point_constraints = std::vector<std::uint8_t>{0, 1, 2, 1};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    d.constraint_distances = std::vector<double>{nan, 3.5, nan, std::numeric_limits<double>::infinity()};
    d.constraint_reference_images = std::vector<std::uint32_t>{kNoReferenceImage, 2, kNoReferenceImage, kNoReferenceImage};
  }
  if (o.patch_frame || o.embedded) {
    d.patch_u_halfvec_xyz = NdArray<float>({p, 3}, {0.5f, 0, 0, 0.25f, 0, 0, 0.125f, 0, 0, 1, 0, 0});
    d.patch_v_halfvec_xyz = NdArray<float>({p, 3}, {0, 0.5f, 0, 0, 0.25f, 0, 0, 0.125f, 0, 0, 1, 0});
  }
  if (o.bitmaps) {
    std::vector<std::uint8_t> b(p * 3 * 3 * 4);
    // 4 * 3 * 3 * 4 gives 144 bytes, and since 5 is odd no value repeats among them even after
    // wrapping at 256.
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 5 + 1);
    d.patch_bitmaps_y_x_rgba = NdArray<std::uint8_t>({p, 3, 3, 4}, std::move(b));
  }

  // The runs of equal point indexes are what observation_counts records: 2, 2, 1 and 2, adding up
  // to the 7 observations.
  d.point_indexes = {0, 0, 1, 1, 2, 3, 3};
  d.image_indexes = {0, 1, 0, 2, 1, 0, 2};
  d.observation_counts = {2, 2, 1, 2};
  if (!o.embedded) d.feature_indexes = std::vector<std::uint32_t>{7, 3, 9, 1, 4, 12, 0};
  if (o.keypoints || o.embedded) {
    // Two keypoints lie close to the far corner of their own camera: (99.5, 79.5) in an image of
    // the 100 x 80 one and (89, 69) in an image of the 90 x 70 one. The reader checks keypoints
    // against the cameras, so new values must respect these sizes.
    d.keypoints_xy = NdArray<float>({m, 2}, {10.5f, 20.25f, 30, 40, 0, 0, 99.5f, 79.5f, 89, 69, 1, 2, 3, 4});
  }
  if (o.observation_confidence) d.observation_confidence = std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7};

  // Images 0 and 1 are the left and right sensor of frame 0, and image 2 is the left sensor of
  // frame 1. The sensors' cameras agree with camera_indexes above.
  if (o.rigs) {
    md.rig_count = 1;
    md.sensor_count = 2;
    md.frame_count = 2;
    RigFrameData r;
    r.rigs_metadata.rig_count = 1;
    r.rigs_metadata.sensor_count = 2;
    r.rigs_metadata.rigs = {RigDefinition{"stereo", 2, 0, "left", {"left", "right"}}};
    r.sensor_camera_indexes = {0, 1};
    r.sensor_quaternions_wxyz = NdArray<double>({2, 4}, {1, 0, 0, 0, 0, 1, 0, 0});
    r.sensor_translations_xyz = NdArray<double>({2, 3}, {0, 0, 0, 0.125, 0, 0});
    r.frames_metadata.frame_count = 2;
    r.rig_indexes = {0, 0};
    r.image_sensor_indexes = {0, 1, 0};
    r.image_frame_indexes = {0, 0, 1};
    d.rig_frame_data = std::move(r);
  }

  d.depth_statistics.num_histogram_buckets = 2;
  // The second image has no depths, so absent values make the round trip too.
  d.depth_statistics.images = {
      ImageDepthStats{1.0, 3.0, ObservedDepthStats{3, 1, 1.0, 3.0, 2.0, 2.0}},
      ImageDepthStats{std::nullopt, std::nullopt, ObservedDepthStats{0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      ImageDepthStats{0.5, 0.5, ObservedDepthStats{1, 1, 0.5, 0.5, 0.5, 0.5}}};
  d.observed_depth_histogram_counts = NdArray<std::uint32_t>({n, 2}, {2, 1, 0, 0, 0, 0});
  return d;
}

// Bitwise equality, so that NaN columns compare equal to themselves.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // Sizes are compared first so that memcmp reads within both arrays, and empty vectors never
  // reach it. Comparing bits also tells 0.0 from -0.0.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}
template <class T>
bool same_bits(const NdArray<T>& a, const NdArray<T>& b) {
  // The shape counts as well: 2 x 3 and 3 x 2 arrays can hold the same values.
  return a.shape == b.shape && same_bits(a.values, b.values);
}
template <class T>
bool same_bits(const std::optional<T>& a, const std::optional<T>& b) {
  // Two absent values are equal; an absent and an empty one are not.
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

// Every field of two reconstructions, one expectation per field; `workspace_dir` is left out.
inline void expect_same_data(const ZuvoData& got, const ZuvoData& want) {
  EXPECT_EQ(got.metadata, want.metadata);
  // make_sample leaves this hash unfilled, so a test comparing with a file read back sets it in
  // `want` first.
  EXPECT_EQ(got.content_hash, want.content_hash);
  EXPECT_EQ(got.cameras, want.cameras);
  EXPECT_EQ(got.rig_frame_data, want.rig_frame_data);
  EXPECT_EQ(got.image_names, want.image_names);
  EXPECT_EQ(got.camera_indexes, want.camera_indexes);
  EXPECT_TRUE(same_bits(got.quaternions_wxyz, want.quaternions_wxyz));
  EXPECT_TRUE(same_bits(got.translations_xyz, want.translations_xyz));
  EXPECT_EQ(got.feature_tool_hashes, want.feature_tool_hashes);
  EXPECT_EQ(got.sift_content_hashes, want.sift_content_hashes);
  EXPECT_EQ(got.image_file_hashes, want.image_file_hashes);
  EXPECT_EQ(got.thumbnails_y_x_rgb, want.thumbnails_y_x_rgb);
  EXPECT_TRUE(same_bits(got.positions_xyzw, want.positions_xyzw));
  EXPECT_EQ(got.colors_rgb, want.colors_rgb);
  EXPECT_TRUE(same_bits(got.reprojection_errors, want.reprojection_errors));
  EXPECT_TRUE(same_bits(got.normals_xyz, want.normals_xyz));
  EXPECT_EQ(got.normal_confidence, want.normal_confidence);
  EXPECT_EQ(got.point_constraints, want.point_constraints);
  EXPECT_TRUE(same_bits(got.constraint_distances, want.constraint_distances));
  EXPECT_EQ(got.constraint_reference_images, want.constraint_reference_images);
  EXPECT_TRUE(same_bits(got.patch_u_halfvec_xyz, want.patch_u_halfvec_xyz));
  EXPECT_TRUE(same_bits(got.patch_v_halfvec_xyz, want.patch_v_halfvec_xyz));
  EXPECT_EQ(got.patch_bitmaps_y_x_rgba, want.patch_bitmaps_y_x_rgba);
  EXPECT_EQ(got.image_indexes, want.image_indexes);
  EXPECT_EQ(got.feature_indexes, want.feature_indexes);
  EXPECT_TRUE(same_bits(got.keypoints_xy, want.keypoints_xy));
  EXPECT_EQ(got.observation_confidence, want.observation_confidence);
  EXPECT_EQ(got.point_indexes, want.point_indexes);
  EXPECT_EQ(got.observation_counts, want.observation_counts);
  EXPECT_EQ(got.depth_statistics, want.depth_statistics);
  EXPECT_EQ(got.observed_depth_histogram_counts, want.observed_depth_histogram_counts);
}

}  // namespace orvane_zuvo_format::test_support
