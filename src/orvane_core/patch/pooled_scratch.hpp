#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// Working buffers kept per thread between calls, so that a call does not allocate, and hand back to the
// heap, the same few hundred kilobytes every time. A scope takes its own object off the thread's list and
// returns it at the end, so a call nested on the same thread (a task run while a parallel loop waits) gets
// another object rather than the one in use.
namespace orvane_core::patch {

template <class T>
class PooledScratch {
 public:
  PooledScratch() {
    auto& list = free_list();
    if (list.empty()) {
      item_ = std::make_unique<T>();
    } else {
      item_ = std::move(list.back());
      list.pop_back();
    }
  }
  PooledScratch(const PooledScratch&) = delete;
  PooledScratch& operator=(const PooledScratch&) = delete;
  ~PooledScratch() {
    auto& list = free_list();
    if (list.size() < kMaxPooled) list.push_back(std::move(item_));
  }

  T& operator*() { return *item_; }
  T* operator->() { return item_.get(); }

 private:
  static constexpr std::size_t kMaxPooled = 4;
  static std::vector<std::unique_ptr<T>>& free_list() {
    thread_local std::vector<std::unique_ptr<T>> list;
    return list;
  }
  std::unique_ptr<T> item_;
};

}  // namespace orvane_core::patch
