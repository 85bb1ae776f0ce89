#pragma once

#include <emmintrin.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane_core_base/numeric/splitmix64.hpp"

// The locally optimised RANSAC frame shared by the adaptive estimators: seeded minimal samples, a
// strict improvement rule (ties keep the earlier model), a refit of each new best model on its own
// inliers, and the adaptive stop at the requested confidence.
namespace orvane_core::geometry::ransac {

struct LoRansacSettings {
  std::size_t sample_size = 0;
  std::size_t refit_minimum = 0;
  double confidence = 0.999;
  std::uint64_t seed = 0;
  std::uint32_t max_iterations = 0;
  bool local_optimization = true;
};

template <class Model>
struct LoRansacBest {
  Model model;
  std::vector<std::uint8_t> mask;  // one byte per correspondence
  std::size_t count = 0;
  std::uint32_t iterations = 0;
};

// ⌈l / ln(1 − p)⌉ for 0 < p < 1, a negative or NaN quotient giving 0, saturating at the u64 maximum.
inline std::uint64_t required_iterations(double log_miss, double p, std::uint64_t iterations,
                                         std::uint32_t max_iterations) {
  if (p >= 1.0) return iterations;
  if (!(p > 0.0)) return max_iterations;
  const double q = std::ceil(log_miss / std::log(1.0 - p));
  if (!(q >= 0.0)) return 0;
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

// Draws `k` distinct indexes below `n` in drawing order; a repeated draw is discarded.
inline void draw_sample(std::uint64_t& state, std::size_t n, std::size_t k, std::vector<std::size_t>& sample) {
  sample.clear();
  while (sample.size() < k) {
    const auto idx = static_cast<std::size_t>(orvane_core_base::numeric::splitmix64_next(state) % n);
    bool seen = false;
    for (std::size_t s : sample) seen = seen || s == idx;
    if (!seen) sample.push_back(idx);
  }
}

// A scorer may take as a third argument the count it has to beat: it may then stop as soon as it cannot
// beat it and return any count not above it, leaving the flags unspecified; otherwise it returns the exact
// count and flags. The loop only ever uses a count that beats the bar, so the answer is the same.
template <class Model, class Score>
std::size_t score_against(Score& score, const Model& model, std::span<std::uint8_t> flags, std::size_t bar) {
  if constexpr (std::is_invocable_v<Score&, const Model&, std::span<std::uint8_t>, std::size_t>) {
    return score(model, flags, bar);
  } else {
    return score(model, flags);
  }
}

// For each pattern of eight flags, the positions of its set flags first (the rest unused) and their
// number (a table: the baseline instruction set has no population count).
struct FlagPattern {
  std::array<std::size_t, 8> positions{};
  std::size_t count = 0;
};
inline constexpr auto kFlagPatterns = [] {
  std::array<FlagPattern, 256> t{};
  for (std::size_t m = 0; m < 256; ++m)
    for (std::size_t j = 0; j < 8; ++j)
      if (m >> j & 1) t[m].positions[t[m].count++] = j;
  return t;
}();

// The indexes of the non-zero flags in ascending order into `out` (at least flags.size() long, every
// entry may be written); returns how many. Sixteen flags are compared at a time and each group of eight
// writes its positions from a table, with no branch on the flags, which alternate unpredictably.
inline std::size_t flagged_indexes(std::span<const std::uint8_t> flags, std::size_t* out) {
  const std::size_t n = flags.size();
  std::size_t kept = 0, i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags.data() + i));
    const auto set = static_cast<unsigned>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) & 0xFFFFu;
    for (const unsigned half : {0u, 8u}) {
      const FlagPattern& p = kFlagPatterns[(set >> half) & 0xFFu];
      const std::size_t base = i + half;
      for (std::size_t j = 0; j < 8; ++j) out[kept + j] = base + p.positions[j];
      kept += p.count;
    }
  }
  for (; i < n; ++i) {
    out[kept] = i;
    kept += flags[i] != 0 ? 1 : 0;
  }
  return kept;
}

// A new best model refitted on its own inliers while that strictly raises the count (at most ten
// rounds); `flags` holds its inlier flags before and after. Returns its final count.
template <class Model, class Score, class Refit>
std::size_t refit_new_best(Model& model, std::size_t count, std::vector<std::uint8_t>& flags,
                           const LoRansacSettings& settings, Score& score, Refit& refit) {
  if (!settings.local_optimization) return count;
  const std::size_t n = flags.size();
  std::vector<std::uint8_t> saved = flags;
  std::vector<std::size_t> indexes(n);
  for (int round = 0; round < 10; ++round) {
    const std::span<const std::size_t> inliers(indexes.data(), flagged_indexes(saved, indexes.data()));
    if (inliers.size() < settings.refit_minimum) break;
    std::optional<Model> refitted = refit(model, inliers);
    if (!refitted) break;
    const std::size_t refit_count = score_against(score, *refitted, std::span<std::uint8_t>(flags), count);
    if (refit_count <= count) {
      flags = saved;
      break;
    }
    model = std::move(*refitted);
    count = refit_count;
    saved = flags;
  }
  return count;
}

