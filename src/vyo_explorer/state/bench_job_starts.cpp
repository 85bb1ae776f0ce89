// The bench's photometric jobs as the window thread starts them (fit, normal, stage), the synchronous
// cluster start, and the helpers they share: the photometric inputs and the default search radius.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/bench/fit_geometry.hpp"
#include "orvane_core/bench/normal.hpp"
#include "orvane_core/bench/stage.hpp"
#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/bench/step.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/camera_edits.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/bench_sentences.hpp"

namespace vyo_explorer::state {

namespace bg = background;
namespace cb = orvane_core::bench;

namespace {


// Shared by the fit and the stage change, so both evaluate with the bench's common options. An
// empty sigma is passed on as empty, not replaced here.
cb::FitOptions bench_fit_options(std::optional<double> sigma_px) {
  cb::FitOptions o;
  o.sigma_px = sigma_px;
  o.evaluation = bench_jobs::bench_evaluation_options();
  return o;
}

// Gives an index and not a pointer because the bench step is pushed by the node's position in the
// list.
std::optional<std::size_t> node_index_of(const std::vector<SceneNode>& nodes, ReconId id) {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].id == id) return i;
  return std::nullopt;
}

}  // namespace

// The last path part without its final extension, used to name clusters. Both kinds of slash count
// as separators on every platform: "shots/day1\cam_b.jpg" gives "cam_b", and "x.tar.gz" gives
// "x.tar".
std::string bench_jobs::image_stem(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // Searched in the last part only, so the dot in "dir.d/file" is not taken for an extension.
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return resect::basename(last);
  return std::string(last.substr(0, dot));
}

// Logs the sentence as a failed row and hands it back, so a start function can refuse with a
// single return and the caller sees the same words as the log.
std::optional<std::string> AppState::refuse_bench(std::string sentence) {
  action_log.fail(action_log::Kind::Bench, sentence);
  return sentence;
}

// Collects what a photometric job reads: the edited reconstruction and sources for the images the
// observations use. Nothing is logged here; a refusal goes back as the error, and the start
// functions write the row.
std::expected<bench_jobs::PhotometricInputs, std::string> AppState::track_photometric_inputs(
    ReconId recon, std::span<const cb::Observation> observations) const {
  if (auto busy = busy_refusal(recon)) return std::unexpected(std::move(*busy));
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::unexpected(std::string(state::bench_sentences::NOT_LOADED));
  std::vector<std::uint32_t> images;
  images.reserve(observations.size());
  for (const auto& o : observations) images.push_back(o.image);
  // Sorting comes first because unique drops only neighbouring duplicates. Observations in images
  // 2, 0 and 2 become 0 and 2, so image 2 is asked for once.
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  auto sources = view_sources_for(recon, images);
  if (!sources) return std::unexpected(std::move(sources.error()));
  return bench_jobs::PhotometricInputs{n->edited(), std::move(*sources)};
}

// The same inputs for an item found by label, together with its track. Busy is tested before the
// label, so a busy node answers with the busy sentence even for an unknown name. View-only nodes
// are not turned away here; the start functions do that.
std::expected<std::pair<cb::EditableTrack, bench_jobs::PhotometricInputs>, std::string>
AppState::bench_photometric_inputs(ReconId recon, std::string_view label) const {
  if (auto busy = busy_refusal(recon)) return std::unexpected(std::move(*busy));
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::unexpected(std::string(state::bench_sentences::NOT_LOADED));
  const auto track = n->history.current_version().bench->track(label);
  if (!track) return std::unexpected(state::bench_sentences::nothing_called(label));
  auto inputs = track_photometric_inputs(recon, track->observations);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // The track is copied out, so the job works on a value of its own while the bench may move on to
  // other versions.
  return std::pair{*track, std::move(*inputs)};
}

