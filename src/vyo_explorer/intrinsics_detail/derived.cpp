/*
 * Computes a camera's derived figures and turns them into the text rows the panel shows.
 * Derived::compute does the sampling: it calls the camera report functions and sweeps the radial
 * profile around the image. rows then only formats, reading that result along with the camera's
 * own parameters, so both must be given the same camera; nothing in Derived records which one it
 * came from. Empty optionals carry the missing cases between them: rows leaves out the
 * field-of-view or 35 mm rows, but for distortion it prints "none".
 */
#include "vyo_explorer/intrinsics_detail/derived.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vyo_explorer::intrinsics_detail::derived {

namespace report = orvane_core::camera::report;
namespace ci = orvane_core::camera::intrinsics;

// Decides both the unit and the hover text of the focal row. has_linear_projection in
// extrinsics.cpp is the exact negation, so the two tests have to change together.
bool focal_per_radian(const CameraIntrinsics& camera) {
  const ci::CameraModelKind kind = camera.model.kind();
  return ci::is_angle_based(kind) || kind == ci::CameraModelKind::Equirectangular;
}

Derived Derived::compute(const CameraIntrinsics& camera) {
  Derived d;
  d.field_of_view = report::field_of_view(camera);
  d.equiv_35mm = report::equiv_focal_length_35mm(camera);
  d.trustworthy_deg = report::trustworthy_max_theta_deg(camera);
  if (camera.has_distortion()) d.distortion = report::distortion_extent(camera, EXTENT_COLUMNS);

  // The samples at azimuth 0 fix the profile's length, angles and ideal radii. Minimum and maximum
  // both start at that radius, so the sweep below can only widen the span.
  const std::vector<report::RadialSample> base = report::radial_profile(camera, PROFILE_SAMPLES, 0.0);
  d.profile.reserve(base.size());
  for (const report::RadialSample& s : base) {
    d.profile.push_back({s.radius_px, s.radius_px, s.theta_deg, s.radius_px, s.reference_radius_px});
  }
  // Starts at 1 because azimuth 0 is already the base. The step is 360 / 32 = 11.25°, so k = 8
  // samples 90° and the last, k = 31, samples 348.75°.
  for (unsigned k = 1; k < PROFILE_AZIMUTHS; ++k) {
    const double azimuth = k * 360.0 * (1.0 / PROFILE_AZIMUTHS);
    const std::vector<report::RadialSample> other = report::radial_profile(camera, PROFILE_SAMPLES, azimuth);
    // Matched by position; fmin and fmax let a NaN yield to any number.
    for (std::size_t i = 0; i < d.profile.size() && i < other.size(); ++i) {
      d.profile[i].radius_min = std::fmin(d.profile[i].radius_min, other[i].radius_px);
      d.profile[i].radius_max = std::fmax(d.profile[i].radius_max, other[i].radius_px);
    }
  }
  // One sample is enough: radii from 100.00 to 100.08 px differ by 0.08, over the tolerance of
  // 0.05. A sample that is NaN at every azimuth has a NaN span, which compares false and does not
  // count as variation.
  d.varies_with_azimuth = std::any_of(d.profile.begin(), d.profile.end(), [](const ProfileSample& s) {
    return s.radius_max - s.radius_min > AZIMUTH_TOLERANCE_PX;
  });
  return d;
}

