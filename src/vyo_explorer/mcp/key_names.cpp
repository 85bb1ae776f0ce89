/*
 * Builds a compile-time table from each key in tools::Key to its index in the toolkit's key array
 * and answers lookups from it. make_codes runs code_of on every key: named keys go through a
 * switch, digits, letters and function keys through an offset within their run, and the rest land
 * in slots above GLFW's codes. At run time key_code is a plain array read, while key_label takes
 * its text from tools::key_name.
 */
#include "vyo_explorer/mcp/key_names.hpp"

#include <GLFW/glfw3.h>

#include <array>

namespace vyo_explorer::mcp::input {

namespace {

using K = tools::Key;

// Slots above the windowing layer's last key code and below the toolkit's 512.
constexpr int UNUSED_SLOT = GLFW_KEY_LAST + 1;

constexpr int code_of(K key) {
  switch (key) {
    case K::Down: return GLFW_KEY_DOWN;
    case K::Left: return GLFW_KEY_LEFT;
    case K::Right: return GLFW_KEY_RIGHT;
    case K::Up: return GLFW_KEY_UP;
    case K::Escape: return GLFW_KEY_ESCAPE;
    case K::Tab: return GLFW_KEY_TAB;
    case K::Backspace: return GLFW_KEY_BACKSPACE;
    case K::Enter: return GLFW_KEY_ENTER;
    case K::Insert: return GLFW_KEY_INSERT;
    case K::Delete: return GLFW_KEY_DELETE;
    case K::Home: return GLFW_KEY_HOME;
    case K::End: return GLFW_KEY_END;
    case K::PageUp: return GLFW_KEY_PAGE_UP;
    case K::PageDown: return GLFW_KEY_PAGE_DOWN;
    case K::Space: return GLFW_KEY_SPACE;
    case K::Comma: return GLFW_KEY_COMMA;
    case K::Minus: return GLFW_KEY_MINUS;
    case K::Period: return GLFW_KEY_PERIOD;
    // GLFW has no plus code for the main keyboard, where plus is often a shifted equals key, so
    // the keypad's code is used and Equals keeps a slot of its own.
    case K::Plus: return GLFW_KEY_KP_ADD;
    case K::Equals: return GLFW_KEY_EQUAL;
    case K::Semicolon: return GLFW_KEY_SEMICOLON;
    case K::OpenBracket: return GLFW_KEY_LEFT_BRACKET;
    case K::CloseBracket: return GLFW_KEY_RIGHT_BRACKET;
    case K::Backtick: return GLFW_KEY_GRAVE_ACCENT;
    case K::Backslash: return GLFW_KEY_BACKSLASH;
    case K::Slash: return GLFW_KEY_SLASH;
    case K::Quote: return GLFW_KEY_APOSTROPHE;
    case K::ShiftLeft: return GLFW_KEY_LEFT_SHIFT;
    case K::ShiftRight: return GLFW_KEY_RIGHT_SHIFT;
    case K::ControlLeft: return GLFW_KEY_LEFT_CONTROL;
    case K::ControlRight: return GLFW_KEY_RIGHT_CONTROL;
    case K::AltLeft: return GLFW_KEY_LEFT_ALT;
    case K::AltRight: return GLFW_KEY_RIGHT_ALT;
    case K::SuperLeft: return GLFW_KEY_LEFT_SUPER;
    case K::SuperRight: return GLFW_KEY_RIGHT_SUPER;
    case K::IntlBackslash: return GLFW_KEY_WORLD_2;
    default: break;
  }
  const int k = static_cast<int>(key);
  // The offset relies on both enums keeping these runs unbroken and in the same order: Num3 lies
  // three past Num0 and gives GLFW_KEY_0 + 3, which is GLFW_KEY_3.
  if (k >= static_cast<int>(K::Num0) && k <= static_cast<int>(K::Num9)) return GLFW_KEY_0 + (k - static_cast<int>(K::Num0));
  if (k >= static_cast<int>(K::A) && k <= static_cast<int>(K::Z)) return GLFW_KEY_A + (k - static_cast<int>(K::A));
  if (k >= static_cast<int>(K::F1) && k <= static_cast<int>(K::F25)) return GLFW_KEY_F1 + (k - static_cast<int>(K::F1));
  // Copy, Cut, Paste, Colon, the curly brackets, Pipe, Questionmark, Exclamationmark, F26-F35, BrowserBack.
  return UNUSED_SLOT + k;
}

// The cast from index to key needs enumerators that run from 0 to KEY_COUNT - 1 without gaps.
constexpr std::array<int, tools::KEY_COUNT> make_codes() {
  std::array<int, tools::KEY_COUNT> out{};
  for (std::size_t i = 0; i < tools::KEY_COUNT; ++i) out[i] = code_of(static_cast<K>(i));
  return out;
}
constexpr std::array<int, tools::KEY_COUNT> KEY_CODES = make_codes();
// Fallback slots rise with the key's value, so when the last key is a fallback, its slot is the
// highest of them.
static_assert(KEY_CODES.back() < 512, "every key has a slot in the toolkit's key array");

}  // namespace

int key_code(tools::Key key) { return KEY_CODES[static_cast<std::size_t>(key)]; }

std::string_view key_label(tools::Key key) { return tools::key_name(key); }

}  // namespace vyo_explorer::mcp::input
