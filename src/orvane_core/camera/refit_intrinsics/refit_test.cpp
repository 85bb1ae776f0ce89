/*
 * Checks the refit from the outside in: target names and refusals, the sampled rays, the COLMAP
 * and spline fits, and the wording of the errors. Most cases build a small 640 x 480 camera whose
 * answer can be worked out by hand, then compare the result with that number. Fits that should
 * reproduce their source are held to exact equality or a tiny tolerance, and refusals are compared
 * by their full sentence, so a change of wording fails here too. The tests share only the
 * pinhole() helper and no state, so they can run in any order.
 */
#include "orvane_core/camera/refit_intrinsics/refit.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane_core/camera/camera_report.hpp"
#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core/camera/refit_intrinsics/fit_colmap.hpp"

namespace orvane_core::camera::refit_intrinsics {
namespace {

using intrinsics::CameraModel;

// The principal point is the image centre, so a corner lies 400 px from it (a 320, 240, 400
// triangle) and its ray has a tangent of 400/500 = 0.8.
CameraIntrinsics pinhole() { return {CameraModel::Pinhole{500, 500, 320, 240}, 640, 480}; }

// Each case carries one expected string, compared with the model name on success and with the
// message on refusal. A case that wrongly succeeds or fails therefore shows up as a text mismatch.
TEST(RefitTarget, NamesAndCounts) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> count;
    std::string expected;  // model name, or the refusal
  };
  // Shared end of the UnknownTarget sentence; the cases prepend the opening quote and the name
  // after trimming and upper-casing, which for an empty input leaves just the quote.
  const std::string unknown_tail =
      "' is not a model a camera can be refitted to; the targets are ORVANE_FISHEYE, ORVANE_PINHOLE, "
      "EQUIDISTANT_FISHEYE and the COLMAP lens models";
  for (const Case& c : {
           Case{"  orvane_fisheye \n", std::nullopt, "ORVANE_FISHEYE"},
           Case{"Equidistant_Fisheye", std::nullopt, "EQUIDISTANT_FISHEYE"},
           Case{"opencv", std::nullopt, "OPENCV"},
           Case{"ORVANE_PINHOLE", 0, "ORVANE_PINHOLE"},
           Case{"ORVANE_PINHOLE", 32, "ORVANE_PINHOLE"},
           Case{"equirectangular", std::nullopt, "'EQUIRECTANGULAR" + unknown_tail},
           Case{" no such ", std::nullopt, "'NO SUCH" + unknown_tail},
           Case{"", std::nullopt, "'" + unknown_tail},
           Case{"ORVANE_PINHOLE", 1, "ORVANE_PINHOLE takes 0 or 2 to 32 spline coefficients, not 1"},
           Case{"orvane_fisheye", 33, "ORVANE_FISHEYE takes 0 or 2 to 32 spline coefficients, not 33"},
           Case{"pinhole", 8, "a coefficient count applies only to ORVANE_FISHEYE and ORVANE_PINHOLE, not to PINHOLE"},
           Case{"equidistant_fisheye", 0,
                "a coefficient count applies only to ORVANE_FISHEYE and ORVANE_PINHOLE, not to EQUIDISTANT_FISHEYE"},
       }) {
    const auto t = RefitTarget::from_name(c.name, c.count);
    EXPECT_EQ(t ? t->model_name() : t.error().message(), c.expected) << c.name;
  }
  // These targets are built directly and so skip from_name. Both names belong to other
  // alternatives of the variant and must not get in through Colmap.
  EXPECT_FALSE(RefitTarget(RefitTarget::Colmap{"EQUIDISTANT_FISHEYE"}).check());
  EXPECT_FALSE(RefitTarget(RefitTarget::Colmap{"ORVANE_FISHEYE"}).check());
  // The names differ only by the suffix, so the pair guards against matching perspective models by
  // prefix.
  EXPECT_TRUE(RefitTarget::from_name("radial", std::nullopt)->is_perspective());
  EXPECT_FALSE(RefitTarget::from_name("radial_fisheye", std::nullopt)->is_perspective());
}

