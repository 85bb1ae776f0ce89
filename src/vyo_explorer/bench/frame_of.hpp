#pragma once

// The track a point gives again once it carries a patch frame, laid over the item it already has on the
// bench, so that the item's judgement survives the rebuild.

#include "orvane_core/bench/track.hpp"

namespace vyo_explorer::bench {

// `framed` in every field but two: the thresholds are `base`'s, and the observations are `base`'s list,
// position by position. Observation i is `framed`'s, with `base`'s verdict and pin, when it is the same
// sighting (same image and provenance) and its keypoint, where `base` had one, is exactly `base`'s;
// otherwise it is `base`'s own. The result has as many observations as `base`.
orvane_core::bench::EditableTrack with_frame_of(const orvane_core::bench::EditableTrack& base,
                                                const orvane_core::bench::EditableTrack& framed);

}  // namespace vyo_explorer::bench
