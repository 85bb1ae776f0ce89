// Lens inversions against the true ray, and against the earlier solvers (kept here as references) on
// random moderate lenses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/distortion/kernels/equidistant.hpp"
#include "orvane_core/camera/distortion/kernels/newton.hpp"
#include "orvane_core/camera/distortion/kernels/rad_tan.hpp"
#include "orvane_core/camera/distortion/kernels/thin_prism.hpp"

namespace orvane_core::camera::intrinsics {
namespace {

using M = CameraModel;
namespace k = distortion::kernels;
constexpr double kPi = std::numbers::pi;

double angle_between(const Vec3& a, const Vec3& b) {
  const Vec3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]),
                    a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}
double dist(const Vec2& a, const Vec2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// A canonical ray at `deg` degrees from the axis, towards the image direction `az` (radians).
Vec3 ray_at(double deg, double az) {
  const double t = deg * kPi / 180.0;
  return {std::sin(t) * std::cos(az), std::sin(t) * std::sin(az), -std::cos(t)};
}

// ---- the earlier solvers ------------------------------------------------------------------------------

struct OldTheta {
  bool ok, converged;
  double theta;
};
// Clamped Newton from θd that stops at the polynomial's fold.
OldTheta old_recover_theta(double theta_d, double k1, double k2, double k3, double k4) {
  auto value = [&](double t) {
    const double t2 = t * t;
    return t * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
  };
  auto slope = [&](double t) {
    const double t2 = t * t;
    return 1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + t2 * 9.0 * k4)));
  };
  auto fold_below = [&](double hi) {
    double lo = 0.0;
    for (int i = 0; i < 64; ++i) {
      const double mid = (lo + hi) / 2.0;
      (slope(mid) > 0.0 ? lo : hi) = mid;
    }
    return lo;
  };
  double theta = std::min(theta_d, kPi), upper = kPi;
  const bool first_positive = slope(theta) > 0.0;
  if (!first_positive) theta = upper = fold_below(theta);
  bool met_fold = false, converged = false;
  for (int i = 0; i < 100; ++i) {
    const double d = slope(theta);
    if (d <= 0.0) {
      met_fold = true;
      break;
    }
    const double step = (value(theta) - theta_d) / d;
    theta = std::min(upper, std::max(0.0, theta - step));
    if (std::abs(step) < 1e-10) {
      converged = true;
      break;
    }
  }
  if (first_positive && !met_fold) return {true, converged, theta};
  if (met_fold) theta = fold_below(theta);
  return {value(theta) >= theta_d - 1e-10, false, theta};
}

// The old answers of one model at one normalised point, and whether the old solve converged there.
struct OldAnswer {
  bool converged;
  Vec2 plane;  // undistort
  Vec3 ray;    // undistort_to_ray, canonical
  // The thin-prism solve's point lies beyond a fold of the map from the axis.
  bool past_fold = false;
};

Vec3 canonical(const Vec3& v) { return {v[0], -v[1], -v[2]}; }
Vec3 angle_ray(const Vec2& d, double theta, double rho) {
  return {std::sin(theta) * d[0] / rho, std::sin(theta) * d[1] / rho, std::cos(theta)};
}
Vec3 pinhole_ray(const Vec2& p) {
  const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + 1.0);
  return {p[0] / n, -(p[1] / n), -1.0 / n};
}

// The fixed-point iteration: converged when its correction fell below 1e-10 within its 100 steps; it is
// then run on until it settles, as the reference answer.
OldAnswer old_fixed_point(const CameraModel& m, const Vec2& d) {
  double x = d[0], y = d[1];
  bool converged = false;
  for (int i = 0; i < 2000; ++i) {
    const Vec2 f = m.distort({x, y});
    const double ex = d[0] - f[0], ey = d[1] - f[1];
    x += ex;
    y += ey;
    const double e = std::abs(ex) + std::abs(ey);
    if (i < 100 && e < 1e-10) converged = true;
    if (e < 1e-14) break;
    if (i == 1999) converged = false;
  }
  return {converged, {x, y}, pinhole_ray({x, y})};
}

OldAnswer old_radial_fisheye(const Vec2& d, double k1, double k2, double k3, double k4, bool blend) {
  const double rho = std::hypot(d[0], d[1]);
  const OldTheta t = old_recover_theta(rho, k1, k2, k3, k4);
  const Vec2 plane{std::tan(t.theta) / rho * d[0], std::tan(t.theta) / rho * d[1]};
  Vec3 ray;
  if (!blend) {
    ray = angle_ray(d, t.ok ? t.theta : rho, rho);
  } else if (!t.ok) {
    ray = angle_ray(d, rho, rho);
  } else {
    ray = k::equidistant::wide_angle_blend(angle_ray(d, t.theta, rho), d[0], d[1], rho);
  }
  return {t.converged, plane, canonical(ray)};
}

