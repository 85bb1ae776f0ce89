/*
 * Exercises the two pixel jobs from their starts, through their worker bodies, to their landings.
 * LandingScene loads a node into a viewer, and run_of and pixel_run make the records a finished
 * worker would hand over, so the landings can be tested without a real search. Some tests call the
 * landing directly; others go through the background slot, which adds the check for a changed
 * version and the logged rows. The usual pattern is to count versions and points, land, and
 * compare, so anything that prepares the bench has to come before the counts.
 */
#include "vyo_explorer/bench/pixel_jobs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "orvane_core/bench/steps.hpp"
#include "vyo_explorer/job_landing/bench_landing.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/state/edit_test_scenes.hpp"
#include "vyo_explorer/state/job_test_support.hpp"

namespace vyo_explorer::bench {
namespace {

namespace cb = orvane_core::bench;
namespace nb = orvane_core::bench::nearby;
namespace nt = nearby_tracks;
using state::ReconId;
using testing::Rows;

TEST(PixelJobs, IndexNoteNamesEachFileNotCurrent) {
  using track_at_pixel::IndexState;
  // A default IndexState is a file that is not open. The stale one is open as well, because
  // staleness is reported only for an open file.
  const IndexState none{}, stale{true, true}, current{true, false};
  const std::string build = "Build Index Files (the Index Files row in the Scene tree) makes both.";
  const std::string no_sift = "No SIFT index is open, so the constellation member had nothing to read.";
  const std::string no_clusters = "No cluster patches file is open, so the clusters member had nothing to read.";
  const std::string old_sift = "The SIFT index is out of date, so the constellation member did not read it.";
  const std::string old_clusters = "The cluster patches file is out of date, so the clusters member did not read it.";
  const std::string save = "Save four first: the index files are written beside the .zuvo file.";
  struct Case {
    IndexState sift, clusters;
    bool saved;
    std::optional<std::string> note;
  };
  // Covers closed, stale and current files. Whether the node is saved changes just the closing
  // sentence, and the last two cases show that it has no effect once both files are current.
  const std::vector<Case> cases{
      {none, none, true, no_sift + " " + no_clusters + " " + build},
      {none, none, false, no_sift + " " + no_clusters + " " + save},
      {stale, current, true, old_sift + " " + build},
      {current, stale, false, old_clusters + " " + save},
      {stale, none, true, old_sift + " " + no_clusters + " " + build},
      {current, current, true, std::nullopt},
      {current, current, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(track_at_pixel::index_note(c.sift, c.clusters, c.saved, "four"), c.note);
}

// four_cameras beside the viewer's two demo nodes, and tracks made of its points the way a search builds
// them: without an origin, so that a commit appends.
struct LandingScene {
  testing::Viewer m;
  ReconId id;
  std::size_t index = 0;
  LandingScene() {
    auto r = testing::four_cameras();
    // The created points' hash reads the file as written: patch frames, and per-image columns over every image.
    testing::add_patch_frames(r);
    auto& table = r.image_table;
    // Every image gets an entry, even an empty one, so that the per-image columns are as long as
    // the image list.
    table.depth_statistics.images.assign(table.images.size(), {});
    // One row per image with as many zero counts as the statistics have buckets, which keeps the
    // histogram's width in agreement with the bucket count.
    table.observed_depth_histogram_counts.assign(
        table.images.size(), std::vector<std::uint32_t>(table.depth_statistics.num_histogram_buckets, 0));
    // Comes after the edits to the table, so that the derived fields are computed from the final
    // columns.
    r.rebuild_derived_fields();
    id = m.app.append_node(state::SceneNode::from_path("/data/four.zuvo", std::move(r)));
    // The node was just appended, so it is the last one. The landing functions take this position,
    // while most app calls take the id.
    index = m.app.nodes.size() - 1;
    // Empties the rows logged by loading, so that later reads start with the test's own.
    m.rows();
  }
  const document::History& history() { return m.node(id).history; }
  // Builds the track on a temporary bench, so the node's own bench and history stay as they are.
  // The point must exist in the node.
  cb::EditableTrack built(std::uint32_t point) {
    auto made = cb::create_track(cb::Bench{}, m.node(id).edited(), point, 0, std::string("scratch"));
    EXPECT_TRUE(made.has_value());
    // A copy, because the track found here belongs to the temporary bench, which is gone when the
    // function returns.
    cb::EditableTrack t = *made->first.track("scratch");
    t.origin.reset();
    return t;
  }
  // One observation made from a single pixel. The tests use it as a track that can be put on the
  // bench but whose commit refuses.
  cb::EditableTrack cluster() {
    auto made = cb::create_cluster(cb::Bench{}, cb::ClusterSeed::from_pixel(0, "img_0", {10.0, 10.0}, 6.0));
    EXPECT_TRUE(made.has_value());
    return *made->first.track(made->second.label);
  }
};

// The four shapes a found track can have: a built track, an existing point, an error in place of a
// track, and neither track nor point.
enum class Found { Built, Point, Refused, Unbuilt };
// The kind decides which field is read: track for Built, point for Point. The other two kinds use
// neither.
struct FoundTrack {
  Found kind;
  std::uint32_t point = 0;
  std::optional<cb::EditableTrack> track{};
};

// Makes a search result with one ranked layer that holds the tracks in the order given. The
// confidence of 0.5 is what the rows print as 50%.
nt::NearbyTracksRun run_of(std::vector<FoundTrack> found, bool commit) {
  nt::NearbyTracksRun run;
  run.label = "img_0.jpg";
  run.pixel = {1.0, 2.0};
  run.commit = commit;
  run.tracks.group_label = "g";
  nb::DepthLayer layer;
  layer.ranking = nb::LayerRanking{};
  layer.ranking->rank = 1;
  layer.ranking->confidence = 0.5;
  run.tracks.layers.push_back(layer);
  for (std::size_t k = 0; k < found.size(); ++k) {
    nb::NearbyTrack t;
    t.layer = 0;
    t.letter = k;
    // Letters count up from a, so index 0 becomes "g 1a" and index 1 becomes "g 1b".
    t.label = fmt::format("g 1{}", char('a' + k));
    switch (found[k].kind) {
      // Dereferenced without a check, so a Built entry has to bring its track.
      case Found::Built: t.track = *found[k].track; break;
      case Found::Point: t.point = found[k].point; break;
      // This text comes back word for word as the reason of the OffBench landing.
      case Found::Refused: t.track = std::unexpected(std::string("the fit went astray")); break;
      case Found::Unbuilt: break;
    }
    run.tracks.found.push_back(std::move(t));
  }
  return run;
}

TEST(PixelJobs, NearbyLandingsWordTheirRowAndPushAtMostOneVersion) {
  struct Case {
    std::string name;
    std::function<std::vector<FoundTrack>(LandingScene&)> found;
    bool commit;
    std::string row;  // after "Found N nearby tracks in 1 layer at (1.0, 2.0) in img_0.jpg, the first layer at 50% confidence: "
    // Whether the landing pushes a version. It also decides which of the checks below apply.
    bool changed;
    action_log::Kind kind;
    // The number of points the landing appends, which differs from the number of tracks that reach
    // the bench.
    std::size_t created;
  };
  const std::vector<Case> cases{
      {"uncommitted", [](LandingScene& s) { return std::vector<FoundTrack>{{Found::Built, 0, s.built(3)}, {Found::Built, 0, s.built(4)}}; },
       false, "2 put on the bench uncommitted; editing g 1a", true, action_log::Kind::Bench, 0},
      {"committed", [](LandingScene& s) { return std::vector<FoundTrack>{{Found::Built, 0, s.built(3)}, {Found::Built, 0, s.built(4)}}; },
       true, "2 committed as new points; editing g 1a", true, action_log::Kind::Edit, 2},
      {"mixed",
       [](LandingScene& s) {
         (void)s.m.app.put_point_on_bench(s.id, 7);
         // Six finds, five different endings: point 7 was put on the bench just before and so is
         // held already, point 9 is newly put, the cluster's commit refuses, the track of point 5
         // commits, and the refused and unbuilt ones make the "2 that could not be built".
         return std::vector<FoundTrack>{{Found::Refused}, {Found::Point, 7}, {Found::Built, 0, s.cluster()},
                                        {Found::Built, 0, s.built(5)}, {Found::Unbuilt}, {Found::Point, 9}};
       },
       true,
       "1 committed as a new point, 1 existing point put on the bench, 1 existing point on the bench already, 1 on "
       "the bench whose commit refused, 2 that could not be built; editing " ,
       true, action_log::Kind::Edit, 1},
      {"all held",
       [](LandingScene& s) {
         (void)s.m.app.put_point_on_bench(s.id, 7);
         (void)s.m.app.put_point_on_bench(s.id, 8);
         // Point 8 comes first although 7 was put on the bench before it. The checks below can
         // thus tell the first find apart from the order on the bench.
         return std::vector<FoundTrack>{{Found::Point, 8}, {Found::Point, 7}};
       },
       true, "2 existing points on the bench already; editing ", false, action_log::Kind::Bench, 0},
      {"none landed", [](LandingScene&) { return std::vector<FoundTrack>{{Found::Refused}, {Found::Unbuilt}}; }, true,
       "2 that could not be built", false, action_log::Kind::Bench, 0},
  };
  const std::string head = "Found {} nearby tracks in 1 layer at (1.0, 2.0) in img_0.jpg, the first layer at 50% confidence: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh scene, because a landing changes the bench, the history and the
    // points.
    LandingScene s;
    // Must run before the counts below: some cases put points on the bench here, and those steps
    // are not the landing's.
    auto found = c.found(s);
    const std::size_t count = found.size();
    const auto run = run_of(std::move(found), c.commit);
    const std::size_t versions = s.history().versions.size();
    const std::size_t points = s.m.node(s.id).edited().point_count();
    auto landed = background::land_nearby_tracks(s.m.app, s.index, run);
    EXPECT_EQ(landed.changed, c.changed);
    EXPECT_EQ(landed.kind, c.kind);
    EXPECT_TRUE(landed.outcome.success);
    ASSERT_TRUE(landed.nearby);
    EXPECT_EQ(landed.nearby->changed, c.changed);
    EXPECT_EQ(landed.nearby->landings.size(), count);
    const std::string& row = landed.outcome.sentence;
    EXPECT_TRUE(row.starts_with(fmt::format(fmt::runtime(head), count) + c.row)) << row;
    // However many tracks land, they share one version; a search that changes nothing adds none.
    EXPECT_EQ(s.history().versions.size(), versions + (c.changed ? 1 : 0));
    EXPECT_EQ(s.m.node(s.id).edited().point_count(), points + c.created);
    if (c.changed) {
      // An unchanged search records no step, so there is no last one to read.
      ASSERT_FALSE(s.history().steps.empty());
      // The record is absent when nothing was committed, which is read as zero points.
      const auto& created = s.history().steps.back().created;
      EXPECT_EQ(created ? created->indices.size() : 0u, c.created);
    }
    if (c.changed) {
      EXPECT_TRUE(row.ends_with(testing::step_text(s.m.node(s.id)))) << row;
      // The version label counts the tracks that reached the bench, the row counts everything
      // found: the mixed case says 4 here and 6 in its row, as two could not be built.
      EXPECT_EQ(s.history().current_version().label, fmt::format("Found {} nearby tracks at g", c.name == "mixed" ? 4 : 2));
    }
    if (c.name == "all held") {
      EXPECT_TRUE(row.ends_with("; no effect, the bench holds them already")) << row;
      // Without any change the landing still moves the focus to the first find and selects its
      // point, 8.
      EXPECT_EQ(s.m.app.focused_item_label(s.id), std::get<nt::landing::Existing>(landed.nearby->landings[0].second).label);
      EXPECT_EQ(landed.select_point, 8u);
    }
    if (c.name == "committed") {
      ASSERT_FALSE(s.history().steps.empty());
      const auto& created = s.history().steps.back().created;
      ASSERT_TRUE(created);
      // New points are appended, so their indices start at the old point count and run on from
      // there.
      EXPECT_EQ(created->indices, (std::vector<std::uint32_t>{std::uint32_t(points), std::uint32_t(points + 1)}));
      EXPECT_EQ(s.history().steps.back().map.kind(), "chain");
      // With several new points the first one is selected.
      EXPECT_EQ(landed.select_point, std::uint32_t(points));
    }
    if (c.name == "mixed") {
      // Landings are in the order of the finds in this run, so an index here is a position in the
      // case's list. Entry 3, the committed track, is covered by the counts above.
      const auto& l = landed.nearby->landings;
      EXPECT_EQ(std::get<nt::landing::OffBench>(l[0].second).reason, "the fit went astray");
      EXPECT_TRUE(std::get<nt::landing::Existing>(l[1].second).already);
      EXPECT_TRUE(std::get<nt::landing::Put>(l[2].second).commit_refusal->starts_with("cannot commit it: "));
      EXPECT_EQ(std::get<nt::landing::OffBench>(l[4].second).reason, "no track was built for it");
      EXPECT_FALSE(std::get<nt::landing::Existing>(l[5].second).already);
    }
  }
}

TEST(PixelJobs, NothingFoundNamesTheSkippedSources) {
  LandingScene s;
  auto run = run_of({}, true);
  // run_of puts in one layer even for an empty list, so it has to be removed to stand for a search
  // that found nothing.
  run.tracks.layers.clear();
  nb::SourceReport skipped;
  skipped.source = nb::NearbySource::Guided;
  skipped.skipped = "keypoints";
  // The first report has no skipped reason and must stay out of the sentence. The second one's
  // "keypoints" is printed as "no keypoints" after the source's name.
  run.tracks.sources = {nb::SourceReport{}, skipped};
  const auto landed = background::land_nearby_tracks(s.m.app, s.index, run);
  EXPECT_EQ(landed.outcome.sentence, "Found no nearby tracks at (1.0, 2.0) in img_0.jpg; skipped guided (no keypoints)");
  EXPECT_FALSE(landed.changed);
  EXPECT_FALSE(landed.select_point);
}

// A run with neither a built track nor refusals; each test fills in the part it needs. Without a
// label, the landing makes one from the stem and the pixel.
track_at_pixel::TrackAtPixelRun pixel_run() {
  track_at_pixel::TrackAtPixelRun run;
  run.image_name = "img_0.jpg";
  run.stem = "img_0";
  run.pixel = {12.0, 7.5};
  return run;
}

// Runs the job through the background slot, so that the finisher lands it and writes its rows.
const background::FinishedTask& landed_through_slot(LandingScene& s, track_at_pixel::TrackAtPixelRun run) {
  // The task holds a shared pointer and copies the run when it executes, so it does not depend on
  // this function's argument staying alive.
  auto shared = std::make_shared<track_at_pixel::TrackAtPixelRun>(std::move(run));
  EXPECT_EQ(s.m.app.start_background_task(background::operations::CREATE_TRACK_AT_PIXEL, s.id,
                                          [shared](const orvane_progress::Progress&) -> background::Finished {
                                            return background::TrackAtPixel{
                                                std::make_unique<track_at_pixel::TrackAtPixelRun>(*shared)};
                                          }),
            std::nullopt);
  // Landing has to come before the read below, since it is what fills last_finished. The returned
  // reference points into the app, so use it before another job lands.
  s.m.land();
  return *s.m.app.last_finished;
}

// The put and the commit are separate versions. That is what lets the first undo take back the
// point alone and the second remove the track from the bench.
TEST(PixelJobs, ABuiltTrackLandsAsTwoVersionsAndOneUndoKeepsItOnTheBench) {
  LandingScene s;
  auto run = pixel_run();
  track_at_pixel::Built built{s.built(3), {}};
  built.report.member = cb::track_at_pixel::CascadeMember::Transfer;
  // A member that refused before the winning one, which the sentence has to mention after naming
  // the member that built the track.
  built.report.refusals.push_back({cb::track_at_pixel::CascadeMember::Clusters, {}, "none", {}});
  run.built = std::move(built);
  const std::size_t versions = s.history().versions.size();
  const std::size_t points = s.m.node(s.id).edited().point_count();
  const auto& landed = landed_through_slot(s, std::move(run));
  EXPECT_TRUE(landed.outcome.success);
  EXPECT_EQ(s.history().versions.size(), versions + 2);
  // Stem, @ and the pixel rounded to whole numbers: (12.0, 7.5) becomes 12,8.
  const std::string label = "img_0@12,8";
  const std::string put = "Created " + label + " at (12.0, 7.5) in img_0.jpg with the transfer member";
  // The old version count is the index of the first new version, which is the put; the commit
  // follows it.
  EXPECT_EQ(s.history().versions[versions].label, put);
  EXPECT_TRUE(landed.outcome.sentence.starts_with(put + ", after clusters refused (")) << landed.outcome.sentence;
  // The put's row, then the commit's, then the selection of the written point.
  const auto rows = s.m.rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "bench: " + landed.outcome.sentence);
  EXPECT_TRUE(rows[1].starts_with("bench: Committed ")) << rows[1];
  // The commit appends its point, so the new point's index equals the count taken before landing.
  EXPECT_EQ(s.m.app.selected_point, (state::PointRef{s.id, std::uint32_t(points)}));
  ASSERT_TRUE(landed.created);
  const auto& made = std::get<track_at_pixel::CreatedTrack::Created>(landed.created->value);
  EXPECT_EQ(made.item, label);
  EXPECT_EQ(made.member, "transfer");
  EXPECT_EQ(made.point, std::uint32_t(points));
  EXPECT_EQ(s.m.node(s.id).edited().point_count(), points + 1);
  ASSERT_EQ(s.m.app.undo(s.id), std::nullopt);
  EXPECT_EQ(s.m.node(s.id).edited().point_count(), points);
  // After one undo the point is gone, but the track is still on the bench and can be worked on.
  EXPECT_TRUE(s.history().current_version().bench->track(label));
  ASSERT_EQ(s.m.app.undo(s.id), std::nullopt);
  EXPECT_FALSE(s.history().current_version().bench->track(label));
}

TEST(PixelJobs, ATrackWhoseCommitRefusesStaysOnTheBench) {
  LandingScene s;
  auto run = pixel_run();
  // A given label takes the place of the one made from the stem and the pixel.
  run.label = "mine";
  run.built = track_at_pixel::Built{s.cluster(), {}};
  const std::size_t versions = s.history().versions.size();
  const auto& landed = landed_through_slot(s, std::move(run));
  // One version rather than two: the put is recorded, the refused commit adds nothing.
  EXPECT_EQ(s.history().versions.size(), versions + 1);
  const auto& refused = std::get<track_at_pixel::CreatedTrack::CommitRefused>(landed.created->value);
  EXPECT_TRUE(refused.sentence.starts_with("Cannot commit mine: ")) << refused.sentence;
  EXPECT_TRUE(refused.sentence.ends_with("; it stays on the bench as mine.")) << refused.sentence;
}

TEST(PixelJobs, EveryMemberRefusedFailsWithTheLastAndTheNote) {
  LandingScene s;
  auto run = pixel_run();
  run.index_note = "No SIFT index is open.";
  // With no built track and no refusals the landing still has to give a complete sentence, and it
  // appends the index note in this case too.
  EXPECT_EQ(background::land_track_at_pixel(s.m.app, s.index, run).outcome.sentence,
            "Cannot create a track at (12.0, 7.5) in img_0.jpg: no member was asked. No SIFT index is open.");
  // The sentence quotes just the last of these, the sweep's, while the record for the reply keeps
  // a line for both, in order.
  run.refusals = {{cb::track_at_pixel::CascadeMember::Clusters, cb::track_at_pixel::RefusalStage::Clusters, "a", {}},
                  {cb::track_at_pixel::CascadeMember::Sweep, cb::track_at_pixel::RefusalStage::Gate, "b", {}}};
  const std::size_t versions = s.history().versions.size();
  auto landed = background::land_track_at_pixel(s.m.app, s.index, run);
  EXPECT_FALSE(landed.outcome.success);
  EXPECT_EQ(landed.outcome.sentence,
            "Cannot create a track at (12.0, 7.5) in img_0.jpg: every member refused; the last, sweep, at gate: b. No "
            "SIFT index is open.");
  EXPECT_EQ(std::get<track_at_pixel::CreatedTrack::Refused>(landed.created->value).lines,
            (std::vector<std::string>{"clusters refused at clusters: a", "sweep refused at gate: b"}));
  // A failed landing leaves the history alone, so there is nothing to undo.
  EXPECT_EQ(s.history().versions.size(), versions);
}

TEST(PixelJobs, ALandingOnAVersionChangedMeanwhileIsRefused) {
  LandingScene s;
  // Holds the worker until the test has changed the node. The flag is shared, because the worker
  // runs on its own and needs it to stay alive.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto run = std::make_shared<nt::NearbyTracksRun>(run_of({{Found::Point, 3}}, false));
  ASSERT_EQ(s.m.app.start_background_task(background::operations::FIND_NEARBY_TRACKS, s.id,
                                          [gate, run](const orvane_progress::Progress&) -> background::Finished {
                                            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                            return background::NearbyTracks{std::make_unique<nt::NearbyTracksRun>(*run)};
                                          }),
            std::nullopt);
  // Pushed while the job is held, so the node's version is no longer the one the job started from.
  s.m.app.push_bench_step(s.index, cb::Bench{}.put("other", s.built(5)).first, "Put other");
  // Counted after that push, so the last check shows that the landing itself added nothing.
  const std::size_t versions = s.history().versions.size();
  *gate = true;
  s.m.land();
  ASSERT_TRUE(s.m.app.last_finished);
  // The job finished normally; it is the landing that turns the result away and says why.
  EXPECT_EQ(s.m.app.last_finished->outcome.sentence,
            "Find nearby tracks of four finished, but four changed while it ran; nothing was applied.");
  EXPECT_EQ(s.history().versions.size(), versions);
}

TEST(PixelJobs, StartsRefuseInOrderAndLogEachRefusal) {
  LandingScene s;
  auto& app = s.m.app;
  const std::string unposed = "This image is not posed, so there is no ray through the pixel to build a track along.";
  {
    // The camera index of image 3 points past the camera table.
    auto r = testing::four_cameras();
    r.image_table.images[3].camera_index = 7;
    // A pose that is not finite counts as no pose, so image 2 is refused as unposed although it is
    // in the table.
    r.image_table.images[2].translation_xyz[1] = std::numeric_limits<double>::infinity();
    const ReconId odd = app.append_node(state::SceneNode::from_path("/data/odd.zuvo", std::move(r)));
    // Image 3 has a finite pose, so this start gets as far as the camera and is refused there.
    EXPECT_EQ(app.start_find_nearby_tracks(odd, 3, {1.0, 1.0}, false, std::nullopt), "img_3.jpg has no camera.");
    EXPECT_EQ(app.start_create_track_at_pixel(odd, 2, {1.0, 1.0}, std::nullopt), unposed);
  }
  // Images count from 0, so a node with 4 of them ends at 3.
  EXPECT_EQ(app.start_create_track_at_pixel(s.id, 9, {1.0, 1.0}, std::nullopt), "four has 4 images; there is no image 9.");
  EXPECT_EQ(app.start_find_nearby_tracks(ReconId{987654}, 0, {1.0, 1.0}, true, std::nullopt),
            "That reconstruction is no longer loaded.");
  // Every refused start above has logged one failed row, in call order, with the same sentence it
  // returned.
  EXPECT_EQ(s.m.rows(), (Rows{"failed bench: img_3.jpg has no camera.", "failed bench: " + unposed,
                              "failed bench: four has 4 images; there is no image 9.",
                              "failed bench: That reconstruction is no longer loaded."}));
  auto gate = testing::hold_busy(s.m, s.id);
  // Image 0 has a pose and a camera, so the running job is the one reason left to refuse.
  EXPECT_EQ(app.posed_image_refusal(s.id, 0), "four is busy: Bundle adjust is still running.");
  *gate = true;
  // Lets the released job finish before the scene is destroyed.
  s.m.land();
}

// The warnings a run sends, in order.
struct Warnings {
  std::vector<std::string> texts;
  // The callback captures this, so a Warnings object must stay where it was made; copying or
  // moving it would leave the callback pointing at the old one.
  orvane_progress::CallbackSink<std::function<void(orvane_progress::Event)>> sink{[this](orvane_progress::Event e) {
    // Keeps messages flagged as warnings and drops the rest, such as phases and the refusal lines
    // of the cascade. The text is copied into a string, so it outlasts the event.
    if (const auto* m = std::get_if<orvane_progress::Message>(&e); m && m->warning) texts.emplace_back(m->text);
  }};
  // Progress is given the address of the sink, so the Warnings object has to outlive the run that
  // uses it.
  orvane_progress::Progress progress() { return orvane_progress::Progress::create(&sink, nullptr); }
};

TEST(PixelJobs, UnreadableInputsAreWarnedAboutAndLeftOut) {
  LandingScene s;
  testing::TempDir dir;
  const auto junk = dir.path / "junk.sift", matches = dir.path / "junk.matches";
  // The temporary stream closes at the end of the statement, so the text is on disk before a run
  // opens the file.
  std::ofstream(junk) << "not a zip";
  std::ofstream(matches) << "not a zip either";
  const auto& edited = s.m.node(s.id).edited();

  nt::Plan plan;
  plan.label = "img_0.jpg";
  plan.pixel = {1.0, 2.0};
  // Both paths name an existing file, so the check for missing files passes and the reader itself
  // fails. That gives one warning for the whole set, not one per path.
  plan.sift_paths = {junk, junk};
  plan.cluster_patches = matches;
  Warnings w;
  auto done = nt::run(plan, edited, {}, w.progress());
  // The order is fixed by the run, which reads the .sift files before the cluster patches.
  ASSERT_EQ(w.texts.size(), 2u);
  EXPECT_TRUE(w.texts[0].starts_with("Cannot read the .sift files (" + junk.string() + ": ")) << w.texts[0];
  EXPECT_TRUE(w.texts[0].ends_with("); guided matching and the constellation source are skipped")) << w.texts[0];
  EXPECT_TRUE(w.texts[1].starts_with("Cannot read the cluster patches " + matches.string() + ": ")) << w.texts[1];
  // No photographs: the search itself refuses, and that is the job's failure.
  const auto* end = std::get_if<track_at_pixel::RunEnd>(&done);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->cancelled);
  EXPECT_TRUE(end->failure.starts_with("Cannot find nearby tracks at (1.0, 2.0) in img_0.jpg: ")) << end->failure;

