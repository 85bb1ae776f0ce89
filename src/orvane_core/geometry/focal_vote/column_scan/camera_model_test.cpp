/*
 * Checks that model names parse whatever their case and separators, and that unknown or empty text
 * gives nothing.
 */
#include <gtest/gtest.h>

#include "orvane_core/geometry/focal_vote/column_scan/camera_model.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {
namespace {

TEST(ColumnModelName, NormalisedNames) {
  struct Case {
    const char* text;
    // The match covers the whole reduced text, not a prefix: "equidistant_fisheye_x" becomes
    // "equidistantfisheyex" and is refused.
    std::optional<CameraModel> want;
  } cases[] = {{"Pinhole", CameraModel::Pinhole},
               {"pin hole", CameraModel::Pinhole},
               {"Fish-Eye", CameraModel::EquidistantFisheye},
               {"EQUIDISTANT_FISHEYE", CameraModel::EquidistantFisheye},
               {"equidistant", CameraModel::EquidistantFisheye},
               {"equidistant_fisheye_x", std::nullopt},
               {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(from_str_name(c.text), c.want) << c.text;
  EXPECT_EQ(name(CameraModel::EquidistantFisheye), "EquidistantFisheye");
}

}  // namespace
}  // namespace orvane_core::geometry::focal_vote::column_scan
