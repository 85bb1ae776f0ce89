/*
 * Checks the overlay's ranges, texts, refusals and drawing without a visible window. The range,
 * text and menu tests compare returned values on a small demo reconstruction whose point errors
 * are set by with_errors. The drawing tests run inside a HeadlessGui frame, since they need a live
 * ImGui draw list. They detect drawing by the growth of the vertex buffer, or rasterize the frame
 * and read single pixels where the position matters.
 */
#include "vyo_explorer/image_detail/overlay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"

namespace vyo_explorer::image_detail::overlay {
namespace {

using orvane_core::reconstruction::EditedReconstruction;
using orvane_core::reconstruction::ZuvoReconstruction;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The demo scene with the given stored errors on its first points; every point has two observations.
EditedReconstruction with_errors(std::initializer_list<float> errors) {
  // The list must not be longer than the demo's points, because the index is not checked. Points
  // beyond the list keep the errors the demo gave them.
  ZuvoReconstruction r = orvane_core::reconstruction::demo(16);
  std::size_t k = 0;
  for (const float e : errors) r.point_set.points[k++].error = e;
  return EditedReconstruction(std::make_shared<const ZuvoReconstruction>(std::move(r)));
}

// Setting the point is what makes the feature tracked; a default DisplayFeature serves as the
// untracked one throughout these tests.
DisplayFeature tracked(std::uint32_t point) {
  DisplayFeature f;
  f.point = point;
  return f;
}

TEST(OverlayRanges, EachHeatMapRangesOverItsTrackedFeatures) {
  EditedReconstruction edited = with_errors({1.0f, 3.0f, NaN, 2.0f, 2.0f});
  // Point 4 is deleted while its feature stays in the list, which is the stale case. Its error of
  // 2 lies between 1 and 3, so the deletion shows in the value and in the track length rather than
  // in the error range.
  ASSERT_TRUE(edited.delete_point(4));
  std::vector<DisplayFeature> features{tracked(0), tracked(1), tracked(2), tracked(4), DisplayFeature{}};
  features[4].position = {1, 1};  // untracked: never ranged
  // Finite errors of the points that still exist.
  EXPECT_EQ(compute_error_range(features, edited), (Range{1.0f, 3.0f}));
  const std::optional<HeatMap> error = heat_map(state::OverlayMode::ReprojError, features, edited);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title, "Reproj Error (px)");
  // Point 2 has a NaN error, so it takes the upper end of the range, 3.
  EXPECT_EQ(error->value(features[2]), 3.0f);  // not finite: the maximum
  EXPECT_EQ(error->value(features[3]), 0.0f);  // gone since
  // A point gone since counts one observation.
  EXPECT_EQ(compute_track_length_range(features, edited), (Range{1.0f, 2.0f}));

