/*
 * Tampers with sample files and compares what `verify_zuvo` says about them, sentence by sentence
 * and in order. One parameterised suite writes three base files once; each case loads one into
 * memory, edits it, optionally refreshes the digests, saves it to its own directory and verifies
 * that copy. A second suite takes edits after which no verdict is possible and a ZuvoError must
 * come back. Single tests add a nonexistent path, files of older versions, and a file that the
 * reader and the verifier must both accept. The base files are shared between cases, so a case
 * must save elsewhere.
 */
#include "orvane_zuvo_format/zuvo_verify.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvane_zuvo_format/zuvo_read_test_support.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_zuvo_format {
namespace {

using namespace test_support;
using orvane_archive_io::JsonValue;

// Names the file a case starts from. Full turns on the optional columns together with SIFT
// features, Embedded uses embedded patches instead, and Plain keeps the default options, so an
// edit there meets few other checks.
enum class Base { Full, Embedded, Plain };

// One row of the table below. The edit works on the archive in memory, and the expected sentences
// come from a function because digest sentences quote values known only once the file has been
// edited.
struct VerifyCase {
  const char* label;
  Base base;
  std::function<void(TestArchive&)> edit;
  // With false the digests stay as they were, so a case that changes a payload must also expect
  // the mismatch sentences this causes, unless the verifier stops before it compares digests.
  bool rehash;  // store fresh digests after the edit, so that only the structural sentences remain
  // The expected sentences, given the digests stored in the file and the ones it should hold.
  std::function<std::vector<std::string>(const ContentHash& stored, const ContentHash& fresh)> expected;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

// Has the signature of `VerifyCase::expected`, so it can be put in the table directly for edits
// that must leave the file valid.
std::vector<std::string> none(const ContentHash&, const ContentHash&) { return {}; }
// For sentences that do not depend on digests. The list is captured by value, so the returned
// function owns it after the argument is gone.
std::function<std::vector<std::string>(const ContentHash&, const ContentHash&)> just(std::vector<std::string> v) {
  return [v](const ContentHash&, const ContentHash&) { return v; };
}

// Compares in order, since the order of the checks is part of what a verdict promises. The size is
// asserted first because the loop indexes `want` by the length of `got`; on a mismatch only this
// helper returns, and the caller goes on to its next check.
void expect_messages(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // A trailing `*` makes the entry a prefix, used where the rest of the text comes from the JSON
    // parser. The empty test comes first because `back()` on an empty string is undefined.
    if (!want[i].empty() && want[i].back() == '*') {
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

// Holds the base files for the whole suite, so that they are written once and not again for each
// row of the table.
class ZuvoVerifyCases : public ::testing::TestWithParam<VerifyCase> {
protected:
  // Runs once before the first case. An ASSERT that fails here leaves the function early, so the
  // files after it are not written.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    SampleOptions full;
    // The chain sets ten flags to true in one statement; a new optional column has to be added to
    // it before the Full cases can cover it.
    full.thumbnails = full.normals = full.normal_confidence = full.patch_frame = full.bitmaps = full.rigs =
        full.lineage = full.constraints = full.keypoints = full.observation_confidence = true;
    ZuvoData f = make_sample(full);
    ASSERT_TRUE(write_zuvo_with_options(*dir_ / "full.zuvo", f, WriteOptions{3, true}).has_value());
    SampleOptions embedded;
    embedded.embedded = true;
    ZuvoData e = make_sample(embedded);
    ASSERT_TRUE(write_zuvo_with_options(*dir_ / "embedded.zuvo", e, WriteOptions{3, true}).has_value());
    ZuvoData p = make_sample(SampleOptions{});
    ASSERT_TRUE(write_zuvo_with_options(*dir_ / "plain.zuvo", p, WriteOptions{3, true}).has_value());
  }
  static void TearDownTestSuite() {
    // Held by pointer so that the directory object ends with the suite and not at some point
    // during program exit.
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path base_path(Base b) {
    switch (b) {
      case Base::Full: return *dir_ / "full.zuvo";
      case Base::Embedded: return *dir_ / "embedded.zuvo";
      case Base::Plain: return *dir_ / "plain.zuvo";
    }
    // Reached only by a value outside the enumerators; it gives the function a result on that
    // path.
    return {};
  }
  static TempDir* dir_;
};
TempDir* ZuvoVerifyCases::dir_ = nullptr;

// Reads the digests as the archive holds them now, after any edit. An unparsable record is noted
// as a test failure and an empty one is returned, so the caller can continue without a null check.
ContentHash stored_hash(const TestArchive& a) {
  auto h = orvane_archive_io::parse_json_payload<ContentHash>(a.payload("content_hash.json.zst"));
  EXPECT_TRUE(h.has_value());
  return h ? *h : ContentHash{};
}

// The order matters: the edit comes first, then the optional refresh, then the computation of
// fresh digests, and the file is saved last, so that both sets of digests describe the bytes that
// are verified.
TEST_P(ZuvoVerifyCases, ListsItsSentences) {
  const VerifyCase& c = GetParam();
  TempDir dir;
  TestArchive a = TestArchive::load(base_path(c.base));
  c.edit(a);
  if (c.rehash) rehash(a);
  // `rehash` stores what it computes, so it works on a copy here; done on `a` it would overwrite
  // the stale digests that the mismatch cases depend on. When the case has asked for a rehash,
  // both sets are equal.
  TestArchive copy = a;
  const ContentHash fresh = rehash(copy);
  a.save(dir / "t.zuvo");
  auto verdict = verify_zuvo(dir / "t.zuvo");
  ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
  const std::vector<std::string> want = c.expected(stored_hash(a), fresh);
  expect_messages(verdict->messages, want);
  // The flag and the list must agree in each case, whichever sentences were expected.
  EXPECT_EQ(verdict->is_valid, verdict->messages.empty());
}

// Changes one double and puts the payload back under the same name, so the length still fits the
// name. `index` counts values and not rows: index 4 in the three-column translations is y of row
// 1.
void edit_f64(TestArchive& a, std::string_view prefix, std::size_t index, double value) {
  const std::string name = a.name_starting(prefix);
  auto v = values_of<double>(a.payload(name));
  v.at(index) = value;
  a.set(name, raw_bytes(v));
}
// Replaces the whole column but keeps the entry name, which states a row count. The lists passed
// here have as many values as the name says, so that no length sentence is added.
void set_u32s(TestArchive& a, std::string_view prefix, std::vector<std::uint32_t> values) {
  a.set(a.name_starting(prefix), raw_bytes(values));
}
// Shortens the payload while the name goes on stating the old count. `bytes` must not exceed the
// payload size, because the unsigned subtraction would wrap. Example: 32 bytes are one row of four
// doubles, so the positions of 4 points go from 128 bytes to 96.
void drop_tail(TestArchive& a, std::string_view prefix, std::size_t bytes) {
  const std::string name = a.name_starting(prefix);
  Bytes b = a.payload(name);
  b.resize(b.size() - bytes);
  a.set(name, b);
}
// The prefix is given with its slash, so that an entry elsewhere whose name merely begins with the
// same letters is kept.
void remove_section(TestArchive& a, std::string_view prefix) {
  for (const std::string& n : a.names())
    if (n.starts_with(prefix)) a.remove(n);
}

// Must stand above `kCases`: namespace-scope objects of one source file are initialised from top
// to bottom, and the table copies this string while it is being built.
const std::string kUnknownColmap = R"(unknown feature_source "colmap" (expected "sift_files" or "embedded_patches"))";

// The numbers in the sentences rest on the sample: 2 cameras, 3 images, 4 points and 7
// observations. Where a case lists several sentences, the checks carry on after the first problem,
// and the list fixes their order.
const std::vector<VerifyCase> kCases = {
    {"untouched", Base::Full, [](auto&) {}, false, none},
    {"untouched_embedded", Base::Embedded, [](auto&) {}, false, none},
    {"translation_changed", Base::Full, [](auto& a) { edit_f64(a, "images/translations_xyz.", 4, 9.75); }, false,
     [](const ContentHash& s, const ContentHash& f) {
       // Changing an images payload changes the images digest and, through it, the overall digest,
       // so two sentences are due and the overall one comes last.
       return std::vector<std::string>{
           "Images hash mismatch: computed " + f.images_xxh128 + ", stored " + s.images_xxh128,
           "Overall content hash mismatch: computed " + f.content_xxh128 + ", stored " + s.content_xxh128};
     }},
    {"histogram_changed_only_derived", Base::Full,
     [](auto& a) { set_u32s(a, "derived/observed_depth_histogram_counts.", {2, 1, 0, 5, 0, 0}); }, false,
     [](const ContentHash& s, const ContentHash& f) {
       // Only one sentence is due: the derived digest does not take part in the overall digest, so
       // a change in `derived/` leaves the overall one matching.
       return std::vector<std::string>{"Derived section hash mismatch: computed " + *f.derived_xxh128 + ", stored " +
                                       *s.derived_xxh128};
     }},
    {"upper_case_digest", Base::Full,
     [](auto& a) {
       // Digests are compared as text, so the same digits in upper case count as a mismatch. The
       // case needs at least one letter in the tracks digest, or the edit would change nothing.
       // The overall digest still matches, as it does not follow the stored spelling.
       ContentHash h = stored_hash(a);
       for (char& ch : h.tracks_xxh128) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       a.set_text("content_hash.json.zst", orvane_archive_io::to_json_text(h));
     },
     false,
     [](const ContentHash& s, const ContentHash& f) {
       return std::vector<std::string>{"Tracks hash mismatch: computed " + f.tracks_xxh128 + ", stored " + s.tracks_xxh128};
     }},
    {"version_12", Base::Full, [](auto& a) { a.set_key("metadata.json.zst", "version", JsonValue(12)); }, false,
     just({"unsupported .zuvo format version 12 (this build supports up to 11)"})},
    {"version_12_colmap", Base::Full,
     [](auto& a) {
       // The feature source is judged before the version, hence this order of sentences. The
       // metadata digest is stale as well, yet no mismatch is expected, because the verdict ends
       // at the unsupported version.
       a.set_key("metadata.json.zst", "version", JsonValue(12));
       a.set_key("metadata.json.zst", "feature_source", JsonValue("colmap"));
     },
     false, just({kUnknownColmap, "unsupported .zuvo format version 12 (this build supports up to 11)"})},
    {"colmap_read_as_sift_files", Base::Full,
     [](auto& a) { a.set_key("metadata.json.zst", "feature_source", JsonValue("colmap")); }, true, just({kUnknownColmap})},
    {"derived_digest_missing", Base::Full,
     [](auto& a) {
       // An absent derived digest gets a sentence of its own, unlike the absent rigs digest
       // further down, which is passed over.
       ContentHash h = stored_hash(a);
       h.derived_xxh128.reset();
       a.set_text("content_hash.json.zst", orvane_archive_io::to_json_text(h));
     },
     false, just({"Derived section hash missing: a version 10+ file stores derived_xxh128"})},
    {"frames_without_rigs", Base::Full, [](auto& a) { remove_section(a, "rigs/"); }, true,
     just({"the frames/ section is present without a rigs/ section; the two must be present together"})},
    {"rigs_digest_absent_is_not_compared", Base::Full,
     [](auto& a) {
       // Without a stored value there is nothing to compare with, so a file that has a rigs
       // section but no rigs digest stays valid.
       ContentHash h = stored_hash(a);
       h.rigs_xxh128.reset();
       a.set_text("content_hash.json.zst", orvane_archive_io::to_json_text(h));
     },
     false, none},
    {"position_rows", Base::Plain,
     [](auto& a) {
       const std::string name = a.name_starting("points3d/positions_xyzw.");
       // A row is four doubles, so v[3] is w of row 0, v[4] to v[7] are row 1 and v[11] is w of
       // row 2. Negative zero equals zero, so row 0 counts as being at infinity. Rows 0 and 1 plus
       // the sample's own infinite row 3 give 3 against the stored 1.
       auto v = values_of<double>(a.payload(name));
       v[3] = -0.0;                                                    // row 0 at infinity
       v[4] = v[5] = v[6] = v[7] = 0.0;                                // row 1: w = 0, zero direction
       v[11] = std::numeric_limits<double>::quiet_NaN();               // row 2: not counted
       a.set(name, raw_bytes(v));
     },
     true,
     just({"positions_xyzw row 1 has w=0 but a zero direction", "positions_xyzw row 2 contains a NaN or infinite value",
           "infinity_point_count (1) != number of w=0 points (3)"})},
    {"positions_one_row_short", Base::Plain, [](auto& a) { drop_tail(a, "points3d/positions_xyzw.", 32); }, true,
     just({"positions_xyzw byte length 96 != point_count 4 * 32"})},
    {"tracks_unsorted", Base::Plain, [](auto& a) { set_u32s(a, "tracks/image_indexes.", {1, 0, 0, 2, 1, 0, 2}); }, true,
     just({"Tracks not sorted lexicographically by (point_indexes, image_indexes) at index 0"})},
    {"observation_count_zero", Base::Plain, [](auto& a) { set_u32s(a, "tracks/observation_counts.", {2, 0, 2, 3}); }, true,
     just({"observation_counts contains values < 1",
           "tracks/observation_counts row 1 is 0, but tracks/point_indexes names point 1 2 times"})},
    {"observation_counts_sum", Base::Plain, [](auto& a) { set_u32s(a, "tracks/observation_counts.", {2, 0, 0, 2}); }, true,
     just({"Sum of observation_counts (4) != observation_count (7)", "observation_counts contains values < 1",
           "tracks/observation_counts row 1 is 0, but tracks/point_indexes names point 1 2 times"})},
    {"embedded_says_feature_indexes", Base::Embedded,
     [](auto& a) { a.set_key("tracks/metadata.json.zst", "has_feature_indexes", JsonValue(true)); }, true,
     just({"tracks/metadata.json has_feature_indexes=true contradicts feature_source (embedded=true)"})},
    {"sift_denies_feature_indexes", Base::Plain,
     [](auto& a) { a.set_key("tracks/metadata.json.zst", "has_feature_indexes", JsonValue(false)); }, true,
     just({"tracks/metadata.json has_feature_indexes=false contradicts feature_source (embedded=false)"})},
    {"embedded_denies_keypoints", Base::Embedded,
     [](auto& a) { a.set_key("tracks/metadata.json.zst", "has_keypoints_xy", JsonValue(false)); }, true,
     just({"tracks/metadata.json has_keypoints_xy=false contradicts feature_source \"embedded_patches\", whose "
           "keypoints_xy is the observation coordinate"})},
    {"constraint_columns_short", Base::Full,
     [](auto& a) {
       // Takes one double off the distances, 32 bytes to 24, and one index off the reference
       // images. Only the distances are reported, so the constraint checks stop at the first
       // column whose length is wrong.
       drop_tail(a, "points3d/constraint_distances.", 8);
       drop_tail(a, "points3d/constraint_reference_images.", 4);
     },
     true, just({"points3d/constraint_distances byte length 24 != point_count 4 * 8"})},
    {"legend_repeats", Base::Full,
     [](auto& a) {
       a.set_key("points3d/metadata.json.zst", "point_constraint_names",
                 JsonValue(JsonValue::Array{JsonValue("free"), JsonValue("free")}));
     },
     true, just({R"(point_constraint_names[1] repeats "free", which already has a code)"})},
    {"code_past_legend", Base::Full,
     [](auto& a) {
       // Cuts the legend to two names, so codes 0 and 1 still have a meaning while the code 2 in
       // row 2 does not.
       a.set_key("points3d/metadata.json.zst", "point_constraint_names",
                 JsonValue(JsonValue::Array{JsonValue("free"), JsonValue("ranged")}));
     },
     true, just({"points3d/point_constraints row 2 is 2, past the 2 names its legend gives"})},
    {"constraint_rule", Base::Full, [](auto& a) { edit_f64(a, "points3d/constraint_distances.", 0, 1.5); }, true,
     just({"points3d/constraint_distances row 0 is 1.5 on a free point, which carries no distance (expected NaN)"})},
    {"keypoint_outside", Base::Full,
     [](auto& a) {
       // Keypoints are x, y pairs, so k[9] is y of row 4 (2 * 4 + 1). The value equals the height
       // 70, and the bounds are half-open, so it is the smallest y that is refused.
       const std::string name = a.name_starting("tracks/keypoints_xy.");
       auto k = values_of<float>(a.payload(name));
       k[9] = 70;  // row 4 is on image 1, whose camera is 90 x 70
       a.set(name, raw_bytes(k));
     },
     true, just({"keypoints_xy row 4 = (89, 70) is outside image bounds [0, 90) x [0, 70)"})},
    {"keypoints_short", Base::Full, [](auto& a) { drop_tail(a, "tracks/keypoints_xy.", 8); }, true,
     just({"keypoints_xy byte length 48 != observation_count 7 * 8"})},
    // What makes the reader refuse a file is reported too.
    {"camera_list_short", Base::Plain,
     [](auto& a) {
       // Leaves one camera where the metadata says 2. The index check goes by the cameras actually
       // listed, so image row 1, which uses camera 1, is reported too.
       JsonValue cams = a.json("cameras/metadata.json.zst");
       cams.as_array().pop_back();
       a.set_json("cameras/metadata.json.zst", cams);
     },
     true, just({"Camera count mismatch: metadata says 2, got 1", "images/camera_indexes row 1 = 1 is past the 1 cameras"})},
    {"camera_list_not_a_list", Base::Plain, [](auto& a) { a.set_text("cameras/metadata.json.zst", "{}"); }, true,
     just({"cameras/metadata.json.zst is not a camera list: invalid type: map*",
           "images/camera_indexes row 0 = 0 is past the 0 cameras"})},
    {"image_names_count", Base::Plain, [](auto& a) { a.set_text("images/names.json.zst", R"(["a","b"])"); }, true,
     just({"image names count 2 != image_count 3"})},
    {"image_names_not_a_list", Base::Plain, [](auto& a) { a.set_text("images/names.json.zst", "[1]"); }, true,
     just({"images/names.json.zst is not a list of image names: invalid type: integer `1`*"})},
    {"images_document_count", Base::Plain, [](auto& a) { a.set_key("images/metadata.json.zst", "image_count", JsonValue(4)); },
     true, just({"images/metadata.json.zst image_count doesn't match top-level metadata"})},
    {"points_document_count", Base::Plain,
     [](auto& a) { a.remove_key("points3d/metadata.json.zst", "point_count"); }, true,
     just({"points3d/metadata.json.zst point count doesn't match top-level metadata"})},
    {"tracks_document_count", Base::Plain,
     [](auto& a) { a.set_key("tracks/metadata.json.zst", "observation_count", JsonValue(-7)); }, true,
     just({"tracks/metadata.json.zst observation_count doesn't match top-level metadata"})},
    {"tracks_document_not_json", Base::Plain, [](auto& a) { a.set_text("tracks/metadata.json.zst", "{oops"); }, true,
     just({"tracks/metadata.json.zst is not valid JSON: *"})},
    {"rig_count", Base::Full, [](auto& a) { a.set_key("rigs/metadata.json.zst", "rig_count", JsonValue(2)); }, true,
     just({"rigs/metadata.json.zst rig_count 2 doesn't match rigs array length 1"})},
    {"camera_index_past_cameras", Base::Plain, [](auto& a) { set_u32s(a, "images/camera_indexes.", {0, 1, 2}); }, true,
     just({"images/camera_indexes row 2 = 2 is past the 2 cameras"})},
    {"frame_index_past_frames", Base::Full, [](auto& a) { set_u32s(a, "frames/image_frame_indexes.", {0, 0, 2}); }, true,
     just({"frames/image_frame_indexes row 2 = 2 is past the 2 frames"})},
    {"array_length_disagrees_with_name", Base::Plain, [](auto& a) { drop_tail(a, "images/camera_indexes.", 4); }, true,
     just({"images/camera_indexes.3.uint32.zst: expected 12 bytes (3 elements), got 8 bytes"})},
    {"digest_column_length", Base::Plain, [](auto& a) { drop_tail(a, "images/sift_content_hashes.", 1); }, true,
     just({"images/sift_content_hashes.3.uint128.zst: expected 48 bytes (3 hashes), got 47 bytes"})},
    {"bitmaps_hashed_without_uv_frames", Base::Full,
     [](auto& a) {
       // Removes both frame arrays and the flag that announces them, but keeps the bitmaps. A
       // verifier that left the bitmaps out of its digest whenever there are no frames would
       // disagree with the digest `rehash` stores.
       a.remove(a.name_starting("points3d/patch_u_halfvec_xyz."));
       a.remove(a.name_starting("points3d/patch_v_halfvec_xyz."));
       a.set_key("points3d/metadata.json.zst", "has_uv_frames", JsonValue(false));
     },
     true, none},
    {"bitmaps_without_resolution", Base::Full,
     [](auto& a) {
       // `has_patch_bitmaps` stays set while the array and its resolution are gone. The absent
       // resolution is reported as a sentence, and the absent array does not end the run with an
       // error.
       a.remove(a.name_starting("points3d/patch_bitmaps_y_x_rgba."));
       a.remove_key("points3d/metadata.json.zst", "patch_bitmap_resolution");
     },
     true, just({"points3d/metadata.json.zst has_patch_bitmaps but no patch_bitmap_resolution"})},
};

// The label becomes part of the test name, so it has to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Tampered, ZuvoVerifyCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The reader takes the bitmaps without the patch frame, so the verifier must find such a file clean.
TEST(ZuvoVerify, BitmapsWithoutPatchFrameReadAndVerify) {
  TempDir dir;
  SampleOptions o;
  // `validate_patch_dimensions` refuses bitmaps without a frame, so the sample is built with both
  // and the frame is taken out of the finished archive.
  o.patch_frame = o.bitmaps = true;
  ZuvoData d = make_sample(o);
  ASSERT_TRUE(write_zuvo_with_options(dir / "b.zuvo", d, WriteOptions{3, true}).has_value());
  TestArchive a = TestArchive::load(dir / "b.zuvo");
  a.remove(a.name_starting("points3d/patch_u_halfvec_xyz."));
  a.remove(a.name_starting("points3d/patch_v_halfvec_xyz."));
  a.set_key("points3d/metadata.json.zst", "has_uv_frames", JsonValue(false));
  // The removed arrays and the edited metadata leave the old digests stale; without this step the
  // verdict would list mismatches.
  rehash(a);
  a.save(dir / "t.zuvo");
  auto got = read_zuvo(dir / "t.zuvo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Shows that the reader really returned the bitmaps and did not just accept the file while
  // dropping them.
  EXPECT_EQ(got->patch_bitmaps_y_x_rgba, d.patch_bitmaps_y_x_rgba);
  auto verdict = verify_zuvo(dir / "t.zuvo");
  ASSERT_TRUE(verdict.has_value());
  // The parentheses are needed because the preprocessor would split the braced initialiser at its
  // comma into two macro arguments.
  EXPECT_EQ(*verdict, (ZuvoVerification{true, {}}));
}

// An edit after which verification must end with an error and not with a verdict.
struct ErrorCase {
  const char* label;
  std::function<void(TestArchive&)> edit;
  std::string message;  // a prefix when it ends with '*'
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.label; }

class ZuvoVerifyErrors : public ::testing::TestWithParam<ErrorCase> {};

// The digests are not refreshed after the edit: the error replaces the verdict, so any mismatch
// sentence would be lost with it.
TEST_P(ZuvoVerifyErrors, EndsWithTheError) {
  TempDir dir;
  SampleOptions o;
  o.rigs = o.keypoints = true;
  ZuvoData d = make_sample(o);
  ASSERT_TRUE(write_zuvo_with_options(dir / "a.zuvo", d, WriteOptions{3, true}).has_value());
  TestArchive a = TestArchive::load(dir / "a.zuvo");
  GetParam().edit(a);
  a.save(dir / "t.zuvo");
  auto verdict = verify_zuvo(dir / "t.zuvo");
  ASSERT_FALSE(verdict.has_value());
  const std::string& want = GetParam().message;
  // `back()` needs a non-empty string, so each row must give a message.
  if (want.back() == '*') {
    EXPECT_TRUE(verdict.error().message().starts_with(want.substr(0, want.size() - 1))) << verdict.error().message();
  } else {
    EXPECT_EQ(verdict.error().message(), want);
  }
}

// These rows mark the border with the table above. A broken images or points document ends the
// run, while a broken tracks document is only a sentence there; likewise a names entry that does
// not decompress is an error, but one that decompresses to something other than a list of names is
// a sentence.
INSTANTIATE_TEST_SUITE_P(
    Unreadable, ZuvoVerifyErrors,
    ::testing::Values(
        ErrorCase{"content_hash_missing", [](auto& a) { a.remove("content_hash.json.zst"); },
                  "ZIP error: specified file not found in archive"},
        ErrorCase{"content_hash_not_a_record", [](auto& a) { a.set_text("content_hash.json.zst", "{}"); },
                  "JSON error: missing field `metadata_xxh128`*"},
        ErrorCase{"metadata_not_json", [](auto& a) { a.set_text("metadata.json.zst", "nope"); }, "JSON error: *"},
        ErrorCase{"written_not_json", [](auto& a) { a.set_text("written.json.zst", "[]"); },
                  "JSON error: invalid type: sequence, expected struct WriteRecord*"},
        ErrorCase{"depth_statistics_missing", [](auto& a) { a.remove("derived/depth_statistics.json.zst"); },
                  "ZIP error: specified file not found in archive"},
        ErrorCase{"images_document_not_json", [](auto& a) { a.set_text("images/metadata.json.zst", "{"); },
                  "JSON error: *"},
        ErrorCase{"points_document_not_json", [](auto& a) { a.set_text("points3d/metadata.json.zst", "]"); },
                  "JSON error: *"},
        ErrorCase{"rigs_not_a_record", [](auto& a) { a.set_text("rigs/metadata.json.zst", "{\"rig_count\":1}"); },
                  "JSON error: missing field `sensor_count`*"},
        ErrorCase{"frames_metadata_missing", [](auto& a) { a.remove("frames/metadata.json.zst"); },
                  "ZIP error: specified file not found in archive"},
        ErrorCase{"keypoints_missing", [](auto& a) { a.remove(a.name_starting("tracks/keypoints_xy.")); },
                  "ZIP error: specified file not found in archive"},
        ErrorCase{"entry_not_zstd", [](auto& a) { a.set_stored("images/names.json.zst", text_bytes("raw")); },
                  "Invalid format: zstd decompression failed for images/names.json.zst: *"}),
    [](const auto& info) { return std::string(info.param.label); });

// The end of the message is the system's text for a file that does not exist, so it is compared as
// POSIX systems word it.
TEST(ZuvoVerify, MissingFileNamesThePath) {
  TempDir dir;
  auto verdict = verify_zuvo(dir / "none.zuvo");
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().message(), "Failed to open file '" + (dir / "none.zuvo").string() + "': No such file or directory");
}

// Every older sample file, given the digests it should carry, verifies clean: the older entry names,
// the depth statistics inside the images digest before version 10 and the missing digests all count.
TEST(ZuvoVerify, OlderVersionsVerifyWithTheirOwnLayout) {
  TempDir dir;
  make_old_files(dir.path());
  for (int v = 0; v <= 10; ++v) {
    // The loop runs eleven versions through the same lines, so the trace is what tells which
    // version failed.
    SCOPED_TRACE("version " + std::to_string(v));
    TestArchive a = TestArchive::load(old_file(dir.path(), v));
    // The stray feature_indexes entry of the embedded-patches samples is in no digest.
    const bool embedded = v == 6 || v == 7;
    // Versions 6 and 7 hold this entry although their features are embedded. Hashing it would
    // store a tracks digest that the verifier does not arrive at.
    rehash(a, embedded ? std::set<std::string>{"tracks/feature_indexes.5.uint32.zst"} : std::set<std::string>{});
    a.save(dir / "fixed.zuvo");
    auto verdict = verify_zuvo(dir / "fixed.zuvo");
    ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
    // Version 2 and later store a stale infinity_point_count; the older ones are not checked.
    std::vector<std::string> want;
    if (v >= 2) want.push_back("infinity_point_count (7) != number of w=0 points (1)");
    EXPECT_EQ(verdict->messages, want);
  }
}

TEST(ZuvoVerify, OlderVersionWithPlaceholderDigestsReportsEverySection) {
  TempDir dir;
  make_old_files(dir.path());
  auto verdict = verify_zuvo(old_file(dir.path(), 8));
  ASSERT_TRUE(verdict.has_value());
  // Asserted because the lines below index up to 8: six sections, the count of points at infinity,
  // the tracks and the overall digest.
  ASSERT_EQ(verdict->messages.size(), 9u);
  const char* labels[] = {"Metadata", "Cameras", "Rigs", "Frames", "Images", "Points3D"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(verdict->messages[i].starts_with(std::string(labels[i]) + " hash mismatch: computed ")) << verdict->messages[i];
  }
  // Stands between the Points3D and Tracks digests, which shows that the structural checks of a
  // section run right after its digest and not in a pass of their own.
  EXPECT_EQ(verdict->messages[6], "infinity_point_count (7) != number of w=0 points (1)");
  EXPECT_TRUE(verdict->messages[7].starts_with("Tracks hash mismatch: computed "));
  // The last sentence is the overall one; its stored digest is a run of thirty-two `8` characters,
  // which no real content produced.
  EXPECT_TRUE(verdict->messages[8].ends_with(", stored " + std::string(32, '8')));
}

}  // namespace
}  // namespace orvane_zuvo_format
