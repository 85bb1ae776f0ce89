#pragma once

// The track bench's slow operations and the index-file build as background jobs: what their start
// operations capture, the fixed options and sentences of the jobs, and the small collecting helpers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/bench/geometry_search.hpp"
#include "orvane_core/bench/normal.hpp"
#include "orvane_core/bench/options.hpp"
#include "orvane_core/bench/search.hpp"
#include "orvane_core/bench/nearby/records.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/bench/track_at_pixel/report.hpp"
#include "orvane_core/patch/view_selection/params.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "vyo_explorer/background/finished.hpp"
#include "vyo_explorer/state/bench_services.hpp"
#include "vyo_explorer/state/view_sources.hpp"

namespace vyo_explorer::sift_index {
struct BuildPlan;
}
namespace vyo_explorer::cluster_patches {
struct ClusterPlan;
}

namespace vyo_explorer::state::bench_jobs {

// What every photograph-reading bench job owns.
struct BenchInput {
  std::string label;  // the bench item's
  orvane_core::bench::EditableTrack track;
  edits::ViewSources sources;
  orvane_core::reconstruction::EditedReconstruction edited;
};

// What a track's photometric work reads: the node's current reconstruction and the photographs of the
// images the track observes, ascending and without repeats.
struct PhotometricInputs {
  orvane_core::reconstruction::EditedReconstruction edited;
  edits::ViewSources sources;
};

// A cluster started on the bench: the resolved seed, the label the item took and its identity.
struct StartedCluster {
  Seeded seeded;
  std::string label;
  orvane_core::bench::ItemId item = 0;
};

// An image name's file stem: its last path component (split at '/' and '\') up to its last '.'.
std::string image_stem(std::string_view name);

// 0: photometric fit; 1: finite differences over independent pieces; 2: finite differences over a grid plane.
struct NormalRequest {
  std::uint8_t mode = 0;
  std::uint32_t pieces = 3;
  double overlap_percent = 0.0;
};
// "fit the normal of", "take the finite-difference normal of" or "take the grid-plane normal of".
std::string_view normal_verb(std::uint8_t mode);
std::string normal_version_label(const NormalRequest& request, std::string_view label);

// The bench's fixed evaluation: seeds at most 64 patch-grid pixels off, at most 256 MiB of tiles.
orvane_core::bench::EvaluateOptions bench_evaluation_options();
orvane_core::patch::normal_refine::NormalRefineParams normal_refine_defaults();
orvane_core::patch::view_selection::ViewSelectionParams geometry_search_options();

// The descriptor search over the SIFT index and keypoints its start operation captured.
using DescriptorSearch = std::move_only_function<orvane_core::bench::search::SearchResult(
    const orvane_core::bench::EditableTrack&, const orvane_progress::Progress&)>;

// A track-at-pixel or nearby-tracks request: what the bench tools' runner reads; the label is the
// reconstruction's.
struct PixelRequest {
  std::string recon_label;
  std::uint32_t image = 0;
  std::array<double, 2> pixel{0.0, 0.0};
};
struct PixelInput {
  edits::ViewSources sources;
  orvane_core::reconstruction::EditedReconstruction edited;
};
using Runner = std::function<background::Finished(const PixelRequest&, const orvane_core::reconstruction::EditedReconstruction&,
                                                  const edits::DecodedViews&, const orvane_progress::Progress&)>;
// The cascade at one pixel, and the nearby-track search, over what their starts captured.
Runner track_at_pixel_runner(bench::track_at_pixel::Input input);
Runner nearby_tracks_runner(bench::nearby_tracks::Plan plan);

// The index-file build.
struct IndexPlan {
  bool new_sift_index = true;
  std::filesystem::path sift_path;  // the index to write, or the current one
  std::filesystem::path cluster_path;
  // What the SIFT index is built from, taken on the window thread.
  std::shared_ptr<const sift_index::BuildPlan> sift_plan{};
  // What the cluster-patch file is built from.
  std::shared_ptr<const cluster_patches::ClusterPlan> cluster_plan{};
};
struct BuildStopped {
  bool cancelled = false;
  std::string sentence;  // when not cancelled
};
struct SiftIndexBuilt {
  std::filesystem::path path;
  std::size_t descriptors = 0;
  std::size_t images = 0;
  std::shared_ptr<const SiftIndex> index;
};
struct ClusterPatchesBuilt {
  std::filesystem::path path;
  std::size_t clusters = 0;
  std::size_t members = 0;
};
struct IndexBuilders {
  std::function<std::expected<SiftIndexBuilt, BuildStopped>(const IndexPlan&, const orvane_progress::Progress&)> sift;
  std::function<std::expected<ClusterPatchesBuilt, BuildStopped>(const IndexPlan&, const std::shared_ptr<const SiftIndex>&,
                                                                 const orvane_progress::Progress&)>
      cluster_patches;
};
// The SIFT index from the plan's sources, the cluster-patch file over the index the job hands it.
IndexBuilders index_builders();

// Collecting helpers of the start operations and landings.
std::vector<std::string> image_names(const orvane_core::reconstruction::ZuvoReconstruction& r);
// The .sift path of every image index in [first, last), as far as the reconstruction has images.
std::vector<std::filesystem::path> feature_paths(const orvane_core::reconstruction::ZuvoReconstruction& r,
                                                 std::uint32_t first, std::uint32_t last);
std::vector<std::string> refused_members(std::span<const orvane_core::bench::track_at_pixel::MemberRefusal> refusals);
std::vector<std::string> missing_sources(std::span<const orvane_core::bench::nearby::SourceReport> sources);
std::vector<std::uint32_t> observation_images(const orvane_core::bench::EditableTrack& track);
// The images a geometry search reads: the track's own, and every other that could see its patch.
std::vector<std::uint32_t> geometry_search_images(const orvane_core::bench::EditableTrack& track,
                                                  const orvane_core::reconstruction::ZuvoReconstruction& r);

}  // namespace vyo_explorer::state::bench_jobs
