/*
 * Builds loaded nodes and reads their current version for display. The factories all end in
 * create, which starts the history and draws the id. The readers take points from the edited
 * reconstruction and images from its base, and those that return coordinates apply the current
 * version's display transform, so their answers change with each undo or redo. Lookups by id scan
 * the node list and report a missing node as null or as an empty result.
 */
#include "vyo_explorer/document/scene_node.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvane_archive_io/utf8.hpp"
#include "vyo_explorer/document/point_ids.hpp"
#include "vyo_explorer/document/display_thumbnails.hpp"

namespace vyo_explorer::scene {

namespace {

// A path may hold bytes that are not valid UTF-8; these are replaced, so labels can always be
// shown as text.
std::string path_text(const std::filesystem::path& p) { return orvane_archive_io::lossy_utf8(p.string()); }

// s·(R·p) + t for positions; R alone for directions.
Vec3 displayed_position(const document::Se3Transform& t, const Vec3& p) { return t.apply_to_point(p); }
// Scale and translation are left out because a point at infinity has no place that could be moved.
Vec3 displayed_direction(const document::Se3Transform& t, const Vec3& d) {
  return t.rotation.rotate_vector(d);
}

}  // namespace

std::string ReconId::debug() const { return fmt::format("ReconId({})", value); }

// fetch_add returns the value before the increment, so the first id is 0, and simultaneous callers
// still get different ids.
ReconId next_recon_id() { return ReconId{NEXT_RECON_ID.fetch_add(1)}; }

SceneNode SceneNode::create(std::string label, std::optional<std::filesystem::path> path,
                            ZuvoReconstruction reconstruction) {
  SceneNode node;
  // Has to come before the next line, which moves the reconstruction away.
  node.thumbnails = display_thumbnails::DisplayThumbnails::embedded(reconstruction);
  // Reads the label before it is moved into the node below.
  node.history = History::create(std::move(reconstruction), "Opened " + label);
  node.label = std::move(label);
  node.path = std::move(path);
  node.id = next_recon_id();
  return node;
}

SceneNode SceneNode::from_path(std::filesystem::path path, ZuvoReconstruction reconstruction) {
  // Computed in its own statement because the call below moves the path, and the order in which
  // arguments are evaluated is not fixed.
  std::string label = label_for_path(path);
  return create(std::move(label), std::move(path), std::move(reconstruction));
}

SceneNode SceneNode::demo(ZuvoReconstruction reconstruction) {
  return create("demo", std::nullopt, std::move(reconstruction));
}

std::optional<std::string> SceneNode::file_name() const {
  if (!path) return std::nullopt;
  const auto name = path->filename();
  // A path ending in a separator, such as "/data/", has an empty file name and is shown whole.
  return name.empty() ? path_text(*path) : path_text(name);
}

bool SceneNode::has_transform() const {
  const auto& t = history.current_version().transform;
  // Compared exactly, without a tolerance: a scale of 1 + 1e-15 counts as a transform, and so does
  // w = -1, although that is the same rotation as w = 1.
  const bool identity = t.scale == 1.0 && t.translation[0] == 0.0 && t.translation[1] == 0.0 &&
                        t.translation[2] == 0.0 && t.rotation.w == 1.0 && t.rotation.x == 0.0 &&
                        t.rotation.y == 0.0 && t.rotation.z == 0.0;
  return !identity;
}

std::string label_for_path(const std::filesystem::path& path) {
  // Only the last extension is removed: "scene.v2.zuvo" gives "scene.v2".
  const auto stem = path.stem();
  return stem.empty() ? path_text(path) : path_text(stem);
}

std::string unique_label(std::span<const SceneNode> nodes, std::string_view wanted) {
  const auto taken = [&](std::string_view label) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.label == label; });
  };
  if (!taken(wanted)) return std::string(wanted);
  // Ends because the candidates all differ and the list is finite. Numbers freed by a closed node
  // are used again.
  for (std::size_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", wanted, n);
    if (!taken(candidate)) return candidate;
  }
}

