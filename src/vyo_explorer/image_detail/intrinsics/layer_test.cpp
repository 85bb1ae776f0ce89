/*
 * Checks the camera layer at three levels: pure functions against values worked out by hand,
 * computed geometry for an undistorted pinhole and a strongly distorted fisheye, and drawing
 * through a headless ImGui. The drawing tests read back registered widgets, raw vertices or a
 * rasterized picture, so they need no window.
 */
#include "vyo_explorer/image_detail/intrinsics/layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <filesystem>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/image_detail/intrinsics/controls.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"

namespace vyo_explorer::image_detail::intrinsics {
namespace {

namespace ci = orvane_core::camera::intrinsics;
using M = ci::CameraModel;

TEST(CameraLayer, DecimalsNeverSignAZero) {
  EXPECT_EQ(hover::decimals(-0.0004, 3), "0.000");
  // Rounds to 0.001, which has a nonzero digit and so keeps its sign, unlike the value above.
  EXPECT_EQ(hover::decimals(-0.0006, 3), "\u22120.001");
  // 12.25 is exact in binary, so this is a true tie and rounds to the even digit.
  EXPECT_EQ(hover::decimals(12.25, 1), "12.2");
  EXPECT_EQ(hover::decimals(-0.0, 1), "0.0");
}

TEST(CameraLayer, ReadoutInsideTheImageOnly) {
  // The principal point is the exact image centre, which makes the expected rays and angles easy
  // to state.
  const ci::CameraIntrinsics pinhole{M::Pinhole{500, 500, 320, 240}, 640, 480};
  EXPECT_EQ(hover::readout(pinhole, std::nullopt, {-0.1, 10}), std::nullopt);
  EXPECT_EQ(hover::readout(pinhole, std::nullopt, {10, 480.01}), std::nullopt);
  // The right edge itself still counts as inside. The point lies level with the principal point,
  // hence the azimuth of 0 expected below.
  const auto at_edge = hover::readout(pinhole, std::nullopt, {640, 240});
  ASSERT_TRUE(at_edge);
  EXPECT_EQ(at_edge->substr(0, at_edge->find('\n')), "pixel  (640.0, 240.0)");
  EXPECT_NE(at_edge->find("azimuth 0.0°"), std::string::npos) << *at_edge;
  EXPECT_EQ(at_edge->find("distortion"), std::string::npos);  // no fourth line without distortion
  const auto centre = hover::readout(pinhole, std::nullopt, {320, 240});
  ASSERT_TRUE(centre);
  EXPECT_NE(centre->find("ray    (0.000, 0.000, \u22121.000)"), std::string::npos) << *centre;
  // On the optical axis the angle is below 0.05°, so the readout leaves the azimuth out.
  EXPECT_EQ(centre->find("azimuth"), std::string::npos);
  const ci::CameraIntrinsics fisheye{M::OpenCvFisheye{300, 300, 320, 240, -0.05, -0.02, 0, 0}, 640, 480};
  // The corner is 400 px from the principal point at a focal length of 300, far beyond the limit
  // of 30° passed in by hand.
  const auto far = hover::readout(fisheye, 30.0, {0, 0});
  ASSERT_TRUE(far);
  EXPECT_NE(far->find("distortion  not modelled past 30.0°"), std::string::npos) << *far;
}

TEST(CameraLayer, AutomaticScaleAndLegends) {
  EXPECT_EQ(auto_scale(0.3, 1.0f, 1920, 16), 50.0f);   // visible 50 (6 < 8), fitting 50 (120 ≥ 15)
  // No displacement means nothing to magnify, so the answer is 1 and not the largest factor.
  EXPECT_EQ(auto_scale(0.0, 1.0f, 1920, 16), 1.0f);
  EXPECT_EQ(auto_scale(5.0, 1.0f, 1920, 16), 2.0f);    // visible 2 (10 ≥ 8)
  EXPECT_EQ(auto_scale(10.0, 0.05f, 1920, 16), 10.0f);  // visible 20, but only 10 fits between nodes
  EXPECT_EQ(scale_text(2.5f), "2.5");
  EXPECT_EQ(scale_text(50.0f), "50");
  EXPECT_EQ(legend_lines(false, false), std::vector<std::string>{});
  // Rings alone are enough to bring up the angle legend.
  EXPECT_EQ(legend_lines(false, true), std::vector<std::string>{"angles: off-axis, + right / + up"});
}

TEST(CameraLayer, PinholeAxesAndAFoldingFisheye) {
  const ci::CameraIntrinsics pinhole{M::Pinhole{500, 500, 320, 240}, 640, 480};
  const CameraLayer flat = CameraLayer::compute(pinhole, 16);
  EXPECT_TRUE(flat.nodes.empty());
  // 16 columns · 480 / 640 = 12 rows; the grid is sized even though a camera without distortion
  // gets no nodes.
  EXPECT_EQ(flat.rows, 12u);
  EXPECT_EQ(centre_offset_label(pinhole), std::nullopt);
  const AxisGeometry g = AxisGeometry::compute(pinhole, false, std::nullopt, 1.0f);
  // Both axes pass through 0°, but the vertical one must leave that tick to the horizontal one.
  EXPECT_EQ(std::count_if(g.ticks.begin(), g.ticks.end(), [](const Tick& t) { return t.label == "0°"; }), 1);
  // Straight axes through the principal point.
  for (const auto& [p, trusted] : g.horizontal) EXPECT_NEAR(p[1], 240, 1e-6);
  for (const auto& [p, trusted] : g.vertical) EXPECT_NEAR(p[0], 320, 1e-6);
  // At this focal length and scale 5° ticks would be under 48 points apart, so the spacing is 10°.
  // The label carries U+2212, not a hyphen.
  EXPECT_NE(std::find_if(g.ticks.begin(), g.ticks.end(), [](const Tick& t) { return t.label == "\u221210°"; }), g.ticks.end());
  EXPECT_EQ(zoom_bucket(1.0f), 0);
  EXPECT_EQ(zoom_bucket(2.0f), 2);
  EXPECT_EQ(zoom_bucket(0.0f), 0);

  // The radius θ − 0.05θ³ − 0.02θ⁵ peaks at θ² = 2.5, about 90.6°, which is 300 · 1.186 ≈ 356 px.
  // That is well inside the half width of 640 px, so the axis has to end at the fold and not at
  // the frame.
  const ci::CameraIntrinsics fisheye{M::OpenCvFisheye{300, 300, 640, 480, -0.05, -0.02, 0, 0}, 1280, 960};
  const CameraLayer layer = CameraLayer::compute(fisheye, 16);
  ASSERT_TRUE(layer.domain_limit);
  EXPECT_FALSE(layer.nodes.empty());
  EXPECT_EQ(layer.node_count, layer.nodes.size());
  // Recounts the untrusted nodes, since the total is kept by a separate counter that could drift
  // from the list.
  EXPECT_EQ(layer.outside, std::size_t(std::count_if(layer.nodes.begin(), layer.nodes.end(),
                                                     [](const FieldNode& n) { return !n.trusted; })));
  const AxisGeometry fg = AxisGeometry::compute(fisheye, true, layer.domain_limit, 0.5f);
  EXPECT_TRUE(fg.limit_contour.has_value());
  // The horizontal axis never comes back towards the centre.
  double last = -1;
  // The camera is symmetric, so both sweeps have equal length and the middle entry is the centre;
  // from there to the end is the right half.
  for (std::size_t k = fg.horizontal.size() / 2; k < fg.horizontal.size(); ++k) {
    const double r = std::hypot(fg.horizontal[k].first[0] - 640, fg.horizontal[k].first[1] - 480);
    EXPECT_GE(r, last);
    last = r;
  }
  // Half the diagonal of 640×480 is 400 px, and the offset is √(12² + 3.5²) = 12.5 px, so 3.125 %
  // prints as 3.1.
  EXPECT_EQ(centre_offset_label(ci::CameraIntrinsics{M::Pinhole{500, 500, 332, 236.5}, 640, 480}),
            std::optional<std::string>("Δ (+12.0, \u22123.5) px · 3.1%"));
}

TEST(CameraLayer, ControlsAreListedWithTheirIds) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(600, 400));
  vyo_explorer::widgets::Registry registry;
  controls::Settings settings;
  const ci::CameraIntrinsics fisheye{M::OpenCvFisheye{300, 300, 640, 480, -0.05, -0.02, 0, 0}, 1280, 960};
  CameraLayer layer = CameraLayer::compute(fisheye, settings.grid_cols);
  // Set by hand because nothing is drawn here, and drawing is what normally fills it in.
  layer.auto_scale = 5;
  const auto body = [&] {
    vyo_explorer::widgets::RecordingScope scope(registry);
    controls::show_intrinsics_controls(settings, &fisheye, &layer);
  };
  // The first frame is needed to learn where the gear stands, as the click below uses its recorded
  // rectangle. The frame after the click lets the popup's rows be recorded.
  gui.frame(body);
  const auto* gear = registry.find("⚙##intrinsics_settings");
  ASSERT_NE(gear, nullptr);
  gui.click(ImVec2(gear->rect.x + 4, gear->rect.y + 4), body);
  gui.frame(body);
  const auto* scale = registry.find("##intrinsics_distortion_scale");
  const auto* grid = registry.find("##intrinsics_grid_cols");
  ASSERT_NE(scale, nullptr);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(std::get<std::string>(scale->value), "Auto (×5)");
  EXPECT_EQ(std::get<std::string>(grid->value), "16");
  settings.distortion_scale = 5.0f;
  EXPECT_EQ(controls::scale_choice_text(settings, &layer), "×5");
  settings.distortion_scale.reset();
  EXPECT_EQ(controls::scale_choice_text(settings, &layer), "Auto (×5)");
  // Hidden, the gear cannot open.
  settings.enabled = false;
  gui.frame(body);
  EXPECT_FALSE(registry.find("⚙##intrinsics_settings")->enabled);
}

