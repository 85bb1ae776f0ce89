/*
 * Turns the clusters with a member near a queried pixel into track candidates. Inputs are checked
 * first, then the rows are walked nearest first: each cluster is thinned to one sighting per
 * image, its rays are met, and the surviving sightings are reordered so that the queried image
 * leads before candidate() measures them. The same admission rule filters the queried member and
 * its companions. A cluster that fails on the way is passed over without an error.
 */
#include "orvane_core/bench/nearby/clusters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/nearby/points.hpp"
#include "orvane_core/bench/nearby/triangulate.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {

using track_at_pixel::neighbourhood::ClusterMember;
using track_at_pixel::neighbourhood::MatchesClusters;

namespace {
// Codes 2, 3 and 5 need no name, because admitted() lets them in by excluding the others.
constexpr std::uint8_t kReference = 0, kKept = 1, kDuplicateImage = 4, kUnlocalizable = 6;
}  // namespace

std::expected<ClusterMembers, std::string> parse_cluster_members(std::string_view word) {
  if (word == "kept") return ClusterMembers::Kept;
  if (word == "any") return ClusterMembers::Any;
  return std::unexpected(
      fmt::format("unknown cluster members {} (expected kept|any)", orvane_archive_io::debug_quoted(word)));
}

std::string_view name_of(ClusterMembers members) { return members == ClusterMembers::Kept ? "kept" : "any"; }

// Kept passes 0 and 1; Any passes 0, 1, 2, 3 and 5. The upper bound also turns away codes from 7
// on, so an unknown status never takes part.
bool admitted(ClusterMembers members, std::uint8_t status) {
  if (members == ClusterMembers::Kept) return status == kReference || status == kKept;
  return status <= 5 && status != kDuplicateImage && status != kUnlocalizable;
}

std::expected<std::vector<NearbyCandidate>, NearbySourceError> nearby_cluster_tracks(
    std::span<const ProjectedImage> images, const MatchesClusters& clusters, std::uint32_t image,
    const Vec2& pixel, const ClusterTracksOptions& options) {
  if (clusters.image_count() != images.size())
    return std::unexpected(NearbySourceError{
        NearbySourceError::WrongEntryCount{"clusters", clusters.image_count(), images.size()}});
  if (auto ok = check_image_and_pixel(images, image, pixel); !ok) return std::unexpected(ok.error());

  std::vector<ViewCamera> cameras;
  cameras.reserve(images.size());
  for (const ProjectedImage& p : images) cameras.emplace_back(p);

  const auto near = clusters.near(image, pixel, options.radius_px);
  const auto members = clusters.members();
  // The cap counts clusters looked at, not candidates produced: with a cap of 16 and 5 failures,
  // at most 11 come out.
  const std::size_t examined = std::min(near.size(), options.max_clusters);
  std::vector<NearbyCandidate> out;
  struct Chosen {
    std::uint32_t image;
    std::uint32_t member;
    double score;
  };
  std::vector<Chosen> chosen;
  for (std::size_t e = 0; e < examined; ++e) {
    const auto& row = near[e];
    // Guards the unchecked indexing below; members_end is exclusive, so it may equal the member
    // count.
    ORVANE_CHECK(row.member < members.size() && row.members_end <= members.size(),
                 "a cluster's member index is below the member count");
    // A queried member that is not admitted rules out its whole cluster, however good the other
    // members are.
    if (!admitted(options.members, members[row.member].status)) continue;
    chosen.clear();
    for (std::uint32_t m = row.members_begin; m < row.members_end; ++m) {
      const ClusterMember& member = members[m];
      if (!member.image || !admitted(options.members, member.status)) continue;
      // In the queried image only the member that row names may stand, so a better-scoring
      // neighbour cannot replace it.
      if (*member.image == image && m != row.member) continue;
      ORVANE_CHECK(*member.image < cameras.size(), "a member's image is one of the posed images");
      // The bonus lets a kept member with zncc 0.1 score 2.1 and beat a rejected one at 0.9. A NaN
      // or infinite zncc counts as 0, which keeps the comparison below meaningful.
      const double score = (std::isfinite(member.zncc) ? member.zncc : 0.0) +
                           (member.status == kReference || member.status == kKept ? 2.0 : 0.0);
      auto it = std::find_if(chosen.begin(), chosen.end(),
                             [&](const Chosen& c) { return c.image == *member.image; });
      if (it == chosen.end())
        chosen.push_back({*member.image, m, score});
      else if (score > it->score)
        *it = {*member.image, m, score};
    }
    std::vector<Sighting> sightings;
    sightings.reserve(chosen.size());
    for (const Chosen& c : chosen) sightings.push_back({c.image, members[c.member].position});
    auto meeting = meet_dropping_worst(cameras, std::move(sightings), image, options.max_reproj_px);
    if (!meeting) continue;
    auto& views = meeting->sightings;
    auto& reproj = meeting->reproj_px;
    const auto q = std::find_if(views.begin(), views.end(), [&](const Sighting& s) { return s.image == image; });
    ORVANE_CHECK(q != views.end(), "the queried member is never dropped");
    const std::size_t k = static_cast<std::size_t>(q - views.begin());
    // Moves entry k to the front and keeps the rest in order: with k = 2, [a, b, q, c] becomes [q,
    // a, b, c]. candidate() takes the first view as the queried one.
    std::rotate(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(k),
                views.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    // The residuals are matched to views by index, so they need the identical rotation.
    std::rotate(reproj.begin(), reproj.begin() + static_cast<std::ptrdiff_t>(k),
                reproj.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    out.push_back(candidate(cameras, NearbySource::Clusters, row.cluster, meeting->position, std::move(views),
                            std::move(reproj), pixel));
  }
  return out;
}

}  // namespace orvane_core::bench::nearby
