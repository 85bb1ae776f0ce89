#pragma once

// The index files beside a reconstruction as the agent sees them: the status block other replies embed,
// and the tools that open, build and close them. Window thread only; none pushes a version.

#include "vyo_explorer/mcp/bench/frame.hpp"
#include "vyo_explorer/mcp/outcome.hpp"

namespace vyo_explorer::mcp::bench {

// {"cluster_patches": {...}, "sift_index": {...}} from the node's slots as they are now; a node that is
// not loaded has no default paths.
Json index_files(const state::AppState& app, scene::ReconId recon);

Reply open_index_files(state::AppState& app, const commands::OpenIndexFiles& c);
Reply close_index_files(state::AppState& app, const commands::CloseIndexFiles& c);
// A build left running answers later, through the pending background reply.
Outcome build_index_files(state::AppState& app, const commands::BuildIndexFiles& c);

inline Reply handle(state::AppState& app, const commands::OpenIndexFiles& c) { return open_index_files(app, c); }
inline Reply handle(state::AppState& app, const commands::CloseIndexFiles& c) { return close_index_files(app, c); }

}  // namespace vyo_explorer::mcp::bench
