/*
 * Runs the member-coherence check, first the ZNCC matrix and then the decision read from it, over
 * a whole patch cloud in parallel. Lengths and indexes are checked first on the calling thread.
 * After that each task reads shared const inputs and writes only its own slots of a result vector
 * sized beforehand, so no lock is needed and scheduling cannot change the order of results. The
 * two reconstruction helpers forward to the point-track functions, which give the member and
 * keypoint lists in the parallel shape those checks demand.
 */
#include "orvane_core/patch/member_coherence/member_coherence.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/patch/cloud/point_tracks.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::patch::member_coherence {

std::vector<MemberCoherence> validate_patch_cloud_member_coherence(
    const cloud::PatchCloud& cloud, std::span<const ProjectedImage> views,
    std::span<const std::vector<std::uint32_t>> member_views,
    std::optional<MemberKeypointLists> member_keypoints, const MemberCoherenceOptions& options,
    std::atomic<std::uint64_t>* progress, const std::atomic<bool>* cancel) {
  const std::size_t n = cloud.patches.size();
  ORVANE_CHECK(member_views.size() == n, "member_views must be parallel to the cloud");
  ORVANE_CHECK(!member_keypoints || member_keypoints->size() == member_views.size(),
               "member_keypoints must be parallel to member_views");
  // Every index is checked here, on the calling thread, so that no task reads past a table.
  for (std::size_t i = 0; i < n; ++i) {
    ORVANE_CHECK(!member_keypoints || (*member_keypoints)[i].size() == member_views[i].size(),
                 "member_keypoints must be parallel to members");
    for (std::uint32_t m : member_views[i])
      ORVANE_CHECK(m < views.size(), "member coherence: a member image index lies beyond the views");
  }
  std::vector<MemberCoherence> results(n);
  // Grain 1 lets a range split down to a single patch, but the default partitioner may still hand
  // over longer ones, hence the inner loop.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      const orvane_core_base::numeric::PoolTaskMark mark;
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        // The flag is read once per patch, so a patch under way is finished and
                        // those passed over keep their default entry. Relaxed order is enough
                        // because the flag publishes no other data.
                        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return;
                        std::optional<std::span<const std::optional<Keypoint>>> keypoints;
                        if (member_keypoints)
                          keypoints = std::span<const std::optional<Keypoint>>((*member_keypoints)[i]);
                        MemberMatrix matrix =
                            member_zncc_matrix(cloud.patches[i], views, member_views[i], keypoints, options);
                        MemberDecision decision = decide_member_coherence(matrix, options);
                        // The matrix is moved out only here, after the decision has read it.
                        results[i] = MemberCoherence{std::move(matrix), std::move(decision)};
                        if (progress) progress->fetch_add(1);
                      }
                    });
  return results;
}

std::vector<std::vector<std::uint32_t>> member_views_from_reconstruction(
    const reconstruction::ZuvoReconstruction& reconstruction, const cloud::PatchCloud& cloud) {
  return cloud::track_image_lists(reconstruction, cloud);
}

std::vector<std::vector<std::optional<Keypoint>>> member_keypoints_from_reconstruction(
    const reconstruction::ZuvoReconstruction& reconstruction, const cloud::PatchCloud& cloud) {
  return cloud::track_keypoint_lists(reconstruction, cloud);
}

}  // namespace orvane_core::patch::member_coherence
