/*
 * Implements the bench as a value: operations look items up by label, copy the entry list, change
 * the copy and return it, while the tracks stay shared through pointers to const. Labels are
 * unique because put mints a free one and rename refuses a taken one. ItemIds come from a
 * process-wide counter and follow an item through rename, replace and image deletion, which lets
 * deletion results be looked up by ID. Label checks decode UTF-8 by hand, and refusals travel as
 * BenchError values that are turned into sentences on demand.
 */
#include "orvane_core/bench/bench.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "orvane_archive_io/utf8.hpp"
#include "orvane_core/camera/unicode_trim.hpp"

namespace orvane_core::bench {

namespace {
// Starts at 1, so a drawn ID differs from the 0 a default BenchEntry carries.
std::atomic<std::uint64_t> g_next_item_id{1};

// The code point of the well-formed sequence at the start of `s`, with its length; a byte that starts no
// well-formed sequence counts as itself.
std::pair<char32_t, std::size_t> decode_one(std::string_view s) {
  // Needs a non-empty `s`, since b(0) is read whatever the length.
  const std::size_t n = orvane_archive_io::utf8_sequence_length(s);
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (n <= 1) return {static_cast<char32_t>(b(0)), 1};
  // The shift keeps just the payload bits of the lead byte: n = 2 gives mask 0x1F, 3 gives 0x0F, 4
  // gives 0x07. For C2 85 that leaves 0x02, and the next line makes 0x02 << 6 | 0x05 = 0x85.
  char32_t c = b(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (b(i) & 0x3F);
  return {c, n};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
}  // namespace

// Relaxed order is enough: the atomic increment alone keeps IDs distinct across threads, and no
// other data is published through it.
ItemId next_item_id() { return g_next_item_id.fetch_add(1, std::memory_order_relaxed); }

std::string debug_char(char32_t c) {
  switch (c) {
    case U'\n': return "'\\n'";
    case U'\r': return "'\\r'";
    case U'\t': return "'\\t'";
    case U'\0': return "'\\0'";
    case U'\'': return "'\\''";
    case U'\\': return "'\\\\'";
    default: break;
  }
  if (is_control(c)) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  std::string out = "'";
  // UTF-8 of a code point that is not a control character.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+3000, for example, becomes E3 80 80: the top four bits go in the lead byte, then two
    // groups of six.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  out += '\'';
  return out;
}

std::string BenchError::message() const {
  if (const auto* e = std::get_if<bench_error::NoSuchItem>(&error))
    return fmt::format("nothing on the bench is called `{}`", e->label);
  if (const auto* e = std::get_if<bench_error::LabelTaken>(&error))
    return fmt::format("something on the bench is already called `{}`", e->label);
  if (std::holds_alternative<bench_error::EmptyLabel>(error)) return "an item needs a label with something in it";
  // The tests above leave one alternative. A new error kind needs its own branch before this line,
  // or std::get throws.
  const auto& e = std::get<bench_error::ControlCharacter>(error);
  return fmt::format("a label cannot hold a control character, and this one holds {}", debug_char(e.character));
}

std::expected<void, BenchError> check_label(std::string_view label) {
  // Trimming only decides emptiness; the caller's label is not altered. Blank labels are reported
  // as empty before their characters are examined.
  if (camera::trim_unicode_whitespace(label).empty()) return std::unexpected(BenchError{bench_error::EmptyLabel{}});
  for (std::size_t i = 0; i < label.size();) {
    const auto [c, n] = decode_one(label.substr(i));
    if (is_control(c)) return std::unexpected(BenchError{bench_error::ControlCharacter{c}});
    // decode_one returns a length of at least 1, so the loop advances even over malformed bytes.
    i += n;
  }
  return {};
}

// The returned string is the label actually stored, which callers need because it may differ from
// the one they asked for. The track must not be null: delete_image dereferences it.
std::pair<Bench, std::string> Bench::put(std::string_view label, SharedTrack track) const {
  Bench out = *this;
  std::string minted = mint_label(label);
  out.entries_.push_back(BenchEntry{minted, std::move(track), next_item_id()});
  return {std::move(out), std::move(minted)};
}

std::pair<Bench, std::string> Bench::put(std::string_view label, EditableTrack track) const {
  return put(label, std::make_shared<const EditableTrack>(std::move(track)));
}

// A null result means no such label. The returned pointer shares ownership, so the track outlives
// the bench it came from.
SharedTrack Bench::get(std::string_view label) const {
  const auto p = position(label);
  return p ? entries_[*p].track : nullptr;
}

std::optional<ItemId> Bench::id(std::string_view label) const {
  const auto p = position(label);
  if (!p) return std::nullopt;
  return entries_[*p].id;
}

std::optional<std::string> Bench::label_of(ItemId id) const {
  for (const BenchEntry& e : entries_)
    if (e.id == id) return e.label;
  return std::nullopt;
}

// Compares labels byte for byte, without trimming or case folding.
std::optional<std::size_t> Bench::position(std::string_view label) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].label == label) return i;
  return std::nullopt;
}

