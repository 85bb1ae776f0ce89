/*
 * Runs the projections over whole arrays, split into pieces by TBB. The span overloads write into
 * the caller's buffer, and the vector overloads allocate a result and fill it. For rays to pixels
 * and pixels to rays, the span overloads first try lane_map and fall back to model_map when it
 * returns false; the other paths use model_map directly. A ray without a pixel becomes NaN in the
 * buffer form and an empty optional in the vector form.
 */
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <limits>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/lane_projection.hpp"
#include "orvane_core/camera/projection_ops.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::camera::intrinsics {

namespace {

namespace po = projection_ops;
namespace ops = distortion::ops;

// Each contiguous piece writes straight into its own range of the output; no merging step follows.
template <class Out, class In, class F>
void parallel_map(std::span<const In> in, std::span<Out> out, const F& f) {
  ORVANE_CHECK(out.size() == in.size(), "batch output length differs from its input");
  if (in.empty()) return;
  // The pieces are disjoint, so no locking is needed, but f is shared by all of them and must be
  // callable from several threads at once. Up to 4096 elements stay in one piece.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, in.size(), 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      const In* src = in.data();
                      Out* dst = out.data();
                      for (std::size_t i = r.begin(); i != r.end(); ++i) dst[i] = f(src[i]);
                    });
}

// The four-lane forms (lane_projection.hpp) over contiguous pieces, where the model has one and the
// processor runs it: `lanes(in, out, n)` on each piece. False, with nothing written, otherwise.
template <class Out, class In, class Lanes>
bool lane_map(bool has_lanes, std::span<const In> in, std::span<Out> out, const Lanes& lanes) {
  // Leaves before the length check, which the fallback then makes in parallel_map.
  if (!has_lanes || !orvane_core_base::numeric::simd::cpu_has_avx2()) return false;
  ORVANE_CHECK(out.size() == in.size(), "batch output length differs from its input");
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, in.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    // A piece need not be a multiple of four long, so lanes has to deal with the remainder itself.
    lanes(in.data() + r.begin(), out.data() + r.begin(), r.size());
  });
  return true;
}

// Selects the model once, reads fx, fy, cx, cy once, and runs the single-element code `op(m, k, x)`
// inline on every element.
template <class Out, class In, class Op>
void model_map(const CameraModel& model, std::span<const In> in, std::span<Out> out, const Op& op) {
  std::visit(
      [&](const auto& m) {
        const auto k = ops::focal_principal(m);
        parallel_map<Out>(in, out, [&](const In& x) { return op(m, k, x); });
      },
      model.value);
}

// A function template cannot be passed as an argument, so these generic lambdas wrap the per-model
// operations for model_map.
constexpr auto kProject = [](const auto& m, const auto& k, const Vec2& p) { return po::project(m, k, p); };
constexpr auto kUnproject = [](const auto& m, const auto& k, const Vec2& p) {
  return po::unproject(m, k, p);
};
constexpr auto kPixelToRay = [](const auto& m, const auto& k, const Vec2& p) {
  return po::pixel_to_ray(m, k, p);
};
constexpr auto kRayToPixel = [](const auto& m, const auto& k, const Vec3& r) {
  return po::ray_to_pixel(m, k, r);
};

}  // namespace

void CameraIntrinsics::project_batch(std::span<const Vec2> points, std::span<Vec2> out) const {
  model_map<Vec2>(model, points, out, kProject);
}

void CameraIntrinsics::unproject_batch(std::span<const Vec2> pixels, std::span<Vec2> out) const {
  model_map<Vec2>(model, pixels, out, kUnproject);
}

void CameraIntrinsics::pixel_to_ray_batch(std::span<const Vec2> pixels, std::span<Vec3> out) const {
  if (lane_map(lane_projection::has_undistortion_lanes(model), pixels, out,
               [&](const Vec2* in, Vec3* dst, std::size_t n) { lane_projection::pixels_to_rays(model, in, dst, n); })) {
    return;
  }
  model_map<Vec3>(model, pixels, out, kPixelToRay);
}

void CameraIntrinsics::ray_to_pixel_batch(std::span<const Vec3> rays, std::span<Vec2> out) const {
  if (lane_map(lane_projection::has_lanes(model), rays, out,
               [&](const Vec3* in, Vec2* dst, std::size_t n) { lane_projection::rays_to_pixels(model, in, dst, n); })) {
    return;
  }
  model_map<Vec2>(model, rays, out, [](const auto& m, const auto& k, const Vec3& r) {
    // Vec2 has no empty state, so NaN in both components stands for a missing pixel in this form.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto p = po::ray_to_pixel(m, k, r);
    return p ? *p : Vec2{nan, nan};
  });
}

std::vector<Vec2> CameraIntrinsics::project_batch(std::span<const Vec2> points) const {
  std::vector<Vec2> out(points.size());
  // Two arguments select the span overload, so this does not call itself.
  project_batch(points, out);
  return out;
}

std::vector<Vec2> CameraIntrinsics::unproject_batch(std::span<const Vec2> pixels) const {
  std::vector<Vec2> out(pixels.size());
  unproject_batch(pixels, out);
  return out;
}

std::vector<Vec3> CameraIntrinsics::pixel_to_ray_batch(std::span<const Vec2> pixels) const {
  std::vector<Vec3> out(pixels.size());
  pixel_to_ray_batch(pixels, out);
  return out;
}

std::vector<std::optional<Vec2>> CameraIntrinsics::ray_to_pixel_batch(std::span<const Vec3> rays) const {
  std::vector<std::optional<Vec2>> out(rays.size());
  // The results here are optionals while the lanes write plain Vec2, so this form runs the
  // single-element code throughout and keeps a missing pixel as nullopt.
  model_map<std::optional<Vec2>>(model, rays, std::span(out), kRayToPixel);
  return out;
}

}  // namespace orvane_core::camera::intrinsics
