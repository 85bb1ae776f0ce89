#pragma once

// What every bench tool shares: finding its reconstruction and item, the refusals several of them
// give, the pieces replies are built from, the version-reply frame of a bench step, and the two focus
// tools. Window thread only.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::mcp::bench {

using Reply = std::expected<Json, ToolError>;
using ::vyo_explorer::bench::Pixel;

// The node and item label a track-level call acts on: the named item, else the focused one there.
std::expected<std::pair<scene::ReconId, std::string>, ToolError> target(const state::AppState& app,
                                                                        const std::optional<std::string>& label,
                                                                        const std::optional<std::string>& track);

std::string no_focused_item(std::span<const scene::SceneNode> nodes, scene::ReconId recon);
std::string no_such_item(std::span<const orvane_core::bench::BenchEntry> entries, std::string_view label);
std::optional<std::string> stage_must_be(std::span<const scene::SceneNode> nodes, scene::ReconId recon,
                                         std::string_view label, orvane_core::bench::StageKind stage,
                                         std::string_view instead);
// The view-only sentence when the node keeps its patches in .sift files.
std::optional<ToolError> view_only(const state::AppState& app, scene::ReconId recon);

// A number when finite, else null.
Json number(std::optional<double> value);
Json pixel(const Pixel& p);
Json shape(const orvane_core::bench::Shape2& s);

// Reply objects keep their keys sorted; `insert` replaces a key already there.
void insert(Json& reply, std::string_view key, Json value);
void with_item(Json& reply, std::string_view label);
void insert_clamp(Json& reply, const std::optional<Pixel>& used, const std::optional<Pixel>& clamped_from);
void insert_viewpoint(Json& reply, const orvane_core::bench::Viewpoint& viewpoint);
Json origin(const std::optional<orvane_core::bench::TrackOrigin>& origin);
// The point a commit wrote: "id" (null once the node is gone), "index" and "replaced".
Json point_written(std::span<const scene::SceneNode> nodes, scene::ReconId recon, const state::CommitOutcome& written);
// The six bars by name.
Json thresholds(const orvane_core::bench::Thresholds& bars);

// Runs one bench step and answers with the edit tools' version reply (its report what the step recorded)
// and `changed` whether the node's current version moved; the step's refusal is the tool's.
template <class T>
std::expected<std::pair<Json, T>, ToolError> edited(state::AppState& app, scene::ReconId recon,
                                                    const std::function<std::expected<T, std::string>()>& step);

Reply focus_bench_item(state::AppState& app, const std::optional<std::string>& label, const std::string& item);
Reply unfocus_bench_item(state::AppState& app);

}  // namespace vyo_explorer::mcp::bench
