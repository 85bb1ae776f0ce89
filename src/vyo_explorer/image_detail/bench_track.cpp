/*
 * Shows a track on one photograph as dots, outlines and a normal arrow in screen space, and turns
 * drags on them into edits of the track. Layer::build() lays out the shapes for one image, hit()
 * finds the handle under the pointer, and edit() turns a grab of that handle, with its start and
 * current pixels, into a PatchEdit. draw() joins these: it applies the grab's edit to a preview,
 * builds the layer from the preview and paints it, leaving the caller's track as it was.
 * Cluster-stage tracks are handled in pixels, track-stage ones through the camera and the patch in
 * space.
 */
#include "vyo_explorer/image_detail/bench_track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vyo_explorer::image_detail::bench_track {

namespace {

namespace cb = orvane_core::bench;
namespace geo = vyo_explorer::bench::geometry;
namespace pe = vyo_explorer::bench::patch_edit;
using orvane_core_base::geometry::Vec3;
using orvane_core_base::geometry::operator+;
using orvane_core_base::geometry::operator-;
using orvane_core_base::geometry::operator*;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

// Compared with squared screen lengths: anything shorter than about 0.00035 points has no usable
// direction and is treated as a single point.
constexpr float LAYER_TINY_SQUARED = 1.1920929e-7f;
constexpr double LAYER_TINY = 1e-12;
// Smallest cosine between sight line and patch normal at which a patch without an observation here
// is still shown; beyond 85 degrees it is nearly edge-on.
constexpr double COS_85 = 0.08715574274765817;
// Above this cosine the normal lies within 5 degrees of the sight line, where its arrow would
// shrink to almost a dot.
constexpr double COS_5 = 0.9961946980917455;

ImVec2 screen_of(const Mapping& m, const std::array<double, 2>& pixel) {
  const Vec2 s = m.to_screen({static_cast<float>(pixel[0]), static_cast<float>(pixel[1])});
  return {s[0], s[1]};
}

float layer_distance(ImVec2 a, ImVec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The foot of the perpendicular is clamped to the segment, so past an end the distance is to that
// end. With a = (0, 0), b = (10, 0) and p = (13, 4), t is 1.3, clamped to 1, and the result is 5.
// A segment of almost no length is measured as a point, which avoids dividing by zero.
float layer_segment_distance(ImVec2 p, ImVec2 a, ImVec2 b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float len2 = dx * dx + dy * dy;
  if (len2 <= LAYER_TINY_SQUARED) return layer_distance(p, a);
  const float t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0f, 1.0f);
  return layer_distance(p, ImVec2(a.x + t * dx, a.y + t * dy));
}

// Empty for a vector that is nearly zero or not finite, so callers must decide what to do without
// a direction.
std::optional<Vec3> layer_unit(const Vec3& v) {
  const double l = norm(v);
  if (!std::isfinite(l) || l < LAYER_TINY) return std::nullopt;
  return (1.0 / l) * v;
}

bool same_target(const Target& a, const Target& b) { return a.kind == b.kind && a.index == b.index; }

// A parallelogram of half size r about c, the shape's columns as its axes.
std::vector<ImVec2> parallelogram(const Mapping& m, const cb::Vec2d& c, const cb::Shape2& s, double r) {
  // The corners go round the ring, so edge k runs from corner k to corner k + 1. edge_name()
  // depends on this order.
  static constexpr std::array<std::array<double, 2>, 4> SIGNS{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
  std::vector<ImVec2> out;
  for (const auto& [sa, sb] : SIGNS) {
    // With c = (100, 50), an identity shape and r = 20, the corners are (80, 30), (120, 30), (120,
    // 70) and (80, 70), before the mapping to the screen.
    out.push_back(screen_of(m, {c[0] + sa * r * s[0][0] + sb * r * s[0][1], c[1] + sa * r * s[1][0] + sb * r * s[1][1]}));
  }
  return out;
}

Outline outline_from(const geo::ProjectedOutline& projected, const Mapping& m, Target target,
                     std::optional<ImVec2> anchor, ImU32 colour) {
  // At least one point per edge: with zero, corner(k) would give point 0 for every k. Points that
  // did not project stay in the list as empty entries, so the indices still tell corners and edges
  // apart.
  Outline o{{}, target, std::max<std::size_t>(projected.per_edge, 1), anchor, colour};
  for (const auto& p : projected.points) o.points.push_back(p ? std::optional<ImVec2>(screen_of(m, *p)) : std::nullopt);
  return o;
}

// The track's patch as observation i's placement shows it.
OrientedPatch placed_patch(const OrientedPatch& patch, const ImageView& view, const cb::Observation& o) {
  // Falls back to the track's own patch when the observation has no site or the patch cannot be
  // anchored there.
  if (const auto site = o.site()) {
    if (auto anchored = patch.anchored_at_keypoint(view.camera, view.pose, *site)) return *anchored;
  }
  return patch;
}

// Null unless the track is at the track stage and has a frame. The result points into the stage
// rather than to a copy, so it must not outlive it.
const OrientedPatch* patch_of(const EditableTrack& track) {
  const auto* stage = track.track_stage();
  return stage != nullptr && stage->frame ? &*stage->frame : nullptr;
}

// Picks the resize cursor at right angles to v. A line and its reverse need the same cursor, so
// the angle is folded into [0, 180) and cut into 45-degree sectors: a horizontal v gives the
// vertical cursor. To get a cursor along a direction, pass that direction turned by 90 degrees, as
// the shaft does.
window::Cursor across(ImVec2 v) {
  using window::Cursor;
  if (v.x * v.x + v.y * v.y <= LAYER_TINY_SQUARED) return Cursor::Move;
  double a = std::atan2(double(v.y), double(v.x)) * 180.0 / std::numbers::pi;
  a = std::fmod(a, 180.0);
  // fmod keeps the sign of its argument, so -30 is still negative here and becomes 150.
  if (a < 0.0) a += 180.0;
  if (a >= 180.0) a -= 180.0;
  if (a < 22.5 || a >= 157.5) return Cursor::ResizeVertical;
  if (a < 67.5) return Cursor::ResizeNeSw;
  if (a < 112.5) return Cursor::ResizeHorizontal;
  return Cursor::ResizeNwSe;
}

// Dashes of `on` points and gaps of `off` along the closed polygon.
void dashed_ring(ImDrawList& painter, const std::vector<ImVec2>& ring, ImU32 colour, float width, float on, float off) {
  if (ring.size() < 2) return;
  // The dash state carries over from one side to the next, so corners do not restart the pattern.
  // With dashes and gaps of 4 and a side of 6, the side holds a full dash and 2 points of gap, and
  // the next side begins with the other 2. Each step ends either a dash or a side, which needs
  // `on` and `off` not both to be zero.
  bool drawing = true;
  float left = on;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    ImVec2 a = ring[i];
    const ImVec2 b = ring[(i + 1) % ring.size()];
    float length = layer_distance(a, b);
    while (length > 0.0f) {
      const float step = std::min(left, length);
      const float t = step / length;
      const ImVec2 c(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t);
      if (drawing) painter.AddLine(a, c, colour, width);
      a = c;
      length -= step;
      left -= step;
      if (left <= 0.0f) {
        drawing = !drawing;
        left = drawing ? on : off;
      }
    }
  }
}

// A complete ring is stroked closed. One with absent points is drawn as separate open runs, so no
// line bridges a stretch that did not project.
void paint_outline(ImDrawList& painter, const Outline& o) {
  const std::size_t count = o.points.size();
  if (count == 0) return;
  const auto first_absent = std::find(o.points.begin(), o.points.end(), std::nullopt);
  if (first_absent == o.points.end()) {
    for (const auto& p : o.points) painter.PathLineTo(*p);
    painter.PathStroke(o.colour, ImDrawFlags_Closed, 2.5f);
    return;
  }
  // Starting just after a gap keeps a run that wraps past the end of the list in one piece. With 8
  // points and point 3 absent, the visit goes 4, 5, 6, 7, 0, 1, 2 and ends on 3, giving one run of
  // seven.
  const std::size_t start = static_cast<std::size_t>(first_absent - o.points.begin()) + 1;
  std::vector<ImVec2> run;
  const auto flush = [&] {
    if (run.size() >= 2) painter.AddPolyline(run.data(), static_cast<int>(run.size()), o.colour, ImDrawFlags_None, 2.5f);
    run.clear();
  };
  for (std::size_t k = 0; k < count; ++k) {
    const auto& p = o.points[(start + k) % count];
    if (p) {
      run.push_back(*p);
    } else {
      flush();
    }
  }
  flush();
}

}  // namespace

