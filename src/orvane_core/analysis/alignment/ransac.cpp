/*
 * Repeatedly draws a small random sample of correspondences, fits a similarity to it and counts
 * the points that agree, keeping the mask of the best hypothesis. The buffers are shared by all
 * iterations, and a single generator runs through them, so the seed fixes the whole sequence of
 * samples.
 */
#include "orvane_core/analysis/alignment/ransac.hpp"

#include <cmath>

#include "orvane_core/analysis/alignment/least_squares.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::alignment::ransac {

namespace {

// Floyd's sampler: k distinct indexes of 0..n−1, each k-set equally likely. `marks` holds n zeros on
// entry and on return.
void draw_distinct(std::size_t n, std::size_t k, orvane_core_base::numeric::ChaCha12Rng& rng,
                   std::vector<std::uint8_t>& marks, std::vector<std::size_t>& out) {
  out.clear();
  // The caller must ensure k <= n, or n − k wraps around. For n = 5, k = 2, j is 3 and then 4:
  // drawing 2 both times picks 2, then 4. The fallback j is free because earlier picks are all
  // below it.
  for (std::size_t j = n - k; j < n; ++j) {
    const auto t = static_cast<std::size_t>(rng.next_below(j + 1));
    const std::size_t pick = marks[t] ? j : t;
    marks[pick] = 1;
    out.push_back(pick);
  }
  // Clearing only the picked entries costs k steps instead of n per hypothesis.
  for (std::size_t i : out) marks[i] = 0;
}

}  // namespace

std::expected<std::vector<bool>, orvane_progress::Cancelled> ransac_alignment(
    std::span<const double> source, std::span<const double> target, std::size_t n_points, double threshold,
    std::size_t max_iterations, std::size_t min_sample_size, std::uint64_t seed,
    const orvane_progress::Progress& progress) {
  const std::size_t n = n_points;
  // Dividing the sizes avoids the overflow that 3·n could have for a huge n.
  ORVANE_CHECK(n <= source.size() / 3 && n <= target.size() / 3,
               "source and target must hold three values per point");
  std::vector<bool> best(n, false);
  std::size_t best_count = 0;
  if (max_iterations == 0) return best;
  ORVANE_CHECK(min_sample_size <= n, "min_sample_size must not exceed n_points");

  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(seed);
  std::vector<std::uint8_t> marks(n, 0);
  std::vector<std::size_t> sample;
  std::vector<double> ps, qs;
  std::vector<bool> mask(n);
  std::vector<double> res(n);
  const least_squares::AlignmentOptions minimal{1, 1.0, true};
  for (std::size_t it = 0; it < max_iterations; ++it) {
    if (auto stop = progress.check_cancel(); !stop) return std::unexpected(stop.error());
    draw_distinct(n, min_sample_size, rng, marks, sample);
    ps.clear();
    qs.clear();
    for (std::size_t i : sample)
      for (int a = 0; a < 3; ++a) {
        ps.push_back(source[3 * i + a]);
        qs.push_back(target[3 * i + a]);
      }
    const auto T = least_squares::estimate_alignment(ps, qs, sample.size(), minimal);
    if (!T) continue;
    least_squares::residuals_into(*T, source, target, res);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A NaN residual is never below the threshold.
      const bool in = res[i] < threshold;
      mask[i] = in;
      count += in;
    }
    // Strictly greater, so a tie keeps the earlier mask and a count of 0 never replaces the
    // initial one.
    if (count > best_count) {
      best_count = count;
      best = mask;
    }
  }
  return best;
}

}  // namespace orvane_core::analysis::alignment::ransac
