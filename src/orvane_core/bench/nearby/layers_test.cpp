/*
 * Checks grouping, support, refusals, sampling distances and ranking of depth layers. The grouping
 * tests switch evidence off and use hand-made ranges, so their results follow from the intervals
 * and image sets alone. The ranking test reads a synthetic textured plane and recomputes score,
 * key and confidence from the reported evidence. Anchors collects the candidates and owns the
 * views they borrow.
 */
#include "orvane_core/bench/nearby/layers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/bench/nearby/nearby_test_support.hpp"
#include "orvane_core/patch/synthetic_scene_test_support.hpp"

namespace orvane_core::bench::nearby {
namespace layers_test {

namespace ts = orvane_core::patch::test_scene;
constexpr double kInf = std::numeric_limits<double>::infinity();

// An anchor over the given images (at pixel 0, 0 each).
struct Anchors {
  std::vector<std::vector<Sighting>> views;
  std::vector<LayerCandidate> list;
  // Leaves the candidate's views empty until get() binds them. An unusable anchor has both bounded
  // and far false, since far is not set here.
  void add(std::array<double, 2> range, std::vector<std::uint32_t> images, double distance_px = 0.0,
           bool usable = true, NearbySource source = NearbySource::Points) {
    std::vector<Sighting> v;
    for (const std::uint32_t i : images) v.push_back({i, {0.0, 0.0}});
    views.push_back(std::move(v));
    LayerCandidate c;
    c.range = range;
    c.distance_px = distance_px;
    c.source = source;
    c.bounded = usable;
    list.push_back(c);
  }
  std::span<const LayerCandidate> get() {
    // Binds every span to its list, so get() must be called again after a later add, which may
    // also move the storage behind the span returned earlier.
    for (std::size_t i = 0; i < list.size(); ++i) list[i].views = views[i];
    return list;
  }
};

TEST(LayerRankBy, ParsesItsWords) {
  EXPECT_EQ(parse_layer_rank("evidence"), LayerRankBy::Evidence);
  // "key" is accepted as a second word for Evidence, though the refusal names just the other two.
  EXPECT_EQ(parse_layer_rank("key"), LayerRankBy::Evidence);
  EXPECT_EQ(parse_layer_rank("score"), LayerRankBy::Score);
  EXPECT_EQ(parse_layer_rank("photo").error(), "unknown layer rank \"photo\" (expected evidence|score)");
}

TEST(DepthLayers, GroupsOverlappingRangesNearestFirst) {
  const test_rig::Rig rig(test_rig::ring(3));
  const GreyImages grey(3);
  Anchors a;
  // Given out of order on purpose. By near end the order is 2, 1, 0: anchor 2 opens [1, 2], anchor
  // 1 stretches it to [1, 3], and anchor 0 starts a new layer at 5.
  a.add({5.0, 6.0}, {0, 1});
  a.add({1.5, 3.0}, {0, 2}, 4.0);
  a.add({1.0, 2.0}, {0, 1, 2}, 2.0);
  // If it were counted, its range would join all the others into a single layer.
  a.add({0.5, 9.0}, {0, 1}, 0.0, false);  // not usable
  DepthLayerOptions o;
  o.evidence = false;
  auto r = depth_layers(rig.images(), grey, 0, {320.0, 240.0}, a.get(), o);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->layers.size(), 2u);
  EXPECT_EQ(r->layers[0].range, (std::array<double, 2>{1.0, 3.0}));
  EXPECT_EQ(r->layers[0].anchors, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(r->layers[0].nearest_px, 2.0);
  EXPECT_EQ(r->layers[0].views, 3u);
  EXPECT_FALSE(r->layers[0].ranking);
  EXPECT_EQ(r->layers[1].range, (std::array<double, 2>{5.0, 6.0}));
  EXPECT_EQ(r->layers[1].anchors, (std::vector<std::size_t>{0}));
  // Anchors 1 and 2 overlap, but {0, 2} lies within {0, 1, 2}: neither backs the other.
  EXPECT_EQ(r->support, (std::vector<std::size_t>{0, 0, 0, 0}));

  // Touching ranges join; sets that do not contain one another back each other; equal sets do not.
  Anchors b;
  b.add({1.0, 2.0}, {0, 1});
  b.add({2.0, 3.0}, {0, 2});
  // Overlaps anchor 1 but has the same images, and starts after anchor 0 ends, so it has no
  // backer. It still joins the layer, whose far end has already grown to 3.
  b.add({2.5, 3.0}, {0, 2});
  r = depth_layers(rig.images(), grey, 0, {320.0, 240.0}, b.get(), o);
  ASSERT_EQ(r->layers.size(), 1u);
  EXPECT_EQ(r->layers[0].range, (std::array<double, 2>{1.0, 3.0}));
  EXPECT_EQ(r->support, (std::vector<std::size_t>{1, 1, 0}));

  // No usable anchor: no layers, zero support.
  Anchors none;
  none.add({1.0, 2.0}, {0, 1}, 0.0, false);
  // Evidence is on by default, but with no layers the function returns before reading any image.
  r = depth_layers(rig.images(), grey, 0, {320.0, 240.0}, none.get(), {});
  EXPECT_TRUE(r->layers.empty());
  EXPECT_EQ(r->support, (std::vector<std::size_t>{0}));
}

TEST(DepthLayers, RefusesAnImageOutsideAndAGreyListOfAnotherLength) {
  const test_rig::Rig rig(test_rig::ring(3));
  const GreyImages grey(3), two(2);
  // Index 3 is the first one outside a list of three images.
  EXPECT_EQ(depth_layers(rig.images(), grey, 3, {0.0, 0.0}, {}, {}).error().message(),
            "image 3 is not one of the reconstruction's 3 images");
  // Image 0 is valid, so the length check is the one that refuses.
  EXPECT_EQ(depth_layers(rig.images(), two, 0, {0.0, 0.0}, {}, {}).error().message(),
            "the grey images are for 2 images, but there are 3 views");
}

TEST(LayerDistances, EvenInInverseDistanceFromTheFarEnd) {
  // The inverse distances run 0, 0.025, 0.05, 0.075 and 0.1, which gives infinity first and 10
  // last.
  const auto open = layer_distances({10.0, kInf}, 5);
  ASSERT_EQ(open.size(), 5u);
  EXPECT_EQ(open[0], kInf);
  EXPECT_DOUBLE_EQ(open[1], 40.0);
  EXPECT_DOUBLE_EQ(open[2], 20.0);
  EXPECT_DOUBLE_EQ(open[3], 1.0 / 0.075);
  EXPECT_EQ(open[4], 10.0);
  // A near end of 0 has no inverse, so all three samples repeat the far end; the next case does
  // the same with an open range.
  EXPECT_EQ(layer_distances({0.0, 8.0}, 3), (std::vector<double>{8.0, 8.0, 8.0}));
  EXPECT_EQ(layer_distances({-1.0, kInf}, 2), (std::vector<double>{kInf, kInf}));
  // One sample takes the far end, not the near one.
  EXPECT_EQ(layer_distances({2.0, 4.0}, 1), (std::vector<double>{4.0}));
  EXPECT_TRUE(layer_distances({2.0, 4.0}, 0).empty());
}

TEST(Best3, AveragesTheThreeLargest) {
  EXPECT_EQ(best3(std::vector<double>{}), -1.0);
  EXPECT_EQ(best3(std::vector<double>{0.4}), 0.4);
  // The 0.2 is dropped: (0.9 + 0.7 + 0.5) / 3 = 0.7.
  EXPECT_DOUBLE_EQ(best3(std::vector<double>{0.2, 0.9, 0.5, 0.7}), 0.7);
  EXPECT_DOUBLE_EQ(best3(std::vector<double>{0.2, 0.6}), 0.4);
}

TEST(DepthLayers, TheLayerAtTheSurfaceReadsBestAndRanksFirst) {
  static const ts::PlaneScene scene;
  const auto views = scene.views();
  const GreyImages grey(views.size());
  // Camera 0 sees the textured plane 4 units away at its centre pixel.
  Anchors a;
  // Added first but farther away, so it must come out as layer 1. The two anchors around 4 overlap
  // and form layer 0, with the 3.9 one joining first.
  a.add({8.0, 9.0}, {0, 1}, 3.0, true, NearbySource::Guided);
  a.add({3.9, 4.1}, {0, 2}, 6.0, true, NearbySource::Clusters);
  a.add({3.95, 4.05}, {0, 1}, 0.5, true, NearbySource::Points);
  auto r = depth_layers(views, grey, 0, {64.0, 48.0}, a.get(), {});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->layers.size(), 2u);
  const LayerRanking& near = *r->layers[0].ranking;
  const LayerRanking& far = *r->layers[1].ranking;
  EXPECT_EQ(near.rank, 1u);
  EXPECT_EQ(far.rank, 2u);
  EXPECT_GT(near.evidence.photo, 0.7);
  EXPECT_LT(far.evidence.photo, near.evidence.photo);
  EXPECT_GT(near.evidence.votes, 0u);
  EXPECT_GE(near.evidence.votes_all, near.evidence.votes);
  EXPECT_EQ(far.evidence.votes_all, 0u);
  EXPECT_GT(near.confidence, far.confidence);
  // The Clusters anchor joined first, so this shows the sources are sorted and not listed as they
  // joined.
  EXPECT_EQ(near.evidence.sources, (std::vector<NearbySource>{NearbySource::Points, NearbySource::Clusters}));
  EXPECT_EQ(near.evidence.n_anchors, 2u);
  // {0, 2} and {0, 1} do not contain each other, so both count, and together they cover images 0,
  // 1 and 2.
  EXPECT_EQ(near.evidence.n_independent, 2u);
  EXPECT_EQ(near.evidence.n_images, 3u);
  EXPECT_TRUE(near.evidence.at_pixel);
  EXPECT_FALSE(far.evidence.at_pixel);
  // One term per member, at 6 px and 0.5 px, each with two views.
  EXPECT_DOUBLE_EQ(near.evidence.support,
                   std::log2(3.0) * std::exp(-6.0 / 20.0) + std::log2(3.0) * std::exp(-0.5 / 20.0));
  EXPECT_DOUBLE_EQ(near.score, (near.evidence.photo + near.evidence.photo_both) / 2.0);
  // The layer's nearest anchor, at 0.5 px, sets the distance term.
  EXPECT_DOUBLE_EQ(near.key, near.evidence.photo_mid + near.score - 0.05 * std::log(1.0 + 0.5));
  // Its confidence from the margin over the other layer, its votes, support and distance.
  const double z = 2.0 * (near.key - far.key) - 2.0 + 0.47 * std::log(1.0 + near.evidence.votes) +
                   1.5 * std::log(1.0 + near.evidence.support) - 0.3 * std::log(1.0 + 0.5);
  EXPECT_NEAR(near.confidence, 1.0 / (1.0 + std::exp(-z)), 1e-12);

  // No samples: nothing read, no votes; the nearer layer wins the tie by staying first.
  DepthLayerOptions none;
  // The distance list stays empty, so every read keeps its -1 filler and the means have nothing to
  // average.
  none.samples = 0;
  r = depth_layers(views, grey, 0, {64.0, 48.0}, a.get(), none);
  for (const DepthLayer& l : r->layers) {
    EXPECT_EQ(l.ranking->evidence.photo, -1.0);
    EXPECT_EQ(l.ranking->evidence.photo_mid, -1.0);
    EXPECT_EQ(l.ranking->evidence.votes_all, 0u);
  }
  // By key, the nearest distances (0.5 against 3 px) would already separate the layers. By score
  // both have -1, so this is the real tie that the stable sort settles.
  none.rank_by = LayerRankBy::Score;
  r = depth_layers(views, grey, 0, {64.0, 48.0}, a.get(), none);
  EXPECT_EQ(r->layers[0].ranking->rank, 1u);
  EXPECT_EQ(r->layers[1].ranking->rank, 2u);
  // A single layer: no margin, and its votes against −0.95.
  Anchors one;
  one.add({3.9, 4.1}, {0, 2}, 6.0);
  r = depth_layers(views, grey, 0, {64.0, 48.0}, one.get(), {});
  ASSERT_EQ(r->layers.size(), 1u);
  const LayerRanking& only = *r->layers[0].ranking;
  EXPECT_GT(only.evidence.votes_all, 0u);
  // No margin term appears, not even the -2 that applies with two or more layers.
  const double z1 = 0.47 * std::log(1.0 + only.evidence.votes) + 1.5 * std::log(1.0 + only.evidence.support) -
                    0.3 * std::log(1.0 + 6.0);
  EXPECT_NEAR(only.confidence, 1.0 / (1.0 + std::exp(-z1)), 1e-12);
}

}  // namespace layers_test
}  // namespace orvane_core::bench::nearby
