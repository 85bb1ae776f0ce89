// Judging a bench track's observations: verdicts by hand, pins, thresholds, new observations, accepted
// walks, and the selection of the focused track's rows.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "orvane_core/bench/placement.hpp"
#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/bench/step.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

namespace {

namespace cb = orvane_core::bench;
using action_log::Kind;

// Passed along with the row for a changed selection. A refused pick passes std::nullopt in the
// same place.
constexpr std::string_view BENCH_OBSERVATIONS = "bench observations";

// Names the first index that does not exist, or returns nullopt when all of them do. With four
// observations, 3 passes and 4 is refused. An empty span passes, so callers must not read
// observations[0] on the strength of this check alone.
std::optional<std::string> past_the_end(std::string_view label, const cb::EditableTrack& track,
                                        std::span<const std::size_t> observations) {
  for (const std::size_t i : observations)
    if (i >= track.observations.size()) return fmt::format("{} has no observation {}.", label, i);
  return std::nullopt;
}

// Zero takes the plural form too: "0 verdicts", "1 verdict", "2 verdicts".
std::string_view plural(std::size_t n, std::string_view one, std::string_view many) { return n == 1 ? one : many; }

}  // namespace

// Follows the pattern shared by the edits here: resolve the target, check the indexes, let cb
// compute a changed copy of the track, then install that copy in a new bench and push it as one
// step. A returned string is a refusal and means nothing was pushed. nullopt covers both a pushed
// step and a request with no effect, which the log row tells apart.
std::optional<std::string> AppState::set_bench_verdict(ReconId recon, std::string_view label, std::size_t observation,
                                                       cb::Verdict verdict) {
  auto target = bench_step_target(recon, label);
  if (!target) return target.error();
  const cb::EditableTrack& track = *target->track;
  const std::size_t one[] = {observation};
  if (auto refused = past_the_end(label, track, one)) return refused;
  // Setting a verdict by hand also pins it. Asking for the verdict an observation already has is
  // therefore still a change while it is unpinned.
  auto step = cb::set_verdict(track, observation, verdict);
  if (!step) return "Cannot set that verdict: " + step.error().message();
  auto& [next, report] = *step;
  const std::string image = image_name(recon, track.observations[observation].image);
  const std::string_view word = cb::verdict_word(verdict);
  // Returns before install and push, so a request with no effect adds nothing to undo.
  if (!report.changed) {
    action_log.record(Kind::Bench, fmt::format("Left {} {} in {}: no effect, it is {} and pinned already", image,
                                               word, label, word));
    return std::nullopt;
  }
  // The wording follows the move from report.was to the new verdict. When both are In, only the
  // pin is new, and the row reads "Pinned ... (in) in A" instead of claiming a turn.
  std::string sentence;
  if (verdict == cb::Verdict::Out && report.was == cb::Verdict::In)
    sentence = fmt::format("Turned {} out of {}", image, label);
  else if (verdict == cb::Verdict::In && report.was == cb::Verdict::Out)
    sentence = fmt::format("Turned {} in to {}", image, label);
  else
    sentence = fmt::format("Pinned {} ({}) in {}", image, word, label);
  auto bench = ::vyo_explorer::bench::install(*target->bench, label, std::move(next));
  // A failed install is returned before push_bench_step, which leaves the history as it was.
  if (!bench) return bench.error();
  push_bench_step(target->node_index, std::move(*bench), std::move(sentence));
  return std::nullopt;
}

