#pragma once

// Pick ids and what they resolve to, the 5 × 5 window searches, the pick-base assignment and the scene
// bounds fold: the GPU-free half of picking and sizing, shared by the renderer and its tests.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::scene_renderer {

using scene::ReconId;

inline constexpr std::uint32_t PICK_TAG_NONE = 0;
inline constexpr std::uint32_t PICK_TAG_POINT = 0x80000000u;
inline constexpr std::uint32_t PICK_TAG_FRUSTUM = 0x40000000u;
inline constexpr std::uint32_t PICK_INDEX_MASK = 0x3FFFFFFFu;
// Indexes of each kind a pick id can carry.
inline constexpr std::uint32_t PICK_CAPACITY = 1u << 30;
inline constexpr std::uint32_t NO_PICK_INDEX = 0xFFFFFFFFu;

struct PickRange {
  std::uint32_t base = 0;
  std::uint32_t count = 0;
  ReconId recon;
  bool operator==(const PickRange&) const = default;
};

struct PickImage {
  ReconId recon;
  std::uint32_t index = 0;
  bool operator==(const PickImage&) const = default;
};
struct PickPoint {
  ReconId recon;
  std::uint32_t index = 0;  // base points, then added points
  bool operator==(const PickPoint&) const = default;
};
using PickHit = std::variant<PickImage, PickPoint>;

struct ReadbackResult {
  std::optional<float> depth;
  std::optional<PickHit> hit;
};

struct PickTables {
  std::vector<PickRange> points;  // ascending base
  std::vector<PickRange> images;

  std::optional<PickHit> resolve(std::uint32_t id) const;
};

// Bytes per staging row and the staging buffers' size: five rows.
inline constexpr std::size_t READBACK_ROW_BYTES = 256;
inline constexpr std::size_t READBACK_BYTES = 5 * READBACK_ROW_BYTES;

// The window pixel (column, row) a search chose, or none: centre, then the ring, then raster order.
std::optional<std::uint32_t> search_pick(std::span<const std::byte> staging);
std::optional<float> search_depth(std::span<const std::byte> staging);

// The 5 × 5 window around (x, y) of a W × H target, shifted inside it: origin and extent.
struct ReadbackWindow {
  std::uint32_t x0 = 0, y0 = 0, w = 0, h = 0;
  bool operator==(const ReadbackWindow&) const = default;
};
ReadbackWindow readback_window(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// What a node contributes to the pick-id space.
struct PickSpan {
  ReconId recon;
  std::uint32_t points = 0;  // base points plus additions, saturated
  std::uint32_t images = 0;
};
struct PickBases {
  std::uint32_t point_base = 0;
  std::uint32_t image_base = 0;
};
struct PickAssignment {
  std::vector<PickBases> bases;  // one per span, in the given order
  PickTables tables;
  std::uint32_t point_total = 0;  // saturated sums over every node
  std::uint32_t image_total = 0;
  bool overflow = false;
};
// Bases in the given (ascending id) order. A node whose range would end past the capacity gets a base at
// or above it, so its shaders write no pick id and its entities never alias another node's; such nodes
// are left out of the tables and keep distinct bases among themselves, so highlights stay exact.
PickAssignment assign_pick_ranges(std::span<const PickSpan> spans);

struct Sphere {
  std::array<double, 3> centre{};
  double radius = 0.0;
  bool operator==(const Sphere&) const = default;
};
Sphere union_sphere(const Sphere& a, const Sphere& b);
// A node sphere carried into world coordinates by its display transform.
Sphere transformed_sphere(const Sphere& s, const orvane_core_base::geometry::Se3Transform& t);

}  // namespace vyo_explorer::scene_renderer
