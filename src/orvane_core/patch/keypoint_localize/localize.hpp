#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/keypoint_localize/params.hpp"
#include "orvane_progress/progress.hpp"

// Congealing keypoint localisation: each view of a patch keeps an integer offset of its core on the patch
// plane; every round cuts the cores out of context tiles rendered once, and searches each view's shift
// against the robust leave-one-out consensus of the others. Views that drift, leave their context or stop
// agreeing are dropped; views beyond the basis cap register once against the finished basis.
namespace orvane_core::patch::keypoint_localize {

using Seed = std::optional<std::array<double, 2>>;

// Whether a localisation takes the middle and 3 × 3 part readings of its views beside their scores.
// A caller that reads only keypoints and scores skips them: the readings move nothing, so the keypoints
// and scores are the same either way, and the skipped readings are NaN.
enum class PartReadings { Taken, Skipped };

// Localises one patch's keypoints in the images of `views` (image indexes into `images`), seeded by
// `seeds` (one optional full-resolution pixel per view-set entry; an absent entry starts at the projection
// of the centre). Cancellable through `progress` before each render, each round and each tail view; fails
// with OutOfMemory when a tile or the search grids cannot be reserved. An image index beyond `images` or a
// seed list shorter than the view set is a contract break.
std::expected<KeypointLocalization, LocalizeError> try_localize_patch_keypoints_with_basis(
    const cloud::OrientedPatch& patch, std::span<const ProjectedImage> images,
    std::span<const std::uint32_t> views, std::optional<std::span<const Seed>> seeds, const BasisHints& hints,
    const LocalizeOptions& options, const orvane_progress::Progress& progress,
    PartReadings readings = PartReadings::Taken);

// The per-patch inputs of a cloud call beside the view sets; every list given must be parallel to the cloud.
struct CloudLocalizeInputs {
  std::span<const std::vector<std::uint32_t>> view_sets{};
  std::optional<std::span<const std::vector<Seed>>> starting_keypoints =
      std::nullopt;  // an empty list: no seeds
  std::optional<std::span<const std::optional<std::vector<double>>>> view_scores = std::nullopt;
  std::optional<std::span<const std::uint64_t>> track_view_counts = std::nullopt;
};

// Localises every patch on the process-wide pool, results in cloud order (the same whatever the thread
// count); `counter`, when given, gains 1 per finished patch;
// `cancel`, when given and set, stops the call with a Cancelled error. A patch that runs out of memory fails the whole
// call with the error of the lowest such patch. With profiling on it zeroes the figures first and prints
// the report at the end. Lists not parallel to the cloud stop with "<name> must be parallel to the cloud".
std::expected<std::vector<KeypointLocalization>, LocalizeError> localize_patch_cloud_keypoints(
    const cloud::PatchCloud& cloud, std::span<const ProjectedImage> images, const CloudLocalizeInputs& inputs,
    const LocalizeOptions& options, std::atomic<std::uint64_t>* counter = nullptr,
    const std::atomic<bool>* cancel = nullptr);

}  // namespace orvane_core::patch::keypoint_localize
