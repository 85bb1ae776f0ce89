#pragma once

// The photograph kernels a reading and a fit run by default: the congealing localiser, the sub-pixel
// refiner after it, and the consensus bitmap fusion, each behind the seam its caller takes.

#include <cstdint>

#include "orvane_core/bench/fit_track.hpp"
#include "orvane_core/patch/keypoint_localize/params.hpp"
#include "orvane_core/patch/keypoint_subpixel/params.hpp"

namespace orvane_core::bench {

using patch::keypoint_localize::LocalizeOptions;
using patch::keypoint_subpixel::KeypointRefineOptions;

// The localiser of a reading: one congealing round with every per-view gate off and no basis cap,
// because a reading decides nothing.
LocalizeOptions reading_localize_options();
// The fit's localiser: five rounds, no drift gate, no basis cap.
LocalizeOptions fit_localize_options();
// The fit's refiner: one sweep of at most ten Gauss–Newton steps within 2 px of the localised keypoint.
KeypointRefineOptions fit_refine_options();

// What the plan of rounds reads of a localiser's options: its grazing bar and R, beside the seed bound.
PlanSettings plan_settings(const LocalizeOptions& options, double max_seed_offset_px);

// The plan of rounds under a localiser's options.
Rounds plan_rounds(const EditableTrack& track, std::span<const ProjectedImage> views, const OrientedPatch& patch,
                   const LocalizeOptions& options, double max_seed_offset_px);

// One round of the localiser with `options`, its search and resolution replaced by the round's.
RoundLocalizer congealing_localizer(const LocalizeOptions& options);
// Localises a round with `localize` (phase "localize"), then refines every view it kept from its
// localised keypoint with `refine` (phase "refine"). Without `part_readings` its fits carry no middle or
// grid ZNCC; positions and scores are the same.
RoundFitter congealing_fitter(const LocalizeOptions& localize, const KeypointRefineOptions& refine,
                              bool part_readings = true);

}  // namespace orvane_core::bench
