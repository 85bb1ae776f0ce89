/*
 * Checks the number texts, both alone and through the header's parameter texts, with no GUI
 * involved. Expected strings are spelled out with their padding, so a change in width, rounding or
 * unit shows up as a plain text difference.
 */
#include "vyo_explorer/intrinsics_detail/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "vyo_explorer/intrinsics_detail/header.hpp"

namespace vyo_explorer::intrinsics_detail {
namespace {

namespace ci = orvane_core::camera::intrinsics;
using M = ci::CameraModel;

TEST(IntrinsicsFormat, FixedSixDecimalsInFourteenCharacters) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0.0078125 lies exactly between 0.007812 and 0.007813 and goes down to the even 2; 0.0234375
  // lies between 0.023437 and 0.023438 and goes up to the even 8. Powers of two make both ties
  // exact in binary.
  const std::vector<std::pair<double, std::string>> cases = {
      {1000.5, "   1000.500000"},
      {12345678.5, "12345678.500000"},  // 15 characters: the field grows, nothing is cut
      {-0.0, "     -0.000000"},
      {0.0078125, "      0.007812"},  // exact ties go to the even digit
      {0.0234375, "      0.023438"},
      {-1.25, "     -1.250000"},
      {std::nan(""), "           NaN"},
      {inf, "           inf"},
      {-inf, "          -inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format::value(v), text) << v;
  EXPECT_EQ(format::row(std::vector<double>{1, -2}), "      1.000000       -2.000000");
}

TEST(IntrinsicsFormat, ParametersByName) {
  EXPECT_EQ(format::parameter("bspline_theta_max", 1.6), "    91.673247°");
  EXPECT_EQ(format::parameter("bspline_coeff_count", 5.0), "             5");
  EXPECT_EQ(format::parameter("bspline_coeff_count", 5.5), "      5.500000");
  // 1e15 is whole but misses the strict upper bound, so it is printed with decimals like any other
  // value.
  EXPECT_EQ(format::parameter("bspline_coeff_count", 1e15), format::value(1e15));
  EXPECT_EQ(format::parameter("focal_length", 5.0), "      5.000000");
}

TEST(IntrinsicsFormat, PinholeCopiesAndK) {
  const ci::CameraIntrinsics pinhole{M::Pinhole{1000.5, 998.25, 640.125, 479.5}, 1280, 960};
  const std::string text = header::parameters_text(pinhole);
  // "principal_point_x" is the longest name with 17 characters, so the 14 of "focal_length_x" get
  // three spaces before the 14-character number.
  EXPECT_EQ(text.substr(0, text.find('\n')), "focal_length_x   " "   1000.500000");
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line.size(), 17u + 14u) << line;
  EXPECT_EQ(count, 4u);

  const std::string k = format::matrix_text({{1000.5, 0, 640.125}, {0, 998.25, 479.5}, {0, 0, 1}});
  std::istringstream k_lines(k);
  count = 0;
  // Three fields of 14 characters and two separators of two spaces make 46.
  for (std::string line; std::getline(k_lines, line); ++count) EXPECT_EQ(line.size(), 46u) << line;
  EXPECT_EQ(count, 3u);
  EXPECT_NE(k.back(), '\n');
}

TEST(IntrinsicsFormat, JsonReadsBackBitExact) {
  // The values cover the hard cases: 1e-7 would be shorter with an exponent, 0.1 has no exact
  // binary form, and a third needs 16 digits to read back the same.
  const ci::CameraIntrinsics pinhole{M::Pinhole{1e-7, 1.0, 0.1, 1.0 / 3.0}, 4032, 3024};
  const std::string json = header::parameters_json(pinhole);
  EXPECT_EQ(json,
            "{\n"
            "  \"model\": \"PINHOLE\",\n"
            "  \"width\": 4032,\n"
            "  \"height\": 3024,\n"
            "  \"parameters\": {\n"
            "    \"focal_length_x\": 0.0000001,\n"
            "    \"focal_length_y\": 1,\n"
            "    \"principal_point_x\": 0.1,\n"
            "    \"principal_point_y\": 0.3333333333333333\n"
            "  }\n"
            "}");
  // Each value reads back to the very same double.
  for (const auto& [name, v] : pinhole.parameters()) {
    const std::string key = "\"" + name + "\": ";
    // The value starts right after the quoted key, colon and space; `strtod` then stops by itself
    // at the comma or newline.
    const std::size_t at = json.find(key) + key.size();
    EXPECT_EQ(std::strtod(json.c_str() + at, nullptr), v) << name;
  }
  EXPECT_EQ(format::json_number(std::nan("")), "null");
  EXPECT_EQ(format::json_number(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format::json_number(1e22), "10000000000000000000000");
}

TEST(IntrinsicsFormat, SplineCopiesShowDegreesInTextAndRawValuesInJson) {
  const ci::CameraIntrinsics fisheye{M::OrvaneFisheye{400, 400, 300, 1.6, {0.01, -0.02}}, 800, 600};
  const std::string text = header::parameters_text(fisheye);
  // The name is two characters shorter than "bspline_coeff_count", and the degree text brings four
  // spaces of its own, which makes the six seen here.
  EXPECT_NE(text.find("\nbspline_theta_max      91.673247°\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbspline_coeff_count             2\n"), std::string::npos) << text;
  const std::string json = header::parameters_json(fisheye);
  // The JSON keeps radians: only the text copy converts, as `parameters_json` passes values to
  // `json_number` without looking at their names.
  EXPECT_NE(json.find("\"bspline_theta_max\": 1.6,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"bspline_coeff_count\": 2,"), std::string::npos) << json;
}

}  // namespace
}  // namespace vyo_explorer::intrinsics_detail
