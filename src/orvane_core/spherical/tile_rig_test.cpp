#include "orvane_core/spherical/tile_rig.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::spherical::tile_rig {
namespace {

using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

SphericalTileRigParams rig_params(std::size_t n, std::uint64_t seed) {
  SphericalTileRigParams p;
  p.n = n;
  p.arc_per_pixel = 0.01;
  p.overlap_factor = 1.15;
  SphereRelaxParams relax;
  relax.seed = seed;
  p.relax = relax;
  return p;
}

SphericalTileRig seeded_rig(std::size_t n, std::uint64_t seed = 7) { return *SphericalTileRig::create(rig_params(n, seed)); }

TEST(SphericalTileRig, RefusesBadParametersInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::size_t n;
    double arc;
    double overlap;
    Vec3 centre;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, 0.0, 1.15, {0, 0, 0}, "n must be >= 2"},
      {1, 0.01, 1.15, {0, 0, 0}, "n must be >= 2"},
      {20, 0.0, 1.15, {0, 0, 0}, "arc_per_pixel must be finite and > 0"},
      {20, -0.01, 1.15, {0, 0, 0}, "arc_per_pixel must be finite and > 0"},
      {20, nan, 1.15, {0, 0, 0}, "arc_per_pixel must be finite and > 0"},
      {20, inf, 1.15, {0, 0, 0}, "arc_per_pixel must be finite and > 0"},
      {20, 0.01, 0.999, {0, nan, 0}, "overlap_factor must be finite and >= 1.0"},
      {20, 0.01, inf, {0, 0, 0}, "overlap_factor must be finite and >= 1.0"},
      {20, 0.01, 1.0, {0, 0, 0}, nullptr},
      {20, 0.01, 1.15, {0, nan, 0}, "centre must contain only finite components"},
      {2, 0.01, 1.15, {0, 0, 0}, "half_fov_rad must be below pi/2; raise n or lower overlap_factor"},
  };
  for (const Case& c : cases) {
    SphericalTileRigParams p = rig_params(c.n, 3);
    p.arc_per_pixel = c.arc;
    p.overlap_factor = c.overlap;
    p.centre = c.centre;
    const auto rig = SphericalTileRig::create(p);
    if (c.message) {
      ASSERT_FALSE(rig.has_value()) << c.message;
      EXPECT_EQ(rig.error().message(), c.message);
    } else {
      ASSERT_TRUE(rig.has_value());
      EXPECT_NEAR(rig->half_fov_rad(), rig->measured_max_coverage_angle(), 0.0);
    }
  }
}

TEST(SphericalTileRig, BasesAreRightHandedAndRaysAreCovered) {
  const SphericalTileRig rig = seeded_rig(40);
  ASSERT_EQ(rig.len(), 40u);
  for (std::size_t i = 0; i < rig.len(); ++i) {
    const Vec3& d = rig.direction(i);
    const Vec3 c = cross(rig.basis(i)[0], rig.basis(i)[1]);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], -d[k], 1e-12);
    EXPECT_NEAR(norm(d), 1.0, 1e-12);
  }
  // Every direction has a tile within the half field of view (overlap 1.15 on the measured coverage).
  orvane_core_base::numeric::ChaCha12Rng rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(99);
  std::vector<float> q(3 * 100000);
  for (std::size_t i = 0; i < 100000; ++i) {
    double v[3], len2;
    do {
      for (double& c : v) c = 2.0 * rng.next_f64() - 1.0;
      len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    } while (len2 > 1.0 || len2 < 1e-6);
    for (int c = 0; c < 3; ++c) q[3 * i + c] = static_cast<float>(v[c] / std::sqrt(len2));
  }
  const auto near = rig.direction_index().nearest(q, 100000);
  double worst = 0.0;
  for (std::size_t i = 0; i < 100000; ++i) {
    const Vec3 w{q[3 * i], q[3 * i + 1], q[3 * i + 2]};
    worst = std::max(worst, std::acos(std::min(1.0, dot(w, rig.direction(near[i])) / norm(w))));
  }
  EXPECT_LT(worst, rig.half_fov_rad());
  EXPECT_GT(worst, 0.9 * rig.measured_max_coverage_angle());
}

