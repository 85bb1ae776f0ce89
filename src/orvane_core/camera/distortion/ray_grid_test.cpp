/*
 * Compares the pixel grid, float by float, with a reference that projects each ray on its own
 * through the camera. The camera model and the grid size select the path under test: pinholes and
 * grids under 16 points wide or high are computed exactly, while larger fisheye grids blend
 * between nodes. NaN stands for a ray without a pixel on both sides, and output buffers are often
 * prefilled so that unwritten floats show up.
 */
#include "orvane_core/camera/distortion/ray_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::distortion::ray_grid {
namespace {

using intrinsics::CameraModel;

// Each ray's pixel through the public projection, inside the image or NaN.
std::vector<float> reference(const CameraIntrinsics& cam, const Vec3& o, const Vec3& sx, const Vec3& sy,
                             std::uint32_t w, std::uint32_t h) {
  std::vector<float> out(2 * std::size_t{w} * h);
  for (std::uint32_t j = 0; j < h; ++j)
    for (std::uint32_t i = 0; i < w; ++i) {
      const Vec3 ray{o[0] + i * sx[0] + j * sy[0], o[1] + i * sx[1] + j * sy[1],
                     o[2] + i * sx[2] + j * sy[2]};
      const auto px = cam.ray_to_pixel(ray);
      // The missing result is tested before it is read. The bounds are tested in double, before
      // narrowing, as the grid does: u = 639.99999999 is inside although it becomes 640 as a
      // float.
      const bool in = px && (*px)[0] >= 0 && (*px)[0] < cam.width && (*px)[1] >= 0 && (*px)[1] < cam.height;
      out[2 * (j * w + i)] = in ? static_cast<float>((*px)[0]) : NAN;
      out[2 * (j * w + i) + 1] = in ? static_cast<float>((*px)[1]) : NAN;
    }
  return out;
}

// NaN never equals itself, so it needs its own branch; b is the reference that decides which
// elements must be NaN. A size mismatch ends only this helper, not the calling test.
void expect_same_bits_or_nan(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::isnan(b[k]))
      EXPECT_TRUE(std::isnan(a[k])) << k;
    else
      EXPECT_EQ(a[k], b[k]) << k;
  }
}

TEST(RayToPixelGrid, PinholeIsExactWithNaNBehindAndOutside) {
  const CameraIntrinsics cam{CameraModel::Pinhole{500, 480, 320, 240}, 640, 480};
  // Rays sweep from beyond the left edge to behind the camera.
  const Vec3 o{-0.9, 0.6, -1.0}, sx{0.02, 0, 0.001}, sy{0, -0.02, 0.02};
  // Point (0, 0) lands at u = 320 − 500 · 0.9 = −130, left of the image. From row 51 on, z is at
  // least −1 + 51 · 0.02 = 0.02, behind the camera, so the height must go well past 50.
  const std::uint32_t w = 90, h = 70;
  std::vector<float> out(2 * w * h);
  ray_to_pixel_grid(cam, o, sx, sy, w, h, out);
  const auto ref = reference(cam, o, sx, sy, w, h);
  expect_same_bits_or_nan(out, ref);
  // Both kinds must occur in the reference, or the comparison would cover only one outcome.
  std::size_t nan = 0, finite = 0;
  for (float v : ref) (std::isnan(v) ? nan : finite)++;
  EXPECT_GT(nan, 0u);
  EXPECT_GT(finite, 0u);
}

TEST(RayToPixelGrid, UndistortedLanesGiveTheScalarBytes) {
  // Widths with every remainder, rays crossing each image edge and passing behind the camera, a NaN
  // origin row, and grids large enough to be split between threads.
  const std::vector<CameraIntrinsics> cams{{CameraModel::Pinhole{500, 480, 320, 240}, 640, 480},
                                           {CameraModel::SimplePinhole{300, 100.5, 80.25}, 200, 160}};
  // No component is zero, so each product and sum takes part in the rounding that the two paths
  // must share.
  const Vec3 sx{0.0173, 0.0011, 0.0009}, sy{0.0007, -0.0191, 0.0213};
  for (const auto& cam : cams)
    for (const Vec3& o : {Vec3{-0.9, 0.6, -1.0}, Vec3{-0.4, 0.3, -0.2}, Vec3{NAN, 0.1, -1.0}})
      for (std::uint32_t w : {1u, 3u, 4u, 5u, 8u, 11u, 97u})
        for (std::uint32_t h : {1u, 7u, 64u}) {
          // Widths 1 and 3 leave the whole row to the scalar loop. Width 11 takes groups starting
          // at columns 0, 4 and 7, so column 7 is written twice.
          SCOPED_TRACE(::testing::Message() << "w " << w << " h " << h << " o " << o[0]);
          // The fillers differ, so a float that neither call writes makes the comparison fail.
          std::vector<float> lanes(2 * std::size_t{w} * h, -1.0f), scalar(lanes.size(), -2.0f);
          ray_to_pixel_grid(cam, o, sx, sy, w, h, lanes);
          {
            // The object lives only for this block, around the second call; the first call must
            // run before it exists.
            orvane_core_base::numeric::ForceScalarKernels scalar_only;
            ray_to_pixel_grid(cam, o, sx, sy, w, h, scalar);
          }
          // Comparing bytes also covers the bits of the NaNs and the sign of zero, which a float
          // comparison would not.
          EXPECT_EQ(std::memcmp(lanes.data(), scalar.data(), lanes.size() * sizeof(float)), 0);
        }
}

