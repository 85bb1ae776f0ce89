#include "vyo_explorer/app/press_times.hpp"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
// Xlibint's own.
#undef min
#undef max

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

// GLFW's X11 accessor, declared here because glfw3native.h also wants the XRandR headers.
extern "C" Display* glfwGetX11Display(void);

namespace vyo_explorer::app::press_times {
namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

struct Noted {
  Kind kind;
  unsigned code;                // the X button number or keycode
  std::optional<double> made;   // the server's time in seconds; absent for a sent event
};

// The conversions a display had before ours: each hook chains to its own display's.
struct Chain {
  WireToEvent button = nullptr, key = nullptr;
};

// Xlib calls the hooks with the display locked, from whichever thread reads the connection.
struct Notes {
  std::mutex mutex;
  std::unordered_map<Display*, Chain> chains;  // one per display hooked, dropped as it closes
  std::deque<Noted> presses;
  // The least local time minus server time seen: an event is read no sooner than it was made.
  std::optional<double> offset;
};

Notes& notes() {
  static Notes n;
  return n;
}

// Far more than a frame's presses; a bound for presses that are never delivered.
constexpr std::size_t MAX_NOTED = 256;
// The server's millisecond clock wraps after 2^32 ms; a jump of half of that is a wrap.
constexpr double HALF_WRAP_S = 2147483.648;

void note(const XEvent& e, Kind kind, unsigned code, Time time) {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  Noted noted{kind, code, std::nullopt};
  // A sent event carries whatever time its sender wrote.
  if (!e.xany.send_event) {
    const double made = double(time) / 1000.0;
    const double d = glfwGetTime() - made;
    if (!n.offset || d < *n.offset || d - *n.offset > HALF_WRAP_S) n.offset = d;
    noted.made = made;
  }
  if (n.presses.size() >= MAX_NOTED) n.presses.pop_front();
  n.presses.push_back(noted);
}

Chain chain_of(Display* display) {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  const auto it = n.chains.find(display);
  return it == n.chains.end() ? Chain{} : it->second;
}

Bool on_button(Display* display, XEvent* re, xEvent* wire) {
  const WireToEvent own = chain_of(display).button;
  const Bool kept = own != nullptr ? own(display, re, wire) : False;
  // Buttons 4 to 7 are the wheel, which the window library reports as scrolling.
  const unsigned b = re->xbutton.button;
  if (kept && re->type == ButtonPress && (b < 4 || b > 7)) note(*re, Kind::Button, b, re->xbutton.time);
  return kept;
}

Bool on_key(Display* display, XEvent* re, xEvent* wire) {
  const WireToEvent own = chain_of(display).key;
  const Bool kept = own != nullptr ? own(display, re, wire) : False;
  if (kept && re->type == KeyPress) note(*re, Kind::Key, re->xkey.keycode, re->xkey.time);
  return kept;
}

// The X button behind the window library's button index: 1, 3 and 2 are its first three, 4 to 7 are the
// wheel, and 8 on are its fourth on.
unsigned x_button(int button) {
  switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT: return 1;
    case GLFW_MOUSE_BUTTON_RIGHT: return 3;
    case GLFW_MOUSE_BUTTON_MIDDLE: return 2;
    default: return button > 2 ? unsigned(button) + 5 : 0;
  }
}

// A closed display's chain goes with it: a later connection may come at the same address.
int on_close(Display* display, XExtCodes*) {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  n.chains.erase(display);
  return 0;
}

}  // namespace

void install() {
  Display* display = glfwGetX11Display();
  glfwGetError(nullptr);
  if (display != nullptr) install_on(display);
}

void install_on(Display* display) {
  Notes& n = notes();
  bool hooked = false;
  LockDisplay(display);
  {
    std::lock_guard lock(n.mutex);
    // Hooked once per display: once another library has chained its hook over ours, hooking again would
    // make ours and its call each other without end.
    if (!n.chains.contains(display)) {
      n.presses.clear();
      n.offset.reset();
      n.chains[display] = Chain{display->event_vec[ButtonPress], display->event_vec[KeyPress]};
      display->event_vec[ButtonPress] = on_button;
      display->event_vec[KeyPress] = on_key;
      hooked = true;
    }
  }
  UnlockDisplay(display);
  // These take the display's lock themselves.
  if (hooked) {
    if (XExtCodes* codes = XAddExtension(display)) XESetCloseDisplay(display, codes->extension, on_close);
  }
}

double take(Kind kind, int code, double now) {
  const unsigned x = kind == Kind::Button ? x_button(code) : unsigned(code);
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  const auto it = std::ranges::find_if(n.presses, [&](const Noted& p) { return p.kind == kind && p.code == x; });
  if (it == n.presses.end()) return now;
  const std::optional<double> made = it->made;
  // The events come in the order Xlib read them: those before this one were not delivered as presses.
  n.presses.erase(n.presses.begin(), std::next(it));
  if (!made || !n.offset) return now;
  return std::min(*made + *n.offset, now);
}

void delivered() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  n.presses.clear();
}

}  // namespace vyo_explorer::app::press_times
