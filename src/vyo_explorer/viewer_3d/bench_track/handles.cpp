/*
 * Turns the bench figure into screen positions, finds the handle under the pointer, picks a cursor
 * for it and turns a drag into a patch edit. Handles::project fills the positions and leaves a
 * point empty when the camera gives none, so hit, covers and cursor check for presence before they
 * read one. hit returns a variant that cursor and Drag::edit later take apart by type. Drag::edit
 * uses no screen positions: it works from two 3D points and the patch. hit and cursor share the
 * SIDES table, so a side means the same corner pair in both.
 */
#include "vyo_explorer/viewer_3d/bench_track/handles.hpp"

#include <cmath>
#include <numbers>

namespace vyo_explorer::viewer_3d::bench_track {

namespace {

namespace pe = vyo_explorer::bench::patch_edit;
namespace geo = vyo_explorer::bench::geometry;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::operator+;
using orvane_core_base::geometry::operator-;
using orvane_core_base::geometry::operator*;

// Compared with squared lengths, so a length up to about 0.000345 points counts as zero.
constexpr float TINY_SQUARED = 1.1920929e-7f;

// Sides as (first corner, second corner, edge), in the order the hit test tries them.
struct Side {
  // Indices into Handles::corners.
  std::size_t a, b;
  Edge edge;
};
// Edge is written as sign, then axis. Corners 1 and 2 share s = +1, so they bound "+u"; corners 0
// and 1 share t = −1, so they bound "-v". On equal distance the earlier entry wins in hit.
constexpr std::array<Side, 4> SIDES{{{1, 2, Edge{1, 0}}, {3, 0, Edge{-1, 0}}, {2, 3, Edge{1, 1}}, {0, 1, Edge{-1, 1}}}};

float distance(ImVec2 a, ImVec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// From p to the segment a–b, the foot clamped to the segment.
float segment_distance(ImVec2 p, ImVec2 a, ImVec2 b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  // For p (95, 107.5) and the segment (100, 200)–(100, 100), t is 9250 / 10000 = 0.925, the foot
  // (100, 107.5) and the distance 5.
  const float len2 = dx * dx + dy * dy;
  // A segment with no length would divide by zero below; its start point stands for the whole of
  // it.
  if (len2 <= TINY_SQUARED) return distance(p, a);
  const float t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0f, 1.0f);
  return distance(p, ImVec2(a.x + t * dx, a.y + t * dy));
}

// Drops the fourth component, which project has to pass on separately as the weight.
Vec3 xyz(const Vec4f& v) { return {double(v[0]), double(v[1]), double(v[2])}; }

// Handles::project hides this name inside the class, which is why the calls there are qualified
// with bench_track::.
std::optional<ImVec2> project(const camera::ViewportCamera& camera, const Vec4f& p, const camera::ScreenRect& rect) {
  return camera.project_homogeneous(xyz(p), double(p[3]), rect);
}

// Stands in for the centre in cursor when the centre itself does not project; missing corners are
// left out of the mean.
std::optional<ImVec2> mean_of_corners(const Handles& h) {
  ImVec2 sum(0.0f, 0.0f);
  int n = 0;
  for (const auto& c : h.corners) {
    if (!c) continue;
    sum.x += c->x;
    sum.y += c->y;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return ImVec2(sum.x / float(n), sum.y / float(n));
}

// Across the screen direction e: the resize cursor whose arrows stand perpendicular to it.
window::Cursor across(ImVec2 e) {
  // A vector without length has no direction to stand across.
  if (e.x * e.x + e.y * e.y <= TINY_SQUARED) return window::Cursor::Move;
  // Screen y grows downward, so (−50, −50), up and to the left, gives −135°, which the folding
  // below turns into 45° and so into ResizeNeSw.
  double a = std::atan2(double(e.y), double(e.x)) * 180.0 / std::numbers::pi;
  // Opposite directions need the same cursor, so the angle is folded into 0 to 180.
  a = std::fmod(a, 180.0);
  if (a < 0.0) a += 180.0;
  // A tiny negative angle plus 180 can round to exactly 180, which belongs with 0.
  if (a >= 180.0) a -= 180.0;
  if (a < 22.5 || a >= 157.5) return window::Cursor::ResizeVertical;
  if (a < 67.5) return window::Cursor::ResizeNeSw;
  if (a < 112.5) return window::Cursor::ResizeHorizontal;
  return window::Cursor::ResizeNwSe;
}

bool facing(const TiltOffer& g) { return std::holds_alternative<geo::tilt_offer::Facing>(g); }

}  // namespace

// Axis 0 is u and other values read as v; a sign of zero would read as minus.
std::string_view edge_code(const Edge& edge) {
  if (edge.axis == 0) return edge.sign > 0 ? "+u" : "-u";
  return edge.sign > 0 ? "+v" : "-v";
}

Handles Handles::project(const Figure& figure, const camera::ViewportCamera& camera, const camera::ScreenRect& rect,
                         const TiltOffer& tilt_gesture) {
  Handles h;
  h.tilt_gesture = tilt_gesture;
  // Corner k is the start of square segment k, which keeps the figure's corner order that SIDES
  // and covers rely on.
  for (std::size_t k = 0; k < 4; ++k) h.corners[k] = bench_track::project(camera, figure.square[k].a, rect);
  h.centre = bench_track::project(camera, figure.centre, rect);
  for (const Mark& m : figure.marks) {
    // Marks that do not project are skipped, so a position in this list says nothing about the
    // observation; its number is stored alongside.
    if (const auto at = bench_track::project(camera, m.spoke.b, rect)) h.marks.emplace_back(m.observation, *at);
  }
  if (figure.arrow) {
    const auto start = bench_track::project(camera, (*figure.arrow)[0].a, rect);
    const auto tip = bench_track::project(camera, (*figure.arrow)[0].b, rect);
    // The arrow is kept with both ends or not at all, so hit and cursor can read the pair without
    // further checks.
    if (start && tip) h.arrow = std::pair(*start, *tip);
  }
  return h;
}

// The order of the groups decides before distance does: a tip 7 points away beats a shaft right
// under the pointer. Distances are compared within a group only.
std::optional<HandleHit> Handles::hit(float x, float y) const {
  const ImVec2 p(x, y);
  // 1. The tip, when it can tilt.
  if (!std::holds_alternative<geo::tilt_offer::Unavailable>(tilt_gesture) && arrow &&
      distance(p, arrow->second) <= HANDLE_REACH)
    return handle_hit::Tip{tilt_gesture};
  // 2. The nearest corner; the lower index on a tie.
  std::optional<std::size_t> corner;
  float best = HANDLE_REACH;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!corners[k]) continue;
    const float d = distance(p, *corners[k]);
    // The first candidate is accepted through !corner, because d < best alone would refuse one at
    // exactly 9 points. After that the strict comparison keeps the lower index on a tie.
    if (d <= HANDLE_REACH && (!corner || d < best)) {
      corner = k;
      best = d;
    }
  }
  if (corner) return handle_hit::Corner{*corner};
  // 3. The centre.
  if (centre && distance(p, *centre) <= HANDLE_REACH) return handle_hit::Centre{};
  // 4. The nearest mark; the first on a tie.
  std::optional<std::size_t> mark;
  best = HANDLE_REACH;
  for (const auto& [observation, at] : marks) {
    const float d = distance(p, at);
    if (d <= HANDLE_REACH && (!mark || d < best)) {
      mark = observation;
      best = d;
    }
  }
  if (mark) return handle_hit::Mark{*mark};
  // 5. The nearest side.
  std::optional<Edge> edge;
  // Lines have a shorter reach than the round handles, so the limit starts again from LINE_REACH.
  best = LINE_REACH;
  for (const Side& s : SIDES) {
    // A side with an end that does not project cannot be measured and is no handle.
    if (!corners[s.a] || !corners[s.b]) continue;
    const float d = segment_distance(p, *corners[s.a], *corners[s.b]);
    if (d <= LINE_REACH && (!edge || d < best)) {
      edge = s.edge;
      best = d;
    }
  }
  if (edge) return handle_hit::EdgeHit{*edge};
  // 6. The shaft.
  if (arrow && segment_distance(p, arrow->first, arrow->second) <= LINE_REACH) return handle_hit::Shaft{};
  return std::nullopt;
}

