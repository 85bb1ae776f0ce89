/*
 * Checks the cloud refinement on a synthetic ring of six cameras around a textured plane. The
 * parallel results are compared bit for bit with a one-thread run and with direct single-patch
 * calls, which pins both the thread independence and the passing of views to patches. Other tests
 * cover the contract messages, the track lists taken from a reconstruction, and the profiling
 * report, which is read from the standard error of a child process.
 */
#include "orvane_core/patch/normal_refine/refine_cloud_normals.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <vector>

#include "orvane_core/patch/normal_refine/refine_patch_normal.hpp"
#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::patch::normal_refine {
namespace refine_cloud_normals_test {

using namespace orvane_core_base::geometry::vec_ops;
using cloud::PatchCloud;
using test_support::expect_contract;

const test_scene::PlaneScene& ring() {
  // Built on first use and kept until the program ends, so projected images that borrow from the
  // scene stay valid in every test.
  static const test_scene::PlaneScene s([] {
    test_scene::PlaneSceneOptions o;
    o.cameras = 6;
    o.distance = 12.0;
    o.focal = 336.0;
    o.width = 96;
    o.height = 96;
    o.frequency = 2.0;
    return o;
  }());
  return s;
}

// Patches across the plane with normals 8° to 14° off, each seen by its own run of the cameras.
struct Cloud {
  // Input cloud that the tests copy before refining, so it remains the reference for what should
  // have changed.
  PatchCloud cloud;
  std::vector<std::vector<std::uint32_t>> views;
  Cloud() {
    for (int i = 0; i < 10; ++i) {
      // Three positions along a and four along b, with the tilt growing from 8° at i = 0 to 13.4°
      // at i = 9.
      const double a = 0.15 * (i % 3) - 0.15, b = 0.1 * (i % 4) - 0.15,
                   t = (8.0 + i * 0.6) * 3.14159265 / 180.0;
      // Odd patches lean towards the u axis and even ones towards the v axis, so both tangent
      // directions are exercised.
      const Vec3 n =
          std::cos(t) * ring().normal() + std::sin(t) * (i % 2 ? ring().u_axis() : ring().v_axis());
      cloud.patches.push_back(
          OrientedPatch::from_center_normal(ring().point(a, b), n, ring().v_axis(), {0.35, 0.35}));
      cloud.point_indexes.push_back(static_cast<std::uint32_t>(100 + i));
      std::vector<std::uint32_t> list;
      // Lists hold 3 to 5 distinct cameras, never fewer than the default min_views of 3. For i = 5
      // the list is 5, 0, 1, 2, 3: it wraps round the ring, so list order differs from camera
      // order.
      for (int k = 0; k < 3 + i % 3; ++k) list.push_back(static_cast<std::uint32_t>((i + k) % 6));
      views.push_back(list);
    }
    views[4].clear();  // a patch without views
  }
};

// Compares representations, because NaN is unequal to itself and the patch without views reports
// NaN photoconsistencies.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Stands in for the defaulted operator==, which would call two identical unmeasured results
// different.
bool same(const NormalRefineResult& a, const NormalRefineResult& b) {
  return a.patch == b.patch && same_bits(a.photoconsistency, b.photoconsistency) &&
         same_bits(a.init_photoconsistency, b.init_photoconsistency) &&
         same_bits(a.confidence, b.confidence) && a.valid_view_count == b.valid_view_count &&
         a.bitmap == b.bitmap;
}

TEST(RefinePatchCloudNormals, RefinesEveryPatchInOrderWhateverTheThreads) {
  const auto views = ring().views();
  const Cloud c;
  NormalRefineParams params;
  params.compute_confidence = true;
  PatchCloud all_threads = c.cloud;
  std::atomic<std::uint64_t> counter{0};
  const auto results =
      refine_patch_cloud_normals(all_threads, views, c.views, 16, params, std::nullopt, &counter);
  // The patch without views counts as finished too, hence ten and not nine.
  EXPECT_EQ(counter.load(), 10u);
  ASSERT_EQ(results.size(), 10u);
  PatchCloud one_thread = c.cloud;
  std::vector<NormalRefineResult> serial;
  // An arena of one slot confines the parallel loop inside it to the calling thread, giving a
  // serial reference.
  tbb::task_arena(1).execute([&] {
    serial = refine_patch_cloud_normals(one_thread, views, c.views, 16, params, std::nullopt, nullptr);
  });
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(same(results[i], serial[i])) << i;
    // Each one is the single-patch refinement over its own views, written back into the cloud.
    std::vector<ProjectedImage> own;
    // Repeats the lookup of the cloud call, so a mix-up of view indexes or patches would show as a
    // difference.
    for (std::uint32_t j : c.views[i]) own.push_back(views[j]);
    EXPECT_TRUE(same(results[i], refine_patch_normal(c.cloud.patches[i], own, 16, params))) << i;
    EXPECT_EQ(all_threads.patches[i], results[i].patch);
    EXPECT_EQ(one_thread.patches[i], results[i].patch);
  }
  EXPECT_EQ(all_threads.point_indexes, c.cloud.point_indexes);
  // The patch without views comes back unchanged and is rewritten with the same value.
  EXPECT_EQ(results[4].patch, c.cloud.patches[4]);
  EXPECT_TRUE(std::isnan(results[4].photoconsistency) && std::isnan(results[4].init_photoconsistency));
  EXPECT_EQ(results[4].confidence, 0.0);
  EXPECT_EQ(results[4].valid_view_count, 0u);
  // The others lean towards the plane's normal.
  for (std::size_t i = 0; i < 10; ++i) {
    // Patch 4 comes back unchanged, so its two dot products are equal and the strict comparison
    // would fail.
    if (i == 4) continue;
    EXPECT_GT(orvane_core_base::geometry::dot(results[i].patch.normal(), ring().normal()),
              orvane_core_base::geometry::dot(c.cloud.patches[i].normal(), ring().normal()))
        << i;
  }

