#pragma once

// Deterministic damage for the robustness tests of every file format (test helper only): whole-file
// mutations of the zip structures, and mutations of decoded entries that are written back as sound
// zstd frames so that a reader gets past the container checks.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/entry_name.hpp"
#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_value.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/zip_format.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_archive_io/zstd_frame.hpp"

namespace orvane_archive_io::testing {

// splitmix64: the same sequence on every platform and standard library.
class MutationRng {
public:
  explicit MutationRng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); 0 when n is 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

private:
  std::uint64_t state_;
};

using NamedPayloads = std::vector<std::pair<std::string, Bytes>>;

// A reader given a damaged file must come back, with a value or an error that says something.
template <class R>
void expect_returns(const R& r) {
  if (!r) {
    EXPECT_FALSE(r.error().message().empty());
  }
}

// Every entry of an archive of zstd frames, decoded, in directory order (empty when one fails).
inline NamedPayloads read_zst_entries(const std::filesystem::path& path) {
  NamedPayloads out;
  auto zip = ZipReader::open(path);
  if (!zip) return {};
  for (const auto& e : zip->entries()) {
    auto payload = read_zst_entry(*zip, e.name);
    if (!payload) return {};
    out.emplace_back(e.name, std::move(*payload));
  }
  return out;
}

// Writes each payload as one zstd frame, in order; false when the zip writer refuses an entry.
inline bool write_zst_entries(const std::filesystem::path& path, const NamedPayloads& entries) {
  auto file = OutputFile::create(path);
  if (!file) return false;
  ZipWriter zip(*file);
  for (const auto& [name, payload] : entries) {
    auto stored = zstd_compress(payload, 1);
    if (!stored || !zip.add_entry(name, *stored)) return false;
  }
  return zip.finish() && file->close();
}

namespace mutation_detail {

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (at + 2 > b.size()) return;
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (at + 4 > b.size()) return;
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[at + k]) << (8 * k);
  return v;
}
// Offsets of every occurrence of a record signature.
inline std::vector<std::size_t> find_signature(const Bytes& b, std::uint32_t sig) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    if (get32(b, i) == sig) out.push_back(i);
  }
  return out;
}

}  // namespace mutation_detail

