/*
 * Keeps the list of viewed tracks ordered by last showing and words the bars that differ from
 * their defaults. Lookups scan the entries and return pointers into the vector, which must not be
 * kept across insert, bring_forward or forget_node. insert does not look for an equal key, so
 * bring_forward has to be tried first and insert used only when it returns false.
 */
#include "vyo_explorer/bench/viewed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace vyo_explorer::bench::viewed {

namespace cb = orvane_core::bench;

void ViewedTracks::forget_node(scene::ReconId recon) {
  std::erase_if(entries, [&](const ViewedTrack& e) { return e.key.recon == recon; });
  // `current` is a key of its own, not a pointer to an entry, so erasing the entries does not
  // clear it.
  if (current && current->recon == recon) current.reset();
}

ViewedTrack* ViewedTracks::find(const ViewedKey& key) {
  auto at = std::find_if(entries.begin(), entries.end(), [&](const ViewedTrack& e) { return e.key == key; });
  return at == entries.end() ? nullptr : &*at;
}

const ViewedTrack* ViewedTracks::find(const ViewedKey& key) const {
  return const_cast<ViewedTracks*>(this)->find(key);
}

ViewedTrack* ViewedTracks::holding(const cb::SharedTrack& track) {
  // Without this, a null argument would match an entry whose track is null.
  if (!track) return nullptr;
  auto at = std::find_if(entries.begin(), entries.end(), [&](const ViewedTrack& e) { return e.track == track; });
  return at == entries.end() ? nullptr : &*at;
}

const ViewedTrack* ViewedTracks::holding(const cb::SharedTrack& track) const {
  return const_cast<ViewedTracks*>(this)->holding(track);
}

bool ViewedTracks::bring_forward(const ViewedKey& key) {
  auto at = std::find_if(entries.begin(), entries.end(), [&](const ViewedTrack& e) { return e.key == key; });
  if (at == entries.end()) return false;
  // Rotating up to and including the match keeps the others in order: A B C D with C found becomes
  // C A B D.
  std::rotate(entries.begin(), at, at + 1);
  return true;
}

void ViewedTracks::insert(ViewedTrack entry) {
  entries.insert(entries.begin(), std::move(entry));
  // With eight entries already held, the ninth pushes out the last one, the least recently shown.
  if (entries.size() > CAPACITY) entries.resize(CAPACITY);
}

namespace {

// The shortest text that reads back as the same double; whole values carry no decimal point.
std::string viewed_percent(double fraction) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest exact form, which always fits in 64
  // characters: 0.125 gives "12.5".
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, fraction * 100.0).ptr;
  return std::string(buffer, end);
}

// A NaN bar differs from every default.
bool viewed_differs(double value, double fallback) { return !(value == fallback); }

}  // namespace

std::string bars_phrase(const cb::Thresholds& bars) {
  // A default-constructed Thresholds supplies the defaults, so none are repeated here.
  const cb::Thresholds d;
  std::vector<std::string> pieces;
  const auto percent = [&](std::string_view name, double value, double fallback) {
    if (viewed_differs(value, fallback)) pieces.push_back(fmt::format("{} {}%", name, viewed_percent(value)));
  };
  // The full value is compared and only the text is rounded to one decimal.
  const auto pixels = [&](std::string_view name, double value, double fallback) {
    if (viewed_differs(value, fallback)) pieces.push_back(fmt::format("{} {:.1f} px", name, value));
  };
  percent("min ZNCC", bars.min_zncc, d.min_zncc);
  percent("min middle ZNCC", bars.min_zncc_middle, d.min_zncc_middle);
  pixels("max shift", bars.max_shift_px, d.max_shift_px);
  pixels("max self-similarity", bars.max_zncc_self_similarity_radius, d.max_zncc_self_similarity_radius);
  pixels("max projection error", bars.max_projection_error_px, d.max_projection_error_px);
  percent("geometry search min relative ZNCC", bars.geometry_search_min_relative_zncc,
          d.geometry_search_min_relative_zncc);
  std::string out;
  // The separator goes before every piece but the first, so no bars leave an empty string.
  for (const std::string& piece : pieces) out += (out.empty() ? "" : ", ") + piece;
  return out;
}

}  // namespace vyo_explorer::bench::viewed
