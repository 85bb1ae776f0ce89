/*
 * Pins down the camera model table, the conversions between named parameters and arrays, the
 * equidistant fisheye mapping and the sensor type codes. Expected ids, counts and messages are
 * written out literally, so a change to the table or to an error text fails here. The cameras come
 * from one helper with a fixed image size, and the mapping is checked both step by step and as a
 * full round trip.
 */
#include "orvane_colmap/colmap_io/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane_colmap::colmap_io {
namespace {

// Uses a fixed 640 by 480 size, so tests can check that conversions leave the size alone.
ZuvoCamera camera(std::string model, NamedParameters params) {
  ZuvoCamera c;
  c.model = std::move(model);
  c.width = 640;
  c.height = 480;
  c.parameters = std::move(params);
  return c;
}

TEST(ColmapModelTable, IdsCountsAndUnknownNames) {
  const std::vector<std::pair<std::string, std::int32_t>> ids = {{"SIMPLE_PINHOLE", 0},
                                                                 {"PINHOLE", 1},
                                                                 {"SIMPLE_RADIAL", 2},
                                                                 {"RADIAL", 3},
                                                                 {"OPENCV", 4},
                                                                 {"OPENCV_FISHEYE", 5},
                                                                 {"FULL_OPENCV", 6},
                                                                 {"SIMPLE_RADIAL_FISHEYE", 8},
                                                                 {"RADIAL_FISHEYE", 9},
                                                                 {"THIN_PRISM_FISHEYE", 10},
                                                                 {"RAD_TAN_THIN_PRISM_FISHEYE", 11}};
  // Runs parallel to ids: entry k is the parameter count of the model in ids[k].
  const std::vector<std::size_t> counts = {3, 4, 4, 5, 8, 8, 12, 4, 5, 12, 16};
  for (std::size_t k = 0; k < ids.size(); ++k) {
    EXPECT_EQ(colmap_model_id(ids[k].first).value(), ids[k].second);
    EXPECT_EQ(colmap_num_params(ids[k].first).value(), counts[k]);
    // Indexing by position also pins the row order, which the lookups by name would not notice.
    EXPECT_EQ(colmap_models()[k].params.size(), counts[k]);
  }
  EXPECT_EQ(colmap_model_id("EQUIDISTANT_FISHEYE").value(), 8);
  // The alias has an id but no row of its own, so asking for its parameter count must fail.
  EXPECT_EQ(colmap_num_params("EQUIDISTANT_FISHEYE").error().message(),
            "Unknown camera model name: EQUIDISTANT_FISHEYE");
  // Near misses such as lower case or a trailing space must fail, because names are matched
  // exactly.
  for (const char* bad : {"opencv", "OPENCV ", "", "EQUIRECTANGULAR"})
    EXPECT_EQ(colmap_model_id(bad).error().message(), std::string("Unknown camera model name: ") + bad);
  // 7 is the gap inside the id range, while 12 and -1 lie just outside its two ends.
  EXPECT_EQ(find_colmap_model(7), nullptr);
  EXPECT_EQ(find_colmap_model(12), nullptr);
  EXPECT_EQ(find_colmap_model(-1), nullptr);
}

TEST(ColmapModelTable, ParamsToArray) {
  EXPECT_EQ(camera_params_to_array(
                camera("EQUIDISTANT_FISHEYE",
                       {{"focal_length", 500}, {"principal_point_x", 320}, {"principal_point_y", 240}}))
                .value(),
            (std::vector<double>{500, 320, 240, 0}));
  // With no parameters at all, the lenient model still yields a full row of four zeros.
  EXPECT_EQ(camera_params_to_array(camera("EQUIDISTANT_FISHEYE", {})).value(),
            (std::vector<double>{0, 0, 0, 0}));
  // The first missing name in table order is reported.
  EXPECT_EQ(camera_params_to_array(camera("PINHOLE", {{"focal_length_x", 1}, {"principal_point_x", 2}}))
                .error()
                .message(),
            "Invalid data: Camera model PINHOLE missing parameter 'focal_length_y'");
  // The extra parameter must neither fail the conversion nor lengthen the array.
  EXPECT_EQ(camera_params_to_array(camera("PINHOLE", {{"focal_length_x", 1},
                                                      {"focal_length_y", 2},
                                                      {"principal_point_x", 3},
                                                      {"principal_point_y", 4},
                                                      {"extra", 9}}))
                .value(),
            (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(camera_params_to_array(camera("EQUIRECTANGULAR", {})).error().kind,
            ColmapIoError::Kind::UnknownModelName);
}

TEST(ColmapModelTable, ParamsFromArray) {
  const std::vector<double> four = {1, 2, 3, 4};
  // A wrong count is refused outright; the four values are not taken as the first four of eight.
  EXPECT_EQ(camera_params_from_array("OPENCV", four).error().message(),
            "Invalid data: Model OPENCV expects 8 params, got 4");
  // Four values would fit the SIMPLE_RADIAL_FISHEYE row, so this failure comes from the name and
  // not from the count.
  EXPECT_EQ(camera_params_from_array("EQUIDISTANT_FISHEYE", four).error().kind,
            ColmapIoError::Kind::UnknownModelName);
  const auto named = camera_params_from_array("PINHOLE", four).value();
  EXPECT_EQ(named.at("focal_length_y"), 2);
  EXPECT_EQ(named.at("principal_point_y"), 4);
}

TEST(ColmapModelTable, ClaimNativeModel) {
  const NamedParameters base = {
      {"focal_length", 500}, {"principal_point_x", 320}, {"principal_point_y", 240}};
  // Works on a copy, so base stays free of the coefficient and can serve as the expected result
  // below.
  const auto with_k1 = [&](double k1) {
    NamedParameters p = base;
    p["radial_distortion_k1"] = k1;
    return camera("SIMPLE_RADIAL_FISHEYE", p);
  };
  // Both signs of zero compare equal to 0.0, so both must lead to the native model.
  for (double zero : {0.0, -0.0}) {
    const ZuvoCamera c = claim_native_camera_model(with_k1(zero));
    EXPECT_EQ(c.model, "EQUIDISTANT_FISHEYE");
    EXPECT_EQ(c.parameters, base);
    EXPECT_EQ(c.width, 640u);
  }
  // A tiny coefficient and NaN both differ from zero, so the camera keeps its name.
  for (double kept : {1e-12, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(claim_native_camera_model(with_k1(kept)).model, "SIMPLE_RADIAL_FISHEYE");
  // An absent coefficient is not read as zero here: the camera keeps its table name.
  EXPECT_EQ(claim_native_camera_model(camera("SIMPLE_RADIAL_FISHEYE", base)).model, "SIMPLE_RADIAL_FISHEYE");
  const ZuvoCamera radial = camera("RADIAL_FISHEYE", {{"focal_length", 1},
                                                      {"principal_point_x", 0},
                                                      {"principal_point_y", 0},
                                                      {"radial_distortion_k1", 0},
                                                      {"radial_distortion_k2", 0}});
  // Zero distortion alone is not enough; only SIMPLE_RADIAL_FISHEYE is ever converted, so this
  // camera comes back unchanged.
  EXPECT_EQ(claim_native_camera_model(radial), radial);

  // Through COLMAP's array and back.
  const ZuvoCamera native = camera("EQUIDISTANT_FISHEYE", base);
  // Holds {500, 320, 240, 0}; the last element is the filled-in coefficient that the claim step
  // must remove again.
  const auto array = camera_params_to_array(native).value();
  // Starts from the native camera because the array carries no image size, and the final
  // comparison is on whole cameras.
  ZuvoCamera back = native;
  // The table name is needed here, since the claim step acts on that name only.
  back.model = "SIMPLE_RADIAL_FISHEYE";
  back.parameters = camera_params_from_array("SIMPLE_RADIAL_FISHEYE", array).value();
  EXPECT_EQ(claim_native_camera_model(back), native);
}

TEST(ColmapSensorTypeCodes, FromI32) {
  // The plain enumerator converts implicitly to ColmapSensorType, which is what lets the two sides
  // compare.
  EXPECT_EQ(ColmapSensorType::from_i32(0).value(), ColmapSensorType::Camera);
  EXPECT_EQ(ColmapSensorType::from_i32(1).value(), ColmapSensorType::Imu);
  EXPECT_EQ(ColmapSensorType::from_i32(-1).error().message(), "Invalid data: Unknown sensor type: -1");
  EXPECT_EQ(ColmapSensorType(ColmapSensorType::Imu).code(), 1);
}

}  // namespace
}  // namespace orvane_colmap::colmap_io
