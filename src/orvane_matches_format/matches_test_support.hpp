/*
 * Builds small match records by hand and edits lists of named archive payloads in place, so that
 * tests can damage an archive in a controlled way. image_table fills the part both backbones
 * share, and pairwise_sample and cluster_sample each add one backbone with its matching flags and
 * counts. Among the payload helpers, rename_entry and drop_entry leave the stored digests as they
 * were, while edit_metadata ends with rehash. Call rehash after the last change when the digests
 * have to agree, since it hashes the payloads as they stand at that moment.
 */
#pragma once

// Test helpers: small records of every shape, and raw archives for tampering (test helper only).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/test_mutation.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_matches_format::testing {

namespace aio = orvane_archive_io;
using aio::testing::NamedPayloads;
using aio::testing::TempDir;

// The sum wraps modulo 256: seeds 0, 1 and 2 start at 0, 17 and 34, and seed 100 starts at 164
// (1700 - 6 * 256). The tool and content hashes of the sample images therefore all differ.
inline DigestBytes digest_bytes(std::uint8_t seed) {
  DigestBytes d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed * 17 + i);
  return d;
}

// The image table and metadata shared by the samples: images "a", "b", "c" of 640x480 with 10, 20, 30
// features.
inline MatchesData image_table(std::uint32_t n = 3) {
  MatchesData d;
  d.metadata.matching_method = "kdforest";
  d.metadata.matching_tool = "orvane";
  d.metadata.matching_tool_version = "0.1.0";
  d.metadata.matching_options["ratio"] = JsonValue(0.8);
  d.metadata.matching_options["k"] = JsonValue(2);
  d.metadata.workspace.absolute_path = "/data/ws";
  d.metadata.workspace.relative_path = "..";
  d.metadata.workspace.contents.feature_tool = "orvane-sift";
  d.metadata.workspace.contents.feature_type = "sift";
  d.metadata.workspace.contents.feature_prefix_dir = ".features";
  d.metadata.timestamp = "2026-01-02T03:04:05Z";
  // The pair and cluster counts stay unset, because a record may carry only those of its own
  // backbone; the callers fill them in.
  d.metadata.image_count = n;
  // The values are appended in the loop, so shape and length agree for every n; n = 0 gives shape
  // [0, 2] without values.
  d.image_dims = NdArray<std::uint32_t>{{n, 2}, {}};
  for (std::uint32_t i = 0; i < n; ++i) {
    d.image_names.push_back(std::string(1, static_cast<char>('a' + i)));
    d.feature_tool_hashes.push_back(digest_bytes(static_cast<std::uint8_t>(i)));
    d.sift_content_hashes.push_back(digest_bytes(static_cast<std::uint8_t>(100 + i)));
    d.feature_counts.push_back(10 * (i + 1));
    d.image_dims->values.push_back(640);
    d.image_dims->values.push_back(480);
  }
  return d;
}

// 3 images, pairs (0, 1) with 3 matches and (1, 2) with 4: 7 matches.
inline MatchesData pairwise_sample(bool with_tvg = false) {
  MatchesData d = image_table();
  d.metadata.image_pair_count = 2;
  d.metadata.match_count = 7;
  PairsData& p = d.pairs.emplace();
  p.image_index_pairs = {{2, 2}, {0, 1, 1, 2}};
  p.match_counts = {3, 4};
  // The first 3 rows belong to pair (0, 1), the next 4 to pair (1, 2). Rows (9, 19) and (19, 29)
  // use the last feature of each image, the highest index that 10, 20 and 30 features allow.
  p.match_feature_indexes = {{7, 2}, {0, 1, 2, 3, 9, 19, 0, 0, 5, 6, 19, 29, 7, 8}};
  p.match_descriptor_distances = {0.5f, 1.5f, 2.5f, 0.0f, 10.0f, 3.25f, 7.0f};
  if (with_tvg) {
    d.metadata.has_two_view_geometries = true;
    TwoViewGeometryData& g = d.two_view_geometries.emplace();
    g.tvg_metadata = {2, 3, "orvane-verify", {}};
    g.tvg_metadata.verification_options["max_error"] = JsonValue(4.0);
    g.config_types = {TwoViewGeometryConfig::calibrated, TwoViewGeometryConfig::planar};
    g.config_indexes = {1, 0};
    g.inlier_counts = {1, 2};
    // Counts 1 and 2 split these rows into (2, 3) for the first pair and (0, 0), (19, 29) for the
    // second; each is also a match of its pair.
    g.inlier_feature_indexes = {{3, 2}, {2, 3, 0, 0, 19, 29}};
    // Each matrix stack has its own constant, so swapping two of them changes the record.
    g.f_matrices = {{2, 3, 3}, std::vector<double>(18, 0.25)};
    g.e_matrices = {{2, 3, 3}, std::vector<double>(18, -1.5)};
    g.h_matrices = {{2, 3, 3}, std::vector<double>(18, 2.0)};
    g.quaternions_wxyz = {{2, 4}, {0.5, 0.5, 0.5, 0.5, 1, 0, 0, 0}};
    g.translations_xyz = {{2, 3}, {1, 2, 3, -4, 5, -6}};
  }
  return d;
}