TEST(RefitSamples, RingsRaysAndTheFirstRayWithoutPixel) {
  // 48° over 96 rings puts the rings 0.5° apart, so the expected angles are round numbers.
  const auto s = Samples::create(pinhole(), 48.0 * std::numbers::pi / 180.0);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->rays.size(), 6144u);
  ASSERT_EQ(s->thetas.size(), 96u);
  EXPECT_NEAR(s->thetas[0] * 180 / std::numbers::pi, 0.5, 1e-12);
  EXPECT_NEAR(s->thetas[95] * 180 / std::numbers::pi, 48.0, 1e-12);
  // Index 64 is the first ray of the second ring: angle 1.0° and azimuth 0, which points along +x.
  EXPECT_NEAR(incidence_deg(s->rays[64]), 1.0, 1e-12);
  EXPECT_NEAR(s->rays[64][1], 0.0, 1e-15);
  EXPECT_GT(s->rays[64][0], 0.0);

  // With 110° the step is about 1.146°: ring 78 sits at 89.375° and still has a pixel, ring 79 at
  // 90.52° is the first past 90° and is the one reported.
  const auto behind = Samples::create(pinhole(), 110.0 * std::numbers::pi / 180.0);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message(), "the source model has no pixel for a ray at 90.52°, inside the fit");

  // A zero width alone is enough for "no image", although the height is 480.
  const auto none = image_corner_deg(CameraIntrinsics{CameraModel::Pinhole{500, 500, 0, 0}, 0, 480});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the fit is degenerate: the camera has no image");
  EXPECT_NEAR(*image_corner_deg(pinhole()), std::atan(400.0 / 500.0) * 180 / std::numbers::pi, 1e-9);
  // An ORVANE_PINHOLE domain ends at a tangent, here 1.0, so the angle is 45°.
  EXPECT_NEAR(*spline_domain_deg(CameraIntrinsics{CameraModel::OrvanePinhole{500, 320, 240, 1.0, {}}, 640, 480}), 45.0,
              1e-12);
  EXPECT_FALSE(spline_domain_deg(pinhole()));
}

TEST(RefitColmap, StartsFromTheSourceAndKeepsThePrincipalPoint) {
  const CameraIntrinsics source{CameraModel::SimplePinhole{600, 310.5, 250.25}, 640, 480};
  const auto s = Samples::create(source, 30.0 * std::numbers::pi / 180.0);
  ASSERT_TRUE(s);
  // PINHOLE can represent this source without loss. The comparison below is exact, so the fit may
  // not move the parameters it starts from, not even by rounding.
  const auto fitted = fit_colmap(source, "PINHOLE", *s);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(*fitted, (CameraIntrinsics{CameraModel::Pinhole{600, 600, 310.5, 250.25}, 640, 480}));

  const CameraIntrinsics opencv{CameraModel::OpenCv{500, 520, 320, 240, -0.1, 0.01, 0, 0}, 640, 480};
  // The target has one focal and the source two, so the start value is their mean, (500 + 520) / 2
  // = 510. The coefficient k1 exists under the same name and is copied unchanged.
  const auto start = copied_parameters(
      std::vector<std::string_view>{"focal_length", "principal_point_x", "principal_point_y", "radial_distortion_k1"},
      intrinsics::registry::zuvo_camera_from(opencv).parameters, 500, 520);
  ASSERT_EQ(start.size(), 4u);
  EXPECT_EQ(start[0].second, 510.0);
  EXPECT_EQ(start[3].second, -0.1);
  // OPENCV has no such term, and a parameter missing from the source starts at 0.
  const auto k4 = copied_parameters(std::vector<std::string_view>{"radial_distortion_k4"},
                                    intrinsics::registry::zuvo_camera_from(opencv).parameters, 500, 520);
  EXPECT_EQ(k4[0].second, 0.0);
}

// Runs each fit twice and compares cameras and residuals with exact equality, so any dependence on
// timing or leftover state that changes a bit would fail. The targets cover a spline, a COLMAP
// model and the equidistant one.
TEST(Refit, SameInputSameBits) {
  const CameraIntrinsics source{CameraModel::OpenCvFisheye{300, 305, 322, 241, 0.05, -0.01, 0.002, 0}, 640, 480};
  for (const char* name : {"ORVANE_FISHEYE", "RADIAL_FISHEYE", "EQUIDISTANT_FISHEYE"}) {
    const auto target = RefitTarget::from_name(name, std::nullopt);
    const auto a = refit_camera_intrinsics(source, *target, {});
    const auto b = refit_camera_intrinsics(source, *target, {});
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b);
    EXPECT_EQ(a->camera, b->camera) << name;
    EXPECT_EQ(a->rms_px, b->rms_px) << name;
    // The principal point is carried over from the source and not fitted, so it equals 322
    // exactly.
    EXPECT_EQ(a->camera.model.focal_principal().cx, 322.0);
  }
}

