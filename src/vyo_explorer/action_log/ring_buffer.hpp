#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace vyo_explorer::action_log {

// A double-ended queue on one growing circular array: appending, dropping the oldest and indexing are
// constant time, and positions stay in age order so a sorted key can be bisected.
template <class T>
class RingBuffer {
public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Position 0 is the oldest element.
  T& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }

  void pop_front() {
    ORVANE_CHECK(size_ > 0, "pop_front on an empty ring buffer");
    slots_[head_] = T{};  // release what the element holds now, not when the slot is reused
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

  void clear() {
    slots_.clear();
    head_ = 0;
    size_ = 0;
  }

private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vyo_explorer::action_log
