/*
 * Recomputes the digests and checks the structure of a matches archive, collecting findings as
 * sentences instead of stopping at the first. verify_matches gates on version and entry names,
 * then runs one function per section; each hashes its payloads through its own SectionReader and
 * hands its digest to the overall content digest. Raw arrays flow onward: the images section
 * supplies feature counts to the pairs or clusters, the clusters supply their backbone to the
 * patches, and the pairs supply their matches to the two-view geometries. What cannot be read or
 * parsed leaves as a MatchesError, whereas a readable but wrong value is appended to the shared
 * problem list.
 */
#include "orvane_matches_format/matches_verify.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_matches_format/matches_checks.hpp"
#include "orvane_matches_format/matches_entries.hpp"
#include "orvane_matches_format/matches_reader.hpp"

namespace orvane_matches_format {

namespace aio = orvane_archive_io;

namespace {

// The error side ends the whole verification. A wrong value in a readable file does not belong
// here but in Problems.
template <class T>
using Result = std::expected<T, MatchesError>;

// Evaluates the expression once, returns its error from the enclosing function, or else moves the
// value into a new local. It expands to several statements and declares two names, var and var_r,
// so it cannot be the unbraced body of an if, and a name can be used once per scope.
#define VERIFY_TRY_ASSIGN(var, expr)                                \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// One section's reads: every payload through one fresh hasher, in the order read.
class SectionReader {
 public:
  // The archive is held by reference and must outlive the reader.
  explicit SectionReader(const aio::ZipReader& zip) : zip_(zip) {}

  // Returns the decompressed payload and, unless told otherwise, adds it to the digest first. The
  // order of the calls is therefore part of the digest: swapping two reads in a section function
  // changes the result for files that are intact.
  Result<Bytes> read(std::string_view name, bool hashed = true) {
    auto payload = aio::read_zst_entry(zip_, name);
    if (!payload) return std::unexpected(MatchesError::from_archive(std::move(payload.error())));
    if (hashed) hash_.update(*payload);
    return std::move(*payload);
  }
  // For a payload that had to be read before its turn in the hash order; see the two-view geometry
  // metadata.
  void feed(std::span<const std::uint8_t> bytes) { hash_.update(bytes); }
  aio::Digest digest() const { return hash_.digest(); }