TEST(SphericalTileRig, SeedRepeatsTheRig) {
  const SphericalTileRig a = seeded_rig(30, 11), b = seeded_rig(30, 11);
  EXPECT_EQ(a.directions(), b.directions());
  EXPECT_EQ(a.bases(), b.bases());
  EXPECT_EQ(a.half_fov_rad(), b.half_fov_rad());
  EXPECT_EQ(a.measured_max_nn_angle(), b.measured_max_nn_angle());
  EXPECT_EQ(a.patch_size(), b.patch_size());
  SphericalTileRigParams p = rig_params(30, 0);
  p.relax->seed.reset();
  EXPECT_NE(SphericalTileRig::create(p)->directions(), SphericalTileRig::create(p)->directions());
}

TEST(SphericalTileRig, AtlasLayoutAndEdits) {
  SphericalTileRigParams p = rig_params(10, 5);
  p.arc_per_pixel = 1.0;
  SphericalTileRig rig = *SphericalTileRig::create(p);
  EXPECT_EQ(rig.patch_size(), 5u);
  EXPECT_EQ(rig.atlas_cols(), 4u);
  EXPECT_EQ(rig.atlas_rows(), 3u);
  EXPECT_EQ(rig.atlas_size(), (std::pair<std::uint32_t, std::uint32_t>{20, 15}));
  rig.set_patch_size(32);
  EXPECT_EQ(rig.tile_atlas_origin(5), (std::pair<std::uint32_t, std::uint32_t>{32, 32}));
  try {
    (void)rig.tile_atlas_origin(10);
    ADD_FAILURE();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "tile index 10 out of range");
  }
  EXPECT_THROW(rig.set_patch_size(0), orvane::ContractViolation);
  p.atlas_cols = 0;
  EXPECT_EQ(SphericalTileRig::create(p)->atlas_cols(), 1u);

  rig.set_patch_size(64);
  const CameraIntrinsics cam = rig.tile_camera();
  EXPECT_EQ(cam.width, 64u);
  const auto fp = cam.model.focal_principal();
  EXPECT_EQ(fp.cx, 32.0);
  EXPECT_NEAR(fp.fx, 32.0 / std::tan(rig.half_fov_rad()), 1e-12);

  const auto dirs = rig.directions();
  const double half_fov = rig.half_fov_rad();
  Se3Transform t;
  t.scale = 2.0;
  t.translation = {1.0, 0.0, 0.0};
  rig.apply_transform(t);
  EXPECT_EQ(rig.centre(), (Vec3{1.0, 0.0, 0.0}));
  EXPECT_EQ(rig.directions(), dirs);
  EXPECT_EQ(rig.half_fov_rad(), half_fov);
}

TEST(SphericalTileRig, SubsetKeepsParentNumbers) {
  const SphericalTileRig rig = seeded_rig(40);
  const SphericalTileRig sub = rig.tiles_subset(3, 13);
  EXPECT_EQ(sub.len(), 10u);
  EXPECT_EQ(sub.atlas_cols(), 4u);
  EXPECT_EQ(sub.direction(0), rig.direction(3));
  EXPECT_EQ(sub.half_fov_rad(), rig.half_fov_rad());
  EXPECT_EQ(sub.patch_size(), rig.patch_size());
  EXPECT_EQ(rig.tiles_subset(5, 5).atlas_cols(), 1u);
  EXPECT_THROW((void)rig.tiles_subset(5, 41), orvane::ContractViolation);
}

TEST(SphericalTileRig, FromPartsChecks) {
  const SphericalTileRig rig = seeded_rig(12);
  auto parts = [&] {
    SphericalTileRigParts p;
    p.directions = rig.directions();
    p.bases = rig.bases();
    p.centre = rig.centre();
    p.half_fov_rad = rig.half_fov_rad();
    p.measured_max_nn_angle = rig.measured_max_nn_angle();
    p.measured_max_coverage_angle = rig.measured_max_coverage_angle();
    p.patch_size = rig.patch_size();
    p.atlas_cols = rig.atlas_cols();
    return p;
  };
  const auto same = SphericalTileRig::from_parts(parts());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->bases(), rig.bases());

  auto p = parts();
  p.directions.resize(3);
  p.bases.resize(2);
  EXPECT_EQ(SphericalTileRig::from_parts(p).error().message(), "invalid rig parts: directions length 3 != bases length 2");
  p = parts();
  p.directions[3] = {0.0, 2.0, 0.0};
  EXPECT_EQ(SphericalTileRig::from_parts(p).error().message(), "invalid rig parts: direction 3 is not unit length (norm 2)");
  p = parts();
  for (double& c : p.bases[0][1]) c = -c;
  EXPECT_EQ(SphericalTileRig::from_parts(p).error().message(),
            "invalid rig parts: basis 0 does not satisfy e_right x e_up == -direction for direction 0");
  p = parts();
  p.half_fov_rad = 1.6;
  EXPECT_EQ(SphericalTileRig::from_parts(p).error().message(),
            "half_fov_rad must be below pi/2; raise n or lower overlap_factor");
  p = parts();
  p.half_fov_rad = 0.0;
  EXPECT_EQ(SphericalTileRig::from_parts(p).error().message(), "invalid rig parts: half_fov_rad must be finite and > 0");
  p = parts();
  p.atlas_cols = 0;
  EXPECT_EQ(SphericalTileRig::from_parts(p).error().message(), "invalid rig parts: atlas_cols must be > 0");
}

