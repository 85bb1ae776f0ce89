/*
 * Turns a lens model into marks on the screen. CameraLayer::compute samples the distortion on a
 * grid and finds the angle up to which the model is trusted; AxisGeometry::compute sends rays
 * through the model to trace axes, ticks, rings and contours, in image pixels. The drawing
 * functions map those pixels to the panel, and draw_over_photograph runs them for one frame,
 * keeping the axis geometry in the layer between frames. Rays look along −z, with x to the right
 * and y up, while image y grows downwards.
 */
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/image_detail/intrinsics/layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vyo_explorer/widgets/elide.hpp"
#include "orvane_core/camera/camera_report.hpp"

namespace vyo_explorer::image_detail::intrinsics {

namespace ci = orvane_core::camera::intrinsics;
namespace report = orvane_core::camera::report;

namespace {

// Degrees per radian: multiplying turns radians into degrees, dividing turns degrees into radians.
constexpr double DEG = 57.29577951308232;
constexpr const char* MINUS = "\u2212";

double diagonal(const CameraIntrinsics& c) { return std::hypot(double(c.width), double(c.height)); }

// Both frame edges count as inside. Callers pass 5 % of the diagonal as margin (40 px for
// 640×480), so a line crosses the border before it is cut instead of stopping a step short of it.
bool inside_grown(const CameraIntrinsics& c, const Pixel& p, double margin) {
  return p[0] >= -margin && p[1] >= -margin && p[0] <= c.width + margin && p[1] <= c.height + margin;
}

// The floor of 1 keeps the step sizes that divide by this value finite.
double focal_max(const CameraIntrinsics& c) {
  const auto fp = c.model.focal_principal();
  return std::max({fp.fx, fp.fy, 1.0});
}

// A ray without a pixel and a ray with a non-finite pixel look the same to callers, so their
// comparisons never meet a NaN.
std::optional<Pixel> pixel_of(const CameraIntrinsics& c, const ci::Vec3& ray) {
  const auto p = c.ray_to_pixel(ray);
  if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) return std::nullopt;
  return Pixel{(*p)[0], (*p)[1]};
}

// Angle 0 gives the optical axis (0, 0, −1); positive angles lean right or up, and beyond 90° the
// ray points behind the camera.
ci::Vec3 axis_ray(Axis axis, double theta_deg) {
  const double t = theta_deg / DEG;
  return axis == Axis::Horizontal ? ci::Vec3{std::sin(t), 0, -std::cos(t)} : ci::Vec3{0, std::sin(t), -std::cos(t)};
}

// pixels[k] belongs to the angle k · step on the swept side; extent is the last such angle in
// degrees, negative for a sweep to the left or down.
struct Sweep {
  double extent = 0;  // signed
  std::vector<Pixel> pixels;
};

// Walks outward from the optical axis and stops at the first ray that fails, so no index is
// skipped and AxisGeometry::compute can recover an angle from an index. If even the centre ray
// fails, the result is empty with extent 0.
Sweep sweep(const CameraIntrinsics& c, Axis axis, double step, int direction) {
  Sweep out;
  const double margin = 0.05 * diagonal(c);
  const auto fp = c.model.focal_principal();
  double last_radius = -1;
  std::size_t kept = 0;
  for (std::size_t k = 0;; ++k) {
    const double theta = double(k) * step;
    if (theta > 180) break;
    const auto p = pixel_of(c, axis_ray(axis, direction * theta));
    if (!p || !inside_grown(c, *p, margin)) break;
    const double radius = std::hypot((*p)[0] - fp.cx, (*p)[1] - fp.cy);
    // Past its turning point a distortion polynomial gives larger angles smaller radii; going on
    // would draw the axis back over itself. Equal radii are still accepted.
    if (radius < last_radius) break;  // the model folds back
    last_radius = radius;
    out.pixels.push_back(*p);
    kept = k;
  }
  out.extent = direction * double(kept) * step;
  return out;
}

// Angles k·t within [lo, hi] whose rays have a pixel, with their pixels.
std::vector<std::pair<double, Pixel>> tick_positions(const CameraIntrinsics& c, Axis axis, double lo, double hi,
                                                     double t) {
  std::vector<std::pair<double, Pixel>> out;
  // Rounding inwards keeps each tick within the range: with lo = −32.6, hi = 32.6 and t = 10, k
  // runs from −3 to 3, giving −30° to 30°.
  for (long long k = static_cast<long long>(std::ceil(lo / t)); k <= static_cast<long long>(std::floor(hi / t)); ++k) {
    const double angle = double(k) * t;
    if (const auto p = pixel_of(c, axis_ray(axis, angle))) out.emplace_back(angle, *p);
  }
  return out;
}

// Zero is handled before the sign, so the centre never reads "+0°" or "−0°". Rounding loses
// nothing for ticks, whose spacings are whole degrees.
std::string angle_label(double a) {
  const long long whole = std::llround(std::fabs(a));
  if (whole == 0) return "0°";
  return std::string(a < 0 ? MINUS : "+") + std::to_string(whole) + "°";
}

// Follows the cone of rays at theta_deg around the optical axis. Rays without a pixel or outside
// the grown frame split the curve into pieces, so no chord is drawn across a gap; a curve with no
// piece left gives no contour.
std::optional<Contour> contour(const CameraIntrinsics& c, double theta_deg, float scale, std::string label) {
  const double theta = theta_deg / DEG;
  // Chooses the turn per step so that neighbouring points lie about 4 screen points apart. For
  // 30°, focal length 500 and scale 1 the radius is taken as 0.524 · 500 = 262 px, so a step is
  // 229.2 / 262 ≈ 0.87°. The clamp bounds the number of points at either extreme of zoom.
  const double a = std::clamp(DEG * 4.0 / (std::max(double(scale), 0.001) * std::max(theta * focal_max(c), 1.0)), 0.5, 15.0);
  const double margin = 0.05 * diagonal(c);
  Contour out;
  out.label = std::move(label);
  std::vector<Pixel> piece;
  // A single point makes no line and is dropped, so each stored piece has at least two points; the
  // anchor search below relies on that. The clear makes the moved-from vector usable again.
  const auto end_piece = [&] {
    if (piece.size() >= 2) out.pieces.push_back(std::move(piece));
    piece.clear();
  };
  for (std::size_t k = 0;; ++k) {
    const double phi = double(k) * a;
    if (phi > 360) break;
    const double f = phi / DEG;
    const auto p = pixel_of(c, ci::Vec3{std::cos(f) * std::sin(theta), std::sin(f) * std::sin(theta), -std::cos(theta)});
    if (p && inside_grown(c, *p, margin)) piece.push_back(*p);
    else end_piece();
  }
  end_piece();
  if (out.pieces.empty()) return std::nullopt;
  // The label prefers the upper left diagonal of the curve. Dividing by √2 shares sin θ equally
  // between x and y, which keeps the ray at unit length.
  const double s = std::sin(theta) / std::sqrt(2.0);
  if (const auto p = pixel_of(c, ci::Vec3{-s, s, -std::cos(theta)}); p && inside_grown(c, *p, margin)) {
    out.anchor = *p;
  } else {
    // With the diagonal point out of frame, the highest kept point takes the label: the smallest
    // y, as image y grows downwards.
    out.anchor = out.pieces.front().front();
    for (const auto& pc : out.pieces)
      for (const auto& q : pc)
        if (q[1] < out.anchor[1]) out.anchor = q;
  }
  return out;
}

void dashed_haloed(ImDrawList* draw, const std::vector<ImVec2>& pts) {
  vyo_explorer::widgets::dashed_polyline(draw, pts, 5, 4, HALO, 2.5f);
  vyo_explorer::widgets::dashed_polyline(draw, pts, 5, 4, LINE, 1.0f);
}

void stroke(ImDrawList* draw, ImVec2 a, ImVec2 b, float halo = 2.5f, float line = 1.0f, ImU32 colour = LINE) {
  // The halo goes first because later draw commands paint over earlier ones.
  draw->AddLine(a, b, HALO, halo);
  draw->AddLine(a, b, colour, line);
}

std::vector<ImVec2> to_screen(const Mapping& map, const std::vector<Pixel>& pts) {
  std::vector<ImVec2> out;
  out.reserve(pts.size());
  for (const auto& p : pts) out.push_back(map.to_screen(p));
  return out;
}

// A label goes only where it lies whole inside the panel, never cut at its edge: a contour's as a tick's.
bool label_fits(const ScreenRect& panel, ImVec2 align, const std::string& text, ImVec2 at) {
  // Measures at size 10, the size haloed_text draws with; the two must stay equal. The extra point
  // on each side below is room for the halo, which is drawn one point around the text.
  const ImVec2 e = ImGui::GetFont()->CalcTextSizeA(10, FLT_MAX, 0, text.c_str());
  const ImVec2 q(at.x - align.x * e.x, at.y - align.y * e.y);
  return panel.contains(ImVec2(q.x - 1, q.y - 1)) && panel.contains(ImVec2(q.x + e.x + 1, q.y + e.y + 1));
}

void contour_label(ImDrawList* draw, const Contour& c, const Mapping& map, const ScreenRect& panel) {
  const ImVec2 a = map.to_screen(c.anchor), at(a.x, a.y - 3), align(0.5f, 1.0f);
  // The text sits centred, with its lower edge 3 points above the anchor.
  if (panel.contains(a) && label_fits(panel, align, c.label, at)) haloed_text(draw, align, c.label, LABEL, at);
}

std::string signed_one(double v) {
  return v < 0 ? fmt::format("{}{:.1f}", MINUS, -v) : fmt::format("+{:.1f}", v);
}

}  // namespace

