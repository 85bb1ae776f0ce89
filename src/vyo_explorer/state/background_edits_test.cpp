/*
 * Drives the whole-reconstruction edits (bundle adjust, retriangulate, prune, convert) through
 * AppState the way a user would: a start either returns and logs a refusal or fills the background
 * slot, landing the task then pushes a version or leaves the history alone, and the log rows tell
 * which happened. Reading the rows also empties them, so the tests read once after setup and then
 * compare only what their own steps wrote. The later tests call the job bodies directly, without
 * the slot, to check their outcome values and sentences.
 */
#include "vyo_explorer/state/background_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>

#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/reconstruction/triangulation/retriangulate/retriangulate.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::state {
namespace {

namespace bg = background;
namespace rc = orvane_core::reconstruction;
namespace rt = orvane_core::reconstruction::triangulation::retriangulate;
using testing::Rows;
using testing::Viewer;

// The demo nodes a and b (.sift observations) and c, four posed cameras with inline keypoints.
struct WholeEditScene {
  Viewer m;
  ReconId c;
  WholeEditScene() {
    c = m.app.append_node(SceneNode::from_path("/data/c.zuvo", testing::four_cameras()));
    // Discards whatever loading logged, so that a test's first comparison sees only its own rows.
    m.rows();
  }
  // Holds the slot with an operation on `id` until release().
  void occupy(ReconId id) { gate = testing::occupy_slot(m.app, id); }
  // Opens the gate before landing, since the held operation cannot finish until the flag is true.
  // It needs an earlier occupy(), because the gate is null until then. The rows of the held
  // operation are discarded.
  void release() {
    gate->store(true);
    m.land();
    m.rows();
  }
  std::shared_ptr<std::atomic<bool>> gate;
};

// A progress that reports cancellation from its first check. The flag is static because the
// progress is given its address, which must outlive this function.
orvane_progress::Progress stopped_progress() {
  static const std::atomic<bool> flag{true};
  return orvane_progress::Progress::create(nullptr, &flag);
}

// Runs each refusal against a fresh scene and checks three things: the sentence returned, the same
// sentence logged behind "failed edit: ", and a history and slot left as they were.
TEST(BackgroundEdits, StartRefusalsAreLoggedWithTheirPrefixes) {
  enum class Op { Bundle, Retriangulate, Prune, Convert };
  enum class Busy { None, Same, Other, Closed };
  struct Case {
    Op op;
    Busy busy;
    // Chooses the target: c, which has inline keypoints, or a, which has .sift observations. The
    // data refusals depend on this choice; bundle adjustment refuses a, for instance, while
    // conversion refuses c.
    bool on_c;
    std::string sentence;
  };
  const std::string gone = "That reconstruction is no longer loaded.";
  const std::string busy_a = "a is busy: Fit track is still running.";
  // The cases run from refusals about the node, through those about the slot, to those about the
  // data. With Busy::Other the target c is itself free, but the single slot is held by b, so the
  // sentence names b and carries no operation prefix.
  const std::vector<Case> cases{
      {Op::Bundle, Busy::Closed, false, gone},
      {Op::Retriangulate, Busy::Closed, false, gone},
      {Op::Prune, Busy::Closed, false, gone},
      {Op::Convert, Busy::Closed, false, gone},
      {Op::Bundle, Busy::Same, false, busy_a},  // bare: the node look-up refuses first
      {Op::Retriangulate, Busy::Same, false, "Retriangulate all points of a refused: " + busy_a},
      {Op::Prune, Busy::Same, false, "Prune covered observations in a refused: " + busy_a},
      {Op::Convert, Busy::Same, false, "Convert to embedded patches of a refused: " + busy_a},
      {Op::Retriangulate, Busy::Other, true, "Fit track is still running on b."},
      {Op::Bundle, Busy::Other, true, "Fit track is still running on b."},
      {Op::Bundle, Busy::None, false,
       "Bundle adjust of a refused: This reconstruction's observations are .sift feature indexes with no inline "
       "keypoints, and the adjustment needs a pixel per observation."},
      {Op::Prune, Busy::None, true,
       "Prune covered observations in c refused: This reconstruction's points carry no patch frame, and an "
       "observation's footprint is that frame projected into the image that saw it."},
      {Op::Convert, Busy::None, true,
       "Convert to embedded patches of c refused: c is already an embedded_patches reconstruction."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sentence);
    WholeEditScene s;
    ReconId target = k.on_c ? s.c : s.m.a;
    if (k.busy == Busy::Same) s.occupy(s.m.a);
    if (k.busy == Busy::Other) s.occupy(s.m.b);
    if (k.busy == Busy::Closed) {
      ASSERT_EQ(s.m.app.close_node(target), std::nullopt);
      // Closing the node may log too, and the check below expects exactly one row.
      s.m.rows();
    }
    // A closed node has no history to look up, so its count is a placeholder that is never
    // compared.
    const std::size_t versions = k.busy == Busy::Closed ? 0 : s.m.node(target).history.versions.size();
    std::optional<std::string> refused;
    switch (k.op) {
      case Op::Bundle: refused = s.m.app.start_bundle_adjust(target, {}); break;
      case Op::Retriangulate: refused = s.m.app.start_retriangulate_all_points(target); break;
      case Op::Prune: refused = s.m.app.start_prune_covered_observations(target, {}); break;
      case Op::Convert: refused = s.m.app.start_convert_to_embedded_patches(target); break;
    }
    EXPECT_EQ(refused, k.sentence);
    EXPECT_EQ(s.m.rows(), Rows{"failed edit: " + k.sentence});
    if (k.busy == Busy::Same || k.busy == Busy::Other) {
      // Checked before release(), which lands the task and so ends it.
      EXPECT_EQ(s.m.app.background_task->operation.name, "Fit track") << "the running task is left alone";
      s.release();
    } else {
      EXPECT_FALSE(s.m.app.background_task) << "nothing started";
    }
    if (k.busy != Busy::Closed) {
      EXPECT_EQ(s.m.node(target).history.versions.size(), versions);
    }
  }
}

TEST(BackgroundEdits, RetriangulateAllLandsWithItsRow) {
  WholeEditScene s;
  // What the row must say, from the operation itself.
  rt::RetriangulateReport expected_report;
  {
    // These rules have to match the ones the started job uses; otherwise the report computed here,
    // and with it the expected row, would differ from what lands.
    orvane_core::reconstruction::triangulation::points::PointRules rules;
    rules.cheirality = true;
    rules.prune_behind = true;
    auto done = rt::retriangulate_points(s.m.node(s.c).edited(), std::nullopt, rules, {});
    ASSERT_TRUE(done);
    expected_report = done->report;
  }
  // Taken as a copy before the start, because the landing appends to the versions and makes
  // another one current.
  const auto before = s.m.node(s.c).history.current_version().serial;
  ASSERT_EQ(s.m.app.start_retriangulate_all_points(s.c), std::nullopt);
  EXPECT_TRUE(s.m.rows().empty()) << "a start writes nothing; the landing does";
  EXPECT_EQ(s.m.app.background_task->operation.name, "Retriangulate all points");
  EXPECT_EQ(s.m.land().replaced, s.c);
  const auto& h = s.m.node(s.c).history;
  ASSERT_EQ(h.versions.size(), 2u);
  EXPECT_EQ(h.current_version().label, "Retriangulated c");
  // The row joins the label, the summary of the report and the step from the old serial to the new
  // one.
  EXPECT_EQ(s.m.rows(), Rows{fmt::format("edit: Retriangulated c: {} ({} → {})",
                                         edits::retriangulate_summary(expected_report), before.text(),
                                         h.current_version().serial.text())});
  EXPECT_EQ(s.m.node(s.c).recon().point_count(), 25u);
}

// Deletes a point first, so the edit starts from an overlay that differs from its base: the base
// still counts 25 points while 24 are live.
TEST(BackgroundEdits, RetriangulateAllKeepsTheOverlaysEdits) {
  WholeEditScene s;
  ASSERT_EQ(s.m.app.delete_point(s.c, 3), std::nullopt);
  ASSERT_EQ(s.m.node(s.c).edited().base().point_count(), 25u) << "the deletion sits in the overlay";
  s.m.rows();
  ASSERT_EQ(s.m.app.start_retriangulate_all_points(s.c), std::nullopt);
  s.m.land();
  const auto& n = s.m.node(s.c);
  EXPECT_EQ(n.history.current_version().label, "Retriangulated c");
  EXPECT_EQ(n.edited().live_indexes().size(), 24u) << "the deleted point stays deleted";
  // The step's map carries the version before's points onto the new rows: 3 is gone, 4 closes up.
  const auto& map = n.history.steps.back().map;
  // Rows 0 to 2 lie before the deleted row and keep their numbers, while later ones move down by
  // one, so 4 becomes 3. A selection or reference carried across the step relies on this.
  EXPECT_EQ(map.forward(3), std::nullopt);
  EXPECT_EQ(map.forward(4), 3u);
  EXPECT_EQ(map.forward(0), 0u);
}

TEST(BackgroundEdits, ChangedMeanwhileOrCancelledPushesNothing) {
  {
    WholeEditScene s;
    ASSERT_EQ(s.m.app.start_retriangulate_all_points(s.c), std::nullopt);
    auto& h = s.m.node(s.c).history;
    // Pushes a version between start and landing. Its map removes no points, so the mere change of
    // version is enough to make the landing refuse the result.
    h.push_creating(h.current(), rc::PointMap{rc::PointMap::Removed{}}, "meanwhile", std::nullopt);
    // Counted after the push, so an equal count later proves that the landing added nothing of its
    // own.
    const std::size_t count = h.versions.size();
    EXPECT_EQ(s.m.land().replaced, std::nullopt);
    EXPECT_EQ(h.versions.size(), count);
    EXPECT_EQ(h.current_version().label, "meanwhile");
    EXPECT_EQ(s.m.rows(),
              Rows{"failed edit: Retriangulate all points of c finished, but c changed while it ran; nothing was applied."});
  }
  {
    // The job starts only once asked to stop, so the cancellation reaches the operation itself.
    WholeEditScene s;
    auto real = AppState::retriangulate_all_points_job("c", s.m.node(s.c).edited());
    ASSERT_EQ(s.m.app.start_background_task(bg::operations::RETRIANGULATE_ALL, s.c,
                                            [real = std::move(real)](const orvane_progress::Progress& p) mutable {
                                              // Without this wait the job could finish before
                                              // request_cancel() is called, and the test would see
                                              // a normal landing instead of a cancellation.
                                              while (!p.is_cancelled())
                                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                              return real(p);
                                            }),
              std::nullopt);
    EXPECT_EQ(s.m.app.background_task->request_cancel(), std::nullopt);
    s.m.land();
    EXPECT_EQ(s.m.node(s.c).history.versions.size(), 1u);
    // A cancellation is logged as a plain "edit: " row, not as a failed edit, and the history
    // keeps its single version.
    EXPECT_EQ(s.m.rows(), Rows{"edit: Retriangulate all points of c cancelled"});
  }
}

TEST(BackgroundEdits, PruneThatRetiresNothingAndBundleAdjustmentLand) {
  WholeEditScene s;
  auto r = testing::four_cameras();
  // Pruning needs patch frames, and c without them is refused in the table above, so this test
  // builds its own framed node.
  testing::add_patch_frames(r);
  const ReconId framed = s.m.app.append_node(SceneNode::from_path("/data/f.zuvo", std::move(r)));
  s.m.rows();
  ASSERT_EQ(s.m.app.start_prune_covered_observations(framed, {}), std::nullopt);
  EXPECT_EQ(s.m.app.background_task->operation.name, "Prune covered observations");
  // The prune completes but replaces no node, as there was nothing to retire.
  EXPECT_EQ(s.m.land().replaced, std::nullopt);
  auto rows = s.m.rows();
  ASSERT_EQ(rows.size(), 1u);
  // Equal frames cover nothing finer: a sentence without a version step.
  EXPECT_TRUE(rows[0].starts_with("edit: Pruned covered observations in f: ")) << rows[0];
  // The arrow to a serial appears only in rows that record a new version, so its absence shows
  // that this one is a bare sentence.
  EXPECT_EQ(rows[0].find(" → v"), std::string::npos) << rows[0];
  EXPECT_EQ(s.m.node(framed).history.versions.size(), 1u);

  // Runs on the same node, whose history still holds one version; the adjustment therefore makes
  // the second.
  ASSERT_EQ(s.m.app.start_bundle_adjust(framed, {}), std::nullopt);
  EXPECT_EQ(s.m.land().replaced, framed);
  rows = s.m.rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& h = s.m.node(framed).history;
  ASSERT_EQ(h.versions.size(), 2u) << "an adjustment is a version even when nothing moved far";
  EXPECT_TRUE(rows[0].starts_with("edit: Bundle adjusted f: 4 images, 25 points, ")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with(fmt::format(" ({} → {})", h.versions[0].serial.text(), h.versions[1].serial.text())))
      << rows[0];
}

TEST(BackgroundEdits, JobBodiesHonourCancellation) {
  WholeEditScene s;
  const auto& edited = s.m.node(s.c).edited();
  EXPECT_TRUE(std::holds_alternative<bg::Cancelled>(AppState::retriangulate_all_points_job("c", edited)(stopped_progress())));
  EXPECT_TRUE(std::holds_alternative<bg::Cancelled>(AppState::bundle_adjust_job("c", edited, {})(stopped_progress())));
  // Uses a, because c is already in the embedded form and conversion would refuse it before
  // cancellation mattered.
  const auto& demo = s.m.node(s.m.a).edited();
  const auto converted =
      AppState::convert_to_embedded_patches_job("a", demo, s.m.app.photograph_cache)(stopped_progress());
  EXPECT_TRUE(std::holds_alternative<bg::Cancelled>(converted));
}

TEST(BackgroundEdits, BundleAdjustSentence) {
  WholeEditScene s;
  auto done = AppState::bundle_adjust_job("c", s.m.node(s.c).edited(), {})({});
  auto* edited = std::get_if<bg::Edited>(&done);
  // Prints the refusal sentence when the job failed, which tells more than a null pointer would.
  ASSERT_TRUE(edited) << (std::holds_alternative<bg::Failed>(done) ? std::get<bg::Failed>(done).sentence : "");
  EXPECT_EQ(edited->version_label, "Bundle adjusted c");
  // The observation count and residuals are matched as patterns, so the test fixes the wording and
  // the three decimals but not the solver's numbers. The free-points part may be absent.
  EXPECT_TRUE(std::regex_match(edited->sentence,
                               std::regex(R"(Bundle adjusted c: 4 images, 25 points, \d+ observations, median residual )"
                                          R"(\d+\.\d{3} → \d+\.\d{3} px(, free points .*)?)")))
      << edited->sentence;
  EXPECT_EQ(edited->map.forward(7), 7u) << "nothing renumbered";
}

TEST(BackgroundEdits, BundleAdjustRefusesTheCamerasTheModuleRefuses) {
  namespace ci = orvane_core::camera::intrinsics;
  const double inf = std::numeric_limits<double>::infinity();
  // Negative, zero, NaN and infinite focal lengths must each be refused; a NaN would slip past a
  // plain "less than or equal to zero" test.
  for (const double focal : {-1.0, 0.0, std::numeric_limits<double>::quiet_NaN(), inf}) {
    rc::ZuvoReconstruction r = testing::four_cameras();
    for (auto& cam : r.image_table.cameras) {
      const auto k = cam.model.focal_principal();
      // Principal point and image size are kept, so the focal length is the only thing wrong with
      // the camera.
      cam = ci::CameraIntrinsics{ci::CameraModel::SimplePinhole{focal, k.cx, k.cy}, cam.width, cam.height};
    }
    // Every camera is bad here, so the expected sentence is the one for the lowest camera index
    // that an image uses.
    std::uint32_t first = r.image_table.images.front().camera_index;
    for (const auto& im : r.image_table.images) first = std::min(first, im.camera_index);
    const auto rule = orvane_core::camera::usable::unusable_camera(first, r.image_table.cameras[first]);
    ASSERT_TRUE(rule) << focal;
    // The operation the module's bundle_adjust runs refuses with the same sentence, before any work.
    const auto core = orvane_core::edit::bundle_adjust::bundle_adjust(r, {}, orvane_progress::Progress::none());
    ASSERT_FALSE(core) << focal;
    EXPECT_EQ(core.error().message(), *rule);
    // Moves the reconstruction away, so the checks that read it have to come before.
    const rc::EditedReconstruction edited(std::make_shared<const rc::ZuvoReconstruction>(std::move(r)));
    auto done = AppState::bundle_adjust_job("c", edited, {})({});
    const auto* failed = std::get_if<bg::Failed>(&done);
    ASSERT_TRUE(failed) << focal << ": no version may land";
    EXPECT_EQ(failed->sentence, "Bundle adjust of c refused: " + *rule);
  }
}

// With no materialised value and no further map, the chain still gets one member, and point 5 maps
// to 5 in both directions.
TEST(BackgroundEdits, ComposedMapHasOneIdentityMemberWithoutMaterialising) {
  background_edits::Materialised none;
  const auto map = background_edits::composed(none, std::nullopt);
  const auto* chain = std::get_if<rc::PointMap::Chain>(&map.value);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->maps.size(), 1u);
  EXPECT_EQ(map.forward(5), 5u);
  EXPECT_EQ(map.inverse(5), 5u);
}

}  // namespace
}  // namespace vyo_explorer::state
