#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/geometry/ransac/lo_ransac.hpp"

// The locally optimised RANSAC of lo_ransac.hpp with its hypotheses solved and scored a block at a
// time on the pool. The samples are drawn from the seeded generator in the same order, and the block
// is then replayed in drawing order on the calling thread under the same rules (strict improvement,
// ties keep the earlier model, a refit of each new best, the adaptive stop), so that every answer is
// the one-thread loop's bit for bit: hypotheses past the stop are scored ahead and thrown away.
namespace orvane_core::geometry::batch_resection {

// Hypotheses solved and scored per block at most: one per pool thread, so that a run which stops after
// a handful scores few past its stop; one at a time off the pool, which is the serial loop itself. The
// block is bounded by the stop still required too. Neither bound shows in the answer.
inline constexpr std::size_t kRansacBlock = 32;

// `solve` and `score` are called from pool threads and must be safe to call concurrently; `refit` and
// the scoring of refits run on the calling thread.
template <class Model, class Solve, class Score, class Refit>
std::optional<ransac::LoRansacBest<Model>> blocked_lo_ransac(std::size_t n, const ransac::LoRansacSettings& settings,
                                                             Solve&& solve, Score&& score, Refit&& refit,
                                                             bool parallel) {
  const std::size_t s = settings.sample_size;
  if (settings.max_iterations == 0 || n < s || s == 0) return std::nullopt;
  ransac::LoRansacRun<Model> run(n, settings);

  // One slot per hypothesis of a block, reused from block to block.
  struct Slot {
    std::vector<std::size_t> sample;
    std::vector<Model> candidates;
    std::vector<std::size_t> counts;
    std::vector<std::uint8_t> masks;  // candidates × n
  };
  const std::size_t block = parallel ? std::clamp<std::size_t>(bundle_adjust::pool_concurrency(), 1, kRansacBlock) : 1;
  std::vector<Slot> slots(block);

  bool running = true;
  while (running) {
    // The serial loop runs while iterations < min(max, required); required never grows once set, so
    // no hypothesis past that bound would have been drawn.
    const std::uint64_t bound =
        std::min<std::uint64_t>(settings.max_iterations, std::max(run.required, run.iterations + 1));
    const std::size_t b = static_cast<std::size_t>(std::min<std::uint64_t>(block, bound - run.iterations));
    for (std::size_t j = 0; j < b; ++j) ransac::draw_sample(run.state, n, s, slots[j].sample);
    bundle_adjust::for_each_range(parallel, b, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        Slot& slot = slots[j];
        slot.candidates.clear();
        solve(std::span<const std::size_t>(slot.sample), slot.candidates);
        slot.counts.resize(slot.candidates.size());
        slot.masks.resize(slot.candidates.size() * n);
        for (std::size_t c = 0; c < slot.candidates.size(); ++c)
          slot.counts[c] = score(slot.candidates[c], std::span<std::uint8_t>(slot.masks.data() + c * n, n));
      }
    });

    for (std::size_t j = 0; j < b && running; ++j) {
      Slot& slot = slots[j];
      ++run.iterations;
      for (std::size_t c = 0; c < slot.candidates.size(); ++c) {
        if (slot.counts[c] <= run.best_count) continue;
        const auto mask = slot.masks.begin() + static_cast<std::ptrdiff_t>(c * n);
        std::copy(mask, mask + static_cast<std::ptrdiff_t>(n), run.scratch.begin());
        run.offer(slot.candidates[c], slot.counts[c], score, refit);
      }
      running = run.running();
    }
  }
  return run.result();
}

}  // namespace orvane_core::geometry::batch_resection
