/*
 * Draws two stacked plots over one off-axis angle axis: image radius above, and its difference
 * from an ideal lens below. The sampled profile in Derived feeds ranges(), which sets the axis
 * extents and counts the samples within the trustworthy angle; markers() supplies the labelled
 * angles, and Axis turns values into screen positions. Painting goes straight to the window's draw
 * list, where later shapes cover earlier ones, so the order of steps is part of the result. Curve
 * points are computed before any label is placed, because labels search for room around curves
 * that are painted after them.
 */
#include "vyo_explorer/intrinsics_detail/projection_plot.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::intrinsics_detail::projection_plot {

namespace ci = orvane_core::camera::intrinsics;
namespace report = orvane_core::camera::report;
namespace w = vyo_explorer::widgets;

namespace {

// Degrees per radian: the spline limits are in radians or tangents, while profile and marker
// angles are in degrees.
constexpr double DEG = 57.29577951308232;

// Picks the reference a model is described against: r = f·tan θ for these kinds, r = f·θ for the
// rest. A new tangent-based kind has to be listed here, or its legend, note and 90° marker follow
// the fisheye branch.
bool pinhole_family(ci::CameraModelKind k) {
  using K = ci::CameraModelKind;
  return k == K::Pinhole || k == K::SimplePinhole || k == K::SimpleRadial || k == K::Radial || k == K::OpenCv ||
         k == K::FullOpenCv || k == K::OrvanePinhole;
}

// max that lets a NaN yield.
double fmax_all(double a, double b) { return std::fmax(a, b); }

// The widest angle to plot, from the last profile sample or the frame's corner. Reading just the
// last sample relies on the profile being sorted by ascending angle. With neither source the
// result is 0, which ranges() turns into "nothing to plot".
double theta_max(const derived::Derived& d) {
  double m = 0.0;
  if (!d.profile.empty()) m = fmax_all(m, d.profile.back().theta_deg);
  if (d.field_of_view) m = fmax_all(m, d.field_of_view->max_corner_off_axis_deg);
  return m;
}

// Colours by role, in the order that palette() fills them positionally: a reordered field here
// silently swaps colours there.
struct Palette {
  ImU32 frame, grid, model, band, shade, trust, ideal, text;
};

Palette palette() {
  const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  // Luma of the window background decides the theme, so the plot follows whichever ImGui style is
  // active.
  const bool dark = 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
  // Translucent roles are given premultiplied; Dear ImGui blends straight colours, so they are divided out.
  const auto straight = [](int r, int g, int b, int a) {
    // Example: 19 at alpha 44 becomes 19 · 255 / 44 = 110. The zero test avoids a division by
    // zero, and the cap keeps a channel larger than its alpha from spilling into the neighbouring
    // byte of the packed colour.
    const auto un = [a](int c) { return std::min(255, a == 0 ? 0 : c * 255 / a); };
    return IM_COL32(un(r), un(g), un(b), a);
  };
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  if (dark)
    return {IM_COL32(110, 110, 110, 255), IM_COL32(58, 58, 58, 255), IM_COL32(108, 182, 255, 255),
            straight(19, 31, 44, 44),      straight(26, 14, 9, 26),    IM_COL32(255, 157, 118, 255),
            IM_COL32(224, 168, 76, 255),   text};
  return {IM_COL32(120, 120, 120, 255), IM_COL32(206, 206, 206, 255), IM_COL32(20, 92, 176, 255),
          straight(3, 14, 28, 40),       straight(20, 8, 2, 26),        IM_COL32(168, 64, 12, 255),
          IM_COL32(154, 98, 0, 255),     text};
}

// A linear map of a range onto a screen span; an empty range maps to the middle.
struct Axis {
  // For vertical axes `a` is the bottom edge and so the larger number, because screen y grows
  // downwards.
  double lo, hi;
  float a, b;  // screen positions of lo and hi
  // The negated test also sends a NaN range to the middle. Values outside lo..hi are extrapolated,
  // not clamped, so callers must clip or skip them.
  float at(double v) const {
    if (!(hi - lo > 0)) return (a + b) / 2;
    return a + static_cast<float>((v - lo) / (hi - lo)) * (b - a);
  }
};

// Dots along a polyline at even spacing, measured across its corners. With spacing 3, a segment of
// length 10 gets dots at 0, 3, 6 and 9; the next would fall at 12, so the following segment starts
// 2 in. Restarting at each vertex would bunch the dots where samples are dense.
void dotted(ImDrawList* draw, const std::vector<ImVec2>& pts, float spacing, float radius, ImU32 colour) {
  float to_next = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const ImVec2 p = pts[i - 1], q = pts[i];
    const float len = std::hypot(q.x - p.x, q.y - p.y);
    // A zero length would divide by zero below, and a non-finite one would poison the carried
    // distance.
    if (!std::isfinite(len) || len <= 0) continue;
    float s = to_next;
    for (; s <= len; s += spacing) draw->AddCircleFilled(ImVec2(p.x + (q.x - p.x) * s / len, p.y + (q.y - p.y) * s / len), radius, colour, 8);
    to_next = s - len;
  }
}

