/*
 * Pins the shared checks by exact text: each refusal is compared with its whole sentence, so
 * rewording a message means changing it here too. The two table-driven tests keep the surroundings
 * fixed (one camera and two images, or two points and three images) and vary one small input per
 * row, with std::nullopt meaning accepted. The legend test parses short JSON texts, reads a legend
 * from them, and then looks up file codes through a legend of its own.
 */
#include "orvane_zuvo_format/zuvo_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_archive_io/json_reader.hpp"

namespace orvane_zuvo_format {
namespace {

// The distance that free and held rows must carry; a ranged row takes a positive number, or kInf
// for a direction.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ValidateKeypoints, Cases) {
  const std::vector<ZuvoCamera> cameras = {ZuvoCamera{"PINHOLE", 640, 480, {}}};
  // Image 0 uses the only camera. Image 1 names camera 5, which does not exist, so a keypoint on
  // image 1 reaches the camera refusal while its image index is still valid.
  const std::vector<std::uint32_t> camera_indexes = {0, 5};
  struct Case {
    std::vector<float> keypoints;
    std::vector<std::uint32_t> images;
    std::optional<std::string> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each refused row has one intended problem, except the NaN row: its image index 9 is out of
  // range too, so the expected sentence fixes that finiteness is tested before the index. The
  // bounds are half-open: 639.5 passes at width 640 and 640 itself does not.
  const std::vector<Case> cases = {
      {{0, 0, 639.5f, 479.5f}, {0, 0}, std::nullopt},
      {{0, 0}, {0, 0}, "keypoints_xy rows 1 != observation count 2"},
      {{nan, 1}, {9}, "keypoints_xy row 0 is not finite: (NaN, 1)"},
      {{1, 1, 2, 2}, {0, 2}, "keypoints_xy row 1: image index 2 out of range"},
      {{1, 1}, {1}, "keypoints_xy row 0: camera index 5 out of range"},
      {{640, 1}, {0}, "keypoints_xy row 0 = (640, 1) is outside image bounds [0, 640) x [0, 480)"},
      {{0.5f, -0.25f}, {0}, "keypoints_xy row 0 = (0.5, -0.25) is outside image bounds [0, 640) x [0, 480)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_keypoints(c.keypoints, c.images, camera_indexes, cameras), c.expected);
  }
}

// The text must be valid JSON, because the parse result is dereferenced directly.
orvane_archive_io::JsonValue doc(std::string_view text) { return *orvane_archive_io::parse_json_value(text); }

TEST(PointConstraintLegend, ReadAndRefusals) {
  // A legend may name a single kind. Code 0 then means held, so the codes follow the legend's
  // order and not a fixed numbering.
  auto held = read_point_constraint_legend(doc(R"({"point_constraint_names":["held"]})"));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, std::vector<PointConstraint>{PointConstraint::Held});
  auto full = read_point_constraint_legend(doc(R"({"point_constraint_names":["ranged","free","held"]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->at(0), PointConstraint::Ranged);

  // Turns an accepted legend into a plain string, so an unexpected acceptance fails as a text
  // mismatch instead of reading error() from a result that holds a value.
  const auto refusal = [](std::string_view text) -> std::string {
    auto legend = read_point_constraint_legend(doc(text));
    return legend ? std::string("accepted") : legend.error();
  };
  EXPECT_EQ(refusal("{}"),
            "points3d/metadata.json says has_point_constraints but carries no point_constraint_names to read "
            "the codes "
            "through");
  EXPECT_EQ(refusal(R"({"point_constraint_names":["free",1]})"),
            R"(points3d/metadata.json's point_constraint_names is ["free",1], not a list of names)");
  EXPECT_EQ(refusal(R"({"point_constraint_names":[]})"),
            "point_constraint_names is empty, so it names no constraint at all");
  EXPECT_EQ(refusal(R"({"point_constraint_names":["Free"]})"),
            R"(point_constraint_names[0] is "Free", not one of ["free", "ranged", "held"])");
  EXPECT_EQ(refusal(R"({"point_constraint_names":["free","free"]})"),
            R"(point_constraint_names[1] repeats "free", which already has a code)");

  // The last code equals the legend's length of 1, so it is the smallest code that must be
  // refused.
  const std::uint8_t codes[] = {0, 0, 1};
  const PointConstraint legend[] = {PointConstraint::Held};
  // Only the first two codes are passed, both 0, so the refused third one stays out of this
  // lookup.
  auto resolved = resolve_point_constraints(std::span(codes, 2), legend);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->at(1), PointConstraint::Held);
  EXPECT_EQ(resolve_point_constraints(codes, legend).error(),
            "points3d/point_constraints row 2 is 1, past the 1 names its legend gives");
}

TEST(ValidatePointConstraints, Cases) {
  using K = PointConstraint;
  // Row 0 is (0, 0, 1) with w = 0, a direction; row 1 is (1, 2, 3) with w = 1, an ordinary point.
  // The cases rely on this: an infinite distance fits row 0 only, and a finite one row 1 only.
  const std::vector<double> positions = {0, 0, 1, 0, 1, 2, 3, 1};
  const PositionsView two{positions, 2, 4};
  struct Case {
    std::vector<K> kinds;
    std::vector<double> distances;
    std::vector<std::uint32_t> refs;
    PositionsView positions;
    std::optional<std::string> expected;
  };
  // Where a row breaks two rules, the expected sentence fixes their order: distance 0 on row 0
  // also disagrees with its w = 0, yet the distance is what gets reported. kNoReferenceImage is an
  // ordinary large number to the range test, so a finite distance without a reference image is
  // refused as index 4294967295 past the 3 images.
  const std::vector<Case> cases = {
      {{K::Ranged, K::Ranged}, {kInf, 2.5}, {kNoReferenceImage, 0}, two, std::nullopt},
      {{K::Free, K::Held}, {kNaN, kNaN}, {kNoReferenceImage, kNoReferenceImage}, two, std::nullopt},
      {{K::Free}, {kNaN}, {kNoReferenceImage}, two, "points3d/point_constraints len 1 != point_count 2"},
      {{K::Ranged, K::Free},
       {0.0, kNaN},
       {0, kNoReferenceImage},
       two,
       "points3d/constraint_distances row 0 is 0 on a ranged point, which needs a strictly positive distance "
       "(+inf "
       "for a direction)"},
      {{K::Ranged, K::Free},
       {kInf, kNaN},
       {1, kNoReferenceImage},
       two,
       "points3d/constraint_reference_images row 0 names image 1 on a point at an infinite distance, which "
       "is "
       "measured from nothing"},
      {{K::Free, K::Ranged},
       {kNaN, 1.5},
       {kNoReferenceImage, kNoReferenceImage},
       two,
       "points3d/constraint_reference_images row 1 = 4294967295 is past the 3 images, and a finite distance "
       "is "
       "measured from one of them"},
      // w = 1 at an infinite distance: refused only when the positions are (P, 4).
      {{K::Free, K::Ranged},
       {kNaN, kInf},
       {kNoReferenceImage, kNoReferenceImage},
       two,
       "positions_xyzw row 1 has w = 1 but its distance is inf: a ranged point is a direction exactly at an "
       "infinite "
       "distance"},
      {{K::Free, K::Ranged},
       {kNaN, kInf},
       {kNoReferenceImage, kNoReferenceImage},
       PositionsView{positions, 2, 3},
       std::nullopt},
      {{K::Ranged, K::Free},
       {1.0, kNaN},
       {0, kNoReferenceImage},
       two,
       "positions_xyzw row 0 has w = 0 but its distance is 1: a ranged point is a direction exactly at an "
       "infinite "
       "distance"},
      {{K::Free, K::Held},
       {kNaN, 3.0},
       {kNoReferenceImage, kNoReferenceImage},
       two,
       "points3d/constraint_distances row 1 is 3 on a held point, which carries no distance (expected NaN)"},
      {{K::Held, K::Free},
       {kNaN, kNaN},
       {kNoReferenceImage, 2},
       two,
       "points3d/constraint_reference_images row 1 names image 2 on a free point, which is measured from "
       "nothing"},
  };
  for (const auto& c : cases) {
    // The last two arguments are 2 points and 3 images, so valid reference images are 0 to 2.
    EXPECT_EQ(validate_point_constraints(std::span<const K>(c.kinds), std::span<const double>(c.distances),
                                         std::span<const std::uint32_t>(c.refs), c.positions, 2, 3),
              c.expected);
  }
  EXPECT_EQ(validate_point_constraints(std::nullopt, std::nullopt, std::nullopt, two, 2, 3), std::nullopt);
  // Presence is decided by the optional, not by the length: an empty span still counts as given,
  // and the other two are then missed.
  EXPECT_EQ(validate_point_constraints(std::nullopt, std::span<const double>(), std::nullopt, two, 2, 3),
            "points3d/point_constraints, points3d/constraint_distances and "
            "points3d/constraint_reference_images are "
            "present together or absent together (point_constraints=false, constraint_distances=true, "
            "constraint_reference_images=false)");
  // With zero points, three empty but present arrays are a complete triple and pass.
  EXPECT_EQ(validate_point_constraints(std::span<const K>(), std::span<const double>(),
                                       std::span<const std::uint32_t>(), PositionsView{}, 0, 0),
            std::nullopt);
}

}  // namespace
}  // namespace orvane_zuvo_format
