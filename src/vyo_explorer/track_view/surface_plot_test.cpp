#include "vyo_explorer/track_view/surface_plot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vyo_explorer/widgets/headless_gui.hpp"

namespace vyo_explorer::track_view::body::surface_plot {
namespace {

// A 7 × 7 surface: 1 at zero shift, 0.96 at (+1, 0), falling off elsewhere.
std::vector<double> peak() {
  std::vector<double> v(49);
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) v[(dy + 3) * 7 + dx + 3] = 1.0 - 0.1 * (dx * dx + dy * dy);
  }
  v[3 * 7 + 4] = 0.96;
  return v;
}

TEST(SurfacePlot, SevenBySevenBecomesNinetySevenAndPassesThroughTheSamples) {
  const auto values = peak();
  const auto plot = build(values, 0.05);
  ASSERT_TRUE(plot);
  EXPECT_EQ(plot->side, 97u);
  EXPECT_EQ(plot->values.size(), 97u * 97u);
  EXPECT_DOUBLE_EQ(plot->bar, 0.95);
  EXPECT_DOUBLE_EQ(plot->r, 3.0);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) EXPECT_NEAR(plot->values[(y * 16) * 97 + x * 16], values[y * 7 + x], 1e-12);
  }
  // Half-way between samples the cubic weighs its four neighbours −1, 9, 9, −1 over 16; on a sample row the
  // column pass leaves the row's values alone.
  EXPECT_NEAR(plot->values[(3 * 16) * 97 + 2 * 16 + 8], (-0.6 + 9 * 0.9 + 9 * 1.0 - 0.96) / 16, 1e-12);
  // At the clamped first interval p0 repeats p1.
  EXPECT_NEAR(plot->values[(3 * 16) * 97 + 8], (-0.1 + 9 * 0.1 + 9 * 0.6 - 0.9) / 16, 1e-12);
  EXPECT_EQ(shift_marks(values, 7, plot->bar), (std::vector<std::pair<std::int32_t, std::int32_t>>{{1, 0}}));
}

// The contour joined end to end: one closed loop through every segment, in order.
TEST(SurfacePlot, ChainsJoinTheContourIntoOneClosedLoop) {
  const auto plot = build(peak(), 0.05);
  ASSERT_TRUE(plot);
  const auto segments = plot->contour();
  const auto loops = chains(segments);
  ASSERT_EQ(loops.size(), 1u);
  const auto& loop = loops[0];
  EXPECT_EQ(loop.size(), segments.size() + 1);
  EXPECT_NEAR(loop.front().x, loop.back().x, 1e-5f);
  EXPECT_NEAR(loop.front().y, loop.back().y, 1e-5f);
  for (std::size_t i = 1; i < loop.size(); ++i) {
    EXPECT_LT(std::hypot(loop[i].x - loop[i - 1].x, loop[i].y - loop[i - 1].y), 0.1f) << "neighbours along the loop";
  }
  EXPECT_TRUE(chains({}).empty());
}

TEST(SurfacePlot, ContourEnclosesTheMarkedShift) {
  const auto plot = build(peak(), 0.05);
  ASSERT_TRUE(plot);
  const auto segments = plot->contour();
  ASSERT_FALSE(segments.empty());
  // A ray from the centre through the marked shift (+1, 0) meets the contour beyond it: the shift is inside.
  float rightmost = 0.0f;
  for (const auto& [p, q] : segments) {
    for (const ImVec2 e : {p, q}) {
      EXPECT_GE(e.x, 0.0f);
      EXPECT_LE(e.x, 1.0f);
      if (std::fabs(e.y - 0.5f) < 0.02f) rightmost = std::max(rightmost, e.x);
    }
  }
  EXPECT_GT(rightmost, 4.0f / 6.0f);
  // Closed: every end point is shared by another segment.
  std::size_t open = 0;
  for (const auto& [p, q] : segments) {
    for (const ImVec2 e : {p, q}) {
      std::size_t shared = 0;
      for (const auto& [a, b] : segments) shared += (std::fabs(a.x - e.x) < 1e-6f && std::fabs(a.y - e.y) < 1e-6f) +
                                                    (std::fabs(b.x - e.x) < 1e-6f && std::fabs(b.y - e.y) < 1e-6f);
      open += shared < 2;
    }
  }
  EXPECT_EQ(open, 0u);
}

TEST(SurfacePlot, SaddleCellsFollowTheMean) {
  // One cell, diagonal corners high: the mean settles the joining.
  SurfacePlot plot;
  plot.side = 2;
  plot.bar = 0.5;
  plot.values = {1.0, 0.0, 0.0, 1.0};  // TL, TR / BL, BR: mean 0.5 joins the high corners
  auto segments = plot.contour();
  ASSERT_EQ(segments.size(), 2u);
  // Each segment cuts off one low corner: TR (1, 0) or BL (0, 1).
  for (const auto& [p, q] : segments) {
    const float mx = (p.x + q.x) / 2, my = (p.y + q.y) / 2;
    EXPECT_TRUE((mx > 0.5f && my < 0.5f) || (mx < 0.5f && my > 0.5f)) << mx << "," << my;
  }
  plot.values = {0.9, 0.0, 0.0, 0.9};  // mean 0.45: the low corners join, the high ones are cut off
  segments = plot.contour();
  ASSERT_EQ(segments.size(), 2u);
  for (const auto& [p, q] : segments) {
    const float mx = (p.x + q.x) / 2, my = (p.y + q.y) / 2;
    EXPECT_TRUE((mx < 0.5f && my < 0.5f) || (mx > 0.5f && my > 0.5f)) << mx << "," << my;
  }
  plot.values = {1.0, 1.0, 1.0, 1.0};
  EXPECT_TRUE(plot.contour().empty());
  // A value exactly at the bar is high.
  plot.values = {0.5, 0.0, 0.0, 0.0};
  segments = plot.contour();
  ASSERT_EQ(segments.size(), 1u);
}

