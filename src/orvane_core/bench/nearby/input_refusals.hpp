#pragma once

// The input refusals the nearby-track steps share, one sentence each, so that a source's refusal reaches
// the search's caller unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane_core::bench::nearby {

struct ImageOutOfRange {
  std::uint32_t image;
  std::size_t image_count;
  std::string message() const;
};

struct PixelOffPhotograph {
  double x, y;
  std::uint32_t width, height;
  std::string message() const;
};

struct WrongEntryCount {
  std::string input;  // "keypoints", "descriptors", "rays", "views", "grey", "clusters", "SIFT index"
  std::size_t entries;
  std::size_t image_count;
  std::string message() const;
};

struct KeypointDescriptorMismatch {
  std::uint32_t image;
  std::size_t keypoints, descriptors;
  std::string message() const;
};

}  // namespace orvane_core::bench::nearby