TEST(SphericalTileRig, BasisReferenceAxis) {
  SphericalTileRigParts p;
  p.directions = {{0, 1, 0}, {0, 0, 1}};
  p.bases = {TileBasis{Vec3{0, 0, 1}, Vec3{-1, 0, 0}}, TileBasis{Vec3{1, 0, 0}, Vec3{0, -1, 0}}};
  p.half_fov_rad = 1.0;
  p.patch_size = 8;
  p.atlas_cols = 2;
  EXPECT_TRUE(SphericalTileRig::from_parts(p).has_value());
}

TEST(AtlasWarps, FromAtlasOfTileCameraHitsItsOwnCell) {
  SphericalTileRig rig = seeded_rig(20);
  rig.set_patch_size(16);
  const CameraIntrinsics cam = rig.tile_camera();
  for (std::size_t t : {0u, 7u, 19u}) {
    const RotQuaternion q = RotQuaternion::from_rotation_matrix(rig.tile_rotation(t));
    const WarpMap map = rig.warp_from_atlas_with_rotation(cam, q);
    const auto [ox, oy] = rig.tile_atlas_origin(t);
    const auto c = map.coordinates();
    std::size_t hits = 0;
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 16; ++x) {
        const float mx = c[2 * (y * 16 + x)], my = c[2 * (y * 16 + x) + 1];
        if (std::isnan(mx)) continue;
        // Every position lies in the cell of a real tile.
        const auto cell = static_cast<std::size_t>(mx / 16) + static_cast<std::size_t>(my / 16) * rig.atlas_cols();
        ASSERT_LT(cell, rig.len());
        if (std::abs(mx - (ox + x + 0.5f)) < 1e-3f && std::abs(my - (oy + y + 0.5f)) < 1e-3f) ++hits;
      }
    // The tile is the nearest one around its centre at least.
    EXPECT_GE(hits, 16u);
  }
}

TEST(AtlasWarps, FromAtlasUsesTheIndexNearestTile) {
  SphericalTileRig rig = seeded_rig(150);
  rig.set_patch_size(16);
  const CameraIntrinsics dst{camera::intrinsics::CameraModel::Equirectangular{256.0 / (2 * std::numbers::pi),
                                                                             128.0 / std::numbers::pi, 128.0, 64.0},
                             256, 128};
  const RotQuaternion q = *RotQuaternion::from_axis_angle({0.3, 1.0, -0.2}, 0.7);
  const WarpMap map = rig.warp_from_atlas_with_rotation(dst, q);
  const auto fp = dst.model.focal_principal();
  const Mat3 r = q.to_rotation_matrix();
  const auto c = map.coordinates();
  std::size_t valid = 0;
  for (std::uint32_t y = 0; y < 128; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      const Vec3 w = orvane_core_base::geometry::mul(
          r, dst.model.undistort_to_ray({(x + 0.5 - fp.cx) / fp.fx, (y + 0.5 - fp.cy) / fp.fy}));
      const float qf[3] = {static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2])};
      const std::uint32_t t = rig.direction_index().nearest(std::span<const float>(qf, 3), 1)[0];
      const float mx = c[2 * (y * 256 + x)], my = c[2 * (y * 256 + x) + 1];
      if (std::isnan(mx)) continue;
      ++valid;
      const auto cell = static_cast<std::size_t>(mx / 16) + static_cast<std::size_t>(my / 16) * rig.atlas_cols();
      ASSERT_EQ(cell, t) << x << " " << y;
    }
  EXPECT_GT(valid, 256u * 128u * 9 / 10);
}

// Sixty tiles whose half field of view is narrowed to `factor` of the coverage angle, so that parts of a
// view fall outside every cell.
SphericalTileRig narrowed_rig(double factor = 0.8) {
  const SphericalTileRig wide = seeded_rig(60, 3);
  SphericalTileRigParts parts{wide.directions(),
                              wide.bases(),
                              wide.centre(),
                              factor * wide.measured_max_coverage_angle(),
                              wide.measured_max_nn_angle(),
                              wide.measured_max_coverage_angle(),
                              12,
                              7};
  return *SphericalTileRig::from_parts(parts);
}

