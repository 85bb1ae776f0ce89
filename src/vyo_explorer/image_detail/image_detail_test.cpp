#include "vyo_explorer/image_detail/image_detail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/app/headless_gui.hpp"
#include "vyo_explorer/track_view/snapshot_test_support.hpp"

namespace vyo_explorer::image_detail {
namespace {

using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;

// Textures kept in memory, so that frames can be rasterised and looked at.
class MemoryPhotoTextures final : public PhotoTextures {
 public:
  explicit MemoryPhotoTextures(std::uint32_t max) : max_(max) {}
  PhotoTexture upload(std::string_view name, const ColorImage& image) override {
    track_view::RgbaImage rgba{image.width, image.height, image.rgba};
    const auto handle = store.load(name, rgba, {});
    ++uploads;
    return PhotoTexture{handle.id, std::string(name), image.width, image.height};
  }
  void release(const PhotoTexture&) override { ++releases; }
  std::uint32_t max_side() const override { return max_; }
  track_view::MemoryTextures store;
  int uploads = 0, releases = 0;

 private:
  std::uint32_t max_;
};

// Red, green, blue and white quadrants (top left, top right, bottom left, bottom right).
state::photograph_requests::Displayed quadrant_photo(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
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
  return {state::photograph_requests::Displayed::Kind::Ready, pyramid};
}

struct Fixture {
  app::HeadlessGui gui{ImVec2(800, 500)};
  scene::SceneNode node = scene::SceneNode::demo(scene::ZuvoReconstruction{});
  ImageDetail panel;
  MemoryPhotoTextures* textures = nullptr;
  ShowInputs in;
  ImageDetailResponse last;

  explicit Fixture(std::uint32_t max_side = 8192) {
    auto t = std::make_unique<MemoryPhotoTextures>(max_side);
    textures = t.get();
    panel.textures = std::move(t);
    in.node = &node;
    in.image = 0;
  }
  std::function<void()> body() {
    return [this] {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 avail = ImGui::GetContentRegionAvail();
      in.panel_min = {at.x, at.y};
      in.panel_size = {avail.x, avail.y};
      last = panel.show(in);
      in.look.reset();
    };
  }
  void frame() { gui.frame(body()); }
  ImageU8 picture() { return track_view::testing::rasterize(ImGui::GetDrawData(), &textures->store); }
};

std::array<std::uint8_t, 3> at(const ImageU8& img, int x, int y) {
  const auto b = img.bytes();
  const std::size_t i = (std::size_t(y) * img.width() + x) * 3;
  return {b[i], b[i + 1], b[i + 2]};
}

void keep_picture(const ImageU8& img, const char* name) {
  if (const char* dir = std::getenv("ORVANE_SNAPSHOT_DIR")) {
    (void)orvane_core::camera::codecs::write_png(std::filesystem::path(dir) / name, img);
  }
}

TEST(ImageDetailPanel, ShowsTheStatesBeforeAPhotograph) {
  Fixture f;
  f.in.image.reset();
  f.frame();
  EXPECT_FALSE(f.last.view);
  f.in.image = 0;
  f.in.photo = {state::photograph_requests::Displayed::Kind::Loading, nullptr};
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
  f.frame();
  ASSERT_TRUE(f.last.view);
  EXPECT_EQ(f.textures->uploads, 1);  // once per image
  ASSERT_NE(f.textures->store.find("detail_0"), nullptr);
  const DetailView& v = *f.last.view;
  EXPECT_EQ(v.image_size, (Vec2{600.0f, 400.0f}));
  const Mapping m = Mapping::of(v, {8.0f, 8.0f});
  const ImageU8 img = f.picture();
  keep_picture(img, "image_detail_quadrants.png");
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
  f.frame();
  EXPECT_EQ(f.textures->releases, 1);
  EXPECT_NE(f.textures->store.find("detail_1"), nullptr);
}

TEST(ImageDetailPanel, LooksZoomsAndResetsWithZ) {
  Fixture f;
  f.in.photo = quadrant_photo(600, 400);
  f.frame();
  f.in.look = look::Centre{{450.0f, 100.0f}, 100.0f};
  f.frame();
  ASSERT_TRUE(f.last.view);
  EXPECT_EQ(f.last.view->zoom, 32.0f);
  // Zoomed into the green quadrant: the panel centre is green.
  ImageU8 img = f.picture();
  EXPECT_EQ(at(img, 400, 250), (std::array<std::uint8_t, 3>{0, 255, 0}));
  // The wheel can never leave [1, 32].
  f.gui.move_pointer(ImVec2(400, 250));
  for (int i = 0; i < 5; ++i) {
    f.in.scroll = viewer_3d::ScrollInput{ImVec2(0, 10), true, {}, false};
    f.frame();
  }
  EXPECT_EQ(f.panel.zoom(), 32.0f);
  for (int i = 0; i < 40; ++i) {
    f.in.scroll = viewer_3d::ScrollInput{ImVec2(0, -3), true, {}, false};
    f.frame();
  }
  EXPECT_EQ(f.panel.zoom(), 1.0f);
  f.in.scroll.reset();
  f.in.look = look::Centre{{100.0f, 100.0f}, 4.0f};
  f.frame();
  EXPECT_EQ(f.panel.zoom(), 4.0f);
  ImGui::GetIO().KeysDown[viewer_3d::keys::Z] = true;
  f.frame();
  ImGui::GetIO().KeysDown[viewer_3d::keys::Z] = false;
  f.frame();
  EXPECT_EQ(f.panel.zoom(), 1.0f);
  EXPECT_EQ(f.panel.offset(), (Vec2{0.0f, 0.0f}));
}

TEST(ImageDetailPanel, ALargePhotographIsShrunkButHitTestsStayInFullResolution) {
  Fixture f(4096);
  f.in.photo = quadrant_photo(10000, 6000);
  f.frame();
  ASSERT_TRUE(f.panel.texture());
  EXPECT_EQ(f.panel.texture()->width, 4096u);
  EXPECT_EQ(f.panel.texture()->height, 2457u);
  EXPECT_EQ(*f.panel.image_size(), (Vec2{10000.0f, 6000.0f}));
  f.in.photo = {};  // evicted meanwhile: the texture stays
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
  f.panel.forget_recon(scene::ReconId{f.node.id.value + 1});
  EXPECT_TRUE(f.panel.texture());
  f.panel.forget_recon(f.node.id);
  EXPECT_FALSE(f.panel.texture());
  EXPECT_EQ(f.textures->releases, 1);
}

TEST(ImageDetailTexture, RgbBytesBecomeOpaquePixels) {
  const std::vector<std::uint8_t> rgb{1, 2, 3, 4, 5, 6, 7};
  const ColorImage img = texture::rgb_to_color_image(rgb, 2, 1);
  EXPECT_EQ(img.rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  const ColorImage shrunk = texture::fit_within(texture::rgb_to_color_image(std::vector<std::uint8_t>(12, 200), 4, 1), 2);
  EXPECT_EQ(shrunk.width, 2u);
  EXPECT_EQ(shrunk.height, 1u);
  EXPECT_EQ(shrunk.rgba, (std::vector<std::uint8_t>{200, 200, 200, 255, 200, 200, 200, 255}));
}

}  // namespace
}  // namespace vyo_explorer::image_detail
