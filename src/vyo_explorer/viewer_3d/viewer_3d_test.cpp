#include "vyo_explorer/viewer_3d/viewer_3d.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cfloat>
#include <cmath>
#include <numbers>
#include <sstream>

#include "vyo_explorer/widgets/elide.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/viewer_3d/panel_test_support.hpp"

namespace vyo_explorer::viewer_3d {
namespace {

using test_support::Panel;
using Rows = std::vector<std::string>;

constexpr double kEps = 1e-9;
// The GUI's frame time step is single precision.
const double kDt = static_cast<double>(1.0f / 60.0f);

void expect_same(const camera::ViewportCamera& got, const camera::ViewportCamera& want, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.camera.position[i], want.camera.position[i], kEps) << what;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.camera.target()[i], want.camera.target()[i], kEps) << what;
  EXPECT_NEAR(got.camera.distance, want.camera.distance, kEps) << what;
  EXPECT_NEAR(got.fov_short_axis, want.fov_short_axis, kEps) << what;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.world_up[i], want.world_up[i], kEps) << what;
}

// A panel already framed, at the default camera, so that moves start from known values.
struct BindingFixture {
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(1000, 700)};
  Panel panel;
  BindingFixture() {
    panel.viewer.fitted = true;
    panel.viewer.maintain_z_up = false;  // levelling would blur the amounts
  }
};

CameraView some_view() { return CameraView{RotQuaternion{}, 0, 1}; }

TEST(ViewportBindings, DragTableByModifiersInAndOutOfCameraView) {
  const ImVec2 by(10.0f, 4.0f);
  const double dx = 10.0, dy = 4.0, w = 800.0, h = 600.0;
  struct Case {
    const char* name;
    bool alt, ctrl, shift, in_view;
    std::function<void(camera::ViewportCamera&)> expected;
    bool leaves_view;
  };
  auto dolly = [&](camera::ViewportCamera& c) {
    const auto t = c.camera.target();
    c.camera.distance = std::max(c.camera.distance * (1.0 - 0.013125 * dy), 0.1);
    for (int i = 0; i < 3; ++i) c.camera.position[i] = t[i] - c.camera.distance * c.camera.forward()[i];
  };
  const std::vector<Case> cases = {
      {"none", false, false, false, false, [&](auto& c) { c.orbit(dx, dy); }, false},
      {"none in view", false, false, false, true, [&](auto& c) { c.nodal_pan(dx, dy); }, false},
      {"alt", true, false, false, false, [&](auto& c) { c.nodal_pan(dx, dy); }, false},
      {"alt in view", true, false, false, true, [&](auto& c) { c.orbit(dx, dy); }, true},
      {"alt shift", true, false, true, false, [&](auto& c) { c.pan(-dx, dy, w, h); }, false},
      {"alt shift in view", true, false, true, true, [&](auto& c) { c.pan(-dx, dy, w, h); }, true},
      {"shift", false, false, true, false, [&](auto& c) { c.pan(-dx, dy, w, h); }, false},
      {"shift in view", false, false, true, true, [&](auto& c) { c.pan(-dx, dy, w, h); }, true},
      {"ctrl", false, true, false, false, dolly, false},
      {"ctrl in view", false, true, false, true,
       [&](auto& c) { c.fov_short_axis *= 1.0 - 0.013125 * dy; }, false},
  };
  for (const Case& k : cases) {
    BindingFixture f;
    if (k.in_view) f.panel.viewer.camera_view = some_view();
    camera::ViewportCamera want = f.panel.viewer.camera;
    k.expected(want);
    f.panel.drag(by, [&](ImGuiIO& io) {
      io.KeyAlt = k.alt;
      io.KeyCtrl = k.ctrl;
      io.KeyShift = k.shift;
    });
    expect_same(f.panel.viewer.camera, want, k.name);
    EXPECT_EQ(f.panel.viewer.camera_view.has_value(), k.in_view && !k.leaves_view) << k.name;
  }
}

