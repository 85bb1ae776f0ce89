/*
 * Turns the raw result of a nearby search into an ordered, labelled list for the bench. Layers are
 * ordered by rank and their members by pixel distance; that order decides which of two equal
 * tracks is kept and which is marked a duplicate. Labelling then gives letters to the tracks left
 * unmarked, and bench_order sorts by those letters, so duplicates must be marked before labelling
 * and labels set before the bench order is read.
 */
#include "orvane_core/bench/nearby/records.hpp"

#include <algorithm>
#include <utility>

#include "orvane_core/bench/nearby/labels.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/observation_index.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {

namespace {

// The in observations' (image, keypoint) pairs; none when one of them is unmeasured or has no keypoint.
std::optional<std::vector<Sighting>> in_sightings(const EditableTrack& track) {
  std::vector<Sighting> out;
  for (const Observation& o : track.observations) {
    // Only observations judged In matter here; an unmeasured one with another verdict does not
    // void the track. A track with no In observations gives an empty list, which differs from no
    // list.
    if (o.verdict != Verdict::In) continue;
    if (!o.track || !o.track->keypoint) return std::nullopt;
    out.push_back({o.image, {(*o.track->keypoint)[0], (*o.track->keypoint)[1]}});
  }
  return out;
}

}  // namespace

const std::vector<Sighting>& NearbyTrack::views() const {
  // The explicit reference return type matters: a deduced one would copy the views and leave the
  // caller a dangling reference.
  return std::visit([](const auto& a) -> const std::vector<Sighting>& { return a.views; }, anchor);
}
const Vec2& NearbyTrack::query_pixel() const {
  return std::visit([](const auto& a) -> const Vec2& { return a.query_pixel; }, anchor);
}
double NearbyTrack::distance_px() const {
  return std::visit([](const auto& a) { return a.distance_px; }, anchor);
}
double NearbyTrack::max_ray_angle_deg() const {
  return std::visit([](const auto& a) { return a.max_ray_angle_deg; }, anchor);
}
NearbySource NearbyTrack::source() const {
  if (const auto* c = std::get_if<NearbyCandidate>(&anchor)) return c->source;
  return NearbySource::FarField;
}

LayerCandidate NearbyTrack::layer_candidate() const {
  LayerCandidate c;
  c.range = range;
  // The views stay owned by this track's anchor, so the candidate must not outlive the track or a
  // reallocation of the vector holding it.
  c.views = views();
  c.distance_px = distance_px();
  c.max_ray_angle_deg = max_ray_angle_deg();
  c.source = source();
  c.bounded = bounded;
  c.far = far;
  return c;
}

std::size_t rank_number(std::span<const DepthLayer> layers, std::size_t layer) {
  ORVANE_CHECK(layer < layers.size(), "a layer index is below the layer count");
  const auto& ranking = layers[layer].ranking;
  // The fallback counts from one as ranks do: an unranked layer at index 0 gets 1.
  return ranking ? ranking->rank : layer + 1;
}

std::vector<std::size_t> layer_members(std::span<const NearbyTrack> found, const DepthLayer& layer) {
  std::vector<std::size_t> members = layer.anchors;
  // Checked before sorting, because the comparison indexes found with these values.
  for (const std::size_t i : members)
    ORVANE_CHECK(i < found.size(), "a layer's anchor is below the track count");
  std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
    return found[a].distance_px() < found[b].distance_px();
  });
  return members;
}

std::vector<std::size_t> ranked_members(const NearbyTracks& result) {
  std::vector<std::size_t> layer_order(result.layers.size());
  for (std::size_t l = 0; l < layer_order.size(); ++l) layer_order[l] = l;
  // Layers ranked 2, 1, 3 are visited as indices 1, 0, 2; equal ranks keep their index order.
  std::stable_sort(layer_order.begin(), layer_order.end(), [&](std::size_t a, std::size_t b) {
    return rank_number(result.layers, a) < rank_number(result.layers, b);
  });
  std::vector<std::size_t> order;
  for (const std::size_t l : layer_order)
    for (const std::size_t i : layer_members(result.found, result.layers[l])) order.push_back(i);
  return order;
}

