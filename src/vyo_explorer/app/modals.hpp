#pragma once

// The modal layer: every dialog the model holds open, drawn once per frame in a fixed order (Bundle
// Adjust, Refit Spline, Save As Minimal, Unsaved changes, then the frame's Close All and Quit requests,
// Load Demo Data, Go to Point), with what each answer does.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/prompts/file_dialogs.hpp"
#include "vyo_explorer/dock_tabs/panels.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::app::modals {

struct Context {
  state::AppState& app;
  dock::Panels& panels;
  prompts::FileDialogs& dialogs;  // for the saves the Unsaved changes prompt asks for
  MenuRequests& requests;
};

// Reads and clears `close_all`, reads `quit_asked`, and sets or clears `quit`.
void show(Context& ctx);

// Window titles.
inline constexpr const char* REFIT_SPLINE_TITLE = "Refit Spline";
inline constexpr const char* SAVE_MINIMAL_TITLE = "Save As Minimal";
inline constexpr const char* UNSAVED_CHANGES_TITLE = "Unsaved changes";
inline constexpr const char* LOAD_DEMO_TITLE = "Load Demo Data";

// Hides a hover text of a control outside the dialogs where it would cover an open dialog; the
// dialogs' own hover texts stay. Call once the whole pass drew, before it is rendered.
void keep_tooltips_off_dialogs();

}  // namespace vyo_explorer::app::modals
