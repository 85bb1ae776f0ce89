/*
 * Tests cluster refinement end to end on two rendered views of one random blob field, the second
 * under a known affine warp, so fitted positions and shapes can be held against the truth.
 * WarpScene owns the images and keypoints, and each test picks clusters by listing image and
 * keypoint numbers as member rows. Beyond recovery of the warp, the tests cover unusable rows, the
 * gate, the verdict bars, duplicates within an image, extreme options, thread count, the input
 * contracts and the profile report.
 */
#include "orvane_core/patch/cluster_refine/refine_cluster_patches.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>

#include "orvane_core/patch/cluster_refine/cluster_test_support.hpp"
#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core::patch::cluster_refine {
namespace {

namespace ts = test_support;

// Image 0 shows the field as it is, image 1 under a known affine warp. Keypoint 0 of each image marks one
// spot (image 1's seed off by about a pixel and 10% in shape); keypoint 1 of image 0 is a second, smaller
// detection of the same spot.
struct WarpScene {
  std::vector<ImageU8Pyramid> pyramids;
  // features points into these inner vectors, so a test that replaces their contents has to
  // rebuild the matching view. A copied scene would still point into the original.
  std::vector<std::vector<float>> positions, shapes;
  std::vector<FeatureGeometry> features;
  ts::Affine warp;
  std::array<double, 2> truth{};
  std::array<double, 4> true_shape{};

  // Rendered on the first call and then shared by all scenes. The warp argument counts on that
  // first call alone, which holds up because the constructor passes the same warp each time.
  static const std::vector<ImageU8Pyramid>& images(const ts::Affine& warp) {
    static const std::vector<ImageU8Pyramid> rendered = [&] {
      const auto field = ts::BlobField::random(21, 200.0, 1500);
      std::vector<ImageU8Pyramid> out;
      out.push_back(ImageU8Pyramid::from_image(ts::render(field, {}, 200, 200, 3), 5));
      out.push_back(ImageU8Pyramid::from_image(ts::render(field, warp, 200, 200, 3), 5));
      return out;
    }();
    return rendered;
  }

  WarpScene() {
    warp.m = {0.92, 0.12, -0.08, 0.95};
    warp.t = {6.0, -4.0};
    pyramids = images(warp);
    // Also the shape of keypoint 0 in image 0. Its determinant is 3.875, a scale of about 1.97
    // against 1.2 for keypoint 1. The warp's determinant of 0.8836 shrinks the shapes in image 1,
    // so keypoint 0 of image 0 has the largest scale and becomes the reference whenever it is
    // listed.
    const std::array<double, 4> a{2.0, 0.3, -0.25, 1.9};
    true_shape = warp.times(a);
    truth = warp.apply(100.0, 95.0);
    // Keypoint 0 of image 1 starts (0.8, −0.7) from the truth, about 1.06 px away. That leaves
    // room under the default limit of 3 px for the fit to move back.
    positions = {{100.0f, 95.0f, 101.0f, 95.5f},
                 {static_cast<float>(truth[0] + 0.8), static_cast<float>(truth[1] - 0.7),
                  static_cast<float>(truth[0] - 0.3), static_cast<float>(truth[1] + 0.4)}};
    shapes = {{2.0f, 0.3f, -0.25f, 1.9f, 1.2f, 0.0f, 0.0f, 1.2f},
              {static_cast<float>(true_shape[0] * 1.1), static_cast<float>(true_shape[1]),
               static_cast<float>(true_shape[2]), static_cast<float>(true_shape[3] * 0.92),
               static_cast<float>(true_shape[0]), static_cast<float>(true_shape[1] * 0.9),
               static_cast<float>(true_shape[2]), static_cast<float>(true_shape[3])}};
    // Comes last because the views take the data pointers and sizes of the vectors filled above.
    for (std::size_t i = 0; i < 2; ++i)
      features.push_back({F32Rows2::contiguous(positions[i].data(), positions[i].size() / 2, 2),
                          F32Rows3::contiguous(shapes[i].data(), shapes[i].size() / 4, 2, 2)});
  }

