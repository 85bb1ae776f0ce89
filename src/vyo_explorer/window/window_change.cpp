/*
 * Turns window geometry from a layout document into a checked WindowChange, writes it back as
 * JSON, words it as a sentence and rescales it when the monitor it was recorded on is gone.
 * Reading runs from from_json through int_pair, which holds numbers as 64-bit integers until their
 * range is proven, so the later narrowing casts lose nothing. Fitting takes a change and the
 * present monitors and returns a copy, whose fitted_from can then go to log_text. The functions
 * share constants but no mutable state, and faults travel back as returned values.
 */
#include "vyo_explorer/window/window_change.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "orvane_archive_io/utf8.hpp"

namespace vyo_explorer::window {
namespace {

using orvane_archive_io::JsonValue;

// Indexed by the numeric value of WindowState and cast back from the index, so the order must
// match the enumerators; swapping two entries would change what documents mean.
constexpr std::array<std::string_view, 4> state_names = {"normal", "maximized", "minimized", "fullscreen"};

constexpr std::int64_t position_lowest = -2147483647;  // -2^31 is refused on purpose
constexpr std::int64_t position_highest = 2147483647;
// The upper bound fills a std::uint32_t exactly, which is what makes as_u32_pair lossless after
// int_pair has accepted a size.
constexpr std::int64_t size_lowest = 1;
constexpr std::int64_t size_highest = 4294967295;

// Used for the object's shape and for both of its pairs, so a bad size inside a monitor is
// reported at the monitor's own path, not at one ending in ".size".
constexpr std::string_view monitor_message =
    "must be an object with \"position\" (two whole numbers) and \"size\" (two whole numbers greater than "
    "zero)";

std::string child_path(std::string_view path, std::string_view key) {
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// Treats an explicit null like a missing key, so {"focus": null} leaves focus alone instead of
// failing the type check.
const JsonValue* present(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return (v != nullptr && !v->is_null()) ? v : nullptr;
}

// Expects values already bounded by int_pair; the casts here check nothing.
std::array<std::int32_t, 2> as_i32_pair(const std::array<std::int64_t, 2>& p) {
  return {static_cast<std::int32_t>(p[0]), static_cast<std::int32_t>(p[1])};
}

std::array<std::uint32_t, 2> as_u32_pair(const std::array<std::int64_t, 2>& p) {
  return {static_cast<std::uint32_t>(p[0]), static_cast<std::uint32_t>(p[1])};
}

// Nearest integer, halves away from zero, clamped to [lowest, highest]; NaN gives 0 before clamping.
std::int64_t round_clamped(double v, std::int64_t lowest, std::int64_t highest) {
  // NaN compares false with both bounds, so without this line it would reach the integer cast,
  // which is undefined for it.
  if (std::isnan(v)) return std::clamp<std::int64_t>(0, lowest, highest);
  const double r = std::round(v);
  // The comparison comes before the cast because converting a product such as 1e19 to std::int64_t
  // would be undefined; infinities end at a bound the same way. The bounds passed in here need at
  // most 32 bits, so they are exact as doubles.
  if (r <= static_cast<double>(lowest)) return lowest;
  if (r >= static_cast<double>(highest)) return highest;
  return static_cast<std::int64_t>(r);
}

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

bool window_inside(const std::array<std::int32_t, 2>& pos, const std::array<std::uint32_t, 2>& size,
                   const MonitorInfo& m) {
  // Widened to 64 bits because an edge can leave the 32-bit range: position 2147483647 plus size
  // 4294967295 is 6442450942.
  const std::int64_t left = pos[0], top = pos[1];
  const std::int64_t right = left + size[0], bottom = top + size[1];
  const std::int64_t m_left = m.position[0], m_top = m.position[1];
  const std::int64_t m_right = m_left + m.size[0], m_bottom = m_top + m.size[1];
  // Touching edges count as inside, so a window that exactly fills a monitor passes.
  return left >= m_left && top >= m_top && right <= m_right && bottom <= m_bottom;
}

// The simple lower-case mapping for the scripts a window sentence may start with (Latin, Greek,
// Cyrillic); other code points map to themselves.
char32_t lower_code_point(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no case. The range ends
  // at 0xDE because 0xDF is already a small letter.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Must come before the even/odd rule below, which would turn 0x130 into 0x131, the dotless i.
  if (c == 0x130) return U'i';
  if (c == 0x178) return 0xFF;
  // Capitals and small letters alternate here with the capitals on even numbers: 0x100 becomes
  // 0x101, and 0x101 stays.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
  // In these two runs the pairing is shifted by one, so the capitals are odd: 0x139 becomes 0x13A,
  // and 0x13A stays.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  // The first sixteen Cyrillic capitals lie 80 below their small forms, the main alphabet 32:
  // 0x401 becomes 0x451, while 0x424 becomes 0x444.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

}  // namespace

// Indexes without a range check, so state must be one of the four enumerators.
std::string_view wire_name(WindowState state) { return state_names[static_cast<std::size_t>(state)]; }

// Compares exactly, case included, so "Maximized" finds nothing.
std::optional<WindowState> window_state_from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < state_names.size(); ++i) {
    if (state_names[i] == name) return static_cast<WindowState>(i);
  }
  return std::nullopt;
}

std::string all_window_state_wire_names() { return fmt::format("{}", fmt::join(state_names, ", ")); }

std::expected<std::optional<std::array<std::int64_t, 2>>, LayoutError> int_pair(const JsonValue* value,
                                                                                std::string_view path,
                                                                                std::int64_t lowest,
                                                                                std::int64_t highest,
                                                                                std::string_view message) {
  // Success holding an empty optional, so a caller has three outcomes to tell apart: a fault, no
  // pair given, and a pair.
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto fail = [&] { return std::unexpected(LayoutError::at(path, message)); };
  if (!value->is_array() || value->as_array().size() != 2) return fail();
  std::array<std::int64_t, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    const JsonValue& e = value->as_array()[i];
    std::int64_t v = 0;
    if (e.is_u64()) {
      // Compared while still unsigned: 18446744073709551615 would become -1 in the cast and then
      // pass as a position. highest must not be negative, or its own cast would yield a huge
      // limit.
      if (e.as_u64() > static_cast<std::uint64_t>(highest)) return fail();
      v = static_cast<std::int64_t>(e.as_u64());
    } else if (e.is_i64()) {
      v = e.as_i64();
    } else {
      return fail();  // a fraction, an exponent or no number at all
    }
    if (v < lowest || v > highest) return fail();
    out[i] = v;
  }
  return out;
}

