/*
 * Decides whether the metadata, hash record and entry names of an archive fit together before its
 * contents are used. validate_metadata refuses impossible shapes and sizes, ends with
 * validate_hash_shape, and returns the largest decoded item so that memory limits can be judged up
 * front. The entry-name functions derive the names the metadata implies; they share one helper for
 * the names outside the origin blocks, because the number of origin blocks is set by the file and
 * can be huge. Nothing here keeps state or does I/O: failures come back as KdfError values, and
 * the first failed check decides which.
 */
#include "orvane_kdf_format/kdf_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace orvane_kdf_format {

namespace {

// The origin blocks of a file with sources: their count and the rows of each.
struct OriginBlocks {
  std::uint64_t features = 0;
  std::uint64_t rows = 0;  // O; 0 without sources
  // Zero rows means no origin blocks, and testing for it first keeps the division from seeing a
  // zero divisor.
  std::uint64_t count() const { return rows == 0 ? 0 : ceil_div(features, rows); }
  // Needs b < count(); a larger b would make the unsigned subtraction wrap. 10 features in blocks
  // of 4 give 4, 4 and 2 rows.
  std::uint64_t rows_of(std::uint64_t b) const { return std::min(rows, features - b * rows); }
};

// Metadata without sources may still carry origin_block_rows; the value is ignored here, so no
// origin entries are expected for it.
OriginBlocks origin_blocks(const Metadata& m) {
  return OriginBlocks{m.feature_count, m.has_sources() ? m.origin_block_rows.value_or(0) : 0};
}

// Whether `name` is one of the two entries of an origin block the metadata declares.
bool is_origin_entry(std::string_view name, const OriginBlocks& blocks) {
  constexpr std::string_view kPrefix = "origins/";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view rest = name.substr(kPrefix.size());
  std::uint64_t b = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), b);
  // A number too large for 64 bits or a missing one fails the parse. The range test must come
  // before rows_of, which relies on b being in range.
  if (ec != std::errc() || b >= blocks.count()) return false;
  // Formatting the names again also refuses leading zeros and signs.
  const std::uint64_t rows = blocks.rows_of(b);
  return name == origin_image_indexes_entry_name(b, rows) ||
         name == origin_feature_indexes_entry_name(b, rows);
}

// Every expected name but the origin blocks'.
KdfResult<std::set<std::string>> entries_besides_origins(const Metadata& m,
                                                         std::optional<std::uint32_t> image_count) {
  std::set<std::string> names{std::string(METADATA_ENTRY), std::string(CONTENT_HASH_ENTRY)};
  const std::uint64_t f = m.feature_count;
  const std::uint64_t r = m.descriptor_block_rows;
  // The offsets entries below are named for blocks + 1 values, because a list of block boundaries
  // has one more value than there are blocks.
  const std::uint64_t blocks = r == 0 ? 0 : ceil_div(f, r);
  if (m.has_sources()) {
    if (!image_count) return std::unexpected(KdfError::invalid_format("missing image count"));
    names.insert(std::string(IMAGES_METADATA_ENTRY));
    names.insert(std::string(IMAGE_NAMES_ENTRY));
    names.insert(feature_tool_hashes_entry_name(*image_count));
    names.insert(sift_content_hashes_entry_name(*image_count));
    names.insert(geometry_entry_name(f));
    names.insert(geometry_block_offsets_entry_name(blocks + 1));
  }
  names.insert(storage_rows_entry_name(f));
  names.insert(corpus_entry_name(f, m.dimension));
  names.insert(block_offsets_entry_name(blocks + 1));
  for (std::size_t t = 0; t < m.trees.size(); ++t) {
    const auto& chunks = m.trees[t].chunks;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      names.insert(tree_chunk_entry_name(t, c, chunks[c].node_count, chunks[c].feature_count));
    }
  }
  return names;
}

}  // namespace

// Builds the whole set, so time and memory grow with the number of origin blocks declared.
// entry_set_difference compares against an archive without that cost.
KdfResult<std::set<std::string>> expected_entries(const Metadata& m,
                                                  std::optional<std::uint32_t> image_count) {
  auto names = entries_besides_origins(m, image_count);
  if (!names) return names;
  const OriginBlocks blocks = origin_blocks(m);
  for (std::uint64_t b = 0; b < blocks.count(); ++b) {
    names->insert(origin_image_indexes_entry_name(b, blocks.rows_of(b)));
    names->insert(origin_feature_indexes_entry_name(b, blocks.rows_of(b)));
  }
  return names;
}