  ClusterRefineResult run(std::span<const std::uint32_t> starts, std::span<const std::uint32_t> images,
                          std::span<const std::uint32_t> feats, const ClusterRefineOptions& o = {},
                          std::atomic<std::uint64_t>* progress = nullptr) const {
    return refine_cluster_patches(pyramids, features, starts, images, feats, o, progress);
  }
};

TEST(ClusterRefine, RecoversAKnownAffineWarpFromOffSeeds) {
  const WarpScene scene;
  // One cluster of three rows: the reference spot, its warped counterpart in image 1 and the
  // second detection in image 0.
  const std::vector<std::uint32_t> starts{0, 3}, images{0, 1, 0}, feats{0, 0, 1};
  const ClusterRefineResult r = scene.run(starts, images, feats);
  ASSERT_EQ(r.reference_members, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(r.member_status[0], MemberStatus::Reference);
  EXPECT_EQ(r.member_zncc[0], 1.0f);
  EXPECT_EQ(r.member_shift_px[0], 0.0f);
  // Exact equality is right for the reference, which is reported at its seed without a fit.
  EXPECT_EQ(r.member_positions[0], 100.0);
  EXPECT_EQ(r.member_positions[1], 95.0);
  EXPECT_EQ(r.member_affine_shapes[0], 2.0);
  // The shape arrives as float and is widened, so the expected value is 0.3f as a double and not
  // 0.3.
  EXPECT_EQ(r.member_affine_shapes[1], static_cast<double>(0.3f));
  EXPECT_NEAR(r.member_zncc_middle[0], 1.0, 1e-4);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(r.member_zncc_grid[i], 1.0, 1e-4);

  EXPECT_EQ(r.member_status[1], MemberStatus::Kept);
  EXPECT_GE(r.member_zncc[1], 0.85f);
  EXPECT_NEAR(r.member_positions[2], scene.truth[0], 0.1);
  EXPECT_NEAR(r.member_positions[3], scene.truth[1], 0.1);
  // The shift is measured from the seed, so a fit that reaches the truth reports the seed's own
  // error, about 1.06 px.
  EXPECT_NEAR(r.member_shift_px[1], std::hypot(0.8, 0.7), 0.15);
  // Row 1's shape starts at entry 4, with four entries per member.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(r.member_affine_shapes[4 + i], scene.true_shape[i], 0.05);
  EXPECT_GE(r.member_zncc_middle[1], 0.85f);

  // The scalar kernels reach the same place, up to the rounding that steers the simplex.
  {
    const orvane_core_base::numeric::ForceScalarKernels scalar;
    const ClusterRefineResult s = scene.run(starts, images, feats);
    EXPECT_EQ(s.member_status, r.member_status);
    EXPECT_NEAR(s.member_positions[2], r.member_positions[2], 0.02);
    EXPECT_NEAR(s.member_positions[3], r.member_positions[3], 0.02);
    EXPECT_NEAR(s.member_zncc[1], r.member_zncc[1], 1e-3);
  }

  // The second detection in the reference's image is never fitted.
  EXPECT_EQ(r.member_status[2], MemberStatus::DuplicateImage);
  // NaN and zero are the initial values, which shows that the row was settled before any fit.
  EXPECT_TRUE(std::isnan(r.member_zncc[2]));
  EXPECT_EQ(r.member_positions[4], 0.0);
}

TEST(ClusterRefine, UnusableMembersStayNotEvaluatedAndLoneCandidatesGetNoReference) {
  WarpScene scene;
  // 1·1 − 2·0.5 = 0, which falls under the determinant limit in seed_of.
  scene.shapes[1] = {1.0f, 2.0f, 0.5f, 1.0f};  // det 0
  // The vector now holds one shape instead of two, so the view is rebuilt with one row; the old
  // row count would reach past the data.
  scene.features[1].affine_shapes = F32Rows3::contiguous(scene.shapes[1].data(), 1, 2, 2);
  scene.features[1].positions.rows = 1;
  // Cluster 0: a feature past its image's rows, an image past the images, a degenerate shape and one good
  // member; cluster 1: one member; cluster 2: empty.
  const std::vector<std::uint32_t> starts{0, 4, 5, 5}, images{0, 7, 1, 0, 0}, feats{9, 0, 0, 0, 1};
  std::atomic<std::uint64_t> progress{0};
  const ClusterRefineResult r = scene.run(starts, images, feats, {}, &progress);
  // Progress counts clusters and not members, so the empty one adds 1 as well.
  EXPECT_EQ(progress.load(), 3u);
  // Cluster 0 has one usable row left of four, and a single candidate is not enough for a
  // reference.
  EXPECT_EQ(r.reference_members, (std::vector<std::uint32_t>{NO_REFERENCE, NO_REFERENCE, NO_REFERENCE}));
  for (std::size_t m = 0; m < 5; ++m) {
    EXPECT_EQ(r.member_status[m], MemberStatus::NotEvaluated) << m;
    EXPECT_TRUE(std::isnan(r.member_zncc[m]));
    // Holds for the usable rows too: without a reference not even their own seed shape is
    // reported.
    EXPECT_EQ(r.member_affine_shapes[m * 4], 0.0);
  }
  const std::vector<std::uint32_t> none{0}, empty;
  // A starts array of {0} describes no clusters. The call succeeds with empty columns, and the
  // shared progress counter stays at 3.
  const ClusterRefineResult e = scene.run(none, empty, empty, {}, &progress);
  EXPECT_TRUE(e.reference_members.empty());
  EXPECT_TRUE(e.member_status.empty());
  EXPECT_EQ(progress.load(), 3u);
}

TEST(ClusterRefine, GateBarsThatAreNotPositiveAndFiniteRejectNobody) {
  const WarpScene scene;
  const std::vector<std::uint32_t> starts{0, 2}, images{0, 1}, feats{0, 0};
  const ClusterRefineResult base = scene.run(starts, images, feats);
  // Each of these makes the test for a positive, finite bar false; NaN does so because it fails
  // both comparisons.
  for (double bar : {0.0, -1.0, static_cast<double>(INFINITY), static_cast<double>(NAN)}) {
    ClusterRefineOptions o;
    o.max_member_zncc_self_similarity_radius = bar;
    const ClusterRefineResult r = scene.run(starts, images, feats, o);
    // The baseline ran with the default bar of 2.5. Equality with an ungated run therefore also
    // shows that the default gate rejects neither member.
    EXPECT_EQ(r.member_status, base.member_status) << bar;
    EXPECT_EQ(r.member_positions, base.member_positions) << bar;
  }
  // A bar below any reading the texture gives rejects both, and the cluster has no reference.
  ClusterRefineOptions strict;
  strict.max_member_zncc_self_similarity_radius = 1e-6;
  const ClusterRefineResult r = scene.run(starts, images, feats, strict);
  // The gate's verdicts survive the early return taken when fewer than two candidates remain.
  EXPECT_EQ(r.member_status[0], MemberStatus::RejectedUnlocalizable);
  EXPECT_EQ(r.member_status[1], MemberStatus::RejectedUnlocalizable);
  EXPECT_EQ(r.reference_members[0], NO_REFERENCE);
}

// Checks vet_member on its own, with the default bars of 0.85 and 3.0. The pair 0.84 and 3.5 fails
// both and must report the ZNCC, while 3.0 and 0.85 lie exactly on their bars and pass. The value
// 0.8499999999 would equal 0.85 as a float, so it shows that the verdict uses the double.
TEST(ClusterRefine, VerdictTable) {
  const ClusterRefineOptions o;
  struct Case {
    double zncc, shift;
    MemberStatus status;
  };
  const Case cases[] = {
      {0.84, 1.0, MemberStatus::RejectedLowZncc},
      {0.84, 3.5, MemberStatus::RejectedLowZncc},
      {0.9, 3.5, MemberStatus::RejectedShift},
      {0.9, 3.0, MemberStatus::Kept},
      {0.85, 0.0, MemberStatus::Kept},
      {0.8499999999, 0.0, MemberStatus::RejectedLowZncc},
  };
  for (const Case& c : cases) EXPECT_EQ(vet_member(c.zncc, c.shift, o), c.status) << c.zncc << " " << c.shift;
  EXPECT_EQ(member_status_name(MemberStatus::RejectedUnlocalizable), "rejected_unlocalizable");
  EXPECT_EQ(member_status_from_name("duplicate_image"), MemberStatus::DuplicateImage);
  EXPECT_EQ(member_status_from_code(5), MemberStatus::NotEvaluated);
  // 7 is the first value after the last stored code, RejectedUnlocalizable = 6.
  EXPECT_FALSE(member_status_from_code(7));
  EXPECT_FALSE(member_status_from_name("gated"));
}

// Places the bars just above and below the values of a baseline fit, so the expected verdicts
// follow from that fit and not from fixed numbers.
TEST(ClusterRefine, VerdictsFollowTheBarsOnTheFittedValues) {
  const WarpScene scene;
  const std::vector<std::uint32_t> starts{0, 2}, images{0, 1}, feats{0, 0};
  const ClusterRefineResult base = scene.run(starts, images, feats);
  ASSERT_EQ(base.member_status[1], MemberStatus::Kept);
  // These are the narrowed floats. The margins of 0.01 and 0.5 used below are far larger than the
  // rounding, so it can't change a verdict.
  const double z = base.member_zncc[1], shift = base.member_shift_px[1];
  struct Case {
    double min_zncc, max_shift;
    MemberStatus status;
  };
  const Case cases[] = {
      {z + 0.01, shift - 0.5, MemberStatus::RejectedLowZncc},  // low ZNCC wins over the drift
      {z + 0.01, 10.0, MemberStatus::RejectedLowZncc},
      {z - 0.01, shift - 0.5, MemberStatus::RejectedShift},
      {z - 0.01, shift + 0.5, MemberStatus::Kept},
  };
  for (const Case& c : cases) {
    ClusterRefineOptions o;
    o.min_zncc = c.min_zncc;
    o.max_shift_px = c.max_shift;
    const ClusterRefineResult r = scene.run(starts, images, feats, o);
    EXPECT_EQ(r.member_status[1], c.status) << c.min_zncc << " " << c.max_shift;
    // Rejected members keep their fit.
    EXPECT_EQ(r.member_positions, base.member_positions);
    EXPECT_EQ(r.member_zncc, base.member_zncc);
  }
}

TEST(ClusterRefine, OneKeptMemberPerImageAndTheLargestScaleAsReference) {
  const WarpScene scene;
  // Member rows: image 1 twice (the same feature, so the same ZNCC: the lower row stays), then the
  // reference. The reference is the largest scale, whatever its row.
  const std::vector<std::uint32_t> starts{0, 3}, images{1, 1, 0}, feats{0, 0, 0};
  const ClusterRefineResult r = scene.run(starts, images, feats);
  // Row 2 is image 0's keypoint 0; being listed last doesn't matter, as candidates are sorted by
  // scale.
  EXPECT_EQ(r.reference_members[0], 2u);
  EXPECT_EQ(r.member_status[2], MemberStatus::Reference);
  // Equal seeds give equal scores, and since a later row needs a strictly higher one to take over,
  // row 0 stays.
  EXPECT_EQ(r.member_status[0], MemberStatus::Kept);
  EXPECT_EQ(r.member_status[1], MemberStatus::DuplicateImage);
  EXPECT_EQ(r.member_positions[0], r.member_positions[2]);
  // This duplicate was fitted and then lost to row 0, so it keeps its reading, unlike a duplicate
  // in the reference's own image.
  EXPECT_FALSE(std::isnan(r.member_zncc[1]));
  // Two different seeds in image 1: the higher stored ZNCC stays, the lower row on a tie.
  const std::vector<std::uint32_t> mixed_images{1, 1, 0}, mixed_feats{1, 0, 0};
  const ClusterRefineResult m = scene.run(starts, mixed_images, mixed_feats);
  ASSERT_EQ(m.reference_members[0], 2u);
  // The test doesn't assume which seed fits better. It reads the stored scores and applies the tie
  // rule itself, with ≥ giving a tie to the lower row. Both fits have to clear the bars for the
  // two expectations to hold.
  const bool first = m.member_zncc[0] >= m.member_zncc[1];
  EXPECT_EQ(m.member_status[0], first ? MemberStatus::Kept : MemberStatus::DuplicateImage);
  EXPECT_EQ(m.member_status[1], first ? MemberStatus::DuplicateImage : MemberStatus::Kept);
}

TEST(ClusterRefine, MaxItersZeroResolutionBelowTwoAndThreadCountsChangeNothingUnexpected) {
  const WarpScene scene;
  // Two clusters. In the second, image 0 offers its small keypoint 1, so the reference there is
  // the member from image 1.
  const std::vector<std::uint32_t> starts{0, 2, 4}, images{0, 1, 1, 0}, feats{0, 0, 0, 1};
  ClusterRefineOptions zero;
  zero.max_iters = 0;
  const ClusterRefineResult r0 = scene.run(starts, images, feats, zero);
  // Each stage keeps its best initial vertex: the translation stays on the lattice of the 0.5 px steps.
  ASSERT_FALSE(std::isnan(r0.member_shift_px[1]));
  for (std::size_t i = 0; i < 2; ++i) {
    // Measured from the seed in units of 0.5 px; the result has to be a whole number up to
    // rounding.
    const double t = (r0.member_positions[2 + i] - scene.positions[1][i]) / 0.5;
    EXPECT_NEAR(t, std::round(t), 1e-9);
  }

  ClusterRefineOptions low, two;
  // grid_resolution raises 0 to 2, so both runs use the same grid and must agree exactly.
  low.resolution = 0;
  two.resolution = 2;
  // Turned off in both runs, so no member can drop out on a gate reading taken from a 2 × 2 grid.
  low.max_member_zncc_self_similarity_radius = two.max_member_zncc_self_similarity_radius = 0;
  const ClusterRefineResult a = scene.run(starts, images, feats, low);
  const ClusterRefineResult b = scene.run(starts, images, feats, two);
  EXPECT_EQ(a.member_status, b.member_status);
  EXPECT_EQ(a.member_positions, b.member_positions);

  const ClusterRefineResult all = scene.run(starts, images, feats);
  ClusterRefineResult one;
  {
    // Holds TBB to one thread for as long as the object lives, hence the block around this run.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = scene.run(starts, images, feats);
  }
  EXPECT_EQ(all.member_positions, one.member_positions);
  EXPECT_EQ(all.member_affine_shapes, one.member_affine_shapes);
  // Compares the bits, four bytes per float, because NaN readings would make an ordinary
  // comparison fail even for identical results.
  EXPECT_EQ(0, std::memcmp(all.member_zncc.data(), one.member_zncc.data(), all.member_zncc.size() * 4));
  EXPECT_EQ(all.member_status, one.member_status);
}

TEST(ClusterRefine, ShapeContractsStopWithTheirSentences) {
  const WarpScene scene;
  using patch::test_support::expect_contract;
  // two serves as both the image and the feature column, and one supplies the column of unequal
  // length.
  const std::vector<std::uint32_t> two{0, 1}, one{0};
  expect_contract(
      [&] {
        // Calls the function directly, since the scene's run passes all its features and couldn't
        // produce this mismatch.
        refine_cluster_patches(scene.pyramids, std::span(scene.features).first(1),
                               std::vector<std::uint32_t>{0, 2}, two, two, ClusterRefineOptions{});
      },
      "features must be parallel to pyramids");
  auto run = [&](std::vector<std::uint32_t> starts, std::vector<std::uint32_t> images,
                 std::vector<std::uint32_t> feats) { scene.run(starts, images, feats); };
  expect_contract([&] { run({0, 2}, two, one); }, "member_images and member_features must have equal length");
  // The emptiness test comes first in the condition, so the first element isn't read from an empty
  // array.
  expect_contract([&] { run({}, two, two); }, "cluster_starts must begin at 0");
  expect_contract([&] { run({1, 2}, two, two); }, "cluster_starts must begin at 0");
  // Starts at 0 and ends at the member count, so the dip from 2 to 1 is all that can be reported.
  expect_contract([&] { run({0, 2, 1, 2}, two, two); }, "cluster_starts must be non-decreasing");
  expect_contract([&] { run({0, 1}, two, two); }, "cluster_starts must end at the member count");
  WarpScene narrow;
  // Changes the view alone; the data still has two columns. The check looks at the declared width.
  narrow.features[0].positions.cols = 1;
  expect_contract(
      [&] {
        narrow.run(std::vector<std::uint32_t>{0, 2}, two, two);
      },
      "positions must have at least 2 columns");
}

// The prefix makes GoogleTest pass over this test in a normal run. ProfileReportLines launches it
// by name to obtain the report of one call.
TEST(ClusterRefine, DISABLED_ProfiledRun) {
  const WarpScene scene;
  const std::vector<std::uint32_t> starts{0, 2}, images{0, 1}, feats{0, 0};
  scene.run(starts, images, feats);
}

TEST(ClusterRefine, ProfileReportLines) {
  // Runs in a child process, so the report can be captured from its standard error.
  const std::string err = patch::test_support::child_stderr("ClusterRefine.DISABLED_ProfiledRun", "1");
  const auto lines = patch::test_support::lines_of(err);
  // One heading, seven phases, the overhead line and two lines of counters make 11.
  ASSERT_GE(lines.size(), 11u) << err;
  // rfind with position 0 tests for a prefix. The line is matched in two pieces around the wall
  // time, which differs from run to run.
  EXPECT_EQ(lines[0].rfind("[orvane-profile] refine_cluster_patches: 1 clusters, wall ", 0), 0u) << err;
  EXPECT_NE(lines[0].find("s (phase times are thread-summed CPU time; % of cluster_total)"),
            std::string::npos);
  // In the order of PHASES, followed by the overhead line.
  const char* names[] = {"cluster_total", "gate_sample", "gate_score", "build_template",
                         "refine_member", "tile_build",  "eval_zncc",  "other/overhead"};
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(lines[1 + i].rfind(std::string("[orvane-profile]   ") + names[i], 0), 0u) << lines[1 + i];
  // Both members are seeded and gated, but there is one fit, as the reference isn't fitted to
  // itself.
  EXPECT_EQ(lines[9].rfind("[orvane-profile]   members 2  gated 2 (rejected 0)  refines 1  evals ", 0), 0u)
      << lines[9];
  EXPECT_EQ(lines[10].rfind("[orvane-profile]   evals by stage: shift ", 0), 0u) << lines[10];
  // With the empty setting the same run must write nothing to standard error.
  EXPECT_TRUE(patch::test_support::child_stderr("ClusterRefine.DISABLED_ProfiledRun", "").empty());
}

}  // namespace
}  // namespace orvane_core::patch::cluster_refine
