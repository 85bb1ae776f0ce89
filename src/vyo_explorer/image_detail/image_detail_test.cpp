/*
 * Runs the Image Detail panel frame by frame in a headless Dear ImGui window and checks its
 * responses, kept requests, log lines and drawn pixels. A test changes the fixture's inputs, calls
 * a frame, then reads the last response or rasterises that frame's draw data and samples colours
 * at places computed through Mapping. Textures live in memory, so the store that receives the
 * uploads also serves the rasteriser. The later tests use a scene whose feature grid and tracks
 * are known by index. Two tests call the photograph shrinking directly, one against fixed bytes
 * and one against a slow reference average.
 */
#include "vyo_explorer/image_detail/image_detail.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"

namespace vyo_explorer::image_detail {
namespace {

using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;

// Textures kept in memory, so that frames can be rasterised and looked at.
class MemoryPhotoTextures final : public PhotoTextures {
 public:
  explicit MemoryPhotoTextures(std::uint32_t max) : max_(max) {}
  PhotoTexture upload(std::string_view name, ColorImage image) override {
    track_view::RgbaImage rgba{image.width, image.height, image.rgba};
    // The draw commands name a texture by this handle's id, and picture() hands the same store to
    // the rasteriser, so the two must agree.
    const auto handle = store.load(name, rgba, {});
    ++uploads;
    return PhotoTexture{handle.id, std::string(name), image.width, image.height};
  }
  // Only counts, and takes nothing out of the store here, so tests judge a release by the counter
  // and not by a failed lookup.
  void release(const PhotoTexture&) override { ++releases; }
  std::uint32_t max_side() const override { return max_; }
  track_view::MemoryTextures store;
  int uploads = 0, releases = 0;

 private:
  std::uint32_t max_;
};

// Red, green, blue and white quadrants (top left, top right, bottom left, bottom right).
state::photograph_requests::Displayed quadrant_photo(std::uint32_t w, std::uint32_t h) {
  // The size is worked out in std::size_t. The largest photograph here, 10000 × 6000, takes
  // 180,000,000 bytes.
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      // The middle column and row belong to the right and bottom halves: at 600 × 400, x = 300 is
      // the first green column and y = 200 the first blue row.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      const std::array<std::uint8_t, 3> c = !bottom ? (right ? std::array<std::uint8_t, 3>{0, 255, 0}
                                                             : std::array<std::uint8_t, 3>{255, 0, 0})
                                                    : (right ? std::array<std::uint8_t, 3>{255, 255, 255}
                                                             : std::array<std::uint8_t, 3>{0, 0, 255});
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
  }
  auto pyramid = std::make_shared<const ImageU8Pyramid>(ImageU8Pyramid::from_image(ImageU8(w, h, 3, std::move(rgb)), 1));
  return {state::photograph_requests::Displayed::Kind::Ready, pyramid, {}};
}

// The GUI is declared first, so it is built before the panel and destroyed after it. The raw
// texture pointer refers to the object the panel owns and is valid only as long as the panel keeps
// it.
struct Fixture {
  vyo_explorer::widgets::HeadlessGui gui{ImVec2(800, 500)};
  scene::SceneNode node = scene::SceneNode::demo(scene::ZuvoReconstruction{});
  ImageDetail panel;
  MemoryPhotoTextures* textures = nullptr;
  ShowInputs in;
  ImageDetailResponse last;

  // The default limit is far above the 600 × 400 test photographs, so those are uploaded unshrunk.
  // Tests of shrinking pass a smaller one.
  explicit Fixture(std::uint32_t max_side = 8192) {
    auto t = std::make_unique<MemoryPhotoTextures>(max_side);
    textures = t.get();
    panel.textures = std::move(t);
    in.node = &node;
    in.image = 0;
  }
  // The function reads the inputs when it is called, not when it is made, so a test may take it
  // once and still change the inputs between frames.
  std::function<void()> body() {
    return [this] {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      in.panel_min = {at.x, at.y};
      in.panel_size = {avail.x, avail.y};
      last = panel.show(in);
      // A look is handed in for one frame, as the dock does it. Left in place it would be given
      // again on the next frame and override any zooming in between.
      in.look.reset();
    };
  }
  void frame() { gui.frame(body()); }
  // Draws the most recent frame, so it must follow a frame. A change to the inputs shows in the
  // picture only after another one.
  ImageU8 picture() { return track_view::testing::rasterize(ImGui::GetDrawData(), &textures->store); }
};

