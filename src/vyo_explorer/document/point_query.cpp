/*
 * Turns what a user typed into a point of a loaded reconstruction. parse_point_query accepts a
 * bare index or a full ID and yields a PointQuery; resolve_point_query then finds the
 * reconstruction, locates the version where the ID was minted and follows the point from there to
 * the current version. A bare index needs a selected reconstruction, while an ID can find its own
 * by hash. Failures on the way come back as messages meant for the user.
 */
#include "vyo_explorer/document/point_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "orvane_archive_io/debug_quote.hpp"
#include "vyo_explorer/document/point_ids.hpp"

namespace vyo_explorer::goto_point {

namespace {

using orvane_archive_io::debug_quoted_clipped;
using Resolved = std::expected<std::pair<scene::ReconId, std::uint32_t>, std::string>;

// The white space characters beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> WIDE_SPACES{
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// Strips both ends in a loop because ASCII and wide spaces may be mixed. A wide space is matched
// and removed as its whole UTF-8 sequence, so no other character is cut in half. The result is a
// view into the caller's text and lives no longer than it.
std::string_view trim(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (ascii_space(s.front())) {
      s.remove_prefix(1);
      again = true;
      continue;
    }
    for (std::string_view w : WIDE_SPACES) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (ascii_space(s.back())) {
      s.remove_suffix(1);
      again = true;
      continue;
    }
    for (std::string_view w : WIDE_SPACES) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        again = true;
        break;
      }
    }
  }
  return s;
}

// Empty text does not count as digits, so a lone "#" ends in the general error and is not read as
// 0.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal of digits only; nothing on overflow.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. At
    // 1844674407370955161 a next digit of 5 gives exactly the largest 64-bit value and passes; a 6
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string general(std::string_view t) {
  return fmt::format("{} is not a point index or ID. Expected 12345 or pt3d_a1b2c3d4_12345.", debug_quoted_clipped(t));
}

// Whether a version's base is, or descends from, content with this hash.
bool version_holds(const document::Version& v, std::string_view h) {
  // A released version has no contents, so `edited` must not be read.
  if (v.released()) return false;
  if (const auto full = point_ids::full_base_hash(*v.edited); full && hash_matches(*full, h)) return true;
  const auto& base = v.edited->base();
  // The recorded hash is tried separately because full_base_hash may give nothing.
  if (const std::string& recorded = base.content_hash.content_xxh128; !recorded.empty() && hash_matches(recorded, h))
    return true;
  for (const auto& entry : base.metadata.lineage) {
    if (hash_matches(entry.hash, h)) return true;
  }
  return false;
}

// Looks in the same places as minted_at: created points, base content and lineage. The two must
// change together, or a reconstruction chosen here would not be able to place the point.
bool holds(const scene::SceneNode& node, std::string_view h) {
  if (point_ids::holds_hash(node.history, h)) return true;
  for (const document::Version& v : node.history.versions) {
    if (version_holds(v, h)) return true;
  }
  return false;
}

std::string searched(std::span<const scene::SceneNode> nodes) {
  if (nodes.empty()) return "no loaded reconstructions";
  std::string labels;
  for (const scene::SceneNode& n : nodes) {
    if (!labels.empty()) labels += ", ";
    labels += n.label;
  }
  if (nodes.size() == 1) return "1 reconstruction (" + labels + ")";
  return fmt::format("{} reconstructions ({})", nodes.size(), labels);
}

// `row` is the point's index in the numbering of `version`, ready for follow. `through_lineage`
// asks the caller to check that the point is live at the end.
struct Start {
  document::VersionSerial version;
  std::uint32_t row = 0;
  bool through_lineage = false;
};

