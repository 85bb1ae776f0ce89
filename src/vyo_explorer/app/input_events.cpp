#include "vyo_explorer/app/input_events.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <set>
#include <utility>

namespace vyo_explorer::app {

std::vector<WindowEvent> WindowEvents::take_frame(bool hold_characters) {
  std::vector<WindowEvent> out;
  std::set<int> keys, buttons;
  bool button_changed = false;
  bool pressed = false;
  while (!queue_.empty()) {
    const WindowEvent& e = queue_.front();
    if (hold_characters && e.kind == WindowEvent::Kind::Char) break;
    // A release after a press waits for the next frame: Ctrl let go in the frame that takes G's press
    // would leave G seen without Ctrl.
    if (e.kind == WindowEvent::Kind::Key && !e.down && pressed) break;
    if (e.kind == WindowEvent::Kind::Key && !keys.insert(e.code).second) break;
    if (e.kind == WindowEvent::Kind::Button && !buttons.insert(e.code).second) break;
    if ((e.kind == WindowEvent::Kind::Move || e.kind == WindowEvent::Kind::Leave) && button_changed) break;
    if (e.kind == WindowEvent::Kind::Button) button_changed = true;
    if ((e.kind == WindowEvent::Kind::Key || e.kind == WindowEvent::Kind::Button) && e.down) pressed = true;
    out.push_back(e);
    queue_.pop_front();
  }
  return out;
}

void WindowEvents::feed(ImGuiIO& io, bool hold_characters) {
  bool keys_changed = false;
  key_presses_.clear();
  for (const WindowEvent& e : take_frame(hold_characters)) {
    switch (e.kind) {
      case WindowEvent::Kind::Key:
        if (e.code >= 0 && e.code < IM_ARRAYSIZE(io.KeysDown)) {
          io.KeysDown[e.code] = e.down;
          keys_changed = true;
        }
        if (e.down && e.time >= 0.0) key_presses_.emplace_back(e.code, e.time);
        break;
      case WindowEvent::Kind::Button:
        if (e.code >= 0 && std::size_t(e.code) < buttons_.size()) {
          const std::size_t b = std::size_t(e.code);
          buttons_[b] = e.down;
          if (e.down && e.time >= 0.0) {
            const std::array<float, 2> at = pointer_.value_or(std::array{io.MousePos.x, io.MousePos.y});
            const float dx = at[0] - last_press_at_[b][0], dy = at[1] - last_press_at_[b][1];
            const bool near = dx * dx + dy * dy < io.MouseDoubleClickMaxDist * io.MouseDoubleClickMaxDist;
            if (last_press_time_[b] >= 0.0 && e.time - last_press_time_[b] < io.MouseDoubleClickTime && near) {
              double_clicked_[b] = true;
              // A third press starts a new pair, as in Dear ImGui.
              last_press_time_[b] = -1.0;
            } else {
              last_press_time_[b] = e.time;
              last_press_at_[b] = at;
            }
          }
        }
        break;
      case WindowEvent::Kind::Move: pointer_ = std::array{e.x, e.y}; break;
      // No motion comes from outside the window: the last one would keep what lay under it hovered.
      case WindowEvent::Kind::Leave: pointer_.reset(); break;
      case WindowEvent::Kind::Scroll:
        io.MouseWheelH += e.x;
        io.MouseWheel += e.y;
        break;
      case WindowEvent::Kind::Char: io.AddInputCharacter(e.ch); break;
      case WindowEvent::Kind::Focus:
        // Dear ImGui lets go of every key when the focus goes; the buttons go with them.
        io.AddFocusEvent(e.down);
        if (!e.down) buttons_ = {};
        break;
    }
  }
  if (keys_changed) {
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
  }
  // The backend read the buttons and the pointer as they are now; the queue says as they were.
  for (std::size_t b = 0; b < buttons_.size(); ++b) io.MouseDown[b] = buttons_[b];
  if (pointer_ && io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2((*pointer_)[0], (*pointer_)[1]);
}

void WindowEvents::put_back_characters(const ImWchar* begin, const ImWchar* end) {
  for (const ImWchar* c = end; c != begin;) queue_.push_front(WindowEvent{.kind = WindowEvent::Kind::Char, .ch = *--c});
}

void WindowEvents::mark_double_clicks(ImGuiIO& io) {
  for (std::size_t b = 0; b < double_clicked_.size(); ++b) {
    if (double_clicked_[b] && io.MouseClicked[b]) io.MouseDoubleClicked[b] = true;
    double_clicked_[b] = false;
  }
}

std::optional<double> WindowEvents::pressed_at(int key) const {
  for (const auto& [code, time] : key_presses_) {
    if (code == key) return time;
  }
  return std::nullopt;
}

void close_popup_on_escape() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiIO& io = ImGui::GetIO();
  const int key = ImGui::GetKeyIndex(ImGuiKey_Escape);
  if (g.OpenPopupStack.Size == 0 || key < 0 || !io.KeysDown[key] || io.KeysDownDuration[key] != 0.0f) return;
  ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
  // The press closed the popup; the panels beneath do not see it too.
  io.KeysDownDuration[key] = 1e-6f;
}

}  // namespace vyo_explorer::app
