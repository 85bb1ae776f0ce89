// The Image Browser and Camera Intrinsics tabs drawn through the tab viewer over a loaded demo, as
// pictures; with IMAGE_TABS_SNAPSHOT_DIR set the pictures are also written there to be looked at.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"

namespace vyo_explorer::dock {
namespace {

namespace rc = orvane_core::reconstruction;
namespace th = display_thumbnails;
using track_view::testing::pixel;

void save_snapshot(const orvane_core::camera::image::ImageU8& image, const char* name) {
  const char* dir = std::getenv("IMAGE_TABS_SNAPSHOT_DIR");
  if (!dir) return;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(orvane_core::camera::codecs::write_png(std::filesystem::path(dir) / name, image));
}

// The viewer's two faces, so that the monospace columns are what a person sees.
void load_viewer_fonts() {
  static const ImWchar ranges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x2010, 0x206F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0};
  const char* sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const char* mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  if (!std::filesystem::exists(sans) || !std::filesystem::exists(mono)) return;
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  io.Fonts->AddFontFromFileTTF(sans, 15.0f, nullptr, ranges);
  io.Fonts->AddFontFromFileTTF(mono, 14.0f, nullptr, ranges);
  unsigned char* texels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&texels, &w, &h);
}

// Display thumbnails whose rows are a colour per image with a lighter top half.
std::shared_ptr<const th::DisplayThumbnails> coloured_rows(const rc::ZuvoReconstruction& r) {
  const std::size_t n = r.image_count();
  std::vector<std::uint8_t> bytes(n * th::ROW_BYTES);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t p = 0; p < th::EDGE * th::EDGE; ++p) {
      const bool top = p / th::EDGE < th::EDGE / 2;
      std::uint8_t* px = &bytes[i * th::ROW_BYTES + 3 * p];
      px[0] = std::uint8_t(40 + 25 * i);
      px[1] = top ? 200 : 120;
      px[2] = std::uint8_t(220 - 25 * i);
    }
  }
  auto t = std::make_shared<th::DisplayThumbnails>();
  t->rows = std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{n, 128, 128, 3},
                                                              std::move(bytes));
  t->row_by_name = th::names_to_rows(r.image_table.images);
  return t;
}

TEST(ImageTabsSnapshot, BrowserStripAndIntrinsicsPanel) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(900, 1500));
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  load_viewer_fonts();
  state::AppState app;
  app.load_demo(200);
  ASSERT_FALSE(app.nodes.empty());
  scene::SceneNode& node = app.nodes.back();
  node.thumbnails = coloured_rows(node.recon());
  app.select_image(scene::ImageRef{node.id, 2});
  ASSERT_TRUE(app.selected_camera.has_value());
  viewer_3d::Viewer3D viewport;
  Panels panels;
  TabContext ctx{.app = app, .viewport = viewport, .panels = panels};

  const auto draw = [&] {
    ImGui::BeginChild("browser_tab", ImVec2(0, 180), true);
    ctx.ui(Tab::ImageBrowser, Rect{});
    ImGui::EndChild();
    ImGui::BeginChild("intrinsics_tab", ImVec2(0, 0), true);
    ctx.ui(Tab::CameraIntrinsics, Rect{});
    ImGui::EndChild();
  };
  for (int i = 0; i < 4; ++i) gui.frame(draw);
  const auto picture = track_view::testing::rasterize(ImGui::GetDrawData(), &panels.memory_textures);
  save_snapshot(picture, "image_tabs.png");

  // Every thumbnail arrived and the barcode with them.
  EXPECT_EQ(panels.image_browser.textures.size(), node.recon().image_count());
  EXPECT_TRUE(panels.image_browser.barcode.has_value());
  // The selected image's cyan frame, and the first cell's top and bottom halves.
  bool cyan = false;
  for (int x = 0; x < 900 && !cyan; ++x)
    for (int y = 0; y < 180 && !cyan; ++y) cyan = pixel(picture, x, y) == std::array<std::uint8_t, 3>{0, 255, 255};
  EXPECT_TRUE(cyan);
  const float h = panels.image_browser.row_height;
  ASSERT_GT(h, 40.0f);
  const int cx = 30, top = 24;
  EXPECT_EQ(pixel(picture, cx, top)[1], 200);
  EXPECT_EQ(pixel(picture, cx, 16 + int(h) - 8)[1], 120);
}

// A fisheye whose polynomial folds inside the frame: shading past the trustworthy angle, the dotted
// stretch, the band of fx ≠ fy and the closing note.
TEST(ImageTabsSnapshot, FisheyeProjectionPlot) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(900, 1100));
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  load_viewer_fonts();
  rc::ZuvoReconstruction r = rc::demo(20);
  namespace ci = orvane_core::camera::intrinsics;
  r.image_table.cameras = {ci::CameraIntrinsics{ci::CameraModel::OpenCvFisheye{300, 330, 640, 480, -0.05, -0.02, 0, 0}, 1280, 960}};
  for (auto& image : r.image_table.images) image.camera_index = 0;
  const scene::SceneNode node = scene::SceneNode::create("fisheye", std::nullopt, std::move(r));
  intrinsics_detail::IntrinsicsDetail panel;
  for (int i = 0; i < 3; ++i) gui.frame([&] { (void)panel.show(node, 0u, std::nullopt); });
  const auto& d = panel.derived_cache.begin()->second;
  EXPECT_TRUE(d.varies_with_azimuth);
  const auto picture = track_view::testing::rasterize(ImGui::GetDrawData(), nullptr);
  save_snapshot(picture, "fisheye_plot.png");
}

}  // namespace
}  // namespace vyo_explorer::dock
