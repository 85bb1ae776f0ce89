#pragma once

#include <cstddef>
#include <memory>

// Storage that solves hand on to the next one: a caller running many adjustments one after another
// (growth, the rounds of one adjustment) keeps the large per-solve buffers mapped in instead of
// allocating and faulting them in again on every call. What it holds never changes an answer.
namespace orvane_core::geometry::bundle_adjust {

class SolveWorkspace {
 public:
  struct Storage;

  SolveWorkspace();
  ~SolveWorkspace();
  SolveWorkspace(const SolveWorkspace&) = delete;
  SolveWorkspace& operator=(const SolveWorkspace&) = delete;

  // One solve at a time uses it.
  Storage& storage() { return *storage_; }
  // What its buffers hold room for, in bytes.
  std::size_t bytes() const;

 private:
  std::unique_ptr<Storage> storage_;
};

}  // namespace orvane_core::geometry::bundle_adjust
