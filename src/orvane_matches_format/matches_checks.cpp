/*
 * Checks the raw arrays of a matches file and appends a sentence to the caller's list for each
 * problem, so one run can report faults from several arrays. The checks build on each other:
 * lengths come first, then sums and partitions, and then the checks that use those values as
 * indexes. The boolean results and structure_ok tell the caller whether the next stage may run.
 * Value checks stop at their first bad element, so a damaged array does not flood the list.
 */
#include "orvane_matches_format/matches_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_matches_format/matches_number_text.hpp"

namespace orvane_matches_format {

namespace aio = orvane_archive_io;

namespace {

// The raw views yield 32-bit words; this reinterprets the bits and does not convert the number.
float as_float(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// "<name> byte length <len> != expected <want> (<count> <unit>)".
bool check_counted_length(std::string_view name, std::size_t length, std::uint64_t count,
                          std::uint64_t unit_bytes, std::string_view unit, Problems& problems) {
  // The count comes from metadata and may be huge, so the product is taken in 128 bits. In 64 bits
  // a count of 2^61 with 8-byte units would wrap to 0 and match an empty array.
  const unsigned __int128 want = static_cast<unsigned __int128>(count) * unit_bytes;
  if (want == length) return true;
  problems.push_back(fmt::format("{} byte length {} != expected {} ({} {})", name, length,
                                 static_cast<std::uint64_t>(want), count, unit));
  return false;
}

}  // namespace

// The second command is added only if the file also held cluster patches, since those have to be
// produced again after the clusters.
std::string old_cluster_file_sentence(std::uint32_t version, bool has_cluster_patches) {
  return fmt::format(
      "version {} cluster-backbone file: member geometry moved into clusters/ in version 6 and cannot be "
      "reconstructed on load (it lives in the referenced `.sift` files) \u2014 regenerate with `vyo match "
      "--cluster`{}",
      version, has_cluster_patches ? ", then re-run `vyo cluster-patches`" : "");
}

bool section_count_equals(const JsonValue& metadata, std::string_view key, std::uint64_t want) {
  // Metadata that is not an object is treated like a missing key, so it ends up as a mismatch and
  // not as an error.
  const JsonValue* v = metadata.is_object() ? metadata.find(key) : nullptr;
  return v && v->is_u64() && v->as_u64() == want;
}

bool check_byte_length(std::string_view name, std::size_t length, std::uint64_t want, Problems& problems) {
  if (length == want) return true;
  problems.push_back(fmt::format("{} byte length {} != expected {}", name, length, want));
  return false;
}

void check_image_dims(std::span<const std::uint8_t> image_dims, std::uint64_t n, Problems& problems) {
  // Two 32-bit values per image make 8 bytes, multiplied in 128 bits so that a huge n cannot wrap.
  // On a mismatch the values are not looked at, as they could not be assigned to images reliably.
  if (static_cast<unsigned __int128>(n) * 8 != image_dims.size()) {
    problems.push_back(fmt::format("image_dims byte length {} != expected {} ({} uint32 pairs)",
                                   image_dims.size(), static_cast<std::uint64_t>(n * 8), n));
    return;
  }
  const auto values = aio::raw_to_u32(image_dims);
  for (std::size_t p = 0; p < values.size(); ++p) {
    // Widths and heights alternate, so p / 2 is the image and an odd p is a height: p = 5 is the
    // height of image 2.
    if (values[p] == 0) {
      problems.push_back(fmt::format("image_dims[{}] has a zero {} (every dimension must be >= 1)", p / 2,
                                     p % 2 == 0 ? "width" : "height"));
      return;
    }
  }
}

bool check_pair_array_lengths(const PairsRaw& pairs, std::span<const std::uint8_t> feature_counts,
                              std::uint64_t k, std::uint64_t t, std::uint64_t n, Problems& problems) {
  bool ok = check_counted_length("image_index_pairs", pairs.image_index_pairs.size(), k, 8, "uint32 pairs",
                                 problems);
  // The &= operator always evaluates its right side, so a wrong length here does not hide the ones
  // after it.
  ok &= check_counted_length("match_counts", pairs.match_counts.size(), k, 4, "uint32 values", problems);
  ok &= check_counted_length("match_feature_indexes", pairs.match_feature_indexes.size(), t, 8,
                             "uint32 pairs", problems);
  ok &= check_counted_length("feature_counts", feature_counts.size(), n, 4, "uint32 values", problems);
  return ok;
}

// Needs an array of exactly k pairs, because rows is indexed up to 2k - 1 without a further check.
void check_pair_ordering(std::span<const std::uint8_t> image_index_pairs, std::uint64_t k, std::uint64_t n,
                         Problems& problems) {
  const auto rows = aio::raw_to_u32(image_index_pairs);
  for (std::size_t q = 0; q < k; ++q) {
    const std::uint32_t i = rows[2 * q], j = rows[2 * q + 1];
    // With i < j established, testing j against n below also bounds i.
    if (i >= j) {
      problems.push_back(fmt::format("image_index_pairs[{}] = ({}, {}): idx_i must be < idx_j", q, i, j));
      return;
    }
    if (j >= n) {
      problems.push_back(fmt::format(
          "image_index_pairs[{}] = ({}, {}): index out of bounds (image_count = {})", q, i, j, n));
      return;
    }
    if (q > 0) {
      const std::uint32_t p = rows[2 * q - 2], r = rows[2 * q - 1];
      // The order is by first index, then by second, and must rise strictly. After (0, 3), the
      // pair (1, 2) is fine, while (0, 3) again or (0, 2) is refused, which also rules out
      // duplicate pairs.
      if (i < p || (i == p && j <= r)) {
        problems.push_back(
            fmt::format("image_index_pairs not sorted at index {}: ({}, {}) >= ({}, {})", q, p, r, i, j));
        return;
      }
    }
  }
}

bool check_match_counts(std::span<const std::uint8_t> match_counts, std::uint64_t t, Problems& problems) {
  const auto counts = aio::raw_to_u32(match_counts);
  // The counts are 32-bit, and their total may not fit in 32 bits.
  std::uint64_t sum = 0;
  bool zero = false;
  for (std::uint32_t c : counts.values()) {
    sum += c;
    zero |= c == 0;
  }
  // An empty sum is 0: a file with no pairs but matches is as wrong as any other mismatch.
  if (sum != t) problems.push_back(fmt::format("Sum of match_counts ({}) != match_count ({})", sum, t));
  if (zero) problems.emplace_back("match_counts contains values < 1");
  // Zero counts are reported but do not change the result: they leave the offsets into the match
  // rows intact, whereas a wrong sum would send later checks past the end.
  return sum == t;
}

// Runs on arrays with the right lengths and counts that sum to t; the loop trusts the counts to
// stay within the match rows.
void check_match_feature_bounds(const PairsRaw& pairs, std::span<const std::uint8_t> feature_counts,
                                std::uint64_t k, std::uint64_t t, std::uint64_t n, Problems& problems) {
  if (k == 0 || t == 0) return;
  const auto rows = aio::raw_to_u32(pairs.image_index_pairs);
  const auto counts = aio::raw_to_u32(pairs.match_counts);
  const auto matches = aio::raw_to_u32(pairs.match_feature_indexes);
  const auto features = aio::raw_to_u32(feature_counts);
  // Matches are stored pair after pair, so the start of a pair is the sum of the counts before it.
  // With counts 3 and 2, pair 1 owns rows 3 and 4.
  std::uint64_t offset = 0;
  for (std::size_t q = 0; q < k; ++q) {
    const std::uint32_t i = rows[2 * q], j = rows[2 * q + 1];
    // An image index out of range would read past feature_counts. It is left without a sentence
    // here because check_pair_ordering reports it.
    if (i >= n || j >= n) return;
    for (std::uint64_t m = offset; m < offset + counts[q]; ++m) {
      const std::uint32_t a = matches[2 * m], b = matches[2 * m + 1];
      if (a >= features[i]) {
        problems.push_back(fmt::format("match_feature_indexes[{}][0] = {} >= feature_counts[{}] = {}", m, a,
                                       i, features[i]));
        return;
      }
      if (b >= features[j]) {
        problems.push_back(fmt::format("match_feature_indexes[{}][1] = {} >= feature_counts[{}] = {}", m, b,
                                       j, features[j]));
        return;
      }
    }
    offset += counts[q];
  }
}

void check_inliers_in_matches(const PairsRaw& pairs, std::span<const std::uint8_t> inlier_counts,
                              std::span<const std::uint8_t> inlier_feature_indexes, std::uint64_t k,
                              Problems& problems) {
  const auto counts = aio::raw_to_u32(pairs.match_counts);
  const auto matches = aio::raw_to_u32(pairs.match_feature_indexes);
  const auto inlier_rows = aio::raw_to_u32(inlier_counts);
  const auto inliers = aio::raw_to_u32(inlier_feature_indexes);
  // Sorted per pair and dropped after it, so the memory is bounded by the largest pair.
  std::vector<std::uint64_t> candidates;
  // Both cursors run on across pairs and are never reset, since the rows of all pairs lie end to
  // end in one array.
  std::uint64_t match = 0, row = 0;
  for (std::uint64_t q = 0; q < k; ++q) {
    candidates.clear();
    for (std::uint32_t r = 0; r < counts[q]; ++r, ++match) {
      // Packs a feature pair into one key that sorts by first index, then by second: (2, 7)
      // becomes 2 * 2^32 + 7 = 8589934599. The inlier lookup below must pack the same way.
      candidates.push_back((std::uint64_t{matches[2 * match]} << 32) | matches[2 * match + 1]);
    }
    // The binary search needs sorted keys, and the file order of the matches is not checked.
    std::sort(candidates.begin(), candidates.end());
    for (std::uint32_t r = 0; r < inlier_rows[q]; ++r, ++row) {
      const std::uint32_t a = inliers[2 * row], b = inliers[2 * row + 1];
      if (!std::binary_search(candidates.begin(), candidates.end(), (std::uint64_t{a} << 32) | b)) {
        problems.push_back(
            fmt::format("inlier ({}, {}) at index {} for pair {} is not in candidate matches", a, b, row, q));
        return;
      }
    }
  }
}

void check_section_counts(std::string_view section, const JsonValue& metadata, std::uint64_t c,
                          std::uint64_t m, Problems& problems) {
  // The two counts are tested independently, so both can be reported. A missing key counts as a
  // mismatch.
  if (!section_count_equals(metadata, "cluster_count", c))
    problems.push_back(
        fmt::format("{}/metadata.json.zst cluster_count doesn't match top-level metadata", section));
  if (!section_count_equals(metadata, "member_count", m))
    problems.push_back(
        fmt::format("{}/metadata.json.zst member_count doesn't match top-level metadata", section));
}

void check_clusters_structure(ClusterBackbone& b, std::span<const std::uint8_t> feature_counts,
                              std::uint64_t n, Problems& problems) {
  const std::uint64_t c = b.cluster_count, m = b.member_count;
  // Cleared first, so that each early return below leaves the backbone marked as unusable.
  b.structure_ok = false;
  // There is one start more than there are clusters, the last being the end of the final cluster;
  // with no clusters, one entry is still expected.
  bool lengths_ok =
      check_counted_length("cluster_starts", b.cluster_starts.size(), c + 1, 4, "uint32 values", problems);
  lengths_ok &=
      check_counted_length("member_images", b.member_images.size(), m, 4, "uint32 values", problems);
  lengths_ok &=
      check_counted_length("member_features", b.member_features.size(), m, 4, "uint32 values", problems);
  // A position is 2 floats (8 bytes) and an affine shape 4 floats (16 bytes). Absent arrays are
  // skipped and not reported.
  if (b.member_positions)
    lengths_ok &= check_byte_length("member_positions", b.member_positions->size(), 8 * m, problems);
  if (b.member_affine_shapes)
    lengths_ok &= check_byte_length("member_affine_shapes", b.member_affine_shapes->size(), 16 * m, problems);
  // The readers refuse feature counts of another length; the member bounds need them whole.
  const bool features_ok =
      check_counted_length("feature_counts", feature_counts.size(), n, 4, "uint32 values", problems);
  // Wrong feature counts do not stop the check here, since the partition can be judged without
  // them; they only switch off the member bounds further down.
  if (!lengths_ok) return;

  const auto starts = aio::raw_to_u32(b.cluster_starts);
  // A wrong first start is noted but does not end the check yet, so a fault in the order of the
  // starts can be reported as well.
  const bool first_ok = starts[0] == 0;
  if (!first_ok) problems.push_back(fmt::format("cluster_starts[0] = {} != 0", starts[0]));
  for (std::size_t k = 0; k < c; ++k) {
    // Must come before the size test: the subtraction is unsigned, so starts 5 and 3 would give
    // 4294967294 members and pass as at least 2.
    if (starts[k + 1] < starts[k]) {
      problems.push_back(fmt::format("cluster_starts not non-decreasing at cluster {}: {} > {}", k, starts[k],
                                     starts[k + 1]));
      return;
    }
    if (starts[k + 1] - starts[k] < 2) {
      problems.push_back(fmt::format("cluster {} has {} members; every cluster must have >= 2", k,
                                     starts[k + 1] - starts[k]));
      return;
    }
  }
  if (!first_ok) return;
  // Together with the first start of 0 and the rising order, this puts every cluster range inside
  // the member arrays and leaves no member outside a cluster.
  if (starts[c] != m) {
    problems.push_back(fmt::format("cluster_starts final value {} != member count {}", starts[c], m));
    return;
  }

  if (features_ok) {
    const auto images = aio::raw_to_u32(b.member_images);
    const auto members = aio::raw_to_u32(b.member_features);
    const auto features = aio::raw_to_u32(feature_counts);
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t g = images[j];
      // The image index is bounded before it is used to look up the feature count of that image.
      if (g >= n) {
        problems.push_back(fmt::format("member_images[{}] = {} >= image_count {}", j, g, n));
        break;
      }
      if (members[j] >= features[g]) {
        problems.push_back(fmt::format("member_features[{}] = {} >= feature_counts[{}] = {}", j, members[j],
                                       g, features[g]));
        break;
      }
    }
  }
  // Only NaN is reported; infinities pass. The word index is divided by the values per member to
  // name the member: word 9 of the affine shapes belongs to member 2.
  const auto first_nan = [&](const std::optional<Bytes>& bytes, std::string_view name,
                             std::size_t per_member) {
    if (!bytes) return;
    const auto values = aio::raw_to_u32(*bytes);
    for (std::size_t q = 0; q < values.size(); ++q) {
      if (std::isnan(as_float(values[q]))) {
        problems.push_back(fmt::format("{}[{}] contains NaN", name, q / per_member));
        return;
      }
    }
  };
  first_nan(b.member_positions, "member_positions", 2);
  first_nan(b.member_affine_shapes, "member_affine_shapes", 4);
  // Vouches for the partition only. It is set even if a member bound or a NaN was reported above,
  // so code relying on it must not assume that member_images are in range.
  b.structure_ok = true;
}

// The residual, shift and zncc arrays hold a 4-byte value per member and the status one byte;
// references are counted per cluster, not per member. All lengths are tested, so several can be
// reported at once.
bool check_cluster_patch_lengths(const ClusterPatchRaw& p, std::uint64_t c, std::uint64_t m,
                                 Problems& problems) {
  bool ok =
      check_byte_length("member_consistency_residual", p.member_consistency_residual.size(), 4 * m, problems);
  ok &= check_byte_length("member_shift_px", p.member_shift_px.size(), 4 * m, problems);
  ok &= check_byte_length("member_status", p.member_status.size(), m, problems);
  ok &= check_byte_length("member_zncc", p.member_zncc.size(), 4 * m, problems);
  ok &= check_byte_length("reference_members", p.reference_members.size(), 4 * c, problems);
  return ok;
}

void check_member_statuses(std::span<const std::uint8_t> member_status, Problems& problems) {
  for (std::size_t i = 0; i < member_status.size(); ++i) {
    // The status is an unsigned byte, so the upper limit is the only bound to test.
    if (member_status[i] >= CLUSTER_MEMBER_STATUS_COUNT) {
      problems.push_back(fmt::format("member_status[{}] = {} is not a valid ClusterMemberStatus discriminant",
                                     i, member_status[i]));
      return;
    }
  }
}

// Relies on a backbone with structure_ok set and on patch arrays of the right length: the ranges
// from cluster_starts index the statuses and images directly.
void check_cluster_references(const ClusterPatchRaw& p, const ClusterBackbone& b, Problems& problems) {
  const auto starts = aio::raw_to_u32(b.cluster_starts);
  const auto refs = aio::raw_to_u32(p.reference_members);
  const auto images = aio::raw_to_u32(b.member_images);
  const auto shapes = b.member_affine_shapes ? aio::raw_to_u32(*b.member_affine_shapes) : aio::U32View{};
  const std::span<const std::uint8_t> status = p.member_status;
  std::unordered_map<std::uint32_t, std::uint32_t> seen;
  for (std::size_t c = 0; c < b.cluster_count; ++c) {
    const std::uint32_t e = starts[c], f = starts[c + 1], r = refs[c];
    // A cluster may have no reference. It skips the reference rules but is still tested for two
    // members on one image.
    if (r != NO_REFERENCE) {
      // The range test precedes the status lookup, because r comes straight from the file and
      // could point past the array.
      if (r < e || r >= f) {
        problems.push_back(
            fmt::format("reference_members[{}] = {} outside cluster member range [{}, {})", c, r, e, f));
        return;
      }
      if (status[r] != 0) {
        problems.push_back(fmt::format("reference_members[{}] = {} has status {}, expected {} (reference)", c,
                                       r, status[r], 0));
        return;
      }
      if (b.member_affine_shapes) {
        // Widened to double before multiplying, so the products of two floats are exact and cannot
        // overflow. A shape with rows (2, 1) and (4, 2) gives 2 * 2 - 1 * 4 = 0 and is reported as
        // singular.
        const double s00 = as_float(shapes[4 * r]), s01 = as_float(shapes[4 * r + 1]);
        const double s10 = as_float(shapes[4 * r + 2]), s11 = as_float(shapes[4 * r + 3]);
        const double det = s00 * s11 - s01 * s10;
        // NaN compares unequal to 0, so the finiteness test is needed to catch a shape with NaN or
        // infinite entries.
        if (det == 0.0 || !std::isfinite(det)) {
          problems.push_back(
              fmt::format("member_affine_shapes[{}] (cluster {}'s reference member) is singular (det {})", r,
                          c, shortest_text(det)));
          return;
        }
      }
    }
    // The rule holds within one cluster; the same image may appear again in the next.
    seen.clear();
    for (std::uint32_t i = e; i < f; ++i) {
      // Only reference (0) and kept (1) members compete for an image; other statuses may repeat it
      // freely.
      if (status[i] > 1) continue;
      // The map keeps the first member seen for an image, so the message can name both. With
      // images 0, 0, 3 and statuses 0, 1, 1, members 0 and 1 clash on image 0.
      const auto [it, fresh] = seen.emplace(images[i], i);
      if (!fresh) {
        problems.push_back(fmt::format("cluster {}: members {} and {} are both reference/kept for image {}",
                                       c, it->second, i, images[i]));
        return;
      }
    }
  }
}

}  // namespace orvane_matches_format
