#pragma once

#include <cstdint>

namespace orvane_core_base::numeric {

// The published SplitMix64 generator: a 64-bit state advanced by the golden-ratio increment, each
// new state mixed by the output finaliser. All arithmetic wraps modulo 2^64.
inline constexpr std::uint64_t kSplitMix64Increment = 0x9E3779B97F4A7C15ull;

// The output finaliser: xor-shift 30, multiply, xor-shift 27, multiply, xor-shift 31.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One draw from a caller-held state: advance the state by the increment, return the mix of the new state.
constexpr std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += kSplitMix64Increment;
  return splitmix64_mix(state);
}

// The same generator as a value that owns its state.
struct SplitMix64 {
  std::uint64_t state = 0;

  constexpr explicit SplitMix64(std::uint64_t seed = 0) : state(seed) {}
  constexpr std::uint64_t next() { return splitmix64_next(state); }

  // UniformRandomBitGenerator, so that it can drive standard shuffles where bits need not be fixed.
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  constexpr result_type operator()() { return next(); }
};

}  // namespace orvane_core_base::numeric