// Rows lie one after the other with three bytes a pixel: in an image 800 wide, (400, 250) starts
// at byte (250 · 800 + 400) · 3 = 601200. The coordinates are not checked against the image.
std::array<std::uint8_t, 3> at(const ImageU8& img, int x, int y) {
  const auto b = img.bytes();
  const std::size_t i = (std::size_t(y) * img.width() + x) * 3;
  return {b[i], b[i + 1], b[i + 2]};
}

// Writes nothing unless the environment variable names a directory. The result of writing is
// dropped, so a failed write does not fail the test.
void keep_picture(const ImageU8& img, const char* name) {
  if (const char* dir = std::getenv("ORVANE_SNAPSHOT_DIR")) {
    (void)orvane_core::camera::codecs::write_png(std::filesystem::path(dir) / name, img);
  }
}

// Goes through no image, a loading photograph and a default-constructed photograph state. None of
// them gives a view, since a view needs the photograph's size.
TEST(ImageDetailPanel, ShowsTheStatesBeforeAPhotograph) {
  Fixture f;
  f.in.image.reset();
  f.frame();
  EXPECT_FALSE(f.last.view);
  f.in.image = 0;
  f.in.photo = {state::photograph_requests::Displayed::Kind::Loading, nullptr, {}};
  f.frame();
  EXPECT_FALSE(f.last.view);
  EXPECT_EQ(f.textures->uploads, 0);
  f.in.photo = {};
  f.frame();
  EXPECT_FALSE(f.last.view);
}