std::expected<MonitorRect, LayoutError> monitor_rect_from_json(const JsonValue& value,
                                                               std::string_view path) {
  auto fail = [&] { return std::unexpected(LayoutError::at(path, monitor_message)); };
  if (!value.is_object()) return fail();
  if (auto keys = known_keys(value, path, {"position", "size"}); !keys) return std::unexpected(keys.error());
  auto position = int_pair(value.find("position"), path, position_lowest, position_highest, monitor_message);
  if (!position) return std::unexpected(position.error());
  auto size = int_pair(value.find("size"), path, size_lowest, size_highest, monitor_message);
  if (!size) return std::unexpected(size.error());
  // A missing or null member comes back from int_pair as success without a value. Both are
  // required here, while the pairs of the change itself are optional.
  if (!*position || !*size) return fail();
  return MonitorRect{as_i32_pair(**position), as_u32_pair(**size)};
}

std::expected<WindowChange, LayoutError> WindowChange::from_json(const JsonValue& value,
                                                                 std::string_view path) {
  if (!value.is_object()) return std::unexpected(LayoutError::at(path, "must be an object or null"));
  // Runs before any value is read, so a misspelled key is reported rather than silently ignored.
  if (auto keys = known_keys(value, path, {"state", "outer_position", "inner_size", "monitor", "focus"});
      !keys) {
    return std::unexpected(keys.error());
  }
  WindowChange change;

  if (const JsonValue* state = present(value, "state")) {
    if (!state->is_string()) {
      return std::unexpected(
          LayoutError::at(child_path(path, "state"), "must be one of " + all_window_state_wire_names()));
    }
    // An unknown name leaves the optional empty, which serves as the failure signal just below.
    change.state = window_state_from_wire_name(state->as_string());
    if (!change.state) {
      return std::unexpected(LayoutError::at(
          child_path(path, "state"), "unknown window state \"" + state->as_string() + "\"; the states are " +
                                         all_window_state_wire_names()));
    }
  }

  // Needs no present() call, because int_pair takes a null pointer and a JSON null alike as "not
  // given".
  auto position = int_pair(value.find("outer_position"), child_path(path, "outer_position"), position_lowest,
                           position_highest, "must be two whole numbers");
  if (!position) return std::unexpected(position.error());
  if (*position) change.outer_position = as_i32_pair(**position);

  auto size = int_pair(value.find("inner_size"), child_path(path, "inner_size"), size_lowest, size_highest,
                       "must be two whole numbers greater than zero");
  if (!size) return std::unexpected(size.error());
  if (*size) change.inner_size = as_u32_pair(**size);

  if (const JsonValue* monitor = present(value, "monitor")) {
    const std::string monitor_path = child_path(path, "monitor");
    auto rect = monitor_rect_from_json(*monitor, monitor_path);
    if (!rect) return std::unexpected(rect.error());
    // Depends on both pairs having been read above. It follows the rectangle's own checks, so a
    // malformed monitor is reported for its shape first.
    if (!change.outer_position && !change.inner_size) {
      return std::unexpected(
          LayoutError::at(monitor_path, "has nothing to fit — send outer_position or inner_size with it"));
    }
    change.monitor = *rect;
  }

  if (const JsonValue* focus = present(value, "focus")) {
    // false is refused like a non-boolean, since the change can request focus but has no way to
    // express giving it up.
    if (!focus->is_bool() || !focus->as_bool()) {
      return std::unexpected(LayoutError::at(
          child_path(path, "focus"), "can only ask for the foreground; omit it to leave focus alone"));
    }
    change.focus = true;
  }
  return change;
}

