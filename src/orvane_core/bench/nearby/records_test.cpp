#include "orvane_core/bench/nearby/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {
namespace records_test {

// A source's find at distance_px from the pixel with the given sightings.
NearbyTrack found_at(double distance_px, std::vector<Sighting> views,
                     std::optional<std::uint32_t> point = {}) {
  NearbyCandidate c;
  c.views = std::move(views);
  c.distance_px = distance_px;
  c.point = point;
  NearbyTrack t;
  t.anchor = std::move(c);
  t.point = point;
  t.bounded = true;
  return t;
}

// A built bench track whose in observations sit at these keypoints (none: an unmeasured in observation);
// one out observation elsewhere, which never counts.
EditableTrack built(const std::vector<std::pair<std::uint32_t, std::optional<std::array<float, 2>>>>& ins) {
  EditableTrack track;
  for (const auto& [image, keypoint] : ins) {
    Observation o;
    o.image = image;
    o.verdict = Verdict::In;
    if (keypoint) {
      o.track = TrackMeasurement{};
      o.track->keypoint = keypoint;
    }
    track.observations.push_back(o);
  }
  Observation out;
  out.image = 7;
  out.track = TrackMeasurement{};
  out.track->keypoint = std::array<float, 2>{1.0f, 1.0f};
  track.observations.push_back(out);
  return track;
}

DepthLayer layer(std::vector<std::size_t> anchors, std::optional<std::size_t> rank = {}) {
  DepthLayer l;
  l.anchors = std::move(anchors);
  if (rank) {
    l.ranking = LayerRanking{};
    l.ranking->rank = *rank;
  }
  return l;
}

TEST(NearbyRecords, DuplicatesLettersLabelsAndBenchOrder) {
  NearbyTracks r;
  r.group_label = "IMG_7@11,20";
  const std::vector<Sighting> p_views{{0, {10.0, 10.0}}, {1, {20.0, 20.0}}};
  // Layer 0 (ranked 2nd): an existing point, a build repeating it, and two builds alike.
  r.found.push_back(found_at(3.0, p_views, 118u));
  r.found.push_back(found_at(0.5, p_views));
  r.found.back().track =
      built({{1, std::array<float, 2>{20.4f, 19.6f}}, {0, std::array<float, 2>{10.0f, 10.5f}}});
  r.found.push_back(found_at(1.0, {{0, {50.0, 50.0}}, {2, {60.0, 60.0}}}));
  r.found.back().track =
      built({{0, std::array<float, 2>{50.0f, 50.0f}}, {2, std::array<float, 2>{60.0f, 60.0f}}});
  r.found.push_back(found_at(2.0, {{0, {50.0, 50.0}}, {2, {60.0, 60.0}}}));
  r.found.back().track =
      built({{0, std::array<float, 2>{50.0f, 50.5f}}, {2, std::array<float, 2>{60.0f, 60.0f}}});
  // Layer 1 (ranked 1st): a build with an unmeasured in observation, one with its measured half only (not
  // its duplicate), and a failed build.
  r.found.push_back(found_at(4.0, {{0, {90.0, 90.0}}, {3, {80.0, 80.0}}}));
  r.found.back().track = built({{0, std::array<float, 2>{90.0f, 90.0f}}, {3, std::nullopt}});
  r.found.push_back(found_at(5.0, {{0, {90.0, 90.0}}}));
  r.found.back().track = built({{0, std::array<float, 2>{90.0f, 90.0f}}});
  r.found.push_back(found_at(6.0, {{0, {90.0, 90.0}}}));
  r.found.back().track = std::unexpected(std::string("no patch"));
  // Not usable: never in a layer.
  r.found.push_back(found_at(0.0, {{0, {1.0, 1.0}}}));
  r.layers = {layer({0, 1, 2, 3}, 2), layer({4, 5, 6}, 1)};
  for (std::size_t l = 0; l < r.layers.size(); ++l)
    for (const std::size_t a : r.layers[l].anchors) r.found[a].layer = l;

  const auto order = ranked_members(r);
  EXPECT_EQ(order, (std::vector<std::size_t>{4, 5, 6, 1, 2, 3, 0}));
  r.duplicates = mark_duplicates(r.found, order);
  label_tracks(r);

  EXPECT_EQ(r.duplicates, 2u);
  EXPECT_EQ(r.found[1].duplicate_of, 0u);  // the point's sightings, whatever the order of images
  EXPECT_EQ(r.found[3].duplicate_of, 2u);  // the later of two alike
  for (const std::size_t i : {0u, 2u, 4u, 5u, 6u, 7u}) EXPECT_FALSE(r.found[i].duplicate_of) << i;

  const std::vector<std::pair<std::size_t, std::optional<std::string>>> labels{
      {1, std::nullopt},     {3, std::nullopt},     {2, "IMG_7@11,20 2a"}, {0, "IMG_7@11,20 2b pt 118"},
      {4, "IMG_7@11,20 1a"}, {5, "IMG_7@11,20 1b"}, {6, "IMG_7@11,20 1c"}, {7, std::nullopt}};
  for (const auto& [i, label] : labels) EXPECT_EQ(r.found[i].label, label) << i;
  EXPECT_EQ(r.found[0].letter, 1u);
  EXPECT_FALSE(r.found[1].letter);
  EXPECT_EQ(r.bench_order(), (std::vector<std::size_t>{4, 5, 6, 2, 0}));
  EXPECT_EQ(r.first_layer(), 1u);
}

TEST(NearbyRecords, UnrankedLayersCountInOrderAndAMissingLetterComesFirst) {
  NearbyTracks r;
  r.found = {found_at(1.0, {{0, {1.0, 1.0}}}), found_at(2.0, {{0, {2.0, 2.0}}}),
             found_at(0.5, {{0, {3.0, 3.0}}})};
  r.layers = {layer({1}), layer({0, 2})};
  r.found[1].layer = 0;
  r.found[0].layer = 1;
  r.found[2].layer = 1;
  r.found[0].letter = 0;
  EXPECT_EQ(rank_number(r.layers, 0), 1u);
  EXPECT_EQ(rank_number(r.layers, 1), 2u);
  EXPECT_THROW(rank_number(r.layers, 2), orvane::ContractViolation);
  EXPECT_FALSE(r.first_layer());
  // Track 2 has no letter yet and sorts before lettered track 0 of its layer.
  EXPECT_EQ(r.bench_order(), (std::vector<std::size_t>{1, 2, 0}));
  // Members are nearest first.
  EXPECT_EQ(layer_members(r.found, r.layers[1]), (std::vector<std::size_t>{2, 0}));
  r.group_label = "  g ";
  label_tracks(r);
  EXPECT_EQ(r.found[1].label, "  g  1a");
  EXPECT_EQ(r.found[2].label, "  g  2a");
  EXPECT_EQ(r.found[0].label, "  g  2b");
}

TEST(NearbyRecords, LayerCandidateCarriesTheAnchorsMeasures) {
  FarFieldReading reading;
  reading.views = {{2, {5.0, 6.0}}};
  reading.distance_px = 3.5;
  reading.max_ray_angle_deg = 4.0;
  NearbyTrack t;
  t.anchor = reading;
  t.range = {2.0, 9.0};
  t.far = true;
  const LayerCandidate c = t.layer_candidate();
  EXPECT_EQ(c.source, NearbySource::FarField);
  EXPECT_EQ(c.range, (std::array<double, 2>{2.0, 9.0}));
  ASSERT_EQ(c.views.size(), 1u);
  EXPECT_EQ(c.views[0], (Sighting{2, {5.0, 6.0}}));
  EXPECT_EQ(c.distance_px, 3.5);
  EXPECT_EQ(c.max_ray_angle_deg, 4.0);
  EXPECT_TRUE(c.far);
  EXPECT_FALSE(c.bounded);
}

}  // namespace records_test
}  // namespace orvane_core::bench::nearby
