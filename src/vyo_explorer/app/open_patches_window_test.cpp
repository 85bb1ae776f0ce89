// A reconstruction whose patches carry no bitmaps, opened in the viewer's real window under a private X
// server: it is shown as soon as it is read, its bitmaps are made afterwards from its photographs and its
// patches drawn once they are; closing it, opening another file or editing it meanwhile loses nothing and
// attaches nothing stale. The photographs are read through a gate the test opens, so that the bitmaps are
// still being made for as long as a test needs.

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/app/photographed_scene_test_support.hpp"

namespace vyo_explorer {
namespace {

namespace fs = std::filesystem;
namespace rc = orvane_core::reconstruction;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::photograph_cache::PhotographCache;

// Holds every photograph's decoding until it is opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
};

class OpenPatchesWindow : public app_window_test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = app_window_test::fresh_workspace("open_patches_");
    auto scene = photographed_scene::keypoint_scene(150);
    ASSERT_TRUE(photographed_scene::write_photographs(scene, dir_));
    ASSERT_FALSE(scene.point_set.patch_bitmaps_y_x_rgba) << "the file carries patch frames without bitmaps";
    ASSERT_TRUE(photographed_scene::write(scene, dir_ / "scene.zuvo", "scene"));
    {
      state::AppState other;
      const scene::ReconId id = other.append_node(scene::SceneNode::demo(rc::demo(40)));
      ASSERT_FALSE(other.write_node(id, dir_ / "plain.zuvo", true, std::nullopt));
    }
    ASSERT_EQ(std::system("xdotool mousemove --sync 0 0"), 0);
    start_app(6);
    gate_photographs();
  }
  void TearDown() override {
    gate_->release();  // no worker is left waiting
    WindowTest::TearDown();
    fs::remove_all(dir_);
  }

  // The viewer's photographs read through a fresh gate from now on.
  void gate_photographs() {
    if (gate_) gate_->release();
    gate_ = std::make_shared<Gate>();
    state_->photograph_cache = std::make_shared<PhotographCache>(
        std::uint64_t{1} << 28, state::PHOTOGRAPH_PYRAMID_LEVELS, [gate = gate_](const fs::path& path) {
          gate->wait();
          return ImageU8::read_rgb(path);
        });
  }

  // Opens the file and draws until its node is shown and the slot is free.
  void open(const fs::path& file, std::size_t nodes) {
    state_->open_files({file});
    ASSERT_TRUE(frames_until([&] { return state_->nodes.size() == nodes && !state_->background_task; },
                             file.filename().string() + " to open"));
  }

  // The 3D Viewer looking at the scene's points from the cameras' side, some frames drawn.
  void look_at_scene() {
    state_->layer_camera_images = false;
    state_->layer_grid = false;
    app_->viewport.maintain_z_up = false;
    app_->viewport.camera.camera = orvane_core::camera::Camera::look_at({0.0, 0.0, -3.5}, {0.0, 0.0, -6.0}, {0, 1, 0});
    for (int i = 0; i < 4; ++i) frame();
  }

  // Pixels of the 3D Viewer's body that differ by more than a little between two shots, left of the
  // display controls and between the text lines.
  std::size_t changed(const ImageU8& a, const ImageU8& b) {
    const viewer_3d::ScreenRect body = *app_->viewport_body;
    std::size_t n = 0;
    for (int y = int(body.min.y) + 90; y < int(body.max.y) - 40 && y < int(a.height()); ++y)
      for (int x = int(body.min.x) + 10; x < int(body.max.x) - 250 && x < int(a.width()); ++x) {
        const std::size_t i = (std::size_t(y) * a.width() + std::size_t(x)) * 3;
        bool differs = false;
        for (int c = 0; c < 3; ++c) differs = differs || std::abs(int(a.bytes()[i + c]) - int(b.bytes()[i + c])) > 8;
        n += differs ? 1 : 0;
      }
    return n;
  }
  // A shot with the layer on less one with it off.
  std::size_t layer_pixels(bool& layer) {
    layer = true;
    for (int i = 0; i < 3; ++i) frame();
    const ImageU8 on = capture();
    layer = false;
    for (int i = 0; i < 3; ++i) frame();
    const ImageU8 off = capture();
    layer = true;
    frame();
    return changed(on, off);
  }

  const scene::SceneNode* named(std::string_view label) {
    for (const auto& n : state_->nodes)
      if (n.label == label) return &n;
    return nullptr;
  }
  bool row_written(std::string_view prefix) {
    const auto& entries = state_->action_log.entries();
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].text.starts_with(prefix)) return true;
    return false;
  }
  bool making_line_shown() {
    for (const auto& r : app_->widget_records.records())
      if (r.label.starts_with("Making patch bitmaps for scene...")) return true;
    return false;
  }

  fs::path dir_;
  std::shared_ptr<Gate> gate_;
};

