/*
 * Names the index file of a saved reconstruction, finds the .sift files that feed it, and decides
 * whether an existing index still matches. Paths are derived from the node's source path, and
 * hashes are turned from text into bytes so they can be compared with those stored in the index.
 * The staleness check runs from cheap to costly: the image table first, then the metadata of each
 * .sift file present. An all-zero stored digest means throughout that the image had no .sift file
 * at build time.
 */
#include "vyo_explorer/sift_index/sift_index.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "orvane_core_base/numeric/siphash13.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace vyo_explorer::sift_index {

namespace {

bool all_zero(const DigestBytes& d) {
  for (const auto b : d)
    if (b != 0) return false;
  return true;
}

}  // namespace

// With the suffix "-x", "/data//run/./a.zuvo" becomes "/data/run/a-x". Only the last extension
// goes, so "scan.v2.zuvo" keeps the stem "scan.v2".
std::optional<std::filesystem::path> beside_source(const scene::SceneNode& node, std::string_view suffix) {
  if (!node.path) return std::nullopt;
  const std::filesystem::path stem = node.path->stem();
  if (stem.empty()) return std::nullopt;
  // Rebuilt from its components: repeated separators, a trailing one and inner "." vanish.
  std::filesystem::path rebuilt;
  bool first = true;
  for (const auto& part : node.path->parent_path()) {
    // A leading "." is kept, so "./a.zuvo" still gives a path that starts with "./".
    if (part.empty() || (part == "." && !first)) {
      first = false;
      continue;
    }
    rebuilt /= part;
    first = false;
  }
  return rebuilt / (stem.string() + std::string(suffix));
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
    // the test for control characters. As it is, UTF-8 text goes through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<std::filesystem::path> index_path(const scene::SceneNode& node) {
  return beside_source(node, "-sift-index.kdf");
}

std::vector<std::pair<std::uint32_t, std::filesystem::path>> readable_sift_files(
    const scene::ZuvoReconstruction& reconstruction) {
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> out;
  for (std::uint32_t i = 0; i < reconstruction.image_count(); ++i) {
    auto path = reconstruction.sift_path_for_image(i);
    std::error_code ec;
    // The error_code overload does not throw; a path whose status cannot be read is left out like
    // a missing one. Indexes keep their gaps: files for images 0 and 2 give entries 0 and 2.
    if (path && std::filesystem::is_regular_file(*path, ec)) out.emplace_back(i, std::move(*path));
  }
  return out;
}

std::uint64_t image_fingerprint(const scene::ZuvoReconstruction& reconstruction) {
  std::string bytes;
  const std::uint64_t count = reconstruction.image_count();
  // Shifting fixes the byte order whatever the machine: a count of 3 gives 03 and seven zero
  // bytes.
  for (int b = 0; b < 8; ++b) bytes += static_cast<char>((count >> (8 * b)) & 0xff);
  for (const auto& image : reconstruction.image_table.images) {
    bytes += image.name;
    // 0xFF never occurs in valid UTF-8, so it marks where a name ends: "ab", "c" and "a", "bc"
    // give different bytes.
    bytes += static_cast<char>(0xff);
  }
  return orvane_core_base::numeric::siphash13_zero_key(bytes);
}

std::optional<DigestBytes> parse_hash(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // The number the digits spell, as 16 bytes most significant first.
  DigestBytes out{};
  for (const char c : digits) {
    int v = 0;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return std::nullopt;
    // Multiplies the 16-byte number by 16 and adds the digit, working from the last byte up. After
    // "a" the last byte is 0x0a; a following "3" makes it 10 × 16 + 3 = 0xa3. The carry stays
    // below 16, and 32 digits fill the 128 bits exactly, so none is lost at the top.
    int carry = v;
    for (int i = 15; i >= 0; --i) {
      const int next = out[i] * 16 + carry;
      out[i] = static_cast<std::uint8_t>(next & 0xff);
      carry = next >> 8;
    }
  }
  return out;
}

std::size_t corpus_images(const orvane_kdf_format::KdfFile& file) {
  const auto table = file.image_table();
  // Two separate cases give 0: the read failed, or it succeeded and the file has no table.
  if (!table || !*table) return 0;
  return (*table)->names.size();
}

std::optional<std::string> staleness(const orvane_kdf_format::KdfFile& file,
                                     const scene::ZuvoReconstruction& reconstruction,
                                     const std::filesystem::path& index_path) {
  return staleness_of(file.image_table(), reconstruction, index_path);
}

// Returns the first mismatch found. When nothing differs, the metadata of every .sift file present
// has been read, so the cost grows with the number of images.
std::optional<std::string> staleness_of(
    const orvane_kdf_format::KdfResult<std::shared_ptr<const orvane_kdf_format::KdfImageTable>>& read,
    const scene::ZuvoReconstruction& reconstruction, const std::filesystem::path& index_path) {
  const std::string where = index_path.string();
  if (!read) return fmt::format("Cannot read the image table of {}: {}", where, read.error().message());
  if (!*read) return where + " carries no image table, so nothing says which photograph a hit came from.";
  const auto& table = **read;
  const auto& images = reconstruction.image_table.images;
  // Equal sizes are what let the loop below index both lists with i.
  if (table.names.size() != images.size())
    return fmt::format("{} indexes {} images and this reconstruction has {}.", where, table.names.size(), images.size());
  for (std::size_t i = 0; i < images.size(); ++i)
    if (table.names[i] != images[i].name)
      return fmt::format(
          "{} has {} as image {} and this reconstruction has {}; an index has to be over this reconstruction's own "
          "images, in its own order.",
          where, quoted_literal(table.names[i]), i, quoted_literal(images[i].name));
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    // A hash list shorter than the image list counts as zero digests for the rest.
    const DigestBytes stored = i < table.sift_content_hashes.size() ? table.sift_content_hashes[i] : DigestBytes{};
    const auto path = reconstruction.sift_path_for_image(i);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec)) {
      if (!all_zero(stored)) return images[i].name + " has no .sift file now, and this index was built from one.";
      // No file then and none now is a match.
      continue;
    }
    const auto records = orvane_sift_format::read_sift_metadata(*path);
    if (!records) return fmt::format("Cannot read {}: {}", path->string(), records.error().message());
    const auto now = parse_hash(records->content_hash.content_xxh128);
    if (!now)
      return path->string() +
             " records no readable content hash, so nothing says whether this index is over the features it holds now.";
    // Comes before the comparison, since a zero digest would differ from nearly any hash and be
    // reported as extracted again.
    if (all_zero(stored)) return images[i].name + " has a .sift file now, and this index was built without one.";
    if (*now != stored) return "The features of " + images[i].name + " were extracted again after this index was built.";
  }
  return std::nullopt;
}

std::optional<std::string> sift_sources_refusal(const scene::SceneNode& node) {
  // Uses the same list that BuildPlan::of takes as its sources, so a refusal here means that plan
  // would have none.
  if (!readable_sift_files(node.recon()).empty()) return std::nullopt;
  return fmt::format("No .sift file of {} could be found, so there are no descriptors to index.", node.label);
}

}  // namespace vyo_explorer::sift_index
