/*
 * Builds the sparse table of image pairs and answers queries on it. Clusters are summed into one
 * accumulator per image pair, while given pair rows become accumulators of a single sample; both
 * routes sort by key and end in from_sorted_pairs, which writes the compressed rows. Pair lookups
 * go through a binary search that relies on the ascending partner order laid down there, and
 * ranking works on a copy of one row. The arrays partners, shared, mean_magnitude and mean_vector
 * are parallel, so one position addresses all four.
 */
#include "orvane_core/features/cluster_match/covisibility/displacement/displacement_neighborhood.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"
#include "orvane_core/features/cluster_match/covisibility/backbone.hpp"
#include "orvane_core/features/cluster_match/covisibility/phases.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::features::cluster_match::covisibility::displacement {

// The checks come before any indexing: the loops below use offsets, member images and positions as
// subscripts without testing them again. Pairs are collected in the order they are first met and
// sorted only at the end.
std::expected<DisplacementNeighborhood, CovisibilityError> DisplacementNeighborhood::from_clusters(
    std::span<const std::uint32_t> cluster_starts, std::span<const std::uint32_t> member_images,
    std::optional<std::span<const std::uint8_t>> member_accepted, std::size_t num_images,
    std::span<const std::array<float, 2>> positions) {
  const std::size_t m = member_images.size();
  if (!valid_offsets(cluster_starts, m)) return std::unexpected(CovisibilityError::BadClusterStarts{m});
  if (member_accepted && member_accepted->size() != m)
    return std::unexpected(CovisibilityError::AcceptedLength{m, member_accepted->size()});
  if (positions.size() != m) return std::unexpected(CovisibilityError::PositionsLength{m, positions.size()});
  if (const auto bad = first_image_out_of_range(member_images, num_images))
    return std::unexpected(CovisibilityError::ImageOutOfRange{*bad, num_images});
  // Bounds the n × n slot table below, which takes 64 MiB at 4096 images. It also keeps the number
  // of pairs, at most 4096 × 4095 / 2 = 8,386,560, within the int32 slots.
  if (num_images > MAX_DENSE_IMAGES) return std::unexpected(CovisibilityError::TooManyImages{num_images});

  const std::size_t n = num_images;
  std::vector<std::pair<PairKey, PairAccum>> pairs = NBR_ACCUM.time([&] {
    std::vector<std::pair<PairKey, PairAccum>> list;
    // Cell lo * n + hi holds the pair's index in list, or -1 while the pair has not been met. It
    // gives constant-time lookup while list holds only the pairs that occur.
    std::vector<std::int32_t> slot(n * n, -1);
    std::vector<std::size_t> accepted;
    std::vector<std::uint32_t> images;
    // The returned reference points into list, and the next call may grow list and invalidate it,
    // so finish with one accumulator before asking for another.
    auto accum = [&](std::uint32_t lo, std::uint32_t hi) -> PairAccum& {
      std::int32_t& s = slot[static_cast<std::size_t>(lo) * n + hi];
      if (s < 0) {
        s = static_cast<std::int32_t>(list.size());
        list.push_back({{lo, hi}, PairAccum{}});
      }
      return list[static_cast<std::size_t>(s)].second;
    };
    for (std::size_t c = 0; c + 1 < cluster_starts.size(); ++c) {
      accepted_members(cluster_starts, member_images, member_accepted, c, accepted, images);
      // Counts the cluster once per image pair, however many members lie on the two images. The
      // key is taken as (images[a], images[b]) without reordering, so images has to be ascending
      // and free of repeats; otherwise from_sorted_pairs would reject the key.
      for (std::size_t a = 0; a < images.size(); ++a)
        for (std::size_t b = a + 1; b < images.size(); ++b) accum(images[a], images[b]).shared += 1;
      // Samples are counted per member pair, unlike shared: members on images 1, 1 and 2 add two
      // samples to pair (1, 2) but one shared cluster.
      for (std::size_t a = 0; a < accepted.size(); ++a) {
        for (std::size_t b = a + 1; b < accepted.size(); ++b) {
          const std::size_t p = accepted[a], q = accepted[b];
          const std::uint32_t ip = member_images[p], iq = member_images[q];
          // Two members on the same image form no image pair, and their key would be diagonal.
          if (ip == iq) continue;
          // Widened to double first, so the subtraction is not rounded to float.
          const double xp = positions[p][0], yp = positions[p][1];
          const double xq = positions[q][0], yq = positions[q][1];
          // The difference is the higher image's point minus the lower's, whichever member comes
          // first. With p on image 3 at (10, 10) and q on image 1 at (13, 14), p_high holds and
          // the vector is (-3, -4).
          const bool p_high = ip > iq;
          const double dx = p_high ? xp - xq : xq - xp;
          const double dy = p_high ? yp - yq : yq - yp;
          PairAccum& acc = accum(std::min(ip, iq), std::max(ip, iq));
          // Lengths are summed one by one, so opposite displacements cancel in dx_sum and dy_sum
          // but not here.
          acc.magnitude_sum += std::hypot(xp - xq, yp - yq);
          acc.dx_sum += dx;
          acc.dy_sum += dy;
          acc.samples += 1;
        }
      }
    }
    return list;
  });
  return NBR_SORT.time([&] {
    // The list is in first-met order, and from_sorted_pairs requires ascending keys. Keys are
    // distinct thanks to the slot table, so stability does not matter.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return from_sorted_pairs(n, pairs);
  });
}

