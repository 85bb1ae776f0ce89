#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"

#include "vyo_explorer/scene_renderer/test_support.hpp"

namespace vyo_explorer::scene_renderer {
namespace {

using namespace test_support;

TEST(SceneRender, EmptySceneShowsTheBackground) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    const Screenshot shot = s.frame();
    ASSERT_EQ(shot.pixels.size(), std::size_t{W} * H * 4);
    for (auto [x, y] : {std::pair{0u, 0u}, {W - 1, H - 1}, {W / 2, H / 2}}) EXPECT_EQ(pixel(shot, x, y), (Rgba{30, 30, 35, 255}));
    const auto r = s.pick(W / 2, H / 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->hit.has_value());
    EXPECT_FALSE(r->depth.has_value());
  });
}

TEST(SceneRender, PointsLandWhereTheCameraProjectsThem) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.add(3, {{{-1, 0, 0}, packed(255, 0, 0)}, {{1, 0.5f, 0}, packed(0, 255, 0)}, {{0, -1, 0}, packed(0, 0, 255)}});
    const Screenshot shot = s.frame();
    dump(shot, "points");
    const auto red = pixel_of(-1, 0), green = pixel_of(1, 0.5), blue = pixel_of(0, -1);
    // Splat interiors keep their colour exactly: flat depth gives no eye-dome response.
    EXPECT_EQ(pixel(shot, std::uint32_t(red[0]), std::uint32_t(red[1])), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel(shot, std::uint32_t(green[0]), std::uint32_t(green[1])), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(pixel(shot, std::uint32_t(blue[0]), std::uint32_t(blue[1])), (Rgba{0, 0, 255, 255}));
    // Away from every splat: the background.
    EXPECT_EQ(pixel(shot, 2, 2), (Rgba{30, 30, 35, 255}));
    EXPECT_EQ(pixel(shot, std::uint32_t(red[0]) + 12, std::uint32_t(red[1])), (Rgba{30, 30, 35, 255}));
    // The rim of a lone splat darkens: its outer neighbours are empty.
    const Rgba rim = pixel(shot, std::uint32_t(red[0]) - 5, std::uint32_t(red[1]));
    EXPECT_GT(rim.r, 30);
    EXPECT_LT(rim.r, 255);
  });
}

TEST(SceneRender, SelectionHoverCallOutAndDeletion) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.add(5, {{{-1, 0, 0}, packed(255, 0, 0)}, {{1, 0, 0}, packed(0, 255, 0)}, {{0, 1, 0}, packed(0, 0, 255)},
              {{0, -1, 0}, packed(200, 200, 200)}});
    // Point 2 called out, point 3 deleted.
    const std::vector<std::uint32_t> live{1, 1, 2, 0};
    const std::vector<PointInstance> again{{{-1, 0, 0}, packed(255, 0, 0)}, {{1, 0, 0}, packed(0, 255, 0)},
                                           {{0, 1, 0}, packed(0, 0, 255)}, {{0, -1, 0}, packed(200, 200, 200)}};
    s.renderer.upload_points(ReconId{5}, again, live);
    s.inputs.selected_point = {ReconId{5}, 0};
    s.inputs.hovered_point = {ReconId{5}, 1};
    const Screenshot shot = s.frame();
    dump(shot, "selection");
    const auto at = [&](double x, double y) {
      const auto p = pixel_of(x, y);
      return pixel(shot, std::uint32_t(p[0]), std::uint32_t(p[1]));
    };
    EXPECT_EQ(at(-1, 0), (Rgba{255, 255, 0, 255}));
    EXPECT_EQ(at(1, 0), (Rgba{0, 255, 255, 255}));
    EXPECT_EQ(at(0, 1), (Rgba{0, 255, 255, 255}));
    EXPECT_EQ(at(0, -1), (Rgba{30, 30, 35, 255}));
    // A deleted point picks nothing; the selected point picks as itself.
    const auto gone = pixel_of(0, -1);
    const auto r = s.pick(std::uint32_t(gone[0]), std::uint32_t(gone[1]));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->hit.has_value());
    const auto sel = pixel_of(-1, 0);
    const auto r2 = s.pick(std::uint32_t(sel[0]), std::uint32_t(sel[1]));
    ASSERT_TRUE(r2 && r2->hit);
    EXPECT_EQ(*r2->hit, (PickHit{PickPoint{ReconId{5}, 0}}));
    ASSERT_TRUE(r2->depth.has_value());
    EXPECT_NEAR(*r2->depth, EYE_DISTANCE, 1e-4);
    // A selected index past the node's points highlights nothing.
    s.inputs.selected_point = {ReconId{5}, 4};
    s.inputs.hovered_point.reset();
    const Screenshot plain = s.frame();
    EXPECT_EQ(pixel(plain, std::uint32_t(sel[0]), std::uint32_t(sel[1])), (Rgba{255, 0, 0, 255}));
  });
}

