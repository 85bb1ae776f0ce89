/*
 * Runs verify_camrig on intact, altered and incomplete rig files. The fixture writes a sample rig
 * before each test and keeps its unpacked entries; a test edits them, and problems_after_rewrite
 * packs them over the same path and returns the problems found. Calling refresh_digests first
 * isolates parse failures, while skipping it makes digest mismatches show up too. Rigs with
 * another version or no sensors are written whole with write_camrig_unchecked.
 */
#include "orvane_camrig_format/camrig_verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_camrig_format/camrig_test_support.hpp"
#include "orvane_camrig_format/camrig_write.hpp"

namespace orvane_camrig_format {
namespace {

namespace aio = orvane_archive_io;
using testing::Payloads;
using testing::sample_rig;
using testing::TempDir;

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string digest_text(const aio::Bytes& b) { return aio::format_hash(aio::xxh128(b)); }

// Rewrites the content-hash entry so that it records the digests of the entries as they now are.
void refresh_digests(Payloads& entries) {
  aio::SectionDigests content;
  // Relies on the list still holding the six digested entries first, in file order, with the
  // content hash after them; call it before erasing anything.
  for (std::size_t i = 0; i < 6; ++i) content.push_bytes(entries[i].second);
  testing::payload_of(entries, "content_hash.json.zst") =
      testing::bytes_of(R"({"metadata_xxh128":")" + digest_text(entries[0].second) +
                        R"(","content_xxh128":")" + aio::format_hash(content.finish()) + R"("})");
}

class CamRigVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running when GoogleTest makes the call.
    ASSERT_TRUE(write_camrig(path_, sample_rig()).has_value());
    entries_ = testing::read_payloads(path_);
    // A snapshot of the text as first written; later edits to entries_ do not change it.
    recorded_ = testing::text_of(testing::payload_of(entries_, "content_hash.json.zst"));
  }
  std::vector<std::string> problems_after_rewrite() {
    testing::write_payloads(path_, entries_);
    auto v = verify_camrig(path_);
    // The streamed message is evaluated only when the check fails, so error() is not touched on
    // success.
    EXPECT_TRUE(v.has_value()) << v.error().message();
    // A marker that equals none of the expected problem lists, so the caller's comparison fails as
    // well.
    if (!v) return {"<error>"};
    EXPECT_EQ(v->is_valid, v->problems.empty());
    return v->problems;
  }
  std::string recorded_digest(const std::string& key) const {
    // The 3 skips the closing quote, the colon and the opening quote, so the JSON must have no
    // space after the colon. In {"metadata_xxh128":"... the key starts at 2 and is 15 long, so the
    // digest starts at 20.
    const auto at = recorded_.find(key) + key.size() + 3;
    return recorded_.substr(at, 32);
  }

  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared first.
  std::filesystem::path path_ = dir_ / "rig.camrig";
  Payloads entries_;
  std::string recorded_;
};

TEST_F(CamRigVerify, AWrittenFileIsValid) {
  auto v = verify_camrig(path_);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_valid);
  EXPECT_TRUE(v->problems.empty());
}

TEST_F(CamRigVerify, DigestsCompareAsExactText) {
  const std::string meta = recorded_digest("metadata_xxh128");
  const std::string content = recorded_digest("content_xxh128");
  // A digest made only of decimal digits would be unchanged by upper-casing, and the test would
  // prove nothing.
  ASSERT_NE(meta, upper(meta));
  testing::payload_of(entries_, "content_hash.json.zst") = testing::bytes_of(
      R"({"metadata_xxh128":")" + upper(meta) + R"(","content_xxh128":")" + upper(content) + R"("})");
  EXPECT_EQ(problems_after_rewrite(),
            (std::vector<std::string>{
                "Metadata hash mismatch: computed " + meta + ", stored " + upper(meta),
                "Content hash mismatch: computed " + content + ", stored " + upper(content)}));
}

TEST_F(CamRigVerify, ReformattedMetadataFailsBothDigestsButParses) {
  std::string t = testing::text_of(entries_[0].second);
  std::string spaced;
  for (char c : t) {
    spaced += c;
    // No string in the sample metadata contains a comma or colon, so the added spaces change the
    // bytes but not the parsed values.
    if (c == ',' || c == ':') spaced += ' ';
  }
  entries_[0].second = testing::bytes_of(spaced);
  aio::SectionDigests content;
  // The metadata is also the first section of the content digest, so changing its bytes alters
  // both digests.
  for (std::size_t i = 0; i < 6; ++i) content.push_bytes(entries_[i].second);
  EXPECT_EQ(
      problems_after_rewrite(),
      (std::vector<std::string>{"Metadata hash mismatch: computed " + digest_text(entries_[0].second) +
                                    ", stored " + recorded_digest("metadata_xxh128"),
                                "Content hash mismatch: computed " + aio::format_hash(content.finish()) +
                                    ", stored " + recorded_digest("content_xxh128")}));
}