std::vector<std::size_t> NearbyTracks::bench_order() const {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (found[i].layer && !found[i].duplicate_of) order.push_back(i);
  auto key = [&](std::size_t i) {
    ORVANE_CHECK(found[i].layer.has_value(), "filtered to tracks in a layer");
    // A missing letter sorts before any letter.
    const std::size_t letter = found[i].letter ? *found[i].letter + 1 : 0;
    return std::pair{rank_number(layers, *found[i].layer), letter};
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return order;
}

std::optional<std::size_t> NearbyTracks::first_layer() const {
  for (std::size_t l = 0; l < layers.size(); ++l)
    if (layers[l].ranking && layers[l].ranking->rank == 1) return l;
  return std::nullopt;
}

std::size_t recognise_existing_points(std::vector<NearbyTrack>& found,
                                      const reconstruction::EditedReconstruction& edited,
                                      std::span<const ProjectedImage> images) {
  std::optional<track_at_pixel::neighbourhood::ObservationIndex> index;  // built on the first need
  std::size_t turned = 0;
  for (NearbyTrack& t : found) {
    // Passes over tracks already tied to a point and those that were not built.
    if (t.point || !t.track || !t.track->has_value()) continue;
    const std::optional<std::vector<Sighting>> ins = in_sightings(**t.track);
    // The lead sighting is read next and its image indexes images, so an empty list or an image
    // out of range must stop here.
    if (!ins || ins->empty() || ins->front().image >= images.size()) continue;
    if (!index) index.emplace(edited);
    const Sighting& lead = ins->front();
    const track_at_pixel::neighbourhood::ViewCamera camera(images[lead.image]);
    // The lead keypoint only narrows the search to points observed close to it; the full sets of
    // sightings are compared below before a point is accepted.
    for (const auto& row : index->near(lead.image, lead.pixel, camera, kSameSightingPx)) {
      if (edited.is_deleted(row.point) || row.point >= edited.index_bound()) continue;
      const auto view = edited.point(row.point);
      // A zero fourth coordinate is a point at infinity, which is not matched.
      if (!view || view->point().position_xyzw[3] == 0.0) continue;
      std::vector<Sighting> observed;
      for (const auto& [image, pixel] : index->point_observations(row.point)) observed.push_back({image, pixel});
      if (!same_sightings(observed, *ins)) continue;
      t.point = row.point;
      // With no built track left, mark_duplicates no longer tests this track for repetition but
      // uses it as a point others may repeat.
      t.track.reset();
      ++turned;
      break;
    }
  }
  return turned;
}

std::size_t mark_duplicates(std::vector<NearbyTrack>& found, std::span<const std::size_t> order) {
  std::vector<std::size_t> points;
  // Points are gathered over the whole order first, so a built track is matched to a point even
  // when the point comes later.
  for (const std::size_t i : order) {
    ORVANE_CHECK(i < found.size(), "an ordered index is below the track count");
    if (found[i].point) points.push_back(i);
  }
  struct Remembered {
    std::size_t index;
    std::vector<Sighting> sightings;
  };
  std::vector<Remembered> remembered;
  std::size_t marked = 0;
  for (const std::size_t i : order) {
    NearbyTrack& t = found[i];
    if (!t.track || !t.track->has_value()) continue;
    std::optional<std::vector<Sighting>> ins = in_sightings(**t.track);
    // A track whose keypoints are incomplete is neither marked nor remembered for later
    // comparison.
    if (!ins) continue;
    std::optional<std::size_t> repeated;
    for (const std::size_t p : points)
      if (same_sightings(found[p].views(), *ins)) {
        repeated = p;
        break;
      }
    if (!repeated)
      for (const Remembered& r : remembered)
        if (same_sightings(r.sightings, *ins)) {
          repeated = r.index;
          break;
        }
    if (repeated) {
      t.duplicate_of = repeated;
      ++marked;
    } else {
      // Only unmarked tracks are remembered, so a third copy of a built track refers to the first
      // and not to the second.
      remembered.push_back({i, std::move(*ins)});
    }
  }
  return marked;
}

void label_tracks(NearbyTracks& result) {
  for (std::size_t l = 0; l < result.layers.size(); ++l) {
    const std::size_t rank = rank_number(result.layers, l);
    std::size_t j = 0;
    for (const std::size_t i : layer_members(result.found, result.layers[l])) {
      NearbyTrack& t = result.found[i];
      // Skipped without advancing j, so letters have no gaps: if the second of three members is a
      // duplicate, the others get 0 and 1.
      if (t.duplicate_of) continue;
      t.letter = j;
      t.label = nearby_track_label(result.group_label, rank, j, t.point);
      ++j;
    }
  }
}

}  // namespace orvane_core::bench::nearby
