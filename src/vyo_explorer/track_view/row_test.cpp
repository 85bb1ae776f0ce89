/*
 * Draws table rows in a headless scene and checks what they leave behind: the row summaries, the
 * recorded controls, the response to each click and the rasterised pixels. A test sets its rows,
 * enters an evaluation status and draws a frame before it reads anything, because the summaries
 * and control rectangles come from drawing. Clicks are aimed through those rectangles, and the
 * responses are edits asked for, which the tests compare and do not apply to the track. The colour
 * helpers and the unpin entry are also called directly, without a scene.
 */
#include "vyo_explorer/track_view/row.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"
#include "vyo_explorer/track_view/table_test_scene.hpp"

namespace vyo_explorer::track_view::body {
namespace {

namespace cb = orvane_core::bench;
namespace widgets = vyo_explorer::widgets;
using table_testing::TableScene;
using track_view::testing::pixel;
using track_view::testing::rasterize;

// Does nothing unless the environment variable names a directory, so an ordinary run writes no
// files. The ASSERT ends this function alone on a failed write: the calling test is marked failed
// but carries on.
void save_row_picture(const orvane_core::camera::image::ImageU8& image, const char* name) {
  const char* dir = std::getenv("TRACK_VIEW_SNAPSHOT_DIR");
  if (!dir) return;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(orvane_core::camera::codecs::write_png(std::filesystem::path(dir) / name, image));
}

// The control of that name drawn in the row's rectangle.
const widgets::Record* in_row(const TableScene& scene, std::string_view name, std::size_t row) {
  // A control belongs to the row when the vertical centre of its rectangle lies strictly between
  // the row's top and bottom; its horizontal place is not looked at. Null means either that the
  // row has no summary or that no control of that label is in it. The result points at one of the
  // registry's own records, so read what you need from it before drawing again.
  const RowSummary* s = scene.summary(row);
  if (s == nullptr) return nullptr;
  for (const widgets::Record& r : scene.registry.records()) {
    const float cy = r.rect.y + r.rect.height / 2;
    if (r.label == name && cy > s->min.y && cy < s->max.y) return &r;
  }
  return nullptr;
}

ImVec2 centre_of(const widgets::Record& r) { return ImVec2(r.rect.x + r.rect.width / 2, r.rect.y + r.rect.height / 2); }

TEST(ObservationRowColours, GridCellsRunFromRedToGreen) {
  // Between 1.0 and 0.75 red rises from 0 to 220, and between 0.75 and 0.5 green falls from 200 to
  // 0. Anything lower, here -0.3, keeps the colour of 0.5.
  EXPECT_EQ(zncc_cell_color(1.0), IM_COL32(0, 200, 40, 255));
  EXPECT_EQ(zncc_cell_color(0.75), IM_COL32(220, 200, 40, 255));
  EXPECT_EQ(zncc_cell_color(0.5), IM_COL32(220, 0, 40, 255));
  EXPECT_EQ(zncc_cell_color(-0.3), IM_COL32(220, 0, 40, 255));
  EXPECT_EQ(self_similarity_cell_color(0.5), IM_COL32(0, 200, 40, 255));
  EXPECT_EQ(self_similarity_cell_color(1.0), IM_COL32(220, 200, 40, 255));
  // Here low is good, so the scale runs the other way. At 2.5 half the green is left, 100 of 200;
  // a straight fall from 1.0 to 3.0 would leave 50, so the steps between the end points matter
  // too.
  EXPECT_EQ(self_similarity_cell_color(2.5), IM_COL32(220, 100, 40, 255));
  EXPECT_EQ(self_similarity_cell_color(3.0), IM_COL32(220, 0, 40, 255));
  // Values that are not finite get no colour at all rather than the colour of the nearest end, so
  // a caller has to handle the empty result before it paints.
  for (const double v : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    EXPECT_FALSE(zncc_cell_color(v).has_value());
    EXPECT_FALSE(self_similarity_cell_color(v).has_value());
  }
  // All four channels are scaled, alpha included, and rounded to the nearest: 1 × 0.45 gives 0,
  // and 255 × 0.45 = 114.75 gives 115. That 115 is the alpha the dimming test below computes with.
  EXPECT_EQ(multiplied(IM_COL32(200, 100, 1, 255), 0.45f), IM_COL32(90, 45, 0, 115));
}

// An out row that fails bars says how many; one that fails none lost its image; an unread row shows "-".
TEST(ObservationRow, TheViewedVerdictColumnCountsTheFailedBars) {
  TableScene scene;
  // The first number is the image and the second the score. Rows 0 and 1 share image 0, so 0.8
  // passes its bars yet is out, beaten by 0.9. Row 2 is alone on image 1 and is out for its 0.5,
  // which fails two bars. Row 3 has no readings.
  scene.set_rows({{0, 0.9, 1.0}, {0, 0.8, 1.0}, {1, 0.5, 1.0}, {2, std::nullopt, std::nullopt}});
  scene.enter(evaluation::Current{}, false);
  scene.frame(TableHint{std::nullopt, std::string(kViewedBoxHint)});
  const std::vector<std::string> expected = {"in", "out", "out (2)", "-"};
  for (std::size_t row = 0; row < expected.size(); ++row) {
    ASSERT_NE(scene.summary(row), nullptr);
    EXPECT_EQ(scene.summary(row)->first_text, expected[row]) << row;
    EXPECT_NE(in_row(scene, expected[row], row), nullptr) << "listed as " << expected[row];
  }
  // The hover names the same two bars that the "(2)" counts, so the number and the sentence have
  // to change together.
  EXPECT_EQ(scene.summary(2)->first_hover, "The bars propose turning it out: ZNCC whole is under the bar; ZNCC mid is under the bar.");
  EXPECT_TRUE(scene.summary(0)->tint.has_value());
  EXPECT_FALSE(scene.summary(3)->tint.has_value());

  // A viewed point that nothing has evaluated shows no judgement at all.
  scene.enter(evaluation::Refused{"not yet"}, false);
  scene.frame(TableHint{std::nullopt, std::string(kViewedBoxHint)});
  // The rows are the same as before and still carry their scores; only the status has changed.
  // Verdict, tint and readings must therefore all depend on the status, not just on whether
  // numbers exist.
  for (std::size_t row = 0; row < expected.size(); ++row) {
    EXPECT_EQ(scene.summary(row)->first_text, "-") << row;
    EXPECT_FALSE(scene.summary(row)->tint.has_value()) << row;
    EXPECT_EQ(scene.summary(row)->status_text, "not evaluated") << row;
    EXPECT_EQ(scene.summary(row)->readings[0], "-") << row;
  }
}

// The switch asks for the other verdict, the pin pins the verdict as it is or unpins that row alone, and a
// row click picks the row, extending the selection with Ctrl.
TEST(ObservationRow, SwitchPinAndRowClicksAskForTheirEdits) {
  TableScene scene;
  scene.set_rows({{0, 0.9, 1.0}, {1, 0.9, 1.0}});
  scene.track.observations[1].pinned = true;
  scene.track.observations[1].verdict = cb::Verdict::Out;
  scene.enter(evaluation::Current{});
  scene.frame();
  // Finds the control in the latest frame, clicks its centre and returns the response left in
  // scene.last. A missing control is reported with EXPECT and an empty response, since ASSERT
  // cannot be used in a lambda that returns a value. The modifier keys are cleared afterwards so
  // that they do not carry over into the next click.
  const auto click_in_row = [&](std::string_view name, std::size_t row, bool ctrl = false, bool shift = false) {
    const widgets::Record* r = in_row(scene, name, row);
    EXPECT_NE(r, nullptr) << name << " in row " << row;
    if (r == nullptr) return TrackBodyResponse{};
    ImGui::GetIO().KeyCtrl = ctrl;
    ImGui::GetIO().KeyShift = shift;
    scene.gui.click(centre_of(*r), scene.draw());
    ImGui::GetIO().KeyCtrl = ImGui::GetIO().KeyShift = false;
    return scene.last;
  };
  using SetVerdict = std::optional<std::pair<std::size_t, cb::Verdict>>;
  // Keep asks for the opposite of the present verdict: row 0 is in, so out; row 1 was set to out
  // above, so in. The requests are not carried out, which is why row 0 is still in when its pin is
  // clicked next and its Keep box is still ticked further down.
  EXPECT_EQ(click_in_row("Keep", 0).set_verdict, (SetVerdict{{0, cb::Verdict::Out}}));
  EXPECT_EQ(click_in_row("Keep", 1).set_verdict, (SetVerdict{{1, cb::Verdict::In}}));
  EXPECT_EQ(click_in_row("Pin", 0).set_verdict, (SetVerdict{{0, cb::Verdict::In}}));
  // Row 1 is already pinned, so its pin asks to unpin it and sends no verdict. Pinning, by
  // contrast, has no request of its own: it is a set_verdict carrying the verdict the row already
  // has.
  const auto unpinned = click_in_row("Pin", 1);
  EXPECT_EQ(unpinned.unpin, (std::optional<std::vector<std::size_t>>{{1}}));
  EXPECT_FALSE(unpinned.set_verdict.has_value());
  EXPECT_FALSE(unpinned.pick.has_value()) << "the pin takes the click from the row";

  const std::string name = scene.app.image_name(scene.id, 1);
  // The image name stands for the row itself here. One click gives two requests: a pick, whose
  // flag says whether to extend the selection, and the image to select together with the pixel of
  // the observation.
  const auto picked = click_in_row(name, 1);
  EXPECT_EQ(picked.pick, (std::optional<std::pair<std::size_t, bool>>{{1, false}}));
  ASSERT_TRUE(picked.select_image.has_value());
  EXPECT_EQ(picked.select_image->first, 1u);
  EXPECT_EQ(picked.select_image->second, (std::optional<std::array<float, 2>>{{100.0f, 80.0f}}));
  EXPECT_EQ(click_in_row(name, 1, true).pick, (std::optional<std::pair<std::size_t, bool>>{{1, true}}));
  // Shift sets the same flag as Ctrl. The pick names one row and a flag, so no range of rows is
  // asked for.
  EXPECT_EQ(click_in_row(name, 1, false, true).pick, (std::optional<std::pair<std::size_t, bool>>{{1, true}}));

  const widgets::Record* keep = in_row(scene, "Keep", 0);
  EXPECT_EQ(keep->role, widgets::Role::Checkbox);
  EXPECT_EQ(keep->value, widgets::Value(true));
  // Only the start of the hover is compared; more text follows the blank line.
  EXPECT_TRUE(keep->hover.starts_with("Kept, as the thresholds propose. Click to switch it, which pins it.\n\n"));
  EXPECT_EQ(in_row(scene, "Pin", 1)->value, widgets::Value(true));
}

// A 40 × 20 crop is drawn 48 × 24 in the middle of its square, and the identity Jacobian reads 1.0/1.0×.
TEST(ObservationRow, CropFitsItsSquareAndZoomReadsTheJacobian) {
  TableScene scene;
  scene.set_rows({{0, 0.9, 1.0}, {1, 0.9, 1.0}});
  scene.enter(evaluation::Current{});
  DrawnCrop crop;
  // One solid colour sampled at the nearest texel makes the pixel checks below exact, with no
  // blending inside the crop.
  crop.texture = scene.textures.load("bench_crop_0_0", RgbaImage::filled(40, 20, {250, 10, 10, 255}),
                                     {Filter::Nearest, Filter::Nearest});
  crop.width = 40;
  crop.height = 20;
  scene.body.crops[0] = crop;
  scene.body.jacobians[0] = tile::PatchJacobian{1.0, 0.0, 0.0, 1.0};
  // This Jacobian has determinant 1 × 4 − 2 × 2 = 0, so it flattens the patch to a line and no
  // zoom can be read from it; the row must show "-" instead of a number.
  scene.body.jacobians[1] = tile::PatchJacobian{1.0, 2.0, 2.0, 4.0};
  scene.frame();
  const RowSummary* row = scene.summary(0);
  ASSERT_TRUE(row && row->crop_rect);
  const float cy = (row->min.y + row->max.y) / 2;
  const auto [a, b] = *row->crop_rect;
  // The longer side sets the scale: 48 / 40 = 1.2, and 20 × 1.2 = 24 for the height. Half of that,
  // 12, is how far above the row's centre the crop starts.
  EXPECT_FLOAT_EQ(b.x - a.x, 48.0f);
  EXPECT_FLOAT_EQ(b.y - a.y, 24.0f);
  EXPECT_FLOAT_EQ(a.x, row->min.x + 44.0f);
  EXPECT_FLOAT_EQ(a.y, cy - 12.0f);
  EXPECT_EQ(row->zoom_text, "1.0/1.0\u00d7");
  EXPECT_EQ(scene.summary(1)->zoom_text, "-");
  EXPECT_TRUE(row->crop);
  EXPECT_FALSE(scene.summary(1)->crop) << "no photograph yet: a blank square";
  // Placed by hand at (100, 80).
  EXPECT_EQ(row->crop_hover, std::optional<std::string>("\u2022 At pixel (100.0, 80.0)\n\u2022 No feature index: it was placed by hand"));

  const auto image = rasterize(ImGui::GetDrawData(), &scene.textures);
  const int x = static_cast<int>(a.x + 24), y = static_cast<int>(cy);
  EXPECT_EQ(pixel(image, x, y), (std::array<std::uint8_t, 3>{250, 10, 10}));
  // The crop's top edge is at cy − 12, so cy − 11 is just inside it, while cy − 14 is above it
  // though still within the 48-point square. The pair shows that the crop is not stretched to fill
  // the square.
  EXPECT_EQ(pixel(image, x, static_cast<int>(cy - 11)), (std::array<std::uint8_t, 3>{250, 10, 10}));
  EXPECT_NE(pixel(image, x, static_cast<int>(cy - 14)), (std::array<std::uint8_t, 3>{250, 10, 10})) << "above the crop";
}

// While the track is evaluated again the grid cells are painted at 0.45 over their frame, and the status
// says so; once current they are at full strength.
TEST(ObservationRow, AnEvaluatingRowDimsItsGridsTo045) {
  TableScene scene;
  scene.set_rows({{0, 0.9, 1.0}});
  // Eight cells at 1.0 and a not-a-number in the last let one frame show both a coloured cell and
  // a cell without a colour.
  scene.track.observations[0].track->zncc_grid = cb::Grid9{1, 1, 1, 1, 1, 1, 1, 1, std::nan("")};
  // Without softened edges a sampled pixel holds one cell's plain colour, which the exact
  // comparison at full strength needs.
  ImGui::GetStyle().AntiAliasedFill = false;
  const ImU32 green = *zncc_cell_color(1.0);
  // Takes one 8-bit channel out of a packed colour: shifts 0, 8 and 16 give red, green and blue,
  // and 24 gives alpha. The loops below pass 8 * k so that k matches the index in a sampled pixel.
  const auto channel = [](ImU32 c, int shift) { return static_cast<int>((c >> shift) & 0xFF); };
  // Both arrays are indexed by the evaluating flag: 0 holds the current row and 1 the one being
  // evaluated.
  std::array<std::array<std::uint8_t, 3>, 2> seen{};
  std::array<float, 2> dims{};
  ImU32 frame = 0, faint = 0;
  for (const bool evaluating : {false, true}) {
    scene.enter(evaluating ? EvaluationStatus{evaluation::Evaluating{}} : EvaluationStatus{evaluation::Current{}});
    scene.frame();
    // The disabled-text colour is what lies behind the cells, and the frame background is what a
    // cell without a colour is filled with.
    frame = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    faint = ImGui::GetColorU32(ImGuiCol_FrameBg);
    const RowSummary* row = scene.summary(0);
    ASSERT_NE(row, nullptr);
    dims[evaluating] = row->dim;
    const auto image = rasterize(ImGui::GetDrawData(), &scene.textures);
    const float cy = (row->min.y + row->max.y) / 2;
    // Off the diagonals the quads are cut along, which the rasteriser fills from both sides.
    seen[evaluating] = pixel(image, static_cast<int>(row->min.x + 305), static_cast<int>(cy - 9));
    save_row_picture(image, evaluating ? "track_view_row_evaluating.png" : "track_view_row_current.png");
    if (evaluating) {
      EXPECT_EQ(row->status_text, "Evaluating\u2026");
    }
    // The not-a-number cell is the faint background, at 0.45 while evaluating too.
    const auto nan_cell = pixel(image, static_cast<int>(row->min.x + 327), static_cast<int>(cy + 14));
    // The expected pixel is the scaled fill blended over the colour behind it by the fill's own
    // alpha. The same formula serves both passes, with factor 1 when current; the tolerance of 2
    // absorbs rounding to whole channel values.
    const ImU32 cell = multiplied(faint, evaluating ? 0.45f : 1.0f);
    const float alpha = channel(cell, 24) / 255.0f;
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(nan_cell[k], channel(cell, 8 * k) * alpha + channel(frame, 8 * k) * (1 - alpha), 2.0) << k;
    }
  }
  EXPECT_EQ(dims[0], 1.0f);
  EXPECT_EQ(dims[1], 0.45f);
  // The dimmed cell loses strength twice, in its colour and in its alpha. For the green channel
  // 200 × 0.45 = 90, and 90 × 115 / 255 is about 40.6; the colour behind adds its remaining 140 /
  // 255. At full strength the cell is opaque, so that check is exact.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(seen[0][k], channel(green, 8 * k)) << k;
    // 0.45 of the colour at 0.45 alpha over the frame.
    const double dimmed = channel(green, 8 * k) * 0.45 * (115.0 / 255.0) + channel(frame, 8 * k) * (1 - 115.0 / 255.0);
    EXPECT_NEAR(seen[1][k], dimmed, 2.0) << k;
  }
}