std::int32_t zoom_bucket(float scale) {
  // Written as a negation so that NaN is caught along with zero and negative scales, none of which
  // has a usable logarithm.
  if (!(scale > 0)) return 0;
  // Scale 1.5 gives 2 · 0.585 = 1.17, so bucket 1. Bucket 0 reaches from about 0.84 to 1.19, a
  // factor of √2 from end to end.
  return static_cast<std::int32_t>(std::lround(2.0 * std::log2(double(scale))));
}

// The limit has to be known before the grid loop, which compares each node's angle with it.
CameraLayer CameraLayer::compute(const CameraIntrinsics& camera, std::size_t requested) {
  CameraLayer layer;
  layer.domain_limit = report::trustworthy_max_theta_deg(camera);
  layer.columns = std::max<std::size_t>(requested, 1);
  // Rows follow the image's aspect so that cells are nearly square: 16 columns on 1920×1080 give
  // 16 · 1080 / 1920 = 9. A zero width skips the division, and a very flat image still gets one
  // row.
  layer.rows = camera.width == 0 ? layer.columns
                                 : std::max<std::size_t>(static_cast<std::size_t>(std::llround(
                                                             double(layer.columns) * camera.height / camera.width)),
                                                         1);
  // Without distortion the node list stays empty, and draw_over_photograph then leaves out both
  // the field and its legend lines.
  if (camera.has_distortion() && camera.width > 0 && camera.height > 0) {
    for (std::size_t j = 0; j < layer.rows; ++j) {
      for (std::size_t i = 0; i < layer.columns; ++i) {
        // The half places nodes at cell centres: 640 px over 16 columns makes cells of 40 px, with
        // the first node at x = 20.
        const double x = camera.width * (i + 0.5) / double(layer.columns);
        const double y = camera.height * (j + 0.5) / double(layer.rows);
        const auto s = report::displacement_at(camera, x, y);
        // Positions for which the model gives no displacement leave no node, so node_count can be
        // smaller than rows · columns.
        if (!s) continue;
        // The node stands at its grid position: past the domain limit the model's inverse no longer finds
        // the ray, and its own pixel for that ray would put the mark somewhere inside the frame.
        FieldNode node{{s->reference_x, s->reference_y}, {x, y},
                       !layer.domain_limit || *layer.domain_limit >= s->off_axis_deg};
        // Only trusted nodes count towards the maximum. It drives the automatic scale, and a large
        // extrapolated value would shrink the arrows across the whole field.
        if (node.trusted) {
          layer.max_displacement = std::max(layer.max_displacement, std::hypot(x - s->reference_x, y - s->reference_y));
        } else {
          ++layer.outside;
        }
        layer.nodes.push_back(node);
      }
    }
  }
  layer.node_count = layer.nodes.size();
  return layer;
}

