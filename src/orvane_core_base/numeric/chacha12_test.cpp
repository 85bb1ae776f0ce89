/*
 * Checks the block function against known vectors, then the generator built on it, and finally the
 * SplitMix64 helper. The generator tests rely on copies being independent: a start state is
 * copied, one copy is moved by seeking or drawing, and the results are compared with a plain
 * sequential run.
 */
#include "orvane_core_base/numeric/chacha12.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core_base::numeric {
namespace {

// Takes the generator by value, so the caller's own position does not move.
std::vector<std::uint64_t> draws(ChaCha12Rng rng, int n) {
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(rng.next_u64());
  return out;
}

// The published ChaCha20 block-function vectors check the shared round structure and state layout.
TEST(ChaChaBlock, MatchesPublishedTwentyRoundVectors) {
  // All-zero key, counter and nonce: keystream starts 76 b8 e0 ad a0 f1 3d 90.
  const auto zero = chacha_block(20, ChaCha12Rng::Key{}, 0, 0);
  // The keystream bytes 76 b8 e0 ad, read as a little-endian word.
  EXPECT_EQ(zero[0], 0xade0b876u);
  EXPECT_EQ(zero[1], 0x903df1a0u);

  // Key 00 01 … 1f, counter 1, nonce 00:00:00:09 00:00:00:4a 00:00:00:00 (split over words 13–15).
  ChaCha12Rng::Key key{};
  // Packs bytes 0 to 31 in little-endian order, so key[0] is 0x03020100.
  for (int i = 0; i < 8; ++i)
    key[i] = static_cast<std::uint32_t>(4 * i) | static_cast<std::uint32_t>(4 * i + 1) << 8 |
             static_cast<std::uint32_t>(4 * i + 2) << 16 | static_cast<std::uint32_t>(4 * i + 3) << 24;
  // The 64-bit counter fills words 12 and 13 with 1 and 0x09000000; the stream id puts 0x4a000000
  // in word 14 and 0 in word 15.
  const auto out = chacha_block(20, key, 1 | (std::uint64_t{0x09000000} << 32), 0x4a000000);
  const std::array<std::uint32_t, 16> expected{
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
      0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected);
}

TEST(ChaCha12Rng, StreamIsTwelveRoundBlocksInOrderLowWordFirst) {
  auto rng = ChaCha12Rng::seed_from_u64(7);
  const auto b0 = chacha_block(12, rng.key(), 0, 0);
  const auto b1 = chacha_block(12, rng.key(), 1, 0);
  EXPECT_NE(b0, chacha_block(20, rng.key(), 0, 0));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(rng.next_u64(), std::uint64_t{b0[2 * i]} | std::uint64_t{b0[2 * i + 1]} << 32);
  // Eight 64-bit draws used up the 16 words of block 0, so this is the first word of block 1 and
  // the position becomes 17.
  EXPECT_EQ(rng.next_u32(), b1[0]);
  EXPECT_EQ(rng.word_pos(), 17u);
}

TEST(ChaCha12Rng, SeedsAndStreamsGiveReproducibleDistinctSequences) {
  EXPECT_EQ(draws(ChaCha12Rng::seed_from_u64(42), 40), draws(ChaCha12Rng::seed_from_u64(42), 40));
  EXPECT_NE(draws(ChaCha12Rng::seed_from_u64(42), 4), draws(ChaCha12Rng::seed_from_u64(43), 4));
  auto a = ChaCha12Rng::seed_from_u64(42);
  auto b = a;
  b.set_stream(1);
  EXPECT_EQ(b.stream(), 1u);
  EXPECT_NE(draws(a, 4), draws(b, 4));
  // Neighbouring seeds expand to unrelated keys.
  std::set<std::uint32_t> first_words;
  // Comparing only the first key word is stricter than comparing whole keys.
  for (std::uint64_t s = 0; s < 64; ++s) first_words.insert(ChaCha12Rng::seed_from_u64(s).key()[0]);
  EXPECT_EQ(first_words.size(), 64u);
}

TEST(ChaCha12Rng, SeekingReproducesTheSequentialStream) {
  const auto start = ChaCha12Rng::seed_from_u64(5);
  const auto all = draws(start, 50);
  // A block holds eight 64-bit outputs, so 7, 8 and 9 land just before, on and just after a block
  // boundary.
  for (std::uint64_t skip : {0u, 1u, 7u, 8u, 9u, 31u}) {
    auto r = start;
    r.set_word_pos(2 * skip);
    EXPECT_EQ(r.word_pos(), 2 * skip);
    EXPECT_EQ(r.next_u64(), all[skip]) << skip;
  }
  auto odd = start;
  odd.set_word_pos(3);  // mid-output: the high half of draw 1 is next
  EXPECT_EQ(odd.next_u32(), static_cast<std::uint32_t>(all[1] >> 32));
  auto d = start;
  d.discard_u64(20);
  EXPECT_EQ(d.next_u64(), all[20]);
  auto seq = start;
  for (int i = 0; i < 20; ++i) seq.next_u64();
  auto jumped = start;
  jumped.set_word_pos(40);
  // Position 40 lies in the middle of block 2, and both routes must arrive at an equal state.
  EXPECT_EQ(seq, jumped);
}

TEST(ChaCha12Rng, DerivedValuesStayInRange) {
  auto rng = ChaCha12Rng::seed_from_u64(1);
  double sum = 0;
  for (int i = 0; i < 20000; ++i) {
    const double u = rng.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
    ASSERT_LT(rng.next_below(3), 3u);
  }
  // The mean of 20000 uniform values has a standard error of about 0.002, so 0.01 is a wide
  // margin; the fixed seed makes the outcome repeatable.
  EXPECT_NEAR(sum / 20000, 0.5, 0.01);
  EXPECT_EQ(rng.next_below(1), 0u);
  EXPECT_EQ(rng.next_below(0), 0u);

  auto a = ChaCha12Rng::seed_from_u64(9);
  auto b = a;
  // Six bytes cover one full word and half of the next, which exercises the partial last word.
  std::array<std::uint8_t, 6> bytes{};
  a.fill_bytes(bytes);
  const std::uint32_t w0 = b.next_u32(), w1 = b.next_u32();
  EXPECT_EQ(bytes[0], w0 & 0xff);
  EXPECT_EQ(bytes[3], w0 >> 24);
  EXPECT_EQ(bytes[4], w1 & 0xff);
}

TEST(SplitMix64, MatchesThePublishedGenerator) {
  SplitMix64 g(0);
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFull);
  // From state 0, one step leaves the state at exactly one increment.
  EXPECT_EQ(g.state, kSplitMix64Increment);
  std::uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFull);
  // Both sides are at their second output, so the free function and the struct must agree beyond
  // the first step.
  EXPECT_EQ(splitmix64_next(state), g.next());
  EXPECT_EQ(splitmix64_mix(0), 0u);
}

}  // namespace
}  // namespace orvane_core_base::numeric
