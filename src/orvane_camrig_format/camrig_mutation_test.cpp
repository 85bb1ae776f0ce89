// Damaged and crafted rig files: every reader and the verifier must return a value or an error sentence.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orvane_archive_io/test_mutation.hpp"
#include "orvane_camrig_format/camrig_read.hpp"
#include "orvane_camrig_format/camrig_test_support.hpp"
#include "orvane_camrig_format/camrig_verify.hpp"
#include "orvane_camrig_format/camrig_write.hpp"

namespace orvane_camrig_format {
namespace {

namespace aio = orvane_archive_io;
using aio::testing::expect_returns;
using aio::testing::MutationRng;
using aio::testing::NamedPayloads;
using testing::TempDir;

// Sends one file through the three readers and the verifier. Values and errors both pass; the one
// claim about content is that a verdict of valid comes with an empty problem list.
void read_everything(const std::filesystem::path& p) {
  expect_returns(read_camrig(p));
  expect_returns(read_camrig_unchecked(p));
  expect_returns(read_camrig_metadata(p));
  const auto verdict = verify_camrig(p);
  expect_returns(verdict);
  // The verifier can return an error in place of a verdict, so the result is tested before it is
  // dereferenced.
  if (verdict && verdict->is_valid) {
    EXPECT_TRUE(verdict->problems.empty());
  }
}

// Damages the bytes of the finished file, so the ZIP structures are hit as well as the payloads.
TEST(CamRigMutation, DamagedContainerGivesValueOrError) {
  TempDir dir;
  const auto good = dir / "good.camrig";
  ASSERT_TRUE(write_camrig(good, testing::sample_rig()).has_value());
  // A fixed seed, so that a failing mutant can be produced again; the trace below gives its index.
  MutationRng rng(0xCA31);
  const auto mutants = aio::testing::container_mutants(testing::file_bytes(good), rng, 100);
  const auto p = dir / "m.camrig";
  for (std::size_t k = 0; k < mutants.size(); ++k) {
    SCOPED_TRACE(k);
    aio::testing::write_bytes(p, mutants[k]);
    read_everything(p);
  }
}

// The reader does not check digests, so damaged entries reach the decoders; the verifier reports the
// stale digests and still parses the entries.
TEST(CamRigMutation, DamagedEntriesGiveValueOrError) {
  TempDir dir;
  const auto good = dir / "good.camrig";
  ASSERT_TRUE(write_camrig(good, testing::sample_rig()).has_value());
  const NamedPayloads entries = aio::testing::read_zst_entries(good);
  // With no entries to mutate, the loop below would test nothing.
  ASSERT_FALSE(entries.empty());
  MutationRng rng(0xCA32);
  const auto p = dir / "m.camrig";
  std::size_t written = 0;
  for (std::size_t k = 0; k < 200; ++k) {
    SCOPED_TRACE(k);
    // Some mutated entry lists cannot be written as an archive; those rounds are skipped and not
    // counted.
    if (!aio::testing::write_zst_entries(p, aio::testing::mutate_entries(entries, rng))) continue;
    ++written;
    read_everything(p);
  }
  // More than 160 of the 200 rounds must have produced a file, so that skipped rounds cannot
  // hollow out the test unnoticed.
  EXPECT_GT(written, 160u);
}

// Rigs that break the structural rules, written with sound digests by the unchecked writer.
TEST(CamRigMutation, RuleBreakingRigsGiveValueOrError) {
  // The edit is a plain function pointer, which takes lambdas without captures.
  struct Case {
    const char* name;
    void (*edit)(CamRigData&);
  };
  static const Case cases[] = {
      {"camera index far out of range", [](CamRigData& r) { r.camera_indexes[1] = 0xFFFFFFFFu; }},
      {"no cameras", [](CamRigData& r) { r.cameras.clear(); r.metadata.camera_count = 0; }},
      {"sensor count above the arrays", [](CamRigData& r) { r.metadata.sensor_count = 7; }},
      {"no sensors", [](CamRigData& r) {
         // The parts kept per sensor are emptied together with the count, so the file agrees with
         // itself and the readers meet entries of zero length.
         r.metadata.sensor_count = 0;
         r.camera_indexes.clear();
         r.sensor_image_patterns.clear();
         r.quaternions_wxyz = RowMajorArray(0, 4, {});
         r.translations_xyz = RowMajorArray(0, 3, {});
       }},
      {"fewer patterns than sensors", [](CamRigData& r) { r.sensor_image_patterns.pop_back(); }},
      {"odd patterns", [](CamRigData& r) { r.sensor_image_patterns = {"%", "%99999999999d/%d%d"}; }},
      {"zero and NaN quaternions", [](CamRigData& r) {
         // Sensor 0 gets a norm of zero and sensor 1 a norm of NaN, two different ways to miss
         // unit length.
         r.quaternions_wxyz = RowMajorArray(2, 4, {0, 0, 0, 0, std::nan(""), 0, 0, 0});
       }},
      {"infinite translation", [](CamRigData& r) {
         r.translations_xyz = RowMajorArray(2, 3, {std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0});
       }},
      {"camera without size", [](CamRigData& r) { r.cameras[0].width = 0; r.cameras[0].parameters.clear(); }},
      {"unknown model", [](CamRigData& r) { r.cameras[1].model = ""; }},
      {"version 1 pose convention", [](CamRigData& r) { r.metadata.version = 1; }},
      {"future version", [](CamRigData& r) { r.metadata.version = 0xFFFFFFFFu; }},
      {"spherical tiles without attributes", [](CamRigData& r) {
         // The attributes become an empty array where the written rigs otherwise hold an object,
         // so code that looks up keys meets the wrong JSON type.
         r.metadata.rig_type = std::string(kSphericalTilesRigType);
         r.metadata.rig_attributes = aio::JsonValue::array();
       }},
  };
  TempDir dir;
  const auto p = dir / "c.camrig";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case keeps the edits apart.
    CamRigData rig = testing::sample_rig();
    c.edit(rig);
    // The unchecked writer skips the structural rules but can still refuse a rig; such a case
    // leaves no new file to read.
    if (!write_camrig_unchecked(p, rig)) continue;
    read_everything(p);
  }
}

}  // namespace
}  // namespace orvane_camrig_format
