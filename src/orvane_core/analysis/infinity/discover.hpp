#pragma once

// Discovering points at infinity among the keypoints no track uses: their world directions are grouped
// into co-directional tracks, and every track whose rays only fix a direction is appended as a new
// point at infinity (w = 0) with its observations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/analysis/infinity/infinity_tracks.hpp"
#include "orvane_core/analysis/point_or_bearing/point_or_bearing.hpp"
#include "orvane_core/reconstruction/noise/reprojection_noise.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::analysis::infinity {

using point_or_bearing::PointOrBearingError;
using point_or_bearing::RayBatch;
using point_or_bearing::Vec2;

struct DiscoveryOptions {
  DiscoveryParams params;
  std::optional<std::size_t> max_features;  // per image, the first this many features of its `.sift` file
  std::optional<double> sigma_px;           // measured when absent
};

// The pixel of each candidate keypoint under (image, feature), inserted in increasing key order.
class CandidatePixels {
 public:
  void insert(std::uint32_t image, std::uint32_t feature, const Vec2& pixel);
  std::optional<Vec2> find(std::uint32_t image, std::uint32_t feature) const;

 private:
  std::vector<std::uint64_t> keys_;
  std::vector<Vec2> pixels_;
};

struct CandidateRays {
  RayBatch rays;                        // one range per track; empty for one with too few usable rays
  std::vector<std::uint32_t> ray_images;  // per ray
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> observations;  // per track, those with rays
};

struct CandidateDecision {
  struct Bearing {
    Vec3 direction{};  // unit
  };
  struct Finite {};
  struct BearingBehindCamera {};
  struct Unscored {};
  std::variant<Bearing, Finite, BearingBehindCamera, Unscored> kind;
};

struct DiscoverySummary {
  std::optional<double> sigma_px;
  std::optional<reconstruction::noise::ReprojectionNoise> noise;  // when measured
  std::size_t candidates = 0;
  std::size_t bearings = 0;
  std::size_t short_baseline = 0;  // appended bearings whose resolvable distance is below the camera extent
  std::size_t finite = 0;
  std::size_t bearing_behind_camera = 0;
  std::size_t unscored = 0;
};

// Rays of each track's (image, feature) pairs at `sigma_px`; a track keeping fewer than `min_views`
// gets none. A pair missing from `pixels` is a contract break.
CandidateRays candidate_rays(const reconstruction::ImageTable& table, std::span<const InfinityTrack> tracks,
                             const CandidatePixels& pixels, std::size_t min_views, double sigma_px);

// Unscored without a score, Finite for the finite verdict at 25, else the unit bearing when it lies in
// front of every camera.
std::vector<CandidateDecision> decide_candidate_tracks(
    std::span<const std::optional<point_or_bearing::BearingScore>> scores);

// Each image's focal length in pixels: the larger of fx and fy (the one that is not NaN).
std::vector<double> per_image_focal_max(const reconstruction::ZuvoReconstruction& r);

// A copy of a `sift_files` reconstruction with the discovered points at infinity appended (colour 200,
// zero normal, mean error, NaN when none is measurable) and the content hash blanked. Each image's
// `.sift` file is read in turn. Without a measurable noise nothing is searched and the copy is
// unchanged. Refusals, in order: a bad sigma, an embedded_patches reconstruction, unreadable pixels
// for the noise, an unreadable `.sift` file.
std::expected<std::pair<reconstruction::ZuvoReconstruction, DiscoverySummary>, PointOrBearingError>
find_points_at_infinity(const reconstruction::ZuvoReconstruction& r, const DiscoveryOptions& options);

}  // namespace orvane_core::analysis::infinity