// A frame that changes nothing the scene shows keeps the last image without drawing it again; each
// change of what it shows draws it anew.
TEST(SceneRender, OnlyAChangeOfWhatTheSceneShowsDrawsItAgain) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    ReconResources* node = &s.add(5, {{{-1, 0, 0}, packed(255, 0, 0)}, {{1, 0, 0}, packed(0, 255, 0)}});
    const auto frame = [&](bool points = true) {
      s.renderer.update_uniforms(s.inputs);
      const bool drew = s.renderer.render_if_changed(points, true, true, false);
      auto shot = s.renderer.capture_edl_output();
      EXPECT_TRUE(shot.has_value());
      return std::pair{drew, shot ? std::move(*shot) : Screenshot{}};
    };
    const auto at = [](const Screenshot& shot, double x, double y) {
      const auto p = pixel_of(x, y);
      return pixel(shot, std::uint32_t(p[0]), std::uint32_t(p[1]));
    };
    constexpr Rgba red{255, 0, 0, 255}, background{30, 30, 35, 255};
    const auto [first, shown] = frame();
    EXPECT_TRUE(first);
    EXPECT_EQ(at(shown, -1, 0), red);
    const std::uint64_t draws = s.renderer.scene_draws();
    // The same inputs again, at a later time, while no target is lit: the same image, not drawn.
    for (int k = 0; k < 3; ++k) {
      s.inputs.time += 0.5f;
      const auto [drew, again] = frame();
      EXPECT_FALSE(drew) << k;
      EXPECT_EQ(again.pixels, shown.pixels) << k;
    }
    EXPECT_EQ(s.renderer.scene_draws(), draws);

    struct Case {
      const char* change;
      std::function<void()> apply;
      bool points = true;
      std::array<double, 2> where{-1, 0};
      Rgba expected{255, 0, 0, 255};
    };
    const std::vector<PointInstance> moved{{{-1, 0.5f, 0}, packed(255, 0, 0)}, {{1, 0, 0}, packed(0, 255, 0)}};
    const std::vector<std::uint32_t> live{1, 1}, gone{0, 1};
    const Case cases[] = {
        {"the camera moves", [&] { s.camera.camera = orvane_core::camera::Camera::look_at({1, 0, EYE_DISTANCE}, {1, 0, 0}, {0, 1, 0}); },
         true, {-2, 0}},
        {"the camera comes back", [&] { s.camera = front_camera(); }},
        {"the point under the pointer", [&] { s.inputs.hovered_point = {ReconId{5}, 0}; }, true, {-1, 0}, {0, 255, 255, 255}},
        {"no point under the pointer", [&] { s.inputs.hovered_point.reset(); }},
        {"the node hidden", [&] { node->visible = false; }, true, {-1, 0}, background},
        {"the node shown", [&] { node->visible = true; }},
        {"its points switched off", [&] { node->show_points = false; }, true, {-1, 0}, background},
        {"and on", [&] { node->show_points = true; }},
        {"the points layer off", [] {}, false, {-1, 0}, background},
        {"the layer on", [] {}},
        {"new points", [&] { s.renderer.upload_points(ReconId{5}, moved, live); }, true, {-1, 0.5}},
        {"a point deleted", [&] { s.renderer.update_point_mask(ReconId{5}, {0}, {}); }, true, {-1, 0.5}, background},
        {"the node moved", [&] {
           s.renderer.upload_points(ReconId{5}, moved, live);
           Se3Transform t;
           t.translation = {0.0, -0.5, 0.0};
           s.renderer.set_node_transform(ReconId{5}, t);
         }},
        {"the node gone", [&] { s.renderer.retain_nodes({}); }, true, {-1, 0}, background},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.change);
      c.apply();
      node = s.renderer.node(ReconId{5});
      const auto [drew, shot] = frame(c.points);
      EXPECT_TRUE(drew);
      EXPECT_EQ(at(shot, c.where[0], c.where[1]), c.expected);
      const auto [again, same] = frame(c.points);
      EXPECT_FALSE(again) << "nothing changed since";
      EXPECT_EQ(same.pixels, shot.pixels);
      if (node == nullptr) break;
    }
    // render itself always draws.
    const std::uint64_t before = s.renderer.scene_draws();
    s.renderer.render(true, true, true, false);
    EXPECT_EQ(s.renderer.scene_draws(), before + 1);
  });
}

