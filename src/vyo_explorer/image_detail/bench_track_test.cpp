#include "vyo_explorer/image_detail/bench_track.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"

namespace vyo_explorer::image_detail::bench_track {
namespace {

namespace cb = orvane_core::bench;
namespace pe = vyo_explorer::bench::patch_edit;
namespace scene = vyo_explorer::track_view::testing;

// One photograph pixel per point, pixel (0, 0) at the screen's corner.
const Mapping PLAIN{1.0f, 1.0f, {640.0f, 480.0f}, {0.0f, 0.0f}};
// Three points per pixel, pixel (265, 195) at the middle of the screen, to look at.
const Mapping ZOOMED{1.0f, 3.0f, {640.0f, 480.0f}, {-475.0f, -345.0f}};

// Two observations in image 0: the first refined away from its seed, the second only seeded.
EditableTrack two_sighting_cluster() {
  auto track = scene::cluster_track({{{1, 0}, {0, 1}}});
  track.observations[0].verdict = cb::Verdict::In;
  track.observations[0].cluster->position = cb::Vec2d{330, 244};
  track.observations[0].cluster->shape = cb::Shape2{{{1.2, 0.1}, {0, 0.9}}};
  cb::Observation seeded;
  seeded.image = 0;
  seeded.verdict = cb::Verdict::Out;
  seeded.cluster = cb::ClusterMeasurement::seed({200, 150}, {{{1, 0}, {0, 1}}});
  track.observations.push_back(seeded);
  return track;
}

void save_picture(const orvane_core::camera::image::ImageU8& image, const char* name) {
  const char* dir = std::getenv("BENCH_LAYER_SNAPSHOT_DIR");
  if (!dir) return;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(orvane_core::camera::codecs::write_png(std::filesystem::path(dir) / name, image));
}

TEST(BenchLayer, ClusterShowsDotsParallelogramsAndOneDashedSeed) {
  const auto version = scene::small_reconstruction();
  const auto track = two_sighting_cluster();
  const auto layer = Layer::build(version, 0, track, PLAIN, false);
  ASSERT_TRUE(layer);
  ASSERT_EQ(layer->sightings.size(), 2u);
  EXPECT_FLOAT_EQ(layer->sightings[0].point.x, 330.0f);
  EXPECT_FALSE(layer->sightings[0].out);
  EXPECT_TRUE(layer->sightings[1].out);
  ASSERT_EQ(layer->outlines.size(), 2u);
  ASSERT_EQ(layer->seed_outlines.size(), 1u);
  EXPECT_EQ(layer->seed_outlines[0].colour, SEED_IN_COLOUR);
  // Corner (−, −) of the refined one: c − r·a − r·b with the refined shape's columns.
  const double r = cb::ClusterStage{}.radius;
  const auto corner = layer->outlines[0].corner(0);
  ASSERT_TRUE(corner);
  EXPECT_NEAR(corner->x, 330.0 - r * 1.2 - r * 0.1, 1e-3);
  EXPECT_NEAR(corner->y, 244.0 - r * 0.9, 1e-3);
  EXPECT_EQ(layer->outlines[1].colour, OUT_COLOUR);
  EXPECT_TRUE(layer->outline_handles);
  EXPECT_FALSE(layer->patch_handles);
  // The seed's corner sits at the seed with the identity shape.
  EXPECT_NEAR(layer->seed_outlines[0].points[2].x, 320.0 + r, 1e-3);

  // Painted over a photograph-sized panel: the dots carry their verdict colours.
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(640, 480));
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  DrawResult drawn;
  gui.frame([&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->AddRectFilled(ImVec2(0, 0), ImVec2(640, 480), IM_COL32(60, 90, 60, 255));
    drawn = draw(*painter, DrawInputs{&version, 0, &track, ZOOMED, nullptr, std::nullopt, false, std::nullopt});
  });
  EXPECT_TRUE(drawn.drawn);
  const auto image = track_view::testing::rasterize(ImGui::GetDrawData(), nullptr);
  save_picture(image, "bench_layer_cluster.png");
  EXPECT_EQ(track_view::testing::pixel(image, 515, 387), (std::array<std::uint8_t, 3>{255, 92, 246}));
  EXPECT_EQ(track_view::testing::pixel(image, 125, 105), (std::array<std::uint8_t, 3>{130, 104, 150}));
}

TEST(BenchLayer, TrackStageOutlineIsAnchoredOnTheInSighting) {
  const auto version = scene::small_reconstruction();
  auto track = scene::framed_track();
  track.observations.insert(track.observations.begin(),
                            cb::testing::track_observation(0, {300, 230}, 0.5, cb::Verdict::Out));
  const auto layer = Layer::build(version, 0, track, PLAIN, true);
  ASSERT_TRUE(layer);
  ASSERT_EQ(layer->sightings.size(), 2u);
  ASSERT_EQ(layer->outlines.size(), 1u);
  const Outline& o = layer->outlines[0];
  EXPECT_EQ(o.colour, IN_COLOUR);
  EXPECT_EQ(o.target.kind, Target::Kind::Observation);
  EXPECT_EQ(o.target.index, 1u);
  ASSERT_TRUE(o.anchor);
  EXPECT_FLOAT_EQ(o.anchor->x, 320.0f);
  ASSERT_TRUE(layer->projection);
  EXPECT_NEAR(layer->projection->x, 320.0f, 1e-3);
  // Image 0 looks straight along the patch's normal: no arrow.
  EXPECT_FALSE(layer->normal_arrow);
  EXPECT_TRUE(layer->outline_handles && layer->patch_handles);
  // The outline of half extent 0.1 at range 5 and f 500 spans ±10 pixels about the in sighting.
  ASSERT_TRUE(o.corner(2));
  EXPECT_NEAR(std::abs(o.corner(2)->x - 320.0f), 10.0f, 0.05f);
}

TEST(BenchLayer, GhostShowsArrowAndCentreOnlyWhileLocked) {
  const auto version = scene::small_reconstruction();
  auto track = scene::framed_track();
  // Tilted 30° about x, so that the arrow stands clear of the centre.
  track.track_stage()->frame->v_axis = {0.0, std::sqrt(3.0) / 2.0, 0.5};
  const auto unlocked = Layer::build(version, 1, track, PLAIN, false);
  ASSERT_TRUE(unlocked);
  EXPECT_TRUE(unlocked->sightings.empty());
  ASSERT_EQ(unlocked->outlines.size(), 1u);
  EXPECT_EQ(unlocked->outlines[0].colour, GHOST_COLOUR);
  EXPECT_EQ(unlocked->outlines[0].target.kind, Target::Kind::Image);
  EXPECT_FALSE(unlocked->normal_arrow);
  EXPECT_FALSE(unlocked->centre_handle);
  ASSERT_TRUE(unlocked->outlines[0].anchor && unlocked->outlines[0].corner(0));
  EXPECT_FALSE(unlocked->hit(*unlocked->outlines[0].anchor));
  EXPECT_FALSE(unlocked->hit(*unlocked->outlines[0].corner(0)));

  const auto locked = Layer::build(version, 1, track, PLAIN, true);
  ASSERT_TRUE(locked && locked->normal_arrow && locked->centre_handle);
  const ImVec2 c = *locked->centre_handle, tip = locked->normal_arrow->tip;
  const float away = std::hypot(tip.x - c.x, tip.y - c.y);
  ASSERT_GT(away, 1.0f);
  const ImVec2 behind(c.x - 5.0f * (tip.x - c.x) / away, c.y - 5.0f * (tip.y - c.y) / away);
  const auto centre = locked->hit(behind);
  ASSERT_TRUE(centre);
  EXPECT_TRUE(std::holds_alternative<hit::Centre>(*centre));
  EXPECT_EQ(locked->cursor(*centre), window::Cursor::Move);
  const auto corner = locked->hit(*locked->outlines[0].corner(1));
  ASSERT_TRUE(corner);
  EXPECT_TRUE(std::holds_alternative<hit::Corner>(*corner));

  vyo_explorer::widgets::HeadlessGui gui(ImVec2(640, 480));
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  for (const bool lock : {false, true}) {
    gui.frame([&] {
      ImDrawList* painter = ImGui::GetWindowDrawList();
      painter->AddRectFilled(ImVec2(0, 0), ImVec2(640, 480), IM_COL32(60, 90, 60, 255));
      draw(*painter, DrawInputs{&version, 1, &track, Mapping{1.0f, 8.0f, {640.0f, 480.0f}, {-1440.0f, -1680.0f}},
                                nullptr, std::nullopt, lock, std::nullopt});
    });
    save_picture(track_view::testing::rasterize(ImGui::GetDrawData(), nullptr),
                 lock ? "bench_layer_ghost_locked.png" : "bench_layer_ghost.png");
  }
}

TEST(BenchLayer, HitPrefersNearerDotsCornersOverEdgesAndPicksByNearestDot) {
  const auto version = scene::small_reconstruction();
  auto track = two_sighting_cluster();
  // Wide enough that the corners lie beyond the dots' reach.
  track.cluster_stage()->radius = 20.0;
  const auto layer = Layer::build(version, 0, track, PLAIN, false);
  ASSERT_TRUE(layer);
  const ImVec2 c0 = *layer->outlines[0].corner(0);
  struct Case {
    ImVec2 at;
    int kind;  // Hit's variant index
  };
  const std::vector<Case> cases{
      {ImVec2(332, 244), 1},            // a dot
      {ImVec2(c0.x + 2, c0.y + 7), 4},  // a corner beats the edge it is also near
      {ImVec2(100, 400), -1},           // nothing
  };
  for (const auto& c : cases) {
    const auto h = layer->hit(c.at);
    if (c.kind < 0) {
      EXPECT_FALSE(h);
    } else {
      ASSERT_TRUE(h);
      EXPECT_EQ(static_cast<int>(h->index()), c.kind);
    }
  }
  // A click inside the common box away from every dot picks the nearest dot.
  EXPECT_EQ(layer->pick(ImVec2(210, 160)), std::optional<std::size_t>(1));
  EXPECT_EQ(layer->pick(ImVec2(320, 240)), std::optional<std::size_t>(0));
  EXPECT_FALSE(layer->pick(ImVec2(500, 400)));
}

TEST(BenchLayer, ClusterCornerQuarterTurnCounterClockwiseIsMinusHalfPi) {
  const auto version = scene::small_reconstruction();
  auto track = scene::cluster_track({{{1, 0}, {0, 1}}});
  track.cluster_stage()->radius = 20.0;
  const auto layer = Layer::build(version, 0, track, PLAIN, false);
  ASSERT_TRUE(layer);
  const auto h = layer->hit(*layer->outlines[0].corner(1));
  ASSERT_TRUE(h && std::holds_alternative<hit::Corner>(*h));
  // From right of the site to above it on screen: counter-clockwise to the eye.
  const Grab grab{*h, 0, {330, 240}, {320, 230}, true, false};
  const auto edit = Layer::edit(version, track, grab, false);
  ASSERT_TRUE(edit);
  const auto* spin = std::get_if<pe::SpinShape>(&*edit);
  ASSERT_TRUE(spin);
  EXPECT_EQ(spin->observation, 0u);
  EXPECT_NEAR(spin->radians, -std::numbers::pi / 2, 1e-12);
  // Escape gives nothing.
  Grab cancelled = grab;
  cancelled.cancelled = true;
  EXPECT_FALSE(Layer::edit(version, track, cancelled, false));
}

TEST(BenchLayer, DotDragFollowsTheLockAndPreviewsThroughApply) {
  const auto version = scene::small_reconstruction();
  const auto track = scene::framed_track();
  const Grab grab{hit::Dot{0}, 0, {320, 240}, {326, 243}, true, false};
  const auto unlocked = Layer::edit(version, track, grab, false);
  ASSERT_TRUE(unlocked && std::holds_alternative<pe::Sight>(*unlocked));
  const auto locked = Layer::edit(version, track, grab, true);
  ASSERT_TRUE(locked);
  const auto* move = std::get_if<pe::TranslateToPixel>(&*locked);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->viewpoint.kind, Target::Kind::Observation);
  EXPECT_EQ(move->pixel, (Pixel{326, 243}));
  // Unlocked at the track stage, edges, corners, the tip and the centre take no drag.
  for (const Hit& h : std::vector<Hit>{hit::EdgeHit{Target::observation(0), edge_name(1)},
                                       hit::Corner{Target::observation(0), 0}, hit::Centre{}})
    EXPECT_FALSE(Layer::edit(version, track, Grab{h, 0, {320, 240}, {330, 250}, true, false}, false));

