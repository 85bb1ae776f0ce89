/*
 * Copies the chosen clusters, members and images of a MatchesData into a new, renumbered one and
 * records how they were chosen. check_selectable first proves array lengths and indexes. One pass
 * over the clusters then collects the surviving source member rows, and the per-member arrays are
 * copied through that one list, so the columns stay aligned; images are copied through a list of
 * their own. The source object is left unchanged. A separate query reports the largest consistency
 * residual of each cluster.
 */
#include "orvane_matches_format/cluster_select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace orvane_matches_format {

namespace {

// What the selection indexes by, checked first: a record built by hand or read from a damaged file
// would otherwise send it past its arrays. The sentences are the writer's.
std::expected<void, MatchesError> check_selectable(const MatchesData& d) {
  // clusters must be present, as it is dereferenced here; select_clusters tests for it before the
  // call.
  const ClustersData& c = *d.clusters;
  const std::uint64_t n = d.metadata.image_count;
  const std::uint64_t clusters = d.metadata.cluster_count.value_or(0);
  const std::size_t m = c.member_images.size();
  const auto& starts = c.cluster_starts;
  if (d.image_names.size() != n)
    return invalid_format_failure(
        fmt::format("image_names count {} != image_count {}", d.image_names.size(), n));
  const std::pair<const char*, std::size_t> image_arrays[] = {
      {"feature_tool_hashes", d.feature_tool_hashes.size()},
      {"sift_content_hashes", d.sift_content_hashes.size()},
      {"feature_counts", d.feature_counts.size()}};
  for (const auto& [name, size] : image_arrays) {
    if (size != n) return invalid_format_failure(fmt::format("{} len {} != image_count {}", name, size, n));
  }
  if (d.image_dims && d.image_dims->values.size() != 2 * n)
    return invalid_format_failure(
        fmt::format("image_dims shape {} != [{}, 2]", shape_text(d.image_dims->shape), n));
  if (starts.size() != clusters + 1)
    return invalid_format_failure(
        fmt::format("cluster_starts len {} != cluster_count + 1 ({})", starts.size(), clusters + 1));
  if (c.member_features.size() != m)
    return invalid_format_failure(
        fmt::format("member_features len {} != cluster_member_count {}", c.member_features.size(), m));
  if (c.member_positions && c.member_positions->values.size() != 2 * m)
    return invalid_format_failure(
        fmt::format("member_positions shape {} != [{}, 2]", shape_text(c.member_positions->shape), m));
  if (c.member_affine_shapes && c.member_affine_shapes->values.size() != 4 * m) {
    return invalid_format_failure(fmt::format("member_affine_shapes shape {} != [{}, 2, 2]",
                                              shape_text(c.member_affine_shapes->shape), m));
  }
  // The length check above guarantees at least one start, so starts[0] and back() exist. First 0,
  // never falling, last m: together these put every cluster's range inside the member arrays. With
  // m = 5, {0, 3, 5} passes.
  if (starts[0] != 0) return invalid_format_failure(fmt::format("cluster_starts[0] = {} != 0", starts[0]));
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    if (starts[k + 1] < starts[k])
      return invalid_format_failure(fmt::format("cluster_starts not non-decreasing at cluster {}: {} > {}", k,
                                                starts[k], starts[k + 1]));
  }
  if (starts.back() != m)
    return invalid_format_failure(
        fmt::format("cluster_starts final value {} != member count {}", starts.back(), m));
  for (std::size_t t = 0; t < m; ++t) {
    if (c.member_images[t] >= n)
      return invalid_format_failure(
          fmt::format("member_images[{}] = {} >= image_count {}", t, c.member_images[t], n));
  }
  if (const auto& cp = d.cluster_patches) {
    if (cp->reference_members.size() != clusters) {
      return invalid_format_failure(fmt::format("reference_members len {} != cluster_count {}",
                                                cp->reference_members.size(), clusters));
    }
    const std::pair<const char*, std::size_t> member_arrays[] = {
        {"member_status", cp->member_status.size()},
        {"member_zncc", cp->member_zncc.size()},
        {"member_consistency_residual", cp->member_consistency_residual.size()},
        {"member_shift_px", cp->member_shift_px.size()}};
    for (const auto& [name, size] : member_arrays) {
      if (size != m)
        return invalid_format_failure(fmt::format("{} len {} != cluster_member_count {}", name, size, m));
    }
    // References are row numbers in the whole member array, not offsets within a cluster. With
    // starts {0, 3, 5}, cluster 1 may name row 3 or 4; an empty cluster can only have
    // NO_REFERENCE.
    for (std::size_t k = 0; k < clusters; ++k) {
      const std::uint32_t r = cp->reference_members[k];
      if (r != NO_REFERENCE && (r < starts[k] || r >= starts[k + 1])) {
        return invalid_format_failure(
            fmt::format("reference_members[{}] = {} outside cluster member range [{}, {})", k, r, starts[k],
                        starts[k + 1]));
      }
    }
  }
  return {};
}

