/*
 * Builds and reads warp maps: two floats per destination pixel, interleaved row by row, giving the
 * source position to sample. The camera builders turn a destination pixel into a ray, move it into
 * the source camera if a pose is given, and project it; a patch grid or the caller's own data can
 * supply the coordinates instead. A deferred map holds only a row source until its coordinates are
 * read, and then fills them once for all readers. Jacobians come from differences of neighbouring
 * entries and are cached: compute_jacobians() or compute_svd() must run before get_jacobian(), and
 * compute_svd() before get_svd().
 */
#include "orvane_core/camera/warp_map.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>

#include "orvane_core/camera/distortion/ray_grid.hpp"
#include "orvane_core/camera/oriented_patch.hpp"
#include "orvane_core/camera/row_rule.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::warp_map {

using namespace orvane_core_base::geometry::vec_ops;
using intrinsics::CameraModelKind;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::transpose;
using orvane_core_base::geometry::Vec3;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A full turn of an equirectangular source covers 2π times its first parameter, so a value of 100
// gives a period of about 628.3 pixels. Other models have no period.
std::optional<double> wrap_period_of(const CameraIntrinsics& src) {
  if (src.model.kind() != CameraModelKind::Equirectangular) return std::nullopt;
  return 2.0 * std::numbers::pi * src.model.first_parameter();
}

// Writes the source pixel of normalised point m into out[0..1], NaN unless inside the source image.
inline void store_pixel(const intrinsics::FocalPrincipal& fp, const CameraIntrinsics& src, double mx, double my,
                        float* out) {
  const double sx = fp.fx * mx + fp.cx;
  const double sy = fp.fy * my + fp.cy;
  // The range is half open, and a NaN coordinate fails these comparisons too, so it also ends in
  // the NaN branch.
  if (sx >= 0.0 && sy >= 0.0 && sx < static_cast<double>(src.width) && sy < static_cast<double>(src.height)) {
    out[0] = static_cast<float>(sx);
    out[1] = static_cast<float>(sy);
  } else {
    out[0] = kNaN;
    out[1] = kNaN;
  }
}

// d − k·P with k = d/P rounded half away from zero.
inline float unwrap(float d, double period) {
  // With a period of 1000, a step of -998 across the seam has k = -1 and becomes 2. The result
  // lies within half a period of zero, so a true step larger than that can't be told from a wrap.
  const double dd = d;
  return static_cast<float>(dd - std::round(dd / period) * period);
}

}  // namespace

WarpMap::WarpMap(std::uint32_t width, std::uint32_t height, std::vector<float> coordinates)
    : coordinates_(std::move(coordinates)), width_(width), height_(height) {
  ORVANE_CHECK(coordinates_.size() == 2 * std::size_t{width} * height, "WarpMap data length must be 2 * width * height");
}

WarpMap WarpMap::from_storage(std::uint32_t width, std::uint32_t height, CoordinateStorage coordinates) {
  ORVANE_CHECK(coordinates.size() == 2 * std::size_t{width} * height, "WarpMap data length must be 2 * width * height");
  WarpMap map;
  map.width_ = width;
  map.height_ = height;
  map.coordinates_ = std::move(coordinates);
  return map;
}

struct WarpMap::Deferred {
  std::shared_ptr<const WarpRows> rows;
  std::once_flag once;
  // Set with release order once storage is complete; a reader that sees true through an acquire
  // load may use storage without going through the once flag.
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> remaps{0};
  CoordinateStorage storage;
};

WarpMap WarpMap::deferred(std::uint32_t width, std::uint32_t height, std::shared_ptr<const WarpRows> rows) {
  ORVANE_CHECK(rows != nullptr, "WarpMap::deferred needs its rows");
  WarpMap map;
  map.width_ = width;
  map.height_ = height;
  map.deferred_ = std::make_shared<Deferred>();
  map.deferred_->rows = std::move(rows);
  return map;
}

// The first call on a deferred map gets the row source. A later call, or one made after the
// coordinates exist, gets null, as does a map that isn't deferred. The caller does not own the
// pointer, which is good only while the deferred state lives.
const WarpRows* WarpMap::rows_for_one_remap() const {
  if (!deferred_ || deferred_->done.load(std::memory_order_acquire)) return nullptr;
  // Relaxed order is enough: when several callers race, one of them sees the old value 0, and no
  // other data is published through the counter.
  return deferred_->remaps.fetch_add(1, std::memory_order_relaxed) == 0 ? deferred_->rows.get() : nullptr;
}