// Whether the map's Jacobian determinant turns non-positive somewhere on the segment from the axis to uv.
template <class Jacobian>
bool past_a_fold(const Jacobian& jacobian, const Vec2& uv) {
  for (int i = 1; i <= 1024; ++i) {
    const double s = i / 1024.0;
    const auto j = jacobian(s * uv[0], s * uv[1]);
    if (!(j[0] * j[3] - j[1] * j[2] > 0.0)) return true;
  }
  return false;
}

template <class Forward, class Jacobian>
OldAnswer old_thin_prism(const Vec2& d, const Forward& forward, const Jacobian& jacobian) {
  const Vec2 uv = k::newton::newton_2d(forward, jacobian, d, d);
  const Vec2 r = forward(uv[0], uv[1]);
  const bool converged = std::abs(r[0] - d[0]) + std::abs(r[1] - d[1]) < 1e-10;
  const double theta = std::hypot(uv[0], uv[1]);
  const double rho = std::hypot(d[0], d[1]);
  const Vec2 plane{std::tan(theta) / theta * uv[0], std::tan(theta) / theta * uv[1]};
  const Vec3 p = angle_ray(uv, theta, theta);
  return {converged, plane, canonical(k::equidistant::wide_angle_blend(p, d[0], d[1], rho)),
          past_a_fold(jacobian, uv)};
}

OldAnswer old_answer(const CameraModel& model, const Vec2& d) {
  return std::visit(
      [&](const auto& m) -> OldAnswer {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::OpenCvFisheye>) {
          return old_radial_fisheye(d, m.k1, m.k2, m.k3, m.k4, true);
        } else if constexpr (std::is_same_v<T, M::RadialFisheye>) {
          return old_radial_fisheye(d, m.k1, m.k2, 0, 0, true);
        } else if constexpr (std::is_same_v<T, M::SimpleRadialFisheye>) {
          return old_radial_fisheye(d, m.k1, 0, 0, 0, false);
        } else if constexpr (std::is_same_v<T, M::ThinPrismFisheye>) {
          return old_thin_prism(
              d,
              [&](double u, double v) {
                return k::thin_prism::thin_prism_map(u, v, m.k1, m.k2, m.p1, m.p2, m.k3, m.k4, m.sx1, m.sy1);
              },
              [&](double u, double v) {
                return k::thin_prism::thin_prism_map_jacobian(u, v, m.k1, m.k2, m.p1, m.p2, m.k3, m.k4, m.sx1,
                                                              m.sy1);
              });
        } else if constexpr (std::is_same_v<T, M::RadTanThinPrismFisheye>) {
          const k::rad_tan::RadTanThinPrism c{m.k0, m.k1, m.k2, m.k3, m.k4, m.k5,
                                              m.p0, m.p1, m.s0, m.s1, m.s2, m.s3};
          return old_thin_prism(
              d, [&](double u, double v) { return k::rad_tan::rad_tan_map(u, v, c); },
              [&](double u, double v) { return k::rad_tan::rad_tan_map_jacobian(u, v, c); });
        } else {
          return old_fixed_point(model, d);
        }
      },
      model.value);
}

// ---- wide and steep lenses ----------------------------------------------------------------------------

const M::RadTanThinPrismFisheye kPrismFold{500,     500,     640,      480,      0.0965, -0.0247,
                                           0.0048,  -0.0024, -0.00047, -0.00027, 0.0013, -0.0126,
                                           -0.0024, 0.0167,  0.0031,   0.0116};

struct WideCase {
  std::string what;
  CameraModel model;
  double degrees;
  double azimuth;
  double focal = 500;
};

