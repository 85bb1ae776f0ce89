#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/features/sift/descriptor.hpp"
#include "orvane_core/features/sift/scale_space.hpp"

namespace orvane_core::features::sift {

// Sorted keypoints (largest first) and the scale space they were found in.
struct Detection {
  std::vector<SiftKeypoint> keypoints;
  ScaleSpace scale_space;
};

// Every keypoint of a detection and descriptors of the first K.
struct SiftFeatures {
  std::vector<SiftKeypoint> keypoints;
  std::vector<Descriptor> descriptors;
};

using Descriptors = std::vector<Descriptor>;

// Why describe_keypoints refused a keypoint.
struct DescribeKeypointsError {
  struct OutsideImage {
    std::size_t index = 0;
    float x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
  };
  struct NonPositiveSize {
    std::size_t index = 0;
    float size = 0;
  };
  std::variant<OutsideImage, NonPositiveSize> kind;
  std::string message() const;
};

// Detects keypoints coarse to fine, keeps at most max_num_features of the largest (stopping early once
// finer octaves cannot enter), orients them and sorts them by size, response, octave, level, y, x, angle.
Detection detect_keypoints(const GrayImage& image, const SiftParams& params);

// detect_keypoints, then descriptors for the first min(max_described, N) keypoints (all without a cap).
SiftFeatures extract_sift_partial(const GrayImage& image, const SiftParams& params,
                                  std::optional<std::size_t> max_described);

// Descriptors of caller-supplied keypoints, as detections of the same position, size and angle would get;
// refuses the first keypoint outside the image or without a positive finite size.
std::expected<Descriptors, DescribeKeypointsError> describe_keypoints(const GrayImage& image, const SiftParams& params,
                                                                      std::span<const QueryKeypoint> keypoints);

// A float in plain positional notation with the fewest digits that read back as the same f32.
std::string plain_f32(float v);

namespace detail {
Detection detect_keypoints_rows(const GrayImage& image, const SiftParams& params, std::size_t stripe_rows);
}  // namespace detail

}  // namespace orvane_core::features::sift
