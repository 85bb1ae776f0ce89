/*
 * Builds the text that names a search's tracks. A group label comes from the caller or from the
 * image stem and pixel, and nearby_track_label appends the rank, optional letters and optional
 * point number to it. The functions share no state and work from their arguments alone.
 */
#include "orvane_core/bench/nearby/labels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "orvane_archive_io/utf8.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {

std::string image_stem(const reconstruction::EditedReconstruction& edited, std::uint32_t image) {
  const auto& images = edited.base().image_table.images;
  ORVANE_CHECK(image < images.size(), "an image index is below the image count");
  const std::string& name = images[image].name;
  const std::string stem = std::filesystem::path(name).stem().string();
  // A name such as "a/" has no stem; falling back to the full name keeps the label from starting
  // empty.
  return orvane_archive_io::lossy_utf8(stem.empty() ? name : stem);
}

std::string group_label(const std::optional<std::string>& label, const reconstruction::EditedReconstruction& edited,
                        std::uint32_t image, const Vec2& pixel) {
  if (label) return *label;
  ClusterSeed seed;
  seed.image = image;
  seed.stem = image_stem(edited, image);
  seed.pixel = {pixel[0], pixel[1]};
  return seed.label_or_minted();
}

std::string track_letters(std::size_t j) {
  std::string out;
  // Each turn takes the lowest letter: j = 27 starts at n = 28 and gives b, then n = 1 gives a,
  // and the reversal makes ab.
  for (std::size_t n = j + 1; n > 0; n = (n - 1) / 26) out.push_back(static_cast<char>('a' + (n - 1) % 26));
  std::reverse(out.begin(), out.end());
  return out;
}

std::string nearby_track_label(std::string_view group, std::size_t rank, std::optional<std::size_t> letter,
                               std::optional<std::uint32_t> point) {
  const std::string letters = letter ? track_letters(*letter) : std::string();
  if (point) return fmt::format("{} {}{} pt {}", group, rank, letters, *point);
  return fmt::format("{} {}{}", group, rank, letters);
}

}  // namespace orvane_core::bench::nearby
