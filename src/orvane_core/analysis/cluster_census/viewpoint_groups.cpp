/*
 * Groups posed images by how many clusters they share. Observations sorted by cluster become
 * offsets, each cluster adds one key per pair of its posed images, and the sorted keys turn into
 * runs whose lengths are the shared counts. Those counts form symmetric adjacency lists for
 * modularity_groups, whose labels are mapped from posed positions back to image ids.
 */
#include "orvane_core/analysis/cluster_census/viewpoint_groups.hpp"

#include "orvane_core/analysis/cluster_census/modularity_groups.hpp"
#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"
#include "orvane_core/features/cluster_match/covisibility/backbone.hpp"
#include "orvane_core/features/cluster_match/covisibility/covisibility_error.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::cluster_census {

namespace cov = features::cluster_match::covisibility;

namespace {

// Sorts keys below k² (k ≤ 4096) by two counting passes over 12-bit digits.
void sort_keys(std::vector<std::uint32_t>& keys, std::size_t k) {
  std::vector<std::uint32_t> other(keys.size());
  for (const unsigned shift : {0u, 12u}) {
    // For k ≤ 64 the keys stay below 4096 and fit in the first digit, so the second pass would
    // change nothing.
    if (shift == 12u && k * k <= 4096) break;
    std::vector<std::uint32_t> start(4097, 0);
    // Counting at digit + 1 makes start[d], after the running sum, the first slot for digit d.
    for (std::uint32_t key : keys) ++start[((key >> shift) & 4095u) + 1];
    for (std::size_t d = 0; d < 4096; ++d) start[d + 1] += start[d];
    // Equal digits keep their order, so the second pass preserves the order that the first gave
    // the low digits.
    for (std::uint32_t key : keys) other[start[(key >> shift) & 4095u]++] = key;
    keys.swap(other);
  }
}

}  // namespace

