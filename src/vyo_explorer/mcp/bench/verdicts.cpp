// The MCP tools that judge a bench track's observations and keep its selection.

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "vyo_explorer/mcp/bench/tools.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

namespace cb = orvane_core::bench;
using Done = std::monostate;

// Adapts an operation that reports a refusal as optional text to the expected form that edited
// takes. An empty optional becomes Done, and a returned sentence becomes the error.
std::function<std::expected<Done, std::string>()> plain(std::function<std::optional<std::string>()> op) {
  return [op = std::move(op)]() -> std::expected<Done, std::string> {
    if (auto refused = op()) return std::unexpected(std::move(*refused));
    return Done{};
  };
}

// The reconstruction, refused when view-only before the item is looked for, and the item.
std::expected<std::pair<scene::ReconId, std::string>, ToolError> editable_target(
    const state::AppState& app, const std::string& label, const std::optional<std::string>& track) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  if (auto refused = view_only(app, scene::ReconId{*node})) return std::unexpected(*refused);
  return target(app, label, track);
}

Json row_state(const cb::Observation& o, std::size_t index) {
  Json out = Json::object();
  out.as_object()["observation"] = Json(std::uint64_t(index));
  out.as_object()["pinned"] = Json(o.pinned);
  out.as_object()["verdict"] = Json(std::string(cb::verdict_word(o.verdict)));
  return out;
}

}  // namespace

// The order is fixed: resolve the target, list the rows, choose the operation, run it through
// edited, then read the track again for the reply. A refusal in the earlier steps returns before
// the edit is run.
Reply set_bench_track_verdict(state::AppState& app, const commands::SetBenchTrackVerdict& c) {
  auto at = editable_target(app, c.reconstruction_label, c.track);
  if (!at) return std::unexpected(at.error());
  const auto& [recon, label] = *at;
  // The pin and unpin operations hold this list by reference, so it must stay in scope and
  // unchanged until edited has run them.
  std::vector<std::size_t> rows;
  // This follows the form of the request, not the number of rows. Listed with the one row 4 is not
  // single, so Set is refused for it and Pin answers with an "observations" array.
  const bool single = std::holds_alternative<verdict_rows::One>(c.rows);
  if (const auto* one = std::get_if<verdict_rows::One>(&c.rows)) {
    rows = {one->observation};
  } else if (const auto* listed = std::get_if<verdict_rows::Listed>(&c.rows)) {
    rows = listed->observations;
  } else if (const auto track = app.bench_track(recon, label)) {
    // All is expanded against the current track: three observations give rows 0, 1 and 2. If the
    // track is not found, rows stays empty and pin or unpin receives an empty list.
    for (std::size_t i = 0; i < track->observations.size(); ++i) rows.push_back(i);
  }
  std::function<std::optional<std::string>()> op;
  if (const auto* set = std::get_if<verdict_action::Set>(&c.verdict)) {
    // Past this check the request is known to hold One, which is what makes rows[0] below valid.
    if (!single) return std::unexpected(ToolError("Set in or out one observation at a time."));
    op = [&app, recon, label, row = rows[0], verdict = set->verdict] {
      return app.set_bench_verdict(recon, label, row, verdict);
    };
  } else if (std::holds_alternative<verdict_action::Pin>(c.verdict)) {
    op = [&app, recon, label, &rows] { return app.pin_bench_verdicts(recon, label, rows); };
  } else {
    op = [&app, recon, label, &rows] { return app.unpin_bench_verdicts(recon, label, rows); };
  }
  auto done = edited<Done>(app, recon, plain(op));
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  with_item(reply, label);
  // Looked up after the edit so that the reply shows the resulting verdicts and pins. If the track
  // or row is missing, a single reply keeps its row number but has no "verdict" or "pinned".
  const auto track = app.bench_track(recon, label);
  if (single) {
    insert(reply, "observation", Json(std::uint64_t(rows[0])));
    if (track && rows[0] < track->observations.size()) {
      const auto& o = track->observations[rows[0]];
      insert(reply, "verdict", Json(std::string(cb::verdict_word(o.verdict))));
      insert(reply, "pinned", Json(o.pinned));
    }
  } else {
    Json list = Json::array();
    // Rows outside the track are left out, so this array can be shorter than the list that was
    // sent.
    for (const std::size_t i : rows)
      if (track && i < track->observations.size()) list.as_array().push_back(row_state(track->observations[i], i));
    insert(reply, "observations", std::move(list));
  }
  return reply;
}