TEST(ViewportBindings, CtrlDragOneCentimetreCloserPerPointAndClamps) {
  BindingFixture f;
  const double before = f.panel.viewer.camera.camera.distance;
  f.panel.drag(ImVec2(0, 1), [](ImGuiIO& io) { io.KeyCtrl = true; });
  EXPECT_NEAR(f.panel.viewer.camera.camera.distance, before * (1.0 - 0.013125), 1e-12);
  // Far enough down the eye stops 0.1 short of the target.
  f.panel.pointer = ImVec2(400, 100);
  f.panel.drag(ImVec2(0, 400), [](ImGuiIO& io) { io.KeyCtrl = true; });
  EXPECT_DOUBLE_EQ(f.panel.viewer.camera.camera.distance, 0.1);

  // In camera view the field of view narrows and widens but stays within 5° to 160°.
  f.panel.viewer.camera_view = some_view();
  f.panel.pointer = ImVec2(400, 100);
  f.panel.drag(ImVec2(0, 400), [](ImGuiIO& io) { io.KeyCtrl = true; });
  EXPECT_DOUBLE_EQ(f.panel.viewer.camera.fov_short_axis, 5.0 * std::numbers::pi / 180.0);
  for (int i = 0; i < 6; ++i) {
    f.panel.pointer = ImVec2(400, 550);
    f.panel.drag(ImVec2(0, -500), [](ImGuiIO& io) { io.KeyCtrl = true; });
  }
  EXPECT_DOUBLE_EQ(f.panel.viewer.camera.fov_short_axis, 160.0 * std::numbers::pi / 180.0);
  // The notch wheel clamps too.
  for (int i = 0; i < 100; ++i) f.panel.frame([](ImGuiIO& io) { io.MouseWheel = 5.0f; });
  EXPECT_DOUBLE_EQ(f.panel.viewer.camera.fov_short_axis, 5.0 * std::numbers::pi / 180.0);
}

TEST(ViewportBindings, ADragBegunWhileFlyingStaysFreeLook) {
  BindingFixture f;
  Panel& p = f.panel;
  camera::ViewportCamera want = p.viewer.camera;
  p.frame();
  p.frame([](ImGuiIO& io) {
    io.KeysDown[keys::A] = true;
    io.MouseDown[0] = true;
  });
  want.fly_move(0.0, -want.camera.distance * kDt, 0.0);
  // Moving while the fly key is held makes the drag a free-look drag ...
  p.pointer = ImVec2(404, 302);
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
  want.nodal_pan(4, 2);
  want.fly_move(0.0, -want.camera.distance * kDt, 0.0);
  EXPECT_TRUE(p.viewer.free_look_drag);
  // ... that goes on looking around after the key is released.
  p.pointer = ImVec2(414, 307);
  p.frame([](ImGuiIO& io) {
    io.KeysDown[keys::A] = false;
    io.MouseDown[0] = true;
  });
  want.nodal_pan(10, 5);
  expect_same(p.viewer.camera, want, "free-look drag");
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
  EXPECT_FALSE(p.viewer.free_look_drag);
}

