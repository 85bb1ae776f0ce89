/*
 * Hashes a byte string in one pass: whole eight-byte words are absorbed in order, then a final
 * word made of the leftover bytes and the length, and the mixed state is folded into 64 bits.
 */
#include "orvane_core_base/numeric/siphash13.hpp"

#include <cstddef>

namespace orvane_core_base::numeric {

namespace {

constexpr std::uint64_t rotate_left(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  void round() {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13_zero_key(std::string_view bytes) {
  SipState s;
  const std::size_t whole = bytes.size() / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    // Assembles the word low byte first, whatever the host's byte order. The unsigned char cast
    // stops bytes from 0x80 up from sign-extending over the higher ones.
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t(static_cast<unsigned char>(bytes[8 * i + b])) << (8 * b);
    s.absorb(m);
  }
  // The length modulo 256 takes the top byte; at most seven tail bytes follow, so they cannot
  // overlap it.
  std::uint64_t last = std::uint64_t(bytes.size() & 0xff) << 56;
  for (std::size_t b = 0; b < bytes.size() % 8; ++b) {
    last |= std::uint64_t(static_cast<unsigned char>(bytes[8 * whole + b])) << (8 * b);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace orvane_core_base::numeric