// Builds a column from the listed rows, in list order, where a row is width consecutive values:
// row 2 at width 2 copies values[4] and values[5]. It does no bounds check, so the rows must fit
// arrays that check_selectable has passed.
template <class T>
std::vector<T> gather(const std::vector<T>& values, const std::vector<std::uint32_t>& rows,
                      std::size_t width = 1) {
  std::vector<T> out;
  out.reserve(rows.size() * width);
  for (std::uint32_t r : rows) {
    for (std::size_t w = 0; w < width; ++w) out.push_back(values[r * width + w]);
  }
  return out;
}

}  // namespace

// Cluster ids are written sorted and without repeats, so {7, 2, 7} becomes [2, 7]; statuses and
// image names keep the caller's order. A missing id restriction leaves its key out, while a
// missing image restriction is written as null. An earlier selection is nested whole under
// source_selection, so repeated selections form a chain.
JsonValue ClusterSelect::provenance(const std::string& source_content_xxh128,
                                    const JsonValue* source_selection) const {
  JsonValue out = JsonValue::object();
  JsonValue::Array statuses;
  for (ClusterMemberStatus s : accepted_statuses) statuses.emplace_back(std::string(status_name(s)));
  out["accepted_statuses"] = JsonValue(std::move(statuses));
  out["min_span"] = JsonValue(std::uint64_t{min_span});
  if (restrict_cluster_ids) {
    std::vector<std::uint32_t> ids = *restrict_cluster_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    JsonValue::Array list;
    for (std::uint32_t id : ids) list.emplace_back(std::uint64_t{id});
    out["restrict_cluster_ids"] = JsonValue(std::move(list));
  }
  if (restrict_images) {
    JsonValue::Array list;
    for (const std::string& name : *restrict_images) list.emplace_back(name);
    out["restrict_images"] = JsonValue(std::move(list));
  } else {
    out["restrict_images"] = JsonValue(nullptr);
  }
  out["source_content_xxh128"] = JsonValue(source_content_xxh128);
  if (source_selection) out["source_selection"] = *source_selection;
  return out;
}

// A member survives if its status is accepted and its image is kept; its cluster then survives
// only if the remaining members still span min_span distinct images. Without cluster patches there
// are no statuses, and that filter is skipped.
std::expected<MatchesData, MatchesError> MatchesData::select_clusters(const ClusterSelect& options) const {
  if (!clusters)
    return invalid_format_failure(
        "select_clusters requires the cluster backbone; this file stores image_pairs");
  // Must come before the indexing below, which relies on these lengths and ranges.
  if (auto s = check_selectable(*this); !s) return std::unexpected(std::move(s.error()));
  if (options.min_span < 2) {
    return invalid_format_failure(fmt::format(
        "min_span must be >= 2 (every written cluster needs >= 2 members), got {}", options.min_span));
  }
  const ClustersData& src = *clusters;
  const std::size_t n = image_names.size();
  const std::size_t c_count = src.cluster_starts.size() - 1;

  // Source image index -> new index, when restricted.
  std::vector<std::uint32_t> image_map;
  if (options.restrict_images) {
    std::unordered_map<std::string_view, std::uint32_t> by_name;
    for (std::size_t i = 0; i < n; ++i)
      by_name[image_names[i]] = static_cast<std::uint32_t>(i);  // last one wins
    std::vector<bool> selected(n, false);
    for (const std::string& name : *options.restrict_images) {
      auto it = by_name.find(name);
      if (it == by_name.end())
        return invalid_format_failure(
            fmt::format("restrict_images name {} is not in the source image table", debug_quoted(name)));
      selected[it->second] = true;
    }
    // New numbers follow source order, not the order of the request: asking for images 3 and 1 out
    // of four maps 1 to 0 and 3 to 1. NO_REFERENCE marks a dropped image. A list that is present
    // but empty drops them all, and no cluster can then reach the span.
    image_map.assign(n, NO_REFERENCE);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (selected[i]) image_map[i] = next++;
    }
  }
  std::vector<bool> cluster_listed;
  if (options.restrict_cluster_ids) {
    cluster_listed.assign(c_count, false);
    for (std::uint32_t id : *options.restrict_cluster_ids) {
      if (id >= c_count) {
        return invalid_format_failure(fmt::format(
            "restrict_cluster_ids id {} is outside the source's cluster range (0..{})", id, c_count));
      }
      cluster_listed[id] = true;
    }
  }
  const ClusterPatchData* patches = cluster_patches ? &*cluster_patches : nullptr;
  // 256 slots cover each value of the uint8 that the statuses are cast to, so one not listed reads
  // false.
  std::array<bool, 256> accepted{};
  for (ClusterMemberStatus s : options.accepted_statuses) accepted[static_cast<std::uint8_t>(s)] = true;

  // survivors holds source row numbers, while starts and references hold positions in survivors,
  // which are the new row numbers.
  std::vector<std::uint32_t> survivors;
  std::vector<std::uint32_t> starts = {0};
  std::vector<std::uint32_t> references;
  std::vector<std::uint32_t> seen_images;
  for (std::size_t c = 0; c < c_count; ++c) {
    if (patches && patches->reference_members[c] == NO_REFERENCE) continue;
    if (options.restrict_cluster_ids && !cluster_listed[c]) continue;
    const std::size_t s = survivors.size();
    seen_images.clear();
    for (std::uint32_t m = src.cluster_starts[c]; m < src.cluster_starts[c + 1]; ++m) {
      if (patches && !accepted[patches->member_status[m]]) continue;
      const std::uint32_t image = src.member_images[m];
      if (options.restrict_images && image_map[image] == NO_REFERENCE) continue;
      survivors.push_back(m);
      if (std::find(seen_images.begin(), seen_images.end(), image) == seen_images.end())
        seen_images.push_back(image);
    }
    // Distinct images count, not members: three members in images 4, 4 and 6 span 2. Cutting back
    // to s removes the failed cluster's rows, and as nothing is pushed to starts, later clusters
    // move down one number.
    if (seen_images.size() < options.min_span) {
      survivors.resize(s);
      continue;
    }
    if (patches) {
      const std::uint32_t ref = patches->reference_members[c];
      // With survivors {0, 1, 4, 6} and s = 2, a reference to row 6 becomes 3. If the filters
      // removed the reference member, the cluster stays with NO_REFERENCE, and another selection
      // on the result would skip it.
      std::uint32_t new_ref = NO_REFERENCE;
      for (std::size_t i = s; i < survivors.size(); ++i) {
        if (survivors[i] == ref) new_ref = static_cast<std::uint32_t>(i);
      }
      references.push_back(new_ref);
    }
    starts.push_back(static_cast<std::uint32_t>(survivors.size()));
  }

  MatchesData out;
  ClustersData& dst = out.clusters.emplace();
  dst.cluster_starts = std::move(starts);
  dst.member_images = gather(src.member_images, survivors);
  if (options.restrict_images) {
    // Each surviving member's image has a new number, since the loop dropped members of the other
    // images.
    for (std::uint32_t& image : dst.member_images) image = image_map[image];
  }
  dst.member_features = gather(src.member_features, survivors);
  if (src.member_positions)
    dst.member_positions =
        NdArray<float>{{survivors.size(), 2}, gather(src.member_positions->values, survivors, 2)};
  if (src.member_affine_shapes) {
    dst.member_affine_shapes =
        NdArray<float>{{survivors.size(), 2, 2}, gather(src.member_affine_shapes->values, survivors, 4)};
  }
  dst.matcher_options = src.matcher_options;
  if (patches) {
    ClusterPatchData& cp = out.cluster_patches.emplace();
    cp.reference_members = std::move(references);
    cp.member_status = gather(patches->member_status, survivors);
    cp.member_zncc = gather(patches->member_zncc, survivors);
    cp.member_shift_px = gather(patches->member_shift_px, survivors);
    cp.member_consistency_residual = gather(patches->member_consistency_residual, survivors);
    cp.refine_options = patches->refine_options;
  }

  std::vector<std::uint32_t> kept_images;
  // Walks images in the same ascending order that numbered image_map, so kept row k is the image
  // mapped to k. Without a restriction every image stays, even one that no cluster uses any more.
  for (std::size_t i = 0; i < n; ++i) {
    if (!options.restrict_images || image_map[i] != NO_REFERENCE)
      kept_images.push_back(static_cast<std::uint32_t>(i));
  }
  out.image_names = gather(image_names, kept_images);
  out.feature_tool_hashes = gather(feature_tool_hashes, kept_images);
  out.sift_content_hashes = gather(sift_content_hashes, kept_images);
  out.feature_counts = gather(feature_counts, kept_images);
  if (image_dims)
    out.image_dims =
        NdArray<std::uint32_t>{{kept_images.size(), 2}, gather(image_dims->values, kept_images, 2)};

  MatchesMetadata& md = out.metadata;
  md = metadata;
  // Looked up in the source's own map, so writing the new entry into md cannot disturb it.
  const auto earlier = metadata.matching_options.find("cluster_selection");
  md.matching_options["cluster_selection"] = options.provenance(
      content_hash.content_xxh128, earlier == metadata.matching_options.end() ? nullptr : &earlier->second);
  md.version = MATCHES_FORMAT_VERSION;
  md.image_count = static_cast<std::uint32_t>(kept_images.size());
  // Pair counts belong to the image_pairs backbone, which the result does not have.
  md.image_pair_count.reset();
  md.match_count.reset();
  md.cluster_count = static_cast<std::uint32_t>(dst.cluster_starts.size() - 1);
  md.cluster_member_count = static_cast<std::uint32_t>(survivors.size());
  md.has_two_view_geometries = false;
  md.has_clusters = true;
  md.has_cluster_patches = patches != nullptr;
  return out;
}

// Takes the largest finite residual, so {0.5, NaN, 1.25} yields 1.25. A cluster with none, such as
// an empty one, yields +infinity, which no finite upper limit accepts. Without clusters or patches
// the result is nullopt.
std::optional<std::vector<double>> MatchesData::cluster_worst_consistency() const {
  if (!clusters || !cluster_patches) return std::nullopt;
  const auto& starts = clusters->cluster_starts;
  const auto& residual = cluster_patches->member_consistency_residual;
  std::vector<double> out;
  for (std::size_t c = 0; c + 1 < starts.size(); ++c) {
    double worst = -std::numeric_limits<double>::infinity();
    bool any = false;
    // check_selectable is not run here, so the loop tests the residual length itself and leaves
    // out rows past its end.
    for (std::uint32_t m = starts[c]; m < starts[c + 1] && m < residual.size(); ++m) {
      if (!std::isfinite(residual[m])) continue;
      worst = any ? std::max(worst, static_cast<double>(residual[m])) : static_cast<double>(residual[m]);
      any = true;
    }
    out.push_back(any ? worst : std::numeric_limits<double>::infinity());
  }
  return out;
}

}  // namespace orvane_matches_format
