#pragma once

// Why a track-at-pixel query gave no track.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/bench/track_at_pixel/report.hpp"

namespace orvane_core::bench::track_at_pixel {

struct TrackAtPixelError {
  struct ImageOutOfRange {
    std::uint32_t image = 0;
    std::size_t count = 0;
  };
  struct PixelOffPhotograph {
    double x = 0.0, y = 0.0;
    std::uint32_t width = 0, height = 0;
  };
  struct CountMismatch {
    std::string what;  // "views", "keypoints" or "clusters"
    std::size_t entries = 0;
    std::size_t images = 0;
  };
  struct Refused {
    std::vector<MemberRefusal> refusals;  // in the order the members ran
  };
  struct Cancelled {};
  std::variant<ImageOutOfRange, PixelOffPhotograph, CountMismatch, Refused, Cancelled> kind;

  std::string message() const;
  // "query" for the input checks, "cascade" when every member refused, "cancelled".
  std::string_view stage() const;
};

}  // namespace orvane_core::bench::track_at_pixel
