/*
 * Exercises the readers' JSON replies: polling and truncating the action log, lens and image
 * lookups with their refusals, image paging, and a background task that is absent, running or
 * failed. State is put together by hand for each test, from a log with a fixed wall clock, the
 * four-camera scene, or a task placed straight into its slot. Expected numbers follow from the
 * caps on log entries and phases and from the scene's four images, so changing a cap or the scene
 * means reworking them.
 */
#include "vyo_explorer/mcp/read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vyo_explorer/background/slot.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"

namespace vyo_explorer::mcp::read {
namespace {

using action_log::Actor;
using action_log::Kind;

constexpr Actor ALL[] = {Actor::User, Actor::Mcp, Actor::Viewer};

// A model whose log's wall clock stands still unless the test moves it, shown in UTC.
struct Logged {
  // Shared with the clock's lambda, which keeps its own copy of the pointer. Both see the same
  // instant, and the lambda stays valid even if the `Logged` object is moved.
  std::shared_ptr<action_log::WallTime> wall = std::make_shared<action_log::WallTime>(std::chrono::seconds(1'700'000'000));
  state::AppState app;

  Logged() {
    action_log::Clock clock;
    clock.wall = [w = wall] { return *w; };
    // Only the wall time is frozen; the steady clock is real, so measured durations vary from run
    // to run.
    clock.now = [] { return std::chrono::steady_clock::now(); };
    // Replaces the default log before any row is written, since rows already in it would be lost.
    app.action_log = action_log::ActionLog(clock, action_log::TimeZone::fixed(std::chrono::seconds(0)));
  }
  // Unkeyed rows never fold.
  void write(Actor actor, Kind kind, std::string text) {
    app.action_log.record_as(actor, kind, std::move(text));
  }
  Json log(std::uint64_t since, std::size_t limit, std::span<const Actor> actors = ALL, bool detail = false) {
    return get_action_log(app, since, limit, actors, detail);
  }
};

// Keeps the reply's order, so one comparison checks the order, the content and the number of
// entries.
std::vector<std::string> texts(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& e : reply.as_object().at("entries").as_array()) out.push_back(e.as_object().at("text").as_string());
  return out;
}

bool truncated(const Json& reply) { return reply.as_object().at("truncated").as_bool(); }

TEST(ReadActionLog, PollingReturnsOnlyWhatIsNewOrFolded) {
  Logged m;
  m.write(Actor::User, Kind::Selection, "one");
  m.write(Actor::Mcp, Kind::Scene, "two");
  const Json first = m.log(0, 200);
  EXPECT_EQ(texts(first), (std::vector<std::string>{"one", "two"}));
  const std::uint64_t revision = first.as_object().at("revision").as_u64();
  // The two writes took consecutive revisions, so the older row is exactly one behind the newest.
  EXPECT_EQ(first.as_object().at("oldest_revision").as_u64(), revision - 1);

  // Polling with the revision just received gives nothing, because only entries with a strictly
  // greater revision count as new.
  const Json none = m.log(revision, 200);
  EXPECT_TRUE(texts(none).empty());
  EXPECT_FALSE(truncated(none));

  m.write(Actor::Viewer, Kind::View, "three");
  EXPECT_EQ(texts(m.log(revision, 200)), (std::vector<std::string>{"three"}));

  // A keyed row folded into the newest one is reported again under its new revision.
  const std::uint64_t before = m.app.action_log.last_revision();
  m.app.action_log.record_at(*m.wall, Kind::Display, "size", false, "Point size 2");
  const std::uint64_t after_first = m.app.action_log.last_revision();
  // The kind and key match the row before it and the clock has not moved, so this replaces that
  // row.
  m.app.action_log.record_at(*m.wall, Kind::Display, "size", false, "Point size 3");
  // A reader from before both writes sees one row with the final text, not "Point size 2" followed
  // by "Point size 3".
  EXPECT_EQ(texts(m.log(before, 200)), (std::vector<std::string>{"Point size 3"}));
  // A reader that already has "Point size 2" must still be told about the change, which works
  // because folding gives the row a new revision.
  EXPECT_EQ(texts(m.log(after_first, 200)), (std::vector<std::string>{"Point size 3"}));
}

TEST(ReadActionLog, LimitActorsAndTruncation) {
  Logged m;
  // The six entries are three by the agent, then person 0, viewer 0 and person 1, so the two user
  // rows have another actor's row between them.
  for (int i = 0; i < 3; ++i) m.write(Actor::Mcp, Kind::Scene, fmt::format("agent {}", i));
  m.write(Actor::User, Kind::Selection, "person 0");
  m.write(Actor::Viewer, Kind::Session, "viewer 0");
  m.write(Actor::User, Kind::Selection, "person 1");

  const Actor user[] = {Actor::User};
  // Skipped actors count neither against the limit nor towards "truncated".
  const Json one = m.log(0, 1, user);
  EXPECT_EQ(texts(one), (std::vector<std::string>{"person 0"}));
  // Person 0 fills the page, viewer 0 is skipped, and person 1 is the further match that sets the
  // flag.
  EXPECT_TRUE(truncated(one));
  const Json two = m.log(0, 2, user);
  EXPECT_EQ(texts(two), (std::vector<std::string>{"person 0", "person 1"}));
  // The page is full here too, but the log ends without another match, so nothing was held back.
  EXPECT_FALSE(truncated(two));

  // Limit 0 tells only whether anything matches.
  EXPECT_TRUE(texts(m.log(0, 0)).empty());
  EXPECT_TRUE(truncated(m.log(0, 0)));
  // With nothing newer to find the flag is false, even though the limit of 0 is already reached.
  EXPECT_FALSE(truncated(m.log(m.app.action_log.last_revision(), 0)));
}

TEST(ReadActionLog, AtMostOneThousandEntries) {
  Logged m;
  for (int i = 0; i < 1200; ++i) m.write(Actor::User, Kind::Selection, fmt::format("row {}", i));
  // Asks for more than the cap, so the cap of 1000 is what ends the page and not the limit.
  const Json reply = m.log(0, 5000);
  const auto rows = texts(reply);
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.front(), "row 0");
  // The page begins at the oldest entry, so what is cut off is the newest: rows 1000 to 1199.
  EXPECT_EQ(rows.back(), "row 999");
  EXPECT_TRUE(truncated(reply));
}

TEST(ReadActionLog, EmptyLogReportsItsRevisionAsOldest) {
  Logged m;
  m.write(Actor::User, Kind::Selection, "gone");
  // Leaves no entry to take the oldest revision from, which forces the fallback to the log's last
  // one.
  m.app.action_log.clear();
  const Json reply = m.log(0, 200);
  EXPECT_TRUE(texts(reply).empty());
  EXPECT_EQ(reply.as_object().at("oldest_revision").as_u64(), m.app.action_log.last_revision());
}

TEST(ReadActionLog, EntryKeys) {
  Logged m;
  // The log stamps rows with its current actor, so it is set before each write. The query then
  // belongs to the agent and the failure to the user.
  m.app.action_log.actor = Actor::Mcp;
  m.app.action_log.write(*m.wall, Kind::query("get_scene"), std::nullopt, false, "get_scene",
                         action_log::Work::just_now());
  m.app.action_log.actor = Actor::User;
  m.app.action_log.fail(Kind::Edit, "Could not delete.");
  const Json reply = m.log(0, 200);
  const auto& entries = reply.as_object().at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  const auto& query = entries[0].as_object();
  EXPECT_EQ(query.at("tool").as_string(), "get_scene");
  EXPECT_EQ(query.at("kind").as_string(), "query");
  EXPECT_EQ(query.at("actor").as_string(), "mcp");
  // The fixture's 1,700,000,000 seconds at a zero offset. With the machine's own time zone this
  // text would differ from place to place.
  EXPECT_EQ(query.at("at").as_string(), "2023-11-14T22:13:20.000+00:00");
  EXPECT_FALSE(query.at("failed").as_bool());
  // Without the request the key is absent; with it, as at the end of this test, an entry that has
  // no rows gives an empty array.
  EXPECT_FALSE(query.contains("detail"));
  const auto& edit = entries[1].as_object();
  EXPECT_FALSE(edit.contains("tool"));
  EXPECT_TRUE(edit.at("failed").as_bool());
  EXPECT_EQ(edit.at("kind").as_string(), "edit");
  // A failure recorded this way carries no duration, so the key must be missing and not zero.
  EXPECT_FALSE(edit.contains("took_ms"));

  const Json with_detail = m.log(0, 200, ALL, true);
  const auto& detailed = with_detail.as_object().at("entries").as_array();
  EXPECT_TRUE(detailed[0].as_object().at("detail").as_array().empty());
}

TEST(ReadCameraIntrinsics, RecordImagesAndRefusals) {
  state::AppState app;
  auto r = testing::four_cameras();
  // A second lens no image is shot through.
  r.image_table.cameras.push_back(r.image_table.cameras[0]);
  // The copied lens would otherwise look just like the first; a width of 321 shows which record a
  // reply describes.
  r.image_table.cameras[1].width = 321;
  const std::uint32_t a = app.append_node(scene::SceneNode::create("a", std::nullopt, std::move(r))).value;
  const auto& base = app.node(scene::ReconId{a})->recon();

  const auto first = get_camera_intrinsics(app, std::string("a"), 0);
  ASSERT_TRUE(first.has_value()) << first.error().sentence();
  const auto& o = first->as_object();
  EXPECT_EQ(o.at("reconstruction_label").as_string(), "a");
  EXPECT_EQ(o.at("camera_intrinsics_index").as_u64(), 0u);
  EXPECT_EQ(o.at("camera_model").as_string(), std::string(base.image_table.cameras[0].model.name()));
  EXPECT_EQ(o.at("camera_image_indices").as_array().size(), 4u);
  const auto& parameters = o.at("parameters").as_object();
  const auto expected = base.image_table.cameras[0].parameters();
  // Checked before the loop: with equal sizes, finding each expected name also rules out surplus
  // ones.
  ASSERT_EQ(parameters.size(), expected.size());
  for (const auto& [name, value] : expected) EXPECT_DOUBLE_EQ(parameters.at(name).number_as_double(), value) << name;
  // No feature files lie beside an unsaved reconstruction; its observations still give an outermost one.
  const auto& outermost = o.at("outermost_keypoint").as_object();
  EXPECT_TRUE(outermost.at("detected").is_null());
  EXPECT_EQ(outermost.at("detected_camera_images").as_u64(), 0u);
  ASSERT_TRUE(outermost.at("observed").is_object());
  const auto& observed = outermost.at("observed").as_object();
  EXPECT_GT(observed.at("radius_px").number_as_double(), 0.0);
  EXPECT_EQ(observed.at("xy").as_array().size(), 2u);

  // No label is given, and the only loaded reconstruction answers. Lens 1 has no images, which is
  // an empty list and not a refusal.
  const auto unused = get_camera_intrinsics(app, std::nullopt, 1);
  ASSERT_TRUE(unused.has_value()) << unused.error().sentence();
  EXPECT_TRUE(unused->as_object().at("camera_image_indices").as_array().empty());
  EXPECT_EQ(unused->as_object().at("width").as_u64(), 321u);

  // Index 2 is the first invalid one for two lenses, so this catches a bound that is off by one.
  const auto beyond = get_camera_intrinsics(app, std::string("a"), 2);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().sentence(), "a has 2 camera intrinsics records \u2014 index 2 is out of range.");
  state::AppState empty;
  const auto nothing = get_camera_intrinsics(empty, std::nullopt, 0);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().sentence(),
            "No reconstruction is selected \u2014 name one with reconstruction_label, or open a file first.");
}

