#pragma once

// Building the cluster-patch file of a saved reconstruction: the plan taken on the window thread, and
// the build that runs on the background worker over the SIFT index and never touches the model.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/workspace.hpp"
#include "orvane_core/camera/image.hpp"
#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_matches_format/matches_types.hpp"
#include "orvane_progress/progress.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/sift_index/build.hpp"

namespace vyo_explorer::cluster_patches {

using orvane_archive_io::DigestBytes;
using orvane_core::camera::image::ImageU8Pyramid;
using orvane_core::features::cluster_match::Clusters;
using orvane_core::features::kdforest::LazyKdForest;
using sift_index::BuildCancelled;
using sift_index::BuildStop;

struct ClusterPlan {
  std::filesystem::path output;
  std::vector<std::string> image_names;
  // Per image: its .sift file when one is there now.
  std::vector<std::optional<std::filesystem::path>> sift_paths;
  // Per image: its photograph in the workspace; none for a name that leads out of it.
  std::vector<std::optional<std::filesystem::path>> photographs;
  // Per image: its camera's width and height.
  std::vector<std::array<std::uint32_t, 2>> image_sizes;
  orvane_archive_io::WorkspaceMetadata workspace;

  // Refused with "Save <label> first: ..." for a node never saved.
  static std::expected<ClusterPlan, std::string> of(const scene::SceneNode& node);
};

// What one image's .sift file says of it; zero hashes and count, and the camera's size, without one.
struct ImageFacts {
  DigestBytes feature_tool{};
  DigestBytes content{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t feature_count = 0;
};

// The detected keypoint of every member, as the index stores it: M × 2 and M × 2 × 2.
struct Detections {
  std::vector<float> positions;
  std::vector<float> affine_shapes;
};

// The refinement of every cluster, over all C clusters and M members.
struct Refined {
  std::vector<std::uint32_t> reference_members;  // C; NO_REFERENCE for none
  std::vector<std::uint8_t> member_status;       // M, the stored codes
  std::vector<float> member_zncc;
  std::vector<float> member_shift_px;
  std::vector<float> member_consistency_residual;
  std::vector<double> member_positions;      // M × 2
  std::vector<double> member_affine_shapes;  // M × 2 × 2
};

struct BuiltClusterPatches {
  std::filesystem::path path;
  std::uint64_t clusters = 0;
  std::uint64_t members = 0;
};

// How many clusters one refinement call takes: cancellation and progress are noticed at this grain.
inline constexpr std::size_t REFINE_BATCH = 256;

std::expected<BuiltClusterPatches, BuildStop> build(ClusterPlan plan, std::shared_ptr<const LazyKdForest> index,
                                                    const std::filesystem::path& index_path,
                                                    const orvane_progress::Progress& progress);

// The steps of the build, in order.
std::expected<std::vector<ImageFacts>, BuildStop> image_facts(const ClusterPlan& plan,
                                                              const orvane_progress::Progress& progress);
// 0, c0, c0 + c1, ...; refused once the running total reaches 2^32.
std::expected<std::vector<std::uint32_t>, std::string> image_starts(std::span<const ImageFacts> facts);
std::expected<Detections, std::string> member_detections(const LazyKdForest& index,
                                                         const std::filesystem::path& index_path,
                                                         const Clusters& clusters,
                                                         std::span<const std::uint32_t> image_starts);
std::expected<std::vector<ImageU8Pyramid>, BuildStop> read_photographs(const ClusterPlan& plan,
                                                                       const orvane_progress::Progress& progress);
std::expected<Refined, BuildCancelled> refine(std::span<const ImageU8Pyramid> pyramids,
                                              std::span<const ImageFacts> facts, const Clusters& clusters,
                                              const Detections& detections, const orvane_progress::Progress& progress);
orvane_matches_format::MatchesData matches_data(const ClusterPlan& plan, const LazyKdForest& index,
                                                const std::filesystem::path& index_path,
                                                std::span<const ImageFacts> facts, const Clusters& clusters,
                                                const Detections& detections, const Refined& refined);

// The moment in the system's time zone, "%Y-%m-%dT%H:%M:%S.ffffff+hh:mm" (+00:00 when the zone is unknown).
std::string local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace vyo_explorer::cluster_patches
