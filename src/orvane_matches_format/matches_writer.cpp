/*
 * Checks an in-memory MatchesData and writes it out as a zip archive with hashes. Validation goes
 * from coarse to fine: which sections are present, then array sizes against the metadata counts,
 * then the values, and the later checks index arrays without bounds tests because the earlier ones
 * have passed. Writing goes section by section through a SectionWriter, whose digest is collected
 * for a closing hash entry. The order of the write calls is part of the result, since it
 * determines the digests. write_matches ties the steps together and runs the checks before it
 * creates a directory or opens the output.
 */
#include "orvane_matches_format/matches_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <system_error>
#include <unordered_map>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_matches_format/matches_entries.hpp"
#include "orvane_matches_format/matches_number_text.hpp"

namespace orvane_matches_format {

namespace aio = orvane_archive_io;

namespace {

using Status = std::expected<void, MatchesError>;

// Wraps a sentence as a shape-mismatch error, so a size check can fail with a single return.
// Problems of presence, order or value go through invalid_format_failure instead.
Status shape(std::string sentence) {
  return std::unexpected(MatchesError::shape_mismatch(std::move(sentence)));
}

// Compares rank and extents together.
template <class T>
bool has_shape(const NdArray<T>& a, std::initializer_list<std::size_t> want) {
  // Passing both end iterators makes std::equal return false when the ranks differ, so shape [3,
  // 2, 1] does not match {3, 2} and neither range is read past its end.
  return std::equal(a.shape.begin(), a.shape.end(), want.begin(), want.end());
}

// "<field> shape [..] != [n, d...]", or, for a shape that promises more or fewer values than the
// array holds (which would store a payload no reader takes for that shape), the value count.
template <class T>
Status check_shape(std::string_view field, const NdArray<T>& a, std::initializer_list<std::size_t> want) {
  // The shape is compared first, so the value-count message below appears just when the shape
  // itself is right.
  if (!has_shape(a, want)) {
    return shape(fmt::format("{} shape {} != {}", field, shape_text(a.shape),
                             shape_text(std::span(want.begin(), want.size()))));
  }
  // The product of the wanted extents is the number of values the flat storage must hold: {4, 2}
  // needs 8, so an array labelled [4, 2] with 7 values is refused. Later code indexes values
  // directly, relying on this.
  std::size_t needed = 1;
  for (std::size_t d : want) needed *= d;
  if (a.values.size() != needed) {
    return shape(fmt::format("{} holds {} values but its shape {} needs {}", field, a.values.size(),
                             shape_text(a.shape), needed));
  }
  return {};
}

// Takes the expected sizes from the metadata. An absent optional count reads as 0, so a section
// whose count is missing can match only empty arrays, or a cluster_starts of length 1.
struct Counts {
  std::uint64_t n = 0, p = 0, t = 0, c = 0, m = 0;
  explicit Counts(const MatchesMetadata& md)
      : n(md.image_count),
        p(md.image_pair_count.value_or(0)),
        t(md.match_count.value_or(0)),
        c(md.cluster_count.value_or(0)),
        m(md.cluster_member_count.value_or(0)) {}
};

// Settles which sections may occur together, then requires the metadata flags to agree. What
// passes is image pairs with optional two-view geometries, or clusters with optional cluster
// patches. Later validators depend on this when they dereference a section.
Status validate_sections(const MatchesData& d) {
  if (d.pairs && d.clusters)
    return invalid_format_failure("exactly one of image_pairs / clusters must be present (both supplied)");
  // Both sections at once were refused above, so pairs being present here means clusters are
  // absent. Patches with neither section are caught by the next test.
  if (d.pairs && d.cluster_patches)
    return invalid_format_failure("cluster_patches requires the clusters section");
  if (!d.pairs && !d.clusters)
    return invalid_format_failure("exactly one of image_pairs / clusters must be present (neither supplied)");
  if (d.clusters && d.two_view_geometries)
    return invalid_format_failure("two_view_geometries requires the image_pairs section");
  const auto& md = d.metadata;
  // The flags must agree in both directions: a flag set without its section fails just like a
  // section without its flag.
  if (md.has_clusters != d.clusters.has_value()) {
    return invalid_format_failure(
        fmt::format("metadata.has_clusters ({}) doesn't match clusters presence ({})", md.has_clusters,
                    d.clusters.has_value()));
  }
  if (md.has_cluster_patches != d.cluster_patches.has_value()) {
    return invalid_format_failure(
        fmt::format("metadata.has_cluster_patches ({}) doesn't match cluster_patches presence ({})",
                    md.has_cluster_patches, d.cluster_patches.has_value()));
  }
  if (md.has_two_view_geometries != d.two_view_geometries.has_value()) {
    return invalid_format_failure(
        fmt::format("metadata.has_two_view_geometries ({}) doesn't match two_view_geometries presence ({})",
                    md.has_two_view_geometries, d.two_view_geometries.has_value()));
  }
  // Reports the first problem when there are several, so correcting one may bring up the next.
  if (auto problems = check_backbone_counts(md); !problems.empty())
    return invalid_format_failure(problems.front());
  return {};
}

// Compares array lengths with the metadata counts and rejects a few values that sizes alone would
// let through. It must run before validate_pairs and validate_clusters_constraints, which use
// these lengths as loop bounds and indexes.
Status validate_dimensions(const MatchesData& d) {
  const Counts k(d.metadata);
  if (d.image_names.size() != k.n)
    return shape(fmt::format("image_names count {} != image_count {}", d.image_names.size(), k.n));
  if (d.feature_tool_hashes.size() != k.n)
    return shape(
        fmt::format("feature_tool_hashes len {} != image_count {}", d.feature_tool_hashes.size(), k.n));
  if (d.sift_content_hashes.size() != k.n)
    return shape(
        fmt::format("sift_content_hashes len {} != image_count {}", d.sift_content_hashes.size(), k.n));
  if (d.feature_counts.size() != k.n)
    return shape(fmt::format("feature_counts len {} != image_count {}", d.feature_counts.size(), k.n));

  // The field is optional in the type but required for writing. This test has to precede the
  // dereference below, and write_images later dereferences the field without testing it again.
  if (!d.image_dims) {
    return shape(
        "image_dims is required (mandatory since format version 4): supply an (N, 2) width/height array");
  }
  if (auto s = check_shape("image_dims", *d.image_dims, {k.n, 2}); !s) return s;
  // The flat index maps back to a row and column for the message: index 5 is image 5 / 2 = 2, and
  // 5 % 2 = 1 makes it the height.
  for (std::size_t i = 0; i < d.image_dims->values.size(); ++i) {
    if (d.image_dims->values[i] == 0) {
      return shape(fmt::format("image_dims[{}] has a zero {} (every dimension must be >= 1)", i / 2,
                               i % 2 == 0 ? "width" : "height"));
    }
  }

  if (const auto& p = d.pairs) {
    if (auto s = check_shape("image_index_pairs", p->image_index_pairs, {k.p, 2}); !s) return s;
    if (p->match_counts.size() != k.p)
      return shape(fmt::format("match_counts len {} != pair_count {}", p->match_counts.size(), k.p));
    if (auto s = check_shape("match_feature_indexes", p->match_feature_indexes, {k.t, 2}); !s) return s;
    if (p->match_descriptor_distances.size() != k.t) {
      return shape(fmt::format("match_descriptor_distances len {} != match_count {}",
                               p->match_descriptor_distances.size(), k.t));
    }
    // Adds the 32-bit counts in 64 bits so that a large total does not wrap. Counts {2, 3} need a
    // match_count of 5, which lets validate_pairs walk the concatenated match rows without running
    // past the end.
    std::uint64_t sum = 0;
    for (std::uint32_t c : p->match_counts) sum += c;
    if (sum != k.t) return shape(fmt::format("sum of match_counts ({}) != match_count ({})", sum, k.t));
    // A zero leaves the sum unchanged, so the total above cannot reveal it and it needs its own
    // search.
    if (std::find(p->match_counts.begin(), p->match_counts.end(), 0u) != p->match_counts.end())
      return shape("match_counts contains values < 1 (pairs with zero matches should not be stored)");
  }

  if (const auto& c = d.clusters) {
    // Cluster k spans members starts[k] up to but excluding starts[k + 1], so there is one more
    // boundary than there are clusters: 3 clusters could have starts {0, 2, 5, 7}. The extra entry
    // also means the array has an element 0 even with no clusters.
    if (c->cluster_starts.size() != k.c + 1)
      return shape(
          fmt::format("cluster_starts len {} != cluster_count + 1 ({})", c->cluster_starts.size(), k.c + 1));
    if (c->member_images.size() != k.m)
      return shape(
          fmt::format("member_images len {} != cluster_member_count {}", c->member_images.size(), k.m));
    if (c->member_features.size() != k.m)
      return shape(
          fmt::format("member_features len {} != cluster_member_count {}", c->member_features.size(), k.m));
    // Both arrays are tested together before either is dereferenced; the NaN checks and
    // write_clusters rely on them being present.
    if (!c->member_positions || !c->member_affine_shapes) {
      return shape(
          "clusters.member_positions and clusters.member_affine_shapes are required (mandatory since format "
          "version "
          "6): supply the members' detected keypoint positions (M, 2) and affine shapes (M, 2, 2), copied "
          "from the "
          "referenced `.sift` files, or re-run `vyo match --cluster` to regenerate the file");
    }
    if (auto s = check_shape("member_positions", *c->member_positions, {k.m, 2}); !s) return s;
    if (auto s = check_shape("member_affine_shapes", *c->member_affine_shapes, {k.m, 2, 2}); !s) return s;
  }

  if (const auto& cp = d.cluster_patches) {
    // One reference entry per cluster, while the arrays in the table below have one entry per
    // member. Both counts were matched against the clusters section above, which validate_sections
    // requires whenever patches are present.
    if (cp->reference_members.size() != k.c)
      return shape(
          fmt::format("reference_members len {} != cluster_count {}", cp->reference_members.size(), k.c));
    const std::pair<std::string_view, std::size_t> member_arrays[] = {
        {"member_status", cp->member_status.size()},
        {"member_zncc", cp->member_zncc.size()},
        {"member_consistency_residual", cp->member_consistency_residual.size()},
        {"member_shift_px", cp->member_shift_px.size()}};
    for (const auto& [name, size] : member_arrays) {
      if (size != k.m) return shape(fmt::format("{} len {} != cluster_member_count {}", name, size, k.m));
    }
  }

  if (const auto& g = d.two_view_geometries) {
    // This count comes from the geometry section's own metadata, as Counts has no field for it.
    const std::uint64_t inliers = g->tvg_metadata.inlier_count;
    if (g->tvg_metadata.image_pair_count != k.p)
      return shape(
          fmt::format("TVG image_pair_count {} != pair_count {}", g->tvg_metadata.image_pair_count, k.p));
    if (g->config_indexes.size() != k.p)
      return shape(fmt::format("config_indexes len {} != pair_count {}", g->config_indexes.size(), k.p));
    if (g->inlier_counts.size() != k.p)
      return shape(fmt::format("inlier_counts len {} != pair_count {}", g->inlier_counts.size(), k.p));
    if (auto s = check_shape("inlier_feature_indexes", g->inlier_feature_indexes, {inliers, 2}); !s) return s;
    if (auto s = check_shape("f_matrices", g->f_matrices, {k.p, 3, 3}); !s) return s;
    if (auto s = check_shape("e_matrices", g->e_matrices, {k.p, 3, 3}); !s) return s;
    if (auto s = check_shape("h_matrices", g->h_matrices, {k.p, 3, 3}); !s) return s;
    if (auto s = check_shape("quaternions_wxyz", g->quaternions_wxyz, {k.p, 4}); !s) return s;
    if (auto s = check_shape("translations_xyz", g->translations_xyz, {k.p, 3}); !s) return s;
    // The per-pair inlier counts must add up to the stored total, because validate_pairs advances
    // one running row through all the inliers.
    std::uint64_t sum = 0;
    for (std::uint32_t c : g->inlier_counts) sum += c;
    if (sum != inliers)
      return shape(fmt::format("sum of inlier_counts ({}) != inlier_count ({})", sum, inliers));
    // Each index must select an entry in config_types. An empty type list therefore passes only
    // when there are no pairs.
    for (std::size_t i = 0; i < g->config_indexes.size(); ++i) {
      if (g->config_indexes[i] >= g->config_types.size()) {
        return shape(fmt::format("config_indexes[{}] = {} >= config_types length {}", i, g->config_indexes[i],
                                 g->config_types.size()));
      }
    }
  }
  return {};
}

// Checks the values of the pairs section, and of the two-view geometries if present, in three
// passes: the pair rows, the feature indexes of the matches, then the membership of the inliers.
// The first pass must come first, because the second uses the image indexes to look up
// feature_counts.
Status validate_pairs(const MatchesData& d) {
  const PairsData& p = *d.pairs;
  const std::uint64_t n = d.metadata.image_count;
  const auto& rows = p.image_index_pairs.values;
  const std::size_t k_count = p.match_counts.size();
  for (std::size_t k = 0; k < k_count; ++k) {
    const std::uint32_t i = rows[2 * k], j = rows[2 * k + 1];
    // A pair is stored once with the smaller index first, which also rules out an image paired
    // with itself.
    if (i >= j)
      return invalid_format_failure(
          fmt::format("image_index_pairs[{}] = ({}, {}): idx_i must be < idx_j", k, i, j));
    // Testing j is enough, since i < j has just been established.
    if (j >= n) {
      return invalid_format_failure(fmt::format(
          "image_index_pairs[{}] = ({}, {}): index out of bounds (image_count = {})", k, i, j, n));
    }
    if (k > 0) {
      const std::uint32_t pi = rows[2 * k - 2], pj = rows[2 * k - 1];
      // Lexicographic and strict, so duplicates fail as well: (0, 3) then (1, 2) passes, while (0,
      // 3) twice is refused.
      if (!(std::pair(pi, pj) < std::pair(i, j))) {
        return invalid_format_failure(
            fmt::format("image_index_pairs not sorted at index {}: ({}, {}) >= ({}, {})", k, pi, pj, i, j));
      }
    }
  }
  const auto& matches = p.match_feature_indexes.values;
  // Runs across all pairs without being reset, since the match rows of the pairs lie end to end.
  // With match_counts {2, 3}, pair 0 owns rows 0 and 1 and pair 1 owns rows 2 to 4.
  std::size_t t = 0;
  for (std::size_t k = 0; k < k_count; ++k) {
    const std::uint32_t i = rows[2 * k], j = rows[2 * k + 1];
    for (std::uint32_t r = 0; r < p.match_counts[k]; ++r, ++t) {
      const std::uint32_t a = matches[2 * t], b = matches[2 * t + 1];
      // The first column refers to features of image i and the second to features of image j, so
      // each is held against a different feature count.
      if (a >= d.feature_counts[i]) {
        return invalid_format_failure(fmt::format(
            "match_feature_indexes[{}][0] = {} >= feature_counts[{}] = {}", t, a, i, d.feature_counts[i]));
      }
      if (b >= d.feature_counts[j]) {
        return invalid_format_failure(fmt::format(
            "match_feature_indexes[{}][1] = {} >= feature_counts[{}] = {}", t, b, j, d.feature_counts[j]));
      }
    }
  }
  if (const auto& g = d.two_view_geometries) {
    const auto& inliers = g->inlier_feature_indexes.values;
    // Two separate cursors: match_start is the first match row of the current pair and moves once
    // per pair, while inlier_row moves with each inlier.
    std::size_t match_start = 0, inlier_row = 0;
    std::vector<std::uint64_t> candidates;
    for (std::size_t k = 0; k < k_count; ++k) {
      // Sorted per pair and dropped after it, so the memory is bounded by the largest pair.
      candidates.clear();
      for (std::uint32_t r = 0; r < p.match_counts[k]; ++r) {
        const std::size_t m = match_start + r;
        // Packs both feature indexes into one sortable key, so (1, 2) becomes 4294967296 + 2 =
        // 4294967298. The widening has to happen before the shift, because shifting a 32-bit value
        // by 32 bits is undefined.
        candidates.push_back((std::uint64_t{matches[2 * m]} << 32) | matches[2 * m + 1]);
      }
      // std::binary_search needs sorted input. Sorting these keys leaves the match rows themselves
      // in their given order.
      std::sort(candidates.begin(), candidates.end());
      for (std::uint32_t r = 0; r < g->inlier_counts[k]; ++r, ++inlier_row) {
        const std::uint32_t a = inliers[2 * inlier_row], b = inliers[2 * inlier_row + 1];
        if (!std::binary_search(candidates.begin(), candidates.end(), (std::uint64_t{a} << 32) | b)) {
          return invalid_format_failure(fmt::format(
              "inlier ({}, {}) at index {} for pair {} is not in candidate matches", a, b, inlier_row, k));
        }
      }
      match_start += p.match_counts[k];
    }
  }
  return {};
}

// Checks the boundaries first, then the members, then the patch data, as each stage indexes with
// values the previous one has confirmed. Expects validate_dimensions to have passed: size() - 1
// needs a non-empty cluster_starts.
Status validate_clusters_constraints(const MatchesData& d) {
  const ClustersData& c = *d.clusters;
  const auto& starts = c.cluster_starts;
  const std::uint64_t n = d.metadata.image_count;
  const std::size_t clusters = starts.size() - 1;
  const std::size_t members = c.member_images.size();
  if (starts[0] != 0) return invalid_format_failure(fmt::format("cluster_starts[0] = {} != 0", starts[0]));
  for (std::size_t k = 0; k < clusters; ++k) {
    const std::uint32_t s = starts[k], e = starts[k + 1];
    // Must precede the size test below, where the unsigned e - s would wrap to a huge number if e
    // were smaller than s.
    if (e < s)
      return invalid_format_failure(
          fmt::format("cluster_starts not non-decreasing at cluster {}: {} > {}", k, s, e));
    // With starts {0, 2, 3}, cluster 1 has 3 - 2 = 1 member and is refused.
    if (e - s < 2)
      return invalid_format_failure(
          fmt::format("cluster {} has {} members; every cluster must have >= 2", k, e - s));
  }
  // With a first value of 0 and no decreases, this makes the ranges cover the members exactly,
  // without gaps or overlaps. The patch loop below can then use any index from s to e - 1 on the
  // member arrays.
  if (starts[clusters] != members)
    return invalid_format_failure(
        fmt::format("cluster_starts final value {} != member count {}", starts[clusters], members));
  for (std::size_t t = 0; t < members; ++t) {
    const std::uint32_t g = c.member_images[t];
    // The image index is confirmed before it is used to look up feature_counts on the next line.
    if (g >= n)
      return invalid_format_failure(fmt::format("member_images[{}] = {} >= image_count {}", t, g, n));
    if (c.member_features[t] >= d.feature_counts[g]) {
      return invalid_format_failure(fmt::format("member_features[{}] = {} >= feature_counts[{}] = {}", t,
                                                c.member_features[t], g, d.feature_counts[g]));
    }
  }
  const auto& positions = c.member_positions->values;
  for (std::size_t q = 0; q < positions.size(); ++q) {
    // Two values per member, so the message divides by 2 to name the member: flat index 7 belongs
    // to member 3. The affine shapes below hold four values each and divide by 4.
    if (std::isnan(positions[q]))
      return invalid_format_failure(fmt::format("member_positions[{}] contains NaN", q / 2));
  }
  const auto& shapes = c.member_affine_shapes->values;
  for (std::size_t q = 0; q < shapes.size(); ++q) {
    if (std::isnan(shapes[q]))
      return invalid_format_failure(fmt::format("member_affine_shapes[{}] contains NaN", q / 4));
  }
  if (!d.cluster_patches) return {};
  const ClusterPatchData& cp = *d.cluster_patches;
  // Runs over all members before the cluster loop, which then interprets the status values.
  for (std::size_t t = 0; t < cp.member_status.size(); ++t) {
    if (cp.member_status[t] >= CLUSTER_MEMBER_STATUS_COUNT) {
      return invalid_format_failure(fmt::format(
          "member_status[{}] = {} is not a valid ClusterMemberStatus discriminant", t, cp.member_status[t]));
    }
  }
  std::unordered_map<std::uint32_t, std::uint32_t> seen;
  for (std::size_t k = 0; k < clusters; ++k) {
    const std::uint32_t s = starts[k], e = starts[k + 1], r = cp.reference_members[k];
    // A cluster may have no reference. The three reference checks are then skipped, but the
    // duplicate-image check below still applies.
    if (r != NO_REFERENCE) {
      // reference_members holds indexes into the whole member list, not positions within the
      // cluster: for a cluster spanning [2, 5), the accepted values are 2, 3 and 4. This also
      // keeps the lookups below within the member arrays.
      if (r < s || r >= e) {
        return invalid_format_failure(
            fmt::format("reference_members[{}] = {} outside cluster member range [{}, {})", k, r, s, e));
      }
      if (cp.member_status[r] != 0) {
        return invalid_format_failure(
            fmt::format("reference_members[{}] = {} has status {}, expected {} (reference)", k, r,
                        cp.member_status[r], 0));
      }
      // Determinant of the reference's 2x2 shape, stored as four consecutive values and computed
      // in double. Values 1, 2, 2, 4 give 1 * 4 - 2 * 2 = 0 and are refused; 2, 0, 0, 3 give 6 and
      // pass. The finiteness test also catches infinite entries, which the isnan loop lets
      // through.
      const double det = static_cast<double>(shapes[4 * r]) * static_cast<double>(shapes[4 * r + 3]) -
                         static_cast<double>(shapes[4 * r + 1]) * static_cast<double>(shapes[4 * r + 2]);
      if (det == 0.0 || !std::isfinite(det)) {
        return invalid_format_failure(
            fmt::format("member_affine_shapes[{}] (cluster {}'s reference member) is singular (det {})", r, k,
                        shortest_text(det)));
      }
    }
    // Emptied for each cluster, since the same image may legitimately appear in several clusters.
    seen.clear();
    for (std::uint32_t t = s; t < e; ++t) {
      // Statuses 0 and 1 count as reference and kept. Members with a higher status are left out,
      // so they may share an image with another member.
      if (cp.member_status[t] > 1) continue;
      // On a duplicate, emplace leaves the existing entry in place and returns it, so it->second
      // is the earlier member named in the message.
      const auto [it, fresh] = seen.emplace(c.member_images[t], t);
      if (!fresh) {
        return invalid_format_failure(
            fmt::format("cluster {}: members {} and {} are both reference/kept for image {}", k, it->second,
                        t, c.member_images[t]));
      }
    }
  }
  return {};
}

// ---- writing ----

Status from(std::expected<void, aio::ArchiveIoError> r) {
  // Turns an archive-layer result into this module's Status, so zip errors can be returned from
  // the same functions as format errors.
  if (r) return {};
  return std::unexpected(MatchesError::from_archive(std::move(r.error())));
}

// One section: a fresh hasher fed with every payload in entry order.
class SectionWriter {
 public:
  // Keeps a reference to the zip writer, which must outlive this object. Use a new instance for
  // each section, as the hash state is never reset.
  SectionWriter(aio::ZipWriter& zip, int level) : zip_(zip), level_(level) {}

