// The focused bench track's handles in the viewer's real window under a private X server: drags with
// synthetic pointer input, the cursor the window shows, Escape, Shift, a view-only node and the patch
// menu of a secondary click.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"
#include "vyo_explorer/window/test_display.hpp"

#include <GLFW/glfw3.h>
#include "vyo_explorer/window/xlib.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"


namespace vyo_explorer {
namespace {

namespace cb = orvane_core::bench;
using viewer_3d::bench_track::Handles;

using app_window_test::shot_dir;

class BenchHandlesWindow : public app_window_test::WindowTest {
 protected:
  // The demo sphere with "A" focused on its bench: a patch of half extent 0.4 in front of the sphere,
  // facing the eye the test then takes at (1.2, −6, 2.2).
  void open_with_bench(bool view_only = false) {
    auto recon = orvane_core::reconstruction::demo(1000);
    // The demo keeps its patches in .sift files, which makes its bench view-only; with the patches
    // embedded the bench can be edited.
    if (!view_only) {
      const std::size_t m = recon.point_set.observations.size(), images = recon.image_table.images.size();
      recon.point_set.observation_source = orvane_core::reconstruction::EmbeddedPatches{
          std::vector<orvane_core::reconstruction::DigestBytes>(images),
          orvane_zuvo_format::NdArray<float>::zeros({m, 2})};
    }
    id_ = state_->append_node(scene::SceneNode::demo(std::move(recon)));
    cb::OrientedPatch p;
    p.center = {0.0, -1.5, 1.0};
    p.u_axis = {1.0, 0.0, 0.0};
    p.v_axis = {0.0, 0.0, 1.0};
    p.half_extent = {0.4, 0.4};
    cb::TrackStage stage;
    stage.position = p.center;
    stage.frame = p;
    cb::EditableTrack track;
    track.stage = stage;
    const auto [bench, label] = cb::Bench{}.put("A", track);
    node().history.replace_current_bench(std::make_shared<const cb::Bench>(bench));
    state_->set_focused_item(state::FocusedItem{id_, *bench.id(label)});
    state_->selected_recon = id_;
    start_app(6);
    app_->viewport.maintain_z_up = false;
    app_->viewport.camera.camera = orvane_core::camera::Camera::look_at({1.2, -6.0, 2.2}, {0.0, -1.5, 1.0}, {0, 0, 1});
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_TRUE(app_->viewport.bench_figure.has_value());
  }

  scene::SceneNode& node() { return *state_->node(id_); }
  void pointer(ImVec2 at, bool down = false, bool shift = false, bool secondary = false) {
    app_->push_input(app::PointerInput{at.x, at.y, down, false, shift, secondary});
    app_->pump(false);
  }
  Handles handles() const {
    return Handles::project(*app_->viewport.bench_figure, app_->viewport.camera, *app_->viewport_body,
                            vyo_explorer::bench::geometry::tilt_offer::Unavailable{});
  }
  std::string cursor() const { return std::string(window::cursor_name(app_->cursor_sink()->current())); }
  double patch_x() { return state_->bench_track(id_, "A")->track_stage()->frame->center[0]; }
  std::size_t versions() { return node().history.all_serials().size(); }

  scene::ReconId id_;
};

TEST_F(BenchHandlesWindow, ACentreDragPreviewsTheFigureAndRecordsOneVersion) {
  open_with_bench();
  ASSERT_FALSE(state_->bench_edit_refusal(id_).has_value());
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "bench_handles.png", capture());
  const Handles h = handles();
  ASSERT_TRUE(h.centre);
  const ImVec2 c = *h.centre;
  pointer(c);
  pointer(c);
  EXPECT_EQ(cursor(), "move") << "over the centre";
  const std::size_t before = versions();
  const double x0 = patch_x();
  const float start_x = app_->viewport.bench_figure->centre[0];
  pointer(c, true);
  EXPECT_EQ(cursor(), "grabbing");
  for (int step = 1; step <= 4; ++step) pointer(ImVec2(c.x + 10.0f * step, c.y), true);
  ASSERT_TRUE(app_->viewport.bench_drag.has_value());
  EXPECT_GT(app_->viewport.bench_figure->centre[0], start_x + 0.05f) << "the figure is drawn where it is dragged";
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "bench_handles_dragged.png", capture());
  EXPECT_EQ(versions(), before) << "nothing is recorded before the release";
  pointer(ImVec2(c.x + 40.0f, c.y), false);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(versions(), before + 1);
  EXPECT_GT(patch_x(), x0 + 0.05);
  const auto& rows = state_->action_log.entries();
  EXPECT_TRUE(rows.back().text.starts_with("Moved A by ")) << rows.back().text;
}

