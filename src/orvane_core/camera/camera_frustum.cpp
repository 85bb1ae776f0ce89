/*
 * Builds pinhole view volumes as eight corners and six inward planes, tests points and other
 * frusta against them, lays out point grids on the rays of distorted cameras, and estimates the
 * shared volume of two frusta by sampling. Corners come first: the planes are derived from them,
 * and the separation test and the estimator take both. Cameras look along −z with y up, so image
 * rows growing downwards mean falling y. Parallel work writes one slot per index and seeks its own
 * place in the random stream, so results do not depend on how the range is split.
 */
#include "orvane_core/camera/camera_frustum.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::frustum {

using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;

namespace {

// Candidates per parallel task: large enough that the split overhead is small, fixed so that each
// task seeks its own place in the one stream.
constexpr std::size_t kChunk = 4096;

// A length in world units only because the plane's normal is a unit vector; the containment
// tolerance relies on that.
double signed_distance(const Plane& pl, const Vec3& p) {
  return pl[0] * p[0] + pl[1] * p[1] + pl[2] * p[2] + pl[3];
}

bool in_frustum(const FrustumPlanes& planes, const double* p) {
  const Vec3 q{p[0], p[1], p[2]};
  // The negated >= makes a NaN distance, from the point or the plane, count as outside.
  for (const Plane& pl : planes)
    if (!(signed_distance(pl, q) >= -kContainmentTolerance)) return false;
  return true;
}

// The transpose stands in for the inverse, so the rotation must be orthonormal.
Vec3 to_world(const Mat3& rotation, const Vec3& center, const Vec3& p) {
  return orvane_core_base::geometry::mul(orvane_core_base::geometry::transpose(rotation), p) + center;
}

}  // namespace

FrustumCorners compute_frustum_corners(const Vec3& center, const Mat3& rotation, std::uint32_t width,
                                       std::uint32_t height, double fx, double fy, double cx, double cy,
                                       double near, double far) {
  const double w = width, h = height;
  const std::array<std::array<double, 2>, 4> pixels{{{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}}};
  FrustumCorners corners{};
  for (int g = 0; g < 2; ++g) {
    const double depth = g == 0 ? near : far;
    for (int k = 0; k < 4; ++k) {
      // With width 640, fx = 500 and cx = 320 the left edge gives x = −0.64, which is −1.92 at
      // depth 3.
      const double x = (pixels[k][0] - cx) / fx;
      const double y = -(pixels[k][1] - cy) / fy;
      // Near corners land in slots 0–3 and far ones in 4–7; the face table below depends on this
      // numbering.
      corners[4 * g + k] = to_world(rotation, center, {x * depth, y * depth, -depth});
    }
  }
  return corners;
}

FrustumPlanes compute_frustum_planes(const FrustumCorners& c) {
  // Corners a, b and c span the face; ref is a corner off that face, used only to pick the
  // normal's sign.
  struct Face {
    int a, b, c, ref;
  };
  // The order is near, far, left, right, top, bottom. A ref on its own face would have a distance
  // of about 0, and rounding would then decide the orientation.
  static constexpr std::array<Face, 6> faces{
      {{0, 1, 2, 5}, {4, 6, 5, 1}, {0, 3, 7, 1}, {1, 5, 6, 0}, {0, 5, 1, 3}, {2, 6, 3, 0}}};
  FrustumPlanes planes{};
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const Face& f = faces[i];
    Vec3 n = orvane_core_base::geometry::cross(c[f.b] - c[f.a], c[f.c] - c[f.a]);
    // The three corners must not be collinear. With near = 0 the four near corners coincide, the
    // cross product is zero and the normal becomes NaN, so in_frustum rejects every point.
    n = (1.0 / orvane_core_base::geometry::norm(n)) * n;
    Plane pl{n[0], n[1], n[2], -orvane_core_base::geometry::dot(n, c[f.a])};
    // The winding of the table cannot be relied on alone, as mirrored corners reverse the cross
    // product.
    if (signed_distance(pl, c[f.ref]) < 0.0) pl = {-pl[0], -pl[1], -pl[2], -pl[3]};
    planes[i] = pl;
  }
  return planes;
}

std::vector<std::uint8_t> points_in_frustum(std::span<const double> points, std::size_t count,
                                            const FrustumPlanes& planes) {
  // Dividing the size, rather than multiplying count by three, keeps a huge count from overflowing
  // the check.
  ORVANE_CHECK(points.size() / 3 >= count, "points must hold three values per point");
  // One byte per point, so tasks can write neighbouring results without sharing an element.
  std::vector<std::uint8_t> out(count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kChunk),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i)
                        out[i] = in_frustum(planes, points.data() + 3 * i) ? 1 : 0;
                    });
  return out;
}

bool frustums_can_intersect(const FrustumCorners& corners_a, const FrustumPlanes& planes_a,
                            const FrustumCorners& corners_b, const FrustumPlanes& planes_b) {
  // Only face planes are tried. Disjoint frusta that can be parted only by a plane touching an
  // edge of each are still reported as possibly meeting.
  auto separated = [](const FrustumPlanes& planes, const FrustumCorners& corners) {
    for (const Plane& pl : planes) {
      const bool all_outside = std::none_of(corners.begin(), corners.end(),
                                            [&](const Vec3& p) { return signed_distance(pl, p) >= 0.0; });
      if (all_outside) return true;
    }
    return false;
  };
  // Both directions are needed: a face of B may part the two when no face of A does.
  return !separated(planes_a, corners_b) && !separated(planes_b, corners_a);
}

