#pragma once

// A reconstruction loaded in the viewer: its label, source, version history, display switches and its
// identifier for the life of the process; and the readers of its current version in world coordinates.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "vyo_explorer/document/history.hpp"

namespace vyo_explorer::display_thumbnails {
struct DisplayThumbnails;
}

namespace vyo_explorer::scene {

using document::History;
using orvane_core::reconstruction::EditedReconstruction;
using orvane_core::reconstruction::ZuvoReconstruction;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::Vec3;

struct ReconId {
  std::uint32_t value = 0;

  // "ReconId(7)".
  std::string debug() const;
  auto operator<=>(const ReconId&) const = default;
};

// Process-wide and never reused.
inline std::atomic<std::uint32_t> NEXT_RECON_ID{0};
ReconId next_recon_id();

struct ImageRef {
  ReconId recon;
  std::uint32_t index = 0;
  bool operator==(const ImageRef&) const = default;
};

struct CameraRef {
  ReconId recon;
  std::uint32_t camera = 0;
  bool operator==(const CameraRef&) const = default;
};

struct TintColor {
  std::string_view name;
  std::array<std::uint8_t, 3> rgb;
};

inline constexpr std::array<TintColor, 7> TINT_PALETTE{{
    {"Orange", {230, 159, 0}},
    {"Sky Blue", {86, 180, 233}},
    {"Bluish Green", {0, 158, 115}},
    {"Yellow", {240, 228, 66}},
    {"Blue", {0, 114, 178}},
    {"Vermillion", {213, 94, 0}},
    {"Reddish Purple", {204, 121, 167}},
}};

struct SceneNode {
  std::string label;
  History history;
  std::optional<std::filesystem::path> path;
  const TintColor* tint = nullptr;  // an entry of TINT_PALETTE, or none
  std::shared_ptr<const display_thumbnails::DisplayThumbnails> thumbnails;
  ReconId id;
  bool visible = true;
  bool interactive = true;
  bool show_points = true;
  bool show_camera_images = true;
  bool show_patches = true;
  bool show_points_at_infinity = true;

  // The first version is labelled "Opened " + label; draws the next ReconId.
  static SceneNode create(std::string label, std::optional<std::filesystem::path> path,
                          ZuvoReconstruction reconstruction);
  static SceneNode from_path(std::filesystem::path path, ZuvoReconstruction reconstruction);
  static SceneNode demo(ZuvoReconstruction reconstruction);

  const ZuvoReconstruction& recon() const { return history.current().base(); }
  const EditedReconstruction& edited() const { return history.current(); }
  // The last path component as text; the whole path when it has none; nothing without a path.
  std::optional<std::string> file_name() const;
  // False exactly for the identity display transform; any NaN counts as a transform.
  bool has_transform() const;
};

// The file stem, or the whole path when it has none.
std::string label_for_path(const std::filesystem::path& path);
// `wanted`, else the first free "wanted (2)", "wanted (3)", ...
std::string unique_label(std::span<const SceneNode> nodes, std::string_view wanted);

const SceneNode* find_node(std::span<const SceneNode> nodes, ReconId id);

struct WorldPosition {
  Vec3 xyz;
};
struct WorldDirection {
  Vec3 xyz;
};
// A live point in the world frame, or nothing (node or point missing or deleted).
using WorldPoint = std::variant<std::monostate, WorldPosition, WorldDirection>;

WorldPoint world_point(std::span<const SceneNode> nodes, ReconId id, std::uint32_t index);
// The image's world-to-camera transform from its stored pose.
RigidTransform cam_from_world(const orvane_core::reconstruction::ZuvoImage& image);
// The displayed centres of the images that use the camera, in image order.
std::vector<Vec3> camera_world_centres(const SceneNode& node, std::uint32_t camera);
// The images of this node that use the camera; empty when every image uses it or the reference names
// another node.
std::vector<std::uint32_t> camera_sibling_images(const SceneNode& node, std::optional<CameraRef> camera);

struct VisibleStats {
  std::size_t nodes = 0;
  std::size_t points = 0;
  std::size_t points_at_infinity = 0;
  std::size_t images = 0;
};
VisibleStats visible_stats(std::span<const SceneNode> nodes, std::optional<ReconId> solo);

// What zoom-to-fit frames: displayed positions and directions of live points.
struct FitPoints {
  std::vector<Vec3> points;
  std::vector<Vec3> directions;

  static FitPoints of(const SceneNode& node);
  void extend(const FitPoints& other);
};

// The identifier of a point of the node's current version, with a fallback for any index.
std::string point_id(const SceneNode& node, std::uint64_t index);
// The 8 hash characters identifiers minted for the current version carry.
std::string version_hash_prefix(const SceneNode& node);

}  // namespace vyo_explorer::scene

template <>
struct std::hash<vyo_explorer::scene::ReconId> {
  std::size_t operator()(const vyo_explorer::scene::ReconId& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.value);
  }
};

template <>
struct std::hash<vyo_explorer::scene::ImageRef> {
  std::size_t operator()(const vyo_explorer::scene::ImageRef& r) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t(r.recon.value) << 32) | r.index);
  }
};