// Corners sit every n points. Empty means either that k is past the ring or that this corner did
// not project.
std::optional<ImVec2> Outline::corner(std::size_t k) const {
  const std::size_t i = k * n;
  return i < points.size() ? points[i] : std::nullopt;
}

// Includes both end corners, with the modulo closing the ring: for n = 2 and 8 points, edge 3 is
// points 6, 7 and 0. Absent points are left out, so callers must expect fewer than two.
std::vector<ImVec2> Outline::edge(std::size_t k) const {
  std::vector<ImVec2> out;
  if (points.empty()) return out;
  for (std::size_t i = k * n; i <= (k + 1) * n; ++i) {
    if (const auto& p = points[i % points.size()]) out.push_back(*p);
  }
  return out;
}

// The first number is the side's sign and the second its axis. Edge 0 joins corners (-1, -1) and
// (1, -1), where the second axis stays at -1, hence {-1, 1}.
Edge edge_name(std::size_t k) {
  static constexpr std::array<Edge, 4> NAMES{{Edge{-1, 1}, Edge{1, 0}, Edge{1, 1}, Edge{-1, 0}}};
  return NAMES[k % 4];
}

Pixel pixel_of(const Mapping& mapping, ImVec2 screen) {
  const Vec2 p = mapping.to_pixel({screen.x, screen.y});
  return {double(p[0]), double(p[1])};
}