TEST(ViewportBindings, WheelAndSmoothScrollAndGestures) {
  struct Case {
    const char* name;
    ScrollInput scroll;
    bool in_view;
    std::function<void(camera::ViewportCamera&)> expected;
  };
  auto dolly = [](double factor) {
    return [factor](camera::ViewportCamera& c) {
      const auto t = c.camera.target();
      c.camera.distance = std::max(c.camera.distance * factor, 0.1);
      for (int i = 0; i < 3; ++i) c.camera.position[i] = t[i] - c.camera.distance * c.camera.forward()[i];
    };
  };
  auto target_moves = [](double factor) {
    return [factor](camera::ViewportCamera& c) { c.camera.distance *= factor; };
  };
  Modifiers alt;
  alt.alt = true;
  Modifiers ctrl;
  ctrl.ctrl = true;
  Modifiers alt_ctrl = alt;
  alt_ctrl.ctrl = true;
  const std::vector<Case> cases = {
      {"notch", {ImVec2(0, 2), true, {}, false}, false, dolly(1.0 - 0.15)},
      {"notch flagged ignore still zooms", {ImVec2(0, 2), true, {}, true}, false, dolly(1.0 - 0.15)},
      {"alt notch moves the target", {ImVec2(0, 2), true, alt, false}, false, target_moves(1.0 + 0.15)},
      {"notch in view", {ImVec2(0, 2), true, {}, false}, true, [](auto& c) { c.fov_short_axis *= 1.0 - 0.15; }},
      {"smooth flagged ignore", {ImVec2(3, 40), false, {}, true}, false, [](auto&) {}},
      {"smooth orbits", {ImVec2(3, 40), false, {}, false}, false, [](auto& c) { c.orbit(-3, 40); }},
      {"smooth ctrl zooms", {ImVec2(3, 40), false, ctrl, false}, false, [](auto& c) { c.zoom(0.00375 * 40); }},
      {"smooth alt ctrl", {ImVec2(3, 40), false, alt_ctrl, false}, false, target_moves(1.0 + 0.000375 * 40)},
      {"smooth in view", {ImVec2(3, 40), false, {}, false}, true, [](auto& c) { c.nodal_pan(-3, 40); }},
  };
  for (const Case& k : cases) {
    BindingFixture f;
    if (k.in_view) f.panel.viewer.camera_view = some_view();
    camera::ViewportCamera want = f.panel.viewer.camera;
    k.expected(want);
    f.panel.inputs.scroll = k.scroll;
    f.panel.frame();
    expect_same(f.panel.viewer.camera, want, k.name);
  }

  // Over the display controls the wheel leaves the scene alone.
  BindingFixture f;
  f.panel.frame();
  ASSERT_TRUE(f.panel.viewer.hud_rect.has_value());
  const camera::ViewportCamera before = f.panel.viewer.camera;
  f.panel.pointer = ImVec2(f.panel.viewer.hud_rect->max.x - 20, f.panel.viewer.hud_rect->min.y + 20);
  f.panel.inputs.scroll = ScrollInput{ImVec2(0, 3), true, {}, false};
  f.panel.frame();
  expect_same(f.panel.viewer.camera, before, "wheel over the display controls");

  // Gestures: a magnify of 1.02 is x = 0.7; a pan orbits.
  BindingFixture g;
  camera::ViewportCamera want = g.panel.viewer.camera;
  dolly(1.0 - 0.07)(want);
  want.orbit(-5, 2);
  const std::vector<GestureEvent> gestures = {{GestureEvent::Magnify, 1.02, 0.0}, {GestureEvent::Pan, 5.0, 2.0}};
  g.panel.inputs.gestures = gestures;
  g.panel.frame();
  expect_same(g.panel.viewer.camera, want, "gestures");

  // A pan with Ctrl and Shift is a Ctrl pan (a dolly); with Alt and Shift a pan that leaves the view.
  BindingFixture c;
  c.panel.viewer.camera_view = some_view();
  want = c.panel.viewer.camera;
  want.fov_short_axis *= 1.0 - 0.013125 * 2.0;
  const std::vector<GestureEvent> pan = {{GestureEvent::Pan, 5.0, 2.0}};
  c.panel.inputs.gestures = pan;
  c.panel.frame([](ImGuiIO& io) { io.KeyCtrl = io.KeyShift = true; });
  expect_same(c.panel.viewer.camera, want, "ctrl shift pan gesture in view");
  EXPECT_TRUE(c.panel.viewer.camera_view.has_value());
  want.pan(5.0, 2.0, 800.0, 600.0);
  c.panel.frame([](ImGuiIO& io) {
    io.KeyCtrl = false;
    io.KeyAlt = io.KeyShift = true;
  });
  expect_same(c.panel.viewer.camera, want, "alt shift pan gesture");
  EXPECT_FALSE(c.panel.viewer.camera_view.has_value());
}

TEST(ViewportBindings, PinchLogsItsZoomDelta) {
  std::ostringstream out;
  const auto previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_pattern("[%n] %v");
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  BindingFixture f;
  camera::ViewportCamera want = f.panel.viewer.camera;
  f.panel.inputs.zoom_factor = 1.25f;
  f.panel.frame();
  spdlog::set_default_logger(previous);
  EXPECT_NE(out.str().find("[vyo_explorer::viewer_3d::input] Pinch zoom_delta: 1.2500"), std::string::npos)
      << out.str();
  EXPECT_NEAR(f.panel.viewer.camera.camera.distance, want.camera.distance * (1.0 - 0.025), 1e-12);
}

