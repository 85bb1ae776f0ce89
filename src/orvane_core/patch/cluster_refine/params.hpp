#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane_core/patch/normal_refine/params.hpp"

// The records of cluster patch refinement: its options, the per-member verdicts with their stored codes,
// one image's keypoint geometry and the refined result.
namespace orvane_core::patch::cluster_refine {

using normal_refine::ImageU8;
using normal_refine::ImageU8Pyramid;
using normal_refine::WindowKind;

struct ClusterRefineOptions {
  double radius = 6.0;            // template half-width in keypoint-frame units
  std::uint32_t resolution = 25;  // template samples per axis; below 2 counts as 2
  WindowKind window = WindowKind::GaussianDisk;
  double window_sigma = 0.5;  // in normalised patch coordinates (the grid spans [−1, 1])
  double min_zncc = 0.85;     // acceptance bar on the achieved windowed ZNCC
  double max_shift_px = 3.0;  // largest accepted drift from the SIFT position, full-resolution pixels
  double max_member_zncc_self_similarity_radius = 2.5;  // gate bar in grid samples; not in (0, ∞): off
  std::uint32_t max_iters = 120;                        // Nelder-Mead iterations per stage
  double affine_ftol = 1e-5;                            // simplex spread tolerance of the affine stage
  double ftol = 1e-4;              // simplex spread tolerance of the shift and similarity stages
  double stall_tol = 1e-4;         // least improvement of the best value that counts as progress
  std::uint32_t stall_iters = 20;  // iterations without progress after which a stage stops

  // max(resolution, 2).
  std::uint32_t grid_resolution() const { return resolution < 2 ? 2u : resolution; }
};

// One byte per member; the codes are the stored ones.
enum class MemberStatus : std::uint8_t {
  Reference = 0,
  Kept = 1,
  RejectedLowZncc = 2,
  RejectedShift = 3,
  DuplicateImage = 4,
  NotEvaluated = 5,
  RejectedUnlocalizable = 6,
};

// "reference", "kept", "rejected_low_zncc", "rejected_shift", "duplicate_image", "not_evaluated",
// "rejected_unlocalizable".
std::string_view member_status_name(MemberStatus status);
// The status of a stored code or wire name; none for any other.
std::optional<MemberStatus> member_status_from_code(std::uint8_t code);
std::optional<MemberStatus> member_status_from_name(std::string_view name);

// A borrowed rows × cols float32 array with element strides (any layout).
struct F32Rows2 {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;  // in elements
  std::ptrdiff_t col_stride = 1;

  float at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
  // A C-contiguous rows × cols buffer.
  static F32Rows2 contiguous(const float* data, std::size_t rows, std::size_t cols) {
    return {data, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
};

// A borrowed n × d1 × d2 array of T with element strides (any layout).
template <class T>
struct Rows3 {
  const T* data = nullptr;
  std::size_t rows = 0;
  std::size_t dim1 = 0;
  std::size_t dim2 = 0;
  std::ptrdiff_t stride0 = 0;  // in elements
  std::ptrdiff_t stride1 = 0;
  std::ptrdiff_t stride2 = 1;

  T at(std::size_t n, std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(n) * stride0 + static_cast<std::ptrdiff_t>(i) * stride1 +
                static_cast<std::ptrdiff_t>(j) * stride2];
  }
  static Rows3 contiguous(const T* data, std::size_t rows, std::size_t dim1, std::size_t dim2) {
    return {
        data, rows, dim1, dim2, static_cast<std::ptrdiff_t>(dim1 * dim2), static_cast<std::ptrdiff_t>(dim2),
        1};
  }
};
using F32Rows3 = Rows3<float>;
using F64Rows3 = Rows3<double>;

// One image's SIFT keypoints: positions (N × 2, x then y, full-resolution pixels, pixel-centre
// convention) and affine shapes (N × 2 × 2, [n][row][column], keypoint-frame offsets to pixel offsets).
struct FeatureGeometry {
  F32Rows2 positions;
  F32Rows3 affine_shapes;
};

inline constexpr std::uint32_t NO_REFERENCE = 0xFFFFFFFFu;

// The refined clusters, C clusters and M members in the rows of the input arrays. Members never fitted keep
// zero positions and shapes and NaN readings; their status says why.
struct ClusterRefineResult {
  std::vector<std::uint32_t> reference_members;  // C; NO_REFERENCE when a cluster has none
  std::vector<MemberStatus> member_status;       // M
  std::vector<double> member_positions;          // M × 2
  std::vector<double> member_affine_shapes;      // M × 2 × 2, [m][row][column]
  std::vector<float> member_zncc;                // M
  std::vector<float> member_zncc_middle;         // M
  std::vector<float> member_zncc_grid;           // M × 9, cell (row, column) at 3·row + column
  std::vector<float> member_shift_px;            // M

  // Every column at its initial value.
  static ClusterRefineResult initial(std::size_t clusters, std::size_t members);
};

}  // namespace orvane_core::patch::cluster_refine
