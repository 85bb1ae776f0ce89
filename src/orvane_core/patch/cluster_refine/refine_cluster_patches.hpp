#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "orvane_core/patch/cluster_refine/params.hpp"

// Cluster patch refinement: per feature cluster a reference member (the candidate of largest SIFT scale
// whose template can be built) and, for every other member, an affine warp of the reference's windowed
// template fitted on windowed ZNCC; members are then vetted and each cluster keeps one member per image.
namespace orvane_core::patch::cluster_refine {

// Refines every cluster (rows [cluster_starts[c], cluster_starts[c + 1]) of member_images and
// member_features) on the data-parallel pool, one task per cluster, adding 1 to `progress` as each ends.
// The same result at any thread count. `cancel`, when given and set, leaves the clusters not yet started
// NotEvaluated, for a caller that set it to discard. Broken shape contracts (features not parallel to the
// pyramids, member arrays of unequal length, cluster_starts empty, not from 0, decreasing or not ending at the member
// count, positions of fewer than 2 columns or shapes of fewer than 2 × 2) stop with their sentences;
// out-of-range indexes and degenerate shapes leave members NotEvaluated.
ClusterRefineResult refine_cluster_patches(std::span<const ImageU8Pyramid> pyramids,
                                           std::span<const FeatureGeometry> features,
                                           std::span<const std::uint32_t> cluster_starts,
                                           std::span<const std::uint32_t> member_images,
                                           std::span<const std::uint32_t> member_features,
                                           const ClusterRefineOptions& options,
                                           std::atomic<std::uint64_t>* progress = nullptr,
                                           const std::atomic<bool>* cancel = nullptr);

// The verdict on a fitted member from its values before narrowing: RejectedLowZncc below min_zncc (whatever
// the drift), else RejectedShift beyond max_shift_px, else Kept.
MemberStatus vet_member(double zncc, double shift_px, const ClusterRefineOptions& options);

// The same over borrowed pyramids.
ClusterRefineResult refine_cluster_patches_borrowed(std::span<const ImageU8Pyramid* const> pyramids,
                                                    std::span<const FeatureGeometry> features,
                                                    std::span<const std::uint32_t> cluster_starts,
                                                    std::span<const std::uint32_t> member_images,
                                                    std::span<const std::uint32_t> member_features,
                                                    const ClusterRefineOptions& options,
                                                    std::atomic<std::uint64_t>* progress = nullptr,
                                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace orvane_core::patch::cluster_refine