TEST(RayToPixelGrid, NarrowFisheyeGridsAreExact) {
  const CameraIntrinsics cam{CameraModel::OpenCvFisheye{300, 310, 320, 240, 0.05, -0.01, 0.002, 0}, 640, 480};
  const Vec3 o{-1.2, 0.9, -1.0}, sx{0.15, 0, 0}, sy{0, -0.018, 0};
  std::vector<float> out(2 * 15 * 100);
  // A width of 15 is one below the interpolation limit, so even 100 rows take the exact path and
  // must match without tolerance.
  ray_to_pixel_grid(cam, o, sx, sy, 15, 100, out);
  expect_same_bits_or_nan(out, reference(cam, o, sx, sy, 15, 100));
}

TEST(RayToPixelGrid, InterpolatedGridsStayCloseAndKeepTheExactBorder) {
  const CameraIntrinsics cams[] = {
      {CameraModel::OpenCvFisheye{400, 410, 320, 240, 0.05, -0.01, 0.002, 0}, 640, 480},
      {CameraModel::EquidistantFisheye{400, 320, 240}, 640, 480},
      {CameraModel::OrvaneFisheye{400, 320, 240, 1.6, {0.01, -0.02, 0.03, -0.01, 0.02}}, 640, 480},
  };
  struct Grid {
    Vec3 o, sx, sy;
    std::uint32_t w, h;
  };
  // A width of 483 puts the last nodes at columns 480 and 482, and a height of 203 puts them at
  // rows 200 and 202, so the closing cells are 2 points wide and high instead of 8.
  const Grid grids[] = {
      {{-2.2, 1.6, -1.0}, {4.4 / 16, 0, 0}, {0, -3.2 / 16, 0}, 16, 16},  // coarse: mostly exact cells
      // About a pixel per step, running past the right and bottom edges of the image.
      {{0.4, -0.1, -1.0}, {0.0025, 0, 0.0001}, {0.0001, -0.0025, 0}, 483, 203},
  };
  for (const auto& cam : cams) {
    for (const Grid& g : grids) {
      std::vector<float> out(2 * std::size_t{g.w} * g.h, -1.0f);
      ray_to_pixel_grid(cam, g.o, g.sx, g.sy, g.w, g.h, out);
      const auto ref = reference(cam, g.o, g.sx, g.sy, g.w, g.h);
      double worst = 0;
      std::size_t blended = 0, nan = 0;
      for (std::size_t k = 0; k < ref.size(); ++k) {
        // NaN must fall on the same elements, which holds only if cells crossing the image border
        // are computed point by point.
        ASSERT_EQ(std::isnan(out[k]), std::isnan(ref[k])) << cam.model.name() << " " << k;
        if (std::isnan(ref[k])) {
          ++nan;
          continue;
        }
        worst = std::max(worst, static_cast<double>(std::abs(out[k] - ref[k])));
        blended += out[k] != ref[k];
      }
      // The limit is looser than the 0.02 px tolerance because a cell is tested at five points
      // only, and the error between them may be somewhat larger.
      EXPECT_LT(worst, 0.05) << cam.model.name();
      if (g.w > 16) {
        EXPECT_GT(blended, 0u) << cam.model.name();  // some cells were interpolated
        EXPECT_GT(nan, 0u) << cam.model.name();
      }
      // Nodes (every 8th point and the last row and column) are exact.
      for (std::uint32_t j : {0u, 8u, g.h - 1})
        for (std::uint32_t i : {0u, 8u, g.w - 1}) {
          // This is the index of the point's u, the first of its two floats.
          const std::size_t k = 2 * (std::size_t{j} * g.w + i);
          if (!std::isnan(ref[k])) {
            EXPECT_EQ(out[k], ref[k]);
          }
        }
    }
  }
}

TEST(RayToPixelGrid, ShortOutputFillsCompleteRowsOnly) {
  const CameraIntrinsics cam{CameraModel::EquidistantFisheye{250, 320, 240}, 640, 480};
  const Vec3 o{-0.5, 0.4, -1.0}, sx{0.01, 0, 0}, sy{0, -0.01, 0};
  // The 125 floats hold 62 points, fewer than the grid's 400, so this fisheye grid is not
  // interpolated although it is 20 × 20. The exact path writes 125 / 40 = 3 whole rows, 120
  // floats, and leaves the last five alone.
  std::vector<float> out(2 * 20 * 3 + 5, -7.0f);  // three rows and a bit of a fourth
  ray_to_pixel_grid(cam, o, sx, sy, 20, 20, out);
  const auto ref = reference(cam, o, sx, sy, 20, 3);
  expect_same_bits_or_nan(std::vector<float>(out.begin(), out.begin() + 120), ref);
  for (std::size_t k = 120; k < out.size(); ++k) EXPECT_EQ(out[k], -7.0f);

  std::vector<float> none;
  // Width 0 must be caught before the row count is divided by it. The exception is caught by hand
  // because its text is compared too.
  try {
    ray_to_pixel_grid(cam, o, sx, sy, 0, 5, none);
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "chunk size must be non-zero");
  }
}

}  // namespace
}  // namespace orvane_core::camera::distortion::ray_grid
