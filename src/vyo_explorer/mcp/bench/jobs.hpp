#pragma once

// The bench tools whose work runs as the viewer's background operation (fit, normal, stage and the two
// searches): each starts it and answers through the pending background reply, or at once when it
// started nothing. And create_bench_cluster, one bench step answered at once.

#include "vyo_explorer/mcp/bench/frame.hpp"
#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/mcp/outcome.hpp"

namespace vyo_explorer::mcp::bench {

Outcome start(state::AppState& app, const commands::FitBenchTrack& c);
Outcome start(state::AppState& app, const commands::FitBenchTrackNormal& c);
Outcome start(state::AppState& app, const commands::SetBenchTrackStage& c);
Outcome start(state::AppState& app, const commands::SearchBenchTrackDescriptors& c);
Outcome start(state::AppState& app, const commands::SearchBenchTrackGeometry& c);

Reply create_bench_cluster(state::AppState& app, const commands::CreateBenchCluster& c);
inline Reply handle(state::AppState& app, const commands::CreateBenchCluster& c) { return create_bench_cluster(app, c); }

}  // namespace vyo_explorer::mcp::bench

namespace vyo_explorer::background {
struct FinishedTask;
}

namespace vyo_explorer::mcp::bench {

// The two pixel jobs (pixel_jobs.cpp): refused at once, or answered once the landing is in.
Outcome start(state::AppState& app, const commands::CreateTrackAtPixel& c);
Outcome start(state::AppState& app, const commands::FindNearbyTracks& c);
// The late replies of the two, from the finished task of their own operation.
Reply created_track_reply(const state::AppState& app, std::uint32_t node, const background::FinishedTask& finished);
Reply found_nearby_reply(const state::AppState& app, std::uint32_t node, const background::FinishedTask& finished);

}  // namespace vyo_explorer::mcp::bench