void text_at(ImDrawList* draw, float size, ImVec2 at, ImU32 colour, const std::string& text, float anchor_x = 0,
             float anchor_y = 0) {
  ImFont* font = ImGui::GetFont();
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
  draw->AddText(font, size, ImVec2(at.x - anchor_x * extent.x, at.y - anchor_y * extent.y), colour, text.c_str());
}

// Fewer decimals as values grow, to fit the narrow left margin: 0.25, 2.5, 150.
std::string y_label(double t) {
  if (t == 0) return "0";
  if (std::fabs(t) >= 100) return fmt::format("{:.0f}", t);
  if (std::fabs(t) >= 1) return fmt::format("{:.1f}", t);
  return fmt::format("{:.2f}", t);
}

// The screen y a polyline covers between x0 and x1 (min > max where it does not reach there).
std::pair<float, float> y_span(const std::vector<ImVec2>& pts, float x0, float x1) {
  // Starts inverted, so a polyline that misses the interval returns min > max, which callers test
  // for.
  float lo = FLT_MAX, hi = -FLT_MAX;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    ImVec2 p = pts[i - 1], q = pts[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(q.x) || !std::isfinite(q.y)) continue;
    if (p.x > q.x) std::swap(p, q);
    if (q.x < x0 || p.x > x1) continue;
    const auto at = [&](float x) { return p.y + (q.y - p.y) * (x - p.x) / (q.x - p.x); };
    // A straight segment has its extremes at its clipped ends: from (0, 0) to (10, 20), the
    // interval 2..5 gives y 4..10. A vertical segment would divide by zero in `at`, so its own two
    // ends are used.
    const std::pair ends = q.x > p.x ? std::pair{at(std::max(p.x, x0)), at(std::min(q.x, x1))} : std::pair{p.y, q.y};
    for (const float y : {ends.first, ends.second}) {
      lo = std::min(lo, y);
      hi = std::max(hi, y);
    }
  }
  return {lo, hi};
}

}  // namespace

// Round tick values inside lo..hi, spaced by 1, 2, 5 or 10 times a power of ten. For 0..105 with n
// = 8 the raw step is 13.125, so the step becomes 20 and the ticks are 0, 20, 40, 60, 80, 100. An
// empty or NaN range, or n ≤ 0, gives no ticks.
std::vector<double> ticks(double lo, double hi, int n) {
  std::vector<double> out;
  if (!(hi - lo > 0) || n <= 0) return out;
  const double raw = (hi - lo) / n;
  const double m = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * m;
  for (const double s : {m, 2 * m, 5 * m})
    if (s >= raw) {
      step = s;
      break;
    }
  // The first multiple of the step at or above lo, which keeps zero on a tick when the range spans
  // it: −1.12 with step 1 starts at −1.
  const double first = std::ceil(lo / step) * step;
  for (int k = 0; k <= 3 * n; ++k) {
    const double t = first + k * step;
    // The small tolerance keeps a tick that rounding pushes just past hi; the bound on k ends the
    // loop in any case.
    if (t > hi + 1e-9 * step) break;
    out.push_back(t);
  }
  return out;
}

