/*
 * Puts the results of finished bench jobs into the application state. Index files are stored under
 * the node's reconstruction id, the SIFT index first and the cluster patches after it, and either
 * may be absent. The two pixel landings leave the state alone and return a set outcome with an
 * empty result.
 */
#include "vyo_explorer/background/bench_landing.hpp"

#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"
#include "vyo_explorer/state/app_state.hpp"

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

// `node_index` must name a present node.
void attach_index_files(state::AppState& app, std::size_t node_index, const IndexFiles& files) {
  const state::ReconId id = app.nodes[node_index].id;
  if (files.sift_index) {
    // The new index is judged now, against the version current at landing.
    state::SiftIndex index;
    index.path = files.sift_index->path;
    index.forest = files.sift_index->forest;
    const state::SceneNode& n = app.nodes[node_index];
    index.seen_fingerprint = sift_index::image_fingerprint(n.recon());
    index.seen_serial = n.history.current_version().serial.value;
    // The forest is null when the builder opened no index; the path and seen values are still
    // stored then, without a staleness reason or image count.
    if (index.forest) {
      index.stale_reason = sift_index::staleness(index.forest->file(), n.recon(), index.path);
      index.corpus_image_count = sift_index::corpus_images(index.forest->file());
    }
    // Must precede the recheck, which gets only the id and so can reach the new index only through
    // `app`.
    app.sift_indexes[id] = std::move(index);
    app.recheck_cluster_patches(id);
  }
  if (files.cluster_patches) {
    auto loaded = app.load_cluster_patches(id, files.cluster_patches->path);
    if (loaded) {
      app.cluster_patch_files[id] = std::move(*loaded);
    } else {
      // A failed load replaces an earlier entry with an empty one, so the previous file's patches
      // do not stay under this id.
      app.cluster_patch_files[id] = std::nullopt;
      app.action_log.fail(action_log::Kind::Bench, loaded.error());
    }
  }
}

}  // namespace vyo_explorer::background
