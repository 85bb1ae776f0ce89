/*
 * Checks the descriptor search end to end on a synthetic corpus whose warps between images are
 * known beforehand. Scene fills descriptors, origins and geometry from a seeded generator, and its
 * search method builds a forest over them and queries it with the track a test supplies. The tests
 * then compare affines, candidate pixels and shapes, sentences and refusals with values that
 * follow from the scene. Searches start from observations of image 0, because the scene's
 * keypoints belong to that image.
 */
#include "orvane_core/bench/search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <numbers>

#include "orvane_core/bench/bench_test_support.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"

namespace orvane_core::bench::search {
namespace {

using features::kdforest::Affine2x3;
using features::kdforest::FeatureOrigin;
using features::kdforest::GeometryRow;
using features::kdforest::KdForest;
using features::kdforest::KdForestParams;
using features::kdforest::ResidentSources;
using orvane_core_base::numeric::ChaCha12Rng;
using orvane_progress::Progress;

constexpr std::size_t kDim = 128;
constexpr std::array<float, 2> kCentre{300.0f, 250.0f};

// Row-major 2×3 affine that rotates and scales first and translates afterwards. With scale 2, 90
// degrees and no translation, (1, 0) goes to (0, 2), up to rounding.
Affine2x3 similarity(double scale, double degrees, double tx, double ty) {
  const double a = degrees * std::numbers::pi / 180.0;
  return {scale * std::cos(a), -scale * std::sin(a), tx, scale * std::sin(a), scale * std::cos(a), ty};
}

// Image 0 holds `features` distinct descriptors near the centre; each image of `copies` holds them again
// under its warp, and the remaining images up to `images` hold unrelated descriptors at random places.
struct Scene {
  // Entry i of `origins` and of `geometry` describes the descriptor at bytes i * kDim to (i + 1) *
  // kDim of `corpus`, so the three must grow together.
  std::vector<std::uint8_t> corpus;
  std::vector<FeatureOrigin> origins;
  std::vector<GeometryRow> geometry;
  ImageKeypoints keypoints;
  std::map<std::uint32_t, Affine2x3> copies;

  // `warps` is keyed by image number. A key at or past `images` adds no rows, and image 0 is left
  // unwarped whatever the map says.
  Scene(std::uint32_t features, std::map<std::uint32_t, Affine2x3> warps, std::uint32_t images) : copies(warps) {
    // The fixed seed makes a scene repeatable. Draws happen in order, descriptors, then positions,
    // then the unrelated images, so an extra draw changes all the values after it.
    auto rng = ChaCha12Rng::seed_from_u64(11);
    std::vector<std::uint8_t> desc(features * kDim);
    for (auto& b : desc) b = static_cast<std::uint8_t>(rng.next_below(256));
    for (std::uint32_t r = 0; r < features; ++r) {
      const double angle = rng.next_f64() * 2.0 * std::numbers::pi;
      // For draws between 0 and 1 this puts keypoints 5 to 35 px from the centre, inside the
      // default search radius of 40, so a search from the centre takes them all in.
      const double dist = 5.0 + 30.0 * rng.next_f64();
      keypoints.positions.push_back({kCentre[0] + static_cast<float>(dist * std::cos(angle)),
                                     kCentre[1] + static_cast<float>(dist * std::sin(angle))});
    }
    keypoints.affine_shapes.assign(keypoints.positions.size(), {{{2, 0}, {0, 2}}});
    for (std::uint32_t image = 0; image < images; ++image) {
      for (std::uint32_t r = 0; r < features; ++r) {
        std::array<float, 2> p = keypoints.positions[r];
        if (image == 0 || copies.contains(image)) {
          // Copies repeat the bytes exactly, so a feature and its copy are at descriptor distance
          // zero and the geometry alone has to yield the warp.
          corpus.insert(corpus.end(), desc.begin() + r * kDim, desc.begin() + (r + 1) * kDim);
          if (image != 0) {
            const auto& m = copies.at(image);
            p = {static_cast<float>(m[0] * p[0] + m[1] * p[1] + m[2]), static_cast<float>(m[3] * p[0] + m[4] * p[1] + m[5])};
          }
        } else {
          // Random bytes and random places give these images neither close descriptors nor a
          // common warp.
          for (std::size_t j = 0; j < kDim; ++j) corpus.push_back(static_cast<std::uint8_t>(rng.next_below(256)));
          p = {static_cast<float>(600.0 * rng.next_f64()), static_cast<float>(600.0 * rng.next_f64())};
        }
        origins.push_back({image, r});
        // The last four values repeat the 2·identity of the keypoints for warped copies too, so
        // the warp shows in the positions and not in these shapes.
        geometry.push_back({p[0], p[1], 2.0f, 0.0f, 0.0f, 2.0f});
      }
    }
  }
  // The forest is built anew for each call with Progress::none(), so a raised cancel flag in
  // `progress` reaches the search and does not stop the build.
  SearchResult search(const EditableTrack& track, std::size_t observation, SearchParams params = {},
                      const Progress& progress = Progress::none()) const {
    const KdForest forest = *KdForest::build(corpus, origins.size(), kDim, KdForestParams{}, Progress::none());
    const ResidentSources sources = *ResidentSources::create(origins, geometry);
    return search_descriptors(track, observation, keypoints, forest, sources, params, progress);
  }
};

// Sets a cluster seed and no refined position, so a search is centred on `pixel`.
Observation seeded(std::uint32_t image, Vec2d pixel, Shape2 shape = kIdentityShape) {
  Observation o;
  o.image = image;
  o.cluster = ClusterMeasurement::seed(pixel, shape);
  return o;
}

// Leaves the stage at its default; the track-stage test assigns TrackStage itself.
EditableTrack cluster_track(std::vector<Observation> observations) {
  EditableTrack t;
  t.observations = std::move(observations);
  return t;
}

// Images 1, 2 and 3 are warped copies and image 4 is unrelated. The track already holds image 2,
// so three images match, two become candidates and one is reported as held.
TEST(SearchDescriptors, AddsWarpedCandidatesAndReportsHeldImages) {
  const Scene scene(24, {{1, similarity(1.5, 30.0, 50.0, -20.0)}, {2, similarity(0.8, -10.0, 100.0, 40.0)},
                         {3, similarity(1.2, 60.0, -30.0, 10.0)}},
                    5);
  // Neither symmetric nor a plain rotation with scale, so multiplying shape and warp in the wrong
  // order would change the result.
  const Shape2 s{{{2.0, 0.5}, {0.0, 3.0}}};
  EditableTrack track = cluster_track({seeded(0, {kCentre[0], kCentre[1]}, s), seeded(2, {1, 1}), seeded(4, {2, 2}),
                                       seeded(2, {3, 3})});
  // Gives the track a mark, without which the later check that the search clears it would prove
  // nothing.
  track.repaint_mark = RepaintMark::of(track);
  const EditableTrack before = track;
  auto result = scene.search(track, 0);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Compares with the copy taken before the search, mark included, to show that the input track is
  // left alone.
  EXPECT_EQ(track, before);
  const auto& [grown, report] = *result;
  EXPECT_EQ(report.sentence(), "Searched from observation 0 of 4: 3 images matched, 2 candidates added, 1 already in the track");
  EXPECT_EQ(report.added(), 2u);
  EXPECT_EQ(report.already_in_track(), 1u);
  EXPECT_EQ(report.constellation, 24u);
  EXPECT_EQ(report.observation_count, 4u);
  ASSERT_EQ(grown.observations.size(), 6u);
  EXPECT_FALSE(grown.repaint_mark.has_value());
  for (const SearchMatch& m : report.matches) {
    const Affine2x3 truth = scene.copies.at(m.image);
    // Indices 2 and 5 are translations in pixels and get the wider bound; the other four are the
    // linear part.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.affine[i], truth[i], i % 3 == 2 ? 0.05 : 1e-3);
    if (m.image == 2) {
      // Image 2 sits at positions 1 and 3 of the track, and the first is the one named.
      EXPECT_EQ(m.found, Found{found::AlreadyInTrack{1}});
      continue;
    }
    const auto* added = std::get_if<found::Added>(&m.found);
    ASSERT_NE(added, nullptr);
    const Observation& o = grown.observations[added->observation];
    EXPECT_EQ(o.image, m.image);
    EXPECT_EQ(o.verdict, Verdict::Out);
    EXPECT_FALSE(o.pinned);
    // The candidate's provenance carries the inlier count of the match that produced it.
    EXPECT_EQ(o.provenance, Provenance{provenance::Search{static_cast<std::uint32_t>(m.inliers)}});
    EXPECT_NEAR(o.cluster->seed_position[0], truth[0] * kCentre[0] + truth[1] * kCentre[1] + truth[2], 0.05);
    EXPECT_NEAR(o.cluster->seed_position[1], truth[3] * kCentre[0] + truth[4] * kCentre[1] + truth[5], 0.05);
    // L·S, with L the warp's linear part.
    const double l[2][2] = {{m.affine[0], m.affine[1]}, {m.affine[3], m.affine[4]}};
    // Uses the reported affine and not `truth`, so the estimation error cancels and the bound can
    // be 1e-9, against 0.05 for the positions.
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(o.cluster->seed_shape[r][c], l[r][0] * s[0][c] + l[r][1] * s[1][c], 1e-9);
  }
  // Added in match order, appended after the originals.
  std::size_t next = 4;
  for (const SearchMatch& m : report.matches) {
    if (const auto* a = std::get_if<found::Added>(&m.found)) {
      EXPECT_EQ(a->observation, next++);
    }
  }
}

// One match and one candidate exercise the singular words, and no held image means the last clause
// of the sentence is left out.
TEST(SearchDescriptors, WordsAndCenters) {
  const Scene scene(20, {{1, similarity(1.0, 0.0, 10.0, 10.0)}}, 3);
  // A track-stage observation that came with its point: keypoint, no cluster slot, identity shape.
  EditableTrack track;
  track.stage = TrackStage{};
  track.observations = {testing::track_observation(0, kCentre)};
  auto result = scene.search(track, 0);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->second.sentence(), "Searched from observation 0 of 1: 1 image matched, 1 candidate added");
  EXPECT_EQ(result->second.center, (Vec2d{kCentre[0], kCentre[1]}));
  const Observation& added = result->first.observations[1];
  // The warp is a pure translation, so an identity shape must come through unchanged up to the
  // error of the estimated linear part.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(added.cluster->seed_shape[r][c], kIdentityShape[r][c], 1e-3);
  // At the track stage a candidate has a track slot with a keypoint besides its cluster seed.
  ASSERT_TRUE(added.track && added.track->keypoint);

