#pragma once

// The menu bar across the top of the window (File, Edit, Go, Panels) and the window-wide keyboard
// shortcuts. Entries end in operations of the model, the save dialogs or the camera lock; they never
// change a reconstruction themselves.

#include <imgui.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvane_archive_io/archive_io_error.hpp"
#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/prompts/file_dialogs.hpp"
#include "vyo_explorer/dock_tabs/panels.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"
#include "vyo_explorer/window/window_host.hpp"

namespace vyo_explorer::app::menu {

// What the menus and shortcuts act on for one frame.
struct Context {
  state::AppState& app;
  dock::Panels& panels;
  viewer_3d::Viewer3D& viewport;
  window::WindowHost& host;
  prompts::FileDialogs& dialogs;
  MenuRequests& requests;
};

// The saved layout file's name in the home folder, and its dialog filter.
inline constexpr const char* LAYOUT_FILE_NAME = ".vyo-explorer-default-layout.json";
prompts::DialogFilter layout_filter();

// The top panel "menu_bar" with its four menus, for one frame.
void show(Context& ctx);

// The bodies of the four menus (each drawn inside an open menu).
void file_menu(Context& ctx);
void edit_menu(Context& ctx);
void go_menu(Context& ctx);
void panels_menu(Context& ctx);

// The panels drop what they cached of the node; nothing without a node.
void forget_selected(std::optional<scene::ReconId> id, dock::Panels& panels);

// The layout document the model would save now: the dock's arrangement and, once the window was
// observed, its state and restore geometry.
layout::WindowLayout layout_document(const state::AppState& app);

// Writes the document to `path` through a temporary file renamed over it, and logs "Saved layout to "
// + path, or the failed row "Save layout to " + path + ": " + why. `before_publish` runs after the text
// is written and before the rename; an error it gives fails the write (tests inject failures with it).
using BeforePublish = std::function<std::expected<void, orvane_archive_io::IoError>()>;
bool save_layout_file(state::AppState& app, const std::filesystem::path& path, const BeforePublish& before_publish = {});

// The key checks of the shortcut pass. Each removes the presses it matched from the frame's input.
struct SaveKeys {
  bool save = false;
  bool save_as = false;
};
struct EditKeys {
  bool undo = false;
  bool redo = false;
  bool remove = false;
};
SaveKeys save_keys(ImGuiIO& io);
EditKeys edit_keys(ImGuiIO& io);

// The window-wide shortcuts, once per frame after the menu bar; nothing while a text field has focus.
void shortcuts(Context& ctx);

// Key codes of the window library, as the GUI toolkit's key array is indexed.
namespace keys {
inline constexpr int D = 'D', G = 'G', S = 'S', Y = 'Y', Z = 'Z';
inline constexpr int Comma = 44, Period = 46, Delete = 261;
}  // namespace keys

}  // namespace vyo_explorer::app::menu
