// Bundle adjustment, retriangulating all points, pruning covered observations and converting to
// embedded patches: their start operations on the window thread and their job bodies on the worker.

#include "vyo_explorer/state/background_edits.hpp"

#include <fmt/format.h>

#include "orvane_core/edit/embed/embed.hpp"
#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"
#include "orvane_core/reconstruction/triangulation/retriangulate/retriangulate.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/bundle_adjust_prompt.hpp"
#include "vyo_explorer/state/deletes.hpp"
#include "vyo_explorer/state/edits.hpp"

namespace vyo_explorer::state::background_edits {

namespace rc = orvane_core::reconstruction;

// Flattens overlay edits into a plain reconstruction and keeps it as a pair with the row map from
// old to new rows. Without overlay edits the value stays empty, which tells composed() that no
// rows have moved.
Materialised materialise(const rc::EditedReconstruction& edited, const orvane_progress::Progress& progress) {
  Materialised out;
  if (has_overlay_edits(edited)) {
    auto phase = progress.phase("materialise");
    out.value = rc::materialize(edited);
  }
  return out;
}

// Joins the maps in the order the changes happened: first the flattening, if there was one, then
// the operation's own map. With neither, a map that removes nothing is added, so the chain is
// never empty. The row map is moved out of the argument, so call this once, at the end of a job;
// the flattened reconstruction itself is left in place.
rc::PointMap composed(Materialised& materialised, std::optional<rc::PointMap> then) {
  rc::PointMap::Chain chain;
  if (materialised.value) chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(materialised.value->second)}});
  if (then) chain.maps.push_back(std::move(*then));
  if (chain.maps.empty()) chain.maps.push_back(rc::PointMap{rc::PointMap::Removed{}});
  return rc::PointMap{std::move(chain)};
}

// The array shape is points × resolution × resolution × 4 channels, so 10 points at resolution 32
// need 40,960 bytes. The byte buffer is moved, not copied.
void set_patch_bitmaps(rc::ZuvoReconstruction& r, orvane_core::patch::keypoint_subpixel::PatchBitmaps bitmaps) {
  r.point_set.patch_bitmaps_y_x_rgba = std::make_shared<const rc::NdArray<std::uint8_t>>(
      std::vector<std::size_t>{bitmaps.points, bitmaps.resolution, bitmaps.resolution, 4}, std::move(bitmaps.bytes));
}

}  // namespace vyo_explorer::state::background_edits

