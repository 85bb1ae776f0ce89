/*
 * Turns an archive into MatchesData in one pass: the metadata fixes the layout, the layout bounds
 * the decoding of the entries, and the section readers then pick typed arrays out of the decoded
 * set. Failures travel as std::expected, and the first one ends the read, so the order of the
 * checks decides which sentence a file with several problems gets. The flags and the version
 * select the sections twice, once in read_layout and once in read_matches, and the two selections
 * have to agree. The two partial readers bypass the layout and decode just the JSON entries they
 * need.
 */
#include "orvane_matches_format/matches_reader.hpp"

#include <fmt/format.h>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_matches_format/matches_checks.hpp"
#include "orvane_matches_format/matches_entries.hpp"

namespace orvane_matches_format {

namespace aio = orvane_archive_io;

namespace {

template <class T>
using Result = std::expected<T, MatchesError>;

// Evaluates `expr` once, returns its error from the enclosing function on failure, and otherwise
// declares `var` with the moved-out value. It expands to several statements and declares `var##_r`
// as well, so it needs a braced block of its own and a name not yet used in that scope; the
// enclosing function must return an expected whose error can be built from that of `expr`.
#define MATCHES_TRY_ASSIGN(var, expr)                               \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// An open failure is converted here because its sentence needs the path, which later steps no
// longer pass along.
Result<aio::ZipReader> open_archive(const std::filesystem::path& path) {
  auto zip = aio::ZipReader::open(path);
  if (!zip) return std::unexpected(MatchesError::from_open_failure(path, std::move(zip.error())));
  return std::move(*zip);
}

template <class T>
Result<T> json(const aio::DecodedEntries& e, std::string_view name) {
  return aio::as_format_result<MatchesError>(e.json_entry<T>(name));
}

// The count serves as the expected length: 2 uint32 elements need exactly 8 bytes, and a payload
// of 9 bytes is a shape mismatch.
template <class T>
Result<std::vector<T>> array(const aio::DecodedEntries& e, const std::string& name, std::uint64_t count) {
  return aio::as_format_result<MatchesError>(e.binary_array<T>(name, count));
}

// Reads a flat array whose element count is the product of the shape and attaches the shape to it:
// {6, 2, 2} asks for 24 elements, and a zero dimension asks for an empty array.
template <class T>
Result<NdArray<T>> nd(const aio::DecodedEntries& e, const std::string& name, std::vector<std::size_t> shape) {
  std::uint64_t count = 1;
  for (std::size_t d : shape) count *= d;
  MATCHES_TRY_ASSIGN(values, array<T>(e, name, count));
  return NdArray<T>{std::move(shape), std::move(values)};
}

constexpr std::string_view kImagesCount =
    "images/metadata.json.zst image_count doesn't match top-level metadata";

// The version gates, in order.
Result<void> check_version(const MatchesMetadata& md) {
  // The upper bound is tested before the flags, so a file of version 7 is reported as unsupported
  // whatever sections it claims.
  const std::uint32_t v = md.version;
  if (v > MATCHES_FORMAT_VERSION) {
    return invalid_format_failure(fmt::format(
        "unsupported .matches format version {} (this build supports up to {})", v, MATCHES_FORMAT_VERSION));
  }
  if (v < 3) {
    if (md.has_clusters || md.has_cluster_patches)
      return invalid_format_failure(
          fmt::format("version {} file claims clusters/cluster_patches (introduced in version 3)", v));
    // Neither cluster flag is set at this point, and each gate below needs one of them, so leaving
    // early skips nothing.
    return {};
  }
  if (md.has_cluster_patches && !md.has_clusters)
    return invalid_format_failure(
        "has_cluster_patches requires has_clusters (cluster_patches requires the clusters section)");
  // The two-view arrays have one row per image pair, and a file with the cluster backbone has no
  // pairs to match them to.
  if (md.has_clusters && md.has_two_view_geometries)
    return invalid_format_failure(
        "two_view_geometries requires the image_pairs backbone, but this file stores clusters");
  // Reached by versions 3 to 5 with clusters. The patches flag is passed on because the sentence
  // then names a second command to run.
  if (md.has_clusters && v < 6) {
    return invalid_format_failure(old_cluster_file_sentence(v, md.has_cluster_patches));
  }
  return {};
}

// Ties the length of the name list to the count that sizes the per-image arrays, so that index i
// means the same image in both.
Result<void> check_name_count(const std::vector<std::string>& names, std::uint64_t n) {
  if (names.size() == n) return {};
  return std::unexpected(
      MatchesError::shape_mismatch(fmt::format("image names count {} != image_count {}", names.size(), n)));
}

}  // namespace

std::expected<PairsData, MatchesError> read_pairs_section(const aio::DecodedEntries& e,
                                                          const MatchesMetadata& md) {
  // An absent count reads as 0 here. read_matches runs check_backbone_counts before it calls this,
  // so a file that sets the wrong counts has been turned away by then.
  const std::uint64_t k = md.image_pair_count.value_or(0), t = md.match_count.value_or(0);
  MATCHES_TRY_ASSIGN(meta, json<JsonValue>(e, entries::PAIRS_METADATA));
  // The section repeats the counts of the top-level record, and both must agree before any array
  // is looked up by them. The comparison is strict about the JSON value: a missing key, a negative
  // number or 3.0 in place of 3 does not match.
  if (!section_count_equals(meta, "image_pair_count", k))
    return std::unexpected(MatchesError::invalid_format(
        "image_pairs/metadata.json.zst image_pair_count doesn't match top-level metadata"));
  if (!section_count_equals(meta, "match_count", t))
    return std::unexpected(MatchesError::invalid_format(
        "image_pairs/metadata.json.zst match_count doesn't match top-level metadata"));
  PairsData p;
  // With k = 2 and t = 7 the pairs take 2 * 2 uint32 values and the feature indexes 7 * 2. Only
  // these lengths are enforced; whether the match counts add up to t is not checked here.
  MATCHES_TRY_ASSIGN(pairs, nd<std::uint32_t>(e, entries::pairs_image_index_pairs(k), {k, 2}));
  MATCHES_TRY_ASSIGN(counts, array<std::uint32_t>(e, entries::pairs_match_counts(k), k));
  MATCHES_TRY_ASSIGN(matches, nd<std::uint32_t>(e, entries::pairs_match_feature_indexes(t), {t, 2}));
  MATCHES_TRY_ASSIGN(distances, array<float>(e, entries::pairs_match_descriptor_distances(t), t));
  p.image_index_pairs = std::move(pairs);
  p.match_counts = std::move(counts);
  p.match_feature_indexes = std::move(matches);
  p.match_descriptor_distances = std::move(distances);
  return p;
}

std::expected<ClustersData, MatchesError> read_clusters_section(const aio::DecodedEntries& e,
                                                                const MatchesMetadata& md) {
  const std::uint64_t c = md.cluster_count.value_or(0), m = md.cluster_member_count.value_or(0);
  MATCHES_TRY_ASSIGN(meta, json<JsonValue>(e, entries::CLUSTERS_METADATA));
  if (!section_count_equals(meta, "cluster_count", c))
    return std::unexpected(MatchesError::invalid_format(
        "clusters/metadata.json.zst cluster_count doesn't match top-level metadata"));
  if (!section_count_equals(meta, "member_count", m))
    return std::unexpected(MatchesError::invalid_format(
        "clusters/metadata.json.zst member_count doesn't match top-level metadata"));
  ClustersData out;
  // The options are optional: without the key the field keeps its default value and the read goes
  // on.
  if (const JsonValue* opts = meta.find("matcher_options")) out.matcher_options = *opts;
  // One element more than there are clusters, so even a file with no clusters stores one start
  // value.
  MATCHES_TRY_ASSIGN(starts, array<std::uint32_t>(e, entries::clusters_cluster_starts(c + 1), c + 1));
  MATCHES_TRY_ASSIGN(images, array<std::uint32_t>(e, entries::clusters_member_images(m), m));
  MATCHES_TRY_ASSIGN(features, array<std::uint32_t>(e, entries::clusters_member_features(m), m));
  MATCHES_TRY_ASSIGN(positions, nd<float>(e, entries::clusters_member_positions(m), {m, 2}));
  // A 2x2 float matrix per member, which is the 16 bytes per member that read_layout allows.
  MATCHES_TRY_ASSIGN(shapes, nd<float>(e, entries::clusters_member_affine_shapes(m), {m, 2, 2}));
  out.cluster_starts = std::move(starts);
  out.member_images = std::move(images);
  out.member_features = std::move(features);
  out.member_positions = std::move(positions);
  out.member_affine_shapes = std::move(shapes);
  return out;
}

std::expected<ClusterPatchData, MatchesError> read_cluster_patches_section(const aio::DecodedEntries& e,
                                                                           const MatchesMetadata& md) {
  // The patches have no counts of their own at the top level. They share those of the clusters
  // section, which is why check_version refuses patches without clusters.
  const std::uint64_t c = md.cluster_count.value_or(0), m = md.cluster_member_count.value_or(0);
  MATCHES_TRY_ASSIGN(meta, json<JsonValue>(e, entries::PATCHES_METADATA));
  if (!section_count_equals(meta, "cluster_count", c))
    return std::unexpected(MatchesError::invalid_format(
        "cluster_patches/metadata.json.zst cluster_count doesn't match top-level metadata"));
  if (!section_count_equals(meta, "member_count", m))
    return std::unexpected(MatchesError::invalid_format(
        "cluster_patches/metadata.json.zst member_count doesn't match top-level metadata"));
  ClusterPatchData out;
  // Optional in the same way as matcher_options in the clusters section.
  if (const JsonValue* opts = meta.find("refine_options")) out.refine_options = *opts;
  // The reference array has one element per cluster; the four after it have one per member and run
  // parallel to the member arrays of the clusters section.
  MATCHES_TRY_ASSIGN(refs, array<std::uint32_t>(e, entries::patches_reference_members(c), c));
  MATCHES_TRY_ASSIGN(status, array<std::uint8_t>(e, entries::patches_member_status(m), m));
  MATCHES_TRY_ASSIGN(zncc, array<float>(e, entries::patches_member_zncc(m), m));
  MATCHES_TRY_ASSIGN(shift, array<float>(e, entries::patches_member_shift_px(m), m));
  MATCHES_TRY_ASSIGN(residual, array<float>(e, entries::patches_member_consistency_residual(m), m));
  out.reference_members = std::move(refs);
  out.member_status = std::move(status);
  out.member_zncc = std::move(zncc);
  out.member_shift_px = std::move(shift);
  out.member_consistency_residual = std::move(residual);
  return out;
}

std::expected<TwoViewGeometryData, MatchesError> read_tvg_section(const aio::DecodedEntries& e,
                                                                  std::uint64_t pair_count) {
  const std::uint64_t k = pair_count;
  // Parsed into a typed record, unlike the metadata of the other sections, so a missing field is a
  // JSON error here and not a count mismatch.
  MATCHES_TRY_ASSIGN(meta, json<TvgMetadata>(e, entries::TVG_METADATA));
  if (meta.image_pair_count != k)
    return std::unexpected(MatchesError::invalid_format(
        fmt::format("TVG image_pair_count {} != pair_count {}", meta.image_pair_count, k)));
  TwoViewGeometryData g;
  MATCHES_TRY_ASSIGN(names, json<std::vector<std::string>>(e, entries::TVG_CONFIG_TYPES));
  // The file stores its own list of configuration names, and each pair refers to a position in
  // that list. A name that parse_config does not know fails the whole read.
  for (const std::string& name : names) {
    MATCHES_TRY_ASSIGN(config, parse_config(name));
    g.config_types.push_back(config);
  }
  MATCHES_TRY_ASSIGN(indexes, array<std::uint8_t>(e, entries::tvg_config_indexes(k), k));
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    // Checked here so that each index can be used to look up config_types: with 2 types, 0 and 1
    // pass and 2 is refused. An empty list refuses any index, so it is accepted only when there
    // are no pairs.
    if (indexes[i] >= g.config_types.size())
      return std::unexpected(MatchesError::invalid_format(fmt::format(
          "config_indexes[{}] = {} >= config_types length {}", i, indexes[i], g.config_types.size())));
  }
  // The inlier total is stored only in the two-view metadata, so that record has to be parsed
  // before the name of the inlier array can be built.
  const std::uint64_t inliers = meta.inlier_count;
  MATCHES_TRY_ASSIGN(counts, array<std::uint32_t>(e, entries::tvg_inlier_counts(k), k));
  MATCHES_TRY_ASSIGN(inlier_rows,
                     nd<std::uint32_t>(e, entries::tvg_inlier_feature_indexes(inliers), {inliers, 2}));
  // Three 3x3 double matrices per pair, then a quaternion of 4 and a translation of 3 doubles.
  // Poses are returned as stored; read_matches converts the old ones.
  MATCHES_TRY_ASSIGN(f, nd<double>(e, entries::tvg_f_matrices(k), {k, 3, 3}));
  MATCHES_TRY_ASSIGN(em, nd<double>(e, entries::tvg_e_matrices(k), {k, 3, 3}));
  MATCHES_TRY_ASSIGN(h, nd<double>(e, entries::tvg_h_matrices(k), {k, 3, 3}));
  MATCHES_TRY_ASSIGN(q, nd<double>(e, entries::tvg_quaternions_wxyz(k), {k, 4}));
  MATCHES_TRY_ASSIGN(t, nd<double>(e, entries::tvg_translations_xyz(k), {k, 3}));
  g.tvg_metadata = std::move(meta);
  g.config_indexes = std::move(indexes);
  g.inlier_counts = std::move(counts);
  g.inlier_feature_indexes = std::move(inlier_rows);
  g.f_matrices = std::move(f);
  g.e_matrices = std::move(em);
  g.h_matrices = std::move(h);
  g.quaternions_wxyz = std::move(q);
  g.translations_xyz = std::move(t);
  return g;
}

