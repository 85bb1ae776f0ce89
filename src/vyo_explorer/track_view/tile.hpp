#pragma once

// The patch as each observation's photograph sees it: the table's tile, the wider context view with its
// box, dot and ring, the patch-grid Jacobian behind the Zoom reading, and the track's own patch image.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/image.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::track_view::body {

using orvane_core::camera::image::ImageU8Pyramid;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::reconstruction::EditedReconstruction;
using Pose = orvane_core_base::geometry::RigidTransform;

// Where an observation sits: its measured position, else its seed; none without either.
std::optional<orvane_core::bench::Vec2d> observation_position(const orvane_core::bench::Observation& observation);
// Its 2 × 2 shape: the measured one, else the seed's; none without a cluster slot.
std::optional<orvane_core::bench::Shape2> observation_shape(const orvane_core::bench::Observation& observation);

// What the ring stands for: 0 the track's point, 1 the patch's centre (a frame without a position),
// 2 a cluster, which has neither.
enum class RingKind : int { TrackPoint = 0, PatchCentre = 1, Cluster = 2 };
enum class RingPlacement { Inside, Outside };

}  // namespace vyo_explorer::track_view::body

namespace vyo_explorer::track_view::body::tile {

struct ContextPicture {
  std::optional<double> distance;  // photograph px from the ring's projection to the observation
  RgbaImage image;                 // square
  std::array<float, 4> box{};      // left, top, right, bottom: the ordinary tile's extent
  std::optional<ImVec2> dot;
  std::optional<ImVec2> ring;
  RingKind kind = RingKind::TrackPoint;
};

std::optional<TextureHandle> render(TextureStore& textures, const EditedReconstruction& reconstruction,
                                    const orvane_core::bench::EditableTrack& track, std::size_t observation,
                                    const ImageU8Pyramid& pyramid, std::string_view texture_name);
std::optional<ContextPicture> context(const EditedReconstruction& reconstruction,
                                      const orvane_core::bench::EditableTrack& track, std::size_t observation,
                                      const ImageU8Pyramid& pyramid);

// Photograph pixels per patch-grid pixel at the patch centre, row-major.
using PatchJacobian = std::array<double, 4>;
std::optional<PatchJacobian> patch_jacobian(const EditedReconstruction& reconstruction,
                                            const orvane_core::bench::EditableTrack& track, std::size_t observation);

// Grey-level samples (channels interleaved) as an opaque side × side image.
RgbaImage color_image(std::span<const float> samples, std::uint32_t side, std::uint32_t channels);

std::string projection_bullet(RingKind kind, std::optional<RingPlacement> placement, std::optional<double> distance);
RingPlacement placement_of(ImVec2 ring, float width, float height);

// The dashed line from dot to ring, the ring and the dot, in screen points.
void paint_marks(ImDrawList* painter, std::optional<ImVec2> dot, std::optional<ImVec2> ring);

}  // namespace vyo_explorer::track_view::body::tile

namespace vyo_explorer::track_view::body {

// The context picture ready to draw at 288 × 288 points.
struct DrawnContext {
  TextureHandle texture;
  std::string text;
  std::array<float, 4> box{};
  std::optional<ImVec2> dot;
  std::optional<ImVec2> ring;
  float side = 0.0f;

  static DrawnContext make(TextureStore& textures, const tile::ContextPicture& picture, std::string_view texture_name);
};

}  // namespace vyo_explorer::track_view::body

namespace vyo_explorer::track_view::body::patch {

using orvane_core::camera::oriented_patch::OrientedPatch;

RgbaImage frame_color_image(const OrientedPatch& patch, const CameraIntrinsics& camera, const Pose& pose,
                            const ImageU8Pyramid& pyramid, std::uint32_t resolution);
// The 64 × 64 tile, the patch first slid onto the position's ray when one is given and that works.
RgbaImage patch_color_image(const OrientedPatch& patch, const CameraIntrinsics& camera, const Pose& pose,
                            const std::optional<orvane_core::bench::Vec2d>& position, const ImageU8Pyramid& pyramid);
// The track's fused bitmap, or a cluster's template; none without one or for an all-zero bitmap.
std::optional<RgbaImage> track_patch_image(const orvane_core::bench::EditableTrack& track);

}  // namespace vyo_explorer::track_view::body::patch