// Every row of the highlighted image is tinted, as the row under the pointer is; only that one asks for the
// highlight.
TEST(ObservationRow, RowsOfTheHighlightedImageShareTheHoverTint) {
  TableScene scene;
  scene.set_rows({{0, 0.9, 1.0}, {1, 0.9, 1.0}, {1, 0.8, 1.0}, {2, 0.9, 1.0}});
  scene.enter(evaluation::Current{});
  // The highlight is set from outside the table, as another view could do. Both rows of image 1
  // must light up although the pointer is on neither.
  scene.app.hovered_image = scene::ImageRef{scene.id, 1};
  const TrackBodyResponse quiet = scene.frame();
  for (const auto& [row, lit] : std::vector<std::pair<std::size_t, bool>>{{0, false}, {1, true}, {2, true}, {3, false}}) {
    EXPECT_EQ(scene.summary(row)->highlighted, lit) << row;
  }
  EXPECT_FALSE(quiet.highlight.has_value()) << "no row under the pointer, and the pointer never was on the rows";

  const RowSummary* last = scene.summary(3);
  scene.gui.move_pointer(ImVec2(last->min.x + 700, (last->min.y + last->max.y) / 2));
  scene.frame();
  // The answer is read from the second frame after the move, not the first.
  const TrackBodyResponse pointed = scene.frame();
  EXPECT_TRUE(scene.summary(3)->highlighted);
  ASSERT_TRUE(pointed.highlight.has_value());
  EXPECT_EQ(pointed.highlight->first, std::optional<std::uint32_t>(2));
  // Leaving the rows clears the highlight once.
  scene.gui.move_pointer(ImVec2(5, 5));
  // The highlight has three states: an empty outer optional asks for nothing, an image inside asks
  // to light it, and an outer value with no image inside asks to clear it. The next frame must go
  // back to asking for nothing.
  EXPECT_EQ(scene.frame().highlight, (std::optional<std::pair<std::optional<std::uint32_t>, bool>>{{std::nullopt, false}}));
  EXPECT_FALSE(scene.frame().highlight.has_value());
}

