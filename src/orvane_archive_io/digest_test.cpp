/*
 * Checks the digest conversions, fixed XXH3-128 reference values and the rules for combining
 * digests. The reference values pin the hash itself, while the other cases compare functions with
 * each other.
 */
#include "orvane_archive_io/digest.hpp"

#include <gtest/gtest.h>

namespace orvane_archive_io {
namespace {

TEST(Digest, TextAndByteForms) {
  EXPECT_EQ(format_hash(0), std::string(32, '0'));
  EXPECT_EQ(format_hash(1), std::string(31, '0') + "1");
  // The two halves run in opposite directions, so swapped halves or reversed bytes would change
  // the text.
  const Digest d = make_digest(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  EXPECT_EQ(format_hash(d), "0123456789abcdeffedcba9876543210");
  // Mixed case is accepted on input, though format_hash writes lower case only.
  EXPECT_EQ(parse_hash("0123456789ABCDEFfedcba9876543210"), d);
  EXPECT_FALSE(parse_hash("0123"));
  // The length is right here, so the rejection comes from the digit "g".
  EXPECT_FALSE(parse_hash(std::string(31, '0') + "g"));
  const DigestBytes b = digest_to_bytes(d);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[15], 0x10);
  EXPECT_EQ(digest_from_bytes(b), d);
}

TEST(Digest, KnownValues) {
  // Reference values of XXH3-128 with seed 0.
  EXPECT_EQ(format_hash(xxh128(std::string_view())), "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(format_hash(xxh128(std::string_view("abc"))), "06b05ab6733a618578af5f94892f3950");
  SectionDigests empty;
  EXPECT_EQ(empty.finish(), xxh128(std::string_view()));
  // One digest fed: the hash of its 16 bytes, not the digest itself.
  SectionDigests one;
  one.push_bytes(std::string_view("abc"));
  EXPECT_EQ(format_hash(one.finish()), "f758394eebabb2bb51ee911f78f31836");
}

TEST(Digest, CombiningRules) {
  SectionDigests by_bytes, by_digest;
  by_bytes.push_bytes(std::string_view("payload"));
  by_digest.push(xxh128(std::string_view("payload")));
  EXPECT_EQ(by_bytes.finish(), by_digest.finish());

  // The same two digests in another order must give another result.
  SectionDigests ab, ba;
  ab.push(1);
  ab.push(2);
  ba.push(2);
  ba.push(1);
  EXPECT_NE(ab.finish(), ba.finish());

  // Where a plain stream is split does not matter, unlike the payload boundaries of
  // SectionDigests.
  Xxh3Stream stream;
  stream.update(std::string_view("ab"));
  stream.update(std::string_view("c"));
  EXPECT_EQ(stream.digest(), xxh128(std::string_view("abc")));
}

}  // namespace
}  // namespace orvane_archive_io
