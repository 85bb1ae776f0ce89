/*
 * Checks the pixel conversion, the tile and context pictures, the ring's sentence and the painted
 * marks against numbers that can be worked out by hand. Most cases build a small reconstruction
 * and a track in one of its two stages, then sample a pyramid whose red channel holds x mod 256,
 * so a pixel's colour tells which photograph column it came from. Pictures go into an in-memory
 * texture store, where size, filter and content are read back by texture name. The context cases
 * also pass their result through DrawnContext::make, which ties the geometry to the text shown
 * beside it.
 */
#include "vyo_explorer/track_view/tile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_core/bench/options.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"

namespace vyo_explorer::track_view::body::tile {
namespace {

using namespace vyo_explorer::track_view::testing;

// Samples are grey levels on a 0 to 255 scale, not 0 to 1. Fractions are cut off rather than
// rounded (12.7 becomes 12), values beyond either end are clamped, and NaN becomes 0.
TEST(ColorImage, ChannelsAndClamping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> grey{-3.0f, 12.7f, 300.0f, nan};
  const RgbaImage g = color_image(grey, 2, 1);
  EXPECT_EQ(g.at(0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(g.at(1, 0), (std::array<std::uint8_t, 4>{12, 12, 12, 255}));
  EXPECT_EQ(g.at(0, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(g.at(1, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  // Two channels: blue reads channel 0; a trailing partial pixel is dropped.
  const std::vector<float> two{10, 20, 30, 40, 99};
  const RgbaImage t = color_image(two, 2, 2);
  EXPECT_EQ(t.at(0, 0), (std::array<std::uint8_t, 4>{10, 20, 10, 255}));
  EXPECT_EQ(t.at(1, 0), (std::array<std::uint8_t, 4>{30, 40, 30, 255}));
  // Five samples at two channels make only two whole pixels, so the second row has no data and
  // must come out opaque black.
  EXPECT_EQ(t.at(0, 1), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  const std::vector<float> four{1, 2, 3, 4};
  // A fourth channel is not taken as alpha: the sample 4 is ignored and the pixel stays opaque.
  // Zero channels must give black as well, without a division by the channel count going wrong.
  EXPECT_EQ(color_image(four, 1, 4).at(0, 0), (std::array<std::uint8_t, 4>{1, 2, 3, 255}));
  EXPECT_EQ(color_image(four, 1, 0).at(0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

TEST(ProjectionBullet, EveryCase) {
  // The kind is tested first: a cluster gets its own sentence even when a placement and a distance
  // are passed in.
  EXPECT_EQ(projection_bullet(RingKind::Cluster, RingPlacement::Inside, 3.0), "• No ring: a cluster has no point to project");
  EXPECT_EQ(projection_bullet(RingKind::TrackPoint, std::nullopt, std::nullopt),
            "• No ring: the track's point does not project into this photograph");
  // A distance without a placement is a case of its own: the point projects into the photograph,
  // but it cannot be placed in the context view.
  EXPECT_EQ(projection_bullet(RingKind::PatchCentre, std::nullopt, 2.345),
            "• No ring: the patch's centre projects 2.35 px away, off the patch's plane as this view sees it");
  EXPECT_EQ(projection_bullet(RingKind::TrackPoint, RingPlacement::Inside, 1.0),
            "• Ring: where the track's point projects, 1.00 px away along the dashed line");
  EXPECT_EQ(projection_bullet(RingKind::PatchCentre, RingPlacement::Outside, 12.0),
            "• Ring: where the patch's centre projects, 12.00 px away along the dashed line, outside this view");
  // Edges count as inside, both at 0 and at the full width or height, so only a ring strictly past
  // them adds "outside this view".
  EXPECT_EQ(placement_of(ImVec2(0, 192), 192, 192), RingPlacement::Inside);
  EXPECT_EQ(placement_of(ImVec2(192.01f, 5), 192, 192), RingPlacement::Outside);
  EXPECT_EQ(placement_of(ImVec2(5, -0.01f), 192, 192), RingPlacement::Outside);
}

// With no template to take a side from, the grid is 25 × 25. The context triples it to 75, which
// leaves the patch's box in the middle third, 25 to 50, and the dot at the centre, 75 / 2 = 37.5.
TEST(ClusterTiles, TemplatelessClusterUsesTheDefaultGrid) {
  const auto recon = small_reconstruction();
  const auto track = cluster_track(bench::kIdentityShape);
  const auto pyramid = coordinate_pyramid(640, 480, 5);
  MemoryTextures textures;
  const auto tile = render(textures, recon, track, 0, pyramid, "bench_tile_0_0");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->width, 25u);
  EXPECT_EQ(tile->height, 25u);
  // The tile is stored with nearest filtering and the context picture, further down, with linear
  // filtering; both pairs are pinned here.
  EXPECT_EQ(textures.find("bench_tile_0_0")->filter, (TextureFilter{Filter::Nearest, Filter::Nearest}));
  const auto c = context(recon, track, 0, pyramid);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->image.width, 75u);
  EXPECT_EQ(c->box, (std::array<float, 4>{25, 25, 50, 50}));
  EXPECT_EQ(c->dot->x, 37.5f);
  EXPECT_FALSE(c->ring);
  EXPECT_FALSE(c->distance);
  EXPECT_EQ(c->kind, RingKind::Cluster);
  const DrawnContext drawn = DrawnContext::make(textures, *c, "bench_tile_context_0_0");
  EXPECT_EQ(drawn.text,
            "• Box: the patch, in 3x its width of the photograph\n• Dot: where the observation sits\n• No ring: a "
            "cluster has no point to project");
  EXPECT_EQ(drawn.side, 75.0f);
  EXPECT_EQ(textures.find("bench_tile_context_0_0")->filter, (TextureFilter{Filter::Linear, Filter::Linear}));
  // With a template the grid follows its side; a singular shape gives nothing; no Jacobian in a cluster.
  auto templated = track;
  // A side of 9 gives a tile of 9 and a context of 3 × 9 = 27, so the template's side drives both
  // pictures.
  templated.cluster_stage()->cut_template = bench::ClusterTemplate{9, 3, std::vector<float>(9 * 9 * 3, 50.0f)};
  EXPECT_EQ(render(textures, recon, templated, 0, pyramid, "t")->width, 9u);
  EXPECT_EQ(context(recon, templated, 0, pyramid)->image.width, 27u);
  // The determinant is 1 × 4 − 2 × 2 = 0: the shape flattens the patch to a line, and render must
  // return nothing rather than a smeared tile.
  const auto singular = cluster_track(bench::Shape2{{{1, 2}, {2, 4}}});
  EXPECT_FALSE(render(textures, recon, singular, 0, pyramid, "s"));
  EXPECT_FALSE(patch_jacobian(recon, track, 0));
}

TEST(TrackTiles, WarpedFromThePhotographAroundTheObservation) {
  const auto recon = small_reconstruction();
  const auto track = framed_track();
  const auto pyramid = coordinate_pyramid(640, 480, 5);
  MemoryTextures textures;
  const auto tile = render(textures, recon, track, 0, pyramid, "bench_tile_0_0");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->width, 64u);
  // The patch covers pixels 310..330 across (red holds x mod 256): the tile's left column reads near 310, its
  // right near 330.
  const RgbaImage& img = textures.find("bench_tile_0_0")->image;
  // Red wraps at 256, so column 310 reads 54 and column 330 reads 74. The tolerance allows for the
  // tile's outer samples lying slightly inside the patch's edges.
  EXPECT_NEAR(img.at(0, 32)[0], 310 - 256, 1.5);
  EXPECT_NEAR(img.at(63, 32)[0], 330 - 256, 1.5);
  EXPECT_EQ(img.at(10, 10)[2], 100);
  EXPECT_EQ(img.at(10, 10)[3], 255);

  const auto c = context(recon, track, 0, pyramid);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->image.width, 192u);
  // Three times the 64 px tile is 192, with the box on the middle third and the dot at 96. The
  // track's point projects onto the observation here, so the ring lands on the dot at distance 0.
  EXPECT_EQ(c->box, (std::array<float, 4>{64, 64, 128, 128}));
  EXPECT_EQ(c->dot->x, 96.0f);
  EXPECT_EQ(c->dot->y, 96.0f);
  ASSERT_TRUE(c->ring);
  EXPECT_NEAR(c->ring->x, 96.0f, 1e-3);
  EXPECT_NEAR(c->ring->y, 96.0f, 1e-3);
  EXPECT_NEAR(*c->distance, 0.0, 1e-9);
  EXPECT_EQ(c->kind, RingKind::TrackPoint);
  EXPECT_NEAR(c->image.at(0, 96)[0], 290 - 256, 1.5);  // three times the half extent: 290..350

  // Photograph px per grid px: 20 px over the evaluation's grid.
  const auto j = patch_jacobian(recon, track, 0);
  ASSERT_TRUE(j);
  const double r = orvane_core::bench::EvaluateOptions{}.patch_resolution(recon);
  // The matrix is row-major, so entries 0 and 2 form the first column: the photograph step for one
  // grid pixel along the first axis. Its length is the patch's 20 px divided by the grid's side;
  // entries 1 and 3 do the same for the second axis.
  EXPECT_NEAR(std::hypot((*j)[0], (*j)[2]), 20.0 / r, 1e-6);
  EXPECT_NEAR(std::hypot((*j)[1], (*j)[3]), 20.0 / r, 1e-6);
}

TEST(TrackTiles, RingsThatDoNotProjectOrMissThePlane) {
  const auto recon = small_reconstruction();
  const auto pyramid = coordinate_pyramid(640, 480, 5);
  MemoryTextures textures;
  // A position above the camera is behind it.
  auto behind = framed_track();
  behind.track_stage()->position = orvane_core_base::geometry::Vec3{0, 0, 10};
  auto c = context(recon, behind, 0, pyramid);
  // Losing the ring must not lose the picture: it is still drawn, with ring and distance both
  // empty.
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ring);
  EXPECT_FALSE(c->distance);
  EXPECT_NE(DrawnContext::make(textures, *c, "a").text.find("• No ring: the track's point does not project into this photograph"),
            std::string::npos);
  // A point off to the side, seen from image 0 past the horizon of the tripled plane, still projects.
  auto offside = framed_track();
  offside.track_stage()->position = orvane_core_base::geometry::Vec3{1.0, 0, 0};
  c = context(recon, offside, 0, pyramid);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->distance);
  // The context reaches about 30 px to either side of the observation, so a point 100 px away
  // falls well beyond its edge. The ring is still returned, with coordinates outside the image,
  // rather than dropped.
  EXPECT_NEAR(*c->distance, 100.0, 1e-6);
  ASSERT_TRUE(c->ring);
  EXPECT_NE(DrawnContext::make(textures, *c, "b").text.find(", outside this view"), std::string::npos);
  // A frame without a position rings the patch's centre.
  c = context(recon, framed_track(false), 0, pyramid);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, RingKind::PatchCentre);
  EXPECT_NE(DrawnContext::make(textures, *c, "c").text.find("where the patch's centre projects"), std::string::npos);
}

TEST(TrackPatchImage, BitmapOrTemplate) {
  auto track = framed_track();
  EXPECT_FALSE(patch::track_patch_image(track));
  // The dimensions are rows, columns, channels. A bitmap that is present but all zero counts as no
  // picture, just like a missing one.
  track.track_stage()->bitmap = bench::PatchBitmap({2, 3, 1}, std::vector<std::uint8_t>(6, 0));
  EXPECT_FALSE(patch::track_patch_image(track));
  track.track_stage()->bitmap = bench::PatchBitmap({2, 3, 1}, {0, 1, 2, 3, 4, 5});
  auto img = patch::track_patch_image(track);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  // Column 2 of row 1 is sample 1 × 3 + 2 = 5, which would differ if width and height were
  // swapped.
  EXPECT_EQ(img->at(2, 1), (std::array<std::uint8_t, 4>{5, 5, 5, 255}));
  track.track_stage()->bitmap = bench::PatchBitmap({1, 1, 4}, {7, 8, 9, 10});
  EXPECT_EQ(patch::track_patch_image(track)->at(0, 0), (std::array<std::uint8_t, 4>{7, 8, 9, 255}));

  auto cluster = cluster_track(bench::kIdentityShape);
  EXPECT_FALSE(patch::track_patch_image(cluster));
  cluster.cluster_stage()->cut_template = bench::ClusterTemplate{2, 1, {0, 64, 128, 255}};
  img = patch::track_patch_image(cluster);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->at(1, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
}

TEST(PaintMarks, DrawsOnlyWhatIsThere) {
  vyo_explorer::widgets::HeadlessGui gui;
  // The marks need a window's draw list, which exists only while a frame is being built, so the
  // checks run inside the frame callback.
  gui.frame([] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    int before = painter->VtxBuffer.Size;
    paint_marks(painter, std::nullopt, std::nullopt);
    EXPECT_EQ(painter->VtxBuffer.Size, before);
    paint_marks(painter, ImVec2(10, 10), std::nullopt);
    const int dot_only = painter->VtxBuffer.Size - before;
    EXPECT_GT(dot_only, 0);
    before = painter->VtxBuffer.Size;
    paint_marks(painter, ImVec2(10, 10), ImVec2(100, 10));
    // The second call draws the same dot again, so passing twice the dot's vertex count shows that
    // the dashes and the ring were added to it.
    EXPECT_GT(painter->VtxBuffer.Size - before, dot_only * 2);
  });
}

}  // namespace
}  // namespace vyo_explorer::track_view::body::tile