TEST(SurfacePlot, InvalidSurfacesGiveNoPlot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(build(std::vector<double>(48, 0.5), 0.05));
  EXPECT_FALSE(build(std::vector<double>(16, 0.5), 0.05));
  EXPECT_FALSE(build(std::vector<double>(1, 0.5), 0.05));
  EXPECT_FALSE(build({}, 0.05));
  auto one_nan = peak();
  one_nan[10] = nan;
  EXPECT_FALSE(build(one_nan, 0.05));
  EXPECT_FALSE(build(peak(), std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(build(peak(), nan));
  EXPECT_TRUE(build(std::vector<double>(9, 0.5), 0.05));
}

TEST(SurfacePlot, Colours) {
  EXPECT_EQ(colour(0.95, 0.95), (std::array<std::uint8_t, 4>{236, 164, 44, 255}));
  EXPECT_EQ(colour(1.0, 0.95), (std::array<std::uint8_t, 4>{255, 244, 196, 255}));
  EXPECT_EQ(colour(0.0, 0.95), (std::array<std::uint8_t, 4>{22, 30, 44, 255}));
  EXPECT_EQ(colour(0.75, 0.95), (std::array<std::uint8_t, 4>{43, 56, 78, 255}));
  EXPECT_EQ(colour(std::nan(""), 0.95), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // Tolerance 0: the bar is 1, and the scale above it divides by 1e-6.
  EXPECT_EQ(colour(1.0, 1.0), (std::array<std::uint8_t, 4>{236, 164, 44, 255}));
  EXPECT_EQ(colour(1.0 + 0.5e-6, 1.0), (std::array<std::uint8_t, 4>{245, 204, 120, 255}));
  const auto flat = build(std::vector<double>(9, 1.0), 0.0);
  ASSERT_TRUE(flat);
  EXPECT_DOUBLE_EQ(flat->bar, 1.0);
}

TEST(DrawnPlot, TextureMarksAndSizes) {
  MemoryTextures textures;
  const auto drawn = DrawnPlot::make(textures, peak(), 0.05, 4);
  ASSERT_TRUE(drawn);
  const auto* entry = textures.find("bench_self_similarity_4");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->image.width, 97u);
  EXPECT_EQ(entry->filter, (TextureFilter{Filter::Linear, Filter::Linear}));
  // The centre is ZNCC 1, pale cream; the corner far below the bar, dark slate.
  EXPECT_EQ(entry->image.at(48, 48), (std::array<std::uint8_t, 4>{255, 244, 196, 255}));
  EXPECT_EQ(entry->image.at(0, 0), (std::array<std::uint8_t, 4>{22, 30, 44, 255}));
  EXPECT_EQ(drawn->marks.size(), 1u);
  EXPECT_FALSE(DrawnPlot::make(textures, std::vector<double>(48, 1.0), 0.05, 5));
  EXPECT_FALSE(textures.find("bench_self_similarity_5"));

  EXPECT_FLOAT_EQ(DrawnPlot::mark_radius(44), 0.88f);
  EXPECT_FLOAT_EQ(DrawnPlot::contour_width(44), 1.1f);
  EXPECT_FLOAT_EQ(DrawnPlot::mark_radius(220), 3.0f);
  EXPECT_FLOAT_EQ(DrawnPlot::contour_width(220), 2.0f);

  vyo_explorer::widgets::HeadlessGui gui;
  gui.frame([&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const int before = painter->CmdBuffer.Size;
    drawn->paint(painter, ImVec2(10, 10), ImVec2(54, 54), 0.5f);
    EXPECT_GE(painter->CmdBuffer.Size, before);
    // The image's tint is premultiplied white at the opacity.
    bool tinted = false;
    for (int i = 0; i < painter->VtxBuffer.Size; ++i) tinted |= painter->VtxBuffer[i].col == IM_COL32(128, 128, 128, 128);
    EXPECT_TRUE(tinted);
  });
}

TEST(PlotCache, RebuildsOnlyWhenTheSurfaceOrToleranceChanges) {
  MemoryTextures textures;
  PlotCache cache;
  auto values = peak();
  const DrawnPlot* first = cache.get(textures, 2, values, 0.05);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.get(textures, 2, values, 0.05), first);
  EXPECT_EQ(cache.builds(), 1u);
  EXPECT_TRUE(cache.get(textures, 2, values, 0.1));
  EXPECT_EQ(cache.builds(), 2u);
  values[0] = 0.2;
  EXPECT_TRUE(cache.get(textures, 2, values, 0.1));
  EXPECT_EQ(cache.builds(), 3u);
  // An absent plot is remembered as well, per observation index.
  const std::vector<double> flawed(48, 1.0);
  EXPECT_FALSE(cache.get(textures, 3, flawed, 0.1));
  EXPECT_FALSE(cache.get(textures, 3, flawed, 0.1));
  EXPECT_EQ(cache.builds(), 4u);
  EXPECT_TRUE(cache.get(textures, 2, values, 0.1));
  EXPECT_EQ(cache.builds(), 4u);
  cache.clear();
  EXPECT_TRUE(cache.get(textures, 2, values, 0.1));
  EXPECT_EQ(cache.builds(), 5u);
}

}  // namespace
}  // namespace vyo_explorer::track_view::body::surface_plot
