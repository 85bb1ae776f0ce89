/*
 * Exercises the whole-cloud check on a synthetic scene where some cameras see a foreign texture,
 * then its contract breaks, then the lists drawn from a small reconstruction. The parallel results
 * are compared bit for bit with a single-threaded run and with direct calls of the two underlying
 * steps, through the same_bits overloads. Verdicts are then asserted for member lists chosen to
 * reach each kind of outcome.
 */
#include "orvane_core/patch/member_coherence/member_coherence.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <vector>

#include "orvane_core/patch/patch_test_support.hpp"
#include "orvane_core/patch/view_selection/selection_test_support.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_core::patch::member_coherence {
namespace member_coherence_test {

using cloud::PatchCloud;
using test_support::expect_contract;
using Bools = std::vector<bool>;

// Comparing the bit patterns makes a NaN equal to an identical NaN and tells +0 from -0, neither
// of which == on doubles does.
bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

// Goes field by field because a NaN margin, which an empty member list yields, would make the
// defaulted operator== report a difference between identical results.
bool same_bits(const MemberCoherence& a, const MemberCoherence& b) {
  const MemberMatrix &m = a.matrix, &n = b.matrix;
  if (m.members != n.members || m.coarse_factors != n.coarse_factors || m.scored != n.scored ||
      m.n_support != n.n_support || !same_bits(m.zncc, n.zncc) ||
      m.zncc_coarse.size() != n.zncc_coarse.size())
    return false;
  // The outer sizes were found equal above, so q is valid in both; the vector overload checks the
  // inner sizes.
  for (std::size_t q = 0; q < m.zncc_coarse.size(); ++q)
    if (!same_bits(m.zncc_coarse[q], n.zncc_coarse[q])) return false;
  const MemberDecision &d = a.decision, &e = b.decision;
  return d.verdict == e.verdict && d.kept == e.kept && d.block == e.block && d.support == e.support &&
         same_bits(d.margin, e.margin) && same_bits(d.min_intra, e.min_intra) &&
         same_bits(d.max_cross, e.max_cross) && same_bits(d.effective_bar, e.effective_bar) &&
         same_bits(d.effective_margin_gate, e.effective_margin_gate) &&
         same_bits(d.core_center, e.core_center) && same_bits(d.core_scatter, e.core_scatter) &&
         d.relative_flagged == e.relative_flagged && d.exonerated == e.exonerated &&
         same_bits(d.retained_deficit, e.retained_deficit) &&
         same_bits(d.sharpness_deficit, e.sharpness_deficit);
}

// Cameras 1, 3, 4 and 6 photograph another texture, the same one in all four.
const test_scene::PlaneScene& scene() {
  // Built on first use and then shared by the tests, so each of them sees the same cameras and
  // textures.
  static const test_scene::PlaneScene s = view_selection::selection_test::ring_with_aliens({1, 3, 4, 6});
  return s;
}

TEST(MemberCoherenceOfACloud, EveryPatchInCloudOrderWhateverTheThreads) {
  const auto views = scene().views();
  PatchCloud cloud;
  for (int i = 0; i < 6; ++i) {
    // The six patches form a grid of three offsets by two: i = 4 gives 0.1 · 1 - 0.1 = 0 and 0.1 ·
    // 1 - 0.05 = 0.05.
    cloud.patches.push_back(scene().patch(0.4, 0.1 * (i % 3) - 0.1, 0.1 * (i / 3) - 0.05));
    cloud.point_indexes.push_back(static_cast<std::uint32_t>(i));
  }
  // With 1, 3, 4 and 6 as the foreign cameras, the lists hold in turn: one surface only, one
  // foreign member among five, two against two, no members, a repeated image, and four against
  // four.
  const std::vector<std::vector<std::uint32_t>> members{
      {0, 2, 5, 7}, {0, 2, 5, 7, 6}, {0, 1, 2, 3}, {}, {2, 2, 5}, {0, 1, 2, 3, 4, 5, 6, 7}};
  std::atomic<std::uint64_t> counter{0};
  const MemberCoherenceOptions options;
  const auto all =
      validate_patch_cloud_member_coherence(cloud, views, members, std::nullopt, options, &counter);
  EXPECT_EQ(counter.load(), 6u);
  ASSERT_EQ(all.size(), 6u);
  std::vector<MemberCoherence> serial;
  // An arena with one slot keeps the work on the calling thread, which gives the serial reference.
  tbb::task_arena(1).execute(
      [&] { serial = validate_patch_cloud_member_coherence(cloud, views, members, std::nullopt, options); });
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(same_bits(all[i], serial[i])) << i;
    // Recomputing each patch by hand also catches a result stored in the wrong slot, which two
    // equally wrong cloud runs would not reveal.
    MemberMatrix m = member_zncc_matrix(cloud.patches[i], views, members[i], std::nullopt, options);
    MemberDecision d = decide_member_coherence(m, options);
    EXPECT_TRUE(same_bits(all[i], MemberCoherence{std::move(m), std::move(d)})) << i;
  }