void WindowChange::write_json(std::string& out, unsigned level) const {
  // Members are collected first so that commas fall between them whichever ones are set. The
  // values are numbers and fixed state names, so nothing needs JSON escaping.
  std::vector<std::string> lines;
  if (state) lines.push_back(fmt::format("\"state\": \"{}\"", wire_name(*state)));
  if (outer_position)
    lines.push_back(fmt::format("\"outer_position\": [{}, {}]", (*outer_position)[0], (*outer_position)[1]));
  if (inner_size)
    lines.push_back(fmt::format("\"inner_size\": [{}, {}]", (*inner_size)[0], (*inner_size)[1]));
  if (monitor) {
    lines.push_back(fmt::format("\"monitor\": {{ \"position\": [{}, {}], \"size\": [{}, {}] }}",
                                monitor->position[0], monitor->position[1], monitor->size[0],
                                monitor->size[1]));
  }
  if (lines.empty()) {
    out += "{}";
    return;
  }
  // At level 1 the members get four blanks and the closing brace two. The opening brace gets none,
  // as it continues the line the caller has begun.
  const std::string inner(2 * (level + 1), ' ');
  out += "{\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ",\n";
    out += inner;
    out += lines[i];
  }
  out += '\n';
  out.append(2 * level, ' ');
  out += '}';
}

std::string WindowChange::log_text(const std::optional<MonitorRect>& fitted_from) const {
  std::vector<std::string> parts;
  if (outer_position)
    parts.push_back(fmt::format("Moved window to ({}, {})", (*outer_position)[0], (*outer_position)[1]));
  if (inner_size) parts.push_back(fmt::format("Resized window to {}×{}", (*inner_size)[0], (*inner_size)[1]));
  // Must run before the state is added, while parts.back() is still a geometry part: the note
  // follows the size if there is one, otherwise the position. Without geometry it is dropped.
  if (!parts.empty() && fitted_from) {
    parts.back() += fmt::format(", fitted from a {}×{} monitor", fitted_from->size[0], fitted_from->size[1]);
  }
  if (state) {
    switch (*state) {
      case WindowState::Normal:
        parts.emplace_back("Restored window");
        break;
      case WindowState::Maximized:
        parts.emplace_back("Maximized window");
        break;
      case WindowState::Minimized:
        parts.emplace_back("Minimized window");
        break;
      case WindowState::Fullscreen:
        parts.emplace_back("Made window fullscreen");
        break;
    }
  }
  if (focus) parts.emplace_back("Focused window");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += "; ";
      out += lower(parts[i]);
    } else {
      out += parts[i];
    }
  }
  return out;
}

