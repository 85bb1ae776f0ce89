/*
 * Measures how a camera's distortion shows in its image: fields of view, radial and grid
 * comparisons with an undistorted reference, and the angle up to which a fisheye polynomial can be
 * relied on. Pixels become rays through ray_of, and rays become pixels through model_pixel or
 * reference_project, so both projections are compared on the same ray. distortion_extent combines
 * the grid with the limit from trustworthy_max_theta_deg, which, like forward_fold_deg, scans
 * max_distorted_radius outwards from the axis. Rays live in a frame that looks along −Z with Y up,
 * while image y points down.
 */
#include "orvane_core/camera/camera_report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace orvane_core::camera::report {

namespace {

using intrinsics::CameraModelKind;
using intrinsics::FocalPrincipal;

// Where the ray inversion starts blending towards the plain equidistant ray.
constexpr double kTrustedRadiusLimit = 1.5707963267948966;
// The step and the count belong together: 360 steps of 0.5° reach exactly 180°, so halving one
// means doubling the other.
constexpr double kScanStepDeg = 0.5;
constexpr int kScanSteps = 360;

Vec3 ray_of(const CameraIntrinsics& c, const FocalPrincipal& k, double u, double v) {
  return c.model.undistort_to_ray({(u - k.cx) / k.fx, (v - k.cy) / k.fy});
}

// y needs no sign change here, because distort_ray already returns it pointing down;
// reference_project works on the raw ray and flips y itself.
std::optional<Vec2> model_pixel(const CameraIntrinsics& c, const FocalPrincipal& k, const Vec3& ray) {
  const auto d = c.model.distort_ray(ray);
  if (!d) return std::nullopt;
  return Vec2{k.cx + k.fx * (*d)[0], k.cy + k.fy * (*d)[1]};
}

// Forward is −Z, hence −r[2]. atan2 covers 0 to 180°, so rays behind the camera get angles above
// 90°, and the ray needs no unit length.
double off_axis_deg(const Vec3& r) {
  return std::atan2(std::sqrt(r[0] * r[0] + r[1] * r[1]), -r[2]) * kDegreesPerRadian;
}

double angle_deg(const Vec3& a, const Vec3& b) {
  return std::atan2(orvane_core_base::geometry::norm(orvane_core_base::geometry::cross(a, b)), orvane_core_base::geometry::dot(a, b)) * kDegreesPerRadian;
}

double distance(const Vec2& p, double cx, double cy) { return std::hypot(p[0] - cx, p[1] - cy); }

bool has_fold_test(const CameraIntrinsics& c) {
  // SIMPLE_RADIAL_FISHEYE falls to the default and gets no limit, and neither does an undistorted
  // camera of the four kinds.
  switch (c.model.kind()) {
    case CameraModelKind::OpenCvFisheye:
    case CameraModelKind::RadialFisheye:
    case CameraModelKind::ThinPrismFisheye:
    case CameraModelKind::RadTanThinPrismFisheye:
      return c.has_distortion();
    default:
      return false;
  }
}

// Maximum of the radius on [lo, hi] by 60 ternary steps; a missing radius counts as 0.
double ternary_peak(const CameraIntrinsics& c, double lo, double hi) {
  // Relies on a single peak in the interval. Each step keeps two thirds of it, so 60 steps shrink
  // a 1° bracket to about 3e-11°.
  for (int i = 0; i < 60; ++i) {
    const double third = (hi - lo) / 3.0;
    const double m1 = lo + third, m2 = hi - third;
    if (max_distorted_radius(c, m2).value_or(0.0) > max_distorted_radius(c, m1).value_or(0.0))
      lo = m1;
    else
      hi = m2;
  }
  return (lo + hi) / 2.0;
}

double fold_between(const CameraIntrinsics& c, double previous_deg, double theta_deg) {
  // The scan can notice the fall a step late, so the peak may lie before previous_deg. With a peak
  // at 46.78° the radius still rises from 46.5° to 47.0° and first falls at 47.5°; the bracket
  // must then start at 46.5°. The clamp keeps it at or above 0° when the first step already falls.
  return ternary_peak(c, std::max(previous_deg - kScanStepDeg, 0.0), theta_deg);
}

}  // namespace

double DistortionSample::displacement() const { return std::hypot(x - reference_x, y - reference_y); }

