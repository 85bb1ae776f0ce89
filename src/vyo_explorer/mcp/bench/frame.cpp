/*
 * Holds the steps the bench tools share: finding the reconstruction and item a call means, wording
 * refusals, turning bench values into JSON, and running an edit so that its reply tells what
 * changed. An edit goes through edited, which compares the version serial around the step and
 * returns a JSON object together with the step's own result. The insert helpers then add further
 * keys to such an object. Focusing and unfocusing don't use edited; they work out "changed" from
 * the focus itself.
 */
#include "vyo_explorer/mcp/bench/frame.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "vyo_explorer/mcp/edit_reply.hpp"
#include "vyo_explorer/mcp/resolve.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

namespace cb = orvane_core::bench;

// Gives an empty string when the node isn't found, so callers can build a sentence or reply
// without a null check.
std::string node_label(std::span<const scene::SceneNode> nodes, scene::ReconId recon) {
  const scene::SceneNode* n = scene::find_node(nodes, recon);
  return n == nullptr ? std::string() : n->label;
}

std::optional<std::uint64_t> current_serial(const state::AppState& app, scene::ReconId recon) {
  const scene::SceneNode* n = app.node(recon);
  if (n == nullptr) return std::nullopt;
  return n->history.current_version().serial.value;
}

}  // namespace

// A track named in the call wins over the focused item. That name is returned as given, without
// checking that the bench holds it, so a caller still has to handle an unknown label.
std::expected<std::pair<scene::ReconId, std::string>, ToolError> target(const state::AppState& app,
                                                                        const std::optional<std::string>& label,
                                                                        const std::optional<std::string>& track) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  const scene::ReconId recon{*node};
  if (track) return std::pair{recon, *track};
  if (auto focused = app.focused_item_label(recon)) return std::pair{recon, std::move(*focused)};
  return std::unexpected(ToolError(no_focused_item(app.nodes, recon)));
}

std::string no_focused_item(std::span<const scene::SceneNode> nodes, scene::ReconId recon) {
  return fmt::format(
      "No item on {}'s bench is focused. Name one with track, focus one with focus_bench_item, or put one on with "
      "create_bench_track or create_bench_cluster.",
      node_label(nodes, recon));
}

std::string no_such_item(std::span<const cb::BenchEntry> entries, std::string_view label) {
  std::string listing;
  // The separator goes in front of every label but the first. With a and b on the bench and c
  // asked for, the sentence ends "is called c; on it: a, b."
  for (const cb::BenchEntry& e : entries) listing += (listing.empty() ? "" : ", ") + e.label;
  return fmt::format("Nothing on the bench is called {}; {}.", tools::clipped(label),
                     entries.empty() ? std::string("nothing is on it") : "on it: " + listing);
}

// An empty result means the item is there and at the wanted stage. A reconstruction that isn't
// found gives the same sentence as a label the bench lacks.
std::optional<std::string> stage_must_be(std::span<const scene::SceneNode> nodes, scene::ReconId recon,
                                         std::string_view label, cb::StageKind stage, std::string_view instead) {
  const scene::SceneNode* n = scene::find_node(nodes, recon);
  const auto track = n == nullptr ? nullptr : n->history.current_version().bench->track(label);
  if (!track) return fmt::format("Nothing on the bench is called {}.", tools::clipped(label));
  if (track->stage_kind() == stage) return std::nullopt;
  return fmt::format("{} is at the {} stage and that is a {}-stage tool; use {}.", label,
                     cb::stage_word(track->stage_kind()), cb::stage_word(stage), instead);
}

// An empty result also covers a reconstruction that isn't found, so it doesn't prove that recon
// exists.
std::optional<ToolError> view_only(const state::AppState& app, scene::ReconId recon) {
  const scene::SceneNode* n = app.node(recon);
  if (n == nullptr) return std::nullopt;
  // A released current version breaks a rule of the program, not of the call, so it throws instead
  // of becoming a ToolError.
  if (n->history.current_version().released()) throw std::logic_error("the cursor never rests on a released version");
  if (auto sentence = state::view_only_sentence(*n)) return ToolError(*sentence);
  return std::nullopt;
}