// Compares every pair of `map`, NaN included, with the single-pixel formula: the index's nearest tile, the
// tile camera's own projection, the cell test. Returns how many pixels fell outside their tile's cell.
std::size_t expect_per_pixel_formula(const SphericalTileRig& rig, const CameraIntrinsics& dst,
                                     const RotQuaternion& q, const WarpMap& map) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const CameraIntrinsics tile = rig.tile_camera();
  const double p = rig.patch_size();
  const auto fp = dst.model.focal_principal();
  const Mat3 r = q.to_rotation_matrix();
  const auto c = map.coordinates();
  std::size_t off_cell = 0;
  for (std::uint32_t y = 0; y < dst.height; ++y)
    for (std::uint32_t x = 0; x < dst.width; ++x) {
      const Vec3 w = orvane_core_base::geometry::mul(
          r, dst.model.undistort_to_ray({(x + 0.5 - fp.cx) / fp.fx, (y + 0.5 - fp.cy) / fp.fy}));
      const float qf[3] = {static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2])};
      const std::uint32_t t = rig.direction_index().nearest(std::span<const float>(qf, 3), 1)[0];
      const auto& b = rig.bases()[t];
      const auto px = tile.ray_to_pixel({dot(b[0], w), dot(b[1], w), -dot(rig.directions()[t], w)});
      double ex = nan, ey = nan;
      if (px && (*px)[0] >= 0 && (*px)[0] < p && (*px)[1] >= 0 && (*px)[1] < p) {
        const auto [ox, oy] = rig.tile_atlas_origin(t);
        ex = (*px)[0] + ox, ey = (*px)[1] + oy;
      } else {
        ++off_cell;
      }
      const float want[2] = {static_cast<float>(ex), static_cast<float>(ey)};
      EXPECT_EQ(std::memcmp(&c[2 * (std::size_t{y} * dst.width + x)], want, sizeof want), 0) << x << " " << y;
      if (::testing::Test::HasFailure()) return off_cell;
    }
  return off_cell;
}

// Every pair, NaN included, as the single-pixel formula gives it. The narrowed tiles leave parts of the
// view outside every cell.
TEST(AtlasWarps, FromAtlasMatchesThePerPixelFormula) {
  const SphericalTileRig rig = narrowed_rig();
  const CameraIntrinsics views[] = {
      {camera::intrinsics::CameraModel::Pinhole{90.0, 95.0, 101.3, 60.0}, 203, 117},
      // Centred on the principal point: mirrored across both centre lines, then across one.
      {camera::intrinsics::CameraModel::Pinhole{90.0, 95.0, 100.5, 58.5}, 201, 117},
      {camera::intrinsics::CameraModel::Pinhole{70.0, 60.0, 101.5, 60.0}, 203, 117},
      {camera::intrinsics::CameraModel::SimplePinhole{40.0, 3.0, 2.5}, 6, 5},
      // Rays through the camera batches, their norms bounded row by row.
      {camera::intrinsics::CameraModel::OpenCvFisheye{60.0, 62.0, 80.5, 49.0, 0.05, -0.01, 0.002, 0.0}, 161,
       99},
      {camera::intrinsics::CameraModel::Equirectangular{100.0 / (2 * std::numbers::pi),
                                                        50.0 / std::numbers::pi, 50.0, 25.0},
       100, 50}};
  std::size_t off_cell = 0;
  for (const CameraIntrinsics& dst : views)
    for (const RotQuaternion& q :
         {RotQuaternion::identity(), *RotQuaternion::from_axis_angle({0.2, -1.0, 0.4}, 2.1)}) {
      off_cell += expect_per_pixel_formula(rig, dst, q, rig.warp_from_atlas_with_rotation(dst, q));
      ASSERT_FALSE(HasFailure());
    }
  EXPECT_GT(off_cell, 100u);
}