// Where the id was minted: the first matching edit, else the first version whose content or lineage
// matches.
std::expected<Start, std::string> minted_at(const scene::SceneNode& node, std::string_view h, std::uint32_t i) {
  const document::History& history = node.history;
  // Edits are searched through the steps, so an ID minted on a branch that was later discarded
  // still finds its start.
  for (const document::VersionSerial serial : history.all_serials()) {
    const document::Step* step = nullptr;
    for (const document::Step& s : history.steps) {
      if (s.to == serial) {
        step = &s;
        break;
      }
    }
    if (step == nullptr || !step->created || !hash_matches(step->created->hash, h)) continue;
    const auto& created = step->created->indices;
    // A matching hash settles where the ID belongs, so a number out of range is reported at once
    // and later matches are not tried.
    if (i >= created.size()) {
      return std::unexpected(fmt::format("The edit with hash {} created {} points, so index {} is out of range.", h,
                                         created.size(), i));
    }
    // Turns the place in the list back into an index: number 1 of created points {12, 15} starts
    // at row 15.
    return Start{serial, created[i], false};
  }
  for (const document::Version& v : history.versions) {
    if (v.released()) continue;
    const auto& base = v.edited->base();
    const auto full = point_ids::full_base_hash(*v.edited);
    const std::string& recorded = base.content_hash.content_xxh128;
    if ((full && hash_matches(*full, h)) || (!recorded.empty() && hash_matches(recorded, h))) {
      const std::size_t n = base.point_count();
      if (n <= i) {
        return std::unexpected(
            fmt::format("The content with hash {} has {} points, so index {} is out of range.", h, n, i));
      }
      return Start{v.serial, i, false};
    }
    for (const auto& entry : base.metadata.lineage) {
      if (!hash_matches(entry.hash, h)) continue;
      // The lineage entry maps rows of the earlier content to rows of this base, so IDs from
      // before a save can still be resolved.
      const auto row = entry.map.forward(i);
      if (!row) {
        return std::unexpected(fmt::format("{} records where the content with hash {} went, and row {} is not in it.",
                                           node.label, h, i));
      }
      return Start{v.serial, *row, true};
    }
  }
  return std::unexpected(fmt::format("{} has never held content with hash {}.", node.label, h));
}

// Where the point was last held on the way `follow` walked. Up from `from` it stops at the version whose
// step created the point, which still holds it; down it stops at the version whose step deleted it, so
// the point was last in that step's parent.
document::VersionSerial last_there(const document::History& history, document::VersionSerial from,
                                   document::VersionSerial gone) {
  // With a point created in c, following from c fails at c, which is in its own ancestry, so c is
  // the answer. With a point deleted by the step from a to b, following from a fails at b, which
  // is not an ancestor of a, so the answer is a.
  const auto up = history.ancestry(from);
  if (std::find(up.begin(), up.end(), gone) != up.end()) return gone;
  if (const document::Step* step = history.step_to(gone)) return step->from;
  return gone;
}

std::string no_live_point(const scene::SceneNode& node, std::uint64_t i) {
  return fmt::format("{} has no point {} — that index names no live point.", node.label, i);
}

}  // namespace

// Whether `stored` begins with `wanted`, ignoring ASCII case. The order of the arguments matters:
// the 8 characters of an ID match a 32-character hash, but not the reverse.
bool hash_matches(std::string_view stored, std::string_view wanted) {
  if (stored.size() < wanted.size()) return false;
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    if (lower(stored[k]) != lower(wanted[k])) return false;
  }
  return true;
}

