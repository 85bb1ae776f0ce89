/*
 * Runs retriangulate_points on a small synthetic reconstruction whose exact answer is known.
 * scene() projects the points of kTruth into pixels and only then displaces some of them, so a
 * correct solve has to bring them back to kTruth. The first two tests follow the outcomes, counts
 * and index maps of whole and named runs, and check that the input keeps its own state. The
 * refusal test pairs each bad input with its full message, and the last test exercises the outcome
 * wording without solving anything.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/triangulation/retriangulate/retriangulate.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::reconstruction::triangulation::retriangulate {
namespace {

namespace zf = orvane_zuvo_format;

// Homogeneous positions: the first four have w = 1 and are finite, while the last has w = 0 and is
// a direction with no distance.
const std::array<double, 4> kTruth[5] = {
    {0.2, -0.1, 0.3, 1}, {-0.4, 0.2, -0.2, 1}, {0.1, 0.1, 0.0, 1}, {0.0, 0.3, 0.1, 1}, {0.0, 0.0, -1.0, 0}};

// Three cameras above the plane z = 0; points 0 and 1 moved off their exact pixels, point 2 seen once,
// point 3 held, point 4 a direction.
std::shared_ptr<const ZuvoReconstruction> scene(bool with_pixels = true) {
  // Starts from the ready-made embedded data and replaces the point and observation columns. Their
  // lengths have to agree: five entries per point column and ten per observation column.
  auto d = zf::testing::small_embedded_data();
  d.metadata.point_count = 5;
  d.metadata.observation_count = 10;
  d.positions_xyzw = NdArray<double>({5, 4}, {});
  for (const auto& p : kTruth) d.positions_xyzw.values.insert(d.positions_xyzw.values.end(), p.begin(), p.end());
  d.colors_rgb = NdArray<std::uint8_t>::zeros({5, 3});
  d.reprojection_errors = std::vector<float>(5, 0.0f);
  d.image_indexes = {0, 1, 2, 0, 2, 1, 0, 1, 0, 2};
  // Rows are grouped by point in ascending order, matching observation_counts: 3 + 2 + 1 + 2 + 2 =
  // 10. The offsets are running sums of those counts, so a row out of its group would be read as
  // another point's.
  d.point_indexes = {0, 0, 0, 1, 1, 2, 3, 3, 4, 4};
  d.observation_counts = {3, 2, 1, 2, 2};
  d.keypoints_xy = NdArray<float>::zeros({10, 2});
  d.patch_u_halfvec_xyz = NdArray<float>({5, 3}, std::vector<float>(15, 0.01f));
  d.patch_v_halfvec_xyz = NdArray<float>({5, 3}, std::vector<float>(15, 0.01f));
  // The 2 at index 3 is what makes point 3 held. No point has a reference image, and the distances
  // are NaN throughout.
  d.point_constraints = std::vector<std::uint8_t>{0, 0, 0, 2, 0};
  d.constraint_distances = std::vector<double>(5, NAN);
  d.constraint_reference_images = std::vector<std::uint32_t>(5, kNoImage);
  auto r = *from_zuvo_data(d);
  // This reference points into the variant's EmbeddedPatches, so it must not be used once
  // observation_source is assigned a different alternative below.
  auto& kp = std::get<EmbeddedPatches>(r.point_set.observation_source).keypoints_xy;
  for (std::size_t row = 0; row < 10; ++row) {
    const auto& o = r.point_set.observations[row];
    // Measured against an observed pixel of {0, 0}, the residual is the projection itself, which
    // gives the exact pixel of the true position.
    const auto px = *observation_reprojection_residual(r.image_table.images[o.image_index], r.image_table.cameras[0],
                                                       r.point_set.points[o.point_index].position_xyzw, {0, 0});
    kp.values[2 * row] = static_cast<float>(px[0]);
    kp.values[2 * row + 1] = static_cast<float>(px[1]);
  }
  // Has to come after the pixels are computed, otherwise they would agree with the displaced
  // positions and nothing would move. Point 0 is off by 0.1 in x, point 1 by 0.05 in y, and point
  // 4 is turned to another unit direction.
  r.point_set.points[0].position_xyzw = {0.3, -0.1, 0.3, 1};
  r.point_set.points[1].position_xyzw = {-0.4, 0.25, -0.2, 1};
  r.point_set.points[4].position_xyzw = {0.0, 0.6, -0.8, 0};
  // Swaps the pixels for feature indexes, one per observation, with one hash of each kind per
  // image. keypoints_xy stays empty, which is the case that the refusal test needs.
  if (!with_pixels) {
    SiftFiles s;
    s.feature_indexes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.feature_tool_hashes = s.sift_content_hashes = std::vector<DigestBytes>(3);
    r.point_set.observation_source = s;
  }
  // The offsets, feature maps and infinity count depend on the points and the observation source,
  // so they are rebuilt after the last change to either.
  r.rebuild_derived_fields();
  return std::make_shared<const ZuvoReconstruction>(std::move(r));
}

// Collects the text of message events and ignores other kinds. The callback captures this, so an
// instance must stay where it was built: a copy's sink would still append to the first object's
// texts.
struct Messages {
  std::vector<std::string> texts;
  orvane_progress::CallbackSink<std::function<void(orvane_progress::Event)>> sink{[this](orvane_progress::Event e) {
    if (auto* m = std::get_if<orvane_progress::Message>(&e)) texts.emplace_back(m->text);
  }};
};

TEST(Retriangulate, EveryPointOutcomesAndRepeat) {
  const EditedReconstruction e(scene());
  Messages msgs;
  auto out = retriangulate_points(e, std::nullopt, {}, orvane_progress::Progress::create(&msgs.sink, nullptr));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& rep = out->report;
  ASSERT_EQ(rep.points.size(), 5u);
  // Four points are read because point 3 is held. Point 2 is read but cannot be placed from one
  // observation, so it is the one kept. The observations are those of the points read: 3 + 2 + 1 +
  // 2 = 8.
  EXPECT_EQ(rep.read(), 4u);
  EXPECT_EQ(rep.held(), 1u);
  EXPECT_EQ(rep.kept(), 1u);
  EXPECT_EQ(rep.observations, 8u);
  EXPECT_EQ(rep.point(0)->outcome.change.kind, ChangeKind::Moved);
  EXPECT_NEAR(rep.point(0)->outcome.change.shift, 0.1, 1e-6);
  EXPECT_EQ(rep.point(0)->outcome.text(), "finite");
  EXPECT_EQ(rep.point(2)->outcome.kind, RetriangulateOutcome::Kind::Unplaced);
  EXPECT_EQ(rep.point(2)->outcome.text(), "too few observations to place, so left where it was");
  EXPECT_EQ(rep.point(3)->outcome.text(), "held at its coordinate, so not read");
  EXPECT_EQ(rep.with_verdict(5), 1u);
  EXPECT_EQ(rep.point(4)->outcome.change.kind, ChangeKind::Redirected);
  EXPECT_EQ(rep.moved(), 3u);
  // Three points moved, but only points 0 and 1 have a shift in distance, so the median is (0.05 +
  // 0.1) / 2 = 0.075. Counting the redirected point as a zero shift would give 0.05.
  EXPECT_NEAR(rep.median_shift(), 0.075, 1e-6);
  EXPECT_EQ(msgs.texts, std::vector<std::string>{"3 of 4 points moved, 1 kept, 1 held"});
  const auto& base = out->reconstruction.base();
  for (std::size_t p : {0, 1, 4})
    for (int a = 0; a < 4; ++a) EXPECT_NEAR(base.point_set.points[p].position_xyzw[a], kTruth[p][a], 1e-5) << p;
  EXPECT_EQ(base.point_set.points[2].position_xyzw, e.base().point_set.points[2].position_xyzw);
  EXPECT_EQ(out->point_map.kind(), "removed");
  EXPECT_EQ(e.base().point_set.points[0].position_xyzw, (std::array<double, 4>{0.3, -0.1, 0.3, 1}));

  // The same pixels and poses again: nothing moves.
  auto again = retriangulate_points(out->reconstruction, std::nullopt, {}, orvane_progress::Progress::none());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->report.moved(), 0u);
  EXPECT_EQ(again->report.point(1)->outcome.text(), "finite, unchanged");
  // With no moved point there is no shift to take a median of, and the result is NaN rather than
  // 0.
  EXPECT_TRUE(std::isnan(again->report.median_shift()));

  // A point seen once becomes a bearing under the bearing rule: it crosses.
  points::PointRules rules;
  rules.few = points::FewRule::bearing;
  auto crossing = retriangulate_points(e, std::nullopt, rules, orvane_progress::Progress::none());
  ASSERT_TRUE(crossing.has_value());
  EXPECT_EQ(crossing->report.crossed(), 1u);
  EXPECT_EQ(crossing->report.point(2)->outcome.change.kind, ChangeKind::Crossed);
}

TEST(Retriangulate, NamedPointsAreReplaced) {
  EditedReconstruction e(scene());
  // The repeated 1 yields a single entry, so the report has two points. Point 1 is rewritten as a
  // new point after the base's five, at index 5, while held point 3 keeps its index.
  auto out = retriangulate_points(e, std::vector<std::uint32_t>{1, 1, 3}, {}, orvane_progress::Progress::none());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->report.points.size(), 2u);
  EXPECT_EQ(out->report.point(1)->new_index, 5u);
  EXPECT_EQ(out->report.point(3)->new_index, 3u);
  EXPECT_EQ(out->point_map.kind(), "replaced");
  EXPECT_EQ(out->point_map.forward(1), std::optional<std::uint32_t>(5));
  EXPECT_TRUE(out->reconstruction.is_deleted(1));
  EXPECT_FALSE(e.is_deleted(1));
  EXPECT_NEAR(out->reconstruction.point(5)->point().position_xyzw[1], kTruth[1][1], 1e-5);

  // A non-empty overlay retriangulated whole is materialised first; entries keep the input's numbering.
  ASSERT_TRUE(e.delete_point(0).has_value());
  // Point 0 is gone, so the remaining four close up: input point 1 becomes 0 in the result. The
  // report still lists them as 1 to 4, and the map chains both steps.
  auto whole = retriangulate_points(e, std::nullopt, {}, orvane_progress::Progress::none());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->point_map.kind(), "chain");
  EXPECT_EQ(whole->reconstruction.point_count(), 4u);  // the deleted point stays gone
  EXPECT_EQ(whole->point_map.forward(0), std::nullopt);
  EXPECT_EQ(whole->point_map.forward(1), std::optional<std::uint32_t>(0));
  EXPECT_EQ(whole->report.points.front().index, 1u);
  EXPECT_EQ(whole->report.points.back().index, 4u);
}

TEST(Retriangulate, Refusals) {
  EditedReconstruction e(scene());
  // Leaves index 2 inside the original range but no longer live, so it must be refused with the
  // same sentence as index 9, which never existed.
  ASSERT_TRUE(e.delete_point(2).has_value());
  std::atomic<bool> stop{true};
  auto unposed = *scene();
  // One NaN in the translation is enough for an image to count as having no pose.
  for (auto& im : unposed.image_table.images) im.translation_xyz[0] = NAN;
  // A focal of -1 is taken by the files and refused, with the camera rule's sentence, by every computation.
  auto bent = *scene();
  auto record = orvane_core::camera::intrinsics::registry::zuvo_camera_from(bent.image_table.cameras[0]);
  for (auto& [name, value] : record.parameters)
    if (name.starts_with("focal_length")) value = -1.0;
  bent.image_table.cameras[0] = orvane_core::camera::intrinsics::CameraIntrinsics::try_from(record).value();
  const auto rule = orvane_core::camera::usable::unusable_camera(0, bent.image_table.cameras[0]);
  ASSERT_TRUE(rule.has_value());
  struct Case {
    EditedReconstruction edited;
    std::optional<std::vector<std::uint32_t>> indexes;
    const std::atomic<bool>* flag;
    std::string message;
  } cases[] = {
      {e, std::vector<std::uint32_t>{3}, nullptr,
       "nothing was left to retriangulate: every point named is held at the coordinate it has"},
      {e, std::vector<std::uint32_t>{1, 2}, nullptr, "no live point at index 2"},
      {e, std::vector<std::uint32_t>{9}, nullptr, "no live point at index 9"},
      {EditedReconstruction(scene(false)), std::nullopt, nullptr,
       "retriangulation needs a pixel per observation, and this reconstruction's observations are .sift feature "
       "indexes with no inline keypoints"},
      {EditedReconstruction(std::make_shared<const ZuvoReconstruction>(unposed)), std::nullopt, nullptr,
       "no image of this reconstruction carries a pose"},
      {e, std::nullopt, &stop,
       "the retriangulation was asked to stop before it had an answer, so nothing was written back"},
      {EditedReconstruction(std::make_shared<const ZuvoReconstruction>(bent)), std::nullopt, nullptr, *rule},
      {EditedReconstruction(std::make_shared<const ZuvoReconstruction>(bent)), std::vector<std::uint32_t>{1},
       nullptr, *rule},
  };
  for (const auto& c : cases) {
    auto out = retriangulate_points(c.edited, c.indexes, {}, orvane_progress::Progress::create(nullptr, c.flag));
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST(Retriangulate, OutcomeTexts) {
  RetriangulateOutcome o;
  o.verdict = 6;
  // One observation behind takes the singular wording and four take the plural. A moved point adds
  // no suffix, while an unchanged one ends in ", unchanged".
  o.behind = 1;
  o.change.kind = ChangeKind::Moved;
  EXPECT_EQ(o.text(), "finite, on the observations that agree (1 observation that sees it behind was left out)");
  o.verdict = 3;
  o.behind = 4;
  o.change.kind = ChangeKind::Unchanged;
  EXPECT_EQ(o.text(),
            "behind a camera that sees it, so at infinity (4 observations that see it behind were left out), unchanged");
}

}  // namespace
}  // namespace orvane_core::reconstruction::triangulation::retriangulate
