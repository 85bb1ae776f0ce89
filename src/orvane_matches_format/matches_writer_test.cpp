/*
 * Exercises the matches writer on real files in a temporary directory and examines the result
 * through the reader, the verifier and the raw archive entries. Accepted records must survive the
 * round trip with freshly computed digests, while refused ones must give their exact message and
 * leave the disk untouched. Records start from two samples, one built on image pairs and one on
 * clusters, and a case then edits a few fields. Many expected messages therefore rest on counts
 * fixed by the samples, such as 3 images, 2 pairs and 7 matches.
 */
#include "orvane_matches_format/matches_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_test_support.hpp"
#include "orvane_matches_format/matches_verify.hpp"

namespace orvane_matches_format {
namespace {

namespace aio = orvane_archive_io;
using testing::TempDir;

std::vector<std::string> entry_names(const std::filesystem::path& p) {
  std::vector<std::string> out;
  const auto zip = aio::ZipReader::open(p);
  // Names keep the order in which the reader lists them, so comparing the result with a vector
  // checks order as well as presence.
  for (const auto& e : zip.value().entries()) out.push_back(e.name);
  return out;
}

TEST(MatchesWriter, PairwiseFileHoldsExactlyItsEntriesAndReadsBack) {
  TempDir dir;
  const auto p = dir / "nested/deeper/a.matches";
  MatchesData d = testing::pairwise_sample();
  d.metadata.version = 2;  // the writer stamps its own version
  d.content_hash.content_xxh128 = "stale";
  ASSERT_TRUE(write_matches(p, d, 3)) << "parent chain is created";
  // The numbers inside an entry name are the array's shape: with 7 matches,
  // match_feature_indexes.7.2 holds 7 rows of 2. A change to the sample's counts changes these
  // names too.
  EXPECT_EQ(
      entry_names(p),
      (std::vector<std::string>{
          "metadata.json.zst", "images/feature_counts.3.uint32.zst",
          "images/feature_tool_hashes.3.uint128.zst", "images/image_dims.3.2.uint32.zst",
          "images/metadata.json.zst", "images/names.json.zst", "images/sift_content_hashes.3.uint128.zst",
          "image_pairs/image_index_pairs.2.2.uint32.zst", "image_pairs/match_counts.2.uint32.zst",
          "image_pairs/match_descriptor_distances.7.float32.zst",
          "image_pairs/match_feature_indexes.7.2.uint32.zst", "image_pairs/metadata.json.zst",
          "content_hash.json.zst"}));
  const MatchesData back = read_matches(p).value();
  // The expected digests are recomputed from the entries on disk, so the "stale" value set above
  // would fail here if it were carried into the file.
  EXPECT_EQ(back.content_hash, testing::independent_digests(aio::testing::read_zst_entries(p)));
  EXPECT_FALSE(back.content_hash.clusters_xxh128 || back.content_hash.cluster_patches_xxh128 ||
               back.content_hash.two_view_geometries_xxh128);
  // Version and digests are the two things the writer replaces. They are patched in the expected
  // record, so any other difference means that a field was lost or altered.
  MatchesData want = d;
  want.metadata.version = 6;
  want.content_hash = back.content_hash;
  EXPECT_EQ(back, want);
  EXPECT_EQ(verify_matches(p).value().error_messages, std::vector<std::string>{});
}

TEST(MatchesWriter, EverySectionRoundTripsAndRewritesToTheSameBytes) {
  TempDir dir;
  // The same two paths serve every round, so from the second round on the writer must also replace
  // a file that already exists.
  for (const MatchesData& d :
       {testing::pairwise_sample(true), testing::cluster_sample(true), testing::cluster_sample(false)}) {
    const auto first = dir / "first.matches", second = dir / "second.matches";
    ASSERT_TRUE(write_matches(first, d, 1));
    const MatchesData back = read_matches(first).value();
    // Only the digests are patched here, so the samples must already carry version 6 for the
    // comparison to hold.
    MatchesData want = d;
    want.content_hash = back.content_hash;
    EXPECT_EQ(back, want);
    EXPECT_TRUE(verify_matches(first).value().is_valid);
    // Writing the record that was read, not the original, shows that a read followed by a write is
    // stable.
    ASSERT_TRUE(write_matches(second, back, 19));
    EXPECT_EQ(read_matches(second).value().content_hash, back.content_hash)
        << "levels 1 and 19 give one hash";
    const auto a = aio::testing::read_zst_entries(first), b = aio::testing::read_zst_entries(second);
    // The entries compare by uncompressed payload, which must not depend on the level; the
    // compressed bytes may differ.
    EXPECT_EQ(a, b);
  }
}

TEST(MatchesWriter, ZeroClustersWriteOneStart) {
  TempDir dir;
  MatchesData d = testing::cluster_sample(false);
  d.metadata.cluster_count = 0;
  d.metadata.cluster_member_count = 0;
  // The starts array has one value more than there are clusters, since cluster k spans starts[k]
  // up to starts[k + 1]. With no clusters a single 0 remains, and an empty array would not fit
  // that rule.
  d.clusters->cluster_starts = {0};
  d.clusters->member_images.clear();
  d.clusters->member_features.clear();
  // Empty arrays keep their trailing dimensions. The shape goes into the entry name, which is why
  // member_positions.0.2 is looked up below although it has no rows.
  d.clusters->member_positions = NdArray<float>{{0, 2}, {}};
  d.clusters->member_affine_shapes = NdArray<float>{{0, 2, 2}, {}};
  const auto p = dir / "z.matches";
  ASSERT_TRUE(write_matches(p, d, 3));
  auto entries = aio::testing::read_zst_entries(p);
  const aio::Bytes* starts = testing::payload_of(entries, "clusters/cluster_starts.1.uint32.zst");
  ASSERT_NE(starts, nullptr);
  // One uint32 zero is four zero bytes.
  EXPECT_EQ(*starts, aio::Bytes(4, 0));
  EXPECT_NE(testing::payload_of(entries, "clusters/member_positions.0.2.float32.zst"), nullptr);
  EXPECT_TRUE(verify_matches(p).value().is_valid);
}

// One refused record and the whole message expected for it. The record is built by a function, so
// each case makes its own copy when it runs and no edit leaks into another case.
struct Refusal {
  const char* what;
  std::function<MatchesData()> make;
  std::string message;
};

// Applies one edit to a fresh pairwise sample. Edits that reach into two_view_geometries must pass
// true for `tvg`, because they dereference that section.
MatchesData pairs_with(std::function<void(MatchesData&)> edit, bool tvg = false) {
  MatchesData d = testing::pairwise_sample(tvg);
  edit(d);
  return d;
}
// The sample is built with its patch section, which the edits of member_status and
// reference_members dereference.
MatchesData clusters_with(std::function<void(MatchesData&)> edit) {
  MatchesData d = testing::cluster_sample(true);
  edit(d);
  return d;
}

TEST(MatchesWriter, RefusalsTouchNothingOnDisk) {
  const std::string both =
      "Invalid format: exactly one of image_pairs / clusters must be present (both supplied)";
  // Where a record breaks several rules, the message also fixes which one is reported first. Edits
  // address arrays by flat index: image_dims values[3] is row 1, column 1, the height of image 1,
  // and match_feature_indexes values[11] is row 5, column 1. That row belongs to a pair whose
  // second image is 2, so with 30 features there the highest valid index is 29.
  const Refusal cases[] = {
      {"both backbones",
       [] { return pairs_with([](MatchesData& d) { d.clusters = testing::cluster_sample().clusters; }); },
       both},
      {"neither", [] { return pairs_with([](MatchesData& d) { d.pairs.reset(); }); },
       "Invalid format: exactly one of image_pairs / clusters must be present (neither supplied)"},
      {"patches on pairs",
       [] { return pairs_with([](MatchesData& d) { d.cluster_patches = ClusterPatchData{}; }); },
       "Invalid format: cluster_patches requires the clusters section"},
      {"tvg on clusters",
       [] { return clusters_with([](MatchesData& d) { d.two_view_geometries = TwoViewGeometryData{}; }); },
       "Invalid format: two_view_geometries requires the image_pairs section"},
      {"flag has_clusters", [] { return pairs_with([](MatchesData& d) { d.metadata.has_clusters = true; }); },
       "Invalid format: metadata.has_clusters (true) doesn't match clusters presence (false)"},
      {"flag tvg",
       [] { return pairs_with([](MatchesData& d) { d.metadata.has_two_view_geometries = true; }); },
       "Invalid format: metadata.has_two_view_geometries (true) doesn't match two_view_geometries presence "
       "(false)"},
      {"counts",
       [] {
         // The missing match_count must be what is reported, even though a cluster_count is set on
         // a pairwise record as well.
         return pairs_with([](MatchesData& d) {
           d.metadata.match_count.reset();
           d.metadata.cluster_count = 1;
         });
       },
       "Invalid format: pairwise file requires metadata.image_pair_count and metadata.match_count"},
      {"names", [] { return pairs_with([](MatchesData& d) { d.image_names.pop_back(); }); },
       "Shape mismatch: image_names count 2 != image_count 3"},
      {"no dims", [] { return pairs_with([](MatchesData& d) { d.image_dims.reset(); }); },
       "Shape mismatch: image_dims is required (mandatory since format version 4): supply an (N, 2) "
       "width/height array"},
      {"dims shape", [] { return pairs_with([](MatchesData& d) {
                            // Only the shape changes and the values stay as they were, so the
                            // refusal must come from the shape itself.
                            d.image_dims->shape = {3, 3};
                          }); },
       "Shape mismatch: image_dims shape [3, 3] != [3, 2]"},
      {"zero height", [] { return pairs_with([](MatchesData& d) { d.image_dims->values[3] = 0; }); },
       "Shape mismatch: image_dims[1] has a zero height (every dimension must be >= 1)"},
      {"sum first",
       [] {
         // The counts still add up to match_count, 7 + 0 = 7, so the sum rule is satisfied and the
         // zero entry alone causes the refusal.
         return pairs_with([](MatchesData& d) {
           d.pairs->match_counts = {7, 0};
           d.metadata.match_count = 7;
         });
       },
       "Shape mismatch: match_counts contains values < 1 (pairs with zero matches should not be stored)"},
      {"sum", [] { return pairs_with([](MatchesData& d) {
                     // Both counts are at least 1, which leaves the sum, 2 + 4 = 6 against 7, as
                     // the broken rule.
                     d.pairs->match_counts = {2, 4};
                   }); },
       "Shape mismatch: sum of match_counts (6) != match_count (7)"},
      {"empty sum",
       [] {
         // The pair arrays agree with a pair count of 0, but match_count stays 7. The sum rule
         // must hold for an empty list too.
         return pairs_with([](MatchesData& d) {
           d.metadata.image_pair_count = 0;
           d.pairs->image_index_pairs = {{0, 2}, {}};
           d.pairs->match_counts.clear();
         });
       },
       "Shape mismatch: sum of match_counts (0) != match_count (7)"},
      {"duplicate pair",
       [] { return pairs_with([](MatchesData& d) {
              // Both rows satisfy idx_i < idx_j, so this pins the order as strict: an equal
              // neighbour is refused like a smaller one.
              d.pairs->image_index_pairs.values = {0, 1, 0, 1};
            }); },
       "Invalid format: image_index_pairs not sorted at index 1: (0, 1) >= (0, 1)"},
      {"reversed pair",
       [] { return pairs_with([](MatchesData& d) {
              // Row 1, (0, 7), is also out of bounds and sorts before row 0, yet the reversed row
              // 0 must be the one reported.
              d.pairs->image_index_pairs.values = {1, 0, 0, 7};
            }); },
       "Invalid format: image_index_pairs[0] = (1, 0): idx_i must be < idx_j"},
      {"pair bound",
       [] { return pairs_with([](MatchesData& d) {
              // The rows are sorted and each has idx_i < idx_j; only index 3 is wrong, as 3 images
              // allow 0 to 2.
              d.pairs->image_index_pairs.values = {0, 1, 1, 3};
            }); },
       "Invalid format: image_index_pairs[1] = (1, 3): index out of bounds (image_count = 3)"},
      {"feature bound",
       [] { return pairs_with([](MatchesData& d) { d.pairs->match_feature_indexes.values[11] = 30; }); },
       "Invalid format: match_feature_indexes[5][1] = 30 >= feature_counts[2] = 30"},
      {"inlier not candidate",
       [] {
         // The edit changes the second feature of inlier 0, giving (2, 1). An inlier has to be one
         // of its own pair's candidate matches.
         return pairs_with(
             [](MatchesData& d) { d.two_view_geometries->inlier_feature_indexes.values[1] = 1; }, true);
       },
       "Invalid format: inlier (2, 1) at index 0 for pair 0 is not in candidate matches"},
      {"config index",
       [] {
         // Two config types allow indexes 0 and 1, so 2 is the first value past the end.
         return pairs_with([](MatchesData& d) { d.two_view_geometries->config_indexes = {0, 2}; }, true);
       },
       "Shape mismatch: config_indexes[1] = 2 >= config_types length 2"},
      {"tvg pairs",
       [] {
         return pairs_with([](MatchesData& d) { d.two_view_geometries->tvg_metadata.image_pair_count = 3; },
                           true);
       },
       "Shape mismatch: TVG image_pair_count 3 != pair_count 2"},
      {"no geometry",
       [] { return clusters_with([](MatchesData& d) { d.clusters->member_positions.reset(); }); },
       "Shape mismatch: clusters.member_positions and clusters.member_affine_shapes are required (mandatory "
       "since "
       "format version 6): supply the members' detected keypoint positions (M, 2) and affine shapes (M, 2, "
       "2), copied "
       "from the referenced `.sift` files, or re-run `vyo match --cluster` to regenerate the file"},
      {"one member",
       [] { return clusters_with([](MatchesData& d) {
              // Cluster 0 gets 5 - 0 = 5 members and cluster 1 gets 6 - 5 = 1, while the total of
              // 6 stays right.
              d.clusters->cluster_starts = {0, 5, 6};
            }); },
       "Invalid format: cluster 1 has 1 members; every cluster must have >= 2"},
      {"decreasing",
       [] { return clusters_with([](MatchesData& d) {
              // The last start still equals the member count. In uint32 arithmetic 6 - 7 wraps to
              // 4294967295, which would pass a minimum of 2, so the order has to be checked before
              // the sizes.
              d.clusters->cluster_starts = {0, 7, 6};
            }); },
       "Invalid format: cluster_starts not non-decreasing at cluster 1: 7 > 6"},
      {"status",
       [] { return clusters_with([](MatchesData& d) { d.cluster_patches->member_status[2] = 7; }); },
       "Invalid format: member_status[2] = 7 is not a valid ClusterMemberStatus discriminant"},
      {"singular",
       [] {
         return clusters_with([](MatchesData& d) {
           // Each member has a 2 by 2 matrix, so member 4 occupies values 4 * 4 = 16 to 19.
           for (int q = 16; q < 20; ++q) d.clusters->member_affine_shapes->values[q] = 0.0f;
         });
       },
       "Invalid format: member_affine_shapes[4] (cluster 1's reference member) is singular (det 0)"},
      {"two kept",
       [] { return clusters_with([](MatchesData& d) { d.cluster_patches->member_status[5] = 1; }); },
       "Invalid format: cluster 1: members 4 and 5 are both reference/kept for image 2"},
      {"reference outside",
       [] { return clusters_with([](MatchesData& d) { d.cluster_patches->reference_members[0] = 4; }); },
       "Invalid format: reference_members[0] = 4 outside cluster member range [0, 3)"},
      {"bad utf-8 name", [] { return pairs_with([](MatchesData& d) { d.image_names[0] = "\xff"; }); },
       "JSON error: element 0: string is not valid UTF-8"},
  };
  // One directory serves all cases and must still be empty after each. The target lies two missing
  // levels down, so a parent created before validation would show up as well.
  TempDir dir;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const auto written = write_matches(dir / "sub/dir/x.matches", c.make(), 3);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_TRUE(dir.empty());
  }
}

// Counterparts of the refusals above: status 1 on member 5 clashes with member 4 in the same
// image, while status 6 there does not.
TEST(MatchesWriter, AcceptedEdgeCases) {
  TempDir dir;
  const std::function<MatchesData()> cases[] = {
      // A cluster without a reference may have reference members of any status.
      [] {
        return clusters_with([](MatchesData& d) { d.cluster_patches->reference_members[1] = NO_REFERENCE; });
      },
      // A kept and a rejected member in one image pass.
      [] { return clusters_with([](MatchesData& d) { d.cluster_patches->member_status[5] = 6; }); },
  };
  for (const auto& make : cases) EXPECT_TRUE(write_matches(dir / "ok.matches", make(), 3));
}

TEST(MatchesWriter, UnwritableParentIsReportedWithItsPath) {
  TempDir dir;
  // A regular file stands where a directory is needed, so the parent chain cannot be created.
  testing::aio::testing::write_bytes(dir / "file", {1});
  const auto written = write_matches(dir / "file/sub/x.matches", testing::pairwise_sample(), 3);
  ASSERT_FALSE(written);
  // Only the prefix is compared, because the reason after it comes from the system and varies
  // between platforms.
  EXPECT_TRUE(written.error().message().starts_with("Failed to create parent directory '" +
                                                    (dir / "file/sub").string() + "': "));
}

}  // namespace
}  // namespace orvane_matches_format
