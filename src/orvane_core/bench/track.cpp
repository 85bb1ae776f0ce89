/*
 * Supplies the words and messages shown for a track's states, and the value operations on tracks,
 * observations and readings. Deleting an image rebuilds the observation list, and anything that
 * refers to observations by index, such as the cluster's reference, must follow the returned map.
 * The repaint mark is a snapshot of verdicts and pins that is later compared with the live ones.
 */
#include "orvane_core/bench/track.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_core/bench/overloaded.hpp"

namespace orvane_core::bench {

std::string_view stage_word(StageKind kind) { return kind == StageKind::Cluster ? "cluster" : "track"; }

std::string_view verdict_word(Verdict verdict) { return verdict == Verdict::In ? "in" : "out"; }

// The variant's index picks the word, so this list must keep the order of the alternatives in
// Provenance.
std::string_view provenance_word(const Provenance& provenance) {
  static constexpr std::array<std::string_view, 6> words{"origin", "descriptor", "search",
                                                         "sweep",  "pixel",      "point"};
  return words[provenance.index()];
}

std::string unmeasured_message(const Unmeasured& reason) {
  // The visitor needs an arm for each alternative; adding a reason without one fails to compile.
  return std::visit(
      Overloaded{
          [](const unmeasured::NoSite&) { return std::string("nothing says where it sits"); },
          [](const unmeasured::OffPhotograph&) { return std::string("it sits off the photograph"); },
          [](const unmeasured::NoProjection&) { return std::string("the point misses this view"); },
          [](const unmeasured::Grazing& g) { return fmt::format("its ray grazes the patch ({:.2f})", g.cosine); },
          [](const unmeasured::SeedTooFar& s) {
            return fmt::format("its seed sits {:.0f} px from the projection, beyond the {:.0f} px bound",
                               s.offset_px, s.bound_px);
          },
          [](const unmeasured::NothingToCorrelate&) { return std::string("nothing to correlate against"); },
          [](const unmeasured::Unscored&) { return std::string("its tile could not be scored"); },
      },
      reason);
}

// The enum value is the array index, so the names must follow the enumerators' order.
std::string_view member_status_label(MemberStatus status) {
  static constexpr std::array<std::string_view, 7> names{
      "Reference",      "Kept",         "RejectedLowZncc",      "RejectedShift",
      "DuplicateImage", "NotEvaluated", "RejectedUnlocalizable"};
  return names[static_cast<std::size_t>(status)];
}

// Position and shape stay empty, so site() and current_shape() fall back to the seed.
ClusterMeasurement ClusterMeasurement::seed(const Vec2d& position, const Shape2& shape) {
  ClusterMeasurement m;
  m.seed_position = position;
  m.seed_shape = shape;
  return m;
}

// The unmeasured reason is dropped along with the scores.
TrackMeasurement TrackMeasurement::keypoint_only() const {
  TrackMeasurement m;
  m.keypoint = keypoint;
  return m;
}

// A track slot without a keypoint falls through to the cluster slot.
std::optional<Vec2d> Observation::site() const {
  if (track && track->keypoint) return Vec2d{(*track->keypoint)[0], (*track->keypoint)[1]};
  if (cluster) return cluster->position ? *cluster->position : cluster->seed_position;
  return std::nullopt;
}

RepaintMark RepaintMark::of(const EditableTrack& track) {
  RepaintMark mark;
  mark.marks.reserve(track.observations.size());
  for (const Observation& o : track.observations) mark.marks.emplace_back(o.verdict, o.pinned);
  return mark;
}

EditableTrack EditableTrack::with_origin(std::uint64_t version, std::uint32_t point) const {
  EditableTrack t = *this;
  t.origin = TrackOrigin{version, point};
  return t;
}

// Observations in images 0, 2, 2, 3 with image 2 deleted give the map 0, none, none, 1, a deleted
// count of 2, and the last one moved to image 2.
std::optional<TrackImageDeletion> EditableTrack::delete_image(std::uint32_t image) const {
  bool touches = false;
  // Later images count too, since they need renumbering even when no observation is removed.
  for (const Observation& o : observations) touches = touches || o.image >= image;
  if (!touches) return std::nullopt;
  TrackImageDeletion out;
  out.track.origin = origin;
  out.track.stage = stage;
  out.track.thresholds = thresholds;
  // Carried over unchanged: if observations are removed its length no longer matches and
  // repainted() turns false, while mere renumbering leaves it valid.
  out.track.repaint_mark = repaint_mark;
  out.map.reserve(observations.size());
  for (const Observation& o : observations) {
    if (o.image == image) {
      out.map.push_back(std::nullopt);
      ++out.deleted;
      continue;
    }
    // The size before the push is the index this observation will get.
    out.map.push_back(out.track.observations.size());
    Observation kept = o;
    // The reconstruction's later images move down by one.
    if (kept.image > image) --kept.image;
    out.track.observations.push_back(std::move(kept));
  }
  if (ClusterStage* cs = out.track.cluster_stage()) {
    // A reference that was already out of range maps to none and is left as it stands.
    const std::optional<std::size_t> moved = cs->reference < out.map.size() ? out.map[cs->reference] : std::nullopt;
    if (moved) {
      cs->reference = *moved;
    } else if (cs->reference < out.map.size()) {
      // The reference itself was deleted, so the first remaining observation takes over and the
      // template cut from the old one is discarded.
      cs->reference = 0;
      cs->cut_template.reset();
    }
  }
  return out;
}

std::pair<std::size_t, std::size_t> EditableTrack::verdict_counts() const {
  std::size_t in = 0;
  for (const Observation& o : observations) in += o.verdict == Verdict::In ? 1 : 0;
  return {in, observations.size() - in};
}

std::vector<std::size_t> EditableTrack::in_observations() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < observations.size(); ++i)
    if (observations[i].verdict == Verdict::In) out.push_back(i);
  return out;
}

// Without a mark this is false; changing a verdict or pin and then restoring it makes it true
// again.
bool EditableTrack::repainted() const { return repaint_mark && *repaint_mark == RepaintMark::of(*this); }

}  // namespace orvane_core::bench
