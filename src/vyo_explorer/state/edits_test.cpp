/*
 * Pins the exact wording of the shared edit sentences and the sampling rules of the median
 * projected radius. Small builders make reports, cameras and reconstructions with just the fields
 * a case needs, and the tests then compare whole strings, so a changed comma or clause order
 * fails. The refusal test alters one reconstruction step by step, and each step removes the reason
 * seen before or adds a new one. The radius test tells which observations were sampled by giving
 * groups of points patches of very different sizes.
 */
#include "vyo_explorer/state/edits.hpp"

#include <gtest/gtest.h>

#include "orvane_core/reconstruction/demo.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace vyo_explorer::state::edits {
namespace {

namespace rc = orvane_core::reconstruction;
namespace rt = rc::triangulation::retriangulate;
using Verdict = rc::triangulation::points::PointVerdict;

// Verdict and change are set independently, so a test can pair a failing verdict such as over_bar
// with a point that still moved.
rt::RetriangulatedPoint solved(Verdict verdict, rt::ChangeKind change = rt::ChangeKind::Unchanged,
                               double shift = 0.0) {
  rt::RetriangulatedPoint p;
  p.outcome.kind = rt::RetriangulateOutcome::Kind::Solved;
  p.outcome.verdict = std::uint8_t(verdict);
  p.outcome.change = {change, shift};
  return p;
}

// For outcomes other than Solved, where the verdict and the change keep their defaults.
rt::RetriangulatedPoint outcome(rt::RetriangulateOutcome::Kind kind) {
  rt::RetriangulatedPoint p;
  p.outcome.kind = kind;
  return p;
}

// Numbers the points by position with equal old and new indexes, so the report describes an edit
// that renumbered nothing.
RetriangulateReport report_of(std::vector<rt::RetriangulatedPoint> points) {
  RetriangulateReport r;
  for (std::uint32_t i = 0; i < points.size(); ++i) points[i].index = points[i].new_index = i;
  r.points = std::move(points);
  return r;
}

TEST(EditSentences, RetriangulateSummary) {
  using K = rt::RetriangulateOutcome::Kind;
  // Nothing moved, so there is no shift to take a median of and the sentence ends after the count.
  EXPECT_EQ(retriangulate_summary(report_of({solved(Verdict::finite), solved(Verdict::finite)})),
            "0 of 2 points moved");
  // The verdict clauses keep their fixed order whatever order the points came in.
  EXPECT_EQ(retriangulate_summary(
                report_of({solved(Verdict::behind), solved(Verdict::thin), solved(Verdict::behind),
                           solved(Verdict::thin), solved(Verdict::thin)})),
            "0 of 5 points moved, 3 too thin to place, 2 behind a camera that sees them");
  // The two held points are not counted as read, which leaves 5 of the 7. Three Moved points and
  // one Crossed point make 4 moved. The median is taken over 0.5, 0.25 and 2.0, giving 0.5; had
  // the crossed point's shift of 0 been included, it would be 0.375.
  EXPECT_EQ(
      retriangulate_summary(report_of({
          solved(Verdict::over_bar, rt::ChangeKind::Moved, 0.5),
          solved(Verdict::finite, rt::ChangeKind::Crossed),
          solved(Verdict::no_depth, rt::ChangeKind::Moved, 0.25),
          solved(Verdict::finite_pruned, rt::ChangeKind::Moved, 2.0),
          outcome(K::Unplaced),
          outcome(K::Held),
          outcome(K::Held),
      })),
      "4 of 5 points moved, 1 crossed to or from infinity, 1 with no depth in their rays at the noise level, "
      "1 past the reprojection bar, 1 placed on the observations that agree, 1 left where they were for "
      "too few observations, 2 held, median shift 0.5000");
}

TEST(EditSentences, PruneSummary) {
  PruneCoveredReport r;
  // A default report is unchanged and gets the fixed sentence.
  EXPECT_EQ(prune_covered_summary(r), "no effect, no observation is covered by a finer one");
  r.changed = true;
  r.census.rows_removed = 7;
  r.observations_before = 120;
  // Equal counts before and after must give no clause about dropped points.
  r.points_before = r.points_after = 30;
  EXPECT_EQ(prune_covered_summary(r), "7 of 120 observations retired");
  // 30 points before and 28 after give "2 points dropped". Each of the other two counts adds its
  // own clause, in the order the code tests them.
  r.points_after = 28;
  r.protected_rows_spared = 3;
  r.degenerate_rows = 1;
  EXPECT_EQ(prune_covered_summary(r),
            "7 of 120 observations retired, 2 points dropped, 3 pinned rows spared, 1 rows without a usable "
            "footprint");
}

// The focals default to 0, which is enough for cases that look only at what was released.
CameraAdjustment cam(std::size_t index, bool focal, bool distortion, double before = 0.0,
                     double after = 0.0) {
  CameraAdjustment c;
  c.camera = index;
  c.focal_released = focal;
  c.distortion_released = distortion;
  c.focal_before = before;
  c.focal_after = after;
  return c;
}

TEST(EditSentences, ReleaseClauseAndFocalChanges) {
  struct Case {
    std::vector<CameraAdjustment> cameras;
    std::string release, focal;
  };
  // Covers no cameras, all held, one released, a uniform release, and mixed releases. 1000.04 and
  // 1012.96 show rounding to one decimal, and 899.95 shows that a small change can print as 900.0
  // on both sides. The last case has camera number 3 as the only camera, and its number stays out
  // of the text.
  const std::vector<Case> cases{
      {{}, "", ""},
      {{cam(0, false, false), cam(1, false, false)}, "", ""},
      {{cam(0, true, false, 1000.04, 1012.96)}, ", focal released", ", focal 1000.0 → 1013.0"},
      {{cam(0, true, false, 800, 801), cam(1, true, false, 900, 899.95)},
       ", focal released on every camera",
       ", camera 0 focal 800.0 → 801.0, camera 1 focal 900.0 → 900.0"},
      {{cam(0, true, false, 500, 510), cam(1, false, false)},
       ", camera 0 focal released, camera 1 held",
       ", camera 0 focal 500.0 → 510.0"},
      {{cam(0, true, true), cam(1, false, true), cam(2, true, true)},
       ", camera 0 focal and lens distortion released, camera 1 lens distortion released, camera 2 focal and "
       "lens "
       "distortion released",
       ", camera 0 focal 0.0 → 0.0, camera 2 focal 0.0 → 0.0"},
      {{cam(3, false, true)}, ", lens distortion released", ""},
  };
  // Both functions run on each list because they choose their forms by different rules: one
  // compares the release texts, the other counts the released focals.
  for (const auto& k : cases) {
    EXPECT_EQ(release_clause(k.cameras), k.release);
    EXPECT_EQ(focal_changes(k.cameras), k.focal);
  }
}

TEST(EditSentences, FreePointClause) {
  EXPECT_EQ(free_point_clause(std::nullopt), "");
  FreePointDecision d;
  d.decided = true;
  d.converged = true;
  d.sigma_px = 0.8;
  d.to_finite = 10;
  d.to_direction = 2;
  EXPECT_EQ(free_point_clause(d), ", free points decided at 0.800 px: 10 to finite, 2 to directions");
  // Not converging adds words to the clause but still reports the counts; a nonzero unscored count
  // goes last.
  d.converged = false;
  d.unscored = 4;
  EXPECT_EQ(
      free_point_clause(d),
      ", free points decided at 0.800 px before the final round converged: 10 to finite, 2 to directions, "
      "4 not scored");
  // A decision marked as decided but without a noise level reads as not decided. The next case has
  // the level but not the mark, so each condition is tested alone.
  d.sigma_px.reset();
  EXPECT_EQ(free_point_clause(d), ", free points not decided");
  d.sigma_px = 1.0;
  d.decided = false;
  EXPECT_EQ(free_point_clause(d), ", free points not decided");
}

TEST(EditSentences, BenchDeletionText) {
  orvane_core::bench::ImageDeletion d;
  EXPECT_EQ(bench_deletion_text(d), "");
  // A count of 1 takes the singular noun, and an empty removed list leaves out the part about
  // discarded items.
  d.deleted_count = 1;
  EXPECT_EQ(bench_deletion_text(d), "; dropped 1 bench observation in it");
  d.deleted_count = 5;
  d.removed = {"track 3", "cluster (2)"};
  EXPECT_EQ(bench_deletion_text(d),
            "; dropped 5 bench observations in it and discarded track 3, cluster (2), which had no other "
            "observations");
}

TEST(EditSentences, VersionBefore) {
  document::History h = document::History::create(rc::demo(3), "Opened s");
  const auto first = h.versions[0].serial;
  // The first version has nothing before it, so it is returned as its own predecessor.
  EXPECT_EQ(version_before(h, first), first);
  const auto second = h.push_creating(h.current(), rc::PointMap{rc::PointMap::Removed{}}, "e", std::nullopt);
  EXPECT_EQ(version_before(h, second), first);
  // A serial 50 past the newest is not in the history, so the call must throw. ADD_FAILURE is
  // reached only if it returns, and the message check makes sure that this contract is the one
  // that broke.
  try {
    (void)version_before(h, document::VersionSerial{second.value + 50});
    ADD_FAILURE() << "no contract break";
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "the version was just pushed");
  }
}