TEST(LensInversion, WideFisheyesGiveTheTrueRayBack) {
  const std::vector<WideCase> cases{
      {"opencv fisheye at 80 degrees", M::OpenCvFisheye{500, 500, 640, 480, 0.05, 0.03, 0, -0.01}, 80, 0},
      {"opencv fisheye at 80 degrees, oblique", M::OpenCvFisheye{500, 500, 640, 480, 0.05, 0.03, 0, -0.01},
       80, 2.2},
      {"rad-tan thin prism at 76 degrees",
       M::RadTanThinPrismFisheye{500, 500, 640, 480, 0.09, 0.02, 0, -0.009, 0, 0, 0, 0, 0, 0, 0, 0}, 76, 0.4},
      {"thin prism with k4 at 76 degrees",
       M::ThinPrismFisheye{500, 500, 640, 480, 0.09, 0.02, 0.001, -0.0005, 0, -0.009, 0.0005, -0.0003}, 76,
       -1.1},
      // Its tangential and prism terms fold the map before the radial part does; the solve once took the
      // plain answer there, at 92 degrees, because the radial part alone still rose.
      {"rad-tan thin prism folded by its prism terms at 79.5 degrees", kPrismFold, 79.5, 0.67},
      {"rad-tan thin prism folded by its prism terms at 79.9 degrees", kPrismFold, 79.9, -0.669},
      // The same with the four-coefficient radial part; the focal length keeps the pixel in the image.
      {"thin prism folded by its tangential terms at 84.13 degrees",
       M::ThinPrismFisheye{400, 400, 640, 480, 0.03212, -0.00877, 0.03305, -0.02722, -0.00746, -0.00267,
                           -0.01089, -0.00277},
       84.13, -3.09, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CameraIntrinsics cam{c.model, 1280, 960};
    const Vec3 truth = ray_at(c.degrees, c.azimuth);
    const auto px = cam.ray_to_pixel(truth);
    ASSERT_TRUE(px);
    // The earlier solve landed beyond the fold, on another ray with the same pixel.
    const Vec2 d{((*px)[0] - 640) / c.focal, ((*px)[1] - 480) / c.focal};
    EXPECT_GT(angle_between(old_answer(c.model, d).ray, truth), 1e-3);

    const Vec3 ray = cam.pixel_to_ray(*px);
    EXPECT_LT(c.focal * angle_between(ray, truth), 1e-9);
    const auto again = cam.ray_to_pixel(ray);
    ASSERT_TRUE(again);
    EXPECT_LT(dist(*again, *px), 1e-9);
    // unproject gives the plane point of the same ray.
    const Vec2 plane = cam.unproject(*px);
    const double t = std::tan(c.degrees * kPi / 180.0);
    EXPECT_LT(c.focal * dist(plane, {t * std::cos(c.azimuth), t * std::sin(c.azimuth)}) / (1 + t * t), 1e-9);
  }
  // The pixel of the first case, as measured.
  const CameraIntrinsics cam{cases[0].model, 1280, 960};
  EXPECT_NEAR((*cam.ray_to_pixel(ray_at(80, 0)))[0], 1384.94, 0.01);
}

// Where the distorted radius passes π/2 before the map folds, a pixel off the image has one ray on the
// branch from the axis: the solve finds it, and the ray given back is that ray blended towards the
// equidistant ray, as for the polynomial fisheyes.
TEST(LensInversion, RaysBeyondAQuarterTurnOfRadiusBlendTowardsTheEquidistantRay) {
  struct Lens {
    std::string what;
    CameraModel model;
    double az_deg, fold_deg;
  };
  const std::vector<Lens> lenses{
      {"rad-tan thin prism", kPrismFold, 46.3, 86.6},
      {"rad-tan thin prism, towards the prism terms", kPrismFold, 23.4, 86.6},
      {"thin prism", M::ThinPrismFisheye{500, 500, 800, 800, 0.03212, -0.00877, 0.03305, -0.02722, -0.00746,
                                         -0.00267, -0.01089, -0.00277},
       -137.5, 86.4},
  };
  for (const auto& lens : lenses) {
    SCOPED_TRACE(lens.what);
    const CameraIntrinsics cam{lens.model, 1280, 960};
    const auto fp = cam.model.focal_principal();
    std::vector<Vec3> truths;
    std::vector<Vec2> pixels;
    int beyond = 0;
    for (double deg = 70; deg <= lens.fold_deg - 1.0; deg += 0.25) {
      truths.push_back(ray_at(deg, lens.az_deg * kPi / 180));
      const auto px = cam.ray_to_pixel(truths.back());
      ASSERT_TRUE(px);
      pixels.push_back(*px);
      beyond += std::hypot(((*px)[0] - fp.cx) / fp.fx, ((*px)[1] - fp.cy) / fp.fy) > kPi / 2;
    }
    EXPECT_GT(beyond, 8);
    const std::vector<Vec3> batch = cam.pixel_to_ray_batch(pixels);
    double most = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      SCOPED_TRACE(i);
      const Vec3 ray = cam.pixel_to_ray(pixels[i]);
      EXPECT_EQ(ray, batch[i]);
      const Vec2 d{(pixels[i][0] - fp.cx) / fp.fx, (pixels[i][1] - fp.cy) / fp.fy};
      const double rho = std::hypot(d[0], d[1]);
      const Vec3 expected = canonical(k::equidistant::wide_angle_blend(canonical(truths[i]), d[0], d[1], rho));
      EXPECT_LT(500 * angle_between(ray, expected), 1e-7);
      most = std::max(most, angle_between(ray, truths[i]));
    }
    EXPECT_GT(most * 180 / kPi, 0.5);  // the blend moves the ray off the lens's own
  }
}

