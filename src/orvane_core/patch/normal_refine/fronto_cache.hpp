#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core/patch/normal_refine/view_stack.hpp"

// The fronto cache of one patch's normal search. Once per search seed every three-channel view renders the
// patch facing its camera at a supersampled resolution Rs into a texture with a two-texel replicated border
// (the view's base); a candidate normal is then scored by mapping its grid cells affinely into each base and
// taking one bilinear tap per cell and channel, instead of a warp and a resampling of the pyramid. Both grid
// maps pass through the chart position of the patch centre with the mean steps of opposite edges between the
// corner cells, which keeps the perspective error of the affine form even across the patch.
//
// The corner chart of a view, in which corner cells are mapped: (x/z, y/z) of the camera point for the
// perspective models (only points with z < −1e-9 have a position; no distortion), the pixel for the others.
namespace orvane_core::patch::normal_refine::fronto_cache {

using cloud::Vec2d;

// Six affine coefficients: x = m[0]·col + m[1]·row + m[2], y = m[3]·col + m[4]·row + m[5].
using AffineF32 = std::array<float, 6>;

struct FrontoBase {
  std::vector<std::uint32_t>
      texels;  // stride², texel (clamp(col − 2), clamp(row − 2)) as r | g << 8 | b << 16
  // The inverse of the base's grid map (col, row) ↦ origin + col·a + row·b, stored as the chart origin and
  // the inverse of [a b]: (col, row) = inverse·(p − origin) for a chart point p.
  Vec2d origin{0.0, 0.0};
  std::array<double, 4> inverse{0.0, 0.0, 0.0, 0.0};  // row-major 2 × 2
  Vec3 offset{0.0, 0.0, 0.0};  // world offset of the base's centre to the view's keypoint (zero without)
  std::uint32_t stride = 0;    // Rs + 4
};

// One optional base per view given to prerender, in that order.
struct FrontoCache {
  std::vector<std::optional<FrontoBase>> bases;
};

// A worker's buffers, reused across candidates.
struct Scratch {
  std::vector<float> stack;       // V·3·N
  std::vector<float> normalised;  // V·K·N
  std::vector<double> priors;     // V
  ConsensusScratch consensus;
};

// round(max(supersample, 1)·R) (a NaN factor counting as 1), clamped to the u32 range, and at least R.
std::uint32_t supersampled_resolution(std::uint32_t resolution, double supersample);

// The bases of every view for the patch re-framed about `normal`. Per view none when that patch faces away,
// the photograph does not have exactly three channels, a base corner has no chart position or the grid map
// is singular. None overall when fewer than max(min_views, 2) views have a base. Keypoints, when given, one
// per view: the base is centred where the keypoint's ray meets the patch plane.
std::optional<FrontoCache> prerender(const OrientedPatch& patch, const Vec3& normal,
                                     std::span<const ProjectedImage> views, std::uint32_t resolution,
                                     double supersample, const NormalRefineParams& params,
                                     ViewKeypoints keypoints);

// The chart positions of the centres of cells (0, 0), (n − 1, 0), (0, n − 1) and (n − 1, n − 1) of the
// patch's n × n grid (0 taken as 1), the patch taken as finite; none as soon as one has no position.
std::optional<std::array<Vec2d, 4>> corner_norm_pts(const OrientedPatch& patch,
                                                    const CameraIntrinsics& camera,
                                                    const RigidTransform& cam_from_world,
                                                    std::uint32_t resolution);

// The obliquity prior of the candidate: the directions of the refine views and the power p.
struct Obliquity {
  std::span<const Vec3> dirs;
  double power = 0.0;
};

// Φ of the candidate normal over the context's views and cells (the cells also as column and row lists,
// their square-root weights and total weight W) from the bases of `cache`, which was prerendered for the
// same view list. None when W ≤ 0, a context view has no base, a corner has no chart position, no channel
// varies in every view or fewer than two views count.
std::optional<double> eval_phi(const OrientedPatch& patch, const Vec3& normal, const LevelContext& context,
                               std::span<const ProjectedImage> views, const FrontoCache& cache,
                               std::span<const std::int32_t> cols, std::span<const std::int32_t> rows,
                               double total_weight, std::span<const float> sqrt_weights,
                               std::uint32_t resolution, bool robust, std::uint32_t robust_iters,
                               std::optional<Obliquity> obliquity, Scratch& scratch);

// One bilinear tap per cell of the base at (x + 2, y + 2) under the map, integer parts truncated (NaN to 0,
// saturating) and clamped to [0, stride − 2]; channel k of cell i goes to out[k·N + i], N = cols.size().
// `out` must hold 3·N values and rows as many as cols.
void resample_support_scalar(const FrontoBase& base, const AffineF32& map, std::span<const std::int32_t> cols,
                             std::span<const std::int32_t> rows, std::span<float> out);
// The same, eight cells at a time with gathers, the rest by the scalar kernel; the same bits. Only on a
// processor with AVX2 and FMA, and only for stride² below 2^31.
void resample_support_avx2(const FrontoBase& base, const AffineF32& map, std::span<const std::int32_t> cols,
                           std::span<const std::int32_t> rows, std::span<float> out);
// The AVX2 kernel when use_avx2_fma() allows and the texture fits its indexes, else the scalar one.
void resample_support(const FrontoBase& base, const AffineF32& map, std::span<const std::int32_t> cols,
                      std::span<const std::int32_t> rows, std::span<float> out);

}  // namespace orvane_core::patch::normal_refine::fronto_cache
