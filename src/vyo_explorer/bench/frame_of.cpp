#include "vyo_explorer/bench/frame_of.hpp"

namespace vyo_explorer::bench {

namespace {

namespace cb = orvane_core::bench;

// Whether `framed` is the same sighting as `base` and reads it at the same keypoint.
bool same_sighting(const cb::Observation& base, const cb::Observation& framed) {
  // Provenance equality compares the kind and, for the kinds that carry one, the feature, inliers or point.
  if (base.image != framed.image || !(base.provenance == framed.provenance)) return false;
  if (!base.track || !base.track->keypoint) return true;
  return framed.track && framed.track->keypoint && *framed.track->keypoint == *base.track->keypoint;
}

}  // namespace

cb::EditableTrack with_frame_of(const cb::EditableTrack& base, const cb::EditableTrack& framed) {
  cb::EditableTrack out = framed;
  out.thresholds = base.thresholds;
  out.observations.clear();
  out.observations.reserve(base.observations.size());
  for (std::size_t i = 0; i < base.observations.size(); ++i) {
    const cb::Observation& b = base.observations[i];
    if (i < framed.observations.size() && same_sighting(b, framed.observations[i])) {
      cb::Observation o = framed.observations[i];
      o.verdict = b.verdict;
      o.pinned = b.pinned;
      out.observations.push_back(std::move(o));
    } else {
      out.observations.push_back(b);
    }
  }
  return out;
}

}  // namespace vyo_explorer::bench
