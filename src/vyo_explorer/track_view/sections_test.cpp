/*
 * Checks the texts and the drawing of the block above the table. The line, hover and label
 * functions are compared directly against tables of cases. What depends on ImGui runs in a
 * headless frame with a registry recording the controls, from which the tests read labels,
 * rectangles and places to drag. The patch picture is also rasterised and compared pixel by pixel.
 */
#include "vyo_explorer/track_view/sections.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"
#include "vyo_explorer/track_view/recent.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"
#include "vyo_explorer/track_view/toolbar.hpp"

namespace vyo_explorer::track_view::body {
namespace {

namespace cb = orvane_core::bench;
namespace widgets = vyo_explorer::widgets;

TEST(TrackSections, ThePlaceLineSaysWhereTheTrackIs) {
  auto plain = testing::framed_track();
  auto conditioned = plain;
  conditioned.track_stage()->position = orvane_core_base::geometry::Vec3{1.0, -2.0, 3.5};
  conditioned.track_stage()->condition_number = 12.345;
  // Copied from the conditioned track, so it still carries 12.345; its expected line has no
  // condition, which shows that being at infinity suppresses it.
  auto far = conditioned;
  far.track_stage()->at_infinity = true;
  far.track_stage()->position = orvane_core_base::geometry::Vec3{0.0, 0.0, 1.0};
  auto cluster = testing::cluster_track({});
  auto templated = cluster;
  templated.cluster_stage()->reference = 3;
  // The samples must match the sizes given before them: 15 × 15 × 3 = 675 values.
  templated.cluster_stage()->cut_template = cb::ClusterTemplate{15, 3, std::vector<float>(15 * 15 * 3, 0.5f)};
  struct Case {
    // The cases point at the local tracks above and do not copy them.
    const cb::EditableTrack* track;
    std::string line;
  };
  for (const Case& c : {
           Case{&cluster, "Reference: observation 0, no template cut yet"},
           Case{&templated, "Reference: observation 3, template 15"},
           Case{&conditioned, "Position (1.000, -2.000, 3.500), condition 12.3"},
           Case{&far, "Bearing (0.000, 0.000, 1.000), at infinity"},
           Case{&plain, "Position (0.000, 0.000, 0.000)"},
       }) {
    EXPECT_EQ(place_line(*c.track), c.line);
  }
  // Passing false gives a track with no position, unlike the plain one, whose position is the
  // origin and is printed as such.
  EXPECT_EQ(place_line(testing::framed_track(false)), "No position: nothing has triangulated this track yet");
}

// Goes through all eight combinations of the three flags. At the cluster stage the two sections
// must give the same text; at the track stage they must differ, both with and without a texture.
TEST(TrackSections, ThePatchPicturesHoverTextFollowsTextureStageAndSection) {
  struct Case {
    bool texture, track_stage, on_bench;
    std::string_view hover;
  };
  for (const Case& c : {
           Case{false, false, true, "No template yet: the cluster's first evaluation cuts one"},
           Case{false, false, false, "No template yet: the cluster's first evaluation cuts one"},
           Case{false, true, true, "No patch yet: fit the track to fuse its observations into one"},
           Case{false, true, false, "The point has no stored patch"},
           Case{true, false, true, "The cluster's template, which every member registers onto"},
           Case{true, false, false, "The cluster's template, which every member registers onto"},
           Case{true, true, true,
                "The track's patch: the consensus of its observations, which a commit writes as the point's stored "
                "patch"},
           Case{true, true, false, "The point's stored patch: the consensus of its observations"},
       }) {
    EXPECT_EQ(track_patch_hover(c.texture, c.track_stage, c.on_bench), c.hover)
        << c.texture << c.track_stage << c.on_bench;
  }
}

TEST(TrackSections, TheViewedHintNamesTheEditBox) {
  EXPECT_EQ(viewed_hint(std::nullopt), "Tick Edit to work on this track.");
  EXPECT_EQ(viewed_hint(std::string("pt3d_x_4")), "On the bench as pt3d_x_4. Tick Edit to open it.");
}

TEST(TrackSections, TheEvaluationLabelSaysWhetherTheNumbersAreCurrent) {
  vyo_explorer::widgets::HeadlessGui gui;
  struct Case {
    EvaluationStatus status;
    std::string label;
    std::string hover;
  };
  for (const Case& c : {
           Case{evaluation::Current{}, "Evaluated",
                "The numbers below are the evaluation of the track as it stands. Every change to it is evaluated "
                "again as it is made"},
           Case{evaluation::Evaluating{}, "Evaluating…",
                "The track has changed since its numbers were measured, and it is being evaluated again. The greyed "
                "numbers below are the last evaluation's"},
           Case{evaluation::Refused{"the track has no in observations"}, "the track has no in observations", ""},
           Case{evaluation::Failed{"reading image_3.jpg failed"}, "reading image_3.jpg failed", ""},
       }) {
    // A new registry for each case keeps earlier labels out, so the size check proves that one
    // call records exactly one control. That check is an ASSERT because the lines after it index
    // the first record.
    widgets::Registry registry;
    gui.frame([&] {
      widgets::RecordingScope scope(registry);
      show_evaluation(c.status);
    });
    ASSERT_EQ(registry.records().size(), 1u) << c.label;
    EXPECT_EQ(registry.records()[0].label, c.label);
    EXPECT_EQ(registry.records()[0].hover, c.hover);
  }
}

// Zero takes the plural, and only one takes the singular. The stage label gives the present stage
// first and then the one the button leads to.
TEST(TrackSections, TheSplitButtonCountsRowsAndTheStageButtonNamesTheMove) {
  EXPECT_EQ(split_label(0), "Split off 0 rows");
  EXPECT_EQ(split_label(1), "Split off 1 row");
  EXPECT_EQ(split_label(3), "Split off 3 rows");
  EXPECT_EQ(stage_label(cb::StageKind::Cluster), "Stage: cluster ⏵ track");
  EXPECT_EQ(stage_label(cb::StageKind::Track), "Stage: track ⏵ cluster");
}

// The fields keep their ranges when dragged, and a value already outside stays until it is changed.
TEST(TrackSections, TheSplitSettingsStayInTheirRanges) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(800, 200));
  TrackBody body;
  widgets::Registry registry;
  const auto draw = [&] {
    widgets::RecordingScope scope(registry);
    body.show_split_settings(true);
  };
  // The first frame records where the fields are; without it the drag would find no rectangle to
  // aim at.
  gui.frame(draw);
  // Plays a whole drag by hand: hover, press, ten moves, release, with a frame drawn after each
  // step so that ImGui sees the change. For dx = -600 the pointer moves 60 further left each time.
  // The ASSERT leaves only this lambda if the field is missing.
  const auto drag = [&](std::string_view name, float dx) {
    const widgets::Record* field = registry.find(name);
    ASSERT_NE(field, nullptr);
    const ImVec2 at(field->rect.x + field->rect.width / 2, field->rect.y + field->rect.height / 2);
    gui.move_pointer(at);
    gui.frame(draw);
    gui.press(true);
    gui.frame(draw);
    for (int i = 1; i <= 10; ++i) {
      gui.move_pointer(ImVec2(at.x + dx * i / 10, at.y));
      gui.frame(draw);
    }
    gui.press(false);
    gui.frame(draw);
    // Long enough apart that the next press is no double-click, which would start typing.
    gui.move_pointer(ImVec2(-1, -1));
    for (int i = 0; i < 30; ++i) gui.frame(draw);
  };
  // The distances are far more than the range needs, so the value has to stop at its limit: 2 and
  // 8 for the pieces, 90 for the overlap.
  drag("##split_pieces", -600);
  EXPECT_EQ(body.split_settings.pieces, 2u);
  drag("##split_pieces", 700);
  EXPECT_EQ(body.split_settings.pieces, 8u);
  drag("##split_overlap", 600);
  EXPECT_EQ(body.split_settings.overlap_percent, 90.0);
  // A short drag back from 90 should end somewhere inside the range. Where exactly is not fixed;
  // only the lower limit and the rounding to whole numbers are checked.
  drag("##split_overlap", -40);
  EXPECT_GE(body.split_settings.overlap_percent, 0.0);
  EXPECT_EQ(body.split_settings.overlap_percent, std::round(body.split_settings.overlap_percent)) << "whole numbers";
  // Drawn again without a change, an outside value is left as it is.
  body.split_settings.pieces = 12;
  // 12 is above the limit of 8 that the drag above stopped at. Limiting the value on every draw,
  // and not just on a change, would turn it into 8 here.
  gui.frame(draw);
  EXPECT_EQ(body.split_settings.pieces, 12u);
}

