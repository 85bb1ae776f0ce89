/*
 * Runs judge on small synthetic tracks and compares the refusal sentence, the stage and the Final
 * record with expected values. A Row describes one track and track_of builds it. The first test
 * walks a table in which each refused case breaks one bar while the bars before it hold; the
 * second edits single measurements after building, to check what the record counts. The pixel
 * asked about is (10, 20) throughout, which is also the keypoint of the observations after the
 * query.
 */
#include "orvane_core/bench/track_at_pixel/finish/gates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvane_core::bench::track_at_pixel::finish {
namespace gates_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The case table fills this by position, so reordering the fields changes what the cases mean.
struct Row {
  std::optional<std::array<float, 2>> keypoint;  // of the query observation
  double zncc = 0.9;
  std::optional<double> projection;  // every in's offset
  Verdict query = Verdict::In;
  std::size_t ins = 3;
};

// `ins` in observations (the query first) at ZNCC `zncc`, and one out observation far off.
EditableTrack track_of(const Row& row) {
  EditableTrack t;
  for (std::size_t i = 0; i < row.ins + 1; ++i) {
    Observation o;
    o.image = static_cast<std::uint32_t>(i);
    o.verdict = i < row.ins ? Verdict::In : Verdict::Out;
    TrackMeasurement m;
    m.keypoint = std::array<float, 2>{10.0F, 20.0F};
    m.zncc = row.zncc;
    m.zncc_middle = row.zncc - 0.1;
    // The out observation gets 99 px, far over the 1.5 px bar, so an accepted case also proves
    // that outs do not enter the largest offset.
    m.projection_offset_px = i < row.ins ? row.projection : std::optional<double>(99.0);
    o.track = m;
    t.observations.push_back(o);
  }
  // Replaces what the loop gave observation 0; with an Out query, one fewer than row.ins stays in.
  t.observations[0].verdict = row.query;
  t.observations[0].track->keypoint = row.keypoint;
  return t;
}

TEST(Gates, EachBarInOrderWithItsSentence) {
  const std::array<float, 2> on{10.0F, 20.0F};
  const std::array<float, 2> off{13.0F, 24.0F};  // 5 px away
  struct Case {
    Row row;
    std::string sentence;  // empty: accepted
    // Expected in the record; empty in the cases that an earlier bar refuses.
    std::optional<double> max_offset;
  };
  // The case with the query out asks for 4 ins so that 3 remain and the view count cannot be what
  // fails. A missing and a NaN projection both leave no finite offset, hence inf.
  const std::vector<Case> cases{
      {{on, 0.9, 1.0, Verdict::In, 3}, "", 1.0},
      {{on, 0.9, 1.5, Verdict::In, 3}, "", 1.5},  // exactly at the bar
      {{on, 0.8, 1.0, Verdict::In, 3}, "", 1.0},  // exactly at the median bar
      {{on, 0.9, 1.0, Verdict::Out, 4},
       "the queried sighting did not survive the final thresholds",
       std::nullopt},
      {{off, 0.9, 1.0, Verdict::In, 3},
       "the fitted sighting sits 5.0 px from the pixel asked about (bar 2.0 px)",
       std::nullopt},
      {{std::nullopt, 0.9, 1.0, Verdict::In, 3},
       "the fitted sighting sits NaN px from the pixel asked about (bar 2.0 px)",
       std::nullopt},
      {{on, 0.9, 1.0, Verdict::In, 2}, "only 2 views kept (bar 3)", std::nullopt},
      {{on, 0.79, 1.0, Verdict::In, 3}, "median ZNCC 0.790 is under 0.8", std::nullopt},
      {{on, 0.9, 1.6, Verdict::In, 3},
       "a kept view sits 1.6 px from the point's projection (bar 1.5 px)",
       1.6},
      {{on, 0.9, std::nullopt, Verdict::In, 3},
       "a kept view sits inf px from the point's projection (bar 1.5 px)",
       kInf},
      {{on, 0.9, kNaN, Verdict::In, 3},
       "a kept view sits inf px from the point's projection (bar 1.5 px)",
       kInf},
  };
  for (const Case& c : cases) {
    std::vector<StageRecord> records;
    const auto judged = judge(track_of(c.row), {10.0, 20.0}, FinishOptions{}, records);
    EXPECT_EQ(judged ? std::string() : judged.error().reason, c.sentence);
    if (!judged) {
      EXPECT_EQ(judged.error().stage, RefusalStage::Gate);
    }
    // One record is expected on refusal as well as on acceptance.
    ASSERT_EQ(records.size(), 1U) << c.sentence;
    const auto& f = std::get<stage::Final>(records[0]);
    EXPECT_EQ(f.max_projection_offset_px, c.max_offset) << c.sentence;
    // Without a keypoint the record's offset stays empty, although the sentence prints NaN.
    EXPECT_EQ(f.query_offset_px.has_value(), c.row.keypoint.has_value());
  }
}

TEST(Gates, TheFinalRecordCountsInsAndTakesBothMedians) {
  Row row{std::array<float, 2>{13.0F, 24.0F}, 0.9, 1.0, Verdict::In, 3};
  EditableTrack t = track_of(row);
  t.observations[1].track->zncc = 0.5;
  t.observations[1].track->zncc_middle = 0.4;
  t.observations[2].track->zncc_middle.reset();
  t.observations[3].track->zncc = 0.1;  // out: not counted
  std::vector<StageRecord> records;
  FinishOptions options;
  // The keypoint (13, 24) lies hypot(3, 4) = 5 px away, so this bar is met exactly.
  options.max_query_offset_px = 5.0;
  options.min_zncc_median = 0.0;
  ASSERT_TRUE(judge(t, {10.0, 20.0}, options, records));
  const auto& f = std::get<stage::Final>(records.at(0));
  EXPECT_EQ(f.in, 3U);
  // The ins hold 0.9, 0.5 and 0.9; counting the out's 0.1 would give (0.5 + 0.9) / 2 = 0.7
  // instead.
  EXPECT_DOUBLE_EQ(f.zncc_median, 0.9);
  EXPECT_DOUBLE_EQ(f.zncc_middle_median, 0.6);  // (0.8 + 0.4) / 2 over the two that have one
  EXPECT_DOUBLE_EQ(*f.query_offset_px, 5.0);
}

}  // namespace gates_test
}  // namespace orvane_core::bench::track_at_pixel::finish
