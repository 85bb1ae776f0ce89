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

// A workspace lent for as long as it lives: one a finished caller handed back, or a fresh one. A chain
// of adjustments called one at a time (a script's rounds and checks, growth and the adjustment after it)
// keeps its buffers mapped in rather than faulting fresh pages in and handing them back on every call.
// As many are kept as run side by side, and none whose buffers grew past 256 MB.
class KeptWorkspace {
 public:
  KeptWorkspace();
  ~KeptWorkspace();
  KeptWorkspace(const KeptWorkspace&) = delete;
  KeptWorkspace& operator=(const KeptWorkspace&) = delete;

  SolveWorkspace& get() { return *workspace_; }

 private:
  std::unique_ptr<SolveWorkspace> workspace_;
};

}  // namespace orvane_core::geometry::bundle_adjust
