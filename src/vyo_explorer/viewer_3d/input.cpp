// The viewport's input bindings: which camera operation runs, with which amounts, for each drag,
// wheel, gesture and key.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vyo_explorer/dock/pointer.hpp"
#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewport_camera/vector_math.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

namespace vyo_explorer::viewer_3d {

namespace {

constexpr std::string_view input_log_target = "vyo_explorer::viewer_3d::input";

// Hit test through the dock's helper rather than a plain comparison of coordinates; handle_input
// uses it both for the viewport body and for the display controls.
bool pointer_over(const ScreenRect& r) {
  return dock::pointer_in_rect(ImGui::GetCurrentContext(), dock::Rect{{r.min.x, r.min.y}, {r.max.x, r.max.y}});
}

// Reads the held state, for movement that goes on while a key is down. key_pressed below passes
// false for repeat, so a held key fires once.
bool key_down(const ImGuiIO& io, int key) { return io.KeysDown[key]; }
bool key_pressed(int key) { return ImGui::IsKeyPressed(key, false); }

}  // namespace

// Wraps ImGui's wheel counters as notches. line_units selects the coarse branch of handle_wheel,
// where one notch up (delta.y = 1) dollies by 1 - 0.075 = 0.925.
ScrollInput scroll_from_io(const ImGuiIO& io) {
  ScrollInput s;
  s.delta = ImVec2(io.MouseWheelH, io.MouseWheel);
  s.line_units = true;
  s.modifiers = modifiers_from_io(io);
  return s;
}

Modifiers modifiers_from_io(const ImGuiIO& io) {
  Modifiers m;
  m.alt = io.KeyAlt;
  m.ctrl = io.KeyCtrl;
  m.shift = io.KeyShift;
  m.command = io.KeyCtrl;
  // The Super key counts just under ImGui's macOS behaviour, so elsewhere it leaves the modifiers
  // unchanged.
  m.mac_cmd = io.KeySuper && io.ConfigMacOSXBehaviors;
  return m;
}

// Gathers the camera state with the current viewport size and lock for the camera-view functions.
// Call it right before use, since size and lock are read at this moment.
ViewportMotion Viewer3D::motion() {
  return ViewportMotion{camera, camera_view, animation,
                        ImVec2(static_cast<float>(viewport_px[0]), static_cast<float>(viewport_px[1])),
                        locked()};
}

// Does nothing while the viewer is locked. Callers do not check the outcome, so in that case the
// pan, orbit or move that follows still runs with the view in place.
void Viewer3D::leave_camera_view() {
  if (!locked()) camera_view.reset();
}

// Moves the camera along its view direction about a fixed target. The target must be read before
// the distance changes, because the position is rebuilt from it; from distance 10, a factor of
// 0.925 gives 9.25. The 0.1 floor also catches factors that large input drives to zero or below,
// such as 1 - 0.075 * 14 = -0.05.
void Viewer3D::dolly(double factor) {
  const Vec3 target = camera.camera.target();
  camera.camera.distance = std::max(camera.camera.distance * factor, 0.1);
  camera.camera.position = target - camera.camera.distance * camera.camera.forward();
}

// Keeps the position and changes the distance alone, which slides the target along the view ray.
// Later dollying and the flying speed then work from the new distance.
void Viewer3D::move_target(double factor) {
  camera.camera.distance = std::max(camera.camera.distance * factor, 0.1);
}

// Zooms without moving the camera, which is why the handlers use it instead of dolly while looking
// through an image: the viewpoint stays at that image. A factor below 1 narrows the field.
void Viewer3D::scale_fov(double factor) {
  camera.fov_short_axis = std::clamp(camera.fov_short_axis * factor, kMinFov, kMaxFov);
}

void Viewer3D::handle_drag(const ScreenRect& body, ImVec2 delta, const Modifiers& held) {
  animation.stop();
  const double dx = delta.x, dy = delta.y;
  const double w = body.max.x - body.min.x, h = body.max.y - body.min.y;
  // Latched for the rest of the drag: if flying ends while the button is still down, the motion
  // goes on as free look and does not jump to orbiting. handle_input clears it once the panel is
  // no longer dragged.
  if (flying && !free_look_drag) free_look_drag = true;
  if (free_look_drag) {
    camera.nodal_pan(dx, dy);
    return;
  }
  const bool in_view = camera_view.has_value();
  // The order of the tests matters: Alt with Shift has to come before Alt alone and Shift alone,
  // or it would be taken by one of them.
  if (held.alt && held.shift) {
    leave_camera_view();
    camera.pan(-dx, dy, w, h);
  } else if (held.alt) {
    // Alt swaps the two plain drags: inside a camera view it leaves the view and orbits, outside
    // it turns the camera in place.
    if (in_view) {
      leave_camera_view();
      camera.orbit(dx, dy);
    } else {
      camera.nodal_pan(dx, dy);
    }
  } else if (held.ctrl_or_command()) {
    if (in_view) {
      // Dragging down gives a positive dy and so zooms in: 10 points make the factor 1 - 0.13125 =
      // 0.86875.
      scale_fov(1.0 - 0.013125 * dy);
    } else {
      dolly(1.0 - 0.013125 * dy);
    }
  } else if (held.shift) {
    leave_camera_view();
    camera.pan(-dx, dy, w, h);
  } else if (in_view) {
    camera.nodal_pan(dx, dy);
  } else {
    camera.orbit(dx, dy);
  }
}

void Viewer3D::handle_wheel(const ScreenRect& body, const ScrollInput& scroll) {
  const double w = body.max.x - body.min.x, h = body.max.y - body.min.y;
  const Modifiers& m = scroll.modifiers;
  const bool in_view = camera_view.has_value();
  if (scroll.line_units) {
    // handle_input calls this for each frame with the pointer over the viewport, so an empty
    // scroll must return before the stop below, or resting the pointer there would end a running
    // animation.
    if (scroll.delta.x == 0.0f && scroll.delta.y == 0.0f) return;
    animation.stop();
    const double dy = scroll.delta.y;
    if (m.alt) {
      move_target(1.0 + 0.075 * dy);
    } else if (in_view) {
      scale_fov(1.0 - 0.075 * dy);
    } else {
      dolly(1.0 - 0.075 * dy);
    }
    return;
  }
  // From here the delta is in points, not notches, and the factors are finer: 0.000375 against
  // 0.075, so 200 points weigh as much as one notch. The ignore flag has no effect on notch input.
  if (scroll.ignore) return;
  if (scroll.delta.x == 0.0f && scroll.delta.y == 0.0f) return;
  animation.stop();
  const double dx = scroll.delta.x, dy = scroll.delta.y;
  if (flying) {
    camera.nodal_pan(-dx, dy);
  } else if (m.alt && m.ctrl_or_command()) {
    move_target(1.0 + 0.000375 * dy);
  } else if (m.alt && m.shift) {
    leave_camera_view();
    camera.pan(dx, -dy, w, h);
  } else if (m.alt) {
    if (in_view) {
      leave_camera_view();
      camera.orbit(-dx, dy);
    } else {
      camera.nodal_pan(-dx, dy);
    }
  } else if (m.ctrl_or_command()) {
    if (in_view) {
      scale_fov(1.0 - 0.000375 * dy);
    } else {
      camera.zoom(0.00375 * dy);
    }
  } else if (m.shift) {
    leave_camera_view();
    camera.pan(dx, -dy, w, h);
  } else if (in_view) {
    camera.nodal_pan(-dx, dy);
  } else {
    camera.orbit(-dx, dy);
  }
}

void Viewer3D::handle_pinch(float zoom_factor, const Modifiers& held) {
  // A factor of 1 means no pinch. Other values scale gently: 1.1 gives x = 0.1 and a dolly factor
  // of 0.99.
  if (zoom_factor == 1.0f) return;
  const double x = static_cast<double>(zoom_factor) - 1.0;
  if (held.alt) {
    move_target(1.0 + 0.1 * x);
  } else if (camera_view) {
    scale_fov(1.0 - 0.1 * x);
  } else {
    log_lazily(input_log_target, spdlog::level::debug,
               [&] { return fmt::format("Pinch zoom_delta: {:.4f}", zoom_factor); });
    dolly(1.0 - 0.1 * x);
  }
}

void Viewer3D::handle_gesture(const ScreenRect& body, const GestureEvent& g, const Modifiers& m) {
  repaint = true;
  animation.stop();
  const double w = body.max.x - body.min.x, h = body.max.y - body.min.y;
  const bool in_view = camera_view.has_value();
  if (g.kind == GestureEvent::Magnify) {
    // Magnify carries a ratio around 1, stretched 35 times: 1.02 gives x = 0.7 and a dolly factor
    // of 0.93. The pan factor further down, 0.013125, is likewise 35 times the one for point
    // scrolling.
    const double x = 35.0 * (g.a - 1.0);
    if (m.alt) {
      move_target(1.0 + 0.1 * x);
    } else if (in_view) {
      scale_fov(1.0 - 0.1 * x);
    } else {
      dolly(1.0 - 0.1 * x);
    }
    return;
  }
  if (g.kind != GestureEvent::Pan) return;
  const double dx = g.a, dy = g.b;
  if (flying) {
    camera.nodal_pan(-dx, dy);
  } else if (m.alt && m.ctrl_or_command()) {
    move_target(1.0 + 0.013125 * dy);
  } else if (m.shift && (m.alt || !m.ctrl_or_command())) {  // Alt with Shift, or Shift alone
    leave_camera_view();
    camera.pan(dx, dy, w, h);
  } else if (m.alt) {
    if (in_view) {
      leave_camera_view();
      camera.orbit(-dx, dy);
    } else {
      camera.nodal_pan(-dx, dy);
    }
  } else if (m.ctrl_or_command()) {
    if (in_view) {
      scale_fov(1.0 - 0.013125 * dy);
    } else {
      dolly(1.0 - 0.013125 * dy);
    }
  } else if (in_view) {
    camera.nodal_pan(-dx, dy);
  } else {
    camera.orbit(-dx, dy);
  }
}

// Runs once per frame while flying and scales by the frame time, so speed does not depend on the
// frame rate. It also stops a running animation and requests a repaint even with no key down.
void Viewer3D::handle_flying(state::AppState& app, const Modifiers& held, double dt) {
  const ImGuiIO& io = ImGui::GetIO();
  const double m = held.shift ? 3.0 : 1.0;
  // Speed follows the distance to the target: at distance 10 and 0.02 s a frame moves 0.2, or 0.6
  // with Shift.
  const double s = camera.camera.distance * dt;
  animation.stop();
  // Opposite keys cancel to 0, and if the three axes are all 0 the camera view is kept.
  const int forward = int(key_down(io, keys::W)) - int(key_down(io, keys::S));
  const int right = int(key_down(io, keys::D)) - int(key_down(io, keys::A));
  const int up = int(key_down(io, keys::R)) - int(key_down(io, keys::F));
  if (forward != 0 || right != 0 || up != 0) {
    leave_camera_view();
    camera.fly_move(forward * s * m, right * s * m, up * s * m);
  }
  const bool q = key_down(io, keys::Q), e = key_down(io, keys::E);
  if (q || e) {
    // Rolling conflicts with keeping Z up, so the setting is switched off first. The test on the
    // flag makes this log once and not on each frame of a held key.
    if (maintain_z_up) {
      maintain_z_up = false;
      app.action_log.record_at(app.action_log.clock().wall(), action_log::Kind::Display, "Maintain Z-up", false,
                               fmt::format("{} off", "Maintain Z-up"));
    }
    // A quarter turn per second, or three quarters with Shift.
    const double omega = dt * std::numbers::pi / 2.0 * m;
    if (q) camera.tilt(-omega);
    if (e) camera.tilt(omega);
  }
  repaint = true;
}

void Viewer3D::handle_keys(state::AppState& app, const scene::SceneNode& node, const ScreenRect& body,
                           const Modifiers& held) {
  const double now = ImGui::GetTime();
  if (key_pressed(keys::Z)) {
    const auto& images = node.recon().image_table.images;
    // The selection may belong to another node or lie past the end of the image table; both cases
    // fall through to framing the whole node.
    if (app.selected_image && app.selected_image->recon == node.id && app.selected_image->index < images.size()) {
      ViewportMotion m = motion();
      app.action_log.record(action_log::Kind::View,
                            enter_camera_view(m, node_frame(node), app.selected_image->index, now));
    } else {
      const scene::FitPoints fit = scene::FitPoints::of(node);
      const double w = body.max.x - body.min.x, h = body.max.y - body.min.y;
      // A body without height gives aspect 0, which skips the fit below and avoids the division.
      const double aspect = h != 0.0 ? w / h : 0.0;
      if ((!fit.points.empty() || !fit.directions.empty()) && aspect > 0.0) {
        if (const auto framed = camera.compute_fit(fit.points, fit.directions, maintain_z_up, aspect)) {
          animation = CameraAnimation::starting_from(camera, now);
          animation.to_position = framed->camera.position;
          animation.to_orientation = framed->camera.orientation;
          animation.to_distance = framed->camera.distance;
          animation.to_up = framed->world_up;
          animation.view_after.reset();
          animation.flash_after = false;
        }
        app.action_log.record(action_log::Kind::View, fmt::format("Framed {}", node.label));
      }
    }
  }
  if (key_pressed(keys::Home)) {
    if (locked()) {
      app.action_log.fail(action_log::Kind::View,
                          "Home is refused while a camera is being moved; M or Enter commits, Esc cancels.");
    } else {
      leave_camera_view();
      animation.stop();
      if (held.shift) {
        camera = camera::ViewportCamera{};
        fitted = false;
        app.action_log.record(action_log::Kind::View, "Reset the view");
      } else {
        // Keeps position and viewing direction and rebuilds the orientation with Z as up, so just
        // the roll goes.
        camera.world_up = {0.0, 0.0, 1.0};
        camera.camera.orientation =
            orvane_core::camera::Camera::orientation_from_forward(camera.camera.forward(), camera.world_up);
        app.action_log.record(action_log::Kind::View, "Levelled the horizon");
      }
    }
  }
}

void Viewer3D::handle_input(state::AppState& app, const scene::SceneNode& node, const ShowInputs& in,
                            const ScreenRect& body, bool panel_dragged, bool skip_drag) {
  const ImGuiIO& io = ImGui::GetIO();
  const Modifiers held = modifiers_from_io(io);
  if (!skip_drag) {
    // Dragging is handled without asking where the pointer is, so a drag continues after it leaves
    // the viewport.
    if (panel_dragged) {
      handle_drag(body, io.MouseDelta, held);
    } else {
      free_look_drag = false;
    }
  }
  // Wheel, pinch and gestures over the display controls belong to those controls, not to the
  // camera.
  const bool pointer_in = pointer_over(body) && !(hud_rect && pointer_over(*hud_rect));
  if (pointer_in) {
    handle_wheel(body, in.scroll ? *in.scroll : scroll_from_io(io));
    handle_pinch(in.zoom_factor, held);
    for (const GestureEvent& g : in.gestures) handle_gesture(body, g, held);
  }
  if (flying) handle_flying(app, held, io.DeltaTime);
  // While a text field has the keyboard, typing Z into it must not move the view.
  if (!io.WantTextInput) handle_keys(app, node, body, held);
}

void Viewer3D::handle_image_step(state::AppState& app) {
  if (!app.selected_recon) return;
  const scene::ReconId a = *app.selected_recon;
  const bool next = key_pressed(keys::Period), previous = key_pressed(keys::Comma);
  // Equal means neither key or both in the same frame; neither case steps.
  if (next == previous) return;
  const scene::SceneNode* node = app.node(a);
  if (node == nullptr) return;
  const std::size_t n = node->recon().image_count();
  if (n == 0) return;
  std::optional<scene::ImageRef> reference;
  // The image being looked through takes precedence over the selection, so stepping continues from
  // what is on screen.
  if (camera_view) {
    reference = scene::ImageRef{scene::ReconId{camera_view->recon}, camera_view->image};
  } else {
    reference = app.selected_image;
  }
  // Stays 0 for both directions when the reference is missing or belongs to another
  // reconstruction.
  std::uint32_t index = 0;
  if (reference && reference->recon == a) {
    const std::uint32_t k = reference->index;
    if (next) {
      // Wraps at both ends: with 5 images, next from 4 gives 0 and previous from 0 gives 4. An
      // index left beyond the table also lands inside it.
      index = k + 1 >= n ? 0 : k + 1;
    } else {
      index = k == 0 || k > n ? static_cast<std::uint32_t>(n - 1) : k - 1;
    }
  }
  if (camera_view) {
    ViewportMotion m = motion();
    switch_camera_view(m, node_frame(*node), index);
  }
  app.select_image(scene::ImageRef{a, index});
}

void Viewer3D::handle_recon_step(state::AppState& app) {
  if (app.nodes.size() < 2 || !app.selected_recon) return;
  const bool next = key_pressed(keys::CloseBracket), previous = key_pressed(keys::OpenBracket);
  if (next == previous) return;
  const auto it = std::find_if(app.nodes.begin(), app.nodes.end(),
                               [&](const scene::SceneNode& n) { return n.id == *app.selected_recon; });
  if (it == app.nodes.end()) return;
  const std::size_t count = app.nodes.size(), i = static_cast<std::size_t>(it - app.nodes.begin());
  const scene::SceneNode& old_node = *it;
  // Adding count before subtracting keeps the unsigned index from wrapping below zero: with 3
  // nodes, previous from 0 is (0 + 3 - 1) % 3 = 2.
  const scene::SceneNode& new_node = app.nodes[next ? (i + 1) % count : (i + count - 1) % count];
  const scene::ReconId old_id = old_node.id, new_id = new_node.id;
  std::optional<std::uint32_t> match;
  if (app.selected_image && app.selected_image->recon == old_id) {
    const auto& old_images = old_node.recon().image_table.images;
    if (app.selected_image->index < old_images.size()) {
      const std::string& name = old_images[app.selected_image->index].name;
      const auto& images = new_node.recon().image_table.images;
      // Images are matched by name because indices differ between reconstructions; with duplicate
      // names the first one wins.
      for (std::size_t k = 0; k < images.size(); ++k) {
        if (images[k].name == name) {
          match = static_cast<std::uint32_t>(k);
          break;
        }
      }
    }
  }
  // Worked out apart from the selection, since the image being looked through need not be the
  // selected one.
  const bool viewing_old = camera_view && camera_view->recon == old_id.value;
  // Looking through an image of the old node: the same name in the new node.
  std::optional<std::uint32_t> view_match;
  if (viewing_old) {
    const auto& old_images = old_node.recon().image_table.images;
    if (camera_view->image < old_images.size()) {
      const auto& images = new_node.recon().image_table.images;
      for (std::size_t k = 0; k < images.size(); ++k) {
        if (images[k].name == old_images[camera_view->image].name) {
          view_match = static_cast<std::uint32_t>(k);
          break;
        }
      }
    }
  }
  const NodeFrame new_frame = node_frame(new_node);
  app.select_recon(new_id);
  if (app.solo) app.set_solo(new_id);
  app.selected_point.reset();
  if (match) {
    app.select_image(scene::ImageRef{new_id, *match});
    if (viewing_old && view_match) {
      ViewportMotion m = motion();
      switch_camera_view(m, new_frame, *view_match);
    } else if (viewing_old) {
      leave_camera_view();
    }
  } else {
    app.select_image(std::nullopt);
    if (viewing_old) leave_camera_view();
  }
}

}  // namespace vyo_explorer::viewer_3d
