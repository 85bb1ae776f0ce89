#pragma once

// Pixel-level operations per concrete model, shared by the single-element methods and the batch loops so
// that both give the same bits. Internal to the camera folder.

#include <cmath>
#include <optional>

#include "orvane_core/camera/distortion/model_ops.hpp"

namespace orvane_core::camera::projection_ops {

namespace ops = distortion::ops;
using M = intrinsics::CameraModel;
using intrinsics::FocalPrincipal;

inline Vec2 to_pixel(const FocalPrincipal& k, const Vec2& d) {
  return {k.cx + k.fx * d[0], k.cy + k.fy * d[1]};
}
inline Vec2 to_normalized(const FocalPrincipal& k, const Vec2& px) {
  return {(px[0] - k.cx) / k.fx, (px[1] - k.cy) / k.fy};
}

template <class T>
inline Vec3 pixel_to_ray(const T& m, const FocalPrincipal& k, const Vec2& px) {
  return ops::undistort_to_ray(m, to_normalized(k, px));
}

template <class T>
inline std::optional<Vec2> ray_to_pixel(const T& m, const FocalPrincipal& k, const Vec3& ray) {
  const auto d = ops::distort_ray(m, ray);
  if (!d) return std::nullopt;
  return to_pixel(k, *d);
}

template <class T>
inline Vec2 project(const T& m, const FocalPrincipal& k, const Vec2& p) {
  return to_pixel(k, ops::distort(m, {p[0], -p[1]}));
}

template <class T>
inline Vec2 unproject(const T& m, const FocalPrincipal& k, const Vec2& px) {
  const Vec2 u = ops::undistort(m, to_normalized(k, px));
  return {u[0], -u[1]};
}

}  // namespace orvane_core::camera::projection_ops
