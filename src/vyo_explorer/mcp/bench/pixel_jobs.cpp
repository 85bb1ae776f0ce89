// create_track_at_pixel and find_nearby_tracks: their starts and the replies built once they landed.

#include <cmath>

#include "vyo_explorer/background/finished.hpp"
#include "vyo_explorer/mcp/bench/jobs.hpp"
#include "vyo_explorer/mcp/edit_reply.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

namespace nb = orvane_core::bench::nearby;
namespace nt = ::vyo_explorer::bench::nearby_tracks;

// Resolve, start, and wait for the operation of the given kind.
template <class Start>
Outcome started_pixel_job(state::AppState& app, const std::string& label, const CameraImageSel& image,
                          deferred::LateReply kind, Start&& start) {
  // Both lookups run before the callable, so an unknown label or image comes back as an error
  // reply with no task started.
  const auto node = resolve_reconstruction(app, label);
  if (!node) return ToolResult(std::unexpected(node.error()));
  const auto at = resolve_camera_image(app, *node, image);
  if (!at) return ToolResult(std::unexpected(at.error()));
  // The callable answers with an optional refusal: empty means the task is running, while a value
  // ends the call here and is turned into the reply.
  if (auto refused = start(scene::ReconId{*node}, at->second)) return refusal(*refused);
  // The pending entry can only be looked up once the start has gone through. It is found by kind
  // and node, so the kind a caller passes has to match the operation its callable starts.
  auto pending = edit::pending_background(app, kind, *node);
  // A start that refused nothing must have left a task to wait for. Not finding one breaks that
  // rule inside the program, so it throws instead of answering the caller with a tool error.
  if (!pending) throw std::logic_error("the step started a background task");
  return Deferred(std::move(*pending));
}

// Both values pass through number(), which turns an infinite bound into null: a range of {2.0,
// infinity} is written as [2.0, null]. Readers must therefore accept null in either place.
Json pair_of(const std::array<double, 2>& v) {
  Json out = Json::array();
  out.as_array().push_back(number(v[0]));
  out.as_array().push_back(number(v[1]));
  return out;
}

// Rank and confidence come from the same optional ranking, so they are both set or both null. The
// anchors themselves are not written, only how many there are: anchors {0, 1} give members 2.
Json layer_object(const nb::DepthLayer& layer) {
  Json out = Json::object();
  insert(out, "range", pair_of(layer.range));
  insert(out, "rank", layer.ranking ? Json(std::uint64_t(layer.ranking->rank)) : Json(nullptr));
  insert(out, "confidence", layer.ranking ? number(layer.ranking->confidence) : Json(nullptr));
  insert(out, "members", Json(std::uint64_t(layer.anchors.size())));
  insert(out, "nearest_px", number(layer.nearest_px));
  return out;
}

Json source_object(const nb::SourceReport& report) {
  Json out = Json::object();
  insert(out, "source", Json(std::string(nb::name_of(report.source))));
  insert(out, "found", Json(std::uint64_t(report.found)));
  // A source that was not skipped still carries the key, with null in place of the reason.
  insert(out, "skipped", report.skipped ? Json(*report.skipped) : Json(nullptr));
  insert(out, "seconds", number(report.seconds));
  return out;
}

// The node is looked up again when the reply is built. If the lookup finds nothing, the index is
// still reported and only the id becomes null.
Json point_object(const state::AppState& app, std::uint32_t node, std::uint32_t point) {
  Json out = Json::object();
  const scene::SceneNode* n = app.node(scene::ReconId{node});
  insert(out, "index", Json(std::uint64_t(point)));
  insert(out, "id", n == nullptr ? Json(nullptr) : Json(scene::point_id(*n, point)));
  return out;
}

// Maps a landing to one common set of keys. The item, point and error start as null and each
// branch fills in what its alternative knows, so an item that was put on the bench but not
// committed has an item and a null point.
Json track_object(const state::AppState& app, std::uint32_t node, const nb::NearbyTrack& t, const nt::Landing& l) {
  Json out = Json::object();
  insert(out, "label", t.label ? Json(*t.label) : Json(nullptr));
  Json item(nullptr), point(nullptr), error(nullptr);
  bool existing = false, committed = false;
  if (const auto* e = std::get_if<nt::landing::Existing>(&l)) {
    item = Json(e->label);
    point = point_object(app, node, e->point);
    existing = true;
  } else if (const auto* c = std::get_if<nt::landing::Committed>(&l)) {
    item = Json(c->label);
    point = point_object(app, node, c->point);
    committed = true;
  } else if (const auto* p = std::get_if<nt::landing::Put>(&l)) {
    item = Json(p->label);
    // A landing without a commit refusal leaves the error null, so a plain put and a put whose
    // commit was refused differ only in the error key.
    if (p->commit_refusal) error = Json(*p->commit_refusal);
  } else {
    // The last branch assumes that a single alternative remains. A new landing type needs its own
    // branch above, or std::get throws std::bad_variant_access here.
    error = Json(std::get<nt::landing::OffBench>(l).reason);
  }
  insert(out, "item", std::move(item));
  insert(out, "point", std::move(point));
  insert(out, "existing", Json(existing));
  insert(out, "committed", Json(committed));
  // This is the one key that may be missing: an error is written only when there is one, while the
  // others are present even when null.
  if (!error.is_null()) insert(out, "error", std::move(error));
  insert(out, "source", Json(std::string(nb::name_of(t.source()))));
  insert(out, "layer", t.layer ? Json(std::uint64_t(*t.layer)) : Json(nullptr));
  return out;
}

}  // namespace