// The iterations required once the best model holds `count` of n inliers, for samples of `s`.
inline std::uint64_t required_for(std::size_t count, std::size_t n, std::size_t s, double log_miss,
                                  std::uint64_t iterations, std::uint32_t max_iterations) {
  const double w = static_cast<double>(count) / static_cast<double>(n);
  double p = 1.0;
  for (std::size_t k = 0; k < s; ++k) p *= w;
  return required_iterations(log_miss, p, iterations, max_iterations);
}

// The state of one run over n correspondences: the generator, the iteration counts and the best model
// so far. `offer` applies the rules to one scored candidate of the latest hypothesis.
template <class Model>
struct LoRansacRun {
  LoRansacRun(std::size_t n, const LoRansacSettings& settings)
      : n(n), settings(settings), log_miss(std::log(1.0 - settings.confidence)), state(settings.seed),
        required(settings.max_iterations), best_mask(n, 0), scratch(n, 0) {}

  // Whether the loop goes on to another hypothesis.
  bool running() const { return iterations < settings.max_iterations && iterations < required; }

  // A candidate with `count` inliers, flagged in `scratch`: a strict improvement becomes the best,
  // refitted on its own inliers, and sets the iterations still required.
  template <class Score, class Refit>
  void offer(const Model& candidate, std::size_t count, Score& score, Refit& refit) {
    if (count <= best_count) return;
    Model model = candidate;
    best_count = refit_new_best(model, count, scratch, settings, score, refit);
    best = std::move(model);
    best_mask = scratch;
    required = required_for(best_count, n, settings.sample_size, log_miss, iterations, settings.max_iterations);
  }

  std::optional<LoRansacBest<Model>> result() {
    if (!best) return std::nullopt;
    return LoRansacBest<Model>{std::move(*best), std::move(best_mask), best_count,
                               static_cast<std::uint32_t>(iterations)};
  }

  std::size_t n;
  const LoRansacSettings& settings;
  double log_miss;
  std::uint64_t state;
  std::uint64_t iterations = 0;
  std::uint64_t required;
  std::optional<Model> best;
  std::vector<std::uint8_t> best_mask;
  std::size_t best_count = 0;
  std::vector<std::uint8_t> scratch;
};

// One run over n correspondences. `solve(sample, candidates)` appends the minimal solutions of a
// sample (indexes in drawn order); `score(model, mask)` writes one flag per correspondence and returns
// the inlier count; `refit(current, indexes)` fits a model on ascending inlier indexes. Nothing when no
// candidate ever had an inlier; the caller applies its own final step and `min_inliers`.
template <class Model, class Solve, class Score, class Refit>
std::optional<LoRansacBest<Model>> lo_ransac(std::size_t n, const LoRansacSettings& settings, Solve&& solve,
                                             Score&& score, Refit&& refit) {
  const std::size_t s = settings.sample_size;
  if (settings.max_iterations == 0 || n < s || s == 0) return std::nullopt;
  LoRansacRun<Model> run(n, settings);
  std::vector<std::size_t> sample;
  std::vector<Model> candidates;
  do {
    draw_sample(run.state, n, s, sample);
    candidates.clear();
    solve(std::span<const std::size_t>(sample), candidates);
    ++run.iterations;
    for (const Model& candidate : candidates)
      run.offer(candidate, score_against(score, candidate, std::span<std::uint8_t>(run.scratch), run.best_count),
                score, refit);
  } while (run.running());
  return run.result();
}

}  // namespace orvane_core::geometry::ransac

namespace orvane_core::geometry::ransac {

// The pairs (a[i], b[i]) at `indexes`, in that order, into `out_a` and `out_b` (cleared first).
template <class T, class Indexes>
void gather_pairs(std::span<const T> a, std::span<const T> b, const Indexes& indexes, std::vector<T>& out_a,
                  std::vector<T>& out_b) {
  out_a.clear();
  out_b.clear();
  for (std::size_t i : indexes) {
    out_a.push_back(a[i]);
    out_b.push_back(b[i]);
  }
}

}  // namespace orvane_core::geometry::ransac
