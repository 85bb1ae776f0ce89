/*
 * Ranks the views by score and hands out a limited number of seats, either from the top or spread
 * over the ranking. select_basis orders the views and seats track views itself when they come
 * first; fill_seats gives out the remaining or all seats.
 */
#include "orvane_core/patch/keypoint_localize/basis.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_localize::basis {

void fill_seats(std::span<const std::size_t> ranked, std::size_t seats, bool strided,
                std::vector<bool>& members) {
  const std::size_t count = ranked.size();
  std::size_t left = seats;
  auto mark = [&](std::size_t i) {
    ORVANE_CHECK(ranked[i] < members.size(), "fill_seats: a candidate lies beyond the member flags");
    // A position already marked costs no seat, so the second loop can pass over the strided picks
    // again.
    if (members[ranked[i]]) return;
    members[ranked[i]] = true;
    --left;
  };
  if (strided && seats > 0) {
    // Rounded up: 8 candidates for 3 seats give (8 + 2) / 3 = 3, hence ranks 0, 3 and 6.
    const std::size_t step = std::max<std::size_t>(1, (count + seats - 1) / seats);
    for (std::size_t i = 0; i < count && left > 0; i += step) mark(i);
  }
  for (std::size_t i = 0; i < count && left > 0; ++i) mark(i);
}

std::vector<bool> select_basis(std::span<const double> scores, const std::vector<bool>& track, std::size_t k,
                               bool force_track, bool strided) {
  const std::size_t n = scores.size();
  ORVANE_CHECK(track.size() == n, "select_basis: one track flag per score");
  if (k == 0 || k >= n) return std::vector<bool>(n, true);
  std::vector<std::size_t> ranked(n);
  std::iota(ranked.begin(), ranked.end(), std::size_t{0});
  // A total order: numbers descending, NaN after every number, then position.
  std::sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    // Comparing NaN directly would break the strict weak ordering std::sort requires.
    const bool na = std::isnan(scores[a]), nb = std::isnan(scores[b]);
    if (na != nb) return nb;
    if (!na && scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  });
  std::vector<bool> members(n, false);
  if (!force_track) {
    fill_seats(ranked, k, strided, members);
    return members;
  }
  std::size_t marked = 0;
  std::vector<std::size_t> others;
  for (std::size_t i : ranked) {
    if (track[i]) {
      if (marked < k) {
        members[i] = true;
        ++marked;
      }
    } else {
      others.push_back(i);
    }
  }
  // The others are still in rank order, and marked < k keeps the subtraction from wrapping.
  if (marked < k) fill_seats(others, k - marked, strided, members);
  return members;
}

}  // namespace orvane_core::patch::keypoint_localize::basis
