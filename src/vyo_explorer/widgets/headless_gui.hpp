#pragma once

#include <imgui.h>

#include <functional>

namespace vyo_explorer::widgets {

// A Dear ImGui context with no window or renderer behind it, for driving panels frame by frame where no
// display exists (widget-logic tests, panel benchmarks). Pointer input is set before each frame.
class HeadlessGui {
 public:
  explicit HeadlessGui(ImVec2 display_size = ImVec2(1280, 800));
  ~HeadlessGui();
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;

  // Runs one frame: `body` is drawn inside a window filling the display, named "host".
  void frame(const std::function<void()>& body);

  // Pointer state for the following frames.
  void move_pointer(ImVec2 at) { pointer_ = at; }
  void press(bool down) { down_ = down; }
  // Wheel notches for the next frame only (positive scrolls up).
  void wheel(float notches) { wheel_ = notches; }

  // A primary click at `at`: a frame to hover, one pressed and one released, each drawing `body`.
  void click(ImVec2 at, const std::function<void()>& body);

  // Rests the pointer at `at` for two frames of `body`, so that hovering (and its tooltip) has settled.
  void hover(ImVec2 at, const std::function<void()>& body);

  ImGuiContext* context() const { return context_; }

 private:
  ImGuiContext* context_;
  ImGuiContext* previous_;
  ImVec2 pointer_{-1, -1};
  bool down_ = false;
  float wheel_ = 0;
};

}  // namespace vyo_explorer::widgets
