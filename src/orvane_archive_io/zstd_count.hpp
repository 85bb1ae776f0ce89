#pragma once

#include <cstddef>

#include "orvane_archive_io/zstd_frame.hpp"

namespace orvane_archive_io::zstd_detail {

// Whether every frame that `chunks` feeds decodes completely to exactly `expected` bytes, counted
// through this thread's scratch with its reused context; a failure of any kind is "no".
bool chunks_decode_to(StoredChunks& chunks, std::size_t expected);

}  // namespace orvane_archive_io::zstd_detail
