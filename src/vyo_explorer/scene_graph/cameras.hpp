#pragma once

// The node's two camera groups: the intrinsics records with their models, sizes and focal lengths,
// and the images as virtual rows in a bounded scroll area that follows the selection.

#include <string>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "vyo_explorer/scene_graph/tree_rows.hpp"

namespace vyo_explorer::scene_graph {

void show_camera_intrinsics_group(SceneNode& node, const NodeRowContext& context, TreeOutput& tree);
void show_camera_images_group(SceneNode& node, const NodeRowContext& context, TreeOutput& tree);
void show_camera_rows(const SceneNode& node, const NodeRowContext& context, TreeOutput& tree);
void show_camera_image_rows(const SceneNode& node, const NodeRowContext& context, TreeOutput& tree);
void camera_tooltip(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);

// "#{i}  {model}{beta}  {w}×{h}  {focal}  {images}".
std::string camera_row_text(std::uint32_t index, const orvane_core::camera::intrinsics::CameraIntrinsics& camera,
                            std::size_t images);
// The parameter lines of the tooltip: names padded to the longest, values right-aligned in 14 columns.
std::string parameter_lines(const orvane_core::camera::intrinsics::CameraIntrinsics& camera);
// The image list's offset that puts image k about 110 points below the top: k·(h + s) − 110, not below 0,
// for rows h tall (18, or more where a name takes two lines).
float selection_scroll(std::uint32_t k, float spacing, float row_height = 18.0f);

}  // namespace vyo_explorer::scene_graph