TEST(ViewportBindings, FlyKeysAndRoll) {
  const double dt = kDt;
  {
    BindingFixture f;
    camera::ViewportCamera want = f.panel.viewer.camera;
    const double s = want.camera.distance * dt;
    f.panel.frame([](ImGuiIO& io) { io.KeysDown[keys::W] = true; });
    want.fly_move(s, 0, 0);
    expect_same(f.panel.viewer.camera, want, "W");
    f.panel.frame([](ImGuiIO& io) {
      io.KeysDown[keys::W] = false;
      io.KeysDown[keys::D] = true;
      io.KeyShift = true;
    });
    want.fly_move(0, 3 * s, 0);
    expect_same(f.panel.viewer.camera, want, "Shift+D");
    f.panel.frame([](ImGuiIO& io) {
      io.KeysDown[keys::D] = false;
      io.KeyShift = false;
      io.KeysDown[keys::R] = true;
      io.KeysDown[keys::F] = true;
      io.KeysDown[keys::S] = true;
      io.KeysDown[keys::W] = true;
    });
    expect_same(f.panel.viewer.camera, want, "W+S, R+F");
    EXPECT_TRUE(f.panel.viewer.flying);
    // Ctrl held is a shortcut, not flying.
    f.panel.frame([](ImGuiIO& io) {
      io.KeysDown[keys::R] = io.KeysDown[keys::F] = io.KeysDown[keys::S] = false;
      io.KeyCtrl = true;
    });
    expect_same(f.panel.viewer.camera, want, "Ctrl+W");
    EXPECT_FALSE(f.panel.viewer.flying);
  }
  {
    // Q and E together roll nowhere but still turn Maintain Z-up off, with one row.
    BindingFixture f;
    f.panel.viewer.maintain_z_up = true;
    camera::ViewportCamera want = f.panel.viewer.camera;
    f.panel.frame([](ImGuiIO& io) { io.KeysDown[keys::Q] = io.KeysDown[keys::E] = true; });
    expect_same(f.panel.viewer.camera, want, "Q+E");
    EXPECT_FALSE(f.panel.viewer.maintain_z_up);
    f.panel.frame([](ImGuiIO& io) { io.KeysDown[keys::E] = false; });
    want.tilt(-dt * std::numbers::pi / 2.0);
    expect_same(f.panel.viewer.camera, want, "Q");
    const Rows rows = f.panel.rows();
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "display: Maintain Z-up off"), 1) << fmt::format("{}", rows.size());
  }
}

TEST(ViewportBindings, HomeLevelsResetsAndIsRefusedDuringACameraMove) {
  BindingFixture f;
  Panel& p = f.panel;
  p.frame();
  p.rows();
  p.viewer.camera.tilt(0.3);
  p.viewer.camera.orbit(40, 10);
  p.app.camera_lock = camera_lock::CameraLock{
      std::nullopt, p.app.node(p.node)->recon().image_table.cameras[0], {}, {}, p.node.value, 0, {}, 0.0};
  p.viewer.camera_view = some_view();
  const camera::ViewportCamera moved = p.viewer.camera;
  p.press(keys::Home);
  expect_same(p.viewer.camera, moved, "Home refused");
  p.press(keys::Home, [](ImGuiIO& io) { io.KeyShift = true; });
  expect_same(p.viewer.camera, moved, "Shift+Home refused");
  EXPECT_TRUE(p.viewer.camera_view.has_value());
  EXPECT_EQ(p.rows(), (Rows{"failed view: Home is refused while a camera is being moved; M or Enter commits, Esc cancels.",
                            "failed view: Home is refused while a camera is being moved; M or Enter commits, Esc cancels."}));

  p.app.camera_lock.reset();
  const auto forward = p.viewer.camera.camera.forward();
  p.press(keys::Home);
  EXPECT_FALSE(p.viewer.camera_view.has_value());
  EXPECT_EQ(p.viewer.camera.world_up, (Vec3{0, 0, 1}));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.viewer.camera.camera.forward()[i], forward[i], 1e-12);
  EXPECT_NEAR(p.viewer.camera.camera.right()[2], 0.0, 1e-12);  // level
  EXPECT_EQ(p.rows(), (Rows{"view: Levelled the horizon"}));

  p.viewer.camera.fov_short_axis = 1.0;
  p.viewer.camera.near = 3.0;
  // The reset takes the start-up camera and frames the node again on the next frame.
  p.hud = false;
  p.viewer.fitted = true;
  p.frame([](ImGuiIO& io) {
    io.KeyShift = true;
    io.KeysDown[keys::Home] = true;
  });
  expect_same(p.viewer.camera, camera::ViewportCamera{}, "Shift+Home");
  EXPECT_DOUBLE_EQ(p.viewer.camera.near, 0.1);
  EXPECT_FALSE(p.viewer.fitted);
  EXPECT_EQ(p.rows(), (Rows{"view: Reset the view"}));
}

TEST(ViewportBindings, ZFramesTheNodeOrLooksThroughItsSelectedImage) {
  BindingFixture f;
  Panel& p = f.panel;
  p.frame();
  p.rows();
  p.press(keys::Z);
  EXPECT_EQ(p.rows(), (Rows{"view: Framed four"}));
  EXPECT_FALSE(p.viewer.animation.idle());
  for (int i = 0; i < 20; ++i) p.frame();
  EXPECT_TRUE(p.viewer.animation.idle());
  EXPECT_FALSE(p.viewer.camera_view.has_value());

  // A selected image of another node frames this one.
  p.app.select_image(scene::ImageRef{scene::ReconId{p.node.value + 1000}, 0});
  p.rows();
  p.press(keys::Z);
  EXPECT_EQ(p.rows(), (Rows{"view: Framed four"}));

  p.app.select_image(scene::ImageRef{p.node, 2});
  p.rows();
  p.press(keys::Z);
  const Rows rows = p.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("view: Looking through")) << rows[0];
  for (int i = 0; i < 20; ++i) p.frame();
  ASSERT_TRUE(p.viewer.camera_view.has_value());
  EXPECT_EQ(p.viewer.camera_view->image, 2u);
}