  struct Case {
    const char* what;
    std::vector<DisplayFeature> features;
    state::OverlayMode mode;
    Range range;
  };
  // Builds one tracked feature for each value, with points numbered from 0, and sets only the
  // given field; the pointer to member lets one helper serve angle, depth and condition.
  const auto with = [](float DisplayFeature::*field, std::initializer_list<float> values) {
    std::vector<DisplayFeature> out;
    std::uint32_t p = 0;
    for (const float v : values) {
      DisplayFeature f = tracked(p++);
      f.*field = v;
      out.push_back(f);
    }
    return out;
  };
  // The expected ranges are those after widening: two errors of 2, or two track lengths of 2, give
  // 1.5 to 2.5. The conditions 0.25 and 100 become log10(1) = 0 and log10(100) = 2. An empty list
  // falls back to 1 to 10 for track lengths and to 0 to 1 for the other modes.
  const Case cases[] = {
      {"equal errors widen by a half", {tracked(3), tracked(4)}, state::OverlayMode::ReprojError, {1.5f, 2.5f}},
      {"no tracked feature", {DisplayFeature{}}, state::OverlayMode::ReprojError, {0.0f, 1.0f}},
      {"no track length", {}, state::OverlayMode::TrackLength, {1.0f, 10.0f}},
      {"equal track lengths", {tracked(0), tracked(1)}, state::OverlayMode::TrackLength, {1.5f, 2.5f}},
      {"angles, NaN skipped", with(&DisplayFeature::max_angle, {4.0f, NaN, 9.0f}), state::OverlayMode::MaxTrackAngle,
       {4.0f, 9.0f}},
      {"no finite depth", with(&DisplayFeature::depth_z, {NaN, NaN}), state::OverlayMode::DepthReliability, {0.0f, 1.0f}},
      {"a condition below 1 counts as 1", with(&DisplayFeature::condition, {0.25f, 100.0f}),
       state::OverlayMode::ConditionNumber, {0.0f, 2.0f}},
  };
  // Points 3 and 4 share the error 2 for the first case, and nothing is deleted here, so the track
  // lengths are equal as well.
  const EditedReconstruction equal = with_errors({5.0f, 5.0f, 5.0f, 2.0f, 2.0f});
  for (const Case& c : cases) {
    const std::optional<HeatMap> map = heat_map(c.mode, c.features, equal);
    ASSERT_TRUE(map) << c.what;
    EXPECT_EQ(map->range, c.range) << c.what;
  }
  EXPECT_FALSE(heat_map(state::OverlayMode::Features, features, edited));
  EXPECT_EQ(bar_label(1.5f), "1.50");
  EXPECT_EQ(bar_label(10.0f), "10.00");
  // The middle of either ramp is yellow; low-is-good runs green to red.
  EXPECT_EQ(colormap::ramp(error->ramp, 2.0f, 1.5f, 2.5f), IM_COL32(255, 255, 0, 255));
  EXPECT_EQ(colormap::ramp(error->ramp, 1.5f, 1.5f, 2.5f), TRACKED_GREEN);
}

TEST(OverlayText, TheHoverTextOfAFeature) {
  EditedReconstruction edited = with_errors({0.25f, 1.0f});
  // Point 0 has two features, to show which of them supplies the angle; point 1 has one and is
  // deleted below.
  std::vector<DisplayFeature> features{tracked(0), tracked(0), tracked(1)};
  features[0].max_angle = 12.5f;
  features[0].depth_z = 3.26f;
  // Large enough that a general float format could switch to an exponent; the text must spell out
  // all eight digits.
  features[0].condition = 10000000.0f;
  features[1].max_angle = 99.0f;  // only the point's first feature speaks
  // Must not appear in the text: once the point is deleted, feature_text stops after its number.
  features[2].condition = 1234.5f;
  ASSERT_TRUE(edited.delete_point(1));
  EXPECT_EQ(feature_text(Tracked{0}, features, edited),
            "Point3D #0 | err: 0.250px | tracklen: 2 | max angle: 12.50\u00b0 | depth z: 3.3 | cond: 10000000");
  EXPECT_EQ(feature_text(Tracked{1}, features, edited), "Point3D #1");
  EXPECT_EQ(feature_text(Untracked{}, features, edited), std::nullopt);
  EXPECT_EQ(feature_text(std::monostate{}, features, edited), std::nullopt);
}

TEST(OverlayMenu, TheRefusalsOfTheBenchEntries) {
  const std::optional<std::string> busy = "A is busy: Bundle adjust is still running.";
  const std::optional<std::string> view_only = "view only";
  struct Case {
    std::optional<std::string> bench;
    Hit hit;
    std::optional<std::string> expected;
  };
  // The first row pairs a refusal with a hit that would otherwise be allowed, which proves that
  // the bench's reason wins.
  const Case edit[] = {
      {busy, Tracked{3}, busy},
      {std::nullopt, Tracked{3}, std::nullopt},
      {std::nullopt, std::monostate{}, std::string(NO_FEATURE_HERE)},
      {std::nullopt, Untracked{}, std::string(UNTRACKED_FEATURE)},
  };
  for (const Case& c : edit) EXPECT_EQ(edit_on_bench_entry(c.bench, c.hit), c.expected);
  // Both refusals are given at once here, so the result shows their order; the next lines drop one
  // condition at a time.
  EXPECT_EQ(add_bench_observation_entry(busy, view_only, true), busy);
  EXPECT_EQ(add_bench_observation_entry(std::nullopt, view_only, true), view_only);
  EXPECT_EQ(add_bench_observation_entry(std::nullopt, std::nullopt, true), std::nullopt);
  EXPECT_EQ(add_bench_observation_entry(std::nullopt, std::nullopt, false), std::string(NO_EDITED_TRACK));
}

TEST(OverlayEllipse, OutlinesOfRealShapesOnly) {
  // The four entries all differ, so a swap of rows and columns would show: angle 0 gives (100 + 2
  // · 3, 50 + 2 · 0.5) and a quarter turn gives (100 + 2 · 1, 50 + 2 · 2).
  const auto points = ellipse_points({3.0f, 1.0f, 0.5f, 2.0f}, {100.0f, 50.0f}, 2.0f);
  EXPECT_FLOAT_EQ(points[0].x, 106.0f);  // θ = 0: centre + scale · (a, c)
  EXPECT_FLOAT_EQ(points[0].y, 51.0f);
  EXPECT_NEAR(points[8].x, 102.0f, 1e-4);  // θ = π/2: centre + scale · (b, d)
  EXPECT_NEAR(points[8].y, 54.0f, 1e-4);
  // The last point lies on the first, as the full turn requires.
  EXPECT_FLOAT_EQ(points[32].x, points[0].x);
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(200, 200));
  struct Case {
    std::array<float, 4> shape;
    float width;
    bool drawn;
  };
  // The needle has a smaller semi-axis of 0.05, under the limit of 0.1. The scale of 4 used below
  // would make it 0.2 on screen, so this case also holds that the limit applies before scaling.
  const Case cases[] = {
      {{3, 0, 0, 3}, 1.0f, true},
      {{0, 0, 0, 0}, 1.0f, false},      // no shape
      {{5, 0, 0, 0.05f}, 1.0f, false},  // a needle
      {{3, 0, 0, 3}, 0.0f, false},      // no stroke
  };
  for (const Case& c : cases) {
    gui.frame([&] {
      ImDrawList* painter = ImGui::GetWindowDrawList();
      // The window's list may already hold vertices, so only growth counts as drawing.
      const int before = painter->VtxBuffer.Size;
      DisplayFeature f;
      f.shape = c.shape;
      draw_feature_ellipse(*painter, f, TRACKED_GREEN, {100.0f, 100.0f}, 4.0f, c.width);
      EXPECT_EQ(painter->VtxBuffer.Size > before, c.drawn) << c.shape[0] << " " << c.shape[3] << " " << c.width;
    });
  }
}

