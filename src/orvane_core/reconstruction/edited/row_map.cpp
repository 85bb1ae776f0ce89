/*
 * Translates point indexes between the states before and after an edit, in both directions, with
 * an empty optional for a point that has no counterpart. RowMap answers either from dense tables,
 * which by_scan fills by comparing tracks, or from sorted lists of removed, vacated and moved rows
 * that are searched on demand. PointMap puts one interface over several kinds of edit and can
 * chain them, handing each step's result to the next.
 */
#include "orvane_core/reconstruction/edited/row_map.hpp"

#include <algorithm>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction {

// Out-of-range indexes are dropped, and the rest are sorted and made unique because the lookups
// count entries by binary search. With old_len 5, {7, 3, 1, 3} becomes {1, 3}.
RowMap RowMap::by_removal(std::uint32_t old_len, std::span<const std::uint32_t> indexes) {
  RowMap m;
  m.old_len = old_len;
  for (std::uint32_t i : indexes)
    if (i < old_len) m.removed.push_back(i);
  std::sort(m.removed.begin(), m.removed.end());
  m.removed.erase(std::unique(m.removed.begin(), m.removed.end()), m.removed.end());
  return m;
}

namespace {

struct TrackPair {
  std::uint32_t image;
  std::optional<std::uint32_t> feature;
  bool operator==(const TrackPair&) const = default;
};

// Pass features as true only when the set holds SiftFiles, since s is null otherwise. Without
// features, tracks compare by image alone.
std::vector<TrackPair> track_of(const ZuvoReconstruction& r, std::size_t p, bool features) {
  const auto& ps = r.point_set;
  std::vector<TrackPair> out;
  const std::size_t a = ps.observation_offsets[p], b = ps.observation_offsets[p + 1];
  const auto* s = std::get_if<SiftFiles>(&ps.observation_source);
  for (std::size_t row = a; row < b; ++row) {
    TrackPair t{ps.observations[row].image_index, std::nullopt};
    if (features) {
      ORVANE_CHECK(row < s->feature_indexes.size(), "feature indexes cover the observations");
      t.feature = s->feature_indexes[row];
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace

// Matches greedily in order: each new point takes the first old point, from the cursor on, whose
// mapped track contains the new track as an ordered subsequence. With old image tracks {0, 1}, {0,
// 2}, {1, 2} and new tracks {0, 1}, {2}, {1, 2}, the matches are 0, 1 and 2. A new point without a
// match leaves the cursor where it is.
std::expected<RowMap, EditError> RowMap::by_scan(
    const ZuvoReconstruction& old_r, const ZuvoReconstruction& new_r,
    const std::optional<std::vector<std::optional<std::uint32_t>>>& image_map) {
  if (image_map && image_map->size() != old_r.image_count())
    return std::unexpected(EditError{.kind = EditError::Kind::ImageMapLength,
                                     .image_count = old_r.image_count(),
                                     .entries = image_map->size()});
  const bool features = std::holds_alternative<SiftFiles>(old_r.point_set.observation_source) &&
                        std::holds_alternative<SiftFiles>(new_r.point_set.observation_source);
  ORVANE_CHECK(old_r.point_set.observation_offsets.size() == old_r.point_count() + 1 &&
                   new_r.point_set.observation_offsets.size() == new_r.point_count() + 1,
               "the observation offsets cover the points");
  DenseRowTables t;
  t.forward.assign(old_r.point_count(), std::nullopt);
  t.inverse.assign(new_r.point_count(), std::nullopt);
  std::size_t cursor = 0;
  for (std::size_t j = 0; j < new_r.point_count(); ++j) {
    const auto want = track_of(new_r, j, features);
    // An empty track is a subsequence of any track and would claim the next old point, so it stays
    // unmatched.
    if (want.empty()) continue;
    for (std::size_t i = cursor; i < old_r.point_count(); ++i) {
      std::size_t k = 0;
      for (TrackPair have : track_of(old_r, i, features)) {
        if (image_map) {
          ORVANE_CHECK(have.image < image_map->size(), "observation image index is below the image count");
          const auto mapped = (*image_map)[have.image];
          // An observation in a dropped image is skipped and does not rule the old point out.
          if (!mapped) continue;
          have.image = *mapped;
        }
        if (k < want.size() && have == want[k]) ++k;
      }
      if (k == want.size()) {
        t.forward[i] = static_cast<std::uint32_t>(j);
        t.inverse[j] = static_cast<std::uint32_t>(i);
        cursor = i + 1;
        break;
      }
    }
  }
  RowMap m;
  m.old_len = static_cast<std::uint32_t>(old_r.point_count());
  m.dense = std::move(t);
  return m;
}

std::optional<std::uint32_t> RowMap::forward(std::uint32_t i) const {
  if (dense) return i < dense->forward.size() ? dense->forward[i] : std::nullopt;
  if (i < old_len) {
    if (std::binary_search(removed.begin(), removed.end(), i) ||
        std::binary_search(vacated.begin(), vacated.end(), i))
      return std::nullopt;
    // Each removed index below i closes one gap: with removed {1, 4}, index 5 moves to row 3.
    // Vacated positions are not subtracted because their rows are still occupied.
    const auto below = std::lower_bound(removed.begin(), removed.end(), i) - removed.begin();
    return static_cast<std::uint32_t>(i - below);
  }
  auto it = std::lower_bound(moved.begin(), moved.end(), i,
                             [](const auto& pair, std::uint32_t v) { return pair.first < v; });
  if (it != moved.end() && it->first == i) return it->second;
  return std::nullopt;
}

std::optional<std::uint32_t> RowMap::inverse(std::uint32_t row) const {
  if (dense) return row < dense->inverse.size() ? dense->inverse[row] : std::nullopt;
  // Moved rows are looked up first, otherwise a replaced position would resolve to the base point
  // it displaced.
  auto it = std::lower_bound(moved_by_new.begin(), moved_by_new.end(), row,
                             [](const auto& pair, std::uint32_t v) { return pair.second < v; });
  if (it != moved_by_new.end() && it->second == row) return it->first;
  // The smallest k ≥ 1 with fewer than k removed entries below row + k.
  auto removed_below = [this](std::uint64_t v) {
    return static_cast<std::uint64_t>(std::lower_bound(removed.begin(), removed.end(), v) - removed.begin());
  };
  // Since removed has no duplicates, the condition stays true once it holds, and it holds at size
  // + 1, so bisection works. For removed {1, 3} and row 2, k = 2 fails because two entries lie
  // below 4, leaving k = 3 and index 4, the third survivor. The sums use 64 bits so that they
  // cannot wrap.
  std::uint64_t lo = 1, hi = removed.size() + 1;
  while (lo < hi) {
    const std::uint64_t k = lo + (hi - lo) / 2;
    if (removed_below(std::uint64_t{row} + k) < k)
      hi = k;
    else
      lo = k + 1;
  }
  const std::uint64_t i = std::uint64_t{row} + lo - 1;
  if (i < old_len) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

std::vector<std::optional<std::uint32_t>> RowMap::forward_dense(std::uint32_t n) const {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(forward(i));
  return out;
}

std::vector<std::uint32_t> RowMap::inverse_dense(std::uint32_t n) const {
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::uint32_t r = 0; r < n; ++r) {
    // Requires a source for each row below n, so a by_scan map with an unmatched row in that range
    // fails the check.
    const auto i = inverse(r);
    ORVANE_CHECK(i.has_value(), "every materialised row has a source");
    out.push_back(*i);
  }
  return out;
}

// The names are picked by variant index, so their order must follow the order of the alternatives.
std::string_view PointMap::kind() const {
  static constexpr std::string_view names[] = {"removed", "replaced", "created", "rows", "chain"};
  return names[value.index()];
}

// Removed leaves the surviving indexes unchanged; only Rows can close gaps. Its list must be
// sorted for the binary search. Indexes outside a Replaced pair map to themselves, and a Chain
// runs first to last, stopping once a point is lost. An empty chain is the identity.
std::optional<std::uint32_t> PointMap::forward(std::uint32_t i) const {
  if (const auto* r = std::get_if<Removed>(&value))
    return std::binary_search(r->indexes.begin(), r->indexes.end(), i) ? std::nullopt : std::optional(i);
  if (const auto* r = std::get_if<Replaced>(&value)) {
    for (const auto& [o, n] : r->pairs)
      if (o == i) return n;
    return i;
  }
  if (std::holds_alternative<Created>(value)) return i;
  if (const auto* r = std::get_if<Rows>(&value)) return r->map.forward(i);
  std::optional<std::uint32_t> v = i;
  for (const auto& m : std::get<Chain>(value).maps) {
    v = m.forward(*v);
    if (!v) return std::nullopt;
  }
  return v;
}

std::optional<std::uint32_t> PointMap::inverse(std::uint32_t i) const {
  if (const auto* r = std::get_if<Removed>(&value))
    return std::binary_search(r->indexes.begin(), r->indexes.end(), i) ? std::nullopt : std::optional(i);
  if (const auto* r = std::get_if<Replaced>(&value)) {
    for (const auto& [o, n] : r->pairs)
      if (n == i) return o;
    return i;
  }
  // A created point has no earlier index. The search is linear, so this list needs no particular
  // order.
  if (const auto* r = std::get_if<Created>(&value))
    return std::find(r->indexes.begin(), r->indexes.end(), i) != r->indexes.end() ? std::nullopt
                                                                                 : std::optional(i);
  if (const auto* r = std::get_if<Rows>(&value)) return r->map.inverse(i);
  std::optional<std::uint32_t> v = i;
  const auto& maps = std::get<Chain>(value).maps;
  // Undoing a chain starts from its last map, because that map produced the index passed in.
  for (auto it = maps.rbegin(); it != maps.rend(); ++it) {
    v = it->inverse(*v);
    if (!v) return std::nullopt;
  }
  return v;
}

}  // namespace orvane_core::reconstruction
