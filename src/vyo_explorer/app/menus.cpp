/*
 * Draws the menu bar and handles the window-wide shortcuts; undo, redo, saving and point deletion
 * go through the same helpers from either side. Everything acts on the references in Context, and
 * no state is kept here between frames. Operations report a refusal as an optional text, which
 * becomes a failed row of the action log. Undo, redo, image deletion and a committed camera move
 * also reset the panels' cache of the node. Closing and quitting are only flagged in ctx.requests
 * for the caller to act on. The order of the key checks matters, because a matched Ctrl
 * combination takes its press away from later checks.
 */
#include "vyo_explorer/app/menus.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <span>
#include <string_view>

#include "orvane_archive_io/atomic_write.hpp"
#include "vyo_explorer/background/running.hpp"
#include "vyo_explorer/app/save.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/dock_tabs/image_detail_tab.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/state/camera_edits.hpp"

namespace vyo_explorer::app::menu {

namespace {

using action_log::Kind;

constexpr const char* SAVE_MINIMAL_HOVER =
    "Write a copy without thumbnails, patch bitmaps, lineage or an absolute workspace path; the open "
    "reconstruction is unchanged";
constexpr const char* MOVE_CAMERA_HOVER =
    "Take the camera you are looking through in hand: every navigation input moves it, and committing "
    "keeps the pose as one version of the reconstruction.";

// A shown entry: its label, shortcut text, enabled state and its hover text (the reason while disabled).
bool entry(std::string_view label, std::string_view shortcut, bool enabled, std::string_view disabled_hover,
           std::string_view enabled_hover = {}) {
  widgets::Options options;
  options.enabled = enabled;
  // One hover text is passed on, picked by the state, so an enabled entry without a text of its
  // own shows none instead of the reason for being disabled.
  options.hover = enabled ? enabled_hover : disabled_hover;
  return widgets::menu_item(label, shortcut, false, options).clicked;
}

// No refusal means success and writes nothing, so the result of an operation can be passed
// straight in.
void fail(state::AppState& app, Kind kind, const std::optional<std::string>& refusal) {
  if (refusal) app.action_log.fail(kind, *refusal);
}

// Null when nothing is selected, so callers have to check before they look at the node.
const scene::SceneNode* selected_node(const state::AppState& app) {
  return app.selected_recon ? app.node(*app.selected_recon) : nullptr;
}

// The cursor is the index of the current version: with three versions and the cursor at 1, undo
// looks at version 0 and redo at version 2. Testing the cursor first keeps the index from going
// below zero, and a released neighbour cannot be stepped to.
bool can_undo(const scene::SceneNode* node) {
  if (node == nullptr) return false;
  const auto& h = node->history;
  return h.cursor > 0 && !h.versions[h.cursor - 1].released();
}

bool can_redo(const scene::SceneNode* node) {
  if (node == nullptr) return false;
  const auto& h = node->history;
  // Adding to the cursor instead of subtracting from the size keeps the test right for an empty
  // history, where size minus one would wrap around.
  return h.cursor + 1 < h.versions.size() && !h.versions[h.cursor + 1].released();
}

camera_lock::LockViewport lock_viewport(Context& ctx) { return {ctx.app.camera_lock, ctx.viewport.motion()}; }

// Undo or redo of the selected node, then the panels forget it and a locked view follows the version.
void history_move(Context& ctx, bool redo) {
  // The panels are reset even if the move was refused. The view is resnapped after the move so
  // that it sees the version now current, and also when nothing is selected.
  if (ctx.app.selected_recon) {
    const scene::ReconId id = *ctx.app.selected_recon;
    fail(ctx.app, Kind::Edit, redo ? ctx.app.redo(id) : ctx.app.undo(id));
    forget_selected(id, ctx.panels);
  }
  camera_lock::LockViewport v = lock_viewport(ctx);
  camera_lock::resnap_camera_view(v, state::lock_host(ctx.app));
}

void delete_selected_point(Context& ctx) {
  if (!ctx.app.selected_point) {
    ctx.app.action_log.fail(Kind::Edit, "No point is selected.");
    return;
  }
  // Copies the pair out, so the ids stay valid even if deleting the point clears the selection.
  const auto [id, point] = *ctx.app.selected_point;
  fail(ctx.app, Kind::Edit, ctx.app.delete_point(id, point));
}

void save_selected(Context& ctx, bool as) {
  // Without a selection this returns without a row, so Ctrl+S stays silent then. A selected node
  // that cannot be saved in place gives a failed row instead.
  if (!ctx.app.selected_recon) return;
  const scene::ReconId id = *ctx.app.selected_recon;
  fail(ctx.app, Kind::File, as ? save::save_as_with_dialog(ctx.app, ctx.dialogs, id) : ctx.app.save_node(id));
}

// The press of `key` this frame, not yet taken by an earlier check.
bool pressed(const ImGuiIO& io, int key) {
  // Dear ImGui sets the duration to 0 in the first frame a key is down, and it grows while the key
  // is held; the comparison therefore matches one frame per press. The range is tested first
  // because the key indexes both arrays.
  return key >= 0 && key < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[key] && io.KeysDownDuration[key] == 0.0f;
}

// Takes the press away from every later reader this frame; the key counts as held from then on.
void consume(ImGuiIO& io, int key) { io.KeysDownDuration[key] = 1e-6f; }

// A Ctrl combination; Alt and, unless `shift` is asked for, Shift held besides are ignored.
bool take_ctrl(ImGuiIO& io, int key, bool shift) {
  // `shift` asks for Shift but its absence does not forbid it: Ctrl+Shift+S also matches a check
  // for plain Ctrl+S. Callers must therefore test the Shift variant first. A match has passed the
  // range test in pressed, so consume may index with the key.
  if (!io.KeyCtrl || (shift && !io.KeyShift) || !pressed(io, key)) return false;
  consume(io, key);
  return true;
}

}  // namespace

prompts::DialogFilter layout_filter() { return prompts::DialogFilter{"Layout", {"json"}}; }

void forget_selected(std::optional<scene::ReconId> id, dock::Panels& panels) {
  if (id) dock::node_cache_reset(panels, *id);
}

void show(Context& ctx) {
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_MenuBar;
  // A side bar of the main viewport, so the dock's work area starts below it.
  const bool open =
      ImGui::BeginViewportSideBar("menu_bar", ImGui::GetMainViewport(), ImGuiDir_Up, ImGui::GetFrameHeight(), flags);
  if (open && ImGui::BeginMenuBar()) {
    if (widgets::begin_menu("File")) {
      file_menu(ctx);
      ImGui::EndMenu();
    }
    if (widgets::begin_menu("Edit")) {
      edit_menu(ctx);
      ImGui::EndMenu();
    }
    if (widgets::begin_menu("Go")) {
      go_menu(ctx);
      ImGui::EndMenu();
    }
    if (widgets::begin_menu("Panels")) {
      panels_menu(ctx);
      ImGui::EndMenu();
    }
    ImGui::EndMenuBar();
  }
  // Due whether or not the bar opened, unlike EndMenuBar and EndMenu, which belong only to a begin
  // that returned true.
  ImGui::End();
}

void file_menu(Context& ctx) {
  state::AppState& app = ctx.app;
  // Serves as both flag and reason: empty while no task runs, which enables Open..., otherwise the
  // text shown when hovering over the disabled entry.
  std::string busy;
  if (app.background_task) {
    busy = background::still_running(app.background_task->operation.name, app.background_task->label);
  }
  if (entry("Open...", {}, busy.empty(), busy)) {
    // The final true allows several files to be picked. A cancelled dialog gives an empty list,
    // and then nothing is opened.
    prompts::DialogRequest request{prompts::DialogRequest::Mode::Open, save::reconstruction_filter(),
                                   std::nullopt, std::nullopt, true};
    if (std::vector<std::filesystem::path> paths = ctx.dialogs.ask_files(request); !paths.empty()) {
      app.open_files(paths);
    }
  }
  ImGui::Separator();
  const scene::SceneNode* node = selected_node(app);
  const bool selected = app.selected_recon.has_value();
  // Saving in place needs a node with a path, while the two Save As entries need just a selection.
  // With nothing selected the same hover text is shown as for a node without a file.
  if (entry("Save", "Ctrl+S", node != nullptr && node->path.has_value(),
            "The selected reconstruction came from no file \u2014 use Save As")) {
    save_selected(ctx, false);
  }
  if (entry("Save As...", "Ctrl+Shift+S", selected, "Select a reconstruction to save it")) save_selected(ctx, true);
  if (entry("Save As Minimal...", {}, selected, "Select a reconstruction to save it", SAVE_MINIMAL_HOVER) &&
      app.selected_recon) {
    fail(app, Kind::File, save::save_minimal_with_dialog(app, ctx.dialogs, *app.selected_recon));
  }
  ImGui::Separator();
  // The nodes are left alone here; only the request is raised.
  if (entry("Close All", {}, !app.nodes.empty(), {})) ctx.requests.close_all = true;
  ImGui::Separator();
  if (entry("Load Demo Data...", {}, true, {})) app.demo_prompt_open = true;
  ImGui::Separator();
  if (entry("Quit", {}, true, {})) {
    ctx.requests.quit = true;
    ctx.requests.quit_asked = true;
  }
}

void edit_menu(Context& ctx) {
  state::AppState& app = ctx.app;
  const scene::SceneNode* node = selected_node(app);
  if (entry("Undo", "Ctrl+Z", can_undo(node), "The selected reconstruction has nothing to undo")) {
    history_move(ctx, false);
  }
  if (entry("Redo", "Ctrl+Y", can_redo(node), "The selected reconstruction has nothing to redo")) {
    history_move(ctx, true);
  }
  ImGui::Separator();
  if (entry("Delete Point", "Delete", app.selected_point.has_value(), "Select a 3D point to delete it")) {
    delete_selected_point(ctx);
  }
  if (entry("Delete Image", {}, app.selected_image.has_value(), "Select an image to delete it") &&
      app.selected_image) {
    // Copied before the deletion, because the selection may change with it and the node's id is
    // still needed to reset the panels.
    const scene::ImageRef image = *app.selected_image;
    fail(app, Kind::Edit, app.delete_image(image.recon, image.index));
    forget_selected(image.recon, ctx.panels);
  }
  ImGui::Separator();
  const camera_lock::LockHost host = state::lock_host(app);
  camera_lock::LockViewport v = lock_viewport(ctx);
  // Read once, so the label, the action and the state of the cancel entry agree within the frame
  // even if the first entry starts a move. While a move is under way no refusal is asked for,
  // which keeps committing enabled.
  const bool moving = app.camera_lock.has_value();
  const std::optional<std::string> refusal = moving ? std::nullopt : camera_lock::refusal(v, host);
  if (entry(moving ? "Commit Camera Move" : "Move Camera", "M", !refusal, refusal.value_or(""), MOVE_CAMERA_HOVER)) {
    if (!moving) {
      // A commit has three outcomes: an error becomes a failed row, an empty success needs nothing
      // more, and a success with an id resets the panels' cache of that node.
      fail(app, Kind::View, camera_lock::enter(v, host));
    } else if (auto committed = camera_lock::commit(v, host); !committed) {
      app.action_log.fail(Kind::Edit, committed.error());
    } else if (*committed) {
      forget_selected(scene::ReconId{**committed}, ctx.panels);
    }
  }
  if (entry("Cancel Camera Move", {}, moving, "No camera is being moved")) camera_lock::cancel(v, host);
}

void go_menu(Context& ctx) {
  if (entry("Go to Point...", "Ctrl+G", true, {})) ctx.app.open_goto_point();
}

layout::WindowLayout layout_document(const state::AppState& app) {
  layout::WindowLayout doc;
  doc.layout = layout::Layout::from_dock(app.dock);
  // The size and position come from the restore geometry, not from the window as it stands. A
  // window maximised on a 1920 by 1080 monitor with a restore size of 800 by 600 is saved as
  // maximised with 800 by 600, so it has a size to return to.
  if (const auto& seen = app.window.observed) {
    window::WindowChange w;
    w.state = seen->state;
    if (const auto& restore = app.window.restore) {
      w.inner_size = restore->inner_size;
      w.outer_position = restore->outer_position;
    }
    if (seen->monitor) w.monitor = window::MonitorRect{seen->monitor->position, seen->monitor->size};
    doc.window = w;
  }
  return doc;
}

bool save_layout_file(state::AppState& app, const std::filesystem::path& path, const BeforePublish& before_publish) {
  using orvane_archive_io::IoError;
  // The text is complete before the file is opened and outlives the callback, which views its
  // bytes without copying them.
  const std::string text = layout_document(app).to_json();
  const auto written =
      orvane_archive_io::write_atomically(path, [&](orvane_archive_io::OutputFile& file) -> std::expected<void, IoError> {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        if (auto r = file.write_all(std::span(bytes, text.size())); !r) return r;
        // The hook's result becomes the callback's result, so its error stops the write before the
        // old file is replaced. An empty function is skipped.
        if (before_publish) return before_publish();
        return {};
      });
  if (!written) {
    app.action_log.fail(Kind::Layout, "Save layout to " + path.string() + ": " + written.error().message());
    return false;
  }
  app.action_log.record(Kind::Layout, "Saved layout to " + path.string());
  return true;
}

void panels_menu(Context& ctx) {
  state::AppState& app = ctx.app;
  for (const dock::Tab tab : dock::all_tabs) {
    bool open = dock::is_open(app.dock, tab);
    // The checkbox flips `open` when clicked, so the branches read the new state: a closed panel
    // arrives as false, becomes true and is shown.
    if (widgets::checkbox(dock::title(tab), open).clicked) {
      if (open) {
        app.show_panel(tab);
      } else {
        app.hide_panel(tab);
      }
      // A Dear ImGui checkbox does not close the menu it sits in, so this is done by hand.
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::Separator();
  if (entry("Reset Layout", {}, true, {}, "Put every panel back in its default place")) {
    // Replaces the arrangement of the dock alone; the window's own state and geometry are left as
    // they are.
    app.dock = layout::Layout::default_layout().to_dock();
    app.action_log.record(Kind::Layout, "Reset layout");
    ImGui::CloseCurrentPopup();
  }
  ImGui::Separator();
  const std::optional<std::string> home_file = layout::default_layout_path();
  std::optional<std::filesystem::path> home;
  // Both dialogs start in the folder of the default layout file. If no such path is known, `home`
  // stays empty and the request names no folder.
  if (home_file) home = std::filesystem::path(*home_file).parent_path();
  if (entry("Save Layout...", {}, true, {})) {
    prompts::DialogRequest request{prompts::DialogRequest::Mode::Save, layout_filter(),
                                   std::string(LAYOUT_FILE_NAME), home};
    // The result can be dropped, since save_layout_file logs success and failure itself. A
    // cancelled dialog writes no row.
    if (auto path = ctx.dialogs.ask(request)) save_layout_file(app, *path);
    ImGui::CloseCurrentPopup();
  }
  if (entry("Load Layout...", {}, true, {})) {
    prompts::DialogRequest request{prompts::DialogRequest::Mode::Open, layout_filter(), std::nullopt, home};
    if (auto path = ctx.dialogs.ask(request)) {
      dock::load_layout_file(app.dock, app.window, app.action_log, ctx.host, *path);
    }
    ImGui::CloseCurrentPopup();
  }
}

SaveKeys save_keys(ImGuiIO& io) {
  SaveKeys k;
  // Save As must be tested first: Ctrl+Shift+S satisfies both checks, and taking the press here
  // keeps the second from saving in place as well.
  k.save_as = take_ctrl(io, keys::S, true);
  k.save = take_ctrl(io, keys::S, false);
  return k;
}

EditKeys edit_keys(ImGuiIO& io) {
  EditKeys k;
  // Redo comes before undo for the same reason: Ctrl+Shift+Z would also pass as Ctrl+Z. Ctrl+Y is
  // tried only if no redo was found yet.
  k.redo = take_ctrl(io, keys::Z, true);
  k.undo = take_ctrl(io, keys::Z, false);
  if (!k.redo) k.redo = take_ctrl(io, keys::Y, false);
  // Ctrl must be up for Delete, while Shift and Alt make no difference.
  if (!io.KeyCtrl && pressed(io, keys::Delete)) {
    consume(io, keys::Delete);
    k.remove = true;
  }
  return k;
}

void shortcuts(Context& ctx) {
  ImGuiIO& io = ImGui::GetIO();
  // Returns before any press is taken, so typing and the text field's own Ctrl combinations are
  // left intact.
  if (io.WantTextInput) return;
  state::AppState& app = ctx.app;
  if (take_ctrl(io, keys::G, false)) app.open_goto_point();
  const SaveKeys save = save_keys(io);
  if (save.save_as || save.save) save_selected(ctx, save.save_as);
  const EditKeys edit = edit_keys(io);
  // Undo wins if both are set, as with Ctrl+Z and Ctrl+Y pressed in the same frame: the argument
  // is then false, which means undo.
  if (edit.undo || edit.redo) history_move(ctx, !edit.undo);
  // Without a selected point the press has still been taken, but no failed row is written, unlike
  // in delete_selected_point itself.
  if (edit.remove && app.selected_point) delete_selected_point(ctx);
  // Ctrl+D duplicates the focused item; with nothing focused the key stays with the panels.
  if (app.focused_item && take_ctrl(io, keys::D, false)) {
    const scene::ReconId recon = app.focused_item->recon;
    const std::string label = state::AppState::item_label(app.nodes, recon, app.focused_item->item);
    if (auto copy = app.duplicate_bench_item(recon, label); !copy) app.action_log.fail(Kind::Bench, copy.error());
  }
  // Comma and period stay in the input: a pending camera move is committed before the image steps.
  if (pressed(io, keys::Comma) || pressed(io, keys::Period)) {
    if (app.camera_lock) {
      camera_lock::LockViewport v = lock_viewport(ctx);
      const camera_lock::CommitOutcome committed =
          camera_lock::exit_implicitly_on_image_step(v, state::lock_host(app), camera_lock::read_keys());
      // The outcome holds an id only if the commit changed a node, and then the panels must drop
      // what they cached of it before the image steps.
      if (committed) forget_selected(scene::ReconId{*committed}, ctx.panels);
    }
    ctx.viewport.handle_image_step(app);
  }
}

}  // namespace vyo_explorer::app::menu