Reply apply_bench_track_thresholds(state::AppState& app, const commands::ApplyBenchTrackThresholds& c) {
  auto at = editable_target(app, c.reconstruction_label, c.track);
  if (!at) return std::unexpected(at.error());
  const auto& [recon, label] = *at;
  const scene::SceneNode* n = app.node(recon);
  if (n == nullptr) return std::unexpected(ToolError("That reconstruction is no longer loaded."));
  const auto& bench = *n->history.current_version().bench;
  const auto track = bench.track(label);
  if (!track) return std::unexpected(ToolError(no_such_item(bench.entries(), label)));
  // A copy of the track's current bars, overlaid with the ones the call gives. If the call gives
  // just max_shift_px as 2.0, the other bars keep their current values, and the whole set is
  // applied and returned.
  cb::Thresholds bars = track->thresholds;
  const auto& t = c.thresholds;
  if (t.min_zncc) bars.min_zncc = *t.min_zncc;
  if (t.min_zncc_middle) bars.min_zncc_middle = *t.min_zncc_middle;
  if (t.max_shift_px) bars.max_shift_px = *t.max_shift_px;
  if (t.max_zncc_self_similarity_radius) bars.max_zncc_self_similarity_radius = *t.max_zncc_self_similarity_radius;
  if (t.max_projection_error_px) bars.max_projection_error_px = *t.max_projection_error_px;
  if (t.geometry_search_min_relative_zncc)
    bars.geometry_search_min_relative_zncc = *t.geometry_search_min_relative_zncc;
  auto done = edited<Done>(app, recon, plain([&] { return app.apply_bench_thresholds(recon, label, bars); }));
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  with_item(reply, label);
  insert(reply, "thresholds", thresholds(bars));
  return reply;
}

Reply add_bench_track_observation(state::AppState& app, const commands::AddBenchTrackObservation& c) {
  auto at = editable_target(app, c.reconstruction_label, c.track);
  if (!at) return std::unexpected(at.error());
  const auto& [recon, label] = *at;
  const auto image = resolve_camera_image(app, recon.value, c.camera_image);
  if (!image) return std::unexpected(image.error());
  // The command and the state have separate seed types, so the alternative is rebuilt by type. The
  // last branch takes whatever is neither Pixel nor Affine, so a new kind of seed needs its own
  // branch here.
  const state::Seed seed = std::visit(
      [](const auto& s) -> state::Seed {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, seed::Pixel>) {
          return state::seed::Pixel{s.pixel, s.radius_px};
        } else if constexpr (std::is_same_v<T, seed::Affine>) {
          return state::seed::Affine{s.pixel, s.shape};
        } else {
          return state::seed::Feature{s.feature};
        }
      },
      c.seed);
  auto done = edited<state::Seeded>(app, recon, [&] { return app.add_bench_observation(recon, label, image->second, seed); });
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  with_item(reply, label);
  const auto track = app.bench_track(recon, label);
  // The last row is taken as the one just added: if the track now has five observations, the reply
  // says 4. With no track or no rows it says null.
  insert(reply, "observation",
         track && !track->observations.empty() ? Json(std::uint64_t(track->observations.size() - 1)) : Json(nullptr));
  insert_clamp(reply, done->second.pixel, done->second.clamped_from);
  return reply;
}

// Uses target rather than editable_target and does not go through edited, so the view-only refusal
// made for the other tools here is not made for a selection.
Reply select_bench_observations(state::AppState& app, const commands::SelectBenchObservations& c) {
  auto at = target(app, c.reconstruction_label, c.track);
  if (!at) return std::unexpected(at.error());
  const auto& [recon, label] = *at;
  if (auto refused = app.select_bench_observations(recon, label, c.observations))
    return std::unexpected(ToolError(*refused));
  Json out = Json::object();
  auto& o = out.as_object();
  o["item"] = Json(label);
  const scene::SceneNode* n = app.node(recon);
  o["reconstruction_label"] = Json(n == nullptr ? std::string() : n->label);
  Json list = Json::array();
  // Read back from the state rather than copied from the request, so the reply shows the selection
  // as it is now held.
  for (const std::size_t i : app.bench_selection_of(recon, label)) list.as_array().push_back(Json(std::uint64_t(i)));
  o["selected_observations"] = std::move(list);
  return out;
}

}  // namespace vyo_explorer::mcp::bench
