#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/member_coherence/decide.hpp"
#include "orvane_core/patch/member_coherence/matrix.hpp"

namespace orvane_core::patch::member_coherence {

// The member-coherence verdict of one patch: its matrix, then the decision read off it.
struct MemberCoherence {
  MemberMatrix matrix;
  MemberDecision decision;

  bool operator==(const MemberCoherence&) const = default;
};

// Per patch, one optional keypoint per entry of its member list.
using MemberKeypointLists = std::span<const std::vector<std::optional<Keypoint>>>;

// The matrix and decision of every patch of the cloud over views[j] for the image indexes j of its member
// list, one task per patch on the process-wide pool, results in cloud order (the same bytes whatever the
// thread count). `progress`, when given, gains 1 per finished patch; `cancel`, when given and set, skips the patches not yet started: the results are then
// incomplete, for a caller that set it to discard. Contract breaks, checked before any
// work: member lists not parallel to the cloud ("member_views must be parallel to the cloud"), keypoint
// lists not parallel to them ("member_keypoints must be parallel to member_views", "member_keypoints must be
// parallel to members" for one list), a member image beyond `views`.
std::vector<MemberCoherence> validate_patch_cloud_member_coherence(
    const cloud::PatchCloud& cloud, std::span<const ProjectedImage> views,
    std::span<const std::vector<std::uint32_t>> member_views,
    std::optional<MemberKeypointLists> member_keypoints, const MemberCoherenceOptions& options,
    std::atomic<std::uint64_t>* progress = nullptr, const std::atomic<bool>* cancel = nullptr);

// Per patch of a cloud built from the reconstruction, the image of every observation of its point in track
// order, repeats kept; stops with "cloud must carry a point_index per patch" when the cloud has not one
// point index per patch.
std::vector<std::vector<std::uint32_t>> member_views_from_reconstruction(
    const reconstruction::ZuvoReconstruction& reconstruction, const cloud::PatchCloud& cloud);

// Parallel to member_views_from_reconstruction: each observation's stored keypoint, or none throughout when
// the reconstruction holds no keypoints.
std::vector<std::vector<std::optional<Keypoint>>> member_keypoints_from_reconstruction(
    const reconstruction::ZuvoReconstruction& reconstruction, const cloud::PatchCloud& cloud);

}  // namespace orvane_core::patch::member_coherence