// Each row is normalised to a lower-to-higher key with one sample, then takes the same path as the
// cluster route. Rows may arrive in any order; the first faulty row in input order is reported,
// and repeats are looked for only after all rows have passed.
std::expected<DisplacementNeighborhood, CovisibilityError> DisplacementNeighborhood::from_arrays(
    std::span<const std::uint32_t> i, std::span<const std::uint32_t> j, std::span<const std::uint32_t> shared,
    std::span<const double> mean_magnitude, std::optional<std::span<const std::array<double, 2>>> mean_vector,
    std::size_t num_images) {
  const std::size_t rows = i.size();
  if (j.size() != rows || shared.size() != rows || mean_magnitude.size() != rows ||
      (mean_vector && mean_vector->size() != j.size())) {
    std::optional<std::size_t> vectors;
    if (mean_vector) vectors = mean_vector->size();
    return std::unexpected(CovisibilityError::PairArrayLengths{i.size(), j.size(), shared.size(),
                                                               mean_magnitude.size(), vectors});
  }
  std::vector<std::pair<PairKey, PairAccum>> pairs;
  pairs.reserve(rows);
  for (std::size_t k = 0; k < rows; ++k) {
    // Tested before the range, so (7, 7) with 3 images is reported as a bad pair and not as an
    // index out of range.
    if (i[k] == j[k]) return std::unexpected(CovisibilityError::BadPair{i[k], i[k]});
    if (i[k] >= num_images) return std::unexpected(CovisibilityError::ImageOutOfRange{i[k], num_images});
    if (j[k] >= num_images) return std::unexpected(CovisibilityError::ImageOutOfRange{j[k], num_images});
    PairAccum acc;
    acc.magnitude_sum = mean_magnitude[k];
    if (mean_vector) {
      // Swapping the ends of a pair negates its vector: (2, -1) given from 5 to 2 is stored as
      // (-2, 1) from 2 to 5. The magnitude is the same both ways.
      const double sign = i[k] < j[k] ? 1.0 : -1.0;
      acc.dx_sum = (*mean_vector)[k][0] * sign;
      acc.dy_sum = (*mean_vector)[k][1] * sign;
    }
    acc.shared = shared[k];
    // Dividing by one sample later leaves the given means unchanged, which lets exported arrays
    // rebuild an equal table.
    acc.samples = 1;
    pairs.push_back({{std::min(i[k], j[k]), std::max(i[k], j[k])}, acc});
  }
  // Sorting brings equal keys together, so comparing neighbours finds every repeat. Rows (3, 5)
  // and (5, 3) both have key (3, 5) and count as one pair given twice.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 1; k < pairs.size(); ++k)
    if (pairs[k].first == pairs[k - 1].first)
      return std::unexpected(CovisibilityError::BadPair{pairs[k].first.first, pairs[k].first.second});
  return from_sorted_pairs(num_images, pairs);
}

// Builds the rows in two passes, first counting the entries per image and then placing them. Bad
// keys are a broken precondition and fail the check instead of returning a CovisibilityError.
DisplacementNeighborhood DisplacementNeighborhood::from_sorted_pairs(
    std::size_t num_images, std::span<const std::pair<PairKey, PairAccum>> pairs) {
  const std::size_t n = num_images;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const PairKey key = pairs[k].first;
    ORVANE_CHECK(key.first < key.second && key.second < n && (k == 0 || pairs[k - 1].first < key),
                 "pair keys must be sorted, distinct, lower below higher and below num_images");
  }
  DisplacementNeighborhood out;
  out.num_images = n;
  // Counts go one place to the right so that the running sum turns them into row starts. Pairs (0,
  // 1) and (1, 2) over 3 images count as 0, 1, 2, 1 and sum to 0, 1, 3, 4.
  out.row_starts.assign(n + 1, 0);
  for (const auto& [key, acc] : pairs) {
    out.row_starts[key.first + 1] += 1;
    out.row_starts[key.second + 1] += 1;
  }
  for (std::size_t v = 0; v < n; ++v) out.row_starts[v + 1] += out.row_starts[v];
  const std::size_t entries = out.row_starts[n];
  out.partners.resize(entries);
  out.shared.resize(entries);
  out.mean_magnitude.resize(entries);
  out.mean_vector.resize(entries);
  // The next free position in each row; the final element of row_starts is the total and starts no
  // row.
  std::vector<std::size_t> cursor(out.row_starts.begin(), out.row_starts.end() - 1);
  // Key order alone leaves each row ascending: image v first receives its lower partners from keys
  // (u, v), then its higher ones from keys (v, w). Pairs (0, 2), (1, 2), (2, 3) fill row 2 with 0,
  // 1, 3.
  for (const auto& [key, acc] : pairs) {
    double mean = 0.0;
    std::array<double, 2> vec{0.0, 0.0};
    // An accumulator without samples keeps zero means; 0 / 0 would give NaN.
    if (acc.samples != 0) {
      mean = acc.magnitude_sum / acc.samples;
      vec = {acc.dx_sum / acc.samples, acc.dy_sum / acc.samples};
    }
    const auto put = [&](std::uint32_t row, std::uint32_t partner) {
      const std::size_t at = cursor[row]++;
      out.partners[at] = partner;
      out.shared[at] = acc.shared;
      out.mean_magnitude[at] = mean;
      out.mean_vector[at] = vec;
    };
    // Both rows receive the same vector, not negated in the higher image's row.
    put(key.first, key.second);
    put(key.second, key.first);
  }
  return out;
}

