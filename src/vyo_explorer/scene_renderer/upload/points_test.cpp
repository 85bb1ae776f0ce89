/*
 * Checks the point path from packing on the CPU to pixels and picks on the device. The first tests
 * call the packing, mask and colour ramp functions directly and need no GL. The others run their
 * bodies through the test device, upload small reconstructions with a Scene's renderer, and then
 * read buffers back or render a frame. Many expected values rest on the row built by row_base,
 * where both position and red channel follow from the point's index.
 */
#include "vyo_explorer/scene_renderer/upload/points.hpp"

#include <cmath>
#include <limits>

#include <random>

#include "orvane_core/analysis/scene_scale/scene_scale.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/test_support.hpp"
#include "vyo_explorer/scene_renderer/upload/colormap.hpp"

namespace vyo_explorer::scene_renderer {
namespace {

using namespace test_support;
namespace rc = orvane_core::reconstruction;
using Set = std::unordered_set<std::uint32_t>;

// Red sits in the lowest byte, so 10, 20, 30 become 0A, 14, 1E read from the right. At w = 0 the
// flag sum is 1 + 255 = 256, which wraps out of the top byte and leaves 0. NaN does not compare
// equal to zero and therefore counts as finite. The last case has w = 2 and still expects the
// plain x, y, z: packing does not divide by w.
TEST(PointPacking, FiniteFlagAndColourBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::array<double, 4> xyzw;
    std::array<std::uint8_t, 3> rgb;
    std::uint32_t expected;
  };
  for (const Case& c : {Case{{1.5, -2, 3, 1}, {10, 20, 30}, 0xFF1E140Au}, Case{{0, 0, 1, 0}, {255, 255, 255}, 0x00FFFFFFu},
                        Case{{4, 5, 6, nan}, {1, 2, 3}, 0xFF030201u}, Case{{4, 5, 6, 2}, {0, 0, 0}, 0xFF000000u}}) {
    rc::Point3D p;
    p.position_xyzw = c.xyzw;
    p.color_rgb = c.rgb;
    const auto inst = upload::point_instance(p);
    EXPECT_EQ(inst.color_packed, c.expected);
    EXPECT_EQ(inst.world_pos, (std::array<float, 3>{float(c.xyzw[0]), float(c.xyzw[1]), float(c.xyzw[2])}));
  }
}

// Index 4 is in both sets and must come out as deleted; 6 is in neither and stays live.
TEST(PointMask, WordPrefersDeletionOverCallOut) {
  const Set deleted{3, 4}, called{4, 5};
  EXPECT_EQ(upload::overlay::mask_word(3, deleted, called), 0u);
  EXPECT_EQ(upload::overlay::mask_word(4, deleted, called), 0u);
  EXPECT_EQ(upload::overlay::mask_word(5, deleted, called), 2u);
  EXPECT_EQ(upload::overlay::mask_word(6, deleted, called), 1u);
}

TEST(Colormap, RampStopsMidpointsAndNan) {
  using colormap::ramp;
  // Same byte order as the packed point colour: red lowest, opaque alpha on top.
  const auto rgb = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | g << 8 | b << 16 | 0xFF000000u; };
  const auto& up = colormap::GREEN_YELLOW_RED;
  const auto& down = colormap::RED_YELLOW_GREEN;
  // With equal range ends there is no position along the ramp, so the middle stop is expected,
  // whatever the value.
  EXPECT_EQ(ramp(up, 7.0f, 3.0f, 3.0f), rgb(255, 255, 0));
  EXPECT_EQ(ramp(down, 7.0f, 3.0f, 3.0f), rgb(255, 255, 0));
  // Values outside the range take the colour of the nearer end.
  EXPECT_EQ(ramp(up, -5.0f, 0.0f, 10.0f), rgb(0, 200, 0));
  EXPECT_EQ(ramp(up, 50.0f, 0.0f, 10.0f), rgb(255, 0, 0));
  EXPECT_EQ(ramp(down, 50.0f, 0.0f, 10.0f), rgb(0, 200, 0));
  // NaN is expected at the upper end of the range, the same result as 50 gives: red on one ramp,
  // green on the other.
  EXPECT_EQ(ramp(up, std::nanf(""), 0.0f, 10.0f), rgb(255, 0, 0));
  EXPECT_EQ(ramp(down, std::nanf(""), 0.0f, 10.0f), rgb(0, 200, 0));
  // A quarter of the way: halfway between green and yellow, truncated.
  EXPECT_EQ(ramp(up, 2.5f, 0.0f, 10.0f), rgb(127, 227, 0));
  // On the reversed ramp 7.5 lies halfway between yellow and green, so the channels are 127.5 and
  // 227.5 before truncation, as above.
  EXPECT_EQ(ramp(down, 7.5f, 0.0f, 10.0f), rgb(127, 227, 0));
}

