/*
 * Exercises the rendering of a context tile, a square of image samples around a patch with room
 * for shifted reads, and the functions that read cores out of it. Rendering tests compare tiles
 * from a synthetic plane scene with the scene's own colours, or with the camera resampler run step
 * by step. Reading tests fill a tile by formula, mark cells as holes and check which cores can
 * still be read and how they are normalised. `valid` has `side` entries a row, while `holes` and
 * `planes` have `stride`, so the two indexings must not be mixed.
 */
#include "orvane_core/patch/keypoint_localize/context_tile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/keypoint_localize/reserve.hpp"
#include "orvane_core/patch/keypoint_localize/tile_test_support.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_localize {
namespace {

using normal_refine::build_support;

// The scene is built on the first call and shared by later tests through a const reference, so one
// test does not alter what another sees.
const test_scene::PlaneScene& tile_scene() {
  static const test_scene::PlaneScene scene([] {
    test_scene::PlaneSceneOptions o;
    o.cameras = 3;
    o.focal = 100.0;
    return o;
  }());
  return scene;
}

using test_tiles::make_tile;

// Marks a cell as not rendered in both records, so the tile stays consistent whichever one a
// function reads. The plane samples keep their values, so a reader that ignored the marks would
// still return plausible numbers.
void knock_out(ContextTile& t, std::size_t r, std::size_t k) {
  t.valid[r * t.side + k] = 0;
  t.holes[r * t.stride + k] = 1.0f;
}

// Row phase and column frequency both depend on the channel, so the channels are not scaled copies
// of each other and a mix-up shows in the results. Values stay between 65 and 135.
double texture(std::size_t c, std::size_t r, std::size_t k) {
  return 100.0 + 20.0 * std::sin(0.7 * static_cast<double>(r) + 1.3 * static_cast<double>(c)) +
         15.0 * std::cos(0.45 * static_cast<double>(k) * static_cast<double>(c + 1));
}

TEST(ContextTile, StrideLeavesFifteenSpareValuesInWholeEights) {
  for (std::uint64_t side : {1u, 2u, 8u, 9u, 17u, 48u, 49u}) {
    // Side 9 needs at least 24, already a multiple of 8; side 2 needs 17, which becomes 24.
    // Rounding up adds at most 7, so the stride never exceeds side + 22.
    const std::uint64_t stride = tile_stride(side);
    EXPECT_EQ(stride % 8, 0u) << side;
    EXPECT_GE(stride, side + 15) << side;
    EXPECT_LT(stride, side + 23) << side;
  }
  EXPECT_EQ(tile_stride(48), 64u);
}

TEST(ContextTile, RendersThePlaneAroundThePatchCentre) {
  const test_scene::PlaneScene& scene = tile_scene();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3, 0.1, -0.05);
  const std::uint32_t rs = 24, side = 48;
  // A cell is the patch's full width of 0.6 over 24 core cells, 0.025. The tile has 48 such cells
  // and so spans 1.2, twice the patch at the same density.
  const std::array<double, 2> cell{2.0 * 0.3 / rs, 2.0 * 0.3 / rs};
  for (Sampler sampler : {Sampler::Bilinear, Sampler::BilinearMip, Sampler::Anisotropic}) {
    SCOPED_TRACE(static_cast<int>(sampler));
    const auto tile = render_context(patch, views[0], rs, side, sampler, {2.0, -1.0}, cell);
    ASSERT_TRUE(tile.has_value()) << tile.error().message();
    EXPECT_EQ(tile->side, side);
    EXPECT_EQ(tile->stride, 64u);
    EXPECT_EQ(tile->channels, 3u);
    ASSERT_EQ(tile->planes.size(), 3u);
    double worst = 0.0;
    for (std::size_t r = 0; r < side; ++r) {
      // Columns 48 to 63 are padding and must read as zero: neither a hole nor a sample.
      for (std::size_t k = side; k < tile->stride; ++k) {
        EXPECT_EQ(tile->holes[r * tile->stride + k], 0.0f);
        for (const auto& plane : tile->planes) EXPECT_EQ(plane[r * tile->stride + k], 0.0f);
      }
      for (std::size_t k = 0; k < side; ++k) {
        ASSERT_EQ(tile->valid[r * side + k], 1);
        // Cell (r, k) of the tile centred at grid offset (2, −1): columns along +u, rows along −v.
        const double s = (2.0 * static_cast<double>(k) + 1.0) / side - 1.0;
        // Cell centres map into (−1, 1): column 0 gives s = 1/48 − 1 ≈ −0.979. t falls as the row
        // grows because rows run against v.
        const double t = 1.0 - (2.0 * static_cast<double>(r) + 1.0) / side;
        // The shift of 2 cells moves the centre from 0.1 to 0.15 along u; the −1 moves it from
        // −0.05 to −0.025 along v, as a positive row shift goes against v. The factor 0.3 · 48 /
        // 24 = 0.6 is the tile's half-width.
        const double a = 0.1 + 2.0 * cell[0] + s * 0.3 * side / rs;
        const double b = -0.05 + 1.0 * cell[1] + t * 0.3 * side / rs;
        const auto expected = scene.colour(a, b);
        for (std::size_t c = 0; c < 3; ++c)
          worst = std::max(worst, std::abs(tile->value(c, r, k) - expected[c]));
      }
    }
    EXPECT_LT(worst, 12.0);
    // Means are over every cell.
    for (std::size_t c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (std::size_t r = 0; r < side; ++r)
        for (std::size_t k = 0; k < side; ++k) sum += tile->value(c, r, k);
      EXPECT_NEAR(sum / (side * side), tile->means[c], 1e-2);
    }
  }
}