// Searches only row i, but the result is a position in the whole arrays, ready to index shared and
// the means. (i, j) and (j, i) lead to different positions holding equal values.
std::optional<std::size_t> DisplacementNeighborhood::entry(std::uint32_t i, std::uint32_t j) const {
  ORVANE_CHECK(i < num_images && j < num_images, "image index out of range");
  if (i == j) return std::nullopt;
  const auto first = partners.begin() + static_cast<std::ptrdiff_t>(row_starts[i]);
  const auto last = partners.begin() + static_cast<std::ptrdiff_t>(row_starts[i + 1]);
  const auto it = std::lower_bound(first, last, j);
  if (it == last || *it != j) return std::nullopt;
  return static_cast<std::size_t>(it - partners.begin());
}

std::optional<std::pair<std::uint32_t, std::array<double, 2>>> DisplacementNeighborhood::pair_vector(
    std::uint32_t i, std::uint32_t j) const {
  const auto at = entry(i, j);
  if (!at) return std::nullopt;
  return std::pair{shared[*at], mean_vector[*at]};
}

std::optional<std::pair<std::uint32_t, double>> DisplacementNeighborhood::pair_magnitude(
    std::uint32_t i, std::uint32_t j) const {
  const auto at = entry(i, j);
  if (!at) return std::nullopt;
  return std::pair{shared[*at], mean_magnitude[*at]};
}

std::vector<NeighborMagnitude> DisplacementNeighborhood::neighbors_magnitude(std::uint32_t image) const {
  ORVANE_CHECK(image < num_images, "image index out of range");
  std::vector<NeighborMagnitude> row;
  row.reserve(row_starts[image + 1] - row_starts[image]);
  for (std::size_t e = row_starts[image]; e < row_starts[image + 1]; ++e)
    row.push_back({partners[e], shared[e], mean_magnitude[e]});
  return row;
}

// Magnitudes are compared through integer keys, so NaN has a definite place and the comparison
// remains a valid ordering for the sort. With min_shared 0 the whole row takes part.
std::vector<std::uint32_t> DisplacementNeighborhood::ranked_partners(std::uint32_t image, std::size_t k,
                                                                     std::uint32_t min_shared,
                                                                     bool farthest) const {
  std::vector<std::pair<std::int64_t, std::uint32_t>> kept;
  for (const NeighborMagnitude& e : neighbors_magnitude(image))
    if (e.shared >= min_shared)
      kept.push_back({orvane_core_base::numeric::total_order_key(e.mean_magnitude), e.partner});
  // The row is in ascending partner order and the sort is stable, so ties keep that order either way.
  if (farthest)
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
  else
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> out;
  const std::size_t take = std::min(k, kept.size());
  out.reserve(take);
  for (std::size_t e = 0; e < take; ++e) out.push_back(kept[e].second);
  return out;
}

NeighborhoodArrays DisplacementNeighborhood::to_arrays() const {
  NeighborhoodArrays out;
  // Each pair occupies two entries. A default-constructed table has no row_starts at all, hence
  // the test for empty.
  const std::size_t pairs = row_starts.empty() ? 0 : row_starts.back() / 2;
  out.i.reserve(pairs);
  out.j.reserve(pairs);
  out.count.reserve(pairs);
  out.mean_magnitude.reserve(pairs);
  out.mean_vector.reserve(pairs);
  for (std::size_t v = 0; v < num_images; ++v) {
    for (std::size_t e = row_starts[v]; e < row_starts[v + 1]; ++e) {
      // Takes the pair from its lower image's row and skips the mirrored entry. Walking rows and
      // partners in ascending order yields rows sorted by (i, j) without a sort.
      if (partners[e] <= v) continue;
      out.i.push_back(static_cast<std::uint32_t>(v));
      out.j.push_back(partners[e]);
      out.count.push_back(shared[e]);
      out.mean_magnitude.push_back(mean_magnitude[e]);
      out.mean_vector.push_back(mean_vector[e]);
    }
  }
  return out;
}

}  // namespace orvane_core::features::cluster_match::covisibility::displacement