// Pins the given observations at the verdicts they have now. The sentence names the image when one
// index is passed and gives counts otherwise.
std::optional<std::string> AppState::pin_bench_verdicts(ReconId recon, std::string_view label,
                                                        std::span<const std::size_t> observations) {
  auto target = bench_step_target(recon, label);
  if (!target) return target.error();
  const cb::EditableTrack& track = *target->track;
  if (auto refused = past_the_end(label, track, observations)) return refused;
  auto step = cb::pin_verdicts(track, observations);
  if (!step) return "Cannot pin those verdicts: " + step.error().message();
  auto& [next, report] = *step;
  // Depends on how many indexes were passed, not on how many are distinct or end up changed: {3,
  // 3} gets the plural wording. It is also what makes observations[0] readable below, since an
  // empty span takes the other branch.
  const bool single = observations.size() == 1;
  if (!report.changed) {
    action_log.record(Kind::Bench,
                      single ? fmt::format("Left {} pinned in {}: no effect, it is pinned already",
                                           image_name(recon, track.observations[observations[0]].image), label)
                             : fmt::format("Left the verdicts pinned in {}: no effect, every one of them is pinned "
                                           "already",
                                           label));
    return std::nullopt;
  }
  // Built before next is moved into install(), because both branches read the changed track.
  std::string sentence;
  if (single) {
    const auto& o = next.observations[observations[0]];
    sentence = fmt::format("Pinned {} ({}) in {}", image_name(recon, o.image), cb::verdict_word(o.verdict), label);
  } else {
    // Counts only pins that are new in this step, by comparing the old track with the changed one.
    // Pinning 0 to 3 when 3 was pinned already reports three verdicts, not four.
    std::size_t in = 0;
    for (std::size_t i = 0; i < next.observations.size() && i < track.observations.size(); ++i)
      if (!track.observations[i].pinned && next.observations[i].pinned && next.observations[i].verdict == cb::Verdict::In)
        ++in;
    // The subtraction is unsigned, so in is capped at n to keep the "out" count from wrapping
    // around. With n = 3 and in = 3 the row reads "3 in, 0 out".
    const std::size_t n = report.pinned;
    sentence = fmt::format("Pinned {} {} in {}: {} in, {} out", n, plural(n, "verdict", "verdicts"), label, in,
                           n - std::min(in, n));
  }
  auto bench = ::vyo_explorer::bench::install(*target->bench, label, std::move(next));
  if (!bench) return bench.error();
  push_bench_step(target->node_index, std::move(*bench), std::move(sentence));
  return std::nullopt;
}

// Drops the pins and lets the thresholds judge those observations again, so a verdict may turn in
// the same step. Both wordings therefore report where the verdicts ended up.
std::optional<std::string> AppState::unpin_bench_verdicts(ReconId recon, std::string_view label,
                                                          std::span<const std::size_t> observations) {
  auto target = bench_step_target(recon, label);
  if (!target) return target.error();
  const cb::EditableTrack& track = *target->track;
  if (auto refused = past_the_end(label, track, observations)) return refused;
  auto step = cb::unpin_verdicts(track, observations);
  if (!step) return "Cannot unpin those verdicts: " + step.error().message();
  auto& [next, report] = *step;
  const bool single = observations.size() == 1;
  if (!report.changed) {
    action_log.record(Kind::Bench,
                      single ? fmt::format("Left {} to the thresholds in {}: no effect, it is not pinned",
                                           image_name(recon, track.observations[observations[0]].image), label)
                             : fmt::format("Left the verdicts to the thresholds in {}: no effect, none of them is "
                                           "pinned",
                                           label));
    return std::nullopt;
  }
  std::string sentence;
  if (single) {
    // Read from the changed track: after the unpin this is the verdict the thresholds gave, which
    // may differ from the pinned one.
    const auto& o = next.observations[observations[0]];
    sentence = fmt::format("Handed {} back to the thresholds in {}: {}", image_name(recon, o.image), label,
                           cb::verdict_word(o.verdict));
  } else {
    // Names only the directions that occurred, so a zero is never spelled out: "2 turned in", "1
    // turned in and 1 turned out", or "none moved".
    std::string movement;
    if (report.turned_in > 0 && report.turned_out > 0)
      movement = fmt::format("{} turned in and {} turned out", report.turned_in, report.turned_out);
    else if (report.turned_in > 0)
      movement = fmt::format("{} turned in", report.turned_in);
    else if (report.turned_out > 0)
      movement = fmt::format("{} turned out", report.turned_out);
    else
      movement = "none moved";
    // These totals cover the whole track, including observations that were not part of the
    // request. Unpinning one pair in a track of four still reports all four as in or out.
    const auto [in, out] = next.verdict_counts();
    sentence = fmt::format("Handed {} {} back to the thresholds in {}: {}, leaving {} in, {} out", report.unpinned,
                           plural(report.unpinned, "verdict", "verdicts"), label, movement, in, out);
  }
  auto bench = ::vyo_explorer::bench::install(*target->bench, label, std::move(next));
  if (!bench) return bench.error();
  push_bench_step(target->node_index, std::move(*bench), std::move(sentence));
  return std::nullopt;
}

