/*
 * Checks the edits that judge a bench track, and the selection of its observations, by the
 * sentence each one logs. VerdictScene puts a track with known scores on a bench and focuses it.
 * row_of() runs one operation and turns its outcome into a string, while also checking that a
 * version was pushed exactly when the row names a step. Within a test the operations build on each
 * other, so moving or removing one changes what the later ones should report.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/bench/bench_test_support.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::state {
namespace {

namespace cb = orvane_core::bench;
using cb::testing::track_observation;
using cb::Verdict;
using testing::Rows;
using testing::step_text;
using testing::Viewer;

// A four_cameras node whose bench holds "A": a track-stage track of four measured observations, one per
// image: 0 in (0.9), 1 in (0.85), 2 in (0.8), 3 out and pinned (0.5); "A" focused.
struct VerdictScene {
  Viewer m;
  ReconId id;
  VerdictScene() {
    id = m.app.append_node(SceneNode::from_path("/data/four.zuvo", testing::four_cameras()));
    cb::EditableTrack t;
    t.stage = cb::TrackStage{};
    // The scores are spaced so that a bar between two of them separates the track: 0.82 keeps 0.9
    // and 0.85 and rejects 0.8 and 0.5.
    t.observations = {track_observation(0, {100, 100}, 0.9, Verdict::In),
                      track_observation(1, {110, 100}, 0.85, Verdict::In),
                      track_observation(2, {120, 100}, 0.8, Verdict::In),
                      track_observation(3, {130, 100}, 0.5, Verdict::Out, true)};
    m.node(id).history.replace_current_bench(std::make_shared<const cb::Bench>(cb::Bench{}.put("A", t).first));
    // EXPECT rather than ASSERT, because a fatal googletest assertion returns from the function
    // and cannot be used in a constructor.
    EXPECT_EQ(m.app.focus_bench_item(id, "A"), std::nullopt);
    m.rows();
  }
  std::string image(std::uint32_t i) { return m.app.image_name(id, i); }
  // The one row the operation wrote; a row without serials must have pushed nothing.
  std::string row_of(const std::function<std::optional<std::string>()>& op) {
    const std::size_t before = m.node(id).history.versions.size();
    const auto refused = op();
    const bool pushed = m.node(id).history.versions.size() != before;
    if (refused) return pushed ? "refused after a push" : "refused: " + *refused;
    const auto rows = m.rows();
    if (rows.size() != 1) return fmt::format("{} rows", rows.size());
    // step_text is taken after the operation and so describes the newest step. A push without that
    // ending, and the ending without a push, are both reported.
    if (pushed != rows[0].ends_with(step_text(m.node(id)))) return "pushed " + std::to_string(pushed) + ": " + rows[0];
    return rows[0];
  }
  // Reads the current version on each call, so an expectation placed after a step sees the track
  // that step produced.
  const cb::EditableTrack& track() { return *m.node(id).history.current_version().bench->track("A"); }
};

TEST(BenchVerdicts, EachOperationWritesItsSentence) {
  VerdictScene s;
  auto& app = s.m.app;
  // A lambda, because the step text changes with each push and has to be read after the operation
  // under test.
  const auto serials = [&] { return " " + step_text(s.m.node(s.id)); };
  const std::vector<std::size_t> all{0, 1, 2, 3}, first_three{0, 1, 2}, one{3}, zero{0};
  std::string r;

  r = s.row_of([&] { return app.pin_bench_verdicts(s.id, "A", first_three); });
  EXPECT_EQ(r, "bench: Pinned 3 verdicts in A: 3 in, 0 out" + serials());
  // Observation 3 was pinned from the start and the step above pinned the other three, so nothing
  // is left to pin.
  r = s.row_of([&] { return app.pin_bench_verdicts(s.id, "A", all); });
  EXPECT_EQ(r, "bench: Left the verdicts pinned in A: no effect, every one of them is pinned already");
  r = s.row_of([&] { return app.pin_bench_verdicts(s.id, "A", one); });
  EXPECT_EQ(r, "bench: Left " + s.image(3) + " pinned in A: no effect, it is pinned already");

  // Observation 2 is pinned by now. A verdict set by hand overrides a pin, and the reverse turn
  // below works the same way.
  r = s.row_of([&] { return app.set_bench_verdict(s.id, "A", 2, Verdict::Out); });
  EXPECT_EQ(r, "bench: Turned " + s.image(2) + " out of A" + serials());
  r = s.row_of([&] { return app.set_bench_verdict(s.id, "A", 2, Verdict::Out); });
  EXPECT_EQ(r, "bench: Left " + s.image(2) + " out in A: no effect, it is out and pinned already");
  r = s.row_of([&] { return app.set_bench_verdict(s.id, "A", 2, Verdict::In); });
  EXPECT_EQ(r, "bench: Turned " + s.image(2) + " in to A" + serials());
  // The track holds observations 0 to 3, so 4 is the first index past its end.
  r = s.row_of([&] { return app.set_bench_verdict(s.id, "A", 4, Verdict::In); });
  EXPECT_EQ(r, "refused: A has no observation 4.");

  // Its score of 0.9 passes the thresholds, so the observation stays in and loses only its pin.
  r = s.row_of([&] { return app.unpin_bench_verdicts(s.id, "A", zero); });
  EXPECT_EQ(r, "bench: Handed " + s.image(0) + " back to the thresholds in A: in" + serials());
  r = s.row_of([&] { return app.unpin_bench_verdicts(s.id, "A", zero); });
  EXPECT_EQ(r, "bench: Left " + s.image(0) + " to the thresholds in A: no effect, it is not pinned");
  // An in but unpinned observation set in again only gains its pin.
  r = s.row_of([&] { return app.set_bench_verdict(s.id, "A", 0, Verdict::In); });
  EXPECT_EQ(r, "bench: Pinned " + s.image(0) + " (in) in A" + serials());

  // Unpinning everything: the bars judge 0.9, 0.85 and 0.8 in and 0.5 out, so nothing moves.
  r = s.row_of([&] { return app.unpin_bench_verdicts(s.id, "A", all); });
  EXPECT_EQ(r, "bench: Handed 4 verdicts back to the thresholds in A: none moved, leaving 3 in, 1 out" + serials());
  r = s.row_of([&] { return app.unpin_bench_verdicts(s.id, "A", all); });
  EXPECT_EQ(r, "bench: Left the verdicts to the thresholds in A: no effect, none of them is pinned");

  // A copy, changed one field at a time, so that each call differs from the stored thresholds in a
  // single bar.
  cb::Thresholds bars = s.track().thresholds;
  r = s.row_of([&] { return app.apply_bench_thresholds(s.id, "A", bars); });
  EXPECT_EQ(r, "bench: Applied the thresholds to A: no effect, every verdict is already the one they propose");
  bars.geometry_search_min_relative_zncc = 0.5;
  r = s.row_of([&] { return app.apply_bench_thresholds(s.id, "A", bars); });
  EXPECT_EQ(r, "bench: Applied the thresholds to A: 0 in, 0 out, 0 pinned, 0 unmeasured" + serials())
      << "a bar that judges nothing still makes a step";
  EXPECT_EQ(s.track().thresholds.geometry_search_min_relative_zncc, 0.5);
  // Only 0.8 falls between the old result and the new bar, so one verdict turns out. 0.5 was out
  // already, and no pins are counted because all of them were handed back above.
  bars.min_zncc = 0.82;
  r = s.row_of([&] { return app.apply_bench_thresholds(s.id, "A", bars); });
  EXPECT_EQ(r, "bench: Applied the thresholds to A: 0 in, 1 out, 0 pinned, 0 unmeasured" + serials());
  EXPECT_EQ(s.track().observations[2].verdict, Verdict::Out);

  // A walk only the fit can propose.
  r = s.row_of([&] { return app.accept_bench_walk(s.id, "A", 1); });
  // No fit has run on this track, so its observations carry no walked_to.
  EXPECT_EQ(r, "refused: Cannot accept a walk for observation 1 of A: the last fit did not keep it at its seed.");
}

TEST(BenchVerdicts, AWalkIsAcceptedOnceAndNamesTheDistance) {
  VerdictScene s;
  // A copy, because the track on the bench is const; the changed one goes back in on a bench of
  // its own.
  cb::EditableTrack t = s.track();
  t.observations[1].track->walked_to = cb::Vec2d{140.0, 90.0};
  // Differs from the true distance, so the row shows which figure was used. From (110, 100) to
  // (140, 90) is sqrt(30 * 30 + 10 * 10), about 31.6.
  t.observations[1].track->walked_px = 33.3;
  s.m.node(s.id).history.replace_current_bench(std::make_shared<const cb::Bench>(cb::Bench{}.put("A", t).first));
  ASSERT_EQ(s.m.app.focus_bench_item(s.id, "A"), std::nullopt);
  // Focusing writes a row even when it has no effect, and row_of accepts exactly one row, so the
  // log is emptied first.
  s.m.rows();
  std::string r = s.row_of([&] { return s.m.app.accept_bench_walk(s.id, "A", 1); });
  EXPECT_EQ(r, "bench: Accepted the walk of observation 1 of A: moved 31.6 px to (140.0, 90.0) in " + s.image(1) + " " +
                   step_text(s.m.node(s.id)));
  // Accepting a walk counts as a decision by hand: the observation was unpinned before and is
  // pinned after.
  EXPECT_TRUE(s.track().observations[1].pinned);
  // Sighting drops the reading that proposed the walk, so a second accept has nothing to take.
  r = s.row_of([&] { return s.m.app.accept_bench_walk(s.id, "A", 1); });
  EXPECT_EQ(r, "refused: Cannot accept a walk for observation 1 of A: the last fit did not keep it at its seed.");
}

TEST(BenchVerdicts, AddingAnObservationNamesTheClamp) {
  VerdictScene s;
  Seeded seeded;
  // row_of expects an optional refusal, while adding returns the placed seed or an error. The
  // lambda translates between them and hands the seed out through the captured variable.
  const std::string r = s.row_of([&]() -> std::optional<std::string> {
    auto added = s.m.app.add_bench_observation(s.id, "A", 1, seed::Pixel{{-20.0, 30.0}, std::nullopt});
    if (!added) return added.error();
    seeded = *added;
    return std::nullopt;
  });
  // Only x lies outside the photograph: -20 becomes 0 and y stays 30. The row gives both
  // positions.
  EXPECT_EQ(r, "bench: Added " + s.image(1) + " to A, clamped to the photograph from (-20.0, 30.0) to (0.0, 30.0) " +
                   step_text(s.m.node(s.id)));
  EXPECT_EQ(seeded.clamped_from, (std::array{-20.0, 30.0}));
  ASSERT_EQ(s.track().observations.size(), 5u);
  // The new observation goes to the end, at index 4, and starts out and unpinned, so adding it
  // does not yet count it in.
  EXPECT_EQ(s.track().observations[4].verdict, Verdict::Out);
  EXPECT_FALSE(s.track().observations[4].pinned);
}

TEST(BenchVerdicts, SelectionSortsDropsDuplicatesAndWritesOnlyChanges) {
  VerdictScene s;
  auto& app = s.m.app;
  // picked is out of order and holds 3 twice, so one call covers both the sorting and the dropping
  // of duplicates.
  const std::vector<std::size_t> picked{3, 1, 3}, none{}, past{4};
  ASSERT_EQ(app.select_bench_observations(s.id, "A", picked), std::nullopt);
  EXPECT_EQ(s.m.rows(), Rows{"selection: Selected observations 1, 3 of A"});
  EXPECT_EQ(app.bench_selection_of(s.id, "A"), (std::vector<std::size_t>{1, 3}));
  // The same unsorted list again. It is compared only after sorting, so it matches the stored {1,
  // 3}.
  ASSERT_EQ(app.select_bench_observations(s.id, "A", picked), std::nullopt);
  EXPECT_TRUE(s.m.rows().empty()) << "the same selection writes nothing";
  EXPECT_EQ(app.select_bench_observations(s.id, "A", past), "A has 4 observations; there is no observation 4.");

  // Toggling 1 leaves {3}, which also shows that the refused call above did not disturb {1, 3}.
  app.pick_bench_observation(s.id, "A", 1, true);
  EXPECT_EQ(s.m.rows(), Rows{"selection: Selected observation 3 of A"});
  EXPECT_EQ(app.selected_bench_observation(s.id, "A"), 3u);
  // Without toggle, 2 replaces 3 instead of joining it.
  app.pick_bench_observation(s.id, "A", 2, false);
  EXPECT_EQ(s.m.rows(), Rows{"selection: Selected observation 2 of A"});
  ASSERT_EQ(app.select_bench_observations(s.id, "A", none), std::nullopt);
  EXPECT_EQ(s.m.rows(), Rows{"selection: Cleared the selected observations of A"});

  app.unfocus_bench_item();
  s.m.rows();
  EXPECT_EQ(app.select_bench_observations(s.id, "A", picked),
            "A is not the focused item, and only the focused item has selected observations. Focus it first.");
  // The same refusal as above, but this call returns nothing, so the sentence arrives as a failed
  // row.
  app.pick_bench_observation(s.id, "A", 0, false);
  EXPECT_EQ(s.m.rows(), Rows{"failed selection: A is not the focused item, and only the focused item has selected "
                             "observations. Focus it first."});
}

}  // namespace
}  // namespace vyo_explorer::state
