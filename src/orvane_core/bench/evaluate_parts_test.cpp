/*
 * Tests the pieces that the readings are built from, without running a whole evaluation: byte
 * formatting, tile budgets, report and error texts, repainting, round planning and
 * self-similarity. The expected texts are compared word for word, so a change of wording has to be
 * made here too. The planning test takes its views from the shared test support and works its
 * expected distances out from their geometry. The self-similarity tests build synthetic sine tiles
 * and read them with and without valid sizes.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "orvane_core/bench/bench_test_support.hpp"
#include "orvane_core/bench/evaluate_report.hpp"
#include "orvane_core/bench/fit_error.hpp"
#include "orvane_core/bench/rounds.hpp"
#include "orvane_core/bench/score_self_similarity.hpp"
#include "orvane_core/bench/shown_bytes.hpp"

namespace orvane_core::bench {
namespace {

using testing::track_observation;

// The MB and GB cases show one decimal below 10 and none from 10 up, while KB shows none even at
// 1. For example 1610612736 is 1.5 times 1073741824.
TEST(EvaluateParts, ShownBytes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {1023, "1023 bytes"},      {1024, "1 KB"},         {1048576, "1.0 MB"},          {10485760, "10 MB"},
      {1073741824, "1.0 GB"},    {1610612736, "1.5 GB"}, {10737418240ull, "10 GB"},    {268435456, "256 MB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(shown_bytes(n), text) << n;
}

TEST(EvaluateParts, RoundTilesAgainstTheBudget) {
  // Two members read at R 24 with a search of 6: tiles of side 48 on a stride of 64.
  const std::uint32_t colour[] = {3, 3}, grey[] = {1, 1};
  // Both calls have two members and differ only in channels: going from one to three per member
  // adds 58368 bytes.
  EXPECT_EQ(round_tile_bytes(6.0, 24, 1.0, colour), 301056u);
  EXPECT_EQ(round_tile_bytes(6.0, 24, 1.0, grey), 242688u);
  // A NaN search is costed like a search of 1, so it still yields a usable byte count.
  EXPECT_EQ(round_tile_bytes(NAN, 24, 1.0, grey), round_tile_bytes(1.0, 24, 1.0, grey));
  // A huge search saturates at the largest value instead of wrapping round to a small one, which
  // would slip under the budget.
  EXPECT_EQ(round_tile_bytes(1e300, 24, 1.0, grey), std::numeric_limits<std::uint64_t>::max());
  const EvaluateError e{EvaluateError::Kind::OverBudget, 301056, 262144};
  // 301056 / 1024 is 294 and 262144 / 1024 is 256, hence the two KB figures.
  EXPECT_EQ(e.message(),
            "this round's tiles would take 294 KB and the budget is 256 KB; narrow the search or turn out the "
            "observations furthest from the projection");
  // The text is built from the numbers alone, even when the need is below the budget: 242688 bytes
  // are 237 KB, and the first 32 characters end after the 23.
  EXPECT_EQ((EvaluateError{EvaluateError::Kind::OverBudget, 242688, 262144}).message().substr(0, 32),
            "this round's tiles would take 23");
  // The two error types have to give the same wording for an exceeded budget.
  EXPECT_EQ(FitError::over_budget(301056, 262144).message(), e.message());
  EXPECT_EQ(FitError::bad_noise_level(0.0).message(),
            "the track cannot be classified as a point or a bearing: a noise level of 0 px weights no ray");
}

TEST(EvaluateParts, ReportText) {
  EvaluateReport r;
  r.measured = 3;
  r.unmeasured = 1;
  r.position = Vec3{1, 2.5, -3};
  // The total is the sum of both counts, 3 + 1, not a field of its own.
  EXPECT_EQ(r.to_string(), "measured 3 of 4 observations at (1.0000, 2.5000, -3.0000)");
  r.at_infinity = true;
  r.turned_in = 1;
  EXPECT_EQ(r.to_string(), "measured 3 of 4 observations along (1.0000, 2.5000, -3.0000) at infinity; the bars turned 1 in and 0 out");
  r.position.reset();
  r.turned_in = 0;
  // at_infinity is still true here; a missing position takes precedence over it.
  EXPECT_EQ(r.to_string(), "measured 3 of 4 observations; the track stands nowhere");
  r.stage = StageKind::Cluster;
  // Once the stage is Cluster, the track-stage fields no longer affect the text.
  EXPECT_EQ(r.to_string(), "measured 3 of 4 observations; no observation could anchor a template");
  r.reference = 2;
  EXPECT_EQ(r.to_string(), "measured 3 of 4 observations against observation 2");
}

TEST(EvaluateParts, RepaintSettlesOnTheSecondReading) {
  EditableTrack t;
  t.stage = TrackStage{};
  t.observations = {track_observation(0, {1, 1}, 0.9), track_observation(1, {1, 1}, 0.95)};
  EvaluateReport r1;
  const EditableTrack once = repaint(t, t, r1);
  // Both observations clear the default bars and start outside, so both are turned in, and a run
  // that turned something leaves a mark.
  EXPECT_EQ(r1.turned_in, 2u);
  EXPECT_TRUE(once.repainted());
  EvaluateReport r2;
  const EditableTrack twice = repaint(once, once, r2);
  // The mark makes the second call return its input, so no turns are counted and the track
  // compares equal.
  EXPECT_EQ(r2.turned_in + r2.turned_out, 0u);
  EXPECT_EQ(twice, once);
  EditableTrack by_hand = once;
  // Editing a marked track by hand must make the mark stop holding, otherwise the third repaint
  // would return early.
  by_hand.observations[0].pinned = true;
  by_hand.observations[1].track->zncc = 0.1;
  EvaluateReport r3;
  repaint(by_hand, by_hand, r3);
  // Only the unpinned observation with the lowered score of 0.1 is turned out; the pinned one
  // keeps its verdict.
  EXPECT_EQ(r3.turned_out, 1u);
}

TEST(EvaluateParts, PlanReadabilityAndRounds) {
  const testing::SmallViews v;
  const OrientedPatch patch = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  const PlanSettings settings;
  struct Case {
    Vec2d site;
    std::string reason;
  };
  // At depth 5 under f 500 a grid cell of 0.2/24 world units is 5/6 px.
  const std::vector<Case> cases{
      {{640, 240}, "it sits off the photograph"},
      {{639.5, 240}, "its seed sits 383 px from the projection, beyond the 64 px bound"},
      {{320 + 70 * 5.0 / 6.0, 240}, "its seed sits 70 px from the projection, beyond the 64 px bound"},
      {{320 + 60 * 5.0 / 6.0, 240}, ""},
      {{-0.0, 240}, "its seed sits 384 px from the projection, beyond the 64 px bound"},
      {{NAN, 240}, "it sits off the photograph"},
  };
  for (const Case& c : cases) {
    const Observation o = track_observation(0, {float(c.site[0]), float(c.site[1])});
    const auto reason = unreadable_reason(o, v.views[0], patch, settings);
    EXPECT_EQ(reason ? unmeasured_message(*reason) : "", c.reason) << c.site[0];
  }
  // The normal lies across the viewing direction, so the patch is seen edge-on, and the grazing
  // reason applies even with the seed on the projection.
  const OrientedPatch edge_on = OrientedPatch::from_center_normal({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.1, 0.1});
  const auto grazing = unreadable_reason(track_observation(0, {320, 240}), v.views[0], edge_on, settings);
  ASSERT_TRUE(grazing && std::holds_alternative<unmeasured::Grazing>(*grazing));
  EXPECT_EQ(unreadable_reason(Observation{}, v.views[0], patch, settings), Unmeasured(unmeasured::NoSite{}));
  // 5 px at 5/6 px per cell are 6 cells.
  EXPECT_NEAR(grid_distance(patch, v.views[0], {320, 240}, {325, 240}, 24), 6.0, 1e-9);

  // A grid below two cells acts as two: a cell of 0.1 world units is 10 px, so 319.5 px are 32 cells.
  for (std::uint32_t resolution : {0u, 1u, 2u}) {
    PlanSettings coarse = settings;
    coarse.resolution = resolution;
    // The bound is lowered to 20 because 32 cells would pass the default of 64.
    coarse.max_seed_offset_px = 20.0;
    const auto reason = unreadable_reason(track_observation(0, {639.5, 240}), v.views[0], patch, coarse);
    EXPECT_EQ(reason ? unmeasured_message(*reason) : "",
              "its seed sits 32 px from the projection, beyond the 20 px bound")
        << resolution;
    // The same 5 px are half a cell when a cell is 10 px, whichever of the three resolutions is
    // asked for.
    EXPECT_NEAR(grid_distance(patch, v.views[0], {320, 240}, {325, 240}, resolution), 0.5, 1e-9);
  }

  EditableTrack t;
  t.stage = TrackStage{};
  t.observations = {track_observation(1, {220, 240}, 0.9),  // out, image 1 free after the ins: first round
                    track_observation(0, {320, 240}, 0.9, Verdict::In),
                    track_observation(0, {321, 240}, 0.8),               // contested with 1
                    track_observation(2, {320, 340}, 0.9, Verdict::In),
                    track_observation(2, {900, 340}, 0.9)};              // off the photograph
  const Rounds rounds = plan_rounds(t, v.views, patch, settings);
  // The ins come first in track order, then an out observation whose image no in has taken. This
  // order is what the fake or real localiser receives.
  EXPECT_EQ(rounds.first_round, (std::vector<std::size_t>{1, 3, 0}));
  // Observation 2 is readable, but image 0 is already held by observation 1, so it is left to a
  // round of its own.
  EXPECT_EQ(rounds.contested, (std::vector<std::size_t>{2}));
  ASSERT_EQ(rounds.unreadable.size(), 1u);
  EXPECT_EQ(rounds.unreadable[0].first, 4u);
  // The contested round drops observation 1, which shares the image, and observation 0, which is
  // not in; the contested one goes last.
  EXPECT_EQ(rounds.contested_round(t, 2), (std::vector<std::size_t>{3, 2}));
}

TEST(EvaluateParts, SelfSimilarityOfATile) {
  constexpr std::size_t R = 16;
  std::vector<float> tile(R * R * 3);
  for (std::size_t y = 0; y < R; ++y)
    for (std::size_t x = 0; x < R; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        tile[(y * R + x) * 3 + c] = static_cast<float>(127.0 + 100.0 * std::sin(0.9 * x + 0.1 * c) * std::cos(1.3 * y));
  const auto patch = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  const SelfSimilarityReading r =
      score_self_similarity(tile, 3, R, {patch::self_similarity::Mat2{{{2, 0}, {0, 2}}}, patch});
  ASSERT_TRUE(r.radius);
  // The surface has 49 = 7 x 7 entries, which are shifts of up to 3 cells either way, so the
  // radius cannot exceed 3.
  EXPECT_GT(*r.radius, 0.0);
  EXPECT_LE(*r.radius, 3.0);
  ASSERT_TRUE(r.surface);
  EXPECT_EQ(r.surface->size(), 49u);
  // Index 24 is the middle of the 49, the zero shift, where the tile is compared with itself.
  EXPECT_EQ((*r.surface)[24], 1.0);
  ASSERT_TRUE(r.ellipse && r.ellipse->image_px && r.ellipse->patch);
  // Twelve floats do fit a 2 x 2 tile of three channels, so here it is the small side that gives
  // an empty reading, not the length.
  EXPECT_EQ(score_self_similarity(std::span(tile).first(12), 3, 2, {}), SelfSimilarityReading{});
  // The tile was made for side 16, so its length does not match side 15.
  EXPECT_EQ(score_self_similarity(tile, 3, R - 1, {}), SelfSimilarityReading{});
}

TEST(EvaluateParts, SelfSimilarityOfByteTilesIsThatOfTheirFloats) {
  constexpr std::size_t R = 16;
  const auto patch = OrientedPatch::from_center_normal({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0.1, 0.1});
  // Three and four channels (the fourth is alpha and not read), and refusals of the wrong lengths.
  for (const std::size_t channels : {3u, 4u, 1u}) {
    std::vector<std::uint8_t> bytes(R * R * channels);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Dividing by the channel count gives the pixel, whose remainder and quotient by R are
      // column and row. With three channels, byte 50 is pixel 16, so column 0, row 1, channel 2.
      const double x = static_cast<double>(i / channels % R), y = static_cast<double>(i / channels / R);
      const double c = static_cast<double>(i % channels);
      // The values stay between 27 and 227, so the cast cannot leave the byte range; it only cuts
      // off the fraction.
      bytes[i] = static_cast<std::uint8_t>(127.0 + 100.0 * std::sin(0.9 * x + 0.1 * c) * std::cos(1.3 * y));
    }
    // The floats are made from the truncated bytes rather than from the formula, which is why the
    // readings can be compared for exact equality.
    const std::vector<float> floats(bytes.begin(), bytes.end());
    const SelfSimilarityMapping mapping{patch::self_similarity::Mat2{{{2, 0}, {0, 2}}}, patch};
    const SelfSimilarityReading from_bytes =
        score_self_similarity(std::span<const std::uint8_t>(bytes), channels, R, mapping);
    const SelfSimilarityReading from_floats = score_self_similarity(floats, channels, R, mapping);
    ASSERT_TRUE(from_bytes.radius && from_bytes.surface) << channels;
    EXPECT_EQ(from_bytes.radius, from_floats.radius) << channels;
    EXPECT_EQ(from_bytes.radius_grid, from_floats.radius_grid) << channels;
    EXPECT_EQ(from_bytes.surface, from_floats.surface) << channels;
    EXPECT_EQ(from_bytes.tolerance, from_floats.tolerance) << channels;
    EXPECT_EQ(score_self_similarity(std::span<const std::uint8_t>(bytes).first(12), channels, R, mapping),
              SelfSimilarityReading{});
  }
}

}  // namespace
}  // namespace orvane_core::bench
