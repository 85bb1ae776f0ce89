#pragma once

#include <cstddef>
#include <vector>

namespace orvane_core::features::optical_flow {

// Working arrays kept per thread between levels and calls, so that each level does not map and
// fault in fresh memory for its temporaries. At most kScratchPoolBytes stay pooled per thread.
inline constexpr std::size_t kScratchPoolBytes = std::size_t{64} << 20;

// A list of `n` values (contents unspecified), from this thread's pool when it has one large enough.
std::vector<float> take_scratch(std::size_t n);
// The same, or an empty list (no storage) when no pooled list is large enough.
std::vector<float> take_pooled_scratch(std::size_t n);
// Returns a list to this thread's pool, or frees it when the pool is full.
void give_scratch(std::vector<float>&& values);

// Fills lists from the pool and gives them all back when it ends.
class ScratchScope {
 public:
  ScratchScope() = default;
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;
  ~ScratchScope() {
    for (std::vector<float>* v : owned_) give_scratch(std::move(*v));
  }
  // Sets `v` to a pooled list of n values and gives it back at the end of the scope.
  std::vector<float>& adopt(std::vector<float>& v, std::size_t n) {
    v = take_scratch(n);
    owned_.push_back(&v);
    return v;
  }

 private:
  std::vector<std::vector<float>*> owned_;
};

}  // namespace orvane_core::features::optical_flow
