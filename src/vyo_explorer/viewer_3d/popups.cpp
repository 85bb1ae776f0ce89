// The viewport's context menus: a secondary click on the bench figure opens the patch menu, one on a
// 3-D point the point menu. A chosen entry only leaves a request, which the GUI pass carries out
// after the whole dock was drawn.

#include <imgui.h>
#include <imgui_internal.h>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

namespace vyo_explorer::viewer_3d {

namespace {

// Replaces the hover text of all four patch entries while the bench patch has w == 0.
constexpr std::string_view AT_INFINITY_REFUSAL =
    "This track is at infinity: its patch is a bearing with no place, so it has no centre to move.";

struct Entry {
  std::string_view label;
  std::string_view hover;
};

// The order matters: show_point_entries turns index 0 into request 1 and index 1 into request 2.
constexpr std::array<Entry, 2> POINT_ENTRIES{{
    {"Edit on Bench", "Put this point's track on the bench and open Track View on it."},
    {"Retriangulate Point",
     "Re-solve this point from its own observations at these poses and these lenses, as one version."},
}};

// In PatchReframe order.
constexpr std::array<Entry, 4> PATCH_ENTRIES{{
    {"Set to Origin", "Draw the scene in this patch's own frame: its centre at the origin, its normal along +Z."},
    {"Align Normal to Z", "Tip the scene so this patch faces +Z, turning about the patch so it stays where it is."},
    {"Translate to Origin", "Move the scene so this patch's centre is at the origin."},
    {"Translate to XY Plane", "Drop the scene along Z so this patch's centre sits on the ground plane."},
}};

// Both menus share this one id, so a secondary click on the other kind of target reopens the same
// popup with other entries.
constexpr const char* POPUP_ID = "viewer_3d_context_menu";

// Opens or closes the menu as this frame asks, then begins it; true while it is shown.
bool begin_menu(bool open_now, bool close_now) {
  // Opening has to come before BeginPopup, or the menu would first appear a frame later.
  if (open_now) ImGui::OpenPopup(POPUP_ID);
  const bool shown = ImGui::BeginPopup(POPUP_ID, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                                     ImGuiWindowFlags_NoSavedSettings);
  // Dear ImGui closes the current popup only between BeginPopup and EndPopup. The result stays
  // true in the closing frame, so the caller still draws the entries and must call EndPopup.
  if (shown && close_now) ImGui::CloseCurrentPopup();
  return shown;
}

// The entries as buttons, each recorded with its rectangle; the index of the one clicked.
template <std::size_t N>
std::optional<std::size_t> entries(const std::array<Entry, N>& table, const std::optional<std::string>& refusal,
                                   std::vector<MenuEntry>& drawn) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < N; ++i) {
    vyo_explorer::widgets::Options options;
    options.enabled = !refusal;
    options.hover = refusal ? std::string_view(*refusal) : table[i].hover;
    const vyo_explorer::widgets::Response r = vyo_explorer::widgets::button(table[i].label, options);
    // The rectangle is that of the last item submitted, so it has to be read before anything else
    // is drawn.
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    drawn.push_back(MenuEntry{std::string(table[i].label), {min.x, min.y, max.x - min.x, max.y - min.y}});
    // The first click wins, and a refusal blocks the choice here as well as through the disabled
    // button.
    if (r.clicked && !refusal && !chosen) chosen = i;
  }
  return chosen;
}

}  // namespace

void Viewer3D::show_popups(const ShowInputs& in, const ScreenRect& body,
                           const vyo_explorer::widgets::Response& panel) {
  const ImGuiIO& io = ImGui::GetIO();
  const bool secondary = panel.hovered && io.MouseClicked[1];
  // A primary click on the panel dismisses the menu, unless a secondary press in the same frame is
  // opening one.
  const bool close_now = !secondary && panel.clicked;
  // A secondary click chooses what the menu is about.
  if (secondary) {
    menu_entries.clear();
    const BenchContext* ctx = in.bench;
    bool on_patch = false;
    if (ctx != nullptr && bench_figure && ImGui::IsMousePosValid()) {
      const auto handles = bench_track::Handles::project(*bench_figure, camera, body,
                                                         vyo_explorer::bench::geometry::tilt_offer::Unavailable{});
      on_patch = handles.covers(io.MousePos.x, io.MousePos.y);
    }
    // The patch goes before the point: where its handles cover the pointer, a 3-D point under it
    // is ignored.
    if (on_patch) {
      popup_target = PatchTarget{ctx->recon};
    } else if (in.hover_target.kind == HoverTarget::Point) {
      const PointTarget point{scene::ReconId{in.hover_target.recon}, in.hover_target.index};
      popup_target = point;
      // Gesture 0 reports the secondary click itself, before any entry is chosen; the entries
      // later leave 1 or 2 for the same point.
      point_gesture = state::PointGesture{0, point.recon, point.point};
    } else {
      popup_target = std::monostate{};
    }
  }
  // The target outlives the click's frame, so the menu keeps its subject while the pointer moves
  // over the entries and the hover target changes.
  if (const auto* point = std::get_if<PointTarget>(&popup_target)) {
    show_point_entries(*point, in, secondary, close_now);
  } else if (const auto* patch = std::get_if<PatchTarget>(&popup_target)) {
    const BenchContext* ctx = in.bench;
    // Checked again each frame, since the bench can change while the menu is open: with no bench,
    // another reconstruction or no patch, the target is dropped and the menu is no longer drawn.
    if (ctx == nullptr || ctx->recon != patch->recon || ctx->patch() == nullptr) {
      popup_target = std::monostate{};
    } else {
      show_patch_entries(*patch, in, secondary, close_now);
    }
  }
}

void Viewer3D::show_point_entries(const PointTarget& target, const ShowInputs& in, bool open_now, bool close_now) {
  // EndPopup may only follow a BeginPopup that returned true, so this return skips it.
  if (!begin_menu(open_now, close_now)) return;
  std::vector<MenuEntry> drawn;
  if (const auto chosen = entries(POINT_ENTRIES, in.busy, drawn)) {
    point_gesture = state::PointGesture{*chosen == 0 ? 1u : 2u, target.recon, target.point};
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
  // Replaced only in frames that draw the menu, once the whole list is complete.
  menu_entries = std::move(drawn);
}

void Viewer3D::show_patch_entries(const PatchTarget& target, const ShowInputs& in, bool open_now, bool close_now) {
  if (!begin_menu(open_now, close_now)) return;
  // Being busy takes precedence; the patch at infinity is looked at only when nothing else
  // refuses.
  std::optional<std::string> refusal = in.busy;
  if (!refusal && in.bench != nullptr && in.bench->patch() != nullptr && in.bench->patch()->w == 0.0)
    refusal = std::string(AT_INFINITY_REFUSAL);
  std::vector<MenuEntry> drawn;
  if (const auto chosen = entries(PATCH_ENTRIES, refusal, drawn)) {
    patch_reframe_node = target.recon;
    // The entry's index is the request itself, so "Translate to Origin" leaves 2; reordering the
    // table would change what each button asks for.
    patch_reframe = static_cast<std::uint8_t>(*chosen);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
  menu_entries = std::move(drawn);
}

}  // namespace vyo_explorer::viewer_3d
