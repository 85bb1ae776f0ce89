/*
 * Builds archives in temporary directories and reads them back, checking payload bytes, digests,
 * error kinds and exact message texts. Except for the raw-word test at the end, each test has
 * make_archive run a lambda that adds entries through a ZipWriter, then passes the resulting zip
 * to the readers. An ASSERT inside such a lambda leaves only the lambda, so the test body still
 * runs its own checks afterwards. The decoding tests compress frames by hand with zstd, to control
 * checksums, frame joins and the size a header claims.
 */
#include "orvane_archive_io/archive_entry.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "orvane_archive_io/entry_name.hpp"
#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"

namespace orvane_archive_io {
namespace {

using testing::make_archive;
using testing::TempDir;
using testing::span_of;

TEST(ArchiveEntry, JsonEntryRoundTripReturnsTheStoredText) {
  TempDir dir;
  std::string stored;
  auto zip = make_archive(dir / "j.zip", [&](ZipWriter& w) {
    auto text = write_json_entry(w, "images/names.json.zst", std::vector<std::string>{"a.jpg", "b c.jpg"}, 3);
    ASSERT_TRUE(text);
    // Copied out of the lambda because the returned text goes out of scope there, while the checks
    // below need it. If an ASSERT above fails, stored stays empty and the literal comparison fails
    // too.
    stored = *text;
  });
  EXPECT_EQ(stored, "[\"a.jpg\",\"b c.jpg\"]");
  auto raw = read_zst_entry(zip, "images/names.json.zst");
  ASSERT_TRUE(raw);
  EXPECT_EQ(as_text(*raw), stored);
  // The digest is taken over the decompressed payload, so hashing the returned text gives the same
  // value without reading the entry back.
  EXPECT_EQ(xxh128(*raw), xxh128(stored));
  auto names = read_json_entry<std::vector<std::string>>(zip, "images/names.json.zst");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.jpg", "b c.jpg"}));
  auto wrong = read_json_entry<std::vector<std::uint32_t>>(zip, "images/names.json.zst");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ArchiveIoError::Kind::Json);
  // Column 8 counts the bytes consumed on the line: the opening bracket is 1, the opening quote 2,
  // a.jpg takes 3 to 7, and the closing quote is 8. The type is therefore refused only once the
  // whole string has been read.
  EXPECT_EQ(wrong.error().message(), "invalid type: string \"a.jpg\", expected u32 at line 1 column 8");
}

TEST(ArchiveEntry, RefusedRecordWritesNothing) {
  TempDir dir;
  auto zip = make_archive(dir / "n.zip", [&](ZipWriter& w) {
    // The first element is valid and the second is not, so the error has to name index 1 and
    // nothing may be kept of the text already formed for element 0.
    auto r = write_json_entry(w, "m.json.zst", std::vector<double>{1.0, std::nan("")}, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ArchiveIoError::Kind::Json);
    EXPECT_EQ(r.error().message(), "element 1: non-finite number has no JSON form");
    EXPECT_FALSE(w.contains("m.json.zst"));
  });
  // The archive still closes as a valid one with zero entries, so a refused record does not spoil
  // the writer.
  EXPECT_EQ(zip.size(), 0u);
}

TEST(ArchiveEntry, ArrayEntriesAndTheirShapeChecks) {
  TempDir dir;
  const std::vector<double> positions{1, 2, 3, 1, 4, 5, 6, 1};
  const std::vector<float> xy{0.5f, 1.5f, 2.5f, 3.5f};
  // The shape and element type are part of the entry name, so a reader has to build the same name
  // to find the entry. A leading dimension of 0 still gets an entry, with an empty payload.
  const std::string empty_name = array_entry_name("points3d/positions_xyzw", {0, 4}, ElementType::float64);
  const std::string pos_name = array_entry_name("points3d/positions_xyzw", {2, 4}, ElementType::float64);
  const std::string xy_name = array_entry_name("features/positions_xy", {2, 2}, ElementType::float32);
  Xxh3Stream state;
  auto zip = make_archive(dir / "a.zip", [&](ZipWriter& w) {
    ASSERT_TRUE(write_binary_entry(w, empty_name, {}, 3));
    ASSERT_TRUE(write_binary_entry_hashed(w, pos_name, as_bytes_of(positions), 3, state));
    ASSERT_TRUE(write_binary_entry(w, xy_name, as_bytes_of(xy), 3));
    // 15 bytes is one short of four 32-bit values, so the length check must compare bytes;
    // dividing first would report 3 elements and hide the remainder.
    ASSERT_TRUE(write_binary_entry(w, "short.4.uint32.zst", span_of(std::string(15, 'x')), 3));
    // Two frames back to back in one entry.
    Bytes two = *zstd_compress(span_of("ab"), 3);
    const Bytes second = *zstd_compress(span_of("cd"), 3);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(w.add_entry("two.4.uint8.zst", two));
    // A failed hashed write leaves the state alone.
    Xxh3Stream untouched;
    // pos_name was already added above, so this second write is refused. The digest must still be
    // that of empty input, meaning a caller's running hash covers only entries that were really
    // written.
    ASSERT_FALSE(write_binary_entry_hashed(w, pos_name, as_bytes_of(positions), 3, untouched));
    EXPECT_EQ(untouched.digest(), xxh128(std::string_view()));
  });
  // The running hash covers the uncompressed array bytes, so it does not depend on the compression
  // level.
  EXPECT_EQ(state.digest(), xxh128(as_bytes_of(positions)));

  auto none = read_binary_array<double>(zip, empty_name, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto four = read_binary_array<double>(zip, empty_name, 4);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().kind, ArchiveIoError::Kind::ShapeMismatch);
  EXPECT_EQ(four.error().message(), empty_name + ": expected 32 bytes (4 elements), got 0 bytes");

  auto back = read_binary_array<double>(zip, pos_name, 8);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, positions);
  // The name built for another count is a missing entry, not a length mismatch.
  auto other = read_binary_array<double>(zip, array_entry_name("points3d/positions_xyzw", {3, 4}, ElementType::float64), 12);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ArchiveIoError::Kind::Zip);
  EXPECT_EQ(other.error().message(), "specified file not found in archive");

  // The element type is only a way to cut up the payload: the same 16 bytes read as 2 pairs or 4
  // floats. Two elements of four floats need 32 bytes and are refused. With pairs, [1][0] is the
  // third float, 2.5.
  auto pairs = read_binary_array<std::array<float, 2>>(zip, xy_name, 2);
  ASSERT_TRUE(pairs);
  EXPECT_EQ((*pairs)[1][0], 2.5f);
  auto singles = read_binary_array<float>(zip, xy_name, 4);
  ASSERT_TRUE(singles);
  auto as_matrix = read_binary_array<std::array<float, 4>>(zip, xy_name, 2);
  ASSERT_FALSE(as_matrix);
  EXPECT_EQ(as_matrix.error().message(), xy_name + ": expected 32 bytes (2 elements), got 16 bytes");

  auto one_short = read_binary_array<std::uint32_t>(zip, "short.4.uint32.zst", 4);
  ASSERT_FALSE(one_short);
  EXPECT_EQ(one_short.error().message(), "short.4.uint32.zst: expected 16 bytes (4 elements), got 15 bytes");

  // Frames in one entry decode as one continuous payload, so "ab" and "cd" together satisfy a
  // count of 4.
  auto joined = read_binary_array<std::uint8_t>(zip, "two.4.uint8.zst", 4);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
}