// A contour whose anchor lies near the panel's edge keeps its label whole inside the panel or leaves it
// out, as a tick does: a label centred on an anchor 5 points from the left edge would start 50 points
// outside it ("spline domain 35.5°" in a leaf 170 points wide).
TEST(CameraLayer, AContourLabelIsNeverCutAtThePanelsEdge) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(400, 300));
  const ScreenRect panel{ImVec2(100, 50), ImVec2(270, 250)};
  // The panel runs from x = 100 to 270. An anchor at 105 leaves no room to the left of a centred
  // label, while 185 is the exact middle, where the label fits.
  for (const float x : {105.0f, 185.0f}) {
    AxisGeometry g;
    // With offset (100, 50) and scale 1 the anchor lands at screen (x, 150), so the label's lower
    // edge is at 147.
    g.spline_contour = Contour{{{{100, 100}, {140, 100}}}, "spline domain 35.5°", {x - 100, 100}};
    // Starts inverted so that the first vertex found sets both bounds.
    float left = FLT_MAX, right = -FLT_MAX;
    std::size_t text = 0;
    gui.frame([&] {
      ImDrawList* draw = ImGui::GetWindowDrawList();
      // The window may already have put vertices in the list; only those added by draw are
      // examined.
      const std::size_t before = draw->VtxBuffer.Size;
      g.draw(draw, Mapping{ImVec2(100, 50), 1.0f}, panel, false);
      for (int k = int(before); k < draw->VtxBuffer.Size; ++k) {
        const ImDrawVert& v = draw->VtxBuffer[k];
        if (v.pos.y < 140) {  // the label, above the anchor; the dashed piece runs at y = 150
          left = std::min(left, v.pos.x), right = std::max(right, v.pos.x);
          ++text;
        }
      }
    });
    if (x < 150) {
      EXPECT_EQ(text, 0u) << "the label would be cut at the left edge";
    } else {
      EXPECT_GT(text, 0u) << "a label that fits is drawn";
      EXPECT_GE(left, panel.min.x);
      EXPECT_LE(right, panel.max.x);
    }
  }
}

