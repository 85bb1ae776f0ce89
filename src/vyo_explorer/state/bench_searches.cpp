// The bench's two searches for more observations of a track: through the node's SIFT index from one
// observation's keypoints, and through the geometry of the cameras that could see the track's patch.

#include <fmt/format.h>

#include <filesystem>
#include <limits>

#include "orvane_core/bench/search.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/sift_cache.hpp"

namespace vyo_explorer::state {

namespace bg = background;
namespace cb = orvane_core::bench;

namespace {

std::string no_observation(std::string_view label, std::size_t index) {
  return fmt::format("{} has no observation {}.", label, index);
}

// Every image of the node a geometry search reads; all of them when the track has no patch to aim with.
std::vector<std::uint32_t> searched_images(const cb::EditableTrack& track, const SceneNode& n) {
  const auto* stage = track.track_stage();
  if (stage == nullptr || !stage->frame) {
    std::vector<std::uint32_t> all(n.recon().image_count());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  return bench_jobs::geometry_search_images(track, n.recon());
}

}  // namespace

std::optional<std::string> AppState::bench_search_refusal(ReconId recon, std::string_view label,
                                                          std::size_t observation) const {
  if (auto refused = bench_edit_refusal(recon)) return refused;
  const auto open = sift_indexes.find(recon);
  if (open == sift_indexes.end() || !open->second)
    return std::string(
        "No SIFT index is open. Build the index files from the Index Files row in the Scene tree, or from this menu.");
  if (open->second->stale_reason)
    return fmt::format("The SIFT index {} is out of date. {}", open->second->path.string(), *open->second->stale_reason);
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::nullopt;
  const auto track = n->history.current_version().bench->track(label);
  if (!track || observation >= track->observations.size()) return std::nullopt;
  const std::uint32_t image = track->observations[observation].image;
  const auto path = n->recon().sift_path_for_image(image);
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec))
    return fmt::format("{} has no readable .sift file, so there are no keypoints to search from.",
                       image_name(recon, image));
  return std::nullopt;
}

std::optional<std::string> AppState::start_bench_descriptor_search(ReconId recon, std::string_view label,
                                                                   std::size_t observation,
                                                                   std::optional<double> radius_px,
                                                                   std::optional<std::size_t> min_inliers) {
  if (auto refused = bench_search_refusal(recon, label, observation)) return refuse_bench(std::move(*refused));
  auto target = bench_step_target(recon, label);
  if (!target) return refuse_bench(std::move(target.error()));
  const cb::EditableTrack& track = *target->track;
  if (observation >= track.observations.size()) return refuse_bench(no_observation(label, observation));
  const std::uint32_t image = track.observations[observation].image;
  const std::string name = image_name(recon, image);
  const SceneNode* n = node(recon);
  if (n == nullptr) return refuse_bench("That reconstruction is no longer loaded.");
  const auto quiet = orvane_progress::Progress::none();
  const auto* cached =
      ensure_sift_cached(sift_cache, n->recon(), recon, image, std::numeric_limits<std::size_t>::max(), quiet);
  if (cached == nullptr) return refuse_bench(fmt::format("No .sift file could be read for {}.", name));
  auto keypoints = std::make_shared<orvane_core::features::kdforest::ImageKeypoints>();
  keypoints->positions = cached->positions_xy;
  keypoints->affine_shapes = cached->affine_shapes;

  cb::search::SearchParams params;
  params.radius_px = radius_px ? static_cast<float>(*radius_px)
                               : default_search_radius_px(nodes, recon, image, keypoints->positions.size());
  params.min_inliers = min_inliers.value_or(8);
  const auto& open = sift_indexes.find(recon)->second;
  bench_jobs::DescriptorSearch search = [keypoints, forest = open->forest, params, observation](
                                            const cb::EditableTrack& t, const orvane_progress::Progress& progress) {
    if (!forest)
      return cb::search::SearchResult(std::unexpected(cb::search::SearchError::index_refused(
          orvane_core::features::kdforest::no_sources())));
    return cb::search::search_descriptors(t, observation, *keypoints, *forest, params, progress);
  };
  if (auto refused = start_background_task(bg::operations::SEARCH_DESCRIPTORS, recon,
                                           bench_search_job(std::string(label), track, std::move(search))))
    return refuse_bench(std::move(*refused));
  return std::nullopt;
}

std::optional<std::string> AppState::bench_geometry_search_refusal(ReconId recon, std::string_view label,
                                                                   std::size_t observation) const {
  if (auto refused = bench_edit_refusal(recon)) return refused;
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::nullopt;
  const auto track = n->history.current_version().bench->track(label);
  if (!track) return std::nullopt;
  if (observation >= track->observations.size()) return no_observation(label, observation);
  const auto* stage = track->track_stage();
  if (stage == nullptr) return std::string("Geometry search is available only at the track stage.");
  if (!stage->frame) return std::string("This track has no patch yet; fit it first.");
  const auto& o = track->observations[observation];
  if (!(o.track && o.track->keypoint) && !o.cluster)
    return std::string("Nothing says where this observation sits, so it has no reference appearance.");
  return std::nullopt;
}

std::optional<std::string> AppState::start_bench_geometry_search(ReconId recon, std::string_view label,
                                                                 std::size_t observation) {
  if (auto refused = bench_geometry_search_refusal(recon, label, observation)) return refuse_bench(std::move(*refused));
  if (auto busy = busy_refusal(recon)) return refuse_bench(std::move(*busy));
  const SceneNode* n = node(recon);
  if (n == nullptr) return refuse_bench("That reconstruction is no longer loaded.");
  const auto track = n->history.current_version().bench->track(label);
  if (!track) return refuse_bench(fmt::format("Nothing on the bench is called {}.", label));
  auto sources = view_sources_for(recon, searched_images(*track, *n));
  if (!sources) return refuse_bench(std::move(sources.error()));
  bench_jobs::BenchInput job{std::string(label), *track, std::move(*sources), n->edited()};
  if (auto refused = start_background_task(bg::operations::GEOMETRY_SEARCH, recon,
                                           bench_geometry_search_job(std::move(job), observation)))
    return refuse_bench(std::move(*refused));
  return std::nullopt;
}

}  // namespace vyo_explorer::state