// One zstd frame of `bytes`, with a content checksum when asked.
Bytes frame_of(std::span<const std::uint8_t> bytes, int level, bool checksum) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // ZSTD_compressBound gives room for the worst case, so a single ZSTD_compress2 call finishes the
  // frame. It also knows the whole input size, which is why the header carries the content size
  // patched in a later test.
  Bytes out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(ArchiveEntry, EntriesStreamedFromTheFileInPiecesDecodeWhole) {
  // Entries far longer than one read piece, whose frames, blocks (raw, RLE and compressed),
  // checksums and skippable frames fall across the pieces' edges.
  Bytes noise(700'000);
  // The xorshift state must start nonzero, since zero would map to itself forever. The fixed start
  // gives the same bytes on every run, and the remainder keeps them in 0 to 96, so they are
  // irregular but not spread over the full byte range.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& b : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<std::uint8_t>(state % 97);
  }
  const Bytes zeros(2'500'000, 0);
  Bytes pattern(450'000);
  // The sequence repeats every 13 bytes, because (i + 13) squared leaves the same remainder as i
  // squared, so this payload compresses well without being constant.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>((i * i) % 13);
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 5, 0, 0, 0, 1, 2, 3, 4, 5};

  struct Case {
    std::string label;
    std::vector<std::pair<const Bytes*, bool>> frames;  // payload and checksum flag
    bool skip_between = false;
  };
  const std::vector<Case> cases = {
      {"noise", {{&noise, false}}},
      {"noise with checksum", {{&noise, true}}},
      {"zeros, grown in place", {{&zeros, true}}},
      {"three frames", {{&noise, true}, {&pattern, false}, {&zeros, true}}},
      {"skippable frame between", {{&pattern, true}, {&noise, false}}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Bytes payload, stored;
    for (std::size_t f = 0; f < c.frames.size(); ++f) {
      const auto& [bytes, checksum] = c.frames[f];
      // Goes into stored only, just before the second frame. Since payload does not get these
      // bytes, the comparison fails if the decoder emits them or stops at them.
      if (c.skip_between && f == 1) stored.insert(stored.end(), skippable.begin(), skippable.end());
      const Bytes frame = frame_of(*bytes, 3, checksum);
      stored.insert(stored.end(), frame.begin(), frame.end());
      payload.insert(payload.end(), bytes->begin(), bytes->end());
    }
    // The name carries the decoded length of all frames together. For the skippable case that is
    // 450,000 + 700,000, giving a/data.1150000.uint8.zst.
    const std::string name = fmt::format("a/data.{}.uint8.zst", payload.size());
    auto zip = make_archive(dir / "s.zip", [&](ZipWriter& w) { ASSERT_TRUE(w.add_entry(name, stored)); });
    auto read = read_binary_array<std::uint8_t>(zip, name, payload.size());
    ASSERT_TRUE(read) << c.label << ": " << read.error().message();
    EXPECT_TRUE(*read == payload) << c.label;
    // The same entry is read again without a caller-supplied count, so both the array path and the
    // plain path are compared with the payload.
    auto whole = read_zst_entry(zip, name);
    ASSERT_TRUE(whole) << c.label;
    EXPECT_TRUE(*whole == payload) << c.label;
  }
}

// A target that records what the decoder asks of it.
class RecordingTarget final : public zstd_detail::DecodeTarget {
public:
  std::span<std::uint8_t> grow(std::size_t bytes) override {
    auto out = inner_.grow(bytes);
    largest_grow = std::max(largest_grow, bytes);
    // Checked before first is set, so the first call can't count as a move. Once true it stays
    // true, even if a later call returns to the first address.
    moved |= first != nullptr && out.data() != first;
    if (first == nullptr) first = out.data();
    return out;
  }
  bool reserve(std::size_t bytes) override {
    reserved = bytes;
    return inner_.reserve(bytes);
  }
  Bytes payload;
  std::size_t reserved = 0;
  std::size_t largest_grow = 0;
  const std::uint8_t* first = nullptr;
  bool moved = false;

private:
  // Declared after payload because members are initialised in declaration order and destroyed in
  // reverse, so payload exists for the whole life of the target that refers to it.
  zstd_detail::BytesTarget inner_{payload};
};

TEST(ArchiveEntry, VeryCompressibleEntriesGrowInPlaceWithTheBytesProduced) {
  constexpr std::size_t kClaimed = 8 << 20;
  const Bytes zeros(kClaimed, 0);
  const Bytes short_run(100'000, 0);
  // A frame of 100,000 zeros whose header claims the full 8 MiB: the reader must not commit memory
  // for what the header says, only for what comes out.
  Bytes lying = frame_of(short_run, 3, false);
  const std::uint8_t descriptor = lying[4];
  // The size field is overwritten in place, so its width must be known. 100,000 is above 65,791,
  // the largest value a 2-byte field can hold, so 4 bytes are expected.
  ASSERT_EQ(descriptor >> 6, 2) << "expected a 4-byte content size field";
  // The descriptor follows the 4-byte magic number. The size field starts at offset 5 when the
  // single-segment bit is set, otherwise at 6, after the window byte.
  const std::size_t field = 5 + ((descriptor & 0x20) != 0 ? 0 : 1);
  // Little-endian order: 8 MiB is 0x00800000, so the bytes written are 00, 00, 80, 00.
  for (int b = 0; b < 4; ++b) lying[field + b] = static_cast<std::uint8_t>(kClaimed >> (8 * b));

  const std::string name = fmt::format("a/z.{}.uint8.zst", kClaimed);
  for (const bool honest : {true, false}) {
    TempDir dir;
    const Bytes stored = honest ? frame_of(zeros, 3, false) : lying;
    // The limit is 131,072 bytes, so both variants claim more than 64 times their stored size.
    ASSERT_LT(stored.size(), kClaimed / 64);
    auto zip = make_archive(dir / "z.zip", [&](ZipWriter& w) { ASSERT_TRUE(w.add_entry(name, stored)); });
    RecordingTarget target;
    auto outcome = entry_detail::decode_entry_into(zip, name, kClaimed, target);
    // The claimed size reaches reserve in both runs, even when the header is false. What has to
    // follow the real output is grow, checked below.
    EXPECT_EQ(target.reserved, kClaimed) << honest;
    if (honest) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->produced, kClaimed);
      EXPECT_FALSE(target.moved);
      // The produced count says how many bytes are output, so payload is set to that length before
      // comparing.
      target.payload.resize(outcome->produced);
      EXPECT_TRUE(target.payload == zeros);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, ArchiveIoError::Kind::InvalidFormat) << outcome.error().message();
      // No single step may ask for more than 1 MiB, an eighth of the claim, although the frame
      // yields only 100,000 bytes.
      EXPECT_LE(target.largest_grow, std::size_t{1} << 20);
    }
  }
}

