/*
 * Splits a bench track in two, or duplicates one, and returns a new bench with a report while the
 * bench passed in stays unchanged. Both operations find the item by label, edit copies of it and
 * put the new track under a label derived from the old one. A split validates its indices first,
 * then deals the observations out in order, moves the cluster reference along and brings the
 * split-off part down to the cluster stage if needed.
 */
#include "orvane_core/bench/split.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench {

std::string SplitError::message() const {
  switch (kind) {
    case Kind::NoSuchTrack: return fmt::format("no track on the bench is called `{}`", label);
    case Kind::NothingNamed: return "splitting off no observations would make an empty track";
    case Kind::EverythingNamed:
      return fmt::format("splitting off all {} observations would leave an empty track", count);
    case Kind::PastTheEnd: return fmt::format("observation {} is past the {} observations of this track", index, count);
    // Reads `stage` without testing it, so an error of this kind must be built with one.
    case Kind::Downgrade: return stage->message();
  }
  return {};
}

std::string DuplicateError::message() const { return fmt::format("nothing on the bench is called `{}`", label); }

namespace {
// A cluster's reference follows its observation into whichever track it went to; the other track's
// reference is 0, and both lose the cut template.
void carry_reference(EditableTrack& track, const std::vector<std::optional<std::size_t>>& map, std::size_t reference) {
  ClusterStage* cs = track.cluster_stage();
  if (!cs) return;
  cs->cut_template.reset();
  // With reference 3 and observations 1 and 3 of four split off, the second track's reference
  // becomes 1 and the first track's 0. The size test covers a reference past the end.
  cs->reference = reference < map.size() && map[reference] ? *map[reference] : 0;
}
}  // namespace

std::expected<std::pair<Bench, SplitReport>, SplitError> split(const Bench& bench,
                                                               const reconstruction::EditedReconstruction& edited,
                                                               std::string_view label,
                                                               std::span<const std::size_t> observations) {
  const SharedTrack item = bench.get(label);
  if (!item) return std::unexpected(SplitError{SplitError::Kind::NoSuchTrack, std::string(label), 0, 0, {}});
  if (observations.empty()) return std::unexpected(SplitError{SplitError::Kind::NothingNamed, {}, 0, 0, {}});
  std::vector<std::size_t> named(observations.begin(), observations.end());
  // The loop below walks `named` with one cursor, which needs ascending order without repeats: 2,
  // 0, 2 becomes 0, 2.
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  const std::size_t n = item->observations.size();
  for (std::size_t i : named)
    if (i >= n) return std::unexpected(SplitError{SplitError::Kind::PastTheEnd, {}, i, n, {}});
  // After the range check the indices are distinct and below n, so n of them means every
  // observation was named.
  if (named.size() == n) return std::unexpected(SplitError{SplitError::Kind::EverythingNamed, {}, 0, n, {}});

  EditableTrack first = *item;
  first.observations.clear();
  EditableTrack second = *item;
  // The origin stays with the first track alone.
  second.origin.reset();
  second.observations.clear();
  std::vector<std::optional<std::size_t>> to_first(n), to_second(n);
  for (std::size_t i = 0, k = 0; i < n; ++i) {
    if (k < named.size() && named[k] == i) {
      ++k;
      to_second[i] = second.observations.size();
      second.observations.push_back(item->observations[i]);
    } else {
      to_first[i] = first.observations.size();
      first.observations.push_back(item->observations[i]);
    }
  }
  if (const ClusterStage* cs = item->cluster_stage()) {
    carry_reference(first, to_first, cs->reference);
    carry_reference(second, to_second, cs->reference);
  }
  // Runs before the bench is touched, so a refused downgrade returns just the error.
  if (second.track_stage()) {
    auto down = downgrade_to_cluster(second, edited);
    if (!down) return std::unexpected(SplitError{SplitError::Kind::Downgrade, {}, 0, 0, down.error()});
    second = std::move(down->first);
  }
  // Both counts are read before the tracks are moved away.
  const std::size_t moved = second.observations.size(), kept = first.observations.size();
  auto replaced = bench.replace(label, std::move(first));
  ORVANE_CHECK(replaced.has_value(), "the item was found above");
  // Put on the bench that replace returned, so the result holds both changes; the report carries
  // the label put gives back.
  auto [out, taken] = replaced->put(fmt::format("{}-split", label), std::move(second));
  return std::pair{std::move(out), SplitReport{std::move(taken), moved, kept}};
}

std::expected<std::pair<Bench, DuplicateReport>, DuplicateError> duplicate(const Bench& bench, std::string_view label) {
  const SharedTrack item = bench.get(label);
  if (!item) return std::unexpected(DuplicateError{std::string(label)});
  EditableTrack copy = *item;
  copy.origin.reset();
  // Read before `copy` is moved into put.
  const std::size_t count = copy.observations.size();
  auto [out, taken] = bench.put(fmt::format("{} copy", label), std::move(copy));
  return std::pair{std::move(out), DuplicateReport{std::move(taken), std::string(label), count}};
}

}  // namespace orvane_core::bench
