#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/features/feature_match/triangulation_bound.hpp"
#include "orvane_core/features/feature_match/window_search.hpp"

namespace orvane_core::features::feature_match::geometric_filter {

using Mat3 = std::array<double, 9>;  // row-major
using Vec3 = std::array<double, 3>;
using Mat2 = std::array<double, 4>;  // row-major

struct SingularIntrinsicsError {
  std::string message() const { return "Intrinsic matrix K must be invertible"; }
};

// One pinhole camera: K, world-to-camera R and t, and what the filter derives from them once.
struct CameraParams {
  Mat3 k{};
  Mat3 r{};
  Vec3 t{};
  Mat3 k_inv{};
  Vec3 center{};
  Mat3 r_transpose{};

  static std::expected<CameraParams, SingularIntrinsicsError> create(const Mat3& k, const Mat3& r, const Vec3& t);
};

// The geometry of an ordered image pair, built once per pair and shared read-only.
struct StereoPairGeometry {
  Mat2 rotation_2x2{};  // top-left block of R2·R1ᵀ
  CameraParams camera1;
  CameraParams camera2;

  static std::expected<StereoPairGeometry, SingularIntrinsicsError> create(const Mat3& k1, const Mat3& k2,
                                                                           const Mat3& r1, const Mat3& r2,
                                                                           const Vec3& t1, const Vec3& t2);
};

struct GeometricFilterConfig {
  double max_angle_diff = 15.0;
  double min_tri_angle = 5.0;
  double size_ratio_min = 0.8;
  double size_ratio_max = 1.25;
};

// Cosine of the angle between the world rays of pos1 in camera 1 and pos2 in camera 2, clamped to [−1, 1].
double compute_ray_angle_cosine(std::span<const double, 2> pos1, std::span<const double, 2> pos2,
                                const StereoPairGeometry& geometry);

// Unweighted linear triangulation; none when the point lies at infinity.
std::optional<Vec3> triangulate_point_dlt(std::span<const double, 2> pos1, std::span<const double, 2> pos2,
                                          const Mat3& k1, const Mat3& k2, const Mat3& r1, const Vec3& t1,
                                          const Mat3& r2, const Vec3& t2);

// Keeps candidate i when the first column of its shape points within the signed cosine bound of the
// predicted shape's first column.
std::vector<std::uint8_t> check_orientation_consistency_batch(const Mat2& predicted,
                                                              std::span<const double> affines2, std::size_t n,
                                                              double cos_max);

// The keep-mask over n candidates: orientation first, then depth and size for rays meeting at
// min_tri_angle or more.
std::vector<std::uint8_t> two_stage_geometric_filter(std::span<const double, 2> pos1, const Mat2& affine1,
                                                     std::span<const double> positions2,
                                                     std::span<const double> affines2, std::size_t n,
                                                     const StereoPairGeometry& geometry,
                                                     const GeometricFilterConfig& config);

// The filter of one matching pass, prepared once for all its queries (side 1) and candidates (side 2):
// every keypoint's ray and shape measures, the predicted shape of every query and both projection
// matrices. keeps(i, j) is two_stage_geometric_filter's flag for query i and candidate j, bit for bit,
// at the cost of the one candidate. Borrows nothing.
class PreparedFilter final : public window_search::CandidateFilter {
public:
  PreparedFilter(std::span<const double> positions1, std::span<const double> affines1, std::size_t n1,
                 std::span<const double> positions2, std::span<const double> affines2, std::size_t n2,
                 const StereoPairGeometry& geometry, const GeometricFilterConfig& config);
  bool keeps(std::size_t query, std::size_t candidate) const override;

private:
  struct Query {
    double x, y;
    Mat2 predicted;         // the query's shape carried into image 2
    double px, py, pn2, pn;  // its first column, squared norm and norm
    double predicted_size;   // its size, up to a few roundings
    Vec3 ray;
    double ray_norm;
  };
  struct Candidate {
    double x, y;
    double ax, ay, an2, an;  // first column of the shape, squared norm and norm
    double bx, by;           // second column
    double size;             // the shape's size, up to a few roundings
    Vec3 ray;
    double ray_norm;
  };
  std::vector<Query> queries_;
  std::vector<Candidate> candidates_;
  std::array<double, 12> p1_{}, p2_{};  // K·[R | t], row-major
  Mat3 r1_{}, r2_{};
  Vec3 t1_{}, t2_{};
  double cos_max_ = 0, cos_min_ = 0;
  DepthSizeTest test_;
};

}  // namespace orvane_core::features::feature_match::geometric_filter
