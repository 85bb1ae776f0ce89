// Dragging the focused bench track's handles and the viewport's context menus, frame by frame through
// Dear ImGui's input state.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/viewer_3d/panel_test_support.hpp"

namespace vyo_explorer::viewer_3d {
namespace {

namespace pe = vyo_explorer::bench::patch_edit;
using test_support::Panel;
using window::Cursor;

// Slot used twice: BenchPanel's constructor maps ImGuiKey_Escape to it and frame() sets KeysDown
// at it. Both must agree, since the viewer finds the key through GetKeyIndex.
constexpr int ESCAPE = 256;

// The panel looking down −Z from (0, 0, 5) at a unit patch facing it, centred one unit to the right of
// the view axis so that the arrow's tip does not cover the centre; an 800 × 600 body.
struct BenchPanel {
  // Declared first so that it is built before the panel and destroyed after it.
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(1000, 700)};
  Panel panel;
  BenchContext ctx;

  // A `w` of 0 puts the patch at infinity: its centre is then the bearing (0, 0, -1), straight
  // ahead of the camera, rather than a place.
  explicit BenchPanel(double w = 1.0) {
    panel.viewer.fitted = true;
    panel.viewer.maintain_z_up = false;
    panel.hud = false;
    look_from({0, 0, 5});
    ImGui::GetIO().KeyMap[ImGuiKey_Escape] = ESCAPE;
    orvane_core::bench::OrientedPatch p;
    p.half_extent = {1.0, 1.0};
    p.w = w;
    p.center = w == 0.0 ? bench_track::Vec3{0, 0, -1} : bench_track::Vec3{1, 0, 0};
    orvane_core::bench::TrackStage stage;
    stage.frame = p;
    orvane_core::bench::EditableTrack track;
    track.stage = stage;
    const auto& version = panel.app.node(panel.node)->history.current_version();
    // `version` is a plain pointer into the panel's own history, so it holds only while that
    // version stays there.
    ctx = BenchContext{std::nullopt, std::make_shared<const orvane_core::bench::EditableTrack>(track),
                       &*version.edited, version.transform, panel.node, false};
    // The panel keeps the address of `ctx`. Tests change `ctx` in place and the next frame reads
    // it, but a copied or moved BenchPanel would still point at the old one.
    panel.inputs.bench = &ctx;
    panel.pointer = ImVec2(400, 300);
    frame();  // the first figure; handles are read from the last frame's
  }

