#pragma once

// The agent's synthetic input, carried through the frames: each call becomes a list of steps, one a
// frame; each step's events go into the GUI toolkit before its pass, the pass's widgets are looked at
// afterwards, and the call is answered when its last step has played out.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/mcp/request.hpp"
#include "vyo_explorer/mcp/widget_frame.hpp"

namespace vyo_explorer::mcp::input {

enum class InputStep : std::uint8_t { Look, Move, Press, PressAgain, KeyDown, KeyUp, Type, Reply };

// The toolkit's modifier keys.
struct ModifierState {
  bool alt = false, ctrl = false, shift = false, super = false;
  bool operator==(const ModifierState&) const = default;
};
// Control and command both hold the toolkit's Ctrl on this platform.
ModifierState synthetic_modifiers(const ModifierKeys& keys);

struct ButtonEvent {
  int button = 0;  // 0 primary, 1 secondary, 2 middle
  bool pressed = false;
};
struct KeyEvent {
  int code = 0;  // the toolkit's key slot
  bool pressed = false;
};
// What one pass is fed. The pointer stays where it was put; buttons change at most once a pass, since
// the toolkit reads one button state per pass.
struct Events {
  std::optional<std::array<float, 2>> pointer;  // points
  std::optional<ButtonEvent> button;
  std::optional<ModifierState> modifiers;
  std::optional<KeyEvent> key;
  std::string text;
  // A widget whose centre its window's view leaves out: the pass scrolls it into view first.
  std::optional<std::uint64_t> reveal;
  bool empty() const { return !pointer && !button && !modifiers && !key && text.empty() && !reveal; }
};

struct PendingInput {
  explicit PendingInput(InputCommand command);

  std::optional<std::array<double, 2>> at;
  std::array<float, 2> pointer_points{};
  std::array<float, 2> pointer_pixels{};
  std::deque<InputStep> steps;
  InputCommand command;
  Json hit;
  widgets::SharedFrame frame;
  std::optional<ModifierState> saved_modifiers;
  std::optional<InputStep> in_flight;
  int reveals = 0;  // passes asked to scroll the aimed widget into view

  // "window 12,30" or "image_detail 5.5,3".
  std::string where_text(std::array<double, 2> at) const;
};

// Nothing, or "at_px [x, y] is outside the target. …" for a point outside width × height.
std::optional<std::string> check_inside(std::array<double, 2> at, std::array<std::uint32_t, 2> size,
                                        std::optional<dock::Tab> panel);
// A coordinate as the replies and rows print it: whole numbers without decimals.
std::string number_text(double v);

class InputQueue {
 public:
  static constexpr std::size_t MAX_NAMES = 20000;

  void push(PendingInput input, ReplySender reply) { queue_.emplace_back(std::move(input), std::move(reply)); }
  bool empty() const { return queue_.empty(); }
  // Inputs waiting, or a button release still to be fed.
  bool busy() const { return !queue_.empty() || carry_.has_value(); }
  // Whether the front input has a step in its pass, so the pass's widgets are to be read.
  bool needs_frame() const { return !queue_.empty() && queue_.front().first.in_flight.has_value(); }

  // This pass's events; advances the front input by one step, refusing inputs whose step fails.
  Events before_pass(action_log::ActionLog& log, ModifierState current);
  void remember(const widgets::WidgetFrame& frame);
  void after_pass(const widgets::SharedFrame& frame);

  const std::unordered_map<std::uint64_t, std::string>& names() const { return names_; }

 private:
  std::deque<std::pair<PendingInput, ReplySender>> queue_;
  std::unordered_map<std::uint64_t, std::string> names_;
  std::optional<ButtonEvent> carry_;  // a release the last press left for the next pass
};

}  // namespace vyo_explorer::mcp::input
