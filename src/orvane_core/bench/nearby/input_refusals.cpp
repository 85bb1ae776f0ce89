/*
 * Formats each shared refusal into one sentence from the values its struct carries, with nothing
 * looked up or checked here.
 */
#include "orvane_core/bench/nearby/input_refusals.hpp"

#include <fmt/format.h>

namespace orvane_core::bench::nearby {

std::string ImageOutOfRange::message() const {
  return fmt::format("image {} is not one of the reconstruction's {} images", image, image_count);
}

// One decimal is kept, so on a 640-wide photograph x = 639.96 is printed as 640.0.
std::string PixelOffPhotograph::message() const {
  return fmt::format("the pixel ({:.1f}, {:.1f}) is not on the {}x{} photograph", x, y, width, height);
}

std::string WrongEntryCount::message() const {
  return fmt::format("{} has {} entries, but the reconstruction has {} images", input, entries, image_count);
}

std::string KeypointDescriptorMismatch::message() const {
  return fmt::format("image {} has {} keypoints but {} descriptors", image, keypoints, descriptors);
}

}  // namespace orvane_core::bench::nearby