// Against the resampler run by hand on the same context patch: every plane sample is the rendered byte
// less its channel's mean, the mean is the f64 mean of the bytes, and the holes are the cells without a
// warp coordinate, for sides off the vector widths and a context reaching past the photograph, by the
// vector and the scalar kernels. The sides go up and down, so later tiles are rendered over the storage
// of dropped ones: their spare columns are still zeros.
TEST(ContextTile, PlanesHoldEachRenderedByteLessItsChannelMean) {
  using namespace orvane_core_base::geometry::vec_ops;
  const test_scene::PlaneScene& scene = tile_scene();
  const auto views = scene.views();
  struct Setting {
    cloud::OrientedPatch patch;
    std::size_t view;
    std::uint32_t rs;
    std::array<double, 2> cell, shift;
  };
  // Cell sizes are twice the half-extent over rs: 0.6 / 24 = 0.025 for the first setting and 2 /
  // 16 = 0.125 for the second.
  const Setting settings[] = {
      {scene.patch(0.3, 0.1, -0.05), 0, 24, {2.0 * 0.3 / 24, 2.0 * 0.3 / 24}, {2.0, -1.0}},
      {scene.patch(1.0), 1, 16, {0.125, 0.125}, {0.0, 0.0}},  // partly off the photograph
  };
  std::size_t holes = 0;
  for (const bool scalar : {false, true}) {
    // Held in an optional so that the first pass runs without it and the second keeps it until the
    // iteration ends.
    std::optional<orvane_core_base::numeric::ForceScalarKernels> force;
    if (scalar) force.emplace();
    for (const Setting& at : settings) {
      // The strides are 24, 64, 40, 64 and 24, so the storage changes in size along with the side,
      // and the second 9 comes after larger tiles.
      for (std::uint32_t side : {9u, 49u, 23u, 48u, 9u}) {
        for (Sampler sampler : {Sampler::Bilinear, Sampler::BilinearMip}) {
          SCOPED_TRACE(testing::Message() << (scalar ? "scalar, " : "") << "view " << at.view << " side "
                                          << side << " sampler " << static_cast<int>(sampler));
          const ProjectedImage& view = views[at.view];
          const auto tile = render_context(at.patch, view, at.rs, side, sampler, at.shift, at.cell);
          ASSERT_TRUE(tile.has_value()) << tile.error().message();
          // The context patch is the original enlarged about the shifted centre. Side 49 over rs
          // 24 scales the half-extents by about 2.04, which leaves the size of a cell unchanged.
          const double scale = static_cast<double>(side) / at.rs;
          const Vec3 centre = at.patch.center + (at.shift[0] * at.cell[0]) * at.patch.u_axis -
                              (at.shift[1] * at.cell[1]) * at.patch.v_axis;
          cloud::OrientedPatch context = cloud::OrientedPatch::from_center_normal(
              centre, at.patch.normal(), at.patch.v_axis,
              {scale * at.patch.half_extent[0], scale * at.patch.half_extent[1]});
          // from_center_normal is not given w, so it is carried over by hand before the map is
          // built.
          context.w = at.patch.w;
          auto map = camera::warp_map::WarpMap::from_patch(context, view.camera, view.cam_from_world, side);
          camera::image::ImageU8 image;
          if (sampler == Sampler::Bilinear) {
            image = camera::remap::remap_bilinear(view.pyramid[0], map);
          } else {
            // The decomposition goes before the resampling call, which takes the same map; the
            // bilinear branch does without it.
            map.compute_svd();
            image = camera::remap::remap_bilinear_mip(view.pyramid, map);
          }
          const auto bytes = image.bytes();
          const auto xy = map.coordinates();
          ASSERT_EQ(bytes.size(), std::size_t{side} * side * 3);
          for (std::size_t r = 0; r < side; ++r) {
            for (std::size_t k = 0; k < side; ++k) {
              // Coordinates are stored in pairs, two values a cell, and a NaN in the first is
              // enough to mark a cell without a source position.
              const bool sampled = !std::isnan(xy[2 * (r * side + k)]);
              ASSERT_EQ(tile->valid[r * side + k], sampled ? 1 : 0) << r << ", " << k;
              ASSERT_EQ(tile->holes[r * tile->stride + k], sampled ? 0.0f : 1.0f) << r << ", " << k;
              holes += !sampled;
            }
            for (std::size_t k = side; k < tile->stride; ++k) {
              ASSERT_EQ(tile->holes[r * tile->stride + k], 0.0f);
              for (const auto& plane : tile->planes) ASSERT_EQ(plane[r * tile->stride + k], 0.0f);
            }
          }
          for (std::size_t c = 0; c < 3; ++c) {
            // The sum runs over all side² cells, holes included, with whatever byte the resampler
            // left there. Sums of bytes are exact in f64 at these sizes, so the mean and the
            // differences can be compared for equality instead of within a tolerance.
            double sum = 0.0;
            for (std::size_t i = 0; i < std::size_t{side} * side; ++i) sum += bytes[3 * i + c];
            const float mean = static_cast<float>(sum / (static_cast<double>(side) * side));
            ASSERT_EQ(tile->means[c], mean) << "channel " << c;
            for (std::size_t r = 0; r < side; ++r)
              for (std::size_t k = 0; k < side; ++k)
                ASSERT_EQ(tile->planes[c][r * tile->stride + k],
                          static_cast<float>(bytes[3 * (r * side + k) + c]) - mean)
                    << "channel " << c << " at " << r << ", " << k;
          }
        }
      }
    }
  }
  // Without a single hole the checks on `valid` and `holes` above would have covered just the
  // rendered case.
  EXPECT_GT(holes, 0u);
}

