// The audit of a file's SIFT provenance against the workspace's `.sift` files.

#include <bit>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "orvane_archive_io/workspace.hpp"
#include "orvane_kdf_format/kdf_verifier.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_kdf_format {

namespace fs = std::filesystem;

// Reads hexadecimal text of either case, with an optional leading plus, as a 128-bit number and
// returns its digest bytes. Leading zeros may be omitted or added, so "1f", "+1F" and "001f" give
// the same result. A minus sign is refused, since it is not a hex digit.
KdfResult<DigestBytes> parse_hash_bytes(std::string_view text) {
  const auto bad = [] { return std::unexpected(KdfError::invalid_format("invalid SIFT hash encoding")); };
  if (text.empty() || text == "+" || text == "-") return bad();
  if (text.front() == '+') text.remove_prefix(1);
  unsigned __int128 v = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return bad();
    // A nonzero top digit would be shifted out by the next step. The test looks at the value and
    // not at the text length, so 33 digits pass when the first is 0 and fail when it is 1.
    if (v >> 124) return bad();
    v = (v << 4) | digit;
  }
  return orvane_archive_io::digest_to_bytes(v);
}

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Tries the recorded relative path from the file's own directory, then the recorded absolute path,
// and finally climbs from that directory to the nearest ancestor holding the workspace marker. A
// recorded path that is not a directory falls through to the next choice.
KdfResult<fs::path> find_workspace_dir(const fs::path& kdf_path, const KdfWorkspaceMetadata& ws) {
  fs::path base = kdf_path.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  if (base.empty()) base = ".";
  if (!ws.relative_path.empty() && is_dir(base / ws.relative_path)) return base / ws.relative_path;
  if (!ws.absolute_path.empty() && is_dir(ws.absolute_path)) return fs::path(ws.absolute_path);
  std::error_code ec;
  // The climb needs an absolute path, because "." has no parent to move up to.
  fs::path dir = fs::absolute(base, ec);
  if (ec) dir = base;
  while (true) {
    if (is_file(dir / orvane_archive_io::kWorkspaceMarker)) return dir;
    const fs::path parent = dir.parent_path();
    // The root directory is its own parent, so this is where the climb ends.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return std::unexpected(KdfError::source_missing(base));
}

// "" and "." put the feature files beside the images; anything else must stay inside the workspace.
bool is_safe_prefix(const std::string& prefix) {
  return prefix.empty() || prefix == "." || is_relative_posix_path(prefix);
}

// Compares representations, not values: a NaN matches an identical NaN, while 0.0 and -0.0 differ.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace

// Compares the stored descriptors and geometry with the rows of the `.sift` files they are
// recorded as coming from, and returns at the first difference. Counts are returned only when the
// whole comparison passes.
KdfResult<KdfVerification> verify_sift_sources(const fs::path& path, const KdfReadLimits& limits) {
  auto opened = KdfFile::open(path, limits);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const KdfFile& file = **opened;
  auto table_result = file.image_table();
  if (!table_result) return std::unexpected(std::move(table_result.error()));
  // The lookup itself succeeded but the forest carries no image table, so there is nothing to
  // compare against.
  if (!*table_result) return std::unexpected(KdfError::invalid_format("forest has no SIFT sources"));
  const KdfImageTable& table = **table_result;
  const Metadata& m = file.metadata();
  const KdfWorkspaceMetadata& ws = *m.workspace;
  const std::string& prefix = ws.contents.feature_prefix_dir;
  if (!is_safe_prefix(prefix)) {
    return std::unexpected(KdfError::invalid_format("feature_prefix_dir must be a relative POSIX path"));
  }
  auto workspace = find_workspace_dir(path, ws);
  if (!workspace) return std::unexpected(std::move(workspace.error()));

  const std::uint32_t n = m.feature_count;
  std::vector<std::uint32_t> ids(n);
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
  auto origins = file.resolve_origins(ids);
  if (!origins) return std::unexpected(std::move(origins.error()));
  // Grouping by image means each `.sift` file is read once for its whole list of (feature, row)
  // pairs. The map walks images in ascending index, which keeps the first reported failure the
  // same from run to run. Images that no feature refers to have no entry.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> work;
  for (std::uint32_t i = 0; i < n; ++i) work[(**origins)[i].image_index].emplace_back(i, (**origins)[i].image_feature_index);

  for (const auto& [image, list] : work) {
    const std::string& name = table.names.at(image);
    const fs::path name_path(name);
    const fs::path last = name_path.filename();
    // A name ending in a slash has a parent but no file name.
    if (last.empty()) return std::unexpected(KdfError::invalid_format("image name has no basename"));
    // The prefix goes between the image's directory and its file name: cam0/img_0.jpg with prefix
    // features gives cam0/features/img_0.jpg.sift under the workspace.
    fs::path sift = *workspace / name_path.parent_path();
    if (!prefix.empty() && prefix != ".") sift /= prefix;
    sift /= last.string() + ".sift";
    if (!is_file(sift)) return std::unexpected(KdfError::source_missing(sift));
    auto records = orvane_sift_format::read_sift_metadata(sift);
    if (!records) return std::unexpected(KdfError::from_sift(records.error()));
    auto tool = parse_hash_bytes(records->content_hash.feature_tool_xxh128);
    if (!tool) return std::unexpected(std::move(tool.error()));
    auto content = parse_hash_bytes(records->content_hash.content_xxh128);
    if (!content) return std::unexpected(std::move(content.error()));
    // Identity is settled from the metadata before the arrays are loaded, so a replaced `.sift`
    // file is reported as such and not as a difference in some single feature.
    if (*tool != table.feature_tool_hashes[image] || *content != table.sift_content_hashes[image]) {
      return std::unexpected(KdfError::integrity_mismatch(
          fmt::format("SIFT identity mismatch for {}", orvane_archive_io::lossy_utf8(sift.string()))));
    }
    auto data = orvane_sift_format::read_sift(sift);
    if (!data) return std::unexpected(KdfError::from_sift(data.error()));
    const std::uint64_t rows = records->metadata.feature_count;
    const std::size_t dl = data->descriptors.shape.size() > 1 ? data->descriptors.shape[1] : 128;
    for (const auto& [feature, k] : list) {
      // The row index comes from the stored origins and is used below in plain pointer arithmetic,
      // so it must lie within each array, not just within the count the metadata states.
      if (k >= rows || k >= data->positions_xy.rows() || k >= data->affine_shapes.rows() ||
          k >= data->descriptors.rows()) {
        return std::unexpected(KdfError::invalid_format("origin image_feature_index out of range"));
      }
      auto stored = file.vector_for_verify(feature);
      if (!stored) return std::unexpected(std::move(stored.error()));
      const std::uint8_t* row = data->descriptors.values.data() + std::size_t{k} * dl;
      // The length test comes first so that memcmp does not read past a shorter stored vector.
      if (stored->size() != dl || std::memcmp(stored->data(), row, dl) != 0) {
        return std::unexpected(
            KdfError::integrity_mismatch(fmt::format("source descriptor differs for feature {}", feature)));
      }
      auto geometry = file.feature_geometry(feature);
      if (!geometry) return std::unexpected(std::move(geometry.error()));
      if (!*geometry) return std::unexpected(KdfError::invalid_format("forest has no feature geometry"));
      // Positions take two floats per row and affine shapes four, so row 3 starts at 6 and 12. The
      // stored geometry holds the two position values first, then the four shape values.
      const float* p = data->positions_xy.values.data() + 2 * std::size_t{k};
      const float* a = data->affine_shapes.values.data() + 4 * std::size_t{k};
      const float expected[6] = {p[0], p[1], a[0], a[1], a[2], a[3]};
      for (int j = 0; j < 6; ++j) {
        if (!same_bits((**geometry)[j], expected[j])) {
          return std::unexpected(
              KdfError::integrity_mismatch(fmt::format("source feature geometry differs for feature {}", feature)));
        }
      }
    }
  }
  KdfVerification v;
  v.trees = m.trees.size();
  // This comparison does not walk tree chunks, hence the zero; the block counts come from the
  // metadata, not from a tally in the loop.
  v.chunks = 0;
  v.descriptor_blocks = ceil_div(n, m.descriptor_block_rows);
  v.geometry_blocks = v.descriptor_blocks;
  v.origin_blocks = ceil_div(n, *m.origin_block_rows);
  v.features = n;
  return v;
}

}  // namespace orvane_kdf_format
