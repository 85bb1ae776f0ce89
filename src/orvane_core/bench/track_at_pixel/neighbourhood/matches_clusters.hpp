#pragma once

// The clusters of a cluster-patches .matches file, mapped onto a reconstruction's images by name and
// searchable by member pixel. Built once per capture; immutable and shared by every query after that.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/bench/track_at_pixel/neighbourhood/view_camera.hpp"
#include "orvane_core/spatial/point_cloud.hpp"

namespace orvane_matches_format {
struct MatchesData;
}

namespace orvane_core::bench::track_at_pixel::neighbourhood {

// The status a member reads when the file has no cluster patches ("not_evaluated").
inline constexpr std::uint8_t kStatusNotEvaluated = 5;

struct ClusterMember {
  // The reconstruction image of the member's .matches image; none when its name is not one of the
  // reconstruction's, or when the member's image index lies outside the file's image table.
  std::optional<std::uint32_t> image;
  Vec2 position{};                               // refined position, widened from f32
  std::array<std::array<double, 2>, 2> shape{};  // affine shape, in the file's element order
  double zncc = 0.0;                             // NaN without cluster patches
  std::uint8_t status = kStatusNotEvaluated;     // ClusterMemberStatus code
};

// One row of a cluster near query.
struct NearbyCluster {
  std::uint32_t cluster = 0;
  std::uint32_t members_begin = 0;  // the cluster's members: [members_begin, members_end)
  std::uint32_t members_end = 0;
  std::uint32_t member = 0;  // its member in the queried image nearest the pixel
  double distance_px = 0.0;
};

struct MatchesClustersError {
  enum class Kind { PairsFile, NoMemberGeometry };
  Kind kind = Kind::PairsFile;
  std::string message() const;
};

class MatchesClusters {
 public:
  // The clusters of `data` over the reconstruction's image names in image order; the number of names
  // fixes the number of per-image indexes. The cluster arrays are trusted as the reader validated them.
  static std::expected<MatchesClusters, MatchesClustersError> create(
      const orvane_matches_format::MatchesData& data, std::span<const std::string> image_names);

  // The clusters with a member within radius_px of the pixel in the image (inclusive), once each with
  // its nearest member, nearest first; whatever the members' status.
  std::vector<NearbyCluster> near(std::uint32_t image, const Vec2& pixel, double radius_px) const;

  std::span<const std::uint32_t> cluster_starts() const { return cluster_starts_; }
  std::span<const ClusterMember> members() const { return members_; }
  std::span<const std::uint32_t> member_cluster() const { return member_cluster_; }
  std::span<const std::optional<std::uint32_t>> references() const { return references_; }
  std::size_t cluster_count() const { return references_.size(); }
  std::size_t image_count() const { return per_image_.size(); }
  // The members in a reconstruction image, ascending.
  std::span<const std::uint32_t> image_members(std::uint32_t image) const {
    return per_image_[image].members;
  }

 private:
  struct PerImage {
    std::vector<std::uint32_t> members;
    std::optional<spatial::PointCloud<double, 2>> index;
  };

  std::vector<std::uint32_t> cluster_starts_;
  std::vector<ClusterMember> members_;
  std::vector<std::uint32_t> member_cluster_;
  std::vector<std::optional<std::uint32_t>> references_;
  std::vector<PerImage> per_image_;
};

}  // namespace orvane_core::bench::track_at_pixel::neighbourhood