  // Keypoint lists are passed through per patch.
  std::vector<std::vector<std::optional<Keypoint>>> keypoints;
  // Each list is as long as its view list but holds only empty optionals, which must act as if no
  // keypoints were passed.
  for (const auto& list : c.views) keypoints.emplace_back(list.size());
  PatchCloud with_keypoints = c.cloud;
  const auto anchored =
      refine_patch_cloud_normals(with_keypoints, views, c.views, 16, params, PatchViewKeypoints(keypoints));
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(same(anchored[i], results[i])) << i;
}

TEST(RefinePatchCloudNormals, EmptyCloudAndContractStops) {
  const auto views = ring().views();
  PatchCloud empty;
  std::atomic<std::uint64_t> counter{0};
  EXPECT_TRUE(refine_patch_cloud_normals(empty, views, {}, 24, {}, std::nullopt, &counter).empty());
  EXPECT_EQ(counter.load(), 0u);

  const Cloud c;
  PatchCloud cloud = c.cloud;
  // Nine lists for ten patches.
  const std::span<const std::vector<std::uint32_t>> short_views(c.views.data(), 9);
  expect_contract([&] { refine_patch_cloud_normals(cloud, views, short_views, 24, {}); },
                  "patch_views must be parallel to the cloud");
  // Nine empty lists: the outer size is checked first, so that message is the one expected.
  std::vector<std::vector<std::optional<Keypoint>>> keypoints(9);
  expect_contract(
      [&] { refine_patch_cloud_normals(cloud, views, c.views, 24, {}, PatchViewKeypoints(keypoints)); },
      "patch_view_keypoints must be parallel to the cloud");
  // Now the outer size fits, but the lists are still empty while patch 0 has three views, so the
  // per-patch length check stops the call.
  keypoints.resize(10);
  expect_contract(
      [&] { refine_patch_cloud_normals(cloud, views, c.views, 24, {}, PatchViewKeypoints(keypoints)); },
      "refine_patch_cloud_normals: a keypoint list is shorter than its view list");
  auto bad = c.views;
  // The ring has cameras 0 to 5, so 6 is the first index out of range. It sits in patch 7 to show
  // that valid patches before it are not refined either.
  bad[7].push_back(6);
  expect_contract([&] { refine_patch_cloud_normals(cloud, views, bad, 24, {}); },
                  "refine_patch_cloud_normals: a view index lies beyond the views");
  EXPECT_EQ(cloud, c.cloud);  // nothing was refined
}