  // Aims at the origin with +Y up, so the eye must not lie on the Y axis. Run a frame afterwards:
  // the handles come from the figure built in the frame before.
  void look_from(const bench_track::Vec3& eye) {
    panel.viewer.camera.camera = orvane_core::camera::Camera::look_at(eye, {0, 0, 0}, {0, 1, 0});
  }
  // Dear ImGui derives clicks from changes between frames: the first `frame(true)` after a
  // `frame(false)` is the press, further ones hold the button, and the next `frame(false)`
  // releases it. Escape works the same way, with key repeat ignored by the viewer.
  void frame(bool down = false, bool shift = false, bool escape = false) {
    panel.frame([&](ImGuiIO& io) {
      io.MouseDown[0] = down;
      io.KeyShift = shift;
      io.KeysDown[ESCAPE] = escape;
    });
  }
  // Takes three frames: the pointer arrives with the button up, then the press, then the release.
  // The menu is ready to inspect when this returns.
  void secondary_click(ImVec2 at) {
    panel.pointer = at;
    panel.frame();
    panel.frame([](ImGuiIO& io) { io.MouseDown[1] = true; });
    panel.frame([](ImGuiIO& io) { io.MouseDown[1] = false; });
  }
  // Keeps the order of the entries, so comparing the result checks the order as well as the words.
  std::vector<std::string> entry_labels() const {
    std::vector<std::string> out;
    for (const MenuEntry& e : panel.viewer.menu_entries) out.push_back(e.label);
    return out;
  }
  // Returned by value, so a test can keep the position from before a gesture and compare it later.
  bench_track::Vec3 camera_eye() const { return panel.viewer.camera.camera.position; }
  // The figure's centre on screen, as the last frame drew it.
  ImVec2 centre_on_screen() const {
    const auto& c = panel.viewer.bench_figure->centre;
    // The fourth component goes along as the homogeneous weight, which lets a patch at infinity
    // project as a direction.
    const auto at = panel.viewer.camera.project_homogeneous({c[0], c[1], c[2]}, c[3], ScreenRect{{0, 0}, {800, 600}});
    EXPECT_TRUE(at);
    return at.value_or(ImVec2(0, 0));
  }
};

// 50 points right of the centre at distance 5 with a 45° vertical field of view.
const double FIFTY_POINTS = 5.0 * (800.0 / 600.0) * (50.0 / 400.0) * std::tan(std::numbers::pi / 8.0);

// Follows one drag through hover, press, move and release. With an 800 × 600 body, 50 points are
// 50/400 = 0.125 of the half width, which at distance 5 makes about 0.345 units in the patch's
// plane.
TEST(BenchDrag, ACentreDragPreviewsThePatchAndHandsOneTranslateOnRelease) {
  BenchPanel b;
  b.panel.pointer = b.centre_on_screen();
  b.frame();
  EXPECT_EQ(b.panel.viewer.cursor, Cursor::Move) << "hovering the centre";
  const auto eye = b.camera_eye();
  // The press starts the drag and already shows the grabbing cursor, before any movement.
  b.frame(true);
  ASSERT_TRUE(b.panel.viewer.bench_drag);
  EXPECT_EQ(b.panel.viewer.cursor, Cursor::Grabbing);
  b.panel.pointer.x += 50;
  b.frame(true);
  ASSERT_TRUE(b.panel.viewer.bench_figure);
  EXPECT_NEAR(b.panel.viewer.bench_figure->centre[0], 1.0 + FIFTY_POINTS, 1e-5) << "the figure follows the pointer";
  // While the button is held only the preview changes; the outcome is written on release.
  EXPECT_FALSE(b.panel.viewer.bench_outcome);
  b.frame(false);
  ASSERT_TRUE(b.panel.viewer.bench_outcome);
  const auto* edit = std::get_if<::vyo_explorer::bench::PatchEdit>(&*b.panel.viewer.bench_outcome);
  ASSERT_TRUE(edit && std::holds_alternative<pe::Translate>(*edit));
  const auto by = std::get<pe::Translate>(*edit).by;
  EXPECT_NEAR(by[0], FIFTY_POINTS, 1e-9);
  EXPECT_NEAR(by[1], 0.0, 1e-9);
  // The patch lies in the plane z = 0 and a centre drag stays in that plane, so nothing moves
  // along z.
  EXPECT_EQ(by[2], 0.0);
  EXPECT_FALSE(b.panel.viewer.bench_drag);
  EXPECT_EQ(b.camera_eye(), eye) << "the camera stayed while the handle was dragged";
  EXPECT_FALSE(b.panel.viewer.click_request) << "a drag is no pick";
}

// Each case stops the drag at a different test: shift fails the no-modifier condition, view-only
// returns before any handle is looked at, and edge-on makes the centre unavailable. From (5, 0,
// 0.2) the sight line to (1, 0, 0) has a sine of 0.2 / 4.005, about 0.05, to the patch plane,
// under the 0.087 limit.
TEST(BenchDrag, ModifiersViewOnlyAndEdgeOnViewsLeaveThePointerToTheCamera) {
  struct Case {
    const char* name;
    bool shift, view_only;
    bench_track::Vec3 eye;
  };
  for (const Case c : {Case{"shift", true, false, {0, 0, 5}}, Case{"view-only", false, true, {0, 0, 5}},
                       Case{"edge-on", false, false, {5, 0, 0.2}}}) {
    BenchPanel b;
    b.ctx.view_only = c.view_only;
    b.look_from(c.eye);
    // Rebuilds the figure for the new eye before the pointer is placed on it.
    b.frame();
    b.panel.pointer = b.centre_on_screen();
    b.frame();
    const auto eye = b.camera_eye();
    b.frame(true, c.shift);
    EXPECT_FALSE(b.panel.viewer.bench_drag) << c.name;
    b.panel.pointer = ImVec2(b.panel.pointer.x + 40, b.panel.pointer.y + 10);
    b.frame(true, c.shift);
    b.frame(false, c.shift);
    EXPECT_FALSE(b.panel.viewer.bench_outcome) << c.name;
    EXPECT_NE(b.camera_eye(), eye) << c.name << ": the camera moved instead";
    EXPECT_TRUE(b.panel.viewer.bench_figure) << c.name << ": the figure is still drawn";
  }
}

// Escape marks the drag as cancelled but does not end it: the drag lives on until the button is
// released, so the held pointer is not handed to the camera halfway.
TEST(BenchDrag, EscapeCancelsThePreviewAndTheOutcome) {
  BenchPanel b;
  b.panel.pointer = b.centre_on_screen();
  b.frame();
  b.frame(true);
  b.panel.pointer.x += 50;
  b.frame(true);
  // Makes sure there was a preview to cancel; the centre should be near 1.345 here.
  ASSERT_GT(b.panel.viewer.bench_figure->centre[0], 1.1f);
  b.frame(true, false, true);
  EXPECT_NEAR(b.panel.viewer.bench_figure->centre[0], 1.0, 1e-6) << "the preview is gone";
  EXPECT_EQ(b.panel.viewer.cursor, Cursor::Move) << "a cancelled move no longer grabs";
  // Escape is up again, yet the drag stays cancelled, because the flag is set and never cleared
  // during a drag.
  b.frame(true);
  b.frame(false);
  EXPECT_FALSE(b.panel.viewer.bench_outcome);
  EXPECT_FALSE(b.panel.viewer.bench_drag);
}

// With no context the viewer drops both the drag and the figure at once, even though the button is
// still down.
TEST(BenchDrag, TheContextGoingAwayEndsADragWithoutOutcome) {
  BenchPanel b;
  b.panel.pointer = b.centre_on_screen();
  b.frame();
  b.frame(true);
  ASSERT_TRUE(b.panel.viewer.bench_drag);
  b.panel.inputs.bench = nullptr;
  b.panel.pointer = ImVec2(450, 300);
  b.frame(true);
  EXPECT_FALSE(b.panel.viewer.bench_drag);
  EXPECT_FALSE(b.panel.viewer.bench_figure);
  // The context returns before the release, to show that the old drag is not picked up again.
  b.panel.inputs.bench = &b.ctx;
  b.frame(false);
  EXPECT_FALSE(b.panel.viewer.bench_outcome);
}

// Availability is tested again in every frame of a drag, against the current view. The new eye
// sees the plane at a sine of 0.3 / 5.009, about 0.06, so the centre hit is dropped. The button is
// held rather than newly pressed, so no second drag starts.
TEST(BenchDrag, TurningEdgeOnEndsAnInPlaneDrag) {
  BenchPanel b;
  b.panel.pointer = b.centre_on_screen();
  b.frame();
  b.frame(true);
  ASSERT_TRUE(b.panel.viewer.bench_drag);
  // Within 5° of the patch's plane the centre can no longer be held.
  b.panel.viewer.camera.camera = orvane_core::camera::Camera::look_at({6.0, 0.0, 0.3}, {1.0, 0.0, 0.0}, {0, 0, 1});
  b.panel.pointer.x += 30;
  b.frame(true);
  EXPECT_FALSE(b.panel.viewer.bench_drag);
  b.frame(false);
  EXPECT_FALSE(b.panel.viewer.bench_outcome);
}

// A mark press starts a drag like other handles; only a release without pointer movement turns it
// into a click.
TEST(BenchDrag, APressAndReleaseOnAMarkClicksItUnlessEscaped) {
  BenchPanel b;
  // A patch in front of the four cameras, facing them, sighted by each at a different offset.
  orvane_core::bench::OrientedPatch p;
  p.center = {0.5, 0.5, -5.0};
  p.half_extent = {1.0, 1.0};
  orvane_core::bench::EditableTrack track;
  orvane_core::bench::TrackStage stage;
  stage.frame = p;
  track.stage = stage;
  // Four different offsets within the patch plane, so that the marks stay apart on screen: 0.3
  // units at distance 5 is about 43 points.
  const std::array<bench_track::Vec3, 4> offsets{{{0.3, 0, 0}, {0, 0.3, 0}, {-0.3, 0, 0}, {0, -0.3, 0}}};
  const auto& images = b.panel.app.node(b.panel.node)->recon().image_table;
  for (std::uint32_t j = 0; j < 4; ++j) {
    const auto view = ::vyo_explorer::bench::geometry::view_of(images, j);
    ASSERT_TRUE(view);
    const bench_track::Vec3 x{p.center[0] + offsets[j][0], p.center[1] + offsets[j][1], p.center[2]};
    // Projects the offset point through the sighting's own camera, so the ray back through that
    // keypoint meets the patch at the chosen offset.
    const auto px = view->camera.project_homogeneous(view->pose, x, 1.0);
    ASSERT_TRUE(px);
    orvane_core::bench::Observation o;
    o.image = j;
    orvane_core::bench::TrackMeasurement m;
    m.keypoint = std::array<float, 2>{float((*px)[0]), float((*px)[1])};
    o.track = m;
    track.observations.push_back(o);
  }
  b.ctx.track = std::make_shared<const orvane_core::bench::EditableTrack>(track);
  b.panel.viewer.camera.camera = orvane_core::camera::Camera::look_at({0.5, 0.5, 0.0}, {0.5, 0.5, -5.0}, {0, 1, 0});
  b.frame();
  ASSERT_EQ(b.panel.viewer.bench_figure->marks.size(), 4u);
  // Repeats the viewer's own projection, over the same body rectangle, to learn where the marks
  // are on screen.
  const auto handles = bench_track::Handles::project(*b.panel.viewer.bench_figure, b.panel.viewer.camera,
                                                     ScreenRect{{0, 0}, {800, 600}},
                                                     ::vyo_explorer::bench::geometry::tilt_offer::Unavailable{});
  ASSERT_EQ(handles.marks.size(), 4u);
  b.panel.pointer = handles.marks[2].second;
  b.frame();
  EXPECT_EQ(b.panel.viewer.cursor, Cursor::PointingHand);
  b.frame(true);
  b.frame(false);
  ASSERT_TRUE(b.panel.viewer.bench_outcome);
  const auto* click = std::get_if<MarkClick>(&*b.panel.viewer.bench_outcome);
  ASSERT_NE(click, nullptr);
  EXPECT_EQ(click->observation, 2u);
  b.panel.viewer.bench_outcome.reset();
  // Same press on the same mark, but the cancelled flag now blocks the click on release.
  b.frame(true);
  b.frame(true, false, true);
  b.frame(false);
  EXPECT_FALSE(b.panel.viewer.bench_outcome) << "Escape between press and release";
}

// From (0, 0, 5) the unit square covers about x 400 to 690 and y 155 to 445 on screen. So (420,
// 330) is on the figure and (700, 550) is off it, while the hover target names the same point for
// both.
TEST(BenchPopups, ASecondaryClickOnTheFigureOpensThePatchMenuEvenOverAPoint) {
  BenchPanel b;
  b.panel.inputs.hover_target = HoverTarget{HoverTarget::Point, b.panel.node.value, 3};
  b.secondary_click(ImVec2(420, 330));  // inside the square, on no handle
  ASSERT_TRUE(std::holds_alternative<PatchTarget>(b.panel.viewer.popup_target));
  EXPECT_FALSE(b.panel.viewer.point_gesture);
  const std::vector<std::string> patch_menu{"Set to Origin", "Align Normal to Z", "Translate to Origin",
                                            "Translate to XY Plane"};
  EXPECT_EQ(b.entry_labels(), patch_menu);
  const auto* entry = b.panel.find("Translate to Origin");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->enabled);
  EXPECT_EQ(entry->hover, "Move the scene so this patch's centre is at the origin.");
  b.panel.click(b.panel.centre_of(*entry));
  EXPECT_EQ(b.panel.viewer.patch_reframe, 2) << "translate_to_origin";
  EXPECT_EQ(b.panel.viewer.patch_reframe_node, b.panel.node);