  // A .sift file that is not there leaves the features out without a word.
  plan.sift_paths = {junk, dir.path / "missing.sift"};
  // Without cluster patches the .sift files are the only thing left that could warn.
  plan.cluster_patches.reset();
  Warnings quiet;
  (void)nt::run(plan, edited, {}, quiet.progress());
  // junk would fail to parse, but the missing file is noticed first, while the paths are still
  // being checked, so no file is opened.
  EXPECT_TRUE(quiet.texts.empty());

  // No index is set, so the keypoint files are not read and the cluster patches give the single
  // warning.
  track_at_pixel::Input input;
  input.image_name = "img_0.jpg";
  input.pixel = {1.0, 2.0};
  input.cluster_patches = matches;
  Warnings cascade;
  auto built = track_at_pixel::run({}, edited, input, cascade.progress());
  ASSERT_EQ(cascade.texts.size(), 1u);
  EXPECT_TRUE(cascade.texts[0].starts_with("Cannot read the cluster patches " + matches.string() + ": "));
  const auto* failed = std::get_if<track_at_pixel::RunEnd>(&built);
  ASSERT_TRUE(failed);
  // The warning did not end the run. With no views the build itself fails, and that error is not a
  // refusal by the members, so it arrives as a RunEnd with a sentence.
  EXPECT_TRUE(failed->failure.starts_with("Cannot create a track at (1.0, 2.0) in img_0.jpg: ")) << failed->failure;
}

}  // namespace
}  // namespace vyo_explorer::bench
