#include "vyo_explorer/scene_renderer/upload/surfels.hpp"

#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/test_support.hpp"

namespace vyo_explorer::scene_renderer {
namespace {

using namespace test_support;
namespace rc = orvane_core::reconstruction;
namespace pt = upload::patches;
using Set = std::unordered_set<std::uint32_t>;

TEST(SurfelAtlas, GridOverATableOfCases) {
  struct Case {
    std::uint32_t n, resolution, max_side, layers;
    upload::thumbnails::AtlasLayout expected;
    std::string warning;
  };
  const Case cases[] = {
      // 341 cells a side, four columns, three rows: an atlas of 96 × 72 pixels.
      {10, 24, 8192, 256, {4, 3, 4 * 341, 1, 10}, ""},
      {1, 16, 8192, 256, {1, 1, 512, 1, 1}, ""},
      // Four cells a side and two pages hold 32.
      {100, 64, 256, 2, {4, 4, 16, 2, 32},
       "GPU limits can only fit 32 of 100 patches in 2 atlas pages; extra patches will not be displayed"},
      // Unlike thumbnails, no cap of 128 columns.
      {40000, 1, 8192, 256, {200, 200, 200 * 8192, 1, 40000}, ""},
      // A bitmap as wide as the texture: one cell a page.
      {3, 8192, 8192, 2, {1, 1, 1, 2, 2},
       "GPU limits can only fit 2 of 3 patches in 2 atlas pages; extra patches will not be displayed"},
      {0, 16, 8192, 256, {0, 0, 0, 0, 0}, ""},
  };
  for (const Case& c : cases) {
    const auto l = pt::atlas_layout(c.n, c.resolution, c.max_side, c.layers);
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " R " << c.resolution);
    EXPECT_EQ(l.cols, c.expected.cols);
    EXPECT_EQ(l.rows, c.expected.rows);
    EXPECT_EQ(l.per_page, c.expected.per_page);
    EXPECT_EQ(l.pages, c.expected.pages);
    EXPECT_EQ(l.placed, c.expected.placed);
    EXPECT_EQ(pt::shortfall_warning(l, c.n), c.warning);
  }
  // The thumbnail grid keeps its cap through the shared arithmetic.
  EXPECT_EQ(upload::thumbnails::atlas_layout(40000, 8192, 256).cols, 64u);
  EXPECT_EQ(upload::thumbnails::grid_layout(40000, 8192, 256, 128).cols, 128u);
}

// Points on a row at z = 0 with square patches facing +Z, each bitmap split in four coloured quadrants:
// top left green, top right red, bottom left blue, bottom right white (top is +v).
using TexelFn = std::function<std::array<std::uint8_t, 4>(std::size_t point, std::uint32_t x, std::uint32_t y)>;

std::array<std::uint8_t, 4> quadrant(std::uint32_t x, std::uint32_t y, std::uint32_t r) {
  const bool right = x >= r / 2, bottom = y >= r / 2;
  if (!bottom) return right ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 255, 0, 255};
  return right ? std::array<std::uint8_t, 4>{255, 255, 255, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 255};
}

rc::ZuvoReconstruction surfel_recon(std::size_t n, std::uint32_t resolution = 8, const TexelFn& texel = {},
                                    float half = 1.0f, std::size_t bitmap_width = 0) {
  rc::ZuvoReconstruction r = rc::demo(n);
  auto& set = r.point_set;
  std::vector<float> u, v;
  for (std::size_t k = 0; k < n; ++k) {
    set.points[k].position_xyzw = {3.0 * double(k), 0.0, 0.0, 1.0};
    u.insert(u.end(), {half, 0.0f, 0.0f});
    v.insert(v.end(), {0.0f, half, 0.0f});
  }
  set.patch_u_halfvec_xyz = rc::NdArray<float>({n, 3}, u);
  set.patch_v_halfvec_xyz = rc::NdArray<float>({n, 3}, v);
  const std::uint32_t rr = resolution;
  const std::size_t w = bitmap_width ? bitmap_width : rr;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(n * rr * w * 4);
  for (std::size_t k = 0; k < n; ++k)
    for (std::uint32_t y = 0; y < rr; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto c = texel ? texel(k, x, y) : quadrant(x, y, rr);
        bytes.insert(bytes.end(), c.begin(), c.end());
      }
  set.patch_bitmaps_y_x_rgba = std::make_shared<const rc::NdArray<std::uint8_t>>(
      std::vector<std::size_t>{n, rr, w, 4}, std::move(bytes));
  return r;
}

