/*
 * Finds by bisection the one focal length of a centred pinhole whose image either stays inside a
 * distorted source image or holds all of it. Both fits take the source's focal and principal point
 * through perspective_source, which can refuse, then narrow a bracket with a lambda that tests a
 * focal on eight border probes. The inside fit distorts target probes again for each focal, while
 * the outside fit undistorts source probes once and then only scales them.
 */
#include "orvane_core/camera/distortion/pinhole_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "orvane_core/camera/camera_usable.hpp"

namespace orvane_core::camera::distortion::pinhole_fit {

namespace {

using intrinsics::Vec2;

// Corner pixel centres, then the middles of the top, bottom, left and right edges.
std::array<Vec2, 8> probes(double w, double h) {
  return {{{0.5, 0.5},
           {w - 0.5, 0.5},
           {0.5, h - 0.5},
           {w - 0.5, h - 0.5},
           {w / 2.0, 0.5},
           {w / 2.0, h - 0.5},
           {0.5, h / 2.0},
           {w - 0.5, h / 2.0}}};
}

// NaN coordinates pass: only a definite step outside fails.
bool inside(double u, double v, double w, double h) { return !(u < 0.0 || u >= w || v < 0.0 || v >= h); }

// A bracket end for a focal length of the source's order: past the largest double it stays at it,
// so a huge but finite focal still gives a finite fit.
double bracket(double factor, double fmax) { return std::min(factor * fmax, std::numeric_limits<double>::max()); }

// The sum of two huge ends can overflow: 1.2e308 + 1.2e308 is infinite, so the halves are added
// instead and give 1.2e308.
double midpoint(double lo, double hi) {
  const double mid = (lo + hi) / 2.0;
  return std::isfinite(mid) ? mid : lo / 2.0 + hi / 2.0;
}

CameraIntrinsics pinhole(double f, std::uint32_t width, std::uint32_t height) {
  return CameraIntrinsics{intrinsics::CameraModel::Pinhole{f, f, width / 2.0, height / 2.0}, width, height};
}

// The kind is tested first, so a fisheye gets NotPerspective even if its parameters are unusable
// too.
std::expected<intrinsics::FocalPrincipal, CameraIntrinsicsError> perspective_source(
    const CameraIntrinsics& c) {
  if (!intrinsics::is_perspective(c.model.kind()))
    return std::unexpected(CameraIntrinsicsError::not_perspective(std::string(c.model.name())));
  if (auto refusal = usable::unusable_camera(c))
    return std::unexpected(CameraIntrinsicsError::unusable_camera(std::string(c.model.name()), std::move(*refusal)));
  return c.model.focal_principal();
}

}  // namespace

std::expected<CameraIntrinsics, CameraIntrinsicsError> best_fit_inside_pinhole(const CameraIntrinsics& camera,
                                                                               std::uint32_t width,
                                                                               std::uint32_t height) {
  const auto k = perspective_source(camera);
  if (!k) return std::unexpected(k.error());
  const double src_w = camera.width, src_h = camera.height;
  const double w2 = width / 2.0, h2 = height / 2.0;
  const auto pattern = probes(width, height);
  // A longer focal draws the rays towards the axis, so the search takes acceptance to hold from
  // some focal upwards, with hi as the accepted end.
  auto accepted = [&](double f) {
    for (const Vec2& p : pattern) {
      const Vec2 d = camera.model.distort({(p[0] - w2) / f, (h2 - p[1]) / f});
      if (!inside(k->cx + k->fx * d[0], k->cy + k->fy * d[1], src_w, src_h)) return false;
    }
    return true;
  };
  const double fmax = std::max(k->fx, k->fy);
  double hi = bracket(4.0, fmax);
  // This wider end is not tested: if no focal is accepted, lo climbs to it and 16·fmax is
  // returned.
  if (!accepted(hi)) hi = bracket(16.0, fmax);
  double lo = 1.0;
  for (int i = 0; i < 64; ++i) {
    const double mid = midpoint(lo, hi);
    (accepted(mid) ? hi : lo) = mid;
  }
  return pinhole(hi, width, height);
}

std::expected<CameraIntrinsics, CameraIntrinsicsError> best_fit_outside_pinhole(
    const CameraIntrinsics& camera, std::uint32_t width, std::uint32_t height) {
  const auto k = perspective_source(camera);
  if (!k) return std::unexpected(k.error());
  std::array<Vec2, 8> undistorted{};
  const auto pattern = probes(camera.width, camera.height);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    undistorted[i] =
        camera.model.undistort({(pattern[i][0] - k->cx) / k->fx, (pattern[i][1] - k->cy) / k->fy});
  const double w = width, h = height;
  // Here a longer focal pushes the probes outwards, so the roles swap: lo is the accepted end and
  // the one returned.
  auto accepted = [&](double f) {
    for (const Vec2& p : undistorted)
      if (!inside(w / 2.0 + f * p[0], h / 2.0 - f * p[1], w, h)) return false;
    return true;
  };
  double lo = accepted(1.0) ? 1.0 : 0.1;
  // The cap also limits large targets: an undistorted 640 × 480 source with focal 500, fitted to
  // 6400 × 4800, stops at about 2000, though its probes would fit up to about 5008.
  double hi = bracket(4.0, std::max(k->fx, k->fy));
  for (int i = 0; i < 64; ++i) {
    const double mid = midpoint(lo, hi);
    (accepted(mid) ? lo : hi) = mid;
  }
  return pinhole(lo, width, height);
}

}  // namespace orvane_core::camera::distortion::pinhole_fit