  EXPECT_EQ(all[0].decision.verdict, Verdict::KeepAll);
  EXPECT_EQ(all[0].decision.support, 4u);
  // One member of another surface is cut off.
  EXPECT_EQ(all[1].decision.verdict, Verdict::Split);
  // The flags follow the member order {0, 2, 5, 7, 6}, so the one false is image 6.
  EXPECT_EQ(all[1].decision.kept, (Bools{true, true, true, true, false}));
  EXPECT_GT(all[1].decision.margin, 0.3);
  // Two against two: no coherent majority.
  EXPECT_EQ(all[2].decision.verdict, Verdict::Retire);
  EXPECT_EQ(all[2].decision.kept, Bools(4, false));
  // Both pairs are equally large, so the test accepts either {0, 2} or {1, 3} as the reported
  // block.
  EXPECT_TRUE(all[2].decision.block == (Bools{true, false, true, false}) ||
              all[2].decision.block == (Bools{false, true, false, true}));
  EXPECT_EQ(all[2].decision.support, 2u);
  // An empty member list.
  const MemberCoherence& empty = all[3];
  EXPECT_TRUE(empty.matrix.members.empty() && empty.matrix.zncc.empty() && empty.decision.kept.empty());
  EXPECT_EQ(empty.matrix.n_support, 0u);
  EXPECT_EQ(empty.decision.support, 0u);
  EXPECT_EQ(empty.decision.verdict, Verdict::KeepAll);
  EXPECT_TRUE(std::isnan(empty.decision.margin) && std::isnan(empty.decision.effective_bar));
  // A repeated image counts once.
  EXPECT_EQ(all[4].matrix.members, (std::vector<std::uint32_t>{2, 5}));
  // Four against four.
  EXPECT_EQ(all[5].decision.verdict, Verdict::Retire);
  EXPECT_EQ(all[5].decision.support, 4u);
  EXPECT_EQ(all[5].decision.kept, Bools(8, false));

  // Keypoint lists without a keypoint change nothing.
  std::vector<std::vector<std::optional<Keypoint>>> keypoints;
  // Constructing from a size gives that many empty optionals, so the lists have the required shape
  // but hold no keypoint.
  for (const auto& list : members) keypoints.emplace_back(list.size());
  const auto anchored =
      validate_patch_cloud_member_coherence(cloud, views, members, MemberKeypointLists(keypoints), options);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(same_bits(anchored[i], all[i])) << i;
}

