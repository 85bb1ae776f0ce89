#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"
#include "orvane_core/geometry/epipolar_estimation/epipolar_estimation.hpp"
#include "orvane_core_base/geometry/primitives/small_matrix.hpp"

// The two pair-vote families of the focal vote and the tables they read: per-image member lists and
// the pair table of shared-cluster counts and displacement sums.
namespace orvane_core::geometry::focal_vote {

using orvane_core_base::geometry::Mat3;
using Point2 = std::array<double, 2>;
using FundamentalOptions = epipolar_estimation::FundamentalOptions;
using HomographyOptions = homography_estimation::RansacOptions;

// One image's keypoint in one cluster, full-resolution pixels.
struct Member {
  std::uint32_t cluster = 0;
  double x = 0.0;
  double y = 0.0;
};

// Per-image member lists, each in ascending cluster order. The image count is the largest id plus one,
// but only images that have members hold a list, so memory follows the images present.
class MemberLists {
public:
  explicit MemberLists(std::uint64_t image_count = 0) : image_count_(image_count) {}
  std::uint64_t image_count() const { return image_count_; }
  // The list of `image` (empty when it has no members); an id at or past the image count is a
  // contract break.
  std::span<const Member> of(std::uint32_t image) const;
  void append(std::uint32_t image, const Member& m);

private:
  std::uint64_t image_count_;
  std::unordered_map<std::uint32_t, std::vector<Member>> lists_;
};

struct PairAccum {
  double count = 0.0;     // clusters the two images share
  double disp_sum = 0.0;  // sum of the pixel distances between their positions in those clusters
};

// Keyed (smaller id, larger id).
using PairKey = std::pair<std::uint32_t, std::uint32_t>;
struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const noexcept {
    const std::uint64_t v = (std::uint64_t{k.first} << 32) | k.second;
    return std::hash<std::uint64_t>{}(v * 0x9E3779B97F4A7C15ull);
  }
};
using PairTable = std::unordered_map<PairKey, PairAccum, PairKeyHash>;

// A float count as an unsigned integer: truncated, saturating at 0 and at the largest value, NaN 0.
std::uint64_t saturating_count(double v);

// sum / count, or 0 when the count is not above 0.
double mean_displacement(const PairAccum& p);

// The matched positions of two images, one per shared cluster in ascending cluster order.
std::pair<std::vector<Point2>, std::vector<Point2>> pair_correspondences(const MemberLists& members,
                                                                         std::uint32_t a, std::uint32_t b);

struct EpipolarVote {
  std::uint32_t image_a = 0;
  std::uint32_t image_b = 0;
  double shared_clusters = 0.0;
  double mean_disp_px = 0.0;
  std::uint64_t n_f_inliers = 0;
  std::uint64_t n_h_inliers = 0;
  bool transposed = false;
  double focal_px = 0.0;
};

struct EpipolarPairOutcome {
  std::optional<double> h_f_ratio;
  std::optional<double> agreed_focal_px;
  std::vector<EpipolarVote> votes;
  std::uint64_t n_degenerate = 0;
  std::uint64_t n_band_rejected = 0;
  bool estimator_failed = false;
  bool h_dominated = false;
  bool inconsistent = false;
};

// The geometric mean of two in-band readings whose natural logs differ by at most 0.05; nothing when
// they disagree.
std::optional<double> agreed_focal(double f1, double f2);

// One outcome per pair, at the pair's position, computed in parallel.
std::vector<EpipolarPairOutcome> epipolar_votes(std::span<const PairKey> pairs, const MemberLists& members,
                                                const PairTable& table, const Point2& principal_point,
                                                double reference_size, const FundamentalOptions& f_options,
                                                const HomographyOptions& h_options);

struct RotationVote {
  std::uint32_t image = 0;
  std::uint32_t partner = 0;
  double mean_disp_px = 0.0;
  std::uint64_t n_inliers = 0;
  double focal_px = 0.0;
};

struct RotationTally {
  std::vector<double> focals;
  std::vector<RotationVote> votes;
  std::vector<PairKey> pairs;  // candidate pairs that passed the partner tests, first appearance order
};

// The orthogonality cost ‖G/s − I‖_F of M = K⁻¹·H·K, K = diag(f, f, 1), G = M·Mᵀ, s = trace(G)/3;
// +inf when s is not finite or vanishes.
double ortho_cost(const Mat3& h, double f);

// The 48 trial focals r·10^(e·1.1249387366083/47 − 0.5228787452803376), 0.3·r to 4·r.
std::array<double, 48> rotation_focal_grid(double reference_size);

// The focal at which H conjugates closest to a rotation, parabola-refined in log f; nothing without a
// clear minimum (cost above 0.15 or above half the median cost).
std::optional<double> scan_rotation_focal(const Mat3& h, double reference_size);

// At most 60 anchors (stride ⌈n/60⌉); for each, the partner with the largest mean displacement among
// pairs sharing at least 25 clusters (ties to the smaller id).
std::optional<std::pair<double, std::uint32_t>> choose_rotation_partner(const PairTable& table,
                                                                         std::uint32_t anchor);
std::vector<std::uint64_t> rotation_anchors(std::uint64_t image_count);

RotationTally rotation_votes(const MemberLists& members, const PairTable& table, const Point2& principal_point,
                             double diagonal, double reference_size, const HomographyOptions& h_options);

}  // namespace orvane_core::geometry::focal_vote
