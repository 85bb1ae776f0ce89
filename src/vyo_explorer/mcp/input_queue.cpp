/*
 * Plays queued tool calls into the window's input step by step, as a person's pointer and keyboard
 * would. The constructor turns a command into a list of steps; before_pass takes the front input's
 * next step and returns the events to feed, and after_pass stores the frame that pass drew. The
 * two must alternate around each pass, since a step finds widgets, panels and focus in a frame
 * drawn earlier. An input leaves the queue when the frame of its Reply step has been listed, or as
 * soon as a step is refused; either way its caller gets one answer.
 */
#include "vyo_explorer/mcp/input_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <variant>

#include "vyo_explorer/mcp/key_names.hpp"

namespace vyo_explorer::mcp::input {

namespace {

using widgets::Widget;
using widgets::WidgetFrame;

std::string input_quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// "Ctrl+Alt+Shift" order, as the toolkit writes shortcuts on Linux.
std::string modifier_names(const ModifierKeys& keys) {
  // Control and command share one name here, in step with synthetic_modifiers, which feeds both as
  // ctrl. Control, command and shift together give "Ctrl+Shift".
  std::string out;
  const auto add = [&](std::string_view name) {
    if (!out.empty()) out += "+";
    out += name;
  };
  if (keys.control || keys.command) add("Ctrl");
  if (keys.alt) add("Alt");
  if (keys.shift) add("Shift");
  return out;
}

bool any_held(const ModifierKeys& keys) { return keys.shift || keys.control || keys.alt || keys.command; }

// A key press without a place and text without a widget have no target. The Move step dereferences
// this result, so the constructor plans a Move only for commands that yield one here.
std::optional<PointerTarget> target_of(const InputCommand& command) {
  if (const auto* c = std::get_if<Click>(&command)) return c->target;
  if (const auto* h = std::get_if<Hover>(&command)) return h->target;
  if (const auto* k = std::get_if<PressKey>(&command)) return k->over;
  if (const auto* t = std::get_if<TypeText>(&command)) {
    if (t->widget) return pointer_target::Widget{*t->widget};
  }
  return std::nullopt;
}

std::optional<dock::Tab> at_panel(const InputCommand& command) {
  const auto target = target_of(command);
  if (!target) return std::nullopt;
  if (const auto* at = std::get_if<pointer_target::At>(&*target)) return at->panel;
  return std::nullopt;
}

// Whole numbers are written as integers, so 12.0 becomes 12 and 12.5 stays as it is. Below 1e15 a
// double holds every integer exactly and the cast fits 64 bits; larger values stay doubles, and
// non-finite ones become null.
Json coordinate_json(double v) {
  if (!std::isfinite(v)) return Json();
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

// Whether the point is on the widget where its window shows it: a part scrolled out of a region's view
// takes no pointer.
bool under(const Widget& w, float x, float y) { return w.rect.contains(x, y) && (!w.shown || w.shown->contains(x, y)); }

// The topmost widget sensing clicks or drags whose rectangle holds the point (in points).
const Widget* topmost_sensing(const WidgetFrame& frame, float x, float y) {
  // Later widgets are drawn over earlier ones, so the search runs from the back. Testing i before
  // the decrement ends the loop at 0 without wrapping and leaves an empty list alone.
  const auto& all = frame.widgets();
  for (std::size_t i = all.size(); i-- > 0;) {
    if (all[i].sense != 0 && under(all[i], x, y)) return &all[i];
  }
  return nullptr;
}

const Widget* topmost_named(const WidgetFrame& frame, float x, float y) {
  const auto& all = frame.widgets();
  for (std::size_t i = all.size(); i-- > 0;) {
    if (all[i].name && under(all[i], x, y)) return &all[i];
  }
  return nullptr;
}

// " on \"Name\"" for the widget under the pointer, or nothing.
std::string name_part(const WidgetFrame& frame, std::array<float, 2> p) {
  // A widget that takes clicks may have no name, and then the topmost named one at the same point,
  // which need not sense anything, describes the place for the log.
  const Widget* w = topmost_sensing(frame, p[0], p[1]);
  if (w == nullptr || !w->name) w = topmost_named(frame, p[0], p[1]);
  if (w == nullptr || !w->name) return {};
  return " on " + input_quoted(*w->name);
}

std::string missing_widget(const WidgetFrame& frame, std::uint64_t id,
                           const std::unordered_map<std::uint64_t, std::string>& names) {
  // The names come from InputQueue::remember, so an id seen in an earlier frame can still be
  // explained after its widget is gone: if the same name is drawn now, the message offers the
  // current ids under it, three at most.
  const auto seen = names.find(id);
  if (seen == names.end()) {
    return fmt::format("No widget {} is drawn in the window, and no listing has reported one. get_widgets lists what "
                       "is drawn.",
                       widgets::hex_id(id));
  }
  const std::string& name = seen->second;
  const auto now = frame.named(name);
  std::string ending;
  if (now.empty()) {
    ending = "and nothing named " + input_quoted(name) + " is drawn now";
  } else if (now.size() == 1) {
    ending = "and the widget named " + input_quoted(name) + " now is " +
             fmt::format("{} {}", widgets::hex_id(now[0]->id), frame.place(*now[0]));
  } else {
    ending = "and the widgets named " + input_quoted(name) + " now are ";
    for (std::size_t i = 0; i < now.size() && i < 3; ++i) {
      if (i) ending += "; ";
      ending += fmt::format("{} {}", widgets::hex_id(now[i]->id), frame.place(*now[i]));
    }
  }
  return fmt::format("No widget {} is drawn in the window. It was named {} when it was listed, {}.", widgets::hex_id(id),
                     input_quoted(name), ending);
}

}  // namespace

ModifierState synthetic_modifiers(const ModifierKeys& keys) {
  return ModifierState{.alt = keys.alt, .ctrl = keys.control || keys.command, .shift = keys.shift, .super = false};
}

std::string number_text(double v) {
  if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::trunc(v)) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

// The range is half open: in a window 800 pixels wide, 799.5 is inside and 800 is not. NaN fails
// each comparison and is refused too.
std::optional<std::string> check_inside(std::array<double, 2> at, std::array<std::uint32_t, 2> size,
                                        std::optional<dock::Tab> panel) {
  if (at[0] >= 0.0 && at[1] >= 0.0 && at[0] < double(size[0]) && at[1] < double(size[1])) return std::nullopt;
  const std::string target = panel ? fmt::format("The {} panel's body", dock::title(*panel)) : "The window";
  return fmt::format(
      "at_px [{}, {}] is outside the target. {} is {}\u00d7{} pixels, so a point has to be at least 0 and less than {} "
      "across and {} down.",
      number_text(at[0]), number_text(at[1]), target, size[0], size[1], size[0], size[1]);
}

// Each plan that reads a frame begins with Look, so in.frame is set before Move, Press or Type
// dereferences it; the key steps read no frame and can go without. Text for a named widget clicks
// it first, and the Type step then checks the focus in the frame drawn after that press.
PendingInput::PendingInput(InputCommand c) : command(std::move(c)) {
  using S = InputStep;
  if (const auto* click = std::get_if<Click>(&command)) {
    steps = click->count == 2 ? std::deque{S::Look, S::Move, S::Press, S::PressAgain, S::Reply}
                              : std::deque{S::Look, S::Move, S::Press, S::Reply};
  } else if (std::holds_alternative<Hover>(command)) {
    steps = {S::Look, S::Move, S::Reply};
  } else if (const auto* key = std::get_if<PressKey>(&command)) {
    steps = key->over ? std::deque{S::Look, S::Move, S::KeyDown, S::KeyUp, S::Reply}
                      : std::deque{S::KeyDown, S::KeyUp, S::Reply};
  } else if (const auto* text = std::get_if<TypeText>(&command)) {
    steps = text->widget ? std::deque{S::Look, S::Move, S::Press, S::Type, S::Reply}
                         : std::deque{S::Look, S::Type, S::Reply};
  }
}

std::string PendingInput::where_text(std::array<double, 2> p) const {
  const auto panel = at_panel(command);
  return fmt::format("{} {},{}", panel ? dock::wire_name(*panel) : std::string_view("window"), number_text(p[0]),
                     number_text(p[1]));
}

namespace {

// How often one input may scroll its widget into view. Without a limit, a widget that scrolling
// cannot reach would hold up the queue for good.
constexpr int MAX_REVEALS = 2;

using StepResult = std::expected<Events, std::string>;

std::string_view input_tool(const InputCommand& command) { return tool_name(command); }

void write_input_row(action_log::ActionLog& log, std::string text, bool failed) {
  const action_log::Actor previous = log.actor;
  log.actor = action_log::Actor::Mcp;
  if (failed) {
    log.fail(ActionKind::Input, std::move(text));
  } else {
    log.record(ActionKind::Input, std::move(text));
  }
  log.actor = previous;
}

// The widget a step aims at, or why it cannot.
std::expected<const Widget*, std::string> aimed_widget(const WidgetFrame& frame, std::uint64_t id,
                                                       const std::unordered_map<std::uint64_t, std::string>& names) {
  const Widget* w = frame.find(id);
  if (w == nullptr) return std::unexpected(missing_widget(frame, id, names));
  return w;
}

// Whether the widget's centre lies outside what its window shows, scrolled out of a region's view.
bool scrolled_out(const Widget& w) {
  const float cx = (w.rect.min_x + w.rect.max_x) / 2, cy = (w.rect.min_y + w.rect.max_y) / 2;
  return !under(w, cx, cy);
}

// What covers the widget's centre: a widget drawn after it, or a dialog or menu above its own surface.
std::optional<std::string> covered_by(const WidgetFrame& frame, const Widget& w) {
  const float cx = (w.rect.min_x + w.rect.max_x) / 2, cy = (w.rect.min_y + w.rect.max_y) / 2;
  // Both pointers lead into the frame's one widget list, so the greater address is the one drawn
  // later. w has to be a reference from that list, never a copy.
  if (const Widget* top = topmost_sensing(frame, cx, cy); top != nullptr && top > &w) return frame.describe(*top);
  // Surfaces above the widget's own start one further on: with surface 1 the search starts at 2. A
  // widget on no surface lies below them all, so it starts at 0.
  const std::size_t first = w.surface ? *w.surface + 1 : 0;
  for (std::size_t s = first; s < frame.surfaces().size(); ++s) {
    const widgets::Box& box = std::visit([](const auto& v) -> const widgets::Box& { return v.rect; }, frame.surfaces()[s]);
    if (box.contains(cx, cy)) return frame.surface_phrase(s);
  }
  return std::nullopt;
}

}  // namespace

// Returns as soon as a step was taken without refusal, so a pass carries one accepted step at
// most, plus a release left from the pass before. It goes round the loop again only after a
// refusal, to let the next input use the same pass.
Events InputQueue::before_pass(action_log::ActionLog& log, ModifierState current) {
  Events events;
  // Sent before anything else and even with an empty queue, as otherwise the button would stay
  // down.
  if (carry_) {
    events.button = *carry_;
    carry_.reset();
  }
  while (!queue_.empty()) {
    PendingInput& in = queue_.front().first;
    if (in.steps.empty()) return events;
    const InputStep step = in.steps.front();
    // The toolkit reads one button state a pass: a second press waits for the release before it.
    if ((step == InputStep::Press || step == InputStep::PressAgain) && events.button) return events;
    // The early return above comes before this pop, so a blocked press is tried again next pass. A
    // double click thus runs as press, release, press, and the last release goes out together with
    // Reply.
    in.steps.pop_front();
    in.in_flight = step;
    std::optional<std::string> refusal;
    const auto hold_modifiers = [&](const ModifierKeys& keys) {
      if (!any_held(keys)) return;
      events.modifiers = synthetic_modifiers(keys);
      // Only the first step that holds keys saves the state; by KeyUp, current may already be the
      // synthetic one, and restoring that at Reply would leave the modifiers held.
      if (!in.saved_modifiers) in.saved_modifiers = current;
    };
    switch (step) {
      case InputStep::Look:
        break;
      case InputStep::Move: {
        const WidgetFrame& frame = *in.frame;
        const PointerTarget target = *target_of(in.command);
        const float s = frame.scale();
        if (const auto* at = std::get_if<pointer_target::At>(&target)) {
          widgets::PixelRect region{0, 0, frame.window_size()[0], frame.window_size()[1]};
          if (at->panel) {
            const widgets::PanelRect* body = frame.panel_rect(*at->panel);
            if (body == nullptr) {
              refusal = fmt::format("The {} panel was not laid out in the frame this call was aimed in. It may have "
                                    "been closed since the call was made.",
                                    dock::title(*at->panel));
              break;
            }
            region = body->rect;
          }
          const std::array<double, 2> p = at->at_px.value_or(std::array{region[2] / 2.0, region[3] / 2.0});
          if (auto outside = check_inside(p, {region[2], region[3]}, at->panel)) {
            refusal = std::move(outside);
            break;
          }
          // Three coordinate systems: at is relative to the region and goes into the reply, pixels
          // are relative to the window, and points are pixels over the scale. For a body at (100,
          // 50), at_px (10, 20) and scale 2 these are (10, 20), (110, 70) and (55, 35).
          in.at = p;
          in.pointer_pixels = {float(region[0] + p[0]), float(region[1] + p[1])};
          in.pointer_points = {in.pointer_pixels[0] / s, in.pointer_pixels[1] / s};
        } else {
          const std::uint64_t id = std::get<pointer_target::Widget>(target).id;
          auto w = aimed_widget(frame, id, names_);
          if (!w) {
            refusal = std::move(w.error());
            break;
          }
          if (std::holds_alternative<TypeText>(in.command) && (*w)->role != widgets::Role::TextInput) {
            std::string role;
            if ((*w)->role) {
              role = widgets::role_name(*(*w)->role);
              std::replace(role.begin(), role.end(), '_', ' ');
              role = ", a " + role;
            }
            refusal = fmt::format("type_text types into a text input, and widget {} is {}{}.", widgets::hex_id(id),
                                  frame.describe(**w), role);
            break;
          }
          // A person scrolls a control into view before pressing it: so does the agent's pointer, over a
          // pass that scrolls and one that draws the control where it then stands.
          if (scrolled_out(**w)) {
            if (in.reveals < MAX_REVEALS) {
              ++in.reveals;
              events.reveal = id;
              // Pushed in reverse, so Look runs first. This pass scrolls, the Look pass draws the
              // widget in its new place, and the repeated Move aims with that frame.
              in.steps.push_front(InputStep::Move);
              in.steps.push_front(InputStep::Look);
              break;
            }
            refusal = fmt::format("Widget {} ({}) lies outside what its part of the window shows, and scrolling did "
                                  "not bring its centre into view, so a person could not press it there either.",
                                  widgets::hex_id(id), frame.describe(**w));
            break;
          }
          if (auto cover = covered_by(frame, **w)) {
            refusal = fmt::format("Widget {} ({}) is covered at its centre by {}, so a person could not press it there "
                                  "either. Close what is over it first.",
                                  widgets::hex_id(id), frame.describe(**w), *cover);
            break;
          }
          const auto c = frame.centre_px(**w);
          in.at = std::array{double(widgets::round_px(c[0])), double(widgets::round_px(c[1]))};
          in.pointer_pixels = {float(c[0]), float(c[1])};
          in.pointer_points = {((*w)->rect.min_x + (*w)->rect.max_x) / 2, ((*w)->rect.min_y + (*w)->rect.max_y) / 2};
        }
        if (std::holds_alternative<Hover>(in.command)) {
          in.hit = frame.hit_block(topmost_sensing(frame, in.pointer_points[0], in.pointer_points[1]));
          write_input_row(log, "hover " + in.where_text(*in.at) + name_part(frame, in.pointer_points), false);
        }
        events.pointer = in.pointer_points;
        break;
      }
      case InputStep::Press:
      case InputStep::PressAgain: {
        const WidgetFrame& frame = *in.frame;
        int button = 0;
        ModifierKeys keys;
        if (const auto* click = std::get_if<Click>(&in.command)) {
          button = click->button;
          keys = click->modifiers;
        }
        if (step == InputStep::Press) {
          // The hit is read from the frame before the press, as the press itself may close or move
          // what it lands on. A second press keeps the first one's hit and writes no second row.
          in.hit = frame.hit_block(topmost_sensing(frame, in.pointer_points[0], in.pointer_points[1]));
          if (const auto* click = std::get_if<Click>(&in.command)) {
            std::string row = "click";
            if (click->button == 1) row += " right";
            if (click->button == 2) row += " middle";
            if (click->count == 2) row += " twice";
            row += " " + in.where_text(in.at.value_or(std::array{0.0, 0.0}));
            if (any_held(keys)) row += " with " + modifier_names(keys);
            row += name_part(frame, in.pointer_points);
            write_input_row(log, std::move(row), false);
          }
          hold_modifiers(keys);
        }
        events.pointer = in.pointer_points;
        events.button = ButtonEvent{button, true};
        // The release waits for the next pass, because events hold a single button change.
        carry_ = ButtonEvent{button, false};
        break;
      }
      case InputStep::KeyDown:
      case InputStep::KeyUp: {
        const auto* key = std::get_if<PressKey>(&in.command);
        if (key == nullptr) break;
        const auto k = static_cast<tools::Key>(key->key);
        if (step == InputStep::KeyDown) {
          std::string row = "press_key ";
          if (any_held(key->modifiers)) row += modifier_names(key->modifiers) + "+";
          row += key_label(k);
          if (in.at) row += " over " + in.where_text(*in.at);
          write_input_row(log, std::move(row), false);
        }
        hold_modifiers(key->modifiers);
        events.key = KeyEvent{key_code(k), step == InputStep::KeyDown};
        break;
      }
      case InputStep::Type: {
        const auto* type = std::get_if<TypeText>(&in.command);
        if (type == nullptr) break;
        const WidgetFrame& frame = *in.frame;
        const Widget* focused = frame.focused() ? frame.find(*frame.focused()) : nullptr;
        // Focus is checked in the frame drawn after the click. Only the named widget will do: with
        // focus on some other text input, the text would go there.
        if (type->widget) {
          if (!frame.focused() || *frame.focused() != *type->widget) {
            refusal = fmt::format("Clicking widget {} did not give it keyboard focus, so the text would have gone "
                                  "nowhere. Nothing was typed.",
                                  widgets::hex_id(*type->widget));
            break;
          }
        } else if (!frame.focused()) {
          refusal = "Nothing has keyboard focus, so the text would be dropped with no sign. Name the text input with "
                    "widget, or click it first.";
          break;
        } else if (focused == nullptr || focused->role != widgets::Role::TextInput) {
          const std::string what = focused ? frame.describe(*focused) : "an unnamed widget in the window";
          refusal = fmt::format("The widget with keyboard focus is {}, which is not a text input, so the text would be "
                                "dropped. Name the text input with widget, or click it first.",
                                what);
          break;
        }
        std::size_t chars = 0;
        // Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. An e
        // with an acute accent is the bytes C3 A9, of which only C3 counts, so it is one
        // character.
        for (const unsigned char c : type->text) chars += (c & 0xC0) != 0x80;
        std::string where;
        if (focused != nullptr && focused->surface &&
            std::holds_alternative<widgets::Dialog>(frame.surfaces()[*focused->surface])) {
          where = "in " + std::get<widgets::Dialog>(frame.surfaces()[*focused->surface]).title;
        } else {
          where = focused ? frame.place(*focused) : "in the window";
        }
        const std::string input_name =
            focused && focused->name ? "the text input " + input_quoted(*focused->name) : "the text input";
        write_input_row(log,
                        fmt::format("type_text {} {} into {} {}", chars, chars == 1 ? "character" : "characters",
                                    input_name, where),
                        false);
        events.text = type->text;
        break;
      }
      // Feeds nothing new but the saved modifiers; the answer itself is built in after_pass from
      // the frame this pass draws.
      case InputStep::Reply:
        if (in.saved_modifiers) events.modifiers = *in.saved_modifiers;
        break;
    }
    if (!refusal) return events;
    const std::string_view tool = input_tool(in.command);
    write_input_row(log, fmt::format("{} failed: {}", tool, *refusal), true);
    // The sender and the command live in the queue entry, so the row and the answer have to be
    // finished before pop_front; in no longer refers to anything afterwards.
    queue_.front().second.send(std::unexpected(ToolError(*refusal)));
    queue_.pop_front();
    // A pointer or key a refused step prepared is not fed.
    events.pointer.reset();
    events.key.reset();
    events.text.clear();
  }
  return events;
}

void InputQueue::remember(const WidgetFrame& frame) {
  // Checked before adding, so the map may exceed MAX_NAMES by what one frame adds. After a clear,
  // ids not in this frame are unknown and missing_widget can no longer give their names.
  if (names_.size() > MAX_NAMES) names_.clear();
  for (const Widget& w : frame.widgets()) {
    if (w.name) names_[w.id] = *w.name;
  }
}

void InputQueue::after_pass(const widgets::SharedFrame& frame) {
  if (queue_.empty() || !frame) return;
  PendingInput& in = queue_.front().first;
  // Taking the step out makes a second call without a before_pass in between do nothing. A pass
  // that only fed a release has no step and returns here too.
  const auto step = std::exchange(in.in_flight, std::nullopt);
  if (!step) return;
  in.frame = frame;
  if (*step != InputStep::Reply) return;
  std::optional<dock::Tab> panel = at_panel(in.command);
  // The input may have closed the panel it was aimed at. The reply then covers the window instead
  // of failing.
  if (panel && frame->panel_rect(*panel) == nullptr) panel.reset();
  auto listed = frame->listing(panel, std::nullopt);
  ToolResult result = std::unexpected(ToolError("The window could not be listed."));
  if (auto* refusal = std::get_if<std::string>(&listed)) {
    result = std::unexpected(ToolError(*refusal));
  } else {
    const Json& listing = std::get<Json>(listed);
    Json out = Json::object();
    auto& o = out.as_object();
    o["dialogs"] = *listing.find("dialogs");
    o["menus"] = *listing.find("menus");
    if (std::holds_alternative<Click>(in.command) || std::holds_alternative<Hover>(in.command)) {
      const auto at = in.at.value_or(std::array{0.0, 0.0});
      o["at_px"] = Json(Json::Array{coordinate_json(at[0]), coordinate_json(at[1])});
      o["hit"] = in.hit;
    } else {
      const widgets::PanelRect* body = panel ? frame->panel_rect(*panel) : nullptr;
      const std::int64_t x0 = body ? body->rect[0] : 0, y0 = body ? body->rect[1] : 0;
      const Widget* focused = frame->focused() ? frame->find(*frame->focused()) : nullptr;
      o["focused"] = focused ? frame->entry(*focused, x0, y0) : Json();
    }
    result = ToolOutput::json_output(std::move(out));
  }
  // The sender is moved out first, because pop_front destroys the entry; the queue already stands
  // at the next input when the answer goes out.
  ReplySender reply = std::move(queue_.front().second);
  queue_.pop_front();
  reply.send(std::move(result));
}

}  // namespace vyo_explorer::mcp::input
