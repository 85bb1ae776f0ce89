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

// Selects the model once, reads fx, fy, cx, cy once, and runs the single-element code `op(m, k, x)`
// inline on every element.
template <class Out, class In, class Op>
std::vector<Out> model_map(const CameraModel& model, std::span<const In> in, const Op& op) {
  return std::visit(
      [&](const auto& m) {
        const auto k = ops::focal_principal(m);
        return parallel_map<Out>(in, [&](const In& x) { return op(m, k, x); });
      },
      model.value);
}

}  // namespace

std::vector<Vec2> CameraIntrinsics::project_batch(std::span<const Vec2> points) const {
  return model_map<Vec2>(model, points,
                         [](const auto& m, const auto& k, const Vec2& p) { return po::project(m, k, p); });
}

std::vector<Vec2> CameraIntrinsics::unproject_batch(std::span<const Vec2> pixels) const {
  return model_map<Vec2>(model, pixels,
                         [](const auto& m, const auto& k, const Vec2& p) { return po::unproject(m, k, p); });
}

std::vector<Vec3> CameraIntrinsics::pixel_to_ray_batch(std::span<const Vec2> pixels) const {
  return model_map<Vec3>(
      model, pixels, [](const auto& m, const auto& k, const Vec2& p) { return po::pixel_to_ray(m, k, p); });
}

std::vector<std::optional<Vec2>> CameraIntrinsics::ray_to_pixel_batch(std::span<const Vec3> rays) const {
  return model_map<std::optional<Vec2>>(
      model, rays, [](const auto& m, const auto& k, const Vec3& r) { return po::ray_to_pixel(m, k, r); });
}

}  // namespace orvane_core::camera::intrinsics
