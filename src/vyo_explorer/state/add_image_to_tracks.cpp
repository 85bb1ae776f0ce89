// Adding an image to tracks: the start on the window thread, the job on the worker and its sentence.

#include "vyo_explorer/state/add_image_to_tracks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/background_edits.hpp"
#include "vyo_explorer/state/camera_edits.hpp"

namespace vyo_explorer::add_image_to_tracks {

namespace ai = orvane_core::edit::add_image_to_tracks;

// A value changed here has to be changed in the ViewerOptionsAreThePythonDefaults test too, which
// checks them one by one. Options not assigned keep what the operation's own struct starts with.
ai::AddImageToTracksOptions viewer_options() {
  ai::AddImageToTracksOptions o;
  // In order: the pooled statistic, the track statistic, the pair factor and the pair statistic.
  // The two 0.9 values are separate settings.
  o.rule = ai::PooledOrTrack{ai::BasisStatistic::median_minus_mad(3.0), ai::BasisStatistic::fraction_of_median(0.9),
                             0.9, ai::PairStatistic::Mean};
  o.min_zncc = 0.5;
  o.position_gate = ai::position_gate::ImageMad{3.0, 1.0};
  o.template_ = ai::PatchTemplate::Rendered;
  o.require_facing = true;
  o.subpixel = true;
  o.ascend_on_edge = false;
  o.min_keypoint_separation_px = 1.0;
  o.localize.search = 6.0;
  o.localize.max_member_zncc_self_similarity_radius = 2.5;
  o.localize.min_grazing_cos = 0.1;
  o.localize.resolution = 24;
  return o;
}

std::string outcome_text(std::string_view short_name, const ai::AddImageToTracksReport& report) {
  const std::size_t examined = report.candidates.size();
  // Both counts are unsigned, so the comparison keeps a report with more accepted than examined
  // from wrapping to a huge number; it gives 0 instead. Seven candidates with two accepted give 5.
  const std::size_t refused = examined >= report.accepted ? examined - report.accepted : 0;
  std::string out = fmt::format("Added {} to {} tracks ({} candidates refused", short_name, report.accepted, refused);
  auto counts = report.refusal_counts();
  // The sort has to be stable: with 2 below bar, 2 no peak and 1 grazing, the two equal counts
  // stay in the order the report lists them.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::string words(ai::name_of(counts[i].first));
    std::replace(words.begin(), words.end(), '_', ' ');
    // The colon comes with the first count, so a report without refusals closes right after
    // "refused".
    out += fmt::format("{}{} {}", i == 0 ? ": " : ", ", counts[i].second, words);
  }
  out += ")";
  return out;
}

}  // namespace vyo_explorer::add_image_to_tracks