// The scene is listed and its points drawn while its patch bitmaps are still being made, with a line that
// says so and no surfels; once they are made they are attached to the version shown, the patches draw, and
// the bitmaps are those the module renders from the same file and photographs.
TEST_F(OpenPatchesWindow, TheSceneIsShownBeforeItsPatchBitmapsAndThePatchesDrawOnceTheyAreMade) {
  ASSERT_NO_FATAL_FAILURE(open(dir_ / "scene.zuvo", 1));
  look_at_scene();
  ASSERT_EQ(state_->patch_bitmap_tasks.size(), 1u) << "the bitmaps are being made";
  const scene::SceneNode* node = named("scene");
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->recon().point_set.patch_bitmaps_y_x_rgba);
  EXPECT_NE(app_->widget_records.find("scene"), nullptr) << "the Scene panel lists it";
  EXPECT_TRUE(making_line_shown());
  EXPECT_GT(layer_pixels(state_->layer_points), 200u) << "its points are drawn";
  state_->layer_points = false;
  EXPECT_EQ(layer_pixels(state_->layer_patches), 0u) << "no surfels before their bitmaps";
  (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / "open_patches_pending.png", capture());

  gate_->release();
  ASSERT_TRUE(frames_until([&] { return state_->patch_bitmap_tasks.empty(); }, "the patch bitmaps"));
  for (int i = 0; i < 4; ++i) frame();
  node = named("scene");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->history.versions.size(), 1u) << "attached to the version shown, with no new one";
  const auto& bitmaps = node->recon().point_set.patch_bitmaps_y_x_rgba;
  ASSERT_TRUE(bitmaps);
  EXPECT_TRUE(row_written("Made the patch bitmaps of scene"));
  EXPECT_FALSE(making_line_shown());
  EXPECT_FALSE(state_->is_dirty(*node)) << "nothing to save: the file is as it was";
  EXPECT_GT(layer_pixels(state_->layer_patches), 2000u) << "the surfels are drawn";
  (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / "open_patches_drawn.png", capture());

  auto loaded = rc::load(dir_ / "scene.zuvo", orvane_progress::Progress::none());
  ASSERT_TRUE(loaded);
  PhotographCache cache(std::uint64_t{1} << 28, state::PHOTOGRAPH_PYRAMID_LEVELS);
  auto direct = orvane_core::patch::display_bitmaps::render_display_patch_bitmaps(*loaded, cache,
                                                                                  orvane_progress::Progress::none());
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ(bitmaps->values, (*direct)->bytes) << "the bitmaps the module makes from the same photographs";
}