TEST(Refit, SplineOfItsOwnShapeAndTheSlopeFloor) {
  // An equidistant lens refitted to ORVANE_FISHEYE needs no correction: the fit is exact and unconstrained.
  const CameraIntrinsics equidistant{CameraModel::EquidistantFisheye{280, 320, 240}, 640, 480};
  const auto r = refit_camera_intrinsics(equidistant, RefitTarget(RefitTarget::SplineFisheye{6}), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(r->rms_px, 1e-6);
  EXPECT_FALSE(r->monotone_constraint.active);
  EXPECT_FALSE(r->monotone_constraint.range_deg);

  // A source that folds inside the sampled range pushes the spline's slope onto its floor.
  const CameraIntrinsics folding{CameraModel::RadialFisheye{300, 320, 240, -0.35, 0.0}, 640, 480};
  // The source's radial curve θ(1 − 0.35θ²) turns back where 1 − 1.05θ² = 0, near 0.976 rad or
  // 55.9°. The options are positional: the fit angle first, then the spline domain of 120°.
  const auto f = refit_camera_intrinsics(folding, RefitTarget(RefitTarget::SplineFisheye{8}),
                                         RefitOptions{*report::trustworthy_max_theta_deg(folding), 120.0});
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->monotone_constraint.active);
  ASSERT_TRUE(f->monotone_constraint.range_deg);
  const auto* m = f->camera.model.get_if<CameraModel::OrvaneFisheye>();
  ASSERT_TRUE(m);
  const auto [lo, hi] = *f->monotone_constraint.range_deg;
  EXPECT_LE(lo, hi);
  // The curve's slope sits on its floor where the constraint held.
  for (double angle : {lo, hi}) {
    // The spline holds a correction added to the angle, so the whole curve's slope is 1 plus the
    // spline's derivative. The range is reported in degrees while the spline takes radians.
    const auto dd = distortion::bspline::delta_and_deriv(m->coefficients, m->theta_max, angle * std::numbers::pi / 180.0);
    EXPECT_NEAR(1 + dd.deriv, 0.05, 1e-6) << angle;
  }
}

}  // namespace
}  // namespace orvane_core::camera::refit_intrinsics