// Maps each expected entry name to its decoded size in bytes, or to nullopt for JSON, whose size
// the counts do not tell. It must list what the section readers ask for, under the same
// conditions, because an array left out here loses the memory allowance that its counts would give
// it.
aio::ExpectedEntries read_layout(const MatchesMetadata& md, std::optional<std::uint64_t> inlier_count) {
  aio::ExpectedEntries out;
  const auto json = [&](std::string_view name) { out.emplace(std::string(name), std::nullopt); };
  // `element_bytes` is the width of a whole row, so a row of two uint32 values counts as 8.
  const auto array = [&](std::string name, std::uint64_t count, std::uint64_t element_bytes) {
    out.emplace(std::move(name), count * element_bytes);
  };
  json(entries::METADATA);
  json(entries::CONTENT_HASH);
  const std::uint64_t n = md.image_count;
  json(entries::IMAGES_METADATA);
  json(entries::IMAGES_NAMES);
  array(entries::images_feature_counts(n), n, 4);
  array(entries::images_feature_tool_hashes(n), n, 16);
  array(entries::images_sift_content_hashes(n), n, 16);
  // The same version test as in read_matches. In an older file an entry of this name lies outside
  // the layout and is not read.
  if (md.version >= 4) array(entries::images_image_dims(n), n, 8);
  const std::uint64_t k = md.image_pair_count.value_or(0), t = md.match_count.value_or(0);
  const std::uint64_t c = md.cluster_count.value_or(0), m = md.cluster_member_count.value_or(0);
  // The backbone is chosen by has_clusters alone, as in read_matches, so exactly one of the two
  // groups is listed.
  if (!md.has_clusters) {
    json(entries::PAIRS_METADATA);
    array(entries::pairs_image_index_pairs(k), k, 8);
    array(entries::pairs_match_counts(k), k, 4);
    array(entries::pairs_match_feature_indexes(t), t, 8);
    array(entries::pairs_match_descriptor_distances(t), t, 4);
  } else {
    json(entries::CLUSTERS_METADATA);
    array(entries::clusters_cluster_starts(c + 1), c + 1, 4);
    array(entries::clusters_member_images(m), m, 4);
    array(entries::clusters_member_features(m), m, 4);
    array(entries::clusters_member_positions(m), m, 8);
    array(entries::clusters_member_affine_shapes(m), m, 16);
  }
  if (md.has_cluster_patches) {
    json(entries::PATCHES_METADATA);
    array(entries::patches_reference_members(c), c, 4);
    array(entries::patches_member_status(m), m, 1);
    array(entries::patches_member_zncc(m), m, 4);
    array(entries::patches_member_shift_px(m), m, 4);
    array(entries::patches_member_consistency_residual(m), m, 4);
  }
  if (md.has_two_view_geometries) {
    json(entries::TVG_METADATA);
    json(entries::TVG_CONFIG_TYPES);
    array(entries::tvg_config_indexes(k), k, 1);
    array(entries::tvg_inlier_counts(k), k, 4);
    // Without the inlier count the name cannot be built, so the entry stays out of the layout and
    // is decoded under the general limit.
    if (inlier_count) array(entries::tvg_inlier_feature_indexes(*inlier_count), *inlier_count, 8);
    // 72 bytes are the 9 doubles of a 3x3 matrix; the quaternion takes 4 * 8 = 32 and the
    // translation 3 * 8 = 24.
    array(entries::tvg_f_matrices(k), k, 72);
    array(entries::tvg_e_matrices(k), k, 72);
    array(entries::tvg_h_matrices(k), k, 72);
    array(entries::tvg_quaternions_wxyz(k), k, 32);
    array(entries::tvg_translations_xyz(k), k, 24);
  }
  return out;
}

