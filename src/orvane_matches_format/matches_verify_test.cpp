/*
 * Tests the verifier on real archives and its array checks on hand-made bytes. The file-level
 * table takes entries that the writer produced, changes one thing, writes them back and compares
 * the full list of problems in order. Whether a row refreshes the digests after its edit decides
 * what it tests: with fresh digests the structural rule speaks alone, with stale ones the hash
 * mismatch appears as well. The later tests call the checks directly, to reach cases and return
 * values that are awkward to build as files.
 */
#include "orvane_matches_format/matches_verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "orvane_matches_format/matches_checks.hpp"
#include "orvane_matches_format/matches_entries.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_test_support.hpp"
#include "orvane_matches_format/matches_writer.hpp"

namespace orvane_matches_format {
namespace {

namespace aio = orvane_archive_io;
using aio::testing::NamedPayloads;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Goes through the writer, so the edits below start from entries and digests of a file that is
// valid.
NamedPayloads entries_of(const MatchesData& d) {
  TempDir dir;
  const auto p = dir / "src.matches";
  EXPECT_TRUE(write_matches(p, d, 3));
  return aio::testing::read_zst_entries(p);
}

// Replaces the payload but keeps the entry name, so the count in the name can disagree with the
// data on purpose. The digests are left stale; callers refresh them where they must hold.
template <class T>
void set_array(NamedPayloads& e, std::string_view name, const std::vector<T>& values) {
  *testing::payload_of(e, name) = testing::raw_bytes(values);
}

// The key must be present, since the result of the lookup is dereferenced unchecked.
std::string stored_digest(NamedPayloads& e, std::string_view key) {
  const auto* ch = testing::payload_of(e, "content_hash.json.zst");
  const JsonValue v = aio::parse_json_value(aio::as_text(*ch)).value();
  return v.find(key)->as_string();
}

// An empty optional removes the key altogether, which differs from a wrong digest: the verifier
// has another sentence for it. The other digests stay as they were.
void set_stored_digest(NamedPayloads& e, std::string_view key, std::optional<std::string> value) {
  auto* ch = testing::payload_of(e, "content_hash.json.zst");
  JsonValue v = aio::parse_json_value(aio::as_text(*ch)).value();
  if (value)
    v[std::string(key)] = JsonValue(*value);
  else
    v.as_object().erase(std::string(key));
  *ch = testing::bytes_of(aio::json_value_text(v));
}

struct Case {
  const char* what;
  // Called inside the loop, so each row edits its own copy of the sample.
  std::function<NamedPayloads()> make;
  Strings problems;  // "*" ends a sentence that is matched as a prefix
};

// Order and number both matter. The size check comes first because the loop indexes both lists,
// and as a fatal assertion in a helper it leaves just the helper, so the calling test goes on.
void expect_problems(const Strings& got, const Strings& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!want[i].empty() && want[i].back() == '*') {
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

TEST(MatchesVerify, FileLevelTable) {
  // The three base files are written once; the rows copy them by capture before editing.
  const NamedPayloads pairs = entries_of(testing::pairwise_sample(true));
  const NamedPayloads plain_pairs = entries_of(testing::pairwise_sample(false));
  const NamedPayloads clusters = entries_of(testing::cluster_sample(true));
  const Case cases[] = {
      {"pairs", [&] { return pairs; }, {}},
      {"clusters", [&] { return clusters; }, {}},
      {"reversed order",
       [&] {
         // Entries are found by name, so their order in the archive changes no digest.
         auto e = clusters;
         std::reverse(e.begin(), e.end());
         return e;
       },
       {}},
      {"v7 alone",
       [&] {
         auto e = clusters;
         // Clearing has_clusters would break the layout rules too, yet the version sentence stands
         // alone because it is checked first.
         testing::edit_metadata(e, [](MatchesMetadata& md) {
           md.version = 7;
           md.has_clusters = false;
         });
         return e;
       },
       {"unsupported .matches format version 7 (this build supports up to 6)"}},
      {"v3 without dims",
       [&] {
         auto e = pairs;
         testing::drop_entry(e, entries::images_image_dims(3));
         // No problem is expected although the metadata changed and an entry is gone, so
         // edit_metadata itself must bring the stored digests up to date.
         testing::edit_metadata(e, [](MatchesMetadata& md) { md.version = 3; });
         return e;
       },
       {}},
      {"v4 without dims",
       [&] {
         auto e = pairs;
         testing::drop_entry(e, entries::images_image_dims(3));
         // The same edit as in the row above, one version later, where the dimensions have become
         // mandatory.
         testing::edit_metadata(e, [](MatchesMetadata& md) { md.version = 4; });
         return e;
       },
       {"version 4+ file is missing images/image_dims (mandatory since version 4)"}},
      {"stray clusters entry",
       [&] {
         auto e = pairs;
         // The prefix of the name is enough; the payload is not looked at.
         e.emplace_back("clusters/junk", aio::Bytes{});
         return e;
       },
       {"file stores image_pairs but contains clusters/ entries (exactly one backbone must be present)"}},
      {"other stray entry",
       [&] {
         auto e = pairs;
         // Lies under no section prefix, so it enters no digest and breaks no layout rule. It
         // merely has to decode.
         e.emplace_back("notes.txt", aio::Bytes{1});
         return e;
       },
       {}},
      {"v5 cluster file",
       [&] {
         auto e = clusters;
         // The old-file sentence comes first, then one for each of the two geometry arrays.
         testing::edit_metadata(e, [](MatchesMetadata& md) { md.version = 5; });
         return e;
       },
       {"version 5 cluster-backbone file: member geometry moved into clusters/ in version 6 *",
        "version 5 file contains clusters/member_positions (introduced in version 6)",
        "version 5 file contains clusters/member_affine_shapes (introduced in version 6)"}},
      {"flipped count byte",
       [&] {
         // Byte 5 is the second-lowest byte of the second 32-bit count, so the flipped bit adds
         // 256 and the sum goes from 7 to 263. The digests are left stale, which gives the section
         // mismatch first and the overall mismatch last.
         auto e = plain_pairs;
         (*testing::payload_of(e, entries::pairs_match_counts(2)))[5] ^= 1;
         return e;
       },
       {"Image pairs hash mismatch: computed *", "Sum of match_counts (263) != match_count (7)",
        "Overall content hash mismatch: computed *"}},
      {"stored images digest",
       [&] {
         auto e = pairs;
         // Just the stored text is wrong. The overall digest is built from recomputed digests, so
         // it still agrees and a single sentence results.
         set_stored_digest(e, "images_xxh128", std::string(32, '0'));
         return e;
       },
       {"Images hash mismatch: computed *"}},
      {"upper-case digest",
       [&] {
         auto e = pairs;
         std::string d = stored_digest(e, "two_view_geometries_xxh128");
         // The same number in other letters: the digests are compared as text.
         std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::toupper(c); });
         set_stored_digest(e, "two_view_geometries_xxh128", d);
         return e;
       },
       {"TVG hash mismatch: computed *"}},
      {"missing section digest",
       [&] {
         auto e = clusters;
         // The section itself is intact, so the overall digest still holds.
         set_stored_digest(e, "clusters_xxh128", std::nullopt);
         return e;
       },
       {"File has clusters but content_hash has no clusters_xxh128"}},
      {"digest of an absent section ignored",
       [&] {
         auto e = plain_pairs;
         // The file has no clusters, so this key is not consulted.
         set_stored_digest(e, "clusters_xxh128", std::string(32, 'f'));
         return e;
       },
       {}},
      // What the reader refuses is reported too.
      {"images image_count",
       [&] {
         auto e = pairs;
         *testing::payload_of(e, entries::IMAGES_METADATA) = testing::bytes_of("{\"image_count\":4.0}");
         // Without fresh digests, the section and overall mismatches would be listed beside the
         // sentence under test.
         testing::rehash(e);
         return e;
       },
       {"images/metadata.json.zst image_count doesn't match top-level metadata"}},
      {"name count",
       [&] {
         auto e = pairs;
         *testing::payload_of(e, entries::IMAGES_NAMES) = testing::bytes_of("[\"a\",\"b\"]");
         testing::rehash(e);
         return e;
       },
       {"image names count 2 != image_count 3"}},
      {"unknown config name",
       [&] {
         auto e = pairs;
         *testing::payload_of(e, entries::TVG_CONFIG_TYPES) =
             testing::bytes_of("[\"calibrated\",\"Planar\"]");
         // The expected sentence lacks the "Invalid format: " that the message of the parse error
         // carries, because the verifier takes the bare text.
         testing::rehash(e);
         return e;
       },
       {"Unknown TwoViewGeometryConfig: \"Planar\""}},
      {"config index",
       [&] {
         auto e = pairs;
         // With two config types the valid indexes are 0 and 1, so the first index is one too
         // high.
         set_array<std::uint8_t>(e, entries::tvg_config_indexes(2), {2, 0});
         testing::rehash(e);
         return e;
       },
       {"config_indexes[0] = 2 >= config_types length 2"}},
      {"short cluster feature counts",
       [&] {
         auto e = clusters;
         // The name still says 3 images while the payload holds two counts. The images section
         // lets this pass, and the sentence comes from the clusters check, which needs the counts.
         set_array<std::uint32_t>(e, entries::images_feature_counts(3), {10, 20});
         testing::rehash(e);
         return e;
       },
       {"feature_counts byte length 8 != expected 12 (3 uint32 values)"}},
      {"no pairs but matches",
       [&] {
         auto e = plain_pairs;
         // The lookup names are built from the pair count, so the entries must be renamed to match
         // a count of 0; otherwise the result would be an error and not a verdict.
         testing::rename_entry(e, entries::pairs_image_index_pairs(2), entries::pairs_image_index_pairs(0));
         testing::rename_entry(e, entries::pairs_match_counts(2), entries::pairs_match_counts(0));
         set_array<std::uint32_t>(e, entries::pairs_image_index_pairs(0), {});
         set_array<std::uint32_t>(e, entries::pairs_match_counts(0), {});
         *testing::payload_of(e, entries::PAIRS_METADATA) =
             testing::bytes_of("{\"image_pair_count\":0,\"match_count\":7}");
         // Comes last on purpose: it also refreshes the digests of the arrays emptied above, and
         // this row makes no other call to do so.
         testing::edit_metadata(e, [](MatchesMetadata& md) { md.image_pair_count = 0; });
         return e;
       },
       {"Sum of match_counts (0) != match_count (7)"}},
      {"inlier sum",
       [&] {
         auto e = pairs;
         // 1 + 1 does not reach the 3 inliers declared. With the sum wrong, the inliers are not
         // looked up among the matches, so nothing follows this sentence.
         set_array<std::uint32_t>(e, entries::tvg_inlier_counts(2), {1, 1});
         testing::rehash(e);
         return e;
       },
       {"Sum of inlier_counts (2) != inlier_count (3)"}},
      {"descriptor distances length",
       [&] {
         auto e = plain_pairs;
         // Leaves 4 of the 28 bytes that 7 matches need.
         testing::payload_of(e, entries::pairs_match_descriptor_distances(7))->resize(4);
         testing::rehash(e);
         return e;
       },
       {"match_descriptor_distances byte length 4 != expected 28"}},
      {"pairs metadata",
       [&] {
         // The arrays are checked against the top-level count of 7 and still fit, so just the
         // disagreement of the section metadata is reported.
         auto e = plain_pairs;
         *testing::payload_of(e, entries::PAIRS_METADATA) =
             testing::bytes_of("{\"image_pair_count\":2,\"match_count\":6}");
         testing::rehash(e);
         return e;
       },
       {"image_pairs/metadata.json.zst match_count doesn't match top-level metadata"}},
      {"duplicate pair",
       [&] {
         auto e = plain_pairs;
         // Pairs must rise strictly, so an equal neighbour is refused. The second pair's matches
         // are now bounded by image 0 with its 10 features, which makes feature 19 too high and
         // brings the second sentence.
         set_array<std::uint32_t>(e, entries::pairs_image_index_pairs(2), {0, 1, 0, 1});
         testing::rehash(e);
         return e;
       },
       {"image_index_pairs not sorted at index 1: (0, 1) >= (0, 1)",
        "match_feature_indexes[5][0] = 19 >= feature_counts[0] = 10"}},
      // What the writer refuses is reported too.
      {"inlier that is no match",
       [&] {
         auto e = pairs;
         // The values pair up as (2, 3), (4, 5), (19, 29). The index in the message counts through
         // the whole list and does not restart per pair: pair 0 has one inlier, so index 1 is the
         // first of pair 1.
         set_array<std::uint32_t>(e, entries::tvg_inlier_feature_indexes(3), {2, 3, 4, 5, 19, 29});
         testing::rehash(e);
         return e;
       },
       {"inlier (4, 5) at index 1 for pair 1 is not in candidate matches"}},
      {"inlier of the other pair",
       [&] {
         auto e = pairs;
         // An inlier is looked up among the matches of its own pair, so a feature pair must belong
         // to pair 0 to stand at index 0.
         set_array<std::uint32_t>(e, entries::tvg_inlier_feature_indexes(3), {0, 0, 0, 0, 19, 29});
         testing::rehash(e);
         return e;
       },
       {"inlier (0, 0) at index 0 for pair 0 is not in candidate matches"}},
      {"cluster reference",
       [&] {
         auto e = clusters;
         // Reference members are indexes into the full member list, and the member named must
         // carry the status reference.
         set_array<std::uint32_t>(e, entries::patches_reference_members(2), {0, 3});
         testing::rehash(e);
         return e;
       },
       {"reference_members[1] = 3 has status 2, expected 0 (reference)"}},
  };
  TempDir dir;
  const auto p = dir / "v.matches";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share one path, each overwriting the last, so a failed write must stop the test;
    // otherwise the previous row's file would be judged.
    ASSERT_TRUE(aio::testing::write_zst_entries(p, c.make()));
    const auto verdict = verify_matches(p);
    ASSERT_TRUE(verdict) << verdict.error().message();
    expect_problems(verdict->error_messages, c.problems);
    EXPECT_EQ(verdict->is_valid, c.problems.empty());
    // A file the verifier passes reads; one it fails on read_matches' grounds is refused too.
    if (verdict->is_valid) {
      // Holds in one direction: what the verifier passes must be readable. A file with problems is
      // not tried on the reader here.
      EXPECT_TRUE(read_matches(p));
    }
  }
}

TEST(MatchesVerify, ErrorsInsteadOfVerdicts) {
  TempDir dir;
  const auto p = dir / "e.matches";
  auto e = entries_of(testing::pairwise_sample(false));
  // The count is part of the entry names, so the verifier asks for arrays of 5 pairs that are not
  // there. That is an error and not a verdict.
  testing::edit_metadata(e, [](MatchesMetadata& md) { md.image_pair_count = 5; });
  ASSERT_TRUE(aio::testing::write_zst_entries(p, e));
  EXPECT_EQ(verify_matches(p).error().message(), "ZIP error: specified file not found in archive");
  auto no_hash = entries_of(testing::pairwise_sample(false));
  // The content hash is read before the metadata, so its absence is reported and the broken JSON
  // is not reached.
  testing::drop_entry(no_hash, entries::CONTENT_HASH);
  *testing::payload_of(no_hash, entries::METADATA) = testing::bytes_of("not json");
  ASSERT_TRUE(aio::testing::write_zst_entries(p, no_hash));
  EXPECT_EQ(verify_matches(p).error().message(), "ZIP error: specified file not found in archive");
  EXPECT_EQ(verify_matches(dir / "none").error().message(),
            "Failed to open file '" + (dir / "none").string() + "': No such file or directory");
}

// Taking the vector by value lets the calls pass a braced list with the type spelled out.
template <class T>
Bytes raw(std::vector<T> v) {
  return testing::raw_bytes(v);
}

TEST(MatchesChecks, PairChecks) {
  Strings problems;
  check_pair_ordering(raw<std::uint32_t>({1, 1}), 1, 3, problems);
  check_pair_ordering(raw<std::uint32_t>({0, 2}), 1, 2, problems);
  // The pairs are (0, 1), (0, 2), (0, 1), so the order breaks at index 2.
  check_pair_ordering(raw<std::uint32_t>({0, 1, 0, 2, 0, 1}), 3, 3, problems);
  // The zero is reported, yet the result is true: it says whether the sum holds, and 2 + 0 + 3 is
  // 5.
  EXPECT_TRUE(check_match_counts(raw<std::uint32_t>({2, 0, 3}), 5, problems));
  EXPECT_FALSE(check_match_counts(raw<std::uint32_t>({2, 2}), 5, problems));
  expect_problems(problems,
                  {"image_index_pairs[0] = (1, 1): idx_i must be < idx_j",
                   "image_index_pairs[0] = (0, 2): index out of bounds (image_count = 2)",
                   "image_index_pairs not sorted at index 2: (0, 2) >= (0, 1)",
                   "match_counts contains values < 1", "Sum of match_counts (4) != match_count (5)"});
  problems.clear();
  // One pair of images 0 and 1 with the matches (3, 0) and (10, 0). Image 0 has 10 features,
  // numbered 0 to 9, so the second match is one too high.
  PairsRaw pr{raw<std::uint32_t>({0, 1}), raw<std::uint32_t>({2}), raw<std::uint32_t>({3, 0, 10, 0})};
  EXPECT_TRUE(check_pair_array_lengths(pr, raw<std::uint32_t>({10, 20}), 1, 2, 2, problems));
  check_match_feature_bounds(pr, raw<std::uint32_t>({10, 20}), 1, 2, 2, problems);
  // Arrays for one pair are checked as if for two, and one feature count as if for two images. The
  // check reports all three lengths rather than stopping at the first.
  EXPECT_FALSE(check_pair_array_lengths(pr, raw<std::uint32_t>({10}), 2, 2, 2, problems));
  expect_problems(problems, {"match_feature_indexes[1][0] = 10 >= feature_counts[0] = 10",
                             "image_index_pairs byte length 8 != expected 16 (2 uint32 pairs)",
                             "match_counts byte length 4 != expected 8 (2 uint32 values)",
                             "feature_counts byte length 4 != expected 8 (2 uint32 values)"});
}

TEST(MatchesChecks, InliersAmongMatches) {
  // Pair 0 holds (1, 2) and (3, 4), pair 1 holds (5, 6); an empty pair sits between them.
  const PairsRaw pr{raw<std::uint32_t>({0, 1, 0, 2, 1, 2}), raw<std::uint32_t>({2, 0, 1}),
                    raw<std::uint32_t>({3, 4, 1, 2, 5, 6})};
  Strings problems;
  // Pair 0 lists its matches as (3, 4), (1, 2), its inliers the other way round; the order within
  // a pair does not matter.
  check_inliers_in_matches(pr, raw<std::uint32_t>({2, 0, 1}), raw<std::uint32_t>({1, 2, 3, 4, 5, 6}), 3,
                           problems);
  check_inliers_in_matches(pr, raw<std::uint32_t>({0, 0, 0}), {}, 3, problems);
  EXPECT_TRUE(problems.empty());
  // (2, 1) is the match (1, 2) with its sides swapped, which is a different match.
  check_inliers_in_matches(pr, raw<std::uint32_t>({1, 0, 1}), raw<std::uint32_t>({2, 1, 5, 6}), 3, problems);
  // (5, 6) is found in pair 2, but (3, 4) is a match of pair 0 and does not count here.
  check_inliers_in_matches(pr, raw<std::uint32_t>({0, 0, 2}), raw<std::uint32_t>({5, 6, 3, 4}), 3, problems);
  expect_problems(problems, {"inlier (2, 1) at index 0 for pair 0 is not in candidate matches",
                             "inlier (3, 4) at index 1 for pair 2 is not in candidate matches"});
}

TEST(MatchesChecks, ClusterStructureTable) {
  struct C {
    std::vector<std::uint32_t> starts;
    std::uint64_t m;
    bool ok;
    Strings problems;
  };
  // The first four rows break the starts and expect one sentence, even where a second start rule
  // is broken too: starts 1, 3, 5 with 6 members also end at the wrong value. Only the last row
  // has sound starts and goes on to the member arrays.
  const C cases[] = {
      {{0, 2, 3}, 3, false, {"cluster 1 has 1 members; every cluster must have >= 2"}},
      {{0, 2, 4}, 5, false, {"cluster_starts final value 4 != member count 5"}},
      {{1, 3, 5}, 6, false, {"cluster_starts[0] = 1 != 0"}},
      {{0, 3, 2}, 3, false, {"cluster_starts not non-decreasing at cluster 1: 3 > 2"}},
      {{0, 2, 4}, 4, true, {"member_images[3] = 3 >= image_count 3", "member_positions[1] contains NaN"}},
  };
  for (const C& c : cases) {
    ClusterBackbone b;
    b.cluster_count = c.starts.size() - 1;
    b.member_count = c.m;
    b.cluster_starts = raw(c.starts);
    std::vector<std::uint32_t> images(c.m, 0);
    // Reached by the last row alone, the one with 4 members; image 3 is out of range for 3 images.
    if (c.m == 4) images[3] = 3;
    b.member_images = raw(images);
    b.member_features = raw(std::vector<std::uint32_t>(c.m, 0));
    std::vector<float> positions(2 * c.m, 1.0f);
    // Positions are x, y per member, so value 3 is the y of member 1. It is NaN in each row, but
    // shows up only where the starts hold.
    positions[3] = std::numeric_limits<float>::quiet_NaN();
    b.member_positions = raw(positions);
    Strings problems;
    check_clusters_structure(b, raw<std::uint32_t>({5, 5, 5}), 3, problems);
    EXPECT_EQ(b.structure_ok, c.ok);
    expect_problems(problems, c.problems);
  }
}

TEST(MatchesChecks, ClusterReferences) {
  ClusterBackbone b;
  b.cluster_count = 2;
  b.member_count = 7;
  // Cluster 0 has members 0 to 2, cluster 1 has members 3 to 6.
  b.cluster_starts = raw<std::uint32_t>({0, 3, 7});
  b.member_images = raw<std::uint32_t>({0, 1, 1, 0, 1, 2, 2});
  std::vector<float> shapes;
  // Each member starts with the identity, whose determinant is 1.
  for (int m = 0; m < 7; ++m) shapes.insert(shapes.end(), {1.0f, 0.0f, 0.0f, 1.0f});
  const float singular[] = {1, 2, 2, 4};
  // Four values per shape put member 5 at offset 20. Its determinant is 1 * 4 - 2 * 2 = 0.
  std::copy(std::begin(singular), std::end(singular), shapes.begin() + 20);
  b.member_affine_shapes = raw(shapes);
  // Set by hand because check_clusters_structure is not run in this test.
  b.structure_ok = true;
  // Runs the two checks in the order the patches section uses. The backbone is captured by
  // reference, so a later change to its shapes is seen.
  const auto run = [&](std::vector<std::uint32_t> refs, std::vector<std::uint8_t> status) {
    ClusterPatchRaw p;
    p.reference_members = raw(refs);
    p.member_status = raw(status);
    Strings problems;
    check_member_statuses(p.member_status, problems);
    check_cluster_references(p, b, problems);
    return problems;
  };
  // Members 1 and 2 both lie in image 1 and are both kept. The singular reference of cluster 1
  // goes unmentioned, so the reference check ends with its first finding.
  expect_problems(run({NO_REFERENCE, 5}, {1, 1, 1, 2, 2, 0, 2}),
                  {"cluster 0: members 1 and 2 are both reference/kept for image 1"});
  expect_problems(run({0, 5}, {0, 1, 2, 2, 6, 0, 2}),
                  {"member_affine_shapes[5] (cluster 1's reference member) is singular (det 0)"});
  // Status 7 is out of range while 6, used above, is accepted. Its sentence comes from the status
  // check, and the reference check still runs after it.
  expect_problems(run({0, 2}, {0, 1, 2, 2, 7, 0, 2}),
                  {"member_status[4] = 7 is not a valid ClusterMemberStatus discriminant",
                   "reference_members[1] = 2 outside cluster member range [3, 7)"});
  // A NaN determinant is not equal to 0, so a plain comparison with zero would let it through; it
  // must be refused as well.
  shapes[20] = std::numeric_limits<float>::quiet_NaN();
  b.member_affine_shapes = raw(shapes);
  expect_problems(run({0, 5}, {0, 1, 2, 2, 6, 0, 2}),
                  {"member_affine_shapes[5] (cluster 1's reference member) is singular (det NaN)"});
}

TEST(MatchesChecks, ImageDimsAndSectionCounts) {
  Strings problems;
  // Three values make 12 bytes where two images need 16.
  check_image_dims(raw<std::uint32_t>({640, 480, 640}), 2, problems);
  check_image_dims(raw<std::uint32_t>({640, 480, 0, 480}), 2, problems);
  // cluster_count agrees and stays silent; 1.5 does not equal the 3 members.
  check_section_counts("clusters",
                       aio::parse_json_value("{\"cluster_count\":2,\"member_count\":1.5}").value(), 2, 3,
                       problems);
  expect_problems(problems, {"image_dims byte length 12 != expected 16 (2 uint32 pairs)",
                             "image_dims[1] has a zero width (every dimension must be >= 1)",
                             "clusters/metadata.json.zst member_count doesn't match top-level metadata"});
}

}  // namespace
}  // namespace orvane_matches_format