DistortedFrustumGrid compute_distorted_frustum_grid(const Vec3& center, const Mat3& rotation,
                                                    const intrinsics::CameraIntrinsics& camera,
                                                    std::uint32_t n, double distance) {
  const bool along_ray = intrinsics::is_angle_based(camera.model.kind());
  const std::size_t side = std::size_t{n} + 1;
  DistortedFrustumGrid grid;
  grid.side = n + 1;
  grid.points.reserve(3 * side * side);
  // With n = 0 the single point is the pixel (0, 0) rather than 0/0.
  for (std::size_t r = 0; r < side; ++r) {
    for (std::size_t c = 0; c < side; ++c) {
      // c runs up to n inclusive, so the last column lies on the image's right edge, at pixel x =
      // width.
      const double fu = n == 0 ? 0.0 : static_cast<double>(c) / n;
      const double fv = n == 0 ? 0.0 : static_cast<double>(r) / n;
      const Vec3 ray = camera.pixel_to_ray({fu * camera.width, fv * camera.height});
      // Ahead of the camera ray[2] is negative, so the scale is positive and p lands at z =
      // −distance. Angle-based rays can lie 90° or more off the axis, where ray[2] is zero or
      // positive, so those are scaled by length instead.
      const Vec3 p = along_ray ? distance * ray : (-distance / ray[2]) * ray;
      const Vec3 w = to_world(rotation, center, p);
      grid.points.insert(grid.points.end(), w.begin(), w.end());
    }
  }
  return grid;
}

double estimate_frustum_intersection_volume(const FrustumCorners& corners_a, const FrustumPlanes& planes_a,
                                            const FrustumPlanes& planes_b, std::size_t n,
                                            orvane_core_base::numeric::ChaCha12Rng& rng, double volume_a,
                                            const orvane_progress::Progress& progress) {
  // Leaves before the stream position is touched.
  if (n == 0) return 0.0;
  Vec3 lo = corners_a[0], hi = corners_a[0];
  for (const Vec3& p : corners_a)
    for (int k = 0; k < 3; ++k) {
      // std::min and std::max keep the old bound when p[k] is NaN, so a NaN corner can vanish from
      // the box; that is why the corners themselves are checked below.
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  // Oversampling makes up for candidates that miss A. An unrotated frustum from depth 1 to 2 fills
  // 7/12 of its box, so about 2.3·n of the 4·n land inside.
  const std::size_t candidates = 4 * n;
  const std::uint64_t start = rng.word_pos();
  // Each candidate takes three outputs, six words; the caller's stream moves on by all of them.
  rng.set_word_pos(start + 6 * static_cast<std::uint64_t>(candidates));
  // A box with a non-finite corner cannot be sampled uniformly: no estimate.
  for (const Vec3& p : corners_a)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return 0.0;

  // Candidates are drawn and tested a block at a time, so memory stays the same whatever n is; each
  // candidate reads its own stream position, so the blocks see exactly the draws of one pass over all.
  constexpr std::size_t kBlock = 64 * kChunk;
  // Holds at most 64·4096 = 262144 candidates, about 6 MiB of doubles.
  std::vector<double> drawn;
  std::vector<double> taken;
  std::size_t k = 0, count = 0;
  for (std::size_t first = 0; first < candidates && k < n; first += kBlock) {
    if (progress.is_cancelled()) return 0.0;
    const std::size_t size = std::min(kBlock, candidates - first);
    drawn.resize(3 * size);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, size, kChunk),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        orvane_core_base::numeric::ChaCha12Rng local = rng;
                        // Indexed by the candidate's global number: with first = 262144 and
                        // r.begin() = 4096 the task starts 6·266240 = 1597440 words after start.
                        local.set_word_pos(start + 6 * static_cast<std::uint64_t>(first + r.begin()));
                        for (std::size_t i = r.begin(); i != r.end(); ++i)
                          for (int c = 0; c < 3; ++c) {
                            // The top 52 bits scaled by 2⁻⁵² give an exact u in [0, 1).
                            const double u = static_cast<double>(local.next_u64() >> 12) * 0x1.0p-52;
                            drawn[3 * i + c] = lo[c] + u * (hi[c] - lo[c]);
                          }
                      });
    const auto in_a = points_in_frustum(drawn, size, planes_a);
    taken.clear();
    // Taken sequentially in candidate order and capped at n in total, so the same n points are
    // kept however the tasks ran.
    for (std::size_t i = 0; i < size && k + taken.size() / 3 < n; ++i)
      if (in_a[i]) taken.insert(taken.end(), drawn.begin() + 3 * i, drawn.begin() + 3 * i + 3);
    const std::size_t block_taken = taken.size() / 3;
    if (block_taken == 0) continue;
    const auto in_b = points_in_frustum(taken, block_taken, planes_b);
    count += static_cast<std::size_t>(std::count(in_b.begin(), in_b.end(), std::uint8_t{1}));
    k += block_taken;
  }
  if (k == 0) return 0.0;
  // Divides by the points actually kept, which may be fewer than n when A fills little of its box.
  return volume_a * (static_cast<double>(count) / static_cast<double>(k));
}

}  // namespace orvane_core::camera::frustum