// Builds the arrow in space and projects its four points, so it foreshortens with the patch. There
// is no arrow for a patch at infinity, a degenerate normal, an eye at the patch centre or a normal
// close to the sight line.
std::optional<NormalArrow> normal_arrow(const OrientedPatch& patch, const Target& target, const ImageView& view,
                                        ImU32 colour, const Mapping& mapping) {
  if (patch.at_infinity()) return std::nullopt;
  const Vec3 c = patch.center;
  const auto n = layer_unit(patch.normal());
  if (!n) return std::nullopt;
  const Vec3 e = view.pose.inverse_translation_origin();
  const double range = norm(c - e);
  // Written as a negated comparison so that a NaN range is rejected too.
  if (!(range >= LAYER_TINY)) return std::nullopt;
  if (std::abs(dot(c - e, *n)) / range > COS_5) return std::nullopt;
  const double length = 2.0 * patch.half_extent[0];
  const Vec3 tip = c + length * *n;
  // The barbs spread at right angles to both the arrow and the direction to the eye, which turns
  // the head's flat side to the camera. If those two are parallel the cross product vanishes, and
  // the patch's u axis serves instead.
  auto side = layer_unit(cross(*n, e - tip));
  if (!side) side = layer_unit(patch.u_axis);
  if (!side) return std::nullopt;
  // For a half extent of 0.5 the arrow is 1 long, and its barbs end 0.25 behind the tip and 0.1 to
  // either side.
  const Vec3 back = tip - (0.25 * length) * *n;
  const std::array<Vec3, 4> world{c, tip, back + (0.1 * length) * *side, back - (0.1 * length) * *side};
  std::array<ImVec2, 4> screen{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto px = view.camera.project_homogeneous(view.pose, world[i], 1.0);
    if (!px) return std::nullopt;
    screen[i] = screen_of(mapping, *px);
  }
  // The tilt gesture is settled here from the eye position and travels in the handle; edit() reads
  // it from the grab instead of working it out again.
  return NormalArrow{hit::Tip{geo::tilt_gesture(patch, e), target}, screen[0], screen[1], screen[2], screen[3], colour};
}