TEST(SceneRender, EyeDomeLightingDarkensTheFartherSideOfADepthStep) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    // A near disc on the left overlapping a far disc on the right; both large.
    s.add(1, {{{-0.6f, 0, 1.0f}, packed(200, 200, 200)}, {{1.2f, 0, -1.0f}, packed(200, 200, 200)}}, 1.0f);
    s.inputs.edl_radius = 1.5f;
    const Screenshot shot = s.frame();
    dump(shot, "edl_step");
    // The near disc's right edge on screen: its centre plus its radius, projected at its depth.
    const double edge = pixel_of(-0.6 + 1.0, 0, 1.0)[0];
    const std::uint32_t y = H / 2;
    const Rgba far_next_to_step = pixel(shot, std::uint32_t(edge) + 1, y);
    const Rgba far_inside = pixel(shot, std::uint32_t(pixel_of(1.2, 0, -1.0)[0]) + 1, y);
    const Rgba near_next_to_step = pixel(shot, std::uint32_t(edge) - 2, y);
    const Rgba near_inside = pixel(shot, std::uint32_t(pixel_of(-0.6, 0, 1.0)[0]), y);
    EXPECT_EQ(far_inside, near_inside);  // flat regions keep their colour
    EXPECT_LT(far_next_to_step.r, far_inside.r - 10);
    EXPECT_EQ(near_next_to_step, near_inside);
    // The target glow brightens the pixels around the orbit target, here the near disc's centre.
    s.inputs.target_view = {-0.6f, 0.0f, 4.0f};
    s.inputs.target_active = 1.0f;
    s.inputs.target_radius = 0.3f;
    const Screenshot glow = s.frame();
    const Rgba lit = pixel(glow, std::uint32_t(pixel_of(-0.6, 0, 1.0)[0]), y);
    EXPECT_GT(lit.r, near_inside.r + 10);
    EXPECT_EQ(lit.r, lit.b);  // added equally to every channel
    EXPECT_EQ(pixel(glow, 2, 2), (Rgba{30, 30, 35, 255}));
  });
}

TEST(SceneRender, PicksPointsImagesAndTheRing) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    // A splat about one pixel wide, centred on pixel (32, 24).
    const std::array<float, 3> at = world_at_pixel(32, 24);
    const double px_world = EYE_DISTANCE * 2.0 * std::tan(std::numbers::pi / 8.0) / H;
    s.add(2, {{{9, 9, 0}, packed(1, 1, 1)}, {at, packed(255, 255, 255)}}, float(0.6 * px_world));
    // Node 8: one image whose frustum has one edge along y = -1.
    s.renderer.ensure_recon(ReconId{8}, orvane_progress::Progress::none());
    const std::vector<FrustumEdge> edges{{{-2, -1, 0}, 0, {2, -1, 0}, 0}};
    s.renderer.upload_frusta(ReconId{8}, 1, edges, std::vector<std::uint32_t>{packed(255, 255, 255) & 0xB4FFFFFFu});
    s.renderer.node(ReconId{8})->pickable = true;

    auto r = s.pick(32, 24);
    ASSERT_TRUE(r && r->hit);
    EXPECT_EQ(*r->hit, (PickHit{PickPoint{ReconId{2}, 1}}));
    // One pixel to the right: the centre is empty, the ring finds the splat.
    r = s.pick(33, 24);
    ASSERT_TRUE(r && r->hit);
    EXPECT_EQ(*r->hit, (PickHit{PickPoint{ReconId{2}, 1}}));
    EXPECT_NEAR(*r->depth, EYE_DISTANCE, 1e-4);
    // Four pixels away it is outside the window.
    r = s.pick(36, 24);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->hit.has_value());
    const auto line = pixel_of(0, -1);
    r = s.pick(std::uint32_t(line[0]), std::uint32_t(line[1]));
    ASSERT_TRUE(r && r->hit);
    EXPECT_EQ(*r->hit, (PickHit{PickImage{ReconId{8}, 0}}));
    EXPECT_FALSE(r->depth.has_value());  // frusta carry no linear depth
    EXPECT_EQ(s.renderer.last_pick(), r->hit);
    // A node that is not pickable hides what it covers and picks nothing.
    s.renderer.node(ReconId{8})->pickable = false;
    r = s.pick(std::uint32_t(line[0]), std::uint32_t(line[1]));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->hit.has_value());
    // No copy pending: nothing to read.
    EXPECT_FALSE(s.renderer.read_readback_result().has_value());
    // A base past the 30-bit index space (a node beyond the pick capacity) writes no id at all, rather
    // than one whose low bits would name another entity.
    s.renderer.node(ReconId{2})->point_pick_base = 0x80000000u;
    r = s.pick(32, 24);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->hit.has_value());
  });
}

TEST(SceneRender, NarrowTargetsNeverReadStaleBytesAsPicks) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.add(1, {{{100, 100, 0}, packed(1, 2, 3)}});  // off screen; its id 0 would resolve
    s.renderer.ensure_size(&s.gui, 3, 2);
    // Stale ids everywhere in the staging buffer, as a previous frame could have left them.
    std::vector<std::uint32_t> stale(READBACK_BYTES / 4, PICK_TAG_POINT);
    glNamedBufferSubData(s.renderer.pick_staging_buffer(), 0, READBACK_BYTES, stale.data());
    const auto r = s.pick(1, 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->hit.has_value());
  });
}

