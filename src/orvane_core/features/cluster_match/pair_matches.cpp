/*
 * Expands clusters of image features into pairwise matches and groups them by image pair. The
 * input is checked first, because the later steps index the member, offset and descriptor arrays
 * without further tests. Prefix sums then give each cluster its own slice of one record array,
 * which lets the clusters be filled in parallel. A sort over the images and features brings equal
 * image pairs together, and a final serial pass turns the runs into pairs, counts and flat match
 * arrays.
 */
#include "orvane_core/features/cluster_match/pair_matches.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <tuple>

#include "orvane_core/features/cluster_match/cluster_timing.hpp"
#include "orvane_core/features/feature_match/descriptor.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::cluster_match {
namespace {

// One match before grouping; it carries its image pair so that sorting can move it freely between
// clusters.
struct MatchRecord {
  std::uint32_t image_a;
  std::uint32_t image_b;
  std::uint32_t feature_a;
  std::uint32_t feature_b;
  float distance;
};

}  // namespace

// Each check relies on the ones before it: the member loop reads image_starts[g + 1], which needs
// at least two valid offsets and g below the image count, tested first in the condition.
std::optional<std::string> backbone_refusal(std::span<const std::uint32_t> cluster_starts,
                                            std::span<const std::uint32_t> member_images,
                                            std::span<const std::uint32_t> member_features,
                                            std::size_t n_rows, std::span<const std::uint32_t> image_starts,
                                            bool empty_starts_ok) {
  const std::size_t m = member_images.size();
  if (member_features.size() != m)
    return fmt::format("member_images ({}) and member_features ({}) must have the same length", m,
                       member_features.size());
  if (!(empty_starts_ok && cluster_starts.empty()) && !valid_offsets(cluster_starts, m))
    return fmt::format("cluster_starts must be non-decreasing, start at 0, and end at M ({})", m);
  if (image_starts.size() < 2 || !valid_offsets(image_starts, n_rows))
    return fmt::format("image_starts must be non-decreasing, start at 0, and end at N ({})", n_rows);
  const std::size_t n_images = image_starts.size() - 1;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t g = member_images[i];
    const std::uint32_t f = member_features[i];
    // The image's count is a difference of checked offsets, so nothing wraps.
    if (g >= n_images || f >= image_starts[g + 1] - image_starts[g])
      return fmt::format("cluster member {} (image {}, feature {}) is out of range", i, g, f);
  }
  return std::nullopt;
}

// Members of one image are paired too, and a feature pair found in two clusters appears twice.
// Pairs follow member order, so a cluster listing image 1 before image 0 yields pair (1, 0),
// separate from (0, 1).
PairMatches clusters_to_pair_matches(const Clusters& clusters, const DescriptorMatrix& descriptors,
                                     std::span<const std::uint32_t> image_starts) {
  const auto start = std::chrono::steady_clock::now();
  // A direct caller gets the bindings' sentence rather than a read outside the corpus.
  if (auto refusal = backbone_refusal(clusters.cluster_starts, clusters.member_images,
                                      clusters.member_features, descriptors.rows, image_starts, true))
    orvane::contract_violation(refusal->c_str());
  const std::span<const std::uint32_t> starts = clusters.cluster_starts;
  // An empty list means no clusters; subtracting 1 from its size would wrap.
  const std::size_t n_clusters = starts.empty() ? 0 : starts.size() - 1;

  // Each cluster's records land at its own offset, so the joined list is in cluster order.
  std::vector<std::size_t> offsets(n_clusters + 1, 0);
  // A cluster of m members takes m(m - 1)/2 slots, so sizes 2 and 3 give offsets 0, 1, 4. The
  // inner conditional leaves m = 0 at zero without wrapping.
  for (std::size_t c = 0; c < n_clusters; ++c) {
    const std::size_t m = starts[c + 1] > starts[c] ? starts[c + 1] - starts[c] : 0;
    offsets[c + 1] = offsets[c] + m * (m - (m > 0 ? 1 : 0)) / 2;
  }
  std::vector<MatchRecord> records(offsets.back());
  const std::size_t dim = descriptors.cols;
  // Rows that are not contiguous are packed once here, so that each row can be handed on as a
  // plain span of dim bytes. An empty copy tells row_of to read the original matrix.
  const std::vector<std::uint8_t> strided_copy =
      descriptors.is_contiguous() ? std::vector<std::uint8_t>{} : descriptors.to_row_major();
  const auto row_of = [&](std::uint32_t image, std::uint32_t feature) {
    const std::size_t r = image_starts[image] + feature;
    const std::uint8_t* p = strided_copy.empty() ? descriptors.row(r) : strided_copy.data() + r * dim;
    return std::span<const std::uint8_t>(p, dim);
  };
  // Tasks need no locking: cluster c writes only records from offsets[c] up to offsets[c + 1], and
  // the inputs are just read.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_clusters),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t c = range.begin(); c != range.end(); ++c) {
                        std::size_t k = offsets[c];
                        for (std::size_t a = starts[c]; a < starts[c + 1]; ++a) {
                          // Starting at a + 1 visits each unordered pair once and fills exactly
                          // the slots reserved above.
                          for (std::size_t b = a + 1; b < starts[c + 1]; ++b) {
                            MatchRecord& rec = records[k++];
                            rec.image_a = clusters.member_images[a];
                            rec.image_b = clusters.member_images[b];
                            rec.feature_a = clusters.member_features[a];
                            rec.feature_b = clusters.member_features[b];
                            const std::int64_t sq = feature_match::descriptor_distance_l2_squared(
                                row_of(rec.image_a, rec.feature_a), row_of(rec.image_b, rec.feature_b));
                            rec.distance = static_cast<float>(std::sqrt(static_cast<double>(sq)));
                          }
                        }
                      }
                    });
  // Distance can stay out of the key: records with equal keys name the same two descriptor rows
  // and so have the same distance. An unstable parallel sort therefore still gives one
  // reproducible result.
  const auto key = [](const MatchRecord& r) {
    return std::tie(r.image_a, r.image_b, r.feature_a, r.feature_b);
  };
  tbb::parallel_sort(records.begin(), records.end(),
                     [&](const MatchRecord& x, const MatchRecord& y) { return key(x) < key(y); });

  PairMatches out;
  out.match_feature_indexes.resize(records.size() * 2);
  out.match_descriptor_distances.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MatchRecord& r = records[i];
    const std::size_t p = out.match_counts.size();
    // A new pair opens when either image differs from the last pair written; p == 0 is tested
    // first because there is no last pair to read yet. Records (0, 1, 3, 8) and (0, 1, 5, 2) share
    // one pair with count 2.
    if (p == 0 || out.image_index_pairs[2 * p - 2] != r.image_a ||
        out.image_index_pairs[2 * p - 1] != r.image_b) {
      out.image_index_pairs.push_back(r.image_a);
      out.image_index_pairs.push_back(r.image_b);
      out.match_counts.push_back(0);
    }
    ++out.match_counts.back();
    // Matches are written at the record's own index, so they stay in sorted order and each pair's
    // matches are contiguous.
    out.match_feature_indexes[2 * i] = r.feature_a;
    out.match_feature_indexes[2 * i + 1] = r.feature_b;
    out.match_descriptor_distances[i] = r.distance;
  }
  if (cluster_timing_enabled())
    print_timing(fmt::format("CLUSTER_TIMING pairs total_ms={:.1f} pairs={} matches={}\n", elapsed_ms(start),
                             out.match_counts.size(), records.size()));
  return out;
}

}  // namespace orvane_core::features::cluster_match