// Axis extents and the trusted sample count, or nothing when there are fewer than two samples or
// no positive angle to span.
std::optional<Ranges> ranges(const derived::Derived& d) {
  Ranges r;
  r.theta_end = 1.05 * theta_max(d);
  if (d.profile.size() < 2 || !(r.theta_end > 0)) return std::nullopt;
  // A count of leading samples, not an index: with samples at 0, 10, 20 and 30° and a limit of 20°
  // it is 3. Without a limit the whole profile counts.
  r.trusted = d.profile.size();
  if (d.trustworthy_deg) {
    r.trusted = 0;
    while (r.trusted < d.profile.size() && d.profile[r.trusted].theta_deg <= *d.trustworthy_deg) ++r.trusted;
  }
  // Samples past the trustworthy angle do not scale the radius axes, since a diverging polynomial
  // there would flatten the useful part; they are clipped when drawn. One sample is still examined
  // when none is trusted.
  const std::size_t counted = std::max<std::size_t>(r.trusted, 1);
  double ymax = 0;
  double lo = 0, hi = 0;
  for (std::size_t i = 0; i < counted && i < d.profile.size(); ++i) {
    const auto& s = d.profile[i];
    // std::fmax and std::fmin pass over a NaN operand, so one bad sample does not spoil the
    // extents.
    ymax = std::fmax(ymax, std::fmax(s.radius_max, std::fmax(s.radius, s.ideal_radius)));
    // lo and hi start at 0, so the zero line stays inside the difference plot even when the model
    // lies wholly on one side of the ideal.
    for (const double v : {s.radius - s.ideal_radius, s.radius_min - s.ideal_radius, s.radius_max - s.ideal_radius}) {
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
  }
  // The floor of 1 px keeps the axis from being empty when the radii are all zero.
  r.r_end = std::max(1.06 * ymax, 1.0);
  // A model equal to its ideal has no spread; it gets −1..1, which the margin below widens to
  // −1.12..1.12.
  if (hi - lo < 1e-9) {
    lo = -1;
    hi = 1;
  }
  const double grow = 0.06 * (hi - lo);
  r.delta_lo = lo - grow;
  r.delta_hi = hi + grow;
  return r;
}

// Labelled angles within the plotted span, in ascending order. The caller staggers label heights
// by position in this list, so sorting is what puts neighbouring labels on different rows.
std::vector<Marker> markers(const derived::CameraIntrinsics& camera, const derived::Derived& d, double theta_end) {
  std::vector<Marker> out;
  if (d.field_of_view) {
    const double w = camera.width, h = camera.height;
    // Opposite edges differ when the principal point is off centre, so the wider side is taken.
    const double horizontal = std::max(report::off_axis_angle_deg(camera, 0, h / 2), report::off_axis_angle_deg(camera, w, h / 2));
    const double vertical = std::max(report::off_axis_angle_deg(camera, w / 2, 0), report::off_axis_angle_deg(camera, w / 2, h));
    // Two nearly equal angles would put two labels on one line, so 45.00° and 45.05° become a
    // single "edge".
    if (std::fabs(horizontal - vertical) < 0.1) {
      out.push_back({"edge", horizontal});
    } else {
      out.push_back({"h edge", horizontal});
      out.push_back({"v edge", vertical});
    }
    out.push_back({"corner", d.field_of_view->max_corner_off_axis_deg});
  }
  if (const auto* f = camera.model.get_if<ci::CameraModel::OrvaneFisheye>()) out.push_back({"spline domain", f->theta_max * DEG});
  // This limit is a tangent, not an angle, hence the arctangent: a rho_max of 1 gives 45°. The
  // fisheye limit above is already in radians.
  if (const auto* p = camera.model.get_if<ci::CameraModel::OrvanePinhole>()) out.push_back({"spline domain", std::atan(p->rho_max) * DEG});
  // tan θ grows without bound towards 90°. The factor matches the headroom in ranges(), so the
  // marker appears once the axis reaches 90°, from a widest angle of about 85.7°.
  if (pinhole_family(camera.model.kind()) && theta_max(d) * 1.05 >= 90) out.push_back({"90° asymptote", 90.0});
  // Written as a negation so that NaN angles are dropped too.
  std::erase_if(out, [&](const Marker& m) { return !(m.theta_deg > 0 && m.theta_deg <= theta_end); });
  std::stable_sort(out.begin(), out.end(), [](const Marker& a, const Marker& b) { return a.theta_deg < b.theta_deg; });
  return out;
}

std::string legend_text(const derived::CameraIntrinsics& camera) {
  const auto k = camera.model.kind();
  // Tested before the family, whose fallback would call this model an equidistant fisheye.
  if (k == ci::CameraModelKind::Equirectangular) return "ideal (itself)";
  return pinhole_family(k) ? "ideal r = f·tan θ" : "ideal r = f·θ";
}

// Must branch as legend_text() does, or the no-distortion note would name a different ideal from
// the legend.
std::string reference_name(const derived::CameraIntrinsics& camera) {
  const auto k = camera.model.kind();
  if (k == ci::CameraModelKind::Equirectangular) return "its own reference map";
  return pinhole_family(k) ? "a pinhole" : "an equidistant fisheye";
}

void show_projection_plot(const derived::CameraIntrinsics& camera, const derived::Derived& d) {
  w::label("Projection");
  const std::optional<Ranges> range = ranges(d);
  if (!range) {
    w::label("No projection to plot — this camera has no image for an angle to span.", {.weak = true});
    return;
  }
  const Palette c = palette();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // As wide as the panel, never past its edge: a narrow frame takes fewer θ ticks.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 90.0f);
  // Reserves the layout space, since draw-list shapes take none. The plots use 14 + 150 + 22 + 96
  // = 282 points, leaving 28 for the angle labels and the axis name.
  ImGui::Dummy(ImVec2(width, 310.0f));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float left = origin.x + 52, right = origin.x + width - 14;
  const float r_top = origin.y + 14, r_bottom = r_top + 150;
  const float d_top = r_bottom + 22, d_bottom = d_top + 96;
  const Axis theta{0, range->theta_end, left, right};
  // Bottom first, so that larger radii sit higher on the screen.
  const Axis r_axis{0, range->r_end, r_bottom, r_top};
  const Axis d_axis{range->delta_lo, range->delta_hi, d_bottom, d_top};

  // 1. Frames, axis names and y ticks.
  for (const auto& [top, bottom, name, axis] :
       {std::tuple{r_top, r_bottom, "r (px)", r_axis}, std::tuple{d_top, d_bottom, "Δr (px)", d_axis}}) {
    draw->AddRect(ImVec2(left, top), ImVec2(right, bottom), c.frame, 0, 0, 1.0f);
    text_at(draw, 10, ImVec2(left, top - 2), c.text, name, 0, 1);
    for (const double t : ticks(axis.lo, axis.hi, 4)) {
      const float y = axis.at(t);
      if (y < top - 0.5f || y > bottom + 0.5f) continue;
      draw->AddLine(ImVec2(left, y), ImVec2(right, y), c.grid, 1.0f);
      text_at(draw, 9, ImVec2(left - 4, y), c.text, y_label(t), 1, 0.5f);
    }
  }
  // 2. θ ticks.
  // Each tick's label ("90°") keeps about 28 points to itself.
  const int theta_ticks = std::clamp(static_cast<int>((right - left) / 28.0f), 1, 8);
  for (const double t : ticks(0, range->theta_end, theta_ticks)) {
    const float x = theta.at(t);
    if (x < left - 0.5f || x > right + 0.5f) continue;
    draw->AddLine(ImVec2(x, r_top), ImVec2(x, r_bottom), c.grid, 1.0f);
    draw->AddLine(ImVec2(x, d_top), ImVec2(x, d_bottom), c.grid, 1.0f);
    text_at(draw, 9, ImVec2(x, d_bottom + 2), c.text, fmt::format("{:.0f}°", t), 0.5f, 0);
  }
  // A line of its own under the tick labels, which would otherwise run under its end.
  text_at(draw, 9, ImVec2(right, d_bottom + 14), c.text, "θ off-axis", 1, 0);
  // The curves' screen points, which the labels below keep clear of.
  const auto& s = d.profile;
  std::vector<ImVec2> ideal, model, delta, band_min, band_max;
  for (const auto& p : s) {
    ideal.emplace_back(theta.at(p.theta_deg), r_axis.at(p.ideal_radius));
    model.emplace_back(theta.at(p.theta_deg), r_axis.at(p.radius));
    delta.emplace_back(theta.at(p.theta_deg), d_axis.at(p.radius - p.ideal_radius));
    band_min.emplace_back(theta.at(p.theta_deg), r_axis.at(p.radius_min));
    band_max.emplace_back(theta.at(p.theta_deg), r_axis.at(p.radius_max));
  }
  // A label's place in the r plot: clear of the curves and the band, of the labels already placed and,
  // where it can be, of the marker and trustworthy-angle lines; `loose` lets the lines pass under it.
  std::vector<ImRect> placed;
  std::vector<float> upright;  // the x of every vertical line through the r plot
  const auto clear = [&](const ImRect& box, bool loose) {
    if (box.Min.x < left + 1 || box.Max.x > right - 1 || box.Min.y < r_top + 1 || box.Max.y > r_bottom - 1) return false;
    const ImRect room(box.Min.x - 2, box.Min.y - 2, box.Max.x + 2, box.Max.y + 2);
    if (std::any_of(placed.begin(), placed.end(), [&](const ImRect& r) { return r.Overlaps(room); })) return false;
    if (!loose && std::any_of(upright.begin(), upright.end(), [&](float x) { return x > room.Min.x && x < room.Max.x; }))
      return false;
    std::vector<const std::vector<ImVec2>*> curves{&ideal, &model};
    if (d.varies_with_azimuth) curves.insert(curves.end(), {&band_min, &band_max});
    float lo = FLT_MAX, hi = -FLT_MAX;  // the band fills between its edges: one span over all four
    for (const auto* c : curves) {
      const auto [a, b] = y_span(*c, room.Min.x, room.Max.x);
      // An inverted span means the curve does not pass over this box.
      if (!(a <= b)) continue;
      if (c == &band_min || c == &band_max) {
        lo = std::min(lo, a);
        hi = std::max(hi, b);
      } else if (a < room.Max.y && b > room.Min.y) {
        return false;
      }
    }
    // Without a band lo and hi keep their starting values, the overlap test fails, and the box
    // counts as clear.
    return !(lo < room.Max.y && hi > room.Min.y);
  };
  // The first place of these, tried without and then with the lines passing under it; else the first.
  const auto choose = [&](const std::vector<ImRect>& places) {
    // The strict pass covers the whole list before any loose one, so a later place free of lines
    // beats an earlier one crossed by a line. `places` must not be empty, because its front is the
    // fallback.
    for (const bool loose : {false, true})
      for (const ImRect& r : places)
        if (clear(r, loose)) return r;
    return places.front();
  };
  // A label over the plot hides the grid lines under it.
  const ImVec4 bg_v = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  const ImU32 bg = ImGui::GetColorU32(ImVec4(bg_v.x, bg_v.y, bg_v.z, 1.0f));
  // Blends `top` over an opaque `under` by hand: 100 under 200 at alpha 26 gives 110. An opaque
  // backing in the plain background colour would punch a visible hole in the shaded region.
  const auto over = [&](ImU32 under, ImU32 top) {
    const float a = float((top >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    const auto mix = [&](int shift) {
      return static_cast<int>(std::lround(float((under >> shift) & 0xFF) * (1 - a) + float((top >> shift) & 0xFF) * a));
    };
    return IM_COL32(mix(IM_COL32_R_SHIFT), mix(IM_COL32_G_SHIFT), mix(IM_COL32_B_SHIFT), 255);
  };
  // Set in step 3, before the first backed_text() call, which reads it through the reference
  // capture.
  std::optional<float> shade_x;
  const auto backed_text = [&](const ImRect& box, float size, ImU32 colour, const std::string& text) {
    const ImU32 fill = shade_x && box.Min.x >= *shade_x ? over(bg, c.shade) : bg;
    draw->AddRectFilled(ImVec2(box.Min.x - 1, box.Min.y), ImVec2(box.Max.x + 1, box.Max.y), fill);
    text_at(draw, size, box.Min, colour, text);
  };
  const auto extent_of = [](float size, const std::string& text) {
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
  };
  // The markers inside the span, with their x.
  const std::vector<Marker> marks = markers(camera, d, range->theta_end);
  // Keeps the index into `marks`, which gives the label text and its row parity.
  std::vector<std::pair<std::size_t, float>> shown;
  for (std::size_t k = 0; k < marks.size(); ++k) {
    const float x = theta.at(marks[k].theta_deg);
    if (x < left || x > right) continue;
    shown.emplace_back(k, x);
    upright.push_back(x);
  }
  // 3. Past the trustworthy angle.
  std::optional<std::pair<ImRect, std::string>> extrapolated;
  if (d.trustworthy_deg) {
    const float x = std::max(theta.at(*d.trustworthy_deg), left);
    for (const auto& [top, bottom] : {std::pair{r_top, r_bottom}, std::pair{d_top, d_bottom}}) {
      if (x >= right) continue;
      draw->AddRectFilled(ImVec2(x, top), ImVec2(right, bottom), c.shade);
      draw->AddLine(ImVec2(x, top), ImVec2(x, bottom), c.trust, 1.5f);
    }
    if (x < right) {
      shade_x = x;
      upright.push_back(x);
    }
    // At the top right, or lower down where the curves run through that corner.
    const std::string text = fmt::format("extrapolated past {:.1f}°", *d.trustworthy_deg);
    const ImVec2 e = extent_of(10, text);
    std::vector<ImRect> places{ImRect(right - 4 - e.x, r_top + 3, right - 4, r_top + 3 + e.y),
                               ImRect(right - 4 - e.x, r_bottom - 3 - e.y, right - 4, r_bottom - 3)};
    for (float y = r_top + 16; y + e.y <= r_bottom - 3; y += 13) places.emplace_back(right - 4 - e.x, y, right - 4, y + e.y);
    // The place is claimed now so that marker labels avoid it, but the text is painted after the
    // marker lines so that its backing covers them.
    extrapolated = {choose(places), text};
    placed.push_back(extrapolated->first);
  }
  // 4. Markers: their lines first, so that no line of one runs over the label of another.
  for (const auto& [k, x] : shown) {
    vyo_explorer::widgets::dashed_polyline(draw, {ImVec2(x, r_top), ImVec2(x, r_bottom)}, 3, 3, c.frame,
                                           1.0f);
    vyo_explorer::widgets::dashed_polyline(draw, {ImVec2(x, d_top), ImVec2(x, d_bottom)}, 3, 3, c.frame,
                                           1.0f);
  }
  if (extrapolated) backed_text(extrapolated->first, 10, c.trust, extrapolated->second);
  for (const auto& [k, x] : shown) {
    const std::string label = fmt::format("{} {:.1f}°", marks[k].label, marks[k].theta_deg);
    const ImVec2 e = extent_of(9, label);
    // Beside its line, right of it unless near the right edge, its top 19 points down (every second one
    // 13 lower); where the curves, another label or a line would meet it, a step lower, then higher, then
    // on the line's other side.
    const bool leftwards = right - x < 70;
    const float y0 = r_top + 19 + (k % 2 == 1 ? 13.0f : 0.0f);
    std::vector<float> rows;
    // Downward rows come first, then upward ones: an even marker tries offsets 19, 32, 45 and so
    // on, then 6.
    for (float y = y0; y + e.y <= r_bottom - 2; y += 13) rows.push_back(y);
    for (float y = y0 - 13; y >= r_top + 2; y -= 13) rows.push_back(y);
    // choose() needs at least one candidate, even if the text fits no row.
    if (rows.empty()) rows.push_back(y0);
    std::vector<ImRect> places;
    for (const bool left_side : {leftwards, !leftwards})
      for (const float y : rows) {
        const float x0 = left_side ? x - 3 - e.x : x + 3;
        places.emplace_back(x0, y, x0 + e.x, y + e.y);
      }
    // Markers' own lines are not in the way of their labels.
    std::erase(upright, x);
    const ImRect box = choose(places);
    // Put back once the place is chosen, so that later labels still avoid this line.
    upright.push_back(x);
    placed.push_back(box);
    backed_text(box, 9, c.text, label);
  }
  // The curves and bands stay inside their plots.
  draw->PushClipRect(ImVec2(left, r_top), ImVec2(right, r_bottom), true);
  if (d.varies_with_azimuth) {
    for (std::size_t i = 1; i < s.size(); ++i) {
      const float x0 = theta.at(s[i - 1].theta_deg), x1 = theta.at(s[i].theta_deg);
      // Corners run round the outline; listing both lower edges first would make a crossed quad.
      draw->AddQuadFilled(ImVec2(x0, r_axis.at(s[i - 1].radius_min)), ImVec2(x0, r_axis.at(s[i - 1].radius_max)),
                          ImVec2(x1, r_axis.at(s[i].radius_max)), ImVec2(x1, r_axis.at(s[i].radius_min)), c.band);
    }
  }
  const std::size_t t = range->trusted;
  // The two parts share the last trusted sample, so the curve has no gap: with 10 samples and t =
  // 6, samples 0–5 are solid and 5–9 dotted. When t covers the profile one point remains and no
  // dots are drawn; ranges() caps t at the profile size, so the subtraction cannot wrap.
  const auto solid_then_dotted = [&](const std::vector<ImVec2>& pts) {
    if (t >= 2) draw->AddPolyline(pts.data(), static_cast<int>(t), c.model, 0, 1.8f);
    const std::size_t from = t == 0 ? 0 : t - 1;
    if (pts.size() - from >= 2) dotted(draw, std::vector<ImVec2>(pts.begin() + std::ptrdiff_t(from), pts.end()), 3.0f, 1.0f, c.model);
  };
  // Drawn first, so the model's curve lies on top where the two coincide.
  vyo_explorer::widgets::dashed_polyline(draw, ideal, 5, 4, c.ideal, 1.5f);
  solid_then_dotted(model);
  draw->PopClipRect();
  draw->PushClipRect(ImVec2(left, d_top), ImVec2(right, d_bottom), true);
  if (d.varies_with_azimuth) {
    for (std::size_t i = 1; i < s.size(); ++i) {
      const float x0 = theta.at(s[i - 1].theta_deg), x1 = theta.at(s[i].theta_deg);
      // Each end subtracts its own ideal radius, which puts the band around the difference curve.
      const double i0 = s[i - 1].ideal_radius, i1 = s[i].ideal_radius;
      draw->AddQuadFilled(ImVec2(x0, d_axis.at(s[i - 1].radius_min - i0)), ImVec2(x0, d_axis.at(s[i - 1].radius_max - i0)),
                          ImVec2(x1, d_axis.at(s[i].radius_max - i1)), ImVec2(x1, d_axis.at(s[i].radius_min - i1)), c.band);
    }
  }
  draw->AddLine(ImVec2(left, d_axis.at(0)), ImVec2(right, d_axis.at(0)), c.frame, 1.0f);
  solid_then_dotted(delta);
  draw->PopClipRect();
  if (!camera.has_distortion()) {
    // Halfway between the zero line and the frame's farther edge: the line would run through it.
    const float zero = std::clamp(d_axis.at(0), d_top, d_bottom);
    // With the −1.12..1.12 range zero sits in the middle, and the tie goes to the upper half.
    const float y = zero - d_top >= d_bottom - zero ? (d_top + zero) / 2 : (zero + d_bottom) / 2;
    // Broken between words where the frame is narrower than the note.
    const std::string whole = "No distortion — this model is exactly " + reference_name(camera);
    std::string note, line;
    for (std::size_t b = 0; b < whole.size();) {
      const std::size_t e = std::min(whole.find(' ', b), whole.size());
      const std::string word = whole.substr(b, e - b);
      // A word wider than the frame still gets a line, because the width test is skipped while the
      // line is empty.
      if (!line.empty() && extent_of(11, line + " " + word).x > right - left - 8) {
        note += line + "\n";
        line = word;
      } else {
        line += (line.empty() ? "" : " ") + word;
      }
      b = e + 1;
    }
    note += line;
    const ImVec2 e = extent_of(11, note);
    const ImVec2 at((left + right) / 2 - e.x / 2, y - e.y / 2);
    backed_text(ImRect(at, ImVec2(at.x + e.x, at.y + e.y)), 11, c.text, note);
  }
  // The legend and the closing note.
  w::wrapped_label("solid: model · dashed: " + legend_text(camera));
  if (d.varies_with_azimuth) {
    constexpr std::string_view band = "· band: spread over 32 azimuths";
    // Measures the same string that is drawn next, so the wrap decision matches the label's real
    // width.
    w::same_line_if_fits(ImGui::CalcTextSize(band.data(), band.data() + band.size()).x);
    w::wrapped_label(band, {.weak = true},
             {.hover = "The model's radius is not the same at every azimuth — `fx ≠ fy`, or live tangential or "
                       "thin-prism terms. A single-azimuth curve hides decentring distortion completely, which is "
                       "what the band is for."});
  }
  if (d.trustworthy_deg) {
    // Without a field of view the trustworthy angle stands in, and the sentence shows the same
    // number twice.
    const double reach = d.field_of_view ? d.field_of_view->max_corner_off_axis_deg : *d.trustworthy_deg;
    ImGui::PushTextWrapPos(0.0f);
    w::label(fmt::format("Shaded past {:.1f}°: this model's own inverse stops inverting its distortion polynomial "
                         "there, so neither curve describes the lens beyond it. The frame reaches {:.1f}°.",
                         *d.trustworthy_deg, reach),
             {.weak = true});
    ImGui::PopTextWrapPos();
  }
}

}  // namespace vyo_explorer::intrinsics_detail::projection_plot
