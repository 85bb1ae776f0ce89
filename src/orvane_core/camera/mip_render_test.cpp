#include "orvane_core/camera/mip_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::camera {
namespace {

using warp_map::WarpMap;

// The one pass gives the bytes of the decomposition plus the mip remapper, over grids that sample the
// photograph finely and coarsely (vector and scalar paths) (several levels) and grids that leave it (holes
// beside sampled pixels).
TEST(MipRender, GivesTheBytesOfTheDecompositionAndTheRemapper) {
  const patch::test_scene::PlaneScene scene([] {
    patch::test_scene::PlaneSceneOptions o;
    o.cameras = 3;
    o.focal = 100.0;
    return o;
  }());
  const auto views = scene.views();
  struct Case {
    double half_extent;
    std::uint32_t side;
  };
  std::size_t levels_seen = 0, holes_seen = 0;
  for (const bool scalar : {false, true}) {
    std::optional<orvane_core_base::numeric::ForceScalarKernels> force;
    if (scalar) force.emplace();
    for (const Case& c : {Case{0.05, 48}, Case{0.3, 48}, Case{1.0, 40}, Case{2.5, 16}, Case{4.0, 7},
                          Case{1.5, 9}, Case{0.8, 6}}) {
      for (std::size_t v = 0; v < views.size(); ++v) {
        SCOPED_TRACE(::testing::Message()
                     << (scalar ? "scalar, " : "") << "half extent " << c.half_extent << ", view " << v);
        const patch::cloud::OrientedPatch patch = scene.patch(c.half_extent, 0.05, -0.1);
        WarpMap map = WarpMap::from_patch(patch, views[v].camera, views[v].cam_from_world, c.side);
        ASSERT_TRUE(mip_render::usable(map));
        const std::size_t pixels = std::size_t{c.side} * c.side, channels = views[v].pyramid[0].channels();
        std::vector<std::uint8_t> levels(pixels), bytes(pixels * channels, 0);
        mip_render::levels_into(map, views[v].pyramid.size(), levels);
        if (!scalar) {
          // The vector levels are the scalar ones, edges and overlapping groups included.
          std::vector<std::uint8_t> scalar_levels(pixels);
          const orvane_core_base::numeric::ForceScalarKernels guard;
          mip_render::levels_into(map, views[v].pyramid.size(), scalar_levels);
          EXPECT_EQ(levels, scalar_levels);
        }
        // The fused pass gives the same levels and, bit for bit, the map's own Jacobians.
        std::vector<std::uint8_t> fused_levels(pixels);
        std::vector<float> jacobians(4 * pixels);
        mip_render::levels_and_jacobians_into(map, views[v].pyramid.size(), fused_levels, jacobians);
        EXPECT_EQ(fused_levels, levels);
        {
          WarpMap own = map;
          own.compute_jacobians();
          ASSERT_EQ(own.jacobians().size(), jacobians.size());
          EXPECT_EQ(std::memcmp(own.jacobians().data(), jacobians.data(), jacobians.size() * sizeof(float)),
                    0);
        }
        const std::uint64_t sampled = mip_render::sample_into(views[v].pyramid, map, levels, bytes);
        {
          // The filling form writes every byte, holes as zeros, over whatever the buffer held.
          std::vector<std::uint8_t> filled(bytes.size(), 0xAB);
          EXPECT_EQ(mip_render::sample_filled_into(views[v].pyramid, map, levels, filled), sampled);
          EXPECT_EQ(filled, bytes);
        }
        map.compute_svd();
        const image::ImageU8 expected = remap::remap_bilinear_mip(views[v].pyramid, map);
        ASSERT_EQ(expected.bytes().size(), bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.bytes().begin()));
        std::uint64_t with_source = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
          with_source += !std::isnan(map.coordinates()[2 * i]);
          levels_seen |= levels[i] == 255 ? 0 : std::size_t{1} << levels[i];
        }
        EXPECT_EQ(sampled, with_source);
        holes_seen += pixels - with_source;
      }
    }
  }
  EXPECT_GT(holes_seen, 0u);
  EXPECT_GT(levels_seen, 3u);  // more than level 0 alone
}