// A base of `n` points on a row at z = 0, with point 1 at infinity when asked.
std::shared_ptr<const rc::ZuvoReconstruction> row_base(std::size_t n, bool with_infinity = false) {
  auto r = rc::demo(n);
  for (std::size_t k = 0; k < r.point_set.points.size(); ++k) {
    auto& p = r.point_set.points[k];
    // Neighbours are one unit apart, starting at x = -1.5, so four points lie symmetrically around
    // the origin.
    p.position_xyzw = {-1.5 + 1.0 * double(k), 0.0, 0.0, 1.0};
    // Red grows by 20 for each point, which lets a pixel tell which point it shows. The byte would
    // wrap from k = 11 on.
    p.color_rgb = {std::uint8_t(40 + 20 * k), 200, 60};
  }
  // Needs at least two points.
  if (with_infinity) r.point_set.points[1].position_xyzw = {0.0, 0.0, 1.0, 0.0};
  return std::make_shared<const rc::ZuvoReconstruction>(std::move(r));
}

std::vector<std::uint32_t> words_of(GLuint buffer, std::size_t count) {
  std::vector<std::uint32_t> out(count);
  // Reads from the start of the buffer, so `count` may not exceed the words it holds.
  glGetNamedBufferSubData(buffer, 0, GLsizeiptr(count * 4), out.data());
  return out;
}

TEST(PointUpload, BuffersLogAndMeasures) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    LogCapture log;
    const auto base = row_base(6, true);
    EXPECT_EQ(s.renderer.upload_points(ReconId{2}, *base, orvane_progress::Progress::none()), 6u);
    ReconResources& r = *s.renderer.node(ReconId{2});
    EXPECT_EQ(r.point_count, 6u);
    EXPECT_TRUE(r.bounds.has_value());
    EXPECT_EQ(words_of(r.point_liveness.get(), 6), (std::vector<std::uint32_t>(6, 1)));
    std::vector<gpu_types::PointInstance> inst(6);
    // An instance is 16 bytes: three floats and the packed colour.
    glGetNamedBufferSubData(r.point_instances.get(), 0, 6 * 16, inst.data());
    // Point 1 was placed at infinity, so its flag byte is 0, while its direction is still stored
    // as the position.
    EXPECT_EQ(inst[1].color_packed >> 24, 0u);
    EXPECT_EQ(inst[1].world_pos, (std::array<float, 3>{0, 0, 1}));
    EXPECT_EQ(inst[0].color_packed >> 24, 255u);
    EXPECT_NE(log.text().find("[vyo_explorer::scene_renderer::upload::points] [info] Uploaded 6 points to GPU (auto point size: "),
              std::string::npos) << log.text();

    // No points: one live word, and the count in the log.
    rc::ZuvoReconstruction empty = rc::demo(0);
    // Zero points still leave a one-word liveness buffer, which the read below depends on.
    EXPECT_EQ(s.renderer.upload_points(ReconId{3}, empty, orvane_progress::Progress::none()), 0u);
    const ReconResources& e = *s.renderer.node(ReconId{3});
    EXPECT_EQ(words_of(e.point_liveness.get(), 1), (std::vector<std::uint32_t>{1}));
    EXPECT_NE(log.text().find("Uploaded 0 points to GPU"), std::string::npos);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  });
}

