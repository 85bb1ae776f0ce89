#include "vyo_explorer/scene_renderer/upload/bench_figure.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/test_support.hpp"

namespace vyo_explorer::viewer_3d::bench_track {
namespace {

namespace rc = orvane_core::reconstruction;
namespace bench = orvane_core::bench;
using orvane_core_base::geometry::Se3Transform;
using orvane_core_base::geometry::Vec3;
using namespace scene_renderer::test_support;

Vec3 unit(const Vec3& a) {
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / n, a[1] / n, a[2] / n};
}
Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dist(const Vec4f& a, const Vec4f& b) {
  return std::hypot(double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]);
}

// A track whose patch of half extent `hu` sits at `centre` facing `toward`.
bench::EditableTrack framed_track(const Vec3& centre, const Vec3& toward, double hu, double w = 1.0) {
  bench::TrackStage stage;
  orvane_core::patch::cloud::OrientedPatch p;
  p.center = centre;
  const Vec3 n = unit({toward[0] - centre[0], toward[1] - centre[1], toward[2] - centre[2]});
  p.u_axis = unit(cross3({0, 0, 1}, n));
  if (!std::isfinite(p.u_axis[0])) p.u_axis = {1, 0, 0};
  p.v_axis = cross3(n, p.u_axis);
  p.half_extent = {hu, hu};
  p.w = w;
  stage.frame = p;
  bench::EditableTrack t;
  t.stage = stage;
  return t;
}

bench::Observation observation(std::uint32_t image, std::optional<std::array<float, 2>> keypoint, bool in) {
  bench::Observation o;
  o.image = image;
  o.verdict = in ? bench::Verdict::In : bench::Verdict::Out;
  if (keypoint) {
    bench::TrackMeasurement m;
    m.keypoint = keypoint;
    o.track = m;
  }
  return o;
}

struct Demo {
  std::shared_ptr<const rc::ZuvoReconstruction> base = std::make_shared<const rc::ZuvoReconstruction>(rc::demo(4));
  rc::EditedReconstruction edited{base};
};

TEST(BenchFigure, NoFigureWithoutAFrameOrAUsableHalfExtent) {
  const Demo d;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const double hu : {0.0, -1.0, inf, nan}) {
    const auto t = framed_track({0, 0, 0}, {0, 0, 5}, hu);
    EXPECT_FALSE(figure({std::nullopt, &t, &d.edited, Se3Transform::identity()}, {0, 0, 5}).has_value()) << hu;
  }
  bench::EditableTrack cluster;  // the cluster stage
  EXPECT_FALSE(figure({std::nullopt, &cluster, &d.edited, Se3Transform::identity()}, {0, 0, 5}).has_value());
  bench::EditableTrack unframed;
  unframed.stage = bench::TrackStage{};
  EXPECT_FALSE(figure({std::nullopt, &unframed, &d.edited, Se3Transform::identity()}, {0, 0, 5}).has_value());
  EXPECT_FALSE(figure({std::nullopt, nullptr, &d.edited, Se3Transform::identity()}, {0, 0, 5}).has_value());
}

