/*
 * Builds the content of a file in memory by appending values; each append returns the object
 * itself, so chained calls read in file order.
 */
#pragma once

// Little-endian byte strings for hand-made COLMAP files (tests only).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvane_colmap::testing {

struct Bytes {
  std::vector<std::uint8_t> data;

  template <class T>
  Bytes& put(T value) {
    // Copies the value's memory as it stands, so the little-endian order is that of the machine.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    data.insert(data.end(), p, p + sizeof(T));
    return *this;
  }
  Bytes& u8(std::uint8_t v) { return put(v); }
  Bytes& u32(std::uint32_t v) { return put(v); }
  Bytes& i32(std::int32_t v) { return put(v); }
  Bytes& u64(std::uint64_t v) { return put(v); }
  Bytes& f64(double v) { return put(v); }
  Bytes& text(const std::string& s) {
    data.insert(data.end(), s.begin(), s.end());
    // The terminating zero is what read_until_zero stops at.
    data.push_back(0);
    return *this;
  }
};

}  // namespace orvane_colmap::testing