Outcome start(state::AppState& app, const commands::CreateTrackAtPixel& c) {
  // The callable holds the command by reference. That works because the helper runs it before
  // returning and does not keep it for the deferred part.
  return started_pixel_job(app, c.reconstruction_label, c.camera_image, deferred::LateReply::CreatedTrack,
                           [&](scene::ReconId recon, std::uint32_t image) {
                             return app.start_create_track_at_pixel(recon, image, c.pixel, c.label);
                           });
}

Outcome start(state::AppState& app, const commands::FindNearbyTracks& c) {
  return started_pixel_job(app, c.reconstruction_label, c.camera_image, deferred::LateReply::NearbyTracks,
                           [&](scene::ReconId recon, std::uint32_t image) {
                             return app.start_find_nearby_tracks(recon, image, c.pixel, c.commit, c.label);
                           });
}

// Turns a finished run into a reply by weighing the success flag against the kind of result it
// carries. Pairs that match no branch fall through to the two plain errors at the end.
Reply created_track_reply(const state::AppState& app, std::uint32_t node, const background::FinishedTask& finished) {
  using Created = ::vyo_explorer::bench::track_at_pixel::CreatedTrack;
  const bool failed = !finished.outcome.success;
  const std::string& text = finished.outcome.sentence;
  if (finished.created) {
    // A created track counts only if the run also succeeded. With a failed run the value is
    // ignored and the outcome's sentence becomes the error.
    if (const auto* made = std::get_if<Created::Created>(&finished.created->value); made && !failed) {
      auto out = edit::version_reply(app, node, text);
      if (!out) return out;
      insert(*out, "changed", Json(true));
      with_item(*out, made->item);
      insert(*out, "member", Json(made->member));
      insert(*out, "point", point_written(app.nodes, scene::ReconId{node},
                                          state::CommitOutcome{made->replaced, made->point, true}));
      return out;
    }
    // The flag is not consulted here: a refused commit is an error even when the run itself
    // succeeded, and its own sentence replaces the outcome text.
    if (const auto* refused = std::get_if<Created::CommitRefused>(&finished.created->value))
      return std::unexpected(ToolError(refused->sentence));
    if (const auto* refused = std::get_if<Created::Refused>(&finished.created->value); refused && failed) {
      // The refusals follow the outcome text one per line, in stored order: lines "a" and "b" end
      // the message with "- a" and then "- b".
      std::string all = text + "\nEach member's refusal, in the order tried:";
      for (const auto& line : refused->lines) all += "\n- " + line;
      return std::unexpected(ToolError(all));
    }
  }
  if (failed) return std::unexpected(ToolError(text));
  return std::unexpected(ToolError("The run ended without a track to report: " + text));
}

// A failed run is answered before the result is looked at, so a cancelled run gives its own
// sentence and not the one about missing tracks.
Reply found_nearby_reply(const state::AppState& app, std::uint32_t node, const background::FinishedTask& finished) {
  if (!finished.outcome.success) return std::unexpected(ToolError(finished.outcome.sentence));
  if (!finished.nearby)
    return std::unexpected(ToolError("The run ended without tracks to report: " + finished.outcome.sentence));
  auto out = edit::version_reply(app, node, finished.outcome.sentence);
  if (!out) return out;
  const nt::FoundNearby& found = *finished.nearby;
  const nb::NearbyTracks& r = found.tracks;
  insert(*out, "changed", Json(found.changed));
  insert(*out, "group_label", Json(r.group_label));
  Json layers = Json::array();
  for (const auto& layer : r.layers) layers.as_array().push_back(layer_object(layer));
  insert(*out, "layers", std::move(layers));
  Json tracks = Json::array();
  // Tracks are listed in landing order, not in the order found, and a track without a landing is
  // left out. Each index must be a valid position in the found list.
  for (const auto& [index, landing] : found.landings) {
    const nb::NearbyTrack& t = r.found[index];
    Json track = track_object(app, node, t, landing);
    // The tests run left to right, so the layer is indexed only once it is known to be set and in
    // range. A track in layer 0 of one unranked layer gets null for both rank and confidence.
    const bool ranked = t.layer && *t.layer < r.layers.size() && r.layers[*t.layer].ranking;
    insert(track, "rank", ranked ? Json(std::uint64_t(r.layers[*t.layer].ranking->rank)) : Json(nullptr));
    insert(track, "confidence", ranked ? number(r.layers[*t.layer].ranking->confidence) : Json(nullptr));
    insert(track, "range", pair_of(t.range));
    insert(track, "pixel", pair_of(t.query_pixel()));
    insert(track, "distance_px", number(t.distance_px()));
    insert(track, "n_views", Json(std::uint64_t(t.views().size())));
    tracks.as_array().push_back(std::move(track));
  }
  insert(*out, "tracks", std::move(tracks));
  Json sources = Json::array();
  for (const auto& s : r.sources) sources.as_array().push_back(source_object(s));
  insert(*out, "sources", std::move(sources));
  insert(*out, "stopped_after", r.stopped_after ? Json(std::string(nb::name_of(*r.stopped_after))) : Json(nullptr));
  insert(*out, "duplicates", Json(std::uint64_t(r.duplicates)));
  // The far_field key is written either way, as an object or as null, so a reader can tell that no
  // such pass was reported without testing for the key.
  if (r.far_field) {
    Json far = Json::object();
    insert(far, "trigger", Json(std::string(nb::name_of(r.far_field->trigger))));
    insert(far, "found", Json(std::uint64_t(r.far_field->report.found)));
    insert(far, "dropped", Json(std::uint64_t(r.far_field->dropped)));
    insert(far, "seconds", number(r.far_field->report.seconds));
    insert(*out, "far_field", std::move(far));
  } else {
    insert(*out, "far_field", Json(nullptr));
  }
  return out;
}

}  // namespace vyo_explorer::mcp::bench
