#pragma once

// The camera layer drawn over a photograph: the lens model's off-axis axes, ticks, iso-angle rings,
// domain and spline contours, the distortion field, the centre offset, the principal point and a hover
// readout. Geometry is in image pixels (double), drawn through the panel's mapping screen = offset +
// scale · pixel. The grid is computed once per camera and grid size, the axes once per half-octave of zoom.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"

namespace vyo_explorer::image_detail::intrinsics {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using Pixel = std::array<double, 2>;

// Straight colours of the premultiplied (0,0,0,190), (173,173,175,179), (246,247,250,255), (0,0,0,150).
inline constexpr ImU32 HALO = IM_COL32(0, 0, 0, 190);
inline constexpr ImU32 LINE = IM_COL32(242, 242, 245, 179);
inline constexpr ImU32 LABEL = IM_COL32(246, 247, 250, 255);
inline constexpr ImU32 BACKDROP = IM_COL32(0, 0, 0, 150);

// screen = offset + scale · pixel.
struct Mapping {
  ImVec2 offset;
  float scale = 1;
  ImVec2 to_screen(const Pixel& p) const {
    return ImVec2(offset.x + scale * static_cast<float>(p[0]), offset.y + scale * static_cast<float>(p[1]));
  }
};

struct ScreenRect {
  ImVec2 min, max;
  bool contains(ImVec2 p, float grow = 0) const {
    return p.x >= min.x - grow && p.y >= min.y - grow && p.x <= max.x + grow && p.y <= max.y + grow;
  }
};

struct FieldNode {
  Pixel reference{};
  Pixel pixel{};
  bool trusted = true;
};

struct Contour {
  std::vector<std::vector<Pixel>> pieces;
  std::string label;
  Pixel anchor{};
};

struct Tick {
  std::string label;
  Pixel pixel{};
  bool vertical = false;
};

enum class Axis : std::uint8_t { Horizontal, Vertical };

struct AxisGeometry {
  std::vector<std::pair<Pixel, bool>> horizontal;
  std::vector<std::pair<Pixel, bool>> vertical;
  std::vector<Tick> ticks;
  std::vector<Contour> rings;
  std::optional<Contour> limit_contour;
  std::optional<Contour> spline_contour;
  std::int32_t zoom_bucket = 0;
  bool rings_flag = false;
  double tick_spacing = 45;

  static AxisGeometry compute(const CameraIntrinsics& camera, bool rings, std::optional<double> limit, float scale);
  void draw(ImDrawList* draw, const Mapping& map, const ScreenRect& panel, bool axes) const;
};

// The nearest integer to 2 · log2(scale); 0 for a scale that is not positive.
std::int32_t zoom_bucket(float scale);

struct CameraLayer {
  std::optional<double> domain_limit;
  std::vector<FieldNode> nodes;
  std::optional<AxisGeometry> axes;
  std::size_t columns = 0, rows = 0;
  double max_displacement = 0;
  std::size_t outside = 0;
  std::size_t node_count = 0;
  float auto_scale = 1.0f;

  static CameraLayer compute(const CameraIntrinsics& camera, std::size_t columns);
};

// The field's exaggeration: the smallest of 1, 2, 3, 5, 10, 20 that makes D visible (8 points at the fit
// zoom), else 50, limited by what still fits between nodes.
float auto_scale(double max_displacement, float fit, double image_width, std::size_t columns);

// "2", "2.5": a scale as a whole number when integral, else its shortest form.
std::string scale_text(float k);

// "angles: off-axis, + right / + up" when the axes or rings are on.
std::vector<std::string> legend_lines(bool axes, bool rings);

// Draws the field at exaggeration k; gives its legend lines.
std::vector<std::string> draw_field(ImDrawList* draw, const CameraLayer& layer, const Mapping& map,
                                    const ScreenRect& panel, float k);
void draw_legend(ImDrawList* draw, const ScreenRect& panel, const std::vector<std::string>& lines);
void draw_centre_offset(ImDrawList* draw, const CameraIntrinsics& camera, const Mapping& map, const ScreenRect& panel);
void draw_principal_point(ImDrawList* draw, const CameraIntrinsics& camera, const Mapping& map,
                          const ScreenRect& panel);

// Text drawn four times in the halo colour one point around, then in its colour; `align` (0…1 per axis)
// places the text's box relative to `at`. Gives the box.
ScreenRect haloed_text(ImDrawList* draw, ImVec2 align, const std::string& text, ImU32 colour, ImVec2 at);
void haloed_line(ImDrawList* draw, const std::vector<ImVec2>& points, ImU32 colour, float width);

// The layer's switches as one Image Detail frame reads them.
struct Switches {
  bool axes = true, rings = false, field = true;
  std::optional<float> distortion_scale;  // none: the automatic scale
};

// One Image Detail frame of the layer, before the features: the contours and axes (recomputed only when
// the zoom leaves its half-octave or the rings switch changes), the field at the fixed or automatic
// scale (stored in the layer), the centre offset and the legend. `fit` is the panel's scale at zoom 1.
// Gives the readout of the pointer's pixel, when there is one.
std::optional<std::string> draw_over_photograph(ImDrawList* draw, CameraLayer& layer, const CameraIntrinsics& camera,
                                                const Switches& switches, const Mapping& map, const ScreenRect& panel,
                                                float fit, std::optional<Pixel> pointer);

// The centre offset's label, "Δ (+12.0, −3.5) px · 1.2%"; none under half a pixel.
std::optional<std::string> centre_offset_label(const CameraIntrinsics& camera);

namespace hover {
// |v| with `places` decimals, with "−" (U+2212) in front only when negative and not printing as zero.
std::string decimals(double v, int places);
// The readout of an image pixel; none outside [0, width] × [0, height].
std::optional<std::string> readout(const CameraIntrinsics& camera, std::optional<double> limit, Pixel pixel);
}  // namespace hover

}  // namespace vyo_explorer::image_detail::intrinsics
