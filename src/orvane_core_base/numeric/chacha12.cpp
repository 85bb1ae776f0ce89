/*
 * Generates a reproducible random stream by running the ChaCha block function on a key, a block
 * counter and a stream id. Words are served from a 16-word buffer that is refilled only when a
 * draw finds it used up, and the wider integers, doubles, bounded values and bytes are all built
 * from those words. Seeking works by recomputing the one block that holds the target, so it costs
 * the same at any distance.
 */
#include "orvane_core_base/numeric/chacha12.hpp"

#include <bit>
#include <cstring>

namespace orvane_core_base::numeric {

namespace {

constexpr void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) {
  // Each byte is widened to unsigned 32 bits before shifting, and the result does not depend on
  // the host's byte order: 76 b8 e0 ad becomes 0xade0b876.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(int rounds, const ChaCha12Rng::Key& key, std::uint64_t counter,
                                           std::uint64_t stream) {
  // "expand 32-byte k"
  std::array<std::uint32_t, 16> input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
  input[12] = static_cast<std::uint32_t>(counter);
  input[13] = static_cast<std::uint32_t>(counter >> 32);
  input[14] = static_cast<std::uint32_t>(stream);
  input[15] = static_cast<std::uint32_t>(stream >> 32);
  auto x = input;
  // One pass makes two rounds, first down the columns and then along the diagonals, so an odd
  // count would be rounded up.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Without adding the input back, the rounds could be run in reverse to recover the key.
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaCha12Rng::ChaCha12Rng(const Key& key, std::uint64_t stream) : key_(key), stream_(stream) {}

ChaCha12Rng ChaCha12Rng::from_seed_bytes(const std::array<std::uint8_t, 32>& seed, std::uint64_t stream) {
  Key key{};
  for (int i = 0; i < 8; ++i) key[i] = load_le32(seed.data() + 4 * i);
  return ChaCha12Rng(key, stream);
}

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  std::uint64_t state = seed;
  Key key{};
  for (auto& word : key) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    // The top five bits give a rotation from 0 to 31.
    const auto rot = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rot);
  }
  return ChaCha12Rng(key, 0);
}

void ChaCha12Rng::refill() {
  buffer_ = chacha_block(12, key_, block_, stream_);
  // Advancing here keeps buffer_ at block_ − 1, which word_pos() relies on.
  ++block_;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (index_ == 16) refill();
  return buffer_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
  // Separate statements fix the order of the two draws; within one expression it would be
  // unspecified.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

// 53 bits fit a double exactly, so the largest result is 1 − 2^-53 and never rounds up to 1.
double ChaCha12Rng::next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::uint64_t ChaCha12Rng::next_below(std::uint64_t n) {
  if (n == 0) return 0;
  // Lemire's method: reject the low products that would make some values more likely.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    // The high half is the result and the low half decides rejection. For n = 3 the threshold is
    // 1, so only a draw of 0 is rejected, leaving 2^64 − 1 draws that split evenly three ways.
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
  }
}

void ChaCha12Rng::fill_bytes(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint32_t w = next_u32();
    // Bytes left over from the last word are dropped: 6 bytes use up two whole words.
    for (int b = 0; b < 4 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(w >> (8 * b));
  }
}

// After 17 words block_ is 2 and index_ is 1, giving 32 − 15 = 17.
std::uint64_t ChaCha12Rng::word_pos() const { return block_ * 16 - (16 - index_); }

void ChaCha12Rng::set_word_pos(std::uint64_t pos) {
  block_ = pos / 16;
  index_ = 16;
  // On a block boundary the next draw does the refill. For pos = 3, block 0 is computed now and
  // reading resumes at its word 3.
  if (pos % 16 != 0) {
    refill();
    index_ = static_cast<std::size_t>(pos % 16);
  }
}

void ChaCha12Rng::set_stream(std::uint64_t stream) {
  // Must be read first; seeking back to it then discards the words buffered from the old stream.
  const std::uint64_t pos = word_pos();
  stream_ = stream;
  set_word_pos(pos);
}

bool ChaCha12Rng::operator==(const ChaCha12Rng& other) const {
  // Buffers are not compared, since a seek to a block boundary leaves old words in them.
  return key_ == other.key_ && stream_ == other.stream_ && word_pos() == other.word_pos();
}

}  // namespace orvane_core_base::numeric
