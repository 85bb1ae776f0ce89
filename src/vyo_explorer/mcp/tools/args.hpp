#pragma once

// The typed reader of one tool call's JSON arguments. Every getter returns its value or a refusal
// sentence that starts with the reader's name (the tool's, or "tool.field" for a nested object).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "vyo_explorer/mcp/command/command.hpp"

namespace vyo_explorer::mcp::tools {

template <class T>
using Got = std::expected<T, ToolError>;

// The keys an agent may press, in the order the key hint lists them.
enum class Key : std::uint8_t {
  Down, Left, Right, Up, Escape, Tab, Backspace, Enter, Insert, Delete, Home, End, PageUp, PageDown,
  Copy, Cut, Paste, Space, Colon, Comma, Minus, Period, Plus, Equals, Semicolon, OpenBracket,
  CloseBracket, OpenCurlyBracket, CloseCurlyBracket, Backtick, Backslash, Slash, Pipe, Questionmark,
  Exclamationmark, Quote,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21,
  F22, F23, F24, F25, F26, F27, F28, F29, F30, F31, F32, F33, F34, F35,
  BrowserBack, ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, SuperLeft,
  SuperRight, IntlBackslash,
};
inline constexpr std::size_t KEY_COUNT = 117;

// The wire name of a key ("Enter", "7", "Q", "F35").
std::string_view key_name(Key key);
// The key named exactly `name` (case-sensitive), or none.
std::optional<Key> key_from_name(std::string_view name);
// The hint sentence listing every key name.
const std::string& key_names();

// The word a refusal names a value's JSON kind by.
std::string_view kind_word(const Json& value);
// `text` as a quoted string literal, cut after its first 120 characters with "…" and its full length.
std::string literal(std::string_view text);
// `text` as it is, or cut after its first 120 characters with "…" and its full length.
std::string clipped(std::string_view text);
// A point reference "<index>" or "pt3d_<hash>_<index>"; a refusal is a whole sentence.
std::expected<PointQuery, std::string> parse_point_query(std::string_view text);

class Args {
 public:
  Args(std::string_view name, const Json& object) : name_(name), object_(object) {}

  std::string_view name() const { return name_; }
  const Json& object() const { return object_; }
  // The value under `key`, null included, or none when the key is absent.
  const Json* find(std::string_view key) const;
  // Present and not null.
  bool given(std::string_view key) const;
  bool present(std::string_view key) const { return find(key) != nullptr; }

  ToolError error(std::string_view sentence) const;
  ToolError wrong_type(std::string_view name, std::string_view expected, const Json& value) const;
  ToolError missing(std::string_view name) const;
  Got<void> reject_unknown(const std::vector<std::string_view>& allowed) const;
  Got<void> reject_unknown_nested() const;

  Got<std::optional<double>> optional_f64(std::string_view name) const;
  Got<double> required_f64(std::string_view name) const;
  Got<std::optional<std::uint64_t>> optional_u64(std::string_view name) const;
  Got<std::optional<std::size_t>> optional_usize(std::string_view name) const;
  Got<std::size_t> required_usize(std::string_view name) const;
  Got<std::optional<bool>> optional_bool(std::string_view name) const;
  Got<bool> required_bool() const;
  Got<std::optional<std::string>> optional_string(std::string_view name) const;
  Got<std::string> required_string(std::string_view name) const;
  // A string that names a file: one holding a NUL is refused, since the system would cut the path there.
  Got<std::optional<std::string>> optional_path(std::string_view name) const;
  Got<std::string> required_path(std::string_view name) const;
  template <std::size_t N>
  Got<std::optional<std::array<double, N>>> optional_numbers(std::string_view name) const;
  Got<std::optional<Vector3>> optional_vec3(std::string_view name) const { return optional_numbers<3>(name); }
  Got<Vector3> required_vec3(std::string_view name) const;
  Got<Quaternion> required_vec4(std::string_view name) const;
  Got<Point2> required_pixel_f64() const;
  Got<std::optional<Matrix2>> optional_affine(std::string_view name) const;

  Got<std::optional<float>> radius() const;
  Got<std::optional<double>> sigma_px() const;
  Got<std::optional<Rect>> crop() const;

  Got<CameraImageSel> camera_image() const;
  Got<PointQuery> point() const;
  Got<std::vector<std::size_t>> observations() const;
  Got<VerdictRows> verdict_rows(bool several_allowed) const;
  Got<std::vector<CameraReleaseOverride>> camera_releases() const;
  Got<std::vector<action_log::Actor>> actors() const;
  Got<std::optional<std::uint64_t>> widget() const;
  Got<dock::Tab> panel() const;
  Got<Key> key() const;
  Got<input::ModifierKeys> modifier_keys() const;
  Got<int> mouse_button() const;
  Got<StageKind> stage() const;
  Got<VerdictAction> verdict() const;
  Got<NormalStep> normal_step() const;
  Got<std::optional<Edge>> optional_edge() const;
  Got<Edge> edge() const;
  Got<std::optional<std::string>> new_item_label() const;

 private:
  template <std::size_t N>
  Got<std::array<double, N>> numbers_of(std::string_view name, const Json& value) const;
  Got<std::optional<std::string>> choice(std::string_view key, std::string_view missing_sentence) const;

  std::string_view name_;
  const Json& object_;
};

}  // namespace vyo_explorer::mcp::tools
