/*
 * Moves a viewport camera in response to drags, scrolling and flying, frames scene content, and
 * maps world points to screen positions. Orbiting and looking around share one turntable scheme: a
 * direction is split into angles about world_up, the angles are changed and clamped, and the
 * direction is rebuilt. The fit methods are const and return a proposed camera instead of moving
 * this one. Field of view and near plane feed a single projection, which the point and line
 * projections both go through.
 */
#include "vyo_explorer/viewport_camera/viewport_camera.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vyo_explorer/viewport_camera/vector_math.hpp"

namespace vyo_explorer::viewer_3d::camera {

using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTurnPerPoint = 0.01;
// Radians kept free at both poles, so a clamped direction is never parallel to the up axis and an
// orientation can be built from the two.
constexpr double kPolarMargin = 0.01;
constexpr double kMinDistance = 0.1;

// Polar angle from u and azimuth in the plane perpendicular to u, with the reference axes (h, k).
struct TurntableFrame {
  double polar;
  double azimuth;
  Vec3 h;
  Vec3 k;
};

// Both d and u must be unit length, since their dot product goes straight into acos. Away from the
// poles h is taken from d itself, so the azimuth comes out as 0 and callers only add their change
// to it.
TurntableFrame decompose(const Vec3& d, const Vec3& u) {
  const double c = dot(u, d);
  TurntableFrame f{};
  f.polar = std::acos(c);
  Vec3 h = d - c * u;
  if (norm(h) > 1e-10) {
    h = normalized(h);
  } else {
    // Looking straight along the axis: any fixed perpendicular serves as the azimuth origin.
    h = std::abs(u[0]) < 0.9 ? normalized(cross(u, {1.0, 0.0, 0.0})) : normalized(cross(u, {0.0, 1.0, 0.0}));
  }
  f.h = h;
  f.k = cross(u, h);
  f.azimuth = std::atan2(dot(d, f.k), dot(d, f.h));
  return f;
}

Vec3 compose(const TurntableFrame& f, double polar, double azimuth, const Vec3& u) {
  const double s = std::sin(polar);
  return normalized(s * (std::cos(azimuth) * f.h + std::sin(azimuth) * f.k) + std::cos(polar) * u);
}

double clamp_polar(double polar) { return std::min(std::max(polar, kPolarMargin), kPi - kPolarMargin); }

}  // namespace

Camera default_view_camera() { return Camera::look_at({0.0, -5.0, 2.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}); }

// The negated comparisons also catch NaN, so an empty or undefined viewport falls back to 16:9.
double viewport_aspect(double width, double height) {
  if (!(width > 0.0) || !(height > 0.0)) return 16.0 / 9.0;
  const double a = width / height;
  return std::isfinite(a) ? a : 16.0 / 9.0;
}

// fov_short_axis spans the shorter side. In a portrait view that is the width, so the vertical
// angle is widened: 90° at aspect 0.5 gives 2·atan(1 / 0.5), about 127°.
double ViewportCamera::vertical_fov(double aspect) const {
  const double a = (aspect > 0.0 && std::isfinite(aspect)) ? aspect : 16.0 / 9.0;
  if (a >= 1.0) return fov_short_axis;
  return 2.0 * std::atan(std::tan(fov_short_axis / 2.0) / a);
}

// Reversed depth with no far plane: clip z is near and clip w is -z in eye space, so depth is 1 on
// the near plane and falls towards 0 with distance.
Mat4 ViewportCamera::projection(double aspect) const {
  const double a = (aspect > 0.0 && std::isfinite(aspect)) ? aspect : 16.0 / 9.0;
  const double t = std::tan(vertical_fov(a) / 2.0);
  Mat4 p{};
  p[0][0] = 1.0 / (t * a);
  p[1][1] = 1.0 / t;
  p[2][3] = near;
  p[3][2] = -1.0;
  return p;
}

