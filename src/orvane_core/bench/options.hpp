#pragma once

// The options of a reading and of a fit, with the kernels' settings each passes.

#include <cstdint>
#include <optional>

#include "orvane_core/bench/kernels.hpp"
#include "orvane_core/patch/cluster_refine/params.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench {

using patch::cluster_refine::ClusterRefineOptions;

// The cluster kernel of a cluster-stage reading, with its per-member self-similarity gate off.
ClusterRefineOptions reading_refine_options();

struct EvaluateOptions {
  ClusterRefineOptions refine = reading_refine_options();
  LocalizeOptions localize = reading_localize_options();
  double max_seed_offset_px = 64.0;           // patch-grid px from the centre's projection
  std::uint64_t max_cache_bytes = 268435456;  // 256 MiB for the tiles of one round

  // The side R every track-stage tile is read on: the stored bitmaps' resolution, else
  // localize.resolution; at least 2.
  std::uint32_t patch_resolution(const reconstruction::EditedReconstruction& edited) const;
  // The plan and round settings of a track-stage reading at the reconstruction's R.
  TrackReadingOptions reading(const reconstruction::EditedReconstruction& edited) const;
};

struct FitOptions {
  std::optional<double> sigma_px;  // absent: the reconstruction's measured noise
  LocalizeOptions localization = fit_localize_options();
  KeypointRefineOptions refinement = fit_refine_options();
  EvaluateOptions evaluation;
  double depth_likelihood_ratio_threshold = 25.0;
};

}  // namespace orvane_core::bench