// JSON has no NaN or infinity, so both become null, just like an absent value; a reader of the
// reply can't tell the three apart.
Json number(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return Json(nullptr);
  return Json(*value);
}

Json pixel(const Pixel& p) { return Json(Json::Array{number(p[0]), number(p[1])}); }

// Writes the first index as the outer array. A non-finite entry turns into null in its place, so
// the result stays two by two.
Json shape(const cb::Shape2& s) {
  return Json(Json::Array{Json(Json::Array{number(s[0][0]), number(s[0][1])}),
                          Json(Json::Array{number(s[1][0]), number(s[1][1])})});
}

// An existing key is overwritten. A reply that isn't an object is a programming error, hence the
// throw.
void insert(Json& reply, std::string_view key, Json value) {
  if (!reply.is_object()) throw std::logic_error("a version reply is an object");
  reply.as_object()[std::string(key)] = std::move(value);
}

void with_item(Json& reply, std::string_view label) { insert(reply, "item", Json(std::string(label))); }

// All three keys are written in every case, so a reader needn't test for them. A pixel asked at
// (700, 10) and used at (639, 10) gives pixel [639, 10], clamped true and clamped_from [700, 10].
void insert_clamp(Json& reply, const std::optional<Pixel>& used, const std::optional<Pixel>& clamped_from) {
  insert(reply, "pixel", used ? pixel(*used) : Json(nullptr));
  insert(reply, "clamped", Json(clamped_from.has_value()));
  insert(reply, "clamped_from", clamped_from ? pixel(*clamped_from) : Json(nullptr));
}

// Just one of the two keys is written, and it tells the reader what the index counts.
void insert_viewpoint(Json& reply, const cb::Viewpoint& viewpoint) {
  if (viewpoint.kind == cb::Viewpoint::Kind::Image)
    insert(reply, "camera_image", Json(std::uint64_t(viewpoint.index)));
  else
    insert(reply, "observation", Json(std::uint64_t(viewpoint.index)));
}

Json origin(const std::optional<cb::TrackOrigin>& origin) {
  if (!origin) return Json(nullptr);
  Json out = Json::object();
  out.as_object()["point"] = Json(std::uint64_t(origin->point));
  out.as_object()["version"] = Json(origin->version);
  return out;
}

// Only the id needs the node; without it, id is null while index and replaced are still filled
// from the commit. A replaced index of 0 is reported as 0, distinct from null for none.
Json point_written(std::span<const scene::SceneNode> nodes, scene::ReconId recon, const state::CommitOutcome& written) {
  const scene::SceneNode* n = scene::find_node(nodes, recon);
  Json out = Json::object();
  auto& o = out.as_object();
  o["id"] = n == nullptr ? Json(nullptr) : Json(scene::point_id(*n, written.point));
  o["index"] = Json(std::uint64_t(written.point));
  o["replaced"] = written.replaced ? Json(std::uint64_t(*written.replaced)) : Json(nullptr);
  return out;
}

// Going through number means that a threshold set to infinity or NaN shows as null.
Json thresholds(const cb::Thresholds& bars) {
  Json out = Json::object();
  auto& o = out.as_object();
  o["min_zncc"] = number(bars.min_zncc);
  o["min_zncc_middle"] = number(bars.min_zncc_middle);
  o["max_shift_px"] = number(bars.max_shift_px);
  o["max_zncc_self_similarity_radius"] = number(bars.max_zncc_self_similarity_radius);
  o["max_projection_error_px"] = number(bars.max_projection_error_px);
  o["geometry_search_min_relative_zncc"] = number(bars.geometry_search_min_relative_zncc);
  return out;
}

