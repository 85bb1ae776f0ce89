/*
 * Draws a node's two camera groups, the intrinsics and the images, and formats the text of their
 * rows and tooltips. Each group draws a header that stays usable while closed, then hands over to
 * a row function when open. Clicks, hovers and menu choices are left in `tree.actions` and not
 * carried out here. Camera counts and row texts are kept between frames when the tree supplies a
 * cache, and long image lists draw only the rows near the visible part.
 */
#include "vyo_explorer/scene_graph/cameras.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "orvane_core/camera/camera_model.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/prompts/image_menu.hpp"
#include "vyo_explorer/widgets/fitted.hpp"

namespace vyo_explorer::scene_graph {

namespace cm = orvane_core::camera::intrinsics;
using orvane_core::camera::intrinsics::CameraIntrinsics;

namespace {

// Also the least height of an image row and the width left empty where the intrinsics group has no
// eye.
constexpr float CAMERA_ROW_H = 18.0f;
constexpr float LIST_MAX_H = 220.0f;

// For the kinds listed, `camera_row_text` reads the first two parameters as the two focal lengths.
// A kind left out shows only its first parameter, so a new model with two focals must be added
// here.
bool has_two_focals(cm::CameraModelKind kind) {
  switch (kind) {
    case cm::CameraModelKind::Pinhole:
    case cm::CameraModelKind::OpenCv:
    case cm::CameraModelKind::OpenCvFisheye:
    case cm::CameraModelKind::ThinPrismFisheye:
    case cm::CameraModelKind::RadTanThinPrismFisheye:
    case cm::CameraModelKind::FullOpenCv:
    case cm::CameraModelKind::Equirectangular:
      return true;
    default:
      return false;
  }
}

// Picks the models that carry the β mark in their row and the beta note in their tooltip.
bool spline_lens(cm::CameraModelKind kind) {
  return kind == cm::CameraModelKind::OrvaneFisheye || kind == cm::CameraModelKind::OrvanePinhole;
}

// The result has one count per camera, zero included. An image whose camera index is out of range
// is skipped: with 2 cameras and indices 0, 0, 5 the counts are {2, 0}.
std::vector<std::size_t> images_per_camera(const orvane_core::reconstruction::ImageTable& table) {
  std::vector<std::size_t> counts(table.cameras.size(), 0);
  for (const auto& image : table.images) {
    if (image.camera_index < counts.size()) ++counts[image.camera_index];
  }
  return counts;
}

// The group header: the arrow, then `widgets` on an 18-point row.
bool group_header(RowId open_id, bool open_at_first, const std::function<void()>& widgets) {
  bool open = false;
  without_spacing([&] { open = collapse_arrow(open_id, open_at_first); });
  ImGui::SameLine(0.0f, 0.0f);
  // Runs whether or not the group is open, so the header and its toggles are there in both states.
  widgets();
  return open;
}

// A bounded list: as tall as `content`, at most 220 points.
bool begin_list(RowId salt, float content) {
  // ImGui takes a child height of 0 as "fill the space left", so the height never goes below 1.
  // Content of 100 gives 100, and 500 gives 220.
  const float height = std::min(content, LIST_MAX_H);
  return ImGui::BeginChild(ImGuiID(salt), ImVec2(0.0f, std::max(height, 1.0f)), false);
}

}  // namespace

std::string camera_row_text(std::uint32_t index, const CameraIntrinsics& camera, std::size_t images) {
  const cm::CameraModelKind kind = camera.model.kind();
  const auto params = camera.parameters();
  std::string focal;
  // A camera without parameters gets NaN, so its row shows "f nan" and nothing is read past the
  // end.
  const double fx = params.empty() ? std::nan("") : params[0].second;
  if (has_two_focals(kind) && params.size() >= 2) {
    const double fy = params[1].second;
    // The values are compared exactly, not as printed: 500 and 500 give "f 500.0", while 500.01
    // and 500.04 give "f 500.0/500.0". A NaN in either place prints both.
    focal = (fx != fy || std::isnan(fx) || std::isnan(fy)) ? fmt::format("f {:.1f}/{:.1f}", fx, fy)
                                                          : fmt::format("f {:.1f}", fx);
  } else {
    focal = fmt::format("f {:.1f}", fx);
  }
  const std::string count = images == 1 ? std::string("1 image") : fmt::format("{} images", images);
  return fmt::format("#{}  {}{}  {}\u00d7{}  {}  {}", index, camera.model.name(), spline_lens(kind) ? " \u03b2" : "",
                     camera.width, camera.height, focal, count);
}

// One line per parameter: the name padded to the longest name, two spaces, then the value
// right-aligned in 14 columns with six decimals. Without parameters the text is empty.
std::string parameter_lines(const CameraIntrinsics& camera) {
  const auto params = camera.parameters();
  std::size_t longest = 0;
  // Characters, not bytes: parameter names are ASCII.
  for (const auto& [name, value] : params) longest = std::max(longest, name.size());
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("{:<{}}  {:>14.6f}", params[i].first, longest, params[i].second);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// Puts the top of row k 110 points down the list, half of its greatest height, so a selected row
// lands near the middle. With rows of 18 and a spacing of 4, row 20 gives 20 * 22 - 110 = 330; row
// 3 would give -44 and is held at 0.
float selection_scroll(std::uint32_t k, float spacing, float row_height) {
  return std::max(0.0f, float(k) * (row_height + spacing) - 110.0f);
}

void camera_tooltip(const CameraIntrinsics& camera) {
  ImGui::BeginTooltip();
  // The temporary string lives until the call returns, long enough for ImGui to format it.
  ImGui::Text("%s \u00b7 %u\u00d7%u", std::string(camera.model.name()).c_str(), camera.width, camera.height);
  // No monospace face is loaded; the padded columns still line up closely in DejaVu Sans.
  ImGui::TextUnformatted(parameter_lines(camera).c_str());
  if (spline_lens(camera.model.kind())) {
    ImGui::Separator();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    ImGui::TextDisabled(
        "Beta: the parameterization \u2014 the basis, the knot layout, the parameter names \u2014 may still change, "
        "so a .zuvo file carrying this model may need to be regenerated across releases.");
    ImGui::PopTextWrapPos();
  }
  ImGui::EndTooltip();
}

void show_camera_rows(const SceneNode& node, const NodeRowContext& context, TreeOutput& tree) {
  const auto& table = node.recon().image_table;
  if (table.cameras.empty()) {
    vyo_explorer::widgets::label("No cameras", {.weak = true});
    return;
  }
  std::vector<std::size_t> local;
  std::vector<std::string> local_texts;
  // These point either into the tree's cache or at the local vectors, so one drawing loop serves
  // both. Without a cache the local ones are rebuilt on every frame.
  const std::vector<std::size_t>* counts_of = &local;
  const std::vector<std::string>* texts_of = &local_texts;
  const std::uint64_t content_serial = node.history.current_version().recon_serial.value;
  if (tree.camera_counts != nullptr) {
    CameraCounts& cached = (*tree.camera_counts)[node.id];
    // The serial marks changed content. A new cache entry has no counts while the table has at
    // least one camera here, so the size test fills it whatever its serial.
    if (cached.content_serial != content_serial || cached.counts.size() != table.cameras.size()) {
      // Replacing the whole entry also empties the row texts, so the loop appends them from camera
      // 0. They contain the image counts and must be rebuilt along with them.
      cached = CameraCounts{content_serial, images_per_camera(table), {}};
      for (std::uint32_t i = 0; i < table.cameras.size(); ++i) {
        cached.row_texts.push_back(camera_row_text(i, table.cameras[i], cached.counts[i]));
      }
    }
    counts_of = &cached.counts;
    texts_of = &cached.row_texts;
  } else {
    local = images_per_camera(table);
    for (std::uint32_t i = 0; i < table.cameras.size(); ++i) {
      local_texts.push_back(camera_row_text(i, table.cameras[i], local[i]));
    }
  }
  const std::vector<std::size_t>& counts = *counts_of;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // With a spacing of 4, 10 cameras need 220 points and are drawn directly; 11 need 242 and go
  // into a scrolling child.
  const float content = float(table.cameras.size()) * (CAMERA_ROW_H + spacing);
  // A list shorter than the area needs no scrolling, and a child window costs more than its few rows.
  const bool scrolled = content > LIST_MAX_H;
  if (!scrolled || begin_list(row_id(node.id, "intrinsics_list"), content)) {
    for (std::uint32_t i = 0; i < table.cameras.size(); ++i) {
      ImGui::PushID(int(i));
      const bool selected = context.selected_camera && context.selected_camera->recon == node.id &&
                            context.selected_camera->camera == i;
      RowStyle style;
      style.selected = selected;
      // A camera that no image uses is greyed, unless it is selected.
      if (counts[i] == 0 && !selected) style.colour = weak_text_colour();
      const RowId id = row_id(node.id, "intrinsics_", i);
      const RowResponse r = selectable_row(id, (*texts_of)[i], style);
      if (r.hovered) camera_tooltip(table.cameras[i]);
      record_rect(tree, id, r.rect);
      if (r.clicked) {
        tree.actions.select_camera = CameraRef{node.id, i};
        // A double click both selects the camera and asks for it to be framed.
        if (r.double_clicked) tree.actions.frame_camera = std::pair{node.id, i};
      }
      ImGui::PopID();
    }
  }
  // ImGui needs EndChild after BeginChild even when that returned false, so this depends on
  // `scrolled` alone and not on whether the rows were drawn.
  if (scrolled) ImGui::EndChild();
}

void show_camera_image_rows(const SceneNode& node, const NodeRowContext& context, TreeOutput& tree) {
  const auto& images = node.recon().image_table.images;
  if (images.empty()) {
    vyo_explorer::widgets::label("No images", {.weak = true});
    return;
  }
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const std::size_t count = images.size();
  // Every row as tall as the longest name needs in the list's width (inside its scroll bar, where it has
  // one), so that only the rows in view are drawn: a name too long for a line takes two, never cut.
  std::size_t longest = 0;
  // Compares lengths in bytes, not drawn widths. Starting from image 0 is valid because an empty
  // list has already returned.
  for (std::size_t i = 1; i < count; ++i)
    if (images[i].name.size() > images[longest].name.size()) longest = i;
  // Judged with the least row height, because the real height depends on the width, and the width
  // on whether there is a scroll bar.
  const bool bar = float(count) * (CAMERA_ROW_H + spacing) > LIST_MAX_H;
  const float inner = ImGui::GetContentRegionAvail().x - (bar ? ImGui::GetStyle().ScrollbarSize : 0.0f);
  const float row_h = std::max(CAMERA_ROW_H, selectable_row_height(images[longest].name, inner));
  // The distance from one row's top to the next. The scrolling, the visible range and the total
  // height all rely on every row having it.
  const float step = row_h + spacing;
  if (begin_list(row_id(node.id, "image_list"), float(count) * step)) {
    const std::optional<ImageRef> selected = context.selected_image;
    // Scrolls only on the frame the selection changes; doing so on every frame would undo the
    // user's own scrolling.
    if (context.selection_changed && selected && selected->recon == node.id && selected->index < count) {
      ImGui::SetScrollY(selection_scroll(selected->index, spacing, row_h));
    }
    // Only the rows that meet the visible part of the list are drawn.
    const float top = ImGui::GetScrollY();
    const float visible = ImGui::GetWindowHeight();
    // With a step of 22, a scroll of 330 and a height of 220, `first` is 15 and `last` is 25 + 1 =
    // 26, so rows 15 to 25 are drawn. Both ends are held to the image count.
    const std::size_t first = std::min(count, std::size_t(std::max(0.0f, std::floor(top / step))));
    const std::size_t last = std::min(count, std::size_t(std::ceil((top + visible) / step)) + 1);
    const float origin_y = ImGui::GetCursorPosY();
    // Skips the height of the rows above the first one drawn, so each row sits where it would in
    // the full list.
    ImGui::SetCursorPosY(origin_y + float(first) * step);
    const ImU32 strong = strong_text_colour();
    // One menu for the list, remembering which row opened it.
    const ImGuiID menu_row = ImGui::GetID("image_row_menu_image");
    // The menu stays open over many frames, so its row number must outlive this one. The storage
    // is fetched here because inside the popup the call would return the popup window's own.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const std::uint32_t seed = row_seed(node.id, "image_");
    for (std::size_t i = first; i < last; ++i) {
      const auto index = std::uint32_t(i);
      const bool is_selected = selected && selected->recon == node.id && selected->index == index;
      const bool is_hovered =
          context.hovered_image && context.hovered_image->recon == node.id && context.hovered_image->index == index;
      RowStyle style;
      style.selected = is_selected;
      style.height = row_h;
      // The highlight follows the context's hovered image, not this row's own hover state, and
      // gives way to the selection.
      if (is_hovered && !is_selected) style.colour = strong;
      const RowId id = row_id_from_seed(seed, index);
      const RowResponse r = selectable_row(id, images[i].name, style);
      record_rect(tree, id, r.rect);
      if (r.clicked) {
        tree.actions.select_image = ImageRef{node.id, index};
        if (r.double_clicked) tree.actions.look_through = std::pair{node.id, index};
      }
      if (r.hovered) tree.actions.hovered_image = ImageRef{node.id, index};
      if (r.secondary) {
        storage->SetInt(menu_row, int(index));
        ImGui::OpenPopup("image_row_menu");
      }
    }
    // Drawn outside the row loop, so the menu stays open even when its row is scrolled out of the
    // drawn range.
    if (ImGui::BeginPopup("image_row_menu")) {
      const auto index = std::uint32_t(storage->GetInt(menu_row, 0));
      auto cached = tree.image_menus.find(node.id);
      // The node's menu is fetched only once a popup needs it, and then kept in
      // `tree.image_menus`. With no provider, or none returned, the popup has no entries.
      if (cached == tree.image_menus.end() && tree.image_menu_of) {
        if (auto menu = tree.image_menu_of(node.id)) cached = tree.image_menus.emplace(node.id, std::move(*menu)).first;
      }
      // The stored number is a plain index and the list may have become shorter since the menu
      // opened, so it is checked again.
      if (cached != tree.image_menus.end() && index < count) {
        // Each entry's rect under "{wire name}_{image}", so agents find it by the image's row.
        const auto rect_of = [&](std::string_view wire, const vyo_explorer::widgets::Response&) {
          const ImVec2 mn = ImGui::GetItemRectMin(), sz = ImGui::GetItemRectSize();
          record_rect(tree, row_id(node.id, fmt::format("{}_{}", wire, index)), {mn.x, mn.y, sz.x, sz.y});
        };
        if (auto action = image_menu::show(index, cached->second, rect_of)) {
          tree.actions.image_menu_action = TreeActions::ImageMenuAction{node.id, index, *action};
        }
      }
      ImGui::EndPopup();
    }
    // The content keeps the full count's height.
    ImGui::SetCursorPosY(origin_y + float(count) * step);
    // Moving the cursor alone does not reliably grow a window's content; an item placed there
    // does, even an empty one.
    ImGui::Dummy(ImVec2(0.0f, 0.0f));
  }
  ImGui::EndChild();
}

void show_camera_intrinsics_group(SceneNode& node, const NodeRowContext& context, TreeOutput& tree) {
  const std::size_t cameras = node.recon().image_table.cameras.size();
  // Starts open for up to 4 cameras and closed from 5.
  const bool open = group_header(row_id(node.id, "intrinsics"), cameras < 5, [&] {
    // The room of the other groups' eye, which this group has none of, goes to the title where a word of
    // it would not fit beside; narrower than the title and its count, they break between their words.
    const std::string title = fmt::format("Camera Intrinsics ({})", cameras);
    if (vyo_explorer::widgets::widest_word(title) + CAMERA_ROW_H + 4.0f <= ImGui::GetContentRegionAvail().x) {
      ImGui::Dummy(ImVec2(CAMERA_ROW_H, CAMERA_ROW_H));
      ImGui::SameLine(0.0f, 4.0f);
    }
    ImGui::AlignTextToFramePadding();
    vyo_explorer::widgets::wrapped_label(title);
  });
  if (!open) return;
  ImGui::Indent();
  show_camera_rows(node, context, tree);
  ImGui::Unindent();
}

// Starts closed whatever the number of images. The node is mutable for the eye, which flips
// `show_camera_images` even while the group is closed.
void show_camera_images_group(SceneNode& node, const NodeRowContext& context, TreeOutput& tree) {
  const std::size_t images = node.recon().image_table.images.size();
  const bool open = group_header(row_id(node.id, "camera_images"), false, [&] {
    const RowId eye = row_id(node.id, "camera_images_eye");
    const RowResponse r = glyph_toggle(eye, node.show_camera_images, Lit::Follow, "\U0001F441",
                                       "Show this node's camera frustums and image quads");
    const std::string label = node.label;
    logged(tree, eye, r, [&](bool on) { return "Camera images of " + label + (on ? " shown" : " hidden"); },
           node.show_camera_images);
    ImGui::SameLine(0.0f, 4.0f);
    ImGui::AlignTextToFramePadding();
    vyo_explorer::widgets::wrapped_label(fmt::format("Camera Images ({})", images));
  });
  if (!open) return;
  ImGui::Indent();
  show_camera_image_rows(node, context, tree);
  ImGui::Unindent();
}

}  // namespace vyo_explorer::scene_graph
