/*
 * Checks frustum geometry, colour words, atlas layout and thumbnail lookup against values worked
 * out by hand, then renders a small scene and reads back pixels. The geometry tests share a
 * one-camera reconstruction whose lens, size and position they choose. The render test follows the
 * order the renderer needs: create the node, upload thumbnails, upload frustums, set colours.
 * After that it only changes colours or the placed count and draws again.
 */
#include "vyo_explorer/scene_renderer/upload/frusta.hpp"

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/test_support.hpp"
#include "vyo_explorer/scene_renderer/upload/thumbnails.hpp"

namespace vyo_explorer::scene_renderer {
namespace {

using namespace test_support;
namespace rc = orvane_core::reconstruction;
namespace ci = orvane_core::camera::intrinsics;
namespace fr = upload::frusta;
namespace th = upload::thumbnails;
using F3 = std::array<float, 3>;

// One image of `camera` at `centre`, looking along −Z with +Y up.
rc::ZuvoReconstruction one_camera(ci::CameraModel model, std::uint32_t w, std::uint32_t h, std::array<double, 3> centre = {0, 0, 0}) {
  rc::ZuvoReconstruction r = rc::demo(0);
  r.image_table.cameras = {ci::CameraIntrinsics{std::move(model), w, h}};
  rc::ZuvoImage im;
  im.name = "a.jpg";
  // The stored translation maps world to camera, so without rotation it is the negated centre.
  im.translation_xyz = {-centre[0], -centre[1], -centre[2]};
  r.image_table.images = {im};
  // Starts without stored thumbnails, so each test decides which ones exist.
  r.image_table.thumbnails_y_x_rgb.reset();
  return r;
}

void expect_near(const F3& a, const F3& b) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-6) << k;
}

TEST(FrustumGeometry, PinholeCornersEdgesAndQuad) {
  const auto r = one_camera(ci::CameraModel::Pinhole{100, 100, 50, 40}, 100, 80);
  const auto g = fr::build_frustum_geometry(r, 1.0, true);
  ASSERT_EQ(g.edges.size(), 8u);
  // The corner at pixel (0, 0) lies (0 − 50) / 100 = −0.5 to the side and 40 / 100 = 0.4 up, as
  // pixel rows grow downwards while +Y points up. Depth 1 along −Z gives z = −1.
  const F3 tl{-0.5f, 0.4f, -1}, tr{0.5f, 0.4f, -1}, br{0.5f, -0.4f, -1}, bl{-0.5f, -0.4f, -1};
  // Edges 0 to 3 run from the centre to the corners, 4 to 7 go round the rim and end where they
  // began.
  expect_near(g.edges[0].b, tl);
  expect_near(g.edges[1].b, tr);
  expect_near(g.edges[2].b, br);
  expect_near(g.edges[3].b, bl);
  expect_near(g.edges[4].a, tl);
  expect_near(g.edges[7].b, tl);
  ASSERT_EQ(g.quads.size(), 1u);
  expect_near(g.quads[0].top_left, tl);
  expect_near(g.quads[0].top_right, tr);
  expect_near(g.quads[0].bottom_left, bl);
  expect_near(g.quads[0].bottom_right, br);
  EXPECT_TRUE(g.vertices.empty() && g.indices.empty());
  // Without an atlas: edges only.
  const auto bare = fr::build_frustum_geometry(r, 1.0, false);
  EXPECT_EQ(bare.edges.size(), 8u);
  EXPECT_TRUE(bare.quads.empty() && bare.vertices.empty() && bare.indices.empty());
}

TEST(FrustumGeometry, FisheyeIsTessellatedEvenWithoutDistortion) {
  const auto r = one_camera(ci::CameraModel::EquidistantFisheye{100, 50, 40}, 100, 80);
  EXPECT_EQ(fr::tessellation(r.image_table.cameras[0]), 16u);
  const auto g = fr::build_frustum_geometry(r, 2.0, true);
  // 4 edges to the corners plus 4 × 16 on the rim make 68; the surface has 17 × 17 = 289 vertices
  // and 16 × 16 × 6 = 1536 indices.
  EXPECT_EQ(g.edges.size(), 68u);
  EXPECT_EQ(g.vertices.size(), 289u);
  EXPECT_EQ(g.indices.size(), 1536u);
  // The highest index is the last vertex, so no triangle reaches past the list.
  EXPECT_EQ(*std::max_element(g.indices.begin(), g.indices.end()), 288u);
  // The rim closes: the last edge ends where the first rim edge starts.
  expect_near(g.edges.back().b, g.edges[4].a);
  EXPECT_EQ(g.vertices[288].uv, (std::array<float, 2>{1, 1}));
  // The same lens kind with and without a coefficient: only distortion that is present makes it a
  // grid.
  EXPECT_EQ(fr::tessellation(ci::CameraIntrinsics{ci::CameraModel::SimpleRadial{100, 50, 40, 0.1}, 100, 80}), 4u);
  EXPECT_EQ(fr::tessellation(ci::CameraIntrinsics{ci::CameraModel::SimpleRadial{100, 50, 40, 0.0}, 100, 80}), 0u);
}

