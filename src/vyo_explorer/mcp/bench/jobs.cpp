/*
 * Starts the bench work that can run in the background, and seeds new clusters. The `start`
 * overloads differ only in the app call they hand to `started_job`, which checks node and item,
 * makes the call, and compares operation serials to tell a job left running from a call that
 * started none. Creating a cluster takes another path: it is a single edit step whose reply is
 * complete when the function returns.
 */
#include "vyo_explorer/mcp/bench/jobs.hpp"

#include "vyo_explorer/mcp/edit_reply.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

using StartStep = std::function<std::optional<std::string>(state::AppState&, scene::ReconId, const std::string&)>;

// Resolve the node, refuse a view-only one, find the item, start; then wait for the task it left
// running, or answer with the version unchanged when it started nothing.
Outcome started_job(state::AppState& app, const std::string& label, const std::optional<std::string>& track,
                    const StartStep& step) {
  const auto node = resolve_reconstruction(app, label);
  if (!node) return ToolResult(std::unexpected(node.error()));
  const scene::ReconId recon{*node};
  if (auto refused = view_only(app, recon)) return ToolResult(std::unexpected(*refused));
  const auto at = target(app, label, track);
  if (!at) return ToolResult(std::unexpected(at.error()));
  // Both values are read before the step, because the step may advance them and the comparison and
  // the unchanged reply need the earlier state.
  const std::uint64_t revision = app.action_log.last_revision();
  const std::uint64_t next_task = app.next_operation_serial;
  if (auto refused = step(app, at->first, at->second)) return refusal(*refused);
  // The serial separates this step's task from one that was already running. If `next_task` is 8,
  // a task with serial 7 was there before and is not waited for, while 8 or higher was started by
  // this step.
  if (app.background_task && app.background_task->serial >= next_task)
    return edit::started_background(app, std::nullopt, recon.value);
  return edit::answer(edit::unchanged_reply(app, recon.value, revision));
}

// Converts the command's seed to the state's own variant. The last branch takes whatever is
// neither Pixel nor Affine, so a new alternative lands there and needs a branch of its own unless
// it carries a `feature`.
state::Seed seed_of(const mcp::Seed& seed) {
  return std::visit(
      [](const auto& s) -> state::Seed {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, mcp::seed::Pixel>) {
          return state::seed::Pixel{s.pixel, s.radius_px};
        } else if constexpr (std::is_same_v<T, mcp::seed::Affine>) {
          return state::seed::Affine{s.pixel, s.shape};
        } else {
          return state::seed::Feature{s.feature};
        }
      },
      seed);
}

}  // namespace

// The lambda works on the node and track that `started_job` passes in, not on `c.track`, which may
// be empty when the focused item is meant. The other overloads follow the same pattern.
Outcome start(state::AppState& app, const commands::FitBenchTrack& c) {
  return started_job(app, c.reconstruction_label, c.track, [&](state::AppState& a, scene::ReconId r, const std::string& t) {
    return a.start_bench_fit_at(r, t, c.sigma_px);
  });
}

Outcome start(state::AppState& app, const commands::FitBenchTrackNormal& c) {
  return started_job(app, c.reconstruction_label, c.track, [&](state::AppState& a, scene::ReconId r, const std::string& t) {
    return a.start_bench_normal(r, t, c.step);
  });
}

Outcome start(state::AppState& app, const commands::SetBenchTrackStage& c) {
  return started_job(app, c.reconstruction_label, c.track, [&](state::AppState& a, scene::ReconId r, const std::string& t) {
    return a.start_bench_stage_at(r, t, c.stage, c.sigma_px);
  });
}

// The search limits go to the app as given; if it refuses them, its sentence becomes the reply and
// no task is awaited.
Outcome start(state::AppState& app, const commands::SearchBenchTrackDescriptors& c) {
  return started_job(app, c.reconstruction_label, c.track, [&](state::AppState& a, scene::ReconId r, const std::string& t) {
    return a.start_bench_descriptor_search(r, t, c.observation, c.radius_px, c.min_inliers);
  });
}

Outcome start(state::AppState& app, const commands::SearchBenchTrackGeometry& c) {
  return started_job(app, c.reconstruction_label, c.track, [&](state::AppState& a, scene::ReconId r, const std::string& t) {
    return a.start_bench_geometry_search(r, t, c.observation);
  });
}

// No existing item is looked up, since the step makes one; only the node and an image within it
// have to resolve.
Reply create_bench_cluster(state::AppState& app, const commands::CreateBenchCluster& c) {
  const auto node = resolve_reconstruction(app, c.reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const scene::ReconId recon{*node};
  if (auto refused = view_only(app, recon)) return std::unexpected(*refused);
  const auto image = resolve_camera_image(app, *node, c.camera_image);
  if (!image) return std::unexpected(image.error());
  // The step produces a label and a seeded result, but `edited` carries one value, so the label
  // leaves through this variable. It is set only on success and read only after `done` has been
  // checked.
  std::string label;
  auto done = edited<state::Seeded>(app, recon, [&]() -> std::expected<state::Seeded, std::string> {
    auto started = app.start_bench_cluster(recon, image->second, seed_of(c.seed), c.label);
    if (!started) return std::unexpected(std::move(started.error()));
    label = started->label;
    return std::move(started->seeded);
  });
  if (!done) return std::unexpected(done.error());
  Json reply = std::move(done->first);
  with_item(reply, label);
  insert_clamp(reply, done->second.pixel, done->second.clamped_from);
  return reply;
}

}  // namespace vyo_explorer::mcp::bench
