#include "orvane_archive_io/zstd_frame.hpp"

#include <string>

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

}  // namespace
}  // namespace orvane_archive_io