TEST(ViewportBindings, FirstShowFramesOnlyANodeWithPoints) {
  vyo_explorer::widgets::HeadlessGui gui;
  Panel p;
  p.frame();
  EXPECT_TRUE(p.viewer.fitted);
  EXPECT_NE(p.viewer.camera.camera.position, camera::ViewportCamera{}.camera.position);

  auto empty = testing::four_cameras();
  empty.point_set = {};
  empty.rebuild_derived_fields();
  Panel q;
  q.node = q.app.append_node(scene::SceneNode::create("empty", std::nullopt, std::move(empty)));
  q.inputs.node = q.node;
  q.frame();
  EXPECT_FALSE(q.viewer.fitted);
  EXPECT_EQ(q.viewer.camera.camera.position, camera::ViewportCamera{}.camera.position);
}

TEST(ViewportBindings, ImageStepWrapsAndReconStepKeepsTheImageByName) {
  BindingFixture f;
  Panel& p = f.panel;
  state::AppState& app = p.app;
  const auto step = [&](int key) {
    p.frame([&](ImGuiIO& io) { io.KeysDown[key] = true; });
    p.viewer.handle_image_step(app);
    p.viewer.handle_recon_step(app);
    p.frame([&](ImGuiIO& io) { io.KeysDown[key] = false; });
  };
  app.select_image(std::nullopt);
  step(keys::Period);
  ASSERT_TRUE(app.selected_image.has_value());
  EXPECT_EQ(app.selected_image->index, 0u);
  step(keys::Comma);
  EXPECT_EQ(app.selected_image->index, 3u);  // the first wraps to the last
  step(keys::Period);
  EXPECT_EQ(app.selected_image->index, 0u);  // the last wraps to the first
  // Both keys at once do nothing.
  p.frame([&](ImGuiIO& io) { io.KeysDown[keys::Period] = io.KeysDown[keys::Comma] = true; });
  p.viewer.handle_image_step(app);
  EXPECT_EQ(app.selected_image->index, 0u);
  p.frame([&](ImGuiIO& io) { io.KeysDown[keys::Period] = io.KeysDown[keys::Comma] = false; });

  // A second node whose images come in another order.
  auto other = testing::four_cameras();
  std::swap(other.image_table.images[1], other.image_table.images[2]);
  const scene::ReconId a = p.node;
  const scene::ReconId b = app.append_node(scene::SceneNode::create("other", std::nullopt, std::move(other)));
  app.select_recon(a);
  app.select_image(scene::ImageRef{a, 1});
  app.selected_point = state::PointRef{a, 3};
  // Open bracket on the first node selects the last.
  step(keys::OpenBracket);
  EXPECT_EQ(app.selected_recon, b);
  ASSERT_TRUE(app.selected_image.has_value());
  EXPECT_EQ(app.selected_image->recon, b);
  EXPECT_EQ(app.selected_image->index, 2u);  // the same name
  EXPECT_FALSE(app.selected_point.has_value());
  step(keys::CloseBracket);
  EXPECT_EQ(app.selected_recon, a);
  EXPECT_EQ(app.selected_image->index, 1u);
}