TEST(EditSentences, Refusals) {
  auto sift = rc::demo(4);  // .sift indexes without inline keypoints
  scene::SceneNode node = scene::SceneNode::demo(sift);
  const std::string busy = "demo is busy: Bundle adjust is still running.";
  // A forced sentence wins both where the node would be refused anyway and where, as with
  // conversion, it would be allowed.
  EXPECT_EQ(retriangulate_refusal(node, busy), busy);
  EXPECT_EQ(prune_covered_refusal(node, busy), busy);
  EXPECT_EQ(convert_refusal(node, busy), busy);
  EXPECT_EQ(retriangulate_refusal(node, std::nullopt),
            "This reconstruction's observations are .sift feature indexes with no inline keypoints, and "
            "retriangulation needs a pixel per observation.");
  // The node lacks patch frames and inline keypoints alike; the frame reason is the one tested
  // first.
  EXPECT_EQ(prune_covered_refusal(node, std::nullopt),
            "This reconstruction's points carry no patch frame, and an observation's footprint is that frame "
            "projected into the image that saw it.");
  EXPECT_EQ(convert_refusal(node, std::nullopt), std::nullopt);

  // A reference into the variant inside sift, used again further down to remove the keypoints. It
  // must not be used once observation_source is given another alternative, because that destroys
  // the SiftFiles it refers to.
  auto& s = std::get<rc::SiftFiles>(sift.point_set.observation_source);
  // Two floats per observation, x and y, all at pixel 10. The refusal checks look only at whether
  // the array is there.
  s.keypoints_xy = rc::NdArray<float>({sift.observation_count(), 2},
                                      std::vector<float>(2 * sift.observation_count(), 10.0f));
  // Four points with three components each need 12 values. With keypoints and frames present, both
  // edits are now allowed.
  sift.point_set.patch_u_halfvec_xyz = rc::NdArray<float>({4, 3}, std::vector<float>(12, 0.1f));
  sift.point_set.patch_v_halfvec_xyz = rc::NdArray<float>({4, 3}, std::vector<float>(12, 0.1f));
  EXPECT_EQ(retriangulate_refusal(scene::SceneNode::demo(sift), std::nullopt), std::nullopt);
  EXPECT_EQ(prune_covered_refusal(scene::SceneNode::demo(sift), std::nullopt), std::nullopt);
  // Works on a copy so that sift keeps its poses for the cases below.
  auto unposed = sift;
  // A NaN quaternion marks an image as having no pose. With all of them unposed, the last test in
  // both checks is the one that refuses.
  for (auto& im : unposed.image_table.images) im.quaternion_wxyz = {NAN, NAN, NAN, NAN};
  EXPECT_EQ(retriangulate_refusal(scene::SceneNode::demo(unposed), std::nullopt),
            "No image of this reconstruction carries a pose.");
  EXPECT_EQ(prune_covered_refusal(scene::SceneNode::demo(unposed), std::nullopt),
            "No image of this reconstruction carries a pose.");
  // The frames are still there, so removing the keypoints brings out the second reason of the
  // prune check.
  s.keypoints_xy.reset();
  EXPECT_EQ(prune_covered_refusal(scene::SceneNode::demo(sift), std::nullopt),
            "This reconstruction's observations are .sift feature indexes with no inline keypoints, and a "
            "footprint "
            "needs a pixel to sit at.");

  rc::EmbeddedPatches embedded;
  embedded.image_file_hashes.resize(sift.image_count());
  embedded.keypoints_xy = rc::NdArray<float>({sift.observation_count(), 2},
                                             std::vector<float>(2 * sift.observation_count(), 10.0f));
  // Replaces the SiftFiles alternative, which is what the conversion check tests for.
  sift.point_set.observation_source = embedded;
  scene::SceneNode patches = scene::SceneNode::demo(sift);
  // A label that differs from the default shows that the sentence takes its name from the node.
  patches.label = "scene (2)";
  EXPECT_EQ(convert_refusal(patches, std::nullopt),
            "scene (2) is already an embedded_patches reconstruction.");
}