TEST_F(CamRigVerify, StructuralProblemsAreListed) {
  TempDir dir;
  CamRigData v3 = sample_rig();
  v3.metadata.version = 3;
  ASSERT_TRUE(write_camrig_unchecked(dir / "v3.camrig", v3).has_value());
  auto v = verify_camrig(dir / "v3.camrig");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->is_valid);
  EXPECT_EQ(v->problems,
            std::vector<std::string>{"Structural validation failed: Invalid format: unsupported format "
                                     "version 3 (expected 1 to 2)"});

  CamRigData empty = sample_rig();
  empty.metadata.sensor_count = 0;
  // The per-sensor data is emptied along with the count, so the missing sensors are the only rule
  // reported.
  empty.camera_indexes.clear();
  empty.sensor_image_patterns.clear();
  empty.quaternions_wxyz = RowMajorArray(0, 4);
  empty.translations_xyz = RowMajorArray(0, 3);
  ASSERT_TRUE(write_camrig_unchecked(dir / "empty.camrig", empty).has_value());
  v = verify_camrig(dir / "empty.camrig");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->problems,
            std::vector<std::string>{
                "Structural validation failed: Invalid format: rig must have at least one sensor"});

  // Old files are judged by the same rules and converted to nothing.
  CamRigData v1 = sample_rig();
  v1.metadata.version = 1;
  ASSERT_TRUE(write_camrig_unchecked(dir / "v1.camrig", v1).has_value());
  v = verify_camrig(dir / "v1.camrig");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_valid);
}

TEST_F(CamRigVerify, UnparsableContentsAreListed) {
  testing::payload_of(entries_, "cameras/metadata.json.zst") = testing::bytes_of("[{");
  // With fresh digests, the parse failure is the only problem left.
  refresh_digests(entries_);
  auto problems = problems_after_rewrite();
  ASSERT_EQ(problems.size(), 1u);
  // rfind with position 0 tests for a prefix, leaving the rest of the parser's message open.
  EXPECT_EQ(problems[0].rfind("Could not parse archive contents: JSON error: EOF while parsing", 0), 0u)
      << problems[0];

  // Writes the sample again and reloads the entries, so the broken cameras do not carry over.
  SetUp();
  // 24 bytes hold 3 doubles, where 2 sensors need 2 × 4 × 8 = 64 bytes.
  testing::payload_of(entries_, "sensors/quaternions_wxyz.2.4.float64.zst").resize(24);
  refresh_digests(entries_);
  EXPECT_EQ(
      problems_after_rewrite(),
      std::vector<std::string>{"Could not parse archive contents: Shape mismatch: "
                               "sensors/quaternions_wxyz.2.4.float64.zst: expected 64 bytes (8 elements), "
                               "got 24 bytes"});
}

TEST_F(CamRigVerify, AllProblemsTogether) {
  // Two little-endian uint32 values, 7 and 0. The length is still right for 2 sensors, so the
  // entry parses and only the range rule catches camera 7.
  testing::payload_of(entries_, "sensors/camera_indexes.2.uint32.zst") = {7, 0, 0, 0, 0, 0, 0, 0};
  // The recorded digests are now stale for the content but not for the metadata.
  auto problems = problems_after_rewrite();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].rfind("Content hash mismatch: computed ", 0), 0u);
  EXPECT_EQ(problems[1],
            "Structural validation failed: Invalid format: sensor 0 references camera 7, out of range "
            "[0, 2)");
}

TEST_F(CamRigVerify, MissingPartsEndTheCall) {
  struct Case {
    std::string entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"sensors/translations_xyz.2.3.float64.zst", "ZIP error: specified file not found in archive"},
      {"content_hash.json.zst", "ZIP error: specified file not found in archive"},
      {"metadata.json.zst", "ZIP error: specified file not found in archive"},
      {"cameras/metadata.json.zst", "ZIP error: specified file not found in archive"},
  };
  // Each case starts again from this copy, so exactly one entry is missing at a time.
  const Payloads original = entries_;
  for (const Case& c : cases) {
    entries_ = original;
    testing::erase_entry(entries_, c.entry);
    // Written directly because problems_after_rewrite expects a verdict, while here the call
    // itself must fail.
    testing::write_payloads(path_, entries_);
    auto v = verify_camrig(path_);
    ASSERT_FALSE(v.has_value()) << c.entry;
    EXPECT_EQ(v.error().message(), c.message) << c.entry;
  }

  entries_ = original;
  // Parses as JSON but lacks content_xxh128, so the call ends before any digest is compared.
  testing::payload_of(entries_, "content_hash.json.zst") = testing::bytes_of(R"({"metadata_xxh128":"x"})");
  testing::write_payloads(path_, entries_);
  auto v = verify_camrig(path_);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, CamRigError::Kind::Json);

  const auto missing = dir_ / "missing.camrig";
  v = verify_camrig(missing);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "Failed to open file '" + missing.string() + "': No such file or directory");
}

}  // namespace
}  // namespace orvane_camrig_format
