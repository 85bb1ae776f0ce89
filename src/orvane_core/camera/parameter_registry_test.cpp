/*
 * Pins how a stored camera record, a model name with a map of named numbers, becomes a typed
 * camera and back, and with which sentence a bad record is refused. Most tests go through
 * refusal(), which folds the outcome of try_from into one string. Records of the spline models
 * mostly start from fisheye_record() and are then broken by single entries. The later tests go the
 * other way, from a camera to its record or parameter list, and check that building a camera
 * directly keeps the same limits.
 */
#include "orvane_core/camera/parameter_registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::intrinsics {
namespace {

using orvane_zuvo_format::ZuvoCamera;
using M = CameraModel;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Success yields a fixed word, so a record that is let through against expectation shows as a
// readable mismatch and not as an access to an absent error.
std::string refusal(const ZuvoCamera& record) {
  const auto r = CameraIntrinsics::try_from(record);
  return r ? std::string("accepted") : r.error().message();
}

// The base values and the domain are valid here, so a refusal comes from the count, the
// coefficients or what a test changes afterwards. The count is a double like the other record
// values, which lets tests pass 2.5, an infinity or a NaN.
ZuvoCamera fisheye_record(double count,
                          std::initializer_list<std::pair<const std::string, double>> coefficients) {
  ZuvoCamera r{"ORVANE_FISHEYE",
               640,
               480,
               {{"focal_length", 300},
                {"principal_point_x", 320},
                {"principal_point_y", 240},
                {"bspline_theta_max", 1.5},
                {"bspline_coeff_count", count}}};
  // insert leaves a key that is already there as it was, so the coefficients cannot replace one of
  // the five entries above. Tests that need another value assign through parameters[...] instead.
  r.parameters.insert(coefficients);
  return r;
}

// The tests below compare whole sentences of the first three kinds again, so a change of wording
// breaks expectations there too.
TEST(CameraIntrinsicsError, Sentences) {
  EXPECT_EQ(CameraIntrinsicsError::unknown_model("pinhole").message(), "unknown camera model: pinhole");
  EXPECT_EQ(CameraIntrinsicsError::missing_parameter("PINHOLE", "principal_point_y").message(),
            "missing parameter 'principal_point_y' for camera model 'PINHOLE'");
  EXPECT_EQ(CameraIntrinsicsError::invalid_parameter("ORVANE_FISHEYE", "bspline_coeff_count").message(),
            "invalid parameter 'bspline_coeff_count' for camera model 'ORVANE_FISHEYE'");
  EXPECT_EQ(
      CameraIntrinsicsError::not_perspective("OPENCV_FISHEYE").message(),
      "camera model 'OPENCV_FISHEYE' is not a perspective projection and cannot be converted to a pinhole");
}

TEST(ParameterRegistry, ModelNamesMatchExactly) {
  EXPECT_EQ(refusal({"pinhole", 1, 1, {}}), "unknown camera model: pinhole");
  EXPECT_EQ(refusal({"", 1, 1, {}}), "unknown camera model: ");
  // Names are not trimmed: the leading blank is part of the unknown name, hence the two blanks
  // after the colon.
  EXPECT_EQ(refusal({" PINHOLE", 1, 1, {}}), "unknown camera model:  PINHOLE");
  // The spline models have a parameter list that grows with the coefficient count, so this lookup
  // does not know them, although try_from does.
  EXPECT_FALSE(registry::fixed_arity_model_by_name("ORVANE_FISHEYE"));
  EXPECT_FALSE(registry::fixed_arity_model_by_name("ORVANE_PINHOLE"));
  const auto opencv = registry::fixed_arity_model_by_name("OPENCV");
  ASSERT_TRUE(opencv);
  EXPECT_EQ(opencv->kind, CameraModelKind::OpenCv);
  EXPECT_EQ(opencv->parameter_names.size(), 8u);
  // Checks the order as well as the length, since a list with two names swapped would still have
  // eight.
  EXPECT_EQ(opencv->parameter_names[6], "tangential_distortion_p1");
}

TEST(ParameterRegistry, FixedArityRecords) {
  ZuvoCamera r{
      "PINHOLE", 640, 480, {{"focal_length_x", 500}, {"focal_length_y", 510}, {"principal_point_x", 320}}};
  EXPECT_EQ(refusal(r), "missing parameter 'principal_point_y' for camera model 'PINHOLE'");
  r.parameters["principal_point_y"] = 240;
  r.parameters["radial_distortion_k1"] = 0.5;  // not a PINHOLE parameter: dropped
  const auto cam = CameraIntrinsics::try_from(r);
  ASSERT_TRUE(cam);
  EXPECT_EQ(*cam, (CameraIntrinsics{M::Pinhole{500, 510, 320, 240}, 640, 480}));
  // r holds five entries by now, but the typed model has no place for radial_distortion_k1, so
  // writing the camera back gives four.
  EXPECT_EQ(registry::zuvo_camera_from(*cam).parameters.size(), 4u);
  // The first parameter of the list order is reported, not of the key order.
  EXPECT_EQ(refusal({"SIMPLE_RADIAL", 1, 1, {}}),
            "missing parameter 'focal_length' for camera model 'SIMPLE_RADIAL'");
  // A fixed-arity model takes any value as it is.
  r.parameters["focal_length_y"] = kNaN;
  r.parameters["principal_point_x"] = -kInf;
  const auto odd = CameraIntrinsics::try_from(r);
  ASSERT_TRUE(odd) << odd.error().message();
  const auto& pin = *odd->model.get_if<M::Pinhole>();
  // NaN compares unequal to itself, so an equality check would fail even when the value arrived
  // intact.
  EXPECT_TRUE(std::isnan(pin.fy));
  EXPECT_EQ(pin.cx, -kInf);
}

TEST(ParameterRegistry, SplineCoefficientCount) {
  // No coefficients are supplied, yet with a count of 1 the message names the count and not
  // 'bspline_c0': the count is judged before coefficients are looked up. Besides a lone
  // coefficient, the values cover a fraction, a negative number and the two non-finite kinds.
  for (double bad : {1.0, 2.5, -3.0, kInf, kNaN})
    EXPECT_EQ(refusal(fisheye_record(bad, {})),
              "invalid parameter 'bspline_coeff_count' for camera model 'ORVANE_FISHEYE'")
        << bad;
  // Negative zero equals zero in a comparison, so both mean a spline without coefficients.
  for (double zero : {0.0, -0.0}) {
    const auto cam = CameraIntrinsics::try_from(fisheye_record(zero, {}));
    ASSERT_TRUE(cam);
    EXPECT_TRUE(cam->model.get_if<M::OrvaneFisheye>()->coefficients.empty());
  }
  // A huge whole count fails at its first missing coefficient.
  EXPECT_EQ(refusal(fisheye_record(1e300, {})),
            "missing parameter 'bspline_c0' for camera model 'ORVANE_FISHEYE'");
}

TEST(ParameterRegistry, SplineCoefficientKeys) {
  // Three keys are present for a count of 4, and the gap at index 2 is named although a later key
  // exists.
  EXPECT_EQ(refusal(fisheye_record(4, {{"bspline_c0", 0.1}, {"bspline_c1", 0.1}, {"bspline_c3", 0.1}})),
            "missing parameter 'bspline_c2' for camera model 'ORVANE_FISHEYE'");
  const std::initializer_list<std::pair<const std::string, double>> four{
      {"bspline_c0", 0.1}, {"bspline_c1", 0.2}, {"bspline_c2", 0.3}, {"bspline_c3", 0.4}};
  // A count of 4 allows exactly bspline_c0 to bspline_c3. The first stray is one past the end,
  // while "01" and "+1" would pass as 1 with a lenient number parser, so keys have to match by
  // spelling.
  for (std::string stray : {"bspline_c4", "bspline_c01", "bspline_c+1", "bspline_c", "bspline_cx"}) {
    auto r = fisheye_record(4, four);
    r.parameters[stray] = 0.0;
    EXPECT_EQ(refusal(r), "invalid parameter '" + stray + "' for camera model 'ORVANE_FISHEYE'");
  }
  auto both = fisheye_record(4, four);
  both.parameters["bspline_c4"] = 0;
  both.parameters["bspline_c01"] = 0;
  // With two strays the first in key order is reported: '0' sorts before '4', so bspline_c01 wins
  // although it was added last.
  EXPECT_EQ(refusal(both), "invalid parameter 'bspline_c01' for camera model 'ORVANE_FISHEYE'");
  auto other = fisheye_record(4, four);
  other.parameters["bspline_other"] = 1;  // not a coefficient key: ignored
  EXPECT_TRUE(CameraIntrinsics::try_from(other));
  auto nan_coefficient = fisheye_record(4, four);
  nan_coefficient.parameters["bspline_c2"] = kNaN;
  // The keys and the count fit here, so the value alone causes the refusal, where a fixed-arity
  // model would have taken the NaN.
  EXPECT_EQ(refusal(nan_coefficient), "invalid parameter 'bspline_c2' for camera model 'ORVANE_FISHEYE'");
}

TEST(ParameterRegistry, SplineDomainAndBaseParameters) {
  // The end of the spline domain has to be positive and finite; an entry that is present but out
  // of range is "invalid", an erased one "missing".
  for (double bad : {0.0, -1.0, kInf, kNaN}) {
    auto r = fisheye_record(0, {});
    r.parameters["bspline_theta_max"] = bad;
    EXPECT_EQ(refusal(r), "invalid parameter 'bspline_theta_max' for camera model 'ORVANE_FISHEYE'") << bad;
  }
  auto no_domain = fisheye_record(0, {});
  no_domain.parameters.erase("bspline_theta_max");
  EXPECT_EQ(refusal(no_domain), "missing parameter 'bspline_theta_max' for camera model 'ORVANE_FISHEYE'");
  auto no_focal = fisheye_record(0, {});
  no_focal.parameters.erase("focal_length");
  EXPECT_EQ(refusal(no_focal), "missing parameter 'focal_length' for camera model 'ORVANE_FISHEYE'");
  no_focal.parameters.erase("bspline_coeff_count");
  // Both the focal length and the count are gone now, and the count is named, so it is looked up
  // first.
  EXPECT_EQ(refusal(no_focal), "missing parameter 'bspline_coeff_count' for camera model 'ORVANE_FISHEYE'");
  ZuvoCamera pin{
      "ORVANE_PINHOLE",
      1,
      1,
      {{"focal_length", 1}, {"principal_point_x", 0}, {"principal_point_y", 0}, {"bspline_coeff_count", 0}}};
  // The pinhole spline model keeps its domain under another key than the fisheye one,
  // bspline_rho_max in place of bspline_theta_max.
  EXPECT_EQ(refusal(pin), "missing parameter 'bspline_rho_max' for camera model 'ORVANE_PINHOLE'");
}

TEST(ParameterRegistry, EveryModelRoundTripsThroughItsRecord) {
  auto cams = testing::moderate_cameras();
  for (const auto& cam : cams) {
    const ZuvoCamera record = registry::zuvo_camera_from(cam);
    EXPECT_EQ(record.model, cam.model.name());
    // One record entry per listed name. For a spline camera the list therefore has to contain the
    // count and the single coefficients too.
    EXPECT_EQ(record.parameters.size(), cam.model.parameter_names().size());
    const auto back = CameraIntrinsics::try_from(record);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, cam);
  }
  // Neither an empty spline nor a 0 by 0 image size may get lost or be refused on the way through
  // the record.
  const CameraIntrinsics empty{M::OrvanePinhole{200, 1, 2, 0.8, {}}, 0, 0};
  EXPECT_EQ(CameraIntrinsics::try_from(registry::zuvo_camera_from(empty)).value(), empty);
  // Depends on the order of moderate_cameras(): entry 13 has to stay a spline camera with five
  // coefficients, numbered from 0, so that the last key is bspline_c4.
  const auto record = registry::zuvo_camera_from(cams[13]);
  EXPECT_EQ(record.parameters.at("bspline_coeff_count"), 5.0);
  EXPECT_EQ(record.parameters.at("bspline_c4"), 0.02);
}