std::optional<FieldOfView> field_of_view(const CameraIntrinsics& camera) {
  if (camera.width == 0 || camera.height == 0) return std::nullopt;
  const FocalPrincipal k = camera.model.focal_principal();
  const double w = camera.width, h = camera.height;
  auto ray = [&](double u, double v) { return ray_of(camera, k, u, v); };
  const Vec3 c = ray(w / 2.0, h / 2.0);
  FieldOfView fov;
  // Adding the angles on both sides of the centre ray lets a wide fisheye exceed 180°, which a
  // single angle between the edge rays cannot.
  fov.horizontal_deg = angle_deg(c, ray(0.0, h / 2.0)) + angle_deg(c, ray(w, h / 2.0));
  fov.vertical_deg = angle_deg(c, ray(w / 2.0, 0.0)) + angle_deg(c, ray(w / 2.0, h));
  fov.diagonal_deg = angle_deg(c, ray(0.0, 0.0)) + angle_deg(c, ray(w, h));
  double max_corner = 0.0;
  for (const Vec2& p : std::array<Vec2, 4>{{{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}}}) {
    const double a = off_axis_deg(ray(p[0], p[1]));
    if (a > max_corner) max_corner = a;
  }
  fov.max_corner_off_axis_deg = max_corner;
  return fov;
}

std::vector<RadialSample> radial_profile(const CameraIntrinsics& camera, std::uint32_t samples,
                                         double azimuth_deg) {
  std::vector<RadialSample> out;
  const auto fov = field_of_view(camera);
  if (!fov) return out;
  const FocalPrincipal k = camera.model.focal_principal();
  const double phi = azimuth_deg * kRadiansPerDegree;
  out.reserve(samples);
  for (std::uint32_t i = 0; i < samples; ++i) {
    // A single sample sits at angle 0, which avoids dividing by samples − 1 = 0; five sit at 0,
    // 1/4, 1/2, 3/4 and 1 of the corner angle.
    const double t = samples < 2 ? 0.0 : static_cast<double>(i) / static_cast<double>(samples - 1);
    const double theta_deg = t * fov->max_corner_off_axis_deg;
    const double theta = theta_deg * kRadiansPerDegree;
    const Vec3 r{std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), -std::cos(theta)};
    const auto px = model_pixel(camera, k, r);
    const auto ref = reference_project(camera, r);
    // The result can be shorter than the requested count, so an entry is identified by theta_deg
    // and not by its index.
    if (!px || !ref) continue;
    out.push_back({theta_deg, distance(*px, k.cx, k.cy), distance(*ref, k.cx, k.cy)});
  }
  return out;
}

std::optional<Vec2> reference_project(const CameraIntrinsics& camera, const Vec3& ray) {
  const FocalPrincipal k = camera.model.focal_principal();
  const double x = ray[0], y = ray[1], z = ray[2];
  const CameraModelKind kind = camera.model.kind();
  if (intrinsics::is_perspective(kind)) {
    if (z >= 0.0) return std::nullopt;
    // z is negative here: dividing x by −z keeps its sign, while dividing y by z flips it. With fy
    // = 500, cy = 240, y = 0.1 and z = −1 the row is 190.
    return Vec2{k.cx + k.fx * x / -z, k.cy + k.fy * y / z};
  }
  if (intrinsics::is_angle_based(kind)) {
    const double rho = std::sqrt(x * x + y * y);
    // x / rho and y / rho would be 0 / 0 on the axis. A ray straight back also has rho = 0 and
    // lands on the principal point.
    if (rho < kOnAxisEpsilon) return Vec2{k.cx, k.cy};
    const double theta = std::atan2(rho, -z);
    return Vec2{k.cx + k.fx * theta * x / rho, k.cy - k.fy * theta * y / rho};
  }
  return model_pixel(camera, k, ray);  // the equirectangular model has no distortion to remove
}

std::optional<DistortionSample> displacement_at(const CameraIntrinsics& camera, double u, double v) {
  const FocalPrincipal k = camera.model.focal_principal();
  const Vec3 r = ray_of(camera, k, u, v);
  // The ray is projected again instead of reusing (u, v), so x and y can differ from the input
  // where the model's inversion is not exact.
  const auto px = model_pixel(camera, k, r);
  if (!px) return std::nullopt;
  const auto ref = reference_project(camera, r);
  if (!ref) return std::nullopt;
  return DistortionSample{(*px)[0], (*px)[1], (*ref)[0], (*ref)[1], off_axis_deg(r)};
}

std::vector<DistortionSample> distortion_field(const CameraIntrinsics& camera, std::uint32_t columns,
                                               std::uint32_t rows) {
  std::vector<DistortionSample> out;
  out.reserve(std::size_t{columns} * rows);
  const double w = camera.width, h = camera.height;
  // Samples sit at cell centres: 640 px in 16 columns gives u = 20, 60, 100 and so on. Points
  // without a pixel are left out, so a position in the result does not identify its cell.
  for (std::uint32_t j = 0; j < rows; ++j)
    for (std::uint32_t i = 0; i < columns; ++i)
      if (auto s = displacement_at(camera, w * (i + 0.5) / columns, h * (j + 0.5) / rows)) out.push_back(*s);
  return out;
}

