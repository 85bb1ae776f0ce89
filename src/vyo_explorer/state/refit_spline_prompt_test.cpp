/*
 * Checks the refit prompt from opening to the request it sends, with a headless GUI in place of a
 * window. One test has the model refuse cameras that cannot be refitted. The other turns a camera
 * into a spline camera, opens the prompt, draws a frame to record its widgets, and then clicks
 * them at the recorded positions.
 */
#include "vyo_explorer/state/refit_spline_prompt.hpp"

#include <gtest/gtest.h>

#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace scm = edits::switch_camera_model;
using vyo_explorer::widgets::HeadlessGui;
using vyo_explorer::widgets::RecordingScope;
using vyo_explorer::widgets::Registry;
using vyo_explorer::widgets::Value;
using testing::four_cameras;
using testing::Rows;
using testing::Viewer;

// The viewer's own reconstruction has a single PINHOLE camera, so index 0 fails on the model and
// index 3 on the range. Each refusal is one failed row, and no prompt opens.
TEST(RefitSplinePrompt, OpeningRefusesCamerasWithoutASpline) {
  Viewer m;
  m.app.open_refit_spline(m.a, 0);
  m.app.open_refit_spline(m.a, 3);
  EXPECT_EQ(m.rows(),
            (Rows{"failed edit: Refit spline refused: A PINHOLE camera has no spline to refit; only ORVANE_FISHEYE and "
                  "ORVANE_PINHOLE carry one. Switch the camera to one of those first (vyo xform --camera-model, or "
                  "the MCP tool switch_camera_model).",
                  "failed edit: Refit spline refused: Camera 3 does not exist; the reconstruction has 1 camera(s)."}));
  EXPECT_FALSE(m.app.refit_spline_prompt);
}

TEST(RefitSplinePrompt, DrawsItsRowsAndApplyKeepsCountAndDomain) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  // The scene's camera has to become a spline camera first, or opening the prompt would be
  // refused.
  scm::SwitchCameraModelRequest to_spline;
  to_spline.camera_model = "ORVANE_PINHOLE";
  to_spline.coeff_count = 8;
  ASSERT_TRUE(m.app.switch_camera_model(id, to_spline).has_value());
  m.app.open_refit_spline(id, 0);
  ASSERT_TRUE(m.app.refit_spline_prompt);
  RefitSplinePrompt& p = *m.app.refit_spline_prompt;
  // The switch request named no domain, so the expected value is read back from the switched
  // camera.
  const double domain =
      *orvane_core::camera::refit_intrinsics::spline_domain_deg(m.node(id).recon().image_table.cameras[0]);
  EXPECT_EQ(p.gates.model_name, "ORVANE_PINHOLE");
  EXPECT_EQ(p.gates.coeff_count, 8u);
  EXPECT_DOUBLE_EQ(p.gates.domain_deg, domain);
  EXPECT_EQ(p.coeff_count, 8);
  EXPECT_DOUBLE_EQ(p.domain_deg, domain);
  EXPECT_DOUBLE_EQ(p.gates.max_domain_deg(), 89.9);
  ASSERT_TRUE(p.gates.observed) << "the inline keypoints give an observed reach";
  EXPECT_FALSE(p.gates.detected) << "no .sift file to read";

  HeadlessGui gui;
  Registry registry;
  RefitSplineFlags flags;
  const auto body = [&] {
    RecordingScope recording(registry);
    flags = p.show();
  };
  // A frame must be drawn before anything can be clicked, since the button positions come from the
  // registry.
  gui.frame(body);
  EXPECT_TRUE(registry.find("Refit the spline of camera 0 of four, a ORVANE_PINHOLE, over its whole domain."));
  EXPECT_TRUE(registry.find("now 8"));
  EXPECT_TRUE(registry.find(fmt::format("now {:.1f}°", domain)));
  const auto* coeffs = registry.find("##coeffs_row");
  ASSERT_TRUE(coeffs);
  EXPECT_EQ(coeffs->value, Value(std::int64_t{8}));
  EXPECT_TRUE(coeffs->hover.starts_with("Refit the spline to this many coefficients"));
  const std::string reach = fmt::format("{:.1f} px, {:.1f}° observed", p.gates.observed->radius_px,
                                        p.gates.observed->theta_deg);
  EXPECT_TRUE(registry.find("outermost keypoint: " + reach));
  const auto* use = registry.find(fmt::format("Use {:.1f}°", p.gates.observed->theta_deg));
  ASSERT_TRUE(use);

  // Apply untouched: the current count, no domain, and a refit that keeps both.
  const auto* apply = registry.find("Apply");
  ASSERT_TRUE(apply);
  bool confirmed = false, cancelled = false;
  // The offset of 2 puts the pointer just inside the button's corner. `show` returns fresh flags
  // each time it runs, so they are gathered over all the frames of the click; the last frame alone
  // could miss the confirmation.
  gui.click(ImVec2(apply->rect.x + 2, apply->rect.y + 2), [&] {
    body();
    confirmed = confirmed || flags.confirm;
    cancelled = cancelled || flags.cancel;
  });
  EXPECT_TRUE(confirmed);
  EXPECT_FALSE(cancelled);
  const auto request = p.request();
  EXPECT_EQ(request.camera, 0u);
  EXPECT_FALSE(request.camera_model);
  EXPECT_EQ(request.coeff_count, 8u);
  EXPECT_FALSE(request.spline_domain_deg);
  EXPECT_FALSE(request.theta_fit_deg);
  m.rows();
  // The count of 8 is sent but equals the current one, and the domain is absent, so the label
  // calls both kept.
  ASSERT_TRUE(m.app.switch_camera_model(p.recon, request).has_value());
  EXPECT_EQ(m.node(id).history.current_version().label,
            fmt::format("Refit spline of camera 0 of four: 8 coefficients kept, domain {:.1f}° kept", domain));

  // A drag below 1e-9° is no change; "Use" takes the observed angle.
  p.domain_deg = domain + 1e-10;
  EXPECT_FALSE(p.request().spline_domain_deg);
  gui.click(ImVec2(use->rect.x + 2, use->rect.y + 2), body);
  // The field takes the full angle, not the one decimal of the caption.
  EXPECT_DOUBLE_EQ(p.domain_deg, p.gates.observed->theta_deg);
  // Holds because the observed angle lies more than 1e-9° from the opening domain; a closer one
  // would be left out of the request.
  EXPECT_EQ(p.request().spline_domain_deg, p.gates.observed->theta_deg);
}

}  // namespace
}  // namespace vyo_explorer::state
