/*
 * Decides which entries of the per-image menu are available and draws them. The two refusal
 * functions work from the given record alone, apart from a look at the disk for a photograph that
 * is not cached. show() asks them anew on each call, so an entry follows the current state from
 * frame to frame, and a refusal both disables its entry and replaces its hover text.
 */
#include "vyo_explorer/prompts/image_menu.hpp"

#include <imgui.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vyo_explorer::image_menu {

namespace {

namespace w = vyo_explorer::widgets;

// Whether the image's photograph can be had: decoded in the cache, or a file that exists now.
bool photograph_present(const ImageMenu& menu, std::uint32_t image) {
  // An image past the end of the list has no photograph.
  if (image >= menu.photographs.size()) return false;
  const auto* path = std::get_if<std::filesystem::path>(&menu.photographs[image]);
  // The variant holds something other than a path: the decoded photograph is cached, so the disk
  // is not asked.
  if (path == nullptr) return true;
  std::error_code error;
  // An empty path means there is no usable file name. With the error code, a failed lookup counts
  // as absent instead of throwing.
  return !path->empty() && std::filesystem::exists(*path, error);
}

bool menu_posed(const ImageMenu& menu, std::uint32_t image) { return image < menu.posed.size() && menu.posed[image]; }

}  // namespace

std::optional<std::string> resect_refusal(const ImageMenu& menu, std::uint32_t image) {
  if (!menu_posed(menu, image)) return "This image is not posed, so there is no pose to re-estimate against the rest.";
  // `posed_count` includes this image, which is known to be posed here. With 3 posed there are two
  // others, which is refused; with 4 there are three.
  if (menu.posed_count < 4) {
    return "Fewer than three other images of this reconstruction are posed. Two cameras fix structure only up to "
           "their own degenerate freedoms, so re-estimating a pose against them would measure the pair rather than "
           "the scene.";
  }
  return menu.resect_refusal;
}

std::optional<std::string> add_refusal(const ImageMenu& menu, std::uint32_t image) {
  if (!menu_posed(menu, image))
    return "This image is not posed, so no point can be projected into it. Resect Image gives it a pose.";
  // Comes before the photograph, so a reason that holds for the whole node wins and the disk is
  // not touched.
  if (menu.add_refusal) return menu.add_refusal;
  if (!photograph_present(menu, image)) {
    return "This image's photograph is not where the reconstruction says it is, and the image's pixels are what a "
           "point is looked for in.";
  }
  return std::nullopt;
}

std::optional<Action> show(std::uint32_t image, const ImageMenu& menu, const Register& registered) {
  std::optional<Action> chosen;
  const auto entry = [&](std::string_view label, std::string_view wire, const std::optional<std::string>& refusal,
                         std::string_view hover, Action action) {
    const w::Response r = w::menu_item(label, {}, false, {.hover = refusal ? *refusal : hover, .enabled = !refusal});
    // Called straight after the item is drawn, while it is still ImGui's last item and the newest
    // record.
    if (registered) registered(wire, r);
    if (r.clicked) chosen = action;
  };
  entry("Resect Image##resect", "resect", resect_refusal(menu, image), RESECT_HOVER, Action::Resect);
  entry("Add Image to Tracks##add_to_tracks", "add_to_tracks", add_refusal(menu, image), ADD_HOVER,
        Action::AddToTracks);
  ImGui::Separator();
  entry("Move Camera##move_camera", "move_camera", std::nullopt, MOVE_HOVER, Action::MoveCamera);
  ImGui::Separator();
  entry("Delete Image##delete_image", "delete_image", std::nullopt, DELETE_HOVER, Action::Delete);
  // Closed only after the last entry, so the menu is drawn and registered in full in the frame of
  // the click too.
  if (chosen) ImGui::CloseCurrentPopup();
  return chosen;
}

}  // namespace vyo_explorer::image_menu