// Has three cases: a ghost of the patch where the image has no observation, pixel outlines at the
// cluster stage, and one projected outline at the track stage. It is empty only when there is no
// observation here and the ghost cannot be shown either; otherwise the caller may get a layer
// holding little more than dots.
std::optional<Layer> Layer::build(const EditedReconstruction& version, std::uint32_t image, const EditableTrack& track,
                                  const Mapping& mapping, bool lock) {
  Layer layer;
  const auto& observations = track.observations;
  std::vector<std::size_t> here;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    // These are indices into the whole track's observations, and handles and edits carry the same
    // numbering.
    if (observations[i].image == image) here.push_back(i);
  }
  const auto view = geo::view_of(version.base().image_table, image);
  const OrientedPatch* patch = patch_of(track);

  if (here.empty()) {
    if (!patch || !view) return std::nullopt;
    // The facing and angle tests need a sight line to a finite centre, so a patch at infinity
    // skips them and only has to project.
    if (!patch->at_infinity()) {
      if (!patch->is_front_facing(view->pose)) return std::nullopt;
      const Vec3 sight = patch->center - view->pose.inverse_translation_origin();
      const double range = norm(sight);
      if (!(range >= LAYER_TINY)) return std::nullopt;
      const auto n = layer_unit(patch->normal());
      if (!n || !(std::abs(dot(sight, *n)) / range >= COS_85)) return std::nullopt;
    }
    const auto centre_px = view->camera.project_homogeneous(view->pose, patch->center, patch->w);
    if (!centre_px) return std::nullopt;
    const ImVec2 centre = screen_of(mapping, *centre_px);
    const Target target = Target::image(image);
    layer.outlines.push_back(
        outline_from(geo::project_outline(*patch, view->camera, view->pose), mapping, target, centre, GHOST_COLOUR));
    // The centre handle comes only with an arrow, so a ghost whose arrow could not be built has
    // neither.
    if (lock) {
      layer.normal_arrow = bench_track::normal_arrow(*patch, target, *view, GHOST_COLOUR, mapping);
      if (layer.normal_arrow) layer.centre_handle = centre;
    }
    layer.outline_handles = layer.patch_handles = lock;
    return layer;
  }

  for (const std::size_t i : here) {
    if (const auto site = observations[i].site())
      layer.sightings.push_back({i, screen_of(mapping, *site), observations[i].verdict == cb::Verdict::Out});
  }
  // An observation without a site has no dot, so this can be empty even for an index in `here`.
  const auto dot_of = [&](std::size_t i) -> std::optional<ImVec2> {
    for (const auto& s : layer.sightings) {
      if (s.observation == i) return s.point;
    }
    return std::nullopt;
  };

  // Everything in this branch is measured in photograph pixels, so it comes before the check for a
  // camera view and works without one.
  if (const auto* cluster = track.cluster_stage()) {
    const double r = cluster->radius;
    for (const std::size_t i : here) {
      const auto& o = observations[i];
      if (!o.cluster) continue;
      const bool out = o.verdict == cb::Verdict::Out;
      const auto& m = *o.cluster;
      // The seed is outlined separately only once the member has a position or shape of its own.
      if (m.position || m.shape)
        layer.seed_outlines.push_back({parallelogram(mapping, m.seed_position, m.seed_shape, r),
                                       out ? SEED_OUT_COLOUR : SEED_IN_COLOUR});
      Outline outline{{}, Target::observation(i), 1, dot_of(i), out ? OUT_COLOUR : IN_COLOUR};
      for (const ImVec2& p : parallelogram(mapping, m.position ? *m.position : m.seed_position, m.current_shape(), r))
        outline.points.emplace_back(p);
      layer.outlines.push_back(std::move(outline));
    }
    // Edges and corners can be dragged without the lock here, matching edit(), which asks for the
    // lock on them only at the track stage.
    layer.outline_handles = true;
    layer.patch_handles = lock;
    return layer;
  }

  if (!view) return layer;
  // All observations in this image share one outline, placed by the first one marked In, or by the
  // first of all if none is. For verdicts Out, In, In it is the second.
  std::size_t representative = here.front();
  bool any_in = false;
  for (const std::size_t i : here) {
    if (observations[i].verdict == cb::Verdict::In) {
      if (!any_in) representative = i;
      any_in = true;
    }
  }
  if (patch) {
    // The track's own patch centre is projected before the patch is moved to the sighting, so
    // draw() can show the offset between each dot and where the track falls.
    if (const auto px = view->camera.project_homogeneous(view->pose, patch->center, patch->w))
      layer.projection = screen_of(mapping, *px);
    const OrientedPatch placed = placed_patch(*patch, *view, observations[representative]);
    const ImU32 colour = any_in ? IN_COLOUR : OUT_COLOUR;
    const Target target = Target::observation(representative);
    const auto anchor = dot_of(representative) ? dot_of(representative) : layer.projection;
    layer.outlines.push_back(
        outline_from(geo::project_outline(placed, view->camera, view->pose), mapping, target, anchor, colour));
    layer.normal_arrow = bench_track::normal_arrow(placed, target, *view, colour, mapping);
  }
  layer.outline_handles = layer.patch_handles = lock;
  return layer;
}

