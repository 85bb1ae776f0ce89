#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/patch/normal_refine/level.hpp"
#include "orvane_core/patch/normal_refine/view_stack.hpp"
#include "orvane_core/patch/view_selection/params.hpp"

// The robust reference appearance of a patch, fused from its track views, and the scoring of one view's
// raw samples against it.
namespace orvane_core::patch::view_selection {

using normal_refine::Keypoint;
using normal_refine::LevelContext;
using normal_refine::OrientedPatch;
using normal_refine::ProjectedImage;

struct Reference {
  LevelContext context;              // views: positions among the track views; cells: the common support
  std::vector<float> template_rows;  // K × L: per kept channel the unit consensus template, in support order
  std::vector<std::size_t> kept_channels;  // ascending; position p owns block p of the template
  std::size_t channel_count = 0;           // K
  std::size_t sample_count = 0;            // L
  double self_agreement = 0.0;             // mean ZNCC of the track views to the template
};

// What every score of one selection reuses: a context of the single view 0 over the reference's support,
// the square roots of the support weights (f32) and their sum W.
struct ScoringContext {
  LevelContext context;
  std::vector<float> sqrt_weights;
  double total_weight = 0.0;
};

ScoringContext scoring_context(const Reference& reference);

// The reference of the de-duplicated track views (indexes into `views`; one beyond is a contract break),
// rendered at their keypoints when given (one optional keypoint per track view). The track views that see at
// least min_valid_fraction of the window weight form the context; its stack is z-normalised, weighted by
// robust_iters IRLS passes, and fused per kept channel into a unit template. None when the context cannot
// be built or holds fewer than max(min_track_views, 2) views, the stack cannot be rendered, the support
// weighs nothing or no channel varies in every view.
std::optional<Reference> build_reference(
    const OrientedPatch& patch, std::span<const ProjectedImage> views,
    std::span<const std::uint32_t> track_views,
    std::optional<std::span<const std::optional<Keypoint>>> track_keypoints,
    std::span<const double> window_weights, const ViewSelectionParams& params);

struct Score {
  bool valid = false;
  double value = 0.0;
};

// The windowed ZNCC of raw samples (channel-major blocks of L values on the 0–255 scale, `channels` blocks)
// with the template, averaged over the K kept channels: a kept channel the samples lack, or one flat in them,
// adds 0 but still counts. Invalid only for an empty or weightless support.
Score score_raw_against_reference(std::span<const float> raw, std::size_t channels,
                                  const Reference& reference, const ScoringContext& scoring);

}  // namespace orvane_core::patch::view_selection
