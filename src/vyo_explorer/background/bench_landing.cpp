#include "vyo_explorer/background/bench_landing.hpp"

namespace vyo_explorer::background {

BenchLanded land_track_at_pixel(state::AppState&, std::size_t, const bench::track_at_pixel::TrackAtPixelRun&) {
  BenchLanded out;
  out.outcome = {false, "Cannot create a track at that pixel: no member was asked"};
  out.created = bench::track_at_pixel::CreatedTrack{};
  return out;
}

BenchLanded land_nearby_tracks(state::AppState&, std::size_t, const bench::nearby_tracks::NearbyTracksRun&) {
  BenchLanded out;
  out.outcome = {true, "Found no nearby tracks"};
  out.nearby = bench::nearby_tracks::NearbyLanding{};
  return out;
}

void attach_index_files(state::AppState& app, std::size_t node_index, const IndexFiles& files) {
  const state::ReconId id = app.nodes[node_index].id;
  if (files.sift_index) app.sift_indexes[id] = state::SiftIndex{};
  if (files.cluster_patches) app.cluster_patches[id] = state::ClusterPatches{};
}

}  // namespace vyo_explorer::background