// Works in a fixed order: the sweeps give each axis its reach, the reach decides the tick spacing,
// and the spacing places ticks and rings. The scale affects only density and spacing; the results
// stay in image pixels.
AxisGeometry AxisGeometry::compute(const CameraIntrinsics& c, bool rings, std::optional<double> limit, float scale) {
  AxisGeometry g;
  // The qualifier is needed because the member of the same name hides the free function here.
  // Bucket and rings flag are what draw_over_photograph compares to decide whether this geometry
  // can be kept.
  g.zoom_bucket = intrinsics::zoom_bucket(scale);
  g.rings_flag = rings;
  // One step moves a point near the centre by about 4 screen points: focal length 500 at scale 1
  // gives 229.2 / 500 ≈ 0.46°.
  const double s = std::clamp(DEG * 4.0 / (focal_max(c) * std::max(double(scale), 0.001)), 0.05, 5.0);
  double extents[2][2];  // [axis][negative, positive]
  for (const Axis axis : {Axis::Horizontal, Axis::Vertical}) {
    const Sweep neg = sweep(c, axis, s, -1), pos = sweep(c, axis, s, +1);
    auto& line = axis == Axis::Horizontal ? g.horizontal : g.vertical;
    const auto trusted = [&](std::size_t index) { return !limit || double(index) * s <= *limit; };
    // The negative side is added from the outside in and stops before index 0, as the positive
    // side brings the centre point. Three pixels there contribute indices 2 and 1, and the line
    // runs through without a repeated point.
    for (std::size_t k = neg.pixels.size(); k-- > 1;) line.emplace_back(neg.pixels[k], trusted(k));
    for (std::size_t k = 0; k < pos.pixels.size(); ++k) line.emplace_back(pos.pixels[k], trusted(k));
    double lo = neg.extent, hi = pos.extent;
    // Ticks end at the trusted limit, while the axis line itself goes on past it with its points
    // flagged as untrusted.
    if (limit) {
      lo = std::clamp(lo, -*limit, *limit);
      hi = std::clamp(hi, -*limit, *limit);
    }
    extents[int(axis)][0] = lo;
    extents[int(axis)][1] = hi;
  }
  const auto positions = [&](Axis axis, double t) {
    return tick_positions(c, axis, extents[int(axis)][0], extents[int(axis)][1], t);
  };
  // Stands when no candidate in the list below is wide enough.
  g.tick_spacing = 45;
  // Ascending, so the first spacing that passes is the tightest. For a pinhole of focal length 500
  // at scale 1, ticks at 5° lie only 43.7 points apart by the centre, whereas 10° gives 88 and is
  // taken. An axis with fewer than two ticks cannot fail a spacing.
  for (const double t : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 45.0}) {
    bool passes = true;
    for (const Axis axis : {Axis::Horizontal, Axis::Vertical}) {
      const auto ticks = positions(axis, t);
      for (std::size_t k = 1; k < ticks.size(); ++k) {
        const double gap = std::hypot(ticks[k].second[0] - ticks[k - 1].second[0], ticks[k].second[1] - ticks[k - 1].second[1]);
        if (gap * scale < 48) passes = false;
      }
    }
    if (passes) {
      g.tick_spacing = t;
      break;
    }
  }
  for (const Axis axis : {Axis::Horizontal, Axis::Vertical}) {
    for (const auto& [angle, pixel] : positions(axis, g.tick_spacing)) {
      // The horizontal axis already has the centre tick; a second one would print "0°" twice at
      // the same pixel.
      if (axis == Axis::Vertical && std::llround(angle / g.tick_spacing) == 0) continue;
      g.ticks.push_back({angle_label(angle), pixel, axis == Axis::Vertical});
    }
  }
  if (rings) {
    // Rings are counted out to the longer of the right and upper reaches, and share the tick
    // spacing so that they cross the axes at ticks.
    const double reach = std::max(extents[0][1], extents[1][1]);
    for (int k = 1; k * g.tick_spacing <= reach; ++k) {
      const double theta = k * g.tick_spacing;
      if (auto ring = contour(c, theta, scale, std::to_string(std::llround(theta)) + "°")) g.rings.push_back(std::move(*ring));
    }
  }
  // Built whether or not rings are on, and draw shows it even with the axes switched off.
  if (limit) g.limit_contour = contour(c, *limit, scale, fmt::format("extrapolated past {:.1f}°", *limit));
  std::optional<double> spline;
  // The two models state their spline's end differently: theta_max is an angle in radians, rho_max
  // the tangent of one, so rho_max = 1 means 45°.
  if (const auto* f = c.model.get_if<ci::CameraModel::OrvaneFisheye>()) spline = f->theta_max * DEG;
  if (const auto* p = c.model.get_if<ci::CameraModel::OrvanePinhole>()) spline = std::atan(p->rho_max) * DEG;
  if (spline && *spline > 0 && std::isfinite(*spline))
    g.spline_contour = contour(c, *spline, scale, fmt::format("spline domain {:.1f}°", *spline));
  return g;
}