std::expected<PointQuery, std::string> parse_point_query(std::string_view text) {
  const std::string_view t = trim(text);
  // The "#" is dropped for a bare index only, with space allowed after it, as in "# 12". The ID
  // branch below works on `t`, so "#pt3d_..." is refused for its prefix.
  const std::string_view d = t.starts_with('#') ? trim(t.substr(1)) : t;
  if (all_digits(d)) {
    const auto value = decimal(d);
    if (!value) return std::unexpected(fmt::format("Point index {} is too large.", d));
    return IndexQuery{*value};
  }
  const std::size_t first = t.find('_');
  if (first == std::string_view::npos) return std::unexpected(general(t));
  // Only the first two underscores split the text; a further one stays in the index part and fails
  // the digit test, as in "pt3d_ab_1_2".
  const std::size_t second = t.find('_', first + 1);
  if (second == std::string_view::npos) return std::unexpected(general(t));
  const std::string_view prefix = t.substr(0, first);
  // hash_matches compares only the beginning of the prefix, so the length test is what makes this
  // a full match.
  if (prefix.size() != 4 || !hash_matches(prefix, "pt3d")) return std::unexpected(general(t));
  const std::string_view hash = t.substr(first + 1, second - first - 1);
  const std::string_view index = t.substr(second + 1);
  if (hash.empty() || hash.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "{} is not a reconstruction hash — expected hex digits, as in pt3d_a1b2c3d4_12345.", debug_quoted_clipped(hash)));
  }
  // One leading plus is accepted: "+12" reads as 12, while "++12" is refused.
  const std::string_view digits = index.starts_with('+') ? index.substr(1) : index;
  const auto value = all_digits(digits) ? decimal(digits) : std::nullopt;
  if (!value) {
    return std::unexpected(fmt::format(
        "{} is not a point index — expected a number, as in pt3d_a1b2c3d4_12345.", debug_quoted_clipped(index)));
  }
  // IDs that differ only in letter case give the same query, and messages show the hash in lower
  // case.
  std::string lowered(hash);
  for (char& c : lowered) c = lower(c);
  return IdQuery{std::move(lowered), *value};
}

Resolved resolve_point_query(std::span<const scene::SceneNode> nodes, std::optional<scene::ReconId> selected,
                             const PointQuery& query) {
  const scene::SceneNode* chosen = selected ? scene::find_node(nodes, *selected) : nullptr;
  if (const auto* bare = std::get_if<IndexQuery>(&query)) {
    if (chosen == nullptr) {
      // With reconstructions loaded the remedy is choosing one, not opening a file.
      if (nodes.empty()) return std::unexpected(std::string("No reconstruction is loaded — use File ▸ Open first."));
      return std::unexpected(
          std::string("No reconstruction is selected — select one, or give the full ID with its hash."));
    }
    // The range test must come before the cast: 4294967296 would otherwise become 0 and select the
    // wrong point.
    if (bare->index <= std::numeric_limits<std::uint32_t>::max() &&
        chosen->edited().point(static_cast<std::uint32_t>(bare->index))) {
      return std::pair{chosen->id, static_cast<std::uint32_t>(bare->index)};
    }
    return std::unexpected(no_live_point(*chosen, bare->index));
  }
  const auto& id = std::get<IdQuery>(query);
  const std::string& h = id.hash;
  // The selected reconstruction wins when several hold the hash; otherwise the first in the list
  // that does is taken.
  const scene::SceneNode* node = chosen != nullptr && holds(*chosen, h) ? chosen : nullptr;
  for (std::size_t k = 0; node == nullptr && k < nodes.size(); ++k) {
    if (holds(nodes[k], h)) node = &nodes[k];
  }
  if (node == nullptr) {
    return std::unexpected(
        fmt::format("No loaded reconstruction has content hash {} — searched {}; open the .zuvo file this ID came from.",
                    h, searched(nodes)));
  }
  // Tested after the search, so an unknown hash is reported before an index that is too large.
  if (id.index > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("Point index {} is too large.", id.index));
  }
  const auto i = static_cast<std::uint32_t>(id.index);
  const auto start = minted_at(*node, h, i);
  if (!start) return std::unexpected(start.error());
  const document::History& history = node->history;
  const document::Version& current = history.current_version();
  // The minting version may be older than the current one or on another branch; follow climbs to
  // the common ancestor and comes down, renumbering the point at each step.
  const document::Followed followed = history.follow(start->version, current.serial, start->row);
  if (!followed) {
    return std::unexpected(fmt::format("{}: the point pt3d_{}_{} names is not in {}; it was last there at {}.",
                                       node->label, h, i, current.label, last_there(history, start->version, followed.error()).text()));
  }
  // A lineage row can name a point the loaded file no longer holds live.
  if (start->through_lineage && !node->edited().point(*followed)) return std::unexpected(no_live_point(*node, *followed));
  return std::pair{node->id, *followed};
}

}  // namespace vyo_explorer::goto_point
