// get_bench and get_bench_track: what is on a node's bench and how one track reads, as Track View shows
// it. Every object keeps its keys in byte order; doubles that are not finite are null.

#include "vyo_explorer/mcp/bench/listing.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_core/bench/options.hpp"
#include "vyo_explorer/mcp/bench/index_files.hpp"
#include "vyo_explorer/mcp/bench/measurement.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/mcp/resolve.hpp"
#include "vyo_explorer/track_view/tile.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

namespace cb = orvane_core::bench;
using State = ::vyo_explorer::bench::live::Evaluation::State;

// Both getters look the node up again after resolving its label and answer with this when the
// lookup gives null.
constexpr std::string_view LISTING_NOT_LOADED = "That reconstruction is no longer loaded.";

// The parameter type widens counts, indices and colour channels alike, so Json receives a single
// integer type.
Json whole(std::uint64_t n) { return Json(n); }

Json counts(const cb::EditableTrack& track) {
  const auto [in, out] = track.verdict_counts();
  Json o = Json::object();
  o.as_object()["in"] = whole(in);
  o.as_object()["observations"] = whole(track.observations.size());
  o.as_object()["out"] = whole(out);
  return o;
}

// A component that is not finite becomes null in its own place, so the array keeps its length of
// three.
Json triple(const orvane_core_base::geometry::Vec3& v) {
  return Json(Json::Array{number(v[0]), number(v[1]), number(v[2])});
}

// The two stages share no keys: a cluster gives its radius, reference and template flag and
// returns early, and a track gives the rest.
Json stage_data(const scene::SceneNode& node, const cb::EditableTrack& track) {
  Json o = Json::object();
  auto& m = o.as_object();
  if (const cb::ClusterStage* c = track.cluster_stage()) {
    m["radius"] = number(c->radius);
    m["reference"] = whole(c->reference);
    m["template_cut"] = Json(c->cut_template.has_value());
    return o;
  }
  // Dereferenced without a check, on the rule that a track not in the cluster stage is in the
  // track stage. A third kind of stage would need its own branch before this line.
  const cb::TrackStage& t = *track.track_stage();
  m["at_infinity"] = Json(t.at_infinity);
  m["bitmap_fused"] = Json(t.bitmap.has_value());
  m["color"] = Json(Json::Array{whole(t.color[0]), whole(t.color[1]), whole(t.color[2])});
  m["condition_number"] = number(t.condition_number);
  // `t.position` holds a direction when `at_infinity` is set. So at most one of "direction" and
  // "position" has a value, and both are null while the track has no position.
  m["direction"] = t.position && t.at_infinity ? triple(*t.position) : Json(nullptr);
  m["normal_confidence"] = t.normal_confidence ? whole(*t.normal_confidence) : Json(nullptr);
  // Computed from default options and the node's edited reconstruction, not from the track, so it
  // does not vary between tracks of one node.
  m["patch_resolution"] = whole(cb::EvaluateOptions{}.patch_resolution(node.edited()));
  m["placement"] = render::placement(t.frame);
  m["position"] = t.position && !t.at_infinity ? triple(*t.position) : Json(nullptr);
  return o;
}

// The observations selected in Track View, when they were selected on this very item while it is the
// focused one.
Json selected_observations(const state::AppState& app, scene::ReconId recon, const cb::Bench& bench,
                           std::string_view label) {
  Json out = Json::array();
  const auto& selection = app.bench_observation_selection;
  const auto id = bench.id(label);
  // The selection records an item id, so the label is turned into one first. A label that is not
  // on this bench has none and gives an empty array.
  if (!selection || selection->recon != recon || !id || selection->item != *id) return out;
  // The selection is kept apart from the focus and may refer to another item than the focused one,
  // so both have to match before its indices are reported.
  if (!app.focused_item || app.focused_item->recon != recon || app.focused_item->item != *id) return out;
  for (const std::size_t o : selection->observations) out.as_array().push_back(whole(o));
  return out;
}

}  // namespace

Json evaluation(const state::AppState& app, scene::ReconId recon, std::string_view label) {
  return evaluation_of(app.bench_evaluation(recon, label), app.bench_evaluation_running(recon, label));
}