TEST_F(BenchHandlesWindow, ShiftMovesTheCameraAndEscapeRecordsNothing) {
  open_with_bench();
  const ImVec2 c = *handles().centre;
  const std::size_t before = versions();
  const auto eye = app_->viewport.camera.camera.position;
  pointer(c, false, true);
  pointer(c, true, true);
  for (int step = 1; step <= 3; ++step) pointer(ImVec2(c.x + 15.0f * step, c.y), true, true);
  pointer(ImVec2(c.x + 45.0f, c.y), false, true);
  frame();
  EXPECT_NE(app_->viewport.camera.camera.position, eye) << "Shift drags the camera";
  EXPECT_EQ(versions(), before);

  // Escape in the middle of a drag: the preview goes and the release records nothing. The frames that
  // take the X key events read the real button, which is up, so each synthetic press after them is a
  // fresh press on the same spot: no double click may turn one into putting a point on the bench.
  ImGui::GetIO().MouseDoubleClickTime = 0.0f;
  pointer(ImVec2(c.x + 45.0f, c.y));
  const ImVec2 d = *handles().centre;
  pointer(d);
  pointer(d, true);
  pointer(ImVec2(d.x + 30.0f, d.y), true);
  ASSERT_TRUE(app_->viewport.bench_drag.has_value());
  key_event(XK_Escape, true);
  pointer(ImVec2(d.x + 30.0f, d.y), true);
  key_event(XK_Escape, false);
  pointer(ImVec2(d.x + 30.0f, d.y), true);
  EXPECT_TRUE(app_->viewport.bench_drag->cancelled);
  pointer(ImVec2(d.x + 30.0f, d.y), false);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(versions(), before);
}

TEST_F(BenchHandlesWindow, AViewOnlyNodeShowsItsFigureButIgnoresPresses) {
  open_with_bench(true);
  ASSERT_TRUE(state_->bench_edit_refusal(id_).has_value());
  const ImVec2 c = *handles().centre;
  const std::size_t before = versions();
  const auto eye = app_->viewport.camera.camera.position;
  pointer(c);
  pointer(c);
  EXPECT_EQ(cursor(), "arrow") << "no handle reacts to hovering";
  pointer(c, true);
  EXPECT_FALSE(app_->viewport.bench_drag.has_value());
  pointer(ImVec2(c.x + 30.0f, c.y), true);
  pointer(ImVec2(c.x + 30.0f, c.y), false);
  frame();
  EXPECT_EQ(versions(), before);
  EXPECT_NE(app_->viewport.camera.camera.position, eye) << "the press orbits instead";
  EXPECT_TRUE(app_->viewport.bench_figure.has_value());
}

TEST_F(BenchHandlesWindow, ASecondaryClickOnTheHandlesOverAPointOpensThePatchMenu) {
  open_with_bench();
  // A pixel inside the square where the readback finds a point of the sphere behind the patch.
  const Handles h = handles();
  std::optional<ImVec2> over_point;
  const ImVec2 a = *h.corners[0], b = *h.corners[2];
  for (int k = 1; k < 40 && !over_point; ++k) {
    for (int j = 1; j < 40 && !over_point; j += 3) {
      const ImVec2 at(a.x + (b.x - a.x) * float(k) / 40.0f, a.y + (b.y - a.y) * float(j) / 40.0f);
      if (h.hit(at.x, at.y)) continue;
      pointer(at);
      pointer(at);
      if (state_->hovered_point) over_point = at;
    }
  }
  ASSERT_TRUE(over_point) << "no point of the sphere shows through the square";
  const auto selected = state_->selected_point;
  pointer(*over_point, false, false, true);
  pointer(*over_point, false, false, false);
  frame();
  EXPECT_TRUE(std::holds_alternative<viewer_3d::PatchTarget>(app_->viewport.popup_target));
  EXPECT_NE(app_->widget_records.find("Translate to XY Plane"), nullptr);
  EXPECT_EQ(state_->selected_point, selected) << "the patch menu does not select the point";
  (void)orvane_core::camera::codecs::write_png(shot_dir() / "bench_patch_menu.png", capture());
}

}  // namespace
}  // namespace vyo_explorer