// Demo points observed at the image centres, with patch frames whose half-vectors have the length
// `length(reconstruction, point)`.
template <class Length>
rc::ZuvoReconstruction framed(std::size_t points, Length length) {
  // The demo has neither keypoints nor frames, so both are filled in here. Keypoints are appended
  // point by point, in the order observations_for_point lists them, as an x and y pair at the
  // centre of the observing camera's image.
  auto r = rc::demo(points);
  std::vector<float> kp;
  for (std::uint32_t p = 0; p < r.point_count(); ++p)
    for (const auto& o : r.observations_for_point(p)) {
      const auto& cam = r.image_table.cameras[r.image_table.images[o.image_index].camera_index];
      kp.push_back(float(cam.width) / 2.0f);
      kp.push_back(float(cam.height) / 2.0f);
    }
  std::get<rc::SiftFiles>(r.point_set.observation_source).keypoints_xy =
      rc::NdArray<float>({r.observation_count(), 2}, kp);
  std::vector<float> u, v;
  // Both half-vectors get the same length, one along x and the other along z. A length of 0 gives
  // a frame with no extent, which the sampling has to skip.
  for (std::size_t p = 0; p < points; ++p) {
    const float len = length(r, std::uint32_t(p));
    u.insert(u.end(), {len, 0.0f, 0.0f});
    v.insert(v.end(), {0.0f, 0.0f, len});
  }
  r.point_set.patch_u_halfvec_xyz = rc::NdArray<float>({points, 3}, u);
  r.point_set.patch_v_halfvec_xyz = rc::NdArray<float>({points, 3}, v);
  return r;
}

