/*
 * Turns interleaved float pixels into planar colour values and per-sample alpha flags. Both
 * conversions first run the same shape check, passing their own name for its message, and then
 * index the input without further bounds checks. Both return newly allocated storage, so nothing
 * in the result refers to the caller's values.
 */
#include "orvane_core/patch/self_similarity/patch_tile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::self_similarity {

namespace {

// The interleaved value count W·H·C, after the two shape checks under the caller's name.
std::size_t checked_count(const char* who, std::span<const float> values, std::size_t w, std::size_t h,
                          std::size_t c) {
  if (c == 0) ::orvane::contract_violation(fmt::format("{}: no channels", who).c_str());
  std::size_t wh = 0, expected = 0;
  // Tested before the size comparison because a wrapped product could match a short list: with a
  // 64-bit size, 2^40 × 2^40 wraps to 0 and would accept empty input.
  if (!orvane_core_base::numeric::mul_fits(w, h, wh) || !orvane_core_base::numeric::mul_fits(wh, c, expected))
    ::orvane::contract_violation(
        fmt::format("{}: a {}×{}×{} patch has more values than a size can count", who, w, h, c).c_str());
  if (values.size() != expected)
    ::orvane::contract_violation(
        fmt::format("{}: a {}×{}×{} patch has {} values, not {} (left: {}, right: {})", who, w, h, c,
                    expected, values.size(), values.size(), expected)
            .c_str());
  return expected;
}

}  // namespace

PatchTile::Planes PatchTile::planes_from_interleaved(std::span<const float> values, std::size_t width,
                                                     std::size_t height, std::size_t channels) {
  checked_count("planes_from_interleaved", values, width, height, channels);
  const std::size_t samples = width * height;
  Planes out;
  out.channels = std::min<std::size_t>(channels, 3);
  out.values.assign(out.channels * samples, 0.0f);
  // For two samples of four channels, n = 1 and p = 2 copies values[6] to out.values[5].
  for (std::size_t n = 0; n < samples; ++n)
    for (std::size_t p = 0; p < out.channels; ++p) out.values[p * samples + n] = values[n * channels + p];
  return out;
}

std::optional<DataFlags> PatchTile::data_from_interleaved(std::span<const float> values, std::size_t width,
                                                          std::size_t height, std::size_t channels) {
  checked_count("data_from_interleaved", values, width, height, channels);
  if (channels < 4) return std::nullopt;
  const std::size_t samples = width * height;
  DataFlags flags(samples);
  // A NaN alpha fails the comparison and gives 0.
  for (std::size_t n = 0; n < samples; ++n) flags[n] = values[n * channels + 3] > 0.0f ? 1 : 0;
  return flags;
}

}  // namespace orvane_core::patch::self_similarity