TEST(ViewportPanel, PickRequestsInPhysicalPixels) {
  BindingFixture f;
  Panel& p = f.panel;
  p.body = ScreenRect{{100.0f, 50.0f}, {700.0f, 550.0f}};
  ImGui::GetIO().DisplayFramebufferScale = ImVec2(2.0f, 2.0f);
  p.pointer = ImVec2(300.0f, 151.0f);
  p.frame();
  p.frame();
  ASSERT_TRUE(p.viewer.hover_request.has_value());
  EXPECT_EQ(*p.viewer.hover_request, (PanelPixel{400, 202}));  // (300 − 100)·2, (151 − 50)·2
  EXPECT_EQ(p.viewer.viewport_px, (std::array<std::uint32_t, 2>{1200, 1000}));
  p.click(ImVec2(100.0f, 300.0f));
  ASSERT_TRUE(p.viewer.click_request.has_value());
  EXPECT_EQ(*p.viewer.click_request, (PanelPixel{0, 500}));
  EXPECT_FLOAT_EQ(p.viewer.click_pixels_per_point, 2.0f);
  EXPECT_EQ(p.viewer.click_rect.min.x, 100.0f);
  EXPECT_FALSE(p.viewer.click_double);
  // A second click soon after is a double click; Alt held at a click is kept with it.
  p.click(ImVec2(100.0f, 300.0f));
  EXPECT_TRUE(p.viewer.click_double);
  EXPECT_FALSE(p.viewer.click_alt);
  for (int i = 0; i < 30; ++i) p.frame();
  p.frame([](ImGuiIO& io) { io.KeyAlt = true; });
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = true; });
  p.frame([](ImGuiIO& io) { io.MouseDown[0] = false; });
  EXPECT_TRUE(p.viewer.click_alt);
  EXPECT_FALSE(p.viewer.click_double);
  // A press that drags is no click.
  p.frame([](ImGuiIO& io) { io.KeyAlt = false; });
  p.viewer.click_request.reset();
  p.drag(ImVec2(30, 0));
  EXPECT_FALSE(p.viewer.click_request.has_value());
  // Outside the panel there is no hover request.
  p.pointer = ImVec2(20.0f, 20.0f);
  p.frame();
  EXPECT_FALSE(p.viewer.hover_request.has_value());
}

TEST(ViewportPanel, AltDoubleTapPinsTheTarget) {
  BindingFixture f;
  Panel& p = f.panel;
  auto tap = [&] {
    p.frame([](ImGuiIO& io) { io.KeyAlt = true; });
    p.frame([](ImGuiIO& io) { io.KeyAlt = false; });
  };
  tap();
  EXPECT_FALSE(p.viewer.target_pinned);
  tap();
  EXPECT_TRUE(p.viewer.target_pinned);
  EXPECT_DOUBLE_EQ(p.viewer.last_alt_press, -1.0);
  for (int i = 0; i < 15; ++i) p.frame();
  EXPECT_TRUE(p.viewer.target_visible);
  EXPECT_FLOAT_EQ(p.viewer.target_opacity, 1.0f);
}

// The taps are timed when the window says they were made, not when the frames that took them ran: quick
// taps around a slow frame pin, slow taps between quick frames do not.
TEST(ViewportPanel, AltTapsCountFromWhenTheyWereMade) {
  struct Case {
    const char* what;
    float frame_s;   // each frame's time step
    double apart_s;  // between the two presses, as the window reported them
    bool pinned;
  };
  for (const Case c : {Case{"quick taps around slow frames", 0.5f, 0.1, true},
                       Case{"slow taps between quick frames", 1.0f / 60.0f, 0.5, false}}) {
    SCOPED_TRACE(c.what);
    BindingFixture f;
    Panel& p = f.panel;
    const auto step = [&](bool alt, std::optional<double> pressed) {
      p.inputs.alt_pressed_at = pressed;
      p.frame([&](ImGuiIO& io) {
        io.DeltaTime = c.frame_s;
        io.KeyAlt = alt;
      });
    };
    p.frame();
    const double first = ImGui::GetTime() + c.frame_s;
    step(true, first);
    step(false, std::nullopt);
    step(true, first + c.apart_s);
    step(false, std::nullopt);
    EXPECT_EQ(p.viewer.target_pinned, c.pinned);
  }
}

TEST(ViewportPanel, OverlayLinesAreListedWithTheirTexts) {
  BindingFixture f;
  Panel& p = f.panel;
  p.inputs.status_line = "Framed four";
  p.inputs.hover_target = HoverTarget{HoverTarget::Point, p.node.value, 7};
  p.inputs.hover_depth = 2.5f;
  p.frame();
  p.frame();
  const auto* stats = p.find("25 points | 4 images | 60 fps");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->rect.x, 10.0f);
  EXPECT_EQ(stats->rect.y, 10.0f);
  const auto* status = p.find("Framed four");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rect.y, 28.0f);
  const auto* pos = p.find("Pos: [0.0, -5.0, 2.0]");
  ASSERT_NE(pos, nullptr);
  EXPECT_NEAR(pos->rect.x + pos->rect.width / 2, 400.0f, 0.5f);
  const auto* hover = p.find("Point3D #7 | depth: 2.5000");
  ASSERT_NE(hover, nullptr);
  EXPECT_NEAR(hover->rect.y + hover->rect.height, 570.0f, 0.01f);
  const auto* help =
      p.find("Drag: orbit | Shift: pan | Scroll: zoom | Alt+drag: free-look | WASD: fly | Alt: target");
  ASSERT_NE(help, nullptr);
  EXPECT_NEAR(help->rect.x + help->rect.width, 790.0f, 0.01f);
  EXPECT_NEAR(help->rect.y + help->rect.height, 590.0f, 0.01f);
  // Settings switch lines off; a hover with no depth says nothing.
  p.app.show_controls_help = false;
  p.app.show_frame_rate = false;
  p.inputs.hover_target = HoverTarget{};
  p.inputs.hover_depth = 0.0f;
  p.frame();
  EXPECT_NE(p.find("25 points | 4 images"), nullptr);
  EXPECT_EQ(p.find("Drag: orbit | Shift: pan | Scroll: zoom | Alt+drag: free-look | WASD: fly | Alt: target"), nullptr);
  for (const auto& r : p.registry.records()) EXPECT_FALSE(r.name.ends_with("##viewport_hover")) << r.name;
}