TEST(SceneRender, TargetsResizeOnlyOnChangeAndKeepTheGuiId) {
  REQUIRE_GL() device()->run([] {
    SceneRenderer r;
    FakeGui gui;
    LogCapture log;
    EXPECT_FALSE(r.gui_texture_id().has_value());
    r.ensure_size(&gui, 0, 0);
    EXPECT_EQ(r.width(), 1u);
    EXPECT_EQ(r.height(), 1u);
    const auto id = r.gui_texture_id();
    ASSERT_TRUE(id.has_value());
    r.ensure_size(&gui, 1, 1);
    EXPECT_EQ(r.target_generations(), 1u);
    r.ensure_size(&gui, 100, 30);
    EXPECT_EQ(r.target_generations(), 2u);
    EXPECT_EQ(r.gui_texture_id(), id);
    ASSERT_EQ(gui.calls.size(), 2u);
    EXPECT_EQ(gui.calls[1].first, *id);
    EXPECT_EQ(gui.calls[1].second, r.edl_output_gui_view());
    const std::string line = "[vyo_explorer::scene_renderer::sizing] [debug] Scene textures resized to 100x30";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("resized to 1x1"), std::string::npos);
    // A 100-pixel-wide capture: padded rows of 512 bytes inside, 400 bytes per row out.
    r.render(true, true, true, false);
    const auto shot = r.capture_edl_output();
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->width, 100u);
    EXPECT_EQ(shot->pixels.size(), 400u * 30u);
    EXPECT_EQ(pixel(*shot, 99, 29), (Rgba{30, 30, 35, 255}));
  });
}

TEST(SceneRender, ScreenshotRowsRunTopDown) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.add(1, {{{0, 1.2f, 0}, packed(255, 0, 0)}});
    const Screenshot shot = s.frame();
    const auto p = pixel_of(0, 1.2);
    ASSERT_LT(p[1], H / 2.0);
    EXPECT_EQ(pixel(shot, std::uint32_t(p[0]), std::uint32_t(p[1])), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel(shot, std::uint32_t(p[0]), H - 1 - std::uint32_t(p[1])), (Rgba{30, 30, 35, 255}));
  });
}


// The sRGB byte of a linear value, as the colour targets store it.
int srgb_byte(double linear) {
  const double e = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return int(std::lround(e * 255.0));
}

TEST(SceneRender, PointsAtInfinityKeepTheirPixelSizeAndStayBehind) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.inputs.infinity_point_px = 3.0f;
    // Straight ahead at infinity, blue, beside a small finite red splat.
    ReconResources& n = s.add(1, {{{0, 0, -1}, packed(0, 0, 255, false)}, {{0.45f, 0, 0}, packed(255, 0, 0)}}, 0.05f);
    const std::uint32_t cx = W / 2, cy = H / 2;
    const Screenshot near = s.frame();
    dump(near, "infinity");
    // Unshaded to its rim: points at infinity carry no linear depth.
    for (std::uint32_t dx : {0u, 2u}) EXPECT_EQ(pixel(near, cx - 1 + dx, cy), (Rgba{0, 0, 255, 255})) << dx;
    EXPECT_EQ(pixel(near, cx + 4, cy), (Rgba{30, 30, 35, 255}));
    // Zooming in changes nothing of its size; the finite splat now covers the centre and wins.
    s.camera.camera = orvane_core::camera::Camera::look_at({0, 0, 1}, {0, 0, 0}, {0, 1, 0});
    n.point_instances.reset();
    s.renderer.upload_points(ReconId{1}, std::vector<PointInstance>{{{0, 0, -1}, packed(0, 0, 255, false)}, {{0, 0, 0}, packed(255, 0, 0)}},
                             std::vector<std::uint32_t>{1, 1});
    n.point_size = 0.2f;
    const Screenshot zoomed = s.frame();
    EXPECT_EQ(pixel(zoomed, cx, cy), (Rgba{255, 0, 0, 255}));
    s.renderer.upload_points(ReconId{1}, std::vector<PointInstance>{{{0, 0, -1}, packed(0, 0, 255, false)}},
                             std::vector<std::uint32_t>{1});
    const Screenshot alone = s.frame();
    EXPECT_EQ(pixel(alone, cx + 2, cy), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(pixel(alone, cx + 4, cy), (Rgba{30, 30, 35, 255}));
    // Off globally or for the node: gone.
    s.inputs.layer_points_at_infinity = false;
    EXPECT_EQ(pixel(s.frame(), cx, cy), (Rgba{30, 30, 35, 255}));
    s.inputs.layer_points_at_infinity = true;
    s.renderer.node(ReconId{1})->show_infinity = false;
    EXPECT_EQ(pixel(s.frame(), cx, cy), (Rgba{30, 30, 35, 255}));
  });
}