// The radius of a circle that holds 50 keypoints on average if they are spread evenly over the
// image: pi * r^2 * keypoints / area = 50, solved for r. A 640 x 480 image with 1000 keypoints
// gives sqrt(307200 * 50 / (1000 * pi)), about 69.9 px.
float AppState::default_search_radius_px(std::span<const SceneNode> nodes, ReconId recon, std::uint32_t image,
                                         std::size_t keypoints) {
  constexpr float fallback = 128.0f;
  const auto at = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == recon; });
  if (at == nodes.end()) return fallback;
  const auto& table = at->recon().image_table;
  // Both indices are tested before use, the image first because its entry supplies the camera
  // index.
  if (image >= table.images.size() || table.images[image].camera_index >= table.cameras.size()) return fallback;
  // Guards the division below. It comes after the lookups, so an unknown image with no keypoints
  // still gets the fallback and not 0.
  if (keypoints == 0) return 0.0f;
  const auto& camera = table.cameras[table.images[image].camera_index];
  // Widened before multiplying, so the product is not formed in the integer type of the sizes.
  const double area = double(camera.width) * double(camera.height);
  return static_cast<float>(std::sqrt(area * 50.0 / (double(keypoints) * std::numbers::pi)));
}

// Returns nothing once the job has started, else the sentence already logged. The track is checked
// before any inputs are gathered, so one that cannot be fitted is refused without looking up image
// sources.
std::optional<std::string> AppState::start_bench_fit_at(ReconId recon, std::string_view label,
                                                        std::optional<double> sigma_px) {
  auto target = bench_step_target(recon, label);
  if (!target) return refuse_bench(std::move(target.error()));
  if (auto bad = cb::fit_preconditions(*target->track))
    return refuse_bench(fmt::format("Cannot fit {}: {}", label, bad->message()));
  auto inputs = bench_photometric_inputs(recon, label);
  if (!inputs) return refuse_bench(std::move(inputs.error()));
  auto& [track, in] = *inputs;
  // The parts are moved out of the inputs into the job, which then owns all it reads; the inputs
  // are not used after this.
  bench_jobs::BenchInput job{std::string(label), std::move(track), std::move(in.sources), std::move(in.edited)};
  if (auto refused =
          start_background_task(bg::operations::FIT_TRACK, recon, bench_fit_job(std::move(job), bench_fit_options(sigma_px))))
    return refuse_bench(std::move(*refused));
  return std::nullopt;
}

// Follows the same path as the fit, but the step supplies the wording, the operation and the
// request, so one function serves all the normal methods.
std::optional<std::string> AppState::start_bench_normal(ReconId recon, std::string_view label,
                                                        const ::vyo_explorer::bench::NormalStep& step) {
  auto target = bench_step_target(recon, label);
  if (!target) return refuse_bench(std::move(target.error()));
  auto bad = cb::normal::normal_preconditions(*target->track);
  // The step's own settings are looked at only if the track passes, so a track problem is the one
  // reported when both fail.
  if (!bad) bad = step.check();
  if (bad) return refuse_bench(fmt::format("Cannot {} {}: {}", step.verb_phrase(), label, bad->message()));
  auto inputs = bench_photometric_inputs(recon, label);
  if (!inputs) return refuse_bench(std::move(inputs.error()));
  auto& [track, in] = *inputs;
  bench_jobs::BenchInput job{std::string(label), std::move(track), std::move(in.sources), std::move(in.edited)};
  if (auto refused = start_background_task(step.operation(), recon,
                                           bench_normal_job(std::move(job), ::vyo_explorer::bench::normal_request(step))))
    return refuse_bench(std::move(*refused));
  return std::nullopt;
}

std::optional<std::string> AppState::start_bench_stage_at(ReconId recon, std::string_view label, cb::StageKind stage,
                                                          std::optional<double> sigma_px) {
  // An unknown node falls through to the target lookup below, which words that refusal.
  if (const SceneNode* n = node(recon)) {
    // Tested before the no-effect answer, so a view-only node refuses even a request for the stage
    // a track already has.
    if (auto view_only = view_only_sentence(*n)) return refuse_bench(std::move(*view_only));
    // Answered before the busy check: asking for the stage a track has changes nothing, busy or not.
    const auto track = n->history.current_version().bench->track(label);
    if (track && track->stage_kind() == stage) {
      // A plain row, not a failed one, and the same empty result as a started job: a caller cannot
      // tell from the result alone that nothing is running.
      action_log.record(action_log::Kind::Bench, fmt::format("Set {} to the {} stage: no effect, it is at that stage already",
                                                             label, cb::stage_word(stage)));
      return std::nullopt;
    }
  }
  auto target = bench_step_target(recon, label);
  if (!target) return refuse_bench(std::move(target.error()));
  if (auto bad = cb::set_stage_preconditions(*target->track, stage))
    return refuse_bench(fmt::format("Cannot set the stage of {}: {}", label, bad->message()));
  auto inputs = bench_photometric_inputs(recon, label);
  if (!inputs) return refuse_bench(std::move(inputs.error()));
  auto& [track, in] = *inputs;
  bench_jobs::BenchInput job{std::string(label), std::move(track), std::move(in.sources), std::move(in.edited)};
  if (auto refused = start_background_task(bg::operations::SET_TRACK_STAGE, recon,
                                           bench_stage_job(std::move(job), stage, bench_fit_options(sigma_px))))
    return refuse_bench(std::move(*refused));
  return std::nullopt;
}