// Pixels well inside a tile's inner ball skip the cell test where the ball provably lies inside the cell.
// Narrowing the tiles step by step moves their cells' edges across their inner balls, so that some tiles
// keep the shortcut and others lose it, and pixels just past a cell's edge still come out NaN.
TEST(AtlasWarps, FromAtlasMatchesThePerPixelFormulaAsCellsShrinkPastTheInnerBalls) {
  const CameraIntrinsics dst{camera::intrinsics::CameraModel::Pinhole{60.0, 60.0, 80.0, 60.0}, 160, 120};
  for (const double factor : {1.15, 0.85, 0.75, 0.72, 0.7, 0.68, 0.66, 0.64, 0.62, 0.6, 0.45})
    for (const RotQuaternion& q :
         {RotQuaternion::identity(), *RotQuaternion::from_axis_angle({0.2, -1.0, 0.4}, 2.1),
          *RotQuaternion::from_axis_angle({-0.7, 0.1, 0.3}, 0.8)}) {
      SCOPED_TRACE(::testing::Message() << "factor " << factor);
      const SphericalTileRig rig = narrowed_rig(factor);
      expect_per_pixel_formula(rig, dst, q, rig.warp_from_atlas_with_rotation(dst, q));
      ASSERT_FALSE(HasFailure());
    }
}

// Long rows over many small tiles: pinhole rows cross many cells, and runs of pixels near a cell's edge are
// settled for a whole stretch of the row at once. Mirrored focal lengths run the rows in reverse.
TEST(AtlasWarps, FromAtlasMatchesThePerPixelFormulaAlongLongPinholeRows) {
  SphericalTileRig rig = seeded_rig(1000, 2);
  rig.set_patch_size(12);
  using camera::intrinsics::CameraModel;
  const CameraIntrinsics views[] = {{CameraModel::Pinhole{300.0, 300.0, 400.0, 30.0}, 800, 60},
                                    {CameraModel::Pinhole{-300.0, 280.0, 399.5, 30.0}, 799, 60},
                                    {CameraModel::Pinhole{250.0, -250.0, 401.0, 29.5}, 803, 59}};
  for (const CameraIntrinsics& dst : views)
    for (const RotQuaternion& q : {RotQuaternion::identity(), *RotQuaternion::from_axis_angle({0.2, -1.0, 0.4}, 2.1),
                                   *RotQuaternion::from_axis_angle({-0.7, 0.1, 0.3}, 0.8)}) {
      expect_per_pixel_formula(rig, dst, q, rig.warp_from_atlas_with_rotation(dst, q));
      ASSERT_FALSE(HasFailure());
    }
}

// Large maps reuse the storage of freed ones: whatever the old values, every pair (NaN included) is the
// one a map built on fresh storage holds.
TEST(AtlasWarps, FromAtlasRebuiltOnReusedStorageKeepsItsBits) {
  const SphericalTileRig rig = narrowed_rig();
  const CameraIntrinsics dst{camera::intrinsics::CameraModel::Pinhole{300.0, 310.0, 512.3, 255.1}, 1025, 513};
  const RotQuaternion qs[] = {RotQuaternion::identity(), *RotQuaternion::from_axis_angle({0.2, -1.0, 0.4}, 2.1)};
  std::vector<std::vector<float>> fresh;
  for (const RotQuaternion& q : qs) {
    const WarpMap map = rig.warp_from_atlas_with_rotation(dst, q);
    fresh.emplace_back(map.coordinates().begin(), map.coordinates().end());
  }
  ASSERT_NE(fresh[0], fresh[1]);
  for (int round = 0; round < 3; ++round)
    for (std::size_t i : {1u, 0u}) {
      const WarpMap map = rig.warp_from_atlas_with_rotation(dst, qs[i]);
      ASSERT_EQ(std::memcmp(map.coordinates().data(), fresh[i].data(), fresh[i].size() * sizeof(float)), 0)
          << round << " " << i;
    }
}

// The nearest-tile shortcuts a rig keeps between maps: copies outlive the rig that built them, and a
// turned rig maps as one built from the turned directions.
TEST(AtlasWarps, FromAtlasOfCopiesAndTurnedRigs) {
  const CameraIntrinsics dst{camera::intrinsics::CameraModel::Pinhole{120.0, 120.0, 80.5, 60.0}, 161, 121};
  const RotQuaternion q = *RotQuaternion::from_axis_angle({1.0, 0.3, -0.2}, 0.9);
  const auto same = [](const WarpMap& a, const WarpMap& b) {
    return a.coordinates().size() == b.coordinates().size() &&
           std::memcmp(a.coordinates().data(), b.coordinates().data(), a.coordinates().size_bytes()) == 0;
  };
  std::optional<SphericalTileRig> original = seeded_rig(80);
  original->set_patch_size(10);
  const WarpMap before = original->warp_from_atlas_with_rotation(dst, q);
  const SphericalTileRig copy = *original;
  SphericalTileRig turned = *original;
  original.reset();
  EXPECT_TRUE(same(copy.warp_from_atlas_with_rotation(dst, q), before));

  Se3Transform t;
  t.rotation = *RotQuaternion::from_axis_angle({0.0, 1.0, 0.0}, 1.3);
  turned.apply_transform(t);
  SphericalTileRigParts parts{turned.directions(),
                              turned.bases(),
                              turned.centre(),
                              turned.half_fov_rad(),
                              turned.measured_max_nn_angle(),
                              turned.measured_max_coverage_angle(),
                              turned.patch_size(),
                              turned.atlas_cols()};
  const SphericalTileRig rebuilt = *SphericalTileRig::from_parts(parts);
  const WarpMap after = turned.warp_from_atlas_with_rotation(dst, q);
  EXPECT_FALSE(same(after, before));
  EXPECT_TRUE(same(after, rebuilt.warp_from_atlas_with_rotation(dst, q)));
}