// Limit and spline contours come first and do not depend on the axes switch; axis lines, rings and
// ticks do.
void AxisGeometry::draw(ImDrawList* draw, const Mapping& map, const ScreenRect& panel, bool axes) const {
  for (const auto* c : {&limit_contour, &spline_contour}) {
    if (!*c) continue;
    for (const auto& piece : (*c)->pieces)
      if (piece.size() > 1) dashed_haloed(draw, to_screen(map, piece));
    contour_label(draw, **c, map, panel);
  }
  if (!axes) return;
  for (const auto* line : {&horizontal, &vertical}) {
    std::size_t start = 0;
    while (start < line->size()) {
      std::size_t end = start + 1;
      while (end < line->size() && (*line)[end].second == (*line)[start].second) ++end;
      // A run is a stretch of equal trust plus the first point of the next stretch, which closes
      // the gap where solid turns to dashed. Flags 1, 1, 0, 0 give a solid run over points 0 to 2
      // and a dashed one over 2 to 3.
      std::vector<ImVec2> run;
      for (std::size_t k = start; k < std::min(end + 1, line->size()); ++k) run.push_back(map.to_screen((*line)[k].first));
      if ((*line)[start].second) haloed_line(draw, run, LINE, 1.0f);
      else if (run.size() > 1) dashed_haloed(draw, run);
      start = end;
    }
  }
  for (const Contour& ring : rings) {
    for (const auto& piece : ring.pieces) haloed_line(draw, to_screen(map, piece), LINE, 1.0f);
    contour_label(draw, ring, map, panel);
  }
  for (const Tick& t : ticks) {
    const ImVec2 p = map.to_screen(t.pixel);
    // A tick off the panel is skipped whole; one near the edge keeps its stroke and loses just the
    // label if that does not fit.
    if (!panel.contains(p)) continue;
    if (t.vertical) {
      stroke(draw, ImVec2(p.x - 4, p.y), ImVec2(p.x + 4, p.y));
      if (label_fits(panel, ImVec2(0, 0.5f), t.label, ImVec2(p.x + 6, p.y)))
        haloed_text(draw, ImVec2(0, 0.5f), t.label, LABEL, ImVec2(p.x + 6, p.y));
    } else {
      stroke(draw, ImVec2(p.x, p.y - 4), ImVec2(p.x, p.y + 4));
      // The vertical axis runs down through the centre's tick: its label stands beside it.
      const bool centre = t.label == "0°" && vertical.size() > 1;
      const ImVec2 align = centre ? ImVec2(0, 0) : ImVec2(0.5f, 0);
      const ImVec2 at = centre ? ImVec2(p.x + 4, p.y + 6) : ImVec2(p.x, p.y + 6);
      if (label_fits(panel, align, t.label, at)) haloed_text(draw, align, t.label, LABEL, at);
    }
  }
}

