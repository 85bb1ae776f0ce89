/*
 * Draws the viewer's dialogs with ImGui and acts on their answers. The prompts live in the
 * application model, so each frame `show` redraws whichever are set, reads the answer the window
 * gave in that frame, and removes the prompt before the model call that follows. Closing work goes
 * through one shared value, `pending_close`: requests that would lose something store it, the
 * unsaved-changes prompt answers it, and `go_on_closing` carries it out. After all windows are
 * drawn, a separate pass hides outside tooltips that overlap a dialog.
 */
#include "vyo_explorer/app/modals.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/app/menus.hpp"
#include "vyo_explorer/prompts/prompts.hpp"
#include "vyo_explorer/app/save.hpp"
#include "vyo_explorer/dock/tab.hpp"

namespace vyo_explorer::app::modals {

namespace {

using action_log::Kind;
using state::CloseRequest;

// A floating window centred in the viewer when it appears, with a close button; false once that
// button was pressed.
template <typename Body>
bool prompt_window(const char* title, Body&& body) {
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  // The pivot of 0.5, 0.5 puts the window's middle, not its corner, on the screen centre. The
  // Appearing condition places it only as it opens, so it can be dragged afterwards.
  ImGui::SetNextWindowPos(screen->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  // Starts as true on every call; Begin writes false only in the frame in which the close button
  // is pressed, so the caller has to act on the result at once.
  bool open = true;
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin(title, &open, flags)) {
    body();
  }
  // ImGui requires End after every Begin, even when Begin returned false and the body was skipped.
  ImGui::End();
  return open;
}

// An empty optional means the operation succeeded, and then no row is written here.
void fail_file(state::AppState& app, std::optional<std::string> sentence) {
  if (sentence) app.action_log.fail(Kind::File, std::move(*sentence));
}

void close_everything(Context& c) {
  // Runs before `close_all`, because the loop takes the ids from the nodes which that call
  // removes.
  for (const scene::SceneNode& node : c.app.nodes) menu::forget_selected(node.id, c.panels);
  fail_file(c.app, c.app.close_all());
}

// The labels of the reconstructions the request concerns that have changes not on disk, in scene order.
std::vector<std::string> concerned_dirty_labels(const state::AppState& app, const CloseRequest& request) {
  std::vector<std::string> labels;
  for (const scene::SceneNode& node : app.nodes) {
    // `recon` counts only for a request about one node; All and Viewer take in the whole scene.
    if (request.what == CloseRequest::What::One && node.id != request.recon) continue;
    if (app.is_dirty(node)) labels.push_back(node.label);
  }
  return labels;
}

// The reconstructions the request concerns that hold bench items, with their counts, in scene order.
std::vector<std::pair<std::string, std::size_t>> concerned_benches(const state::AppState& app,
                                                                   const CloseRequest& request) {
  std::vector<std::pair<std::string, std::size_t>> benches;
  for (const scene::SceneNode& node : app.nodes) {
    if (request.what == CloseRequest::What::One && node.id != request.recon) continue;
    // A count of 0 fails the condition, so nodes without bench items never reach the message.
    if (const std::size_t n = close_prompt::bench_items(node)) benches.emplace_back(node.label, n);
  }
  return benches;
}

// Carries out a close that needs no more asking: either nothing would be lost or the prompt was
// answered. For Viewer it merely raises the quit flag and leaves the nodes as they are.
void go_on_closing(Context& c, const CloseRequest& request) {
  switch (request.what) {
    case CloseRequest::What::One:
      // The request holds an id, not a pointer, and the node may have gone since it was made; then
      // there is nothing left to close.
      if (c.app.node(request.recon) == nullptr) return;
      menu::forget_selected(request.recon, c.panels);
      fail_file(c.app, c.app.close_node(request.recon));
      return;
    case CloseRequest::What::All:
      close_everything(c);
      return;
    case CloseRequest::What::Viewer:
      c.requests.quit = true;
      return;
  }
}

void modal_bundle_adjust(Context& c) {
  // `show` yields a value only when there is a run to start; in other frames nothing happens here.
  if (auto run = state::BundleAdjustPrompt::show(c.app.bundle_adjust_prompt)) {
    orvane_core::edit::bundle_adjust::BundleAdjustOptions options;
    options.releases = std::move(run->releases);
    options.free_points_cross = run->free_points_cross;
    // The start records its own outcome, refusals included.
    (void)c.app.start_bundle_adjust(run->recon, std::move(options));
  }
}

void modal_refit_spline(Context& c) {
  if (!c.app.refit_spline_prompt) return;
  state::RefitSplineFlags flags;
  // The body fills `flags` by reference. If Begin skips the body they keep their initial values,
  // and the prompt stays unless the close button was pressed.
  const bool open = prompt_window(REFIT_SPLINE_TITLE, [&] { flags = c.app.refit_spline_prompt->show(); });
  if (!flags.confirm && !flags.cancel && open) return;
  // Taken out before the reset, which destroys the stored prompt; the switch below still needs its
  // fields.
  const state::RefitSplinePrompt prompt = std::move(*c.app.refit_spline_prompt);
  c.app.refit_spline_prompt.reset();
  // Cancel and the close button both end here, with the prompt already removed.
  if (!flags.confirm) return;
  // The switch records its own rows; the domain goes along only when it was moved.
  if (c.app.switch_camera_model(prompt.recon, prompt.request())) menu::forget_selected(prompt.recon, c.panels);
}

void modal_save_minimal(Context& c) {
  if (!c.app.save_minimal_prompt) return;
  state::SaveMinimalPrompt& live = *c.app.save_minimal_prompt;
  // The answers are stored in the prompt itself and outlive a frame, so they are cleared before
  // each drawing.
  live.confirm = live.cancel = false;
  const bool open = prompt_window(SAVE_MINIMAL_TITLE, [&] { live.show(); });
  if (!live.confirm && !live.cancel && open) return;
  // `live` refers into the optional and dangles after the reset, so from here on only the
  // moved-out prompt is used.
  const state::SaveMinimalPrompt prompt = std::move(live);
  c.app.save_minimal_prompt.reset();
  if (!prompt.confirm) return;
  const std::string& text = prompt.workspace_path;
  // Trims both ends: for "  ../ws \t" the first kept index is 2 and the last is 6, so substr takes
  // 6 - 2 + 1 = 5 characters, "../ws". Text of blanks alone gives npos and becomes an empty
  // string.
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  const std::string trimmed =
      first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  // An empty text records no workspace path.
  fail_file(c.app, c.app.save_minimal_copy(prompt.recon, prompt.path, trimmed));
}

void modal_unsaved_changes(Context& c) {
  if (!c.app.pending_close) return;
  // A copy, because `pending_close` is reset while the request is still needed.
  const CloseRequest request = *c.app.pending_close;
  // Rebuilt from the scene every frame, so edits, undos and saves made while the window is open
  // change its message or end it.
  close_prompt::ClosePrompt prompt{concerned_dirty_labels(c.app, request), request, concerned_benches(c.app, request)};
  if (prompt.empty()) {
    // Saved or undone meanwhile: nothing would be lost, so the close the person asked for goes ahead.
    c.app.pending_close.reset();
    go_on_closing(c, request);
    return;
  }
  close_prompt::Choice choice = close_prompt::Choice::None;
  const bool open = prompt_window(UNSAVED_CHANGES_TITLE, [&] { choice = prompt.show(); });
  // The close button leaves the choice at None with `open` false; it passes this line, drops the
  // request and returns below like Cancel.
  if (choice == close_prompt::Choice::None && open) return;
  c.app.pending_close.reset();
  if (choice == close_prompt::Choice::Save) {
    // Quitting counts as All here, since it concerns every node as well.
    const save::Closing what = request.what == CloseRequest::What::One ? save::Closing::One : save::Closing::All;
    // False means the saving did not complete, so nothing closes. The prompt is already gone by
    // then, and closing has to be requested anew.
    if (!save::save_dirty_before_closing(c.app, c.dialogs, what, request.recon)) return;
  } else if (choice != close_prompt::Choice::DontSave) {
    return;
  }
  go_on_closing(c, request);
}

void modal_close_all_request(Context& c) {
  // Reading and clearing in one step lets one request act once.
  if (!std::exchange(c.requests.close_all, false)) return;
  if (close_prompt::any_would_lose_work(c.app)) {
    // A prompt already waiting keeps its own request; the later one is dropped.
    if (!c.app.pending_close) c.app.pending_close = CloseRequest{CloseRequest::What::All, {}};
    return;
  }
  close_everything(c);
}

void modal_quit_request(Context& c) {
  // Tests `quit_asked` rather than `quit`: a quit raised by the prompt earlier in this frame comes
  // without `quit_asked` and so passes untouched.
  if (!c.requests.quit_asked || !close_prompt::any_would_lose_work(c.app)) return;
  c.requests.quit = false;
  if (!c.app.pending_close) c.app.pending_close = CloseRequest{CloseRequest::What::Viewer, {}};
}

void modal_load_demo(Context& c) {
  if (!c.app.demo_prompt_open) return;
  demo_prompt::Choice choice;
  // The count is kept in the model, so it outlasts the window and is offered again the next time.
  const bool open = prompt_window(LOAD_DEMO_TITLE, [&] { choice = demo_prompt::show(c.app.demo_point_count); });
  if (choice.load) {
    c.app.append_node(scene::SceneNode::demo(orvane_core::reconstruction::demo(c.app.demo_point_count)));
    c.app.action_log.record(Kind::File, "Loaded demo data");
  }
  if (choice.load || choice.cancel || !open) c.app.demo_prompt_open = false;
}

void modal_go_to_point(Context& c) {
  if (auto point = c.app.goto_point.show(c.app.nodes, c.app.selected_recon)) {
    // Selects first and opens the panel second; the action log gets its rows in that order.
    c.app.select_point(point->first, point->second);
    c.app.show_panel(dock::Tab::TrackView);
  }
}

// Every dialog window: the four framed here and the two that draw their own.
constexpr const char* DIALOG_TITLES[] = {REFIT_SPLINE_TITLE, SAVE_MINIMAL_TITLE, UNSAVED_CHANGES_TITLE,
                                         LOAD_DEMO_TITLE,    "Bundle Adjust",    "Go to Point"};

}  // namespace

void keep_tooltips_off_dialogs() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  std::vector<ImRect> dialogs;
  for (const char* title : DIALOG_TITLES) {
    const ImGuiWindow* w = ImGui::FindWindowByName(title);
    // ImGui keeps a window's record after it was last drawn, so finding it by name does not mean
    // it is on screen.
    if (w == nullptr || !w->Active || w->Hidden) continue;
    // The pointer over a dialog: the hover text is the dialog's own.
    if (g.HoveredWindow != nullptr && g.HoveredWindow->RootWindow == w) return;
    dialogs.push_back(w->Rect());
  }
  if (dialogs.empty()) return;
  for (ImGuiWindow* w : g.Windows) {
    if (!(w->Flags & ImGuiWindowFlags_Tooltip) || !w->Active) continue;
    for (const ImRect& dialog : dialogs) {
      // Render leaves out hidden windows, so setting the flag after drawing still takes effect in
      // this frame.
      if (w->Rect().Overlaps(dialog)) w->Hidden = true;
    }
  }
}

// The unsaved-changes prompt runs before the two request handlers, so a prompt they raise is first
// drawn in the next frame. Its own quit is set before the quit handler looks at the flags.
void show(Context& ctx) {
  modal_bundle_adjust(ctx);
  modal_refit_spline(ctx);
  modal_save_minimal(ctx);
  modal_unsaved_changes(ctx);
  modal_close_all_request(ctx);
  modal_quit_request(ctx);
  modal_load_demo(ctx);
  modal_go_to_point(ctx);
}

}  // namespace vyo_explorer::app::modals