// Reads the metadata ahead of the full decoding, since the sizes have to be known before any array
// is decompressed. It reports no errors: a record that fails to parse only shortens the layout,
// and read_matches meets the same record again and returns the error.
aio::ExpectedEntries read_layout(const aio::ZipReader& zip) {
  auto md = aio::read_json_entry<MatchesMetadata>(zip, entries::METADATA);
  if (!md) {
    return aio::ExpectedEntries{{std::string(entries::METADATA), std::nullopt},
                                {std::string(entries::CONTENT_HASH), std::nullopt}};
  }
  std::optional<std::uint64_t> inliers;
  if (md->has_two_view_geometries) {
    // A parse failure leaves `inliers` empty; read_tvg_section later parses this entry itself and
    // gives the reason.
    if (auto tvg = aio::read_json_entry<TvgMetadata>(zip, entries::TVG_METADATA)) inliers = tvg->inlier_count;
  }
  return read_layout(*md, inliers);
}

std::expected<MatchesData, MatchesError> read_matches(const std::filesystem::path& path) {
  MATCHES_TRY_ASSIGN(zip, open_archive(path));
  // The counts come first: an entry may claim the memory its place in the layout gives it, and an
  // entry outside the layout none, whatever shape its name declares.
  auto decoded = aio::DecodedEntries::read_all(zip, read_layout(zip));
  // Damage in any entry ends the read here, even in one that no section uses, and before the
  // version is looked at.
  if (!decoded) return std::unexpected(MatchesError::from_archive(std::move(decoded.error())));
  const aio::DecodedEntries& e = *decoded;

  MatchesData d;
  // Both records are parsed before the version gate, so a record with a missing field is reported
  // as a JSON error even when its version is unsupported.
  MATCHES_TRY_ASSIGN(md, json<MatchesMetadata>(e, entries::METADATA));
  MATCHES_TRY_ASSIGN(ch, json<MatchesContentHash>(e, entries::CONTENT_HASH));
  if (auto s = check_version(md); !s) return std::unexpected(std::move(s.error()));
  // The stored version is kept apart because md.version is overwritten at the end, while the image
  // dimensions and the poses depend on the old value.
  const std::uint32_t version = md.version;
  const std::uint64_t n = md.image_count;

  MATCHES_TRY_ASSIGN(images_meta, json<JsonValue>(e, entries::IMAGES_METADATA));
  if (!section_count_equals(images_meta, "image_count", n))
    return std::unexpected(MatchesError::invalid_format(std::string(kImagesCount)));
  MATCHES_TRY_ASSIGN(names, json<std::vector<std::string>>(e, entries::IMAGES_NAMES));
  if (auto s = check_name_count(names, n); !s) return std::unexpected(std::move(s.error()));
  // The 128-bit hashes have a reader of their own, with 16 bytes per image.
  auto ft = aio::as_format_result<MatchesError>(e.uint128_array(entries::images_feature_tool_hashes(n), n));
  if (!ft) return std::unexpected(std::move(ft.error()));
  auto sc = aio::as_format_result<MatchesError>(e.uint128_array(entries::images_sift_content_hashes(n), n));
  if (!sc) return std::unexpected(std::move(sc.error()));
  MATCHES_TRY_ASSIGN(counts, array<std::uint32_t>(e, entries::images_feature_counts(n), n));
  // Older files leave image_dims unset, which callers can tell apart from an array with no rows.
  if (version >= 4) {
    MATCHES_TRY_ASSIGN(dims, nd<std::uint32_t>(e, entries::images_image_dims(n), {n, 2}));
    d.image_dims = std::move(dims);
  }

  // The image section comes first, so its errors win over these. When several rules are broken the
  // last problem is reported: a pairwise file that lacks match_count and also sets cluster_count
  // gets the "must not set" sentence.
  if (auto problems = check_backbone_counts(md); !problems.empty())
    return std::unexpected(MatchesError::invalid_format(problems.back()));

  if (!md.has_clusters) {
    MATCHES_TRY_ASSIGN(pairs, read_pairs_section(e, md));
    d.pairs = std::move(pairs);
  } else {
    MATCHES_TRY_ASSIGN(clusters, read_clusters_section(e, md));
    d.clusters = std::move(clusters);
  }
  // check_version has made sure that patches come with clusters, so the counts used here are those
  // of the clusters just read.
  if (md.has_cluster_patches) {
    MATCHES_TRY_ASSIGN(patches, read_cluster_patches_section(e, md));
    d.cluster_patches = std::move(patches);
  }
  if (md.has_two_view_geometries) {
    // Clusters are ruled out by now, so the pair count is the one the pairs section was read with.
    MATCHES_TRY_ASSIGN(tvg, read_tvg_section(e, md.image_pair_count.value_or(0)));
    // Has to happen exactly once and before the version is raised: conjugating flips signs, so a
    // second pass would undo the first.
    if (version < 2) tvg.s_conjugate_poses();
    d.two_view_geometries = std::move(tvg);
  }
  // Raised only after every version-dependent step, since the data now has the newest shape. The
  // content hash stays as the file stored it.
  md.version = MATCHES_FORMAT_VERSION;
  d.metadata = std::move(md);
  d.content_hash = std::move(ch);
  d.image_names = std::move(names);
  d.feature_tool_hashes = std::move(*ft);
  d.sift_content_hashes = std::move(*sc);
  d.feature_counts = std::move(counts);
  return d;
}

