/*
 * Exercises select_clusters and cluster_worst_consistency on a small fixture whose features,
 * positions and patch values are derived from the member index, so a misplaced row shows up as a
 * wrong number. Each case takes a fresh fixture from source(), which makes the edits of one case
 * invisible to the next. The cases cover refusals and their messages, the renumbering of clusters,
 * members, images and references, the provenance record, and a round trip through the writer and
 * reader.
 */
#include "orvane_matches_format/cluster_select.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_test_support.hpp"
#include "orvane_matches_format/matches_writer.hpp"

namespace orvane_matches_format {
namespace {

namespace aio = orvane_archive_io;
using S = ClusterMemberStatus;

// Clusters over images a, b, c, d (sizes 5, 3, 3): cluster 0 = images [0, 0, 3, 3, 3]; cluster 1 =
// images [1, 2, 1], reference is its third member, its first member rejected; cluster 2 = [0, 1, 2].
MatchesData source(bool patches = true) {
  // The metadata counts repeat what the arrays below hold: 4 images, 3 clusters and 11 members.
  // They must be changed together, because the selection compares cluster_starts and its last
  // value with them.
  MatchesData d = testing::image_table(4);
  d.metadata.has_clusters = true;
  d.metadata.cluster_count = 3;
  d.metadata.cluster_member_count = 11;
  d.metadata.has_cluster_patches = patches;
  // A recognisable digest, so that the provenance test can find it again under
  // source_content_xxh128.
  d.content_hash.content_xxh128 = "00112233445566778899aabbccddeeff";
  ClustersData& c = d.clusters.emplace();
  c.cluster_starts = {0, 5, 8, 11};
  c.member_images = {0, 0, 3, 3, 3, 1, 2, 1, 0, 1, 2};
  // The feature index equals the member index, so the member_features of a result list exactly
  // which source members survived.
  for (std::uint32_t m = 0; m < 11; ++m) c.member_features.push_back(m);
  c.member_positions = NdArray<float>{{11, 2}, {}};
  c.member_affine_shapes = NdArray<float>{{11, 2, 2}, {}};
  // Values are appended in member order to match the shapes declared above: 2 floats per position
  // (22 in all) and 4 per affine shape (44). The shape of member m has determinant m + 1, so none
  // is singular.
  for (int m = 0; m < 11; ++m) {
    c.member_positions->values.insert(c.member_positions->values.end(), {float(m), float(-m)});
    c.member_affine_shapes->values.insert(c.member_affine_shapes->values.end(), {float(m + 1), 0, 0, 1});
  }
  c.matcher_options = aio::parse_json_value("{\"x\":1}").value();
  if (patches) {
    ClusterPatchData& p = d.cluster_patches.emplace();
    p.refine_options = aio::parse_json_value("{\"radius\":4}").value();
    // References are indexes into the whole member list, not offsets within a cluster: cluster 1
    // spans members 5 to 7 and its reference is 7. The status of each referenced member in the
    // next line must be 0.
    p.reference_members = {0, 7, 8};
    p.member_status = {0, 1, 1, 4, 1, 2, 1, 0, 0, 1, 1};
    // One value per member in each array, so that all the patch arrays have the 11 entries that
    // member_status has.
    for (int m = 0; m < 11; ++m) {
      p.member_zncc.push_back(0.1f * float(m));
      p.member_shift_px.push_back(float(m));
      p.member_consistency_residual.push_back(float(m) / 4);
    }
  }
  return d;
}

std::vector<std::uint32_t> features(const MatchesData& d) { return d.clusters->member_features; }

TEST(ClusterSelect, RefusalsInOrder) {
  // The same options are reused and repaired one field at a time, so each call gets past the
  // refusal before it. The first call has two faults, the wrong backbone and min_span 1, and the
  // backbone must be the one reported.
  ClusterSelect o;
  o.min_span = 1;
  EXPECT_EQ(testing::pairwise_sample().select_clusters(o).error().message(),
            "Invalid format: select_clusters requires the cluster backbone; this file stores image_pairs");
  EXPECT_EQ(source().select_clusters(o).error().message(),
            "Invalid format: min_span must be >= 2 (every written cluster needs >= 2 members), got 1");
  o.min_span = 2;
  // "b" exists and is passed over, so the unknown second name is the one reported. Its quote
  // character checks that the message prints the name escaped.
  o.restrict_images = std::vector<std::string>{"b", "z\""};
  EXPECT_EQ(source().select_clusters(o).error().message(),
            "Invalid format: restrict_images name \"z\\\"\" is not in the source image table");
  // The bad image name is cleared, otherwise it could be reported in place of the bad id. Id 5 is
  // refused because the source has clusters 0 to 2; the repeated id 2 is in range.
  o.restrict_images.reset();
  o.restrict_cluster_ids = std::vector<std::uint32_t>{5, 2, 2};
  EXPECT_EQ(source().select_clusters(o).error().message(),
            "Invalid format: restrict_cluster_ids id 5 is outside the source's cluster range (0..3)");

  // A damaged backbone is refused before anything is indexed.
  const std::pair<std::function<void(MatchesData&)>, std::string> damaged[] = {
      {[](MatchesData& d) {
         // Three starts describe two clusters, while the metadata still says three, which needs
         // four starts.
         d.clusters->cluster_starts = {0, 5, 8};
       },
       "cluster_starts len 3 != cluster_count + 1 (4)"},
      {[](MatchesData& d) {
         d.clusters->cluster_starts = {1, 5, 8, 11};
       },
       "cluster_starts[0] = 1 != 0"},
      {[](MatchesData& d) {
         // The final value still equals the member count, so only the comparison of neighbouring
         // starts can find this damage.
         d.clusters->cluster_starts = {0, 9, 8, 11};
       },
       "cluster_starts not non-decreasing at cluster 1: 9 > 8"},
      {[](MatchesData& d) {
         d.clusters->cluster_starts = {0, 5, 8, 12};
       },
       "cluster_starts final value 12 != member count 11"},
      {[](MatchesData& d) { d.clusters->member_images[4] = 4; }, "member_images[4] = 4 >= image_count 4"},
      {[](MatchesData& d) { d.cluster_patches->reference_members[1] = 2; },
       "reference_members[1] = 2 outside cluster member range [5, 8)"},
  };
  // Each edit is applied to its own copy and default options are used, so the damage is the sole
  // reason for the refusal.
  for (const auto& [edit, sentence] : damaged) {
    MatchesData d = source();
    edit(d);
    EXPECT_EQ(d.select_clusters({}).error().message(), "Invalid format: " + sentence);
  }
}

TEST(ClusterSelect, SelectionsTable) {
  struct Case {
    const char* what;
    ClusterSelect options;
    bool patches;
    std::vector<std::uint32_t> starts, member_features, references, images;
    std::vector<std::string> names;
  };
  ClusterSelect span3;
  span3.min_span = 3;
  ClusterSelect kept_only;
  // Without the reference status, cluster 1 is left with member 6 alone, covers one image and
  // falls below min_span. Clusters 0 and 2 survive but lose their reference, hence NO_REFERENCE
  // for both.
  kept_only.accepted_statuses = {S::kept};
  ClusterSelect only_b;
  // Images b and c become 0 and 1 in the result. Cluster 0 has no member on them and disappears;
  // cluster 2 keeps members 9 and 10.
  only_b.restrict_images = std::vector<std::string>{"b", "c"};
  ClusterSelect ids;
  // Neither the order nor the repeat may matter: the result holds clusters 0 and 2 once each, in
  // source order.
  ids.restrict_cluster_ids = std::vector<std::uint32_t>{2, 0, 2};
  ClusterSelect none;
  // An empty list is not the same as an absent one: it keeps no image, so what remains is an empty
  // partition with the single start 0.
  none.restrict_images = std::vector<std::string>{};
  const Case cases[] = {
      // Cluster 0 covers images 0 and 3 with its reference and kept members (member 3 is a duplicate).
      {"defaults",
       {},
       true,
       {0, 4, 6, 9},
       {0, 1, 2, 4, 6, 7, 8, 9, 10},
       {0, 5, 6},
       {0, 0, 3, 3, 2, 1, 0, 1, 2},
       {"a", "b", "c", "d"}},
      {"no patches",
       {},
       false,
       {0, 5, 8, 11},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {},
       {0, 0, 3, 3, 3, 1, 2, 1, 0, 1, 2},
       {"a", "b", "c", "d"}},
      {"min_span 3 keeps only cluster 2",
       span3,
       false,
       {0, 3},
       {8, 9, 10},
       {},
       {0, 1, 2},
       {"a", "b", "c", "d"}},
      {"kept only",
       kept_only,
       true,
       {0, 3, 5},
       {1, 2, 4, 9, 10},
       {NO_REFERENCE, NO_REFERENCE},
       {0, 3, 3, 1, 2},
       {"a", "b", "c", "d"}},
      {"images b and c", only_b, false, {0, 3, 5}, {5, 6, 7, 9, 10}, {}, {0, 1, 0, 0, 1}, {"b", "c"}},
      {"ids 0 and 2",
       ids,
       true,
       {0, 4, 7},
       {0, 1, 2, 4, 8, 9, 10},
       {0, 4},
       {0, 0, 3, 3, 0, 1, 2},
       {"a", "b", "c", "d"}},
      {"no images", none, true, {0}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MatchesData src = source(c.patches);
    // A copy taken beforehand shows that the selection leaves its source untouched.
    const MatchesData before = src;
    const MatchesData out = src.select_clusters(c.options).value();
    EXPECT_EQ(src, before);
    EXPECT_EQ(out.clusters->cluster_starts, c.starts);
    EXPECT_EQ(features(out), c.member_features);
    EXPECT_EQ(out.clusters->member_images, c.images);
    EXPECT_EQ(out.image_names, c.names);
    EXPECT_EQ(out.metadata.image_count, c.names.size());
    EXPECT_EQ(out.feature_counts.size(), c.names.size());
    EXPECT_EQ(out.image_dims->rows(), c.names.size());
    EXPECT_EQ(out.metadata.cluster_count, c.starts.size() - 1);
    EXPECT_EQ(out.metadata.cluster_member_count, c.member_features.size());
    EXPECT_EQ(out.cluster_patches.has_value(), c.patches);
    if (c.patches) {
      // References must be renumbered to the new member list. With the defaults, members 3 and 5
      // are gone, so old reference 7 becomes 5 and old reference 8 becomes 6.
      EXPECT_EQ(out.cluster_patches->reference_members, c.references);
      EXPECT_EQ(out.cluster_patches->member_shift_px.size(), c.member_features.size());
    }
    // The x coordinate was set to the source member index, so it must equal the feature at the
    // same row. With the defaults, row 5 holds source member 7 and values[10] must be 7.
    for (std::size_t i = 0; i < c.member_features.size(); ++i)
      EXPECT_EQ(out.clusters->member_positions->values[2 * i], float(c.member_features[i]));
    // The digest described the source content, so the result must not carry it over.
    EXPECT_EQ(out.content_hash, MatchesContentHash{});
  }
}

TEST(ClusterSelect, ProvenanceNestsAndSavedSelectionReads) {
  const MatchesData first = source().select_clusters({}).value();
  EXPECT_EQ(aio::json_value_text(first.metadata.matching_options.at("cluster_selection")),
            "{\"accepted_statuses\":[\"reference\",\"kept\"],\"min_span\":2,\"restrict_images\":null,"
            "\"source_content_xxh128\":\"00112233445566778899aabbccddeeff\"}");
  ClusterSelect o;
  // Ids are recorded sorted and without repeats, as [0,1], while the statuses below are recorded
  // just as given, repeat included.
  o.restrict_cluster_ids = std::vector<std::uint32_t>{1, 0, 1};
  o.accepted_statuses = {S::kept, S::reference, S::kept};
  const MatchesData second = first.select_clusters(o).value();
  EXPECT_EQ(aio::json_value_text(second.metadata.matching_options.at("cluster_selection")),
            "{\"accepted_statuses\":[\"kept\",\"reference\",\"kept\"],\"min_span\":2,\"restrict_cluster_"
            "ids\":[0,1],"
            "\"restrict_images\":null,\"source_content_xxh128\":\"\",\"source_selection\":" +
                aio::json_value_text(first.metadata.matching_options.at("cluster_selection")) + "}");
  // Matching options from the source must survive next to the new record.
  EXPECT_EQ(second.metadata.matching_options.at("ratio"), JsonValue(0.8));

  // Source cluster 0 keeps two members of one image, which the writer refuses; cluster 1 alone is sound.
  ClusterSelect one;
  one.restrict_cluster_ids = std::vector<std::uint32_t>{1};
  testing::TempDir dir;
  const auto saved = write_matches(dir / "sel.matches", first.select_clusters(one).value(), 3);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_FALSE(read_matches(dir / "sel.matches").value().content_hash.content_xxh128.empty());
}

TEST(ClusterSelect, WorstConsistency) {
  MatchesData d = source();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Cluster 1 is empty (4 to 4), cluster 0 mixes NaN, infinity and finite residuals, and cluster 2
  // has NaN only. Non-finite residuals are ignored, so cluster 0 gives 0.5, the larger of 0.5 and
  // 0.25; a cluster with no finite residual gives infinity.
  d.clusters->cluster_starts = {0, 4, 4, 11};
  d.cluster_patches->member_consistency_residual = {nan, 0.5f, inf, 0.25f, nan, nan, nan, nan, nan, nan, nan};
  const auto worst = d.cluster_worst_consistency().value();
  EXPECT_EQ(worst, (std::vector<double>{0.5, std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::infinity()}));
  // Residuals live in the cluster patches, so a source without them, or one with image pairs, has
  // to give an error.
  EXPECT_FALSE(source(false).cluster_worst_consistency());
  EXPECT_FALSE(testing::pairwise_sample().cluster_worst_consistency());
}

}  // namespace
}  // namespace orvane_matches_format
