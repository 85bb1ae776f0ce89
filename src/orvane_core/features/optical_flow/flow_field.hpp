#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvane_core::features::optical_flow {

struct FlowFieldRef;

// An owned dense flow field: (u, v) per pixel in pixels of its own resolution, u to the right and v
// downward, row-major. Zero flow also marks pixels no search covered.
struct FlowField {
  std::vector<float> u;
  std::vector<float> v;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // A W × H field of zero flow.
  static FlowField zeros(std::uint32_t width, std::uint32_t height);
  // Takes both lists; each must hold width·height values (contract break otherwise).
  static FlowField from_split(std::uint32_t width, std::uint32_t height, std::vector<float> u,
                              std::vector<float> v);

  FlowFieldRef as_ref() const;
  // 2W × 2H: each output pixel samples this field at its centre mapped to this grid, values doubled.
  FlowField upsample_2x() const;
  // ⌈W/2⌉ × ⌈H/2⌉: each output pixel samples at (2c + 1, 2r + 1), values halved.
  FlowField downsample_2x() const;

  std::size_t pixel_count() const { return static_cast<std::size_t>(width) * height; }
  friend bool operator==(const FlowField&, const FlowField&) = default;
};

// A flow field over borrowed lists (such as NumPy buffers); every sampling of a field goes through it.
struct FlowFieldRef {
  std::span<const float> u;
  std::span<const float> v;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Both slices must hold width·height values, u tested first (contract break otherwise).
  static FlowFieldRef from_slices(std::uint32_t width, std::uint32_t height, std::span<const float> u,
                                  std::span<const float> v);

  // The clamp-to-edge bilinear sample of both components at (x, y), pixel-centre coordinates; a field
  // with no pixels gives (0, 0).
  std::pair<float, float> sample(float x, float y) const;
  // Each point (x, y) moved to (x + u, y + v), the field sampled at the point itself; input order kept,
  // points mapped in parallel.
  std::vector<std::array<float, 2>> advect_points(std::span<const std::array<float, 2>> points) const;
};

// Crops `field` to width × height or extends it with zero flow at the right and bottom; values are not
// rescaled. The same size returns the field unchanged.
FlowField resize_flow_to(FlowField field, std::uint32_t width, std::uint32_t height);

// src.downsample_2x() of a field over borrowed lists.
FlowField downsample_flow_2x(const FlowFieldRef& src);

// resize_flow_to(src.upsample_2x(), width, height) written into u and v (width·height values each,
// contract break otherwise) instead of lists of its own. Rows in bands on the pool, each written by one
// task, so that storage never touched before is mapped in by the tasks that fill it.
void upsample_2x_into(const FlowFieldRef& src, std::uint32_t width, std::uint32_t height, std::span<float> u,
                      std::span<float> v);
// `field` copied into u and v (its size each, contract break otherwise), rows in bands on the pool.
void copy_flow_into(const FlowFieldRef& field, std::span<float> u, std::span<float> v);

// The flow A→C through B: ab(p) + bc(p + ab(p)), bc sampled with clamp-to-edge; rows in parallel. Both
// fields must have the same size (contract break otherwise); an empty size gives an empty field.
FlowField compose_flow_ref(const FlowFieldRef& ab, const FlowFieldRef& bc);

}  // namespace orvane_core::features::optical_flow
