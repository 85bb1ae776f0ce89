#include "vyo_explorer/track_view/table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::track_view::body::table {
namespace {

namespace bench = orvane_core::bench;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Judgement out_with(std::initializer_list<BarCheck BarChecks::*> failed) {
  Judgement j;
  j.proposal = bench::Verdict::Out;
  j.checks.zncc = BarCheck::Pass;
  for (auto field : failed) j.checks.*field = BarCheck::Fail;
  return j;
}

TEST(ProposalReason, SentencesInCheckOrder) {
  EXPECT_EQ(proposal_reason(std::nullopt, 3), "Nothing at this stage has measured it, so the bars propose nothing.");
  Judgement in;
  in.proposal = bench::Verdict::In;
  EXPECT_EQ(proposal_reason(in, 3), "The bars propose keeping it: it clears every bar.");
  EXPECT_EQ(proposal_reason(out_with({&BarChecks::projection_error, &BarChecks::zncc_middle}), 3),
            "The bars propose turning it out: ZNCC mid is under the bar; Proj. err is over the bar.");
  EXPECT_EQ(proposal_reason(out_with({&BarChecks::self_similarity_radius, &BarChecks::shift, &BarChecks::zncc,
                                      &BarChecks::projection_error, &BarChecks::zncc_middle}),
                            0),
            "The bars propose turning it out: ZNCC whole is under the bar; ZNCC mid is under the bar; Shift is over "
            "the bar; Self-similarity whole is over the bar; Proj. err is over the bar.");
  EXPECT_EQ(proposal_reason(out_with({}), 7),
            "The bars propose turning it out: it clears every bar, but another sighting in image 7 is kept, and a "
            "track keeps one sighting per image.");
}

TEST(Judgements, TwoSightingsOfOneImageKeepTheBetter) {
  bench::EditableTrack track;
  bench::TrackStage stage;
  track.stage = stage;
  for (const double zncc : {0.9, 0.95, 0.2}) {
    bench::Observation o;
    o.image = 4;
    o.track = bench::TrackMeasurement{};
    o.track->zncc = zncc;
    o.track->zncc_middle = zncc;
    track.observations.push_back(o);
  }
  track.observations.push_back(bench::Observation{});
  const auto j = judgements(track);
  ASSERT_EQ(j.size(), 4u);
  ASSERT_TRUE(j[0] && j[1] && j[2]);
  EXPECT_FALSE(j[3]);
  EXPECT_EQ(j[1]->proposal, bench::Verdict::In);
  EXPECT_EQ(j[0]->proposal, bench::Verdict::Out);
  EXPECT_EQ(j[0]->checks.failed(), 0u);
  EXPECT_NE(proposal_reason(j[0], 4).find("another sighting in image 4 is kept"), std::string::npos);
  EXPECT_EQ(j[2]->checks.zncc, BarCheck::Fail);
}

TEST(CheckColours, ThemeAndOpacity) {
  const ImU32 ordinary = IM_COL32(1, 2, 3, 4);
  EXPECT_EQ(check_colours(BarCheck::Pass, BarCheck::Fail, true, 1.0f, ordinary),
            std::pair(IM_COL32(110, 205, 125, 255), IM_COL32(240, 115, 105, 255)));
  EXPECT_EQ(check_colours(BarCheck::Fail, BarCheck::NotApplied, false, 1.0f, ordinary),
            std::pair(IM_COL32(195, 40, 35, 255), ordinary));
  EXPECT_EQ(check_colour(BarCheck::Pass, false, 0.5f, ordinary), IM_COL32(13, 63, 25, 128));
  EXPECT_EQ(check_colour(BarCheck::Pass, true, 2.0f, ordinary), IM_COL32(220, 255, 250, 255));
}

TEST(CellMarks, OnlyElongatedNinthsWithAnAngle) {
  std::array<orvane_core::patch::self_similarity::SelfSimilarityEllipse, 9> e{};
  const double at_half = std::sqrt(0.5);
  e[0].axes = {2.0, 2.0 * at_half};  // 1 − ratio² at 0.5 within rounding
  e[0].major_angle = 0.0;
  e[1].axes = {2.0, 1.5};  // nearly round
  e[1].major_angle = 0.3;
  e[2].axes = {2.0, 0.0};
  e[2].major_angle = std::acos(-1.0) / 2;
  e[3].axes = {2.0, 0.1};
  e[3].major_angle = kNaN;
  e[4].axes = {0.0, 0.0};
  e[5].axes = {3.0, 1.0};
  e[5].major_angle = std::acos(-1.0);
  e[0].axes[1] = 2.0 * 0.7071067811865475;  // squares to just under 0.5
  const CellMarks marks = cell_marks(e);
  ASSERT_TRUE(marks[0]);
  EXPECT_FLOAT_EQ(marks[0]->x, 4.0f);
  EXPECT_FALSE(marks[1]);
  ASSERT_TRUE(marks[2]);
  EXPECT_NEAR(marks[2]->y, 4.0f, 1e-6);
  EXPECT_FALSE(marks[3]);
  EXPECT_FALSE(marks[4]);
  ASSERT_TRUE(marks[5]);
  EXPECT_FLOAT_EQ(marks[5]->x, -4.0f);
}

TEST(GridNumbers, RightAlignedFiveWide) {
  const std::array<double, 9> zncc{0.954, kNaN, 1.0, 0.0, -0.5, 0.123, 0.5, 0.994, 0.996};
  EXPECT_EQ(grid_numbers(zncc, GridKind::Zncc), "   95     -   100\n    0   -50    12\n   50    99   100");
  const std::array<double, 9> radii{0.04, 3.0, kNaN, 2.95, 1.25, 7, 0, 0.5, 1};
  EXPECT_EQ(grid_numbers(radii, GridKind::SelfSimilarityRadius),
            "  0.0    3+     -\n  3.0   1.2    3+\n  0.0   0.5   1.0");
}

TEST(PlotCaption, LevelToleranceAndRadius) {
  EXPECT_EQ(plot_caption(1.25, 0.05),
            "ZNCC of the patch against itself at every shift up to 3 px along each axis. The contour is at 0.950, one "
            "minus the tolerance 0.050; the dots are the whole-pixel shifts inside it. Radius 1.2: the semi-major axis "
            "of the ellipse with the same spread about the centre as the region inside the contour, read up to 3 px.");
  const std::string none = plot_caption(std::nullopt, 0.1);
  EXPECT_NE(none.find("at 0.900, one minus the tolerance 0.100"), std::string::npos);
  EXPECT_NE(none.find("Radius -:"), std::string::npos);
}

TEST(AcceptedWalk, TextOrNone) {
  bench::Observation o;
  EXPECT_FALSE(accepted_walk(o));
  o.track = bench::TrackMeasurement{};
  o.track->zncc = 0.61;
  EXPECT_FALSE(accepted_walk(o));
  o.track->walked_to = bench::Vec2d{12.25, 40.0};
  o.track->walked_px = 4.26;
  o.track->walked_zncc = 0.82;
  o.track->walked_zncc_middle = 0.79;
  EXPECT_EQ(*accepted_walk(o),
            "Move this sighting 4.3 grid px, to (12.2, 40.0), where the last fit's walk would have put it. ZNCC 61% / - "
            "at the seed, 82% / 79% at the walked peak. Pins it, as a hand placement does.");
  o.track->walked_px.reset();
  o.track->zncc = kNaN;
  o.track->walked_zncc.reset();
  EXPECT_EQ(*accepted_walk(o),
            "Move this sighting NaN grid px, to (12.2, 40.0), where the last fit's walk would have put it. ZNCC not "
            "scored at the seed, not scored at the walked peak. Pins it, as a hand placement does.");
}

TEST(SelectedPinnedRows, InTrackAndPinnedInSelectionOrder) {
  bench::EditableTrack track;
  track.observations.resize(4);
  track.observations[1].pinned = true;
  track.observations[3].pinned = true;
  const std::size_t selection[] = {3, 0, 9, 1};
  EXPECT_EQ(selected_pinned_rows(track, selection), (std::vector<std::size_t>{3, 1}));
}

TEST(UnpinEntry, HoverTextAndClick) {
  vyo_explorer::widgets::HeadlessGui gui;
  vyo_explorer::widgets::Registry registry;
  bool clicked = false;
  const auto draw = [&](bool enabled) {
    return [&, enabled] {
      vyo_explorer::widgets::RecordingScope scope(registry);
      clicked = unpin_entry("Unpin 2 rows", enabled, "No selected row is pinned") || clicked;
    };
  };
  gui.frame(draw(true));
  const auto* entry = registry.find("Unpin 2 rows");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hover, "Clear the verdict set by hand, and give the observation the one the thresholds propose");
  const ImVec2 centre(entry->rect.x + entry->rect.width / 2, entry->rect.y + entry->rect.height / 2);
  gui.click(centre, draw(true));
  EXPECT_TRUE(clicked);
  clicked = false;
  gui.click(centre, draw(false));
  EXPECT_FALSE(clicked);
  entry = registry.find("Unpin 2 rows");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->enabled);
  EXPECT_EQ(entry->hover, "No selected row is pinned");
}

TEST(Pushpin, SolidAndOutlinedStayInItsBox) {
  vyo_explorer::widgets::HeadlessGui gui;
  gui.frame([] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    for (const bool solid : {true, false}) {
      const int before = painter->VtxBuffer.Size;
      paint_pushpin(painter, IM_COL32(255, 0, 0, 255), solid, ImVec2(100, 100));
      ASSERT_GT(painter->VtxBuffer.Size, before);
      for (int i = before; i < painter->VtxBuffer.Size; ++i) {
        const ImVec2 p = painter->VtxBuffer[i].pos;
        EXPECT_GE(p.x, 100 - 6.5f);
        EXPECT_LE(p.x, 100 + 6.5f);
        EXPECT_GE(p.y, 100 - 8.5f);
        EXPECT_LE(p.y, 100 + 9.0f);
      }
    }
  });
}

}  // namespace
}  // namespace vyo_explorer::track_view::body::table
