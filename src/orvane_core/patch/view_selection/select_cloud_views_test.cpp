/*
 * Checks the cloud-wide selection against a single-threaded run and against separate calls per
 * patch, comparing floating-point results bit for bit. Further cases cover the contract messages,
 * the lookup of keypoints from a reconstruction, and the text of the profiling report. The report
 * is written to stderr, so it is captured from a child process that runs a disabled test on an
 * empty cloud.
 */
#include "orvane_core/patch/view_selection/select_cloud_views.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <bit>
#include <vector>

#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core/patch/view_selection/selection_test_support.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::patch::view_selection {
namespace select_cloud_views_test {

using cloud::PatchCloud;
using test_support::expect_contract;

// Doubles are compared by their bits because a selection may hold NaN scores, and NaN never equals
// itself under ==. This also makes the test stricter: 0.0 and -0.0 count as different. The sizes
// are compared first, so the loop stays inside both score lists.
bool same(const ViewSelection& a, const ViewSelection& b) {
  if (a.admitted != b.admitted || a.track_view_count != b.track_view_count ||
      a.scores.size() != b.scores.size() ||
      std::bit_cast<std::uint64_t>(a.self_agreement) != std::bit_cast<std::uint64_t>(b.self_agreement))
    return false;
  for (std::size_t i = 0; i < a.scores.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a.scores[i]) != std::bit_cast<std::uint64_t>(b.scores[i])) return false;
  return true;
}

TEST(SelectPatchCloudViews, EveryPatchInCloudOrderWhateverTheThreads) {
  const test_scene::PlaneScene scene = selection_test::ring_with_aliens({6});
  const auto views = scene.views();
  PatchCloud cloud;
  std::vector<std::vector<std::uint32_t>> tracks;
  for (int i = 0; i < 9; ++i) {
    // The nine patches form a 3 × 3 grid with offsets of -0.1, 0 and 0.1; i = 5 gives 0.1 and 0.
    cloud.patches.push_back(scene.patch(0.4, 0.1 * (i % 3) - 0.1, 0.1 * (i / 3) - 0.1));
    cloud.point_indexes.push_back(static_cast<std::uint32_t>(i));
    // The step of 3 modulo 8 gives two distinct views per patch, such as {7, 2} for i = 7. Patches
    // 3 and 6 track camera 6 themselves, which is why the check on that camera below starts after
    // the track views.
    tracks.push_back({static_cast<std::uint32_t>(i % 8), static_cast<std::uint32_t>((i + 3) % 8)});
  }
  // An empty track list cannot yield a reference, so patch 5 takes the path that returns its track
  // views unchanged, here none.
  tracks[5].clear();
  std::atomic<std::uint64_t> counter{0};
  const ViewSelectionParams params;
  const auto all = select_patch_cloud_views(cloud, views, tracks, std::nullopt, params, &counter);
  // Patch 5 counts as finished too, although nothing was selected for it.
  EXPECT_EQ(counter.load(), 9u);
  std::vector<ViewSelection> serial;
  // An arena of one slot keeps the parallel loop on a single thread, which gives the serial result
  // to compare with.
  tbb::task_arena(1).execute(
      [&] { serial = select_patch_cloud_views(cloud, views, tracks, std::nullopt, params); });
  ASSERT_EQ(all.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_TRUE(same(all[i], serial[i])) << i;
    const auto one = select_patch_views(cloud.patches[i], views, tracks[i], std::nullopt, params,
                                        orvane_progress::Progress::none());
    ASSERT_TRUE(one);
    EXPECT_TRUE(same(all[i], *one)) << i;
  }
  EXPECT_TRUE(all[5].admitted.empty());
  // Camera 6 shows another texture: never a candidate that joins.
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t k = all[i].track_view_count; k < all[i].admitted.size(); ++k)
      EXPECT_NE(all[i].admitted[k], 6u);

  // Keypoint lists, one absent entry per observation, change nothing.
  std::vector<std::vector<std::optional<Keypoint>>> keypoints;
  // Constructs a list of as many empty optionals as the patch has track views, so the lists are
  // parallel without anchoring anything.
  for (const auto& t : tracks) keypoints.emplace_back(t.size());
  const auto anchored = select_patch_cloud_views(cloud, views, tracks, TrackKeypointLists(keypoints), params);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_TRUE(same(anchored[i], all[i])) << i;

  // Contract stops, before any work.
  expect_contract(
      [&] { select_patch_cloud_views(cloud, views, std::span(tracks).first(8), std::nullopt, params); },
      "track_views must be parallel to the cloud");
  // Eight lists for nine patches break the outer size check.
  expect_contract(
      [&] { select_patch_cloud_views(cloud, views, tracks, TrackKeypointLists(keypoints).first(8), params); },
      "track_keypoints must be parallel to track_views");
  // The outer size is right again, but patch 2 now has one keypoint for two track views, which
  // reaches the inner check.
  keypoints[2].pop_back();
  expect_contract(
      [&] { select_patch_cloud_views(cloud, views, tracks, TrackKeypointLists(keypoints), params); },
      "track_keypoints must be parallel to track_views");
  // The scene's views end at index 7, so 8 is the first index out of range. Keypoints are omitted
  // in this call because their list for patch 3 would no longer match and would stop it with the
  // other message.
  tracks[3].push_back(8);
  expect_contract([&] { select_patch_cloud_views(cloud, views, tracks, std::nullopt, params); },
                  "view selection: a track view index lies beyond the views");
  // Zero patches and zero track lists are parallel, so an empty cloud passes the checks and
  // returns an empty vector.
  EXPECT_TRUE(select_patch_cloud_views(PatchCloud{}, views, {}, std::nullopt, params).empty());
}

