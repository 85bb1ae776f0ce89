/*
 * Pins the exact output of the tree's glyph, count, id, index-file and camera-row helpers, plus
 * the edit history's size and marker texts, mostly against literal strings. The glyph test alone
 * needs a running GUI: it draws the same circle twice in one headless frame and compares the two
 * slices of the draw list. The other tests call their helpers directly and share no state, so they
 * can run in any order.
 */
#include "vyo_explorer/scene_graph/tree_rows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <set>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/scene_graph/cameras.hpp"
#include "vyo_explorer/scene_graph/edit_history_panel.hpp"

namespace vyo_explorer::scene_graph {
namespace {

using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;

// The vertices and (list-relative) indices a drawing call adds to the window's draw list.
std::pair<std::vector<ImDrawVert>, std::vector<ImDrawIdx>> pupil_test_drawn_by(const std::function<void(ImDrawList*)>& draw) {
  // Needs a current window, so call it from inside a GUI frame. The list keeps growing during the
  // frame, and the sizes taken before `draw` mark where the new data starts.
  ImDrawList* list = ImGui::GetWindowDrawList();
  const int v0 = list->VtxBuffer.Size, i0 = list->IdxBuffer.Size;
  draw(list);
  std::vector<ImDrawVert> v(list->VtxBuffer.Data + v0, list->VtxBuffer.Data + list->VtxBuffer.Size);
  std::vector<ImDrawIdx> idx;
  // Stored indices count from the start of the list, so a second drawing that begins at vertex 16
  // stores 16, 17, 18. Subtracting `v0` turns them into 0, 1, 2, which makes two drawings
  // comparable.
  for (int i = i0; i < list->IdxBuffer.Size; ++i) idx.push_back(ImDrawIdx(list->IdxBuffer[i] - v0));
  return {v, idx};
}

TEST(TreeGlyphs, ThePupilIsTheToolkitsOwnCircleToTheBit) {
  vyo_explorer::widgets::HeadlessGui gui;
  gui.frame([] {
    // Fractional and negative centres exercise the float rounding; the zero radius has to add
    // exactly as much as the toolkit does.
    for (const auto& [centre, radius] : std::vector<std::pair<ImVec2, float>>{
             {{10.0f, 10.0f}, 2.34f}, {{101.37f, 57.9f}, 2.34f}, {{-3.0f, 400.25f}, 7.0f}, {{5.0f, 5.0f}, 0.0f}}) {
      const ImU32 colour = IM_COL32(200, 180, 20, 255);
      const auto theirs = pupil_test_drawn_by([&](ImDrawList* d) { d->AddCircleFilled(centre, radius, colour, 8); });
      const auto ours = pupil_test_drawn_by([&](ImDrawList* d) { pupil_filled(d, centre, radius, colour); });
      // Must be an ASSERT: the vertex loop indexes `theirs` by the size of `ours` and would read
      // past its end on a mismatch.
      ASSERT_EQ(ours.first.size(), theirs.first.size());
      if (radius > 0.0f) {
        // Keeps the comparison from passing on two empty drawings. A plain octagon has 8 vertices,
        // so more than 8 also shows that the anti-aliased fringe is present.
        EXPECT_GT(theirs.first.size(), 8u);
      }
      EXPECT_EQ(ours.second, theirs.second);
      for (std::size_t i = 0; i < ours.first.size(); ++i) {
        // Compares bytes rather than values, so even 0.0 against -0.0 counts as a difference.
        EXPECT_EQ(std::memcmp(&ours.first[i], &theirs.first[i], sizeof(ImDrawVert)), 0) << "vertex " << i;
      }
    }
  });
}

TEST(TreeCounts, CompactCountsAndThousands) {
  // The unit is chosen before rounding: 999,999 is still below a million, so 999.999 rounds to
  // "1000.0K" and not to "1.0M".
  const std::vector<std::pair<std::uint64_t, std::string>> compact = {
      {0, "0"},         {999, "999"},          {1000, "1.0K"},       {12'345, "12.3K"},
      {999'999, "1000.0K"}, {1'000'000, "1.0M"}, {1'234'567, "1.2M"},
  };
  for (const auto& [n, text] : compact) EXPECT_EQ(compact_count(n), text) << n;
  const std::vector<std::pair<std::uint64_t, std::string>> thousands = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12'345, "12,345"}, {999'999, "999,999"}, {1'234'567, "1,234,567"},
  };
  for (const auto& [n, text] : thousands) EXPECT_EQ(with_thousands(n), text) << n;
}

TEST(TreeCounts, CountsShrinkToWhatFitsButKeepThePoints) {
  // One unit per byte: the three texts are 37, 23 and 11 bytes long with the two-byte dots.
  const auto measure = [](std::string_view text) { return float(text.size()); };
  const std::string three = "999.9K pts \u00b7 12 imgs \u00b7 3 cams";
  const std::string two = "999.9K pts \u00b7 12 imgs";
  const CountsLine line = counts_line(999'900, 12, 3, measure);
  EXPECT_EQ(counts_text(line, 1000.0f), three);
  EXPECT_EQ(counts_text(line, float(three.size())), three);
  // One unit short of 37 drops the cameras; below 23 the images go too. The points text stays even
  // at width 0, where it cannot fit.
  EXPECT_EQ(counts_text(line, float(three.size()) - 1), two);
  EXPECT_EQ(counts_text(line, float(two.size()) - 1), "999.9K pts");
  EXPECT_EQ(counts_text(line, 0.0f), "999.9K pts");
}

TEST(TreeRowIds, DistinctPerNodeAndRoleNeverZeroAndStable) {
  // One set spans 50 nodes times 7 roles, so a clash between any two of the 350 ids makes `insert`
  // report false.
  std::set<RowId> seen;
  for (std::uint32_t node = 0; node < 50; ++node) {
    for (const char* role : {"node_eye", "node_solo", "node_row", "patches_eye", "image_0", "image_1", "bench_points"}) {
      const RowId id = row_id(ReconId{node}, role);
      // Dear ImGui uses id 0 for "no item".
      EXPECT_NE(id, 0u);
      EXPECT_EQ(id, row_id(ReconId{node}, role));
      EXPECT_TRUE(seen.insert(id).second) << node << " " << role;
    }
  }
}

TEST(TreeRowIds, NumberedRolesHashLikeTheirText) {
  // Covers one, two, three and ten digits up to the largest 32-bit value; 0 must hash as the digit
  // "0", not as an empty suffix.
  for (std::uint32_t i : {0u, 7u, 12u, 200u, 4294967295u}) {
    EXPECT_EQ(row_id(ReconId{3}, "image_", i), row_id(ReconId{3}, fmt::format("image_{}", i))) << i;
  }
}

TEST(IndexFileRows, StatusAndHoverFollowTheState) {
  // The same row is moved through its states, so fields set earlier stay set and show which of
  // them each state uses.
  IndexFileRow row;
  row.title = "SIFT Index";
  row.noun = "SIFT index";
  row.path = "/w/a-sift-index.kdf";
  EXPECT_EQ(row.status(false), "none");
  // A running build takes precedence over the "none" that the same row reports otherwise.
  EXPECT_EQ(row.status(true), "building...");
  EXPECT_EQ(row.hover(), "No SIFT index file is there.\nA build writes /w/a-sift-index.kdf");
  row.state = IndexFileState::Current;
  row.summary = "1,234,567 descriptors";
  row.detail = "1,234,567 descriptors of 12 images";
  EXPECT_EQ(row.status(false), "1,234,567 descriptors");
  EXPECT_EQ(row.hover(), "/w/a-sift-index.kdf\n1,234,567 descriptors of 12 images");
  // A stale file's status ignores the summary, while its hover keeps path and detail and adds the
  // reason as a third line.
  row.state = IndexFileState::Stale;
  row.stale_reason = "It covers 11 images; this reconstruction has 12.";
  EXPECT_EQ(row.status(false), "stale");
  EXPECT_EQ(row.hover(), "/w/a-sift-index.kdf\n1,234,567 descriptors of 12 images\nIt covers 11 images; this "
                         "reconstruction has 12.");

  // With no path set there is no file name to promise, so the hover is the note if one is given
  // and a fixed sentence otherwise.
  IndexFileRow unsaved;
  unsaved.noun = "cluster-patches";
  EXPECT_EQ(unsaved.hover(), "This reconstruction came from no file.");
  unsaved.unsaved_note = "Save demo first: the index files are written beside the .zuvo file.";
  EXPECT_EQ(unsaved.hover(), "Save demo first: the index files are written beside the .zuvo file.");
}

TEST(CameraRows, TextsOfModelsFocalsAndCounts) {
  const CameraIntrinsics same{CameraModel{CameraModel::Pinhole{1000.0, 1000.0, 320.0, 240.0}}, 640, 480};
  EXPECT_EQ(camera_row_text(0, same, 3), "#0  PINHOLE  640\u00d7480  f 1000.0  3 images");
  // Equal focals print once; differing ones print as a pair.
  const CameraIntrinsics two{CameraModel{CameraModel::Pinhole{1000.0, 1002.5, 320.0, 240.0}}, 640, 480};
  EXPECT_EQ(camera_row_text(1, two, 1), "#1  PINHOLE  640\u00d7480  f 1000.0/1002.5  1 image");
  const CameraIntrinsics radial{CameraModel{CameraModel::SimpleRadial{812.25, 320.0, 240.0, 0.01}}, 640, 480};
  // 812.25 is exact in binary, so one decimal is a tie that rounds to the even digit: 812.2, not
  // 812.3.
  EXPECT_EQ(camera_row_text(2, radial, 0), "#2  SIMPLE_RADIAL  640\u00d7480  f 812.2  0 images");
  const CameraIntrinsics spline{
      CameraModel{CameraModel::OrvaneFisheye{500.0, 320.0, 240.0, 1.5, {0.0, 0.0, 0.0, 0.0}}}, 640, 480};
  EXPECT_EQ(camera_row_text(3, spline, 2), "#3  ORVANE_FISHEYE \u03b2  640\u00d7480  f 500.0  2 images");
}

TEST(CameraRows, TooltipParametersArePaddedAndAligned) {
  const CameraIntrinsics radial{CameraModel{CameraModel::SimpleRadial{812.25, 320.0, 240.0, -0.0125}}, 640, 480};
  const std::string lines = parameter_lines(radial);
  const auto params = radial.parameters();
  std::size_t longest = 0;
  for (const auto& [name, value] : params) longest = std::max(longest, name.size());
  // Every line is the padded name, two blanks and 14 columns.
  std::size_t start = 0, count = 0;
  while (start <= lines.size()) {
    // The last line has no newline: `find` gives npos, which is clamped to the text's size, and
    // `start` then passes the end and stops the loop. A trailing newline would show up as an extra
    // empty line and fail the width check.
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    EXPECT_EQ(end - start, longest + 2 + 14) << lines.substr(start, end - start);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, params.size());
  // Six decimals, right-aligned: four blanks and ten characters here, five blanks and nine below,
  // 14 columns both times.
  EXPECT_NE(lines.find("    812.250000"), std::string::npos) << lines;
  EXPECT_NE(lines.find("     -0.012500"), std::string::npos) << lines;
}

TEST(CameraRows, ScrollToTheSelectionSitsItAbout110PointsDown) {
  // Rows are 19 high here: 200 * 19 - 110 = 3690. For row 2, 38 - 110 is negative and stops at 0.
  // With 4.0 as second argument the row height is 22.
  EXPECT_FLOAT_EQ(selection_scroll(200, 1.0f), 3690.0f);
  EXPECT_FLOAT_EQ(selection_scroll(2, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(selection_scroll(0, 4.0f), 0.0f);
  EXPECT_FLOAT_EQ(selection_scroll(10, 4.0f), 10 * 22.0f - 110.0f);
}

TEST(EditHistoryTexts, SizesAndMarkers) {
  // Three significant digits up to 999, with the unit again chosen before rounding: 1,048,575
  // bytes is 1023.999 KiB and prints as "1024 KiB". TiB is the last unit, so 2000 TiB stays as it
  // is.
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {10'240, "10.0 KiB"},
      {102'400, "100 KiB"},
      {1'048'575, "1024 KiB"},
      {1'048'576, "1.00 MiB"},
      {std::uint64_t{5} << 30, "5.00 GiB"},
      {std::uint64_t{1} << 40, "1.00 TiB"},
      {std::uint64_t{2000} << 40, "2000 TiB"},
  };
  for (const auto& [b, text] : sizes) EXPECT_EQ(edit_history_panel::size_text(b), text) << b;
  // Each marker has its own column and a blank holds the place of a missing one, so the text is
  // two characters in all four cases.
  EXPECT_EQ(edit_history_panel::marker_text(true, true), "\u25b6\u25cf");
  EXPECT_EQ(edit_history_panel::marker_text(true, false), "\u25b6 ");
  EXPECT_EQ(edit_history_panel::marker_text(false, true), " \u25cf");
  EXPECT_EQ(edit_history_panel::marker_text(false, false), "  ");
}

}  // namespace
}  // namespace vyo_explorer::scene_graph