// In a narrow viewport the lines drop whole words rather than run into one another, under the gear or past
// its edges; the counts come before the eye's position, which gives way exactly where, centred, it would
// leave the counts less than their first item. Where the gear leaves the counts less than that beside it,
// they go below it, whole words in the viewport's width.
TEST(ViewportPanel, NarrowOverlayLinesNeitherOverlapNorLeaveTheBody) {
  const std::string counts = "25 points | 4 images | 60 fps";
  for (const float width : {800.0f, 400.0f, 300.0f, 200.0f, 160.0f, 120.0f}) {
    SCOPED_TRACE(width);
    BindingFixture f;
    Panel& p = f.panel;
    p.body = ScreenRect{{0.0f, 0.0f}, {width, 600.0f}};
    p.inputs.status_line = "Framed the four cameras of the reconstruction";
    p.frame();
    p.frame();
    ASSERT_TRUE(p.viewer.hud_rect.has_value());
    const ScreenRect gear = *p.viewer.hud_rect;
    std::vector<const vyo_explorer::widgets::Record*> lines;
    const vyo_explorer::widgets::Record* pos = nullptr;
    const vyo_explorer::widgets::Record* stats = nullptr;
    for (const auto& r : p.registry.records()) {
      if (!r.name.contains("##viewport_") || r.name.contains("##viewport_hud")) continue;
      lines.push_back(&r);
      if (r.name.ends_with("##viewport_position")) pos = &r;
      if (r.name.ends_with("##viewport_stats")) stats = &r;
    }
    ASSERT_NE(stats, nullptr);
    EXPECT_TRUE(stats->label.starts_with("25 points")) << stats->label;
    const auto meet = [](const vyo_explorer::widgets::Rect& a, float x0, float y0, float x1, float y1) {
      return a.x < x1 && x0 < a.x + a.width && a.y < y1 && y0 < a.y + a.height;
    };
    for (const auto* r : lines) {
      EXPECT_GE(r->rect.x, 0.0f) << r->name;
      EXPECT_LE(r->rect.x + r->rect.width, width) << r->name;
      EXPECT_FALSE(meet(r->rect, gear.min.x, gear.min.y, gear.max.x, gear.max.y)) << r->name << " under the gear";
      for (const auto* o : lines) {
        if (o != r) {
          EXPECT_FALSE(meet(r->rect, o->rect.x, o->rect.y, o->rect.x + o->rect.width, o->rect.y + o->rect.height))
              << r->name << " over " << o->name;
        }
      }
    }
    // What the counts keep in the room left of the centred position, in the overlay's font.
    const std::string position = overlay::position_text(p.viewer.camera.camera.position);
    const auto measure = [](std::string_view t) {
      return ImGui::GetFont()->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x;
    };
    const float beside_gear = gear.min.x - 8.0f - 10.0f;
    const float beside = std::min(width / 2 - measure(position) / 2 - 12.0f - 10.0f, beside_gear);
    const std::string kept = vyo_explorer::elide::words(counts, measure, beside);
    const bool room = kept.starts_with("25 points") && width / 2 + measure(position) / 2 + 8.0f <= gear.min.x;
    ASSERT_EQ(pos != nullptr, room) << "the counts keep " << kept;
    if (pos) {
      EXPECT_EQ(pos->label, position);
      EXPECT_EQ(stats->label, kept);
      EXPECT_LT(stats->rect.x + stats->rect.width, pos->rect.x);
    } else if (vyo_explorer::elide::words(counts, measure, std::min(width - 20.0f, beside_gear)).starts_with("25 points")) {
      EXPECT_EQ(stats->label, vyo_explorer::elide::words(counts, measure, std::min(width - 20.0f, beside_gear)));
      EXPECT_EQ(stats->rect.y, 10.0f);
    } else {
      EXPECT_EQ(stats->label, vyo_explorer::elide::words(counts, measure, width - 20.0f));
      EXPECT_GT(stats->rect.y, gear.max.y);
    }
  }
}

