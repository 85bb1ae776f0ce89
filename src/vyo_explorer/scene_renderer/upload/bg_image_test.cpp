/*
 * Checks the ray mesh against counts worked out by hand, then takes one renderer through a chain
 * of uploads on a GL device. The steps of the upload test build on each other: the red photograph
 * stays shown while bad names are refused, is then cleared, and only after that come the broken
 * and the oversized file. Photographs are written to a temporary directory that the
 * reconstructions name as their workspace, and a log capture shows when a file was tried.
 */
#include "vyo_explorer/scene_renderer/upload/bg_image.hpp"

#include <filesystem>
#include <unistd.h>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/test_support.hpp"

namespace vyo_explorer::scene_renderer {
namespace {

using namespace test_support;
namespace rc = orvane_core::reconstruction;
namespace ci = orvane_core::camera::intrinsics;
namespace bg = upload::bg_image;
namespace fs = std::filesystem;

// One 100×80 camera with one image, on top of an empty demo reconstruction. The pose keeps its
// defaults, which the mesh test relies on as unrotated and looking along −Z. The name is taken as
// it is, so tests can pass ones that lead out of the workspace.
rc::ZuvoReconstruction looking_down_minus_z(ci::CameraModel model, const fs::path& workspace, std::string name) {
  rc::ZuvoReconstruction r = rc::demo(0);
  r.image_table.cameras = {ci::CameraIntrinsics{std::move(model), 100, 80}};
  rc::ZuvoImage im;
  im.name = std::move(name);
  r.image_table.images = {im};
  r.workspace_dir = workspace;
  return r;
}

// The process id keeps test processes running side by side apart. Two instances alive in one
// process would share the directory, and the first to end would delete it for both. The destructor
// also runs when an ASSERT leaves the test early.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("orvane_bg_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

void write_photo(const fs::path& path, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3);
  // Pixels are interleaved without row padding, so k % 3 is the channel.
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = rgb[k % 3];
  ASSERT_TRUE(orvane_core::camera::codecs::write_png(path, orvane_core::camera::image::ImageU8(w, h, 3, bytes)).has_value());
}

TEST(BgImageMesh, SubdivisionFollowsTheLens) {
  const TempDir dir;
  const auto pinhole = looking_down_minus_z(ci::CameraModel::Pinhole{100, 100, 50, 40}, dir.path, "a.png");
  const auto m = bg::build_mesh(pinhole, 0);
  ASSERT_EQ(m.vertices.size(), 4u);
  // Vertices run row by row: 0 top left, 1 top right, 2 bottom left, 3 bottom right. The single
  // cell is split along the diagonal from 1 to 2.
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3}));
  EXPECT_EQ(m.vertices[0].uv, (std::array<float, 2>{0, 0}));
  EXPECT_EQ(m.vertices[1].uv, (std::array<float, 2>{1, 0}));
  EXPECT_EQ(m.vertices[2].uv, (std::array<float, 2>{0, 1}));
  EXPECT_EQ(m.vertices[3].uv, (std::array<float, 2>{1, 1}));
  // Top-left pixel corner: left, up and forward (−Z) for an unrotated camera.
  EXPECT_LT(m.vertices[0].direction[0], 0.0f);
  EXPECT_GT(m.vertices[0].direction[1], 0.0f);
  EXPECT_LT(m.vertices[0].direction[2], 0.0f);
  const auto opencv = looking_down_minus_z(ci::CameraModel::OpenCv{100, 100, 50, 40, 0.1, 0, 0, 0}, dir.path, "a.png");
  // 32 cells a side need 33 × 33 = 1089 vertices and 32 × 32 × 6 = 6144 indices.
  EXPECT_EQ(bg::build_mesh(opencv, 0).vertices.size(), 1089u);
  EXPECT_EQ(bg::build_mesh(opencv, 0).indices.size(), 6144u);
  const auto fisheye = looking_down_minus_z(ci::CameraModel::EquidistantFisheye{100, 50, 40}, dir.path, "a.png");
  // This lens has no coefficients but is still refined by its kind: 65 × 65 = 4225 vertices and 64
  // × 64 × 6 = 24576 indices.
  EXPECT_EQ(bg::build_mesh(fisheye, 0).vertices.size(), 4225u);
  EXPECT_EQ(bg::build_mesh(fisheye, 0).indices.size(), 24576u);
  EXPECT_EQ(sizeof(gpu_types::BgUniforms), gpu_types::BG_IMAGE_UNIFORMS_SIZE);
}