TEST(ContextTile, CellsOffThePhotographAreHoles) {
  const test_scene::PlaneScene& scene = tile_scene();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(1.0);  // its context reaches past every photograph
  // The tile covers 48 / 16 = 3 times the patch's width, which carries it past the edge of the
  // photograph while part of it stays inside.
  const auto tile = render_context(patch, views[1], 16, 48, Sampler::Bilinear, {0.0, 0.0}, {0.125, 0.125});
  ASSERT_TRUE(tile.has_value());
  std::size_t holes = 0;
  for (std::size_t r = 0; r < 48; ++r)
    for (std::size_t k = 0; k < 48; ++k) {
      const bool hole = tile->holes[r * tile->stride + k] == 1.0f;
      EXPECT_EQ(tile->valid[r * 48 + k] == 0, hole);
      holes += hole;
    }
  EXPECT_GT(holes, 0u);
  EXPECT_LT(holes, 48u * 48u);
}

TEST(ContextTile, RenderReportsFailedReservationsWithTheirSize) {
  const test_scene::PlaneScene& scene = tile_scene();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3);
  // A failing ASSERT returns from the test early, so the limit is lifted in a destructor;
  // otherwise it would stay in force for the tests that follow.
  struct Restore {
    ~Restore() { set_reservation_limit_for_testing(std::numeric_limits<std::uint64_t>::max()); }
  } restore;
  // A plane of a 48-cell tile is 64·48 f32.
  set_reservation_limit_for_testing(64 * 48 * 4 - 1);
  // The limit is 12287 bytes, one short of the 12288 that a plane takes. The error carries the
  // size asked for, not the limit.
  auto tile = render_context(patch, views[0], 24, 48, Sampler::Bilinear, {0.0, 0.0}, {0.025, 0.025});
  ASSERT_FALSE(tile.has_value());
  EXPECT_EQ(tile.error().out_of_memory_bytes(), 64u * 48 * 4);
  // Above 16 MiB of working memory a probe of 10·T² f32 goes first; it reports 40·T² bytes.
  set_reservation_limit_for_testing(10'000'000);
  // For T = 700 the probe asks for 40 · 490000 = 19600000 bytes, above both 16 MiB (16777216) and
  // the limit of 10000000.
  tile = render_context(patch, views[0], 24, 700, Sampler::Bilinear, {0.0, 0.0}, {0.025, 0.025});
  ASSERT_FALSE(tile.has_value());
  EXPECT_EQ(tile.error().out_of_memory_bytes(), 40u * 700 * 700);
}