// Call this on a deferred map only, since deferred_ is dereferenced unchecked. The first caller
// fills the storage while others wait in call_once; if the fill throws, the flag stays open and a
// later caller tries again. The span points into the shared state.
std::span<const float> WarpMap::deferred_coordinates() const {
  Deferred& d = *deferred_;
  if (!d.done.load(std::memory_order_acquire)) {
    std::call_once(d.once, [&] {
      const std::uint32_t w = width_, h = height_;
      // Every value is written below, by the row tasks, which also map the fresh pages in.
      d.storage = CoordinateStorage::for_overwrite(2 * std::size_t{w} * h, CoordinateStorage::Pages::mapped_by_fill);
      float* out = d.storage.data();
      const WarpRows& rows = *d.rows;
      const bool mirrored = rows.mirrored_rows() && h >= 2;
      const std::uint32_t half = h / 2;
      // Work units of one row, or of a row and its mirror image; chunks of about 16k pixels, so that a
      // task's set-up is small against its work.
      const std::uint32_t units = mirrored ? h - half : h;
      // With w = 1024 and mirroring, a unit is 2048 pixels and the grain is 16384 / 2048 = 8
      // units. The inner max avoids a division by zero; the outer one keeps the grain at 1 or more
      // for very wide rows.
      const std::uint32_t grain = std::max<std::uint32_t>(1, 16384 / std::max<std::uint32_t>(1, mirrored ? 2 * w : w));
      const auto run = [&](std::uint32_t b, std::uint32_t e) {
        if (!mirrored) return rows.fill(b, e, out + 2 * std::size_t{w} * b, nullptr);
        // For h = 5, half is 2 and the units are rows 0, 1 and 2. Units 0 and 1 also fill rows 4
        // and 3, whose block starts at row h - pe = 3; unit 2 is the middle row and has no
        // partner. With an even h, e does not exceed half.
        const std::uint32_t pe = std::min(e, half);
        if (pe > b) rows.fill(b, pe, out + 2 * std::size_t{w} * b, out + 2 * std::size_t{w} * (h - pe));
        if (e > half) rows.fill(half, half + 1, out + 2 * std::size_t{w} * half, nullptr);  // the middle row
      };
      if (w != 0 && h != 0) {
        // Isolated: a worker waiting here for its rows must not take up another task that reads this map.
        tbb::this_task_arena::isolate([&] {
          tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, units, grain),
                            [&](const tbb::blocked_range<std::uint32_t>& r) { run(r.begin(), r.end()); });
        });
      }
      d.done.store(true, std::memory_order_release);
    });
  }
  return d.storage.span();
}

WarpMap WarpMap::from_cameras(const CameraIntrinsics& src, const CameraIntrinsics& dst) {
  // Every non-perspective model images directions beyond 90°.
  const bool wide = !intrinsics::is_perspective(src.model.kind()) || !intrinsics::is_perspective(dst.model.kind());
  const auto fs = src.model.focal_principal();
  const auto fd = dst.model.focal_principal();
  WarpMap map;
  map.width_ = dst.width;
  map.height_ = dst.height;
  map.wrap_period_ = wrap_period_of(src);
  map.coordinates_ = CoordinateStorage(row_rule::fill_rows<float>(dst.width, dst.height, 2 * std::size_t{dst.width},
                                                [&](std::uint32_t y, std::span<float> row) {
    // Positions are taken at pixel centres, hence the + 0.5; ny is the same along the row and is
    // computed once.
    const double ny = (y + 0.5 - fd.cy) / fd.fy;
    for (std::uint32_t x = 0; x < dst.width; ++x) {
      const intrinsics::Vec2 n{(x + 0.5 - fd.cx) / fd.fx, ny};
      float* out = row.data() + 2 * std::size_t{x};
      if (wide) {
        const auto m = src.model.distort_ray(dst.model.undistort_to_ray(n));
        if (!m) {
          out[0] = kNaN;
          out[1] = kNaN;
          continue;
        }
        store_pixel(fs, src, (*m)[0], (*m)[1], out);
      } else {
        const auto m = src.model.distort(dst.model.undistort(n));
        store_pixel(fs, src, m[0], m[1], out);
      }
    }
  }));
  return map;
}

