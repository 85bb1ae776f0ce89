/*
 * Turns the results of finished bench runs into changes on one scene node. The two track landings
 * edit copies of the node's bench, push them as a single version through pushed_pair, and describe
 * what happened in a BenchLanded. The caller writes the Action Log row from that outcome, then
 * runs after_row if it is set, and only then reads select_point and created. Index files take
 * another path: they are stored in the app's per-node maps and push no version.
 */
#include "vyo_explorer/job_landing/bench_landing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

#include "orvane_core/bench/commit.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/track_view/readings.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::background {

namespace {

namespace cb = orvane_core::bench;
namespace rc = orvane_core::reconstruction;
namespace nt = bench::nearby_tracks;

// Pixel {12.34, 5} in a.jpg reads "(12.3, 5.0) in a.jpg".
std::string landing_place(const std::array<double, 2>& pixel, std::string_view image) {
  return fmt::format("({:.1f}, {:.1f}) in {}", pixel[0], pixel[1], image);
}

// Pushes the pair, finds it again, and gives "sentence (vA → vB)".
std::string pushed_pair(document::History& history, std::optional<rc::EditedReconstruction> edited, cb::Bench bench,
                        rc::PointMap map, const std::string& version_label, const std::string& sentence,
                        std::optional<document::CreatedPoints> created) {
  // Callers pass no edited reconstruction when only the bench changes. The bench is frozen behind
  // a shared pointer to const, so later edits must start from a copy.
  const auto serial = history.push_pair(std::move(edited), std::make_shared<const cb::Bench>(std::move(bench)),
                                        std::nullopt, std::move(map), version_label, std::move(created));
  if (!history.index_of(serial)) throw std::logic_error("the version was just pushed");
  const auto before = state::edits::version_before(history, serial);
  return action_log::version_step_text(sentence, before.value, serial.value);
}

// An empty removal set stands for "no point id changes", which suits a version that leaves the
// reconstruction alone.
rc::PointMap no_point_moves() { return rc::PointMap{rc::PointMap::Removed{}}; }

}  // namespace

// Lands in two steps: the built track is put on the bench as one version here, and the commit
// follows in after_row as a second one. If no member built a track, nothing is pushed and changed
// stays false.
BenchLanded land_track_at_pixel(state::AppState& app, std::size_t node_index,
                                const bench::track_at_pixel::TrackAtPixelRun& run) {
  using bench::track_at_pixel::CreatedTrack;
  namespace tap = cb::track_at_pixel;
  BenchLanded out;
  const std::string place = landing_place(run.pixel, run.image_name);
  if (!run.built) {
    std::vector<std::string> lines;
    for (const auto& r : run.refusals) lines.push_back(bench::track_at_pixel::refusal_line(r));
    // The refusal list can be empty, and back() may only be called on a list with entries. The
    // sentence names just the last refusal; the full list travels in created.
    std::string text = run.refusals.empty()
                           ? fmt::format("Cannot create a track at {}: no member was asked", place)
                           : fmt::format("Cannot create a track at {}: every member refused; the last, {}, at {}: {}", place,
                                         tap::name_of(run.refusals.back().member), tap::name_of(run.refusals.back().stage),
                                         run.refusals.back().reason);
    if (run.index_note) text += ". " + *run.index_note;
    out.outcome = {false, std::move(text)};
    out.created = CreatedTrack{CreatedTrack::Refused{std::move(lines)}};
    return out;
  }
  state::SceneNode& n = app.nodes[node_index];
  const state::ReconId recon = n.id;
  const auto& built = *run.built;
  const std::string wanted =
      run.label ? *run.label
                : cb::ClusterSeed::from_pixel(run.image, run.stem, {run.pixel[0], run.pixel[1]}, 1.0).label_or_minted();
  // put() hands back the label the item really got along with the new bench. Everything from here
  // on uses that label, not the wanted one.
  auto [bench, label] = n.history.current_version().bench->put(wanted, built.track);
  const std::string member(tap::name_of(built.report.member));
  const std::string version_label = fmt::format("Created {} at {} with the {} member", label, place, member);
  std::string sentence = version_label;
  // Searches backwards so that the last Final stage supplies the numbers; without one the sentence
  // simply goes on without them.
  for (auto it = built.report.stages.rbegin(); it != built.report.stages.rend(); ++it) {
    if (const auto* final_stage = std::get_if<tap::stage::Final>(&*it)) {
      sentence += fmt::format(": {} observations in, median ZNCC {}", final_stage->in,
                              track_view::body::zncc_sentence(final_stage->zncc_median, final_stage->zncc_middle_median));
      break;
    }
  }
  if (!built.report.refusals.empty()) {
    std::vector<std::string> names;
    for (const auto& r : built.report.refusals) names.emplace_back(tap::name_of(r.member));
    sentence += fmt::format(", after {} refused", fmt::join(names, ", "));
  }
  out.outcome = {true, pushed_pair(n.history, std::nullopt, std::move(bench), no_point_moves(), version_label, sentence,
                                   std::nullopt)};
  out.changed = true;
  // Focus moves only after the push, once the node's current version holds the item.
  app.focus_put_item(recon, label);
  // The commit is the second version, its row after the put's.
  out.after_row = [&app, recon, label, member](BenchLanded& landed) {
    // Runs after this function has returned, so it captures the node's id and copies of the
    // strings instead of the node reference. A refused commit does not undo the put: the track
    // stays on the bench and the reason goes into created.
    auto committed = app.commit_bench_track(recon, label);
    if (!committed) {
      landed.created =
          CreatedTrack{CreatedTrack::CommitRefused{committed.error() + "; it stays on the bench as " + label + "."}};
    } else {
      landed.created = CreatedTrack{CreatedTrack::Created{label, committed->point, committed->replaced, member}};
      // The caller looks at select_point after this callback, so the committed point is still
      // selected.
      landed.select_point = committed->point;
    }
  };
  return out;
}