TEST(SelectPatchCloudViews, TrackKeypointsFromAReconstruction) {
  reconstruction::ZuvoReconstruction r;
  r.image_table.images.resize(3);
  r.point_set.points.resize(2);
  // The counts 3 and 1 split this flat list: the first three observations belong to point 0 and
  // the last to point 1. Point 0 repeats image 2, and each of its observations still gets its own
  // keypoint.
  r.point_set.observations = {{2, 0}, {0, 0}, {2, 0}, {1, 1}};
  r.point_set.observation_counts = {3, 1};
  // Four rows of two values, one row per observation in the same order; row 3 is (7.25, 8).
  r.point_set.observation_source =
      reconstruction::EmbeddedPatches{{}, {{4, 2}, std::vector<float>{1.5f, 2.5f, 3, 4, 5, 6, 7.25f, 8}}};
  r.rebuild_derived_fields();
  PatchCloud c;
  c.patches.resize(2);
  // The indexes are reversed so that patch order differs from point order. Patch 0 takes row 3
  // through point 1, and patch 1 takes rows 0 to 2 through point 0.
  c.point_indexes = {1, 0};
  using K = std::optional<Keypoint>;
  EXPECT_EQ(track_keypoints_from_reconstruction(r, c),
            (std::vector<std::vector<K>>{{Keypoint{7.25, 8.0}},
                                         {Keypoint{1.5, 2.5}, Keypoint{3, 4}, Keypoint{5, 6}}}));
  // Without a keypoint column every entry is absent, one per observation.
  r.point_set.observation_source = reconstruction::SiftFiles{};
  EXPECT_EQ(track_keypoints_from_reconstruction(r, c), (std::vector<std::vector<K>>{{K{}}, {K{}, K{}, K{}}}));
  // One index for two patches leaves patch 1 without a point.
  c.point_indexes = {1};
  expect_contract([&] { track_keypoints_from_reconstruction(r, c); },
                  "cloud must carry a point_index per patch");
}

// The DISABLED_ prefix keeps this out of normal runs; the next test starts it by name in a child
// process.
TEST(SelectPatchCloudViews, DISABLED_EmptyCloudProfileChild) {
  select_patch_cloud_views(PatchCloud{}, {}, {}, std::nullopt, {});
}

TEST(SelectPatchCloudViews, ProfilingReportsAnEmptyCloud) {
  const std::string filter = "SelectPatchCloudViews.DISABLED_EmptyCloudProfileChild";
  const auto lines = test_support::lines_of(test_support::child_stderr(filter, "1"));
  // One header, eleven phases, one remainder line and one line of counters make 14. The assertion
  // is fatal because the lines are indexed below.
  ASSERT_GE(lines.size(), 14u);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The wall time that follows varies and is not compared.
  EXPECT_EQ(lines[0].rfind("[orvane-profile] select_patch_cloud_views: 0 patches, wall ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("s (phase times are thread-summed CPU time; % of select_total)"))
      << lines[0];
  const std::vector<std::string> names{"select_total",  "reference_build", "ref_support",    "ref_render",
                                       "ref_consensus", "track_zncc",      "candidate_zncc", "zncc_render",
                                       "affine_map",    "zncc_affine",     "zncc_dot"};
  // The space after the name makes the whole name match, not just the beginning of a longer one.
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(lines[1 + i].rfind("[orvane-profile]   " + names[i] + " ", 0), 0u) << lines[1 + i];
  EXPECT_TRUE(lines[12].ends_with("(select_total minus leaf phases)")) << lines[12];
  // No patch ran, so all counters are zero and the line can be compared in full.
  EXPECT_EQ(lines[13],
            "[orvane-profile]   verbatim 0  candidates-scored 0  candidates-admitted 0  affine-scored 0 (mip "
            "level>0: 0)"
            "  affine-fallbacks 0");
  // With the empty setting the same child must print no profile line at all.
  EXPECT_EQ(test_support::child_stderr(filter, "").find("orvane-profile"), std::string::npos);
}

}  // namespace select_cloud_views_test
}  // namespace orvane_core::patch::view_selection