// The breaks are introduced one after another, and each call must stop with its own message. The
// counter is handed to the last two calls to show that no patch was finished before the stop.
TEST(MemberCoherenceOfACloud, ContractStopsBeforeAnyWork) {
  const auto views = scene().views();
  PatchCloud cloud;
  cloud.patches = {scene().patch(0.4), scene().patch(0.4, 0.1)};
  cloud.point_indexes = {0, 1};
  std::vector<std::vector<std::uint32_t>> members{{0, 2}, {5, 7, 0}};
  std::vector<std::vector<std::optional<Keypoint>>> keypoints{{{}, {}}, {{}, {}, {}}};
  const MemberCoherenceOptions options;
  std::atomic<std::uint64_t> counter{0};
  expect_contract(
      [&] {
        validate_patch_cloud_member_coherence(cloud, views, std::span(members).first(1), std::nullopt,
                                              options);
      },
      "member_views must be parallel to the cloud");
  expect_contract(
      [&] {
        validate_patch_cloud_member_coherence(cloud, views, members, MemberKeypointLists(keypoints).first(1),
                                              options);
      },
      "member_keypoints must be parallel to member_views");
  // The outer lengths still agree; only list 1 now has two keypoints for three members, which gets
  // past the first keypoint check and trips the second.
  keypoints[1].pop_back();
  expect_contract(
      [&] {
        validate_patch_cloud_member_coherence(cloud, views, members, MemberKeypointLists(keypoints), options,
                                              &counter);
      },
      "member_keypoints must be parallel to members");
  // Index 7 is accepted elsewhere and 8 is the first one past the views. The call passes no
  // keypoints, since the shortened list would stop it earlier.
  members[0].push_back(8);
  expect_contract(
      [&] { validate_patch_cloud_member_coherence(cloud, views, members, std::nullopt, options, &counter); },
      "member coherence: a member image index lies beyond the views");
  EXPECT_EQ(counter.load(), 0u);
  // An empty cloud with empty member lists meets the contract and gives an empty result.
  EXPECT_TRUE(validate_patch_cloud_member_coherence(PatchCloud{}, views, {}, std::nullopt, options).empty());
}

TEST(MemberCoherenceOfACloud, MembersAndKeypointsFromAReconstruction) {
  reconstruction::ZuvoReconstruction r;
  r.image_table.images.resize(3);
  r.point_set.points.resize(2);
  // Point 0 observes image 2 twice.
  r.point_set.observations = {{2, 0}, {0, 0}, {2, 1}, {1, 1}};
  // The counts cut the flat observation list into runs: the first three entries belong to point 0
  // and the last to point 1.
  r.point_set.observation_counts = {3, 1};
  // The eight floats are four rows of x and y, one row per observation in the same order.
  r.point_set.observation_source =
      reconstruction::EmbeddedPatches{{}, {{4, 2}, std::vector<float>{1.5f, 2.5f, 3, 4, 5, 6, 7.25f, 8}}};
  r.rebuild_derived_fields();
  PatchCloud c;
  c.patches.resize(2);
  // Patch order is the reverse of point order, so a lookup by patch number instead of point index
  // would fail the expectations below.
  c.point_indexes = {1, 0};
  EXPECT_EQ(member_views_from_reconstruction(r, c),
            (std::vector<std::vector<std::uint32_t>>{{1}, {2, 0, 2}}));
  using K = std::optional<Keypoint>;
  EXPECT_EQ(member_keypoints_from_reconstruction(r, c),
            (std::vector<std::vector<K>>{{Keypoint{7.25, 8.0}},
                                         {Keypoint{1.5, 2.5}, Keypoint{3, 4}, Keypoint{5, 6}}}));
  // With this source the lists keep their lengths of one and three, but every entry is empty.
  r.point_set.observation_source = reconstruction::SiftFiles{};
  EXPECT_EQ(member_keypoints_from_reconstruction(r, c),
            (std::vector<std::vector<K>>{{K{}}, {K{}, K{}, K{}}}));
  // One index for two patches breaks the rule, and both helpers must stop on it.
  c.point_indexes = {1};
  expect_contract([&] { member_views_from_reconstruction(r, c); },
                  "cloud must carry a point_index per patch");
  expect_contract([&] { member_keypoints_from_reconstruction(r, c); },
                  "cloud must carry a point_index per patch");
}

}  // namespace member_coherence_test
}  // namespace orvane_core::patch::member_coherence