float auto_scale(double d, float fit, double image_width, std::size_t columns) {
  // Zero, negative, NaN or infinite displacement gives no arrow length to scale by, so the field
  // stays at 1.
  if (!(d > 0) || !std::isfinite(d)) return 1.0f;
  const double z = std::max(double(fit), 0.001);
  // The distance between neighbouring nodes in image pixels, the longest an arrow may get before
  // it reaches the next node.
  const double g = image_width / double(std::max<std::size_t>(columns, 1));
  double visible = 50;
  for (const double k : {1.0, 2.0, 3.0, 5.0, 10.0, 20.0})
    if (k * d * z >= 8) {
      visible = k;
      break;
    }
  // Kept when even doubling would overrun the spacing. For d = 12, fit 0.5 and 1280 px over 16
  // columns, 2 is enough to see (12 points) and 5 still fits (60 of 80 px), so the result is 2.
  double fitting = 1;
  for (const double k : {50.0, 20.0, 10.0, 5.0, 3.0, 2.0})
    if (g >= k * d) {
      fitting = k;
      break;
    }
  return static_cast<float>(std::max(1.0, std::min(visible, fitting)));
}

std::string scale_text(float k) {
  if (k == std::trunc(k)) return std::to_string(static_cast<long long>(k));
  return fmt::format("{}", k);
}