// Handles overlap, so the order decides: arrow tip, dots and centre, corners, edges, and last the
// shaft. Within a kind the nearest wins, and a tie goes to the earlier one.
std::optional<Hit> Layer::hit(ImVec2 p) const {
  if (patch_handles && normal_arrow &&
      !std::holds_alternative<geo::tilt_offer::Unavailable>(normal_arrow->tip_handle.gesture) &&
      layer_distance(p, normal_arrow->tip) <= HANDLE_REACH)
    return normal_arrow->tip_handle;
  std::optional<std::pair<std::size_t, float>> dot;
  for (const auto& s : sightings) {
    const float d = layer_distance(p, s.point);
    if (d <= HANDLE_REACH && (!dot || d < dot->second)) dot = {s.observation, d};
  }
  if (centre_handle) {
    const float d = layer_distance(p, *centre_handle);
    // The centre must be strictly nearer than the best dot; at equal distance the dot is taken.
    if (d <= HANDLE_REACH && !(dot && dot->second <= d)) return hit::Centre{};
  }
  if (dot) return hit::Dot{dot->first};
  if (outline_handles) {
    std::optional<std::pair<Hit, float>> best;
    for (const auto& o : outlines) {
      for (std::size_t k = 0; k < 4; ++k) {
        const auto c = o.corner(k);
        if (!c) continue;
        const float d = layer_distance(p, *c);
        if (d <= HANDLE_REACH && (!best || d < best->second)) best = {hit::Corner{o.target, k}, d};
      }
    }
    // Edges are tried only when no corner is in reach, because the two edges meeting at a corner
    // are about as close to the pointer there and could take the hit.
    if (!best) {
      for (const auto& o : outlines) {
        for (std::size_t k = 0; k < 4; ++k) {
          const auto points = o.edge(k);
          if (points.size() < 2) continue;
          float d = std::numeric_limits<float>::infinity();
          for (std::size_t i = 0; i + 1 < points.size(); ++i)
            d = std::min(d, layer_segment_distance(p, points[i], points[i + 1]));
          if (d <= LINE_REACH && (!best || d < best->second)) best = {hit::EdgeHit{o.target, edge_name(k)}, d};
        }
      }
    }
    if (best) return best->first;
  }
  if (patch_handles && normal_arrow &&
      layer_segment_distance(p, normal_arrow->base, normal_arrow->tip) <= LINE_REACH)
    return hit::Shaft{normal_arrow->tip_handle.target};
  return std::nullopt;
}