// Checks which rows the entry acts on. The selection counts only if the clicked row is in it;
// otherwise that row stands alone, so clicking row 3 with {0, 1} selected leaves pinned row 1
// untouched. Row numbers beyond the track are dropped first, so {1, 9} on four observations
// becomes a single row with the singular label. The plural label counts the pinned rows, not the
// selected ones: {0, 1, 2} gives 1.
TEST(ObservationRowMenus, TheUnpinEntryFollowsTheSelection) {
  cb::EditableTrack track;
  track.observations.resize(4);
  track.observations[1].pinned = true;
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::size_t row;
    std::vector<std::size_t> selected;
    std::string label;
    std::vector<std::size_t> rows;
    // Expected even in the cases that do have rows to unpin: the sentence is filled in regardless
    // and follows the singular or plural form.
    std::string sentence;
  };
  const std::string one = "The thresholds already decide this verdict: it is not pinned.";
  const std::string many = "None of the selected verdicts is pinned: the thresholds already decide them.";
  const std::vector<Case> cases = {
      {"one pinned among three", 2, {0, 1, 2}, "Unpin 1 verdict, let the thresholds decide", {1}, many},
      {"three, none pinned", 0, {0, 2, 3}, "Unpin 0 verdicts, let the thresholds decide", {}, many},
      {"outside the selection", 3, {0, 1}, "Unpin, let the thresholds decide", {}, one},
      {"a pinned row alone", 1, {}, "Unpin, let the thresholds decide", {1}, one},
      {"selected rows past the track count not", 1, {1, 9}, "Unpin, let the thresholds decide", {1}, one},
  };
  for (const Case& c : cases) {
    const UnpinEntry entry = unpin_entry_for(track, c.row, c.selected, none);
    EXPECT_EQ(entry.label, c.label) << c.name;
    EXPECT_EQ(entry.rows, c.rows) << c.name;
    EXPECT_EQ(entry.empty_sentence, c.sentence) << c.name;
  }
  // A refusal wins over everything else: row 1 is pinned, yet no rows are offered and the refusal
  // becomes the sentence.
  const UnpinEntry refused = unpin_entry_for(track, 1, {}, std::string("busy"));
  EXPECT_TRUE(refused.rows.empty());
  EXPECT_EQ(refused.empty_sentence, "busy");
}

