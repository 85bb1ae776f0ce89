/*
 * Recomputes the digests of a `.sift` file and collects every disagreement as a sentence instead
 * of stopping at the first. The content-hash record is read first, then the metadata, whose
 * feature count gives the names and lengths of the array entries, then the feature-tool record and
 * the arrays. One running content digest takes the payloads in that fixed sequence, feature tool
 * before metadata. Entries that cannot be read, and the two records the checks depend on when they
 * do not parse, end the run with an error.
 */
#include "orvane_sift_format/sift_verifier.hpp"

#include <fmt/format.h>

#include <utility>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_sift_format/sift_layout.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_sift_format {

namespace aio = orvane_archive_io;

namespace {

// Gives the decompressed bytes of an entry, so the digests cover content and do not change when an
// entry is merely compressed again.
std::expected<aio::Bytes, SiftError> read_payload(const aio::ZipReader& zip, std::string_view name) {
  return aio::as_format_result<SiftError>(aio::read_zst_entry(zip, name));
}

void compare(std::vector<std::string>& problems, std::string_view what, const std::string& computed,
             const std::string& stored) {
  // The texts are compared exactly: a stored digest in upper case counts as a mismatch even though
  // it has the same value.
  if (computed == stored) return;
  problems.push_back(fmt::format("{} hash mismatch: computed {}, stored {}", what, computed, stored));
}

}  // namespace

std::expected<SiftVerification, SiftError> verify_sift(const std::filesystem::path& path) {
  auto zip = open_sift_archive(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  std::vector<std::string> problems;

  auto ch_text = read_payload(*zip, CONTENT_HASH_ENTRY);
  if (!ch_text) return std::unexpected(std::move(ch_text.error()));
  auto ch = aio::parse_json_payload<SiftContentHash>(*ch_text);
  if (!ch) return std::unexpected(SiftError::from_archive(std::move(ch.error())));

  auto md_text = read_payload(*zip, METADATA_ENTRY);
  if (!md_text) return std::unexpected(std::move(md_text.error()));
  auto md = aio::parse_json_payload<SiftMetadata>(*md_text);
  if (!md) return std::unexpected(SiftError::from_archive(std::move(md.error())));
  // An unsupported version is recorded and the checks go on, so the report can also name digest
  // problems.
  if (auto s = check_version(*md); !s) problems.push_back(s.error().message());

  auto ft_text = read_payload(*zip, FEATURE_TOOL_ENTRY);
  if (!ft_text) return std::unexpected(std::move(ft_text.error()));
  // Digested as stored; parsed only to tell whether the readers that need it can take it.
  if (auto ft = aio::parse_json_payload<FeatureToolMetadata>(*ft_text); !ft) {
    problems.push_back("Unreadable feature tool record: " +
                       SiftError::from_archive(std::move(ft.error())).message());
  }

  compare(problems, "Metadata", aio::format_hash(aio::xxh128(*md_text)), ch->metadata_xxh128);
  compare(problems, "Feature tool", aio::format_hash(aio::xxh128(*ft_text)), ch->feature_tool_xxh128);

  aio::SectionDigests content;
  // The push order is part of the content digest: feature tool, metadata, positions, shapes,
  // descriptors, thumbnail. Changing it would make intact files fail. The content-hash record is
  // left out because it holds the result.
  content.push_bytes(*ft_text);
  content.push_bytes(*md_text);
  const std::uint64_t n = md->feature_count;
  struct Array {
    std::string name;
    std::uint64_t values;
    std::size_t value_size;
  };
  // A count that would wrap can match no payload; saturate so that the length check refuses it.
  auto values_of = [n](std::uint64_t per_row) { return n > UINT64_MAX / per_row ? UINT64_MAX : n * per_row; };
  // The count is part of the entry names, so a metadata record claiming 11 features in a file of
  // 10 leads to a missing entry and an error. With 10 features the expected sizes are 20 * 4 = 80,
  // 40 * 4 = 160 and 1280 bytes.
  const Array arrays[] = {{positions_entry_name(n), values_of(2), sizeof(float)},
                          {shapes_entry_name(n), values_of(4), sizeof(float)},
                          {descriptors_entry_name(n), values_of(DESCRIPTOR_LENGTH), 1},
                          {std::string(THUMBNAIL_ENTRY), THUMBNAIL_BYTES, 1}};
  for (const Array& array : arrays) {
    auto payload = read_payload(*zip, array.name);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // The readers refuse a payload whose length is not the one feature_count gives it.
    if (auto s = aio::check_array_length(array.name, payload->size(), array.values, array.value_size); !s) {
      problems.push_back(SiftError::from_archive(std::move(s.error())).message());
    }
    // A payload of the wrong length is still digested, so a short array whose digests were
    // recomputed gives only the shape problem and no content mismatch.
    content.push_bytes(*payload);
  }
  compare(problems, "Content", aio::format_hash(content.finish()), ch->content_xxh128);

  // Taken before the list is moved into the result, since a moved-from vector has no guaranteed
  // contents.
  const bool valid = problems.empty();
  return SiftVerification{valid, std::move(problems)};
}

}  // namespace orvane_sift_format
