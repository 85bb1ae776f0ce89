/*
 * Works out where a photograph lies in its panel and which view answers a request to look
 * somewhere. Mapping::of turns a view into a scale and a rectangle, and look_at builds on it, with
 * centred_on doing the move. Offsets run from the panel's centre to the photograph's, in panel
 * units, while look points are in photograph pixels from its top-left corner. Nothing is kept
 * between calls: views come in by value or const reference and a new one goes out. The last
 * functions carry looks and views to and from the state records.
 */
#include "vyo_explorer/image_detail/view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vyo_explorer::image_detail {

Mapping Mapping::of(const DetailView& view, Vec2 panel_min) {
  Mapping m;
  const float w = view.image_size[0], h = view.image_size[1];
  // Zoom 1 is the whole photograph in the panel: 4000 × 2000 in 800 × 600 gives min(0.2, 0.3) =
  // 0.2, and zoom 2 then shows it 1600 × 800. Both image sides must be above zero.
  m.fit = std::min(view.panel_size[0] / w, view.panel_size[1] / h);
  m.scale = m.fit * view.zoom;
  m.display_size = {w * m.scale, h * m.scale};
  const Vec2 centre{panel_min[0] + view.panel_size[0] * 0.5f + view.offset[0],
                    panel_min[1] + view.panel_size[1] * 0.5f + view.offset[1]};
  m.rect_min = {centre[0] - m.display_size[0] * 0.5f, centre[1] - m.display_size[1] * 0.5f};
  return m;
}

float clamp_zoom(float zoom) {
  // std::clamp would let NaN through; infinities also become 1, not a limit.
  if (!std::isfinite(zoom)) return 1.0f;
  return std::clamp(zoom, MIN_ZOOM, MAX_ZOOM);
}

Vec2 clamp_offset(Vec2 offset, Vec2 panel_size, Vec2 display_size) {
  Vec2 out{};
  for (int axis = 0; axis < 2; ++axis) {
    // At this offset exactly KEEP_VISIBLE of the photograph still overlaps the panel's edge.
    const float b = (panel_size[axis] + display_size[axis]) * 0.5f - KEEP_VISIBLE;
    // A tiny panel has no room for the margin; a centred photograph is the one sound place.
    if (!(b >= 0.0f) || !std::isfinite(offset[axis])) continue;
    out[axis] = std::clamp(offset[axis], -b, b);
  }
  return out;
}

// Keeps the photograph's spot under `pointer`, measured from the panel's centre, in place while
// the zoom changes; without one, the panel's centre holds still. From zoom 1 to 2 with offset 0
// and pointer 100, the offset becomes -100. The result is not clamped here.
Vec2 anchored_offset(Vec2 offset, float from, float to, std::optional<Vec2> pointer) {
  const float r = to / from;
  Vec2 out{r * offset[0], r * offset[1]};
  if (pointer) {
    out[0] += (1.0f - r) * (*pointer)[0];
    out[1] += (1.0f - r) * (*pointer)[1];
  }
  return out;
}