TEST(BenchFigure, PlacedSquareDiscArrowAndMarksInStrokeOrder) {
  const Demo d;
  const Vec3 cam0 = d.base->camera_centers()[0];
  auto track = framed_track({0, 0, 0}, cam0, 0.4);
  const auto& patch = *track.track_stage()->frame;
  // Two demo cameras look at the origin: a ray through image centre meets the plane there.
  track.observations = {observation(0, std::array<float, 2>{960, 540}, true),
                        observation(0, std::nullopt, true),  // no site: no mark
                        observation(1, std::array<float, 2>{1060, 540}, false),
                        observation(99, std::array<float, 2>{960, 540}, true)};  // no camera view
  Se3Transform t = *Se3Transform::from_axis_angle({0, 0, 1}, std::numbers::pi / 2);
  t.scale = 2.0;
  t.translation = {1, 2, 3};
  const Vec3 eye{0, 0, 30};
  const auto f = figure({2, &track, &d.edited, t}, eye);
  ASSERT_TRUE(f.has_value());

  ASSERT_EQ(f->marks.size(), 2u);
  EXPECT_EQ(f->marks[0].observation, 0u);
  EXPECT_EQ(f->marks[1].observation, 2u);
  EXPECT_EQ(f->marks[0].circle[0].color, FRAME_COLOR);
  EXPECT_EQ(f->marks[1].circle[0].color, OUT_COLOR);
  ASSERT_TRUE(f->arrow.has_value());
  const auto strokes = f->strokes();
  ASSERT_EQ(strokes.size(), 4u + 3u + 2u * 25u);
  EXPECT_EQ(f->disc.size(), 72u);
  EXPECT_FLOAT_EQ(f->fog_distance, float(4 * 0.4 * 2));

  // Placement by hand: p ↦ 2·Rz(90°)·(p + lift) + (1, 2, 3), with the lift 0.001·h_u along the normal.
  const Vec3 n = patch.normal();
  const auto place = [&](const Vec3& x) {
    const Vec3 q{x[0] + 0.0004 * n[0], x[1] + 0.0004 * n[1], x[2] + 0.0004 * n[2]};
    return Vec4f{float(2 * -q[1] + 1), float(2 * q[0] + 2), float(2 * q[2] + 3), 1.0f};
  };
  const auto near4 = [](const Vec4f& a, const Vec4f& b) { return dist(a, b) < 1e-5 && a[3] == b[3]; };
  EXPECT_TRUE(near4(f->centre, place({0, 0, 0})));
  const auto corner = [&](double s, double tt) {
    const auto h = patch.corner_homogeneous(s, tt);
    return place({h[0], h[1], h[2]});
  };
  EXPECT_TRUE(near4(strokes[0].a, corner(-1, -1)));
  EXPECT_TRUE(near4(strokes[0].b, corner(1, -1)));
  EXPECT_TRUE(near4(strokes[2].b, corner(-1, 1)));
  EXPECT_TRUE(near4(strokes[3].b, corner(-1, -1)));
  EXPECT_EQ(strokes[0].color, FRAME_COLOR);
  // The disc: centre, ring i, ring i + 1, at an eighth of h_u (scaled by 2).
  EXPECT_TRUE(near4(f->disc[0].position, f->centre));
  EXPECT_NEAR(dist(f->disc[1].position, f->centre), 2 * 0.05, 1e-5);
  EXPECT_EQ(f->disc[2].position, f->disc[4].position);
  EXPECT_EQ(f->disc[71].position, f->disc[1].position);

  // Arrow: from the unlifted centre along the rotated normal, 2·h_u·s long; barbs a tenth of it aside.
  const Vec3 nw{-n[1], n[0], n[2]};
  const Vec4f c4{1, 2, 3, 1};
  const Vec4f tip{float(1 + 1.6 * nw[0]), float(2 + 1.6 * nw[1]), float(3 + 1.6 * nw[2]), 1.0f};
  EXPECT_TRUE(near4(strokes[4].a, c4));
  EXPECT_TRUE(near4(strokes[4].b, tip));
  for (int k : {5, 6}) {
    EXPECT_TRUE(near4(strokes[k].a, tip));
    const Vec3 back{strokes[k].b[0] - tip[0], strokes[k].b[1] - tip[1], strokes[k].b[2] - tip[2]};
    // A quarter back along the normal and 0.16 across it, across the view as well.
    EXPECT_NEAR(back[0] * nw[0] + back[1] * nw[1] + back[2] * nw[2], -0.4, 1e-5);
    const Vec3 to_eye{eye[0] - tip[0], eye[1] - tip[1], eye[2] - tip[2]};
    EXPECT_NEAR(back[0] * to_eye[0] + back[1] * to_eye[1] + back[2] * to_eye[2],
                -0.4 * (nw[0] * to_eye[0] + nw[1] * to_eye[1] + nw[2] * to_eye[2]), 1e-4);
  }
  EXPECT_NEAR(dist(strokes[5].b, strokes[6].b), 2 * 0.16, 1e-5);

  // Marks: the spoke runs from the centre; the selected observation's circle is 1.6 times as wide.
  EXPECT_TRUE(near4(strokes[7].a, f->centre));
  EXPECT_EQ(strokes[7].b, f->marks[0].spoke.b);
  EXPECT_EQ(strokes[8].a, f->marks[0].circle[0].a);
  EXPECT_TRUE(near4(f->marks[0].spoke.b, f->centre));  // the optical axis meets the patch at its centre
  const auto radius = [](const Mark& m) { return dist(m.circle[0].a, m.circle[12].a) / 2.0; };
  EXPECT_NEAR(radius(f->marks[0]), 2 * 0.05, 1e-5);
  EXPECT_NEAR(radius(f->marks[1]), 1.6 * 2 * 0.05, 1e-5);
  EXPECT_EQ(f->marks[0].circle[23].b, f->marks[0].circle[0].a);

  // Without observations: the square and the arrow only.
  track.observations.clear();
  EXPECT_EQ(figure({std::nullopt, &track, &d.edited, t}, eye)->strokes().size(), 7u);
}