TEST(ParameterRegistry, ParametersInListOrder) {
  const auto cams = testing::moderate_cameras();
  const auto p9 = cams[9].parameters();
  ASSERT_EQ(p9.size(), 16u);
  EXPECT_EQ(p9.front(), (std::pair<std::string, double>{"focal_length_x", 400}));
  EXPECT_EQ(p9.back(), (std::pair<std::string, double>{"thin_prism_s3", -0.0001}));
  // Three base values, the domain at index 3 and the count at index 4 come before the six
  // coefficients, which makes 11 entries ending in bspline_c5. The count is derived from the
  // coefficients and not given in the initialiser.
  const CameraIntrinsics spline{M::OrvanePinhole{500, 1, 2, 1.0, {1, 2, 3, 4, 5, 6}}, 10, 10};
  const auto ps = spline.parameters();
  ASSERT_EQ(ps.size(), 11u);
  EXPECT_EQ(ps[3], (std::pair<std::string, double>{"bspline_rho_max", 1.0}));
  EXPECT_EQ(ps[4], (std::pair<std::string, double>{"bspline_coeff_count", 6.0}));
  EXPECT_EQ(ps.back(), (std::pair<std::string, double>{"bspline_c5", 6.0}));
}

TEST(ParameterRegistry, CheckedConstructionRefusesWhatAReaderWould) {
  // Two coefficients are accepted and one is refused, the same limit that a record meets.
  EXPECT_TRUE(CameraIntrinsics::checked(M::OrvaneFisheye{300, 1, 2, 1.5, {0.1, 0.2}}, 10, 10));
  const auto one = CameraIntrinsics::checked(M::OrvaneFisheye{300, 1, 2, 1.5, {0.1}}, 10, 10);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(),
            "invalid parameter 'bspline_coeff_count' for camera model 'ORVANE_FISHEYE'");
  // The leniency towards NaN depends on the model: the fixed-arity one passes, the spline model
  // below is refused for its focal length.
  EXPECT_TRUE(CameraIntrinsics::checked(M::OpenCv{500, 500, 1, 2, 0, kNaN, 0, 0}, 10, 10));
  const auto nan = CameraIntrinsics::checked(M::OrvanePinhole{kNaN, 1, 2, 1.0, {}}, 10, 10);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "invalid parameter 'focal_length' for camera model 'ORVANE_PINHOLE'");
  const auto domain = CameraIntrinsics::checked(M::OrvanePinhole{300, 1, 2, 0.0, {}}, 10, 10);
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().message(),
            "invalid parameter 'bspline_rho_max' for camera model 'ORVANE_PINHOLE'");
}

