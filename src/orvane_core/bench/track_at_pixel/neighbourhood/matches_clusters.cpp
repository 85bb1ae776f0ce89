/*
 * Turns the flat cluster arrays of a .matches file into members tied to reconstruction images, and
 * answers which clusters have a member near a pixel. create refuses files without the needed data,
 * checks the array sizes against each other, maps images by name, fills the member and cluster
 * tables and last builds one spatial index per image that has members. near searches that index
 * and folds the member hits into one row per cluster. Member numbers are those of the file
 * throughout, so the tables can index one another.
 */
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/total_order.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::bench::track_at_pixel::neighbourhood {

namespace mf = orvane_matches_format;

std::string MatchesClustersError::message() const {
  switch (kind) {
    case Kind::PairsFile:
      return "the .matches file stores image pairs, not clusters; run `vyo match --cluster` and "
             "`vyo cluster-patches` to make one that does";
    case Kind::NoMemberGeometry:
      return "the .matches clusters carry no member positions or shapes";
  }
  return {};
}

std::expected<MatchesClusters, MatchesClustersError> MatchesClusters::create(
    const mf::MatchesData& data, std::span<const std::string> image_names) {
  // The optional parts are tested before anything dereferences them; a missing part is an error
  // value, while arrays that disagree in size fail a check.
  if (!data.clusters) return std::unexpected(MatchesClustersError{MatchesClustersError::Kind::PairsFile});
  const mf::ClustersData& c = *data.clusters;
  if (!c.member_positions || !c.member_affine_shapes)
    return std::unexpected(MatchesClustersError{MatchesClustersError::Kind::NoMemberGeometry});

  const std::size_t n_members = c.member_images.size();
  // cluster_starts holds one entry more than there are clusters: {0, 3, 5, 6} describes three
  // clusters over six members. The empty case is split off so that size() - 1 cannot wrap before
  // the check below.
  const std::size_t n_clusters = c.cluster_starts.empty() ? 0 : c.cluster_starts.size() - 1;
  ORVANE_CHECK(!c.cluster_starts.empty() && c.cluster_starts.back() == n_members,
               "cluster_starts ends at the member count");
  ORVANE_CHECK(c.member_positions->values.size() == 2 * n_members &&
                   c.member_affine_shapes->values.size() == 4 * n_members,
               "the member geometry covers the members");
  // Null means the file has no cluster patches, and the members then get a NaN score and the
  // not-evaluated status.
  const mf::ClusterPatchData* patches = data.cluster_patches ? &*data.cluster_patches : nullptr;
  ORVANE_CHECK(patches == nullptr ||
                   (patches->reference_members.size() == n_clusters &&
                    patches->member_zncc.size() == n_members && patches->member_status.size() == n_members),
               "the cluster patches cover the clusters and members");

  // Each .matches image maps to the first reconstruction image of the same name.
  std::vector<std::optional<std::uint32_t>> image_map(data.image_names.size());
  // When the reconstruction repeats a name, its later images receive no members. Two file images
  // of one name share the same reconstruction image.
  for (std::size_t j = 0; j < data.image_names.size(); ++j)
    for (std::size_t i = 0; i < image_names.size(); ++i)
      if (image_names[i] == data.image_names[j]) {
        image_map[j] = static_cast<std::uint32_t>(i);
        break;
      }

  MatchesClusters out;
  out.members_.resize(n_members);
  for (std::size_t m = 0; m < n_members; ++m) {
    ClusterMember& member = out.members_[m];
    const std::uint32_t file_image = c.member_images[m];
    // A member without an image stays in the table, so that member numbers and cluster ranges
    // still hold; it is just left out of the per-image lists.
    if (file_image < image_map.size()) member.image = image_map[file_image];
    const float* p = c.member_positions->values.data() + 2 * m;
    member.position = {p[0], p[1]};
    const float* s = c.member_affine_shapes->values.data() + 4 * m;
    member.shape = {{{s[0], s[1]}, {s[2], s[3]}}};
    member.zncc =
        patches ? static_cast<double>(patches->member_zncc[m]) : std::numeric_limits<double>::quiet_NaN();
    member.status = patches ? patches->member_status[m] : kStatusNotEvaluated;
  }
  out.cluster_starts_ = c.cluster_starts;
  out.member_cluster_.resize(n_members);
  for (std::size_t k = 0; k < n_clusters; ++k) {
    ORVANE_CHECK(c.cluster_starts[k] <= c.cluster_starts[k + 1], "cluster_starts never decreases");
    // An empty cluster writes nothing here. The starts {0, 3, 5, 6} give the members the clusters
    // 0, 0, 0, 1, 1, 2.
    for (std::uint32_t m = c.cluster_starts[k]; m < c.cluster_starts[k + 1]; ++m)
      out.member_cluster_[m] = static_cast<std::uint32_t>(k);
  }
  // Sized even without patches, because cluster_count() reads this length.
  out.references_.resize(n_clusters);
  if (patches)
    for (std::size_t k = 0; k < n_clusters; ++k)
      if (patches->reference_members[k] != mf::NO_REFERENCE)
        out.references_[k] = patches->reference_members[k];

  out.per_image_.resize(image_names.size());
  // Going through the members in order keeps each image's list ascending, as image_members
  // promises.
  for (std::size_t m = 0; m < n_members; ++m) {
    const auto image = out.members_[m].image;
    if (image && *image < out.per_image_.size())
      out.per_image_[*image].members.push_back(static_cast<std::uint32_t>(m));
  }
  for (PerImage& slot : out.per_image_) {
    // An image without members keeps an empty optional, which near tests before it searches.
    if (slot.members.empty()) continue;
    std::vector<double> xy;
    xy.reserve(2 * slot.members.size());
    // Coordinates are laid out in the order of slot.members, so a hit's row in the index is also
    // its place in that list.
    for (const std::uint32_t m : slot.members) {
      xy.push_back(out.members_[m].position[0]);
      xy.push_back(out.members_[m].position[1]);
    }
    slot.index.emplace(xy, slot.members.size());
  }
  return out;
}

std::vector<NearbyCluster> MatchesClusters::near(std::uint32_t image, const Vec2& pixel,
                                                 double radius_px) const {
  std::vector<NearbyCluster> rows;
  // An image out of range and an image without members both give an empty result.
  if (image >= per_image_.size() || !per_image_[image].index) return rows;
  const PerImage& slot = per_image_[image];
  const auto hits = slot.index->within_radius(pixel, 1, radius_px);
  std::unordered_map<std::uint32_t, std::size_t> row_of_cluster;
  for (const std::uint32_t h : hits.indices) {
    const std::uint32_t m = slot.members[h];
    const double dx = members_[m].position[0] - pixel[0], dy = members_[m].position[1] - pixel[1];
    const double d = std::sqrt(dx * dx + dy * dy);
    const std::uint32_t cluster = member_cluster_[m];
    // rows.size() is the place a new row is about to take, so the map leads later hits of the same
    // cluster back to that row.
    const auto [it, fresh] = row_of_cluster.try_emplace(cluster, rows.size());
    if (fresh) {
      rows.push_back({cluster, cluster_starts_[cluster], cluster_starts_[cluster + 1], m, d});
    } else if (d < rows[it->second].distance_px) {
      // Just the member and distance change; the range belongs to the cluster. At equal distances
      // the member found first stays.
      rows[it->second].member = m;
      rows[it->second].distance_px = d;
    }
  }
  // Rows stand in the order their clusters were first hit, and a distance may have shrunk since,
  // so the sort has to wait until the hits are used up.
  std::stable_sort(rows.begin(), rows.end(), [](const NearbyCluster& a, const NearbyCluster& b) {
    return orvane_core_base::numeric::total_order_less(a.distance_px, b.distance_px);
  });
  return rows;
}

}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
