// The viewport's side of dragging the focused bench track's handles: when a drag starts, how the
// pointer becomes a point in the node's coordinates, Escape, the one outcome on release, and the
// figure rebuilt each frame with the drag's preview applied.

#include <imgui.h>

#include "vyo_explorer/bench/geometry.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

namespace vyo_explorer::viewer_3d {

namespace {

namespace geo = vyo_explorer::bench::geometry;

bool in_rect(const ScreenRect& r, ImVec2 p) {
  return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y;
}

bool escape_pressed() {
  const int key = ImGui::GetKeyIndex(ImGuiKey_Escape);
  return key >= 0 && ImGui::IsKeyPressed(key, false);
}

}  // namespace

std::optional<bench_track::Vec3> Viewer3D::bench_ray_point(const ScreenRect& rect,
                                                           const orvane_core::bench::OrientedPatch& patch,
                                                           const bench_track::Se3Transform& inverse_display,
                                                           const bench_track::HandleHit& hit, ImVec2 pointer) const {
  return bench_track::ray_point(camera, rect, patch, inverse_display, hit, pointer);
}

bool Viewer3D::handle_bench_drag(const ShowInputs& in, const ScreenRect& body) {
  const BenchContext* ctx = in.bench;
  bool ended = false;
  auto end_drag = [&] {
    if (bench_drag) ended = true;
    bench_drag.reset();
  };
  // 1-3. Nothing to drag.
  if (ctx == nullptr || ctx->view_only) {
    end_drag();
    return ended;
  }
  if (bench_drag && bench_drag->recon != ctx->recon) end_drag();
  const orvane_core::bench::OrientedPatch* patch = ctx->patch();
  const auto inverse = ctx->display_transform.inverse();
  if (patch == nullptr || !bench_figure || !inverse) {
    end_drag();
    return ended;
  }
  // 4. What the view direction leaves grabbable, and where the handles are.
  const bench_track::Vec3 eye_local = inverse->apply_to_point(camera.camera.position);
  const bench_track::Viewing view = bench_track::viewing(*patch, eye_local);
  const bench_track::Handles handles =
      bench_track::Handles::project(*bench_figure, camera, body, geo::tilt_gesture(*patch, eye_local));
  // 5. A handle that turned unavailable under the drag.
  if (bench_drag && !bench_track::available(bench_drag->hit, view)) end_drag();

  // 6. The pointer.
  const ImGuiIO& io = ImGui::GetIO();
  const bool known = ImGui::IsMousePosValid();
  const ImVec2 at = io.MousePos;
  const bool pressed = io.MouseClicked[0], down = io.MouseDown[0];
  // 7. A press on an available handle with no modifier starts a drag.
  if (!bench_drag && !modifiers_from_io(io).any() && pressed && known && in_rect(body, at)) {
    if (const auto hit = handles.hit(at.x, at.y); hit && bench_track::available(*hit, view)) {
      if (const auto point = bench_ray_point(body, *patch, *inverse, *hit, at)) {
        animation.stop();
        bench_drag = bench_track::Drag{*hit, *point, *point, at, ctx->recon, false, false};
      }
    }
  }
  if (bench_drag) {
    bench_track::Drag& drag = *bench_drag;
    // 8. Follow the pointer; a ray that misses keeps the last point.
    if (known) {
      if (const auto point = bench_ray_point(body, *patch, *inverse, drag.hit, at)) drag.current_point = *point;
      if (at.x != drag.start_pointer.x || at.y != drag.start_pointer.y) drag.moved = true;
    }
    if (escape_pressed()) drag.cancelled = true;
    if (down) {
      // 9. Moving the patch grabs it.
      const bool grabbing = std::holds_alternative<bench_track::handle_hit::Centre>(drag.hit) && !drag.cancelled;
      cursor = grabbing ? window::Cursor::Grabbing : handles.cursor(drag.hit);
      return true;
    }
    // 10. Released: at most one outcome.
    std::optional<BenchOutcome> outcome;
    if (drag.moved) {
      if (auto edit = drag.edit(*patch)) outcome = std::move(*edit);
    } else if (const auto* mark = std::get_if<bench_track::handle_hit::Mark>(&drag.hit); mark && !drag.cancelled) {
      outcome = MarkClick{mark->observation};
    }
    bench_outcome = std::move(outcome);
    bench_drag.reset();
    return true;
  }
  // 11. Hovering a handle shows what dragging it would do.
  if (known && in_rect(body, at) && !(hud_rect && in_rect(*hud_rect, at))) {
    if (const auto hit = handles.hit(at.x, at.y); hit && bench_track::available(*hit, view)) {
      cursor = handles.cursor(*hit);
      return true;
    }
  }
  return ended;
}

void Viewer3D::build_bench_figure(const ShowInputs& in) {
  bench_figure.reset();
  const BenchContext* ctx = in.bench;
  if (ctx == nullptr || !ctx->track) return;
  const orvane_core::bench::EditableTrack* track = ctx->track.get();
  std::optional<orvane_core::bench::EditableTrack> previewed;
  if (bench_drag && bench_drag->recon == ctx->recon && ctx->version != nullptr) {
    if (const auto* patch = ctx->patch()) {
      if (const auto edit = bench_drag->edit(*patch)) {
        if (auto applied = geo::apply(*track, *ctx->version, *edit)) {
          previewed = std::move(applied->first);
          track = &*previewed;
        }
      }
    }
  }
  bench_track::FigureInput input;
  input.selected_observation = ctx->selected_observation;
  input.track = track;
  input.reconstruction = ctx->version;
  input.transform = ctx->display_transform;
  bench_figure = bench_track::figure(input, camera.camera.position);
}

}  // namespace vyo_explorer::viewer_3d
