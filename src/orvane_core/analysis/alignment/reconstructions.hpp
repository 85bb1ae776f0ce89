#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"

// The similarity (or rigid transform) that carries one reconstruction onto another, from the camera
// centres of the images both hold under one name or from the points they share through features.
namespace orvane_core::analysis::alignment::reconstructions {

using orvane_core_base::geometry::Se3Transform;

enum class AlignSource { Cameras, Points };

// Two parallel flat lists, x, y, z per entry.
struct Correspondences {
  std::vector<double> source;
  std::vector<double> target;
  std::size_t size() const { return source.size() / 3; }
};

struct AlignmentReport {
  Se3Transform transform;           // source world → target world
  std::size_t correspondences = 0;  // entered the first fit
  std::size_t used = 0;             // cameras: kept by the final trim; points: the RANSAC inliers
  double rms = 0.0;                 // over the correspondences the final trim keeps
  AlignSource source = AlignSource::Cameras;
};

struct SharedImage {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
};

// (source image, target image) of every name both hold, in source order; a repeated name counts with its
// first image on either side.
std::vector<SharedImage> shared_images(const reconstruction::ZuvoReconstruction& source,
                                       const reconstruction::ZuvoReconstruction& target);

// The indexes of the `keep` smallest residuals, smallest first (total order, ties by index).
std::vector<std::size_t> trimmed_indices(std::span<const double> residuals, std::size_t keep);

// |s·R·p + t − q| per correspondence.
std::vector<double> residuals(const Correspondences& c, const Se3Transform& transform);

// The point path: correspondences through shared features (sorted by source point, so that the RANSAC
// draws the same samples on every run), a similarity that sets the inlier distance, a RANSAC (200
// iterations, samples of 3, seed 42) and a trimmed refit of its inliers.
std::expected<AlignmentReport, std::string> fit_by_points(const reconstruction::ZuvoReconstruction& source,
                                                          const reconstruction::ZuvoReconstruction& target,
                                                          bool estimate_scale);

// Refuses with one sentence, tested in the order of the steps: no shared name, then on the camera path
// fewer than 3 shared images, on the point path a side without feature indexes (source first), no
// usable or fewer than 10 correspondences and fewer than 10 RANSAC inliers; and whatever a fit refuses.
std::expected<AlignmentReport, std::string> align_reconstructions(
    const reconstruction::ZuvoReconstruction& source, const reconstruction::ZuvoReconstruction& target,
    AlignSource evidence, bool estimate_scale);

}  // namespace orvane_core::analysis::alignment::reconstructions