double at(const Json& stats, const char* key) { return stats.as_object().at(key).as_double(); }

TEST(ReadCameraImage, ErrorSummaryPositions) {
  // No values at all and no finite values are treated alike: there is no summary, rather than one
  // full of zeros.
  EXPECT_TRUE(render::error_stats(std::vector<double>{}).is_null());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(render::error_stats(std::vector<double>{nan, nan}).is_null());

  // The NaN is dropped before counting, so k = 1 and each statistic is the one value left.
  const Json one = render::error_stats(std::vector<double>{7.0, nan});
  EXPECT_EQ(at(one, "mean"), 7.0);
  EXPECT_EQ(at(one, "median"), 7.0);
  EXPECT_EQ(at(one, "p95"), 7.0);

  // k = 2: the median is position 1 and p95 min(1, 1).
  const Json two = render::error_stats(std::vector<double>{5.0, nan, 1.0});
  // The mean is (5 + 1) / 2 = 3. Sorted, the values are 1 and 5, so position 1 holds 5, the upper
  // of the two and not their average.
  EXPECT_EQ(at(two, "mean"), 3.0);
  EXPECT_EQ(at(two, "median"), 5.0);
  EXPECT_EQ(at(two, "p95"), 5.0);

  const Json four = render::error_stats(std::vector<double>{4.0, 2.0, 3.0, 1.0});
  EXPECT_EQ(at(four, "mean"), 2.5);
  // Sorted, the values are 1, 2, 3, 4: the median sits at position 4 / 2 = 2, which holds 3, and
  // p95 at position 3, the last.
  EXPECT_EQ(at(four, "median"), 3.0);
  EXPECT_EQ(at(four, "p95"), 4.0);

  // k = 20, shuffled: the median is position 10 and p95 position 19, not the mean of neighbours.
  std::vector<double> twenty;
  // 7 and 20 share no factor, so i × 7 mod 20 hits each of 0 to 19 once, in the order 0, 7, 14, 1
  // and so on. The values are then 0.5 to 19.5 with a mean of 10.
  for (int i = 0; i < 20; ++i) twenty.push_back(double((i * 7) % 20) + 0.5);
  // Infinity must be dropped like NaN; if it were kept, the mean would be infinite and the
  // positions would shift.
  twenty.push_back(std::numeric_limits<double>::infinity());
  const Json stats = render::error_stats(twenty);
  EXPECT_EQ(at(stats, "mean"), 10.0);
  // Position 10 holds 10.5, while averaging it with its neighbour 9.5 would give 10.
  EXPECT_EQ(at(stats, "median"), 10.5);
  EXPECT_EQ(at(stats, "p95"), 19.5);
}

TEST(ReadCameraImage, ReplyAndRefusals) {
  state::AppState app;
  const std::uint32_t a = app.append_node(scene::SceneNode::create("a", std::nullopt, testing::four_cameras())).value;
  const auto& base = app.node(scene::ReconId{a})->recon();
  const auto reply = get_camera_image(app, std::string("a"), CameraImageSel(camera_image_sel::Index{2}));
  ASSERT_TRUE(reply.has_value()) << reply.error().sentence();
  const auto& o = reply->as_object();
  EXPECT_EQ(o.at("index").as_u64(), 2u);
  EXPECT_EQ(o.at("name").as_string(), "shots/day1/cam_c.jpg");
  std::uint64_t seen = 0;
  // Counted here straight from the observations, whereas the reader takes its count from the
  // number of measured errors.
  for (const auto& ob : base.point_set.observations) seen += ob.image_index == 2 ? 1 : 0;
  EXPECT_EQ(o.at("observations").as_u64(), seen);
  const auto center = base.image_table.images[2].camera_center();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(o.at("center").as_array()[i].as_double(), center[i]);
  EXPECT_EQ(o.at("quaternion_wxyz").as_array().size(), 4u);
  // Exactly the model, the height and the width; the full parameters belong to the lens reply.
  EXPECT_EQ(o.at("camera_intrinsics").as_object().size(), 3u);
  ASSERT_TRUE(o.at("reproj_error").is_object());
  // Only the order is checked, as p95 can never lie below the median of the same sorted values.
  EXPECT_GE(at(o.at("reproj_error"), "p95"), at(o.at("reproj_error"), "median"));

  const auto beyond = get_camera_image(app, std::string("a"), CameraImageSel(camera_image_sel::Index{4}));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().sentence(), "a has 4 camera images \u2014 index 4 is out of range.");
}

TEST(ReadCameraImages, PagesSaturateAndCapAt500) {
  state::AppState app;
  app.append_node(scene::SceneNode::create("a", std::nullopt, testing::four_cameras()));
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t offset, limit;
    std::vector<std::uint64_t> indexes;
  };
  // The last two cases would wrap if offset and limit were simply added. For `huge - 1` with limit
  // `huge`, the span is first cut to 500, the offset exceeds max - 500, and the end becomes 4, so
  // the page is empty.
  const std::vector<Case> cases = {
      {0, 50, {0, 1, 2, 3}}, {1, 2, {1, 2}}, {3, 1000, {3}}, {0, 0, {}}, {4, 10, {}}, {huge, 1, {}}, {huge - 1, huge, {}},
  };
  for (const Case& c : cases) {
    const auto reply = list_camera_images(app, std::nullopt, c.offset, c.limit);
    ASSERT_TRUE(reply.has_value()) << reply.error().sentence();
    const auto& o = reply->as_object();
    std::vector<std::uint64_t> indexes;
    for (const Json& row : o.at("camera_images").as_array()) indexes.push_back(row.as_object().at("index").as_u64());
    EXPECT_EQ(indexes, c.indexes) << c.offset << " " << c.limit;
    // The offset comes back unclamped, even when it lies far past the four images.
    EXPECT_EQ(o.at("offset").as_u64(), c.offset);
    EXPECT_EQ(o.at("total").as_u64(), 4u);
  }
  // Each row's count matches the image's own reply.
  const auto page = list_camera_images(app, std::string("a"), 0, 50);
  // The list counts by scanning all observations and the single reply by its measured errors, so
  // this loop proves that the two ways agree.
  for (const Json& row : page->as_object().at("camera_images").as_array()) {
    const auto index = row.as_object().at("index").as_u64();
    const auto one = get_camera_image(app, std::string("a"), CameraImageSel(camera_image_sel::Index{index}));
    EXPECT_EQ(row.as_object().at("observations").as_u64(), one->as_object().at("observations").as_u64());
  }
}

background::BackgroundTask running(progress::Collector collector) {
  // Only the second half of the channel goes into the task; the first is destroyed when this
  // function returns.
  auto channel = background::report_channel();
  // Filled by position, so the order has to follow the struct's fields. The 7 is the serial that
  // comes back as "operation_id".
  return background::BackgroundTask{std::move(channel.second),
                                    background::operations::BUNDLE_ADJUST,
                                    "a",
                                    std::nullopt,
                                    std::chrono::steady_clock::now(),
                                    std::move(collector),
                                    nullptr,
                                    nullptr,
                                    7,
                                    Actor::Mcp,
                                    std::nullopt, {}};
}

TEST(ReadBackgroundTask, NothingRunYet) {
  state::AppState app;
  const Json reply = get_background_task(app);
  const auto& o = reply.as_object();
  // Exactly two keys, so no label, text or phase list appears when there is no task to describe.
  EXPECT_EQ(o.size(), 2u);
  EXPECT_FALSE(o.at("finished").as_bool());
  EXPECT_FALSE(o.at("running").as_bool());
}

TEST(ReadBackgroundTask, RunningPhasesAreCappedToTheNewest) {
  state::AppState app;
  progress::Collector collector(false);
  for (int i = 0; i < 199; ++i) {
    // The handle dies at the end of each pass, which closes the phase before the next one starts.
    auto phase = collector.phase(fmt::format("step {}", i));
  }
  // Held in a variable until the test ends, so this phase is still open when the reply is read and
  // becomes the current one.
  auto open = collector.phase("last step");
  // Passes a copy of the collector, and the reply still shows the phases recorded through the
  // original.
  app.background_task.emplace(running(collector));
  const Json reply = get_background_task(app);
  const auto& o = reply.as_object();
  EXPECT_TRUE(o.at("running").as_bool());
  EXPECT_TRUE(o.at("cancellable").as_bool());
  EXPECT_EQ(o.at("operation").as_string(), "Bundle adjust");
  EXPECT_EQ(o.at("operation_id").as_u64(), 7u);
  EXPECT_EQ(o.at("phase").as_string(), "last step");
  // No count was ever reported, so the key is absent rather than 0 of 0.
  EXPECT_FALSE(o.contains("progress"));
  const auto& phases = o.at("phases").as_array();
  // 199 closed phases and one open make 200. The newest 128 stay and one notice is added in front,
  // giving 129; 200 - 128 = 72 were dropped, so the first one kept is step 72.
  ASSERT_EQ(phases.size(), 129u);
  EXPECT_EQ(phases[0].as_object().at("text").as_string(), "72 earlier events dropped");
  EXPECT_EQ(phases[1].as_object().at("name").as_string(), "step 72");
  EXPECT_EQ(phases[128].as_object().at("name").as_string(), "last step");
}

TEST(ReadBackgroundTask, LastFailedOperation) {
  state::AppState app;
  std::vector<progress::Detail> stages;
  // Two more than the 128 that are kept, so the drop is as small as it can be while still needing
  // a plural.
  for (int i = 0; i < 130; ++i) stages.push_back(progress::Message{fmt::format("m {}", i), false, 0});
  app.last_finished.emplace(background::FinishedTask{background::Outcome{false, "Bundle adjust failed: no images."},
                                                     background::operations::BUNDLE_ADJUST, "a", std::move(stages),
                                                     std::nullopt, std::nullopt, std::chrono::milliseconds(1500), 3,
                                                     nullptr});
  const Json reply = get_background_task(app);
  const auto& o = reply.as_object();
  EXPECT_FALSE(o.at("running").as_bool());
  EXPECT_TRUE(o.at("finished").as_bool());
  // True only because the outcome is neither a success nor cancelled.
  EXPECT_TRUE(o.at("failed").as_bool());
  // 1500 ms go out as seconds under this key, unlike the phase rows, which use milliseconds.
  EXPECT_DOUBLE_EQ(o.at("elapsed_s").as_double(), 1.5);
  EXPECT_EQ(o.at("operation_id").as_u64(), 3u);
  EXPECT_EQ(o.at("reconstruction_label").as_string(), "a");
  EXPECT_EQ(o.at("text").as_string(), "Bundle adjust failed: no images.");
  const auto& phases = o.at("phases").as_array();
  // The cap counts messages just as it counts phases: 128 kept and the notice make 129, starting
  // at "m 2".
  ASSERT_EQ(phases.size(), 129u);
  EXPECT_EQ(phases[0].as_object().at("text").as_string(), "2 earlier events dropped");
  EXPECT_EQ(phases[1].as_object().at("text").as_string(), "m 2");
}

}  // namespace
}  // namespace vyo_explorer::mcp::read
