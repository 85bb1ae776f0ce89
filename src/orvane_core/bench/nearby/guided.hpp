#pragma once

// The guided source: the SIFT keypoints around a pixel matched against every other image's keypoints
// whose rays pass close to theirs, decided by descriptors and met by triangulation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"

namespace orvane_core::features::kdforest {
struct ImageKeypoints;
}

namespace orvane_core::bench::nearby {

using features::kdforest::ImageKeypoints;

inline constexpr std::size_t kDescriptorBytes = 128;

struct GuidedOptions {
  double radius_px = 24.0;        // queried keypoints lie within this of the pixel
  std::size_t max_keypoints = 8;  // at most this many queried keypoints, nearest first
  double skip_px = -1.0;          // queried keypoints lie farther than this from the pixel
  double epipolar_px = 2.0;       // largest gap between two keypoint rays, in pixels of either image
  std::size_t min_views = 2;      // fewest sightings a candidate needs
  double max_reproj_px = 2.0;     // bar on every sighting's residual
  float ratio = 0.8f;             // largest best / second-best descriptor distance
  float max_distance = 250.0f;    // descriptor distance of a firm match
  float loose_distance = 400.0f;  // descriptor distance of a loose match
};

// One image's SIFT descriptors, 128 bytes per keypoint row.
class ImageDescriptors {
 public:
  ImageDescriptors() = default;
  // A length that is not a multiple of 128 is a contract break ("descriptors come in rows of 128").
  explicit ImageDescriptors(std::vector<std::uint8_t> bytes);

  std::size_t rows() const { return bytes_.size() / kDescriptorBytes; }
  std::size_t byte_count() const { return bytes_.size(); }
  std::span<const std::uint8_t> row(std::size_t i) const {
    return std::span<const std::uint8_t>(bytes_).subspan(i * kDescriptorBytes, kDescriptorBytes);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The camera-frame rays of each image's keypoints, built once per image on first use from its
// intrinsics alone (no pose), so a slot serves any pose of its image. A slot remembers the intrinsics and
// keypoint count it was built from; an asker with others gets that image's rays computed for itself, the
// slot left as it is. Shared between threads: concurrent askers of one slot wait for its one build.
class KeypointRays {
 public:
  explicit KeypointRays(std::size_t count);
  KeypointRays(const KeypointRays&) = delete;
  KeypointRays& operator=(const KeypointRays&) = delete;

  // images[index]'s keypoint rays, unit, one per keypoint row; an index past images, keypoints or the
  // slots is a contract break.
  std::shared_ptr<const std::vector<Vec3>> get(std::span<const ProjectedImage> images,
                                               std::span<const ImageKeypoints> keypoints,
                                               std::size_t index) const;
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::once_flag once;
    std::shared_ptr<const std::vector<Vec3>> rays;
    std::optional<camera::intrinsics::CameraIntrinsics> camera;
  };
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
};

// The rows whose position lies within radius of the pixel and farther than skip, nearest first (equal
// distances in row order), at most max_count.
std::vector<std::uint32_t> keypoints_near(std::span<const std::array<float, 2>> positions, const Vec2& pixel,
                                          std::size_t max_count, double radius, double skip);

// √ of the integer sum of squared byte differences, rooted in single precision.
float descriptor_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// For each keypoint near the pixel in `image`: in every other image the keypoints whose rays pass within
// epipolar_px of its ray, the best by descriptor taken when it passes the ratio test (firm within
// max_distance, loose within loose_distance); the firm sightings met dropping the worst, loose ones joining
// only when the meeting with them keeps every residual within max_reproj_px. keypoints, descriptors and
// rays: one per posed image.
std::expected<std::vector<NearbyCandidate>, NearbySourceError> guided_matches(
    std::span<const ProjectedImage> images, std::span<const ImageKeypoints> keypoints,
    std::span<const ImageDescriptors> descriptors, const KeypointRays& rays, std::uint32_t image,
    const Vec2& pixel, const GuidedOptions& options);

}  // namespace orvane_core::bench::nearby