// Closing the node while its bitmaps are made stops them and attaches nothing; opening another file
// meanwhile is not refused, and each node ends with what is its own; a deletion made meanwhile is kept.
TEST_F(OpenPatchesWindow, ClosingOpeningAnotherOrEditingWhileBitmapsAreMadeAttachesNothingStale) {
  ASSERT_NO_FATAL_FAILURE(open(dir_ / "scene.zuvo", 1));
  ASSERT_EQ(state_->patch_bitmap_tasks.size(), 1u);
  const auto closed_task_cancel = state_->patch_bitmap_tasks.front()->task.cancel;
  ASSERT_EQ(state_->close_node(state_->nodes.front().id), std::nullopt);
  EXPECT_TRUE(state_->patch_bitmap_tasks.empty());
  EXPECT_TRUE(closed_task_cancel->load()) << "its worker is asked to stop";
  gate_->release();
  for (int i = 0; i < 20; ++i) {
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state_->nodes.empty());
  EXPECT_FALSE(row_written("Made the patch bitmaps"));

  gate_photographs();
  ASSERT_NO_FATAL_FAILURE(open(dir_ / "scene.zuvo", 1));
  ASSERT_EQ(state_->patch_bitmap_tasks.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(open(dir_ / "plain.zuvo", 2)) << "another file opens while the bitmaps are made";
  const scene::SceneNode* plain = named("plain");
  ASSERT_NE(plain, nullptr);
  const auto plain_base = plain->edited().shared_base();
  const scene::ReconId scene_id = named("scene")->id;
  ASSERT_EQ(state_->delete_point(scene_id, 3), std::nullopt);
  const scene::SceneNode* edited = named("scene");
  ASSERT_EQ(edited->history.versions.size(), 2u);

  gate_->release();
  ASSERT_TRUE(frames_until([&] { return state_->patch_bitmap_tasks.empty(); }, "the patch bitmaps"));
  frame();
  edited = named("scene");
  ASSERT_NE(edited, nullptr);
  ASSERT_EQ(edited->history.versions.size(), 2u);
  for (const auto& v : edited->history.versions)
    EXPECT_TRUE(v.edited->base().point_set.patch_bitmaps_y_x_rgba) << v.label;
  EXPECT_TRUE(edited->edited().is_deleted(3)) << "the deletion made meanwhile is kept";
  EXPECT_EQ(edited->history.versions[0].edited->shared_base(), edited->edited().shared_base());
  plain = named("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->edited().shared_base(), plain_base) << "the other node is left as it was";
  EXPECT_FALSE(plain->recon().point_set.patch_bitmaps_y_x_rgba);
}

// An edit that gives the node a new base while the bitmaps are made (deleting an image): the versions
// over the old base take the bitmaps made for it, and the new base's own are made next and drawn.
TEST_F(OpenPatchesWindow, AVersionOverANewBaseMadeMeanwhileGetsItsOwnBitmapsNext) {
  ASSERT_NO_FATAL_FAILURE(open(dir_ / "scene.zuvo", 1));
  const scene::ReconId id = state_->nodes.front().id;
  ASSERT_EQ(state_->delete_image(id, 7), std::nullopt);
  const auto old_base = state_->nodes.front().history.versions[0].edited->shared_base();
  const auto new_base = state_->nodes.front().edited().shared_base();
  ASSERT_NE(old_base, new_base);
  gate_->release();
  ASSERT_TRUE(frames_until([&] { return state_->patch_bitmap_tasks.empty(); }, "both bitmap runs"));
  frame();
  const scene::SceneNode& node = state_->nodes.front();
  ASSERT_EQ(node.history.versions.size(), 2u);
  for (const auto& v : node.history.versions) {
    SCOPED_TRACE(v.label);
    const auto& base = v.edited->base();
    ASSERT_TRUE(base.point_set.patch_bitmaps_y_x_rgba);
    EXPECT_EQ(base.point_set.patch_bitmaps_y_x_rgba->rows(), base.point_count());
  }
  EXPECT_EQ(node.recon().image_count(), 7u);
  look_at_scene();
  state_->layer_points = false;
  EXPECT_GT(layer_pixels(state_->layer_patches), 2000u) << "the current version's surfels are drawn";
}

}  // namespace
}  // namespace vyo_explorer
