#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane_core/features/sift/scale_space.hpp"

namespace orvane_core::features::sift {

// The stripe height of the detector: ORVANE_SIFT_STRIPE_ROWS read once ("+"? digits, 1 … 65536 after
// capping; anything else or 0 gives 32).
std::size_t STRIPE_ROWS();
// The stripe height for one value of the variable (absent: unset).
std::size_t stripe_rows_from(std::optional<std::string_view> value);

// The localised extrema of octave `o` (complete to L + 3 levels), stripe by stripe, top stripe first.
std::vector<LocalizedKeypoint> detect_octave(const ScaleSpace& ss, const SiftParams& params, std::size_t o);

// The keypoints from candidates in rows [a, b) of octave `o` with the candidate threshold `pre`.
std::vector<LocalizedKeypoint> detect_in_stripe(const ScaleSpace& ss, const SiftParams& params, std::size_t o,
                                                std::size_t a, std::size_t b, float pre);

namespace detail {
std::vector<LocalizedKeypoint> detect_octave_rows(const ScaleSpace& ss, const SiftParams& params, std::size_t o,
                                                  std::size_t stripe_rows);
}  // namespace detail

}  // namespace orvane_core::features::sift