// Every splat covers exactly the pixels whose centres lie within its radius of its projected centre, at
// its centre's view depth, whichever way the device draws it: as point sprites where it can, as quads
// where a splat is wider than the widest sprite (here forced by lowering that width), or as quads alone.
TEST(SceneRender, SplatsCoverTheirDiscAtTheCentresDepthOnEveryPath) {
  REQUIRE_GL() device()->run([] {
    constexpr std::uint32_t w = 160, h = 120;
    Scene s(w, h);
    s.inputs.infinity_point_px = 5.5f;
    const double f = 1.0 / std::tan(std::numbers::pi / 8.0), aspect = double(w) / h;
    struct Disc {
      double x, y, z, size;  // a finite point and its splat radius in world units
      std::uint32_t color;
    };
    // Wide and narrow splats at four depths, none overlapping: one cut by the left edge with its centre
    // outside the target, one cut by the bottom edge, and a point at infinity.
    const std::vector<Disc> discs{{-1.0, 0.6, 0.0, 0.30, packed(255, 0, 0)},   {0.9, 0.7, 1.0, 0.08, packed(0, 255, 0)},
                                  {-2.95, -0.5, 0.0, 0.25, packed(0, 0, 255)}, {0.6, -2.2, -0.5, 0.2, packed(255, 0, 255)},
                                  {0.2, 0.0, 2.0, 0.03, packed(255, 255, 0)}};
    const std::array<float, 3> direction{0.3f, -0.25f, -1.0f};
    // One node per size, so each splat takes its own radius.
    for (std::uint32_t k = 0; k < discs.size(); ++k) {
      const Disc& d = discs[k];
      ReconResources& n = s.add(k + 1, {{{float(d.x), float(d.y), float(d.z)}, d.color}}, float(d.size));
      n.pickable = true;
    }
    s.add(9, {{direction, packed(0, 255, 255, false)}}, 0.1f);
    // Window pixel centres (x right, y down from the top) of each disc, its radius in pixels, its depth.
    struct Expected {
      double cx, cy, r, depth;
    };
    std::vector<Expected> expected;
    for (const Disc& d : discs) {
      const double depth = EYE_DISTANCE - d.z;
      expected.push_back({(f / aspect * d.x / depth + 1.0) / 2.0 * w, (1.0 - f * d.y / depth) / 2.0 * h,
                          d.size * f * h / 2.0 / depth, depth});
    }
    const double dz = -direction[2];
    expected.push_back({(f / aspect * direction[0] / dz + 1.0) / 2.0 * w, (1.0 - f * direction[1] / dz) / 2.0 * h,
                        s.inputs.infinity_point_px, 0.0});
    const Rgba background{30, 30, 35, 255};
    const RenderLimits device_limits = s.renderer.limits();
    for (const float widest : {device_limits.max_point_size, 12.0f, 0.0f}) {
      RenderLimits l = device_limits;
      l.max_point_size = widest;
      s.renderer.override_limits(l);
      const Screenshot shot = s.frame();
      dump(shot, widest == 0.0f ? "footprint_quads" : widest == 12.0f ? "footprint_mixed" : "footprint_sprites");
      std::size_t covered = 0, tie = 0;
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
          bool inside = false, on_rim = false;
          for (const Expected& e : expected) {
            const double d2 = (x + 0.5 - e.cx) * (x + 0.5 - e.cx) + (y + 0.5 - e.cy) * (y + 0.5 - e.cy);
            inside = inside || d2 <= e.r * e.r;
            // Rounding may tip a pixel centre this close to a rim either way.
            on_rim = on_rim || std::abs(std::sqrt(d2) - e.r) < 1e-3;
          }
          const bool drawn = pixel(shot, x, y) != background;
          covered += drawn;
          if (drawn != inside) {
            ++tie;
            EXPECT_TRUE(on_rim) << "pixel " << x << "," << y << (drawn ? " drawn" : " missing") << " at widest " << widest;
          }
        }
      EXPECT_GT(covered, 400u);
      EXPECT_LE(tie, 4u) << widest;
      // The depth of a pixel one inside the rim is the centre's, for the wide and the cut splat alike.
      for (std::size_t k : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
        const Expected& e = expected[k];
        const auto x = std::uint32_t(std::max(0.0, e.cx + e.r - 1.5)), y = std::uint32_t(e.cy);
        const auto picked = s.pick(x, y);
        ASSERT_TRUE(picked && picked->depth && picked->hit) << k;
        EXPECT_NEAR(*picked->depth, e.depth, 1e-5 * e.depth) << k << " at widest " << widest;
        EXPECT_EQ(*picked->hit, (PickHit{PickPoint{ReconId{std::uint32_t(k + 1)}, 0}})) << k;
      }
    }
  });
}