namespace view {

DetailView centred_on(const DetailView& v, Vec2 point) {
  DetailView out = v;
  const Mapping m = Mapping::of(v);
  out.offset = clamp_offset({m.display_size[0] * 0.5f - point[0] * m.scale, m.display_size[1] * 0.5f - point[1] * m.scale},
                            v.panel_size, m.display_size);
  return out;
}

DetailView look_at(const DetailView& v, const DetailLook& request) {
  return std::visit(
      [&](const auto& l) -> DetailView {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, look::Reveal>) {
          // Up to zoom 1 the photograph is no larger than the panel, so even a shifted view stays
          // put.
          if (v.zoom <= 1.0f) return v;
          const Mapping m = Mapping::of(v);
          const float rx = m.scale * l.point[0] - m.display_size[0] * 0.5f + v.offset[0];
          const float ry = m.scale * l.point[1] - m.display_size[1] * 0.5f + v.offset[1];
          // Within the middle 90% of both axes the view does not move: 360 either side of centre
          // in a panel 800 wide.
          if (std::abs(rx) <= 0.45f * v.panel_size[0] && std::abs(ry) <= 0.45f * v.panel_size[1]) return v;
          return centred_on(v, l.point);
        } else if constexpr (std::is_same_v<T, look::Centre>) {
          DetailView z = v;
          z.zoom = clamp_zoom(l.zoom.value_or(v.zoom));
          return centred_on(z, l.point);
        } else if constexpr (std::is_same_v<T, look::FitRect>) {
          const float x0 = std::min(l.a[0], l.b[0]), x1 = std::max(l.a[0], l.b[0]);
          const float y0 = std::min(l.a[1], l.b[1]), y1 = std::max(l.a[1], l.b[1]);
          // Keeps a rectangle with no width or height from dividing by zero.
          constexpr float tiny = std::numeric_limits<float>::min();
          const float fit = Mapping::of(v).fit;
          DetailView z = v;
          // Dividing by `fit` makes the scale a zoom: a 400 × 200 rectangle in 800 × 600 needs
          // scale 2, which at fit 0.2 is zoom 10 before clamping.
          z.zoom = clamp_zoom(std::min(v.panel_size[0] / std::max(x1 - x0, tiny), v.panel_size[1] / std::max(y1 - y0, tiny)) /
                              fit);
          return centred_on(z, {(x0 + x1) * 0.5f, (y0 + y1) * 0.5f});
        } else {
          DetailView z = v;
          z.offset = {0.0f, 0.0f};
          z.zoom = 1.0f;
          return z;
        }
      },
      request);
}

}  // namespace view

DetailLook look_of(const state::LookAtTarget& t) {
  const Vec2 p{float(t.x), float(t.y)};
  switch (t.kind) {
    case state::LookAtTarget::Centre: return look::Centre{p, std::nullopt};
    case state::LookAtTarget::Zoomed: return look::Centre{p, t.zoom};
    case state::LookAtTarget::FitRect: return look::FitRect{p, {float(t.x1), float(t.y1)}};
    case state::LookAtTarget::Reveal: return look::Reveal{p};
    default: break;
  }
  return look::Fit{};
}

state::LookAtTarget standing_look(scene::ImageRef image, const DetailLook& l) {
  state::LookAtTarget t;
  t.image = image;
  if (const auto* r = std::get_if<look::Reveal>(&l)) {
    t.kind = state::LookAtTarget::Reveal;
    t.x = r->point[0];
    t.y = r->point[1];
  } else if (const auto* c = std::get_if<look::Centre>(&l)) {
    // An unset zoom is stored unset, so look_of gives back a Centre that keeps the current zoom.
    t.kind = state::LookAtTarget::Zoomed;
    t.x = c->point[0];
    t.y = c->point[1];
    t.zoom = c->zoom;
  } else if (const auto* f = std::get_if<look::FitRect>(&l)) {
    t.kind = state::LookAtTarget::FitRect;
    t.x = f->a[0];
    t.y = f->a[1];
    t.x1 = f->b[0];
    t.y1 = f->b[1];
  } else {
    t.kind = state::LookAtTarget::Fit;
  }
  return t;
}

state::DrawnImageView drawn_record(const DetailView& v) {
  return state::DrawnImageView{v.image,         std::uint32_t(v.image_size[0]), std::uint32_t(v.image_size[1]),
                               v.panel_size[0], v.panel_size[1],                v.offset[0],
                               v.offset[1],     v.zoom};
}

DetailView view_of(const state::DrawnImageView& r) {
  return DetailView{r.image,
                    {float(r.photo_width), float(r.photo_height)},
                    {r.panel_width, r.panel_height},
                    {r.pan_x, r.pan_y},
                    r.zoom};
}

}  // namespace vyo_explorer::image_detail