namespace vyo_explorer::state {

namespace bg = background;
namespace rc = orvane_core::reconstruction;
namespace ba = orvane_core::edit::bundle_adjust;
namespace pc = orvane_core::edit::prune_covered;
namespace rt = orvane_core::reconstruction::triangulation::retriangulate;
namespace tp = orvane_core::reconstruction::triangulation::points;
using background_edits::composed;
using background_edits::materialise;
using background_edits::set_patch_bitmaps;

// Logs the sentence as a failed edit and hands it back, so a caller can refuse in one return
// statement. For the start operations a sentence means refused and nullopt means the task was
// started.
std::optional<std::string> AppState::refuse_edit(std::string sentence) {
  action_log.fail(action_log::Kind::Edit, sentence);
  return sentence;
}

// Shared path of the three edits below: find the node, let the check refuse, then build the job
// and start it. The job receives the label and the edited reconstruction by value, so it works on
// its own snapshot and needs neither the node nor this state while it runs.
std::optional<std::string> AppState::start_whole_edit(
    ReconId id, const bg::Operation& operation, std::string_view prefix,
    std::optional<std::string> (*check)(const SceneNode&, const std::optional<std::string>&),
    std::move_only_function<bg::Job(std::string, rc::EditedReconstruction)> build) {
  const SceneNode* n = node(id);
  if (!n) return refuse_edit("That reconstruction is no longer loaded.");
  std::string label = n->label;
  // The check is also given the busy sentence, if there is one, so it decides how a busy node is
  // reported. A reason is placed after the operation and label, as in "Retriangulate all points of
  // a refused: " followed by the reason.
  if (auto reason = check(*n, busy_refusal(id))) return refuse_edit(std::string(prefix) + label + " refused: " + *reason);
  // A refusal from here is already a whole sentence, so it is logged without the prefix.
  if (auto refused = start_background_task(operation, id, build(label, n->edited())))
    return refuse_edit(std::move(*refused));
  return std::nullopt;
}

// Does not use start_whole_edit, because its checks have another form: editable_node_index() gives
// either an index or a finished sentence, and the prompt's refusal looks only at the
// reconstruction.
std::optional<std::string> AppState::start_bundle_adjust(ReconId id, ba::BundleAdjustOptions options) {
  auto at = editable_node_index(id);
  if (!at) return refuse_edit(at.error());
  const SceneNode& n = nodes[*at];
  std::string label = n.label;
  if (auto reason = bundle_adjust_prompt::refusal(n.edited()))
    return refuse_edit("Bundle adjust of " + label + " refused: " + *reason);
  // The label is moved into the job here, so a message written after this point can no longer use
  // it.
  if (auto refused = start_background_task(bg::operations::BUNDLE_ADJUST, id,
                                           bundle_adjust_job(std::move(label), n.edited(), std::move(options))))
    return refuse_edit(std::move(*refused));
  return std::nullopt;
}

std::optional<std::string> AppState::start_retriangulate_all_points(ReconId id) {
  return start_whole_edit(id, bg::operations::RETRIANGULATE_ALL, "Retriangulate all points of ",
                          &edits::retriangulate_refusal, [](std::string label, rc::EditedReconstruction edited) {
                            return retriangulate_all_points_job(std::move(label), std::move(edited));
                          });
}

std::optional<std::string> AppState::start_prune_covered_observations(ReconId id, pc::PruneCoveredOptions options) {
  return start_whole_edit(id, bg::operations::PRUNE_COVERED, "Prune covered observations in ",
                          &edits::prune_covered_refusal,
                          [options](std::string label, rc::EditedReconstruction edited) {
                            return prune_covered_observations_job(std::move(label), std::move(edited), options);
                          });
}

std::optional<std::string> AppState::start_convert_to_embedded_patches(ReconId id) {
  return start_whole_edit(id, bg::operations::CONVERT_EMBEDDED, "Convert to embedded patches of ",
                          &edits::convert_refusal,
                          [cache = photograph_cache](std::string label, rc::EditedReconstruction edited) {
                            return convert_to_embedded_patches_job(std::move(label), std::move(edited), cache);
                          });
}

bg::Job AppState::bundle_adjust_job(std::string label, rc::EditedReconstruction edited,
                                    ba::BundleAdjustOptions options) {
  // The closure owns all its inputs and reports only through its return value, so it changes
  // nothing in AppState.
  return [label = std::move(label), edited = std::move(edited),
          options = std::move(options)](const orvane_progress::Progress& progress) -> bg::Finished {
    const std::string refused = "Bundle adjust of " + label + " refused: ";
    // The adjustment takes a plain reconstruction, so overlay edits are flattened first. Input may
    // refer into materialised or edited, so both have to stay in place while it is used.
    auto materialised = materialise(edited, progress);
    const rc::ZuvoReconstruction& input = materialised.reconstruction(edited);
    auto adjusted = ba::bundle_adjust(input, options, progress);
    if (!adjusted) {
      // Cancelling is kept apart from failing, so a user's stop is not reported as a refused
      // adjustment.
      if (adjusted.error().kind == ba::BundleAdjustError::Kind::Cancelled) return bg::Cancelled{};
      return bg::Failed{refused + adjusted.error().message()};
    }
    auto& [result, report] = *adjusted;
    std::optional<rc::RowMap> rows;
    {
      auto phase = progress.phase("row map");
      // Matches rows by comparing the input with the result, so it has to run before the result is
      // moved into the return value. If no map can be made, the finished adjustment is given up
      // too, as points could not be followed into the new version.
      auto scanned = rc::RowMap::by_scan(input, result, std::nullopt);
      if (!scanned) return bg::Failed{refused + scanned.error().message()};
      rows = std::move(*scanned);
    }
    // This text serves both as the name of the version and as the start of the longer log
    // sentence.
    const std::string version_label = "Bundle adjusted " + label + edits::release_clause(report.cameras);
    std::string sentence = fmt::format(
        "{}: {} images, {} points, {} observations, median residual {:.3f} → {:.3f} px{}{}", version_label,
        report.images, report.points, report.observations, report.median_residual_before,
        report.median_residual_after, edits::focal_changes(report.cameras),
        edits::free_point_clause(report.free_point_decision));
    if (report.points_deleted > 0) sentence += fmt::format(", {} points deleted", report.points_deleted);
    // Leads from the rows of the edited value through the flattened input to the adjusted result.
    // Leaving out the first step would misplace points whenever there was an overlay.
    auto map = composed(materialised, rc::PointMap{rc::PointMap::Rows{std::move(*rows)}});
    // A version even when nothing moved: the adjustment itself is the record.
    return bg::Edited{std::move(result), version_label, std::move(sentence), std::move(map)};
  };
}

bg::Job AppState::retriangulate_all_points_job(std::string label, rc::EditedReconstruction edited) {
  return [label = std::move(label), edited = std::move(edited)](const orvane_progress::Progress& progress) -> bg::Finished {
    tp::PointRules rules;
    rules.cheirality = true;
    rules.prune_behind = true;
    // Works on the edited value directly, so nothing is flattened beforehand; that happens to the
    // result below.
    auto done = rt::retriangulate_points(edited, std::nullopt, rules, progress);
    if (!done) {
      if (done.error().kind == rt::RetriangulateError::Kind::Cancelled) return bg::Cancelled{};
      return bg::Failed{"Retriangulate all points of " + label + " refused: " + done.error().message()};
    }
    const std::string version_label = "Retriangulated " + label;
    std::string sentence = version_label + ": " + edits::retriangulate_summary(done->report);
    // The returned value may still carry an overlay; its base alone would drop those points' edits.
    auto materialised = materialise(done->reconstruction, progress);
    if (!materialised.value) {
      // Without an overlay the base is the whole result, and the operation's own map is enough.
      rc::ZuvoReconstruction base = done->reconstruction.base();
      return bg::Edited{std::move(base), version_label, std::move(sentence), std::move(done->point_map)};
    }
    // The order is the reverse of composed(): here the operation ran first and the flattening
    // second, so its row map applies to rows the operation has already renumbered. Swapping the
    // two would look up rows in the wrong numbering.
    rc::PointMap::Chain chain;
    chain.maps.push_back(std::move(done->point_map));
    chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(materialised.value->second)}});
    return bg::Edited{std::move(materialised.value->first), version_label, std::move(sentence),
                      rc::PointMap{std::move(chain)}};
  };
}