  // Off the figure, over a point: the point is selected and its menu opens.
  b.panel.viewer.patch_reframe = 255;
  b.secondary_click(ImVec2(700, 550));
  ASSERT_TRUE(std::holds_alternative<PointTarget>(b.panel.viewer.popup_target));
  ASSERT_TRUE(b.panel.viewer.point_gesture);
  EXPECT_EQ(b.panel.viewer.point_gesture->kind, 0u);
  EXPECT_EQ(b.panel.viewer.point_gesture->point, 3u);
  EXPECT_EQ(b.entry_labels(), (std::vector<std::string>{"Edit on Bench", "Retriangulate Point"}));
  // Cleared so that the next check sees the gesture from the menu entry, not the one left by the
  // secondary click.
  b.panel.viewer.point_gesture.reset();
  b.panel.click(b.panel.centre_of(*b.panel.find("Edit on Bench")));
  ASSERT_TRUE(b.panel.viewer.point_gesture);
  EXPECT_EQ(b.panel.viewer.point_gesture->kind, 1u);

  // Empty sky: no target, no menu.
  b.panel.inputs.hover_target = HoverTarget{};
  b.secondary_click(ImVec2(700, 550));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(b.panel.viewer.popup_target));
  EXPECT_TRUE(b.panel.viewer.menu_entries.empty());
  EXPECT_EQ(b.panel.find("Edit on Bench"), nullptr);
}

