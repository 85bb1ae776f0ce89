#pragma once

// When each key and button press was made, by the X server's own event times. The window library stamps
// nothing and reads its events only between frames, so a press made while a slow frame ran would look as
// late as the frame was long: two quick clicks or taps would no longer be a double. The presses are noted
// as Xlib takes them off the connection (however and wherever it reads), so the window library's waiting
// and wake-ups stay its own.

struct _XDisplay;

namespace vyo_explorer::app::press_times {

enum class Kind { Button, Key };

// Starts noting the presses on the window library's X connection; without one (another platform, no
// window layer yet) the presses keep the time they are delivered at. Calling it again is harmless.
void install();
// The same for a given X connection. Each connection is hooked once, chaining to the conversions it had;
// a second call leaves it as it is, also when another library has chained its own hook over ours since.
void install_on(_XDisplay* display);

// In the window library's press callback: when this press was made, in glfwGetTime's seconds, never later
// than `now`; `now` for a press whose time is unknown (a synthetic one, or no X connection). `code` is
// the window library's button index, or the key's scancode.
double take(Kind kind, int code, double now);

// After the window library delivered every queued event: what was noted and not taken was not a press it
// reports (the wheel, a key another client filtered) and is dropped.
void delivered();

}  // namespace vyo_explorer::app::press_times