TEST(FrustumColors, LaterHighlightsWinAndStrayIndexesAreIgnored) {
  const std::vector<std::uint32_t> track{1, 2, 9}, siblings{2, 3, 40};
  // Image 1 is on the track and selected, 2 is a sibling and on the track, 3 is a sibling and
  // hidden; in each case the later paint stays. Indexes 9 and 40 lie past the 5 images.
  const auto w = fr::frustum_colors(5, 1, 3, track, siblings);
  EXPECT_EQ(w, (std::vector<std::uint32_t>{fr::PLAIN, fr::SELECTED, fr::TRACK, fr::HIDDEN, fr::PLAIN}));
  // The camera looked through stays hidden even when selected.
  EXPECT_EQ(fr::frustum_colors(2, 0, 0, {}, {})[0], fr::HIDDEN);
  EXPECT_EQ(fr::frustum_colors(2, 7, std::nullopt, {}, {}), (std::vector<std::uint32_t>(2, fr::PLAIN)));
  // Alpha 180 is 0xB4 and sits in the top byte.
  EXPECT_EQ(fr::PLAIN, 0xB4FFFFFFu);
}

TEST(ThumbnailAtlas, LayoutOverDeviceLimits) {
  struct Case {
    std::uint32_t n, side, layers;
    th::AtlasLayout expected;
  };
  // Tiles are 128 texels a side, so a limit of 8192 allows 64 rows. The third expected number is
  // columns times the rows the limit allows, not the rows in use: 100 thumbnails in 10 columns
  // give 10 × 64 = 640. With 200000 thumbnails and 2 layers of 4096 only 8192 are placed, and a
  // limit of 100 cannot hold even one tile.
  for (const Case& c : {
           Case{100, 8192, 256, {10, 10, 640, 1, 100}},
           Case{10000, 8192, 256, {64, 64, 4096, 3, 10000}},
           Case{1, 8192, 256, {1, 1, 64, 1, 1}},
           Case{17, 8192, 256, {5, 4, 320, 1, 17}},
           Case{200000, 8192, 2, {64, 64, 4096, 2, 8192}},
           Case{40000, 32768, 1, {128, 256, 32768, 1, 32768}},
           Case{300, 1024, 2, {8, 8, 64, 2, 128}},
           Case{5, 100, 4, {0, 0, 0, 0, 0}},
           Case{0, 8192, 256, {0, 0, 0, 0, 0}},
       }) {
    const auto l = th::atlas_layout(c.n, c.side, c.layers);
    EXPECT_EQ(std::tie(l.cols, l.rows, l.per_page, l.pages, l.placed),
              std::tie(c.expected.cols, c.expected.rows, c.expected.per_page, c.expected.pages, c.expected.placed))
        << c.n << " " << c.side << " " << c.layers;
    // The warning is empty exactly when everything was placed; zero thumbnails count as placed,
    // five on a side of 100 do not.
    EXPECT_EQ(th::shortfall_warning(l, c.n).empty(), l.placed >= c.n) << c.n;
  }
  EXPECT_EQ(th::shortfall_warning(th::atlas_layout(300, 1024, 2), 300),
            "GPU limits can only fit 128 of 300 thumbnails in 2 atlas pages; extra thumbnails will not be displayed");
}

TEST(ThumbnailAtlas, CellSourcesAndGreyFallback) {
  auto r = one_camera(ci::CameraModel::Pinhole{100, 100, 50, 40}, 100, 80);
  const std::vector<std::uint8_t> grey(th::CELL_BYTES, 128);
  // Comparing addresses shows that the fallback is a view of the caller's grey buffer and not a
  // copy.
  EXPECT_EQ(th::cell(nullptr, r, 0, grey).data(), grey.data());
  std::vector<std::uint8_t> stored(th::CELL_BYTES, 7);
  r.image_table.thumbnails_y_x_rgb =
      std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{1, 128, 128, 3}, stored);
  EXPECT_EQ(th::cell(nullptr, r, 0, grey)[5], 7);
  display_thumbnails::DisplayThumbnails shown;
  shown.rows = std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{1, 128, 128, 3},
                                                                 std::vector<std::uint8_t>(th::CELL_BYTES, 9));
  shown.row_by_name = display_thumbnails::names_to_rows(r.image_table.images);
  // The display set wins over the stored thumbnails: 9, not 7.
  EXPECT_EQ(th::cell(&shown, r, 0, grey)[5], 9);
  // There is only image 0, so index 1 falls back to grey.
  EXPECT_EQ(th::cell(&shown, r, 1, grey).data(), grey.data());
}

