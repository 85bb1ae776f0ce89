#pragma once

// Columns a reconstruction derives from its poses, cameras, points and observations.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_zuvo_format/zuvo_error.hpp"

namespace orvane_core::reconstruction {

// Projected minus observed pixel of one observation (a point at infinity projects as a direction), or
// nothing when the camera cannot image the point.
std::optional<std::array<double, 2>> observation_reprojection_residual(
    const ZuvoImage& image, const camera::intrinsics::CameraIntrinsics& cam,
    const std::array<double, 4>& position_xyzw, std::array<double, 2> observed);

// The mean error of each point from the inline keypoints (NaN for a point with no measurable
// observation), or nothing without inline keypoints.
std::optional<std::vector<float>> inline_point_reprojection_errors(const ZuvoReconstruction& r);

// The first max_feature_index + 1 keypoint positions of an image's `.sift` file.
std::expected<std::vector<std::array<float, 2>>, ReconstructionError> tracked_sift_positions(
    const ZuvoReconstruction& r, std::uint32_t image_index);

// (observation row or feature index, error) of one image; NaN where the error cannot be measured.
// SiftFiles entries come in ascending feature index. Refused before any work when the image's camera
// cannot be computed with, as recompute_point_errors, recompute_infinity_point_errors and
// reprojection_noise refuse such a camera of any image.
std::expected<std::vector<std::pair<std::uint32_t, float>>, ReconstructionError>
compute_observation_reprojection_errors(const ZuvoReconstruction& r, std::uint32_t image_index);

// Sets every point's error to the mean over its measurable observations (NaN when none is); nothing is
// written when a `.sift` file cannot be read.
std::expected<void, ReconstructionError> recompute_point_errors(ZuvoReconstruction& r);
// The same through any camera, for a reconstruction built from a dictionary, which takes any float as
// the files do.
std::expected<void, ReconstructionError> recompute_point_errors_of_any_camera(ZuvoReconstruction& r);

// Sets the error of every point at infinity as recompute_point_errors would and leaves the finite points
// alone; reads only the `.sift` files of images that see a point at infinity.
std::expected<void, ReconstructionError> recompute_infinity_point_errors(ZuvoReconstruction& r);

// The (M, 2) pixels of the observations: the inline keypoints when held, otherwise read from the `.sift`
// files of the masked images (a shorter mask counts as false), NaN where nothing was read.
class ObservationPixels {
 public:
  explicit ObservationPixels(const NdArray<float>* borrowed) : borrowed_(borrowed) {}
  explicit ObservationPixels(NdArray<float> owned) : owned_(std::move(owned)) {}
  const NdArray<float>& array() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }
  bool borrowed() const { return borrowed_ != nullptr; }

 private:
  const NdArray<float>* borrowed_ = nullptr;
  NdArray<float> owned_;
};
std::expected<ObservationPixels, ReconstructionError> observation_pixels(const ZuvoReconstruction& r,
                                                                         const std::vector<bool>& image_mask);

// 0.01 times the upper median distance from the observing camera centres to the finite points; without
// one, 0.01 times the diagonal of the camera centres' bounding box; 0 without images.
double min_point_depth(const ZuvoReconstruction& r);

// Replaces the depth statistics and histograms, and the normals when the reconstruction has them.
std::expected<void, orvane_zuvo_format::ZuvoError> recompute_depth_statistics(ZuvoReconstruction& r);

// The gated pixel noise of the observations of finite points; reads only the `.sift` files of the images
// that observe one.
std::expected<noise::ReprojectionNoise, ReconstructionError> reprojection_noise(
    const ZuvoReconstruction& r);
std::expected<std::optional<double>, ReconstructionError> reprojection_noise_px(const ZuvoReconstruction& r);

// Per point, the largest mean column length of its patch frame's affine shape over its observations
// (0 without a patch frame or observations), or nothing without inline keypoints.
std::optional<std::vector<float>> max_embedded_feature_size_per_point(const ZuvoReconstruction& r);

}  // namespace orvane_core::reconstruction
