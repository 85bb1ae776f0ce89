#pragma once

// Separable Lanczos-3 resampling of 8-bit RGBA pictures, for screenshots asked to fit a maximum size.

#include <cstdint>
#include <span>
#include <vector>

namespace vyo_explorer::mcp::lanczos {

// `src` holds sw × sh RGBA pixels, rows tightly packed; the result dw × dh of them. Each channel is
// filtered alone (alpha included), rounded to nearest and clamped to 0…255. Sizes must be non-zero.
std::vector<std::uint8_t> resize_rgba(std::span<const std::uint8_t> src, std::uint32_t sw, std::uint32_t sh,
                                      std::uint32_t dw, std::uint32_t dh);

}  // namespace vyo_explorer::mcp::lanczos