TEST(ContextTile, CoresReadOnlyWhereTheirSupportIsRendered) {
  ContextTile tile = make_tile(8, 2, texture);
  // The corner cells of a 4 × 4 disk lie outside the window's support.
  const Support disk = build_support(WindowKind::GaussianDisk, 4, 0.6);
  ASSERT_EQ(disk.cells.size(), 12u);
  knock_out(tile, 2, 2);  // the top-left corner of the core at (2, 2), outside its support
  // The output is packed by channel: 12 support samples of channel 0, then 12 of channel 1, with
  // no slots for the corners.
  std::vector<float> core(12 * 2, -1.0f);
  ASSERT_TRUE(extract_core(tile, disk, 4, 2, 2, core));
  for (std::size_t i = 0; i < 12; ++i) {
    // A support cell is an index into the 4 × 4 core: cell 6 is row 1, column 2 of the core, hence
    // row 3, column 4 of the tile.
    const std::size_t r = 2 + disk.cells[i] / 4, k = 2 + disk.cells[i] % 4;
    EXPECT_NEAR(core[i], texture(0, r, k), 1e-4);
    EXPECT_NEAR(core[12 + i], texture(1, r, k), 1e-4);
  }
  // The square holds NaN at the unrendered corner but is read.
  const std::vector<bool> both{true, true};
  auto square = square_core(tile, disk, 4, 2, 2, both, 2);
  ASSERT_TRUE(square.has_value());
  // Index 0 is the knocked-out corner in channel 0 and index 16 the same cell in channel 1,
  // because a block of the square holds all 16 cells, not the 12 of the support.
  EXPECT_TRUE(std::isnan((*square)[0]));
  EXPECT_TRUE(std::isnan((*square)[16]));
  // Inside the support it is the weighted z-score: zero weighted mean, unit weighted square sum.
  for (std::size_t c = 0; c < 2; ++c) {
    double m = 0.0, q = 0.0;
    for (std::size_t i = 0; i < 12; ++i) {
      const double z = (*square)[c * 16 + disk.cells[i]];
      m += disk.weights[i] * z;
      q += disk.weights[i] * z * z;
    }
    EXPECT_NEAR(m, 0.0, 1e-5);
    EXPECT_NEAR(q, 1.0, 1e-5);
  }
  // One cell further right the hole falls inside the support.
  knock_out(tile, 3, 2);
  // The new hole is row 1, column 0 of the core, cell 4, which belongs to the support. One such
  // cell is enough for both readers to refuse the core.
  EXPECT_FALSE(extract_core(tile, disk, 4, 2, 2, core));
  EXPECT_FALSE(square_core(tile, disk, 4, 2, 2, both, 2).has_value());
  std::array<double, 10> parts = part_zncc(tile, disk, Parts(disk, 4), 4, 2, 2, both, 2,
                                           std::vector<float>(24, 1.0f), std::vector<float>(32, 1.0f));
  // part_zncc returns a plain array, so a core that cannot be read shows as NaN in all ten
  // entries.
  for (double v : parts) EXPECT_TRUE(std::isnan(v));
}

TEST(ContextTile, SquareOfAFlatChannelIsZeroAndKeptChannelsPack) {
  ContextTile tile = make_tile(
      6, 3, [](std::size_t c, std::size_t r, std::size_t k) { return c == 1 ? 50.0 : texture(c, r, k); });
  knock_out(tile, 0, 0);  // outside the core at (1, 1)
  const Support uniform = build_support(WindowKind::Uniform, 4, 0.0);
  const std::vector<bool> keep{false, true, true};
  // The mask drops channel 0, so channel 1 fills the first block and channel 2 the second. The
  // last argument sizes the output at three blocks of 16 although two channels are kept.
  const auto square = square_core(tile, uniform, 4, 1, 1, keep, 3);
  ASSERT_TRUE(square.has_value());
  ASSERT_EQ(square->size(), 16u * 3);
  // A flat channel has no spread to divide by; its block comes out as zeros, not as the NaN of 0 /
  // 0.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*square)[i], 0.0f);  // the flat channel 1, first block
  double q = 0.0;
  for (std::size_t i = 0; i < 16; ++i) q += (*square)[16 + i] * (*square)[16 + i];
  EXPECT_NEAR(q, 1.0, 1e-5);                                            // channel 2, second block
  for (std::size_t i = 32; i < 48; ++i) EXPECT_EQ((*square)[i], 0.0f);  // the unused block
}