// Shared by the rotation and pose builders. r turns destination-camera directions into the source
// camera; without t the rays count as infinitely far and d is not read.
WarpMap WarpMap::build_with_pose_impl(const CameraIntrinsics& src, const CameraIntrinsics& dst, const Mat3& r,
                                      const std::optional<Vec3>& t, double d) {
  const auto fs = src.model.focal_principal();
  const auto fd = dst.model.focal_principal();
  WarpMap map;
  map.width_ = dst.width;
  map.height_ = dst.height;
  map.wrap_period_ = wrap_period_of(src);
  map.coordinates_ = CoordinateStorage(row_rule::fill_rows<float>(dst.width, dst.height, 2 * std::size_t{dst.width},
                                                [&](std::uint32_t y, std::span<float> row) {
    const double ny = (y + 0.5 - fd.cy) / fd.fy;
    for (std::uint32_t x = 0; x < dst.width; ++x) {
      const Vec3 ray = dst.model.undistort_to_ray({(x + 0.5 - fd.cx) / fd.fx, ny});
      const Vec3 p = t ? mul(r, d * ray) + *t : mul(r, ray);
      float* out = row.data() + 2 * std::size_t{x};
      const auto m = src.model.distort_ray(p);
      if (!m) {
        out[0] = kNaN;
        out[1] = kNaN;
        continue;
      }
      store_pixel(fs, src, (*m)[0], (*m)[1], out);
    }
  }));
  return map;
}

WarpMap WarpMap::from_cameras_with_rotation(const CameraIntrinsics& src, const CameraIntrinsics& dst,
                                            const RotQuaternion& rot_src_from_dst) {
  return build_with_pose_impl(src, dst, rot_src_from_dst.to_rotation_matrix(), std::nullopt,
                              std::numeric_limits<double>::infinity());
}

WarpMap WarpMap::from_cameras_with_pose(const CameraIntrinsics& src, const CameraIntrinsics& dst,
                                        const RigidTransform& src_from_world, const RigidTransform& dst_from_world,
                                        double depth) {
  // From x_src = Rs·X + ts and X = Rdᵀ·(x_dst - td) follow R = Rs·Rdᵀ and t = ts - R·td.
  const Mat3 r = orvane_core_base::geometry::mul(src_from_world.rotation.to_rotation_matrix(),
                                                 transpose(dst_from_world.rotation.to_rotation_matrix()));
  // An infinite or NaN depth drops the translation, whose effect vanishes with distance;
  // multiplying such a depth in would give non-finite points.
  if (!std::isfinite(depth)) return build_with_pose_impl(src, dst, r, std::nullopt, depth);
  const Vec3 t = src_from_world.translation - mul(r, dst_from_world.translation);
  return build_with_pose_impl(src, dst, r, t, depth);
}

WarpMap WarpMap::from_patch(const oriented_patch::OrientedPatch& patch, const CameraIntrinsics& camera,
                            const RigidTransform& cam_from_world, std::uint32_t resolution) {
  const std::uint32_t n = resolution > 0 ? resolution : 1;
  const Mat3 r = cam_from_world.rotation.to_rotation_matrix();
  // The transform is homogeneous: w = 1 gives an ordinary point, while w = 0 drops the translation
  // and leaves a direction.
  const Vec3 c = mul(r, patch.center) + patch.w * cam_from_world.translation;
  const Vec3 a = patch.half_extent[0] * mul(r, patch.u_axis);
  const Vec3 b = patch.half_extent[1] * mul(r, patch.v_axis);
  const double inv = 1.0 / n;
  // The samples are cell centres within [-1, 1] of each half-extent. For n = 4, inv is 0.25 and
  // the factors of a run -0.75, -0.25, 0.25, 0.75, while those of b fall from 0.75, against the v
  // axis. For n = 1 the origin is c itself.
  const Vec3 origin = c + (inv - 1.0) * (a - b);
  WarpMap map;
  map.width_ = n;
  map.height_ = n;
  map.wrap_period_ = wrap_period_of(camera);
  // The grid writes every coordinate: nothing to clear first.
  map.coordinates_ = CoordinateStorage::for_overwrite(2 * std::size_t{n} * n);
  distortion::ray_grid::ray_to_pixel_grid(camera, origin, (2.0 * inv) * a, -((2.0 * inv) * b), n, n,
                                          map.coordinates_.span());
  return map;
}

