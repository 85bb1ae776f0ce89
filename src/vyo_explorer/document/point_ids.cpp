/*
 * Makes the identifier that names a point across edits and saves, and tells whether an edit's hash
 * is known to a history. mint follows the point back from the current version through the step
 * maps, then picks the base or edit to name it by: the saved version first, then the edit that
 * created it, then the oldest held base. The steps outlive dropped and released versions, so the
 * walk relies on them and reads version contents only when it needs a base hash.
 */
#include "vyo_explorer/document/point_ids.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace vyo_explorer::point_ids {

namespace {

using document::VersionSerial;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// "pt3d_" + the first 8 hash characters + "_" + n, when the held version carries `index` in its base.
std::optional<std::string> base_identifier(const document::History& h, VersionSerial serial,
                                           std::uint32_t index) {
  // A serial in the chain may belong to a version that is no longer listed or has been released,
  // and then there is no base to read.
  const auto at = h.index_of(serial);
  if (!at || h.versions[*at].released()) return std::nullopt;
  const auto& edited = *h.versions[*at].edited;
  // Points added by an edit lie beyond the base's count, and the base hash says nothing about
  // them.
  if (index >= edited.base_point_count()) return std::nullopt;
  const auto hash = full_base_hash(edited);
  if (!hash) return std::nullopt;
  return fmt::format("pt3d_{}_{}", hash->substr(0, 8), index);
}

}  // namespace

std::optional<std::string> full_base_hash(const document::EditedReconstruction& edited) {
  const auto hash = edited.base_content_hash();
  // The length check lets callers take the first 8 characters without testing again.
  if (!hash || hash->content_xxh128.size() != 32) return std::nullopt;
  return hash->content_xxh128;
}

std::optional<std::string> mint(const scene::SceneNode& node, std::uint32_t index) {
  const auto& h = node.history;
  // Pairs of a version and the point's index there, current version first. Indexes may differ
  // between versions, so a pair must stay together.
  std::vector<std::pair<VersionSerial, std::uint32_t>> chain{{h.current_version().serial, index}};
  const document::CreatedPoints* creator = nullptr;
  std::size_t position = 0;
  // A path to the root has at most one more version than there are steps, which bounds the walk.
  while (chain.size() <= h.steps.size()) {
    const auto [serial, i] = chain.back();
    const auto* step = h.step_to(serial);
    if (step == nullptr) break;
    if (step->created) {
      const auto& made = step->created->indices;
      if (const auto it = std::find(made.begin(), made.end(), i); it != made.end()) {
        creator = &*step->created;
        // The identifier uses the place in the list, not the index: with created points {12, 15},
        // index 15 becomes 1. minted_at in point_query.cpp undoes this with created[i].
        position = std::size_t(it - made.begin());
        break;
      }
    }
    const auto parent = step->map.inverse(i);
    if (!parent) break;
    chain.emplace_back(step->from, *parent);
  }
  // The saved file's numbering is preferred: it is what is on disk.
  for (const auto& [serial, i] : chain)
    if (serial == h.saved) {
      if (auto id = base_identifier(h, serial, i)) return id;
      break;
    }
  if (creator != nullptr) {
    ORVANE_CHECK(creator->hash.size() >= 8, "a created-points hash has 32 characters");
    return fmt::format("pt3d_{}_{}", creator->hash.substr(0, 8), position);
  }
  // Reached when no creating edit was found; the chain is read backwards so that the oldest usable
  // base gives the name.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (auto id = base_identifier(h, it->first, it->second)) return id;
  return std::nullopt;
}

bool holds_hash(const document::History& history, std::string_view text) {
  // Goes through the serials and not the held versions, so edits on a discarded branch still
  // count.
  for (const auto serial : history.all_serials()) {
    const auto* step = history.step_to(serial);
    if (step == nullptr || !step->created) continue;
    const auto& hash = step->created->hash;
    // std::equal reads as many characters from the hash as `text` has, so a shorter hash must be
    // skipped first.
    if (hash.size() < text.size()) continue;
    if (std::equal(text.begin(), text.end(), hash.begin(),
                   [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
      return true;
  }
  return false;
}

}  // namespace vyo_explorer::point_ids
