// Draws the header line, pins, a crop and a surface plot in one headless frame, rasterises it and checks
// the colours a person would see; with TRACK_VIEW_SNAPSHOT_DIR set the picture is also written there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/track_view/crop.hpp"
#include "vyo_explorer/track_view/header.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"
#include "vyo_explorer/track_view/surface_plot.hpp"
#include "vyo_explorer/track_view/table.hpp"

namespace vyo_explorer::track_view {
namespace {

namespace bench = orvane_core::bench;
namespace widgets = vyo_explorer::widgets;
using testing::pixel;

void save(const orvane_core::camera::image::ImageU8& image, const char* name) {
  const char* dir = std::getenv("TRACK_VIEW_SNAPSHOT_DIR");
  if (!dir) return;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(orvane_core::camera::codecs::write_png(std::filesystem::path(dir) / name, image));
}

TEST(Snapshot, HeadersPinsCropAndPlot) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(900, 700));
  // Lines as plain geometry: the rasteriser samples textures at nearest texels only.
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  // The viewer's body font, with the glyphs the readings use beyond Latin-1 (•, ∞, ×, µ, °, …).
  const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  if (std::filesystem::exists(dejavu)) {
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2022, 0x2026, 0x2212, 0x2212, 0x221E, 0x221E, 0};
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    io.Fonts->AddFontFromFileTTF(dejavu, 14.0f, nullptr, ranges);
    unsigned char* texels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&texels, &w, &h);
  }
  widgets::Registry registry;
  MemoryTextures textures;
  const auto recon = testing::small_reconstruction();
  auto track = testing::framed_track();
  // The point a little off the observation, so that the ring and its dashed line show.
  track.track_stage()->position = orvane_core_base::geometry::Vec3{0.06, 0.04, 0.0};
  const auto crop = body::crop::context(recon, track, 0, testing::coordinate_pyramid(640, 480, 5));
  ASSERT_TRUE(crop);
  const body::DrawnCrop drawn = body::DrawnCrop::make(textures, *crop, false, "bench_crop_context_0_0", {});
  std::vector<double> surface(49);
  for (int i = 0; i < 49; ++i) surface[i] = 1.0 - 0.05 * ((i % 7 - 3) * (i % 7 - 3) + (i / 7 - 3) * (i / 7 - 3) / 4.0);
  const auto plot = body::DrawnPlot::make(textures, surface, 0.1, 0);
  ASSERT_TRUE(plot);

  ViewedPoint point;
  point.xyzw = {1.5, 2.25, -3.0, 0.0};
  point.rgb = {200, 60, 30};
  TrackSummary far;
  far.error = 0.53;
  far.in_count = 3;
  far.at_infinity = true;
  far.depth_z = std::nanf("");
  far.cond = std::nanf("");
  const ImU32 pin = IM_COL32(250, 210, 40, 255);
  ImVec2 pin_at;
  bool go = false;
  gui.frame([&] {
    widgets::RecordingScope scope(registry);
    show_viewed_header(point, "pt3d_9f2e_12", go, far);
    bench::EditableTrack fresh = track;
    show_header(fresh, "track 3", std::nullopt, HeaderCounts{1, 0, 0}, std::nullopt, go);
    pin_at = ImVec2(ImGui::GetCursorScreenPos().x + 10, ImGui::GetCursorScreenPos().y + 10);
    body::table::paint_pushpin(ImGui::GetWindowDrawList(), pin, true, pin_at);
    body::table::paint_pushpin(ImGui::GetWindowDrawList(), pin, false, ImVec2(pin_at.x + 20, pin_at.y));
    ImGui::Dummy(ImVec2(40, 20));
    drawn.show();
    ImGui::SameLine();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(220, 220));
    plot->paint(ImGui::GetWindowDrawList(), at, ImVec2(at.x + 220, at.y + 220), 1.0f);
  });
  const auto image = testing::rasterize(ImGui::GetDrawData(), &textures);
  save(image, "track_view_header.png");

  const widgets::Record* swatch = registry.find("##point_swatch");
  ASSERT_TRUE(swatch);
  EXPECT_EQ(swatch->hover, "rgb(200, 60, 30)");
  EXPECT_EQ(pixel(image, static_cast<int>(swatch->rect.x + 8), static_cast<int>(swatch->rect.y + 8)),
            (std::array<std::uint8_t, 3>{200, 60, 30}));
  // The solid pin's cap and body carry the pin's colour; the outlined one is hollow in its body.
  EXPECT_EQ(pixel(image, static_cast<int>(pin_at.x), static_cast<int>(pin_at.y - 6)), (std::array<std::uint8_t, 3>{250, 210, 40}));
  EXPECT_EQ(pixel(image, static_cast<int>(pin_at.x), static_cast<int>(pin_at.y - 2)), (std::array<std::uint8_t, 3>{250, 210, 40}));
  EXPECT_NE(pixel(image, static_cast<int>(pin_at.x + 20), static_cast<int>(pin_at.y - 2)), (std::array<std::uint8_t, 3>{250, 210, 40}));
  // "at infinity" is drawn in the warning colour.
  const widgets::Record* warning = registry.find("at infinity");
  ASSERT_TRUE(warning);
  int orange = 0;
  for (int y = static_cast<int>(warning->rect.y); y < static_cast<int>(warning->rect.y + warning->rect.height); ++y) {
    for (int x = static_cast<int>(warning->rect.x); x < static_cast<int>(warning->rect.x + warning->rect.width); ++x) {
      const auto p = pixel(image, x, y);
      orange += p[0] > 200 && p[1] > 100 && p[1] < 180 && p[2] < 60;
    }
  }
  EXPECT_GT(orange, 10);
  EXPECT_TRUE(registry.find("· new"));
  EXPECT_TRUE(registry.find("error: 0.53px"));
  EXPECT_FALSE(registry.find("cond: nan"));
}

}  // namespace
}  // namespace vyo_explorer::track_view