// Mutants of a whole file: truncations at many lengths, single byte flips (most of them in the
// central directory and end record), runs of random bytes, random files, and every size, offset,
// count and length field of the zip records set to a hostile value.
inline std::vector<Bytes> container_mutants(const Bytes& file, MutationRng& rng, std::size_t random_count) {
  namespace md = mutation_detail;
  namespace zf = zip_format;
  std::vector<Bytes> out;
  const std::size_t n = file.size();
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{21}, std::size_t{22},
                          std::size_t{30}, n / 2, n - 1, n - 22, n - 23, n - 46}) {
    if (len < n) out.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len));
  }
  for (std::size_t k = 0; k < random_count; ++k) {
    Bytes m = file;
    switch (k % 4) {
      case 0:  // one bit near the end, where the directory lives
        m[n - 1 - rng.below(std::min<std::size_t>(n, 400))] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:  // one byte anywhere
        m[rng.below(n)] = static_cast<std::uint8_t>(rng.next());
        break;
      case 2: {  // a run of random bytes
        const std::size_t at = rng.below(n);
        const std::size_t len = std::min<std::size_t>(n - at, 1 + rng.below(64));
        for (std::size_t i = 0; i < len; ++i) m[at + i] = static_cast<std::uint8_t>(rng.next());
        break;
      }
      default:  // a cut at a random length
        m.resize(rng.below(n));
        break;
    }
    out.push_back(std::move(m));
  }
  Bytes noise(std::min<std::size_t>(n, 4096));
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng.next());
  out.push_back(noise);

  // Record fields: (offset in record, width) for the central header, the local header and the end record.
  struct Field {
    std::uint32_t sig;
    std::size_t offset;
    int width;
  };
  static const std::array<Field, 19> fields = {{
      {zf::kCentralHeaderSig, 8, 2},  {zf::kCentralHeaderSig, 10, 2}, {zf::kCentralHeaderSig, 16, 4},
      {zf::kCentralHeaderSig, 20, 4}, {zf::kCentralHeaderSig, 24, 4}, {zf::kCentralHeaderSig, 28, 2},
      {zf::kCentralHeaderSig, 30, 2}, {zf::kCentralHeaderSig, 32, 2}, {zf::kCentralHeaderSig, 42, 4},
      {zf::kLocalHeaderSig, 6, 2},    {zf::kLocalHeaderSig, 8, 2},    {zf::kLocalHeaderSig, 26, 2},
      {zf::kLocalHeaderSig, 28, 2},   {zf::kEndSig, 8, 2},            {zf::kEndSig, 10, 2},
      {zf::kEndSig, 12, 4},           {zf::kEndSig, 16, 4},           {zf::kEndSig, 20, 2},
      {zf::kEndSig, 4, 2},
  }};
  static const std::array<std::uint32_t, 6> hostile = {0, 1, 8, 0x7FFF, 0xFFFF, 0xFFFFFFFF};
  for (const Field& f : fields) {
    const auto at = md::find_signature(file, f.sig);
    if (at.empty()) continue;
    for (std::uint32_t v : hostile) {
      Bytes m = file;
      // The first and the last record of the kind (often the ones readers visit first and last).
      for (std::size_t pos : {at.front(), at.back()}) {
        if (f.width == 2) md::put16(m, pos + f.offset, static_cast<std::uint16_t>(v));
        else md::put32(m, pos + f.offset, v == 0x7FFF ? static_cast<std::uint32_t>(n) : v);
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Values that break what record readers assume: other kinds, out-of-range and special numbers,
// odd strings, empty and nested containers.
inline std::vector<JsonValue> hostile_json_values() {
  JsonValue nested = JsonValue::array();
  nested.as_array().push_back(JsonValue::object());
  return {JsonValue(nullptr),
          JsonValue(true),
          JsonValue(0),
          JsonValue(1),
          JsonValue(-1),
          JsonValue(std::uint64_t{4294967295u}),
          JsonValue(std::uint64_t{4294967296u}),
          JsonValue(std::uint64_t{18446744073709551615u}),
          JsonValue(std::int64_t{-9223372036854775807LL - 1}),
          JsonValue(0.5),
          JsonValue(-0.0),
          JsonValue(1e308),
          JsonValue(-1e308),
          JsonValue(""),
          JsonValue("x"),
          JsonValue(std::string(300, 'z')),
          JsonValue("\xE2\x82\xAC/../%05d"),
          JsonValue::array(),
          JsonValue::object(),
          nested};
}

namespace mutation_detail {

// Every node of a document, in a fixed order (the root first).
inline void collect_nodes(JsonValue& v, std::vector<JsonValue*>& out) {
  out.push_back(&v);
  if (v.is_array()) {
    for (auto& e : v.as_array()) collect_nodes(e, out);
  } else if (v.is_object()) {
    for (auto& [k, e] : v.as_object()) collect_nodes(e, out);
  }
}

}  // namespace mutation_detail

// One structural change of a document: a node replaced by a hostile value, an object member
// removed or an unknown one added, an array element dropped or repeated.
inline void mutate_json(JsonValue& doc, MutationRng& rng) {
  std::vector<JsonValue*> nodes;
  mutation_detail::collect_nodes(doc, nodes);
  JsonValue& node = *nodes[rng.below(nodes.size())];
  const std::size_t kind = rng.below(4);
  if (kind == 1 && node.is_object() && !node.as_object().empty()) {
    auto it = node.as_object().begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng.below(node.as_object().size())));
    node.as_object().erase(it);
  } else if (kind == 2 && node.is_object()) {
    node["unexpected_key"] = rng.pick(hostile_json_values());
  } else if (kind == 3 && node.is_array() && !node.as_array().empty()) {
    auto& a = node.as_array();
    const std::size_t i = rng.below(a.size());
    if (rng.below(2) == 0) a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
    else a.push_back(a[i]);
  } else if (&node != &doc || rng.below(4) == 0) {
    node = rng.pick(hostile_json_values());
  } else {
    nodes.back()->operator=(rng.pick(hostile_json_values()));
  }
}

// Damage of a JSON text: a byte changed, a cut, a token inserted, or one structural change.
inline Bytes mutate_json_payload(const Bytes& payload, MutationRng& rng) {
  const std::string text(payload.begin(), payload.end());
  const std::size_t kind = rng.below(5);
  if (kind <= 1 || text.empty()) {  // structural (twice as likely: it gets past the syntax checks)
    auto doc = parse_json_value(text);
    if (doc) {
      mutate_json(*doc, rng);
      const std::string out = json_value_text(*doc);
      return Bytes(out.begin(), out.end());
    }
  }
  Bytes m = payload;
  if (m.empty()) return Bytes{'{'};
  if (kind == 2) {
    m[rng.below(m.size())] = static_cast<std::uint8_t>(rng.next());
  } else if (kind == 3) {
    m.resize(rng.below(m.size()));
  } else {
    static const std::vector<std::string> tokens = {"1e999", "-", "\"\\u", "\"\\ud800\"", "[[[[", "]", "}", ",",
                                                    "\xFF\xFE", "18446744073709551616", "\"\x01\"", "nul"};
    const std::string& t = rng.pick(tokens);
    m.insert(m.begin() + static_cast<std::ptrdiff_t>(rng.below(m.size() + 1)), t.begin(), t.end());
  }
  return m;
}

// Damage of a binary array payload: cut to a shorter length, grown, all bytes 0xFF (indexes far out
// of range, NaNs), random words, or one element set to a hostile word.
inline Bytes mutate_array_payload(const Bytes& payload, MutationRng& rng) {
  Bytes m = payload;
  switch (rng.below(6)) {
    case 0: m.resize(rng.below(m.size() + 1)); break;
    case 1: m.resize(m.size() + 1 + rng.below(64), 0xAB); break;
    case 2: std::fill(m.begin(), m.end(), 0xFF); break;
    case 3:
      for (auto& b : m) b = static_cast<std::uint8_t>(rng.next());
      break;
    default: {
      if (m.size() < 4) return Bytes(m.size() + 4, 0xFF);
      static const std::array<std::uint32_t, 6> words = {0xFFFFFFFFu, 0x7FC00000u, 0x7F800000u,
                                                         0x80000000u, 0x7FFFFFFFu, 0x00010000u};
      const std::size_t at = rng.below(m.size() / 4) * 4;
      mutation_detail::put32(m, at, words[rng.below(words.size())]);
      break;
    }
  }
  return m;
}

// An entry name with one of its numbers (an array's dimensions) replaced by a hostile count.
inline std::string mutate_entry_name(const std::string& name, MutationRng& rng) {
  std::vector<std::pair<std::size_t, std::size_t>> numbers;  // (start, length)
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] >= '0' && name[i] <= '9') {
      std::size_t j = i;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
      numbers.emplace_back(i, j - i);
      i = j;
    } else {
      ++i;
    }
  }
  static const std::vector<std::string> counts = {"0", "1", "4294967295", "4294967296", "18446744073709551615",
                                                  "99999999999999999999", "1000000000"};
  if (numbers.empty()) return name + ".x";
  const auto [at, len] = numbers[rng.below(numbers.size())];
  std::string out = name;
  out.replace(at, len, rng.pick(counts));
  return out;
}

// One mutant of a file's decoded entries: one entry's payload damaged by its kind, renamed,
// dropped or repeated.
inline NamedPayloads mutate_entries(const NamedPayloads& entries, MutationRng& rng) {
  NamedPayloads m = entries;
  if (m.empty()) return m;
  const std::size_t i = rng.below(m.size());
  auto& [name, payload] = m[i];
  const std::size_t kind = rng.below(10);
  if (kind == 0) {
    name = mutate_entry_name(name, rng);
  } else if (kind == 1) {
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
  } else if (kind == 2) {
    m.push_back(m[i]);
  } else if (is_json_entry_name(name)) {
    payload = mutate_json_payload(payload, rng);
  } else {
    payload = mutate_array_payload(payload, rng);
  }
  return m;
}

}  // namespace orvane_archive_io::testing