// Derivatives of the source position (sx, sy) in the order ∂sx/∂x, ∂sx/∂y, ∂sy/∂x, ∂sy/∂y. Too
// small a map or a NaN neighbour gives the identity, which a caller can't tell from a real
// identity.
std::array<float, 4> WarpMap::jacobian_at(std::uint32_t x, std::uint32_t y) const {
  constexpr std::array<float, 4> identity{1.0f, 0.0f, 0.0f, 1.0f};
  if (width_ < 2 || height_ < 2) return identity;
  // Differences are central inside and one-sided at the edges, and the return value is the
  // distance spanned: for len = 5, i = 2 gives 1 and 3 over 2, while i = 4 gives 3 and 4 over 1.
  auto neighbours = [](std::uint32_t i, std::uint32_t len, std::uint32_t& lo, std::uint32_t& hi) {
    if (i == 0) {
      lo = 0;
      hi = 1;
      return 1.0f;
    }
    if (i == len - 1) {
      lo = len - 2;
      hi = len - 1;
      return 1.0f;
    }
    lo = i - 1;
    hi = i + 1;
    return 2.0f;
  };
  std::uint32_t left, right, above, below;
  const float div_x = neighbours(x, width_, left, right);
  const float div_y = neighbours(y, height_, above, below);
  const float* c = coordinates().data();
  auto at = [&](std::uint32_t px, std::uint32_t py) { return c + 2 * (std::size_t{py} * width_ + px); };
  const float* l = at(left, y);
  const float* rr = at(right, y);
  const float* u = at(x, above);
  const float* b = at(x, below);
  if (std::isnan(l[0]) || std::isnan(l[1]) || std::isnan(rr[0]) || std::isnan(rr[1]) || std::isnan(u[0]) ||
      std::isnan(u[1]) || std::isnan(b[0]) || std::isnan(b[1]))
    return identity;
  float dxx = rr[0] - l[0];
  const float dyx = rr[1] - l[1];
  float dxy = b[0] - u[0];
  const float dyy = b[1] - u[1];
  // Only the horizontal coordinate is periodic, so dyx and dyy stay untouched. Unwrapping has to
  // come before the division, because the period applies to the raw difference.
  if (wrap_period_) {
    dxx = unwrap(dxx, *wrap_period_);
    dxy = unwrap(dxy, *wrap_period_);
  }
  return {dxx / div_x, dxy / div_y, dyx / div_x, dyy / div_y};
}

void WarpMap::compute_jacobians() {
  if (jacobians_) return;
  jacobians_ = row_rule::fill_rows<float>(width_, height_, 4 * std::size_t{width_},
                                          [&](std::uint32_t y, std::span<float> row) {
    for (std::uint32_t x = 0; x < width_; ++x) {
      const auto j = jacobian_at(x, y);
      for (int k = 0; k < 4; ++k) row[4 * std::size_t{x} + k] = j[k];
    }
  });
}

void WarpMap::compute_svd() {
  if (svd_) return;
  // Per pixel: the four Jacobian entries, major, minor, direction x, direction y.
  constexpr std::size_t kStride = 8;
  const std::vector<float> packed = row_rule::fill_rows<float>(
      width_, height_, kStride * width_, [&](std::uint32_t y, std::span<float> row) {
        for (std::uint32_t x = 0; x < width_; ++x) {
          const auto j = jacobian_at(x, y);
          const float a = j[0], b = j[1], c = j[2], d = j[3];
          const double f = static_cast<float>(a * a + b * b + c * c + d * d);
          const double dd = static_cast<float>(a * a + b * b - c * c - d * d);
          const double g = static_cast<float>(b * d + a * c);
          // (f ± e) / 2 are the eigenvalues of J·Jᵀ, and their roots are the singular values. For
          // J = (3, 0, 0, 1), f = 10, dd = 8, g = 0 and e = 8, so major is 3 and minor 1. Rounding
          // can push f - e just below zero, hence the max before the root.
          const double e = std::sqrt(4.0 * g * g + dd * dd);
          const float major = static_cast<float>(std::sqrt(std::max(0.0, (f + e) / 2.0)));
          const float minor = static_cast<float>(std::sqrt(std::max(0.0, (f - e) / 2.0)));
          const double p = static_cast<float>(a * a + c * c);
          const double r = static_cast<float>(b * b + d * d);
          const double q = static_cast<float>(a * b + c * d);
          const double lambda = static_cast<double>(major) * static_cast<double>(major);
          double vx, vy;
          if (std::fabs(r - lambda) >= std::fabs(p - lambda)) {
            if (std::fabs(q) < 1e-15 && std::fabs(p - lambda) < 1e-15) {
              vx = 1.0;
              vy = 0.0;
            } else {
              vx = q;
              vy = lambda - p;
            }
          } else if (std::fabs(q) < 1e-15 && std::fabs(r - lambda) < 1e-15) {
            vx = 0.0;
            vy = 1.0;
          } else {
            vx = lambda - r;
            vy = q;
          }
          const double len = std::sqrt(vx * vx + vy * vy);
          if (len < 1e-30) {
            vx = 1.0;
            vy = 0.0;
          } else {
            vx /= len;
            vy /= len;
          }
          float* o = row.data() + kStride * x;
          o[0] = a;
          o[1] = b;
          o[2] = c;
          o[3] = d;
          o[4] = major;
          o[5] = minor;
          o[6] = static_cast<float>(vx);
          o[7] = static_cast<float>(vy);
        }
      });
  const std::size_t n = std::size_t{width_} * height_;
  std::vector<float> jac(4 * n);
  WarpSvd svd;
  svd.major.resize(n);
  svd.minor.resize(n);
  svd.direction.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* o = packed.data() + kStride * i;
    for (int k = 0; k < 4; ++k) jac[4 * i + k] = o[k];
    svd.major[i] = o[4];
    svd.minor[i] = o[5];
    svd.direction[2 * i] = o[6];
    svd.direction[2 * i + 1] = o[7];
  }
  // Both results are stored last, so an exception from an allocation above leaves the cached
  // values as they were.
  jacobians_ = std::move(jac);
  svd_ = std::move(svd);
}