// The scene camera sits at z = 5; the image's camera at z = 3 looks toward it along −Z, its far plane at z = 2.
TEST(FrustumRender, EdgesInTheirColoursAndQuadsShowTheirCells) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    LogCapture log;
    auto r = one_camera(ci::CameraModel::Pinhole{100, 100, 50, 40}, 100, 80, {0, 0, 3});
    r.image_table.images.push_back(r.image_table.images[0]);
    r.image_table.images[1].name = "b.jpg";
    r.image_table.images[1].translation_xyz = {-10, 0, -3};  // off screen
    std::vector<std::uint8_t> red(2 * th::CELL_BYTES, 0);
    // Sets the first of every three interleaved bytes, which makes both cells pure red.
    for (std::size_t k = 0; k < red.size(); k += 3) red[k] = 255;
    r.image_table.thumbnails_y_x_rgb =
        std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{2, 128, 128, 3}, red);
    s.renderer.ensure_recon(ReconId{1}, orvane_progress::Progress::none());
    s.renderer.node(ReconId{1})->pickable = true;
    EXPECT_EQ(s.renderer.upload_thumbnails(ReconId{1}, r, nullptr, orvane_progress::Progress::none()), 2u);
    // A repeated upload of the same thumbnails does no work and reports that with an empty result.
    EXPECT_EQ(s.renderer.upload_thumbnails(ReconId{1}, r, nullptr, orvane_progress::Progress::none()), std::nullopt);
    EXPECT_NE(log.text().find("[vyo_explorer::scene_renderer::upload::thumbnails] [info] Uploaded 2 thumbnails as 256×128 × 1 page(s) atlas (2×1 grid per page)"),
              std::string::npos) << log.text();
    // Depth is 0.5 × 2 = 1, which puts the far plane at z = 2. The atlas is already there, so each
    // image gets its quad besides its 8 edges.
    s.renderer.upload_frustums(ReconId{1}, r, 0.5f, 2.0f);
    EXPECT_EQ(s.renderer.node(ReconId{1})->edge_count, 16u);
    EXPECT_EQ(s.renderer.node(ReconId{1})->quad_count, 2u);
    s.renderer.update_frustum_colors(ReconId{1}, 2, 0, std::nullopt, {}, {});
    Screenshot shot = s.frame();
    dump(shot, "frustum");
    const auto at = [&](double x, double y, double z) {
      const auto p = pixel_of(x, y, z);
      return pixel(shot, std::uint32_t(p[0]), std::uint32_t(p[1]));
    };
    EXPECT_EQ(at(0, 0.4, 2), (Rgba{0, 255, 255, 255}));   // top far edge, selected
    // The far surface spans ±0.5 in x and ±0.4 in y, so this point is well clear of the edges.
    EXPECT_EQ(at(0.3, 0.0, 2), (Rgba{255, 0, 0, 255}));   // inside the quad: the red thumbnail
    // Hidden: nothing of frustum or picture.
    s.renderer.update_frustum_colors(ReconId{1}, 2, 0, 0, {}, {});
    // Image 0 is passed as both selected and hidden; hidden wins, and both points show the
    // background.
    shot = s.frame();
    EXPECT_EQ(at(0, 0.4, 2), (Rgba{30, 30, 35, 255}));
    EXPECT_EQ(at(0.3, 0.0, 2), (Rgba{30, 30, 35, 255}));
    // An image past the placed count shows grey, not a tile of another image.
    s.renderer.update_frustum_colors(ReconId{1}, 2, std::nullopt, std::nullopt, {}, {});
    // The atlas still holds the red tiles, so red here would mean the placed count was not
    // respected.
    s.renderer.node(ReconId{1})->thumbnails_placed = 0;
    shot = s.frame();
    dump(shot, "frustum_unplaced");
    EXPECT_EQ(at(0.3, 0.0, 2), (Rgba{128, 128, 128, 255}));
  });
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer
