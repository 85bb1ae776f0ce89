/*
 * Lays out the panel's top row and builds the texts offered by its Copy menu. `show_header`
 * measures the buttons first, gives the labels what is left, and then places everything by
 * absolute screen position, calling `show_copy_menu` for the Copy button. The text builders take
 * only a camera and touch no GUI state, so they can be used without a window. `refittable` is the
 * one test behind the beta mark, the refit button's state and the returned click.
 */
#include "vyo_explorer/intrinsics_detail/header.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/intrinsics_detail/format.hpp"

namespace vyo_explorer::intrinsics_detail::header {

namespace ci = orvane_core::camera::intrinsics;
namespace w = vyo_explorer::widgets;

namespace {

// Copies the camera's 3×3 matrix into the nested vectors that `format::matrix_text` takes, row by
// row.
format::Matrix k_rows(const CameraIntrinsics& camera) {
  const auto k = camera.intrinsic_matrix();
  format::Matrix out;
  for (const auto& r : k) out.push_back({r[0], r[1], r[2]});
  return out;
}

constexpr const char* BETA_HOVER =
    "Beta: the parameterization — the basis, the knot layout, the parameter names — may still change, so a .zuvo "
    "file carrying this model may need to be regenerated across releases.";

}  // namespace

std::string parameters_text(const CameraIntrinsics& camera) {
  const auto params = camera.parameters();
  std::size_t longest = 0;
  for (const auto& [name, value] : params) longest = std::max(longest, name.size());
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += '\n';
    out += params[i].first;
    // The count cannot wrap below zero, since `longest` is the maximum over these same names.
    out.append(longest - params[i].first.size(), ' ');
    out += format::parameter(params[i].first, params[i].second);
  }
  return out;
}

std::string parameters_json(const CameraIntrinsics& camera) {
  std::string entries;
  const auto params = camera.parameters();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The separator goes before each entry but the first, because JSON allows no comma after the
    // last one.
    if (i > 0) entries += ",\n";
    entries += "    \"" + params[i].first + "\": " + format::json_number(params[i].second);
  }
  std::string out = "{\n";
  out += "  \"model\": \"" + std::string(camera.model.name()) + "\",\n";
  out += "  \"width\": " + std::to_string(camera.width) + ",\n";
  out += "  \"height\": " + std::to_string(camera.height) + ",\n";
  out += "  \"parameters\": {\n";
  out += entries;
  // Ends the last entry's line. With no parameters there is no such line, and the closing brace
  // directly follows the opening one's newline.
  if (!entries.empty()) out += '\n';
  out += "  }\n}";
  return out;
}

std::string image_count_text(std::size_t n) { return n == 1 ? "1 image" : std::to_string(n) + " images"; }

bool refittable(const CameraIntrinsics& camera) { return ci::is_spline(camera.model.kind()); }

std::string refit_refusal(const CameraIntrinsics& camera) {
  return "A " + std::string(camera.model.name()) +
         " camera has no spline to refit; only ORVANE_FISHEYE and ORVANE_PINHOLE carry one. Switch the camera to one "
         "of those first (vyo xform --camera-model, or the MCP tool switch_camera_model).";
}