FittedChange fit_to_monitor(const WindowChange& change, const std::vector<MonitorInfo>& monitors,
                            const std::optional<MonitorInfo>& current) {
  // Result of every path that does not scale. State and focus are carried along, and the monitor
  // is dropped once here, so the scaled copy made from it lacks one too.
  FittedChange kept{change, std::nullopt};
  kept.change.monitor.reset();
  if (!change.monitor || (!change.outer_position && !change.inner_size)) return kept;
  const MonitorRect& recorded = *change.monitor;
  for (const MonitorInfo& m : monitors) {
    // Name and scale factor are not compared: the same rectangle counts as the same monitor.
    if (m.position == recorded.position && m.size == recorded.size) return kept;
  }
  // A position or a size alone describes no rectangle, so such a change skips this test and goes
  // on to scaling.
  if (change.outer_position && change.inner_size) {
    for (const MonitorInfo& m : monitors) {
      if (window_inside(*change.outer_position, *change.inner_size, m)) return kept;
    }
  }
  if (!current) return kept;

  // A MonitorRect built in code can have a zero side, hence the floor of 1 for the divisor.
  const double rx = static_cast<double>(current->size[0]) / std::max<double>(recorded.size[0], 1.0);
  const double ry = static_cast<double>(current->size[1]) / std::max<double>(recorded.size[1], 1.0);
  FittedChange fitted{kept.change, recorded};
  // For example, x = -1820 recorded on a 1920 wide monitor at -1920 lies 100 from its corner; on a
  // 3840 wide monitor at 0 it becomes 100 * 2 + 0 = 200. Subtracting as double keeps the offset
  // from overflowing 32 bits.
  if (change.outer_position) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    const std::int64_t dx =
        round_clamped((static_cast<double>((*change.outer_position)[0]) - recorded.position[0]) * rx, lo, hi);
    const std::int64_t dy =
        round_clamped((static_cast<double>((*change.outer_position)[1]) - recorded.position[1]) * ry, lo, hi);
    // Saturating: a far-off recorded place on a far-off monitor must not wrap around.
    fitted.change.outer_position = std::array<std::int32_t, 2>{saturate_i32(dx + current->position[0]),
                                                               saturate_i32(dy + current->position[1])};
  }
  if (change.inner_size) {
    constexpr std::int64_t hi = 4294967295;
    // A small size or ratio can round to 0, so the result is raised to one pixel, the least that
    // from_json accepts.
    const std::int64_t w = std::max<std::int64_t>(round_clamped((*change.inner_size)[0] * rx, 0, hi), 1);
    const std::int64_t h = std::max<std::int64_t>(round_clamped((*change.inner_size)[1] * ry, 0, hi), 1);
    fitted.change.inner_size =
        std::array<std::uint32_t, 2>{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  return fitted;
}

std::string lower(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = 1;
  char32_t c = b0;
  // Decodes just the leading character: É is 0xC3 0x89, so (0x03 << 6) | 0x09 gives 0xC9. The size
  // checks keep a cut-off sequence from being read past its end; it falls through to the unchanged
  // return.
  if (b0 >= 0xC0 && b0 < 0xE0 && text.size() >= 2) {
    len = 2;
    c = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[1]) & 0x3F);
  } else if (b0 >= 0xE0 && b0 < 0xF0 && text.size() >= 3) {
    len = 3;
    c = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(text[1]) & 0x3F) << 6) |
        (static_cast<unsigned char>(text[2]) & 0x3F);
  } else if (b0 >= 0x80) {
    return std::string(text);  // four-byte or broken leads: nothing in our scripts to map
  }
  std::string out;
  // Encoded afresh rather than patched in place because the length can change: 0x130 takes two
  // bytes, its small form "i" one.
  orvane_archive_io::append_utf8(out, lower_code_point(c));
  out.append(text.substr(len));
  return out;
}

}  // namespace vyo_explorer::window