// 3 images; cluster 0 = members 0..2 on images 0, 1, 2; cluster 1 = members 3..5 on images 0, 2, 2.
inline MatchesData cluster_sample(bool with_patches = true) {
  MatchesData d = image_table();
  d.metadata.has_clusters = true;
  d.metadata.cluster_count = 2;
  d.metadata.cluster_member_count = 6;
  ClustersData& c = d.clusters.emplace();
  c.cluster_starts = {0, 3, 6};
  c.member_images = {0, 1, 2, 0, 2, 2};
  c.member_features = {1, 2, 3, 4, 5, 6};
  c.matcher_options = JsonValue::object();
  c.matcher_options["min_cluster"] = JsonValue(2);
  c.member_positions = NdArray<float>{{6, 2}, {}};
  c.member_affine_shapes = NdArray<float>{{6, 2, 2}, {}};
  // Values depend on m, so a row stored at the wrong member shows: member 2 gets position (20, 7)
  // and shape 4, 2.5, 1.5, 5.
  for (int m = 0; m < 6; ++m) {
    c.member_positions->values.push_back(10.0f * static_cast<float>(m));
    c.member_positions->values.push_back(5.0f + static_cast<float>(m));
    for (float v : {2.0f, 0.5f, -0.5f, 3.0f})
      c.member_affine_shapes->values.push_back(v + static_cast<float>(m));
  }
  if (with_patches) {
    d.metadata.has_cluster_patches = true;
    ClusterPatchData& p = d.cluster_patches.emplace();
    p.refine_options = JsonValue::object();
    p.refine_options["patch_size"] = JsonValue(16);
    // These indexes count over all members, so 4 is the second member of cluster 1. They must
    // agree with the status codes, which are 0 (reference) at members 0 and 4.
    p.reference_members = {0, 4};
    p.member_status = {0, 1, 1, 2, 0, 3};
    p.member_zncc = {1.0f, 0.9f, 0.8f, 0.1f, 1.0f, 0.7f};
    p.member_shift_px = {0.0f, 0.5f, 0.25f, 3.0f, 0.0f, 9.0f};
    p.member_consistency_residual = {0.0f, 0.5f, 0.25f, 1.0f, 0.0f, 2.0f};
  }
  return d;
}

inline aio::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The pointer leads into `entries`, so adding or dropping entries can leave it dangling. It is
// null when no entry has the name.
inline aio::Bytes* payload_of(NamedPayloads& entries, std::string_view name) {
  for (auto& [n, p] : entries) {
    if (n == name) return &p;
  }
  return nullptr;
}

// Digests computed from the payloads alone: each section is the entries under its prefix in ascending
// name order; the flags of the stored metadata say which sections count.
inline MatchesContentHash independent_digests(const NamedPayloads& entries) {
  // Sorting a copy keeps the caller's entry order, which tests may have chosen on purpose.
  std::vector<std::pair<std::string, aio::Bytes>> sorted(entries.begin(), entries.end());
  std::sort(sorted.begin(), sorted.end());
  MatchesContentHash h;
  aio::SectionDigests content;
  MatchesMetadata md;
  for (const auto& [n, p] : sorted) {
    if (n == "metadata.json.zst") {
      // The payload is parsed directly as JSON text, so it must be uncompressed despite the entry
      // name. Text that fails to parse gives default metadata, whose false flags select the
      // pairwise sections.
      md = aio::from_json_text<MatchesMetadata>(aio::as_text(p)).value_or(MatchesMetadata{});
      const aio::Digest d = aio::xxh128(p);
      h.metadata_xxh128 = aio::format_hash(d);
      content.push(d);
    }
  }
  // Only payload bytes are hashed, not names, and each call also pushes its digest to `content`.
  // The call order below is therefore part of the content digest: metadata, images, backbone,
  // patches, two-view geometries.
  const auto section = [&](std::string_view prefix) {
    aio::Xxh3Stream s;
    for (const auto& [n, p] : sorted) {
      if (n.starts_with(prefix)) s.update(p);
    }
    content.push(s.digest());
    return aio::format_hash(s.digest());
  };
  h.images_xxh128 = section("images/");
  if (md.has_clusters) {
    h.clusters_xxh128 = section("clusters/");
    if (md.has_cluster_patches) h.cluster_patches_xxh128 = section("cluster_patches/");
  } else {
    h.image_pairs_xxh128 = section("image_pairs/");
  }
  if (md.has_two_view_geometries) h.two_view_geometries_xxh128 = section("two_view_geometries/");
  h.content_xxh128 = aio::format_hash(content.finish());
  return h;
}

// Rewrites the content-hash record so that it matches the payloads.
inline void rehash(NamedPayloads& entries) {
  // Without a content-hash entry nothing happens. That entry lies under none of the section
  // prefixes, so rewriting it does not alter the digests it stores.
  if (aio::Bytes* ch = payload_of(entries, "content_hash.json.zst"))
    *ch = bytes_of(aio::to_json_text(independent_digests(entries)));
}

// Rewrites the stored metadata through `edit`, then the digests.
template <class F>
void edit_metadata(NamedPayloads& entries, F edit) {
  // The archive must hold a metadata entry that parses.
  aio::Bytes* p = payload_of(entries, "metadata.json.zst");
  MatchesMetadata md = aio::from_json_text<MatchesMetadata>(aio::as_text(*p)).value();
  edit(md);
  *p = bytes_of(aio::to_json_text(md));
  rehash(entries);
}

inline void rename_entry(NamedPayloads& entries, std::string_view from, std::string to) {
  for (auto& [n, p] : entries) {
    if (n == from) n = std::move(to);
  }
}

// Removes every entry of that name; an unknown name changes nothing.
inline void drop_entry(NamedPayloads& entries, std::string_view name) {
  std::erase_if(entries, [&](const auto& e) { return e.first == name; });
}

template <class T>
aio::Bytes raw_bytes(const std::vector<T>& values) {
  const auto b = aio::as_bytes_of(values);
  return {b.begin(), b.end()};
}

}  // namespace orvane_matches_format::testing
