#pragma once

// The "Projection" section of the Camera Intrinsics panel: image radius against incidence angle, beside
// the ideal projection, with their difference underneath, the azimuth band, the trustworthy angle and
// the image's edge, corner, spline-domain and 90° markers.

#include <string>
#include <vector>

#include "vyo_explorer/intrinsics_detail/derived.hpp"

namespace vyo_explorer::intrinsics_detail::projection_plot {

struct Marker {
  std::string label;
  double theta_deg = 0;
  bool operator==(const Marker&) const = default;
};

// Ticks from ⌈lo / step⌉ · step up to hi at a step of 1, 2 or 5 times a power of ten near (hi − lo) / n.
std::vector<double> ticks(double lo, double hi, int n);

struct Ranges {
  double theta_end = 0;           // the θ axis runs from 0 to here
  std::size_t trusted = 0;        // leading samples within the trustworthy angle
  double r_end = 1;               // the r axis runs from 0 to here
  double delta_lo = -1, delta_hi = 1;
};
// None when there is nothing to plot (fewer than two samples, or no angle to span).
std::optional<Ranges> ranges(const derived::Derived& derived);

// The labelled angles inside (0, theta_end], sorted by angle.
std::vector<Marker> markers(const derived::CameraIntrinsics& camera, const derived::Derived& derived,
                            double theta_end);

// "ideal r = f·θ", "ideal r = f·tan θ" or "ideal (itself)".
std::string legend_text(const derived::CameraIntrinsics& camera);
// "an equidistant fisheye", "a pinhole" or "its own reference map".
std::string reference_name(const derived::CameraIntrinsics& camera);

void show_projection_plot(const derived::CameraIntrinsics& camera, const derived::Derived& derived);

}  // namespace vyo_explorer::intrinsics_detail::projection_plot
