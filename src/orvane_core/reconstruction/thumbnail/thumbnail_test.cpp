/*
 * Checks the resampler against means worked by hand, the choice of thumbnail source against a
 * small workspace written to a temporary directory, and the scaling of a patch's half-vectors when
 * its point moves. The thumbnail scene gives image 0 a matching digest, image 1 a wrong digest but
 * a readable photograph, and image 2 a name that climbs out of the workspace. Index 3 stands for
 * an image that does not exist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/camera/image.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/thumbnail/thumbnail.hpp"
#include "orvane_core/reconstruction/triangulation/contract_test_support.hpp"
#include "orvane_core/reconstruction/triangulation/retriangulate/rescale_patch_frame.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::reconstruction {
namespace {

namespace zf = orvane_zuvo_format;
namespace fs = std::filesystem;
using triangulation::testing::expect_contract;

TEST(AxisTaps, CoveredFractions) {
  const auto halves = axis_taps(2.0, 256, 128);
  ASSERT_EQ(halves.size(), 128u);
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(halves[i], (std::vector<AxisTap>{{2 * i, 0.5f}, {2 * i + 1, 0.5f}}));
  // Three source pixels onto two: target 0 covers 0 to 1.5 and target 1 covers 1.5 to 3, so both
  // share source 1 with weight 0.5 / 1.5.
  const auto thirds = axis_taps(1.5, 3, 2);
  ASSERT_EQ(thirds.size(), 2u);
  ASSERT_EQ(thirds[0].size(), 2u);
  ASSERT_EQ(thirds[1].size(), 2u);
  const float expected[2][2][2] = {{{0, 2.0f / 3}, {1, 1.0f / 3}}, {{1, 1.0f / 3}, {2, 2.0f / 3}}};
  for (int i = 0; i < 2; ++i)
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(thirds[i][t].index, static_cast<std::size_t>(expected[i][t][0]));
      EXPECT_NEAR(thirds[i][t].weight, expected[i][t][1], 1e-7);
    }
  // Enlarging a single pixel: every target lies wholly inside source 0, so the one weight must be
  // exactly 1. The scale 1/128 is a power of two, which keeps the arithmetic exact.
  for (const auto& taps : axis_taps(1.0 / 128, 1, 128)) EXPECT_EQ(taps, (std::vector<AxisTap>{{0, 1.0f}}));
}

TEST(ResizeArea, MeansRoundHalfUpAndContracts) {
  // In the first case the left output is the mean of 0, 10, 40 and 50, which is 25, and the right
  // one the mean of 20, 30, 60 and 70, which is 45. The next two fix the rounding: 1.5 goes up to
  // 2, and 0.25 goes down to 0. The last uses uneven scales, 2.5 and 1.5, to show that full white
  // neither darkens nor wraps.
  struct Case {
    std::vector<std::uint8_t> pixels;
    std::size_t w, h, c, tw, th;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {{0, 10, 20, 30, 40, 50, 60, 70}, 4, 2, 1, 2, 1, {25, 45}},
      {{1, 2}, 2, 1, 1, 1, 1, {2}},
      {{0, 1, 0, 0}, 2, 2, 1, 1, 1, {0}},
      {{9, 8, 7}, 1, 1, 3, 2, 2, {9, 8, 7, 9, 8, 7, 9, 8, 7, 9, 8, 7}},
      {std::vector<std::uint8_t>(5 * 3 * 3, 255), 5, 3, 3, 2, 2, std::vector<std::uint8_t>(12, 255)},
  };
  for (const auto& c : cases) EXPECT_EQ(resize_area(c.pixels, c.w, c.h, c.c, c.tw, c.th), c.expected);
  const std::vector<std::uint8_t> px(6, 0);
  expect_contract([&] { (void)resize_area(px, 2, 3, 1, 0, 1); }, "resize_area needs non-empty images");
  expect_contract([&] { (void)resize_area(px, 2, 2, 1, 1, 1); }, "pixels must hold width * height * channels bytes");
}

// A workspace whose images have `.sift` files with thumbnails; the digest of image 1 is wrong.
struct ThumbScene {
  orvane_archive_io::testing::TempDir dir;
  ZuvoReconstruction r;
  std::vector<std::uint8_t> thumb0;
  ThumbScene() {
    const fs::path ws = dir.path() / "ws";
    fs::create_directories(ws);
    auto d = zf::testing::small_sift_data();
    d.image_names = {"a.jpg", "b.png", "../c.jpg"};
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto s = orvane_sift_format::testing::sample_data(4, i + 1);
      // The `.sift` file of image 2 is written where `../c.jpg` leads from the workspace, so it
      // does exist there; the refusal has to come from the name, not from an absent file.
      const fs::path sift = i == 2 ? dir.path() / "c.jpg.sift" : ws / (d.image_names[i] + ".sift");
      EXPECT_TRUE(orvane_sift_format::write_sift(sift, s, 3).has_value());
      const auto meta = orvane_sift_format::read_sift_metadata(sift);
      // Image 1 keeps the digest that came with the sample data, which does not belong to the file
      // just written.
      if (i != 1) (*d.sift_content_hashes)[i] = *decode_xxh128_hex(meta->content_hash.content_xxh128);
      if (i == 0) thumb0 = s.thumbnail_y_x_rgb.values;
    }
    std::vector<std::uint8_t> px;
    // One colour throughout: area averaging must give back 10, 20, 30 at every pixel, although 200
    // × 100 is squeezed unevenly into the square.
    for (int k = 0; k < 200 * 100; ++k) px.insert(px.end(), {10, 20, 30});
    EXPECT_TRUE(camera::codecs::write_png(ws / "b.png", camera::image::ImageU8(200, 100, 3, px)).has_value());
    std::ofstream(dir.path() / "c.jpg") << "not a photograph";
    r = *from_zuvo_data(d);
    // Set after the conversion, because the assignment above replaces the whole reconstruction.
    r.workspace_dir = ws;
  }
};

TEST(DisplayThumbnail, VerifiedSiftThenPhotographThenPlaceholder) {
  ThumbScene scene;
  auto [row0, src0] = display_thumbnail_row(scene.r, 0);
  EXPECT_EQ(src0, ThumbnailSource::SiftThumbnail);
  EXPECT_EQ(row0, scene.thumb0);
  const std::vector<std::uint8_t> grey(128 * 128 * 3, 128);
  // The digest of image 1 does not match: its photograph is squeezed into the square.
  EXPECT_FALSE(verified_sift_thumbnail(scene.r, 1).has_value());
  auto [row1, src1] = display_thumbnail_row(scene.r, 1);
  EXPECT_EQ(src1, ThumbnailSource::Photograph);
  for (std::size_t k = 0; k < row1.size(); ++k) ASSERT_EQ(row1[k], (std::array<int, 3>{10, 20, 30})[k % 3]);
  // A name leading out of the workspace, and an image that does not exist.
  for (std::uint32_t k : {2u, 3u}) {
    EXPECT_FALSE(verified_sift_thumbnail(scene.r, k).has_value()) << k;
    auto [row, src] = display_thumbnail_row(scene.r, k);
    EXPECT_EQ(src, ThumbnailSource::Placeholder) << k;
    EXPECT_EQ(row, grey) << k;
  }
  // Image 0 was verified a moment ago; clearing the workspace alone must be enough to refuse it.
  scene.r.workspace_dir.clear();
  EXPECT_FALSE(verified_sift_thumbnail(scene.r, 0).has_value());
}

TEST(RescalePatchFrame, ScalesByDistanceRatio) {
  // Cameras centred at (0, 0, 5), (1, 0, 5), (0, 1, 5): the mean centre is (1/3, 1/3, 5).
  const auto base = *from_zuvo_data(zf::testing::small_embedded_data());
  const std::array<double, 3> at3{1.0 / 3, 1.0 / 3, 2.0};
  // The factor is the new distance over the old one, with a bearing counting as distance 1. From 4
  // to a bearing gives 1/4; from a bearing to `at3` gives 3, since the mean centre is at z = 5 and
  // the point at z = 2 directly below it. An old distance that is zero, negative or NaN, or a NaN
  // centre, leaves the patch as it was.
  struct Case {
    const char* what;
    std::optional<double> old_distance;
    std::optional<std::array<double, 3>> new_position;
    bool nan_pose;
    float factor;
  } cases[] = {
      {"finite to bearing", 4.0, std::nullopt, false, 0.25f},
      {"bearing to finite at 3", std::nullopt, at3, false, 3.0f},
      {"bearing stays", std::nullopt, std::nullopt, false, 1.0f},
      {"zero old distance", 0.0, at3, false, 1.0f},
      {"negative old distance", -2.0, at3, false, 1.0f},
      {"NaN old distance", std::nan(""), at3, false, 1.0f},
      {"NaN camera centre", 1.0, at3, true, 1.0f},
  };
  for (const auto& c : cases) {
    auto r = base;
    // Different values in u and v, so that a mix-up of the two columns would show.
    r.point_set.patch_u_halfvec_xyz = NdArray<float>({4, 3}, std::vector<float>(12, 2.0f));
    r.point_set.patch_v_halfvec_xyz = NdArray<float>({4, 3}, std::vector<float>(12, -1.0f));
    if (c.nan_pose) r.image_table.images[2].translation_xyz[0] = NAN;
    bundle_adjust::rescale_patch_frame(r, 1, c.old_distance, c.new_position);
    for (std::size_t p = 0; p < 4; ++p)
      for (int a = 0; a < 3; ++a) {
        // Only row 1 is rescaled; the other three rows must keep their values.
        const float k = p == 1 ? c.factor : 1.0f;
        EXPECT_FLOAT_EQ(r.point_set.patch_u_halfvec_xyz->values[3 * p + a], 2.0f * k) << c.what;
        EXPECT_FLOAT_EQ(r.point_set.patch_v_halfvec_xyz->values[3 * p + a], -1.0f * k) << c.what;
      }
  }
  // Without half-vector columns the call must do nothing, and in particular must not create them.
  auto bare = base;
  bare.point_set.patch_u_halfvec_xyz.reset();
  bare.point_set.patch_v_halfvec_xyz.reset();
  bundle_adjust::rescale_patch_frame(bare, 1, 4.0, std::nullopt);
  EXPECT_FALSE(bare.point_set.patch_u_halfvec_xyz.has_value());
  auto r = base;
  expect_contract([&] { bundle_adjust::rescale_patch_frame(r, 9, 4.0, std::nullopt); },
                  "the point's row is inside the half-vector column");
}

}  // namespace
}  // namespace orvane_core::reconstruction