// A missing state and a pending one both read "evaluating", so `running` is what tells whether
// work is under way. Only "refused" and "failed" carry a reason; with the others it is null.
Json evaluation_of(const std::optional<vyo_explorer::bench::live::Evaluation>& state, bool running) {
  std::string_view name = "evaluating";
  Json reason(nullptr);
  if (state) {
    switch (state->state) {
      case State::Settled: name = "current"; break;
      case State::Pending: break;
      case State::Unevaluable:
        name = "refused";
        reason = Json(state->sentence);
        break;
      case State::Failed:
        name = "failed";
        reason = Json(state->sentence);
        break;
    }
  }
  Json o = Json::object();
  o.as_object()["reason"] = std::move(reason);
  o.as_object()["running"] = Json(running);
  o.as_object()["state"] = Json(std::string(name));
  return o;
}

Reply get_bench(const state::AppState& app, const std::string& reconstruction_label) {
  const auto resolved = resolve_reconstruction(app, reconstruction_label);
  if (!resolved) return std::unexpected(resolved.error());
  const scene::ReconId recon{*resolved};
  const scene::SceneNode* n = app.node(recon);
  if (n == nullptr) return std::unexpected(ToolError(std::string(LISTING_NOT_LOADED)));
  const auto& bench = n->history.current_version().bench;
  // Asked once for the whole list. Without a label, "focused_item" is null and each item's
  // "focused" is false.
  const std::optional<std::string> focused = app.focused_item_label(recon);
  Json items = Json::array();
  for (const cb::BenchEntry& e : bench->entries()) {
    Json item = Json::object();
    auto& m = item.as_object();
    m["counts"] = counts(*e.track);
    m["evaluation"] = evaluation(app, recon, e.label);
    m["focused"] = Json(focused && *focused == e.label);
    m["item"] = Json(e.label);
    m["kind"] = Json("track");
    m["origin"] = origin(e.track->origin);
    m["stage"] = Json(std::string(cb::stage_word(e.track->stage_kind())));
    items.as_array().push_back(std::move(item));
  }
  Json reply = Json::object();
  auto& r = reply.as_object();
  r["focused_item"] = focused ? Json(*focused) : Json(nullptr);
  r["index_files"] = index_files(app, recon);
  r["items"] = std::move(items);
  r["reconstruction_label"] = Json(n->label);
  return reply;
}

Reply get_bench_track(const state::AppState& app, const std::string& reconstruction_label,
                      const std::optional<std::string>& track) {
  // Leaving out the track means the focused item, and the label that comes back is the one used
  // from here on.
  const auto aimed = target(app, reconstruction_label, track);
  if (!aimed) return std::unexpected(aimed.error());
  const auto& [recon, label] = *aimed;
  const scene::SceneNode* n = app.node(recon);
  if (n == nullptr) return std::unexpected(ToolError(std::string(LISTING_NOT_LOADED)));
  const auto& bench = *n->history.current_version().bench;
  const cb::SharedTrack t = bench.track(label);
  // The label is still checked against the current version's bench, because `track` yields null
  // for one that is not there.
  if (!t) return std::unexpected(ToolError(no_such_item(bench.entries(), label)));
  const std::optional<std::string> focused = app.focused_item_label(recon);
  Json reply = Json::object();
  auto& r = reply.as_object();
  r["counts"] = counts(*t);
  r["evaluation"] = evaluation(app, recon, label);
  r["focused"] = Json(focused && *focused == label);
  r["item"] = Json(label);
  r["kind"] = Json("track");
  r["observations"] = observation_rows(app, recon, *t);
  r["origin"] = origin(t->origin);
  r["reconstruction_label"] = Json(n->label);
  r["selected_observations"] = selected_observations(app, recon, bench, label);
  r["stage"] = Json(std::string(cb::stage_word(t->stage_kind())));
  r["stage_data"] = stage_data(*n, *t);
  r["thresholds"] = thresholds(t->thresholds);
  return reply;
}

// "kind" is present for every provenance. The variant holds one alternative at a time, so at most
// one further key follows, and a kind other than these three has "kind" alone.
Json provenance(const cb::Provenance& provenance) {
  Json o = Json::object();
  auto& m = o.as_object();
  m["kind"] = Json(std::string(cb::provenance_word(provenance)));
  if (const auto* d = std::get_if<cb::provenance::Descriptor>(&provenance)) m["feature"] = whole(d->feature);
  if (const auto* s = std::get_if<cb::provenance::Search>(&provenance)) m["inliers"] = whole(s->inliers);
  if (const auto* p = std::get_if<cb::provenance::Point>(&provenance)) m["point"] = whole(p->point);
  return o;
}

