/*
 * Checks the texts and the effects of switching a camera model. The report line is tested alone on
 * a hand-filled change; the other tests go through the viewer's app state and compare the returned
 * value, the version label, the log rows and the number of versions. They cover a switch followed
 * by refits of the same spline, refusals for bad requests, a missing node and a busy node, and a
 * failure that comes after an overlay edit. Log rows are taken before each step under test, so
 * that what follows belongs to that step.
 */
#include "vyo_explorer/state/switch_camera_model.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace scm = edits::switch_camera_model;
namespace ci = orvane_core::camera::intrinsics;
using testing::four_cameras;
using testing::step_text;
using testing::top_phases;
using testing::Rows;
using testing::Viewer;

TEST(SwitchCameraModel, ReportLineClauses) {
  const ci::CameraIntrinsics pinhole{ci::CameraModel::Pinhole{}, 640, 480};
  // The report text reads the fit and the observations but neither camera, so one pinhole can
  // stand on both sides.
  scm::CameraSwitch change{0, 0, pinhole, pinhole, {}, {}, {}};
  change.fit.rms_px = 0.12345;
  change.fit.max_px = 2.0;
  // Angles print with one decimal and pixels with three, so 61.26 becomes 61.3 and 0.12345 becomes
  // 0.123.
  change.fit.theta_fit_deg = 61.26;
  change.fit.theta_fit_source = orvane_core::camera::refit_intrinsics::ThetaFitSource::ImageCorner;
  EXPECT_EQ(scm::switch_report_text(change), "fit rms 0.123 px, max 2.000 px over θ ≤ 61.3° (image_corner)");

  change.fit.monotone_constraint.range_deg = std::pair{10.04, 10.01};
  change.fit.monotone_constraint.active_angles = 1;
  EXPECT_EQ(scm::switch_report_text(change), "fit rms 0.123 px, max 2.000 px over θ ≤ 61.3° (image_corner)")
      << "an inactive constraint says nothing";
  // Both ends print as 10.0, so one angle is shown instead of a range, and a count of 1 gives
  // "angle" without the s.
  change.fit.monotone_constraint.active = true;
  EXPECT_EQ(scm::switch_report_text(change),
            "fit rms 0.123 px, max 2.000 px over θ ≤ 61.3° (image_corner); monotone constraint bound at 1 angle, 10.0°");
  // 35.55 has no exact double and the nearest one lies just below it, so it prints as 35.5 and not
  // 35.6.
  change.fit.monotone_constraint.range_deg = std::pair{10.0, 35.55};
  change.fit.monotone_constraint.active_angles = 3;
  change.observations.observations = 40;
  change.observations.before.median_px = 0.5;
  change.observations.after.median_px = 0.25;
  EXPECT_EQ(scm::switch_report_text(change),
            "fit rms 0.123 px, max 2.000 px over θ ≤ 61.3° (image_corner); monotone constraint bound at 3 angles, "
            "10.0°–35.5°; median error 0.500 → 0.250 px over 40 observations");
}

TEST(SwitchCameraModel, SwitchThenRefitTheSplineInPlace) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  m.rows();
  // Copied into a string of its own, because the switch below makes another version current and
  // the name is needed afterwards.
  const std::string from(m.node(id).recon().image_table.cameras[0].model.name());

  scm::SwitchCameraModelRequest to_spline;
  to_spline.camera_model = "orvane_pinhole";
  to_spline.coeff_count = 8;
  auto switched = m.app.switch_camera_model(id, to_spline);
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_EQ(switched->target.model.name(), "ORVANE_PINHOLE");
  EXPECT_EQ(scm::coefficient_count(m.node(id).recon().image_table.cameras[0]), 8u);
  const std::string label = "Switched camera 0 of four from " + from + " to ORVANE_PINHOLE";
  EXPECT_EQ(m.node(id).history.current_version().label, label);
  EXPECT_EQ(m.rows(), Rows{"edit: " + label + ": " + scm::switch_report_text(*switched) + " " + step_text(m.node(id))});
  // The name matches in any ASCII case. The source's own name is no refit on the next line,
  // because the source is not a spline camera.
  EXPECT_TRUE(scm::is_spline_refit(switched->target, "Orvane_Pinhole"));
  EXPECT_FALSE(scm::is_spline_refit(switched->source, from));

  // Read after the first switch: this is the domain that the first two cases must keep and the
  // third one changes to 30.0°.
  const double domain =
      *orvane_core::camera::refit_intrinsics::spline_domain_deg(m.node(id).recon().image_table.cameras[0]);
  struct Case {
    scm::SwitchCameraModelRequest request;
    std::string label;
  };
  scm::SwitchCameraModelRequest more;
  more.coeff_count = 12;
  more.spline_domain_deg = 30.0;
  // Each case starts from the result of the one before. The case that goes from 8 to 12
  // coefficients has to come last, since the others expect 8. An empty request and one that names
  // the camera's own model give the same label.
  const std::vector<Case> cases = {
      {{}, fmt::format("Refit spline of camera 0 of four: 8 coefficients kept, domain {:.1f}° kept", domain)},
      {{0, std::string("orvane_pinhole"), std::nullopt, std::nullopt, std::nullopt},
       fmt::format("Refit spline of camera 0 of four: 8 coefficients kept, domain {:.1f}° kept", domain)},
      {more, fmt::format("Refit spline of camera 0 of four: 8 → 12 coefficients, domain {:.1f}° → 30.0°", domain)},
  };
  for (const auto& c : cases) {
    auto refit = m.app.switch_camera_model(id, c.request);
    ASSERT_TRUE(refit.has_value()) << refit.error();
    EXPECT_EQ(m.node(id).history.current_version().label, c.label);
    const auto rows = m.rows();
    ASSERT_EQ(rows.size(), 1u);
    // The row is compared up to "fit rms ", because the numbers after it depend on the fit.
    EXPECT_TRUE(rows[0].starts_with("edit: " + c.label + ": fit rms ")) << rows[0];
  }
  EXPECT_EQ(scm::coefficient_count(m.node(id).recon().image_table.cameras[0]), 12u);
}