TEST(SurfelPacking, PointsWithAPatchAndTheirLiveness) {
  rc::ZuvoReconstruction r = surfel_recon(5, 2);
  auto& u = r.point_set.patch_u_halfvec_xyz->values;
  std::fill_n(u.begin() + 3, 3, 0.0f);                               // point 1: no patch
  u[3 * 2 + 1] = std::numeric_limits<float>::quiet_NaN();            // point 2: NaN counts as a patch
  std::fill_n(u.begin() + 9, 3, 0.0f);                               // point 3: none
  u[3 * 3 + 2] = -0.0f;                                              // still zero
  EXPECT_EQ(pt::packed_points(r.point_set, 5), (std::vector<std::uint32_t>{0, 2, 4}));
  // The shortest of the columns bounds the scan.
  EXPECT_EQ(pt::packed_points(r.point_set, 3), (std::vector<std::uint32_t>{0, 2}));
  r.point_set.patch_v_halfvec_xyz->values.resize(3 * 4);
  EXPECT_EQ(pt::packed_points(r.point_set, 5), (std::vector<std::uint32_t>{0, 2}));
  r.point_set.patch_v_halfvec_xyz.reset();
  EXPECT_TRUE(pt::packed_points(r.point_set, 5).empty());

  std::vector<gpu_types::PatchInstance> inst(4);
  for (std::uint32_t k = 0; k < 4; ++k) inst[k].point_index = 10 + k;
  EXPECT_EQ(pt::patch_liveness(inst, Set{11, 12}, Set{12, 13}), (std::vector<std::uint32_t>{1, 0, 0, 2}));
}

// Uploads `recon` as node `id` with its surfels; its points stay hidden so that only the surfels draw.
ReconResources& upload_surfels(Scene& s, std::uint32_t id, const rc::ZuvoReconstruction& recon,
                               std::optional<std::uint32_t>* placed = nullptr) {
  s.renderer.upload_points(ReconId{id}, recon, orvane_progress::Progress::none());
  const auto n = s.renderer.upload_patches(ReconId{id}, recon, orvane_progress::Progress::none());
  if (placed != nullptr) *placed = n;
  ReconResources& r = *s.renderer.node(ReconId{id});
  r.show_points = false;
  r.pickable = true;
  return r;
}

Rgba at(const Screenshot& shot, double x, double y, double z = 0.0) {
  const auto p = pixel_of(x, y, z);
  return pixel(shot, std::uint32_t(p[0]), std::uint32_t(p[1]));
}

void expect_colour_near(const Rgba& got, const Rgba& want, int tolerance = 6) {
  EXPECT_NEAR(got.r, want.r, tolerance) << got;
  EXPECT_NEAR(got.g, want.g, tolerance) << got;
  EXPECT_NEAR(got.b, want.b, tolerance) << got;
}

const Rgba BACKGROUND{30, 30, 35, 255};

TEST(SurfelRender, OrientedTexturedCulledAndPickedAsItsPoint) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    const rc::ZuvoReconstruction recon = surfel_recon(1, 8);
    std::optional<std::uint32_t> placed;
    LogCapture log;
    upload_surfels(s, 3, recon, &placed);
    EXPECT_EQ(placed, std::optional<std::uint32_t>(1u));
    EXPECT_NE(log.text().find("[vyo_explorer::scene_renderer::upload::patches] [info] Uploaded 1 patches (8×8 px) "
                              "as 8×8 × 1 page(s) atlas (0.0 MiB)"),
              std::string::npos)
        << log.text();
    Screenshot shot = s.frame();
    dump(shot, "surfel_quadrants");
    // Columns run with +u, the bitmap's top row toward +v.
    expect_colour_near(at(shot, -0.5, 0.5), {0, 255, 0, 255});
    expect_colour_near(at(shot, 0.5, 0.5), {255, 0, 0, 255});
    expect_colour_near(at(shot, -0.5, -0.5), {0, 0, 255, 255});
    expect_colour_near(at(shot, 0.5, -0.5), {255, 255, 255, 255});
    EXPECT_EQ(at(shot, 1.4, 0.0), BACKGROUND);
    // It picks as its point; its linear depth is 0, so it gives no depth.
    const auto hit = s.pick(std::uint32_t(pixel_of(0.5, 0.5)[0]), std::uint32_t(pixel_of(0.5, 0.5)[1]));
    ASSERT_TRUE(hit && hit->hit);
    EXPECT_EQ(*hit->hit, (PickHit{PickPoint{ReconId{3}, 0}}));
    // A deleted point's surfel collapses, a call-out leaves it drawn.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{3}, Set{0}, Set{}), 1u);
    EXPECT_EQ(at(s.frame(), 0.5, 0.5), BACKGROUND);
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{3}, Set{}, Set{0}), 1u);
    expect_colour_near(at(s.frame(), 0.5, 0.5), {255, 0, 0, 255});
    // Seen from behind it is culled.
    s.camera.camera = orvane_core::camera::Camera::look_at({0, 0, -EYE_DISTANCE}, {0, 0, 0}, {0, 1, 0});
    shot = s.frame();
    dump(shot, "surfel_behind");
    EXPECT_EQ(at(shot, 0.0, 0.0), BACKGROUND);
  });
}