std::vector<std::string> legend_lines(bool axes, bool rings) {
  if (axes || rings) return {"angles: off-axis, + right / + up"};
  return {};
}

// Each arrow starts at the node's own pixel and points to where the pixel would lie without
// distortion. Untrusted nodes become dots, since their displacement is extrapolated.
std::vector<std::string> draw_field(ImDrawList* draw, const CameraLayer& layer, const Mapping& map,
                                    const ScreenRect& panel, float k) {
  for (const FieldNode& n : layer.nodes) {
    const ImVec2 o = map.to_screen(n.pixel);
    if (!n.trusted) {
      if (panel.contains(o)) {
        draw->AddCircleFilled(o, 2.35f, HALO, 10);
        draw->AddCircleFilled(o, 1.6f, LINE, 10);
      }
      continue;
    }
    // The exaggeration stretches the displacement and leaves the start in place: a reference 3 px
    // to the left at k = 5 and scale 0.5 puts the tip 7.5 points to the left.
    const ImVec2 t(o.x + k * map.scale * float(n.reference[0] - n.pixel[0]), o.y + k * map.scale * float(n.reference[1] - n.pixel[1]));
    if (!panel.contains(o, 20) && !panel.contains(t, 20)) continue;
    const float len = std::hypot(t.x - o.x, t.y - o.y);
    // Besides dropping arrows too short to see, this keeps len above zero for the division below.
    if (len < 0.75f) continue;
    stroke(draw, o, t);
    if (len >= 3) {
      // The barbs grow with the arrow and stop at 5 points: length 10 gives 3.5, and from about
      // 14.3 on they stay the same.
      const float barb = std::min(0.35f * len, 5.0f);
      // Unit vector from the tip back to the start; turning it by ±0.42 rad, about 24°, gives the
      // two barbs.
      const float ux = (o.x - t.x) / len, uy = (o.y - t.y) / len;
      for (const float turn : {0.42f, -0.42f}) {
        const float cx = std::cos(turn), sx = std::sin(turn);
        stroke(draw, t, ImVec2(t.x + barb * (ux * cx - uy * sx), t.y + barb * (ux * sx + uy * cx)));
      }
    }
  }
  std::vector<std::string> lines{fmt::format("distortion max {:.1f} px · shown ×{}", layer.max_displacement, scale_text(k))};
  if (layer.domain_limit && layer.outside > 0)
    lines.push_back(fmt::format("{} of {} nodes past {:.1f}° · marked, not measured", layer.outside, layer.node_count,
                                *layer.domain_limit));
  return lines;
}

std::optional<std::string> draw_over_photograph(ImDrawList* draw, CameraLayer& layer, const CameraIntrinsics& camera,
                                                const Switches& switches, const Mapping& map, const ScreenRect& panel,
                                                float fit, std::optional<Pixel> pointer) {
  // The camera is not part of this comparison, so a layer must only be passed with the camera it
  // was computed from. Inside one bucket the geometry keeps the density of the scale it was first
  // built for.
  if (!layer.axes || layer.axes->zoom_bucket != zoom_bucket(map.scale) || layer.axes->rings_flag != switches.rings) {
    layer.axes = AxisGeometry::compute(camera, switches.rings, layer.domain_limit, map.scale);
  }
  layer.axes->draw(draw, map, panel, switches.axes);
  std::vector<std::string> lines = legend_lines(switches.axes, switches.rings);
  if (switches.field && !layer.nodes.empty()) {
    // Worked out even when a fixed scale overrides it, because the stored value is also what the
    // controls print as "Auto (×5)".
    layer.auto_scale = auto_scale(layer.max_displacement, fit, double(camera.width), layer.columns);
    const float k = switches.distortion_scale.value_or(layer.auto_scale);
    for (std::string& l : draw_field(draw, layer, map, panel, k)) lines.push_back(std::move(l));
  }
  draw_centre_offset(draw, camera, map, panel);
  draw_legend(draw, panel, lines);
  if (!pointer) return std::nullopt;
  return hover::readout(camera, layer.domain_limit, *pointer);
}