bg::Job AppState::prune_covered_observations_job(std::string label, rc::EditedReconstruction edited,
                                                 pc::PruneCoveredOptions options) {
  // Also works on the edited value without flattening it first; both the new base and its point
  // map come from the operation.
  return [label = std::move(label), edited = std::move(edited),
          options](const orvane_progress::Progress& progress) -> bg::Finished {
    auto done = pc::prune_covered_observations(edited, options, progress);
    if (!done) {
      if (done.error().kind == pc::PruneCoveredError::Kind::Cancelled) return bg::Cancelled{};
      return bg::Failed{"Prune covered observations in " + label + " refused: " + done.error().message()};
    }
    auto& [pruned, report] = *done;
    const std::string version_label = "Pruned covered observations in " + label;
    std::string sentence = version_label + ": " + edits::prune_covered_summary(report);
    // When nothing was pruned only the sentence is passed on and no version is made, unlike a
    // bundle adjustment that moved nothing.
    if (!report.changed) return bg::Unchanged{std::move(sentence)};
    rc::ZuvoReconstruction base = pruned.base();
    return bg::Edited{std::move(base), version_label, std::move(sentence), std::move(report.map)};
  };
}

bg::Job AppState::convert_to_embedded_patches_job(
    std::string label, rc::EditedReconstruction edited,
    std::shared_ptr<orvane_core::camera::photograph_cache::PhotographCache> cache) {
  return [label = std::move(label), edited = std::move(edited),
          cache = std::move(cache)](const orvane_progress::Progress& progress) -> bg::Finished {
    auto materialised = materialise(edited, progress);
    const rc::ZuvoReconstruction& input = materialised.reconstruction(edited);
    // Equal weights give the conversion the first half of the progress range and the bitmaps the
    // second.
    const auto halves = progress.split(std::array<float, 2>{1.0f, 1.0f});
    // The normal and extent policies are fixed here, as the start operation takes no options.
    orvane_core::patch::cloud::NormalPolicy normal;
    normal.kind = orvane_core::patch::cloud::NormalPolicyKind::MeanViewing;
    orvane_core::patch::cloud::ExtentPolicy extent;
    extent.kind = orvane_core::patch::cloud::ExtentKind::FeatureSize;
    extent.extent_value = 2.5;
    extent.reduce = orvane_core::patch::cloud::ViewReduce::Median;
    auto converted = orvane_core::edit::to_embedded_patches(input, normal, extent, halves[0]);
    if (!converted) {
      if (converted.error().kind == rc::ReconstructionError::Kind::Cancelled) return bg::Cancelled{};
      return bg::Failed{"Convert to embedded patches of " + label + " refused: " + converted.error().message()};
    }
    // Fills the first half, so the total stands at one half before the bitmaps begin, even if the
    // conversion reported less.
    halves[0].set_fraction(1.0f);
    rc::ZuvoReconstruction r = std::move(*converted);
    if (cache) {
      auto phase = halves[1].phase("patch bitmaps");
      auto rendered = orvane_core::patch::display_bitmaps::render_display_patch_bitmaps(r, *cache, phase.child());
      // The result has two levels: an empty outer value means cancelled, while an empty inner one
      // means there are no bitmaps to store, and the conversion is then kept without them.
      if (!rendered) return bg::Cancelled{};
      if (*rendered) set_patch_bitmaps(r, std::move(**rendered));
    } else if (halves[1].is_cancelled()) {
      return bg::Cancelled{};
    }
    const std::string version_label = "Converted " + label + " to embedded patches";
    std::string sentence = fmt::format("{}: {} points framed, {} images read", version_label, r.point_count(),
                                       r.image_count());
    // The conversion adds no map of its own, so the chain holds just the flattening's row map or,
    // without an overlay, the map that removes nothing.
    return bg::Edited{std::move(r), version_label, std::move(sentence), composed(materialised, std::nullopt)};
  };
}

}  // namespace vyo_explorer::state