// Rows of eight read along the photograph's last columns and rows, where a right or lower corner is
// clamped onto its left or upper one and the last pixel's bytes end the buffer: the vector reads give
// the scalar's bytes, values and gradients.
TEST(MipRender, VectorReadsAtThePhotographsEdgesAreTheScalarOnes) {
  const std::uint32_t iw = 23, ih = 9;
  std::vector<std::uint8_t> pixels(std::size_t{iw} * ih * 3);
  for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<std::uint8_t>((k * 37 + k / 5) % 251);
  const image::ImageU8Pyramid pyramid = image::ImageU8Pyramid::from_image(image::ImageU8(iw, ih, 3, pixels), 1);
  const std::uint32_t w = 24, h = 6;
  std::size_t clamped = 0;
  for (const float step : {0.37f, 0.5f, 1.0f}) {
    for (const float x_start : {0.2f, 13.6f, 14.9f, 15.5f}) {
      for (const float y_start : {6.3f, 7.6f, 8.2f}) {
        std::vector<float> xy(2 * std::size_t{w} * h);
        for (std::uint32_t y = 0; y < h; ++y)
          for (std::uint32_t x = 0; x < w; ++x) {
            // Within the photograph's right and bottom half-pixel, the clamped corners.
            const float px = std::min(x_start + step * static_cast<float>(x), static_cast<float>(iw) - 0.01f);
            const float py = std::min(y_start + 0.25f * static_cast<float>(y), static_cast<float>(ih) - 0.01f);
            xy[2 * (std::size_t{y} * w + x)] = px;
            xy[2 * (std::size_t{y} * w + x) + 1] = py;
            clamped += px > static_cast<float>(iw) - 0.5f || py > static_cast<float>(ih) - 0.5f;
          }
        const WarpMap map(w, h, xy);
        const std::vector<std::uint8_t> levels(std::size_t{w} * h, 0);
        std::vector<std::uint8_t> bytes(levels.size() * 3), scalar_bytes(bytes.size());
        image::ImageF32WithGrad grad, scalar_grad;
        mip_render::sample_filled_into(pyramid, map, levels, bytes);
        mip_render::sample_with_grad_into(pyramid, map, levels, grad);
        {
          const orvane_core_base::numeric::ForceScalarKernels guard;
          mip_render::sample_filled_into(pyramid, map, levels, scalar_bytes);
          mip_render::sample_with_grad_into(pyramid, map, levels, scalar_grad);
        }
        SCOPED_TRACE(::testing::Message() << "step " << step << ", start " << x_start << ", " << y_start);
        EXPECT_EQ(bytes, scalar_bytes);
        EXPECT_EQ(grad.values, scalar_grad.values);
        EXPECT_EQ(grad.grad_x, scalar_grad.grad_x);
        EXPECT_EQ(grad.grad_y, scalar_grad.grad_y);
      }
    }
  }
  EXPECT_GT(clamped, 0u);
}

// Affine maps whose major singular value sweeps finely across the first level boundary (1.414), rotated,
// sheared and stretched, some with a hole: the vector levels are the scalar ones pixel for pixel.
TEST(MipRender, VectorLevelsAgreeWithTheScalarAcrossTheFirstBoundary) {
  const std::uint32_t w = 29, h = 5;  // 29 columns: groups of eight and four and the overlapping last one
  std::size_t zeros = 0, ones = 0;
  for (int step = 0; step <= 400; ++step) {
    const float major = 1.30f + 0.0005f * static_cast<float>(step);
    for (const auto& [angle, minor, shear] : {std::tuple{0.0f, 1.0f, 0.0f}, std::tuple{0.7f, 0.3f, 0.0f},
                                              std::tuple{2.1f, 1.0f, 0.2f}, std::tuple{-1.2f, 0.9f, -0.4f}}) {
      const float ca = std::cos(angle), sa = std::sin(angle);
      std::vector<float> xy(2 * std::size_t{w} * h);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          const float u = major * static_cast<float>(x) + shear * static_cast<float>(y);
          const float v = minor * static_cast<float>(y);
          xy[2 * (std::size_t{y} * w + x)] = 40.0f + ca * u - sa * v;
          xy[2 * (std::size_t{y} * w + x) + 1] = 40.0f + sa * u + ca * v;
        }
      if (step % 7 == 0) xy[2 * (2 * std::size_t{w} + 11)] = std::nanf("");
      const WarpMap map(w, h, xy);
      std::vector<std::uint8_t> levels(std::size_t{w} * h), scalar_levels(levels.size());
      mip_render::levels_into(map, 4, levels);
      {
        const orvane_core_base::numeric::ForceScalarKernels guard;
        mip_render::levels_into(map, 4, scalar_levels);
      }
      ASSERT_EQ(levels, scalar_levels) << "major " << major << ", angle " << angle;
      for (std::uint8_t l : levels) {
        zeros += l == 0;
        ones += l == 1;
      }
    }
  }
  EXPECT_GT(zeros, 0u);
  EXPECT_GT(ones, 0u);
}