TEST(ContextTile, PartReadingsOfACoreAgainstItsOwnTemplateAreOne) {
  const ContextTile tile = make_tile(12, 2, texture);
  const std::uint32_t rs = 8;
  const Support support = build_support(WindowKind::GaussianDisk, rs, 0.6);
  const Parts parts(support, rs);
  const std::size_t n = support.cells.size();
  std::vector<float> core(n * 2);
  ASSERT_TRUE(extract_core(tile, support, rs, 2, 3, core));
  std::vector<float> normalised;
  // The mask of kept channels comes out of this normalisation and goes into square_core and
  // part_zncc, so all agree on which channel a packed block stands for.
  const auto kept = normal_refine::znormalize_into_kept(core, 1, 2, n, support.weights, support.total,
                                                        support.sqrt_weights, normalised);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->count, 2u);
  const auto square = square_core(tile, support, rs, 2, 3, kept->mask, 2);
  ASSERT_TRUE(square.has_value());
  const auto same = part_zncc(tile, support, parts, rs, 2, 3, kept->mask, 2, normalised, *square);
  for (double v : same) EXPECT_NEAR(v, 1.0, 1e-5);
  // Read one cell to the side, the core no longer matches the template.
  const auto moved = part_zncc(tile, support, parts, rs, 2, 4, kept->mask, 2, normalised, *square);
  // Only entry 0 is bounded. The texture is smooth and one column to the side still resembles the
  // template, so the test asks for a drop below 0.99 and no more.
  EXPECT_LT(moved[0], 0.99);
}

TEST(ContextTile, MemberRadiusNeedsTheWholeCoreInsideTheTile) {
  const ContextTile tile = make_tile(12, 3, texture);
  std::vector<float> scratch;
  // The last column read is 4 + 8 − 1 = 11, the last of the tile, so this is the furthest core
  // that fits. Starting at 5 would need column 12.
  const double r = member_self_similarity_radius(tile, 8, 2, 4, scratch);
  EXPECT_GE(r, 0.0);
  EXPECT_LE(r, 3.0);
  // The try block gives access to the message, which names the core as column, then row, the
  // reverse of the argument order.
  try {
    member_self_similarity_radius(tile, 8, 2, 5, scratch);
    FAIL() << "no contract violation";
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(),
                 "member_self_similarity_radius: the 8×8 core at (5, 2) does not fit in the 12×12 tile");
  }
  ContextTile empty = make_tile(12, 0, texture);
  // With no channels there is nothing to compare. The result is NaN because 0 would pass for a
  // real radius.
  EXPECT_TRUE(std::isnan(member_self_similarity_radius(empty, 8, 0, 0, scratch)));
}

TEST(ContextTile, ShiftedCentreAndProjection) {
  const test_scene::PlaneScene& scene = tile_scene();
  const auto views = scene.views();
  const cloud::OrientedPatch patch = scene.patch(0.3, 0.2, 0.1);
  // The shift is 2 · 0.05 = 0.1 along u and 3 · 0.1 = 0.3 against v, so plane point (0.2, 0.1)
  // moves to (0.3, −0.2).
  const Vec3 p = shifted_center(patch, {2.0, 3.0}, {0.05, 0.1});
  const Vec3 expected = scene.point(0.2 + 0.1, 0.1 - 0.3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], expected[i], 1e-12);
  const auto px = project(views[0], patch.center, 1.0);
  ASSERT_TRUE(px.has_value());
  const auto direct = views[0].camera.project_homogeneous(views[0].cam_from_world, patch.center, 1.0);
  EXPECT_EQ((*px)[0], (*direct)[0]);
  EXPECT_EQ((*px)[1], (*direct)[1]);
  // A point this far along the plane has no usable projection, which project reports as an empty
  // result.
  EXPECT_FALSE(project(views[0], scene.point(40.0, 0.0), 1.0).has_value());
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_localize
