// The press-time hook on real X connections: two private displays, each hooked twice with another
// library's hook chained over ours in between, then a press converted on each.

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
// Xlib's Bool, True and False are gone after the test display's header: the code below spells them out.
#undef min
#undef max
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vyo_explorer/app/press_times.hpp"
#include "vyo_explorer/window/test_display.hpp"

namespace vyo_explorer::app {
namespace {

using WireToEvent = int (*)(Display*, XEvent*, xEvent*);

// Another library's hook: it counts the presses it converts and chains to what it replaced.
struct Foreign {
  Display* display = nullptr;
  WireToEvent chained = nullptr;
  int calls = 0;
};
Foreign foreign[2];

template <int I>
int foreign_hook(Display* display, XEvent* re, xEvent* wire) {
  ++foreign[I].calls;
  // A chain that leads back here would never end: far more calls than one press are a failure.
  if (foreign[I].calls > 8) std::abort();
  return foreign[I].chained(display, re, wire);
}

template <int I>
void chain_foreign(Display* display) {
  LockDisplay(display);
  foreign[I] = Foreign{display, display->event_vec[ButtonPress], 0};
  display->event_vec[ButtonPress] = foreign_hook<I>;
  UnlockDisplay(display);
}

struct Connection {
  Display* x = nullptr;
  ::Window window = 0;
};

Connection open_window(const std::string& name) {
  Connection c;
  c.x = XOpenDisplay(name.c_str());
  if (c.x == nullptr) return c;
  c.window = XCreateSimpleWindow(c.x, DefaultRootWindow(c.x), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(c.x, c.window, ButtonPressMask | ButtonReleaseMask);
  XMapWindow(c.x, c.window);
  XSync(c.x, xlib::no);
  return c;
}

// A press read off the connection: the display's conversion of a button press as it came over the wire.
bool convert_press(Connection& c) {
  xEvent wire{};
  wire.u.u.type = ButtonPress;
  wire.u.u.detail = 1;
  wire.u.keyButtonPointer.time = 1000;
  wire.u.keyButtonPointer.event = c.window;
  XEvent re{};
  LockDisplay(c.x);
  const int kept = c.x->event_vec[ButtonPress](c.x, &re, &wire);
  UnlockDisplay(c.x);
  return kept && re.type == ButtonPress;
}

TEST(PressTimes, EachDisplayIsHookedOnceAndCallsItsOwnChainOnce) {
  window::test_display::PrivateDisplay first, second;
  ASSERT_TRUE(first.ready() && second.ready()) << "no private displays";
  Connection a = open_window(first.name()), b = open_window(second.name());
  ASSERT_NE(a.x, nullptr);
  ASSERT_NE(b.x, nullptr);

  press_times::install_on(a.x);
  chain_foreign<0>(a.x);
  press_times::install_on(a.x);  // over the foreign hook: must leave the chain as it is
  press_times::install_on(b.x);
  chain_foreign<1>(b.x);
  press_times::install_on(b.x);

  ASSERT_TRUE(convert_press(a));
  ASSERT_TRUE(convert_press(b));
  EXPECT_EQ(foreign[0].calls, 1);
  EXPECT_EQ(foreign[1].calls, 1);
  // Both presses were noted, once each: the first two takes find one, the third finds none.
  constexpr double now = 1e9;
  EXPECT_LT(press_times::take(press_times::Kind::Button, 0, now), now);
  EXPECT_LT(press_times::take(press_times::Kind::Button, 0, now), now);
  EXPECT_EQ(press_times::take(press_times::Kind::Button, 0, now), now);

  XCloseDisplay(a.x);
  XCloseDisplay(b.x);
}

}  // namespace
}  // namespace vyo_explorer::app