std::array<float, 4> WarpMap::get_jacobian(std::uint32_t x, std::uint32_t y) const {
  ORVANE_CHECK(jacobians_.has_value(), "Jacobians not computed; call compute_jacobians() or compute_svd() first");
  ORVANE_CHECK(x < width_ && y < height_, "WarpMap pixel lies outside the map");
  const float* j = jacobians_->data() + 4 * (std::size_t{y} * width_ + x);
  return {j[0], j[1], j[2], j[3]};
}

SvdSample WarpMap::get_svd(std::uint32_t x, std::uint32_t y) const {
  ORVANE_CHECK(svd_.has_value(), "SVD not computed; call compute_svd() first");
  ORVANE_CHECK(x < width_ && y < height_, "WarpMap pixel lies outside the map");
  const std::size_t i = std::size_t{y} * width_ + x;
  return {svd_->major[i], svd_->minor[i], {svd_->direction[2 * i], svd_->direction[2 * i + 1]}};
}

// Gives the Jacobian of from_patch's grid at the patch centre, in jacobian_at's order, from four
// projections instead of a whole map. A zero resolution, or a point without a finite projection,
// gives no value.
std::optional<std::array<double, 4>> patch_grid_jacobian(const oriented_patch::OrientedPatch& patch,
                                                         const CameraIntrinsics& camera,
                                                         const RigidTransform& cam_from_world,
                                                         std::uint32_t resolution) {
  if (resolution == 0) return std::nullopt;
  const double inv = 1.0 / resolution;
  // Grid cells are 2·inv of a half-extent apart, so du and dv are half a step. Points on opposite
  // sides of the centre are thus one whole step apart, and their differences need no division by a
  // spacing.
  const Vec3 du = (inv * patch.half_extent[0]) * patch.u_axis;
  const Vec3 dv = (inv * patch.half_extent[1]) * patch.v_axis;
  const std::array<Vec3, 4> points{patch.center - du + dv, patch.center + du + dv, patch.center - du - dv,
                                   patch.center + du - dv};
  std::array<intrinsics::Vec2, 4> px{};
  for (int k = 0; k < 4; ++k) {
    const auto p = camera.project_homogeneous(cam_from_world, points[k], patch.w);
    if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) return std::nullopt;
    px[k] = *p;
  }
  double c1 = px[1][0] - px[0][0], c2 = px[3][0] - px[2][0];
  double r1 = px[2][0] - px[0][0], r2 = px[3][0] - px[1][0];
  if (camera.model.kind() == CameraModelKind::Equirectangular) {
    const double period = 2.0 * std::numbers::pi * camera.model.focal_principal().fx;
    // Whole periods are removed before averaging: with a period of 1000, averaging 2 and -998
    // first would give -498, which rounds to no wrap at all.
    for (double* v : {&c1, &c2, &r1, &r2}) *v -= std::round(*v / period) * period;
  }
  return std::array<double, 4>{(c1 + c2) / 2.0, (r1 + r2) / 2.0, ((px[1][1] - px[0][1]) + (px[3][1] - px[2][1])) / 2.0,
                               ((px[2][1] - px[0][1]) + (px[3][1] - px[1][1])) / 2.0};
}

}  // namespace orvane_core::camera::warp_map