// The handle may come from an earlier layout, so its outline is looked up again by target; if it
// or a needed point is gone, the cursor is the plain move one.
window::Cursor Layer::cursor(const Hit& h) const {
  using window::Cursor;
  const auto outline_of = [&](const Target& t) -> const Outline* {
    for (const auto& o : outlines) {
      if (same_target(o.target, t)) return &o;
    }
    return nullptr;
  };
  return std::visit(
      [&](const auto& x) -> Cursor {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, hit::Dot> || std::is_same_v<T, hit::Centre>) {
          return Cursor::Move;
        } else if constexpr (std::is_same_v<T, hit::Tip>) {
          if (std::holds_alternative<geo::tilt_offer::Facing>(x.gesture)) return Cursor::AllScroll;
          if (!normal_arrow) return Cursor::Move;
          return across(ImVec2(normal_arrow->tip.x - normal_arrow->base.x, normal_arrow->tip.y - normal_arrow->base.y));
        } else if constexpr (std::is_same_v<T, hit::Shaft>) {
          if (!normal_arrow || !outline_of(x.target)) return Cursor::Move;
          const ImVec2 d(normal_arrow->tip.x - normal_arrow->base.x, normal_arrow->tip.y - normal_arrow->base.y);
          // The arrow's direction is turned by 90 degrees so that across() yields a cursor along
          // the shaft, the way this drag moves the patch.
          return across(ImVec2(-d.y, d.x));
        } else if constexpr (std::is_same_v<T, hit::EdgeHit>) {
          const Outline* o = outline_of(x.target);
          if (!o) return Cursor::Move;
          for (std::size_t k = 0; k < 4; ++k) {
            const Edge e = edge_name(k);
            if (e.axis != x.edge.axis || e.sign != x.edge.sign) continue;
            const auto points = o->edge(k);
            if (points.size() < 2) return Cursor::Move;
            // A curved edge is judged by the chord between its first and last projected points.
            return across(ImVec2(points.back().x - points.front().x, points.back().y - points.front().y));
          }
          return Cursor::Move;
        } else {
          const Outline* o = outline_of(x.target);
          if (!o) return Cursor::Move;
          const auto c = o->corner(x.corner);
          if (!c || !o->anchor) return Cursor::Move;
          // A corner drag turns the outline about its anchor, so the cursor lies across the line
          // from anchor to corner.
          return across(ImVec2(c->x - o->anchor->x, c->y - o->anchor->y));
        }
      },
      h);
}

// Every sighting gets the same box, drawn round all outlines together and widened by 4 points;
// seed outlines do not count. With no outline the box is just the dot's surroundings: a dot at
// (50, 50) gives (46, 46) to (54, 54).
std::vector<Mark> Layer::marks() const {
  std::optional<std::pair<ImVec2, ImVec2>> box;
  for (const auto& o : outlines) {
    for (const auto& p : o.points) {
      if (!p) continue;
      if (!box) {
        box = {*p, *p};
      } else {
        box->first = ImVec2(std::min(box->first.x, p->x), std::min(box->first.y, p->y));
        box->second = ImVec2(std::max(box->second.x, p->x), std::max(box->second.y, p->y));
      }
    }
  }
  std::vector<Mark> out;
  for (const auto& s : sightings) {
    const auto [lo, hi] = box ? *box : std::pair{s.point, s.point};
    out.push_back({ImVec2(lo.x - 4.0f, lo.y - 4.0f), ImVec2(hi.x + 4.0f, hi.y + 4.0f), s.observation, s.point});
  }
  return out;
}

// The boxes coincide when there is an outline, so a click anywhere inside picks the observation
// whose dot is nearest.
std::optional<std::size_t> Layer::pick(ImVec2 p) const {
  std::optional<std::pair<std::size_t, float>> best;
  for (const auto& m : marks()) {
    if (p.x < m.min.x || p.y < m.min.y || p.x > m.max.x || p.y > m.max.y) continue;
    const float d = layer_distance(p, m.dot);
    if (!best || d < best->second) best = {m.observation, d};
  }
  return best ? std::optional(best->first) : std::nullopt;
}