TEST(LensInversion, SteepPerspectiveLensesGiveThePointBack) {
  const std::vector<std::pair<std::string, CameraModel>> cases{
      {"full opencv", M::FullOpenCv{500, 500, 640, 480, 0.3, 0.03, 0, 0, 0, -0.1, -0.05, 0}},
      {"simple radial", M::SimpleRadial{500, 640, 480, 0.6}},
  };
  for (const auto& [what, model] : cases) {
    SCOPED_TRACE(what);
    const CameraIntrinsics cam{model, 1280, 960};
    for (const Vec2 p : {Vec2{0.8, 0}, Vec2{0.5, -0.6}}) {
      const Vec2 px = cam.project(p);
      // The fixed-point iteration runs away from this point.
      const Vec2 d{(px[0] - 640) / 500, (px[1] - 480) / 500};
      const OldAnswer old = old_fixed_point(model, d);
      EXPECT_FALSE(old.converged && dist({old.plane[0], -old.plane[1]}, p) < 1e-6);

      const Vec2 back = cam.unproject(px);
      EXPECT_LT(500 * dist(back, p), 1e-9);
      EXPECT_LT(dist(cam.project(back), px), 1e-9);
      const Vec3 ray = cam.pixel_to_ray(px);
      EXPECT_LT(500 * angle_between(ray, {p[0], p[1], -1}), 1e-9);
    }
  }
}

// ---- moderate lenses ------------------------------------------------------------------------------------

CameraModel random_lens(int kind, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto c = [&](double scale) { return scale * u(rng); };
  const double f = 400 + 100 * u(rng), g = f * (1 + 0.02 * u(rng));
  const double cx = 400 + 10 * u(rng), cy = 300 + 10 * u(rng);
  switch (kind) {
    case 2:
      return M::SimpleRadial{f, cx, cy, c(0.15)};
    case 3:
      return M::Radial{f, cx, cy, c(0.15), c(0.03)};
    case 4:
      return M::OpenCv{f, g, cx, cy, c(0.15), c(0.03), c(0.002), c(0.002)};
    case 5:
      return M::OpenCvFisheye{f, g, cx, cy, c(0.08), c(0.02), c(0.004), c(0.001)};
    case 6:
      return M::SimpleRadialFisheye{f, cx, cy, c(0.08)};
    case 7:
      return M::RadialFisheye{f, cx, cy, c(0.08), c(0.01)};
    case 8:
      return M::ThinPrismFisheye{f,        g,        cx,       cy,       c(0.08),  c(0.02),
                                 c(0.002), c(0.002), c(0.004), c(0.001), c(0.001), c(0.001)};
    case 9:
      return M::RadTanThinPrismFisheye{f,        g,         cx,        cy,         c(0.05),  c(0.02),
                                       c(0.004), c(0.001),  c(0.0002), c(0.00005), c(0.002), c(0.002),
                                       c(0.001), c(0.0002), c(0.001),  c(0.0002)};
    default:
      return M::FullOpenCv{f,        g,        cx,       cy,      c(0.15),  c(0.03),
                           c(0.002), c(0.002), c(0.005), c(0.02), c(0.005), c(0.001)};
  }
}

TEST(LensInversion, ModerateLensesKeepTheirAnswers) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> ux(0.0, 800.0), uy(0.0, 600.0);
  for (int kind : {2, 3, 4, 5, 6, 7, 8, 9, 10}) {
    int compared = 0, total = 0;
    for (int lens = 0; lens < 12; ++lens) {
      const CameraIntrinsics cam{random_lens(kind, rng), 800, 600};
      SCOPED_TRACE(std::string(cam.model.name()) + " lens " + std::to_string(lens));
      const auto fp = cam.model.focal_principal();
      for (int i = 0; i < 60; ++i) {
        const Vec2 px{ux(rng), uy(rng)};
        const Vec2 d{(px[0] - fp.cx) / fp.fx, (px[1] - fp.cy) / fp.fy};
        ++total;
        const OldAnswer old = old_answer(cam.model, d);
        if (!old.converged) continue;
        if (old.past_fold) {
          // A pixel the lens's branch does not reach: the old solve answered with a ray past the fold,
          // the new one stays on the branch, nearer the axis.
          EXPECT_LT(angle_between(cam.pixel_to_ray(px), {0, 0, -1}), angle_between(old.ray, {0, 0, -1}));
          continue;
        }
        ++compared;
        const Vec2 plane = cam.unproject(px);
        ASSERT_LT(fp.fx * dist(plane, {old.plane[0], -old.plane[1]}), 1e-9) << px[0] << ", " << px[1];
        ASSERT_LT(fp.fx * angle_between(cam.pixel_to_ray(px), old.ray), 1e-9) << px[0] << ", " << px[1];
      }
    }
    EXPECT_GT(compared, total * 9 / 10) << kind;  // the table is about lenses the old solve handled
  }
}

}  // namespace
}  // namespace orvane_core::camera::intrinsics
