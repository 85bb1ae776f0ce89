/*
 * Checks the path from an observation to its drawn crop: an outline in photograph pixels, the
 * square region around it, the picture sampled from an image pyramid, and the drawn form with
 * hover text and strokes. The early tests feed hand-made outlines to the region and sampling
 * steps, so their expected numbers follow from the box alone. Later ones start from a small
 * reconstruction and go through the public entry points, at the cluster stage and at the track
 * stage. The last one counts vertices in an ImGui draw list.
 */
#include "vyo_explorer/track_view/crop.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"

namespace vyo_explorer::track_view::body::crop {
namespace {

using namespace vyo_explorer::track_view::testing;

// The gap at index 2 stands for an outline point that has no place in the photograph. It must not
// upset the box taken from the other four, and later steps must keep it in its place in the list.
CropOutline box_outline(double x0, double y0, double x1, double y1) {
  CropOutline o;
  o.outline = {Pixel{x0, y0}, Pixel{x1, y0}, std::nullopt, Pixel{x1, y1}, Pixel{x0, y1}};
  o.observation = {(x0 + x1) / 2, (y0 + y1) / 2};
  return o;
}

TEST(CropSquare, WidensTheShortSideAboutTheOutline) {
  const auto square = crop_square(box_outline(10.0, 20.0, 67.0, 60.0));
  ASSERT_TRUE(square);
  // The box is 57 by 40 px; a pixel of margin on every side makes it 59 by 42. The 17 rows still
  // needed for a square go 8 above and 9 below, so the top moves from 19 to 11.
  EXPECT_EQ(square->first, (Region{9, 11, 59, 59}));
  EXPECT_EQ(square->second, 59u);
  const auto pyramid = coordinate_pyramid(200, 200, 4);
  const CropPicture p = picture(pyramid, box_outline(10.0, 20.0, 67.0, 60.0), square->first, 59, 59);
  EXPECT_EQ(p.level, 0u);
  EXPECT_EQ(p.image.width, 59u);
  // At one photograph pixel per picture pixel every sample falls on a pixel centre.
  EXPECT_EQ(p.image.at(0, 0), (std::array<std::uint8_t, 4>{9, 11, 100, 255}));
  // The test image holds its own coordinates in red and green, so a sample tells where it was
  // read: 9 + 58 = 67 and 11 + 30 = 41.
  EXPECT_EQ(p.image.at(58, 30), (std::array<std::uint8_t, 4>{67, 41, 100, 255}));
  ASSERT_EQ(p.outline.size(), 5u);
  EXPECT_FALSE(p.outline[2]);
  // Outline points are moved by the region's corner: (10, 20) less (9, 11) gives (1, 9).
  EXPECT_FLOAT_EQ(p.outline[0]->x, 1.0f);
  EXPECT_FLOAT_EQ(p.outline[0]->y, 9.0f);
  EXPECT_FALSE(p.ring);

  // No points, an infinite corner, and a finite corner far beyond the range of Region's 64-bit
  // integers all give no crop.
  EXPECT_FALSE(crop_square(CropOutline{}));
  EXPECT_FALSE(crop_square(box_outline(0, 0, INFINITY, 3)));
  EXPECT_FALSE(crop_square(box_outline(0, 0, 1e300, 3)));
  // An outline without extent still gets a crop: 5.5 widens to the pixel from 5 to 6, and the
  // margin makes it 4 to 7.
  const auto point = crop_square(box_outline(5.5, 5.5, 5.5, 5.5));
  ASSERT_TRUE(point);
  EXPECT_EQ(point->first, (Region{4, 4, 3, 3}));
}

TEST(CropPicture, LargeRegionsReadACoarserLevel) {
  const auto outline = box_outline(1.0, 1.0, 999.0, 999.0);
  const auto square = crop_square(outline);
  ASSERT_TRUE(square);
  EXPECT_EQ(square->first.width, 1000);
  EXPECT_EQ(square->second, 128u);
  // 1000 px onto 128 is about 7.8 photograph px per picture px. Two halvings bring that to about
  // 1.95, and a third would fall below one, so level 2 is read. The shorter pyramid below stops
  // the choice at its last level, 1.
  EXPECT_EQ(picture(coordinate_pyramid(1024, 1024, 4), outline, square->first, 128, 128).level, 2u);
  EXPECT_EQ(picture(coordinate_pyramid(1024, 1024, 2), outline, square->first, 128, 128).level, 1u);
}

TEST(CropPicture, OffThePhotographIsTransparent) {
  const auto pyramid = coordinate_pyramid(100, 80, 3);
  const CropPicture p = picture(pyramid, box_outline(-5, -5, 5, 5), Region{-10, -10, 20, 20}, 20, 20);
  EXPECT_EQ(p.image.at(0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // Picture pixel (15, 5) is photograph (5, -5): being outside along one axis is enough to leave
  // it transparent.
  EXPECT_EQ(p.image.at(15, 5), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(p.image.at(12, 14), (std::array<std::uint8_t, 4>{2, 4, 100, 255}));
  const CropPicture right = picture(pyramid, box_outline(95, 75, 105, 85), Region{90, 70, 20, 20}, 20, 20);
  // Picture pixel (9, 9) is photograph (99, 79), the last one inside 100 by 80; one step further
  // on either axis is outside.
  EXPECT_EQ(right.image.at(9, 9)[3], 255);
  EXPECT_EQ(right.image.at(10, 0)[3], 0);
  EXPECT_EQ(right.image.at(0, 10)[3], 0);
}

TEST(CropOutline, ClusterParallelogram) {
  const auto recon = small_reconstruction();
  const bench::Shape2 shape{{{2.0, 1.0}, {0.0, 1.5}}};
  const auto track = cluster_track(shape);
  const auto o = outline(recon, track, 0);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->outline.size(), 4u);
  // position + r·A·(s, t) with r = 6.
  EXPECT_DOUBLE_EQ((*o->outline[0])[0], 320 - 18.0);
  EXPECT_DOUBLE_EQ((*o->outline[0])[1], 240 - 9.0);
  EXPECT_DOUBLE_EQ((*o->outline[2])[0], 320 + 18.0);
  // The lengths are full extents along the shape's columns: 2 · 6 · |(2, 0)| = 24 for u, and 12 ·
  // |(1, 1.5)| for v.
  EXPECT_DOUBLE_EQ(*o->u_length, 24.0);
  EXPECT_DOUBLE_EQ(*o->v_length, 12.0 * std::hypot(1.0, 1.5));
  EXPECT_EQ(o->kind, RingKind::Cluster);
  EXPECT_FALSE(o->projected);

  MemoryTextures textures;
  const auto p = image(recon, track, 0, coordinate_pyramid(640, 480, 4));
  ASSERT_TRUE(p);
  const DrawnCrop d = DrawnCrop::make(textures, *p, false, "bench_crop_0_0", {Filter::Nearest, Filter::Linear});
  EXPECT_NE(d.hover_text.find("\n• No ring: a cluster has no point to project\n"), std::string::npos);
  EXPECT_FALSE(d.ring);
  EXPECT_EQ(d.outline_colour, kInOutline);
  ASSERT_TRUE(textures.find("bench_crop_0_0"));
  EXPECT_EQ(textures.find("bench_crop_0_0")->filter, (TextureFilter{Filter::Nearest, Filter::Linear}));
}

TEST(CropOutline, TrackStageLandsWhereTheCameraSeesIt) {
  const auto recon = small_reconstruction();
  const auto track = framed_track();
  const auto o = outline(recon, track, 0);
  ASSERT_TRUE(o);
  // 0.2 world units at 5 units' distance under f = 500: 20 px a side, centred on (320, 240).
  EXPECT_NEAR(*o->u_length, 20.0, 1e-6);
  EXPECT_NEAR(*o->v_length, 20.0, 1e-6);
  ASSERT_TRUE(o->projected);
  EXPECT_NEAR((*o->projected)[0], 320.0, 1e-9);
  EXPECT_NEAR((*o->projected)[1], 240.0, 1e-9);
  ASSERT_EQ(o->outline.size(), 32u);  // 20 px spread: the fewest samples a side
  for (const auto& q : o->outline) {
    ASSERT_TRUE(q);
    // The larger of the two offsets is 10 everywhere on the square's edge, so this holds wherever
    // along a side the sample falls.
    EXPECT_NEAR(std::max(std::fabs((*q)[0] - 320.0), std::fabs((*q)[1] - 240.0)), 10.0, 1e-6);
  }
  EXPECT_EQ(o->kind, RingKind::TrackPoint);

  MemoryTextures textures;
  const auto p = image(recon, track, 0, coordinate_pyramid(640, 480, 4));
  ASSERT_TRUE(p);
  // The patch spans 310 to 330 across and 230 to 250 down; the margin makes that 22 px from (309,
  // 229).
  EXPECT_EQ(p->region, (Region{309, 229, 22, 22}));
  const DrawnCrop d = DrawnCrop::make(textures, *p, true, "bench_crop_0_0", {});
  EXPECT_EQ(d.outline_colour, kOutOutline);
  EXPECT_EQ(d.hover_text,
            "• Outline: the patch as it lands in the photograph\n• View: 3x the crop, which is 22 x 22 px of the "
            "photograph\n• Dot: where the observation sits\n• Ring: where the track's point projects, 0.00 px away "
            "along the dashed line\n• Axes: 20.0 px across the tile, 20.0 px up it");

  // Out of the image table, or without a frame or position, there is no crop.
  auto elsewhere = track;
  elsewhere.observations[0].image = 9;
  EXPECT_FALSE(outline(recon, elsewhere, 0));
  EXPECT_FALSE(outline(recon, track, 1));
  auto bare = track;
  bare.track_stage()->frame.reset();
  EXPECT_FALSE(outline(recon, bare, 0));
  auto unseen = track;
  unseen.observations[0] = bench::Observation{};
  EXPECT_FALSE(outline(recon, unseen, 0));
}

TEST(CropOutline, PatchPartlyBehindTheCamera) {
  const auto recon = small_reconstruction();
  auto track = framed_track(false);
  auto& frame = *track.track_stage()->frame;
  // Standing on end through the camera's height: its top edge rises past the camera plane at z = 5.
  frame.center = {0, 0, 4};
  frame.u_axis = {1, 0, 0};
  frame.v_axis = {0, 0, 1};
  // Along v the patch runs from z = 1 to z = 7, so it has points on both sides of the camera
  // plane.
  frame.half_extent = {0.5, 3.0};
  track.observations[0] = bench::testing::track_observation(0, {320, 240});
  // With the keypoint cleared, the cluster seed set below still gives the observation a place in
  // the photograph.
  track.observations[0].track->keypoint.reset();
  track.observations[0].cluster = bench::ClusterMeasurement::seed({320, 300}, bench::kIdentityShape);
  const auto o = outline(recon, track, 0);
  ASSERT_TRUE(o);
  std::size_t missing = 0;
  for (const auto& q : o->outline) missing += !q;
  EXPECT_GT(missing, 0u);
  EXPECT_LT(missing, o->outline.size());
  EXPECT_FALSE(o->v_length);
  EXPECT_EQ(o->kind, RingKind::PatchCentre);

  const auto p = image(recon, track, 0, coordinate_pyramid(640, 480, 4));
  ASSERT_TRUE(p);
  MemoryTextures textures;
  const DrawnCrop d = DrawnCrop::make(textures, *p, false, "c", {});
  EXPECT_NE(d.hover_text.find(" up it"), std::string::npos);
  // A length that is missing is put into words, while the other axis keeps its number.
  EXPECT_NE(d.hover_text.find("across the tile, not all in this photograph up it"), std::string::npos);
}

TEST(CropContext, ThreeTimesTheCropAroundIt) {
  const auto pyramid = coordinate_pyramid(1000, 1000, 5);
  CropOutline o = box_outline(401, 401, 599, 599);
  const auto square = crop_square(o);
  ASSERT_TRUE(square);
  ASSERT_EQ(square->first, (Region{400, 400, 200, 200}));
  // Through the public entry on a cluster whose parallelogram is that box.
  const auto recon = small_reconstruction();
  // With r = 6 the half side is 6 · 99/6 = 99, so around (500, 500) the box runs from 401 to 599.
  auto track = cluster_track(bench::Shape2{{{99.0 / 6.0, 0.0}, {0.0, 99.0 / 6.0}}});
  track.observations[0].cluster->seed_position = {500, 500};
  const auto p = context(recon, track, 0, pyramid);
  ASSERT_TRUE(p);
  // 384 is three times the crop's 128 px picture side. The region stays the crop's own 200 px,
  // which the hover text quotes.
  EXPECT_EQ(p->image.width, 384u);
  EXPECT_EQ(p->image.height, 384u);
  EXPECT_EQ(p->region, (Region{400, 400, 200, 200}));
  EXPECT_NEAR(p->dot.x, 192.0f, 1e-3);
  MemoryTextures textures;
  const DrawnCrop d = DrawnCrop::make(textures, *p, false, "bench_crop_context_0_0", {});
  EXPECT_NE(d.hover_text.find("which is 200 x 200 px of the photograph"), std::string::npos);
  const auto cell = image(recon, track, 0, pyramid);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->image.width, 128u);
}

}  // namespace
}  // namespace vyo_explorer::track_view::body::crop

namespace vyo_explorer::track_view::body {
namespace {

TEST(DrawnCropOutline, SkipsBrokenSegmentsAndLaysStrokesInOrder) {
  vyo_explorer::widgets::HeadlessGui gui;
  DrawnCrop crop;
  crop.width = 10;
  crop.height = 10;
  const std::vector<std::optional<ImVec2>> ring{ImVec2(1, 1), ImVec2(9, 1), ImVec2(9, 9), ImVec2(5, 9), ImVec2(1, 9)};
  const ImU32 under = IM_COL32(0, 0, 0, 170), over = IM_COL32(255, 92, 246, 255);
  gui.frame([&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const auto vertices = [&](const std::vector<std::optional<ImVec2>>& outline, std::initializer_list<crop::Stroke> strokes) {
      crop.outline = outline;
      // The growth of the vertex buffer measures what was drawn, which works because every segment
      // adds the same number of vertices whatever its length.
      const int before = painter->VtxBuffer.Size;
      crop.paint_outline(painter, ImVec2(100, 100), ImVec2(200, 200), strokes);
      return painter->VtxBuffer.Size - before;
    };
    const int whole = vertices(ring, {crop::Stroke{1.0f, over}});
    auto broken = ring;
    broken[2].reset();  // takes out segments 1–2 and 2–3
    const int partial = vertices(broken, {crop::Stroke{1.0f, over}});
    // Five points closed into a ring make five segments; losing one point leaves three, hence the
    // 3 to 5 ratio.
    EXPECT_EQ(partial * 5, whole * 3);
    // Two strokes: every segment of the first before any of the second.
    const int before = painter->VtxBuffer.Size;
    EXPECT_EQ(vertices(ring, {crop::Stroke{1.0f, under}, crop::Stroke{1.0f, over}}), 2 * whole);
    bool seen_over = false;
    for (int i = before; i < painter->VtxBuffer.Size; ++i) {
      // Alpha is masked off because ImGui's anti-aliased fringe vertices carry the stroke's colour
      // with zero alpha.
      const ImU32 rgb = painter->VtxBuffer[i].col & 0x00FFFFFF;
      if (rgb == (over & 0x00FFFFFF)) seen_over = true;
      if (rgb == (under & 0x00FFFFFF)) {
        EXPECT_FALSE(seen_over);
      }
    }
    // Without this the order check would also pass if the second stroke had never been drawn.
    EXPECT_TRUE(seen_over);
  });
}

}  // namespace
}  // namespace vyo_explorer::track_view::body
