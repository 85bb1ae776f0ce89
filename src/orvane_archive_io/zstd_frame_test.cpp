#include "orvane_archive_io/zstd_frame.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

namespace orvane_archive_io {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame made by streaming without recording its content size.
Bytes frame_without_size(const Bytes& payload) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(payload.size()) + 64);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  while (ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

TEST(ZstdFrame, FrameRecordsSizeWithoutChecksumOrDictionary) {
  auto f = zstd_compress(bytes("hello hello hello"), 3);
  ASSERT_TRUE(f);
  EXPECT_EQ(ZSTD_getFrameContentSize(f->data(), f->size()), 17u);
  // Frame header descriptor: no checksum bit, no dictionary id field.
  EXPECT_EQ((*f)[4] & 0x07, 0);
  EXPECT_EQ(ZSTD_getDictID_fromFrame(f->data(), f->size()), 0u);
  auto back = decode_zst("x", *f);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes("hello hello hello"));
  // Level 0, negative levels and the empty input all give valid frames.
  for (int level : {0, -5, 1, 19}) {
    auto g = zstd_compress(bytes("abc"), level);
    ASSERT_TRUE(g);
    EXPECT_EQ(*decode_zst("x", *g), bytes("abc"));
  }
  auto empty = zstd_compress({}, 3);
  ASSERT_TRUE(empty);
  auto none = decode_zst("x", *empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ZstdFrame, ConcatenatedFramesDecodeToTheirConcatenation) {
  Bytes joined = *zstd_compress(bytes("first,"), 3);
  const Bytes second = *zstd_compress(bytes("second"), 3);
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(*decode_zst("x", joined), bytes("first,second"));
}

TEST(ZstdFrame, DecodeFailures) {
  const Bytes good = *zstd_compress(bytes("some payload that is long enough"), 3);
  Bytes truncated(good.begin(), good.end() - 3);
  Bytes trailing = good;
  trailing.push_back(0x28);
  // A frame needing a 2^28-byte window: magic, descriptor, window 2^28, one raw block of one byte.
  const Bytes big_window = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x90, 0x09, 0x00, 0x00, 0x41};
  const struct {
    Bytes stored;
    std::string message;
  } cases[] = {
      {{}, "zstd decompression failed for e.json.zst: incomplete frame"},
      {truncated, "zstd decompression failed for e.json.zst: incomplete frame"},
      {trailing, "zstd decompression failed for e.json.zst: incomplete frame"},
      {bytes("not a frame"), "zstd decompression failed for e.json.zst: Unknown frame descriptor"},
      {big_window, "zstd decompression failed for e.json.zst: Frame requires too much memory for decoding"},
  };
  for (const auto& c : cases) {
    auto r = decode_zst("e.json.zst", c.stored);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, ArchiveIoError::Kind::InvalidFormat);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ZstdFrame, PayloadIsBoundedByTheName) {
  const Bytes zeros(3 << 20, 0);
  const Bytes frame = *zstd_compress(zeros, 3);
  ASSERT_LT(frame.size(), 1000u);
  auto r = decode_zst("a.4.uint8.zst", frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArchiveIoError::Kind::ShapeMismatch);
  EXPECT_EQ(r.error().message(), "a.4.uint8.zst: expected 4 bytes, got 3145728 bytes");
  auto unsized = decode_zst("a.4.uint8.zst", frame_without_size(zeros));
  ASSERT_FALSE(unsized);
  EXPECT_EQ(unsized.error().message(), "a.4.uint8.zst: expected 4 bytes, got more than 1048584 bytes");
  // Within the limit a wrong length is handed on for the caller's own check.
  auto near = decode_zst("a.4.uint8.zst", *zstd_compress(Bytes(10, 1), 3));
  ASSERT_TRUE(near);
  EXPECT_EQ(near->size(), 10u);
  // Names without a shape decode whole.
  auto free_form = decode_zst("blob.zst", frame);
  ASSERT_TRUE(free_form);
  EXPECT_EQ(free_form->size(), zeros.size());
  EXPECT_EQ(payload_limit_for_name("m.json.zst"), kMaxJsonPayloadBytes);
  auto bounded = decode_zst_bounded("x", frame, 100);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message(), "x: expected 100 bytes, got 3145728 bytes");
}

