#include "vyo_explorer/track_view/readings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::track_view::body {
namespace {

namespace bench = orvane_core::bench;
using orvane_core::patch::self_similarity::PatchEllipse;
using orvane_core::patch::self_similarity::PatchEllipseKind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Significant, TwoDigitsBelowTenWholeAbove) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0"},          {-0.0, "0"},       {0.0996, "0.10"},  {9.95, "10"},     {99.5, "100"},
      {0.012345, "0.012"}, {0.5, "0.50"},     {2.5, "2.5"},      {1.0, "1.0"},     {9.96, "10"},
      {123.456, "123"},    {-0.5, "-0.50"},   {kNaN, "NaN"},     {kInf, "inf"},    {-kInf, "-inf"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(significant(c.x), c.text) << c.x;
}

TEST(Significant, TinyValuesPrintAllTheirZerosNeverExponent) {
  const std::string s = significant(1e-300);
  EXPECT_EQ(s, "0." + std::string(299, '0') + "10");
  // The smallest subnormal still gives its digits: the power of ten it needs overflows a double.
  const std::string sub = significant(5e-324);
  EXPECT_EQ(sub, "0." + std::string(323, '0') + "49");
  EXPECT_EQ(significant(-5e-324), "-0." + std::string(323, '0') + "49");
  EXPECT_EQ(significant(std::numeric_limits<double>::denorm_min() * 1e6).find_first_of("eN"), std::string::npos);
}

TEST(BoundedAndRadius, MarksBoundsAndCaps) {
  EXPECT_EQ(bounded_number(kInf, true), "NaN+");
  EXPECT_EQ(bounded_number(kNaN, false), "NaN");
  EXPECT_EQ(bounded_number(1.234, true), "1.2+");
  EXPECT_EQ(radius_number(3.0), "3+");
  EXPECT_EQ(radius_number(2.95), "3.0");
  EXPECT_EQ(radius_number(kNaN), "NaN");
  EXPECT_EQ(finite_or_nan(1.23), "1.2 px");
  EXPECT_EQ(finite_or_nan(7.0), "3+ px");
  EXPECT_EQ(finite_or_nan(-kInf), "NaN");
}

TEST(ZnccTexts, WholeAndMiddle) {
  EXPECT_EQ(zncc_percent(0.634), "63%");
  EXPECT_EQ(zncc_text(0.634, std::nullopt), "63% whole\n- mid");
  EXPECT_EQ(zncc_text(std::nullopt, 0.5), "-");
  EXPECT_EQ(zncc_text(kNaN, 0.58), "NaN whole\n58% mid");
  EXPECT_EQ(zncc_sentence(0.634, 0.58), "63% / 58%");
  EXPECT_EQ(zncc_sentence(std::nullopt, 0.58), "-");
  EXPECT_EQ(self_similarity_text(1.2, 3.4), "1.2 px whole\n3+ px mid");
  EXPECT_EQ(self_similarity_text(std::nullopt, 1.0), "-");
}

bench::Observation track_row(const bench::TrackMeasurement& m) {
  bench::Observation o;
  o.track = m;
  return o;
}

TEST(Measured, TrackStageCells) {
  {
    bench::TrackMeasurement m;
    m.ray_angle_deg = 1.234;
    const Cells cells = measured(track_row(m), true);
    EXPECT_EQ(cells[2], "-\n1.23°");
    EXPECT_EQ(cells[4], "not evaluated");
  }
  {
    bench::TrackMeasurement m;
    m.zncc = 0.9;
    m.zncc_middle = 0.8;
    m.seed_shift_px = 0.456;
    m.projection_offset_px = 2.0;
    m.reprojection_error = 0.5;
    m.walked_px = 4.2;
    const Cells cells = measured(track_row(m), true);
    EXPECT_EQ(cells[0], "90% whole\n80% mid");
    EXPECT_EQ(cells[1], "0.46 px");
    EXPECT_EQ(cells[2], "0.50 px\n-");
    EXPECT_EQ(cells[3], "-");
    EXPECT_EQ(cells[4], "walked 4 grid px, kept at seed");
    m.walked_zncc = 0.71;
    m.walked_zncc_middle = 0.6;
    EXPECT_EQ(measured(track_row(m), true)[4], "walked 4 grid px (ZNCC 71% / 60% there), kept at seed");
    m.walked_px.reset();
    EXPECT_EQ(measured(track_row(m), true)[4], "localized");
  }
  {
    bench::TrackMeasurement m;
    m.reason = bench::unmeasured::OffPhotograph{};
    m.seed_shift_px = kNaN;
    const Cells cells = measured(track_row(m), true);
    EXPECT_EQ(cells[1], "NaN");
    EXPECT_EQ(cells[2], "-");
    EXPECT_EQ(cells[4], "it sits off the photograph");
  }
  const Cells none = measured(bench::Observation{}, true);
  EXPECT_EQ(none, (Cells{"-", "-", "-", "-", "not evaluated"}));
}