// The pointer refers into the caller's storage and is good only until that list is changed or
// reallocated.
const SceneNode* find_node(std::span<const SceneNode> nodes, ReconId id) {
  for (const auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

WorldPoint world_point(std::span<const SceneNode> nodes, ReconId id, std::uint32_t index) {
  const SceneNode* node = find_node(nodes, id);
  if (node == nullptr) return std::monostate{};
  const auto point = node->edited().point(index);
  if (!point) return std::monostate{};
  const auto& xyzw = point->point().position_xyzw;
  const auto& t = node->history.current_version().transform;
  // w = 0 marks a point at infinity and must be caught before the division. Otherwise (2, 4, 6, 2)
  // becomes (1, 2, 3) before the transform.
  if (xyzw[3] == 0.0) return WorldDirection{displayed_direction(t, {xyzw[0], xyzw[1], xyzw[2]})};
  return WorldPosition{displayed_position(t, {xyzw[0] / xyzw[3], xyzw[1] / xyzw[3], xyzw[2] / xyzw[3]})};
}

RigidTransform cam_from_world(const orvane_core::reconstruction::ZuvoImage& image) {
  return RigidTransform::from_wxyz_translation(image.quaternion_wxyz, image.translation_xyz);
}

std::vector<Vec3> camera_world_centres(const SceneNode& node, std::uint32_t camera) {
  std::vector<Vec3> centres;
  const auto& t = node.history.current_version().transform;
  for (const auto& image : node.recon().image_table.images)
    if (image.camera_index == camera) centres.push_back(displayed_position(t, image.camera_center()));
  return centres;
}

std::vector<std::uint32_t> camera_sibling_images(const SceneNode& node, std::optional<CameraRef> camera) {
  // A camera index has meaning only inside its own node.
  if (!camera || camera->recon != node.id) return {};
  std::vector<std::uint32_t> images;
  const auto& table = node.recon().image_table.images;
  for (std::uint32_t i = 0; i < table.size(); ++i)
    if (table[i].camera_index == camera->camera) images.push_back(i);
  if (images.size() == table.size()) return {};  // nothing to single out
  return images;
}

VisibleStats visible_stats(std::span<const SceneNode> nodes, std::optional<ReconId> solo) {
  VisibleStats stats;
  for (const auto& n : nodes) {
    // Solo narrows the visible nodes and does not override the switch: a hidden node that is
    // soloed counts nothing.
    if (!n.visible || (solo && n.id != *solo)) continue;
    ++stats.nodes;
    // Point counts come from the edited state, so deletions and additions show; image counts come
    // from the base.
    stats.points += n.edited().point_count();
    stats.points_at_infinity += n.edited().infinity_point_count();
    stats.images += n.recon().image_count();
  }
  return stats;
}

FitPoints FitPoints::of(const SceneNode& node) {
  FitPoints fit;
  const auto& edited = node.edited();
  const auto& t = node.history.current_version().transform;
  // Runs to the index bound, not the point count, because deletions leave holes: with point 3 of
  // 25 gone, index 24 must still be visited.
  for (std::uint32_t i = 0; i < edited.index_bound(); ++i) {
    const auto point = edited.point(i);
    if (!point) continue;
    const auto& p = point->point().position_xyzw;
    if (p[3] == 0.0)
      fit.directions.push_back(displayed_direction(t, {p[0], p[1], p[2]}));
    else
      fit.points.push_back(displayed_position(t, {p[0] / p[3], p[1] / p[3], p[2] / p[3]}));
  }
  return fit;
}

// The other object must not be this one, since a vector cannot insert a range of its own elements.
void FitPoints::extend(const FitPoints& other) {
  points.insert(points.end(), other.points.begin(), other.points.end());
  directions.insert(directions.end(), other.directions.begin(), other.directions.end());
}

std::string point_id(const SceneNode& node, std::uint64_t index) {
  // Checked before the cast, which would turn 4294967296 into 0 and name a different point.
  if (index <= 0xffffffffu)
    if (auto id = point_ids::mint(node, static_cast<std::uint32_t>(index))) return *id;
  // Reached when no ID could be minted: the base hash, or eight zeros without one, is joined to
  // the index as given.
  const auto hash = point_ids::full_base_hash(node.edited());
  return fmt::format("pt3d_{}_{}", hash ? hash->substr(0, 8) : std::string("00000000"), index);
}

std::string version_hash_prefix(const SceneNode& node) {
  const auto& h = node.history;
  // The hash of an edit that created points comes first. One shorter than eight characters is
  // passed over in favour of the base hash.
  if (const auto* step = h.step_to(h.current_version().serial);
      step && step->created && step->created->hash.size() >= 8)
    return step->created->hash.substr(0, 8);
  if (const auto hash = point_ids::full_base_hash(node.edited())) return hash->substr(0, 8);
  return "00000000";
}

}  // namespace vyo_explorer::scene
