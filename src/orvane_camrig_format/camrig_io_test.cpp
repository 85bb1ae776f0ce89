/*
 * Exercises the rig file format end to end: rigs are written into a temporary directory, then read
 * back as data or compared as raw entry payloads and file bytes. To get a faulty file, a test
 * writes a good one, edits its payloads and packs them again, so that a single known thing
 * differs. Version-1 files are made with write_camrig_unchecked, because write_camrig converts the
 * poses and stores version 2. The exact texts, sizes and error sentences pinned here are the
 * format as other programs see it, so a failure here can mean that existing files no longer match.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_camrig_format/camrig_read.hpp"
#include "orvane_camrig_format/camrig_test_support.hpp"
#include "orvane_camrig_format/camrig_write.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

namespace orvane_camrig_format {
namespace {

namespace aio = orvane_archive_io;
namespace geo = orvane_core_base::geometry;
using testing::Payloads;
using testing::sample_rig;
using testing::TempDir;

TEST(CamRigFile, RoundTrip) {
  TempDir dir;
  const auto path = dir / "rig.camrig";
  const CamRigData rig = sample_rig();
  ASSERT_TRUE(write_camrig(path, rig).has_value());
  auto back = read_camrig(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The digests are computed while writing and come back filled in, so they are copied into the
  // expectation before the two rigs are compared as wholes.
  CamRigData expected = rig;
  expected.content_hash = back->content_hash;
  EXPECT_EQ(*back, expected);
  // A 128-bit digest written as hexadecimal text takes 32 digits.
  EXPECT_EQ(back->content_hash.metadata_xxh128.size(), 32u);
}

// Pins the stored form itself: entry names and order, JSON text character by character, array
// sizes, digests and ZIP header fields.
TEST(CamRigFile, LayoutAndTexts) {
  TempDir dir;
  const auto path = dir / "rig.camrig";
  CamRigData rig = sample_rig();
  rig.metadata.rig_attributes = aio::JsonValue::object();
  // The keys go in as b, then a, and the expected text has a first: the order of insertion does
  // not reach the file.
  rig.metadata.rig_attributes["b"] = 1;
  rig.metadata.rig_attributes["a"] = aio::JsonValue(aio::JsonValue::Array{true, nullptr});
  ASSERT_TRUE(write_camrig(path, rig).has_value());
  Payloads entries = testing::read_payloads(path);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  // The array names carry row count, column count and element type, so two sensors with four
  // doubles give quaternions_wxyz.2.4.float64. The hash entry comes last because it covers the
  // entries before it.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "metadata.json.zst", "cameras/metadata.json.zst", "sensors/image_file_patterns.json.zst",
                "sensors/camera_indexes.2.uint32.zst", "sensors/quaternions_wxyz.2.4.float64.zst",
                "sensors/translations_xyz.2.3.float64.zst", "content_hash.json.zst"}));
  ASSERT_EQ(entries.size(), 7u);
  // Record keys follow their declaration order, while the free-form keys inside rig_attributes are
  // sorted.
  EXPECT_EQ(testing::text_of(entries[0].second),
            R"({"version":2,"name":"stereo","sensor_count":2,"camera_count":2,"rig_type":"generic",)"
            R"("rig_attributes":{"a":[true,null],"b":1}})");
  // Camera parameters are sorted by name as well, cx before fx. Doubles with a whole value keep
  // their point (320.0), which tells them from the integer width and height.
  EXPECT_EQ(testing::text_of(entries[1].second),
            R"([{"model":"PINHOLE","width":640,"height":480,"parameters":{"cx":320.0,"cy":240.0,"fx":500.0,)"
            R"("fy":501.0}},{"model":"SIMPLE_RADIAL","width":640,"height":480,"parameters":{"cx":319.5,)"
            R"("cy":239.5,"focal_length":510.0,"k":-0.01}}])");
  EXPECT_EQ(testing::text_of(entries[2].second), R"(["cam0/frame_%05d.jpg","cam1/frame_%05d.jpg"])");
  // Camera indexes 0 and 1 as 32-bit integers, lowest byte first.
  EXPECT_EQ(entries[3].second, (aio::Bytes{0, 0, 0, 0, 1, 0, 0, 0}));
  // Two sensors times four doubles of 8 bytes make 64; the translations have three doubles per
  // sensor and make 48.
  EXPECT_EQ(entries[4].second.size(), 64u);
  EXPECT_EQ(entries[5].second.size(), 48u);

  // The digests stand for the payloads as stored, in file order.
  aio::SectionDigests content;
  // Entries 0 to 5 are the six before the hash entry. The metadata entry counts here too, although
  // it also has a digest of its own.
  for (std::size_t i = 0; i < 6; ++i) content.push_bytes(entries[i].second);
  EXPECT_EQ(testing::text_of(entries[6].second),
            R"({"metadata_xxh128":")" + aio::format_hash(aio::xxh128(entries[0].second)) +
                R"(","content_xxh128":")" + aio::format_hash(content.finish()) + R"("})");

  // Every entry is stored with the fixed time and mode.
  auto zip = aio::ZipReader::open(path);
  // ASSERT ends the test here on failure, so the loop does not dereference an empty result.
  ASSERT_TRUE(zip.has_value());
  for (const auto& e : zip->entries()) {
    // Method 0 means stored: the payloads are already zstd-compressed, as their names say, and ZIP
    // does not compress them again.
    EXPECT_EQ(e.method, 0);
    // In the DOS date layout 0x0021 is year 0, month 1, day 1, which is 1 January 1980.
    EXPECT_EQ(e.dos_date, 0x0021);
    EXPECT_EQ(e.dos_time, 0);
    // The upper 16 bits hold the Unix mode: 0x81A4 is octal 100644, a regular file with rw-r--r--.
    EXPECT_EQ(e.external_attributes, 0x81A40000u);
  }
}

// The two rigs differ in nothing but their content_hash, so equal files prove that the writer
// ignores the digests it is handed. Comparing the raw file bytes also covers the ZIP headers,
// which the payload comparison does not see.
TEST(CamRigFile, EqualDataWritesEqualBytes) {
  TempDir dir;
  CamRigData a = sample_rig();
  CamRigData b = sample_rig();
  a.content_hash = {"00000000000000000000000000000000", "ffffffffffffffffffffffffffffffff"};
  b.content_hash = {"stale", "digests"};
  ASSERT_TRUE(write_camrig(dir / "a.camrig", a).has_value());
  ASSERT_TRUE(write_camrig(dir / "b.camrig", b).has_value());
  EXPECT_EQ(testing::read_payloads(dir / "a.camrig"), testing::read_payloads(dir / "b.camrig"));
  EXPECT_EQ(testing::file_bytes(dir / "a.camrig"), testing::file_bytes(dir / "b.camrig"));
}

// A version-1 file as the old writer made it: the same layout, version 1, poses in the old convention.
CamRigData version1_rig(const std::string& rig_type) {
  CamRigData rig = sample_rig();
  // The pose numbers stay those of the sample; the version alone makes a reader take them as being
  // in the old convention.
  rig.metadata.version = 1;
  rig.metadata.rig_type = rig_type;
  return rig;
}

// Takes point p through the pose of sensor i: rotate by the w, x, y, z quaternion in row i, then
// add row i of the translations.
geo::Vec3 apply(const RowMajorArray& q, const RowMajorArray& t, std::size_t i, const geo::Vec3& p) {
  const geo::RotQuaternion r = geo::RotQuaternion::unnormalized(q(i, 0), q(i, 1), q(i, 2), q(i, 3));
  const geo::Vec3 x = r.rotate_vector(p);
  return {x[0] + t(i, 0), x[1] + t(i, 1), x[2] + t(i, 2)};
}

// The S of the comments below: a half turn about the x axis, which takes (0.3, -1.2, 4.0) to (0.3,
// 1.2, -4.0). Applied twice it gives the point back.
geo::Vec3 flip(const geo::Vec3& v) { return {v[0], -v[1], -v[2]}; }

// The rotation arithmetic rounds, hence a tolerance here where the converted components themselves
// are compared exactly.
void expect_near(const geo::Vec3& a, const geo::Vec3& b) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-12);
}

// Checks the conversion twice over: the components against a formula, and the geometry by sending
// one point through the old and the new pose.
TEST(CamRigFile, Version1PosesReadInTheCanonicalConvention) {
  TempDir dir;
  const geo::Vec3 p{0.3, -1.2, 4.0};
  // The two rig types take different branches of the conversion.
  for (const std::string rig_type : {"generic", "spherical_tiles"}) {
    const auto path = dir / (rig_type + ".camrig");
    const CamRigData old = version1_rig(rig_type);
    ASSERT_TRUE(write_camrig_unchecked(path, old).has_value());

    // The metadata reader shows the version as stored, which proves that the file on disk really
    // is version 1 before read_camrig converts it.
    auto stored = read_camrig_metadata(path);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->metadata.version, 1u);

    auto rig = read_camrig(path);
    ASSERT_TRUE(rig.has_value()) << rig.error().message();
    EXPECT_EQ(rig->metadata.version, 2u);
    const bool spherical = rig_type == "spherical_tiles";
    for (std::size_t i = 0; i < 2; ++i) {
      const double w = old.quaternions_wxyz(i, 0), x = old.quaternions_wxyz(i, 1),
                   y = old.quaternions_wxyz(i, 2), z = old.quaternions_wxyz(i, 3);
      // With S as the quaternion (0, 1, 0, 0), the generic case is S q S⁻¹ and the spherical case
      // is S q. The identity (1, 0, 0, 0) therefore stays as it is in a generic rig and becomes
      // (0, 1, 0, 0) in a spherical one.
      const std::array<double, 4> want =
          spherical ? std::array<double, 4>{-x, w, -z, y} : std::array<double, 4>{w, x, -y, -z};
      // Exact equality holds because the conversion merely swaps components and changes signs,
      // which does not round.
      for (std::size_t c = 0; c < 4; ++c)
        EXPECT_EQ(rig->quaternions_wxyz(i, c), want[c]) << rig_type << i << c;
      // The translation is given in the sensor frame, so it becomes S t for both rig types.
      EXPECT_EQ(rig->translations_xyz(i, 0), old.translations_xyz(i, 0));
      EXPECT_EQ(rig->translations_xyz(i, 1), -old.translations_xyz(i, 1));
      EXPECT_EQ(rig->translations_xyz(i, 2), -old.translations_xyz(i, 2));
      // Geometrically: the sensor frame flips by S; the rig frame flips too, except for a sphere.
      const geo::Vec3 old_camera_point = apply(old.quaternions_wxyz, old.translations_xyz, i, p);
      // In the generic case the new rotation is S R S, so feeding it S p gives S R p, and adding S
      // t gives the flipped old point. In the spherical case the rotation is S R and p goes in
      // unchanged.
      const geo::Vec3 rig_point = spherical ? p : flip(p);
      expect_near(apply(rig->quaternions_wxyz, rig->translations_xyz, i, rig_point), flip(old_camera_point));
    }
    // Everything but the poses and the version reads as stored.
    EXPECT_EQ(rig->cameras, old.cameras);
    EXPECT_EQ(rig->sensor_image_patterns, old.sensor_image_patterns);
    EXPECT_EQ(rig->metadata.rig_type, rig_type);
  }
}

// An old rig can be converted while reading an old file or while writing a new one; both routes
// must end in the same poses.
TEST(CamRigFile, WritingAVersion1RigConvertsItsPoses) {
  TempDir dir;
  for (const std::string rig_type : {"generic", "spherical_tiles"}) {
    const CamRigData old = version1_rig(rig_type);
    ASSERT_TRUE(write_camrig_unchecked(dir / "old.camrig", old).has_value());
    ASSERT_TRUE(write_camrig(dir / "new.camrig", old).has_value());
    auto stored = read_camrig_metadata(dir / "new.camrig");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->metadata.version, 2u);
    auto from_old = read_camrig(dir / "old.camrig");
    auto from_new = read_camrig(dir / "new.camrig");
    ASSERT_TRUE(from_old.has_value() && from_new.has_value());
    EXPECT_EQ(from_new->quaternions_wxyz, from_old->quaternions_wxyz) << rig_type;
    EXPECT_EQ(from_new->translations_xyz, from_old->translations_xyz) << rig_type;
    // Without this the test would also pass if neither route converted anything. It needs a sample
    // pose with a nonzero y or z, since the generic conversion leaves other quaternions equal.
    EXPECT_NE(from_new->quaternions_wxyz, old.quaternions_wxyz);
  }
}

TEST(CamRigFile, TheUncheckedReaderAppliesNoRulesAndConvertsNothing) {
  TempDir dir;
  // One rig carries both things the unchecked reader must let through: the old version and a
  // broken rule.
  CamRigData odd = version1_rig("generic");
  odd.camera_indexes[1] = 40;  // out of range
  ASSERT_TRUE(write_camrig_unchecked(dir / "odd.camrig", odd).has_value());
  auto rig = read_camrig_unchecked(dir / "odd.camrig");
  ASSERT_TRUE(rig.has_value()) << rig.error().message();
  CamRigData expected = odd;
  expected.content_hash = rig->content_hash;
  EXPECT_EQ(*rig, expected);
  // The same file is refused by read_camrig, since a rig with two cameras has indexes 0 and 1.
  EXPECT_EQ(read_camrig(dir / "odd.camrig").error().message(),
            "Invalid format: sensor 1 references camera 40, out of range [0, 2)");
}

// Damages one entry at a time and compares the resulting sentence. The hash entry is not brought
// up to date, which does not matter because read_camrig compares no digests.
TEST(CamRigFile, ReadFailures) {
  TempDir dir;
  const auto good = dir / "good.camrig";
  ASSERT_TRUE(write_camrig(good, sample_rig()).has_value());
  const Payloads original = testing::read_payloads(good);

  struct Case {
    std::string what;
    std::function<void(Payloads&)> damage;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"sensor count disagrees with the array names",
       [](Payloads& e) {
         // The reader builds the array names from sensor_count. A count of 3 makes it look for
         // names that the two-sensor file does not have, so the failure is a missing entry.
         std::string t = testing::text_of(testing::payload_of(e, "metadata.json.zst"));
         // The 16 is the length of the replaced text. If the key were written differently, find
         // would return npos and replace would throw, so the case cannot quietly test an undamaged
         // file.
         t.replace(t.find("\"sensor_count\":2"), 16, "\"sensor_count\":3");
         testing::payload_of(e, "metadata.json.zst") = testing::bytes_of(t);
       },
       "ZIP error: specified file not found in archive"},
      {"short array payload",
       [](Payloads& e) { testing::payload_of(e, "sensors/translations_xyz.2.3.float64.zst").resize(40); },
       "Shape mismatch: sensors/translations_xyz.2.3.float64.zst: expected 48 bytes (6 elements), got 40 "
       "bytes"},
      {"missing content hash", [](Payloads& e) { testing::erase_entry(e, "content_hash.json.zst"); },
       "ZIP error: specified file not found in archive"},
      {"missing key",
       [](Payloads& e) {
         // The key rig_type is left out; no default stands in for it.
         testing::payload_of(e, "metadata.json.zst") = testing::bytes_of(
             R"({"version":2,"name":"x","sensor_count":2,"camera_count":2,"rig_attributes":{}})");
       },
       "JSON error: missing field `rig_type`", true},
      {"repeated key",
       [](Payloads& e) {
         // A repeated key is an error; neither value wins.
         testing::payload_of(e, "metadata.json.zst") = testing::bytes_of(
             R"({"version":2,"name":"x","name":"y","sensor_count":2,"camera_count":2,"rig_type":"","rig_attributes":{}})");
       },
       "JSON error: duplicate field `name`", true},
      {"wrong type",
       [](Payloads& e) { testing::payload_of(e, "metadata.json.zst") = testing::bytes_of("[1]"); },
       "JSON error: invalid type: sequence, expected struct CamRigMetadata", true},
      {"null parameter",
       [](Payloads& e) {
         // The metadata and hash entries are intact, so the read gets as far as the camera records
         // and fails at the null.
         testing::payload_of(e, "cameras/metadata.json.zst") =
             testing::bytes_of(R"([{"model":"PINHOLE","width":1,"height":1,"parameters":{"fx":null}},)"
                               R"({"model":"PINHOLE","width":1,"height":1,"parameters":{}}])");
       },
       "JSON error: invalid type: null, expected f64", true},
      {"version 3",
       [](Payloads& e) {
         // Version 3 decodes without trouble and is refused by the structural rules, hence an
         // InvalidFormat sentence and not a JSON one.
         std::string t = testing::text_of(testing::payload_of(e, "metadata.json.zst"));
         t.replace(t.find("\"version\":2"), 11, "\"version\":3");
         testing::payload_of(e, "metadata.json.zst") = testing::bytes_of(t);
       },
       "Invalid format: unsupported format version 3 (expected 1 to 2)"},
  };
  for (const Case& c : cases) {
    // A fresh copy, so that damage from one case does not carry over into the next.
    Payloads entries = original;
    c.damage(entries);
    const auto path = dir / "damaged.camrig";
    testing::write_payloads(path, entries);
    const auto r = read_camrig(path);
    ASSERT_FALSE(r.has_value()) << c.what;
    // JSON sentences may go on after the text given in the case, so they are compared up to its
    // length.
    if (c.prefix) {
      EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
}

TEST(CamRigFile, UnknownKeysAreSkipped) {
  TempDir dir;
  const auto path = dir / "rig.camrig";
  ASSERT_TRUE(write_camrig(path, sample_rig()).has_value());
  Payloads entries = testing::read_payloads(path);
  std::string t = testing::text_of(entries[0].second);
  // Position 1 is just after the opening brace. The unknown key thus comes before the known ones,
  // and its nested value has to be skipped as a whole.
  t.insert(1, R"("later":{"x":[1,2]},)");
  entries[0].second = testing::bytes_of(t);
  testing::write_payloads(path, entries);
  auto rig = read_camrig(path);
  ASSERT_TRUE(rig.has_value()) << rig.error().message();
  EXPECT_EQ(rig->metadata, sample_rig().metadata);
}

TEST(CamRigFile, OpenFailures) {
  TempDir dir;
  const auto missing = dir / "missing.camrig";
  const auto r = read_camrig(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CamRigError::Kind::IoWithPath);
  // The sentence joins the context, the path and the text of the system error.
  EXPECT_EQ(r.error().message(), "Failed to open file '" + missing.string() + "': No such file or directory");
  EXPECT_EQ(read_camrig_metadata(missing).error().kind, CamRigError::Kind::IoWithPath);

  // The stream has a block of its own so that it is flushed and closed before the file is read.
  const auto junk = dir / "junk.camrig";
  { std::ofstream(junk) << "this is not a zip archive at all"; }
  const auto z = read_camrig(junk);
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().kind, CamRigError::Kind::Zip);
  // With start position 0, rfind can match at the very beginning alone, so this tests for a
  // prefix.
  EXPECT_EQ(z.error().message().rfind("ZIP error: ", 0), 0u) << z.error().message();

  // The writer does not create missing parent directories; the write fails and leaves nothing
  // behind.
  const auto w = write_camrig(dir / "no" / "such" / "dir.camrig", sample_rig());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "I/O error: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

// A bare file name has an empty parent path, which the writer must take as the working directory.
TEST(CamRigFile, ABareFileNameIsWrittenInTheWorkingDirectory) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto w = write_camrig("rig.camrig", sample_rig());
  // The old directory is restored before the first assertion, since a failed ASSERT returns at
  // once and would leave later tests in the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // A single name also shows that no temporary file stays behind.
  EXPECT_EQ(names, std::vector<std::string>{"rig.camrig"});
}

}  // namespace
}  // namespace orvane_camrig_format