namespace vyo_explorer::state {

namespace bg = background;
namespace rc = orvane_core::reconstruction;
namespace ai = orvane_core::edit::add_image_to_tracks;

// Runs the checks cheapest first and starts the job only when all pass. A refusal is both logged
// and returned; no value means the job is running.
std::optional<std::string> AppState::start_add_image_to_tracks(ReconId id, std::uint32_t image) {
  const SceneNode* n = node(id);
  if (!n) return refuse_edit("That reconstruction is no longer loaded.");
  std::string label = n->label;
  const rc::ZuvoReconstruction& r = n->edited().base();
  // Has to come before the name is read, because the index goes straight into the image table.
  if (image >= r.image_count()) return refuse_edit(fmt::format("{} has no image {}.", label, image));
  std::string name = resect::basename(r.image_table.images[image].name);

  // Called on the spot and returns the first reason that applies. The pose is checked before the
  // menu's own refusal, so an unposed image in a busy node is told about its pose, not about the
  // running task.
  const auto reason = [&]() -> std::optional<std::string> {
    const auto menu = image_menu(id);
    if (!menu) return "That reconstruction is no longer loaded.";
    if (image >= menu->posed.size() || !menu->posed[image])
      return "This image is not posed, so no point can be projected into it. Resect Image gives it a pose.";
    if (menu->add_refusal) return menu->add_refusal;
    bool found = false;
    if (image < menu->photographs.size()) {
      const auto& photograph = menu->photographs[image];
      if (std::holds_alternative<image_menu::Cached>(photograph)) {
        found = true;
      } else {
        // The error code overload turns a file system error into "not found" instead of an
        // exception. A photograph already in the cache skips the disk check.
        std::error_code ec;
        const auto& path = std::get<std::filesystem::path>(photograph);
        found = !path.empty() && std::filesystem::is_regular_file(path, ec);
      }
    }
    if (!found)
      return "This image's photograph is not where the reconstruction says it is, and the image's pixels are what a "
             "point is looked for in.";
    return std::nullopt;
  }();
  if (reason) return refuse_edit("Add " + name + " to tracks in " + label + " refused: " + *reason);

  // The worker gets a copy, so the job reads the reconstruction as it was at the start.
  rc::EditedReconstruction edited = n->edited();
  // Photographs of all images are requested, not just the target's, as the other views supply what
  // a point looks like.
  std::vector<std::uint32_t> every(r.image_count());
  std::iota(every.begin(), every.end(), 0u);
  auto sources = view_sources_for(id, every);
  if (!sources) return refuse_edit(std::move(sources.error()));
  // The slot can still be taken by a task on another node. That refusal passes through unprefixed,
  // as in "Fit track is still running on b."
  if (auto refused = start_background_task(
          bg::operations::ADD_IMAGE_TO_TRACKS, id,
          add_image_to_tracks_job(std::move(name), std::move(label), std::move(*sources), std::move(edited), image)))
    return refuse_edit(std::move(*refused));
  return std::nullopt;
}

// The arguments are moved into the returned closure, so the worker needs nothing from the window's
// state. Running it moves the sources out, which makes the job good for one run.
bg::Job AppState::add_image_to_tracks_job(std::string name, std::string label, edits::ViewSources sources,
                                          rc::EditedReconstruction edited, std::uint32_t image) {
  return [name = std::move(name), label = std::move(label), sources = std::move(sources), edited = std::move(edited),
          image](const orvane_progress::Progress& progress) mutable -> bg::Finished {
    const auto halves = progress.split(std::array<float, 2>{1.0f, 1.0f});
    // Photographs that cannot be read only leave their views out; the target's was checked at start.
    auto fetched = sources.fetch(halves[0], true);
    // Unreadable photographs do not end up here, so an empty result means the fetch was cancelled.
    if (!fetched) return bg::Cancelled{};
    const edits::DecodedViews views = edits::ViewSources::into_views(std::move(sources), std::move(*fetched));
    auto materialised = background_edits::materialise(edited, progress);
    const auto photographs = views.photographs();
    auto done = ai::add_image_to_tracks(materialised.reconstruction(edited), image, photographs,
                                        add_image_to_tracks::viewer_options(), halves[1]);
    if (!done) {
      // Cancelling is split off from the other errors, so it is not worded as a refusal.
      if (done.error().kind == ai::AddImageToTracksError::Kind::Cancelled) return bg::Cancelled{};
      return bg::Failed{"Add " + name + " to tracks in " + label + " refused: " + done.error().message()};
    }
    auto& [result, report] = *done;
    std::string sentence = add_image_to_tracks::outcome_text(name, report);
    // With nothing accepted no new version enters the history, but the sentence is still logged.
    if (report.accepted == 0) return bg::Unchanged{std::move(sentence)};
    // Adding observations never renumbers points: only the materialisation's map, if any.
    return bg::Edited{std::move(result), "Added " + name + " to tracks", std::move(sentence),
                      background_edits::composed(materialised, std::nullopt)};
  };
}

}  // namespace vyo_explorer::state
