#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/geometry/pose_types.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

// Helpers of the named-image resection: observation pixels, triangulation of observation groups at
// stored or replaced poses, the scene scale and the provenance the derived reconstruction records.
namespace orvane_core::geometry::resect_images {

using orvane_core::reconstruction::ReconstructionError;
using orvane_core::reconstruction::ZuvoImage;
using orvane_core::reconstruction::ZuvoReconstruction;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using Pixel = std::array<double, 2>;

// One optional pose per image (empty: every image at its stored pose).
using PoseOverrides = std::span<const std::optional<CameraPose>>;

// (image index, pixel) observations of one point.
using Group = std::vector<std::pair<std::uint32_t, Pixel>>;

// Pixels of some observation rows, kept sorted by row.
struct PixelMap {
  std::vector<std::size_t> rows;  // ascending, unique
  std::vector<Pixel> pixels;
  const Pixel* find(std::size_t row) const;
};

// The pixel of each row (ascending, unique), from the inline keypoints or else from the images' `.sift`
// files, each read once and only up to its largest referenced feature. The files are found only through
// the reconstruction's workspace-confined path; a reconstruction without a workspace directory reads none.
std::expected<PixelMap, ReconstructionError> observation_pixels(const ZuvoReconstruction& r,
                                                                std::span<const std::size_t> rows);

// One point per group when it kept at least two rays and its least-squares point is finite, has a finite
// condition number and lies in front of every camera of the group.
std::vector<std::optional<Vec3>> triangulate_groups(const ZuvoReconstruction& r,
                                                    std::span<const Group> groups, PoseOverrides overrides);

// triangulate_groups of each listed point's rows (in row order) whose image is usable and has a pixel.
std::vector<std::optional<Vec3>> triangulate_points(const ZuvoReconstruction& r,
                                                    std::span<const std::uint32_t> points,
                                                    const PixelMap& pixels,
                                                    std::span<const std::uint8_t> usable,
                                                    PoseOverrides overrides);

// The median over images of each image's median camera-to-point distance (finite points, stored poses).
std::optional<double> scene_scale(const ZuvoReconstruction& r);

// −Rᵀ·t.
Vec3 world_centre(const RotQuaternion& q, const Vec3& t);

// All seven numbers of the stored pose are finite.
bool is_posed(const ZuvoImage& image);

// How many distinct indexes of `points` are in `set` (ascending, unique).
std::size_t distinct(std::span<const std::uint32_t> points, std::span<const std::uint32_t> set);

}  // namespace orvane_core::geometry::resect_images