// The edit covers the whole drag from grab.start to grab.current, not the last step, so it has to
// be applied to the track as it was at the press. Applying it to an already previewed track would
// count the movement twice.
std::optional<PatchEdit> Layer::edit(const EditedReconstruction& version, const EditableTrack& track, const Grab& grab,
                                     bool lock) {
  if (grab.cancelled) return std::nullopt;
  const bool at_track = track.stage_kind() == cb::StageKind::Track;
  const auto& observations = track.observations;

  // The view, the patch as the grabbed outline shows it, and both rays.
  struct Placement {
    ImageView view;
    OrientedPatch patch;
    geo::Ray start, current;
  };
  const auto placement = [&](const Target& target) -> std::optional<Placement> {
    const auto view = geo::view_of(version.base().image_table, grab.image);
    const OrientedPatch* patch = patch_of(track);
    if (!view || !at_track || !patch) return std::nullopt;
    OrientedPatch placed = *patch;
    if (target.kind == Target::Kind::Observation) {
      // The grab holds an index from when it began; if the track now has fewer observations there
      // is no edit.
      if (target.index >= observations.size()) return std::nullopt;
      placed = placed_patch(*patch, *view, observations[target.index]);
    }
    const auto start = geo::pixel_ray(view->camera, view->pose, grab.start);
    const auto current = geo::pixel_ray(view->camera, view->pose, grab.current);
    if (!start || !current) return std::nullopt;
    return Placement{*view, placed, *start, *current};
  };

  return std::visit(
      [&](const auto& h) -> std::optional<PatchEdit> {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, hit::Dot>) {
          // With the lock a dot at the track stage carries the patch along; otherwise only this
          // observation's sighting moves.
          if (at_track && lock) return pe::TranslateToPixel{grab.current, Target::observation(h.observation)};
          return pe::Sight{h.observation, grab.current};
        } else if constexpr (std::is_same_v<T, hit::Centre>) {
          if (!at_track || !lock) return std::nullopt;
          return pe::TranslateToPixel{grab.current, Target::image(grab.image)};
        } else if constexpr (std::is_same_v<T, hit::EdgeHit>) {
          if (at_track && !lock) return std::nullopt;
          return pe::ResizeToPixel{h.edge, grab.current, h.target};
        } else if constexpr (std::is_same_v<T, hit::Shaft>) {
          if (!lock) return std::nullopt;
          const auto p = placement(h.target);
          if (!p) return std::nullopt;
          const auto a = geo::normal_line_point(p->patch, p->start.origin, p->start.direction);
          const auto b = geo::normal_line_point(p->patch, p->current.origin, p->current.direction);
          const auto n = layer_unit(p->patch.normal());
          if (!a || !b || !n) return std::nullopt;
          // Both rays are reduced to points on the normal's line and only their difference counts,
          // so the patch does not jump to the pointer wherever the shaft was gripped. Points 0.2
          // and 0.5 along the normal give a shift of 0.3.
          return pe::Translate{{0.0, 0.0, dot(*b - *a, *n)}};
        } else if constexpr (std::is_same_v<T, hit::Tip>) {
          if (!lock) return std::nullopt;
          const auto p = placement(h.target);
          if (!p) return std::nullopt;
          // Stays empty for a Facing gesture, which tilts without a fixed direction; a Toward
          // gesture supplies one. The same value must go to all three tilt calls below so that
          // start and end are measured alike.
          std::optional<Vec3> axis;
          if (const auto* toward = std::get_if<geo::tilt_offer::Toward>(&h.gesture)) {
            axis = toward->direction;
          } else if (!std::holds_alternative<geo::tilt_offer::Facing>(h.gesture)) {
            return std::nullopt;
          }
          const auto from = geo::tilt_point(p->patch, axis, p->start.origin, p->start.direction);
          const auto to = geo::tilt_point(p->patch, axis, p->current.origin, p->current.direction);
          if (!from || !to) return std::nullopt;
          const auto normal = geo::tilt_normal(p->patch, axis, *from, *to);
          if (!normal) return std::nullopt;
          return pe::Tilt{*normal};
        } else {
          // The remaining handle is a corner. At the track stage it spins the patch in space; at
          // the cluster stage it turns one member's shape in the pixel plane about its site, so a
          // member without a site cannot be turned.
          if (at_track) {
            if (!lock) return std::nullopt;
            const auto p = placement(h.target);
            if (!p) return std::nullopt;
            const auto angle = geo::turn_between(p->patch, p->view.camera, p->view.pose, grab.start, grab.current);
            if (!angle) return std::nullopt;
            return pe::Spin{*angle};
          }
          if (h.target.kind != Target::Kind::Observation || h.target.index >= observations.size()) return std::nullopt;
          const auto site = observations[h.target.index].site();
          if (!site) return std::nullopt;
          const auto angle = geo::pixel_turn_between(*site, grab.start, grab.current);
          if (!angle) return std::nullopt;
          return pe::SpinShape{h.target.index, *angle};
        }
      },
      grab.hit);
}