TEST(ViewportPanel, TargetFlashPulsesForAThirdOfASecond) {
  BindingFixture f;
  Panel& p = f.panel;
  p.frame();
  p.viewer.target_flash = ImGui::GetTime();
  p.frame();
  const double e = static_cast<double>(1.0f / 60.0f), q = (1.0 - e / 0.3) * (1.0 - e / 0.3);
  EXPECT_TRUE(p.viewer.target_visible);
  EXPECT_NEAR(p.viewer.target_pulse[0], 1.0 + 0.5 * q, 1e-4);
  EXPECT_NEAR(p.viewer.target_pulse[1], 1.0 + q, 1e-4);
  EXPECT_GT(p.viewer.target_spin, 0.0);
  for (int i = 0; i < 20; ++i) p.frame();
  EXPECT_FALSE(p.viewer.target_flash.has_value());
  EXPECT_EQ(p.viewer.target_pulse, (std::array<float, 2>{1.0f, 1.0f}));
  p.frame();
  EXPECT_FALSE(p.viewer.target_visible);
}

TEST(ViewportOverlay, StatisticsLine) {
  std::vector<scene::SceneNode> nodes;
  nodes.push_back(scene::SceneNode::create("a", std::nullopt, testing::four_cameras()));
  EXPECT_EQ(overlay::scene_stats_text(nodes, std::nullopt, true, 59.6), "25 points | 4 images | 60 fps");
  EXPECT_EQ(overlay::scene_stats_text(nodes, std::nullopt, false, 59.6), "25 points | 4 images");
  nodes.push_back(scene::SceneNode::create("b", std::nullopt, testing::four_cameras(true)));
  EXPECT_EQ(overlay::scene_stats_text(nodes, std::nullopt, false, 0), "2 reconstructions | 51 points | 8 images");
  EXPECT_EQ(overlay::scene_stats_text(nodes, nodes[1].id, true, 30.4), "26 points | 4 images | 30 fps");

  auto far = testing::four_cameras();
  far.point_set.points[0].position_xyzw = {0.0, 0.0, 1.0, 0.0};
  far.rebuild_derived_fields();
  std::vector<scene::SceneNode> one;
  one.push_back(scene::SceneNode::create("far", std::nullopt, std::move(far)));
  EXPECT_EQ(overlay::scene_stats_text(one, std::nullopt, false, 0), "25 points (1 at infinity) | 4 images");
}

TEST(ViewportOverlay, HoverLine) {
  std::vector<scene::SceneNode> nodes;
  nodes.push_back(scene::SceneNode::create("a", std::nullopt, testing::four_cameras()));
  const std::uint32_t a = nodes[0].id.value;
  using overlay::hover_overlay_text;
  EXPECT_EQ(hover_overlay_text(nodes, {HoverTarget::Nothing, 0, 0}, true, 2.5), "depth: 2.5000");
  EXPECT_EQ(hover_overlay_text(nodes, {HoverTarget::Nothing, 0, 0}, false, 2.5), "");
  EXPECT_EQ(hover_overlay_text(nodes, {HoverTarget::CameraImage, a, 1}, false, 0), "Camera: shots/day1\\cam_b.jpg");
  EXPECT_EQ(hover_overlay_text(nodes, {HoverTarget::CameraImage, a, 9}, false, 0), "Camera: ?");
  EXPECT_EQ(hover_overlay_text(nodes, {HoverTarget::Point, a, 7}, true, 1.23456), "Point3D #7 | depth: 1.2346");
  EXPECT_EQ(hover_overlay_text(nodes, {HoverTarget::Point, a, 7}, false, 0), "Point3D #7");
  nodes.push_back(scene::SceneNode::create("b", std::nullopt, testing::four_cameras()));
  EXPECT_EQ(hover_overlay_text(nodes, {HoverTarget::CameraImage, a, 2}, false, 0),
            "Camera: a / shots/day1/cam_c.jpg");
  EXPECT_EQ(hover_overlay_text(nodes, {HoverTarget::Point, a, 7}, false, 0), "Point3D a #7");
  EXPECT_EQ(overlay::position_text({1.26, -5.0, 0.04}), "Pos: [1.3, -5.0, 0.0]");
}

}  // namespace
}  // namespace vyo_explorer::viewer_3d