TEST(SceneRender, LayerTogglesTintAndHoveredFrustum) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    ReconResources& n = s.add(4, {{{-1, 0.5f, 0}, packed(255, 255, 255)}});
    const std::vector<FrustumEdge> edges{{{-2, -1, 0}, 0, {2, -1, 0}, 0}};
    s.renderer.upload_frusta(ReconId{4}, 1, edges, std::vector<std::uint32_t>{0xFF0000FFu});  // opaque red
    const auto p = pixel_of(-1, 0.5), l = pixel_of(0.5, -1);
    const auto px = [&](const Screenshot& shot, const std::array<double, 2>& at) {
      return pixel(shot, std::uint32_t(at[0]), std::uint32_t(at[1]));
    };
    Screenshot shot = s.frame();
    EXPECT_EQ(px(shot, p), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(px(shot, l), (Rgba{255, 0, 0, 255}));
    // Points off: the frustum stays.
    s.renderer.update_uniforms(s.inputs);
    s.renderer.render(false, true, true, false);
    shot = *s.renderer.capture_edl_output();
    EXPECT_EQ(px(shot, p), (Rgba{30, 30, 35, 255}));
    EXPECT_EQ(px(shot, l), (Rgba{255, 0, 0, 255}));
    // Tinted 70 % toward blue; the selection colour is never tinted; full-alpha frusta keep their colour.
    n.tint = std::array<std::uint8_t, 3>{0, 0, 255};
    shot = s.frame();
    EXPECT_EQ(px(shot, p), (Rgba{srgb_byte(0.3), srgb_byte(0.3), 255, 255}));
    EXPECT_EQ(px(shot, l), (Rgba{255, 0, 0, 255}));
    s.inputs.selected_point = {ReconId{4}, 0};
    s.inputs.hovered_image = {ReconId{4}, 0};
    shot = s.frame();
    EXPECT_EQ(px(shot, p), (Rgba{255, 255, 0, 255}));
    EXPECT_EQ(px(shot, l), (Rgba{255, 255, 255, 255}));
    // A hidden node hides every layer.
    n.visible = false;
    shot = s.frame();
    EXPECT_EQ(px(shot, p), (Rgba{30, 30, 35, 255}));
    EXPECT_EQ(px(shot, l), (Rgba{30, 30, 35, 255}));
  });
}

TEST(SceneRender, PortraitViewportKeepsTheFieldOfViewAcrossItsWidth) {
  REQUIRE_GL() device()->run([] {
    constexpr std::uint32_t w = 48, h = 96;
    Scene s(w, h);
    // Half the field across the width: tan(fov / 2) · distance, at 90 % of it.
    const double half = std::tan(std::numbers::pi / 8.0) * EYE_DISTANCE;
    s.add(1, {{{float(0.9 * half), 0, 0}, packed(0, 255, 0)}}, 0.4f);
    const Screenshot shot = s.frame();
    EXPECT_EQ(pixel(shot, std::uint32_t(0.95 * w), h / 2), (Rgba{0, 255, 0, 255}));
  });
}

TEST(SceneRender, ImageQuadsShowTheirThumbnailAndPickAsTheImage) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.renderer.ensure_recon(ReconId{6}, orvane_progress::Progress::none());
    ReconResources& n = *s.renderer.node(ReconId{6});
    n.pickable = true;
    // Two images: a flat quad for image 1 on the left, a tessellated one for image 0 on the right.
    s.renderer.upload_frusta(ReconId{6}, 2, {}, std::vector<std::uint32_t>{packed(255, 255, 255), packed(255, 255, 255)});
    // A 2 × 1 atlas on one layer: cell 0 orange, cell 1 teal, stored as sRGB bytes.
    GLuint atlas = 0;
    glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &atlas);
    glTextureStorage3D(atlas, 1, GL_SRGB8_ALPHA8, 8, 4, 1);
    std::vector<std::uint8_t> texels;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) {
        const std::array<std::uint8_t, 4> c = x < 4 ? std::array<std::uint8_t, 4>{250, 120, 10, 255}
                                                    : std::array<std::uint8_t, 4>{10, 160, 170, 255};
        texels.insert(texels.end(), c.begin(), c.end());
      }
    glTextureSubImage3D(atlas, 0, 0, 0, 0, 8, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    n.thumbnail_atlas = GlTexture(atlas);
    n.atlas_cols = 2;
    n.atlas_rows = 1;
    n.images_per_page = 2;
    n.image_quad_uniforms = make_buffer(sizeof(gpu_types::ImageQuadUniforms));
    const gpu_types::ImageQuadInstance quad{{-2.5f, 1, 0}, 1, {-0.5f, 1, 0}, 0, {-2.5f, -1, 0}, 0, {-0.5f, -1, 0}, 0};
    n.image_quads = make_buffer(sizeof quad, &quad, 0);
    n.quad_count = 1;
    const std::vector<gpu_types::DistortedQuadVertex> mesh{
        {{0.5f, 1, 0}, 0, {0, 0}, {}}, {{2.5f, 1, 0}, 0, {1, 0}, {}}, {{0.5f, -1, 0}, 0, {0, 1}, {}}, {{2.5f, -1, 0}, 0, {1, 1}, {}}};
    const std::vector<std::uint32_t> indices{0, 2, 1, 1, 2, 3};
    n.distorted_vertices = make_buffer(GLsizeiptr(mesh.size() * sizeof mesh[0]), mesh.data(), 0);
    n.distorted_indices = make_buffer(GLsizeiptr(indices.size() * 4), indices.data(), 0);
    n.distorted_index_count = 6;

    const Screenshot shot = s.frame();
    dump(shot, "image_quads");
    const auto left = pixel_of(-1.5, 0), right = pixel_of(1.5, 0);
    const auto near_rgb = [](Rgba got, Rgba want) {
      return std::abs(got.r - want.r) <= 1 && std::abs(got.g - want.g) <= 1 && std::abs(got.b - want.b) <= 1 && got.a == 255;
    };
    EXPECT_PRED2(near_rgb, pixel(shot, std::uint32_t(left[0]), std::uint32_t(left[1])), (Rgba{10, 160, 170, 255}));
    EXPECT_PRED2(near_rgb, pixel(shot, std::uint32_t(right[0]), std::uint32_t(right[1])), (Rgba{250, 120, 10, 255}));
    auto r = s.pick(std::uint32_t(left[0]), std::uint32_t(left[1]));
    ASSERT_TRUE(r && r->hit);
    EXPECT_EQ(*r->hit, (PickHit{PickImage{ReconId{6}, 1}}));
    r = s.pick(std::uint32_t(right[0]), std::uint32_t(right[1]));
    ASSERT_TRUE(r && r->hit);
    EXPECT_EQ(*r->hit, (PickHit{PickImage{ReconId{6}, 0}}));
    // A hidden image (colour alpha 0) draws no picture.
    const std::uint32_t hidden[2] = {0u, packed(255, 255, 255)};
    glNamedBufferSubData(n.frustum_colors.get(), 0, sizeof hidden, hidden);
    EXPECT_EQ(pixel(s.frame(), std::uint32_t(right[0]), std::uint32_t(right[1])), (Rgba{30, 30, 35, 255}));
  });
}