TEST(RefinePatchCloudNormals, ViewIndicesFromAReconstruction) {
  reconstruction::ZuvoReconstruction r;
  r.image_table.images.resize(3);
  r.point_set.points.resize(3);
  // Point 0 in images 2, 0, 2 (twice in image 2); point 1 in none; point 2 in image 1.
  r.point_set.observations = {{2, 0}, {0, 0}, {2, 0}, {1, 2}};
  r.point_set.observation_counts = {3, 0, 1};
  r.point_set.observation_source = reconstruction::EmbeddedPatches{{}, {{4, 2}, std::vector<float>(8, 1.0f)}};
  r.rebuild_derived_fields();
  PatchCloud c;
  c.patches.resize(3);
  // A shuffled order shows that lists follow the patches and not the points: patch 0 takes point 2
  // and gets image 1, while patch 2 takes point 1 and gets an empty list.
  c.point_indexes = {2, 0, 1};
  EXPECT_EQ(view_indices_from_reconstruction(r, c),
            (std::vector<std::vector<std::uint32_t>>{{1}, {2, 0, 2}, {}}));
  // Leaves two point indexes for three patches.
  c.point_indexes.pop_back();
  expect_contract([&] { view_indices_from_reconstruction(r, c); },
                  "cloud must carry a point_index per patch");
  // The count is right again, but the valid points are 0 to 2.
  c.point_indexes = {2, 0, 3};
  expect_contract([&] { view_indices_from_reconstruction(r, c); },
                  "point tracks: a point index lies beyond the reconstruction's points");
}

// Run only as a child of the next test, with the profiling switch set.
TEST(RefinePatchCloudNormals, DISABLED_EmptyCloudProfileChild) {
  // An empty cloud starts no patch, yet the reset and the report lie outside the loop and still
  // run, which gives output with predictable zero counters.
  PatchCloud empty;
  refine_patch_cloud_normals(empty, {}, {}, 24, {});
}

TEST(RefinePatchCloudNormals, ProfilingReportsAnEmptyCloud) {
  const std::string filter = "RefinePatchCloudNormals.DISABLED_EmptyCloudProfileChild";
  const std::vector<std::string> lines = test_support::lines_of(test_support::child_stderr(filter, "1"));
  // One heading, 20 phase lines, the overhead line and the counter line make 23; the resampling
  // report follows, so more lines are allowed.
  ASSERT_GE(lines.size(), 23u);
  EXPECT_EQ(lines[0].rfind("[orvane-profile] refine_patch_cloud_normals: 0 patches, wall ", 0), 0u)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("s (phase times are thread-summed CPU time; % of refine_total)"))
      << lines[0];
  // Must list the phases in the order of PHASES, since each name is matched to a line by position.
  const std::vector<std::string> names{
      "refine_total",    "warp_from_patch", "warp_svd",    "remap",          "gather_znorm",
      "consensus_phi",   "valid_mask",      "cache_map",   "cache_resample", "cache_znorm",
      "cache_consensus", "cache_pack",      "cache_setup", "view_subset",    "irls_xbar",
      "irls_resid",      "irls_reweight",   "cons_final",  "confidence",     "cache_prerender"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(lines[1 + i].rfind("[orvane-profile]   " + names[i] + " ", 0), 0u) << lines[1 + i];
  EXPECT_EQ(lines[21].rfind("[orvane-profile]   other/overhead ", 0), 0u) << lines[21];
  EXPECT_TRUE(lines[21].ends_with("(refine_total minus leaf phases)")) << lines[21];
  EXPECT_EQ(lines[22],
            "[orvane-profile]   evals 0  renders 0  support-rejects 0  view-subsets 0  subset-no-anchor 0");
  EXPECT_EQ(test_support::child_stderr(filter, "").find("orvane-profile"), std::string::npos);
}

}  // namespace refine_cloud_normals_test
}  // namespace orvane_core::patch::normal_refine