  // A refined cluster position wins over the seed.
  EditableTrack cluster = cluster_track({seeded(0, {0.0, 0.0})});
  cluster.observations[0].cluster->position = Vec2d{kCentre[0], kCentre[1]};
  // The seed at (0, 0) is far beyond 40 px from the keypoints, so a search centred there would be
  // refused; success already shows that the refined position was used.
  auto refined = scene.search(cluster, 0);
  ASSERT_TRUE(refined.has_value()) << refined.error().message();
  EXPECT_EQ(refined->second.center, (Vec2d{kCentre[0], kCentre[1]}));
}

// Images 1 and 2 hold unrelated descriptors, so the query finds its 37 keypoints but no agreeing
// image. That is a success with no matches, and the track keeps its four observations.
TEST(SearchDescriptors, NoMatchSentence) {
  const Scene scene(37, {}, 3);
  auto result = scene.search(cluster_track({seeded(0, {kCentre[0], kCentre[1]}), seeded(1, {1, 1}), seeded(2, {1, 1}),
                                            seeded(2, {5, 1})}),
                             0);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->second.sentence(), "Searched from observation 0 of 4: no image matched the 37 keypoints of it");
  EXPECT_EQ(result->first.observations.size(), 4u);
}

TEST(SearchDescriptors, Refusals) {
  const Scene scene(10, {{1, similarity(1.0, 0.0, 10.0, 10.0)}}, 2);
  const EditableTrack track = cluster_track({seeded(0, {kCentre[0], kCentre[1]})});
  EXPECT_EQ(scene.search(track, 1).error().message(), "observation 1 is past the 1 observations of this track");

  // With neither a cluster nor a track slot there is no site to search from.
  Observation bare;
  bare.image = 0;
  EXPECT_EQ(scene.search(cluster_track({bare}), 0).error().message(),
            "nothing says where observation 0 sits in its photograph, so there is no patch to search from");

  SearchParams narrow;
  // The seed at (0, 0) has no keypoint near it, and 2.4 checks the rounding to "2 px" in the
  // message.
  narrow.radius_px = 2.4f;
  EXPECT_EQ(scene.search(cluster_track({seeded(0, {0.0, 0.0})}), 0, narrow).error().message(),
            "no indexed keypoint sits within 2 px of the observation, out of 10 in the image");

  // The flag is raised before the call, so the search stops at a cancel check and returns no
  // track. Progress holds a pointer to it, so `stop` must outlive the call.
  std::atomic<bool> stop{true};
  Progress stopping;
  stopping.cancel_flag = &stop;
  EXPECT_EQ(scene.search(track, 0, {}, stopping).error().message(), "the search was cancelled");

  // Builds the error directly to check that the index's own sentence is kept after the prefix.
  EXPECT_EQ(SearchError::index_refused(features::kdforest::no_sources()).message(),
            "the descriptor index refused: " + features::kdforest::no_sources().message());
}

}  // namespace
}  // namespace orvane_core::bench::search