// An exactly sized decode: the payload must be the shape's bytes, refused as soon as it is longer.
TEST(ZstdFrame, ElementsDecodeToExactlyTheirCount) {
  const std::vector<std::uint32_t> values = {1, 2, 3, 4, 5};
  const Bytes five = *zstd_compress(Bytes(reinterpret_cast<const std::uint8_t*>(values.data()),
                                          reinterpret_cast<const std::uint8_t*>(values.data() + 5)),
                                    3);
  auto back = zstd_detail::decode_elements<std::uint32_t>("v.5.uint32.zst", five, 5);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, values);

  const Bytes big = *zstd_compress(Bytes(3 << 20, 7), 3);
  const struct {
    const Bytes& frame;
    std::uint64_t count;
    bool hashes;
    std::string message;
  } refusals[] = {
      {five, 4, false, "v: expected 16 bytes (4 elements), got 20 bytes"},
      {five, 6, false, "v: expected 24 bytes (6 elements), got 20 bytes"},
      {five, 0, false, "v: expected 0 bytes (0 elements), got 20 bytes"},
      {big, 1, false, "v: expected 4 bytes (1 elements), got 3145728 bytes"},
      {frame_without_size(Bytes(3 << 20, 7)), 1, false, "v: expected 4 bytes (1 elements), got more than 4 bytes"},
      {five, 1, true, "v: expected 4 bytes (1 hashes), got 20 bytes"},
  };
  for (const auto& c : refusals) {
    auto r = zstd_detail::decode_elements<std::uint32_t>("v", c.frame, c.count, c.hashes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, ArchiveIoError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Damage still reads as the decoder's own failure.
  Bytes truncated = five;
  truncated.resize(truncated.size() - 2);
  EXPECT_EQ(zstd_detail::decode_elements<std::uint32_t>("v", truncated, 5).error().message(),
            "zstd decompression failed for v: incomplete frame");
}

// A frame may record any content size; storage follows the bytes that actually come out.
TEST(ZstdFrame, RecordedSizeAloneEarnsNoMemory) {
  // A header recording 2^40 bytes, then one raw block of 3 bytes and no more.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(c, std::uint64_t{1} << 40);
  Bytes out(1024);
  const Bytes abc = bytes("abc");
  ZSTD_inBuffer in{abc.data(), abc.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_compressStream2(c, &ob, &in, ZSTD_e_flush);
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), std::uint64_t{1} << 40);
  std::vector<std::uint8_t> grown;
  zstd_detail::VectorTarget<std::uint8_t> target(grown);
  auto r = zstd_detail::decode_into("e", out, std::size_t{1} << 40, target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "zstd decompression failed for e: incomplete frame");
  EXPECT_LE(grown.capacity(), std::size_t{1} << 20);
}

// A JSON entry is refused once its text passes both 64 MiB and 1000 times its stored size.
TEST(ZstdFrame, JsonBombsAreRefusedEarly) {
  EXPECT_EQ(json_payload_limit(0), kJsonBombFloorBytes);
  EXPECT_EQ(json_payload_limit(1000), kJsonBombFloorBytes);
  EXPECT_EQ(json_payload_limit(100 << 10), std::size_t{1000} * (100 << 10));
  EXPECT_EQ(json_payload_limit(std::uint64_t{1} << 40), kMaxJsonPayloadBytes);

  Bytes text(kJsonBombFloorBytes + 1, ' ');
  text.front() = '[';
  text.back() = ']';
  for (const Bytes& frame : {*zstd_compress(text, 1), frame_without_size(text)}) {
    ASSERT_LT(frame.size() * kJsonBombRatio, text.size());
    auto r = decode_zst("m.json.zst", frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ArchiveIoError::Kind::InvalidFormat);
    EXPECT_EQ(r.error().message(), "zstd decompression failed for m.json.zst: payload exceeds 67108864 bytes");
    // A name without a shape is held to the same ratio, with no upper cap.
    auto free_form = decode_zst("blob", frame);
    ASSERT_FALSE(free_form);
    EXPECT_EQ(free_form.error().message(), "zstd decompression failed for blob: payload exceeds 67108864 bytes");
  }
  EXPECT_EQ(bomb_limit(std::uint64_t{1} << 40), std::size_t{1000} << 40);
  // Within the floor any ratio is fine.
  const Bytes small(1 << 20, ' ');
  EXPECT_EQ(decode_zst("m.json.zst", *zstd_compress(small, 3))->size(), small.size());
}

// A name whose shape cannot be addressed is refused before anything is decoded.
TEST(ZstdFrame, OverflowingShapeIsRefusedAtOnce) {
  auto r = decode_zst("a.4294967296.4294967296.2.uint8.zst", *zstd_compress(bytes("x"), 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArchiveIoError::Kind::ShapeMismatch);
  EXPECT_EQ(r.error().message(), "a.4294967296.4294967296.2.uint8.zst: shape is too large to address");
}

}  // namespace
}  // namespace orvane_archive_io
