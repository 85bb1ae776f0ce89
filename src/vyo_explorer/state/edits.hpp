#pragma once

// The sentences that several edits and background jobs share: three refusal checks, the report
// clauses and summaries, the bench clause of an image deletion, the version an edit was made from, and
// the median projected radius that seeds new bench clusters. Pure functions: no model access, no log.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/edit/bundle_adjust/bundle_adjust.hpp"
#include "orvane_core/edit/prune_covered/prune_covered.hpp"
#include "orvane_core/reconstruction/triangulation/retriangulate/retriangulate.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::state::edits {

using orvane_core::edit::bundle_adjust::CameraAdjustment;
using orvane_core::edit::bundle_adjust::FreePointDecision;
using orvane_core::edit::prune_covered::PruneCoveredReport;
using orvane_core::reconstruction::triangulation::retriangulate::RetriangulateReport;

// Observations that are .sift feature indexes with no inline keypoints: no pixel per observation.
bool sift_without_keypoints(const orvane_core::reconstruction::ZuvoReconstruction& base);

// The serial of the version listed just before `serial` (the first version is its own); `serial` must
// be in the history.
document::VersionSerial version_before(const document::History& history, document::VersionSerial serial);

// Why the node cannot be retriangulated now, or nothing; a forced sentence (the busy sentence) wins.
std::optional<std::string> retriangulate_refusal(const scene::SceneNode& node,
                                                 const std::optional<std::string>& forced);
std::optional<std::string> prune_covered_refusal(const scene::SceneNode& node,
                                                 const std::optional<std::string>& forced);
std::optional<std::string> convert_refusal(const scene::SceneNode& node,
                                           const std::optional<std::string>& forced);

// "m of n points moved" and its clauses: crossings, verdicts, pruned placements, left, held, median shift.
std::string retriangulate_summary(const RetriangulateReport& report);
std::string prune_covered_summary(const PruneCoveredReport& report);
// What a bundle adjustment released, for its version label; empty when every camera was held.
std::string release_clause(std::span<const CameraAdjustment> cameras);
// The released focals before and after, one decimal each.
std::string focal_changes(std::span<const CameraAdjustment> cameras);
std::string free_point_clause(const std::optional<FreePointDecision>& decision);
// "; dropped n bench observation(s) in it" and the discarded items; empty when nothing was dropped.
std::string bench_deletion_text(const orvane_core::bench::ImageDeletion& deletion);
// The median radius in pixels of the first 512 projected patch frames, over all images or one.
std::optional<float> median_projected_radius(const document::EditedReconstruction& edited,
                                             std::optional<std::uint32_t> image);

}  // namespace vyo_explorer::state::edits