// The near plane eases towards a thousandth of the distance to the far side of the scene: 10 units
// away with radius 5 gives 0.015. The exponential factor makes two half steps equal one whole step
// for a fixed goal; dt = 0.1 covers about 55% of the gap.
void ViewportCamera::update_clip_planes(const Vec3& scene_centre, double scene_radius, double dt) {
  const double goal = std::max((norm(camera.position - scene_centre) + scene_radius) / 1000.0, 1e-4);
  double k = 1.0 - std::exp(-8.0 * dt);
  // A NaN time step or scene leaves the plane where it is rather than poisoning it.
  if (!std::isfinite(k)) k = dt > 0.0 ? 1.0 : 0.0;
  k = std::min(std::max(k, 0.0), 1.0);
  if (!std::isfinite(goal)) return;
  near = near + (goal - near) * k;
}

void ViewportCamera::pan(double dx, double dy, double width, double height) {
  if (!(height > 0.0)) return;
  const double fov_v = vertical_fov(viewport_aspect(width, height));
  // World units per screen point at the orbit distance, so content at that depth shifts by the
  // drag length. Distance 5, a 90° vertical angle and height 1000 give 0.01.
  const double s = 2.0 * camera.distance * std::tan(fov_v / 2.0) / height;
  camera.position = camera.position + s * (dx * camera.right() + dy * camera.up());
}

void ViewportCamera::zoom(double steps) {
  // The target has to be read before distance changes, because the new position is measured back
  // from it. Steps scale linearly: two steps give 0.8 of the distance, not 0.81, and ten or more
  // stop at kMinDistance.
  const Vec3 target = camera.target();
  const Vec3 f = camera.forward();
  const double d = std::max((1.0 - 0.1 * steps) * camera.distance, kMinDistance);
  camera.distance = d;
  camera.position = target - d * f;
}

void ViewportCamera::orbit(double dx, double dy) {
  const Vec3 t = camera.target();
  const Vec3 v = camera.position - t;
  const Vec3 d = normalized(v);
  const TurntableFrame f = decompose(d, world_up);
  // d points from the target to the eye, so a positive dy lowers the polar angle and lifts the eye
  // towards world_up. nodal_pan splits the view direction instead, and there a positive dy turns
  // the view away from world_up. A drag of 100 points is 1 rad.
  const double polar = clamp_polar(f.polar - kTurnPerPoint * dy);
  const double azimuth = f.azimuth - kTurnPerPoint * dx;
  const Vec3 d2 = compose(f, polar, azimuth, world_up);
  camera.position = t + camera.distance * d2;
  camera.orientation = Camera::orientation_from_forward(normalized(t - camera.position), world_up);
}

void ViewportCamera::nodal_pan(double dx, double dy) {
  const TurntableFrame f = decompose(camera.forward(), world_up);
  const double polar = clamp_polar(f.polar + kTurnPerPoint * dy);
  const double azimuth = f.azimuth - kTurnPerPoint * dx;
  camera.orientation = Camera::orientation_from_forward(compose(f, polar, azimuth, world_up), world_up);
}

void ViewportCamera::tilt(double angle) {
  const Vec3 f = camera.forward();
  const double half = angle / 2.0;
  // Half angles up to 2^-52 leave world_up untouched. Larger ones roll world_up itself about the
  // view direction, so later orbits turn about the tilted axis.
  if (half * half > std::ldexp(1.0, -104)) {
    const auto q = RotQuaternion::from_axis_angle(f, angle);
    if (q) world_up = normalized(q->rotate_vector(world_up));
  }
  camera.orientation = Camera::orientation_from_forward(f, world_up);
}

void ViewportCamera::fly_move(double forward_amount, double right_amount, double up_amount) {
  const Vec3 f = camera.forward();
  Vec3 r = cross(f, world_up);
  // Looking along world_up leaves no cross product to normalise, so the camera's own right axis
  // stands in. The upward move follows v, which is perpendicular to the view, not world_up.
  r = norm(r) > 1e-10 ? normalized(r) : camera.right();
  const Vec3 v = normalized(cross(r, f));
  camera.position = camera.position + forward_amount * f + right_amount * r + up_amount * v;
}