TEST(SurfelRender, AtInfinityFacesEveryViewer) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    rc::ZuvoReconstruction recon = surfel_recon(
        1, 4, [](std::size_t, std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 4>{255, 128, 0, 255}; },
        0.2f);
    // Straight ahead of the camera on +Z, its normal pointing away from the eye.
    recon.point_set.points[0].position_xyzw = {0.0, 0.0, -1.0, 0.0};
    recon.point_set.patch_v_halfvec_xyz->values = {0.0f, -0.2f, 0.0f};
    upload_surfels(s, 1, recon);
    Screenshot shot = s.frame();
    dump(shot, "surfel_infinity");
    expect_colour_near(pixel(shot, W / 2, H / 2), {255, 128, 0, 255}, 10);
    // A finite point in front of it hides it: the surfel sits just in front of the far plane.
    s.add(2, {{{0, 0, 0}, packed(0, 0, 255)}}, 2.0f);
    shot = s.frame();
    EXPECT_LT(pixel(shot, W / 2, H / 2).r, 60) << pixel(shot, W / 2, H / 2);
  });
}

TEST(SurfelRender, CoverageCutoffOpacityAndTint) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    // Left half transparent, right half opaque grey 200.
    const rc::ZuvoReconstruction recon = surfel_recon(1, 8, [](std::size_t, std::uint32_t x, std::uint32_t) {
      return x < 4 ? std::array<std::uint8_t, 4>{200, 200, 200, 0} : std::array<std::uint8_t, 4>{200, 200, 200, 255};
    });
    ReconResources& r = upload_surfels(s, 1, recon);
    // Texels no view covered are left out at every cutoff, the lowest included.
    for (const float cutoff : {0.0f, 0.5f}) {
      s.inputs.alpha_cutoff = cutoff;
      const Screenshot cut = s.frame();
      EXPECT_EQ(at(cut, -0.5, 0.0), BACKGROUND) << "cutoff " << cutoff;
      expect_colour_near(at(cut, 0.5, 0.0), {200, 200, 200, 255});
    }
    Screenshot shot = s.frame();
    // Half opacity: halfway, in linear light, between the grey and the background.
    s.inputs.patch_opacity = 0.5f;
    shot = s.frame();
    const Rgba half = at(shot, 0.5, 0.0);
    EXPECT_GT(half.r, 100) << half;
    EXPECT_LT(half.r, 190) << half;
    // The tint is mixed in before the translucency: the channels part.
    r.tint = std::array<std::uint8_t, 3>{255, 0, 0};
    shot = s.frame();
    dump(shot, "surfel_tinted");
    const Rgba tinted = at(shot, 0.5, 0.0);
    EXPECT_GT(tinted.r, half.r + 10) << tinted;
    EXPECT_LT(tinted.g, half.g - 10) << tinted;
  });
}

TEST(SurfelRender, HiddenLayerAndUnpickableNode) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    ReconResources& r = upload_surfels(s, 2, surfel_recon(1));
    const auto p = pixel_of(0.5, 0.5);
    r.pickable = false;
    auto hit = s.pick(std::uint32_t(p[0]), std::uint32_t(p[1]));
    ASSERT_TRUE(hit.has_value());
    EXPECT_FALSE(hit->hit.has_value());
    r.pickable = true;
    r.show_patches = false;
    EXPECT_EQ(at(s.frame(), 0.5, 0.5), BACKGROUND);
    r.show_patches = true;
    s.renderer.update_uniforms(s.inputs);
    s.renderer.render(true, true, false, false);  // the layer toggle
    EXPECT_EQ(at(*s.renderer.capture_edl_output(), 0.5, 0.5), BACKGROUND);
  });
}

