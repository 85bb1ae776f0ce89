#pragma once

// The refusals of a track fit, which stage changes carry too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane_core::bench {

struct FitError {
  enum class Kind {
    ViewCount = 0,
    NoView = 1,
    TooFewIn = 2,
    NoPatchFrame = 3,
    NoTriangulation = 4,
    OverBudget = 5,
    OutOfMemory = 6,
    TooFewRays = 7,
    NoNoiseLevel = 8,
    Cancelled = 9,
  };
  Kind kind = Kind::ViewCount;
  std::size_t first = 0;   // views, image, in count, bytes needed, bytes, rays
  std::size_t second = 0;  // images, budget, sightings
  std::string reason;      // NoNoiseLevel: why no noise level weights the rays

  static FitError view_count(std::size_t views, std::size_t images) { return {Kind::ViewCount, views, images, {}}; }
  static FitError no_view(std::uint32_t image) { return {Kind::NoView, image, 0, {}}; }
  static FitError too_few_in(std::size_t count) { return {Kind::TooFewIn, count, 0, {}}; }
  static FitError no_patch_frame() { return {Kind::NoPatchFrame, 0, 0, {}}; }
  static FitError no_triangulation() { return {Kind::NoTriangulation, 0, 0, {}}; }
  static FitError over_budget(std::size_t needed, std::size_t budget) { return {Kind::OverBudget, needed, budget, {}}; }
  static FitError out_of_memory(std::size_t bytes) { return {Kind::OutOfMemory, bytes, 0, {}}; }
  static FitError too_few_rays(std::size_t rays, std::size_t sightings) {
    return {Kind::TooFewRays, rays, sightings, {}};
  }
  // "a noise level of {} px weights no ray", with the given level.
  static FitError bad_noise_level(double sigma_px);
  static FitError no_noise_level(std::string reason) { return {Kind::NoNoiseLevel, 0, 0, std::move(reason)}; }
  static FitError cancelled() { return {Kind::Cancelled, 0, 0, {}}; }

  std::string message() const;
  bool operator==(const FitError&) const = default;
};

}  // namespace orvane_core::bench
