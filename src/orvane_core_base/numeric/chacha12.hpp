#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane_core_base::numeric {

// The ChaCha stream generator with 12 rounds: a 256-bit key, a 64-bit block counter (state words 12
// and 13) and a 64-bit stream id (words 14 and 15). The stream is the 32-bit words of blocks 0, 1, 2 …
// in order; a 64-bit output takes two consecutive words, the first as the low half. A generator is a
// plain value: copies continue independently from the same position. Not for sharing between threads.
class ChaCha12Rng {
 public:
  using Key = std::array<std::uint32_t, 8>;

  // Key words as given, stream 0, at the start of the stream.
  explicit ChaCha12Rng(const Key& key, std::uint64_t stream = 0);
  // Key from 32 bytes, read as eight little-endian words.
  static ChaCha12Rng from_seed_bytes(const std::array<std::uint8_t, 32>& seed, std::uint64_t stream = 0);
  // Key expanded from one 64-bit seed by the usual PCG32 expansion (one PCG32 output per key word).
  static ChaCha12Rng seed_from_u64(std::uint64_t seed);

  std::uint32_t next_u32();
  // Two consecutive words, the first as the low half.
  std::uint64_t next_u64();
  // Uniform in [0, 1): the top 53 bits of next_u64 times 2^-53.
  double next_f64();
  // Uniform in [0, n) without bias (widening multiply with rejection); 0 when n is 0.
  std::uint64_t next_below(std::uint64_t n);
  // Fills with the stream's bytes, each word little-endian.
  void fill_bytes(std::span<std::uint8_t> out);

  // Position in the stream counted in 32-bit words from its start (covers the first 2^64 words).
  std::uint64_t word_pos() const;
  // Moves to a word position; with the same key and stream the words from there on are those a
  // fresh generator gives after skipping that many words.
  void set_word_pos(std::uint64_t pos);
  // Skips `count` 64-bit outputs.
  void discard_u64(std::uint64_t count) { set_word_pos(word_pos() + 2 * count); }

  std::uint64_t stream() const { return stream_; }
  // Changes the stream id, keeping the word position.
  void set_stream(std::uint64_t stream);
  const Key& key() const { return key_; }

  // UniformRandomBitGenerator over 64-bit outputs.
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() { return next_u64(); }

  bool operator==(const ChaCha12Rng& other) const;

 private:
  void refill();

  Key key_;
  std::uint64_t stream_;
  std::uint64_t block_ = 0;  // counter of the next block to compute; buffer_ holds block_ − 1
  std::array<std::uint32_t, 16> buffer_{};
  std::size_t index_ = 16;  // next unread word of buffer_; 16 when it is used up (or empty)
};

// The ChaCha block function with `rounds` rounds (an even count): the 16 output words for a key, a
// 64-bit block counter and a 64-bit stream id. Exposed for checking against published vectors.
std::array<std::uint32_t, 16> chacha_block(int rounds, const ChaCha12Rng::Key& key, std::uint64_t counter,
                                           std::uint64_t stream);

}  // namespace orvane_core_base::numeric