// Walks the found tracks in bench order, accumulating all changes in local copies, and pushes at
// most one version at the end. Each track gets a Landing that tells how far it came: off the
// bench, already there, put, or committed.
BenchLanded land_nearby_tracks(state::AppState& app, std::size_t node_index, const nt::NearbyTracksRun& run) {
  namespace landing = nt::landing;
  state::SceneNode& n = app.nodes[node_index];
  const state::ReconId recon = n.id;
  const auto& current = n.history.current_version();
  const std::uint64_t serial = current.serial.value;
  // Both are working copies. Each step of the loop builds on the result of the previous one, while
  // the node's current version stays untouched until the push.
  cb::Bench working = *current.bench;
  rc::EditedReconstruction edited = n.edited();
  std::vector<rc::PointMap> maps;
  std::vector<std::uint32_t> appended;
  bool put_any = false;
  auto found = std::make_shared<nt::FoundNearby>();
  const std::string place = landing_place(run.pixel, run.label);

  for (const std::size_t index : run.tracks.bench_order()) {
    const auto& t = run.tracks.found[index];
    if (!t.label) throw std::logic_error("every track in the bench order is labelled");
    // This reason stays in place if the track has neither a point nor a build result.
    nt::Landing l = landing::OffBench{"no track was built for it"};
    if (t.point) {
      const std::uint32_t p = *t.point;
      std::optional<std::string> holder;
      // An item whose origin resolves to the same point is reused, so the bench does not get a
      // second item for it.
      for (const auto& entry : working.entries()) {
        if (entry.track && state::AppState::resolved_origin(n, *entry.track) == p) {
          holder = entry.label;
          break;
        }
      }
      if (holder) {
        // The last field tells an item found on the bench (true) from one just made from the point
        // (false); only the latter sets put_any.
        l = landing::Existing{*holder, p, true};
      } else if (auto made = cb::create_track(working, edited, p, serial, *t.label)) {
        working = std::move(made->first);
        l = landing::Existing{made->second.label, p, false};
        put_any = true;
      } else {
        l = landing::OffBench{fmt::format("cannot put point {} on the bench: {}", p, made.error().message())};
      }
    } else if (t.track && !t.track->has_value()) {
      // The outer optional says whether a build was tried, the inner expected whether it worked;
      // here it failed and its error becomes the reason.
      l = landing::OffBench{t.track->error()};
    } else if (t.track) {
      const cb::EditableTrack& track = **t.track;
      // The put comes before the commit, so a track whose commit is refused still remains on the
      // bench, with the reason in its landing.
      auto [bench, label] = working.put(*t.label, track);
      working = std::move(bench);
      put_any = true;
      if (!run.commit) {
        l = landing::Put{label, std::nullopt};
      } else if (auto committed = cb::commit(edited, track); !committed) {
        l = landing::Put{label, "cannot commit it: " + committed.error().message()};
      } else {
        auto& [after, report] = *committed;
        // The next commit must start from this result, or it would drop the points committed
        // before it.
        edited = std::move(after);
        // The item went onto the bench before its point existed, so it is swapped for one that
        // records the point as its origin.
        auto replaced = working.replace(label, track.with_origin(serial, report.point));
        if (!replaced) throw std::logic_error("the item was just put on the bench");
        working = std::move(*replaced);
        maps.push_back(report.map);
        // A commit that replaced an existing point creates no new one, so it is left out of the
        // created points.
        if (!report.replaced) appended.push_back(report.point);
        l = landing::Committed{label, report.point};
      }
    }
    found->landings.emplace_back(index, std::move(l));
  }

  const auto& landings = found->landings;
  // The first track that reached the bench gets the focus and, if it has a point, the selection.
  const auto focus = std::find_if(landings.begin(), landings.end(),
                                  [](const auto& x) { return !std::holds_alternative<landing::OffBench>(x.second); });
  const bool committed_any = !maps.empty();
  BenchLanded out;
  out.kind = action_log::Kind::Bench;
  if (focus == landings.end()) {
    std::string text;
    if (run.tracks.bench_order().empty()) {
      text = "Found no nearby tracks at " + place;
      const auto skipped = state::bench_jobs::missing_sources(run.tracks.sources);
      if (!skipped.empty()) text += fmt::format("; skipped {}", fmt::join(skipped, ", "));
    } else {
      text = nt::head_sentence(run.tracks, place) + ": " + nt::landing_parts(landings);
    }
    // Finding nothing to put on the bench counts as success; no version is pushed.
    out.outcome = {true, std::move(text)};
  } else {
    // An alternative without a label yields an empty string, but focus never points at an OffBench
    // landing.
    const std::string label = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (requires { v.label; }) return v.label; else return {};
        },
        focus->second);
    const std::string sentence =
        nt::head_sentence(run.tracks, place) + ": " + nt::landing_parts(landings) + "; editing " + label;
    // Here every landing on the bench is an item that was there already, so a new version would
    // equal the current one. Only the focus moves.
    if (!committed_any && !put_any) {
      app.focus_put_item(recon, label);
      out.outcome = {true, sentence + "; no effect, the bench holds them already"};
    } else {
      const std::size_t landed = static_cast<std::size_t>(std::count_if(
          landings.begin(), landings.end(), [](const auto& x) { return !std::holds_alternative<landing::OffBench>(x.second); }));
      const std::string version_label =
          fmt::format("Found {} at {}", landed == 1 ? std::string("1 nearby track") : fmt::format("{} nearby tracks", landed),
                      run.tracks.group_label);
      rc::PointMap map = no_point_moves();
      // One commit passes its map on as it is; several are chained in commit order, since each map
      // starts from the ids the previous one left.
      if (maps.size() == 1) map = maps.front();
      if (maps.size() > 1) map = rc::PointMap{rc::PointMap::Chain{maps}};
      // Must come before edited is moved from below.
      auto created = committed_any ? nt::created_points(edited, appended) : std::nullopt;
      // Stays empty when tracks were only put, which makes the push a bench-only version.
      std::optional<rc::EditedReconstruction> pushed_edited;
      if (committed_any) pushed_edited = std::move(edited);
      out.outcome = {true, pushed_pair(n.history, std::move(pushed_edited), std::move(working), std::move(map),
                                       version_label, sentence, std::move(created))};
      out.changed = true;
      found->changed = true;
      if (committed_any) out.kind = action_log::Kind::Edit;
      app.focus_put_item(recon, label);
    }
    // A landing that was only put has no point, so select_point stays empty for it.
    if (const auto* e = std::get_if<landing::Existing>(&focus->second)) out.select_point = e->point;
    if (const auto* c = std::get_if<landing::Committed>(&focus->second)) out.select_point = c->point;
  }
  found->tracks = run.tracks;
  out.nearby = std::move(found);
  return out;
}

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
    // Without a loaded forest there is no file to compare, so the index is stored with just its
    // path, fingerprint and serial.
    if (index.forest) {
      index.stale_reason = sift_index::staleness(index.forest->file(), n.recon(), index.path);
      index.corpus_image_count = sift_index::corpus_images(index.forest->file());
    }
    app.sift_indexes[id] = std::move(index);
    // Runs after the new index is stored, so the recheck sees it, and before a new patch file is
    // loaded below.
    app.recheck_cluster_patches(id);
  }
  if (files.cluster_patches) {
    auto loaded = app.load_cluster_patches(id, files.cluster_patches->path);
    if (loaded) {
      app.cluster_patch_files[id] = std::move(*loaded);
    } else {
      // A failed load also clears the entry held so far. It gets its own log row and does not
      // change the outcome of the build.
      app.cluster_patch_files[id] = std::nullopt;
      app.action_log.fail(action_log::Kind::Bench, loaded.error());
    }
  }
}

}  // namespace vyo_explorer::background
