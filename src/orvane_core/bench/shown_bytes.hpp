#pragma once

#include <cstdint>
#include <string>

namespace orvane_core::bench {

// A byte count as the bench's sentences show it: "256 MB", "1.5 GB", "294 KB", "12 bytes" (binary units,
// one decimal below ten of a unit, whole units from ten up).
std::string shown_bytes(std::uint64_t n);

}  // namespace orvane_core::bench