// Neither the version gate nor the layout is involved, so a version 9 file still yields its
// metadata as long as the known fields parse.
std::expected<MatchesMetadata, MatchesError> read_matches_metadata(const std::filesystem::path& path) {
  MATCHES_TRY_ASSIGN(zip, open_archive(path));
  return aio::as_format_result<MatchesError>(aio::read_json_entry<MatchesMetadata>(zip, entries::METADATA));
}

std::expected<std::pair<MatchesMetadata, std::vector<std::string>>, MatchesError> read_matches_image_names(
    const std::filesystem::path& path) {
  MATCHES_TRY_ASSIGN(zip, open_archive(path));
  MATCHES_TRY_ASSIGN(
      md, aio::as_format_result<MatchesError>(aio::read_json_entry<MatchesMetadata>(zip, entries::METADATA)));
  MATCHES_TRY_ASSIGN(names, aio::as_format_result<MatchesError>(
                                aio::read_json_entry<std::vector<std::string>>(zip, entries::IMAGES_NAMES)));
  // The one consistency check of this partial read. The version and the image section's own count
  // are not looked at.
  if (auto s = check_name_count(names, md.image_count); !s) return std::unexpected(std::move(s.error()));
  return std::pair{std::move(md), std::move(names)};
}

}  // namespace orvane_matches_format

#undef MATCHES_TRY_ASSIGN