TEST(Measured, ClusterStageCellsAndStatus) {
  bench::Observation o;
  o.cluster = bench::ClusterMeasurement::seed({1, 2}, bench::kIdentityShape);
  o.cluster->zncc = 0.95;
  o.cluster->shift_px = 1.0;
  o.cluster->self_similarity.radius = 0.5;
  o.cluster->status = bench::MemberStatus::RejectedShift;
  o.track = bench::TrackMeasurement{};
  o.track->zncc = 0.1;
  const Cells cells = measured(o, false);
  EXPECT_EQ(cells, (Cells{"95% whole\n- mid", "1.00 px", "-", "0.5 px whole\n- mid", "RejectedShift"}));

  EXPECT_EQ(measurements(o, false, evaluation::Current{}), cells);
  Cells evaluating = cells;
  evaluating[4] = "Evaluating…";
  EXPECT_EQ(measurements(o, false, evaluation::Evaluating{}), evaluating);
  const Cells blank{"-", "-", "-", "-", "not evaluated"};
  EXPECT_EQ(measurements(o, false, evaluation::Refused{"no"}), blank);
  EXPECT_EQ(measurements(o, false, evaluation::Failed{"no"}), blank);
  o.cluster->status.reset();
  EXPECT_EQ(measured(o, false)[4], "not evaluated");
}

TEST(PositionText, PointBearingAndNone) {
  bench::EditableTrack track;
  EXPECT_EQ(position_text(track), "No position: nothing has triangulated this track yet");
  bench::TrackStage stage;
  track.stage = stage;
  EXPECT_EQ(position_text(track), "No position: nothing has triangulated this track yet");
  stage.position = orvane_core::bench::Vec3{1.0, -2.5, 3.14159};
  track.stage = stage;
  EXPECT_EQ(position_text(track), "Position (1.000, -2.500, 3.142)");
  stage.at_infinity = true;
  stage.position = orvane_core::bench::Vec3{0.0, 0.6, 0.8};
  track.stage = stage;
  EXPECT_EQ(position_text(track), "Bearing (0.000, 0.600, 0.800), at infinity");
}

SelfSimilarityEllipse ellipse(double major, double minor, double angle, bool major_at_least = false) {
  SelfSimilarityEllipse e;
  e.axes = {major, minor};
  e.axes_is_at_least = {major_at_least, false};
  e.major_angle = angle;
  return e;
}

TEST(EllipseText, AnglesFoldIntoHalfTurn) {
  const AxisFormatter plain = [](double v, bool at_least) { return bounded_number(v, at_least); };
  EXPECT_EQ(ellipse_text(ellipse(2, 1, -0.1), plain, " px"), "2.0 × 1.0 px at 174°");
  EXPECT_EQ(ellipse_text(ellipse(2, 1, std::numbers::pi), plain, ""), "2.0 × 1.0 at 0°");
  EXPECT_EQ(ellipse_text(ellipse(2, 1, -10 * std::numbers::pi / 180), plain, ""), "2.0 × 1.0 at 170°");
  EXPECT_EQ(ellipse_text(ellipse(1, 1, kNaN, true), plain, ""), "1.0+ × 1.0");
  // Degrees past the 64-bit range saturate before folding.
  EXPECT_EQ(ellipse_text(ellipse(1, 1, 1e300), plain, ""), "1.0 × 1.0 at 7°");
}

SelfSimilarityEllipseUnits length_set(double patch_major, double patch_minor) {
  SelfSimilarityEllipseUnits u;
  u.grid_px = ellipse(3.5, 1.25, 0.0, true);
  u.image_px = ellipse(4.0, 2.0, kNaN);
  u.patch = PatchEllipse{PatchEllipseKind::Length, ellipse(patch_major, patch_minor, kNaN)};
  return u;
}