// The upload packs its instances in the measures' own pass: every instance as packed alone, and the
// measures those of the plain calls, over a cloud of several runs with points at infinity among them.
TEST(PointUpload, PackedInTheMeasuresPassAndMeasuredAsAlone) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    auto r = rc::demo(0);
    // The fixed seed gives the same cloud on every run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    r.point_set.points.resize(30011);
    for (std::size_t k = 0; k < r.point_set.points.size(); ++k) {
      auto& p = r.point_set.points[k];
      // Every ninth point, starting with index 4, has w = 0, so points at infinity are spread
      // through the whole cloud.
      p.position_xyzw = {u(rng), u(rng), 0.1 * u(rng), k % 9 == 4 ? 0.0 : 1.0};
      // The first two bytes hold the index itself, which stays below 65536 here, so no two points
      // share a colour and an instance in the wrong slot is noticed.
      p.color_rgb = {std::uint8_t(k), std::uint8_t(k >> 8), std::uint8_t(k * 7)};
    }
    const auto n = static_cast<std::uint32_t>(r.point_set.points.size());
    EXPECT_EQ(s.renderer.upload_points(ReconId{4}, r, orvane_progress::Progress::none()), n);
    const ReconResources& node = *s.renderer.node(ReconId{4});
    std::vector<gpu_types::PointInstance> inst(n);
    // Reads all points from the node's first buffer, which takes a device limit of at least 30011
    // * 16 = 480176 bytes.
    glGetNamedBufferSubData(node.point_instances.get(), 0, GLsizeiptr(n * sizeof(gpu_types::PointInstance)), inst.data());
    for (std::uint32_t k = 0; k < n; ++k) {
      const gpu_types::PointInstance want = upload::point_instance(r.point_set.points[k]);
      ASSERT_EQ(inst[k].world_pos, want.world_pos) << k;
      ASSERT_EQ(inst[k].color_packed, want.color_packed) << k;
    }
    EXPECT_EQ(words_of(node.point_liveness.get(), n), (std::vector<std::uint32_t>(n, upload::WORD_LIVE)));
    namespace scale = orvane_core::analysis::scene_scale;
    const scale::SceneBounds b = scale::compute_scene_bounds(r.point_set.points);
    ASSERT_TRUE(node.bounds.has_value());
    // Compared exactly, without a tolerance: measuring while packing has to give the same bits as
    // the separate calls.
    EXPECT_EQ(node.bounds->centre, b.center);
    EXPECT_EQ(node.bounds->radius, b.radius);
    EXPECT_EQ(node.point_size, scale::compute_auto_point_size(r.point_set.points));
  });
}

TEST(PointUpload, MaskWritesOnlyChangedWords) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    const auto base = row_base(10);
    s.renderer.upload_points(ReconId{1}, *base, orvane_progress::Progress::none());
    // This name is good only until the next upload_points for the node, which replaces the buffer.
    const GLuint live = s.renderer.node(ReconId{1})->point_liveness.get();
    // Both sets were empty after the upload, so 5 and 7 are the two changes; the other eight words
    // stay 1.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{1}, Set{5}, Set{7}), 2u);
    auto w = words_of(live, 10);
    EXPECT_EQ(w[5], 0u);
    EXPECT_EQ(w[7], 2u);
    EXPECT_EQ(std::count(w.begin(), w.end(), 1u), 8);
    // Same sets again: nothing to do. A scribbled word stays scribbled, so nothing was written.
    const std::uint32_t scribble = 9;
    // Word 0 belongs to a point in neither set, and 9 is no liveness value, so a rewrite of the
    // whole buffer would show.
    glNamedBufferSubData(live, 0, 4, &scribble);
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{1}, Set{5}, Set{7}), 0u);
    EXPECT_EQ(words_of(live, 1)[0], 9u);
    // Deleted and called out at once, undo of a deletion, an index past every buffer.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{1}, Set{7, 400}, Set{5, 7}), 2u + 1u);
    w = words_of(live, 10);
    EXPECT_EQ(w[5], 2u);
    EXPECT_EQ(w[7], 0u);
    // Clearing both sets changes 5, 7 and 400 again, so the count is 3 once more.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{1}, Set{}, Set{}), 3u);
    w = words_of(live, 10);
    EXPECT_EQ(w[5], 1u);
    EXPECT_EQ(w[7], 1u);
    // No node has this id, so nothing is written and the count is 0.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{77}, Set{1}, Set{}), 0u);
    // A fresh upload shows every point again and forgets the uploaded sets.
    s.renderer.update_point_mask(ReconId{1}, Set{2}, Set{});
    s.renderer.upload_points(ReconId{1}, *base, orvane_progress::Progress::none());
    // Gives 1 only because the upload emptied the stored sets; had {2} been kept, the sets would
    // match and the result would be 0.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{1}, Set{2}, Set{}), 1u);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  });
}