TEST(SurfelUpload, RefusalsAndWarnings) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    struct Case {
      const char* name;
      rc::ZuvoReconstruction recon;
      std::string warning;  // empty: none
    };
    rc::ZuvoReconstruction zero_u = surfel_recon(3);
    std::fill(zero_u.point_set.patch_u_halfvec_xyz->values.begin(), zero_u.point_set.patch_u_halfvec_xyz->values.end(),
              0.0f);
    rc::ZuvoReconstruction no_bitmaps = surfel_recon(2);
    no_bitmaps.point_set.patch_bitmaps_y_x_rgba.reset();
    rc::ZuvoReconstruction short_bytes = surfel_recon(2);
    auto torn = *short_bytes.point_set.patch_bitmaps_y_x_rgba;
    torn.values.resize(torn.values.size() - 1);
    short_bytes.point_set.patch_bitmaps_y_x_rgba = std::make_shared<const rc::NdArray<std::uint8_t>>(torn);
    std::vector<Case> cases;
    cases.push_back({"zero u", std::move(zero_u), ""});
    cases.push_back({"no bitmaps", std::move(no_bitmaps), ""});
    cases.push_back({"torn bitmap bytes", std::move(short_bytes), ""});
    cases.push_back({"non-square", surfel_recon(2, 24, {}, 1.0f, 16),
                     "[warning] patch bitmaps are non-square (24×16); skipping patches"});
    cases.push_back({"too large", surfel_recon(2, 64),
                     "[warning] patch bitmap resolution 64 exceeds the GPU texture limit 32; skipping patches"});
    std::uint32_t id = 1;
    for (Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      s.renderer.ensure_pipelines(orvane_progress::Progress::none());
      RenderLimits small = query_render_limits();
      small.max_texture_dimension_2d = 32;
      s.renderer.override_limits(small);
      std::optional<std::uint32_t> placed;
      const ReconResources& r = upload_surfels(s, id++, c.recon, &placed);
      EXPECT_EQ(placed, std::optional<std::uint32_t>(0u));
      EXPECT_FALSE(r.patches.has_value());
      if (c.warning.empty()) EXPECT_EQ(log.text().find("[warning]"), std::string::npos) << log.text();
      else EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    }
  });
}

TEST(SurfelUpload, AtlasShortfallKeepsThePlacedPatches) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.renderer.ensure_pipelines(orvane_progress::Progress::none());
    RenderLimits small = query_render_limits();
    small.max_texture_dimension_2d = 16;  // two 8-pixel cells a side
    small.max_texture_array_layers = 1;
    s.renderer.override_limits(small);
    LogCapture log;
    std::optional<std::uint32_t> placed;
    const ReconResources& r = upload_surfels(s, 1, surfel_recon(5), &placed);
    EXPECT_EQ(placed, std::optional<std::uint32_t>(4u));
    EXPECT_NE(log.text().find("[warning] GPU limits can only fit 4 of 5 patches in 1 atlas pages; extra patches will "
                              "not be displayed"),
              std::string::npos)
        << log.text();
    ASSERT_TRUE(r.patches.has_value());
    EXPECT_EQ(r.patches->count, 4u);
    EXPECT_EQ(r.patches->packed, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_FALSE(r.patches->slot_of_point.contains(4));
    // The fifth point's mask write finds no slot and touches nothing.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{1}, Set{4}, Set{}), 1u);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  });
}

TEST(SurfelUpload, EachCellHoldsItsOwnBitmap) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    // Ten 24-pixel bitmaps, each one flat colour of its own.
    const auto colour = [](std::size_t k) {
      return std::array<std::uint8_t, 4>{std::uint8_t(20 * k + 10), std::uint8_t(250 - 20 * k), 77, 255};
    };
    const rc::ZuvoReconstruction recon = surfel_recon(10, 24, [&](std::size_t k, std::uint32_t, std::uint32_t) { return colour(k); });
    const ReconResources& r = upload_surfels(s, 1, recon);
    ASSERT_TRUE(r.patches.has_value());
    const PatchResources& p = *r.patches;
    EXPECT_EQ(p.atlas_cols, 4u);
    EXPECT_EQ(p.atlas_rows, 3u);
    std::vector<std::uint8_t> texels(96 * 72 * 4);
    glGetTextureImage(p.atlas.get(), 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(texels.size()), texels.data());
    const auto texel = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* q = texels.data() + (std::size_t{y} * 96 + x) * 4;
      return std::array<std::uint8_t, 4>{q[0], q[1], q[2], q[3]};
    };
    for (std::uint32_t slot = 0; slot < 10; ++slot) {
      const std::uint32_t column = slot % 4, row = slot / 4;
      EXPECT_EQ(texel(column * 24 + 12, row * 24 + 12), colour(slot)) << slot;
    }
    // Slot 9 sits in column 1 of row 2; the rest of that row stays clear.
    EXPECT_EQ(texel(1 * 24 + 3, 2 * 24 + 3), colour(9));
    EXPECT_EQ(texel(2 * 24 + 12, 2 * 24 + 12), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  });
}

