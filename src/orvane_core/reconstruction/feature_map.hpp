#pragma once

// The map from a feature index of one image to the point that observes it: open addressing over flat
// arrays, so that a reconstruction's millions of entries cost no allocation each.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvane_core::reconstruction {

class FeatureMap {
 public:
  // Room for n entries without growing.
  void reserve(std::size_t n);
  // Sets key's point, replacing an earlier one.
  void insert_or_assign(std::uint32_t key, std::uint32_t value);
  std::optional<std::uint32_t> find(std::uint32_t key) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // (feature, point) pairs in ascending feature order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted_entries() const;

 private:
  std::size_t slot_of(std::uint32_t key) const;
  void grow(std::size_t capacity);

  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> values_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace orvane_core::reconstruction