void draw_legend(ImDrawList* draw, const ScreenRect& panel, const std::vector<std::string>& whole) {
  if (whole.empty()) return;
  ImFont* font = ImGui::GetFont();
  const ImVec2 origin(panel.min.x + 8, panel.min.y + 8);
  // Narrower than a line, the panel has it broken between its words, so that no number in it is cut.
  const auto measure = [font](std::string_view t) { return font->CalcTextSizeA(11, FLT_MAX, 0, t.data(), t.data() + t.size()).x; };
  std::vector<std::string> lines;
  for (const auto& l : whole) {
    // Leaves 8 points free on the right as on the left. The floor of 1 keeps the width positive on
    // a panel narrower than its margins.
    const std::string broken = elide::wrap_words(l, measure, std::max(panel.max.x - origin.x - 8, 1.0f));
    // Splits at newlines: "ab\ncd" yields "ab" with b = 0, e = 2, then "cd" with b = 3, e = 5, and
    // b = 6 ends the loop. An empty string still yields one empty line.
    for (std::size_t b = 0; b <= broken.size();) {
      const std::size_t e = std::min(broken.find('\n', b), broken.size());
      lines.push_back(broken.substr(b, e - b));
      b = e + 1;
    }
  }
  // The backdrop lies under the text and so must be drawn first, which is why all lines are
  // measured before any is written.
  float width = 0, height = 0;
  for (const auto& l : lines) {
    const ImVec2 e = font->CalcTextSizeA(11, FLT_MAX, 0, l.c_str());
    width = std::max(width, e.x);
    height += e.y;
  }
  // Above the features where the panel drew them into a channel of their own.
  const bool split = draw->_Splitter._Count > 1;
  if (split) draw->ChannelsSetCurrent(1);
  draw->AddRectFilled(ImVec2(origin.x - 4, origin.y - 4), ImVec2(origin.x + width + 4, origin.y + height + 4), BACKDROP, 3);
  float y = origin.y;
  for (const auto& l : lines) {
    draw->AddText(font, 11, ImVec2(origin.x, y), LABEL, l.c_str());
    y += font->CalcTextSizeA(11, FLT_MAX, 0, l.c_str()).y;
  }
  if (split) draw->ChannelsSetCurrent(0);
}

std::optional<std::string> centre_offset_label(const CameraIntrinsics& c) {
  const auto fp = c.model.focal_principal();
  // Measured in image pixels, so a positive dy means the principal point is below the centre,
  // unlike the tick labels, where plus is up.
  const double dx = fp.cx - c.width / 2.0, dy = fp.cy - c.height / 2.0;
  const double d = std::hypot(dx, dy);
  if (d < 0.5) return std::nullopt;
  const double half = diagonal(c) / 2;
  // A share of the half diagonal: an offset of (30, 40) px in a 640×480 image is 50 of 400, or
  // 12.5 %. An image without size gives 0 instead of a division by zero.
  const double p = half > 0 ? d * 100 / half : 0;
  return fmt::format("Δ ({}, {}) px · {:.1f}%", signed_one(dx), signed_one(dy), p);
}

void draw_centre_offset(ImDrawList* draw, const CameraIntrinsics& c, const Mapping& map, const ScreenRect& panel) {
  const auto label = centre_offset_label(c);
  if (!label) return;
  const auto fp = c.model.focal_principal();
  const ImVec2 centre = map.to_screen({c.width / 2.0, c.height / 2.0});
  if (!panel.contains(centre, 60)) return;
  const ImVec2 pp = map.to_screen({fp.cx, fp.cy});
  stroke(draw, ImVec2(centre.x - 4, centre.y), ImVec2(centre.x + 4, centre.y));
  stroke(draw, ImVec2(centre.x, centre.y - 4), ImVec2(centre.x, centre.y + 4));
  stroke(draw, centre, pp);
  haloed_text(draw, ImVec2(0.5f, 1.0f), *label, LABEL, ImVec2((centre.x + pp.x) / 2, (centre.y + pp.y) / 2 - 6));
}

void draw_principal_point(ImDrawList* draw, const CameraIntrinsics& c, const Mapping& map, const ScreenRect& panel) {
  const auto fp = c.model.focal_principal();
  const ImVec2 p = map.to_screen({fp.cx, fp.cy});
  if (!panel.contains(p, 20)) return;
  for (const auto& [dx, dy] : {std::pair{1.f, 0.f}, std::pair{-1.f, 0.f}, std::pair{0.f, 1.f}, std::pair{0.f, -1.f}})
    stroke(draw, ImVec2(p.x + 5 * dx, p.y + 5 * dy), ImVec2(p.x + 9.5f * dx, p.y + 9.5f * dy), 3.0f, 1.5f, LABEL);
  draw->AddCircle(p, 3.5f, HALO, 16, 3.0f);
  draw->AddCircle(p, 3.5f, LABEL, 16, 1.5f);
}