 private:
  const aio::ZipReader& zip_;
  aio::Xxh3Stream hash_;
};

// Malformed JSON becomes a MatchesError, so it ends the verification instead of adding a problem.
template <class T>
Result<T> parse(std::span<const std::uint8_t> payload) {
  return aio::as_format_result<MatchesError>(aio::parse_json_payload<T>(payload));
}

struct ImagesResult {
  aio::Digest digest = 0;
  // Kept raw and not length-checked by the images section; the check falls to the pairs or
  // clusters section, which bounds its feature indexes with these counts.
  Bytes feature_counts;
};

Result<ImagesResult> verify_images_section(const aio::ZipReader& zip, std::uint32_t version, std::uint64_t n,
                                           const std::string& stored, Problems& problems) {
  SectionReader s(zip);
  ImagesResult out;
  // The count is part of the entry name being looked up, so a wrong image_count shows up as an
  // entry that is not found, which is an error and not a problem.
  VERIFY_TRY_ASSIGN(counts, s.read(entries::images_feature_counts(n)));
  VERIFY_TRY_ASSIGN(tool_hashes, s.read(entries::images_feature_tool_hashes(n)));
  // One hash takes 16 bytes, so 3 images need 48.
  check_byte_length("feature_tool_hashes", tool_hashes.size(), 16 * n, problems);
  // Older files have no dimensions entry, and asking for it would end in an error.
  // structure_errors has already matched the presence of the entry to the version.
  if (version >= 4) {
    VERIFY_TRY_ASSIGN(dims, s.read(entries::images_image_dims(n)));
    check_image_dims(dims, n, problems);
  }
  VERIFY_TRY_ASSIGN(meta_bytes, s.read(entries::IMAGES_METADATA));
  VERIFY_TRY_ASSIGN(meta, parse<JsonValue>(meta_bytes));
  if (!section_count_equals(meta, "image_count", n))
    problems.emplace_back("images/metadata.json.zst image_count doesn't match top-level metadata");
  VERIFY_TRY_ASSIGN(names_bytes, s.read(entries::IMAGES_NAMES));
  VERIFY_TRY_ASSIGN(names, parse<std::vector<std::string>>(names_bytes));
  if (names.size() != n)
    problems.push_back(fmt::format("image names count {} != image_count {}", names.size(), n));
  VERIFY_TRY_ASSIGN(sift_hashes, s.read(entries::images_sift_content_hashes(n)));
  check_byte_length("sift_content_hashes", sift_hashes.size(), 16 * n, problems);
  // Taken after the last read, because each read above feeds it.
  out.digest = s.digest();
  check_section_hash("Images", "images", out.digest, stored, problems);
  out.feature_counts = std::move(counts);
  return out;
}

// The pairs as read, and whether their lengths and match counts hold, so that the two-view inliers
// may be looked up among them.
struct PairsResult {
  aio::Digest digest = 0;
  PairsRaw raw;
  // Turns true once the array lengths hold and the match counts add up. Unsorted pairs or a
  // feature index out of bounds do not clear it, since the lookup of inliers depends on neither.
  bool sound = false;
};

Result<PairsResult> verify_image_pairs_section(const aio::ZipReader& zip, const MatchesMetadata& md,
                                               std::span<const std::uint8_t> feature_counts,
                                               const MatchesContentHash& stored, Problems& problems) {
  // structure_errors has already turned away a pairwise file that lacks either count, so the
  // fallback 0 does not hide a missing one.
  const std::uint64_t n = md.image_count, k = md.image_pair_count.value_or(0), t = md.match_count.value_or(0);
  SectionReader s(zip);
  PairsResult out;
  PairsRaw& raw = out.raw;
  VERIFY_TRY_ASSIGN(pairs, s.read(entries::pairs_image_index_pairs(k)));
  VERIFY_TRY_ASSIGN(counts, s.read(entries::pairs_match_counts(k)));
  VERIFY_TRY_ASSIGN(distances, s.read(entries::pairs_match_descriptor_distances(t)));
  VERIFY_TRY_ASSIGN(matches, s.read(entries::pairs_match_feature_indexes(t)));
  VERIFY_TRY_ASSIGN(meta_bytes, s.read(entries::PAIRS_METADATA));
  out.digest = s.digest();
  // Compared before the arrays are examined, so a damaged array reports its hash mismatch first
  // and the structural consequence after it.
  check_section_hash("Image pairs", "image_pairs", out.digest, stored.image_pairs_xxh128, problems);

  VERIFY_TRY_ASSIGN(meta, parse<JsonValue>(meta_bytes));
  if (!section_count_equals(meta, "image_pair_count", k))
    problems.emplace_back("image_pairs/metadata.json.zst image_pair_count doesn't match top-level metadata");
  if (!section_count_equals(meta, "match_count", t))
    problems.emplace_back("image_pairs/metadata.json.zst match_count doesn't match top-level metadata");
  // Four bytes per match: 7 matches need 28.
  check_byte_length("match_descriptor_distances", distances.size(), 4 * t, problems);

  raw.image_index_pairs = std::move(pairs);
  raw.match_counts = std::move(counts);
  raw.match_feature_indexes = std::move(matches);
  // The checks below index the arrays by k and t, so they must not run on arrays of another
  // length. The digest is returned all the same, because the overall digest still needs it.
  if (!check_pair_array_lengths(raw, feature_counts, k, t, n, problems)) return out;
  check_pair_ordering(raw.image_index_pairs, k, n, problems);
  // The counts say which matches belong to which pair, so feature bounds can be checked once the
  // counts add up to t. A count of 0 is reported but does not fail this test: 2, 0, 3 still adds
  // up to 5.
  if (check_match_counts(raw.match_counts, t, problems)) {
    out.sound = true;
    check_match_feature_bounds(raw, feature_counts, k, t, n, problems);
  }
  return out;
}

struct ClustersResult {
  aio::Digest digest = 0;
  // Outlives the section because the patches are checked against the same cluster ranges.
  ClusterBackbone backbone;
};

Result<ClustersResult> verify_clusters_section(const aio::ZipReader& zip, const MatchesMetadata& md,
                                               std::span<const std::uint8_t> feature_counts,
                                               const MatchesContentHash& stored, Problems& problems) {
  const std::uint64_t c = md.cluster_count.value_or(0), m = md.cluster_member_count.value_or(0);
  const bool geometry = md.version >= 6;
  SectionReader s(zip);
  ClustersResult out;
  ClusterBackbone& b = out.backbone;
  b.cluster_count = c;
  b.member_count = m;
  // There is one start more than there are clusters: cluster q covers members starts[q] up to, not
  // including, starts[q + 1]. Starts 0, 3, 7 describe two clusters, of 3 and 4 members.
  VERIFY_TRY_ASSIGN(starts, s.read(entries::clusters_cluster_starts(c + 1)));
  b.cluster_starts = std::move(starts);
  // Shapes and positions are read in two separate branches because each has its own place in the
  // hash order, before and after the features and images.
  if (geometry) {
    VERIFY_TRY_ASSIGN(shapes, s.read(entries::clusters_member_affine_shapes(m)));
    b.member_affine_shapes = std::move(shapes);
  }
  VERIFY_TRY_ASSIGN(features, s.read(entries::clusters_member_features(m)));
  b.member_features = std::move(features);
  VERIFY_TRY_ASSIGN(images, s.read(entries::clusters_member_images(m)));
  b.member_images = std::move(images);
  if (geometry) {
    VERIFY_TRY_ASSIGN(positions, s.read(entries::clusters_member_positions(m)));
    b.member_positions = std::move(positions);
  }
  VERIFY_TRY_ASSIGN(meta_bytes, s.read(entries::CLUSTERS_METADATA));
  out.digest = s.digest();
  check_section_hash("Clusters", "clusters", out.digest, stored.clusters_xxh128, problems);
  VERIFY_TRY_ASSIGN(meta, parse<JsonValue>(meta_bytes));
  check_section_counts("clusters", meta, c, m, problems);
  // Also sets structure_ok on the backbone, which later decides whether the patch references can
  // be checked.
  check_clusters_structure(b, feature_counts, md.image_count, problems);
  return out;
}

Result<aio::Digest> verify_cluster_patches_section(const aio::ZipReader& zip, const ClusterBackbone& b,
                                                   const MatchesContentHash& stored, Problems& problems) {
  const std::uint64_t c = b.cluster_count, m = b.member_count;
  SectionReader s(zip);
  ClusterPatchRaw raw;
  VERIFY_TRY_ASSIGN(residual, s.read(entries::patches_member_consistency_residual(m)));
  VERIFY_TRY_ASSIGN(shift, s.read(entries::patches_member_shift_px(m)));
  VERIFY_TRY_ASSIGN(status, s.read(entries::patches_member_status(m)));
  VERIFY_TRY_ASSIGN(zncc, s.read(entries::patches_member_zncc(m)));
  VERIFY_TRY_ASSIGN(meta_bytes, s.read(entries::PATCHES_METADATA));
  // Read after the metadata, since that is its place in the hash order.
  VERIFY_TRY_ASSIGN(refs, s.read(entries::patches_reference_members(c)));
  const aio::Digest digest = s.digest();
  check_section_hash("Cluster patches", "cluster_patches", digest, stored.cluster_patches_xxh128, problems);
  VERIFY_TRY_ASSIGN(meta, parse<JsonValue>(meta_bytes));
  check_section_counts("cluster_patches", meta, c, m, problems);
  raw.member_consistency_residual = std::move(residual);
  raw.member_shift_px = std::move(shift);
  raw.member_status = std::move(status);
  raw.member_zncc = std::move(zncc);
  raw.reference_members = std::move(refs);
  // A wrong length stops the checks on content, but the digest still goes back for the overall
  // one.
  if (!check_cluster_patch_lengths(raw, c, m, problems)) return digest;
  check_member_statuses(raw.member_status, problems);
  // The references are tested against the member range of their cluster, which means something
  // only when the cluster starts hold.
  if (b.structure_ok) check_cluster_references(raw, b, problems);
  return digest;
}

Result<aio::Digest> verify_two_view_geometries_section(const aio::ZipReader& zip, std::uint64_t k,
                                                       const PairsResult* pairs,
                                                       const MatchesContentHash& stored, Problems& problems) {
  SectionReader s(zip);
  // Read first because its inlier_count is part of the name of the inlier entry. It is left out of
  // the hash here and fed in at its own place further down.
  VERIFY_TRY_ASSIGN(meta_bytes, s.read(entries::TVG_METADATA, false));
  VERIFY_TRY_ASSIGN(meta, parse<TvgMetadata>(meta_bytes));
  // The names of the per-pair entries are built from k, the top-level count, so a differing count
  // here is reported without disturbing the reads.
  if (meta.image_pair_count != k)
    problems.push_back(fmt::format("TVG image_pair_count {} != pair_count {}", meta.image_pair_count, k));
  const std::uint64_t i = meta.inlier_count;
  VERIFY_TRY_ASSIGN(indexes, s.read(entries::tvg_config_indexes(k)));
  VERIFY_TRY_ASSIGN(types_bytes, s.read(entries::TVG_CONFIG_TYPES));
  VERIFY_TRY_ASSIGN(e_matrices, s.read(entries::tvg_e_matrices(k)));
  VERIFY_TRY_ASSIGN(f_matrices, s.read(entries::tvg_f_matrices(k)));
  VERIFY_TRY_ASSIGN(h_matrices, s.read(entries::tvg_h_matrices(k)));
  VERIFY_TRY_ASSIGN(inlier_counts, s.read(entries::tvg_inlier_counts(k)));
  VERIFY_TRY_ASSIGN(inliers, s.read(entries::tvg_inlier_feature_indexes(i)));
  // The turn of the metadata in the hash order: after the inlier indexes and before the
  // quaternions. Moving this line changes the digest.
  s.feed(meta_bytes);
  VERIFY_TRY_ASSIGN(quaternions, s.read(entries::tvg_quaternions_wxyz(k)));
  VERIFY_TRY_ASSIGN(translations, s.read(entries::tvg_translations_xyz(k)));
  const aio::Digest digest = s.digest();
  check_section_hash("TVG", "two_view_geometries", digest, stored.two_view_geometries_xxh128, problems);

  // The reader takes the names as strings; anything else cannot be read at all.
  VERIFY_TRY_ASSIGN(types, parse<std::vector<std::string>>(types_bytes));
  for (const std::string& name : types) {
    if (auto config = parse_config(name); !config) {
      problems.push_back(config.error().text);
      // One unknown name is enough; the rest of the list is not reported.
      break;
    }
  }
  // Each index is one byte, and the loop runs over the bytes really present, so it does not depend
  // on the length check that follows. With two types, the indexes 2, 0 are reported at position 0.
  for (std::size_t q = 0; q < indexes.size(); ++q) {
    if (indexes[q] >= types.size()) {
      problems.push_back(
          fmt::format("config_indexes[{}] = {} >= config_types length {}", q, indexes[q], types.size()));
      break;
    }
  }
  check_byte_length("config_indexes", indexes.size(), k, problems);
  bool inliers_sound = check_byte_length("inlier_counts", inlier_counts.size(), 4 * k, problems);
  // The compound assignment evaluates the check even when the counts were already wrong, so both
  // lengths get reported. An inlier is two 32-bit indexes: 3 inliers need 24 bytes.
  inliers_sound &= check_byte_length("inlier_feature_indexes", inliers.size(), 8 * i, problems);
  check_byte_length("f_matrices", f_matrices.size(), 72 * k, problems);
  check_byte_length("e_matrices", e_matrices.size(), 72 * k, problems);
  check_byte_length("h_matrices", h_matrices.size(), 72 * k, problems);
  // Four doubles per pair here and three for the translations: 2 pairs need 64 and 48 bytes.
  check_byte_length("quaternions_wxyz", quaternions.size(), 32 * k, problems);
  check_byte_length("translations_xyz", translations.size(), 24 * k, problems);
  // An empty sum is 0, so inliers without pairs are reported too.
  std::uint64_t sum = 0;
  // Added up in 64 bits, so large 32-bit counts do not wrap: two counts of 3000000000 give
  // 6000000000.
  for (std::uint32_t v : aio::raw_to_u32(inlier_counts).values()) sum += v;
  if (sum != i) problems.push_back(fmt::format("Sum of inlier_counts ({}) != inlier_count ({})", sum, i));
  // The writer takes no inlier that is not one of its pair's matches.
  if (pairs != nullptr && pairs->sound && inliers_sound && sum == i)
    check_inliers_in_matches(pairs->raw, inlier_counts, inliers, k, problems);
  return digest;
}

// The reader decodes every entry, the ones it never parses too, and refuses the file when one does
// not decode; those entries have no shape but the limit of an entry without one.
Result<void> check_unread_entries(const aio::ZipReader& zip) {
  // Names in the layout are skipped below, as are directories; what remains is decoded just to
  // learn whether it can be.
  const aio::ExpectedEntries layout = read_layout(zip);
  for (std::size_t i = 0; i < zip.size(); ++i) {
    const aio::ZipEntryInfo& info = zip.entry(i);
    if (info.is_directory() || layout.contains(info.name)) continue;
    auto stored = zip.read(i);
    if (!stored) return std::unexpected(MatchesError::from_archive(std::move(stored.error())));
    if (auto length = aio::check_zst(info.name, *stored, info.compressed_size); !length)
      return std::unexpected(MatchesError::from_archive(std::move(length.error())));
  }
  return {};
}

// Entry names carry their shape after the field name, so presence is tested by prefix, whatever
// count the name states.
bool any_starts_with(const std::vector<std::string>& names, std::string_view prefix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}
bool any_is(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void check_section_hash(std::string_view label, std::string_view key, aio::Digest computed,
                        const std::optional<std::string>& stored, std::vector<std::string>& problems) {
  if (!stored) {
    // The key serves twice: "clusters" gives both the section name and clusters_xxh128.
    problems.push_back(fmt::format("File has {0} but content_hash has no {0}_xxh128", key));
    return;
  }
  const std::string text = aio::format_hash(computed);
  // The digests are compared as text, so an upper-case digest is a mismatch even when it stands
  // for the same number.
  if (text != *stored)
    problems.push_back(fmt::format("{} hash mismatch: computed {}, stored {}", label, text, *stored));
}

// Looks at the flags, the version and the names alone, without opening an entry. Independent
// findings add up in a fixed order, and verify_matches reads no section when there is even one.
std::vector<std::string> structure_errors(const MatchesMetadata& md, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  const std::uint32_t v = md.version;
  const bool hc = md.has_clusters, hp = md.has_cluster_patches, ht = md.has_two_view_geometries;
  if (v < 3 && (hc || hp))
    out.push_back(
        fmt::format("version {} file claims clusters/cluster_patches (introduced in version 3)", v));
  if (hp && !hc) {
    out.emplace_back(
        "has_cluster_patches requires has_clusters (cluster_patches requires the clusters section)");
  } else if (hc && ht) {
    out.emplace_back("two_view_geometries requires the image_pairs backbone, but this file stores clusters");
  }
  // The reader cannot rebuild the member geometry of older cluster files, so neither may pass.
  if (hc && v >= 3 && v <= 5) {
    out.push_back(old_cluster_file_sentence(v, hp));
  }
  // The dot ends the field name, so a longer name with the same beginning does not match. The rule
  // works both ways: the entry is refused up to version 3 and required from version 4.
  if (any_starts_with(names, "images/image_dims.")) {
    if (v <= 3)
      out.push_back(fmt::format("version {} file contains images/image_dims (introduced in version 4)", v));
  } else if (v >= 4) {
    out.emplace_back("version 4+ file is missing images/image_dims (mandatory since version 4)");
  }
  for (std::string_view field :
       {std::string_view("member_positions"), std::string_view("member_affine_shapes")}) {
    // A version 5 cluster file with both arrays gets a sentence for each, after the one for old
    // cluster files. A pairwise file of version 6 needs neither array and passes through here
    // silently.
    const std::string prefix = fmt::format("clusters/{}.", field);
    if (any_starts_with(names, prefix)) {
      if (v <= 5)
        out.push_back(
            fmt::format("version {} file contains clusters/{} (introduced in version 6)", v, field));
    } else if (v >= 6 && hc) {
      out.push_back(
          fmt::format("version 6+ cluster file is missing clusters/{} (mandatory since version 6)", field));
    }
  }
  for (auto& s : check_backbone_counts(md)) out.push_back(std::move(s));
  if (hc) {
    if (any_starts_with(names, "image_pairs/"))
      out.emplace_back(
          "file stores clusters but contains image_pairs/ entries (exactly one backbone must be present)");
    if (!any_is(names, entries::CLUSTERS_METADATA))
      out.emplace_back("file claims has_clusters but has no clusters/ section (no backbone present)");
    // The flag and the entries must agree in both directions: a set flag needs the section's
    // metadata, and a clear flag allows no entry under the prefix.
    if (hp && !any_is(names, entries::PATCHES_METADATA)) {
      out.emplace_back("file claims has_cluster_patches but has no cluster_patches/ section");
    } else if (!hp && any_starts_with(names, "cluster_patches/")) {
      out.emplace_back("file contains cluster_patches/ entries but has_cluster_patches is false");
    }
  } else {
    constexpr const char* kNoBackbone =
        "file has no image_pairs/ section and does not claim clusters (no backbone present)";
    // Stray cluster entries are looked for only when there is an image_pairs/ entry. The same
    // missing-backbone sentence covers entries without their metadata, and the nesting keeps it
    // from being reported twice.
    if (!any_starts_with(names, "image_pairs/")) {
      out.emplace_back(kNoBackbone);
    } else {
      if (any_starts_with(names, "clusters/"))
        out.emplace_back(
            "file stores image_pairs but contains clusters/ entries (exactly one backbone must be present)");
      if (any_starts_with(names, "cluster_patches/"))
        out.emplace_back("file contains cluster_patches/ entries but stores no clusters");
      if (!any_is(names, entries::PAIRS_METADATA)) out.emplace_back(kNoBackbone);
    }
  }
  return out;
}

std::expected<MatchesVerification, MatchesError> verify_matches(const std::filesystem::path& path) {
  auto zip_r = aio::ZipReader::open(path);
  if (!zip_r) return std::unexpected(MatchesError::from_open_failure(path, std::move(zip_r.error())));
  const aio::ZipReader& zip = *zip_r;

  // Used for the two top-level entries, both unhashed; its digest is not taken.
  SectionReader plain(zip);
  // Read before the metadata, so a file with no content hash is reported as such even when its
  // metadata is not valid JSON.
  VERIFY_TRY_ASSIGN(ch_bytes, plain.read(entries::CONTENT_HASH, false));
  VERIFY_TRY_ASSIGN(stored, parse<MatchesContentHash>(ch_bytes));
  VERIFY_TRY_ASSIGN(md_bytes, plain.read(entries::METADATA, false));
  VERIFY_TRY_ASSIGN(md, parse<MatchesMetadata>(md_bytes));

  MatchesVerification out;
  Problems& problems = out.error_messages;
  // Comes before the other rules and answers alone, because the flags and entries of a newer
  // version need not follow the rules known here.
  if (md.version > MATCHES_FORMAT_VERSION) {
    problems.push_back(fmt::format("unsupported .matches format version {} (this build supports up to {})",
                                   md.version, MATCHES_FORMAT_VERSION));
    return out;
  }
  std::vector<std::string> names;
  for (const auto& e : zip.entries()) names.push_back(e.name);
  problems = structure_errors(md, names);
  // The sections choose their reads by version and flags, so they run only when the entry set
  // agrees with both.
  if (!problems.empty()) return out;
  if (auto s = check_unread_entries(zip); !s) return std::unexpected(std::move(s.error()));

  aio::SectionDigests content;
  // Hashes the payload as stored rather than the parsed record written out again, so spacing and
  // key order count.
  const aio::Digest md_digest = aio::xxh128(md_bytes);
  check_section_hash("Metadata", "metadata", md_digest, stored.metadata_xxh128, problems);
  // The overall digest depends on the order of the pushes: metadata, images, then clusters and
  // patches or else pairs, then two-view geometries. It takes the recomputed digests and not the
  // stored ones, so a wrong stored section digest alone yields one sentence, while a changed
  // payload yields a second one at the end.
  content.push(md_digest);

  // Must run before the backbone, which needs the feature counts returned here.
  VERIFY_TRY_ASSIGN(images,
                    verify_images_section(zip, md.version, md.image_count, stored.images_xxh128, problems));
  content.push(images.digest);
  if (md.has_clusters) {
    VERIFY_TRY_ASSIGN(clusters, verify_clusters_section(zip, md, images.feature_counts, stored, problems));
    content.push(clusters.digest);
    if (md.has_cluster_patches) {
      VERIFY_TRY_ASSIGN(patches, verify_cluster_patches_section(zip, clusters.backbone, stored, problems));
      content.push(patches);
    }
  }
  std::optional<PairsResult> pairs;
  if (!md.has_clusters) {
    VERIFY_TRY_ASSIGN(read, verify_image_pairs_section(zip, md, images.feature_counts, stored, problems));
    content.push(read.digest);
    pairs = std::move(read);
  }
  // Needs the pairs read above. structure_errors has refused geometries beside clusters, so the
  // pairs are present whenever this section is read.
  if (md.has_two_view_geometries) {
    VERIFY_TRY_ASSIGN(tvg, verify_two_view_geometries_section(zip, md.image_pair_count.value_or(0),
                                                              pairs ? &*pairs : nullptr, stored, problems));
    content.push(tvg);
  }
  const std::string computed = aio::format_hash(content.finish());
  if (computed != stored.content_xxh128) {
    problems.push_back(fmt::format("Overall content hash mismatch: computed {}, stored {}", computed,
                                   stored.content_xxh128));
  }
  // Reached only when the sections have been read. The earlier returns leave the default false,
  // and each has at least one problem to go with it.
  out.is_valid = problems.empty();
  return out;
}

}  // namespace orvane_matches_format

#undef VERIFY_TRY_ASSIGN