DistortionExtent distortion_extent(const CameraIntrinsics& camera, std::uint32_t columns) {
  const std::uint32_t n = columns == 0 ? 1 : columns;
  std::uint32_t m = n;
  if (camera.width != 0) {
    const double rows = std::round(n * (static_cast<double>(camera.height) / camera.width));
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    // The range is tested in double because converting a value that uint32_t cannot hold is
    // undefined behaviour. 16 columns on 4000 × 3000 give 12 rows; on 4000 × 100 they give 0.4,
    // which rounds to 0 and is raised to 1 below.
    m = !(rows > 0.0)  ? 0
        : rows >= kMax ? std::numeric_limits<std::uint32_t>::max()
                       : static_cast<std::uint32_t>(rows);
    m = std::max<std::uint32_t>(m, 1);
  }
  DistortionExtent out;
  out.columns = n;
  out.rows = m;
  out.trusted_max_theta_deg = trustworthy_max_theta_deg(camera);
  if (camera.has_distortion() && camera.width != 0 && camera.height != 0)
    out.samples = distortion_field(camera, n, m);
  for (const DistortionSample& s : out.samples) {
    // The negated comparison sends NaN angles into this branch too.
    if (out.trusted_max_theta_deg && !(s.off_axis_deg <= *out.trusted_max_theta_deg)) {
      ++out.beyond_trust;
      continue;
    }
    const double d = s.displacement();
    if (d > out.max_displacement_px) out.max_displacement_px = d;
  }
  return out;
}

double off_axis_angle_deg(const CameraIntrinsics& camera, double u, double v) {
  return off_axis_deg(ray_of(camera, camera.model.focal_principal(), u, v));
}

std::optional<double> max_distorted_radius(const CameraIntrinsics& camera, double theta_deg) {
  const FocalPrincipal k = camera.model.focal_principal();
  if (k.fx == 0.0 || k.fy == 0.0) return std::nullopt;
  const double theta = theta_deg * kRadiansPerDegree;
  double best = 0.0;
  // Tangential and thin-prism terms make the radius depend on direction, so one azimuth is not
  // enough. A single ray without a pixel voids the whole angle.
  for (int i = 0; i < 8; ++i) {
    const double phi = (45.0 * i) * kRadiansPerDegree;
    const Vec3 r{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), -std::cos(theta)};
    const auto px = model_pixel(camera, k, r);
    if (!px) return std::nullopt;
    const double radius = std::hypot(((*px)[0] - k.cx) / k.fx, ((*px)[1] - k.cy) / k.fy);
    if (radius > best) best = radius;
  }
  return best;
}

std::optional<double> forward_fold_deg(const CameraIntrinsics& camera) {
  if (!has_fold_test(camera)) return std::nullopt;
  double previous = 0.0;
  for (int i = 1; i <= kScanSteps; ++i) {
    const double theta = kScanStepDeg * i;
    const auto r = max_distorted_radius(camera, theta);
    // Losing a pixel before the radius falls is not a fold; trustworthy_max_theta_deg returns the
    // previous step's angle in that case.
    if (!r) return std::nullopt;
    if (previous >= *r) return fold_between(camera, theta - kScanStepDeg, theta);
    previous = *r;
  }
  return std::nullopt;
}

std::optional<double> trustworthy_max_theta_deg(const CameraIntrinsics& camera) {
  if (!has_fold_test(camera)) return std::nullopt;
  double previous = 0.0;
  for (int i = 1; i <= kScanSteps; ++i) {
    const double theta = kScanStepDeg * i, before = theta - kScanStepDeg;
    const auto r = max_distorted_radius(camera, theta);
    if (!r) return before;
    if (*r >= kTrustedRadiusLimit) {
      double lo = before, hi = theta;
      // Bisection keeps lo below the limit, while hi is at or above it or has no pixel. Returning
      // lo keeps the radius at the reported angle strictly below π/2.
      for (int s = 0; s < 60; ++s) {
        const double mid = (lo + hi) / 2.0;
        const auto rm = max_distorted_radius(camera, mid);
        (rm && *rm < kTrustedRadiusLimit ? lo : hi) = mid;
      }
      return lo;
    }
    if (previous >= *r) return fold_between(camera, before, theta);
    previous = *r;
  }
  return 180.0;
}

std::optional<double> equiv_focal_length_35mm(const CameraIntrinsics& camera) {
  const CameraModelKind kind = camera.model.kind();
  if (intrinsics::is_angle_based(kind) || kind == CameraModelKind::Equirectangular) return std::nullopt;
  const double w = camera.width, h = camera.height;
  const double d = std::sqrt(w * w + h * h);
  if (!(d > 0.0)) return std::nullopt;
  const FocalPrincipal k = camera.model.focal_principal();
  // With fx = fy = 1000 on 4000 × 3000 the diagonal is 5000 and the result about 8.65 mm.
  return std::sqrt(k.fx * k.fy) * kFullFrameDiagonalMm / d;
}

}  // namespace orvane_core::camera::report