TEST(SwitchCameraModel, RefusalsAreWrappedAndLogged) {
  Viewer m;
  const auto id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", four_cameras()));
  m.rows();
  scm::SwitchCameraModelRequest past;
  // The scene has one camera, so index 0 is the only one that exists.
  past.camera = 3;
  scm::SwitchCameraModelRequest counted;
  // A coefficient count goes with the spline models; asking for one with OPENCV is refused when
  // the target is built, before any fitting.
  counted.camera_model = "OPENCV";
  counted.coeff_count = 4;
  scm::SwitchCameraModelRequest unknown;
  unknown.camera_model = "no such model";
  const std::vector<std::pair<scm::SwitchCameraModelRequest, std::string>> cases = {
      {past, "Switch camera model of four refused: camera 3 does not exist; the reconstruction has 1 camera(s)"},
      {counted, "Switch camera model of four refused: camera 0: "},
      {unknown, "Switch camera model of four refused: camera 0: "},
  };
  // Each refusal must leave exactly one row, with the same sentence as the returned error. For the
  // two bad targets just the prefix is fixed here; the rest comes from the target's own message.
  for (const auto& [request, start] : cases) {
    auto got = m.app.switch_camera_model(id, request);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with(start)) << got.error();
    EXPECT_EQ(m.rows(), Rows{"failed edit: " + got.error()});
  }
  // With no node there is no label to name, so this sentence comes without the "Switch camera
  // model of" prefix.
  EXPECT_EQ(m.app.switch_camera_model(ReconId{999999}, {}).error(), "That reconstruction is no longer loaded.");
  EXPECT_EQ(m.rows(), Rows{"failed edit: That reconstruction is no longer loaded."});
  EXPECT_EQ(m.node(id).history.versions.size(), 1u);

  // Keeps the job running until the busy refusal has been checked. The job holds its own share of
  // the flag, so the flag lives as long as the job needs it.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(m.app.start_background_task(background::operations::BUNDLE_ADJUST, id,
                                        [gate](const orvane_progress::Progress&) -> background::Finished {
                                          while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          return background::Unchanged{"done"};
                                        }),
            std::nullopt);
  m.rows();
  EXPECT_EQ(m.app.switch_camera_model(id, {}).error(), "four is busy: Bundle adjust is still running.");
  EXPECT_EQ(m.rows(), Rows{"failed edit: four is busy: Bundle adjust is still running."});
  // The job loops until the flag is set, so this has to come before the job is landed.
  gate->store(true);
  m.land();
}

TEST(SwitchCameraModel, UnreadablePixelsAfterAnOverlayEditAreOneRefusal) {
  Viewer m;  // the demo nodes name .sift files that do not exist
  // Deleting a point leaves an overlay edit, so the switch below works on a materialised value
  // instead of the base.
  ASSERT_EQ(m.app.delete_point(m.a, 3), std::nullopt);
  m.rows();
  // Counted after the deletion, so that the comparison at the end concerns the refused switch
  // alone.
  const std::size_t versions = m.node(m.a).history.versions.size();
  // An empty request names camera 0 and its own model, which passes the checks on the request; the
  // refusal comes from reading the observations' pixels.
  const auto got = m.app.switch_camera_model(m.a, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with(
      "Switch camera model of a refused: the observations' pixels could not be read to compare the models: "))
      << got.error();
  EXPECT_EQ(m.rows(), Rows{"failed edit: " + got.error()});
  EXPECT_EQ(m.node(m.a).history.versions.size(), versions);
}

}  // namespace
}  // namespace vyo_explorer::state
