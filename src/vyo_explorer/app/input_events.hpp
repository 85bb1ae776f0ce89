#pragma once

// The window's key, button, pointer, wheel, character and focus events, queued from the window
// library's callbacks and handed to Dear ImGui in order. Dear ImGui 1.86 reads key and button state once
// a frame, so a press and its release that came between two frames would cancel out: each frame takes
// the events up to the first that changes again a key or button already changed in that frame, or lets
// a key go after a press in that frame, and the rest wait for the next frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <imgui.h>


namespace vyo_explorer::app {

struct WindowEvent {
  enum class Kind : std::uint8_t { Key, Button, Move, Scroll, Char, Focus, Leave };  // Leave: the pointer left
  Kind kind = Kind::Move;
  int code = 0;          // Key: the window library's key code; Button: the button index
  bool down = false;     // Key, Button: pressed; Focus: gained
  float x = 0.0f;        // Move: the pointer in window coordinates; Scroll: the offsets
  float y = 0.0f;
  unsigned int ch = 0;   // Char: the code point
  double time = -1.0;    // Key, Button: when it was made, in glfwGetTime's seconds; below 0 unknown
  friend bool operator==(const WindowEvent&, const WindowEvent&) = default;
};

class WindowEvents {
 public:
  void push(const WindowEvent& event) {
    queue_.push_back(event);
    ++received_;
  }
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  // Every event pushed so far, taken or not: a test knows by it that what it sent has arrived.
  std::uint64_t received() const { return received_; }

  // This frame's share of the queue, in order: everything up to the first event that would change a
  // key or button a second time, let a key go after a key or button was pressed (a chord keeps its
  // modifiers), or move the pointer after a button changed (a click lands where it was made).
  std::vector<WindowEvent> take_frame(bool hold_characters = false);

  // Takes this frame's share and writes it into Dear ImGui's input, after the backend's own per-frame
  // update: keys and modifiers, buttons, the pointer, the wheel, characters and focus.
  // With `hold_characters`, typing waits from its first character on: a text field that takes the
  // keyboard this frame drops the characters of that frame.
  void feed(ImGuiIO& io, bool hold_characters = false);

  // Characters no text field took this frame, back at the front of the queue for the next one.
  void put_back_characters(const ImWchar* begin, const ImWchar* end);

  // After Dear ImGui's new frame: a press that came within the double-click time of the one before it, by
  // the times the events were reported, is a double click whatever the frames took in between. Dear ImGui
  // measures between the frames that take the presses, so at a few frames a second it would see none.
  void mark_double_clicks(ImGuiIO& io);

  // When the press of this key that the last `feed` delivered was made, in the events' seconds; absent
  // when it delivered none or its time is unknown.
  std::optional<double> pressed_at(int key) const;

 private:
  std::deque<WindowEvent> queue_;
  // The pointer and buttons as the events delivered so far left them.
  std::optional<std::array<float, 2>> pointer_;
  std::array<bool, 5> buttons_{};
  std::uint64_t received_ = 0;
  // Per button: the last press that did not end a double click, and where it was made.
  std::array<double, 5> last_press_time_{-1.0, -1.0, -1.0, -1.0, -1.0};
  std::array<std::array<float, 2>, 5> last_press_at_{};
  std::array<bool, 5> double_clicked_{};
  // The key presses the last `feed` delivered, with their times.
  std::vector<std::pair<int, double>> key_presses_;
};

// Closes the innermost open popup (a menu, a context menu) when Escape was pressed this frame and takes
// the press away from later readers. Call after the frame began, before anything draws.
void close_popup_on_escape();

}  // namespace vyo_explorer::app
