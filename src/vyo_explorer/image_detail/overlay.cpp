/*
 * Turns the display features of one photograph into ImGui draw commands and into hover and menu
 * texts. draw_overlays is the entry for painting: it draws the selection or the outlines itself,
 * or asks heat_map for a title, ramp, range and value function and hands them to
 * draw_value_overlay, and it paints the hover mark last so that it lies on top. The range
 * functions collect values in RangeOf and finish in settled_range, so an empty or flat set still
 * gives a range with width. Points are looked up in the reconstruction by id at each use, because
 * a feature may name a point that has since been deleted. Positions pass through the canvas
 * mapping, while dot radii and line widths are fixed screen pixels.
 */
#include "vyo_explorer/image_detail/overlay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vyo_explorer::image_detail::overlay {

namespace {

using OptionalPoint = std::optional<orvane_core::reconstruction::PointView>;

// Widens an empty or flat range so that the ramp and the bar labels have room.
Range settled_range(float lo, float hi, bool any, Range fallback) {
  // Must come first: without a value, lo and hi are still the infinities RangeOf starts with.
  if (!any) return fallback;
  // Equal values such as 2 and 2 become 1.5 to 2.5, which puts the value in the middle of the ramp
  // and keeps hi - lo away from zero.
  if (std::fabs(hi - lo) < 1e-6f) return {lo - 0.5f, hi + 0.5f};
  return {lo, hi};
}

// Starts inverted, at +infinity and -infinity, so that the first finite value sets both ends.
// Callers read lo and hi through settled_range together with any, which tells an untouched range
// from a real one.
struct RangeOf {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  void add(float v) {
    // An infinity would stretch the range without bound, and a NaN would set any while possibly
    // leaving the infinite start values in place.
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    any = true;
  }
};

// The shape's cosine and sine terms, once for every outline.
struct UnitCircle {
  // Entry 32 stands at the full turn and so repeats entry 0 up to rounding, which closes an
  // outline without wrapping the index.
  std::array<float, 33> cos{}, sin{};
  UnitCircle() {
    for (int k = 0; k <= 32; ++k) {
      const double t = 2.0 * 3.14159265358979323846 * k / 32.0;
      cos[k] = float(std::cos(t));
      sin[k] = float(std::sin(t));
    }
  }
};
// The table is built on the first call and then shared; initialising a function's static variable
// is thread-safe in C++.
const UnitCircle& unit_circle() {
  static const UnitCircle c;
  return c;
}

// Finds the semi-axes of the ellipse as the singular values of the matrix (a b; c d): p, q and r
// are the entries of its transpose times itself, whose eigenvalues are h + e and h - e. For {5, 0,
// 0, 0.05}, p = 25 and q = 0.0025, the semi-axes are 5 and 0.05, and the answer is false. The
// drawing scale plays no part, so zooming does not change which outlines appear.
bool outline_visible_at(const std::array<float, 4>& shape) {
  const auto& [a, b, c, d] = shape;
  const float p = a * a + c * c, q = b * b + d * d, r = a * b + c * d, h = (p + q) / 2;
  // Rounding can push this difference slightly below zero when the axes are nearly equal; the
  // clamp keeps the square root from giving NaN. A NaN in the shape itself passes through and
  // fails both comparisons below, so nothing is drawn for it.
  const float e = std::sqrt(std::max((p + q) * (p + q) / 4 + r * r - p * q, 0.0f));
  return std::sqrt(std::max(h + e, 0.0f)) >= 0.1f && std::sqrt(std::max(h - e, 0.0f)) >= 0.1f;
}

// Shortest text that reads back as the same float, never in exponent form.
std::string shortest_float(float v) {
  // Even the longest fixed form fits: the largest float has 39 digits before the point, and the
  // tiniest ones need fewer than 50 characters. That is why only the end pointer of to_chars is
  // used. 1234.5 gives "1234.5" and ten million gives "10000000".
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

// Measures without wrapping (wrap width 0) and passes the end explicitly, since a string_view need
// not end in a null character. Use the same size here and in overlay_text, or the alignment
// computed from the result will be off.
ImVec2 overlay_text_size(float size, std::string_view text) {
  return ImGui::GetFont()->CalcTextSizeA(size, std::numeric_limits<float>::max(), 0.0f, text.data(),
                                         text.data() + text.size());
}

void overlay_text(ImDrawList& painter, float size, ImVec2 at, ImU32 colour, std::string_view t) {
  painter.AddText(ImGui::GetFont(), size, at, colour, t.data(), t.data() + t.size());
}

}  // namespace

Range compute_error_range(std::span<const DisplayFeature> features, const Reconstruction& reconstruction) {
  RangeOf m;
  for (const DisplayFeature& f : features) {
    if (!f.tracked()) continue;
    // A deleted point adds nothing to the range, although heat_map still gives its feature the
    // value 0.
    if (const OptionalPoint p = reconstruction.point(f.point)) m.add(p->point().error);
  }
  return settled_range(m.lo, m.hi, m.any, {0.0f, 1.0f});
}

Range compute_track_length_range(std::span<const DisplayFeature> features, const Reconstruction& reconstruction) {
  RangeOf m;
  for (const DisplayFeature& f : features) {
    if (!f.tracked()) continue;
    const OptionalPoint p = reconstruction.point(f.point);
    // Counts a deleted point exactly as the TrackLength value function in heat_map does, so the
    // value drawn for it lies within the range.
    m.add(p ? float(p->observations().size()) : 1.0f);
  }
  return settled_range(m.lo, m.hi, m.any, {1.0f, 10.0f});
}

// The field is called for tracked features only and may return NaN to say that there is no value,
// as log_condition does.
Range compute_finite_value_range(std::span<const DisplayFeature> features,
                                 const std::function<float(const DisplayFeature&)>& field) {
  RangeOf m;
  for (const DisplayFeature& f : features) {
    if (f.tracked()) m.add(field(f));
  }
  return settled_range(m.lo, m.hi, m.any, {0.0f, 1.0f});
}

// The range is computed at once, but the value function runs later. For the error and track length
// modes it holds a pointer to the reconstruction, which must therefore outlive the returned map;
// the features are not kept.
std::optional<HeatMap> heat_map(state::OverlayMode mode, std::span<const DisplayFeature> features,
                                const Reconstruction& reconstruction) {
  using M = state::OverlayMode;
  const auto finite = [](float v) { return std::isfinite(v) ? std::optional<float>(v) : std::nullopt; };
  const Reconstruction* r = &reconstruction;
  switch (mode) {
    case M::ReprojError: {
      const Range range = compute_error_range(features, reconstruction);
      // The ramp follows the meaning of the value: green is the low end where small is good
      // (error, condition number) and the high end where large is good (track length, angle,
      // depth).
      return HeatMap{"Reproj Error (px)", colormap::GREEN_YELLOW_RED, range,
                     [r, high = range.second](const DisplayFeature& f) -> std::optional<float> {
                       const OptionalPoint p = r->point(f.point);
                       // The two special cases go to opposite ends: a deleted point counts as
                       // error 0, while a stored error that is not finite takes the top of the
                       // range. With a range of 1 to 3 that is 3.
                       if (!p) return 0.0f;
                       const float e = p->point().error;
                       return std::isfinite(e) ? e : high;
                     }};
    }
    case M::TrackLength:
      return HeatMap{"Track Length", colormap::RED_YELLOW_GREEN, compute_track_length_range(features, reconstruction),
                     [r](const DisplayFeature& f) -> std::optional<float> {
                       const OptionalPoint p = r->point(f.point);
                       return p ? float(p->observations().size()) : 1.0f;
                     }};
    case M::MaxTrackAngle:
      return HeatMap{"Max Track Angle (\u00b0)", colormap::RED_YELLOW_GREEN,
                     compute_finite_value_range(features, [](const DisplayFeature& f) { return f.max_angle; }),
                     [finite](const DisplayFeature& f) { return finite(f.max_angle); }};
    case M::DepthReliability:
      return HeatMap{"Inverse-depth z", colormap::RED_YELLOW_GREEN,
                     compute_finite_value_range(features, [](const DisplayFeature& f) { return f.depth_z; }),
                     [finite](const DisplayFeature& f) { return finite(f.depth_z); }};
    case M::ConditionNumber: {
      // A condition below 1 counts as 1.
      const auto log_condition = [](const DisplayFeature& f) {
        // The same function feeds the range and the dots, so both are on the logarithmic scale:
        // 0.25 gives 0 and 100 gives 2. The bar labels therefore show the exponent, not the
        // condition itself.
        return std::isfinite(f.condition) ? std::log10(std::max(f.condition, 1.0f))
                                          : std::numeric_limits<float>::quiet_NaN();
      };
      return HeatMap{"log10(Condition #)", colormap::GREEN_YELLOW_RED,
                     compute_finite_value_range(features, log_condition),
                     [log_condition, finite](const DisplayFeature& f) { return finite(log_condition(f)); }};
    }
    case M::None:
    case M::Features:
      break;
  }
  return std::nullopt;
}

std::string bar_label(float value) { return fmt::format("{:.2f}", value); }

void draw_value_overlay(const Canvas& canvas, std::span<const DisplayFeature> features,
                        std::optional<std::uint32_t> selected, const HeatMap& map) {
  ImDrawList& painter = *canvas.painter;
  const auto [lo, hi] = map.range;
  // 1. The dots.
  for (const DisplayFeature& f : features) {
    if (!f.tracked()) continue;
    const Vec2 s = canvas.mapping.to_screen(f.position);
    // The margin covers the largest mark, a ring of radius 7 with a 2 pixel stroke, so a mark cut
    // by the panel's edge is still painted.
    if (!canvas.inside(s, 10.0f)) continue;
    const std::optional<float> v = map.value(f);
    if (!v) continue;
    painter.AddCircleFilled(ImVec2(s[0], s[1]), 5.0f, colormap::ramp(map.ramp, *v, lo, hi));
    if (selected && f.point == *selected) painter.AddCircle(ImVec2(s[0], s[1]), 7.0f, SELECTION_YELLOW, 0, 2.0f);
  }
  // 2. The colour bar, the maximum at the top.
  const float right = canvas.panel_min[0] + canvas.panel_size[0] - 12.0f;
  const float bottom = canvas.panel_min[1] + canvas.panel_size[1] - 28.0f;
  const float left = right - 16.0f, top = bottom - 120.0f;
  painter.AddRectFilled(ImVec2(left - 50.0f, top - 20.0f), ImVec2(right + 4.0f, bottom + 20.0f),
                        IM_COL32(0, 0, 0, 160), 4.0f);
  constexpr int SLICES = 32;
  const float slice = (bottom - top) / SLICES;
  for (int i = 0; i < SLICES; ++i) {
    // Each slice is coloured by the value at its middle: for a range of 0 to 32 the top slice
    // shows 31.5 and the bottom one 0.5.
    const float v = hi - ((float(i) + 0.5f) / SLICES) * (hi - lo);
    // Neighbouring slices share an edge, since both compute it from the same index; each is 120 /
    // 32 = 3.75 pixels high.
    painter.AddRectFilled(ImVec2(left, top + slice * float(i)), ImVec2(right, top + slice * float(i + 1)),
                          colormap::ramp(map.ramp, v, lo, hi));
  }
  painter.AddRect(ImVec2(left, top), ImVec2(right, bottom), IM_COL32(255, 255, 255, 255), 0.0f, 0, 1.0f);
  // 3. The labels.
  constexpr ImU32 WHITE = IM_COL32(255, 255, 255, 255);
  const std::string high_text = bar_label(hi), low_text = bar_label(lo);
  const ImVec2 high_size = overlay_text_size(11.0f, high_text), low_size = overlay_text_size(11.0f, low_text);
  const ImVec2 title_size = overlay_text_size(11.0f, map.title);
  // The labels are right-aligned 4 pixels left of the bar, so they must be measured before they
  // are placed. The upper one hangs from the bar's top and the lower one stands on its bottom.
  overlay_text(painter, 11.0f, ImVec2(left - 4.0f - high_size.x, top), WHITE, high_text);
  overlay_text(painter, 11.0f, ImVec2(left - 4.0f - low_size.x, bottom - low_size.y), WHITE, low_text);
  // Centred above the bar, but kept inside the panel: a title wider than the bar's margin would be cut.
  const float title_x =
      std::min((left + right) * 0.5f - title_size.x * 0.5f, canvas.panel_min[0] + canvas.panel_size[0] - 4.0f - title_size.x);
  overlay_text(painter, 11.0f, ImVec2(title_x, top - 4.0f - title_size.y), WHITE, map.title);
}

// Each point is the shape matrix times a point of the unit circle, scaled and moved to the centre.
// The columns (a, c) and (b, d) are therefore the offsets at angle 0 and at a quarter turn.
std::array<ImVec2, 33> ellipse_points(const std::array<float, 4>& shape, Vec2 centre, float scale) {
  const auto& [a, b, c, d] = shape;
  const UnitCircle& unit = unit_circle();
  std::array<ImVec2, 33> points;
  for (int k = 0; k <= 32; ++k) {
    points[k] = ImVec2(centre[0] + scale * (a * unit.cos[k] + b * unit.sin[k]),
                       centre[1] + scale * (c * unit.cos[k] + d * unit.sin[k]));
  }
  return points;
}

void draw_feature_ellipse(ImDrawList& painter, const DisplayFeature& feature, ImU32 colour, Vec2 centre,
                          float scale, float width) {
  // Written as a negation so that a NaN width is turned away too.
  if (!(width > 0.0f) || !outline_visible_at(feature.shape)) return;
  const std::array<ImVec2, 33> points = ellipse_points(feature.shape, centre, scale);
  painter.AddPolyline(points.data(), int(points.size()), colour, ImDrawFlags_Closed, width);
}

void draw_overlays(const Canvas& canvas, state::OverlayMode mode, std::span<const DisplayFeature> features,
                   const Reconstruction& reconstruction, std::optional<std::uint32_t> selected,
                   std::optional<std::uint32_t> hovered) {
  ImDrawList& painter = *canvas.painter;
  const Mapping& m = canvas.mapping;
  // The dot is painted even when draw_feature_ellipse finds the outline too thin, so a marked
  // feature stays visible.
  const auto marked = [&](const DisplayFeature& f, ImU32 colour, Vec2 s) {
    draw_feature_ellipse(painter, f, colour, s, m.scale, 2.0f);
    painter.AddCircleFilled(ImVec2(s[0], s[1]), 4.0f, colour);
  };
  if (mode == state::OverlayMode::None) {
    if (selected) {
      for (const DisplayFeature& f : features) {
        // There is no break in this loop: every feature that carries the selected point is marked.
        if (f.point != *selected) continue;
        const Vec2 s = m.to_screen(f.position);
        // The test is on the feature's centre; the 20 pixel margin lets outlines reach in from
        // just outside the panel.
        if (canvas.inside(s, 20.0f)) marked(f, SELECTION_YELLOW, s);
      }
    }
  } else if (mode == state::OverlayMode::Features) {
    for (const DisplayFeature& f : features) {
      const Vec2 s = m.to_screen(f.position);
      if (!canvas.inside(s, 20.0f)) continue;
      // Tested before tracked(), so the selected point gets the yellow mark in place of the green
      // outline and red dot.
      if (selected && f.point == *selected) {
        marked(f, SELECTION_YELLOW, s);
      } else if (f.tracked()) {
        draw_feature_ellipse(painter, f, TRACKED_GREEN, s, m.scale, 1.0f);
        painter.AddCircleFilled(ImVec2(s[0], s[1]), 2.0f, TRACKED_DOT_RED);
      } else {
        draw_feature_ellipse(painter, f, UNTRACKED_GREY, s, m.scale, 0.5f);
      }
    }
  } else if (const std::optional<HeatMap> map = heat_map(mode, features, reconstruction)) {
    // The map lives only for this call, so the pointer it holds to the reconstruction stays valid.
    draw_value_overlay(canvas, features, selected, *map);
  }
  // With no selection the two optionals differ, so the hover mark is drawn.
  if (hovered && hovered != selected) {
    for (const DisplayFeature& f : features) {
      if (f.point != *hovered) continue;
      marked(f, HOVER_CYAN, m.to_screen(f.position));
      // Stops at the first match, the same feature from which feature_text takes its angle, depth
      // and condition.
      break;
    }
  }
}

std::optional<std::string> feature_text(const Hit& hit, std::span<const DisplayFeature> features,
                                        const Reconstruction& reconstruction) {
  const auto* tracked = std::get_if<Tracked>(&hit);
  if (tracked == nullptr) return std::nullopt;
  const std::uint32_t p = tracked->point;
  const OptionalPoint point = reconstruction.point(p);
  // A point deleted since the features were made still gets its number, but nothing more.
  if (!point) return fmt::format("Point3D #{}", p);
  std::string out = fmt::format("Point3D #{} | err: {:.3f}px | tracklen: {}", p, point->point().error,
                                point->observations().size());
  const auto first = std::find_if(features.begin(), features.end(), [&](const DisplayFeature& f) { return f.point == p; });
  if (first != features.end()) {
    // Each of these parts is left out on its own when its value is not finite.
    if (std::isfinite(first->max_angle)) out += fmt::format(" | max angle: {:.2f}\u00b0", first->max_angle);
    if (std::isfinite(first->depth_z)) out += fmt::format(" | depth z: {:.1f}", first->depth_z);
    if (std::isfinite(first->condition)) out += " | cond: " + shortest_float(first->condition);
  }
  return out;
}

void draw_tooltip(const Canvas& canvas, const std::optional<std::string>& feature,
                  const std::optional<std::string>& readout, Vec2 pointer) {
  if (!feature && !readout) return;
  ImDrawList& painter = *canvas.painter;
  const std::string& first = feature ? *feature : *readout;
  // Set only when both texts exist; a readout alone has already become the first line.
  const std::string* second = feature && readout ? &*readout : nullptr;
  const ImVec2 first_size = overlay_text_size(12.0f, first);
  const ImVec2 second_size = second ? overlay_text_size(12.0f, *second) : ImVec2(0.0f, 0.0f);
  const float w = std::max(first_size.x, second_size.x);
  // The 7 pixels between the two texts hold the dividing line at their middle, 3.5 pixels below
  // the first.
  const float height = first_size.y + (second ? 7.0f + second_size.y : 0.0f);
  const float right = canvas.panel_min[0] + canvas.panel_size[0];
  float x = pointer[0] + 12.0f;
  // Slides the box left until its backdrop, which extends 3 pixels past the text, ends 3 pixels
  // inside the panel. With the panel ending at 400, the pointer at 390 and a text 150 wide, x goes
  // from 402 to 244 and the backdrop ends at 397.
  if (right < x + 6.0f + w) x = right - (6.0f + w);
  const float y = pointer[1] - 20.0f;
  painter.AddRectFilled(ImVec2(x - 3.0f, y - 3.0f), ImVec2(x + w + 3.0f, y + height + 3.0f), IM_COL32(0, 0, 0, 200),
                        2.0f);
  constexpr ImU32 WHITE = IM_COL32(255, 255, 255, 255);
  overlay_text(painter, 12.0f, ImVec2(x, y), WHITE, first);
  if (second) {
    const float line_y = y + first_size.y + 3.5f;
    painter.AddLine(ImVec2(x - 3.0f + 2.0f, line_y), ImVec2(x + w + 3.0f - 2.0f, line_y), IM_COL32(255, 255, 255, 90),
                    1.0f);
    overlay_text(painter, 12.0f, ImVec2(x, y + first_size.y + 7.0f), WHITE, *second);
  }
}

// The bench's own refusal comes first, whatever lies under the pointer; only then does the kind of
// hit decide.
std::optional<std::string> edit_on_bench_entry(const std::optional<std::string>& bench_refusal, const Hit& hit) {
  if (bench_refusal) return bench_refusal;
  if (std::holds_alternative<Tracked>(hit)) return std::nullopt;
  if (std::holds_alternative<Untracked>(hit)) return std::string(UNTRACKED_FEATURE);
  return std::string(NO_FEATURE_HERE);
}

std::optional<std::string> add_bench_observation_entry(const std::optional<std::string>& bench_refusal,
                                                       const std::optional<std::string>& editing_refusal,
                                                       bool track_edited) {
  // The order decides which reason is shown when several apply: bench, then editing, then the
  // missing edited track.
  if (bench_refusal) return bench_refusal;
  if (editing_refusal) return editing_refusal;
  if (track_edited) return std::nullopt;
  return std::string(NO_EDITED_TRACK);
}

}  // namespace vyo_explorer::image_detail::overlay
