#pragma once

#include <cstdint>
#include <string_view>

namespace orvane_core_base::numeric {

// SipHash-1-3 of `bytes` with a zero key: one compression round a word, three finalisation rounds. It is
// the hash CPython gives bytes and str when PYTHONHASHSEED is 0, so fingerprints can be checked there.
std::uint64_t siphash13_zero_key(std::string_view bytes);

}  // namespace orvane_core_base::numeric