// The middle case has both reasons at once and expects the busy sentence, so being busy takes
// precedence over the patch being at infinity.
TEST(BenchPopups, RefusalsDisableEveryEntryWithTheirSentence) {
  const std::string busy = "four is busy: Bundle Adjust is still running.";
  const std::string far =
      "This track is at infinity: its patch is a bearing with no place, so it has no centre to move.";
  struct Case {
    double w;
    bool is_busy;
    std::string want;
  };
  for (const Case& c : {Case{0.0, false, far}, Case{0.0, true, busy}, Case{1.0, true, busy}}) {
    BenchPanel b(c.w);
    if (c.is_busy) b.panel.inputs.busy = busy;
    b.frame();
    // With `w` 0 the bearing points along the view axis, so this lands in the middle of the body.
    b.secondary_click(b.centre_on_screen());
    ASSERT_TRUE(std::holds_alternative<PatchTarget>(b.panel.viewer.popup_target)) << c.w;
    ASSERT_EQ(b.panel.viewer.menu_entries.size(), 4u);
    const auto* entry = b.panel.find("Set to Origin");
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->enabled);
    EXPECT_EQ(entry->hover, c.want);
    b.panel.click(b.panel.centre_of(*entry));
    EXPECT_EQ(b.panel.viewer.patch_reframe, 255) << "a disabled entry asks for nothing";
  }
  // The point menu takes the busy sentence too.
  BenchPanel b;
  b.panel.inputs.busy = busy;
  b.panel.inputs.hover_target = HoverTarget{HoverTarget::Point, b.panel.node.value, 1};
  b.secondary_click(ImVec2(700, 550));
  const auto* entry = b.panel.find("Retriangulate Point");
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->enabled);
  EXPECT_EQ(entry->hover, busy);
}

// The open menu depends on the patch still being there: one frame without a frame on the track,
// and with no click, closes it.
TEST(BenchPopups, ThePatchTargetDropsWhenTheTrackLosesItsFrame) {
  BenchPanel b;
  b.secondary_click(ImVec2(420, 330));
  ASSERT_TRUE(std::holds_alternative<PatchTarget>(b.panel.viewer.popup_target));
  // The shared track is const, so the change is made on a copy and a new pointer is swapped in.
  orvane_core::bench::EditableTrack frameless = *b.ctx.track;
  std::get<orvane_core::bench::TrackStage>(frameless.stage).frame.reset();
  b.ctx.track = std::make_shared<const orvane_core::bench::EditableTrack>(frameless);
  b.frame();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(b.panel.viewer.popup_target));
  EXPECT_EQ(b.panel.find("Set to Origin"), nullptr);
}

}  // namespace
}  // namespace vyo_explorer::viewer_3d