TEST(OverlayTooltip, FlipsLeftOfThePointerNearTheRightEdge) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(400, 200));
  // Hard edges keep blended border pixels out of the picture. The style is set before the frames
  // that are sampled.
  ImGui::GetStyle().AntiAliasedFill = false;
  const auto darkness_right_and_left = [&](Vec2 pointer) {
    gui.frame([&] {
      ImDrawList* painter = ImGui::GetWindowDrawList();
      // A white ground makes the box measurable: black at alpha 200 leaves about 55 of 255, well
      // below the threshold of 128.
      painter->AddRectFilled(ImVec2(0, 0), ImVec2(400, 200), IM_COL32(255, 255, 255, 255));
      const Canvas canvas{painter, {0.0f, 0.0f}, {400.0f, 200.0f}, {}};
      draw_tooltip(canvas, std::string("Point3D #12 | err: 0.250px"), std::string("pixel  (1.0, 2.0)"), pointer);
    });
    const auto picture = track_view::testing::rasterize(ImGui::GetDrawData(), nullptr);
    // The box's text starts 20 pixels above the pointer, so a row 10 pixels above it crosses the
    // box. An unmoved box begins 12 - 3 = 9 pixels right of the pointer, so the sample at +14
    // falls inside and the one at -14 outside.
    const int y = int(pointer[1]) - 10;
    return std::pair(track_view::testing::pixel(picture, int(pointer[0]) + 14, y)[0] < 128,
                     track_view::testing::pixel(picture, int(pointer[0]) - 14, y)[0] < 128);
  };
  EXPECT_EQ(darkness_right_and_left({40.0f, 100.0f}), std::pair(true, false));
  // At 390 the text would start at 402, past the panel's edge at 400, so the box moves left and
  // covers the sample at 376.
  EXPECT_EQ(darkness_right_and_left({390.0f, 100.0f}), std::pair(false, true));
  // Nothing to say: nothing drawn.
  gui.frame([&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const int before = painter->VtxBuffer.Size;
    draw_tooltip({painter, {0.0f, 0.0f}, {400.0f, 200.0f}, {}}, std::nullopt, std::nullopt, {10.0f, 10.0f});
    EXPECT_EQ(painter->VtxBuffer.Size, before);
  });
}

}  // namespace
}  // namespace vyo_explorer::image_detail::overlay