bool Handles::covers(float x, float y) const {
  // Handles reach beyond the square's outline, so they are tried before the area.
  if (hit(x, y)) return true;
  for (const auto& c : corners)
    if (!c) return false;
  const ImVec2 p(x, y);
  // Twice the signed area of a, b, q; the sign tells on which side of the line a–b the point q
  // lies.
  auto edge_fn = [](ImVec2 a, ImVec2 b, ImVec2 q) { return (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x); };
  // The square is split along the diagonal 0–2. In a square from (100, 100) to (200, 200), the
  // point (130, 175) gives 7500, 7000, −4500 in the first triangle and 4500, 2500, 3000 in the
  // second, so it is inside.
  for (const auto& [i, j, k] : {std::array<std::size_t, 3>{0, 1, 2}, std::array<std::size_t, 3>{0, 2, 3}}) {
    const ImVec2 a = *corners[i], b = *corners[j], c = *corners[k];
    // With the corners all on y = 100, a pointer at (500, 100) would give three zeros and count as
    // inside; flat triangles are skipped to prevent that.
    if (std::abs(edge_fn(a, b, c)) < 0.001f) continue;
    const float e0 = edge_fn(a, b, p), e1 = edge_fn(b, c, p), e2 = edge_fn(c, a, p);
    // Both signs are accepted because the projected corners may run either way round.
    if ((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0)) return true;
  }
  return false;
}