ScreenRect haloed_text(ImDrawList* draw, ImVec2 align, const std::string& text, ImU32 colour, ImVec2 at) {
  ImFont* font = ImGui::GetFont();
  const ImVec2 e = font->CalcTextSizeA(10, FLT_MAX, 0, text.c_str());
  const ImVec2 p(at.x - align.x * e.x, at.y - align.y * e.y);
  // Above the features where the panel drew them into a channel of their own, whose dots would cover it.
  const bool split = draw->_Splitter._Count > 1;
  // The caller's channel is remembered and set again at the end, so whatever it draws next lands
  // where it would have without the text.
  const int channel = split ? draw->_Splitter._Current : 0;
  if (split) draw->ChannelsSetCurrent(1);
  for (const auto& [dx, dy] : {std::pair{-1.f, 0.f}, std::pair{1.f, 0.f}, std::pair{0.f, -1.f}, std::pair{0.f, 1.f}})
    draw->AddText(font, 10, ImVec2(p.x + dx, p.y + dy), HALO, text.c_str());
  draw->AddText(font, 10, p, colour, text.c_str());
  if (split) draw->ChannelsSetCurrent(channel);
  return {p, ImVec2(p.x + e.x, p.y + e.y)};
}

void haloed_line(ImDrawList* draw, const std::vector<ImVec2>& points, ImU32 colour, float width) {
  if (points.size() < 2) return;
  // Width 1 gets a halo of 2.5, matching the defaults of stroke.
  draw->AddPolyline(points.data(), int(points.size()), HALO, 0, 1.5f + width);
  draw->AddPolyline(points.data(), int(points.size()), colour, 0, width);
}

namespace hover {

std::string decimals(double v, int places) {
  std::string text = fmt::format("{:.{}f}", std::fabs(v), places);
  // The sign depends on the printed digits, not on the value: −0.0004 at three places prints as
  // "0.000" and stays unsigned.
  if (v < 0 && text.find_first_of("123456789") != std::string::npos) text.insert(0, MINUS);
  return text;
}

std::optional<std::string> readout(const CameraIntrinsics& c, std::optional<double> limit, Pixel p) {
  if (p[0] < 0 || p[1] < 0 || p[0] > c.width || p[1] > c.height) return std::nullopt;
  const auto ray = c.pixel_to_ray({p[0], p[1]});
  const double theta = report::off_axis_angle_deg(c, p[0], p[1]);
  std::string out = "pixel  (" + decimals(p[0], 1) + ", " + decimals(p[1], 1) + ")\n";
  out += "ray    (" + decimals(ray[0], 3) + ", " + decimals(ray[1], 3) + ", " + decimals(ray[2], 3) + ")\n";
  out += fmt::format("off-axis {:.1f}°", theta);
  // Below 0.05° the angle prints as 0.0, and a ray that close to the axis has no meaningful
  // direction around it.
  if (theta >= 0.05) {
    // + 0.0 turns a −0 into 0, so that no azimuth reads "-0.0".
    double az = std::fmod(std::atan2(ray[1], ray[0]) * DEG, 360.0) + 0.0;
    // atan2 gives −180° to 180°; negative values move up a turn, so straight down reads 270°
    // instead of −90°.
    if (az < 0) az += 360.0;
    out += fmt::format("   azimuth {:.1f}°", az);
  }
  if (c.has_distortion()) {
    // The limit is tested first, because past it the model may still return a number that should
    // not be shown as a measurement.
    if (limit && theta > *limit) {
      out += fmt::format("\ndistortion  not modelled past {:.1f}°", *limit);
    } else if (const auto s = report::displacement_at(c, p[0], p[1])) {
      out += fmt::format("\ndistortion  {:.2f} px", s->displacement());
    } else {
      out += "\ndistortion  outside the model's domain";
    }
  }
  return out;
}

}  // namespace hover

}  // namespace vyo_explorer::image_detail::intrinsics
