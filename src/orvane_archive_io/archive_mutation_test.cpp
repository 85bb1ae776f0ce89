// Hostile input for the JSON reader, the zip reader and zstd decoding: every call returns a value or
// an error, and the limits that keep memory and recursion bounded hold.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/json_record.hpp"
#include "orvane_archive_io/test_archive.hpp"
#include "orvane_archive_io/test_mutation.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/workspace.hpp"

namespace orvane_archive_io {
namespace {

using testing::expect_returns;
using testing::MutationRng;

// Reserves the final size first, so the long inputs are built without regrowth. For example,
// 50,000 copies of a unit that opens an array and an object give 100,000 nested levels.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Texts that stress the reader's limits and its checks of numbers, strings and escapes.
std::vector<std::string> hostile_texts() {
  // Valid and invalid texts are mixed on purpose, since callers ask only for a value or an error.
  // Several sit right at a limit: 128 and 129 bracket pairs, one above the largest unsigned 64-bit
  // value, and one below the smallest signed one.
  return {
      "", " ", "-", "-0", "01", "1.", "1e", "1e+", ".5", "+1", "0x10", "1_0", "t", "tru", "nul", "fals", "NaN",
      "Infinity", "-Infinity",
      // deep nesting, far beyond the limit, of every container kind
      repeat("[", 100000), repeat("{\"a\":", 100000), repeat("[{\"k\":", 50000), repeat("[", 129) + repeat("]", 129),
      repeat("[", 128) + repeat("]", 128),
      // numbers: long, huge, tiny, huge exponents
      repeat("9", 100000), "-" + repeat("9", 5000), "1e99999999999999999999", "-1e-99999999999999999999",
      "0." + repeat("0", 100000) + "1e100000", repeat("1", 400) + "e-400", "18446744073709551616",
      "-9223372036854775809", "1e309", "-1e309", "4.9e-325", "2.4703282292062328e-324",
      repeat("0", 1) + "." + repeat("0", 400) + "1",
      // long strings and bad UTF-8
      "\"" + repeat("a", 1 << 16) + "\"", "\"" + repeat("\\u00e9", 20000) + "\"", "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\xE2\x82", "\"\xFF\"", "\"\x80\"",
      "\"\xF0\x9F\x98\"", "\"\x7F\x01\"",
      // truncated and broken escapes
      "\"\\", "\"\\u", "\"\\u12", "\"\\u12\"", "\"\\ud800", "\"\\ud800\\", "\"\\ud800\\u", "\"\\ud800\\udc0",
      "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\\uZZZZ\"", "\"\\x41\"", "\"\\ud800x\"",
      // objects
      "{", "{\"a\"", "{\"a\":", "{\"a\":1,", "{\"a\":1,}", "{1:2}", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "[1,]",
      "[1 2]", "{\"a\":1,\"a\":2}", "[1]x", "{}{}",
  };
}

// Every typed read, each on a fresh reader of the text.
void read_every_way(const std::string& text) {
  // Every read runs on every text whatever its type, so mismatches such as a string read as a bool
  // are covered as well. The two longer lambdas state their return type because they return both a
  // status and std::unexpected, which can't be deduced together.
  const std::vector<std::function<JsonStatus(JsonReader&)>> reads = {
      [](JsonReader& r) { JsonValue v; return r.read_value(v); },
      [](JsonReader& r) { return r.skip_value(); },
      [](JsonReader& r) { bool b; return r.read_bool(b); },
      [](JsonReader& r) { std::uint64_t u; return r.read_u64(u); },
      [](JsonReader& r) { std::uint8_t u; return r.read_u8(u); },
      [](JsonReader& r) { std::int32_t i; return r.read_i32(i); },
      [](JsonReader& r) { std::int64_t i; return r.read_i64(i); },
      [](JsonReader& r) { double d; return r.read_f64(d); },
      [](JsonReader& r) { float f; return r.read_f32(f); },
      [](JsonReader& r) { std::string s; return r.read_string(s); },
      [](JsonReader& r) -> JsonStatus {
        if (auto s = r.begin_object("a map"); !s) return s;
        std::string key;
        // next_key has three outcomes: an error, true with key filled, or false at the end of the
        // object. The value must be consumed before asking for the next key, and end_object is
        // called only after false.
        for (;;) {
          auto more = r.next_key(key);
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          if (auto s = r.skip_value(); !s) return s;
        }
        return r.end_object();
      },
      [](JsonReader& r) -> JsonStatus {
        if (auto s = r.begin_array("a sequence"); !s) return s;
        // Same pattern as the object loop, but the elements are built as JsonValue instead of
        // skipped, so both ways of consuming a value run inside a container.
        for (;;) {
          auto more = r.has_next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          JsonValue v;
          if (auto s = r.read_value(v); !s) return s;
        }
        return r.end_array();
      },
  };
  for (const auto& read : reads) {
    // A failed read can stop in the middle of the text, so each one starts with a new reader.
    JsonReader r(text);
    auto s = read(r);
    // finish runs only after a successful read. It matters for texts such as [1]x, where the array
    // itself is complete and only the trailing byte is wrong.
    if (s) s = r.finish();
    expect_returns(s);
  }
  expect_returns(parse_json_value(text));
}

TEST(ArchiveMutation, HostileJsonTextsGiveValueOrError) {
  for (const std::string& text : hostile_texts()) {
    // Some texts are 100,000 bytes or longer, so only the first 40 go into the trace.
    SCOPED_TRACE(text.substr(0, 40));
    read_every_way(text);
  }
  // The nesting limit holds for the generic reader at any depth.
  auto deep = parse_json_value(repeat("[", 100000));
  ASSERT_FALSE(deep.has_value());
  // The brackets are never closed, so an end-of-input error would also be possible. Requiring the
  // recursion message shows that the reader stopped on the way down, before using up the text.
  EXPECT_NE(deep.error().text.find("recursion limit exceeded"), std::string::npos);
  // Holds the limit from the other side: 128 levels must still be accepted.
  EXPECT_TRUE(parse_json_value(repeat("[", 128) + repeat("]", 128)).has_value());
}

TEST(ArchiveMutation, MutatedJsonRecordsGiveValueOrError) {
  const std::string sample =
      R"({"relative_path":".","contents":{"feature_tool":"sift","feature_type":"dog","feature_options":{"a":[1,2.5,-3,{"b":null}]},"feature_prefix_dir":"f"},"list":["x","y\u00e9\"z"],"n":18446744073709551615,"f":-1.5e-7,"t":true})";
  MutationRng rng(0x7503);
  for (std::size_t k = 0; k < 300; ++k) {
    // Each round mutates a fresh copy of the sample, so damage does not pile up; only rng carries
    // over from one round to the next.
    const Bytes mutated = testing::mutate_json_payload(Bytes(sample.begin(), sample.end()), rng);
    const std::string text(mutated.begin(), mutated.end());
    SCOPED_TRACE(text);
    read_every_way(text);
    expect_returns(from_json_text<WorkspaceMetadata>(text));
  }
}

