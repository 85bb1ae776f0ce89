#pragma once

#include <cstddef>
#include <vector>

namespace orvane_core::features::sift {

struct ScaleSpace;

// Image buffers of finished scale spaces, kept per thread for the next levels and images so that they
// cost neither fresh pages nor a zero fill. Bounded in total size; larger buffers are simply freed.
namespace buffer_pool {

// A buffer of exactly `n` samples whose contents are unspecified (the caller writes every one).
std::vector<float> take(std::size_t n);
// Hands a buffer back to this thread's pool.
void give_back(std::vector<float>&& buffer);
// Bytes held by this thread's pool.
std::size_t held_bytes();

}  // namespace buffer_pool

// Hands every level of `ss` back to this thread's buffer pool.
void recycle(ScaleSpace&& ss);

}  // namespace orvane_core::features::sift