// The hit is passed in on its own, so the point it names may be absent from these handles; Move is
// the answer then.
window::Cursor Handles::cursor(const HandleHit& hit) const {
  using window::Cursor;
  auto from_centre = [&](ImVec2 to) -> std::optional<ImVec2> {
    std::optional<ImVec2> from = centre ? centre : mean_of_corners(*this);
    if (!from) return std::nullopt;
    return ImVec2(to.x - from->x, to.y - from->y);
  };
  return std::visit(
      [&](const auto& h) -> Cursor {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, handle_hit::Centre>) {
          return Cursor::Move;
        } else if constexpr (std::is_same_v<T, handle_hit::Mark>) {
          return Cursor::PointingHand;
        } else if constexpr (std::is_same_v<T, handle_hit::Tip>) {
          if (facing(h.gesture)) return Cursor::AllScroll;
          if (!arrow) return Cursor::Move;
          const auto e = from_centre(arrow->second);
          return e ? across(*e) : Cursor::Move;
        } else if constexpr (std::is_same_v<T, handle_hit::EdgeHit>) {
          for (const Side& s : SIDES) {
            if (s.edge.axis != h.edge.axis || s.edge.sign != h.edge.sign) continue;
            if (!corners[s.a] || !corners[s.b]) return Cursor::Move;
            // The side's own direction goes in, because a side is dragged across itself.
            return across(ImVec2(corners[s.b]->x - corners[s.a]->x, corners[s.b]->y - corners[s.a]->y));
          }
          return Cursor::Move;
        } else if constexpr (std::is_same_v<T, handle_hit::Corner>) {
          if (h.index >= 4 || !corners[h.index]) return Cursor::Move;
          // A corner drag spins the patch, so the corner moves across the line from the centre.
          const auto e = from_centre(*corners[h.index]);
          return e ? across(*e) : Cursor::Move;
        } else {
          if (!arrow) return Cursor::Move;
          const ImVec2 d(arrow->second.x - arrow->first.x, arrow->second.y - arrow->first.y);
          // The shaft is dragged along itself, so its direction is turned a quarter before across
          // turns it back: (0, −130) becomes (130, 0), which gives ResizeVertical.
          return across(ImVec2(-d.y, d.x));
        }
      },
      hit);
}

// The edit is the whole change since start_point, not a step since the last call; applying
// successive results to an already moved patch would count the shift repeatedly.
std::optional<vyo_explorer::bench::PatchEdit> Drag::edit(const orvane_core::bench::OrientedPatch& patch) const {
  if (cancelled) return std::nullopt;
  const Vec3 g = start_point, p = current_point;
  const Vec3 c = patch.center, u = patch.u_axis, v = patch.v_axis, n = patch.normal();
  const double hu = patch.half_extent[0];
  return std::visit(
      [&](const auto& h) -> std::optional<vyo_explorer::bench::PatchEdit> {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, handle_hit::Centre>) {
          // Movement along the normal is dropped here, and the shaft below keeps nothing else.
          return pe::Translate{{dot(p - g, u), dot(p - g, v), 0.0}};
        } else if constexpr (std::is_same_v<T, handle_hit::Shaft>) {
          return pe::Translate{{0.0, 0.0, dot(p - g, n)}};
        } else if constexpr (std::is_same_v<T, handle_hit::EdgeHit>) {
          const Vec3 axis = (h.edge.sign < 0 ? -1.0 : 1.0) * (h.edge.axis == 0 ? u : v);
          // The opposite edge stays at −hu along the axis, so the new full length runs from there
          // to p and half of it is the new half extent. The start point plays no part, and hu
          // serves u and v sides alike.
          return pe::Resize{(dot(p - c, axis) + hu) / 2.0, h.edge};
        } else if constexpr (std::is_same_v<T, handle_hit::Corner>) {
          const auto angle = geo::turn_about(c, n, g, p);
          if (!angle) return std::nullopt;
          return pe::Spin{*angle};
        } else if constexpr (std::is_same_v<T, handle_hit::Tip>) {
          // Stays empty for a Facing gesture, where the tilt is bound to no axis.
          std::optional<Vec3> axis;
          if (const auto* toward = std::get_if<geo::tilt_offer::Toward>(&h.gesture)) axis = toward->direction;
          const auto normal = geo::tilt_normal(patch, axis, g, p);
          if (!normal) return std::nullopt;
          return pe::Tilt{*normal};
        } else {
          return std::nullopt;
        }
      },
      hit);
}

}  // namespace vyo_explorer::viewer_3d::bench_track