TEST(ParameterRegistry, RecordHelpers) {
  EXPECT_EQ(registry::spline_parameter_names("bspline_rho_max", 13).back(), "bspline_c12");
  // Without coefficients the five leading names remain, the count among them.
  EXPECT_EQ(registry::spline_parameter_names("bspline_rho_max", 0).size(), 5u);
  orvane_zuvo_format::NamedParameters p;
  registry::insert_bspline(p, std::vector<double>{0.5, -0.25});
  // The whole map is compared, so insert_bspline adds the count next to the coefficients but no
  // domain entry.
  EXPECT_EQ(p, (orvane_zuvo_format::NamedParameters{
                   {"bspline_c0", 0.5}, {"bspline_c1", -0.25}, {"bspline_coeff_count", 2.0}}));
  EXPECT_EQ(registry::get_param(p, "X", "bspline_c1").value(), -0.25);
  // The model name is not checked against the known ones; it serves the error sentence.
  EXPECT_EQ(registry::get_param(p, "X", "nope").error().message(),
            "missing parameter 'nope' for camera model 'X'");
  // Asking a spline model for a fixed list is a mistake of the calling code, so it throws, whereas
  // a bad record comes back as an error value.
  EXPECT_THROW(registry::fixed_arity_params(M::OrvaneFisheye{}), orvane::ContractViolation);
}

}  // namespace
}  // namespace orvane_core::camera::intrinsics