TEST(PointUpload, AdditionsCarryTheirOwnLiveness) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    const auto base = row_base(4);
    rc::EditedReconstruction edited(base);
    // Additions are numbered after the four base points, so these two become 4 and 5.
    const auto a = edited.add_point(edited.point(0)->to_record());
    const auto b = edited.add_point(edited.point(1)->to_record());
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(*a, 4u);
    ASSERT_TRUE(edited.delete_point(*a).has_value());
    // The base goes first: upload_additions counts its indexes from the node's point count, and
    // upload_points drops any additions already there.
    s.renderer.upload_points(ReconId{1}, *base, orvane_progress::Progress::none());
    s.renderer.upload_additions(ReconId{1}, edited);
    const ReconResources& r = *s.renderer.node(ReconId{1});
    ASSERT_TRUE(r.additions.has_value());
    EXPECT_EQ(r.additions->count, 2u);
    EXPECT_EQ(r.additions_stamp, (std::array<std::uint64_t, 2>{2, edited.overlay().observations.size()}));
    // Addition 4 was deleted in the edit before the upload, so its word starts as 0.
    EXPECT_EQ(words_of(r.additions->liveness.get(), 2), (std::vector<std::uint32_t>{0, 1}));
    // Later changes land at the addition's own slot.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{1}, Set{4}, Set{5}), 2u);
    EXPECT_EQ(words_of(r.additions->liveness.get(), 2), (std::vector<std::uint32_t>{0, 2}));
    // Indexes past the base must leave all base words alone.
    EXPECT_EQ(words_of(r.point_liveness.get(), 4), (std::vector<std::uint32_t>(4, 1)));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  });
}

TEST(PointUpload, PointsLandWhereTheViewportProjectsThemAndDeletedOnesVanish) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    const auto base = row_base(4);
    s.renderer.upload_points(ReconId{1}, *base, orvane_progress::Progress::none());
    // Overrides the measured size so that each splat covers the pixel its centre projects to.
    s.renderer.node(ReconId{1})->point_size = 0.3f;
    s.renderer.update_point_mask(ReconId{1}, Set{2}, Set{});
    const Screenshot shot = s.frame();
    dump(shot, "uploaded_points");
    const viewer_3d::camera::ScreenRect rect{ImVec2(0, 0), ImVec2(float(W), float(H))};
    for (std::uint32_t k = 0; k < 4; ++k) {
      const auto& p = base->point_set.points[k].position_xyzw;
      const auto at = s.camera.project_to_screen_unchecked({p[0], p[1], p[2]}, rect, double(W) / H);
      ASSERT_TRUE(at.has_value());
      const Rgba c = pixel(shot, std::uint32_t(at->x), std::uint32_t(at->y));
      if (k == 2) {
        // The pixel of the deleted point shows the colour of the empty view.
        EXPECT_EQ(c, (Rgba{30, 30, 35, 255})) << k;
      } else {
        // A point shows its stored sRGB colour; the eye-dome shading dims a small splat a little.
        EXPECT_NEAR(c.r, 40 + 20 * int(k), 4.0) << k;
        EXPECT_NEAR(c.g, 200, 4.0) << k;
        EXPECT_NEAR(c.b, 60, 4.0) << k;
      }
    }
  });
}

TEST(PointUpload, RetainingEveryNodeKeepsThePickBases) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    const auto base = row_base(4);
    s.renderer.upload_points(ReconId{1}, *base, orvane_progress::Progress::none());
    s.renderer.upload_points(ReconId{2}, *base, orvane_progress::Progress::none());
    const std::uint32_t first = s.renderer.node(ReconId{1})->point_pick_base;
    // Pick ranges follow one another, and node 1 takes up four indexes.
    EXPECT_EQ(s.renderer.node(ReconId{2})->point_pick_base, first + 4u);
    // A base moved by hand stays where it is while no node goes.
    s.renderer.node(ReconId{2})->point_pick_base = 99;
    // Both nodes stay, so no bases are assigned again; otherwise the 99 would be overwritten.
    s.renderer.retain_nodes(std::vector<ReconId>{ReconId{1}, ReconId{2}});
    EXPECT_EQ(s.renderer.node(ReconId{2})->point_pick_base, 99u);
    s.renderer.retain_nodes(std::vector<ReconId>{ReconId{2}});
    EXPECT_EQ(s.renderer.node(ReconId{1}), nullptr);
    // With node 1 gone the bases are assigned anew, and node 2 moves to the start of the range.
    EXPECT_EQ(s.renderer.node(ReconId{2})->point_pick_base, first);
  });
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer

namespace vyo_explorer::scene_renderer {
namespace {

using namespace test_support;

TEST(PointUpload, ABasePastTheBufferLimitIsSplitOverSeveralBuffers) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.renderer.ensure_pipelines(orvane_progress::Progress::none());
    RenderLimits small = query_render_limits();
    small.max_buffer_size = 3 * sizeof(PointInstance);  // three points a buffer
    // Has to come before the upload, since that is where the split is decided.
    s.renderer.override_limits(small);
    auto recon = orvane_core::reconstruction::demo(8);
    for (std::size_t k = 0; k < 8; ++k) {
      auto& p = recon.point_set.points[k];
      // Alternating rows at y = -0.5 and 0.5 keep neighbouring splats apart, so each pixel and
      // pick belongs to one point.
      p.position_xyzw = {-1.75 + 0.5 * double(k), k % 2 ? 0.5 : -0.5, 0.0, 1.0};
      p.color_rgb = {255, std::uint8_t(30 * k), 0};
    }
    EXPECT_EQ(s.renderer.upload_points(ReconId{6}, recon, orvane_progress::Progress::none()), 8u);
    ReconResources& r = *s.renderer.node(ReconId{6});
    r.point_size = 0.15f;
    r.pickable = true;
    EXPECT_EQ(r.points_per_buffer, 3u);
    // Eight points at three a buffer need three buffers, but the first belongs to the node itself,
    // so only two chunks are listed.
    ASSERT_EQ(r.point_chunks.size(), 2u);
    EXPECT_EQ(r.point_chunks[0].first, 3u);
    EXPECT_EQ(r.point_chunks[1].first, 6u);
    EXPECT_EQ(r.point_chunks[1].count, 2u);
    GLint64 bytes = 0;
    glGetNamedBufferParameteri64v(r.point_instances.get(), GL_BUFFER_SIZE, &bytes);
    // Three instances of 16 bytes: the first buffer is filled exactly to the limit.
    EXPECT_EQ(bytes, 48);
    // Points 4 (second buffer) and 7 (third) deleted: each word lands in its own buffer.
    EXPECT_EQ(s.renderer.update_point_mask(ReconId{6}, {4, 7}, {}), 2u);
    const Screenshot shot = s.frame();
    dump(shot, "split_points");
    const viewer_3d::camera::ScreenRect rect{ImVec2(0, 0), ImVec2(float(W), float(H))};
    for (std::uint32_t k = 0; k < 8; ++k) {
      const auto& p = recon.point_set.points[k].position_xyzw;
      const auto at = s.camera.project_to_screen_unchecked({p[0], p[1], p[2]}, rect, double(W) / H);
      ASSERT_TRUE(at.has_value());
      const Rgba c = pixel(shot, std::uint32_t(at->x), std::uint32_t(at->y));
      // All points have full red, so a high red value tells a drawn point from the dark empty
      // view.
      if (k == 4 || k == 7) EXPECT_EQ(c, (Rgba{30, 30, 35, 255})) << k;
      else EXPECT_GT(c.r, 200) << k << " " << c;
      if (k == 4 || k == 7) continue;
      // Every buffer picks with its own points' indexes.
      const auto hit = s.pick(std::uint32_t(at->x), std::uint32_t(at->y));
      ASSERT_TRUE(hit && hit->hit) << k;
      // The hit carries the index within the whole base, not the slot within a chunk: point 6 is
      // slot 0 of its buffer and must still pick as 6.
      EXPECT_EQ(*hit->hit, (PickHit{PickPoint{ReconId{6}, k}}));
    }
    // Chunk 0 holds points 3 to 5, so deleting 4 clears its middle word; chunk 1 holds 6 and 7, so
    // deleting 7 clears its last.
    EXPECT_EQ(words_of(r.point_chunks[0].liveness.get(), 3), (std::vector<std::uint32_t>{1, 0, 1}));
    EXPECT_EQ(words_of(r.point_chunks[1].liveness.get(), 2), (std::vector<std::uint32_t>{1, 0}));
  });
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer
