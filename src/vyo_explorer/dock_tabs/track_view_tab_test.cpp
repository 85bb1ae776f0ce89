#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "orvane_core/reconstruction/photograph_path.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/dock_tabs/tab_context.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::dock {
namespace {

// The controls one Track View frame drew, in drawing order.
std::vector<vyo_explorer::widgets::Record> track_tab_frame(state::AppState& app, Panels& panels) {
  viewer_3d::Viewer3D viewport;
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(700, 500));
  vyo_explorer::widgets::Registry registry;
  {
    vyo_explorer::widgets::RecordingScope scope(registry);
    TabContext ctx{app,   viewport,     panels, nullptr,      std::nullopt, std::nullopt, {},
                   {},    std::nullopt, false,  std::nullopt, false,        std::nullopt, false,
                   orvane_progress::Progress::none(), nullptr, nullptr};
    gui.frame([&] { ctx.ui(Tab::TrackView, Rect{{0.0f, 0.0f}, {700.0f, 500.0f}}); });
  }
  return registry.records();
}

std::vector<std::string> track_tab_labels(const std::vector<vyo_explorer::widgets::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.label);
  return out;
}

const vyo_explorer::widgets::Record* track_tab_find(const std::vector<vyo_explorer::widgets::Record>& records,
                                                    std::string_view label) {
  const auto at = std::ranges::find(records, label, &vyo_explorer::widgets::Record::label);
  return at == records.end() ? nullptr : &*at;
}

TEST(TrackViewShowFlow, WithoutAReconstructionOnlyTheCentredLabelShows) {
  state::AppState app;
  Panels panels;
  EXPECT_EQ(track_tab_labels(track_tab_frame(app, panels)), std::vector<std::string>{"No reconstruction loaded"});
}

TEST(TrackViewShowFlow, TheEmptyStateCarriesTheBenchHintAndTheGoToButton) {
  state::AppState app;
  app.load_demo(80);
  const scene::ReconId id = app.nodes[0].id;
  Panels panels;
  const std::string empty_hint =
      "To work on a track from a pixel: right-click it in the Image Detail panel and choose \"Start cluster on the "
      "bench here\".";
  EXPECT_EQ(track_tab_labels(track_tab_frame(app, panels)),
            (std::vector<std::string>{"Edit", "No point selected", "Go to Point...", empty_hint}));
  const auto records = track_tab_frame(app, panels);
  EXPECT_EQ(track_tab_find(records, "Go to Point...")->hover,
            "Type or paste a point index or pt3d_<hash>_<index> ID");
  EXPECT_FALSE(track_tab_find(records, "Edit")->enabled);

  for (const std::uint32_t point : {4u, 9u, 17u}) ASSERT_TRUE(app.put_point_on_bench(id, point).has_value());
  app.leave_focused_item();
  app.selected_point.reset();
  app.recent_items.clear();
  EXPECT_EQ(track_tab_labels(track_tab_frame(app, panels)).back(),
            "3 items on the bench: double-click one in the Scene tree's Bench groups to edit it.");
}

// A point on the bench can be edited while the node is busy; one off the bench cannot go on it.
TEST(TrackViewShowFlow, BusyDisablesTheEditBoxOnlyForAPointOffTheBench) {
  state::AppState app;
  app.load_demo(80);
  const scene::ReconId id = app.nodes[0].id;
  ASSERT_TRUE(app.put_point_on_bench(id, 4).has_value());
  app.leave_focused_item();
  Panels panels;
  // A task other than a bench job: a bench job would let the point go on the bench.
  auto gate = testing::occupy_slot(app, id, background::operations::BUNDLE_ADJUST);
  const std::string busy = app.nodes[0].label + " is busy: Bundle adjust is still running.";
  struct Case {
    std::uint32_t point;
    bool enabled;
    std::string hover;
  };
  for (const Case& c : {Case{4, true, "Put the selected point's track on the bench and edit it"},
                        Case{5, false, busy}}) {
    app.select_point(id, c.point);
    const auto records = track_tab_frame(app, panels);
    const auto* edit = track_tab_find(records, "Edit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->enabled, c.enabled) << c.point;
    EXPECT_EQ(edit->hover, c.hover) << c.point;
    EXPECT_EQ(edit->value, vyo_explorer::widgets::Value(false)) << c.point;
  }
  gate->store(true);
  for (int i = 0; i < 2000 && app.background_task; ++i) {
    (void)app.poll_background_task();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Focusing an item draws the body with its header and a ticked box, and the body enters the track.
TEST(TrackViewShowFlow, AFocusedItemIsEnteredAndItsCommitIsTried) {
  state::AppState app;
  app.load_demo(80);
  const scene::ReconId id = app.nodes[0].id;
  const auto label = app.put_point_on_bench(id, 4);
  ASSERT_TRUE(label.has_value());
  Panels panels;
  const auto records = track_tab_frame(app, panels);
  EXPECT_EQ(track_tab_find(records, "No point selected"), nullptr);
  EXPECT_EQ(track_tab_find(records, "Edit")->value, vyo_explorer::widgets::Value(true));
  const auto& body = panels.track_body.body;
  ASSERT_TRUE(body.entered.has_value());
  EXPECT_EQ(body.entered->label, *label);
  EXPECT_EQ(body.entered->point, std::optional<std::uint32_t>(4));
  EXPECT_TRUE(body.entered->editable);
  EXPECT_TRUE(body.commit_key.has_value());
  EXPECT_TRUE(body.sift_refusal.has_value());
  // The header's figures count the track's in observations.
  const auto track = app.bench_track(id, *label);
  ASSERT_TRUE(body.summary.has_value());
  ASSERT_TRUE(body.summary->first.has_value()) << "a point's track is at the track stage";
  EXPECT_EQ(body.summary->first->in_count,
            std::size_t(std::ranges::count(track->observations, orvane_core::bench::Verdict::In,
                                           &orvane_core::bench::Observation::verdict)));
  EXPECT_EQ(body.summary->second.track.track, track.get());
  EXPECT_TRUE(body.track_patch.has_value()) << "the patch picture is worked out on the first frame";

  // Leaving the item with nothing selected shows the empty state and drops the entered track.
  app.leave_focused_item();
  app.selected_point.reset();
  const auto after = track_tab_frame(app, panels);
  EXPECT_NE(track_tab_find(after, "No point selected"), nullptr);
  EXPECT_FALSE(panels.track_body.body.entered.has_value());
}

// A selected point off the bench is viewed: read-only, with its own identifier in the header.
TEST(TrackViewShowFlow, ASelectedPointOffTheBenchIsViewedReadOnly) {
  state::AppState app;
  app.load_demo(80);
  const scene::ReconId id = app.nodes[0].id;
  app.select_point(id, 6);
  Panels panels;
  const auto records = track_tab_frame(app, panels);
  EXPECT_EQ(track_tab_find(records, "No point selected"), nullptr);
  ASSERT_NE(track_tab_find(records, "Edit"), nullptr);
  EXPECT_EQ(track_tab_find(records, "Edit")->value, vyo_explorer::widgets::Value(false));
  const auto& body = panels.track_body.body;
  ASSERT_TRUE(body.entered.has_value());
  EXPECT_FALSE(body.entered->editable);
  EXPECT_EQ(body.entered->point, std::optional<std::uint32_t>(6));
  EXPECT_EQ(body.entered->reconstruction, id);
  EXPECT_EQ(body.thresholds, app.track_view_thresholds);
  EXPECT_FALSE(body.commit_key.has_value()) << "a viewed track is never committed";
  ASSERT_TRUE(body.summary && body.summary->first);
  EXPECT_EQ(body.summary->first->in_count, app.nodes[0].edited().point(6)->observations().size());
  EXPECT_EQ(body.summary->first->error, std::optional<double>(app.nodes[0].edited().point(6)->point().error));
}

// The photographs of every observed image are asked for on each frame, also once the paths are known: a
// cache that has let them go gets the requests again.
TEST(TrackViewShowFlow, EveryFrameAsksForThePhotographsOfTheTracksImages) {
  state::AppState app;
  app.load_demo(80);
  const scene::ReconId id = app.nodes[0].id;
  const auto label = app.put_point_on_bench(id, 4);
  ASSERT_TRUE(label.has_value());
  std::vector<std::filesystem::path> expected;
  for (const auto& obs : app.bench_track(id, *label)->observations) {
    if (const auto path = orvane_core::reconstruction::photograph_path_for_image(app.nodes[0].recon(), obs.image))
      expected.push_back(*path);
  }
  ASSERT_FALSE(expected.empty());
  using orvane_core::camera::photograph_cache::PhotographCache;
  const auto fresh_cache = [] {
    return std::make_shared<PhotographCache>(std::uint64_t{1} << 26, 1, [](const std::filesystem::path&) {
      return std::expected<orvane_core::camera::image::ImageU8, orvane_core::camera::image::ImageDecodeError>(
          orvane_core::camera::image::ImageU8(8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 7)));
    });
  };
  const auto all_cached = [&] {
    return std::ranges::all_of(expected, [&](const auto& path) { return app.photograph_cache->peek(path) != nullptr; });
  };
  Panels panels;
  const auto none_in_flight = [&] {
    std::lock_guard lock(app.photograph_requests->mutex);
    return app.photograph_requests->in_flight.empty();
  };
  for (int round = 0; round < 2; ++round) {
    // A job fills the cache before it leaves the in-flight set; until it has left, a request for its path
    // is taken as already queued, so the next round's single frame would ask for nothing.
    for (int i = 0; i < 10000 && !none_in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(none_in_flight()) << "round " << round;
    app.photograph_cache = fresh_cache();
    (void)track_tab_frame(app, panels);
    for (int i = 0; i < 10000 && !all_cached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(all_cached()) << "round " << round;
  }
}

}  // namespace
}  // namespace vyo_explorer::dock