KdfResult<EntrySetDifference> entry_set_difference(const Metadata& m,
                                                   std::optional<std::uint32_t> image_count,
                                                   const std::set<std::string>& actual) {
  auto fixed = entries_besides_origins(m, image_count);
  if (!fixed) return std::unexpected(std::move(fixed.error()));
  EntrySetDifference out;
  // The set is sorted, so the name reported is the alphabetically first one missing, the same on
  // every run.
  for (const std::string& name : *fixed) {
    if (!actual.contains(name)) {
      out.missing = name;
      break;
    }
  }
  // Each block whose two entries are present uses up two names of the archive, so a missing one turns
  // up within the first actual.size() / 2 + 1 blocks, however many the metadata declares.
  const OriginBlocks blocks = origin_blocks(m);
  // Skipped when a fixed name is already missing, since one name is enough to report.
  for (std::uint64_t b = 0; !out.missing && b < blocks.count(); ++b) {
    for (std::string name : {origin_image_indexes_entry_name(b, blocks.rows_of(b)),
                             origin_feature_indexes_entry_name(b, blocks.rows_of(b))}) {
      if (!actual.contains(name)) {
        out.missing = std::move(name);
        break;
      }
    }
  }
  // Runs even when a name is missing, so both fields can be set. Origin names are tested by
  // parsing them, not by looking them up in a set of declared blocks.
  for (const std::string& name : actual) {
    if (!fixed->contains(name) && !is_origin_entry(name, blocks)) {
      out.unexpected = name;
      break;
    }
  }
  return out;
}

// The order of checks matters: the zero tests come before the size arithmetic, and the hash record
// is examined last, so a bad shape is reported ahead of a bad digest.
KdfResult<std::uint64_t> validate_metadata(const Metadata& m, const ContentHash& hash, const KdfReadLimits& limits) {
  if (m.scalar_type != SCALAR_TYPE_NAME) {
    return std::unexpected(KdfError::scalar_type_mismatch(m.scalar_type, std::string(SCALAR_TYPE_NAME)));
  }
  if (m.dimension == 0 || m.trees.empty() || m.node_kinds != std::vector<std::string>{"internal", "leaf"}) {
    return std::unexpected(KdfError::invalid_format("invalid dimension, tree count, or node legend"));
  }
  const bool sift = m.feature_source == FEATURE_SOURCE_SIFT;
  if (!sift && m.feature_source != FEATURE_SOURCE_NONE) {
    return std::unexpected(KdfError::invalid_format("unsupported feature source"));
  }
  if (sift && m.dimension != 128) {
    return std::unexpected(KdfError::invalid_format("SIFT references require unchanged 128-D uint8 descriptors"));
  }
  if (m.descriptor_block_rows == 0) {
    return std::unexpected(KdfError::invalid_format("descriptor_block_rows must be positive"));
  }
  // SIFT needs positive origin rows and a workspace. Without SIFT, the rows may be absent, with or
  // without a workspace; if they are present they must be positive and the workspace absent.
  bool sources_ok = false;
  if (sift) {
    sources_ok = m.origin_block_rows.value_or(0) != 0 && m.workspace.has_value();
  } else if (!m.origin_block_rows) {
    sources_ok = true;
  } else {
    sources_ok = *m.origin_block_rows != 0 && !m.workspace.has_value();
  }
  if (!sources_ok) return std::unexpected(KdfError::invalid_format("invalid SIFT source metadata"));

  const std::uint64_t f = m.feature_count;
  std::uint64_t largest_chunk = 0;
  for (const auto& tree : m.trees) {
    // With no features, a tree must have neither root nor chunks; otherwise it needs at least one
    // chunk and the root at chunk 0, node 0.
    if (f == 0) {
      if (tree.root.has_value() || !tree.chunks.empty()) {
        return std::unexpected(KdfError::invalid_format("empty forest contains tree data"));
      }
      continue;
    }
    const bool root_ok = tree.root.has_value() && (*tree.root)[0] == 0 && (*tree.root)[1] == 0;
    if (!root_ok || tree.chunks.empty()) {
      return std::unexpected(KdfError::invalid_format("nonempty tree root must be chunk 0 node 0"));
    }
    for (const auto& c : tree.chunks) {
      if (c.node_count == 0) return std::unexpected(KdfError::invalid_format("empty chunk"));
      // The size is recomputed from the counts, so a file cannot understate it to pass the limit
      // below: 3 nodes and 20 features must declare 203 bytes.
      if (c.decoded_bytes != chunk_decoded_bytes(c.node_count, c.feature_count)) {
        return std::unexpected(KdfError::invalid_format("declared chunk bytes disagree with its shape"));
      }
      if (c.decoded_bytes > limits.max_chunk_bytes) {
        return std::unexpected(
            KdfError::resource_limit(fmt::format("declared chunk {} exceeds max_chunk_bytes", c.decoded_bytes)));
      }
      largest_chunk = std::max(largest_chunk, c.decoded_bytes);
    }
  }
  // A block never holds more rows than there are features, so a large block size on a small file
  // is not charged in full.
  const std::uint64_t rows = std::min<std::uint64_t>(f, m.descriptor_block_rows);
  std::uint64_t largest = std::max(largest_chunk, std::uint64_t{m.dimension} * rows);
  if (sift) largest = std::max(largest, GEOMETRY_RECORD_BYTES * rows);
  // Counted whenever the field is present, even without sources. With 1,000,000 features and
  // 131,072 rows per block this is 8 * 131,072 = 1,048,576 bytes.
  if (m.origin_block_rows) {
    largest = std::max(largest, ORIGIN_RECORD_BYTES * std::min<std::uint64_t>(f, *m.origin_block_rows));
  }
  // Tree chunks were already held to this limit in the loop, so only a descriptor, geometry or
  // origin block can fail here.
  if (largest > limits.max_chunk_bytes) {
    return std::unexpected(
        KdfError::resource_limit(fmt::format("declared cache item {} exceeds max_chunk_bytes", largest)));
  }
  // A single item has to fit whole into both budgets.
  if (largest > limits.cache_bytes || largest > limits.max_in_flight_bytes) {
    return std::unexpected(KdfError::resource_limit(
        fmt::format("largest declared item {} does not fit cache/in-flight limits", largest)));
  }
  if (auto s = validate_hash_shape(hash, m); !s) return std::unexpected(s.error());
  return largest;
}

