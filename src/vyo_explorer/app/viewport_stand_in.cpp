/*
 * Runs one frame of the 3D body: stores its size and rectangle in the viewport, turns the pointer
 * into hover and click pixels, passes drag and wheel to the camera, steps the camera animation,
 * then draws the welcome text or the renderer's image. Input comes before the step, so a drag or
 * wheel stops the animation before it can advance in that frame. The returned flag is the step's
 * own request for a repaint.
 */
#include "vyo_explorer/app/viewport_stand_in.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "vyo_explorer/scene_renderer/scene_renderer.hpp"  // GL types
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::app {

namespace {

void welcome(const dock::Rect& body) {
  const char* lines[] = {"VyO Explorer", "No reconstruction loaded.", "Use File > Open to load a .zuvo file,",
                         "or File > Load Demo Data to see sample data."};
  float y = body.min[1] + 100.0f;
  for (const char* line : lines) {
    const float w = ImGui::CalcTextSize(line).x;
    // Held at 0 so that a line wider than the body starts at its left edge, not to the left of it.
    ImGui::SetCursorScreenPos(ImVec2(body.min[0] + std::max(0.0f, (body.max[0] - body.min[0] - w) / 2.0f), y));
    ImGui::TextUnformatted(line);
    y += ImGui::GetTextLineHeightWithSpacing();
  }
}

}  // namespace

bool show_viewport(Viewport& viewport, state::AppState& state, scene_renderer::SceneRenderer& renderer,
                   const dock::Rect& body, const FrameInput& input) {
  const float ppp = input.pixels_per_point > 0.0f ? input.pixels_per_point : 1.0f;
  // An inverted rectangle counts as empty; a negative extent must not reach the unsigned casts
  // below.
  const float w_pt = std::max(0.0f, body.max[0] - body.min[0]);
  const float h_pt = std::max(0.0f, body.max[1] - body.min[1]);
  viewport.size_px = {static_cast<std::uint32_t>(std::lround(w_pt * ppp)),
                      static_cast<std::uint32_t>(std::lround(h_pt * ppp))};
  viewport.rect = {ImVec2(body.min[0], body.min[1]), ImVec2(body.max[0], body.max[1])};
  viewport.pixels_per_point = ppp;

  const bool inside = input.pointer_valid && input.pointer.x >= body.min[0] && input.pointer.x < body.max[0] &&
                      input.pointer.y >= body.min[1] && input.pointer.y < body.max[1];
  // A zero extent has no pixel to name, and its clamp range below would run from 0 to -1.
  if (inside && viewport.size_px[0] > 0 && viewport.size_px[1] > 0) {
    const auto px = [&](float v, float origin, std::uint32_t extent) {
      // Floor picks the pixel that holds the pointer: at 2 pixels per point an offset of 10.3
      // gives 20. The clamp covers a size that was rounded down: a body 100.4 wide at scale 1 has
      // 100 pixels, so offset 100.2 becomes 99.
      const long p = std::lround(std::floor((v - origin) * ppp));
      return static_cast<std::uint32_t>(std::clamp<long>(p, 0, long(extent) - 1));
    };
    const Pixel at{px(input.pointer.x, body.min[0], viewport.size_px[0]),
                   px(input.pointer.y, body.min[1], viewport.size_px[1])};
    viewport.hover_request = at;
    if (input.clicked) {
      // Unlike the hover, a click is not cleared here when the pointer leaves; it stands until the
      // code that uses it resets it.
      viewport.click_request = at;
      viewport.click_alt = input.alt;
      viewport.click_double = input.double_clicked;
    }
    if (input.drag.x != 0.0f || input.drag.y != 0.0f) {
      viewport.animation.stop();
      viewport.camera.orbit(input.drag.x, input.drag.y);
    }
    if (input.wheel != 0.0f) {
      viewport.animation.stop();
      viewport.camera.zoom(input.wheel);
    }
  } else {
    viewport.hover_request.reset();
  }

  const auto step = viewer_3d::step_animation(viewport.animation, viewport.camera, viewport.camera_view, input.time);

  if (state.nodes.empty()) {
    welcome(body);
    return step.repaint;
  }
  if (const GLuint view = renderer.edl_output_gui_view(); view != 0 && renderer.width() > 0) {
    // GL rows run bottom-up.
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(view)),
                                         ImVec2(body.min[0], body.min[1]), ImVec2(body.max[0], body.max[1]),
                                         ImVec2(0.0f, 1.0f), ImVec2(1.0f, 0.0f));
  }
  return step.repaint;
}

}  // namespace vyo_explorer::app
