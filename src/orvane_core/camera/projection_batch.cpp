#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/projection_ops.hpp"

namespace orvane_core::camera::intrinsics {

namespace {

namespace po = projection_ops;
namespace ops = distortion::ops;

// Each contiguous piece writes straight into its own range of the output; no merging step follows.
template <class Out, class In, class F>
std::vector<Out> parallel_map(std::span<const In> in, const F& f) {
  std::vector<Out> out(in.size());
  if (in.empty()) return out;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, in.size(), 1024),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = f(in[i]);
                    });
  return out;
}

}  // namespace

// Each batch selects the model once, reads fx, fy, cx, cy once, and runs the single-element code inline.

std::vector<Vec2> CameraIntrinsics::project_batch(std::span<const Vec2> points) const {
  return std::visit(
      [&](const auto& m) {
        const auto k = ops::focal_principal(m);
        return parallel_map<Vec2>(points, [&](const Vec2& p) { return po::project(m, k, p); });
      },
      model.value);
}

std::vector<Vec2> CameraIntrinsics::unproject_batch(std::span<const Vec2> pixels) const {
  return std::visit(
      [&](const auto& m) {
        const auto k = ops::focal_principal(m);
        return parallel_map<Vec2>(pixels, [&](const Vec2& p) { return po::unproject(m, k, p); });
      },
      model.value);
}

std::vector<Vec3> CameraIntrinsics::pixel_to_ray_batch(std::span<const Vec2> pixels) const {
  return std::visit(
      [&](const auto& m) {
        const auto k = ops::focal_principal(m);
        return parallel_map<Vec3>(pixels, [&](const Vec2& p) { return po::pixel_to_ray(m, k, p); });
      },
      model.value);
}

std::vector<std::optional<Vec2>> CameraIntrinsics::ray_to_pixel_batch(std::span<const Vec3> rays) const {
  return std::visit(
      [&](const auto& m) {
        const auto k = ops::focal_principal(m);
        return parallel_map<std::optional<Vec2>>(rays,
                                                 [&](const Vec3& r) { return po::ray_to_pixel(m, k, r); });
      },
      model.value);
}

}  // namespace orvane_core::camera::intrinsics
