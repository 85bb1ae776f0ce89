// Reach, the thinning sweep order, and redundancy thinning.
#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/features/cluster_match/covisibility/cluster_covisibility.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::cluster_match::covisibility {
namespace {

// Ordering the operands keeps the unsigned subtraction from wrapping: sizes 3 and 5 give 2.
std::size_t size_gap(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Fraction of all images that are in the subset or share at least min_shared with one of its
// members. The flags count an image once, so duplicate subset entries change nothing.
double ClusterCovisibility::reach(std::span<const std::uint32_t> images, std::uint32_t min_shared) const {
  const std::size_t n = num_images;
  for (const std::uint32_t s : images) ORVANE_CHECK(s < n, "subset image index out of range");
  // Runs after the range check, so a non-empty subset over zero images is a contract break rather
  // than 0. It also keeps the final division away from n = 0.
  if (images.empty() || n == 0) return 0.0;
  std::vector<bool> reached(n, false);
  for (const std::uint32_t s : images) reached[s] = true;
  std::size_t count = 0;
  for (std::size_t h = 0; h < n; ++h) {
    if (!reached[h]) {
      for (const std::uint32_t s : images) {
        if (counts[h * n + s] >= min_shared) {
          reached[h] = true;
          break;
        }
      }
    }
    if (reached[h]) ++count;
  }
  return static_cast<double>(count) / static_cast<double>(n);
}

std::vector<std::uint32_t> ClusterCovisibility::sweep_order() const {
  const std::size_t n = num_images;
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (!displacement) return order;
  // Isolation is the smallest sampled mean to any image. An image without samples stays at
  // infinity and so sorts to the front.
  std::vector<double> isolation(n, std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (displacement->sample_counts[i * n + j] == 0) continue;
      // A NaN mean never replaces a number.
      const double v = displacement->mean_magnitude[i * n + j];
      if (v < isolation[i]) isolation[i] = v;
    }
    ORVANE_CHECK(!std::isnan(isolation[i]), "isolation values are never NaN");
  }
  // Most isolated first; stability leaves equal values in ascending index order, which keeps the
  // sweep deterministic.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return isolation[a] > isolation[b]; });
  return order;
}

// Greedy sweep: the first image is kept unconditionally, and a later one only if its largest count
// with those already kept lies in [tau/8, tau). With tau = 16, a largest count of 2 to 15 is kept,
// 1 is too weakly linked and 16 is redundant. The result depends on the order, though it is
// returned sorted by index.
std::vector<std::uint32_t> ClusterCovisibility::thin_in_order(std::span<const std::uint32_t> order,
                                                              double tau) const {
  const std::size_t n = num_images;
  for (const std::uint32_t e : order) ORVANE_CHECK(e < n, "sweep order image index out of range");
  std::vector<std::uint32_t> kept;
  if (order.empty()) return kept;
  kept.push_back(order[0]);
  const double low = tau * 0.125;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::uint32_t e = order[k];
    std::uint32_t g = 0;
    for (const std::uint32_t kk : kept) g = std::max(g, counts[static_cast<std::size_t>(e) * n + kk]);
    const auto gd = static_cast<double>(g);
    if (low <= gd && gd < tau) kept.push_back(e);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Bisects tau between 1 and the median row peak, rerunning the same sweep each time. A larger tau
// raises both bounds of the band, so the kept size need not grow steadily; the closest size seen
// is therefore remembered instead of trusting the last step.
std::vector<std::uint32_t> ClusterCovisibility::thin_to(std::size_t target) const {
  const std::size_t n = num_images;
  if (n == 0) return {};
  std::vector<std::uint32_t> peaks(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = std::span<const std::uint32_t>(counts).subspan(i * n, n);
    ORVANE_CHECK(!r.empty(), "rows are non-empty");
    peaks[i] = *std::max_element(r.begin(), r.end());
  }
  std::sort(peaks.begin(), peaks.end());
  // Converting to double before adding keeps the sum of the two middle peaks from wrapping in 32
  // bits.
  const double median =
      n % 2 == 1 ? static_cast<double>(peaks[n / 2])
                 : (static_cast<double>(peaks[n / 2 - 1]) + static_cast<double>(peaks[n / 2])) / 2.0;
  const std::vector<std::uint32_t> order = sweep_order();
  double lo = 1.0, hi = median;
  std::optional<std::vector<std::uint32_t>> best;
  for (int step = 0; step < 25; ++step) {
    const double tau = (lo + hi) * 0.5;
    std::vector<std::uint32_t> s = thin_in_order(order, tau);
    // Must be read before s may be moved into best. The strict comparison below keeps the earliest
    // of equally close candidates.
    const bool below = s.size() < target;
    if (!best || size_gap(s.size(), target) < size_gap(best->size(), target)) best = std::move(s);
    if (below)
      lo = tau;
    else
      hi = tau;
  }
  ORVANE_CHECK(best.has_value(), "25 iterations always produce a candidate");
  return std::move(*best);
}

}  // namespace orvane_core::features::cluster_match::covisibility