// The third row's whole cell, read back from the table.
std::string third_whole(const std::string& table) {
  const auto last = table.rfind('\n');
  return table.substr(last + 1);
}

TEST(EllipseTable, WorldUnitsChooseTheirScale) {
  const struct {
    double major;
    const char* unit;
    const char* cell;
  } cases[] = {
      {0.0004, "m", "400 × 200 µm"},  {0.5, "mm", "500 × 250 µm"},   {1500, "cm", "15 × 7.5 m"},
      {2500, "m", "2500 × 1250 m"},   {5, "mm", "5.0 × 2.5 mm"},     {0.5, "ft", "6.0 × 3.0 in"},
      {0.5, "furlong", "0.50 × 0.25 furlong"}, {2e6, "mm", "2000 × 1000 m"}, {2e-7, "m", "0.20 × 0.10 µm"},
  };
  for (const auto& c : cases) {
    const auto text = self_similarity_ellipse_text(length_set(c.major, c.major / 2), std::nullopt, std::string(c.unit));
    ASSERT_TRUE(text);
    const std::string row = third_whole(*text);
    const std::string head = "world      " + std::string(c.cell) + " ";
    EXPECT_EQ(row.substr(0, head.size()), head) << c.major << " " << c.unit;
    EXPECT_EQ(row.substr(row.size() - 4), "   -") << row;
  }
}

TEST(EllipseTable, LayoutAndLabels) {
  EXPECT_FALSE(self_similarity_ellipse_text(std::nullopt, std::nullopt, std::nullopt));
  SelfSimilarityEllipseUnits whole = length_set(0.00025, 0.0001);
  whole.grid_px.major_angle = kNaN;
  SelfSimilarityEllipseUnits angle = whole;
  angle.patch = PatchEllipse{PatchEllipseKind::Angle, ellipse(0.25, 0.125, 0.5)};
  angle.image_px.reset();
  const auto text = self_similarity_ellipse_text(whole, angle, std::string("m"));
  ASSERT_TRUE(text);
  const auto sp = [](int n) { return std::string(n, ' '); };
  // An angle-kind patch in either set names the row "angle"; labels pad to "image px" + 3, first cells
  // to the longest first-column cell + 3. The length cell keeps its own kind and unit.
  EXPECT_EQ(*text, sp(11) + "whole" + sp(10) + "mid\n" +                      //
                       "grid px" + sp(4) + "3+ × 1.3" + sp(7) + "3+ × 1.3\n" +  //
                       "image px" + sp(3) + "4.0 × 2.0" + sp(6) + "-\n" +       //
                       "angle" + sp(6) + "250 × 100 µm" + sp(3) + "0.25° × 0.13° at 29°");
  const auto tiny = self_similarity_ellipse_text(whole, std::nullopt, std::nullopt);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(third_whole(*tiny), "scene units   2.5e-4 × 1.0e-4   -");
  const auto scene = self_similarity_ellipse_text(std::nullopt, length_set(2, 1), std::nullopt);
  ASSERT_TRUE(scene);
  EXPECT_EQ(third_whole(*scene), "scene units   -       2.0 × 1.0");
  const auto world = self_similarity_ellipse_text(std::nullopt, length_set(2, 1), std::string("m"));
  EXPECT_EQ(third_whole(*world), "world      -       2.0 × 1.0 m");
}