// Covers a payload vastly too long and one only 4 bytes too long. Both messages must give the full
// payload length, 4194304 and 20, not the point where reading stopped.
TEST(ArchiveEntry, OversizedArrayPayloadStopsEarly) {
  TempDir dir;
  auto zip = make_archive(dir / "bomb.zip", [&](ZipWriter& w) {
    ASSERT_TRUE(write_binary_entry(w, "c.4.uint32.zst", Bytes(4 << 20, 0), 3));
    ASSERT_TRUE(write_binary_entry(w, "d.4.uint32.zst", Bytes(20, 0), 3));
  });
  auto big = read_binary_array<std::uint32_t>(zip, "c.4.uint32.zst", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "c.4.uint32.zst: expected 16 bytes (4 elements), got 4194304 bytes");
  auto near = read_binary_array<std::uint32_t>(zip, "d.4.uint32.zst", 4);
  ASSERT_FALSE(near);
  EXPECT_EQ(near.error().message(), "d.4.uint32.zst: expected 16 bytes (4 elements), got 20 bytes");
}

TEST(ArchiveEntry, DigestArrays) {
  TempDir dir;
  const DigestBytes a = digest_to_bytes(xxh128(std::string_view("a")));
  const DigestBytes b = digest_to_bytes(1);
  const std::vector<DigestBytes> hashes{a, b};
  auto zip = make_archive(dir / "h.zip", [&](ZipWriter& w) {
    ASSERT_TRUE(write_binary_entry(w, "images/sift_content_hashes.2.uint128.zst", as_bytes_of(hashes), 3));
  });
  auto back = read_uint128_array(zip, "images/sift_content_hashes.2.uint128.zst", 2);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hashes);
  // Read in order, the bytes spell the text form.
  std::string hex;
  for (std::uint8_t byte : (*back)[0]) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex, format_hash(xxh128(std::string_view("a"))));
  // Each hash takes 16 bytes, so three need 48 while the entry holds 32. The entry name is passed
  // as it stands, so its own 2 does not stop the call; the length check does.
  auto three = read_uint128_array(zip, "images/sift_content_hashes.2.uint128.zst", 3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "images/sift_content_hashes.2.uint128.zst: expected 48 bytes (3 hashes), got 32 bytes");
  const Bytes raw(as_bytes_of(hashes).begin(), as_bytes_of(hashes).end());
  // Works on bytes already in memory; the first argument serves as the label that opens the
  // message.
  auto split = bytes_to_uint128("n", raw, 1);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(), "n: expected 16 bytes (1 hashes), got 32 bytes");
}

TEST(ArchiveEntry, RawToU32BorrowsAlignedPayloads) {
  std::vector<std::uint32_t> words{1, 2, 0xA0B0C0D0, 4};
  const std::span<const std::uint8_t> all = as_bytes_of(words);
  // 14 bytes hold three whole words; the 2 left over are dropped without an error. The view
  // borrows from words, which must outlive it.
  const U32View aligned = raw_to_u32(all.first(14));
  EXPECT_EQ(aligned.size(), 3u);
  EXPECT_TRUE(aligned.borrowed());
  EXPECT_EQ(aligned[2], 0xA0B0C0D0u);
  Bytes shifted(17);
  // Offset 1 from the start of the vector's storage can't be aligned for 32-bit words, so the view
  // has to copy. The 16 bytes still give all four values.
  std::memcpy(shifted.data() + 1, all.data(), 16);
  const U32View copied = raw_to_u32(std::span<const std::uint8_t>(shifted).subspan(1));
  EXPECT_FALSE(copied.borrowed());
  ASSERT_EQ(copied.size(), 4u);
  EXPECT_EQ(copied[3], 4u);
  EXPECT_EQ(raw_to_u32({}).size(), 0u);
}

}  // namespace
}  // namespace orvane_archive_io