  // The preview moves the dot; a cancelled grab or one from another image leaves it where it was.
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(640, 480));
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  // (327, 245) lies inside the moved dot and clear of everything the committed track draws.
  const auto drawn_at = [&](const Grab& g, std::uint32_t grabbed_in) {
    Grab held = g;
    held.image = grabbed_in;
    gui.frame([&] {
      draw(*ImGui::GetWindowDrawList(),
           DrawInputs{&version, 0, &track, PLAIN, &held, hit::Dot{0}, false, std::nullopt});
    });
    return track_view::testing::pixel(track_view::testing::rasterize(ImGui::GetDrawData(), nullptr), 327, 245);
  };
  gui.frame([] {});
  const auto background =
      track_view::testing::pixel(track_view::testing::rasterize(ImGui::GetDrawData(), nullptr), 327, 245);
  const std::array<std::uint8_t, 3> in{255, 92, 246};
  EXPECT_EQ(drawn_at(grab, 0), in);
  Grab cancelled = grab;
  cancelled.cancelled = true;
  EXPECT_EQ(drawn_at(cancelled, 0), background);
  EXPECT_EQ(drawn_at(grab, 1), background);
}

TEST(BenchLayer, CursorFollowsTheHandleDirection) {
  Layer layer;
  Outline o;
  o.target = Target::observation(0);
  o.n = 1;
  o.anchor = ImVec2(100, 100);
  for (const ImVec2 p : {ImVec2(90, 90), ImVec2(110, 90), ImVec2(110, 110), ImVec2(90, 110)}) o.points.emplace_back(p);
  layer.outlines.push_back(o);
  struct Case {
    Hit hit;
    window::Cursor cursor;
  };
  const std::vector<Case> cases{
      {hit::Dot{0}, window::Cursor::Move},
      // About the anchor the top-left corner turns along north-east–south-west, the top-right along the other.
      {hit::Corner{Target::observation(0), 0}, window::Cursor::ResizeNeSw},
      {hit::Corner{Target::observation(0), 1}, window::Cursor::ResizeNwSe},
      // The top edge ("-v") pulls up and down, the right edge ("+u") sideways.
      {hit::EdgeHit{Target::observation(0), edge_name(0)}, window::Cursor::ResizeVertical},
      {hit::EdgeHit{Target::observation(0), edge_name(1)}, window::Cursor::ResizeHorizontal},
      {hit::Corner{Target::observation(3), 0}, window::Cursor::Move},
  };
  for (const auto& c : cases) EXPECT_EQ(layer.cursor(c.hit), c.cursor) << c.hit.index();
}

}  // namespace
}  // namespace vyo_explorer::image_detail::bench_track