TEST(BgImageUpload, ShowsOnceRefusesEscapesAndDownscales) {
  REQUIRE_GL() device()->run([] {
    const TempDir dir;
    Scene s;
    LogCapture log;
    write_photo(dir.path / "red.png", 100, 80, {255, 0, 0});
    const auto r = looking_down_minus_z(ci::CameraModel::Pinhole{100, 100, 50, 40}, dir.path, "red.png");
    s.renderer.upload_bg_image(r, ReconId{1}, 0);
    ASSERT_EQ(s.renderer.bg_shown(), (std::optional<std::pair<ReconId, std::uint32_t>>{{ReconId{1}, 0}}));
    EXPECT_NE(log.text().find("[info] Loaded bg image " + (dir.path / "red.png").string() + " (100×80)"), std::string::npos)
        << log.text();
    // A pinhole has one cell, so two triangles.
    EXPECT_EQ(s.renderer.bg_index_count(), 6u);
    // Already shown: the file is not opened again.
    fs::remove(dir.path / "red.png");
    s.renderer.upload_bg_image(r, ReconId{1}, 0);
    EXPECT_EQ(log.text().find("Failed"), std::string::npos);
    // Looking through the camera from its own centre: the photograph fills the view.
    s.camera.camera = orvane_core::camera::Camera::look_at({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
    s.renderer.update_bg_image_uniforms(s.camera, Se3Transform::identity());
    s.renderer.update_uniforms(s.inputs);
    s.renderer.render(true, true, true, true);
    const auto shot = s.renderer.capture_edl_output();
    ASSERT_TRUE(shot.has_value());
    dump(*shot, "bg_image");
    // Channel values 0 and 255 map to themselves under sRGB conversion, so the colour can be
    // compared exactly.
    EXPECT_EQ(pixel(*shot, W / 2, H / 2), (Rgba{255, 0, 0, 255}));

    // Names leading out of the workspace are refused like unreadable files, and leave the shown photograph.
    std::uint32_t node = 10;
    for (const std::string name : {"../x.jpg", "/etc/x.jpg", ""}) {
      const auto bad = looking_down_minus_z(ci::CameraModel::Pinhole{100, 100, 50, 40}, dir.path, name);
      // A new node id each time makes a new pair. With the same id the second and third names
      // would return early as already failed and log nothing.
      s.renderer.upload_bg_image(bad, ReconId{node++}, 0);
      EXPECT_NE(log.text().find("[warning] Failed to load bg image " + name + ": "), std::string::npos) << name;
      EXPECT_EQ(s.renderer.bg_shown()->first, ReconId{1});
    }
    s.renderer.clear_bg_image();
    EXPECT_FALSE(s.renderer.bg_shown().has_value());
    // Clearing again with everything already empty must be harmless.
    s.renderer.clear_bg_image();

    // A broken photograph logs once while it stays looked through.
    { std::ofstream(dir.path / "broken.png") << "not a png"; }
    const auto broken = looking_down_minus_z(ci::CameraModel::Pinhole{100, 100, 50, 40}, dir.path, "broken.png");
    // Counts the lines in the whole log so far, so later expectations are running totals and not
    // counts per step.
    const auto failures = [&] {
      const std::string t = log.text();
      std::size_t n = 0;
      const std::string line = "Failed to load bg image " + (dir.path / "broken.png").string() + ": ";
      for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
      return n;
    };
    // The first call logs and records the pair in bg_failed_; the other two return on that record
    // without opening the file.
    for (int frame = 0; frame < 3; ++frame) s.renderer.upload_bg_image(broken, ReconId{3}, 0);
    EXPECT_EQ(failures(), 1u);
    EXPECT_FALSE(s.renderer.bg_shown().has_value());
    s.renderer.clear_bg_image();  // looked away
    s.renderer.upload_bg_image(broken, ReconId{3}, 0);
    // One failure from the loop and one after clear_bg_image forgot the failed pair.
    EXPECT_EQ(failures(), 2u);

    // Wider than any texture: halved until it fits.
    write_photo(dir.path / "wide.png", 20000, 4, {0, 0, 255});
    const auto wide = looking_down_minus_z(ci::CameraModel::Pinhole{100, 100, 50, 40}, dir.path, "wide.png");
    s.renderer.upload_bg_image(wide, ReconId{4}, 0);
    ASSERT_TRUE(s.renderer.bg_shown().has_value());
    GLint tw = 0, thh = 0;
    glGetTextureLevelParameteriv(s.renderer.bg_texture(), 0, GL_TEXTURE_WIDTH, &tw);
    glGetTextureLevelParameteriv(s.renderer.bg_texture(), 0, GL_TEXTURE_HEIGHT, &thh);
    EXPECT_LE(std::uint32_t(tw), s.renderer.limits().max_texture_dimension_2d);
    // The exact size depends on the device: 8192 takes two halvings, while a limit of 16384 would
    // stop after one, at 10000×2.
    if (s.renderer.limits().max_texture_dimension_2d == 8192) {
      EXPECT_EQ(tw, 5000);
      EXPECT_EQ(thh, 1);
    }
    // GL keeps an error flag until it is read, so a check at the end can also catch errors raised
    // by earlier steps.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  });
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer
