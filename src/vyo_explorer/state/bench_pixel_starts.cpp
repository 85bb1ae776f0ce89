// Starting the two pixel jobs on the window thread: every refusal is decided here, then the job takes
// owned copies of what it reads.

#include <fmt/format.h>

#include <cmath>
#include <numeric>

#include "orvane_core/bench/placement.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "vyo_explorer/bench/pixel_jobs.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/bench_sentences.hpp"

namespace vyo_explorer::state {

namespace bg = background;
namespace cb = orvane_core::bench;

namespace {


// What the start of either job gathers once its refusals are past.
struct PixelStart {
  std::string name;
  std::string stem;
  std::optional<bench_jobs::PixelInput> input;
  std::vector<std::filesystem::path> sift_paths;
  std::vector<std::string> names;
  std::optional<std::filesystem::path> cluster_path;
  std::shared_ptr<const orvane_core::features::kdforest::LazyKdForest> index;
  bench::track_at_pixel::IndexState sift_state;
  bench::track_at_pixel::IndexState cluster_state;
};

}  // namespace

std::optional<std::string> AppState::posed_image_refusal(ReconId recon, std::uint32_t image) const {
  if (auto busy = busy_refusal(recon)) return busy;
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::string(state::bench_sentences::NOT_LOADED);
  const auto& images = n->recon().image_table.images;
  if (image >= images.size())
    return fmt::format("{} has {} images; there is no image {}.", n->label, images.size(), image);
  const auto& im = images[image];
  const bool finite = std::all_of(im.quaternion_wxyz.begin(), im.quaternion_wxyz.end(), [](double v) { return std::isfinite(v); }) &&
                      std::all_of(im.translation_xyz.begin(), im.translation_xyz.end(), [](double v) { return std::isfinite(v); });
  if (!finite) return std::string("This image is not posed, so there is no ray through the pixel to build a track along.");
  return std::nullopt;
}

std::optional<std::string> AppState::create_track_here_refusal(ReconId recon, std::uint32_t image) const {
  if (auto refused = posed_image_refusal(recon, image)) return refused;
  const SceneNode* n = node(recon);
  if (n != nullptr &&
      std::holds_alternative<orvane_core::reconstruction::SiftFiles>(n->recon().point_set.observation_source))
    return std::string(
        "Creating a track commits it, and committing needs an embedded_patches reconstruction; this one's "
        "observations are .sift features. Convert it to embedded patches first.");
  return std::nullopt;
}

void AppState::create_track_here(ReconId recon, std::uint32_t image, std::array<float, 2> pixel) {
  (void)start_create_track_at_pixel(recon, image, {double(pixel[0]), double(pixel[1])}, std::nullopt);
}

// The image's name, camera check, pixel check, index files and photographs; the verb names the job in
// the off-photograph sentence.
static std::expected<PixelStart, std::string> gather_pixel_start(AppState& app, ReconId recon, std::uint32_t image,
                                                                std::array<double, 2> pixel, std::string_view verb) {
  PixelStart out;
  out.name = app.image_name(recon, image);
  const SceneNode* n = app.node(recon);
  if (n == nullptr) return std::unexpected(out.name + " has no camera.");
  const auto& table = n->recon().image_table;
  if (image >= table.images.size() || table.images[image].camera_index >= table.cameras.size())
    return std::unexpected(out.name + " has no camera.");
  const auto& camera = table.cameras[table.images[image].camera_index];
  if (cb::clamp_to_photograph(camera, {pixel[0], pixel[1]}).clamped)
    return std::unexpected(fmt::format("Cannot {} at ({:.1f}, {:.1f}): that is not on the {}x{} photograph {}.", verb,
                                       pixel[0], pixel[1], camera.width, camera.height, out.name));
  app.refresh_index_files(recon);
  n = app.node(recon);
  if (n == nullptr) return std::unexpected(std::string(state::bench_sentences::NOT_LOADED));
  if (const auto at = app.sift_indexes.find(recon); at != app.sift_indexes.end() && at->second) {
    out.sift_state = {true, at->second->stale_reason.has_value()};
    if (!at->second->stale_reason) out.index = at->second->forest;
  }
  if (const auto at = app.cluster_patch_files.find(recon); at != app.cluster_patch_files.end() && at->second) {
    out.cluster_state = {true, at->second->stale_reason.has_value()};
    if (!at->second->stale_reason) out.cluster_path = at->second->path;
  }
  const auto& r = n->recon();
  out.stem = bench_jobs::image_stem(r.image_table.images[image].name);
  if (out.stem.empty()) out.stem = r.image_table.images[image].name;
  out.names = bench_jobs::image_names(r);
  for (std::uint32_t i = 0; i < r.image_count(); ++i) {
    auto path = r.sift_path_for_image(i);
    out.sift_paths.push_back(path ? std::move(*path) : std::filesystem::path{});
  }
  std::vector<std::uint32_t> all(r.image_count());
  std::iota(all.begin(), all.end(), 0u);
  auto sources = app.view_sources_for(recon, all);
  if (!sources) return std::unexpected(std::move(sources.error()));
  out.input.emplace(bench_jobs::PixelInput{std::move(*sources), n->edited()});
  return out;
}

std::optional<std::string> AppState::start_create_track_at_pixel(ReconId recon, std::uint32_t image,
                                                                 std::array<double, 2> pixel,
                                                                 std::optional<std::string> label) {
  if (auto refused = create_track_here_refusal(recon, image)) return refuse_bench(std::move(*refused));
  auto start = gather_pixel_start(*this, recon, image, pixel, "create a track");
  if (!start) return refuse_bench(std::move(start.error()));
  const SceneNode* n = node(recon);
  bench::track_at_pixel::Input input;
  input.image_name = start->name;
  input.stem = start->stem;
  if (start->index) input.sift_paths = std::move(start->sift_paths);
  input.image_names = std::move(start->names);
  input.label = std::move(label);
  input.index_note = bench::track_at_pixel::index_note(start->sift_state, start->cluster_state, n->path.has_value(), n->label);
  input.cluster_patches = start->cluster_path;
  input.pixel = pixel;
  input.image = image;
  input.index = start->index;
  bench_jobs::PixelRequest request{n->label, image, pixel};
  if (auto refused = start_background_task(bg::operations::CREATE_TRACK_AT_PIXEL, recon,
                                           create_track_at_pixel_job(std::move(*start->input), std::move(request),
                                                                     bench_jobs::track_at_pixel_runner(std::move(input)))))
    return refuse_bench(std::move(*refused));
  return std::nullopt;
}

std::optional<std::string> AppState::start_find_nearby_tracks(ReconId recon, std::uint32_t image,
                                                              std::array<double, 2> pixel, bool commit,
                                                              std::optional<std::string> label) {
  auto refused = commit ? create_track_here_refusal(recon, image) : posed_image_refusal(recon, image);
  if (refused) return refuse_bench(std::move(*refused));
  auto start = gather_pixel_start(*this, recon, image, pixel, "find nearby tracks");
  if (!start) return refuse_bench(std::move(start.error()));
  const SceneNode* n = node(recon);
  bench::nearby_tracks::Plan plan;
  plan.label = start->name;
  plan.options.label = std::move(label);
  plan.sift_paths = std::move(start->sift_paths);
  plan.image_names = std::move(start->names);
  plan.cluster_patches = start->cluster_path;
  plan.pixel = pixel;
  plan.index = start->index;
  plan.image = image;
  plan.commit = commit;
  bench_jobs::PixelRequest request{n->label, image, pixel};
  if (auto busy = start_background_task(bg::operations::FIND_NEARBY_TRACKS, recon,
                                        find_nearby_tracks_job(std::move(*start->input), std::move(request),
                                                               bench_jobs::nearby_tracks_runner(std::move(plan)))))
    return refuse_bench(std::move(*busy));
  return std::nullopt;
}

}  // namespace vyo_explorer::state

namespace vyo_explorer::state::bench_jobs {

namespace bg = background;

Runner track_at_pixel_runner(bench::track_at_pixel::Input input) {
  auto shared = std::make_shared<const bench::track_at_pixel::Input>(std::move(input));
  return [shared](const PixelRequest&, const orvane_core::reconstruction::EditedReconstruction& edited,
                  const edits::DecodedViews& views, const orvane_progress::Progress& progress) -> bg::Finished {
    const auto projected = views.projected();
    auto done = bench::track_at_pixel::run(projected, edited, *shared, progress);
    if (auto* end = std::get_if<bench::track_at_pixel::RunEnd>(&done)) {
      if (end->cancelled) return bg::Cancelled{};
      return bg::Failed{end->failure};
    }
    return bg::TrackAtPixel{
        std::make_unique<bench::track_at_pixel::TrackAtPixelRun>(std::get<bench::track_at_pixel::TrackAtPixelRun>(std::move(done)))};
  };
}

Runner nearby_tracks_runner(bench::nearby_tracks::Plan plan) {
  auto shared = std::make_shared<const bench::nearby_tracks::Plan>(std::move(plan));
  return [shared](const PixelRequest&, const orvane_core::reconstruction::EditedReconstruction& edited,
                  const edits::DecodedViews& views, const orvane_progress::Progress& progress) -> bg::Finished {
    const auto projected = views.projected();
    auto done = bench::nearby_tracks::run(*shared, edited, projected, progress);
    if (auto* end = std::get_if<bench::track_at_pixel::RunEnd>(&done)) {
      if (end->cancelled) return bg::Cancelled{};
      return bg::Failed{end->failure};
    }
    return bg::NearbyTracks{
        std::make_unique<bench::nearby_tracks::NearbyTracksRun>(std::get<bench::nearby_tracks::NearbyTracksRun>(std::move(done)))};
  };
}

}  // namespace vyo_explorer::state::bench_jobs