TEST(BenchFigure, AtInfinityRotatedOnlyAndWithoutArrow) {
  const Demo d;
  auto track = framed_track({0, 0, 1}, {0, 0, 2}, 0.1, 0.0);
  Se3Transform t = *Se3Transform::from_axis_angle({1, 0, 0}, std::numbers::pi / 2);
  t.scale = 3.0;
  t.translation = {5, 5, 5};
  const auto f = figure({std::nullopt, &track, &d.edited, t}, {0, 0, 0});
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->arrow.has_value());
  EXPECT_EQ(f->strokes().size(), 4u);
  // Rx(90°) takes +Z to −Y; no scale, no translation, no lift.
  EXPECT_LT(dist(f->centre, {0, -1, 0, 0}), 1e-6);
  EXPECT_EQ(f->centre[3], 0.0f);
  for (const auto& s : f->strokes()) EXPECT_TRUE(s.a[3] == 0.0f && s.b[3] == 0.0f);
  for (const auto& v : f->disc) EXPECT_EQ(v.position[3], 0.0f);
}

// Renders an empty or splatted scene, then the figure over it.
scene_renderer::Screenshot draw(Scene& s, const std::optional<Figure>& f) {
  s.renderer.upload_bench_track(f ? &*f : nullptr);
  s.renderer.update_uniforms(s.inputs);
  s.renderer.render(true, true, true, false);
  s.renderer.update_bench_track_uniforms(s.camera);
  s.renderer.render_bench_track();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  return *s.renderer.capture_edl_output();
}

double srgb(double linear) { return 255.0 * (1.055 * std::pow(linear, 1.0 / 2.4) - 0.055); }

TEST(BenchFigureRender, FrontAndFadedBehindTheScene) {
  static_assert(sizeof(scene_renderer::gpu_types::BenchUniforms) == 160);
  REQUIRE_GL() device()->run([] {
    const Demo d;
    Scene s;
    // Facing the camera on +Z: the square's sides at x, y = ±1.
    const auto track = framed_track({0, 0, 0}, {0, 0, 5}, 1.0);
    const auto f = figure({std::nullopt, &track, &d.edited, Se3Transform::identity()}, {0, 0, EYE_DISTANCE});
    ASSERT_TRUE(f.has_value());
    scene_renderer::Screenshot shot = draw(s, f);
    dump(shot, "bench_figure");
    const auto at = [&](double x, double y) {
      const auto p = pixel_of(x, y);
      return pixel(shot, std::uint32_t(p[0]), std::uint32_t(p[1]));
    };
    // The stored colour, written through the sRGB output.
    const Rgba magenta{255, 162, 251, 255};
    EXPECT_EQ(at(0, 0), magenta);                     // the disc, and the arrow seen end-on
    EXPECT_EQ(at(1.0, 0.5), magenta);                 // the square's right side
    EXPECT_EQ(at(0.5, 0.5), (Rgba{30, 30, 35, 255}));  // inside the square
    EXPECT_EQ(s.renderer.bench_edge_count(), 7u);
    EXPECT_EQ(s.renderer.bench_disc_count(), 72u);

    // Hidden 0.5 world units behind a blue splat: opacity 0.45·e^(−0.5/4) over the blue, in linear light.
    s.add(2, {{{0, 0, 0.5f}, packed(0, 0, 255)}}, 1.0f);
    shot = draw(s, f);
    dump(shot, "bench_figure_hidden");
    EXPECT_NEAR(at(-1.0, 0.0).r, srgb(0.45 * std::exp(-0.125)), 6) << at(-1.0, 0.0);
    // The arrow's barbs stand in front of the splat, undimmed.
    EXPECT_EQ(pixel(shot, W / 2, H / 2), magenta);
    // One fog distance behind: 0.45·e⁻¹.
    s.add(2, {{{0, 0, 4.0f}, packed(0, 0, 255)}}, 0.3f);
    shot = draw(s, f);
    EXPECT_NEAR(at(-1.0, 0.0).r, srgb(0.45 * std::exp(-1.0)), 6) << at(-1.0, 0.0);

    // None clears both buffers and draws nothing.
    s.renderer.retain_nodes(std::vector<scene_renderer::ReconId>{});
    shot = draw(s, std::nullopt);
    EXPECT_EQ(s.renderer.bench_edge_count(), 0u);
    EXPECT_EQ(s.renderer.bench_disc_count(), 0u);
    EXPECT_EQ(pixel(shot, W / 2, H / 2), (Rgba{30, 30, 35, 255}));
  });
}

