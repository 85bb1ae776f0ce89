/*
 * Turns scene counts, a hover hit and a camera position into the short strings the viewport
 * paints. The functions keep no state and draw nothing: the panel calls them anew each frame and
 * then shortens or wraps the results to its room. Its layout cuts the statistics at " | " to find
 * their first item, so that separator has to stay the same on both sides.
 */
#include "vyo_explorer/viewer_3d/overlay.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace vyo_explorer::viewer_3d::overlay {

std::string scene_stats_text(std::span<const scene::SceneNode> nodes, std::optional<scene::ReconId> solo,
                             bool show_frame_rate, double frames_per_second) {
  const scene::VisibleStats s = scene::visible_stats(nodes, solo);
  std::string text;
  if (s.nodes >= 2) text = fmt::format("{} reconstructions | ", s.nodes);
  if (s.points_at_infinity > 0) {
    text += fmt::format("{} points ({} at infinity)", s.points, s.points_at_infinity);
  } else {
    text += fmt::format("{} points", s.points);
  }
  text += fmt::format(" | {} images", s.images);
  // std::round takes halves away from zero, so 62.5 reads 63; the format alone would round that
  // tie to even and print 62.
  if (show_frame_rate) text += fmt::format(" | {:.0f} fps", std::round(frames_per_second));
  return text;
}

std::string hover_overlay_text(std::span<const scene::SceneNode> nodes, const HoverTarget& target,
                               bool show_depth, double depth) {
  const bool several = nodes.size() >= 2;
  const scene::SceneNode* node = scene::find_node(nodes, scene::ReconId{target.recon});
  switch (target.kind) {
    case HoverTarget::CameraImage: {
      std::string name = "?";
      if (node != nullptr) {
        ORVANE_CHECK(!node->history.current_version().released(), "the cursor never rests on a released version");
        const auto& images = node->recon().image_table.images;
        // An index past the image table leaves the "?" in place instead of reading out of bounds.
        if (target.index < images.size()) name = images[target.index].name;
      }
      if (several && node != nullptr) return fmt::format("Camera: {} / {}", node->label, name);
      // Without the node its label is unknown; the name alone ("?") still says a camera is hovered.
      return fmt::format("Camera: {}", name);
    }
    case HoverTarget::Point: {
      // The space travels with the label: index 7 reads "Point3D four #7" among several nodes and
      // "Point3D #7" otherwise.
      const std::string prefix = several && node != nullptr ? node->label + " " : std::string();
      if (show_depth) return fmt::format("Point3D {}#{} | depth: {:.4f}", prefix, target.index, depth);
      return fmt::format("Point3D {}#{}", prefix, target.index);
    }
    default:
      return show_depth ? fmt::format("depth: {:.4f}", depth) : std::string();
  }
}

std::string position_text(const scene::Vec3& eye) {
  return fmt::format("Pos: [{:.1f}, {:.1f}, {:.1f}]", eye[0], eye[1], eye[2]);
}

}  // namespace vyo_explorer::viewer_3d::overlay