TEST(SceneRender, NodeTransformMovesItsPointsOnTheGpu) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.add(3, {{{0.5f, 0, 0}, packed(255, 0, 255)}}, 0.15f);
    // A quarter turn about +Z, scale 2, then a shift: (0.5, 0, 0) lands on (0.5, 1, 0).
    Se3Transform t = *Se3Transform::from_axis_angle({0, 0, 1}, std::numbers::pi / 2.0);
    t.scale = 2.0;
    t.translation = {0.5, 0, 0};
    EXPECT_TRUE(s.renderer.set_node_transform(ReconId{3}, t));
    const Screenshot shot = s.frame();
    const auto moved = pixel_of(0.5, 1.0), before = pixel_of(0.5, 0.0);
    EXPECT_EQ(pixel(shot, std::uint32_t(moved[0]), std::uint32_t(moved[1])), (Rgba{255, 0, 255, 255}));
    EXPECT_EQ(pixel(shot, std::uint32_t(before[0]), std::uint32_t(before[1])), (Rgba{30, 30, 35, 255}));
    // The splat radius grows with the scale: 0.3 world units, still inside at 0.25 off centre.
    const auto edge = pixel_of(0.5 + 0.25, 1.0);
    EXPECT_NE(pixel(shot, std::uint32_t(edge[0]), std::uint32_t(moved[1])), (Rgba{30, 30, 35, 255}));
  });
}

struct PhaseLog final : orvane_progress::EventSink {
  std::vector<std::pair<std::string, std::string>> ends;
  void operator()(orvane_progress::Event e) override {
    if (const auto* end = std::get_if<orvane_progress::PhaseEnd>(&e))
      ends.emplace_back(std::string(end->name), end->note ? std::string(*end->note) : "");
  }
};

TEST(ScenePipelines, CompiledOnceEach) {
  REQUIRE_GL() device()->run([] {
    SceneRenderer r;
    PhaseLog log;
    const auto progress = orvane_progress::Progress::create(&log, nullptr, true);
    r.ensure_pipelines(progress);
    EXPECT_EQ(r.programs_linked(), 13u);
    r.ensure_pipelines(progress);
    FakeGui gui;
    r.ensure_size(&gui, 8, 8);
    r.ensure_recon(ReconId{1}, progress);
    EXPECT_EQ(r.programs_linked(), 13u);
    EXPECT_EQ(r.compass_edge_count(), 34u);
    EXPECT_EQ(r.compass_star_count(), 48u);
    ASSERT_EQ(log.ends.size(), 1u);
    EXPECT_EQ(log.ends[0], (std::pair<std::string, std::string>{"pipelines", "compiled once per session"}));
    for (std::size_t k = 0; k < SceneRenderer::pipeline_count; ++k) {
      const auto& p = r.pipeline(static_cast<SceneRenderer::PipelineId>(k));
      GLint linked = 0;
      glGetProgramiv(p.program.get(), GL_LINK_STATUS, &linked);
      EXPECT_EQ(linked, GL_TRUE) << p.label;
    }
  });
}

TEST(Compass, AxesRingAndStar) {
  const auto edges = compass_edges();
  ASSERT_EQ(edges.size(), 34u);
  EXPECT_EQ(edges[0], (std::array<float, 8>{0, 0, 0, 1, 0, 0, 1.5f, 1}));
  EXPECT_EQ(edges[1][6], -0.7f);
  // The ring closes: the last edge ends where the first ring edge starts, radius 0.6.
  EXPECT_FLOAT_EQ(edges[33][4], edges[2][0]);
  EXPECT_FLOAT_EQ(edges[2][0], 0.6f);
  const auto star = compass_star();
  ASSERT_EQ(star.size(), 48u);
  EXPECT_FLOAT_EQ(star[1][0], 0.75f);                   // spike 0 tip on +X
  const double r1 = std::hypot(star[5][0], star[5][1]);  // spike 1 tip, a minor direction
  EXPECT_NEAR(r1, 0.48, 1e-6);
  EXPECT_NEAR(std::atan2(star[2][1], star[2][0]), (2.0 / 3.0) * std::numbers::pi / 4.0, 1e-6);
  EXPECT_EQ(star[4], star[2]);  // the second triangle of a pair starts from the same inner vertex
}

