#include "orvane_core/analysis/cluster_census/viewpoint_groups.hpp"

#include "orvane_core/analysis/cluster_census/modularity_groups.hpp"
#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"
#include "orvane_core/features/cluster_match/covisibility/backbone.hpp"
#include "orvane_core/features/cluster_match/covisibility/covisibility_error.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::cluster_census {

namespace cov = features::cluster_match::covisibility;

std::expected<ViewpointGroups, cov::CovisibilityError> viewpoint_groups(std::span<const std::uint32_t> cluster_indexes,
                                                                        std::span<const std::uint32_t> image_indexes,
                                                                        std::size_t n_clusters,
                                                                        const std::vector<bool>& posed) {
  ORVANE_CHECK(cluster_indexes.size() == image_indexes.size(), "one image id per observation");
  const std::size_t n_img = posed.size();
  std::vector<std::uint32_t> starts(n_clusters + 1, 0);
  for (std::size_t o = 0; o < cluster_indexes.size(); ++o) {
    ORVANE_CHECK(cluster_indexes[o] < n_clusters, "cluster ids must be below the cluster count");
    ORVANE_CHECK(o == 0 || cluster_indexes[o] >= cluster_indexes[o - 1], "cluster ids must not decrease");
    ++starts[cluster_indexes[o] + 1];
  }
  for (std::size_t c = 0; c < n_clusters; ++c) starts[c + 1] += starts[c];
  // The covisibility table's refusals, in its order; the shared counts of posed pairs are then gathered
  // sparsely, since most pairs share nothing.
  if (n_img > cov::MAX_DENSE_IMAGES) return std::unexpected(cov::CovisibilityError::TooManyImages{n_img});
  if (!features::cluster_match::valid_offsets(starts, image_indexes.size()))
    return std::unexpected(cov::CovisibilityError::BadClusterStarts{image_indexes.size()});
  if (const auto bad = cov::first_image_out_of_range(image_indexes, n_img))
    return std::unexpected(cov::CovisibilityError::ImageOutOfRange{*bad, n_img});
  std::vector<std::uint8_t> accepted(image_indexes.size());
  for (std::size_t o = 0; o < image_indexes.size(); ++o) accepted[o] = posed[image_indexes[o]] ? 1 : 0;

  ViewpointGroups out;
  std::vector<std::uint32_t> position(n_img, 0);
  for (std::size_t g = 0; g < n_img; ++g)
    if (posed[g]) {
      position[g] = static_cast<std::uint32_t>(out.posed_images.size());
      out.posed_images.push_back(static_cast<std::uint32_t>(g));
    }
  const std::size_t k = out.posed_images.size();

  // The distinct posed positions of every cluster with two or more, then every (a, b) meeting of one
  // cluster, both ways, bucketed by a.
  const std::span<const std::uint8_t> accepted_view(accepted);
  std::vector<std::size_t> members;
  std::vector<std::uint32_t> images;
  std::vector<std::uint32_t> seen;
  std::vector<std::uint32_t> seen_end;
  std::vector<std::uint32_t> bucket(k + 1, 0);
  for (std::size_t c = 0; c < n_clusters; ++c) {
    cov::accepted_members(starts, image_indexes, accepted_view, c, members, images);
    if (images.size() < 2) continue;
    for (std::uint32_t g : images) {
      seen.push_back(position[g]);
      bucket[position[g] + 1] += static_cast<std::uint32_t>(images.size() - 1);
    }
    seen_end.push_back(static_cast<std::uint32_t>(seen.size()));
  }
  for (std::size_t p = 0; p < k; ++p) bucket[p + 1] += bucket[p];
  std::vector<std::uint32_t> met(bucket[k]);
  {
    std::vector<std::uint32_t> fill(bucket.begin(), bucket.end() - 1);
    std::size_t from = 0;
    for (const std::uint32_t to : seen_end) {
      for (std::size_t x = from; x < to; ++x)
        for (std::size_t y = from; y < to; ++y)
          if (x != y) met[fill[seen[x]]++] = seen[y];
      from = to;
    }
  }
  // Folded into one count per neighbour, in the order first met.
  std::vector<std::uint32_t> offsets(k + 1, 0);
  std::vector<std::uint32_t> neighbours;
  std::vector<double> weights;
  std::vector<std::uint32_t> count(k, 0);
  double total = 0.0;
  for (std::size_t a = 0; a < k; ++a) {
    const std::size_t first = neighbours.size();
    for (std::size_t x = bucket[a]; x < bucket[a + 1]; ++x)
      if (count[met[x]]++ == 0) neighbours.push_back(met[x]);
    for (std::size_t x = first; x < neighbours.size(); ++x) {
      weights.push_back(static_cast<double>(count[neighbours[x]]));
      total += weights.back();
      count[neighbours[x]] = 0;
    }
    offsets[a + 1] = static_cast<std::uint32_t>(neighbours.size());
  }

  out.group_of.assign(n_img, -1);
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