std::optional<std::pair<Vec3, double>> ViewportCamera::compute_zoom_to_fit(std::span<const Vec3> points,
                                                                           double aspect) const {
  std::vector<Vec3> finite;
  finite.reserve(points.size());
  for (const Vec3& p : points)
    if (all_finite(p)) finite.push_back(p);
  if (finite.empty()) return std::nullopt;

  const Vec3 right = camera.right();
  const Vec3 up = camera.up();
  const Vec3 fwd = camera.forward();
  const Vec3 p0 = finite.front();
  const std::size_t n = finite.size();
  std::vector<double> xs(n), ys(n), zs(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Offsets from the first finite point keep the projections small when the scene lies far from
    // the origin.
    const Vec3 d = finite[i] - p0;
    xs[i] = dot(d, right);
    ys[i] = dot(d, up);
    zs[i] = dot(d, fwd);
  }
  // Each axis is sorted on its own, so after this an index no longer refers to one point.
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  std::sort(zs.begin(), zs.end());
  // The 20th to 80th percentile range keeps outliers from driving the framing. Ten points use
  // indices 2 and 8; a single point uses 0 for both.
  const std::size_t lo = n / 5;
  const std::size_t hi = 4 * n / 5;
  const double cx = (xs[lo] + xs[hi]) / 2.0;
  const double cy = (ys[lo] + ys[hi]) / 2.0;
  const double cz = (zs[lo] + zs[hi]) / 2.0;
  const double ex = xs[hi] - xs[lo];
  const double ey = ys[hi] - ys[lo];

  const double a = (aspect > 0.0 && std::isfinite(aspect)) ? aspect : 16.0 / 9.0;
  const double t = std::tan(vertical_fov(a) / 2.0);
  // Half the visible width at distance d is d·a·t, so this makes it 1.2 times the extent. With t =
  // 1, a = 2, ex = 4 and ey = 1 the two candidates are 2.4 and 1.2, and the larger wins.
  const double by_width = 1.2 * ex / (a * t);
  const double by_height = 1.2 * ey / t;
  double dist = std::isnan(by_width) ? by_height : std::max(by_width, by_height);
  // Coinciding points have no extent: stand off by the smallest orbit distance instead of sitting on them.
  if (std::isnan(dist) || dist < kMinDistance) dist = kMinDistance;
  const Vec3 c = p0 + cx * right + cy * up + cz * fwd;
  const Vec3 eye = c - dist * fwd;
  if (!std::isfinite(dist) || !all_finite(eye)) return std::nullopt;
  return std::pair{eye, dist};
}

std::optional<FitCamera> ViewportCamera::compute_fit(std::span<const Vec3> positions,
                                                     std::span<const Vec3> bearings, bool maintain_z_up,
                                                     double aspect) const {
  const bool any_finite_position = std::any_of(positions.begin(), positions.end(), all_finite);
  // One finite position is enough to choose this branch, and a failed fit here does not fall back
  // to bearings. Orientation and world_up are kept, whatever maintain_z_up says.
  if (any_finite_position) {
    const auto fit = compute_zoom_to_fit(positions, aspect);
    if (!fit) return std::nullopt;
    FitCamera out{camera, world_up};
    out.camera.position = fit->first;
    out.camera.distance = fit->second;
    return out;
  }

  std::vector<Vec3> unit;
  unit.reserve(bearings.size());
  for (const Vec3& b : bearings) {
    const double len = norm(b);
    if (len > 1e-12 && std::isfinite(len)) unit.push_back({b[0] / len, b[1] / len, b[2] / len});
  }
  if (unit.empty()) return std::nullopt;
  const std::size_t n = unit.size();

  Vec3 m{0.0, 0.0, 0.0};
  for (const Vec3& b : unit) m = m + b;
  Vec3 dir{};
  // The mean length measures agreement: two bearings 90° apart give 0.71 and use the mean, while
  // two opposite ones give 0 and go to the cluster search.
  if (norm(m) / static_cast<double>(n) >= 0.5) {
    dir = normalized(m);
  } else {
    // Bearings on opposite sides: look at the densest cluster, not at the empty middle.
    constexpr double kCos30 = 0.8660254037844387;
    // Rounds n / 512 up, which caps the candidates at 512 while every bearing is still counted for
    // each. With n = 1000 the stride is 2, giving 500 candidates. On equal counts the earlier
    // candidate stays.
    const std::size_t stride = (n + 511) >> 9;
    std::size_t best_count = 0;
    Vec3 best_sum{0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < n; c += stride) {
      std::size_t count = 0;
      Vec3 sum{0.0, 0.0, 0.0};
      for (const Vec3& b : unit) {
        if (dot(b, unit[c]) >= kCos30) {
          ++count;
          sum = sum + b;
        }
      }
      if (count > best_count) {
        best_count = count;
        best_sum = sum;
      }
    }
    dir = normalized(best_sum);
  }

  const Vec3 up = maintain_z_up ? Vec3{0.0, 0.0, 1.0} : world_up;
  FitCamera out{default_view_camera(), up};
  out.camera.orientation = Camera::orientation_from_forward(dir, up);
  return out;
}