TEST(BenchFigureRender, AtInfinityHiddenAtTheFloor) {
  REQUIRE_GL() device()->run([] {
    const Demo d;
    Scene s;
    // Straight ahead of the camera, at infinity.
    const auto track = framed_track({0, 0, -1}, {0, 0, 0}, 0.2, 0.0);
    const auto f = figure({std::nullopt, &track, &d.edited, Se3Transform::identity()}, {0, 0, EYE_DISTANCE});
    ASSERT_TRUE(f.has_value());
    scene_renderer::Screenshot shot = draw(s, f);
    dump(shot, "bench_figure_infinity");
    EXPECT_EQ(pixel(shot, W / 2, H / 2), (Rgba{255, 162, 251, 255}));
    s.add(2, {{{0, 0, -10.0f}, packed(0, 0, 255)}}, 5.0f);
    shot = draw(s, f);
    EXPECT_NEAR(pixel(shot, W / 2, H / 2).r, srgb(0.15), 6) << pixel(shot, W / 2, H / 2);
  });
}

TEST(BenchFigureRender, ObliqueViewWithMarks) {
  REQUIRE_GL() device()->run([] {
    const Demo d;
    Scene s(256, 192);
    const Vec3 cam0 = d.base->camera_centers()[0];
    auto track = framed_track({0, 0, 0}, cam0, 0.5);
    track.observations = {observation(0, std::array<float, 2>{960, 540}, true),
                          observation(1, std::array<float, 2>{1160, 640}, false),
                          observation(7, std::array<float, 2>{760, 440}, true)};
    s.camera.camera = orvane_core::camera::Camera::look_at({cam0[0] * 0.6, cam0[1] * 0.6 + 1.5, cam0[2] * 0.6 + 1.0},
                                                           {0, 0, 0}, {0, 0, 1});
    const auto f = figure({1, &track, &d.edited, Se3Transform::identity()}, s.camera.camera.position);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->marks.size(), 3u);
    s.renderer.upload_bench_track(&*f);
    s.renderer.update_uniforms(s.inputs);
    s.renderer.render(true, true, true, false);
    s.renderer.update_bench_track_uniforms(s.camera);
    s.renderer.render_bench_track();
    const auto shot = *s.renderer.capture_edl_output();
    dump(shot, "bench_figure_oblique");
    std::size_t frame = 0, out = 0;
    for (std::uint32_t y = 0; y < shot.height; ++y)
      for (std::uint32_t x = 0; x < shot.width; ++x) {
        const Rgba c = pixel(shot, x, y);
        const auto close = [&](int r, int g, int b) {
          return std::abs(c.r - r) <= 3 && std::abs(c.g - g) <= 3 && std::abs(c.b - b) <= 3;
        };
        if (close(255, 162, 251)) ++frame;
        if (close(189, 171, 202)) ++out;  // the "out" colour through the sRGB output
      }
    EXPECT_GT(frame, 100u);
    EXPECT_GT(out, 20u);
  });
}

}  // namespace
}  // namespace vyo_explorer::viewer_3d::bench_track