// Stores new thresholds on the track and judges its observations by them, as one step. No
// observation indexes are involved, so there is no range check.
std::optional<std::string> AppState::apply_bench_thresholds(ReconId recon, std::string_view label,
                                                            const cb::Thresholds& thresholds) {
  auto target = bench_step_target(recon, label);
  if (!target) return target.error();
  // A copy, so the track on the current bench keeps its old thresholds until the step is pushed.
  cb::EditableTrack barred = *target->track;
  // Has to be compared before the next line overwrites the old thresholds.
  const bool same_bars = barred.thresholds == thresholds;
  barred.thresholds = thresholds;
  auto [next, report] = cb::apply_thresholds(barred);
  // Both conditions are needed. New thresholds that turn no verdict must still be stored, so they
  // make a step even though the row then reports 0 in and 0 out.
  if (!report.changed && same_bars) {
    action_log.record(Kind::Bench, fmt::format("Applied the thresholds to {}: no effect, every verdict is already "
                                               "the one they propose",
                                               label));
    return std::nullopt;
  }
  std::string sentence = fmt::format("Applied the thresholds to {}: {} in, {} out, {} pinned, {} unmeasured", label,
                                     report.turned_in, report.turned_out, report.pinned, report.unmeasured);
  auto bench = ::vyo_explorer::bench::install(*target->bench, label, std::move(next));
  if (!bench) return bench.error();
  push_bench_step(target->node_index, std::move(*bench), std::move(sentence));
  return std::nullopt;
}

// Unlike the other edits, returns what was placed, so the caller can see the final pixel and
// whether it was clamped. There is no outcome without effect: it either pushes a step or returns
// an error.
std::expected<Seeded, std::string> AppState::add_bench_observation(ReconId recon, std::string_view label,
                                                                   std::uint32_t image, const Seed& seed) {
  // Resolved before the target, so when both the seed and the bench would refuse, the caller hears
  // about the seed.
  auto seeded = seeded_at(recon, image, seed);
  if (!seeded) return std::unexpected(std::move(seeded.error()));
  auto target = bench_step_target(recon, label);
  if (!target) return std::unexpected(std::move(target.error()));
  cb::NewObservation wanted;
  wanted.image = image;
  wanted.pixel = seeded->pixel;
  wanted.shape = seeded->shape;
  // Records where the observation came from: a seed taken from a .sift feature keeps that
  // feature's index, any other seed counts as a plain pixel.
  wanted.provenance = seeded->feature ? cb::Provenance(cb::provenance::Descriptor{*seeded->feature})
                                      : cb::Provenance(cb::provenance::Pixel{});
  auto step = cb::add_observation(*target->track, wanted);
  if (!step) return std::unexpected("Cannot add that observation: " + step.error().message());
  auto bench = ::vyo_explorer::bench::install(*target->bench, label, std::move(step->first));
  if (!bench) return std::unexpected(std::move(bench.error()));
  push_bench_step(target->node_index, std::move(*bench),
                  fmt::format("Added {} to {}{}", image_name(recon, image), label,
                              ::vyo_explorer::bench::clamp_note(seeded->clamped_from, seeded->pixel)));
  // Moved out last, because the row above still reads clamped_from and pixel.
  return std::move(*seeded);
}

// Moves an observation to the position the last fit walked it to. The fit only proposes that
// position in walked_to; the sighting changes here and nowhere in the fit's reading.
std::optional<std::string> AppState::accept_bench_walk(ReconId recon, std::string_view label, std::size_t observation) {
  auto target = bench_step_target(recon, label);
  if (!target) return target.error();
  const cb::EditableTrack& track = *target->track;
  const std::size_t one[] = {observation};
  if (auto refused = past_the_end(label, track, one)) return refused;
  const cb::Observation& o = track.observations[observation];
  // The tests run left to right and each guards the next: walked_to may be read only once o.track
  // is known to exist. A track at another stage, an observation without a reading and a reading
  // without a walk all get the same refusal.
  if (track.stage_kind() != cb::StageKind::Track || !o.track || !o.track->walked_to)
    return fmt::format("Cannot accept a walk for observation {} of {}: the last fit did not keep it at its seed.",
                       observation, label);
  // The step needs the node's edited reconstruction besides the track, which is why this edit
  // looks up the node.
  const SceneNode& n = nodes[target->node_index];
  auto step = cb::sight_observation(track, n.edited(), observation, *o.track->walked_to);
  if (!step) return "Cannot accept that walk: " + step.error().message();
  auto& [next, report] = *step;
  if (!report.changed) {
    action_log.record(Kind::Bench, fmt::format("Accepted the walk of observation {} of {}: no effect, it already sits "
                                               "there",
                                               observation, label));
    return std::nullopt;
  }
  // The step says how far the sighting moved only when it sat somewhere before.
  const double moved = report.was ? report.moved_px : o.track->walked_px.value_or(report.moved_px);
  const std::optional<::vyo_explorer::bench::Pixel> clamped_from =
      report.clamped ? std::optional(report.clamped_from) : std::nullopt;
  // The distance prefers the step's own figure: from (110, 100) to (140, 90) it is sqrt(900 +
  // 100), shown as 31.6 px. The fit's walked_px stands in only when the observation had no earlier
  // sighting.
  std::string sentence =
      fmt::format("Accepted the walk of observation {} of {}: moved {:.1f} px to ({:.1f}, {:.1f}) in {}{}", observation,
                  label, moved, report.pixel[0], report.pixel[1], image_name(recon, o.image),
                  ::vyo_explorer::bench::clamp_note(clamped_from, report.pixel));
  auto bench = ::vyo_explorer::bench::install(*target->bench, label, std::move(next));
  if (!bench) return bench.error();
  push_bench_step(target->node_index, std::move(*bench), std::move(sentence));
  return std::nullopt;
}

