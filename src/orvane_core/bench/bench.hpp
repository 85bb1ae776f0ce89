#pragma once

// The bench: the ordered, labelled items being worked on beside one reconstruction. A value: every
// operation returns a new bench, and items it did not touch share their tracks with the old one.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/track.hpp"

namespace orvane_core::bench {

// Process-unique; the first item of a process gets 1.
using ItemId = std::uint64_t;
// Draws the next identity from the process-wide counter.
ItemId next_item_id();

using SharedTrack = std::shared_ptr<const EditableTrack>;

struct BenchEntry {
  std::string label;
  SharedTrack track;
  ItemId id = 0;
};

namespace bench_error {
struct NoSuchItem {
  std::string label;
  bool operator==(const NoSuchItem&) const = default;
};
struct LabelTaken {
  std::string label;
  bool operator==(const LabelTaken&) const = default;
};
struct EmptyLabel {
  bool operator==(const EmptyLabel&) const = default;
};
struct ControlCharacter {
  char32_t character = 0;
  bool operator==(const ControlCharacter&) const = default;
};
}  // namespace bench_error

struct BenchError {
  std::variant<bench_error::NoSuchItem, bench_error::LabelTaken, bench_error::EmptyLabel,
               bench_error::ControlCharacter>
      error;
  std::string message() const;
  bool operator==(const BenchError&) const = default;
};

// A character in the debug form refusals show it in: between single quotes, control characters escaped
// ('\n', '\t', '\r', '\0', others as '\u{1b}').
std::string debug_char(char32_t c);

// Refuses a label with nothing but Unicode white space, or holding a control character (U+0000 to
// U+001F, U+007F to U+009F); a label that passes is used exactly as given.
std::expected<void, BenchError> check_label(std::string_view label);

class Bench;

struct ImageDeletion;

class Bench {
 public:
  const std::vector<BenchEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  // Appends the track under a label minted from `label` with a fresh ItemId; the label is not checked.
  std::pair<Bench, std::string> put(std::string_view label, SharedTrack track) const;
  std::pair<Bench, std::string> put(std::string_view label, EditableTrack track) const;

  SharedTrack get(std::string_view label) const;
  SharedTrack track(std::string_view label) const { return get(label); }
  std::optional<ItemId> id(std::string_view label) const;
  std::optional<std::string> label_of(ItemId id) const;
  std::optional<std::size_t> position(std::string_view label) const;
  std::vector<std::string> labels() const;

  // Refusals in order: no item called `label`; `to` fails check_label; another item is called `to`.
  std::expected<Bench, BenchError> rename(std::string_view label, std::string_view to) const;
  // The track in the item's place, keeping its order, label and ID.
  std::expected<Bench, BenchError> replace(std::string_view label, SharedTrack track) const;
  std::expected<Bench, BenchError> replace(std::string_view label, EditableTrack track) const;
  std::expected<Bench, BenchError> discard(std::string_view label) const;
  // Deletes an image from every track; items left without observations leave the bench.
  ImageDeletion delete_image(std::uint32_t image) const;
  // `label` when free, else the first free "label (n)" for n = 2, 3, ...
  std::string mint_label(std::string_view label) const;

 private:
  std::vector<BenchEntry> entries_;
};

struct ImageDeletion {
  Bench bench;
  std::vector<std::pair<ItemId, std::vector<std::optional<std::size_t>>>> maps;
  std::vector<std::string> removed;
  std::size_t deleted_count = 0;

  // The old-to-new observation map of an item whose track changed and that stayed; none otherwise.
  const std::vector<std::optional<std::size_t>>* observation_map(ItemId id) const;
};

}  // namespace orvane_core::bench