TEST(AtlasWarps, ToAtlasLeavesEmptyCellsAndOutsideNaN) {
  SphericalTileRig rig = seeded_rig(10);
  rig.set_patch_size(8);
  const CameraIntrinsics src = rig.tile_camera();
  const WarpMap map = rig.warp_to_atlas_with_rotation(src, RotQuaternion::from_rotation_matrix(rig.tile_rotation(2)).inverse());
  const auto [w, h] = rig.atlas_size();
  ASSERT_EQ(map.width(), w);
  const auto c = map.coordinates();
  // Tile 2's own cell maps onto the source pixel centres.
  const auto [ox, oy] = rig.tile_atlas_origin(2);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      const std::size_t i = 2 * ((oy + y) * static_cast<std::size_t>(w) + ox + x);
      EXPECT_NEAR(c[i], x + 0.5, 1e-4);
      EXPECT_NEAR(c[i + 1], y + 0.5, 1e-4);
    }
  // Cells 10 and 11 hold no tile.
  for (std::uint32_t y = 16; y < 24; ++y)
    for (std::uint32_t x = 16; x < 32; ++x) EXPECT_TRUE(std::isnan(c[2 * (y * static_cast<std::size_t>(w) + x)]));
}

TEST(AtlasWarps, ResampleNearestTilePicksLargestDot) {
  SphericalTileRig rig = seeded_rig(24);
  rig.set_patch_size(16);
  const auto [w, h] = rig.atlas_size();
  std::vector<float> atlas(static_cast<std::size_t>(w) * h * 2, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t t = 0; t < rig.len(); ++t) {
    const auto [ox, oy] = rig.tile_atlas_origin(t);
    // The cell's outer ring stays NaN so that a sample never mixes two tiles.
    for (std::uint32_t y = 1; y < 15; ++y)
      for (std::uint32_t x = 1; x < 15; ++x) {
        const std::size_t i = ((oy + y) * static_cast<std::size_t>(w) + ox + x) * 2;
        atlas[i] = static_cast<float>(t);
        atlas[i + 1] = static_cast<float>(t) + 0.5f;
      }
  }
  const CameraIntrinsics dst{camera::intrinsics::CameraModel::Equirectangular{64.0 / (2 * std::numbers::pi),
                                                                             32.0 / std::numbers::pi, 32.0, 16.0},
                             64, 32};
  const auto out = rig.resample_atlas(atlas, 2, dst, RotQuaternion::identity(), 1);
  const auto fp = dst.model.focal_principal();
  std::size_t valid = 0;
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      const float v = out[(y * 64 + x) * 2];
      if (std::isnan(v)) continue;
      ++valid;
      const Vec3 ray = dst.model.undistort_to_ray({(x + 0.5 - fp.cx) / fp.fx, (y + 0.5 - fp.cy) / fp.fy});
      std::size_t best = 0, second = 1;
      for (std::size_t t = 0; t < rig.len(); ++t) {
        const double d = dot(rig.direction(t), ray);
        if (d > dot(rig.direction(best), ray)) {
          second = best;
          best = t;
        } else if (t != best && d > dot(rig.direction(second), ray)) {
          second = t;
        }
      }
      if (dot(rig.direction(best), ray) - dot(rig.direction(second), ray) < 1e-5) continue;
      EXPECT_NEAR(v, static_cast<float>(best), 1e-4);
      EXPECT_NEAR(out[(y * 64 + x) * 2 + 1], static_cast<float>(best) + 0.5f, 1e-4);
    }
  EXPECT_GT(valid, 64u * 32u * 3 / 4);
  EXPECT_THROW((void)rig.resample_atlas(atlas, 2, dst, RotQuaternion::identity(), 0), orvane::ContractViolation);
  try {
    (void)rig.resample_atlas(std::span<const float>(atlas).first(w * h), 3, dst, RotQuaternion::identity(), 1);
    ADD_FAILURE();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_EQ(std::string(e.what()),
              fmt::format("atlas length {} does not match atlas_size ({}, {}) * channels 3", w * h, w, h));
  }
  // Blending more tiles than there are keeps every value within the tiles' range and the same mask.
  const auto all = rig.resample_atlas(atlas, 2, dst, RotQuaternion::identity(), 100);
  for (std::size_t i = 0; i < out.size(); i += 2) EXPECT_EQ(std::isnan(all[i]), std::isnan(out[i]));
  const auto pooled = rig.resample_atlas(atlas, 2, dst, RotQuaternion::identity(), 3);
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_EQ(std::memcmp(rig.resample_atlas(atlas, 2, dst, RotQuaternion::identity(), 3).data(), pooled.data(),
                        pooled.size() * sizeof(float)),
            0);
}