// Returns the stored selection only while it still applies: same reconstruction, its item still
// focused, and the label still naming that item in the current version. A stale selection is not
// erased, it just reads as empty, so an empty result does not prove that nothing is stored.
std::vector<std::size_t> AppState::bench_selection_of(ReconId recon, std::string_view label) const {
  if (!bench_observation_selection || bench_observation_selection->recon != recon) return {};
  if (!focused_item || focused_item->recon != recon || focused_item->item != bench_observation_selection->item)
    return {};
  const SceneNode* n = node(recon);
  // Compares ids rather than labels, and looks in the current version, so an undo that removes the
  // item also hides its selection.
  if (n == nullptr || n->history.current_version().bench->id(label) != bench_observation_selection->item) return {};
  return bench_observation_selection->observations;
}

// Replaces the selection of the focused item. It changes no bench and pushes no version, so it
// skips bench_step_target and with it the busy and view-only refusals.
std::optional<std::string> AppState::select_bench_observations(ReconId recon, std::string_view label,
                                                               std::span<const std::size_t> observations) {
  const SceneNode* n = node(recon);
  if (n == nullptr) return std::string("That reconstruction is no longer loaded.");
  const auto& bench = *n->history.current_version().bench;
  const auto id = bench.id(label);
  if (!id) return fmt::format("Nothing on the bench is called {}.", label);
  if (!focused_item || *focused_item != FocusedItem{recon, *id})
    return fmt::format("{} is not the focused item, and only the focused item has selected observations. Focus it "
                       "first.",
                       label);
  const std::size_t count = bench.track(label)->observations.size();
  // One bad index refuses the whole request and leaves the previous selection standing.
  for (const std::size_t i : observations)
    if (i >= count) return fmt::format("{} has {} observations; there is no observation {}.", label, count, i);
  std::vector<std::size_t> sorted(observations.begin(), observations.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first: {3, 1, 3}
  // becomes {1, 3, 3} and then {1, 3}. A fixed order also makes the comparison below independent
  // of the order of picking.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // The same selection again is silent. That includes passing no indexes when nothing is selected.
  if (sorted == bench_selection_of(recon, label)) return std::nullopt;
  std::string text;
  if (sorted.empty())
    text = fmt::format("Cleared the selected observations of {}", label);
  else if (sorted.size() == 1)
    text = fmt::format("Selected observation {} of {}", sorted[0], label);
  else
    text = fmt::format("Selected observations {} of {}", fmt::join(sorted, ", "), label);
  // The text is finished by now, since sorted is moved away here.
  bench_observation_selection = BenchObservationSelection{std::move(sorted), *id, recon};
  action_log.write(action_log.clock().wall(), Kind::Selection, BENCH_OBSERVATIONS, false, std::move(text),
                   action_log::Work::just_now());
  return std::nullopt;
}

// A pick without toggle replaces the selection with one observation; with toggle it adds or
// removes that one and keeps the rest. From {1, 3}, toggling 1 leaves {3}, and toggling 2 gives
// {1, 2, 3}.
void AppState::pick_bench_observation(ReconId recon, std::string_view label, std::size_t observation, bool toggle) {
  std::vector<std::size_t> wanted{observation};
  if (toggle) {
    wanted = bench_selection_of(recon, label);
    if (const auto at = std::find(wanted.begin(), wanted.end(), observation); at != wanted.end())
      wanted.erase(at);
    else
      wanted.push_back(observation);
  }
  // Nothing is returned to the caller, so a refusal would be lost if it were not written as a
  // failed row. select_bench_observations puts the appended index in order.
  if (auto refused = select_bench_observations(recon, label, wanted))
    action_log.write(action_log.clock().wall(), Kind::Selection, std::nullopt, true, std::move(*refused),
                     action_log::Work::just_now());
}

// Gives a value only when exactly one observation is selected. None and several both give nullopt,
// so the caller never gets an arbitrary one out of a group.
std::optional<std::size_t> AppState::selected_bench_observation(ReconId recon, std::string_view label) const {
  const auto selection = bench_selection_of(recon, label);
  if (selection.size() != 1) return std::nullopt;
  return selection[0];
}

}  // namespace vyo_explorer::state