TEST(SceneNodes, PickBasesAndBoundsIgnoreInsertionOrder) {
  REQUIRE_GL() device()->run([] {
    const auto build = [](std::vector<std::uint32_t> order) {
      auto r = std::make_unique<SceneRenderer>();
      for (std::uint32_t id : order) r->ensure_recon(ReconId{id}, orvane_progress::Progress::none());
      const auto set = [&](std::uint32_t id, std::uint32_t points, std::uint32_t images, Sphere b, double scale) {
        ReconResources& n = *r->node(ReconId{id});
        n.point_count = points;
        n.image_count = images;
        n.bounds = b;
        n.transform.scale = scale;
      };
      set(7, 10, 3, {{0.1, 0.2, 0.3}, 1.7}, 1.3);
      set(2, 5, 4, {{-3.3, 1.1, 0.7}, 0.9}, 0.7);
      set(11, 1, 1, {{5.0, -2.0, 9.1}, 2.3}, 1.0);
      r->assign_pick_bases();
      return r;
    };
    const auto a = build({7, 2, 11});
    const auto b = build({11, 2, 7});
    EXPECT_EQ(a->draw_order(), (std::vector<ReconId>{ReconId{2}, ReconId{7}, ReconId{11}}));
    EXPECT_EQ(a->pick_tables().points, (std::vector<PickRange>{{0, 5, ReconId{2}}, {5, 10, ReconId{7}}, {15, 1, ReconId{11}}}));
    EXPECT_EQ(a->pick_tables().points, b->pick_tables().points);
    EXPECT_EQ(a->pick_tables().images, b->pick_tables().images);
    EXPECT_EQ(a->nodes().at(ReconId{7}).image_pick_base, 4u);
    const auto ba = a->scene_bounds(), bb = b->scene_bounds();
    EXPECT_EQ(std::memcmp(&ba, &bb, sizeof ba), 0);
    // Hidden nodes drop out; with none visible every node counts; with no bounds, the unit sphere.
    for (auto& id : {2u, 7u, 11u}) a->node(ReconId{id})->visible = false;
    EXPECT_EQ(a->scene_bounds(), bb);
    a->node(ReconId{11})->visible = true;
    EXPECT_EQ(a->scene_bounds().second, 2.3);
    a->retain_nodes(std::vector<ReconId>{});
    EXPECT_EQ(a->scene_bounds(), (std::pair<std::array<double, 3>, double>{{0, 0, 0}, 1.0}));
    EXPECT_TRUE(a->draw_order().empty());
  });
}

TEST(SceneNodes, OverflowWarnsOnceAndLengthSeedAndTransforms) {
  REQUIRE_GL() device()->run([] {
    auto log = std::make_unique<LogCapture>();
    SceneRenderer r;
    r.ensure_recon(ReconId{1}, orvane_progress::Progress::none());
    r.ensure_recon(ReconId{2}, orvane_progress::Progress::none());
    r.node(ReconId{1})->point_count = PICK_CAPACITY - 1;
    r.node(ReconId{2})->point_count = 2;
    r.assign_pick_bases();
    r.assign_pick_bases();
    const std::string text = log->text();
    log.reset();
    const std::string warning =
        "[vyo_explorer::scene_renderer] [warning] loaded reconstructions exceed the 1073741824 entity pick capacity (1073741825 points, 0 images); picking "
        "will be wrong for the overflowing nodes";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning), text.rfind(warning));
    EXPECT_GE(r.nodes().at(ReconId{2}).point_pick_base, PICK_CAPACITY);
    EXPECT_EQ(r.pick_tables().points.size(), 1u);

    // Length-scale seed: the smallest of 10 × point size, capped by camera spacing, times scale.
    EXPECT_FALSE(SceneRenderer{}.length_scale_seed().has_value());
    r.node(ReconId{1})->point_size = 0.05f;
    r.node(ReconId{1})->camera_spacing = 0.2f;
    r.node(ReconId{2})->point_size = 0.01f;
    r.node(ReconId{2})->transform.scale = 3.0;
    EXPECT_FLOAT_EQ(*r.length_scale_seed(), 0.2f);
    r.node(ReconId{1})->transform.scale = 0.5;
    EXPECT_FLOAT_EQ(*r.length_scale_seed(), 0.1f);

    EXPECT_FALSE(r.set_node_transform(ReconId{9}, Se3Transform::identity()));
    Se3Transform t = r.nodes().at(ReconId{2}).transform;
    EXPECT_FALSE(r.set_node_transform(ReconId{2}, t));
    t.translation[1] = 1.0;
    EXPECT_TRUE(r.set_node_transform(ReconId{2}, t));
    EXPECT_EQ(r.nodes().at(ReconId{2}).transform.translation[1], 1.0);
  });
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer
