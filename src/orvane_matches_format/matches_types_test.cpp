/*
 * Pins down the plain data types of the format: which counts go with which backbone, the JSON text
 * of the metadata, name parsing, and a few values derived from sample records. Expected messages
 * are compared word for word, so a reworded sentence or a moved JSON key fails here. Several tests
 * edit one sample step by step, and their later expectations rest on the earlier edits.
 */
#include "orvane_matches_format/matches_types.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "orvane_matches_format/matches_test_support.hpp"

namespace orvane_matches_format {
namespace {

namespace aio = orvane_archive_io;

TEST(MatchesTypes, BackboneCountsTable) {
  struct Case {
    bool clusters;
    bool pair_counts, match_count, cluster_counts;
    std::vector<std::string> want;
  };
  const std::string pair_req = "pairwise file requires metadata.image_pair_count and metadata.match_count";
  const std::string pair_not = "pairwise file must not set metadata.cluster_count / cluster_member_count";
  const std::string cl_req =
      "cluster-bearing file requires metadata.cluster_count and metadata.cluster_member_count";
  const std::string cl_not = "cluster-bearing file must not set metadata.image_pair_count / match_count";
  const Case cases[] = {
      {false, true, true, false, {}},
      {false, false, false, false, {pair_req}},
      {false, false, false, true, {pair_req, pair_not}},
      {false, true, false, false, {pair_req}},
      {true, false, false, true, {}},
      {true, false, false, false, {cl_req}},
      {true, false, true, true, {cl_not}},
      {true, true, true, false, {cl_req, cl_not}},
  };
  for (const Case& c : cases) {
    MatchesMetadata md;
    md.has_clusters = c.clusters;
    // The two pairwise counts are set apart because one alone is not enough: the row with just
    // image_pair_count still yields pair_req.
    if (c.pair_counts) md.image_pair_count = 1;
    if (c.match_count) md.match_count = 1;
    // Both are set to 0 rather than left unset. The rule looks at presence and not at size, so a
    // cluster file with 0 clusters passes, and a 0 in a pairwise file still yields pair_not.
    if (c.cluster_counts) md.cluster_count = md.cluster_member_count = 0;
    EXPECT_EQ(check_backbone_counts(md), c.want);
  }
}

TEST(MatchesTypes, MetadataJsonKeepsKeyOrderAndLeavesOutUnsetCounts) {
  MatchesData d = testing::pairwise_sample();
  const std::string text = aio::to_json_text(d.metadata);
  EXPECT_EQ(
      text,
      "{\"version\":6,\"matching_method\":\"kdforest\",\"matching_tool\":\"orvane\",\"matching_tool_"
      "version\":"
      "\"0.1.0\",\"matching_options\":{\"k\":2,\"ratio\":0.8},\"workspace\":{\"absolute_path\":\"/data/ws\","
      "\"relative_path\":\"..\",\"contents\":{\"feature_tool\":\"orvane-sift\",\"feature_type\":\"sift\","
      "\"feature_options\":null,\"feature_prefix_dir\":\".features\"}},\"timestamp\":\"2026-01-02T03:04:"
      "05Z\","
      "\"image_count\":3,\"image_pair_count\":2,\"match_count\":7,\"has_two_view_geometries\":false,"
      "\"has_clusters\":false,\"has_cluster_patches\":false}");
  EXPECT_EQ(aio::from_json_text<MatchesMetadata>(text).value(), d.metadata);

  // The two cluster flags may be missing; has_two_view_geometries may not.
  std::string without = text;
  // The cluster flags are the last keys, so the cut runs to the end of the text and takes the
  // closing brace with it, which is then put back.
  without.erase(without.find(",\"has_clusters\""));
  without += "}";
  auto parsed = aio::from_json_text<MatchesMetadata>(without);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->has_clusters);
  EXPECT_FALSE(parsed->has_cluster_patches);
  std::string no_tvg = text;
  // 32 is the length of the searched text, from the opening quote through the trailing comma, so
  // what is left is still well-formed JSON.
  no_tvg.replace(no_tvg.find("\"has_two_view_geometries\":false,"), 32, "");
  auto refused = aio::from_json_text<MatchesMetadata>(no_tvg);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("missing field `has_two_view_geometries`"), std::string::npos);
  // An array where an object belongs is an error that names the struct.
  EXPECT_NE(aio::from_json_text<MatchesMetadata>("[]").error().message().find("struct MatchesMetadata"),
            std::string::npos);
}

TEST(MatchesTypes, NamesParseExactly) {
  EXPECT_EQ(parse_config("planar_or_panoramic").value(), TwoViewGeometryConfig::planar_or_panoramic);
  EXPECT_EQ(config_name(TwoViewGeometryConfig::watermark_bad), "watermark_bad");
  EXPECT_EQ(parse_status("rejected_unlocalizable").value(), ClusterMemberStatus::rejected_unlocalizable);
  EXPECT_EQ(parse_status("Kept").error().message(), "Invalid format: Unknown ClusterMemberStatus: \"Kept\"");
  // The trailing space stays visible inside the quotes; nothing is trimmed before the lookup.
  EXPECT_EQ(parse_status("kept ").error().message(),
            "Invalid format: Unknown ClusterMemberStatus: \"kept \"");
  EXPECT_EQ(parse_config("Planar").error().message(),
            "Invalid format: Unknown TwoViewGeometryConfig: \"Planar\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

// A numeric patch_size wins and is halved: 16 gives 8 and 12.5 gives 6.25, even with a radius
// beside it. A patch_size that is a string is passed over in favour of radius, and options that
// are not an object give no radius.
TEST(MatchesTypes, RefineRadiusTable) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"{\"patch_size\":16}", 8.0},
      {"{\"radius\":5}", 5.0},
      {"{\"patch_size\":\"16\",\"radius\":5}", 5.0},
      {"{\"patch_size\":16,\"radius\":5}", 8.0},
      {"{\"patch_size\":12.5}", 6.25},
      {"{\"radius\":\"5\"}", std::nullopt},
      {"null", std::nullopt},
      {"[16]", std::nullopt},
      {"{}", std::nullopt}};
  for (const auto& [text, want] : cases) {
    ClusterPatchData p;
    p.refine_options = aio::parse_json_value(text).value();
    EXPECT_EQ(p.refine_radius(), want) << text;
  }
}

TEST(MatchesTypes, SharedImageDims) {
  MatchesData d = testing::image_table();
  EXPECT_EQ(d.shared_image_dims().value(), std::pair(640u, 480u));
  // Dimensions lie flat as width, height per image, so values 4 and 5 belong to image 2, named c.
  d.image_dims->values[4] = 480;
  d.image_dims->values[5] = 640;
  EXPECT_EQ(d.shared_image_dims().error().message(), "c is 480x640, not the 640x480 of the first image");
  // With its name gone, the image is reported by its index instead.
  d.image_names.pop_back();
  EXPECT_EQ(d.shared_image_dims().error().message(),
            "image 2 is 480x640, not the 640x480 of the first image");
  // Zero rows count as no images, although two names are still there.
  d.image_dims = NdArray<std::uint32_t>{{0, 2}, {}};
  EXPECT_EQ(d.shared_image_dims().error().message(), "this .matches file names no images");
  d.image_dims.reset();
  EXPECT_EQ(d.shared_image_dims().error().message(), "this .matches file stores no image dimensions");
  // Both names and dimensions are missing now, and the missing names are the ones reported.
  d.image_names.clear();
  EXPECT_EQ(d.shared_image_dims().error().message(), "this .matches file names no images");
}

TEST(MatchesTypes, ConjugationFlipsYAndZAndUndoesItself) {
  TwoViewGeometryData g = testing::pairwise_sample(true).two_view_geometries.value();
  const TwoViewGeometryData before = g;
  g.s_conjugate_poses();
  // w and x stay, y and z change sign; the translation (1, 2, 3) likewise becomes (1, -2, -3).
  // Negated zeros compare equal to 0, so the sign of a zero does not matter to this check.
  EXPECT_EQ(g.quaternions_wxyz.values, (std::vector<double>{0.5, 0.5, -0.5, -0.5, 1, 0, -0.0, -0.0}));
  EXPECT_EQ(g.translations_xyz.values, (std::vector<double>{1, -2, -3, -4, -5, 6}));
  g.s_conjugate_poses();
  EXPECT_EQ(g, before);
}

}  // namespace
}  // namespace orvane_matches_format