KdfResult<void> validate_hash_shape(const ContentHash& h, const Metadata& m) {
  const bool images = h.images_xxh128.has_value();
  const bool origins = h.origins_xxh128.has_value();
  const bool geometry = h.geometry_xxh128.has_value();
  bool ok = true;
  if (m.has_sources()) ok = images && origins && geometry;
  else if (images && origins) ok = !geometry;
  if (!ok) return std::unexpected(KdfError::invalid_format("source hash fields mismatch feature source"));

  // Both arrays have seven slots, and exactly one of them is non-null in each. The slot order is
  // the order in which the digests are composed: metadata, images, origins, storage rows,
  // descriptors, geometry, trees. Reordering the slots changes the whole-file digest.
  const std::optional<std::string>* ordered[] = {nullptr, &h.images_xxh128, &h.origins_xxh128, nullptr,
                                                 nullptr, &h.geometry_xxh128, nullptr};
  const std::string* required[] = {&h.metadata_xxh128, nullptr, nullptr, &h.storage_rows_xxh128,
                                   &h.descriptors_xxh128, nullptr, &h.trees_xxh128};
  orvane_archive_io::SectionDigests content;
  std::vector<Digest> parsed;
  for (int i = 0; i < 7; ++i) {
    const std::string* text = required[i];
    if (text == nullptr) {
      // An absent digest is left out rather than replaced by a placeholder, so a record without
      // the three source digests composes four values instead of seven.
      if (!ordered[i]->has_value()) continue;
      text = &**ordered[i];
    }
    auto d = parse_hash(*text);
    if (!d) return std::unexpected(d.error());
    parsed.push_back(*d);
  }
  // Parsed only to tell a malformed text (invalid format) from a well-formed but wrong one
  // (integrity mismatch).
  auto whole = parse_hash(h.content_xxh128);
  if (!whole) return std::unexpected(whole.error());
  for (Digest d : parsed) content.push(d);
  // Comparing text is exact because parse_hash admits one spelling per value.
  if (hash_string(content.finish()) != h.content_xxh128) {
    return std::unexpected(KdfError::integrity_mismatch("whole-file digest composition mismatch"));
  }
  return {};
}

KdfResult<Digest> parse_hash(std::string_view text) {
  const auto bad = [] { return std::unexpected(KdfError::invalid_format("hash is not 32-character lowercase hexadecimal")); };
  if (text.size() != 32) return bad();
  Digest v = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else return bad();
    // 32 digits of 4 bits fill the 128 bits exactly, so no digit is shifted out. The first digit
    // ends up most significant.
    v = (v << 4) | digit;
  }
  return v;
}

std::string hash_string(Digest value) { return orvane_archive_io::format_hash(value); }

KdfResult<std::vector<DigestBytes>> bytes_to_hashes(std::string_view name, std::span<const std::uint8_t> bytes,
                                                    std::uint64_t count) {
  // The product is taken in 128 bits because 64 could wrap: a count of 2^60 times 16 would become
  // 0 and match an empty array.
  if (static_cast<unsigned __int128>(count) * 16 != bytes.size()) {
    return std::unexpected(KdfError::shape_mismatch(fmt::format("{}: hash array length mismatch", name)));
  }
  std::vector<DigestBytes> out(count);
  for (std::uint64_t i = 0; i < count; ++i) std::copy_n(bytes.data() + 16 * i, 16, out[i].begin());
  return out;
}

// The length of `values` is not compared with n: {2, 0} passes for n = 3. Success means a full
// permutation only when there are exactly n values.
KdfResult<void> validate_permutation(std::span<const std::uint32_t> values, std::uint64_t n, std::string_view name) {
  std::vector<std::uint8_t> seen(n, 0);
  for (std::uint32_t v : values) {
    // Must precede the lookup, since `v` indexes `seen`, which has n elements.
    if (v >= n) return std::unexpected(KdfError::invalid_format(fmt::format("{} contains out-of-range row", name)));
    if (seen[v]) return std::unexpected(KdfError::invalid_format(fmt::format("{} contains a duplicate row", name)));
    seen[v] = 1;
  }
  return {};
}

}  // namespace orvane_kdf_format