// The choice runs from the track keypoint to the cluster position to the cluster's seed position.
// Track data without a keypoint falls through to the cluster, and with neither the pixel is null.
Json observation_pixel(const cb::Observation& observation) {
  if (observation.track && observation.track->keypoint) {
    const auto& k = *observation.track->keypoint;
    return pixel({double(k[0]), double(k[1])});
  }
  if (!observation.cluster) return Json(nullptr);
  return pixel(observation.cluster->position ? *observation.cluster->position : observation.cluster->seed_position);
}

// Gets the singular values s1 >= s2 of the matrix [a b; c d] in closed form and returns their
// reciprocals. The sum of squares f is s1² + s2² and the absolute determinant g is s1·s2, so the
// two roots are s1 + s2 and s1 - s2. For {2, 0, 0, 0.5}: f = 4.25, g = 1, p = 2.5, m = 1.5, so s1
// = 2, s2 = 0.5 and the zoom is {0.5, 2}.
std::optional<std::array<double, 2>> patch_zoom(const std::array<double, 4>& j) {
  const double a = j[0], b = j[1], c = j[2], d = j[3];
  const double f = a * a + b * b + c * c + d * d;
  const double g = std::abs(a * d - b * c);
  const double p = std::sqrt(std::max(f + 2.0 * g, 0.0));
  // When the singular values are equal, rounding can take f - 2g just below zero, and the clamp
  // keeps the root from becoming NaN.
  const double m = std::sqrt(std::max(f - 2.0 * g, 0.0));
  const double s1 = (p + m) / 2.0, s2 = (p - m) / 2.0;
  // Rejects a zero matrix and any input that was not finite. A NaN gets this far because std::max
  // returns its first argument when the comparison with it is false.
  if (!std::isfinite(s1) || !(s1 > 0.0)) return std::nullopt;
  // Seen edge on: one direction of the patch collapses in the photograph.
  if (!(s2 > s1 * 1e-9)) return std::nullopt;
  // s1 is the larger value, so the smaller zoom comes first.
  return std::array<double, 2>{1.0 / s1, 1.0 / s2};
}

// Gives one row per observation in the track's own order. If the node is gone the rows are still
// built, with null Jacobian and zoom and no unit for the track measurement.
Json observation_rows(const state::AppState& app, scene::ReconId recon, const cb::EditableTrack& track) {
  const scene::SceneNode* n = app.node(recon);
  const orvane_core::reconstruction::EditedReconstruction* edited = n ? &n->edited() : nullptr;
  const std::optional<std::string> unit = n ? n->recon().metadata.world_space_unit : std::nullopt;
  Json rows = Json::array();
  rows.as_array().reserve(track.observations.size());
  for (std::size_t i = 0; i < track.observations.size(); ++i) {
    const cb::Observation& o = track.observations[i];
    Json row = Json::object();
    auto& m = row.as_object();
    m["camera_image"] = whole(o.image);
    m["camera_image_name"] = Json(app.image_name(recon, o.image));
    m["cluster"] = cluster_measurement(o);
    // The zero-based position in the track, the same numbering that "selected_observations" uses.
    m["observation"] = whole(i);
    const auto jacobian = edited ? track_view::body::tile::patch_jacobian(*edited, track, i) : std::nullopt;
    if (jacobian) {
      const auto& j = *jacobian;
      // Written as two rows, j[0] j[1] over j[2] j[3], the same layout that `patch_zoom` reads.
      m["patch_jacobian"] = Json(Json::Array{Json(Json::Array{number(j[0]), number(j[1])}),
                                             Json(Json::Array{number(j[2]), number(j[3])})});
      const auto zoom = patch_zoom(j);
      // A Jacobian can be present with a null zoom, when the patch is seen edge on or the matrix
      // is zero or not finite.
      m["patch_zoom"] = zoom ? Json(Json::Array{number((*zoom)[0]), number((*zoom)[1])}) : Json(nullptr);
    } else {
      m["patch_jacobian"] = Json(nullptr);
      m["patch_zoom"] = Json(nullptr);
    }
    m["pinned"] = Json(o.pinned);
    m["pixel"] = observation_pixel(o);
    m["provenance"] = provenance(o.provenance);
    m["track"] = track_measurement(o, unit);
    m["verdict"] = Json(std::string(cb::verdict_word(o.verdict)));
    rows.as_array().push_back(std::move(row));
  }
  return rows;
}

}  // namespace vyo_explorer::mcp::bench