// A secondary click on a row offers unpinning, the index build in the place of the SIFT query while no index
// is open, and the geometry search at the track stage; one on the switch offers unpinning alone.
TEST(ObservationRowMenus, SecondaryClicksOpenTheRowAndKeepMenus) {
  TableScene scene;
  scene.set_rows({{0, 0.9, 1.0}, {1, 0.9, 1.0}});
  scene.track.observations[1].pinned = true;
  scene.enter(evaluation::Current{});
  scene.frame();
  const std::string name = scene.app.image_name(scene.id, 0);
  const widgets::Record* row = in_row(scene, name, 0);
  ASSERT_NE(row, nullptr);
  scene.secondary_click(ImVec2(row->rect.x + 20, row->rect.y + row->rect.height / 2));
  std::vector<std::string> entries;
  // Entries are collected in the order they were recorded, so the comparisons fix the menu's order
  // as well as its contents.
  for (const auto& r : scene.registry.records()) {
    if (r.role == widgets::Role::MenuItem) entries.push_back(r.label);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Unpin, let the thresholds decide", "Build Index Files",
                                               "Find matches by geometry"}));
  const widgets::Record* unpin = scene.registry.find("Unpin, let the thresholds decide");
  // Row 0 was clicked and is not pinned, so the entry is shown but disabled, with the reason as
  // its hover. The pin on row 1 makes no difference.
  EXPECT_FALSE(unpin->enabled);
  EXPECT_EQ(unpin->hover, "The thresholds already decide this verdict: it is not pinned.");
  const widgets::Record* build = scene.registry.find("Build Index Files");
  // Compared with the app's own answer rather than a fixed value, so the test holds whether or not
  // the build is refused here.
  EXPECT_EQ(build->enabled, !scene.app.build_index_files_refusal(scene.id).has_value());

  // The pinned row's keep switch: its menu's one entry unpins that row.
  scene.gui.click(ImVec2(5, 5), scene.draw());
  const widgets::Record* keep = in_row(scene, "Keep", 1);
  ASSERT_NE(keep, nullptr);
  scene.secondary_click(centre_of(*keep));
  // The list still holds the first menu's three entries and would otherwise be compared together
  // with the new one.
  entries.clear();
  for (const auto& r : scene.registry.records()) {
    if (r.role == widgets::Role::MenuItem) entries.push_back(r.label);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Unpin, let the thresholds decide"}));
  EXPECT_EQ(scene.click("Unpin, let the thresholds decide").unpin, (std::optional<std::vector<std::size_t>>{{1}}));
}

}  // namespace
}  // namespace vyo_explorer::track_view::body
