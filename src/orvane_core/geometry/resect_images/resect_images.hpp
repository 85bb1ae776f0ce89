#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_matches_format/matches_types.hpp"

// Re-estimation of the poses of named, posed images against structure from which the whole set's own
// observations are held out: each target's pose is fitted to what is left (RANSAC P3P with a trimmed
// refit, or a rotation-only fit to bearings when finite support is thin), then the points the accepted
// targets observe are re-triangulated at the new poses. No bundle adjustment runs and the source is
// never changed. A target whose estimate fails is refused in its report, not raised.
namespace orvane_core::geometry::resect_images {

struct ResectImagesOptions {
  std::size_t min_obs = 8;               // finite correspondences below which the rotation-only path runs
  double accept_gate = 0.30;             // accepted at or above this inlier fraction
  std::uint64_t seed = 0;                // each target samples from mix_seed(seed, image index)
  double max_cluster_residual_px = 1.5;  // +∞ keeps every cluster that triangulates
};

struct ResectImageReport {
  std::uint32_t image_index = 0;
  std::string image_name;
  std::string source;  // "tracks" or "tracks_and_clusters"
  bool rotation_only = false;
  std::size_t correspondences = 0;
  std::size_t track_correspondences = 0;
  std::size_t bearing_correspondences = 0;
  std::size_t cluster_correspondences = 0;
  std::size_t inliers = 0;
  std::size_t track_inliers = 0;
  std::size_t bearing_inliers = 0;
  std::size_t cluster_inliers = 0;
  std::size_t clusters_considered = 0;
  std::size_t clusters_skipped = 0;
  std::size_t clusters_untracked = 0;
  std::size_t clusters_failed = 0;
  std::size_t clusters_inconsistent = 0;
  double inlier_fraction = 0.0;
  bool accepted = false;
  std::optional<std::string> refusal;
  double rotation_deg = 0.0;
  double translation = 0.0;
  std::optional<double> translation_scene;
  std::optional<double> scene_scale;
  std::size_t held_out_points = 0;
  std::size_t retriangulated = 0;
  std::size_t removed_points = 0;
};

struct ResectTotals {
  std::size_t targets = 0;
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::size_t correspondences = 0;
  std::size_t track_correspondences = 0;
  std::size_t bearing_correspondences = 0;
  std::size_t cluster_correspondences = 0;
  std::size_t inliers = 0;
  std::size_t track_inliers = 0;
  std::size_t bearing_inliers = 0;
  std::size_t cluster_inliers = 0;
  std::size_t clusters_untracked = 0;
  std::size_t clusters_inconsistent = 0;
  double inlier_fraction = 0.0;
  std::size_t held_out_points = 0;
  std::size_t retriangulated = 0;
  std::size_t removed_points = 0;
  std::optional<double> scene_scale;
};

struct ResectedImages {
  orvane_core::reconstruction::ZuvoReconstruction reconstruction;
  std::vector<ResectImageReport> reports;  // one per target, in target order
  ResectTotals totals;
  std::vector<std::uint32_t> removed;  // the source's points dropped from the result, ascending
};

// One re-posed image: the reconstruction, its report and the source's points dropped, ascending.
struct ResectedImage {
  orvane_core::reconstruction::ZuvoReconstruction reconstruction;
  ResectImageReport report;
  std::vector<std::uint32_t> removed;
};

// The refusal of a whole call.
struct ResectImageError {
  enum class Kind { NoTargets, OutOfRange, Duplicate, NotPosed, TooFewPosed, Reconstruction, Matches, UnusableCamera };
  Kind kind = Kind::NoTargets;
  std::uint64_t index = 0;  // OutOfRange, Duplicate, NotPosed
  std::uint64_t count = 0;  // OutOfRange: image count; TooFewPosed: non-target posed images
  std::optional<orvane_core::reconstruction::ReconstructionError> reconstruction;  // Reconstruction
  std::string sentence;  // Matches; UnusableCamera: the camera rule's sentence

  std::string message() const;
};

struct ResectInPlaceError {
  enum class Kind { Resect, Refused };
  Kind kind = Kind::Resect;
  ResectImageError resect;  // Resect
  std::string refusal;      // Refused

  std::string message() const;
};

// The derived reconstruction, per-target reports and totals. `cluster_patches` (a cluster-patches
// `.matches` file already read) adds cluster correspondences. Same inputs and seed, same bits, whatever
// the thread count.
std::expected<ResectedImages, ResectImageError> resect_images(
    const orvane_core::reconstruction::ZuvoReconstruction& source, std::span<const std::uint32_t> targets,
    const orvane_matches_format::MatchesData* cluster_patches, const ResectImagesOptions& options);

// resect_images of one image; a refused estimate is an error, so that no reconstruction that moved
// points but kept the pose is ever handed out.
std::expected<ResectedImage, ResectInPlaceError> resect_image_in_place(const orvane_core::reconstruction::ZuvoReconstruction& source, std::uint32_t image,
                      const orvane_matches_format::MatchesData* cluster_patches,
                      const ResectImagesOptions& options);

// Records the operation in the derived reconstruction's metadata: "explorer_resect", the "resect_image"
// tool option and the point and observation counts.
void write_provenance(orvane_core::reconstruction::ZuvoReconstruction& derived,
                      std::span<const ResectImageReport> reports, const ResectTotals& totals);

}  // namespace orvane_core::geometry::resect_images
