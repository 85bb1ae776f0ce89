/*
 * Checks the fusing of a whole cloud against fusing its patches one by one, then its progress
 * reports, cancellation and input checks. The tests build a plane scene and a reconstruction from
 * it. Runs meant to get past the input checks go through fuse_all, which picks the loaded
 * photographs and can record progress, while the contract tests call the function directly with
 * broken input.
 */
#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <mutex>
#include <vector>

#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/patch/patch_test_support.hpp"

namespace orvane_core::patch::keypoint_subpixel {
namespace {

// Progress events can come from several worker threads at once, so both lists are filled under the
// mutex and their order is not fixed.
struct CountLog {
  std::mutex mutex;
  std::vector<std::uint64_t> done;
  std::vector<std::uint64_t> totals;
};

std::expected<PatchBitmaps, orvane_progress::Cancelled> fuse_all(
    const reconstruction::ZuvoReconstruction& r, const test_scene::PlaneScene& scene,
    std::vector<bool> loaded, CountLog* log, const std::atomic<bool>* cancel = nullptr,
    std::atomic<std::uint64_t>* counter = nullptr) {
  const auto cloud = cloud::PatchCloud::from_stored_frames(r);
  const auto all = scene.views();
  // A false in loaded leaves that image's slot empty rather than shortening the list, since the
  // function demands one slot per image.
  std::vector<std::optional<ProjectedImage>> views(all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    if (loaded[i]) views[i].emplace(all[i]);
  auto sink = orvane_progress::CallbackSink([log](orvane_progress::Event e) {
    if (!log) return;
    if (const auto* c = std::get_if<orvane_progress::Count>(&e)) {
      EXPECT_EQ(c->label, "patches");
      const std::lock_guard lock(log->mutex);
      log->done.push_back(c->done);
      log->totals.push_back(c->total.value_or(0));
    }
  });
  const auto progress = orvane_progress::Progress::create(&sink, cancel);
  return fuse_patch_cloud_bitmaps(*cloud, r, views, KeypointRefineOptions{}, counter, progress);
}

TEST(FusePatchCloudBitmapsTest, RowsFollowThePointsAndMissingPhotographsAreSkipped) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto r = test_support::scene_reconstruction(scene, 3);
  std::atomic<std::uint64_t> counter{0};
  const auto all = fuse_all(r, scene, {true, true, true, true, true}, nullptr, nullptr, &counter);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(counter.load(), 3u);
  ASSERT_EQ(all->bytes.size(), 3u * 24 * 24 * 4);
  const auto cloud = cloud::PatchCloud::from_stored_frames(r);
  const auto views = scene.views();
  // Gathers each point's track by hand and compares the single-patch result with that point's row.
  // All the photographs are loaded, so image indexes serve directly as view indexes.
  for (std::size_t p = 0; p < 3; ++p) {
    std::vector<std::uint32_t> idx;
    std::vector<Pixel> kps;
    for (std::size_t o = r.point_set.observation_offsets[p]; o < r.point_set.observation_offsets[p + 1];
         ++o) {
      idx.push_back(r.point_set.observations[o].image_index);
      const auto& k = reconstruction::inline_keypoints(r.point_set.observation_source)->values;
      kps.push_back({k[2 * o], k[2 * o + 1]});
    }
    const auto one = fuse_patch_bitmap(cloud->patches[p], views, idx, kps, KeypointRefineOptions{});
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(std::equal(one->begin(), one->end(), all->bytes.begin() + p * 24 * 24 * 4)) << p;
  }
  // One loaded photograph leaves every point with a single view: all rows zero.
  const auto lonely = fuse_all(r, scene, {false, false, true, false, false}, nullptr);
  ASSERT_TRUE(lonely.has_value());
  for (std::uint8_t b : lonely->bytes) ASSERT_EQ(b, 0);
  // One thread and all agree.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  // The whole result is compared by value, so a dependence on how patches are split among threads
  // would show here.
  EXPECT_EQ(fuse_all(r, scene, {true, true, true, true, true}, nullptr).value(), *all);
}

TEST(FusePatchCloudBitmapsTest, ProgressEveryHundredthAndCancellation) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  const auto r = test_support::scene_reconstruction(scene, 250);
  CountLog log;
  // Two photographs keep every patch cheap.
  ASSERT_TRUE(fuse_all(r, scene, {true, true, false, false, false}, &log).has_value());
  // Sorted because the reports may arrive out of order.
  std::sort(log.done.begin(), log.done.end());
  std::vector<std::uint64_t> expected;
  // 250 patches give a step of 250 / 100 = 2, so the counts are 2, 4 and so on up to 250. The last
  // patch is also a multiple of the step, yet it is reported only once.
  for (std::uint64_t k = 2; k <= 250; k += 2) expected.push_back(k);
  EXPECT_EQ(log.done, expected);
  for (auto t : log.totals) EXPECT_EQ(t, 250u);

  // Set before the start, so each patch is passed over and the run ends in the error.
  const std::atomic<bool> cancelled{true};
  const auto stopped = fuse_all(r, scene, {true, true, false, false, false}, nullptr, &cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "the operation was cancelled");
}

TEST(FusePatchCloudBitmapsTest, RefusesAReconstructionWithoutInlineKeypoints) {
  const test_scene::PlaneScene scene(test_support::subpixel_scene_options());
  auto r = test_support::scene_reconstruction(scene, 2);
  const auto cloud = cloud::PatchCloud::from_stored_frames(r);
  reconstruction::SiftFiles sift;
  sift.feature_indexes.assign(r.observation_count(), 0);
  // Replaces the inline keypoints with feature indexes, which leaves the function no keypoint
  // positions to read. That check comes before the views are looked at, so they can all stay
  // empty.
  r.point_set.observation_source = sift;
  std::vector<std::optional<ProjectedImage>> views(scene.size());
  patch::test_support::expect_contract(
      [&] {
        (void)fuse_patch_cloud_bitmaps(*cloud, r, views, KeypointRefineOptions{}, nullptr,
                                       orvane_progress::Progress::none());
      },
      "fuse_patch_cloud_bitmaps needs a reconstruction with inline keypoints");
  // A cloud point index past the points stops before any row is written.
  auto bad = *cloud;
  // The reconstruction has 2 points, so index 9 is out of range.
  bad.point_indexes[1] = 9;
  // Built afresh because r no longer has inline keypoints and would stop at the earlier check.
  const auto r2 = test_support::scene_reconstruction(scene, 2);
  patch::test_support::expect_contract(
      [&] {
        (void)fuse_patch_cloud_bitmaps(bad, r2, views, KeypointRefineOptions{}, nullptr,
                                       orvane_progress::Progress::none());
      },
      "fuse_patch_cloud_bitmaps: a patch's point index lies beyond the points");
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_subpixel