DrawResult draw(ImDrawList& painter, const DrawInputs& in) {
  DrawResult result;
  if (!in.version || !in.track) return result;
  std::optional<EditableTrack> previewed;
  if (in.grab && in.grab->image == in.image && !in.grab->cancelled) {
    if (const auto gesture = Layer::edit(*in.version, *in.track, *in.grab, in.lock)) {
      // If the edit cannot be applied, the track is drawn unchanged.
      if (auto applied = geo::apply(*in.track, *in.version, *gesture)) previewed = std::move(applied->first);
    }
  }
  const auto layer = Layer::build(*in.version, in.image, previewed ? *previewed : *in.track, in.mapping, in.lock);
  if (!layer) return result;
  result.drawn = true;
  // Later shapes cover earlier ones, so dashed seeds go first and dots are painted after the
  // outlines they sit on.
  for (const auto& seed : layer->seed_outlines) dashed_ring(painter, seed.points, seed.colour, 1.5f, 4.0f, 4.0f);
  for (const auto& o : layer->outlines) paint_outline(painter, o);
  if (const auto& a = layer->normal_arrow) {
    painter.AddLine(a->base, a->tip, a->colour, 1.5f);
    const ImVec2 head[3] = {a->barb1, a->tip, a->barb2};
    painter.AddPolyline(head, 3, a->colour, ImDrawFlags_None, 1.5f);
  }
  if (layer->centre_handle) painter.AddCircle(*layer->centre_handle, 4.0f, GHOST_COLOUR, 0, 1.5f);
  for (const auto& s : layer->sightings) {
    const ImU32 colour = s.out ? OUT_COLOUR : IN_COLOUR;
    painter.AddCircleFilled(s.point, DOT_RADIUS, colour);
    if (layer->projection) {
      painter.AddLine(s.point, *layer->projection, colour, 1.5f);
      painter.AddCircle(*layer->projection, 3.0f, colour, 0, 1.5f);
    }
  }
  if (in.active) {
    result.cursor = layer->cursor(*in.active);
    // While a dot or the centre is held, the closed hand replaces the hover cursor; other handles
    // keep their direction cursor during the drag.
    if (in.grab && !in.grab->cancelled &&
        (std::holds_alternative<hit::Dot>(in.grab->hit) || std::holds_alternative<hit::Centre>(in.grab->hit)))
      result.cursor = window::Cursor::Grabbing;
  }
  // The click is tested against the layer just painted, preview included, so it matches what is on
  // screen.
  if (in.click) result.picked = layer->pick(*in.click);
  return result;
}

}  // namespace vyo_explorer::image_detail::bench_track
