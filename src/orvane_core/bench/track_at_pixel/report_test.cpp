/*
 * Fixes the published form of the report: which keys a record gives, in what order, and which
 * vanish or turn to none when a value is absent. The tests build records by hand, publish them and
 * read the result back with find and the two helpers below, so a renamed or reordered key fails
 * here. The last test does the same for the sentences and stage names of the query's errors.
 */
#include "orvane_core/bench/track_at_pixel/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orvane_core/bench/track_at_pixel/error.hpp"

namespace orvane_core::bench::track_at_pixel {
namespace report_test {

// Comparing the whole list checks names, order and the absence of extra keys at once.
std::vector<std::string> keys(const PublishedDict& d) {
  std::vector<std::string> out;
  for (const PublishedEntry& e : d) out.push_back(e.key);
  return out;
}

// The result refers into d, so a call on a freshly published temporary must be used up within the
// same expression, as keys() does by copying. A value that is not a dictionary makes std::get
// throw, which fails the test.
const PublishedDict& dict_at(const PublishedDict& d, std::string_view key) {
  const Published* p = find(d, key);
  EXPECT_NE(p, nullptr) << key;
  return std::get<PublishedDict>(p->value);
}

using Keys = std::vector<std::string>;

TEST(RefusalStage, DisplaysItsTenTexts) {
  const std::vector<std::string> texts{"clusters", "neighbourhood",    "transfer", "prior",  "hypothesis",
                                       "constellation", "cluster evaluate", "upgrade",  "anchor", "gate"};
  // The cast from index to enumerator ties each text to its declared position, so swapping two
  // enumerators fails even if their texts are unchanged.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(name_of(static_cast<RefusalStage>(i)), texts[i]);
}

// Rows stand in the declaration order of StageRecord, and the two checks after the table rely on
// that.
TEST(StageRecord, EveryKindPublishesItsKeys) {
  const std::vector<std::pair<StageRecord, Keys>> table{
      {stage::ClustersNear{2}, {"clusters_near"}},
      {stage::Modes{{3, 1}}, {"modes"}},
      {stage::Hypotheses{{{4, 8.0, 1.5}}}, {"hypotheses"}},
      {stage::Tried{}, {"tried"}},
      {stage::Prior{}, {"prior", "radius_px"}},
      {stage::Constellation{}, {"search_radius_px", "constellation"}},
      {stage::Lateral{}, {"lateral"}},
      {stage::ClusterEvaluate{5, 3}, {"cluster"}},
      {stage::Upgrade{}, {"upgrade"}},
      {stage::PriorTilt{TiltFailed{"x"}}, {"prior_tilt"}},
      {stage::Anchor{3, 0.9}, {"anchor"}},
      {stage::NormalPrior{TiltCompared{}}, {"normal_prior"}},
      {stage::GeometrySearch{std::string("no")}, {"geometry_search"}},
      {stage::Clean{{2}}, {"clean"}},
      {stage::Final{}, {"final"}},
  };
  // A kind added to the variant without a row stops the test here.
  ASSERT_EQ(table.size(), std::variant_size_v<StageRecord>);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Together with the size check this shows that each kind has exactly one row: row i must hold
    // alternative i, so a kind listed twice would put a wrong index somewhere.
    EXPECT_EQ(table[i].first.index(), i) << "declaration order";
    EXPECT_EQ(keys(publish(std::vector<StageRecord>{table[i].first})), table[i].second);
  }
}

TEST(StageRecord, NestedKeysFollowTheirOrderAndOptionalFieldsAppearWhenPresent) {
  // Leaves depth, half_px and the normal unset, so just the fixed keys of "prior" should appear.
  stage::Prior bare;
  bare.depth_modes = {{4.0, 3}, {9.0, 2}};
  bare.neighbours = 5;
  bare.radius_px = 8.0;
  const PublishedDict plain = publish(std::vector<StageRecord>{bare});
  EXPECT_EQ(keys(dict_at(plain, "prior")), (Keys{"neighbours", "depth_modes", "edge"}));
  // Read from the top level, which shows that the radius is not nested under "prior".
  EXPECT_EQ(std::get<double>(find(plain, "radius_px")->value), 8.0);
  const auto& modes = std::get<PublishedList>(find(dict_at(plain, "prior"), "depth_modes")->value);
  // Asserted, not expected, because the next line indexes the second mode.
  ASSERT_EQ(modes.size(), 2U);
  EXPECT_EQ(keys(std::get<PublishedDict>(modes[1].value)), (Keys{"median", "count"}));

  stage::Prior full = bare;
  full.depth = 4.0;
  full.half_px = 6.0;
  // Set so that the expected keys below, which have no "normal", show that the vector is left out
  // while its spread is published.
  full.normal = std::array<double, 3>{0.0, 0.0, 1.0};
  full.normal_spread_deg = 3.0;
  EXPECT_EQ(keys(dict_at(publish(std::vector<StageRecord>{full}), "prior")),
            (Keys{"neighbours", "depth_modes", "edge", "depth", "half_px", "normal_spread_deg"}));

  // Both offsets start absent, to show their different treatment: query_offset_px remains as none,
  // and max_projection_offset_px appears after it is set to 0.5.
  stage::Final final_gate{3, 0.9, 0.85, std::nullopt, std::nullopt};
  const PublishedDict f = publish(std::vector<StageRecord>{final_gate});
  EXPECT_EQ(keys(dict_at(f, "final")), (Keys{"in", "zncc_median", "zncc_middle_median", "query_offset_px"}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(find(dict_at(f, "final"), "query_offset_px")->value));
  final_gate.max_projection_offset_px = 0.5;
  EXPECT_EQ(keys(dict_at(publish(std::vector<StageRecord>{final_gate}), "final")).back(), "max_projection_offset_px");

  // The tilt kinds are spread over the two stages that carry one: the full tilt goes through the
  // normal prior and the comparison through the prior tilt.
  EXPECT_EQ(keys(dict_at(publish(std::vector<StageRecord>{stage::NormalPrior{TiltTilted{}}}), "normal_prior")),
            (Keys{"degrees", "stopped", "before", "after", "kept"}));
  EXPECT_EQ(keys(dict_at(publish(std::vector<StageRecord>{stage::PriorTilt{TiltCompared{}}}), "prior_tilt")),
            (Keys{"before", "after", "kept"}));
  EXPECT_EQ(keys(dict_at(publish(std::vector<StageRecord>{stage::Upgrade{}}), "upgrade")),
            (Keys{"at_infinity", "reason", "zncc_median"}));
  EXPECT_EQ(keys(dict_at(publish(std::vector<StageRecord>{stage::GeometrySearch{stage::GeometrySearchFound{2, 0.5}}}),
                         "geometry_search")),
            (Keys{"added", "self_agreement"}));

  // 12.5 is exact in both float and double, so the widened radius can be compared for equality.
  stage::Constellation c{{{3, 9}}, 12.5F, 40};
  const PublishedDict cd = publish(std::vector<StageRecord>{c});
  EXPECT_EQ(keys(dict_at(cd, "constellation")), (Keys{"keypoints", "images"}));
  EXPECT_EQ(std::get<double>(find(cd, "search_radius_px")->value), 12.5);

  // The outcomes are spelled with their types so that the first selects the count and the second
  // the text, covering both branches of a lateral search.
  stage::Lateral l{{{1, std::size_t{2}}, {4, std::string("none near")}}};
  const PublishedDict ld = publish(std::vector<StageRecord>{l});
  const auto& lateral = std::get<PublishedList>(find(ld, "lateral")->value);
  EXPECT_EQ(keys(std::get<PublishedDict>(lateral[0].value)), (Keys{"from", "added"}));
  EXPECT_EQ(keys(std::get<PublishedDict>(lateral[1].value)), (Keys{"from", "error"}));
}

TEST(StageRecord, ALaterRecordOfAKeyOverwritesInPlace) {
  // Traced: the first anchor takes place 0 and clusters_near place 1, then the second anchor finds
  // its key and replaces the value at place 0. Hence two keys, anchor still first, with "in" 4
  // instead of 2.
  const std::vector<StageRecord> stages{stage::Anchor{2, 0.5}, stage::ClustersNear{1}, stage::Anchor{4, 0.9}};
  const PublishedDict d = publish(stages);
  EXPECT_EQ(keys(d), (Keys{"anchor", "clusters_near"}));
  EXPECT_EQ(std::get<std::uint64_t>(find(dict_at(d, "anchor"), "in")->value), 4U);
}

TEST(CandidateRecord, KindKeysComeFirstThenSightingsThenScoreAndError) {
  // The three candidates cover score alone, error alone and both together, one for each kind.
  EXPECT_EQ(keys(publish(CandidateRecord{ClusterCandidate{7, 1.5}, 3, 2.4, std::nullopt})),
            (Keys{"cluster", "distance_px", "sightings", "score"}));
  EXPECT_EQ(keys(publish(CandidateRecord{NeighboursCandidate{5, {1, 3}}, 2, std::nullopt, "no fit"})),
            (Keys{"support", "images", "sightings", "error"}));
  // The score of 0.0 must still be published, which a test of its value instead of its presence
  // would drop.
  EXPECT_EQ(keys(publish(CandidateRecord{ViewsCandidate{{2, 0}}, 0, 0.0, "both"})),
            (Keys{"views", "sightings", "score", "error"}));
}

TEST(TrackAtPixelReport, PublishesMemberRefusalsAndStages) {
  TrackAtPixelReport report;
  report.member = CascadeMember::Clusters;
  report.stages = {stage::ClustersNear{1}, stage::Final{}};
  // The refusal carries a stage record of its own. Its "hypotheses" key must show up under
  // "diagnostics" and not among the report's top-level keys.
  report.refusals = {{CascadeMember::Sweep, RefusalStage::Hypothesis, "no plane", {stage::Hypotheses{}}}};
  const PublishedDict d = publish(report);
  // The stage keys follow the three fixed ones in the order of report.stages.
  EXPECT_EQ(keys(d), (Keys{"member", "query_observation", "refusals", "clusters_near", "final"}));
  EXPECT_EQ(std::get<std::string>(find(d, "member")->value), "clusters");
  const auto& refusals = std::get<PublishedList>(find(d, "refusals")->value);
  ASSERT_EQ(refusals.size(), 1U);
  const auto& r = std::get<PublishedDict>(refusals[0].value);
  EXPECT_EQ(keys(r), (Keys{"member", "stage", "reason", "diagnostics"}));
  EXPECT_EQ(std::get<std::string>(find(r, "stage")->value), "hypothesis");
  EXPECT_EQ(keys(dict_at(r, "diagnostics")), (Keys{"hypotheses"}));
}

TEST(TrackAtPixelError, DisplaysItsFiveSentences) {
  using E = TrackAtPixelError;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Members, stages and reasons all differ, so the sentence for a refused query can match just
  // when it takes all three from the last entry.
  const std::vector<MemberRefusal> three{
      {CascadeMember::Clusters, RefusalStage::Clusters, "a", {}},
      {CascadeMember::Transfer, RefusalStage::Neighbourhood, "b", {}},
      {CascadeMember::Constellation, RefusalStage::ClusterEvaluate, "no photograph agreed", {}},
  };
  // Coordinates are shown with one decimal, so 12.345 reads 12.3, and the row with values that are
  // not finite fixes their spelling as NaN and -inf. A refusal with an empty list has its own
  // sentence, since there is no last member to name.
  const std::vector<std::pair<E, std::string>> table{
      {E{E::ImageOutOfRange{7, 6}}, "image 7 is not one of the reconstruction's 6 images"},
      {E{E::PixelOffPhotograph{640.0, 10.0, 640, 480}}, "the pixel (640.0, 10.0) is not on the 640x480 photograph"},
      {E{E::PixelOffPhotograph{12.345, -1.0, 640, 480}}, "the pixel (12.3, -1.0) is not on the 640x480 photograph"},
      {E{E::PixelOffPhotograph{nan, -inf, 640, 480}}, "the pixel (NaN, -inf) is not on the 640x480 photograph"},
      {E{E::CountMismatch{"views", 5, 6}}, "views has 5 entries, but the reconstruction has 6 images"},
      {E{E::Refused{}}, "no member was asked"},
      {E{E::Refused{three}},
       "every member refused; the last, constellation, at cluster evaluate: no photograph agreed"},
      {E{E::Cancelled{}}, "the track-at-pixel query was cancelled"},
  };
  for (const auto& [error, sentence] : table) EXPECT_EQ(error.message(), sentence);
  // These checks pick rows by position: 0 and 4 are input errors, 5 is the refusal without members
  // and 7 the cancellation. A row inserted above them shifts the indexes.
  EXPECT_EQ(table[0].first.stage(), "query");
  EXPECT_EQ(table[4].first.stage(), "query");
  EXPECT_EQ(table[5].first.stage(), "cascade");
  EXPECT_EQ(table[7].first.stage(), "cancelled");
}

}  // namespace report_test
}  // namespace orvane_core::bench::track_at_pixel