// The track's picture fills exactly its 64-point square, untinted; a chip's missing picture is an
// outlined placeholder.
TEST(TrackSections, ThePatchPictureFillsItsSquareUntinted) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(300, 200));
  // Draws lines as plain geometry instead of from the font texture, so that the rasteriser gives
  // the placeholder's outline its own colour.
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  MemoryTextures textures;
  const TextureHandle picture =
      textures.load("pt", RgbaImage::filled(8, 8, {10, 200, 30, 255}), TextureFilter{Filter::Nearest, Filter::Nearest});
  widgets::Registry registry;
  ImVec2 placeholder{};
  gui.frame([&] {
    widgets::RecordingScope scope(registry);
    show_track_patch(&picture, true, true);
    // Notes where the next item goes, then reserves 24 × 24 there, because draw_patch is given
    // explicit corners to paint between.
    placeholder = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(24, 24));
    recent::draw_patch(placeholder, ImVec2(placeholder.x + 24, placeholder.y + 24), nullptr);
  });
  const auto image = testing::rasterize(ImGui::GetDrawData(), &textures);
  const widgets::Record* square = registry.find("##track_patch");
  ASSERT_NE(square, nullptr);
  EXPECT_EQ(square->rect.width, 64.0f);
  EXPECT_EQ(square->rect.height, 64.0f);
  const int x = static_cast<int>(square->rect.x), y = static_cast<int>(square->rect.y);
  const std::array<std::uint8_t, 3> green{10, 200, 30};
  // The square covers offsets 0 to 63, so 1 and 62 lie one pixel inside its corners. Exact
  // equality there and in the middle rules out a tint, a margin and rounded corners.
  for (const auto& [dx, dy] : {std::pair{1, 1}, {62, 1}, {1, 62}, {62, 62}, {32, 32}}) {
    EXPECT_EQ(testing::pixel(image, x + dx, y + dy), green) << dx << "," << dy;
  }
  // Two pixels past the right and bottom edges the picture's colour must be gone, so it does not
  // spill over its square.
  EXPECT_NE(testing::pixel(image, x + 66, y + 32), green);
  EXPECT_NE(testing::pixel(image, x + 32, y + 66), green);
  // The placeholder's outline is lighter than its fill.
  const auto edge = testing::pixel(image, static_cast<int>(placeholder.x) + 12, static_cast<int>(placeholder.y));
  const auto fill = testing::pixel(image, static_cast<int>(placeholder.x) + 12, static_cast<int>(placeholder.y) + 12);
  // Brightness is compared as the sum of the three channels, between the middle of the top edge
  // and the centre, so the test does not depend on the exact style colours.
  EXPECT_GT(edge[0] + edge[1] + edge[2], fill[0] + fill[1] + fill[2]);
}

}  // namespace
}  // namespace vyo_explorer::track_view::body