TEST(EditSentences, MedianProjectedRadius) {
  EXPECT_EQ(median_projected_radius(
                document::EditedReconstruction(std::make_shared<const rc::ZuvoReconstruction>(rc::demo(20))),
                std::nullopt),
            std::nullopt)
      << "no pixels, no frames";

  // 5,000 points of two observations each: 10,000 observations. The first 10 points have no frame, the
  // next 256 (512 observations) a small one; only those may count.
  const auto by_index = [](std::size_t zero, std::size_t small) {
    // The two arguments are index bounds, not counts: points below the first get 0, points from
    // there up to the second get 0.01, and the rest get 1.0. So (10, 266) makes 256 small frames,
    // and (0, 0) makes every frame large.
    return [=](const rc::ZuvoReconstruction&, std::uint32_t p) {
      return p < zero ? 0.0f : p < small ? 0.01f : 1.0f;
    };
  };
  const document::EditedReconstruction many(
      std::make_shared<const rc::ZuvoReconstruction>(framed(5000, by_index(10, 266))));
  // The 512 small observations fill the sample exactly. Without the cap, the 9,468 observations of
  // the large frames would outnumber them and the median would be a large radius.
  const auto small = median_projected_radius(many, std::nullopt);
  ASSERT_TRUE(small.has_value());
  EXPECT_GT(*small, 0.0f);
  const document::EditedReconstruction all_big(
      std::make_shared<const rc::ZuvoReconstruction>(framed(5000, by_index(0, 0))));
  const auto big = median_projected_radius(all_big, std::nullopt);
  ASSERT_TRUE(big.has_value());
  // The frame lengths differ by a factor of 100. The bound of 50 leaves room because the two
  // medians come from different points, whose projected size also depends on their place in the
  // scene.
  EXPECT_GT(*big / *small, 50.0f) << "the 1.0 frames project 100 times larger and must stay out";

  // One image only: small frames on the points image 0 sees, large ones elsewhere.
  const auto seen_by_first = [](const rc::ZuvoReconstruction& r, std::uint32_t p) {
    for (const auto& o : r.observations_for_point(p))
      if (o.image_index == 0) return 0.01f;
    return 1.0f;
  };
  const document::EditedReconstruction split(
      std::make_shared<const rc::ZuvoReconstruction>(framed(400, seen_by_first)));
  const auto one = median_projected_radius(split, 0u);
  const auto every = median_projected_radius(split, std::nullopt);
  // Both results are checked before they are dereferenced in the ratio below.
  ASSERT_TRUE(one.has_value() && every.has_value());
  EXPECT_GT(*every / *one, 50.0f);
  // Deleted points are skipped: with the small ones gone, only big frames remain.
  document::EditedReconstruction pruned = many;
  for (std::uint32_t p = 0; p < 266; ++p) ASSERT_TRUE(pruned.delete_point(p).has_value());
  EXPECT_LT(*big / *median_projected_radius(pruned, std::nullopt), 2.0f);
}

}  // namespace
}  // namespace vyo_explorer::state::edits
