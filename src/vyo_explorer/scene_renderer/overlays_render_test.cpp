#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/test_support.hpp"

namespace vyo_explorer::scene_renderer {
namespace {

using namespace test_support;
namespace rc = orvane_core::reconstruction;

TEST(OverlayRender, CompassAtTheTargetAndTrackRaysOverTheImage) {
  REQUIRE_GL() device()->run([] {
    Scene s;
    s.camera.world_up = {0, 0, 1};  // the compass faces the camera: its ring and star lie in z = 0
    s.renderer.update_target_uniforms(s.camera, {0, 0, 0}, 0.0, 1.0f, 1.0f, 1.0f, 1.0f);
    Screenshot shot = s.frame();
    dump(shot, "compass");
    const auto at = [&](double x, double y, double z) {
      const auto p = pixel_of(x, y, z);
      return pixel(shot, std::uint32_t(p[0]), std::uint32_t(p[1]));
    };
    // Cyan added onto the background: the star at the centre, the ring at radius 0.6.
    for (const Rgba c : {at(0, 0, 0), at(0.6, 0, 0), at(0, -0.6, 0)}) {
      EXPECT_GT(c.g, 90) << c;
      EXPECT_GT(c.b, 90) << c;
      EXPECT_LT(c.r, 40) << c;
    }
    EXPECT_EQ(at(1.0, 1.0, 0), (Rgba{30, 30, 35, 255}));
    // Behind a point splat the ring fades to a dim red-orange.
    s.add(1, {{{0.6f, 0, 0.2f}, 0xFF000000u}});
    shot = s.frame();
    const Rgba hidden = at(0.6, 0, 0.2);
    EXPECT_LT(hidden.g, 90) << hidden;
    s.renderer.hide_target_indicator();

    // Rays of a point seen from two demo cameras, each along its optical axis.
    auto base = std::make_shared<rc::ZuvoReconstruction>(rc::demo(6));
    const std::vector<std::array<float, 2>> centre(6, {960.0f, 540.0f});
    const rc::EditedReconstruction edited(base);
    s.renderer.upload_track_rays(edited, ReconId{1}, 0,
                                 [&](std::uint32_t) { return std::optional(std::span(centre)); },
                                 Se3Transform::identity());
    ASSERT_EQ(s.renderer.track_ray_count(), 2u);
    s.renderer.retain_nodes(std::vector<ReconId>{});
    s.camera.camera = orvane_core::camera::Camera::look_at({0, 0, 12}, {0, 0, 0}, {0, 1, 0});
    s.renderer.update_track_ray_uniforms(s.camera);
    s.renderer.update_uniforms(s.inputs);
    s.renderer.render(true, true, true, false);
    shot = *s.renderer.capture_edl_output();
    dump(shot, "track_rays");
    std::size_t orange = 0;
    for (std::size_t k = 0; k < shot.pixels.size(); k += 4)
      if (shot.pixels[k] > 90 && shot.pixels[k] > shot.pixels[k + 2] + 40) ++orange;
    EXPECT_GT(orange, 10u);
    s.renderer.clear_track_rays();
    shot = s.frame();
    orange = 0;
    for (std::size_t k = 0; k < shot.pixels.size(); k += 4)
      if (shot.pixels[k] > 90 && shot.pixels[k] > shot.pixels[k + 2] + 40) ++orange;
    EXPECT_EQ(orange, 0u);
  });
}

}  // namespace
}  // namespace vyo_explorer::scene_renderer