// A small archive of stored, zstd and empty entries, damaged in its structures; every entry of a
// mutant that opens is read every way.
TEST(ArchiveMutation, DamagedZipGivesValueOrError) {
  testing::TempDir dir;
  const auto good = dir / "good.zip";
  const std::string json = R"({"relative_path":".","contents":null})";
  std::vector<float> values(64);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f;
  {
    // The inner block finishes the archive and then closes the file, in that order, so the bytes
    // read back below are complete.
    auto file = OutputFile::create(good);
    ASSERT_TRUE(file.has_value());
    ZipWriter zip(*file);
    ASSERT_TRUE(write_json_text_entry(zip, "metadata.json.zst", json, 3).has_value());
    // 16 by 4 gives the 64 floats in values, the same count the read loop asks for.
    ASSERT_TRUE(write_binary_entry(zip, "points/values.16.4.float32.zst", as_bytes_of(values), 3).has_value());
    const std::string plain = "stored bytes";
    ASSERT_TRUE(zip.add_entry("plain.bin", testing::span_of(plain)).has_value());
    ASSERT_TRUE(zip.add_entry("empty.bin", {}).has_value());
    ASSERT_TRUE(zip.finish().has_value());
    ASSERT_TRUE(file->close().has_value());
  }
  MutationRng rng(0x21B);
  const auto mutants = testing::container_mutants(testing::file_bytes(good), rng, 150);
  const auto p = dir / "m.zip";
  std::size_t opened = 0;
  for (std::size_t k = 0; k < mutants.size(); ++k) {
    SCOPED_TRACE(k);
    // All mutants share one path. The reader from the previous round is gone by now, as it lives
    // inside the loop body.
    testing::write_bytes(p, mutants[k]);
    auto zip = ZipReader::open(p);
    expect_returns(zip);
    // Refusing to open is an accepted result, so the round simply ends there.
    if (!zip) continue;
    ++opened;
    for (std::size_t i = 0; i < zip->size(); ++i) {
      const std::string name = zip->entry(i).name;
      // Offset and raw read go by index, the rest by name. Every decoder runs on every entry,
      // including those whose content was never zstd, an array or JSON.
      expect_returns(zip->data_offset(i));
      expect_returns(zip->read(i));
      expect_returns(read_zst_entry(*zip, name));
      expect_returns(read_binary_array<float>(*zip, name, 64));
      expect_returns(read_json_entry<WorkspaceMetadata>(*zip, name));
    }
    // Damage may have removed or renamed this entry, so a lookup that finds nothing is as good a
    // result as the data.
    expect_returns(zip->read("metadata.json.zst"));
  }
  // Without this floor the test could pass with nearly all mutants refused at open and the entry
  // reads hardly run.
  EXPECT_GT(opened, 50u);
}