  template <class T>
  Status array(const std::string& name, std::span<const T> values) {
    return from(aio::write_binary_entry_hashed(zip_, name, aio::as_bytes_of(values), level_, hash_));
  }
  // Needed because a template cannot deduce T for std::span<const T> from a vector argument. The
  // explicit span then selects the overload above.
  template <class T>
  Status array(const std::string& name, const std::vector<T>& values) {
    return array(name, std::span<const T>(values));
  }
  template <class T>
  Status json(std::string_view name, const T& record) {
    // The write returns the JSON text, and that same text goes into the hash rather than a second
    // serialisation that might differ. A failed write returns before the hash is touched.
    auto text = aio::write_json_entry(zip_, name, record, level_);
    if (!text) return std::unexpected(MatchesError::from_archive(std::move(text.error())));
    hash_.update(*text);
    return {};
  }
  aio::Digest digest() const { return hash_.digest(); }

 private:
  aio::ZipWriter& zip_;
  int level_;
  aio::Xxh3Stream hash_;
};

// Returns the error of a failed Status from the enclosing function, whatever value type that
// function's std::expected carries. The do/while form makes it a single statement, so it can
// follow an if without braces; expr is evaluated once.
#define MATCHES_TRY(expr)                                                     \
  do {                                                                        \
    if (auto s_ = (expr); !s_) return std::unexpected(std::move(s_.error())); \
  } while (false)

// Assumes validated data, as image_dims is dereferenced untested. Entries go out in alphabetical
// order of their names here, metadata included, and the other section writers do the same. Moving
// a call changes the section digest even when the data is the same.
std::expected<aio::Digest, MatchesError> write_images(aio::ZipWriter& zip, const MatchesData& d, int level) {
  const std::uint64_t n = d.image_names.size();
  SectionWriter w(zip, level);
  JsonValue meta = JsonValue::object();
  meta["image_count"] = n;
  MATCHES_TRY(w.array(entries::images_feature_counts(n), d.feature_counts));
  MATCHES_TRY(w.array(entries::images_feature_tool_hashes(n), d.feature_tool_hashes));
  MATCHES_TRY(w.array(entries::images_image_dims(n), d.image_dims->values));
  MATCHES_TRY(w.json(entries::IMAGES_METADATA, meta));
  MATCHES_TRY(w.json(entries::IMAGES_NAMES, d.image_names));
  MATCHES_TRY(w.array(entries::images_sift_content_hashes(n), d.sift_content_hashes));
  return w.digest();
}

std::expected<aio::Digest, MatchesError> write_pairs(aio::ZipWriter& zip, const PairsData& p, int level) {
  // The counts come from the arrays themselves; validation has already matched them to the
  // top-level metadata.
  const std::uint64_t k = p.image_index_pairs.rows(), t = p.match_feature_indexes.rows();
  SectionWriter w(zip, level);
  JsonValue meta = JsonValue::object();
  meta["image_pair_count"] = k;
  meta["match_count"] = t;
  MATCHES_TRY(w.array(entries::pairs_image_index_pairs(k), p.image_index_pairs.values));
  MATCHES_TRY(w.array(entries::pairs_match_counts(k), p.match_counts));
  MATCHES_TRY(w.array(entries::pairs_match_descriptor_distances(t), p.match_descriptor_distances));
  MATCHES_TRY(w.array(entries::pairs_match_feature_indexes(t), p.match_feature_indexes.values));
  MATCHES_TRY(w.json(entries::PAIRS_METADATA, meta));
  return w.digest();
}

std::expected<aio::Digest, MatchesError> write_clusters(aio::ZipWriter& zip, const ClustersData& c,
                                                        int level) {
  const std::uint64_t starts = c.cluster_starts.size(), m = c.member_images.size();
  SectionWriter w(zip, level);
  JsonValue meta = JsonValue::object();
  // Undoes the extra boundary entry: 4 starts are recorded as 3 clusters. An empty cluster_starts
  // would wrap here, so validation must have run.
  meta["cluster_count"] = starts - 1;
  meta["matcher_options"] = c.matcher_options;
  meta["member_count"] = m;
  MATCHES_TRY(w.array(entries::clusters_cluster_starts(starts), c.cluster_starts));
  MATCHES_TRY(w.array(entries::clusters_member_affine_shapes(m), c.member_affine_shapes->values));
  MATCHES_TRY(w.array(entries::clusters_member_features(m), c.member_features));
  MATCHES_TRY(w.array(entries::clusters_member_images(m), c.member_images));
  MATCHES_TRY(w.array(entries::clusters_member_positions(m), c.member_positions->values));
  MATCHES_TRY(w.json(entries::CLUSTERS_METADATA, meta));
  return w.digest();
}

// Has three outcomes: an error, an empty optional when the section is absent, or a digest. The
// empty case keeps an absent section out of the content hash instead of adding the digest of
// nothing.
std::expected<std::optional<aio::Digest>, MatchesError> write_cluster_patches(aio::ZipWriter& zip,
                                                                              const MatchesData& d,
                                                                              int level) {
  if (!d.cluster_patches) return std::nullopt;
  const ClusterPatchData& cp = *d.cluster_patches;
  const std::uint64_t c = cp.reference_members.size(), m = cp.member_status.size();
  SectionWriter w(zip, level);
  JsonValue meta = JsonValue::object();
  meta["cluster_count"] = c;
  meta["member_count"] = m;
  meta["refine_options"] = cp.refine_options;
  MATCHES_TRY(w.array(entries::patches_member_consistency_residual(m), cp.member_consistency_residual));
  MATCHES_TRY(w.array(entries::patches_member_shift_px(m), cp.member_shift_px));
  MATCHES_TRY(w.array(entries::patches_member_status(m), cp.member_status));
  MATCHES_TRY(w.array(entries::patches_member_zncc(m), cp.member_zncc));
  MATCHES_TRY(w.json(entries::PATCHES_METADATA, meta));
  MATCHES_TRY(w.array(entries::patches_reference_members(c), cp.reference_members));
  return w.digest();
}

std::expected<std::optional<aio::Digest>, MatchesError> write_two_view_geometries(aio::ZipWriter& zip,
                                                                                  const MatchesData& d,
                                                                                  int level) {
  if (!d.two_view_geometries) return std::nullopt;
  const TwoViewGeometryData& g = *d.two_view_geometries;
  const std::uint64_t k = g.config_indexes.size(), i = g.tvg_metadata.inlier_count;
  std::vector<std::string> names;
  // The names keep the order of config_types, because the values in config_indexes are positions
  // in this list.
  for (TwoViewGeometryConfig c : g.config_types) names.emplace_back(config_name(c));
  SectionWriter w(zip, level);
  MATCHES_TRY(w.array(entries::tvg_config_indexes(k), g.config_indexes));
  MATCHES_TRY(w.json(entries::TVG_CONFIG_TYPES, names));
  MATCHES_TRY(w.array(entries::tvg_e_matrices(k), g.e_matrices.values));
  MATCHES_TRY(w.array(entries::tvg_f_matrices(k), g.f_matrices.values));
  MATCHES_TRY(w.array(entries::tvg_h_matrices(k), g.h_matrices.values));
  MATCHES_TRY(w.array(entries::tvg_inlier_counts(k), g.inlier_counts));
  MATCHES_TRY(w.array(entries::tvg_inlier_feature_indexes(i), g.inlier_feature_indexes.values));
  MATCHES_TRY(w.json(entries::TVG_METADATA, g.tvg_metadata));
  MATCHES_TRY(w.array(entries::tvg_quaternions_wxyz(k), g.quaternions_wxyz.values));
  MATCHES_TRY(w.array(entries::tvg_translations_xyz(k), g.translations_xyz.values));
  return w.digest();
}

// The records' JSON texts must be ones the reader takes back (UTF-8 strings, finite required numbers):
// checked before anything on disk is touched.
Status check_texts(const MatchesData& d) {
  // Generic so that one lambda serves records of different types, turning a failed check into a
  // MatchesError.
  auto check = [](auto&& record) -> Status {
    if (auto s = aio::check_json(record); !s)
      return std::unexpected(MatchesError::json_error(std::move(s.error())));
    return {};
  };
  MATCHES_TRY(check(d.metadata));
  MATCHES_TRY(check(d.image_names));
  if (d.clusters) MATCHES_TRY(check(d.clusters->matcher_options));
  if (d.cluster_patches) MATCHES_TRY(check(d.cluster_patches->refine_options));
  if (d.two_view_geometries) MATCHES_TRY(check(d.two_view_geometries->tvg_metadata));
  return {};
}

}  // namespace

// The order matters: presence, then sizes, then values. The first failure ends the run, so one
// error is reported at a time. Nothing is modified or written.
std::expected<void, MatchesError> validate_matches(const MatchesData& data) {
  MATCHES_TRY(validate_sections(data));
  MATCHES_TRY(validate_dimensions(data));
  if (data.pairs) MATCHES_TRY(validate_pairs(data));
  if (data.clusters) MATCHES_TRY(validate_clusters_constraints(data));
  return {};
}

// Writes the archive into an open file without checking the data, so the caller must have run
// validate_matches first. Digests are pushed in writing order: metadata, images, pairs or
// clusters, patches, geometries. That order feeds the content hash and must stay fixed for equal
// data to give equal hashes.
std::expected<void, MatchesError> write_matches_into(aio::OutputFile& file, const MatchesData& data,
                                                     int level) {
  aio::ZipWriter zip(file);
  aio::SectionDigests content;
  MatchesContentHash hash;

  // Works on a copy so that the version written is the one this code produces, whatever the
  // caller's metadata says, while the caller's data stays unchanged.
  MatchesMetadata metadata = data.metadata;
  metadata.version = MATCHES_FORMAT_VERSION;
  auto md = aio::write_json_entry(zip, entries::METADATA, metadata, level);
  if (!md) return std::unexpected(MatchesError::from_archive(std::move(md.error())));
  // The metadata is a single entry, so its text is hashed in one call instead of through a
  // SectionWriter.
  const aio::Digest md_digest = aio::xxh128(*md);
  content.push(md_digest);
  hash.metadata_xxh128 = aio::format_hash(md_digest);

  auto images = write_images(zip, data, level);
  if (!images) return std::unexpected(std::move(images.error()));
  content.push(*images);
  hash.images_xxh128 = aio::format_hash(*images);

  if (data.pairs) {
    auto pairs = write_pairs(zip, *data.pairs, level);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    content.push(*pairs);
    hash.image_pairs_xxh128 = aio::format_hash(*pairs);
  }
  if (data.clusters) {
    auto clusters = write_clusters(zip, *data.clusters, level);
    if (!clusters) return std::unexpected(std::move(clusters.error()));
    content.push(*clusters);
    hash.clusters_xxh128 = aio::format_hash(*clusters);
  }
  auto patches = write_cluster_patches(zip, data, level);
  if (!patches) return std::unexpected(std::move(patches.error()));
  // The first dereference opens the std::expected and tests the optional inside; the double one
  // below reaches the digest. Testing patches alone would also be true for an absent section.
  if (*patches) {
    content.push(**patches);
    hash.cluster_patches_xxh128 = aio::format_hash(**patches);
  }
  auto tvg = write_two_view_geometries(zip, data, level);
  if (!tvg) return std::unexpected(std::move(tvg.error()));
  if (*tvg) {
    content.push(**tvg);
    hash.two_view_geometries_xxh128 = aio::format_hash(**tvg);
  }
  // Combines the section digests pushed so far, so it has to follow the last section. The hash
  // entry is written after it and is not covered by its own value.
  hash.content_xxh128 = aio::format_hash(content.finish());
  auto ch = aio::write_json_entry(zip, entries::CONTENT_HASH, hash, level);
  if (!ch) return std::unexpected(MatchesError::from_archive(std::move(ch.error())));
  return from(zip.finish());
}

std::expected<void, MatchesError> write_matches(const std::filesystem::path& path, const MatchesData& data,
                                                int level) {
  // Both checks come before the directory is created, so rejected data leaves the disk as it was.
  MATCHES_TRY(validate_matches(data));
  MATCHES_TRY(check_texts(data));
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent path, and there is then no directory to create. A parent
  // that already exists is not an error for create_directories.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          MatchesError::io_with_path(kFailedToCreateParent, parent, aio::IoError::from_errno(ec.value())));
    }
  }
  // The lambda's result carries any failure while writing back to write_atomically, which is given
  // the final path and supplies the file to write into.
  return aio::write_atomically(path,
                               [&](aio::OutputFile& file) { return write_matches_into(file, data, level); });
}

}  // namespace orvane_matches_format
