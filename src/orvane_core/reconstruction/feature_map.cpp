/*
 * Stores the entries in a power-of-two table and resolves collisions by stepping to the next slot,
 * wrapping at the end. Insertion and lookup stop at the key or at the first free slot, which
 * relies on the table being at most half full and on entries never being erased one by one.
 */
#include "orvane_core/reconstruction/feature_map.hpp"

#include <algorithm>
#include <bit>

namespace orvane_core::reconstruction {

// Takes the top bits of the product: a capacity of 8 gives a shift of 61 and slots 0 to 7. The
// table must have grown once before this is called, since shifting by the initial 64 is undefined.
std::size_t FeatureMap::slot_of(std::uint32_t key) const {
  return static_cast<std::size_t>((std::uint64_t{key} * 0x9E3779B97F4A7C15ull) >> shift_);
}

void FeatureMap::grow(std::size_t capacity) {
  capacity = std::max<std::size_t>(std::bit_ceil(capacity), 8);
  std::vector<std::uint32_t> keys = std::move(keys_), values = std::move(values_);
  std::vector<std::uint8_t> used = std::move(used_);
  keys_.assign(capacity, 0);
  values_.assign(capacity, 0);
  used_.assign(capacity, 0);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  // Reinsertion below counts the entries again.
  size_ = 0;
  for (std::size_t i = 0; i < used.size(); ++i)
    if (used[i]) insert_or_assign(keys[i], values[i]);
}

void FeatureMap::reserve(std::size_t n) {
  if (2 * n > used_.size()) grow(2 * n);
}

void FeatureMap::insert_or_assign(std::uint32_t key, std::uint32_t value) {
  if (2 * (size_ + 1) > used_.size()) grow(2 * (size_ + 1));
  const std::size_t mask = used_.size() - 1;
  for (std::size_t s = slot_of(key);; s = (s + 1) & mask) {
    if (!used_[s]) {
      used_[s] = 1;
      keys_[s] = key;
      values_[s] = value;
      ++size_;
      return;
    }
    if (keys_[s] == key) {
      values_[s] = value;
      return;
    }
  }
}

std::optional<std::uint32_t> FeatureMap::find(std::uint32_t key) const {
  // Also covers a table without slots, where the mask would wrap around.
  if (size_ == 0) return std::nullopt;
  const std::size_t mask = used_.size() - 1;
  for (std::size_t s = slot_of(key);; s = (s + 1) & mask) {
    if (!used_[s]) return std::nullopt;
    if (keys_[s] == key) return values_[s];
  }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FeatureMap::sorted_entries() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < used_.size(); ++i)
    if (used_[i]) out.emplace_back(keys_[i], values_[i]);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvane_core::reconstruction
