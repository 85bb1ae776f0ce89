// The MCP tools that change what is on a bench as a whole: put a point on, rename, duplicate, discard,
// split and commit an item.

#include <fmt/format.h>

#include <variant>

#include "vyo_explorer/mcp/bench/tools.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

using ItemDone = std::monostate;

// Adapts an app call that returns a refusal or nothing to the expected that `edited` takes, with
// monostate as the value of a success that has none to give. The function owns `op`, but the
// lambdas passed in here capture the tool's locals by reference, so a step must not outlive the
// tool call that made it.
std::function<std::expected<ItemDone, std::string>()> item_step(std::function<std::optional<std::string>()> op) {
  return [op = std::move(op)]() -> std::expected<ItemDone, std::string> {
    if (auto refused = op()) return std::unexpected(std::move(*refused));
    return ItemDone{};
  };
}

// A view-only bench is refused before the item is resolved, so that it answers even with nothing named
// or focused.
std::expected<std::pair<scene::ReconId, std::string>, ToolError> writable_item(const state::AppState& app,
                                                                               const std::string& label,
                                                                               const std::optional<std::string>& item) {
  // The node found here serves only the view-only check; `target` is given the label again and
  // returns its own node and item, which the callers use.
  const auto node = resolve_reconstruction(app, label);
  if (!node) return std::unexpected(node.error());
  if (auto refused = view_only(app, scene::ReconId{*node})) return std::unexpected(*refused);
  return target(app, label, item);
}

}  // namespace

Reply create_bench_track(state::AppState& app, const commands::CreateBenchTrack& c) {
  const auto node = resolve_reconstruction(app, c.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const auto point = resolve_point_in(app, *node, c.point);
  if (!point) return std::unexpected(point.error());
  // The node is taken from the resolved point and not from the label, so that the index is used
  // with the reconstruction it was resolved in.
  const scene::ReconId recon{point->first};
  const std::uint32_t index = point->second;
  // The step returns the label of the item that holds the point. That need not be the requested
  // `c.label`, since the point may already be on the bench under another one, so the reply uses
  // the returned label.
  auto done = edited<std::string>(app, recon, [&] { return app.put_point_on_bench(recon, index, c.label); });
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  with_item(reply, done->second);
  // An unmoved version means the point was on the bench before. `insert` then replaces the report
  // that `edited` wrote: for point 12 held by an item "a", the new sentence names both and says
  // that "a" is now focused.
  if (!reply.as_object()["changed"].as_bool())
    insert(reply, "report",
           Json(fmt::format("Put point {} on the bench: no effect, it is on the bench already as {}, now the focused "
                            "item",
                            index, done->second)));
  return reply;
}

// The item has to be named, with no fallback to the focused one, and no view-only check is made
// here; the same holds for discarding. Duplicate, split and commit go through `writable_item` and
// get both.
Reply rename_bench_item(state::AppState& app, const commands::RenameBenchItem& c) {
  const auto node = resolve_reconstruction(app, c.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const scene::ReconId recon{*node};
  auto done = edited<ItemDone>(app, recon, item_step([&] { return app.rename_bench_item(recon, c.item, c.label); }));
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  // The item goes by its new label once the step has succeeded, so the reply names that one.
  with_item(reply, c.label);
  return reply;
}

Reply discard_bench_item(state::AppState& app, const commands::DiscardBenchItem& c) {
  const auto node = resolve_reconstruction(app, c.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const scene::ReconId recon{*node};
  auto done = edited<ItemDone>(app, recon, item_step([&] { return app.discard_bench_item(recon, c.item); }));
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  // The label comes from the command because the item is no longer on the bench to be asked.
  with_item(reply, c.item);
  return reply;
}

Reply duplicate_bench_item(state::AppState& app, const commands::DuplicateBenchItem& c) {
  auto at = writable_item(app, c.reconstruction_label, c.item);
  if (!at) return std::unexpected(at.error());
  // These names refer into `at`, so it has to stay alive through the step and the reply.
  const auto& [recon, label] = *at;
  auto done = edited<std::string>(app, recon, [&] { return app.duplicate_bench_item(recon, label); });
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  // "item" is the new copy, ready for a follow-up call, and "copy_of" is the item it was made
  // from.
  with_item(reply, done->second);
  insert(reply, "copy_of", Json(label));
  return reply;
}

Reply split_bench_track(state::AppState& app, const commands::SplitBenchTrack& c) {
  auto at = writable_item(app, c.reconstruction_label, c.track);
  if (!at) return std::unexpected(at.error());
  const auto& [recon, label] = *at;
  auto done = edited<std::string>(app, recon, [&] { return app.split_bench_track(recon, label, c.observations); });
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  // As with a duplicate, "item" is the label the step returned and "split_from" is the track that
  // was split.
  with_item(reply, done->second);
  insert(reply, "split_from", Json(label));
  return reply;
}

Reply commit_bench_track(state::AppState& app, const commands::CommitBenchTrack& c) {
  auto at = writable_item(app, c.reconstruction_label, c.track);
  if (!at) return std::unexpected(at.error());
  const auto& [recon, label] = *at;
  auto done = edited<state::CommitOutcome>(app, recon, [&] { return app.commit_bench_track(recon, label); });
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  with_item(reply, label);
  // The node list is read after the commit, so the point is described against the nodes as they
  // are now.
  insert(reply, "point", point_written(app.nodes, recon, done->second));
  return reply;
}

}  // namespace vyo_explorer::mcp::bench
