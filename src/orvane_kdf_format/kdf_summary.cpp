/*
 * Adds up entry counts, compressed bytes and decoded bytes per section of an archive. A first pass
 * over the zip directory takes decoded sizes from entry names and queues the entries whose names
 * give none; a second pass decodes those under a byte limit and adds their real sizes. The
 * metadata record is then parsed for the counts and tree figures, and the sections are copied out
 * in name order. Size arithmetic is checked throughout, so an overflow ends in an error or an
 * unknown size, not a wrapped total.
 */
#include "orvane_kdf_format/kdf_summary.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/entry_name.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zstd_frame.hpp"
#include "orvane_kdf_format/kdf_records.hpp"
#include "orvane_kdf_format/kdf_zstd.hpp"

namespace orvane_kdf_format {

namespace oai = orvane_archive_io;

// The two root records are matched by whole name, so images/metadata.json.zst falls under images.
// The dot that ends the features prefixes keeps features/geometry. from catching
// features/geometry_block_offsets. names. The results are views of literals and stay valid after
// the argument is gone.
std::string_view section_of(std::string_view name) {
  if (name == "content_hash.json.zst") return "content_hash";
  if (name == "metadata.json.zst") return "metadata";
  if (name.starts_with("images/")) return "images";
  if (name.starts_with("origins/")) return "origins";
  if (name.starts_with("features/storage_rows.")) return "storage_row_map";
  if (name.starts_with("features/block_offsets.")) return "descriptor_block_offsets";
  if (name.starts_with("features/corpus.")) return "descriptors";
  if (name.starts_with("features/geometry_block_offsets.")) return "geometry_block_offsets";
  if (name.starts_with("features/geometry.")) return "feature_geometry";
  if (name.starts_with("trees/")) return "tree_chunks";
  return "other";
}

// An unknown type is an ordinary answer: in metadata.json.zst the type position holds json, and
// the nullopt is what sends the entry to be measured by decoding.
std::optional<std::uint64_t> scalar_width(std::string_view type) {
  if (type == "uint8") return 1;
  if (type == "uint32" || type == "float32") return 4;
  if (type == "uint64") return 8;
  if (type == "uint128") return 16;
  return std::nullopt;
}

namespace {

// Accepts decimal digits after at most one plus sign. Empty text, a lone plus, other characters
// and values above 2^64 − 1 give nullopt.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap. With v = 1844674407370955161 a
    // next digit of 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Passes an unknown operand through, so calls can be chained. The 128-bit product cannot overflow
// and is simply compared with the 64-bit maximum.
std::optional<std::uint64_t> mul(std::optional<std::uint64_t> a, std::uint64_t b) {
  if (!a) return std::nullopt;
  unsigned __int128 p = static_cast<unsigned __int128>(*a) * b;
  if (p > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(p);
}

std::optional<std::uint64_t> add(std::optional<std::uint64_t> a, std::uint64_t b) {
  if (!a || *a > UINT64_MAX - b) return std::nullopt;
  return *a + b;
}

// Width times the product of parts[1 .. k-2].
std::optional<std::uint64_t> product_size(const std::vector<std::string_view>& parts) {
  // Index of the last part, the extension; the scalar type sits just before it. The caller has
  // already turned away names without a dot, so k is at least 1 and k - 1 is valid.
  const std::size_t k = parts.size() - 1;
  auto w = scalar_width(parts[k - 1]);
  if (!w) return std::nullopt;
  std::optional<std::uint64_t> size = *w;
  // Written as i + 1 < k because k - 2 would wrap when k is 1. For corpus.100.128.uint8.frames it
  // multiplies 1 × 100 × 128 = 12800; a zero count gives a known size of 0, not nullopt.
  for (std::size_t i = 1; i + 1 < k; ++i) {
    auto c = parse_count(parts[i]);
    if (!c) return std::nullopt;
    size = mul(size, *c);
    if (!size) return std::nullopt;
  }
  return size;
}

}  // namespace

std::optional<std::uint64_t> decoded_bytes_from_name(std::string_view name) {
  // Only the last path component counts; otherwise the tree and chunk numbers in the directories
  // would be taken for parts of the shape.
  const std::size_t slash = name.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = file.find('.', begin);
    parts.push_back(file.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  const std::size_t k = parts.size() - 1;
  if (k == 0) return std::nullopt;
  // Chunks hold two arrays of different row size, so their counts are not multiplied together:
  // chunk.5.12.uint8.zst is 5 × 41 + 12 × 4 = 253 bytes. The name must have exactly five parts.
  if (parts[0] == "chunk" && parts[k] == "zst") {
    auto w = scalar_width(parts[k - 1]);
    if (!w || k != 4) return std::nullopt;
    auto n = parse_count(parts[1]);
    auto f = parse_count(parts[2]);
    if (!n || !f) return std::nullopt;
    auto nodes = mul(*n, 40 + *w);
    auto feats = mul(*f, 4);
    if (!nodes || !feats) return std::nullopt;
    return add(nodes, *feats);
  }
  if ((parts[0] == "corpus" || parts[0] == "geometry") && parts[k] == "frames") return product_size(parts);
  if (parts[k] == "zst") return product_size(parts);
  return std::nullopt;
}

KdfResult<KdfSummary> kdf_summary(const std::filesystem::path& path, std::size_t max_metadata_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(KdfError::from_io(oai::IoError::from_errno(errno)));
  auto zip = oai::ZipReader::open(path);
  if (!zip) {
    auto e = std::move(zip.error());
    if (e.kind == oai::ArchiveIoError::Kind::Io) return std::unexpected(KdfError::from_io(std::move(e.io)));
    return std::unexpected(KdfError::from_archive(std::move(e)));
  }
  const std::uint64_t m = max_metadata_bytes;
  const auto overflow = [] { return std::unexpected(KdfError::resource_limit("summary totals overflow")); };
  const auto checked_add = [](std::uint64_t& total, std::uint64_t v) {
    if (total > UINT64_MAX - v) return false;
    total += v;
    return true;
  };
  KdfSummary s;
  s.file_bytes = static_cast<std::uint64_t>(st.st_size);
  // Ordered by name, which gives the output its order. The keys are the literals returned by
  // section_of, so they outlive the loop.
  std::map<std::string_view, KdfSection> sections;
  std::vector<std::size_t> measure;
  std::optional<std::size_t> metadata_index;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    // Called for its error alone: an entry whose data cannot be located fails the summary even if
    // its payload is never read.
    if (auto d = zip->data_offset(i); !d) return std::unexpected(KdfError::from_archive(std::move(d.error())));
    const auto& e = zip->entry(i);
    if (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\')) {
      return std::unexpected(KdfError::invalid_format("directory ZIP entry is forbidden: " + e.name));
    }
    if (e.name == METADATA_ENTRY) metadata_index = i;
    const auto decoded = decoded_bytes_from_name(e.name);
    // Such an entry counts as 0 decoded bytes for now; the measuring loop adds the true figure
    // later. Its compressed bytes are complete here and must not be added again.
    if (!decoded) measure.push_back(i);
    KdfSection& sec = sections[section_of(e.name)];
    sec.entries += 1;
    if (!checked_add(sec.compressed_bytes, e.compressed_size) || !checked_add(sec.decoded_bytes, decoded.value_or(0)) ||
        !checked_add(s.payload_compressed_bytes, e.compressed_size) ||
        !checked_add(s.payload_decoded_bytes, decoded.value_or(0))) {
      return overflow();
    }
  }
  const auto read_whole = [&](std::size_t i) -> KdfResult<Bytes> {
    const auto& e = zip->entry(i);
    const auto over = [&](std::uint64_t limit) {
      return std::unexpected(
          KdfError::resource_limit(fmt::format("{} is over the {}-byte limit", e.name, limit)));
    };
    // Checks the size declared in the zip directory before reading, so an oversized entry is
    // refused before its contents are loaded.
    if (e.uncompressed_size > m) return over(m);
    auto stored = zip->read(i);
    if (!stored) {
      auto err = std::move(stored.error());
      if (err.kind == oai::ArchiveIoError::Kind::Io) return std::unexpected(KdfError::from_io(std::move(err.io)));
      return std::unexpected(KdfError::from_io(oai::IoError::custom(err.message())));
    }
    // What the entry may decode to follows its size in the archive (before any zip-level inflation),
    // as for any entry without a shape.
    const std::uint64_t cap = oai::is_json_entry_name(e.name) ? oai::json_payload_limit(e.compressed_size)
                                                              : oai::bomb_limit(e.compressed_size);
    // The tighter of the caller's limit and the one derived from the compressed size wins, and it
    // is the figure named in the error.
    const std::uint64_t limit = std::min(m, cap);
    auto decoded = decode_bounded(*stored, static_cast<std::size_t>(limit));
    if (!decoded && decoded.error().too_long) return over(limit);
    if (!decoded) return std::unexpected(KdfError::from_io(oai::IoError::custom(decoded.error().text)));
    return std::move(*decoded);
  };
  for (std::size_t i : measure) {
    auto bytes = read_whole(i);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    KdfSection& sec = sections[section_of(zip->entry(i).name)];
    if (!checked_add(sec.decoded_bytes, bytes->size()) || !checked_add(s.payload_decoded_bytes, bytes->size())) {
      return overflow();
    }
  }
  if (!metadata_index) return std::unexpected(KdfError::invalid_format("metadata.json.zst is missing"));
  // Decodes the metadata again, since the measuring loop kept only its length.
  auto meta_bytes = read_whole(*metadata_index);
  if (!meta_bytes) return std::unexpected(std::move(meta_bytes.error()));
  auto meta = oai::from_json_text<Metadata>(oai::as_text(*meta_bytes));
  if (!meta) return std::unexpected(KdfError::from_json(std::move(meta.error())));
  s.feature_count = meta->feature_count;
  s.dimension = meta->dimension;
  s.scalar_type = meta->scalar_type;
  s.tree_count = meta->trees.size();
  s.descriptor_block_rows = meta->descriptor_block_rows;
  s.target_chunk_bytes = meta->target_chunk_bytes;
  for (const auto& t : meta->trees) {
    s.chunks_per_tree.push_back(t.chunks.size());
    std::uint64_t nodes = 0;
    for (const auto& c : t.chunks) {
      if (!checked_add(nodes, c.node_count)) return overflow();
    }
    s.nodes_per_tree.push_back(nodes);
  }
  s.has_sources = meta->workspace.has_value();
  s.has_feature_geometry = meta->feature_source == FEATURE_SOURCE_SIFT;
  for (auto& [name, sec] : sections) {
    sec.section = std::string(name);
    s.sections.push_back(sec);
  }
  return s;
}

}  // namespace orvane_kdf_format