// Damaged zstd frames under JSON, array and other names; the payload stays within the name's bound.
TEST(ArchiveMutation, DamagedZstdFramesGiveValueOrError) {
  const std::string json = R"({"a":[1,2,3],"b":"text"})";
  const Bytes frame = zstd_compress(Bytes(json.begin(), json.end()), 3).value();
  const Bytes big = zstd_compress(Bytes(1 << 20, 0), 1).value();  // 1 MiB of zeros in a few bytes
  const std::vector<std::string> names = {"x.json.zst", "a.2.2.float32.zst", "a.0.uint8.zst", "other.zst"};
  MutationRng rng(0x25D);
  for (std::size_t k = 0; k < 200; ++k) {
    // Every fifth round uses the large frame. As 5 and 3 share no factor, each kind of damage
    // meets both frames within 15 rounds: k = 4 cuts the large one, 9 flips a bit in it, 14
    // doubles it.
    const Bytes& base = k % 5 == 4 ? big : frame;
    Bytes m = base;
    switch (k % 3) {
      case 0: m[rng.below(m.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8)); break;
      // The new length is below the old one, so at least one byte is lost and the frame may become
      // empty.
      case 1: m.resize(rng.below(m.size())); break;
      // Inserting from base is valid because m is a separate copy; two large frames decode to 2
      // MiB.
      default: m.insert(m.end(), base.begin(), base.end()); break;  // two frames
    }
    for (const std::string& name : names) {
      SCOPED_TRACE(name + " mutant " + std::to_string(k));
      auto decoded = decode_zst(name, m);
      expect_returns(decoded);
      if (decoded) {
        // The bound depends on the name, so the same bytes may decode under one name and fail
        // under another. Only successful results have a size to check.
        EXPECT_LE(decoded->size(), payload_limit_for_name(name));
      }
      // The small JSON text is 24 bytes, so even an undamaged frame goes past this cap of 16.
      expect_returns(decode_zst_bounded(name, m, 16));
    }
  }
}

}  // namespace
}  // namespace orvane_archive_io