// The layer over a synthetic fisheye photograph; with IMAGE_TABS_SNAPSHOT_DIR set the picture is written.
TEST(CameraLayer, SnapshotOverAFisheyePhotograph) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(800, 600));
  // Makes ImGui build its lines from plain geometry instead of sampling them from the font atlas
  // texture.
  ImGui::GetStyle().AntiAliasedLinesUseTex = false;
  const ci::CameraIntrinsics fisheye{M::OpenCvFisheye{300, 300, 640, 480, -0.05, -0.02, 0, 0}, 1280, 960};
  track_view::MemoryTextures textures;
  // A dark image circle on black, as a circular fisheye shows.
  auto photo = track_view::RgbaImage::filled(128, 96, {0, 0, 0, 255});
  // The picture is a tenth of the camera's size and gets stretched over 1280×960, so the circle of
  // 44 px stands for a radius of 440 px.
  for (std::uint32_t y = 0; y < 96; ++y)
    for (std::uint32_t x = 0; x < 128; ++x)
      if (std::hypot(x - 64.0, y - 48.0) < 44) {
        // Four bytes per pixel, row by row; the alpha byte keeps the 255 from the fill.
        const std::size_t i = (std::size_t{y} * 128 + x) * 4;
        photo.pixels[i] = 60, photo.pixels[i + 1] = 90, photo.pixels[i + 2] = 70;
      }
  const auto handle = textures.load("detail_0", photo, {});
  CameraLayer layer = CameraLayer::compute(fisheye, 16);
  gui.frame([&] {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // 1280 · 0.6 = 768 points wide, so the offset of 16 centres the photograph in the 800 point
    // panel.
    const Mapping map{ImVec2(16, 0), 0.6f};
    const ScreenRect panel{ImVec2(0, 0), ImVec2(800, 600)};
    draw->AddImage(handle.id, map.to_screen({0, 0}), map.to_screen({1280, 960}));
    // The steps are called one by one in the order draw_over_photograph uses, with the principal
    // point added on top at the end.
    const AxisGeometry g = AxisGeometry::compute(fisheye, true, layer.domain_limit, map.scale);
    g.draw(draw, map, panel, true);
    std::vector<std::string> lines = legend_lines(true, true);
    layer.auto_scale = auto_scale(layer.max_displacement, map.scale, 1280, layer.columns);
    for (auto& l : draw_field(draw, layer, map, panel, layer.auto_scale)) lines.push_back(std::move(l));
    draw_centre_offset(draw, fisheye, map, panel);
    draw_legend(draw, panel, lines);
    draw_principal_point(draw, fisheye, map, panel);
  });
  const auto picture = track_view::testing::rasterize(ImGui::GetDrawData(), &textures);
  // The principal point's ring in the label colour, left of its centre.
  const auto ring = track_view::testing::pixel(picture, int(16 + 0.6f * 640 - 3.5f), int(0.6f * 480));
  // The label colour is far brighter than both the photograph and the halo; the loose bound leaves
  // room for blending at the ring's edges.
  EXPECT_GT(ring[0], 150);
  // Without the variable the test writes no file and ends with the pixel check.
  if (const char* dir = std::getenv("IMAGE_TABS_SNAPSHOT_DIR")) {
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(orvane_core::camera::codecs::write_png(std::filesystem::path(dir) / "camera_layer.png", picture));
  }
}

}  // namespace
}  // namespace vyo_explorer::image_detail::intrinsics
