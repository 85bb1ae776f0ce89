/*
 * Finds, for each tile, the rows whose patches agree in appearance, and measures how much their
 * brightness spreads. Patches are first cropped, weighted and gamma-mapped into scoring rows. Each
 * tile then tries small subsets of its rows, forms a consensus patch from each subset and keeps
 * the one that most rows match. Rows stay grouped by `tile_offsets` throughout, and the steps rely
 * on ranges that `validate_params` enforces, such as an even scoring size no larger than the
 * target.
 */
#include "orvane_core/spherical/photometric_ransac.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::spherical::photometric_ransac {

namespace {

// Shortest digits that read back to the same single-precision value.
std::string float_text(float v) {
  // fmt would write nan, possibly with a sign; this gives one spelling for error texts.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

// This kind carries its whole explanation in `sentence` and leaves the numeric fields at their
// defaults.
RansacPhotometricError invalid_parameter(std::string sentence) {
  RansacPhotometricError e;
  e.kind = RansacPhotometricError::Kind::InvalidParameter;
  e.sentence = std::move(sentence);
  return e;
}

// k distinct indexes below n (k ≤ n), by Floyd's method, sorted ascending.
std::vector<std::uint32_t> sample_distinct(ChaCha12Rng& rng, std::uint32_t n, std::uint32_t k) {
  std::vector<std::uint32_t> chosen;
  chosen.reserve(k);
  // Each round may pick from 0 to j. If the draw is taken, j itself is free, since earlier rounds
  // could only reach smaller numbers. With n = 5 and k = 3, draws 1, 1, 4 give 1, then 3, then 4.
  // A k above n would wrap the start value.
  for (std::uint32_t j = n - k; j < n; ++j) {
    const auto t = static_cast<std::uint32_t>(rng.next_below(std::uint64_t{j} + 1));
    if (std::find(chosen.begin(), chosen.end(), t) == chosen.end())
      chosen.push_back(t);
    else
      chosen.push_back(j);
  }
  // One set has one spelling once sorted, which lets the caller recognise a repeated subset by
  // comparing vectors.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// The outcome of testing one consensus: a flag per row, how many passed, and the mean residual of
// those that passed, which stays infinite when none did.
struct Score {
  std::vector<std::uint8_t> inliers;
  std::int64_t count = 0;
  float mean = std::numeric_limits<float>::infinity();
};

// Every row scored against one consensus (Z·Z·C values).
Score score_rows(std::span<const float> values, std::span<const float> weights, std::size_t n, std::size_t zz,
                 std::size_t nc, std::span<const float> consensus, float threshold) {
  Score s;
  s.inliers.assign(n, 0);
  double sum = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    // A row's residual is its weighted mean absolute difference per channel. With one channel,
    // weights 1 and 0 and differences 4 and 100, it is 4 / 1 = 4.
    double num = 0.0, wsum = 0.0;
    for (std::size_t p = 0; p < zz; ++p) {
      const double w = weights[r * zz + p];
      double diff = 0.0;
      for (std::size_t c = 0; c < nc; ++c) diff += std::abs(values[(r * zz + p) * nc + c] - consensus[p * nc + c]);
      num += w * diff;
      wsum += w;
    }
    // A row without any weight has nothing to compare; the infinite residual keeps it out under
    // every finite threshold and avoids 0 / 0.
    const float residual =
        wsum > 0.0 ? static_cast<float>(num / (static_cast<double>(nc) * wsum)) : std::numeric_limits<float>::infinity();
    // Equality counts as an inlier, so a threshold of 0 still accepts exact matches. A NaN
    // residual fails the comparison.
    if (threshold >= residual) {
      s.inliers[r] = 1;
      ++s.count;
      sum += residual;
    }
  }
  if (s.count > 0) s.mean = static_cast<float>(sum / static_cast<double>(s.count));
  return s;
}

// Extends `prefix` by each possible next index and undoes the push on return, so one vector serves
// the whole recursion and results come out in lexicographic order.
void combinations_rec(std::uint32_t n, std::uint32_t k, std::uint32_t next, std::vector<std::uint32_t>& prefix,
                      std::vector<std::vector<std::uint32_t>>& out) {
  if (prefix.size() == k) {
    out.push_back(prefix);
    return;
  }
  // The largest index that still leaves enough numbers to finish the subset. For n = 4 and k = 2
  // the first index stops at 2 and the second at 3, which yields six pairs.
  const std::uint32_t last = n - (k - static_cast<std::uint32_t>(prefix.size()));
  for (std::uint32_t i = next; i <= last; ++i) {
    prefix.push_back(i);
    combinations_rec(n, k, i + 1, prefix, out);
    prefix.pop_back();
  }
}

}  // namespace

// `a`, `b`, `sides` and `sentence` are filled according to `kind`; each case reads only those its
// kind sets.
std::string RansacPhotometricError::message() const {
  switch (kind) {
    case Kind::NoMatchingLevel:
      return fmt::format("no pyramid level has patch side equal to {}; available level sides: [{}]", a,
                         fmt::join(sides, ", "));
    case Kind::InvalidScoringPatchSize:
      return fmt::format(
          "scoring_patch_size {} invalid for target_patch_size {}: must be even, 2 <= scoring <= target, and "
          "(target - scoring) even",
          a, b);
    case Kind::InvalidSubsetSize:
      return fmt::format("subset_size {} must be at least 2", a);
    case Kind::InvalidParameter:
      return "invalid parameter: " + sentence;
  }
  return {};
}

// Checks run in a fixed order and the first failure is the one reported, so parameters with
// several faults show them one at a time.
std::expected<void, RansacPhotometricError> validate_params(const RansacPhotometricParams& p) {
  using K = RansacPhotometricError::Kind;
  if (p.subset_size < 2) {
    RansacPhotometricError e;
    e.kind = K::InvalidSubsetSize;
    e.a = p.subset_size;
    return std::unexpected(e);
  }
  // Being a power of two of at least 2 also makes the target even, which the next check builds on.
  if (p.target_patch_size < 2 || !std::has_single_bit(p.target_patch_size))
    return std::unexpected(
        invalid_parameter(fmt::format("target_patch_size {} must be a power of two >= 2", p.target_patch_size)));
  // An even scoring size inside an even target leaves an even difference, so the crop margin is
  // the same on both sides and needs no test of its own.
  if (p.scoring_patch_size < 2 || p.scoring_patch_size > p.target_patch_size || p.scoring_patch_size % 2 != 0) {
    RansacPhotometricError e;
    e.kind = K::InvalidScoringPatchSize;
    e.a = p.scoring_patch_size;
    e.b = p.target_patch_size;
    return std::unexpected(e);
  }
  if (p.min_inliers == 0) return std::unexpected(invalid_parameter("min_inliers must be >= 1"));
  if (!std::isfinite(p.gamma) || !(p.gamma > 0.0f))
    return std::unexpected(invalid_parameter("gamma must be a positive finite number; got " + float_text(p.gamma)));
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too. Infinity passes.
  if (!(p.inlier_threshold >= 0.0f))
    return std::unexpected(invalid_parameter("inlier_threshold must be >= 0; got " + float_text(p.inlier_threshold)));
  if (p.max_subsets_per_tile > kMaxSubsetsPerTileLimit)
    return std::unexpected(invalid_parameter(fmt::format("max_subsets_per_tile {} must be at most {}",
                                                         p.max_subsets_per_tile, kMaxSubsetsPerTileLimit)));
  return {};
}

// Cuts the central z × z window out of each row's patch and gives it weights and a brightness.
// `side` must be at least the scoring size, or the margin wraps around.
ScoringRows build_scoring_rows(std::span<const float> patches, std::span<const std::uint8_t> valid, std::size_t rows,
                               std::uint32_t side, std::uint32_t channels, const RansacPhotometricParams& params) {
  ScoringRows out;
  // `o` is the margin around the window: side 16 with scoring size 8 gives 4, so pixels 4 to 11
  // are used in both directions.
  const std::size_t z = params.scoring_patch_size, nc = channels, s = side, o = (s - z) / 2;
  out.z = params.scoring_patch_size;
  out.c = channels;
  out.values.resize(rows * z * z * nc);
  out.weights.resize(rows * z * z);
  out.luminance.resize(rows);
  // A gamma of practically 1 skips the power function, which leaves the values exactly as stored.
  const bool identity = std::abs(params.gamma - 1.0f) < 1e-6f;
  const float saturated = static_cast<float>(params.saturation_threshold);
  for (std::size_t r = 0; r < rows; ++r) {
    double num = 0.0, wsum = 0.0;
    for (std::size_t y = 0; y < z; ++y)
      for (std::size_t x = 0; x < z; ++x) {
        const std::size_t src = (r * s + o + y) * s + o + x;
        const std::size_t dst = (r * z + y) * z + x;
        float m = 0.0f;
        // The brightest channel decides for the whole pixel, because one clipped channel already
        // distorts its colour. The test uses the stored value, before gamma.
        for (std::size_t c = 0; c < nc; ++c) m = std::max(m, patches[src * nc + c]);
        const float w = m >= saturated ? 0.0f : static_cast<float>(valid[src]);
        out.weights[dst] = w;
        wsum += w;
        for (std::size_t c = 0; c < nc; ++c) {
          const float v = patches[src * nc + c];
          // The curve works on a 0 to 255 scale and keeps both ends fixed; with gamma 2, 127.5
          // becomes 255 · 0.25 = 63.75.
          const float mapped = identity ? v : 255.0f * std::pow(v / 255.0f, params.gamma);
          out.values[dst * nc + c] = mapped;
          num += static_cast<double>(w) * mapped;
        }
      }
    // With flags of 0 and 1 the floor of 1 matters only when no pixel has weight; the brightness
    // is then 0 and not NaN.
    out.luminance[r] = static_cast<float>(num / std::max(static_cast<double>(nc) * wsum, 1.0));
  }
  return out;
}

std::vector<std::vector<std::uint32_t>> enumerate_combinations(std::uint32_t n, std::uint32_t k) {
  std::vector<std::vector<std::uint32_t>> out;
  // Must come before the recursion, whose unsigned n − k would wrap for k above n.
  if (k > n) return out;
  std::vector<std::uint32_t> prefix;
  prefix.reserve(k);
  combinations_rec(n, k, 0, prefix, out);
  return out;
}

std::uint64_t binomial_saturated(std::uint64_t n, std::uint64_t k) {
  if (k > n) return 0;
  // Choosing k or leaving out k gives the same count, so the shorter product is used: 6 over 4
  // runs as 6 over 2.
  const std::uint64_t j = std::min(k, n - k);
  // `r` is at most 2^64 − 1 when a step begins, so its product with another 64-bit number still
  // fits in 128 bits.
  constexpr unsigned __int128 kMax = std::numeric_limits<std::uint64_t>::max();
  unsigned __int128 r = 1;
  for (std::uint64_t i = 0; i < j; ++i) {
    // binom(n, i) grows with i up to n/2, so once past 2^64 − 1 it stays there.
    r = r * (n - i) / (i + 1);
    if (r > kMax) return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(r);
}

// Returns one flag per row of the tile. The generator is used only on the sampling path, so small
// tiles and full enumeration give results that do not depend on the seed.
std::vector<std::uint8_t> ransac_cluster_for_tile(std::span<const float> values, std::span<const float> weights,
                                                  std::size_t n, float inlier_threshold, std::uint32_t z,
                                                  std::uint32_t c, std::uint32_t subset_size,
                                                  std::uint32_t max_subsets_per_tile, ChaCha12Rng& rng) {
  if (n == 0) return {};
  const std::size_t zz = static_cast<std::size_t>(z) * z, nc = c, per_row = zz * nc;
  // No proper subset can be formed, so the consensus is the plain median over all rows. The
  // weights play no part in that median but still count in the scoring.
  if (subset_size >= n) {
    std::vector<float> consensus(per_row);
    std::vector<double> column(n);
    for (std::size_t i = 0; i < per_row; ++i) {
      // Refilled for each value because the median works in place and may reorder the column.
      for (std::size_t r = 0; r < n; ++r) column[r] = values[r * per_row + i];
      consensus[i] = static_cast<float>(orvane_core_base::numeric::median_in_place(column));
    }
    return score_rows(values, weights, n, zz, nc, consensus, inlier_threshold).inliers;
  }

  const auto rows = static_cast<std::uint32_t>(n);
  std::vector<std::vector<std::uint32_t>> candidates;
  // If the budget covers all subsets, trying each once is exact: 6 rows in threes are just 20
  // candidates.
  if (max_subsets_per_tile >= binomial_saturated(n, subset_size)) {
    candidates = enumerate_combinations(rows, subset_size);
  } else if (max_subsets_per_tile > 0) {
    // Repeated draws are thrown away, so the number of attempts needs its own cap to guarantee an
    // end. A budget of 10 allows 80 draws and a budget of 3 allows 64, and fewer candidates than
    // the budget may result.
    const std::uint64_t draws = std::max<std::uint64_t>(64, 8ull * max_subsets_per_tile);
    std::set<std::vector<std::uint32_t>> seen;
    for (std::uint64_t d = 0; d < draws && candidates.size() < max_subsets_per_tile; ++d) {
      std::vector<std::uint32_t> subset = sample_distinct(rng, rows, subset_size);
      if (seen.insert(subset).second) candidates.push_back(std::move(subset));
    }
  }

  Score best;
  // Starting below zero lets the first candidate win even with no inliers, and marks afterwards
  // whether there was any candidate at all.
  std::int64_t best_count = -1;
  std::vector<float> consensus(per_row);
  for (const auto& subset : candidates) {
    for (std::size_t p = 0; p < zz; ++p) {
      double wsum = 0.0;
      for (std::uint32_t r : subset) wsum += weights[r * zz + p];
      // The floor prevents 0 / 0 where no row of the subset has weight at this pixel; the
      // consensus there becomes 0.
      const double denom = std::max(wsum, 0.001);
      for (std::size_t ch = 0; ch < nc; ++ch) {
        double num = 0.0;
        for (std::uint32_t r : subset)
          num += static_cast<double>(weights[r * zz + p]) * values[(r * zz + p) * nc + ch];
        consensus[p * nc + ch] = static_cast<float>(num / denom);
      }
    }
    Score s = score_rows(values, weights, n, zz, nc, consensus, inlier_threshold);
    // More inliers win, and equal counts go to the smaller mean residual. A full tie keeps the
    // earlier candidate, so candidate order is part of the result.
    if (s.count > best_count || (s.count == best_count && s.mean < best.mean)) {
      best_count = s.count;
      best = std::move(s);
    }
  }
  // Reached when the subset budget is 0 and the tile has more rows than a subset: no row is
  // accepted.
  if (best_count < 0) return std::vector<std::uint8_t>(n, 0);
  return best.inliers;
}

std::vector<std::vector<std::uint8_t>> run_per_tile_ransac(std::span<const std::uint32_t> tile_offsets,
                                                           const ScoringRows& rows, const RansacPhotometricParams& params,
                                                           std::size_t n_tiles) {
  std::vector<std::vector<std::uint8_t>> out(n_tiles);
  const std::size_t zz = static_cast<std::size_t>(rows.z) * rows.z, per_row = zz * rows.c;
  // Tiles share only inputs that are read; each writes its own entry of `out`, so no lock is
  // needed.
  tbb::parallel_for(std::size_t{0}, n_tiles, [&](std::size_t t) {
    const std::size_t begin = tile_offsets[t], n = tile_offsets[t + 1] - begin;
    // The result still gets one zero per row, so its length matches the tile's row count here as
    // well.
    if (n < params.min_inliers) {
      out[t].assign(n, 0);
      return;
    }
    // A generator per tile makes the draws independent of thread order, and the offset lets a
    // batch that starts at a later tile reuse the seeds of a full run. Rotating the seed keeps it
    // apart from small tile indexes: with a plain XOR, seed 1 at tile 1 would equal seed 0 at tile
    // 0.
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64((t + params.tile_index_offset) ^ std::rotl(params.seed, 32));
    out[t] = ransac_cluster_for_tile(std::span<const float>(rows.values).subspan(begin * per_row, n * per_row),
                                     std::span<const float>(rows.weights).subspan(begin * zz, n * zz), n,
                                     params.inlier_threshold, rows.z, rows.c, params.subset_size,
                                     params.max_subsets_per_tile, rng);
  });
  return out;
}

// Median absolute deviation, without a scale factor. For 1, 2, 4, 10 the median is 3, the
// deviations are 2, 1, 1, 7 and the result is 1.5. The input must not be empty; it is taken by
// value because it is sorted and overwritten.
float mad(std::vector<float> values) {
  auto median = [](std::vector<float>& v) {
    std::sort(v.begin(), v.end());
    const std::size_t k = v.size();
    return k % 2 == 1 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) * 0.5f;
  };
  const float m = median(values);
  for (float& v : values) v = std::abs(v - m);
  return median(values);
}

// `mask` is one flat list indexed by row across all tiles, like `luminance`, not a list per tile.
// Tiles with too few selected rows keep NaN, which differs from the 0 that a single row or equal
// brightnesses give.
std::vector<float> compute_tile_lum_mad(std::span<const float> luminance, std::span<const std::uint32_t> tile_offsets,
                                        std::span<const std::uint8_t> mask, std::size_t n_tiles,
                                        std::uint32_t min_count) {
  std::vector<float> out(n_tiles, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> selected;
  for (std::size_t t = 0; t < n_tiles; ++t) {
    selected.clear();
    for (std::size_t r = tile_offsets[t]; r < tile_offsets[t + 1]; ++r)
      if (mask[r]) selected.push_back(luminance[r]);
    // The separate test for empty matters when `min_count` is 0, since the median needs at least
    // one value.
    if (selected.empty() || selected.size() < min_count) continue;
    out[t] = mad(selected);
  }
  return out;
}

}  // namespace orvane_core::spherical::photometric_ransac