namespace orvane_core::camera::refit_intrinsics {
namespace {

// Uses values whose printing is easy to get wrong: a negative zero, a number large enough to tempt
// an exponent, a NaN, an infinity, and 91.005, which prints as 91.00.
TEST(RefitError, EverySentence) {
  using E = RefitError;
  const std::pair<RefitError, std::string> cases[] = {
      {E::FitAngleOutOfRange{-0.0}, "the fit's largest angle must be above 0° and at most 180°, not -0°"},
      {E::FitAngleOutOfRange{1e20}, "the fit's largest angle must be above 0° and at most 180°, not 100000000000000000000°"},
      {E::PastTrustedBound{100.0, 97.123}, "the fit's largest angle 100.00° is past the source's trusted bound 97.12°; "
                                           "a fit past it would copy the source's failure into the new model"},
      {E::PerspectivePoint{7, 91.005}, "a perspective model has no pixel for a ray at 90° or more, and the ray to point "
                                       "7 is 91.00° off the camera's axis, measured from the point's position rather "
                                       "than through the lens"},
      {E::SourceNoPixel{std::nan("")}, "the source model has no pixel for a ray at NaN°, inside the fit"},
      {E::NotMonotone{}, "the fitted spline is not strictly increasing even though the fit constrains it to be, so it "
                         "has no inverse"},
      {E::PolynomialTrustedShort{61.5, 70.0}, "the fitted polynomial is trusted only to 61.50°, short of the fit's "
                                              "largest angle 70.00°"},
      {E::NoSpline{"OPENCV"}, "a OPENCV camera has no spline; only ORVANE_FISHEYE and ORVANE_PINHOLE carry one"},
      {E::Degenerate{degenerate::kNotConverged},
       "the fit is degenerate: the monotonicity-constrained spline solve did not converge"},
      {E::SplineDomainOutOfRange{std::numeric_limits<double>::infinity()},
       "the spline domain must end above 0° and at most 180° (below 90° for a perspective model), not inf°"},
  };
  for (const auto& [error, sentence] : cases) EXPECT_EQ(error.message(), sentence);
  // 500/520 is 0.96153…, shown with four decimals, whereas the parameter below keeps its shortest
  // exact form without an exponent.
  EXPECT_EQ(DroppedTerm::aspect(500.0 / 520.0).message(), "fx/fy aspect 0.9615 dropped (single focal)");
  EXPECT_EQ(DroppedTerm::parameter("thin_prism_sx1", -1.25e-4).message(), "thin_prism_sx1 = -0.000125 dropped");
}

// refit_spline takes its fit angle from the spline's own domain or from the one given, so these
// cases check the reported angle and source as well as the fit.
TEST(RefitSpline, SamplesExactlyTheDomain) {
  const auto plain = refit_spline(CameraIntrinsics{CameraModel::Pinhole{500, 500, 320, 240}, 640, 480}, 8, std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "a PINHOLE camera has no spline; only ORVANE_FISHEYE and ORVANE_PINHOLE carry one");

  const CameraIntrinsics fisheye{CameraModel::OrvaneFisheye{300, 320, 240, 1.2, {0.01, 0.02, 0.015, 0.0}}, 640, 480};
  const auto r = refit_spline(fisheye, 6, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->theta_fit_source, ThetaFitSource::SplineDomain);
  // The domain of 1.2 rad is about 68.75°, and the report must give the same angle for the fit and
  // for the domain.
  EXPECT_DOUBLE_EQ(r->theta_fit_deg, 1.2 * 180 / std::numbers::pi);
  EXPECT_DOUBLE_EQ(*r->spline_domain_deg, r->theta_fit_deg);
  EXPECT_EQ(r->camera.model.get_if<CameraModel::OrvaneFisheye>()->coefficients.size(), 6u);
  EXPECT_LT(r->rms_px, 0.05);

  const auto count = refit_spline(fisheye, 1, std::nullopt);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "ORVANE_FISHEYE takes 0 or 2 to 32 spline coefficients, not 1");
  const CameraIntrinsics pinhole_spline{CameraModel::OrvanePinhole{300, 320, 240, 1.0, {}}, 640, 480};
  // The source's own domain ends at atan(1.0) = 45°; the 30° passed in replaces it.
  const auto narrow = refit_spline(pinhole_spline, 2, 30.0);
  ASSERT_TRUE(narrow) << narrow.error().message();
  EXPECT_NEAR(narrow->theta_fit_deg, 30.0, 1e-12);
  // A perspective spline's domain must end below 90°, so the limit itself is refused.
  EXPECT_FALSE(refit_spline(pinhole_spline, 2, 90.0));
}

TEST(FitSpline, FloorRowsAndTheFocalAlone) {
  // Two coefficients give 64 · (2 − 1) + 1 = 65 rows, and 32 give 64 · 31 + 1 = 1985. Both ends of
  // the domain are included.
  const auto rows = slope_floor_rows(2.0, 2);
  ASSERT_EQ(rows.size(), 65u);
  EXPECT_EQ(rows.front(), 0.0);
  EXPECT_EQ(rows.back(), 2.0);
  EXPECT_EQ(slope_floor_rows(1.0, 32).size(), 64u * 31 + 1);

  const CameraIntrinsics equidistant{CameraModel::EquidistantFisheye{250.5, 320, 240}, 640, 480};
  const auto s = Samples::create(equidistant, 1.0);
  ASSERT_TRUE(s);
  // With 0 coefficients only the focal is solved for. An equidistant lens has radius = focal · θ,
  // so the fit must return the source's 250.5.
  const auto fit = fit_spline(*s, SplineBase::Fisheye, 0, 320, 240, 1.0);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->focal, 250.5, 1e-9);
  EXPECT_TRUE(fit->coefficients.empty());
  EXPECT_FALSE(fit->monotone_constraint.active);
}

}  // namespace
}  // namespace orvane_core::camera::refit_intrinsics
