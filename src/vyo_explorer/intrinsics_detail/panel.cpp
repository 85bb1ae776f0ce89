/*
 * Draws the intrinsics panel for one camera, or a centred hint when there is none, and reports
 * what the user asked for without acting on it. `show` runs once per frame: it looks up the
 * camera, takes its derived values from the cache, resolves a pose if the selected image fits, and
 * hands these to the header, parameter, plot and pose sections. Selecting an image or refitting a
 * camera is left to the caller, who reads the response.
 */
#include "vyo_explorer/intrinsics_detail/panel.hpp"

#include <imgui.h>

#include <algorithm>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/intrinsics_detail/header.hpp"
#include "vyo_explorer/intrinsics_detail/parameters.hpp"
#include "vyo_explorer/intrinsics_detail/projection_plot.hpp"

namespace vyo_explorer::intrinsics_detail {

namespace w = vyo_explorer::widgets;

void show_empty_state() {
  constexpr const char* first = "No camera selected";
  constexpr const char* second = "Select a camera under Camera Intrinsics in the Scene panel, or select an image.";
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 origin = ImGui::GetCursorPos();
  const float line = ImGui::GetTextLineHeight();
  // The hint is a sentence: in a narrow panel it wraps between words instead of running off the edge.
  const float wrap = std::max(1.0f, avail.x);
  const ImVec2 hint = ImGui::CalcTextSize(second, nullptr, false, wrap);
  const float height = line + 8.0f + hint.y;
  // Centres title, 8-unit gap and hint as one block. With 400 units free, a 13-unit line and a
  // 13-unit hint, the block is 34 high and starts 183 down; in a panel too small for it, `max`
  // pins it to the top.
  const float top = origin.y + std::max(0.0f, (avail.y - height) / 2);
  const float first_width = ImGui::CalcTextSize(first).x;
  ImGui::SetCursorPos(ImVec2(origin.x + std::max(0.0f, (avail.x - first_width) / 2), top));
  w::label(first);
  const float left = origin.x + std::max(0.0f, (avail.x - hint.x) / 2);
  ImGui::SetCursorPos(ImVec2(left, top + line + 8.0f));
  // Wraps at the measured width of the hint, so the lines break as they were measured. The one
  // extra unit leaves room for rounding.
  ImGui::PushTextWrapPos(left + hint.x + 1.0f);
  w::label(second, {.weak = true});
  ImGui::PopTextWrapPos();
}

IntrinsicsDetailResponse IntrinsicsDetail::show(const scene::SceneNode& node, std::optional<std::uint32_t> camera,
                                                std::optional<std::uint32_t> image) {
  IntrinsicsDetailResponse response;
  // Taken before anything is drawn, since drawing moves the cursor and shrinks the space left.
  // `pointer_over` is therefore also set when the empty state is shown.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 pointer = ImGui::GetIO().MousePos;
  response.pointer_over = ImGui::IsMousePosValid(&pointer) && pointer.x >= min.x && pointer.y >= min.y &&
                          pointer.x <= min.x + avail.x && pointer.y <= min.y + avail.y;

  const auto& recon = node.recon();
  const auto& cameras = recon.image_table.cameras;
  // The index is checked against the table because a selection may name a camera this node does
  // not have.
  if (!camera || *camera >= cameras.size()) {
    show_empty_state();
    return response;
  }
  const auto& intrinsics = cameras[*camera];
  const scene::CameraRef ref{node.id, *camera};
  auto cached = derived_cache.find(ref);
  // Computed on the first frame a camera is shown and reused afterwards. An entry stays until
  // `forget_recon`, so a camera changed under the same id would keep its old derived values until
  // then.
  if (cached == derived_cache.end()) cached = derived_cache.emplace(ref, derived::Derived::compute(intrinsics)).first;

  const auto& images = recon.image_table.images;
  std::optional<extrinsics::Pose> pose;
  // An image taken with another camera has no place in this panel, so the pose sections and the
  // "Pose matrix" entry appear only when the image's camera index matches.
  if (image && *image < images.size() && images[*image].camera_index == *camera) {
    pose = extrinsics::Pose::resolve(node, *image, intrinsics, pose_frame);
  }
  const std::size_t using_camera = static_cast<std::size_t>(std::count_if(
      images.begin(), images.end(), [&](const auto& im) { return im.camera_index == *camera; }));

  if (ImGui::BeginChild("intrinsics_detail", ImVec2(0, 0), false)) {
    if (header::show_header(node.label, using_camera, *camera, intrinsics, pose ? &*pose : nullptr))
      response.camera_to_refit = ref;
    ImGui::Separator();
    parameters::show_parameters(intrinsics);
    ImGui::Separator();
    parameters::show_derived(intrinsics, cached->second);
    ImGui::Separator();
    parameters::show_k(intrinsics);
    ImGui::Separator();
    projection_plot::show_projection_plot(intrinsics, cached->second);
    if (pose) {
      ImGui::Separator();
      if (extrinsics::show_extrinsics(node, *image, *pose, pose_frame)) response.image_to_select = scene::ImageRef{node.id, *image};
    }
  }
  // Called whatever `BeginChild` returned, as ImGui requires for child windows, unlike for popups
  // and menus.
  ImGui::EndChild();
  return response;
}

void IntrinsicsDetail::forget_recon(scene::ReconId id) {
  std::erase_if(derived_cache, [&](const auto& entry) { return entry.first.recon == id; });
}

}  // namespace vyo_explorer::intrinsics_detail
