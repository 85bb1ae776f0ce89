#pragma once

// Xlib for the window tests, which build in one batch with the viewer's headers after them: its macros
// that would meet the viewer's own names (None, Status, Bool, True, False, Success, ...) become the
// constants below, so that a header included later in the batch parses as it does alone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace vyo_explorer::xlib {
inline constexpr long none = None;
inline constexpr int yes = True;
inline constexpr int no = False;
inline constexpr int success = Success;
}  // namespace vyo_explorer::xlib

#undef None
#undef Status
#undef Bool
#undef True
#undef False
#undef Success
#undef Below
#undef Above
#undef Always