namespace {

// The median projected radius of the node's patches in that image, else in all images, else 8 px.
double cluster_radius_px(const SceneNode& n, std::uint32_t image) {
  if (auto r = edits::median_projected_radius(n.edited(), image)) return *r;
  if (auto r = edits::median_projected_radius(n.edited(), std::nullopt)) return *r;
  return 8.0;
}

}  // namespace

// Runs at once on the calling thread, with no job. Every check that can refuse comes before the
// version is pushed, so a refusal leaves the history as it was.
std::expected<bench_jobs::StartedCluster, std::string> AppState::start_bench_cluster(ReconId recon, std::uint32_t image,
                                                                                     const Seed& seed,
                                                                                     std::optional<std::string> label) {
  // The counterpart of refuse_bench for a function that returns a value: it logs the sentence and
  // wraps it as the error.
  const auto refuse = [&](std::string sentence) -> std::unexpected<std::string> {
    action_log.fail(action_log::Kind::Bench, sentence);
    return std::unexpected(std::move(sentence));
  };
  if (auto refused = bench_edit_refusal(recon)) return refuse(std::move(*refused));
  auto seeded = seeded_at(recon, image, seed);
  if (!seeded) return refuse(std::move(seeded.error()));
  const auto at = node_index_of(nodes, recon);
  if (!at) return refuse(std::string(state::bench_sentences::NOT_LOADED));
  const SceneNode& n = nodes[*at];
  // A shape that came with the seed wins; the node's median radius only fills the gap.
  if (!seeded->shape) seeded->shape = cb::ClusterSeed::shape_from_radius_px(cluster_radius_px(n, image));
  const auto& images = n.recon().image_table.images;
  // Has to precede the name lookup below, which indexes the same list.
  if (image >= images.size()) return refuse("That image is no longer in the reconstruction.");

  cb::ClusterSeed cluster;
  cluster.image = image;
  cluster.stem = bench_jobs::image_stem(images[image].name);
  cluster.pixel = seeded->pixel;
  cluster.shape = *seeded->shape;
  cluster.feature = seeded->feature;
  // Without a label, the name is made from the stem and the pixel, as in "cam_c@100,50". A label
  // already in use is made unique, so "mine" may become "mine (2)"; the code below therefore reads
  // the label from the report.
  cluster.label = std::move(label);
  auto created = cb::create_cluster(*n.history.current_version().bench, cluster);
  if (!created) return refuse("Cannot start a track there: " + created.error().message());
  auto& [bench, report] = *created;
  // Read before the bench is moved into the new version on the next line.
  const auto item = bench.id(report.label);
  push_bench_step(*at, std::move(bench),
                  "Started " + report.label + " on the bench" +
                      ::vyo_explorer::bench::clamp_note(seeded->clamped_from, seeded->pixel));
  // Follows the push, because only then does the node's current bench contain the item.
  focus_put_item(recon, report.label);
  refresh_index_files(recon);
  return bench_jobs::StartedCluster{std::move(*seeded), report.label, item.value_or(0)};
}

void AppState::start_cluster_here(ReconId recon, std::uint32_t image, std::array<float, 2> pixel) {
  std::optional<double> radius;
  // The radius is worked out here and sent with the pixel. For an unknown node it stays empty and
  // the start below gives the refusal.
  if (const SceneNode* n = node(recon)) radius = cluster_radius_px(*n, image);
  // A refusal is already written as a failed row.
  if (start_bench_cluster(recon, image, seed::Pixel{{double(pixel[0]), double(pixel[1])}, radius}, std::nullopt))
    show_panel_beside(dock::Tab::ImageDetail);
}

}  // namespace vyo_explorer::state