// A w of 0 drops the view's translation, so p is then projected as a direction, a point at
// infinity.
std::optional<ImVec2> ViewportCamera::project_homogeneous(const Vec3& p, double w,
                                                          const ScreenRect& rect) const {
  const double width = static_cast<double>(rect.max.x) - rect.min.x;
  const double height = static_cast<double>(rect.max.y) - rect.min.y;
  return project_clip(p, w, rect, viewport_aspect(width, height));
}

std::optional<ImVec2> ViewportCamera::project_to_screen_unchecked(const Vec3& p, const ScreenRect& rect,
                                                                  double aspect) const {
  return project_clip(p, 1.0, rect, aspect);
}

std::optional<ImVec2> ViewportCamera::project_clip(const Vec3& p, double w, const ScreenRect& rect,
                                                   double aspect) const {
  const Mat4 view = camera.view_matrix();
  const Mat4 proj = projection(aspect);
  const double in[4] = {p[0], p[1], p[2], w};
  double eye[4] = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) eye[i] += view[i][j] * in[j];
  double clip[4] = {0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) clip[i] += proj[i][j] * eye[j];
  // clip w is the depth in front of the eye. Points at or behind the eye, and NaN, are rejected,
  // but points between the eye and the near plane still project.
  if (!(clip[3] > 0.0)) return std::nullopt;
  const double x = clip[0] / clip[3];
  const double y = clip[1] / clip[3];
  const double width = static_cast<double>(rect.max.x) - rect.min.x;
  const double height = static_cast<double>(rect.max.y) - rect.min.y;
  const double mid_x = (static_cast<double>(rect.min.x) + rect.max.x) / 2.0;
  const double mid_y = (static_cast<double>(rect.min.y) + rect.max.y) / 2.0;
  // Screen y grows downwards, hence the minus. In a rect from 0 to 800, x = 0.5 lands at 400 + 200
  // = 600.
  return ImVec2(static_cast<float>(mid_x + x * width / 2.0), static_cast<float>(mid_y - y * height / 2.0));
}

std::optional<std::pair<ImVec2, ImVec2>> ViewportCamera::project_line_clipped(const Vec3& a, const Vec3& b,
                                                                              const ScreenRect& rect) const {
  const double za = camera.world_to_camera(a)[2];
  const double zb = camera.world_to_camera(b)[2];
  const bool a_front = za < -near;
  const bool b_front = zb < -near;
  if (!a_front && !b_front) return std::nullopt;
  Vec3 pa = a;
  Vec3 pb = b;
  if (a_front != b_front) {
    // The camera looks along -z, so the near plane is at z = -near. The ends straddle it, so zb -
    // za is not zero. With near = 0.1, za = -2 and zb = 2, t is 0.475, and the cut replaces the
    // end that is not in front.
    const double t = (-near - za) / (zb - za);
    const Vec3 cut = a + t * (b - a);
    (a_front ? pb : pa) = cut;
  }
  const double width = static_cast<double>(rect.max.x) - rect.min.x;
  const double height = static_cast<double>(rect.max.y) - rect.min.y;
  const double aspect = viewport_aspect(width, height);
  const auto sa = project_to_screen_unchecked(pa, rect, aspect);
  const auto sb = project_to_screen_unchecked(pb, rect, aspect);
  if (!sa || !sb) return std::nullopt;
  return std::pair{*sa, *sb};
}

}  // namespace vyo_explorer::viewer_3d::camera