TEST(SurfelUpload, SameBitmapsKeepTheAtlasAndFollowMovedPoints) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    rc::ZuvoReconstruction recon = surfel_recon(2);
    const ReconResources& r = upload_surfels(s, 1, recon);
    ASSERT_TRUE(r.patches.has_value());
    const GLuint atlas = r.patches->atlas.get();
    // Same bitmaps, same patch-bearing points: kept.
    EXPECT_EQ(s.renderer.upload_patches(ReconId{1}, recon, orvane_progress::Progress::none()), std::nullopt);
    EXPECT_EQ(r.patches->atlas.get(), atlas);
    // Moved points under the same bitmaps: the atlas stays, the surfel follows.
    recon.point_set.points[0].position_xyzw = {-1.0, 0.5, 0.0, 1.0};
    EXPECT_EQ(s.renderer.upload_patches(ReconId{1}, recon, orvane_progress::Progress::none()), std::nullopt);
    EXPECT_EQ(r.patches->atlas.get(), atlas);
    const Screenshot shot = s.frame();
    expect_colour_near(at(shot, -0.5, 1.0), {255, 0, 0, 255});
    // A point losing its patch changes the packed list: rebuilt.
    std::fill_n(recon.point_set.patch_u_halfvec_xyz->values.begin() + 3, 3, 0.0f);
    EXPECT_EQ(s.renderer.upload_patches(ReconId{1}, recon, orvane_progress::Progress::none()),
              std::optional<std::uint32_t>(1u));
    // New bitmaps (another array, equal bytes): rebuilt.
    recon.point_set.patch_bitmaps_y_x_rgba =
        std::make_shared<const rc::NdArray<std::uint8_t>>(*recon.point_set.patch_bitmaps_y_x_rgba);
    EXPECT_EQ(s.renderer.upload_patches(ReconId{1}, recon, orvane_progress::Progress::none()),
              std::optional<std::uint32_t>(1u));
  });
}

TEST(SurfelUpload, AdditionsCarryTheirOwnSurfels) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    auto base = std::make_shared<const rc::ZuvoReconstruction>(surfel_recon(2));
    rc::EditedReconstruction edited(base);
    auto record = edited.point(0)->to_record();
    record.point.position_xyzw = {0.0, 0.0, 0.0, 1.0};
    const auto added = edited.add_point(record);
    ASSERT_TRUE(added.has_value());
    ASSERT_EQ(*added, 2u);
    ASSERT_TRUE(edited.delete_point(0).has_value());
    upload_surfels(s, 4, *base);
    s.renderer.upload_additions(ReconId{4}, edited);
    s.renderer.update_point_mask(ReconId{4}, edited.deleted(), Set{});
    const ReconResources& r = *s.renderer.node(ReconId{4});
    ASSERT_TRUE(r.additions && r.additions->patches);
    const PatchResources& p = *r.additions->patches;
    EXPECT_EQ(p.count, 1u);
    EXPECT_EQ(p.slot_of_point.at(2), 0u);
    // The base surfel at the origin is deleted; the added one stands in its place and picks as point 2.
    Screenshot shot = s.frame();
    dump(shot, "surfel_addition");
    expect_colour_near(at(shot, 0.5, 0.5), {255, 0, 0, 255});
    const auto hit = s.pick(std::uint32_t(pixel_of(0.5, 0.5)[0]), std::uint32_t(pixel_of(0.5, 0.5)[1]));
    ASSERT_TRUE(hit && hit->hit);
    EXPECT_EQ(*hit->hit, (PickHit{PickPoint{ReconId{4}, 2}}));
    // Deleting the addition collapses its surfel through the additions' own slot map.
    s.renderer.update_point_mask(ReconId{4}, Set{0, 2}, Set{});
    EXPECT_EQ(at(s.frame(), 0.5, 0.5), BACKGROUND);
  });
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer
