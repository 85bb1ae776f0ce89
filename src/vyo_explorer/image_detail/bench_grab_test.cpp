// Drags on the bench layer through the Image Detail panel: a moved drag hands out one edit, a plain
// click picks, and Escape or a change of image hands out nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "orvane_core/bench/bench_test_support.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/image_detail/image_detail.hpp"
#include "vyo_explorer/track_view/pictures_test_support.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"
#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::image_detail {
namespace {

namespace cb = orvane_core::bench;
namespace pe = vyo_explorer::bench::patch_edit;

// Index into ImGui's KeysDown array that stands for Escape in these tests; the constructor puts it
// in KeyMap and frame() writes the key state there, so both must use the same number.
constexpr int GRAB_TEST_ESCAPE = 300;

// Keeps uploaded pictures in an in-memory store, so the test needs no graphics device and the
// optional snapshot can rasterize the draw data from the same store. Because release() does
// nothing, a texture stays readable after the panel lets go of it.
class GrabTestTextures final : public PhotoTextures {
 public:
  PhotoTexture upload(std::string_view name, ColorImage image) override {
    const auto handle = store.load(name, track_view::RgbaImage{image.width, image.height, image.rgba}, {});
    return PhotoTexture{handle.id, std::string(name), image.width, image.height};
  }
  void release(const PhotoTexture&) override {}
  std::uint32_t max_side() const override { return 8192; }
  track_view::MemoryTextures store;
};

struct GrabPanel {
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(800, 560)};
  scene::SceneNode node = scene::SceneNode::demo(*cb::testing::small_base());
  ImageDetail panel;
  cb::EditableTrack track = track_view::testing::cluster_track({{{1, 0}, {0, 1}}});
  ShowInputs in;
  ImageDetailResponse last;

  GrabPanel() {
    panel.textures = std::make_unique<GrabTestTextures>();
    track.cluster_stage()->radius = 20.0;
    in.node = &node;
    in.image = 0;
    in.bench_track = &track;
    auto pyramid = std::make_shared<const track_view::testing::ImageU8Pyramid>(
        track_view::testing::coordinate_pyramid(640, 480, 1));
    in.photo = {state::photograph_requests::Displayed::Kind::Ready, pyramid, {}};
    ImGui::GetIO().KeyMap[ImGuiKey_Escape] = GRAB_TEST_ESCAPE;
    // screen() dereferences last.view, so frames run here before a test asks where a pixel lies.
    frame();
    frame();
  }
  // The key state is written on every call, so a plain frame() after frame(true) also releases
  // Escape.
  void frame(bool escape = false) {
    ImGui::GetIO().KeysDown[GRAB_TEST_ESCAPE] = escape;
    gui.frame([this] {
      const ImVec2 at = ImGui::GetCursorScreenPos(), avail = ImGui::GetContentRegionAvail();
      in.panel_min = {at.x, at.y};
      in.panel_size = {avail.x, avail.y};
      last = panel.show(in);
    });
  }
  // Uses the view of the latest frame, so a position taken before a pan or zoom goes stale; the
  // drag test relies on this to detect an unwanted pan.
  ImVec2 screen(Vec2 pixel) const {
    const Vec2 s = Mapping::of(*last.view, in.panel_min).to_screen(pixel);
    return {s[0], s[1]};
  }
  // Press on `from`, move to `to` over two frames, release; `middle` runs between the moves.
  ImageDetailResponse drag(ImVec2 from, ImVec2 to, const std::function<void()>& middle = [] {}) {
    gui.move_pointer(from);
    frame();
    gui.press(true);
    frame();
    // Stopping halfway gives the panel a frame of real movement before `middle` runs, so an
    // interruption lands in a drag that is already under way.
    gui.move_pointer(ImVec2((from.x + to.x) / 2, (from.y + to.y) / 2));
    frame();
    middle();
    gui.move_pointer(to);
    frame();
    gui.press(false);
    frame();
    return last;
  }
};

TEST(BenchLayerDrag, MovedDotHandsOutOneSightAndAClickPicks) {
  GrabPanel f;
  ASSERT_TRUE(f.last.view);
  const ImVec2 dot = f.screen({320, 240});
  if (const char* dir = std::getenv("BENCH_LAYER_SNAPSHOT_DIR")) {
    ImGui::GetStyle().AntiAliasedLinesUseTex = false;
    f.frame();
    const auto* store = &static_cast<GrabTestTextures&>(*f.panel.textures).store;
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(orvane_core::camera::codecs::write_png(
        std::filesystem::path(dir) / "bench_layer_in_detail.png",
        track_view::testing::rasterize(ImGui::GetDrawData(), store)));
  }
  // The photograph is 640 by 480, so the dot starts at its centre; moving right and down on screen
  // must raise both pixel coordinates.
  const auto done = f.drag(dot, ImVec2(dot.x + 12, dot.y + 6));
  ASSERT_TRUE(done.bench_edit);
  const auto* sight = std::get_if<pe::Sight>(&*done.bench_edit);
  ASSERT_TRUE(sight);
  EXPECT_EQ(sight->observation, 0u);
  EXPECT_GT(sight->pixel[0], 320.0);
  EXPECT_GT(sight->pixel[1], 240.0);
  // The drag did not pan the photograph.
  EXPECT_FLOAT_EQ(f.screen({320, 240}).x, dot.x);

  // Press and release at one spot, with no movement between them: this must come back as a pick of
  // observation 0 and not as an edit of zero length.
  f.gui.move_pointer(dot);
  f.frame();
  f.gui.press(true);
  f.frame();
  f.gui.press(false);
  f.frame();
  EXPECT_FALSE(f.last.bench_edit);
  EXPECT_EQ(f.last.bench_pick, std::optional<std::size_t>(0));
}

TEST(BenchLayerDrag, EscapeOrAnImageChangeHandsOutNothing) {
  {
    GrabPanel f;
    const ImVec2 dot = f.screen({320, 240});
    // Escape is down for one frame only, and the pointer then moves on and is released. The
    // cancellation must therefore last until the release, which must not turn into a pick either.
    const auto done = f.drag(dot, ImVec2(dot.x + 12, dot.y), [&] { f.frame(true); });
    EXPECT_FALSE(done.bench_edit);
    EXPECT_FALSE(done.bench_pick);
  }
  {
    GrabPanel f;
    const ImVec2 dot = f.screen({320, 240});
    // Image 1 is shown for a single frame and image 0 is back before the release. Comparing images
    // only at the release would miss the change, so the grab has to be dropped on the frame where
    // it happens.
    const auto done = f.drag(dot, ImVec2(dot.x + 12, dot.y), [&] {
      f.in.image = 1;
      f.frame();
      f.in.image = 0;
    });
    EXPECT_FALSE(done.bench_edit);
  }
}

}  // namespace
}  // namespace vyo_explorer::image_detail