// One digest over from-atlas maps and byte atlases remapped through them, for centred views (mirrored rows
// and columns, odd and even sizes), off-centre ones, lens models that take the camera batches, and the
// tile camera: the same bits whatever the thread count, a remap before the coordinates are read, and a
// second remap after.
TEST(AtlasWarps, FromAtlasMapsAndRemapsKeepTheirBitsForAnyThreadCount) {
  using camera::intrinsics::CameraModel;
  std::vector<SphericalTileRig> rigs;
  rigs.push_back(*SphericalTileRig::create([] {
    SphericalTileRigParams p = rig_params(300, 1);
    p.arc_per_pixel = 0.004;
    return p;
  }()));
  rigs.back().set_patch_size(32);
  rigs.push_back(narrowed_rig());
  rigs.push_back(seeded_rig(12, 3));
  rigs.back().set_patch_size(9);
  const std::vector<RotQuaternion> rotations = {RotQuaternion::identity(),
                                                *RotQuaternion::from_axis_angle({0.0, 0.0, 1.0}, std::numbers::pi / 2),
                                                *RotQuaternion::from_axis_angle({0.3, -1.0, 0.4}, 2.1),
                                                *RotQuaternion::from_axis_angle({-0.7, 0.1, 0.3}, 0.8)};
  std::uint64_t fnv = 1469598103934665603ull;
  const auto add = [&](const void* data, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) fnv = (fnv ^ static_cast<const std::uint8_t*>(data)[i]) * 1099511628211ull;
  };
  const auto run = [&] {
    fnv = 1469598103934665603ull;
    std::uint32_t s = 5;
    for (std::size_t k = 0; k < rigs.size(); ++k) {
      const SphericalTileRig& rig = rigs[k];
      const auto [aw, ah] = rig.atlas_size();
      std::vector<camera::image::ImageU8> atlases;
      for (std::uint32_t c : {3u, 1u, 4u, 2u}) {
        std::vector<std::uint8_t> bytes(std::size_t{aw} * ah * c);
        for (auto& b : bytes) b = static_cast<std::uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
        atlases.emplace_back(aw, ah, c, std::move(bytes));
      }
      std::vector<CameraIntrinsics> views = {
          {CameraModel::Pinhole{410.0, 410.0, 320.5, 240.0}, 641, 480},
          {CameraModel::Pinhole{350.0, 360.0, 321.0, 240.5}, 642, 481},
          {CameraModel::Pinhole{410.0, 410.0, 300.3, 250.1}, 643, 479},
          {CameraModel::SimplePinhole{260.0, 258.5, 194.5}, 517, 389},
          {CameraModel::Pinhole{30.0, 30.0, 1.5, 1.0}, 3, 2},
          {CameraModel::OpenCv{420.0, 420.0, 320.5, 240.0, -0.1, 0.01, 0.001, -0.0005}, 641, 480},
          {CameraModel::EquidistantFisheye{120.0, 200.5, 150.0}, 401, 300},
          rig.tile_camera()};
      if (k == 0) views.push_back({CameraModel::Pinhole{1000.0, 1000.0, 960.0, 540.0}, 1920, 1080});
      for (std::size_t v = 0; v < views.size(); ++v)
        for (std::size_t r = 0; r < rotations.size(); ++r) {
          const WarpMap map = rig.warp_from_atlas_with_rotation(views[v], rotations[r]);
          const auto& first = atlases[(v + r) % atlases.size()];
          const auto& second = atlases[(v + r + 1) % atlases.size()];
          const camera::image::ImageU8 a = camera::remap::remap_bilinear(first, map);
          const auto coordinates = map.coordinates();
          const camera::image::ImageU8 b = camera::remap::remap_bilinear(second, map);
          add(coordinates.data(), coordinates.size_bytes());
          add(a.bytes().data(), a.bytes().size());
          add(b.bytes().data(), b.bytes().size());
        }
    }
    return fnv;
  };
  for (const int threads : {1, 2, 6}) {
    tbb::task_arena arena(threads);
    EXPECT_EQ(arena.execute(run), 13414297250859390079ull) << threads << " threads";
  }
  // The remap's scalar kernel gives the vector kernel's bytes.
  const orvane_core_base::numeric::ForceScalarKernels scalar;
  tbb::task_arena arena(2);
  EXPECT_EQ(arena.execute(run), 13414297250859390079ull) << "scalar kernels";
}

