#include "orvane_core/analysis/cluster_census/viewpoint_groups.hpp"

#include "orvane_core/analysis/cluster_census/modularity_groups.hpp"
#include "orvane_core/features/cluster_match/covisibility/cluster_covisibility.hpp"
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
  std::vector<std::uint8_t> accepted(image_indexes.size());
  for (std::size_t o = 0; o < image_indexes.size(); ++o)
    accepted[o] = image_indexes[o] < n_img && posed[image_indexes[o]] ? 1 : 0;
  auto covisibility = cov::ClusterCovisibility::from_clusters_with_positions(
      starts, image_indexes, std::span<const std::uint8_t>(accepted), n_img, std::nullopt, 0);
  if (!covisibility) return std::unexpected(covisibility.error());

  ViewpointGroups out;
  for (std::size_t g = 0; g < n_img; ++g)
    if (posed[g]) out.posed_images.push_back(static_cast<std::uint32_t>(g));
  const std::size_t k = out.posed_images.size();
  std::vector<double> w(k * k, 0.0);
  double total = 0.0;
  for (std::size_t a = 0; a < k; ++a) {
    const auto row = covisibility->row(out.posed_images[a]);
    double degree = 0.0;
    for (std::size_t b = 0; b < k; ++b) {
      const double count = a == b ? 0.0 : static_cast<double>(row[out.posed_images[b]]);
      w[a * k + b] = count;
      degree += count;
    }
    total += degree;
  }
  covisibility = {};  // its n_img² counts are no longer needed

  out.group_of.assign(n_img, -1);
  std::vector<std::uint32_t> labels(k, 0);
  if (k == 0) {
    out.n_groups = 0;
  } else if (k <= 2 || total == 0.0) {
    out.n_groups = 1;
  } else {
    ModularityGroups groups = modularity_groups(std::move(w), k);
    labels = std::move(groups.labels);
    out.n_groups = groups.n_groups;
  }
  for (std::size_t p = 0; p < k; ++p) out.group_of[out.posed_images[p]] = static_cast<std::int32_t>(labels[p]);
  return out;
}

}  // namespace orvane_core::analysis::cluster_census
