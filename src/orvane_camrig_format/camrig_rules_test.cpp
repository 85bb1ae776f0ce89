/*
 * Checks the structural rules by their exact sentences, mostly through one table of small changes
 * to a valid sample rig. The table serves two tests: one calls validate directly, the other
 * expects write_camrig to refuse with the same sentence and to leave the directory empty. Cases
 * with two faults pin the order of the rules, so moving a check in validate can fail here even if
 * the check itself is unchanged. Separate tests cover the version limits, an existing file that
 * must survive a refused write, and camera parameters that are not finite.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvane_camrig_format/camrig_test_support.hpp"
#include "orvane_camrig_format/camrig_write.hpp"

namespace orvane_camrig_format {
namespace {

using testing::sample_rig;
using testing::TempDir;

// Replaces the quaternion of sensor 0 alone; the other sensor stays valid, so the sentence must
// name sensor 0.
void set_first_quaternion(CamRigData& rig, double w, double x, double y, double z) {
  rig.quaternions_wxyz(0, 0) = w;
  rig.quaternions_wxyz(0, 1) = x;
  rig.quaternions_wxyz(0, 2) = y;
  rig.quaternions_wxyz(0, 3) = z;
}

// The change is applied to a fresh sample, which has two sensors and two cameras; the numbers in
// the sentences follow from that.
struct RuleCase {
  std::string what;
  std::function<void(CamRigData&)> change;
  std::string message;  // empty: the rig stays valid
};

// A new case here is automatically tried on the writer too, provided that its message is not
// empty.
std::vector<RuleCase> rule_cases() {
  // Captured by value in the NaN case, because the lambdas are called after this function has
  // returned.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"no sensors",
       [](CamRigData& r) {
         // The parts kept per sensor shrink together, so the missing sensors are the one fault of
         // this rig.
         r.camera_indexes.clear();
         r.metadata.sensor_count = 0;
         r.quaternions_wxyz = RowMajorArray(0, 4);
         r.translations_xyz = RowMajorArray(0, 3);
         r.sensor_image_patterns.clear();
       },
       "Invalid format: rig must have at least one sensor"},
      {"no sensors and no cameras: sensors first",
       [](CamRigData& r) {
         // The metadata still claims two sensors and two cameras, which shows that emptiness is
         // tested before the counts are compared.
         r.camera_indexes.clear();
         r.cameras.clear();
       },
       "Invalid format: rig must have at least one sensor"},
      {"no cameras",
       [](CamRigData& r) {
         // The count is lowered along with the list, so no mismatch is left to report.
         r.cameras.clear();
         r.metadata.camera_count = 0;
       },
       "Invalid format: rig must have at least one camera"},
      {"sensor count", [](CamRigData& r) { r.metadata.sensor_count = 3; },
       "Shape mismatch: metadata.sensor_count 3 != camera_indexes length 2"},
      {"camera count", [](CamRigData& r) { r.metadata.camera_count = 5; },
       "Shape mismatch: metadata.camera_count 5 != cameras length 2"},
      {"quaternion rows", [](CamRigData& r) { r.quaternions_wxyz = RowMajorArray(3, 4); },
       "Shape mismatch: quaternions_wxyz shape [3, 4] != [2, 4]"},
      {"quaternion columns", [](CamRigData& r) { r.quaternions_wxyz = RowMajorArray(2, 3); },
       "Shape mismatch: quaternions_wxyz shape [2, 3] != [2, 4]"},
      {"translation columns", [](CamRigData& r) { r.translations_xyz = RowMajorArray(2, 4); },
       "Shape mismatch: translations_xyz shape [2, 4] != [2, 3]"},
      {"one pattern for two sensors", [](CamRigData& r) { r.sensor_image_patterns.pop_back(); },
       "Shape mismatch: sensor_image_patterns length 1 is neither 0 (geometry-only) nor sensor_count 2"},
      {"geometry-only rig", [](CamRigData& r) { r.sensor_image_patterns.clear(); }, ""},
      {"bad pattern", [](CamRigData& r) { r.sensor_image_patterns[1] = "a/../%d.png"; },
       "Invalid format: sensor 1 image pattern 'a/../%d.png' must not contain a '..' component"},
      {"empty pattern", [](CamRigData& r) { r.sensor_image_patterns[0] = ""; },
       "Invalid format: sensor 0 image pattern is empty"},
      {"no frame field with two sensors",
       [](CamRigData& r) { r.sensor_image_patterns[0] = "cam0/still.jpg"; },
       "Invalid format: sensor 0 image pattern 'cam0/still.jpg' has no frame field (%d / %0Nd); a rig with "
       "more "
       "than one sensor requires a frame field in every image pattern"},
      {"both pattern checks of sensor 0 before sensor 1",
       [](CamRigData& r) {
         // If the patterns were validated in a first pass and searched for frame fields in a
         // second, the absolute path of sensor 1 would be reported instead.
         r.sensor_image_patterns[0] = "still.jpg";
         r.sensor_image_patterns[1] = "/abs/%d.jpg";
       },
       "Invalid format: sensor 0 image pattern 'still.jpg' has no frame field (%d / %0Nd); a rig with more "
       "than "
       "one sensor requires a frame field in every image pattern"},
      {"one sensor may go without a frame field",
       [](CamRigData& r) {
         // The rig is cut down to one sensor in all its parts. Index 1 stays valid because both
         // cameras remain.
         r.metadata.sensor_count = 1;
         r.camera_indexes = {1};
         r.quaternions_wxyz = RowMajorArray(1, 4, {1, 0, 0, 0});
         r.translations_xyz = RowMajorArray(1, 3);
         r.sensor_image_patterns = {"still.jpg"};
       },
       ""},
      {"camera index", [](CamRigData& r) { r.camera_indexes[1] = 2; },
       "Invalid format: sensor 1 references camera 2, out of range [0, 2)"},
      {"zero width", [](CamRigData& r) { r.cameras[0].width = 0; },
       "Invalid format: camera 0 has a non-positive dimension 0x480; width and height must both be greater "
       "than "
       "zero"},
      {"zero height", [](CamRigData& r) { r.cameras[1].height = 0; },
       "Invalid format: camera 1 has a non-positive dimension 640x0; width and height must both be greater "
       "than "
       "zero"},
      {"norm within tolerance", [](CamRigData& r) { set_first_quaternion(r, 1.0000005, 0, 0, 0); }, ""},
      {"norm off", [](CamRigData& r) { set_first_quaternion(r, 1.00001, 0, 0, 0); },
       "Invalid format: sensor 0 quaternion is not unit length (norm 1.00001)"},
      {"whole norm", [](CamRigData& r) { set_first_quaternion(r, 2, 0, 0, 0); },
       "Invalid format: sensor 0 quaternion is not unit length (norm 2)"},
      {"NaN norm", [=](CamRigData& r) { set_first_quaternion(r, nan, 0, 0, 0); },
       "Invalid format: sensor 0 quaternion is not unit length (norm NaN)"},
      {"dimension before norm",
       [](CamRigData& r) {
         // Two faults at once: the size of camera 1 is reported, since cameras are checked before
         // quaternion norms.
         set_first_quaternion(r, 2, 0, 0, 0);
         r.cameras[1].width = 0;
       },
       "Invalid format: camera 1 has a non-positive dimension 0x480; width and height must both be greater "
       "than "
       "zero"},
  };
}

TEST(CamRigRules, Validate) {
  // If the sample itself broke a rule, the cases below would fail for a reason that is not theirs.
  ASSERT_TRUE(sample_rig().validate().has_value());
  for (const RuleCase& c : rule_cases()) {
    CamRigData rig = sample_rig();
    c.change(rig);
    const auto r = rig.validate();
    if (c.message.empty()) {
      // The text after << is evaluated on failure alone, so error() is not called on a result that
      // holds a value.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
  }
}

TEST(CamRigRules, VersionRule) {
  // The values just below and just above the accepted range of 1 to 2.
  for (std::uint32_t version : {0u, 3u}) {
    CamRigData rig = sample_rig();
    rig.metadata.version = version;
    rig.cameras.clear();  // the version is checked first
    const auto r = rig.validate();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CamRigError::Kind::InvalidFormat);
    EXPECT_EQ(r.error().message(),
              "Invalid format: unsupported format version " + std::to_string(version) + " (expected 1 to 2)");
  }
  // Version 1 is valid as it stands: validate accepts the old version and leaves the conversion to
  // the reader and the writer.
  CamRigData v1 = sample_rig();
  v1.metadata.version = 1;
  EXPECT_TRUE(v1.validate().has_value());
}

// The rules must run before the file system is touched, so a refused rig leaves neither a target
// nor a temporary file.
TEST(CamRigRules, TheWriterRefusesBeforeCreatingAnything) {
  for (const RuleCase& c : rule_cases()) {
    // Rigs that stay valid would be written, so they have no place in this test.
    if (c.message.empty()) continue;
    // A new directory for each case, so that the emptiness test speaks for this case alone.
    TempDir dir;
    CamRigData rig = sample_rig();
    c.change(rig);
    const auto r = write_camrig(dir / "rig.camrig", rig);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_TRUE(dir.empty()) << c.what;
  }
}

TEST(CamRigRules, ARefusedWriteLeavesTheOldFile) {
  TempDir dir;
  const auto target = dir / "rig.camrig";
  ASSERT_TRUE(write_camrig(target, sample_rig()).has_value());
  // The bytes of the good file, to be compared after the refused write.
  const auto before = testing::file_bytes(target);
  CamRigData bad = sample_rig();
  // Index 9 is out of range for two cameras, so the write is refused by the rules.
  bad.camera_indexes[0] = 9;
  EXPECT_FALSE(write_camrig(target, bad).has_value());
  EXPECT_EQ(testing::file_bytes(target), before);
  // One directory entry means that the target is there and nothing was left beside it.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
      1);
}

TEST(CamRigRules, NonFiniteCameraParametersAreRefusedBeforeWriting) {
  TempDir dir;
  CamRigData rig = sample_rig();
  // JSON has no number for infinity, so this value could not be stored in the camera records.
  rig.cameras[1].parameters["k"] = std::numeric_limits<double>::infinity();
  const auto r = write_camrig(dir / "rig.camrig", rig);
  ASSERT_FALSE(r.has_value());
  // The sentence names the camera by index and model and gives the parameter, so the faulty value
  // can be found in the rig.
  EXPECT_EQ(r.error().message(), "Invalid format: camera 1 (SIMPLE_RADIAL) has k = inf; a camera parameter must be a finite number");
  EXPECT_TRUE(dir.empty());
  // The unchecked writer keeps such a file from existing as well.
  EXPECT_FALSE(write_camrig_unchecked(dir / "rig.camrig", rig).has_value());
  // Checked again because the second attempt went through a different writer.
  EXPECT_TRUE(dir.empty());
}

}  // namespace
}  // namespace orvane_camrig_format