std::vector<std::string> Bench::labels() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const BenchEntry& e : entries_) out.push_back(e.label);
  return out;
}

std::expected<Bench, BenchError> Bench::rename(std::string_view label, std::string_view to) const {
  const auto p = position(label);
  if (!p) return std::unexpected(BenchError{bench_error::NoSuchItem{std::string(label)}});
  if (auto ok = check_label(to); !ok) return std::unexpected(ok.error());
  const auto other = position(to);
  // Finding the item itself is allowed, so renaming to the current label succeeds.
  if (other && *other != *p) return std::unexpected(BenchError{bench_error::LabelTaken{std::string(to)}});
  Bench out = *this;
  out.entries_[*p].label = std::string(to);
  return out;
}

std::expected<Bench, BenchError> Bench::replace(std::string_view label, SharedTrack track) const {
  const auto p = position(label);
  if (!p) return std::unexpected(BenchError{bench_error::NoSuchItem{std::string(label)}});
  Bench out = *this;
  // Only the pointer in the copy is switched; the old bench keeps the former track.
  out.entries_[*p].track = std::move(track);
  return out;
}

std::expected<Bench, BenchError> Bench::replace(std::string_view label, EditableTrack track) const {
  return replace(label, std::make_shared<const EditableTrack>(std::move(track)));
}

std::expected<Bench, BenchError> Bench::discard(std::string_view label) const {
  const auto p = position(label);
  if (!p) return std::unexpected(BenchError{bench_error::NoSuchItem{std::string(label)}});
  Bench out = *this;
  out.entries_.erase(out.entries_.begin() + static_cast<std::ptrdiff_t>(*p));
  return out;
}

ImageDeletion Bench::delete_image(std::uint32_t image) const {
  ImageDeletion out;
  for (const BenchEntry& e : entries_) {
    std::optional<TrackImageDeletion> d = e.track->delete_image(image);
    if (!d) {
      // An unaffected track is passed on as the same pointer and gets no map, which tells callers
      // that its observation indices still hold.
      out.bench.entries_.push_back(e);
      continue;
    }
    // Counted before the emptiness test, so observations of items that leave the bench are
    // included.
    out.deleted_count += d->deleted;
    if (d->track.observations.empty()) {
      out.removed.push_back(e.label);
      continue;
    }
    out.bench.entries_.push_back(
        BenchEntry{e.label, std::make_shared<const EditableTrack>(std::move(d->track)), e.id});
    out.maps.emplace_back(e.id, std::move(d->map));
  }
  return out;
}

std::string Bench::mint_label(std::string_view label) const {
  if (!position(label)) return std::string(label);
  // Ends because the bench is finite. Gaps are filled: with "a" and "a (3)" present, "a" mints "a
  // (2)".
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", label, n);
    if (!position(candidate)) return candidate;
  }
}

// The pointer aims into `maps` and is valid only while this object lives and `maps` is unchanged.
// Null does not tell an untouched item from a removed or unknown one.
const std::vector<std::optional<std::size_t>>* ImageDeletion::observation_map(ItemId id) const {
  for (const auto& [item, map] : maps)
    if (item == id) return &map;
  return nullptr;
}

}  // namespace orvane_core::bench