TEST(ImageDetailPanel, DrawsEachQuadrantOfThePhotographOnceUploaded) {
  Fixture f;
  f.in.photo = quadrant_photo(600, 400);
  f.frame();
  // A second frame with the same photograph must reuse the texture, which the upload count below
  // proves.
  f.frame();
  ASSERT_TRUE(f.last.view);
  EXPECT_EQ(f.textures->uploads, 1);  // once per image
  ASSERT_NE(f.textures->store.find("detail_0"), nullptr);
  const DetailView& v = *f.last.view;
  EXPECT_EQ(v.image_size, (Vec2{600.0f, 400.0f}));
  // The panel's top left corner lies 8 pixels into the window both ways. Without that origin,
  // to_screen would give places relative to the panel, while the picture is indexed from the
  // window's corner.
  const Mapping m = Mapping::of(v, {8.0f, 8.0f});
  const ImageU8 img = f.picture();
  keep_picture(img, "image_detail_quadrants.png");
  // Takes a photograph position and reads the screen pixel it is drawn at. The four probes are the
  // quadrant centres, for example (150, 100) in the red one, which spans 300 × 200, so filtering
  // at the borders cannot touch them.
  const auto probe = [&](float px, float py) {
    const Vec2 s = m.to_screen({px, py});
    return at(img, int(s[0]), int(s[1]));
  };
  EXPECT_EQ(probe(150, 100), (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(probe(450, 100), (std::array<std::uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(probe(150, 300), (std::array<std::uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(probe(450, 300), (std::array<std::uint8_t, 3>{255, 255, 255}));
  // Another image drops the texture and uploads its own.
  f.in.image = 1;
  // The pixels handed in are unchanged. The image index alone must cause the release and the new
  // upload, both within this one frame.
  f.frame();
  EXPECT_EQ(f.textures->releases, 1);
  EXPECT_NE(f.textures->store.find("detail_1"), nullptr);
}

TEST(ImageDetailPanel, LooksZoomsAndResetsWithZ) {
  Fixture f;
  f.in.photo = quadrant_photo(600, 400);
  f.frame();
  // The zoom asked for, 100, is over the limit and must come out as 32. The centre (450, 100) is
  // the middle of the green quadrant.
  f.in.look = look::Centre{{450.0f, 100.0f}, 100.0f};
  f.frame();
  ASSERT_TRUE(f.last.view);
  EXPECT_EQ(f.last.view->zoom, 32.0f);
  // Zoomed into the green quadrant: the panel centre is green.
  ImageU8 img = f.picture();
  EXPECT_EQ(at(img, 400, 250), (std::array<std::uint8_t, 3>{0, 255, 0}));
  // The wheel can never leave [1, 32].
  f.gui.move_pointer(ImVec2(400, 250));
  // The fixture does not clear the scroll as it does the look, so each frame sets it anew. Five
  // steps inwards from 32 must leave the zoom exactly there.
  for (int i = 0; i < 5; ++i) {
    f.in.scroll = viewer_3d::ScrollInput{ImVec2(0, 10), true, {}, false};
    f.frame();
  }
  EXPECT_EQ(f.panel.zoom(), 32.0f);
  // Forty small steps outwards are enough to cross the whole range from 32 down to 1, with the
  // last ones pressing against the lower limit.
  for (int i = 0; i < 40; ++i) {
    f.in.scroll = viewer_3d::ScrollInput{ImVec2(0, -3), true, {}, false};
    f.frame();
  }
  EXPECT_EQ(f.panel.zoom(), 1.0f);
  // Without this the outward scroll would be handed in again on the frames below and change the
  // zoom of 4.
  f.in.scroll.reset();
  f.in.look = look::Centre{{100.0f, 100.0f}, 4.0f};
  f.frame();
  EXPECT_EQ(f.panel.zoom(), 4.0f);
  // The key is held for one frame and let go for the next, so Dear ImGui sees a full press that
  // does not carry on into later frames.
  ImGui::GetIO().KeysDown[viewer_3d::keys::Z] = true;
  f.frame();
  ImGui::GetIO().KeysDown[viewer_3d::keys::Z] = false;
  f.frame();
  EXPECT_EQ(f.panel.zoom(), 1.0f);
  EXPECT_EQ(f.panel.offset(), (Vec2{0.0f, 0.0f}));
}

// The fixture clears the look after the first loading frame, so the view at the end can come only
// from the copy the panel itself kept for this image.
TEST(ImageDetailPanel, ALookHandedInWhileThePhotographLoadsWaitsForIt) {
  Fixture f;
  f.in.photo = {state::photograph_requests::Displayed::Kind::Loading, nullptr, {}};
  f.in.look = look::Centre{{450.0f, 100.0f}, 4.0f};
  f.frame();
  // One more loading frame, now without a look, must not discard the waiting one.
  f.frame();
  EXPECT_FALSE(f.last.view);
  f.in.photo = quadrant_photo(600, 400);
  f.frame();
  ASSERT_TRUE(f.last.view);
  EXPECT_EQ(f.last.view->zoom, 4.0f);
  EXPECT_EQ(at(f.picture(), 400, 250), (std::array<std::uint8_t, 3>{0, 255, 0}));
  // Applied once: a Z press is not undone by it.
  ImGui::GetIO().KeysDown[viewer_3d::keys::Z] = true;
  f.gui.move_pointer(ImVec2(400, 250));
  f.frame();
  ImGui::GetIO().KeysDown[viewer_3d::keys::Z] = false;
  f.frame();
  EXPECT_EQ(f.panel.zoom(), 1.0f);
}

TEST(ImageDetailPanel, ALargePhotographIsShrunkButHitTestsStayInFullResolution) {
  // The limit of 4096 applies to the longer side: 10000 becomes 4096, and 6000 · 4096 / 10000 =
  // 2457.6 is cut to 2457.
  Fixture f(4096);
  f.in.photo = quadrant_photo(10000, 6000);
  f.frame();
  ASSERT_TRUE(f.panel.texture());
  EXPECT_EQ(f.panel.texture()->width, 4096u);
  EXPECT_EQ(f.panel.texture()->height, 2457u);
  EXPECT_EQ(*f.panel.image_size(), (Vec2{10000.0f, 6000.0f}));
  f.in.photo = {};  // evicted meanwhile: the texture stays
  // The centre lies in the white quadrant, past (5000, 3000), which the last check of this test
  // relies on. In texture pixels the same place would be near (2888, 1659), so a hit test in the
  // wrong units would miss the tolerance of 0.1 by far.
  f.in.look = look::Centre{{7050.5f, 4050.5f}, 32.0f};
  f.frame();
  ASSERT_TRUE(f.last.view);
  EXPECT_EQ(f.last.view->image_size, (Vec2{10000.0f, 6000.0f}));
  // A Ctrl+Shift click at the panel centre lands on the centred full-resolution pixel.
  const ImVec2 centre(8.0f + f.last.view->panel_size[0] / 2, 8.0f + f.last.view->panel_size[1] / 2);
  ImGuiIO& io = ImGui::GetIO();
  std::optional<Vec2> created;
  const auto body = f.body();
  io.KeyCtrl = io.KeyShift = true;
  // A click may span several frames and the last response is overwritten in each, so the request
  // is picked up inside the body, in whichever frame carries it.
  f.gui.click(centre, [&] {
    body();
    if (f.last.create_track_at) created = f.last.create_track_at;
  });
  io.KeyCtrl = io.KeyShift = false;
  ASSERT_TRUE(created);
  EXPECT_NEAR((*created)[0], 7050.5f, 0.1f);
  EXPECT_NEAR((*created)[1], 4050.5f, 0.1f);
  const ImageU8 img = f.picture();
  keep_picture(img, "image_detail_large.png");
  EXPECT_EQ(at(img, int(centre.x), int(centre.y)), (std::array<std::uint8_t, 3>{255, 255, 255}));
}

TEST(ImageDetailPanel, ForgettingTheReconstructionDropsItsTexture) {
  Fixture f;
  f.in.photo = quadrant_photo(60, 40);
  f.frame();
  ASSERT_TRUE(f.panel.texture());
  // An id that is not the shown reconstruction's must leave the texture alone.
  f.panel.forget_recon(scene::ReconId{f.node.id.value + 1});
  EXPECT_TRUE(f.panel.texture());
  f.panel.forget_recon(f.node.id);
  EXPECT_FALSE(f.panel.texture());
  EXPECT_EQ(f.textures->releases, 1);
}

TEST(ImageDetailTexture, RgbBytesBecomeOpaquePixels) {
  // Two pixels need six bytes. The seventh is surplus and must be ignored.
  const std::vector<std::uint8_t> rgb{1, 2, 3, 4, 5, 6, 7};
  const ColorImage img = texture::rgb_to_color_image(rgb, 2, 1);
  EXPECT_EQ(img.rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  // Halving 4 × 1 would give a height of one half, which is kept at one row instead of vanishing.
  // Averaging equal bytes must return them unchanged, here 200.
  const ColorImage shrunk = texture::fit_within(texture::rgb_to_color_image(std::vector<std::uint8_t>(12, 200), 4, 1), 2);
  EXPECT_EQ(shrunk.width, 2u);
  EXPECT_EQ(shrunk.height, 1u);
  EXPECT_EQ(shrunk.rgba, (std::vector<std::uint8_t>{200, 200, 200, 255, 200, 200, 200, 255}));
}


// The demo scene of 32 points: image 0 observes points 0, 7, 8, 15, 16, 23, 24 and 31, each with the
// feature of its own index. Its .sift features lie on a grid of 8 × 4, 60 pixels apart, round of radius 6.
struct FeatureFixture : Fixture {
  state::CachedSiftFeatures sift;
  static scene::ZuvoReconstruction scene_with_errors(float error) {
    // All points get the same error, so a heat map of it has no spread of its own and its range
    // must be widened.
    scene::ZuvoReconstruction r = orvane_core::reconstruction::demo(32);
    for (auto& p : r.point_set.points) p.error = error;
    return r;
  }
  explicit FeatureFixture(float error = 2.0f) {
    // The base class has already built a node. Assigning to it keeps its address, so the pointer
    // in the inputs stays valid.
    node = scene::SceneNode::demo(scene_with_errors(error));
    in.node = &node;
    for (std::uint32_t k = 0; k < 32; ++k) {
      // The column is k % 8 and the row k / 8: feature 15 is at column 7, row 1, thus (480, 120),
      // and feature 31 at (480, 240). All of them lie inside the 600 × 300 photograph.
      sift.positions_xy.push_back({60.0f + 60.0f * float(k % 8), 60.0f + 60.0f * float(k / 8)});
      // A diagonal matrix with 6 in both places maps the unit circle to a circle of radius 6, so
      // the outline is equally far out in every direction.
      sift.affine_shapes.push_back({{{6.0f, 0.0f}, {0.0f, 6.0f}}});
    }
    sift.count = 32;
    in.sift = &sift;
    // Features without a track, such as number 3, must be drawn too, as tests compare them with
    // tracked ones.
    in.settings.tracked_only = false;
    in.photo = grey_photo(600, 300);
  }
  // A flat grey of 60 makes anything drawn over it visible: where a probe reads (60, 60, 60), the
  // overlay has left the photograph untouched.
  static state::photograph_requests::Displayed grey_photo(std::uint32_t w, std::uint32_t h) {
    auto pyramid = std::make_shared<const ImageU8Pyramid>(
        ImageU8Pyramid::from_image(ImageU8(w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 60)), 1));
    return {state::photograph_requests::Displayed::Kind::Ready, pyramid, {}};
  }
  // Feature k's place on screen in the last frame.
  ImVec2 screen_of(std::uint32_t k) const {
    // Needs a view in the last response, so a frame with the photograph shown must have run. The
    // place holds only until the view changes.
    const Vec2 s = Mapping::of(*last.view, {8.0f, 8.0f}).to_screen(sift.positions_xy[k]);
    return ImVec2(s[0], s[1]);
  }
  // A primary click on empty photograph first, which closes a menu left open; then a secondary click at
  // `at`, and a frame with the menu open.
  void secondary_click(ImVec2 at) {
    gui.click(ImVec2(screen_of(0).x + 30, screen_of(0).y + 30), body());
    gui.move_pointer(at);
    frame();
    // Press and release get a frame each, as Dear ImGui finds clicks by comparing the button
    // between frames.
    ImGui::GetIO().MouseDown[1] = true;
    frame();
    ImGui::GetIO().MouseDown[1] = false;
    frame();
  }
};

using Rgb = std::array<std::uint8_t, 3>;

TEST(ImageDetailOverlay, FeaturesAreColouredByWhatTheyAre) {
  FeatureFixture f;
  f.in.mode = state::OverlayMode::Features;
  f.in.selected_point = 8;
  f.in.hovered_point = 15;
  f.frame();
  f.frame();
  ASSERT_TRUE(f.last.view);
  const ImageU8 img = f.picture();
  keep_picture(img, "image_detail_features.png");
  const auto centre = [&](std::uint32_t k) { return at(img, int(f.screen_of(k).x), int(f.screen_of(k).y)); };
  const auto ring = [&](std::uint32_t k) {
    const ImVec2 c = f.screen_of(k);
    // The outline's rightmost point, 6 pixels out at this scale.
    return at(img, int(std::lround(c.x + 6.0f * Mapping::of(*f.last.view).scale)), int(c.y));
  };
  EXPECT_EQ(centre(8), (Rgb{255, 255, 0}));  // selected
  EXPECT_EQ(centre(15), (Rgb{0, 255, 255}));  // hovered
  EXPECT_EQ(centre(7), (Rgb{220, 0, 0}));    // tracked: a red dot in a green ring
  // The outline is checked by bounds. The background's red is 60, so a value below it shows that
  // the ring was drawn over it.
  EXPECT_GT(ring(7)[1], 100);
  EXPECT_LT(ring(7)[0], 60);
  EXPECT_EQ(centre(3), (Rgb{60, 60, 60}));  // untracked: a grey ring and no dot
  // Hovering the selected point leaves it yellow.
  f.in.hovered_point = 8;
  f.frame();
  EXPECT_EQ(at(f.picture(), int(f.screen_of(8).x), int(f.screen_of(8).y)), (Rgb{255, 255, 0}));
  // Mode None shows the selected point's feature alone.
  f.in.mode = state::OverlayMode::None;
  f.in.hovered_point.reset();
  f.frame();
  const ImageU8 none = f.picture();
  EXPECT_EQ(at(none, int(f.screen_of(8).x), int(f.screen_of(8).y)), (Rgb{255, 255, 0}));
  // Point 7 had a red dot in the earlier mode. Now its place shows the bare background.
  EXPECT_EQ(at(none, int(f.screen_of(7).x), int(f.screen_of(7).y)), (Rgb{60, 60, 60}));
}

TEST(ImageDetailOverlay, EqualHeatMapValuesAreYellowOnABarOfTheWholeRamp) {
  FeatureFixture f(2.0f);
  f.in.mode = state::OverlayMode::ReprojError;
  f.in.selected_point = 16;
  f.frame();
  f.frame();
  const ImageU8 img = f.picture();
  keep_picture(img, "image_detail_heat_map.png");
  // Each error is 2.0 and the range is widened to (1.5, 2.5), so each value sits at (2.0 - 1.5) /
  // 1.0 = 0.5, the yellow middle between green and red.
  for (const std::uint32_t k : {0u, 7u, 16u, 31u}) {
    EXPECT_EQ(at(img, int(f.screen_of(k).x), int(f.screen_of(k).y)), (Rgb{255, 255, 0})) << k;
  }
  EXPECT_EQ(at(img, int(f.screen_of(3).x), int(f.screen_of(3).y)), (Rgb{60, 60, 60}));  // untracked: no dot
  // The selected point's yellow ring, 7 points out.
  EXPECT_EQ(at(img, int(f.screen_of(16).x + 7.0f), int(f.screen_of(16).y)), (Rgb{255, 255, 0}));
  // The bar over (1.5, 2.5): its top is the maximum (red), its bottom the minimum (green).
  const float right = 8.0f + f.last.view->panel_size[0] - 12.0f, bottom = 8.0f + f.last.view->panel_size[1] - 28.0f;
  // Both samples lie a little inside the ends of the bar, where the ramp is close to its end
  // colours without having to equal them, hence the bounds below. In a panel of 784 × 484 they
  // fall at (772, 346) and (772, 462).
  const Rgb top = at(img, int(right - 8.0f), int(bottom - 118.0f)), low = at(img, int(right - 8.0f), int(bottom - 2.0f));
  EXPECT_GT(top[0], 240);
  EXPECT_LT(top[1], 20);
  EXPECT_LT(low[0], 20);
  EXPECT_GT(low[1], 180);
  const auto map = overlay::heat_map(state::OverlayMode::ReprojError, f.panel.shown_features(), f.node.edited());
  ASSERT_TRUE(map);
  EXPECT_EQ(overlay::bar_label(map->range.first), "1.50");
  EXPECT_EQ(overlay::bar_label(map->range.second), "2.50");
}

// The lines logged while it lives, each as "[target] [level] text".
struct LogCapture {
  std::ostringstream out;
  // Saved while the members are initialised, before the constructor's body replaces the default
  // logger.
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    // %n prints the name of the logger that writes the line. The tests expect the panel's
    // LOG_TARGET there, not the name given to the logger below.
    sink->set_pattern("[%n] [%l] %v");
    auto logger = std::make_shared<spdlog::logger>("image_detail_capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // The sink writes into this object's stream by reference, so the default logger must be put back
  // before that stream is gone.
  ~LogCapture() { spdlog::set_default_logger(previous); }
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Emptying the stream makes each call return only the lines logged since the one before.
    out.str({});
    return lines;
  }
};

TEST(ImageDetailOverlay, LoadingFeaturesIsLoggedOncePerBuild) {
  using Lines = std::vector<std::string>;
  LogCapture log;
  {
    // .sift features: 32 on image 0, of which the points 0, 7, 8, 15, 16, 23, 24 and 31 are tracked.
    FeatureFixture f;
    f.in.mode = state::OverlayMode::None;
    f.frame();
    f.frame();  // the cached list is kept: no second line
    // In mode None only tracked features are loaded, hence 8 of the 32, and the message names no
    // mode.
    EXPECT_EQ(log.take(), Lines{"[vyo_explorer::image_detail] [info] Loaded 8 tracked features for image 0"});
    f.in.mode = state::OverlayMode::ReprojError;
    f.frame();
    // A change of mode alone rebuilds the list, now with the untracked features as well.
    EXPECT_EQ(log.take(), Lines{"[vyo_explorer::image_detail] [info] Loaded 32 features (8 tracked) for image 0 "
                                "(mode: ReprojError)"});
    f.in.settings.tracked_only = true;
    f.in.mode = state::OverlayMode::MaxTrackAngle;
    f.frame();
    EXPECT_EQ(log.take(), Lines{"[vyo_explorer::image_detail] [info] Loaded 8 features (8 tracked) for image 0 "
                                "(mode: MaxTrackAngle)"});
    // Without the image's features cached nothing is built and nothing is said.
    f.in.sift = nullptr;
    f.in.mode = state::OverlayMode::Features;
    f.frame();
    EXPECT_EQ(log.take(), Lines{});
  }
  {
    // Keypoints the reconstruction carries itself: all 25 points are seen by image 1 too.
    FeatureFixture f;
    // The node is replaced in place, so the inputs' pointer to it now leads to the new
    // reconstruction.
    f.node = scene::SceneNode::demo(testing::four_cameras());
    f.in.sift = nullptr;
    f.in.image = 1;
    f.in.mode = state::OverlayMode::None;
    f.frame();
    EXPECT_EQ(log.take(), Lines{"[vyo_explorer::image_detail] [info] Loaded 25 embedded tracked features for image 1"});
    f.in.mode = state::OverlayMode::DepthReliability;
    // The limit cuts the 25 embedded keypoints to 10. Their message gives no separate count of
    // tracked ones.
    f.in.settings.max_features = 10;
    f.frame();
    EXPECT_EQ(log.take(), Lines{"[vyo_explorer::image_detail] [info] Loaded 10 embedded features for image 1 "
                                "(mode: DepthReliability)"});
  }
}

TEST(ImageDetailOverlay, TheContextMenuExplainsEachDisabledEntry) {
  FeatureFixture f;
  vyo_explorer::widgets::Registry registry;
  const auto body = f.body();
  // Widgets are recorded only while a scope is alive, so a frame that is to be inspected must run
  // through here and not through frame().
  const auto recorded = [&] {
    vyo_explorer::widgets::RecordingScope scope(registry);
    f.gui.frame(body);
  };
  f.frame();
  f.frame();
  const auto entry = [&](std::string_view label) {
    const vyo_explorer::widgets::Record* r = registry.find(label);
    EXPECT_NE(r, nullptr) << label;
    return r != nullptr ? std::pair(r->enabled, r->hover) : std::pair(false, std::string("missing"));
  };
  struct Case {
    const char* where;
    ImVec2 at;
    std::pair<bool, std::string> edit_on_bench;
  };
  // The screen places are worked out once, before any click, so the view must not change while the
  // cases run.
  const Case cases[] = {
      {"empty photograph", ImVec2(f.screen_of(0).x + 20, f.screen_of(0).y + 20), {false, std::string(overlay::NO_FEATURE_HERE)}},
      {"an untracked feature", f.screen_of(3), {false, std::string(overlay::UNTRACKED_FEATURE)}},
      {"a tracked feature", f.screen_of(7), {true, ""}},
  };
  for (const Case& c : cases) {
    f.secondary_click(c.at);
    ASSERT_TRUE(f.panel.menu_anchor()) << c.where;
    // The frames of the secondary click were not recorded. The menu is still open, so one more
    // frame captures its entries.
    recorded();
    EXPECT_EQ(entry("Edit on Bench"), c.edit_on_bench) << c.where;
    EXPECT_EQ(entry("Start cluster on the bench here"), std::pair(true, std::string())) << c.where;
    EXPECT_EQ(entry("Add observation to bench track here"), std::pair(false, std::string(overlay::NO_EDITED_TRACK)))
        << c.where;
    EXPECT_EQ(entry("Create Track Here"), std::pair(true, std::string())) << c.where;
  }
  keep_picture(f.picture(), "image_detail_menu.png");
  // A view-only bench refuses both bench entries with its sentence.
  f.in.editing_refusal = "kept in .sift files";
  // With a track being edited, the missing track is no longer a reason to refuse, so the sentence
  // found must be the view-only one.
  f.in.track_edited = true;
  recorded();
  EXPECT_EQ(entry("Start cluster on the bench here"), std::pair(false, std::string("kept in .sift files")));
  EXPECT_EQ(entry("Add observation to bench track here"), std::pair(false, std::string("kept in .sift files")));
  // Choosing an entry hands the anchor on; the cluster waits for the shell.
  f.in.editing_refusal.reset();
  // Another recorded frame is needed, as the records still describe the entry as disabled.
  recorded();
  const vyo_explorer::widgets::Record* cluster = registry.find("Start cluster on the bench here");
  ASSERT_NE(cluster, nullptr);
  // Kept before the click, so the request is compared with the place where the menu was opened and
  // not with where its entry was clicked.
  const Vec2 anchor = *f.panel.menu_anchor();
  f.gui.click(ImVec2(cluster->rect.x + 5, cluster->rect.y + cluster->rect.height / 2), body);
  ASSERT_TRUE(f.panel.cluster_request);
  EXPECT_EQ(f.panel.cluster_request->pixel, anchor);
  EXPECT_EQ(f.panel.cluster_request->image, 0u);
}

TEST(ImageDetailOverlay, DoubleClickingATrackedFeatureBenchesItInsteadOfZooming) {
  FeatureFixture f;
  f.frame();
  f.frame();
  const auto body = f.body();
  // Two clicks follow at the same place, since Dear ImGui counts a double click only when the
  // second is close in both time and distance.
  const auto double_click = [&](ImVec2 where) {
    f.gui.click(where, body);
    f.gui.click(where, body);
  };
  double_click(f.screen_of(7));
  ASSERT_TRUE(f.panel.point_gesture);
  EXPECT_EQ(f.panel.point_gesture->kind, 1u);
  EXPECT_EQ(f.panel.point_gesture->point, 7u);
  ASSERT_TRUE(f.panel.aim_request);
  EXPECT_EQ(f.panel.aim_request->second, 7u);
  // The double click was used up by the feature, so it must not also have zoomed.
  EXPECT_EQ(f.panel.zoom(), 1.0f);
  // The request stays in the panel until someone takes it. Left there, it would make the next
  // check see the old gesture.
  f.panel.point_gesture.reset();
  // An offset of 25 pixels both ways is about 35 pixels from the feature, enough to miss it. The
  // zoom then takes one step, from 1 to about 1.414.
  double_click(ImVec2(f.screen_of(7).x + 25, f.screen_of(7).y + 25));
  EXPECT_FALSE(f.panel.point_gesture);
  EXPECT_FLOAT_EQ(f.panel.zoom(), DOUBLE_CLICK_ZOOM);
}

TEST(ImageDetailOverlay, TheKeyIShowsAndHidesTheCameraLayer) {
  FeatureFixture f;
  bool shown = true;
  int drawn = 0;
  f.in.camera_layer_shown = &shown;
  f.in.camera_layer = [&](const LayerFrame&) -> std::optional<std::string> {
    ++drawn;
    return std::nullopt;
  };
  // The key counts only while the photograph is hovered, so the pointer must be over it first.
  f.gui.move_pointer(ImVec2(300, 200));
  f.frame();
  EXPECT_EQ(drawn, 1);
  ImGui::GetIO().KeysDown[int('I')] = true;
  f.frame();
  ImGui::GetIO().KeysDown[int('I')] = false;
  EXPECT_FALSE(shown);
  f.frame();
  // Still one after two more frames: the layer is skipped already in the frame of the key press,
  // so the switch must be flipped before the layer is drawn.
  EXPECT_EQ(drawn, 1);
}

TEST(ImageDetailTexture, AShrunkPhotographIsTheAreaAverageOfItsPixels) {
  // 37 is no multiple of 16, so output pixels cover 37 / 16 = 2.3125 source columns and 23 / 9,
  // about 2.556, source rows. Boxes therefore cut through source pixels, which a plain average of
  // whole pixels would get wrong.
  constexpr std::uint32_t W = 37, H = 23, MAX = 16;
  std::vector<std::uint8_t> rgb(W * H * 3);
  // A repeatable pattern with strong jumps between neighbouring bytes: it starts 0, 138, 25 and
  // stays within 0 to 250.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i * 7919u) % 251u);
  const texture::RgbImage shrunk = texture::shrink_rgb(rgb, W, H, MAX);
  const ColorImage got = texture::rgb_to_color_image(shrunk.rgb, shrunk.width, shrunk.height);
  ASSERT_EQ(got.width, 16u);
  ASSERT_EQ(got.height, 9u);  // floor(23 · 16 / 37)
  // Each output pixel against its box of the source, weighed by overlap in double precision.
  const double sx = double(W) / got.width, sy = double(H) / got.height;
  int worst = 0;
  for (std::uint32_t oy = 0; oy < got.height; ++oy) {
    for (std::uint32_t ox = 0; ox < got.width; ++ox) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (std::uint32_t y = 0; y < H; ++y) {
          // The overlap of source row y with the output row's box, and zero where they do not
          // meet. For the first output row the box ends at about 2.556, so rows 0 and 1 weigh 1,
          // row 2 about 0.556 and the rest nothing.
          const double wy = std::max(0.0, std::min(y + 1.0, (oy + 1) * sy) - std::max(double(y), oy * sy));
          for (std::uint32_t x = 0; x < W; ++x) {
            // The same across: the second output column spans 2.3125 to 4.625, so columns 2, 3 and
            // 4 weigh 0.6875, 1 and 0.625, which add up to the box width.
            const double wx = std::max(0.0, std::min(x + 1.0, (ox + 1) * sx) - std::max(double(x), ox * sx));
            sum += wx * wy * rgb[(y * W + x) * 3 + c];
          }
        }
        // The weights add up to the box area, so dividing by it gives the average.
        const int expected = int(std::lround(sum / (sx * sy)));
        // The output has four bytes a pixel and the source three, hence the different strides.
        worst = std::max(worst, std::abs(expected - int(got.rgba[(oy * got.width + ox) * 4 + c])));
      }
      EXPECT_EQ(got.rgba[(oy * got.width + ox) * 4 + 3], 255);
    }
  }
  // One level of difference is allowed for rounding between the two ways of computing.
  EXPECT_LE(worst, 1);
  // The same photograph widened first and shrunk as RGBA gives the same pixels.
  EXPECT_EQ(texture::fit_within(texture::rgb_to_color_image(rgb, W, H), MAX).rgba, got.rgba);
  // One that fits is kept as it is; short bytes give nothing.
  EXPECT_EQ(texture::shrink_rgb(rgb, W, H, 64).rgb, rgb);
  // Ten bytes are far short of the 37 · 23 · 3 = 2553 needed, and the result must be empty instead
  // of a partial image.
  EXPECT_TRUE(texture::shrink_rgb(std::span(rgb).first(10), W, H, MAX).rgb.empty());
}

}  // namespace
}  // namespace vyo_explorer::image_detail