std::vector<Row> rows(const CameraIntrinsics& camera, const Derived& d) {
  std::vector<Row> out;
  const bool per_radian = focal_per_radian(camera);
  const auto params = camera.parameters();
  const bool single = ci::is_single_focal(camera.model.kind());
  // Focal lengths are read by position: fx is the first parameter and fy the second, except that a
  // single-focal model repeats fx. With no parameters both are 0.
  const double fx = params.empty() ? 0.0 : params[0].second;
  const double fy = single || params.size() < 2 ? fx : params[1].second;
  out.push_back({"fx, fy", fmt::format("{:.3f}, {:.3f} {}", fx, fy, per_radian ? "px/rad" : "px"),
                 per_radian ? "This model maps an incidence angle to a radius, so its focal length is pixels per radian."
                            : "This model maps an image-plane coordinate to a pixel, so its focal length is pixels."});
  const auto names = camera.model.parameter_names();
  const bool has_fy = std::find(names.begin(), names.end(), std::string_view("focal_length_y")) != names.end();
  // An fx of 0, which also stands for a camera without parameters, drops the row instead of
  // dividing by zero.
  if (has_fy && fx != 0.0) out.push_back({"aspect fy/fx", fmt::format("{:.4f}", fy / fx), ""});

  const ci::FocalPrincipal fp = camera.model.focal_principal();
  const double w = camera.width, h = camera.height;
  const double dx = fp.cx - w / 2.0, dy = fp.cy - h / 2.0;
  // Centre-to-corner distance, the scale for the percentage: 4000 × 3000 gives 2500, so a
  // principal point 10 px right of the centre reads 0.40%. A 0 × 0 image shows the pixel offset
  // alone.
  const double half_diagonal = std::hypot(w, h) / 2.0;
  std::string offset = fmt::format("({:+.3f}, {:+.3f}) px", dx, dy);
  if (half_diagonal > 0) offset += fmt::format(" · {:.2f}% of half-diagonal", std::hypot(dx, dy) * 100.0 / half_diagonal);
  out.push_back({"principal point offset", offset,
                 "From the image centre (w/2, h/2), which is generally not the principal point"});

  if (d.field_of_view) {
    const auto& f = *d.field_of_view;
    out.push_back({"horizontal FOV", fmt::format("{:.1f}°", f.horizontal_deg), ""});
    out.push_back({"vertical FOV", fmt::format("{:.1f}°", f.vertical_deg), ""});
    out.push_back({"diagonal FOV", fmt::format("{:.1f}°", f.diagonal_deg), ""});
    out.push_back({"max off-axis angle", fmt::format("{:.1f}°", f.max_corner_off_axis_deg),
                   "The largest incidence angle over the four image corners — a half-angle, so roughly half the "
                   "diagonal span. For an equirectangular panorama the corners are the poles, so it reads 90° "
                   "whatever the panorama covers."});
  }
  if (d.equiv_35mm) {
    out.push_back({"35 mm equivalent", fmt::format("{:.1f} mm", *d.equiv_35mm),
                   "f_px · 43.267 / diagonal_px — sensor-independent by construction, since both are in pixels. "
                   "Undefined for a model whose focal length is pixels per radian."});
  }
  // The later branches may dereference the optional because this one takes the empty case. The
  // middle branch needs both a trust angle and at least one grid node past it; with an angle but
  // no node beyond, the last branch reports the maximum over the whole image.
  if (!d.distortion) {
    out.push_back({"distortion", "none", "Every distortion coefficient is zero, so this model is exactly its own ideal map."});
  } else if (const auto& e = *d.distortion; e.trusted_max_theta_deg && e.beyond_trust > 0) {
    out.push_back(
        {"distortion",
         fmt::format("yes — max {:.1f} px inside {:.1f}°", e.max_displacement_px, *e.trusted_max_theta_deg),
         fmt::format("The largest |model − ideal| displacement over a grid of the image, taken inside {:.1f}° "
                     "off-axis. Past that angle this model's own inverse stops inverting its distortion polynomial "
                     "and slews toward the identity ray, so neither map describes the lens any more — {} of the "
                     "grid's {} nodes look further out than that and are excluded. For a circular fisheye those "
                     "nodes are the black corners outside the lens's image circle.",
                     *e.trusted_max_theta_deg, e.beyond_trust, e.samples.size())});
  } else {
    out.push_back({"distortion", fmt::format("yes — max {:.1f} px over the image", e.max_displacement_px),
                   "The largest |model − ideal| displacement over a grid of the image. This model is trustworthy at "
                   "every angle its frame reaches, so the whole rectangle counts."});
  }
  return out;
}

}  // namespace vyo_explorer::intrinsics_detail::derived