// The values and gradients at each pixel's level are those of the decomposition plus the mip remapper with
// gradients, bit for bit, holes left zero; so are the values sampled without the gradients.
TEST(MipRender, GivesTheValuesAndGradientsOfTheMipRemapper) {
  const patch::test_scene::PlaneScene scene([] {
    patch::test_scene::PlaneSceneOptions o;
    o.cameras = 3;
    o.focal = 100.0;
    return o;
  }());
  const auto views = scene.views();
  std::size_t levels_seen = 0, holes_seen = 0;
  for (const bool scalar : {false, true}) {
    std::optional<orvane_core_base::numeric::ForceScalarKernels> force;
    if (scalar) force.emplace();
    for (const auto& [half_extent, side] : {std::pair{0.05, 48u}, std::pair{1.0, 40u}, std::pair{4.0, 7u}}) {
      for (std::size_t v = 0; v < views.size(); ++v) {
        SCOPED_TRACE(::testing::Message() << (scalar ? "scalar, " : "") << "half extent " << half_extent
                                        << ", view " << v);
        WarpMap map = WarpMap::from_patch(scene.patch(half_extent, 0.05, -0.1), views[v].camera,
                                          views[v].cam_from_world, side);
        ASSERT_TRUE(mip_render::usable(map));
        const std::size_t pixels = std::size_t{side} * side;
        std::vector<std::uint8_t> levels(pixels);
        mip_render::levels_into(map, views[v].pyramid.size(), levels);
        image::ImageF32WithGrad got;
        got.resize(1, 1, 1);
        got.values[0] = 7.0f;  // stale contents are cleared
        const std::uint64_t sampled = mip_render::sample_with_grad_into(views[v].pyramid, map, levels, got);
        map.compute_svd();
        image::ImageF32WithGrad expected;
        remap::remap_bilinear_mip_with_grad_into(views[v].pyramid, map, expected);
        ASSERT_EQ(got.width, expected.width);
        ASSERT_EQ(got.height, expected.height);
        ASSERT_EQ(got.channels, expected.channels);
        auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b) {
          return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
        };
        EXPECT_TRUE(same_bits(got.values, expected.values));
        EXPECT_TRUE(same_bits(got.grad_x, expected.grad_x));
        EXPECT_TRUE(same_bits(got.grad_y, expected.grad_y));
        // The values alone are the same values, holes zeroed, with the same count.
        image::ImageF32WithGrad values_only;
        values_only.resize(side, side, 3);
        std::fill(values_only.values.begin(), values_only.values.end(), 7.0f);
        EXPECT_EQ(mip_render::sample_unrounded_into(views[v].pyramid, map, levels, values_only), sampled);
        EXPECT_TRUE(same_bits(values_only.values, expected.values));
        std::uint64_t with_source = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
          with_source += !std::isnan(map.coordinates()[2 * i]);
          levels_seen |= levels[i] == 255 ? 0 : std::size_t{1} << levels[i];
        }
        EXPECT_EQ(sampled, with_source);
        holes_seen += pixels - with_source;
      }
    }
  }
  EXPECT_GT(holes_seen, 0u);
  EXPECT_GT(levels_seen, 3u);
}

}  // namespace
}  // namespace orvane_core::camera