// Image ids index `posed`, whose size is the image count. A cluster without observations is
// allowed and adds no pairs.
std::expected<ViewpointGroups, cov::CovisibilityError> viewpoint_groups(std::span<const std::uint32_t> cluster_indexes,
                                                                        std::span<const std::uint32_t> image_indexes,
                                                                        std::size_t n_clusters,
                                                                        const std::vector<bool>& posed) {
  ORVANE_CHECK(cluster_indexes.size() == image_indexes.size(), "one image id per observation");
  const std::size_t n_img = posed.size();
  std::vector<std::uint32_t> starts(n_clusters + 1, 0);
  for (std::size_t o = 0; o < cluster_indexes.size(); ++o) {
    // Has to come before the increment below, which uses the id as an index.
    ORVANE_CHECK(cluster_indexes[o] < n_clusters, "cluster ids must be below the cluster count");
    // The offsets describe consecutive ranges, so unsorted ids would put observations in the wrong
    // cluster. Ids 0, 0, 2 with three clusters give starts 0, 2, 2, 3.
    ORVANE_CHECK(o == 0 || cluster_indexes[o] >= cluster_indexes[o - 1], "cluster ids must not decrease");
    ++starts[cluster_indexes[o] + 1];
  }
  for (std::size_t c = 0; c < n_clusters; ++c) starts[c + 1] += starts[c];
  // The covisibility table's refusals, in its order; the shared counts of posed pairs are then gathered
  // sparsely, since most pairs share nothing.
  if (n_img > cov::MAX_DENSE_IMAGES) return std::unexpected(cov::CovisibilityError::TooManyImages{n_img});
  if (!features::cluster_match::valid_offsets(starts, image_indexes.size()))
    return std::unexpected(cov::CovisibilityError::BadClusterStarts{image_indexes.size()});
  // Must precede the loop below, which indexes `posed` with these ids.
  if (const auto bad = cov::first_image_out_of_range(image_indexes, n_img))
    return std::unexpected(cov::CovisibilityError::ImageOutOfRange{*bad, n_img});
  std::vector<std::uint8_t> accepted(image_indexes.size());
  for (std::size_t o = 0; o < image_indexes.size(); ++o) accepted[o] = posed[image_indexes[o]] ? 1 : 0;

  ViewpointGroups out;
  // Unposed images keep 0 here, the same as the first posed image, so this is meaningful only for
  // posed ones. Positions follow ascending image ids, so groups numbered by smallest position are
  // also numbered by smallest image.
  std::vector<std::uint32_t> position(n_img, 0);
  for (std::size_t g = 0; g < n_img; ++g)
    if (posed[g]) {
      position[g] = static_cast<std::uint32_t>(out.posed_images.size());
      out.posed_images.push_back(static_cast<std::uint32_t>(g));
    }
  const std::size_t k = out.posed_images.size();

  // Every pair (a < b) of posed positions that one cluster joins, as the key a · K + b; sorted, equal
  // keys are the clusters a pair shares.
  const std::span<const std::uint8_t> accepted_view(accepted);
  std::vector<std::size_t> members;
  std::vector<std::uint32_t> images;
  std::vector<std::uint32_t> keys;
  for (std::size_t c = 0; c < n_clusters; ++c) {
    cov::accepted_members(starts, image_indexes, accepted_view, c, members, images);
    // n images add n(n − 1)/2 keys, so a cluster with fewer than two adds none. With k = 5,
    // positions 1 and 3 give key 8, which decodes as 8 / 5 = 1 and 8 % 5 = 3.
    for (std::size_t x = 0; x < images.size(); ++x)
      for (std::size_t y = x + 1; y < images.size(); ++y)
        keys.push_back(position[images[x]] * static_cast<std::uint32_t>(k) + position[images[y]]);
  }
  sort_keys(keys, k);
  std::vector<std::uint32_t> offsets(k + 1, 0);
  std::vector<std::uint32_t> pair_end;  // one past each distinct key's run
  for (std::size_t x = 0; x < keys.size(); ++x) {
    // Only the last key of a run is recorded: keys 8, 8, 9 give ends 2 and 3, hence counts 2 and
    // 1.
    if (x + 1 < keys.size() && keys[x + 1] == keys[x]) continue;
    pair_end.push_back(static_cast<std::uint32_t>(x + 1));
    ++offsets[keys[x] / k + 1];
    ++offsets[keys[x] % k + 1];
  }
  for (std::size_t p = 0; p < k; ++p) offsets[p + 1] += offsets[p];
  // Rows come out in ascending neighbour order: row c takes its lower neighbours before its own pairs.
  std::vector<std::uint32_t> neighbours(offsets[k]);
  std::vector<double> weights(offsets[k]);
  double total = 0.0;
  {
    // A separate write cursor per row leaves offsets intact for modularity_groups.
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    std::uint32_t from = 0;
    for (const std::uint32_t to : pair_end) {
      const std::uint32_t a = keys[from] / static_cast<std::uint32_t>(k), b = keys[from] % static_cast<std::uint32_t>(k);
      const double count = static_cast<double>(to - from);
      neighbours[fill[a]] = b;
      // The cursor advances only here, after the neighbour went into the same slot.
      weights[fill[a]++] = count;
      neighbours[fill[b]] = a;
      weights[fill[b]++] = count;
      total += 2.0 * count;
      from = to;
    }
  }

  out.group_of.assign(n_img, -1);
  // The zero labels already put every posed image in group 0 for the cases that skip
  // modularity_groups, which needs at least three nodes and a non-zero total.
  std::vector<std::uint32_t> labels(k, 0);
  if (k == 0) {
    out.n_groups = 0;
  } else if (k <= 2 || total == 0.0) {
    out.n_groups = 1;
  } else {
    ModularityGroups groups = modularity_groups(offsets, neighbours, weights);
    labels = std::move(groups.labels);
    out.n_groups = groups.n_groups;
  }
  for (std::size_t p = 0; p < k; ++p) out.group_of[out.posed_images[p]] = static_cast<std::int32_t>(labels[p]);
  return out;
}

}  // namespace orvane_core::analysis::cluster_census
