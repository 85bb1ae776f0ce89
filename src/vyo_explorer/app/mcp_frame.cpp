// The agent's steps of a frame: synthetic input into Dear ImGui before the pass, the pass's widgets
// after it, the window's copy before the swap, and the screenshots answered once the frame is shown.

#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cmath>

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/mcp/panel_rect.hpp"
#include "vyo_explorer/mcp/widget_frame.hpp"

namespace vyo_explorer {

namespace {

// A scale of zero or less falls back to 1. The horizontal factor also serves for heights, so at
// scale 2 a side of 400 points becomes 800 pixels.
float points_scale(const ImGuiIO& io) { return io.DisplayFramebufferScale.x > 0.0f ? io.DisplayFramebufferScale.x : 1.0f; }

// Written as a negated comparison so that NaN gives 0 too, like zero and negative sizes. The cap
// is the largest float below 2^32, which keeps the cast in range; 799.5 rounds to 800.
std::uint32_t clamped_pixels(double v) {
  if (!(v > 0.0)) return 0;
  const double r = std::round(v);
  return r >= 4294967040.0 ? 4294967040u : static_cast<std::uint32_t>(r);
}

}  // namespace

// The event queue advances only while busy, but the pointer and buttons kept in synthetic_ are
// applied on every call, since they outlast the event that set them.
void App::feed_synthetic_input() {
  ImGuiIO& io = ImGui::GetIO();
  if (mcp_input_.busy()) {
    const mcp::input::ModifierState current{io.KeyAlt, io.KeyCtrl, io.KeyShift, io.KeySuper};
    const mcp::input::Events events = mcp_input_.before_pass(state.action_log, current);
    if (events.pointer) {
      synthetic_.at = events.pointer;
      // The real pointer's position is kept as a reference, so that a later difference means the
      // person moved the mouse.
      synthetic_.real_when_set = {io.MousePos.x, io.MousePos.y};
    }
    // The index is checked because it addresses the three entries of synthetic_.down.
    if (events.button && events.button->button >= 0 && events.button->button < 3) {
      synthetic_.down[std::size_t(events.button->button)] = events.button->pressed;
    }
    if (events.modifiers) {
      io.KeyAlt = events.modifiers->alt;
      io.KeyCtrl = events.modifiers->ctrl;
      io.KeyShift = events.modifiers->shift;
      io.KeySuper = events.modifiers->super;
    }
    if (events.key && events.key->code >= 0 && events.key->code < IM_ARRAYSIZE(io.KeysDown)) {
      io.KeysDown[events.key->code] = events.key->pressed;
    }
    if (!events.text.empty()) io.AddInputCharactersUTF8(events.text.c_str());
    if (events.reveal) widget_records.reveal(static_cast<ImGuiID>(*events.reveal));
    request_redraw();
  }
  // The backend rereads the real pointer every frame; the synthetic one stands until the person moves.
  if (synthetic_.at) {
    // A held synthetic button keeps the override even if the real mouse moves, so a drag is not
    // broken midway. With the reference at (100, 100) and no button held, a real pointer at (101,
    // 100) ends it.
    const bool held = synthetic_.down[0] || synthetic_.down[1] || synthetic_.down[2];
    const bool moved = io.MousePos.x != synthetic_.real_when_set[0] || io.MousePos.y != synthetic_.real_when_set[1];
    if (moved && !held) {
      synthetic_.at.reset();
    } else {
      io.MousePos = ImVec2((*synthetic_.at)[0], (*synthetic_.at)[1]);
    }
  }
  // Buttons are only forced down here. A synthetic release just stops forcing, which leaves a
  // button the person really holds as it was.
  for (std::size_t b = 0; b < 3; ++b) {
    if (synthetic_.down[b]) io.MouseDown[b] = true;
  }
}

// Takes one capture of the finished pass and shares it between the waiting answers and the input
// queue; without anyone wanting it, the capture is skipped.
void App::after_gui_pass() {
  bool wanted = mcp_input_.needs_frame();
  for (const WaitingAnswer& w : mcp_deferred_) {
    wanted = wanted || std::holds_alternative<mcp::deferred::Screenshot>(w.deferred) ||
             std::holds_alternative<mcp::deferred::Widgets>(w.deferred);
  }
  if (!wanted || gui_ctx_ == nullptr) return;
  const ImGuiIO& io = ImGui::GetIO();
  std::array<std::uint32_t, 2> size{};
  int fb_w = 0, fb_h = 0;
  if (window_ != nullptr) glfwGetFramebufferSize(window_, &fb_w, &fb_h);
  if (window_ != nullptr) {
    size = {std::uint32_t(std::max(fb_w, 0)), std::uint32_t(std::max(fb_h, 0))};
  } else {
    // Without a window the size comes from the viewport in points: 640 by 480 at scale 2 is
    // captured as 1280 by 960 pixels.
    const ImGuiViewport* v = ImGui::GetMainViewport();
    size = {clamped_pixels(double(v->Size.x) * points_scale(io)), clamped_pixels(double(v->Size.y) * points_scale(io))};
  }
  const mcp::widgets::SharedFrame frame = mcp::widgets::WidgetFrame::capture(*gui_ctx_, widget_records, state.dock, size);
  for (WaitingAnswer& w : mcp_deferred_) {
    if (auto* shot = std::get_if<mcp::deferred::Screenshot>(&w.deferred)) shot->frame = frame;
    if (auto* list = std::get_if<mcp::deferred::Widgets>(&w.deferred)) list->frame = frame;
  }
  mcp_input_.remember(*frame);
  mcp_input_.after_pass(frame);
  // Listings are answered now; everything else waits for the picture.
  std::vector<WaitingAnswer> kept;
  for (WaitingAnswer& w : mcp_deferred_) {
    const auto* list = std::get_if<mcp::deferred::Widgets>(&w.deferred);
    // Anything but a listing keeps its place in the order and goes on waiting.
    if (list == nullptr || !list->frame) {
      kept.push_back(std::move(w));
      continue;
    }
    auto listed = list->frame->listing(list->panel, list->crop);
    // A listing is either Json or a text saying why it failed; the text is sent as the tool's
    // error.
    if (auto* json = std::get_if<mcp::Json>(&listed)) {
// GCC 12 loses track of the active alternative across the nested variant moves and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      w.reply.send(mcp::ToolOutput::json_output(std::move(*json)));
#pragma GCC diagnostic pop
    } else {
      w.reply.send(std::unexpected(mcp::ToolError(std::get<std::string>(listed))));
    }
  }
  mcp_deferred_ = std::move(kept);
}

std::optional<mcp::frame::SurfaceCopy> App::encode_screenshot_copy() {
  if (!surface_readable_ || window_ == nullptr) return std::nullopt;
  bool wanted = false;
  for (const WaitingAnswer& w : mcp_deferred_) {
    if (const auto* shot = std::get_if<mcp::deferred::Screenshot>(&w.deferred)) {
      // A render target shot is read from the renderer in resolve_mcp_deferred, so on its own it
      // needs no copy of the window.
      wanted = wanted || !std::holds_alternative<mcp::screenshot_target::RenderTarget>(shot->target);
    }
  }
  int fb_w = 0, fb_h = 0;
  glfwGetFramebufferSize(window_, &fb_w, &fb_h);
  // A window may have an empty framebuffer, for example while minimised, and then there is nothing
  // to copy.
  if (!wanted || fb_w <= 0 || fb_h <= 0) return std::nullopt;
  return mcp::frame::encode_copy(std::uint32_t(fb_w), std::uint32_t(fb_h), surface_format);
}

// A copy handed in is released on both ways out, and on the longer one only after it has been
// read.
void App::resolve_mcp_deferred(std::optional<mcp::frame::SurfaceCopy> copy) {
  if (mcp_deferred_.empty()) {
    if (copy) copy->release();
    return;
  }
  // One read-back serves every window and panel screenshot of the frame.
  std::optional<mcp::frame::WindowImage> window;
  if (copy) window.emplace(copy->read());
  const float scale = points_scale(ImGui::GetIO());
  mcp::frame::ShotSources sources;
  // The sources point at this local image and capture `this`, so they must not outlive the call.
  sources.window = &window;
  sources.render_target = [this]() -> std::optional<mcp::frame::Rgba> {
    if (!renderer_) return std::nullopt;
    auto shot = renderer_->capture_edl_output();
    if (!shot) return std::nullopt;
    return mcp::frame::Rgba{std::move(shot->pixels), shot->width, shot->height};
  };
  sources.panel_body = [this, scale](dock::Tab tab) { return mcp::panel_rect::panel_body_pixels(state.dock, tab, scale); };
  std::vector<WaitingAnswer> kept;
  // The list is moved out and rebuilt from what stays: screenshots are answered, inputs go over to
  // the input queue, the rest is kept.
  for (WaitingAnswer& w : std::exchange(mcp_deferred_, {})) {
    if (const auto* shot = std::get_if<mcp::deferred::Screenshot>(&w.deferred)) {
      w.reply.send(mcp::frame::build_screenshot(*shot, sources));
    } else if (auto* input = std::get_if<mcp::deferred::Input>(&w.deferred)) {
      mcp_input_.push(mcp::input::PendingInput(std::move(input->input)), std::move(w.reply));
    } else {
      kept.push_back(std::move(w));
    }
  }
  mcp_deferred_ = std::move(kept);
  // Another frame is asked for, since waiting answers and queued input advance only as frames are
  // drawn.
  if (!mcp_deferred_.empty() || mcp_input_.busy()) request_redraw();
  if (copy) copy->release();
}

}  // namespace vyo_explorer
