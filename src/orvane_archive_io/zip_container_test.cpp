/*
 * Tests for zip writing and reading, run as round trips through real files in temporary
 * directories. Archives come from two sources: the project's own writer, and a helper that lays
 * out a deflated zip byte by byte, so that its central header can claim a size the data does not
 * have. The reader then opens the file, and the tests compare entries, payloads and exact error
 * texts. Damage tests patch bytes at fixed record offsets, so they depend on the field layout and
 * on the lengths of the entry names.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zip_format.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zip_writer.hpp"

namespace orvane_archive_io {
namespace {

namespace zf = zip_format;
using testing::file_bytes;
using testing::span_of;
using testing::TempDir;
using testing::write_bytes;

// A small archive: a JSON entry, an array entry and a raw entry, written through the entry layer.
void write_sample(const std::filesystem::path& p) {
  // ASSERT macros in a helper leave only the helper, not the test that called it. A failure here
  // is still recorded, but the caller goes on and then usually fails when it opens the file.
  auto file = OutputFile::create(p);
  ASSERT_TRUE(file);
  ZipWriter zip(*file);
  ASSERT_TRUE(write_json_entry(zip, "metadata.json.zst", std::vector<std::string>{"a", "b"}, 3));
  const std::vector<std::uint32_t> values{1, 2, 3};
  ASSERT_TRUE(write_binary_entry(zip, "images/feature_counts.3.uint32.zst", as_bytes_of(values), 3));
  ASSERT_TRUE(zip.finish());
}

// Pins the metadata the writer gives its entries, first as the reader parses it from the central
// directory, then as raw bytes of the first local header. Fixed time, mode and flags mean these
// fields do not vary from one run to the next.
TEST(ZipContainer, FixedEntryOptions) {
  TempDir dir;
  write_sample(dir / "a.zip");
  auto zip = ZipReader::open(dir / "a.zip");
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->size(), 2u);
  for (const auto& e : zip->entries()) {
    EXPECT_EQ(e.method, 0);
    EXPECT_EQ(e.dos_time, 0x0000);
    EXPECT_EQ(e.dos_date, 0x0021);
    // The high 16 bits are the Unix mode: 0x81A4 is 0o100644, a regular file with rw-r--r--.
    EXPECT_EQ(e.external_attributes, 0x81A40000u);
    // The high byte of this field is the host system, and 3 stands for Unix; the low byte is the
    // format version and is not checked.
    EXPECT_EQ(e.version_made_by >> 8, 3);
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(e.compressed_size, e.uncompressed_size);
  }
  EXPECT_EQ(zip->entry(0).name, "metadata.json.zst");
  EXPECT_EQ(zip->entry(1).name, "images/feature_counts.3.uint32.zst");
  // The local header carries the same time, sizes and no extra field.
  const auto bytes = file_bytes(dir / "a.zip");
  // The first entry starts at byte 0, so these indexes are local header offsets: 10 time, 12 date,
  // 14 checksum, 28 extra field length.
  EXPECT_EQ(zf::get32(&bytes[0]), zf::kLocalHeaderSig);
  EXPECT_EQ(zf::get16(&bytes[10]), 0x0000);
  EXPECT_EQ(zf::get16(&bytes[12]), 0x0021);
  EXPECT_EQ(zf::get32(&bytes[14]), zip->entry(0).crc32);
  EXPECT_EQ(zf::get16(&bytes[28]), 0);
  // No archive comment: the end record closes the file.
  EXPECT_EQ(zf::get32(&bytes[bytes.size() - 22]), zf::kEndSig);
}

// A refused name must leave the writer usable: finish() still succeeds and the archive holds the
// first payload alone. Both ways of adding an entry, whole and streamed, have to refuse the name.
TEST(ZipContainer, DuplicateNameFailsAndKeepsTheFirst) {
  TempDir dir;
  auto file = OutputFile::create(dir / "d.zip");
  ZipWriter zip(*file);
  ASSERT_TRUE(zip.add_entry("x", span_of("one")));
  auto again = zip.add_entry("x", span_of("two"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ArchiveIoError::Kind::Zip);
  EXPECT_EQ(again.error().message(), "invalid Zip archive: Duplicate filename: x");
  auto streamed = zip.start_entry("x");
  ASSERT_FALSE(streamed);
  ASSERT_TRUE(zip.finish());
  auto r = ZipReader::open(dir / "d.zip");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(*r->read("x"), (std::vector<std::uint8_t>{'o', 'n', 'e'}));
}

// Mixes streamed and whole entries, with and without the large file option, and checks that the
// reader sees the same bytes in each case.
TEST(ZipContainer, StreamedAndLargeFileEntriesReadBack) {
  TempDir dir;
  auto file = OutputFile::create(dir / "s.zip");
  ZipWriter zip(*file);
  ASSERT_TRUE(zip.start_entry("chunked", ZipEntryOptions{.large_file = true}));
  ASSERT_TRUE(zip.write(span_of("abc")));
  ASSERT_TRUE(zip.write(span_of("def")));
  ASSERT_TRUE(zip.finish_entry());
  ASSERT_TRUE(zip.start_entry("plain"));
  ASSERT_TRUE(zip.write(span_of("xyz")));
  // The entry "plain" is still open here, with no finish_entry() call, so this also requires
  // add_entry() to complete the open entry before it starts its own.
  ASSERT_TRUE(zip.add_entry("whole", span_of("w"), ZipEntryOptions{.large_file = true}));
  ASSERT_TRUE(zip.finish());
  auto r = ZipReader::open(dir / "s.zip");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(*r->read("chunked"), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
  EXPECT_EQ(*r->read("plain"), (std::vector<std::uint8_t>{'x', 'y', 'z'}));
  EXPECT_EQ(*r->read("whole"), (std::vector<std::uint8_t>{'w'}));
  // Two writes of three bytes each must add up in the recorded size.
  EXPECT_EQ(r->entry(0).uncompressed_size, 6u);
}

// Covers the size limit on both paths. A whole entry is refused outright, while a streamed one
// fails after 3 bytes have already been accepted, so the writer has to take back a partly written
// entry and still finish a readable archive.
TEST(ZipContainer, DataPastFourGigabytesNeedsTheLargeFileOption) {
  // Untouched anonymous pages: the size check comes before any byte is read.
  const std::size_t huge = (std::size_t{1} << 32) + 16;
  // The size is 4294967312, which is 17 more than a 32-bit size field can hold. MAP_NORESERVE lets
  // the mapping exist without reserving swap for it.
  void* mem = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::span<const std::uint8_t> big(static_cast<const std::uint8_t*>(mem), huge);
  TempDir dir;
  auto file = OutputFile::create(dir / "big.zip");
  ZipWriter zip(*file);
  // Added before the failures, so that the final read also shows that dropping the unfinished
  // entry leaves earlier data intact.
  ASSERT_TRUE(zip.add_entry("first", span_of("keep")));
  auto whole = zip.add_entry("whole", big);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, ArchiveIoError::Kind::Io);
  EXPECT_EQ(whole.error().message(), "Large file option has not been set");
  ASSERT_TRUE(zip.start_entry("streamed"));
  ASSERT_TRUE(zip.write(span_of("abc")));
  // Together with the 3 bytes before it this write passes the limit, and the error must come from
  // the write itself, not later from finish().
  auto streamed = zip.write(big);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "Large file option has not been set");
  ::munmap(mem, huge);
  // The unfinished entry is dropped: the archive holds only complete entries.
  EXPECT_FALSE(zip.contains("streamed"));
  ASSERT_TRUE(zip.finish());
  auto r = ZipReader::open(dir / "big.zip");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(*r->read("first"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

// A zip with one deflated entry, as other zip tools make them; `declared` is the uncompressed size its
// central header claims (through a Zip64 extra field when it needs one).
void write_deflated(const std::filesystem::path& p, const std::string& name, const std::vector<std::uint8_t>& data,
                    std::optional<std::uint64_t> declared = std::nullopt) {
  // Without `declared` the header tells the truth. The local header below gets the real size in
  // both cases; just the central one carries the claim, and that is where the reader takes its
  // sizes from.
  const std::uint64_t claimed = declared.value_or(data.size());
  // The test is >= because 0xFFFFFFFF in the 32-bit field is itself the marker for "see the Zip64
  // extra", so a size of exactly that value needs the extra field too.
  const bool zip64 = claimed >= 0xFFFFFFFFu;
  // Deflate runs in a single Z_FINISH call, so the buffer must hold the entire output; the
  // assertion on Z_STREAM_END confirms that it did.
  std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(data.size())) + 64);
  z_stream zs{};
  // Negative window bits select raw deflate, without the zlib header and trailer, which is the
  // form zip entries store.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = packed.data();
  zs.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  packed.resize(zs.total_out);
  deflateEnd(&zs);
  // The checksum covers the data before compression. For an empty vector the pointer may be null;
  // zlib then returns 0, which is also the CRC of no bytes.
  const auto crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  std::string out;
  // Local header, 30 bytes before the name. Fields must be written in exactly this order, since
  // the reader finds them by offset.
  zf::put32(out, zf::kLocalHeaderSig);
  zf::put16(out, 20);
  zf::put16(out, 0);
  zf::put16(out, 8);
  zf::put16(out, 0);
  zf::put16(out, 0x21);
  zf::put32(out, crc);
  zf::put32(out, static_cast<std::uint32_t>(packed.size()));
  zf::put32(out, static_cast<std::uint32_t>(data.size()));
  zf::put16(out, static_cast<std::uint16_t>(name.size()));
  zf::put16(out, 0);
  out += name;
  out.append(packed.begin(), packed.end());
  // Taken once the local header, name and packed data are in place; the end record needs it to
  // point at the central header that starts here.
  const std::size_t cd_offset = out.size();
  zf::put32(out, zf::kCentralHeaderSig);
  // High byte 3 is the Unix host, low byte 0x14 is version 20, meaning 2.0.
  zf::put16(out, 0x0314);
  zf::put16(out, 20);
  zf::put16(out, 0);
  zf::put16(out, 8);
  zf::put16(out, 0);
  zf::put16(out, 0x21);
  zf::put32(out, crc);
  zf::put32(out, static_cast<std::uint32_t>(packed.size()));
  zf::put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(claimed));
  zf::put16(out, static_cast<std::uint16_t>(name.size()));
  // 12 bytes of extra field: 2 for the id, 2 for the length and 8 for the size.
  zf::put16(out, zip64 ? 12 : 0);
  zf::put16(out, 0);
  zf::put16(out, 0);
  zf::put16(out, 0);
  zf::put32(out, zf::kExternalAttributes);
  // Offset of the local header, which is 0 because the archive's one entry starts the file.
  zf::put32(out, 0);
  out += name;
  if (zip64) {
    zf::put16(out, zf::kZip64ExtraId);
    zf::put16(out, 8);
    // Little-endian by hand: a claim of 1 << 40 gives the bytes 0, 0, 0, 0, 0, 1, 0, 0.
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((claimed >> (8 * b)) & 0xFF));
  }
  // Must be measured before the end record is appended, and includes the name and the extra field
  // of the central record.
  const std::size_t cd_size = out.size() - cd_offset;
  zf::put32(out, zf::kEndSig);
  zf::put16(out, 0);
  zf::put16(out, 0);
  zf::put16(out, 1);
  zf::put16(out, 1);
  zf::put32(out, static_cast<std::uint32_t>(cd_size));
  zf::put32(out, static_cast<std::uint32_t>(cd_offset));
  zf::put16(out, 0);
  write_bytes(p, std::vector<unsigned char>(out.begin(), out.end()));
}

// Two layers of compression: a zstd frame is the payload of a deflated entry, so the reader
// inflates first and the entry layer then decodes the frame.
TEST(ZipContainer, DeflatedEntryHoldingAFrameIsRead) {
  TempDir dir;
  const std::vector<std::uint32_t> values(1000, 7);
  const Bytes frame = *zstd_compress(as_bytes_of(values), 3);
  write_deflated(dir / "z.zip", "v.1000.uint32.zst", frame);
  auto zip = ZipReader::open(dir / "z.zip");
  ASSERT_TRUE(zip);
  auto back = read_binary_array<std::uint32_t>(*zip, "v.1000.uint32.zst", 1000);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, values);

  // Damaged deflate data, and a declared size the data does not have.
  const auto good = file_bytes(dir / "z.zip");
  // Copies of the archive keep the same layout, so this offset also holds for the patched bytes
  // below.
  const std::size_t cd = zip->central_directory_offset();
  auto corrupt = good;
  // 30 header bytes plus the 17 characters of the name lead to the first data byte. Its low bits
  // then read as final block, type 3, which deflate reserves.
  corrupt[30 + 17] = 0xFF;  // first deflate block header: reserved block type
  write_bytes(dir / "c.zip", corrupt);
  // Opening succeeds because it parses the directory alone; the bad data shows up when the entry
  // is read.
  auto c = ZipReader::open(dir / "c.zip");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read(0).error().message(),
            "corrupt deflate stream" + ZipReader::damage_context(dir / "c.zip", c->entry(0).name));
  auto resized = good;
  // Byte 24 of the central record is the low byte of the uncompressed size, so the claim is off by
  // 4 in one direction or the other. Both directions end in the same message.
  resized[cd + 24] ^= 0x04;
  write_bytes(dir / "r.zip", resized);
  auto r = ZipReader::open(dir / "r.zip");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->read(0).error().kind, ArchiveIoError::Kind::Io);
  EXPECT_EQ(r->read(0).error().message(),
            "entry size does not match its header" + ZipReader::damage_context(dir / "r.zip", r->entry(0).name));
}

// Whatever size a header declares, inflating stops at the bytes the data holds: a size no deflate
// stream of that length can reach is refused unread, and every other wrong size after the data.
TEST(ZipContainer, DeclaredInflatedSizesAreCheckedAgainstTheData) {
  TempDir dir;
  const std::vector<std::uint8_t> data(100000, 'a');  // deflates to well under 1 KiB
  // Sizes just below and above the truth, sizes on each side of the Zip64 limit, and values near
  // the top of 64 bits where careless arithmetic would wrap around. For example, 100001 is small
  // enough to be tried and fails after inflating, while 1 << 40 is refused before it.
  const std::uint64_t declared[] = {0, 1, data.size() - 1, data.size() + 1, std::uint64_t{1} << 31,
                                    0xFFFFFFFFu, std::uint64_t{1} << 40, UINT64_MAX - 1, UINT64_MAX};
  for (std::uint64_t size : declared) {
    SCOPED_TRACE(size);
    write_deflated(dir / "d.zip", "e", data, size);
    // Opening accepts even absurd uncompressed sizes, because the directory checks bound the
    // stored size and not the inflated one.
    auto zip = ZipReader::open(dir / "d.zip");
    ASSERT_TRUE(zip);
    auto read = zip->read(0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ArchiveIoError::Kind::Io);
    EXPECT_EQ(read.error().message(), "entry size does not match its header" +
                                          ZipReader::damage_context(dir / "d.zip", "e"));
  }
  // The counterpart to the loop: with a true size the same data must read back.
  write_deflated(dir / "d.zip", "e", data, data.size());
  EXPECT_EQ(ZipReader::open(dir / "d.zip")->read(0).value(), data);
  // An empty payload still has a short deflate stream. The declared size of 0 is reached before
  // any inflating, so this covers the path where the end of the stream is found through the probe
  // buffer.
  write_deflated(dir / "d.zip", "e", {}, 0);
  EXPECT_TRUE(ZipReader::open(dir / "d.zip")->read(0).value().empty());
}

// Each case damages a good archive and names the error the readers must give.
struct Tamper {
  // Printed with each failed check to tell the table rows apart.
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture. Whatever they need about
  // the layout comes from `good`, a reader opened on the undamaged archive.
  void (*damage)(std::vector<unsigned char>& bytes, const ZipReader& good);
  ArchiveIoError::Kind kind;
  // The text without the damage suffix; the loop adds that where it applies.
  std::string message;
  const char* read_name;  // the entry read; nullptr when opening fails
};

// Runs each row of the table on a fresh archive: write it, patch its bytes, then open it and,
// where opening works, read one entry. Kind and complete message must both match.
TEST(ZipContainer, TamperedArchivesGiveTheirErrors) {
  const std::string meta = "metadata.json.zst";
  const std::string counts = "images/feature_counts.3.uint32.zst";
  // Offsets from the central directory start belong to the first record: 8 flags, 10 method, 20
  // stored size, 24 uncompressed size. Offsets 0 and 26 are the signature and name length of the
  // first local header. For the flipped byte, 30 + 17 + 5 skips the header and the name and lands
  // on the sixth payload byte.
  const Tamper cases[] = {
      {"not a zip", [](auto& b, const auto&) { b.assign(100, 'x'); }, ArchiveIoError::Kind::Zip,
       "invalid Zip archive: Could not find central directory end", nullptr},
      {"empty file", [](auto& b, const auto&) { b.clear(); }, ArchiveIoError::Kind::Zip,
       "invalid Zip archive: Could not find central directory end", nullptr},
      {"directory offset past the end",
       [](auto& b, const auto&) {
         const std::size_t end = b.size() - 22;
         // Bytes 16 to 19 of the end record hold the directory offset, which becomes 0x7FFFFFFF,
         // far beyond this small file.
         b[end + 16] = 0xFF, b[end + 17] = 0xFF, b[end + 18] = 0xFF, b[end + 19] = 0x7F;
       },
       ArchiveIoError::Kind::Zip, "invalid Zip archive: Invalid central directory size or offset", nullptr},
      {"entry count beyond the directory",
       [](auto& b, const auto&) {
         const std::size_t end = b.size() - 22;
         // The total entry count becomes 255. At 46 bytes or more per record that needs at least
         // 11730 bytes of directory, and two short records do not come near it.
         b[end + 10] = 0xFF, b[end + 11] = 0x00;
       },
       ArchiveIoError::Kind::Zip, "invalid Zip archive: Invalid central directory entry count", nullptr},
      {"directory header signature",
       [](auto& b, const ZipReader& z) { b[z.central_directory_offset()] ^= 0xFF; }, ArchiveIoError::Kind::Zip,
       "invalid Zip archive: Invalid Central Directory header", nullptr},
      {"stored size beyond the file",
       [](auto& b, const ZipReader& z) {
         const std::size_t h = z.central_directory_offset();
         // The stored size becomes 0x7FFFFFFF. Opening rejects it against the file size, so no
         // read is needed to see the error.
         b[h + 20] = 0xFF, b[h + 21] = 0xFF, b[h + 22] = 0xFF, b[h + 23] = 0x7F;
       },
       ArchiveIoError::Kind::Zip, "invalid Zip archive: Invalid entry offset or size: metadata.json.zst", nullptr},
      {"missing entry", [](auto&, const auto&) {}, ArchiveIoError::Kind::Zip, "specified file not found in archive",
       "absent.json.zst"},
      {"name differs in case", [](auto&, const auto&) {}, ArchiveIoError::Kind::Zip,
       "specified file not found in archive", "Metadata.json.zst"},
      {"local header signature", [](auto& b, const auto&) { b[0] ^= 0xFF; }, ArchiveIoError::Kind::Zip,
       "invalid Zip archive: Invalid local file header", "metadata.json.zst"},
      {"local name length runs past the end",
       [](auto& b, const auto&) { b[26] = 0xFF, b[27] = 0xFF; }, ArchiveIoError::Kind::Zip,
       "invalid Zip archive: Entry data extends beyond the end of the file: metadata.json.zst", "metadata.json.zst"},
      {"stored sizes differ",
       [](auto& b, const ZipReader& z) { b[z.central_directory_offset() + 24] ^= 0x01; }, ArchiveIoError::Kind::Zip,
       "invalid Zip archive: Stored entry sizes differ: metadata.json.zst", "metadata.json.zst"},
      {"encrypted flag", [](auto& b, const ZipReader& z) { b[z.central_directory_offset() + 8] |= 1; },
       ArchiveIoError::Kind::Zip, "unsupported Zip archive: Encrypted files are not supported", "metadata.json.zst"},
      {"unknown method", [](auto& b, const ZipReader& z) { b[z.central_directory_offset() + 10] = 12; },
       ArchiveIoError::Kind::Zip, "unsupported Zip archive: Compression method not supported", "metadata.json.zst"},
      {"stored byte flipped",
       [](auto& b, const ZipReader& z) { b[z.entry(0).local_header_offset + 30 + 17 + 5] ^= 0x01; },
       ArchiveIoError::Kind::Io, "Invalid checksum", "metadata.json.zst"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that damage from one row cannot reach the next.
    TempDir dir;
    write_sample(dir / "t.zip");
    auto good = ZipReader::open(dir / "t.zip");
    ASSERT_TRUE(good);
    auto bytes = file_bytes(dir / "t.zip");
    // Needs offsets from `good`, so it runs before the damaged bytes replace the file that reader
    // was opened on.
    c.damage(bytes, *good);
    write_bytes(dir / "t.zip", bytes);
    auto zip = ZipReader::open(dir / "t.zip");
    std::optional<ArchiveIoError> error;
    if (!zip) {
      error = zip.error();
    } else {
      EXPECT_NE(c.read_name, nullptr) << c.what;
      // Opening was meant to fail in this row. The check above has recorded that, and there is no
      // name to read with.
      if (c.read_name == nullptr) continue;
      auto payload = read_zst_entry(*zip, c.read_name);
      // If the read works, `error` stays empty and the assertion after the branches reports the
      // row.
      if (!payload) error = payload.error();
      // A failed read leaves the reader usable for the other entries.
      EXPECT_TRUE(read_binary_array<std::uint32_t>(*zip, counts, 3)) << c.what;
    }
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->kind, c.kind) << c.what;
    // Damage (not an unsupported feature or a missing name) also names the file and the entry read.
    const bool damaged = c.kind == ArchiveIoError::Kind::Io || c.message.starts_with("invalid Zip archive: ");
    // The entry is named only when the archive opened and a read failed; a failure to open gives
    // the path alone.
    const std::string context =
        damaged ? ZipReader::damage_context(dir / "t.zip", c.read_name != nullptr && zip ? c.read_name : "") : "";
    EXPECT_EQ(error->message(), c.message + context) << c.what;
  }
  (void)meta;
}

// A system error keeps its plain text: no damage suffix, since a missing file says nothing about
// damage.
TEST(ZipContainer, OpeningAMissingFileIsAnIoError) {
  TempDir dir;
  auto zip = ZipReader::open(dir / "nothing.zip");
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().kind, ArchiveIoError::Kind::Io);
  EXPECT_EQ(zip.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace orvane_archive_io