// A from-atlas map is computed when first read or remapped: until then it must not depend on the rig,
// which may be changed or dropped meanwhile, and first reads from many threads at once (remaps and
// coordinate reads) must all see the one map.
TEST(AtlasWarps, FromAtlasMapsOutliveTheirRigAndAreReadFromManyThreadsAtOnce) {
  const CameraIntrinsics dst{camera::intrinsics::CameraModel::Pinhole{300.0, 300.0, 320.0, 240.0}, 640, 480};
  const RotQuaternion q = *RotQuaternion::from_axis_angle({0.4, 1.0, -0.3}, 1.1);
  std::optional<SphericalTileRig> rig = seeded_rig(80);
  rig->set_patch_size(10);
  const auto [aw, ah] = rig->atlas_size();
  std::vector<std::uint8_t> bytes(std::size_t{aw} * ah * 3);
  std::uint32_t s = 3;
  for (auto& b : bytes) b = static_cast<std::uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
  const camera::image::ImageU8 atlas(aw, ah, 3, std::move(bytes));
  const WarpMap eager = [&] {
    WarpMap m = rig->warp_from_atlas_with_rotation(dst, q);
    (void)m.coordinates();
    return m;
  }();
  const std::vector<float> want(eager.coordinates().begin(), eager.coordinates().end());
  const camera::image::ImageU8 seen = camera::remap::remap_bilinear(atlas, eager);

  const auto same_coordinates = [&](const WarpMap& m) {
    return std::memcmp(m.coordinates().data(), want.data(), want.size() * sizeof(float)) == 0;
  };
  const auto same_bytes = [&](const camera::image::ImageU8& image) { return std::ranges::equal(image.bytes(), seen.bytes()); };
  // Changed, then dropped, before the maps are read or remapped.
  WarpMap remapped_first = rig->warp_from_atlas_with_rotation(dst, q);
  WarpMap read_first = rig->warp_from_atlas_with_rotation(dst, q);
  const WarpMap copied = read_first;
  rig->set_patch_size(16);
  Se3Transform t;
  t.rotation = *RotQuaternion::from_axis_angle({0.0, 1.0, 0.0}, 1.3);
  rig->apply_transform(t);
  rig.reset();
  EXPECT_TRUE(same_bytes(camera::remap::remap_bilinear(atlas, remapped_first)));
  EXPECT_TRUE(same_coordinates(remapped_first));
  EXPECT_TRUE(same_bytes(camera::remap::remap_bilinear(atlas, remapped_first)));
  EXPECT_TRUE(same_coordinates(copied));
  EXPECT_TRUE(same_coordinates(read_first));
  EXPECT_TRUE(same_bytes(camera::remap::remap_bilinear(atlas, read_first)));

  // Many first uses at once, on pool workers and with their own pool work inside.
  const SphericalTileRig again = [] {
    SphericalTileRig r = seeded_rig(80);
    r.set_patch_size(10);
    return r;
  }();
  for (int round = 0; round < 4; ++round) {
    const WarpMap shared = again.warp_from_atlas_with_rotation(dst, q);
    std::atomic<int> wrong{0};
    tbb::parallel_for(0, 16, [&](int i) {
      if (i % 2 == 0 ? !same_bytes(camera::remap::remap_bilinear(atlas, shared)) : !same_coordinates(shared))
        ++wrong;
    });
    EXPECT_EQ(wrong.load(), 0) << round;
  }
}

}  // namespace
}  // namespace orvane_core::spherical::tile_rig
