/*
 * Turns the options of one localisation call into the sizes of a patch's tiles and grids, and
 * converts errors and enum values to text and names back to enum values. derive_sizes applies the
 * lower limits first and then builds the sides with saturating arithmetic, so fits can still
 * recognise an excessive request afterwards.
 */
#include "orvane_core/patch/keypoint_localize/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orvane_core::patch::keypoint_localize {

namespace {

// f64 to i64 as a saturating cast: NaN gives 0, out-of-range values the nearest bound.
std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, the first value the cast could not represent, hence >=
  // and not >.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

bool DerivedSizes::fits() const {
  // A grid side at the u64 maximum counts as overflowed, so that comparison is strict.
  return context_side <= std::numeric_limits<std::uint32_t>::max() &&
         grid_side < std::numeric_limits<std::uint64_t>::max();
}

DerivedSizes derive_sizes(const LocalizeOptions& options) {
  DerivedSizes d;
  d.resolution = std::max<std::uint32_t>(options.resolution, 2);
  d.multiplier = std::max(static_cast<double>(options.search_resolution_multiplier), 0.001);
  // NaN fails the comparison in max and stays NaN: treat it as the floor, like every other value ≤ 0.001.
  if (std::isnan(d.multiplier)) d.multiplier = 0.001;
  // The clamp comes before the cast because converting a double outside the u32 range is
  // undefined.
  const double scaled =
      std::clamp(std::round(static_cast<double>(d.resolution) * d.multiplier), 0.0, 4294967295.0);
  d.search_resolution = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(scaled));
  // With resolution 25, multiplier 0.5 and search 3: R_s = round(12.5) = 13 and S = ceil(1.5) = 2,
  // so the sides below are 13 + 8 = 21, 13 + 4 = 17 and 5. A NaN search becomes 0 and then 1.
  d.half_width = std::max<std::int64_t>(1, saturate_i64(std::ceil(options.search * d.multiplier)));
  const auto s = static_cast<std::uint64_t>(d.half_width);
  d.context_side = sat_add(d.search_resolution, sat_mul(4, s));
  d.tail_side = sat_add(d.search_resolution, sat_mul(2, s));
  d.grid_side = sat_add(sat_mul(2, s), 1);
  return d;
}

std::array<double, 2> cell_sizes(const cloud::OrientedPatch& patch, const DerivedSizes& sizes) {
  const double rs = static_cast<double>(sizes.search_resolution);
  return {2.0 * patch.half_extent[0] / rs, 2.0 * patch.half_extent[1] / rs};
}

std::optional<std::uint64_t> LocalizeError::out_of_memory_bytes() const {
  if (const auto* oom = std::get_if<OutOfMemory>(&kind)) return oom->bytes;
  return std::nullopt;
}

std::string LocalizeError::message() const {
  if (const auto* oom = std::get_if<OutOfMemory>(&kind))
    return fmt::format("keypoint localisation could not reserve {} bytes of working memory", oom->bytes);
  return Cancelled{}.message();
}

// Matching is exact and case-sensitive; an unknown name gives none, leaving the caller to report
// it.
std::optional<SearchStrategy> search_strategy_from_name(std::string_view name) {
  if (name == "plus_descent") return SearchStrategy::PlusDescent;
  if (name == "exhaustive") return SearchStrategy::Exhaustive;
  return std::nullopt;
}

std::optional<BasisPick> basis_pick_from_name(std::string_view name) {
  if (name == "top_score") return BasisPick::TopScore;
  if (name == "strided") return BasisPick::Strided;
  return std::nullopt;
}

std::string_view name_of(SearchStrategy strategy) {
  return strategy == SearchStrategy::Exhaustive ? "exhaustive" : "plus_descent";
}

std::string_view name_of(BasisPick pick) { return pick == BasisPick::Strided ? "strided" : "top_score"; }

}  // namespace orvane_core::patch::keypoint_localize