// Runs step once and pairs the version reply with its result. If step fails, its error is returned
// and no reply is built; nothing is rolled back here.
template <class T>
std::expected<std::pair<Json, T>, ToolError> edited(state::AppState& app, scene::ReconId recon,
                                                    const std::function<std::expected<T, std::string>()>& step) {
  // Both values must be read before step runs: the serial to compare with the later one, the
  // revision so that recorded_text has a starting point from before the edit.
  const auto before = current_serial(app, recon);
  const std::uint64_t revision = app.action_log.last_revision();
  auto outcome = step();
  if (!outcome) return std::unexpected(ToolError(outcome.error()));
  auto reply = edit::version_reply(app, recon.value, edit::recorded_text(app, revision));
  if (!reply) return std::unexpected(reply.error());
  const auto after = current_serial(app, recon);
  // Serial 7 before and 8 after gives true, 7 and 7 gives false. Having no serial beforehand
  // counts as changed.
  insert(*reply, "changed", Json(!before || before != after));
  return std::pair{std::move(*reply), std::move(*outcome)};
}

// The template's body is in this source file, so other files can link only against the result
// types instantiated here. A step with a new result type needs its own line.
template std::expected<std::pair<Json, std::monostate>, ToolError> edited(
    state::AppState&, scene::ReconId, const std::function<std::expected<std::monostate, std::string>()>&);
template std::expected<std::pair<Json, std::string>, ToolError> edited(
    state::AppState&, scene::ReconId, const std::function<std::expected<std::string, std::string>()>&);
template std::expected<std::pair<Json, state::CommitOutcome>, ToolError> edited(
    state::AppState&, scene::ReconId, const std::function<std::expected<state::CommitOutcome, std::string>()>&);
template std::expected<std::pair<Json, state::Seeded>, ToolError> edited(
    state::AppState&, scene::ReconId, const std::function<std::expected<state::Seeded, std::string>()>&);
// The leading :: is needed because plain bench, looked up from here, finds the enclosing
// mcp::bench namespace.
template std::expected<std::pair<Json, ::vyo_explorer::bench::PatchEditOutcome>, ToolError> edited(
    state::AppState&, scene::ReconId,
    const std::function<std::expected<::vyo_explorer::bench::PatchEditOutcome, std::string>()>&);

Reply focus_bench_item(state::AppState& app, const std::optional<std::string>& label, const std::string& item) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  const scene::ReconId recon{*node};
  // This is a copy, so the comparison below sees the old focus even after focus_bench_item has
  // replaced it.
  const auto before = app.focused_item;
  if (auto refused = app.focus_bench_item(recon, item)) return std::unexpected(ToolError(*refused));
  Json out = Json::object();
  auto& o = out.as_object();
  // False only when something was focused before and the same item is focused now, as when a call
  // is repeated.
  o["changed"] = Json(!(before && app.focused_item && *before == *app.focused_item));
  o["item"] = Json(item);
  o["reconstruction_label"] = Json(node_label(app.nodes, recon));
  return out;
}

Reply unfocus_bench_item(state::AppState& app) {
  std::optional<std::string> node, item;
  // The labels are read before the focus is cleared, since they are looked up through it. An item
  // whose label comes back empty is reported as null.
  if (app.focused_item) {
    node = node_label(app.nodes, app.focused_item->recon);
    const std::string label = state::AppState::item_label(app.nodes, app.focused_item->recon, app.focused_item->item);
    if (!label.empty()) item = label;
  }
  // Unfocusing with nothing focused is no error: changed is false, and item and
  // reconstruction_label are null.
  const bool was = app.focused_item.has_value();
  app.unfocus_bench_item();
  Json out = Json::object();
  auto& o = out.as_object();
  o["changed"] = Json(was);
  o["item"] = item ? Json(*item) : Json(nullptr);
  o["reconstruction_label"] = node ? Json(*node) : Json(nullptr);
  return out;
}

}  // namespace vyo_explorer::mcp::bench