std::optional<std::string> show_copy_menu(const CameraIntrinsics& camera, const extrinsics::Pose* pose,
                                          bool inside_menu) {
  bool open = false;
  if (inside_menu) {
    open = ImGui::BeginMenu("Copy");
  } else {
    // The popup is opened under the same id that `BeginPopup` uses below; the two strings must
    // stay equal or the menu would not appear.
    if (w::button("Copy##intrinsics_copy").clicked) ImGui::OpenPopup("intrinsics_copy_menu");
    const ImVec2 below(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
    // Puts the popup's top left corner at the bottom left of the item just drawn. The position
    // applies only when the popup appears, not on each frame it stays open.
    ImGui::SetNextWindowPos(below, ImGuiCond_Appearing);
    open = ImGui::BeginPopup("intrinsics_copy_menu");
  }
  // ImGui wants `EndMenu` or `EndPopup` only after a Begin that returned true, so a closed menu
  // leaves here without either.
  if (!open) return std::nullopt;
  std::optional<std::string> copied;
  if (w::menu_item("Parameters (text)").clicked) copied = parameters_text(camera);
  if (w::menu_item("Parameters (JSON)").clicked) copied = parameters_json(camera);
  if (w::menu_item("K matrix").clicked) copied = format::matrix_text(k_rows(camera));
  // The null test comes first, so without a pose the entry is not even drawn and the pose is not
  // read.
  if (pose != nullptr && w::menu_item("Pose matrix").clicked) copied = format::matrix_text(pose->pose_matrix());
  if (copied) {
    ImGui::SetClipboardText(copied->c_str());
    ImGui::CloseCurrentPopup();
  }
  if (inside_menu) ImGui::EndMenu();
  else ImGui::EndPopup();
  return copied;
}

bool show_header(const std::string& node_label, std::size_t images_using, std::uint32_t camera_index,
                 const CameraIntrinsics& camera, const extrinsics::Pose* pose) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right_edge = start.x + ImGui::GetContentRegionAvail().x;
  // From the right edge inwards: Copy, then the refit button; the labels get what is left of the row.
  const float copy_width = ImGui::CalcTextSize("Copy").x + 2 * style.FramePadding.x;
  const float refit_width = ImGui::CalcTextSize("Refit spline…").x + 2 * style.FramePadding.x;
  // Where the two buttons cannot share the row, Copy takes the row under the refit button rather than
  // covering its end, and the labels go below both.
  const bool stacked = refit_width + style.ItemSpacing.x + copy_width > right_edge - start.x;
  const float row_step = ImGui::GetFrameHeightWithSpacing();
  // Everything is placed from the right. With the row from 0 to 400, Copy 40 wide, refit 100 and
  // spacing 8, Copy starts at 360, refit at 252 and the labels end at 244. When stacked,
  // `labels_end` equals the start, which leaves the labels no width beside the buttons. The `max`
  // calls keep positions from going left of the row.
  const float copy_x = stacked ? start.x : std::max(start.x, right_edge - copy_width);
  const float copy_y = stacked ? start.y + row_step : start.y;
  const float refit_x = stacked ? start.x : std::max(start.x, copy_x - style.ItemSpacing.x - refit_width);
  const float labels_end = stacked ? start.x : std::max(start.x, refit_x - style.ItemSpacing.x);

  struct Item {
    std::string text;
    bool weak = false;
    const char* hover = nullptr;
  };
  // The separators are items of their own, so they get the same spacing as the other labels and
  // also appear in the shortened text.
  std::vector<Item> items{{node_label}, {"·"}, {"Camera #" + std::to_string(camera_index)}, {"·"},
                          {std::string(camera.model.name())}};
  if (refittable(camera)) items.push_back({"(beta)", true, BETA_HOVER});
  items.push_back({"·"});
  items.push_back({std::to_string(camera.width) + "×" + std::to_string(camera.height)});
  items.push_back({"·"});
  items.push_back({image_count_text(images_using)});
  std::string whole;
  float natural = 0.0f;
  for (const Item& item : items) {
    whole += (whole.empty() ? "" : " ") + item.text;
    // Adds up the width the labels take when drawn one by one: each text, plus the spacing that
    // `SameLine` puts between two of them. It has to match the drawing loop below, or the choice
    // between the full and the shortened form would be off.
    natural += ImGui::CalcTextSize(item.text.c_str()).x + (natural > 0.0f ? style.ItemSpacing.x : 0.0f);
  }

  // Where not even a word of them fits beside the buttons, the labels take the line below them.
  const std::string fitted = vyo_explorer::widgets::fit_words(whole, std::max(labels_end - start.x - 1.0f, 0.0f));
  const bool below = fitted.empty() || vyo_explorer::widgets::only_ellipsis(fitted);
  ImGui::AlignTextToFramePadding();
  if (below) {
    // An empty item of frame height stands in for the labels, so that the `SameLine` further down
    // continues this row and not whatever was drawn before the header.
    ImGui::Dummy(ImVec2(0.0f, ImGui::GetFrameHeight()));
  } else if (natural <= labels_end - start.x) {
    // Drawn one by one, the labels keep their own weak style and hover text; the joined forms
    // below have a single style, so the beta explanation is shown only here.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) ImGui::SameLine();
      w::label(items[i].text, {.weak = items[i].weak}, {.hover = items[i].hover != nullptr ? items[i].hover : ""});
    }
  } else {
    // The labels overflow: they are shortened by whole words as one line, which is whole on hover.
    vyo_explorer::widgets::fitted_label(whole, {}, labels_end - start.x);
  }

  const bool enabled = refittable(camera);
  // A named local, because the button's hover is a `string_view` into it; a temporary made inside
  // the options would hang on less obvious lifetimes.
  const std::string refusal = enabled ? std::string() : refit_refusal(camera);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(refit_x, start.y));
  const w::Response refit = w::button(
      "Refit spline…",
      {.hover = enabled ? "Refit this camera's spline to another coefficient count or domain end, over its whole "
                          "domain, as one version."
                        : std::string_view(refusal),
       .enabled = enabled});
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(copy_x, copy_y));
  (void)show_copy_menu(camera, pose);
  if (below) {
    // One row below Copy, which is the second row when the buttons share a line and the third when
    // they are stacked. The full panel width is available there.
    ImGui::SetCursorScreenPos(ImVec2(start.x, copy_y + row_step));
    vyo_explorer::widgets::fitted_label(whole, {}, ImGui::GetContentRegionAvail().x);
  }
  return enabled && refit.clicked;
}

}  // namespace vyo_explorer::intrinsics_detail::header
