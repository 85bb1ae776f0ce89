#pragma once

// The text lines the 3-D viewport paints over the scene: the statistics line and the hover line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::viewer_3d {

// What the last pick readback found under the pointer.
struct HoverTarget {
  enum : std::uint32_t { CameraImage = 0, Point = 1, Nothing = 2 };
  std::uint32_t kind = Nothing;
  std::uint32_t recon = 0;
  std::uint32_t index = 0;  // image or point index
};

}  // namespace vyo_explorer::viewer_3d

namespace vyo_explorer::viewer_3d::overlay {

// "[{r} reconstructions | ]{p} points[ ({q} at infinity)] | {i} images[ | {fps} fps]" over the visible
// nodes (only the solo node when there is one); the reconstructions part only from two nodes up, the
// frame rate rounded to a whole number.
std::string scene_stats_text(std::span<const scene::SceneNode> nodes, std::optional<scene::ReconId> solo,
                             bool show_frame_rate, double frames_per_second);

// The hover line: "Camera: [label / ]name", "[label ]Point3D #i[ | depth: d]" or "depth: d" (four
// decimals), the labels only with two or more nodes loaded; empty when there is nothing to say.
std::string hover_overlay_text(std::span<const scene::SceneNode> nodes, const HoverTarget& target,
                               bool show_depth, double depth);

// "Pos: [x, y, z]" with one decimal each: the eye's position.
std::string position_text(const scene::Vec3& eye);

}  // namespace vyo_explorer::viewer_3d::overlay