TEST(ParsePercent, TrimsSpacesAndPercentSigns) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"  85 % ", 0.85}, {"70", 0.7}, {"70 %", 0.7}, {"70%%", 0.7}, {"12.5", 0.125},
      {"abc", std::nullopt}, {"", std::nullopt}, {" % ", std::nullopt}, {"7 0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse_percent(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace vyo_explorer::track_view::body

namespace vyo_explorer::track_view::body {
namespace {

TEST(BarBox, PercentFieldDragsAndCommitsOnRelease) {
  vyo_explorer::widgets::HeadlessGui gui;
  vyo_explorer::widgets::Registry registry;
  double bar = 0.7;
  NumberField plain;
  plain.id = "##min_zncc";
  plain.value = &bar;
  NumberField field = percent(plain);
  EXPECT_EQ(field.min, 0.0);
  EXPECT_EQ(field.max, 1.0);
  EXPECT_DOUBLE_EQ(field.speed, 0.005);
  ASSERT_TRUE(field.parse);
  EXPECT_DOUBLE_EQ(*field.parse("70%%"), 0.7);
  BarBoxResult last;
  int commits = 0;
  bool locked = false;
  const auto body = [&] {
    vyo_explorer::widgets::RecordingScope scope(registry);
    last = bar_box(field, locked, "Lowest whole ZNCC");
    commits += last.committed;
  };
  gui.frame(body);
  const auto* r = registry.find("##min_zncc");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<double>(r->value), 70.0);  // shown as a whole percentage
  EXPECT_TRUE(r->enabled);
  const ImVec2 at(r->rect.x + r->rect.width / 2, r->rect.y + r->rect.height / 2);
  gui.move_pointer(at);
  gui.frame(body);
  gui.press(true);
  gui.frame(body);
  for (int i = 1; i <= 4; ++i) {
    gui.move_pointer(ImVec2(at.x + 10.0f * i, at.y));
    gui.frame(body);
    EXPECT_FALSE(last.committed);
  }
  EXPECT_TRUE(last.dragging);
  EXPECT_GT(bar, 0.7);
  EXPECT_LE(bar, 0.7 + 40 * 0.005 + 1e-9);
  EXPECT_EQ(commits, 0);
  gui.press(false);
  gui.frame(body);
  EXPECT_TRUE(last.committed);
  EXPECT_FALSE(last.dragging);
  EXPECT_EQ(commits, 1);

  // Locked: drawn disabled, its hover text shown, and a drag changes nothing.
  locked = true;
  const double held = bar;
  gui.hover(at, body);
  r = registry.find("##min_zncc");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->hover, "Lowest whole ZNCC");
  EXPECT_TRUE(r->hovered);
  gui.press(true);
  gui.frame(body);
  gui.move_pointer(ImVec2(at.x + 50, at.y));
  gui.frame(body);
  gui.press(false);
  gui.frame(body);
  EXPECT_EQ(bar, held);
  EXPECT_EQ(commits, 1);

  // A double-click types instead: the value stays until the edit ends, then reads through the percentage.
  const auto double_click = [&] {
    gui.move_pointer(at);
    for (int i = 0; i < 30; ++i) gui.frame(body);  // half a second: earlier clicks no longer count
    for (int i = 0; i < 2; ++i) {
      gui.press(true);
      gui.frame(body);
      gui.press(false);
      gui.frame(body);
    }
  };
  locked = false;
  bar = 0.7;
  commits = 0;
  double_click();
  gui.frame(body);
  r = registry.find("##min_zncc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, vyo_explorer::widgets::Role::TextInput);
  EXPECT_EQ(std::get<std::string>(r->value), "70");
  ImGui::GetIO().AddInputCharactersUTF8(" 85 % ");  // replaces the selected text
  gui.frame(body);
  gui.frame(body);
  EXPECT_EQ(std::get<std::string>(registry.find("##min_zncc")->value), " 85 % ");
  EXPECT_EQ(bar, 0.7);
  EXPECT_EQ(commits, 0);
  gui.click(ImVec2(700, 700), body);  // the edit ends where the pointer clicks elsewhere
  EXPECT_DOUBLE_EQ(bar, 0.85);
  EXPECT_EQ(commits, 1);
  gui.frame(body);
  EXPECT_EQ(registry.find("##min_zncc")->role, vyo_explorer::widgets::Role::DragDouble);
  // Text that does not read leaves the value alone.
  double_click();
  gui.frame(body);
  ImGui::GetIO().AddInputCharactersUTF8("lots");
  gui.frame(body);
  gui.click(ImVec2(700, 700), body);
  EXPECT_DOUBLE_EQ(bar, 0.85);
  EXPECT_EQ(commits, 1);

  // A value outside the range stays as it is while nobody edits it.
  bar = 1.5;
  gui.move_pointer(ImVec2(700, 700));
  gui.frame(body);
  gui.frame(body);
  EXPECT_EQ(bar, 1.5);
}

}  // namespace
}  // namespace vyo_explorer::track_view::body
