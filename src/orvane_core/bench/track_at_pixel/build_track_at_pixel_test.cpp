/*
 * Drives build_track_at_pixel on a plane world whose true 3D point is known, so a built track can
 * be measured against it. The helpers place one cluster on that point, choose which members run,
 * and log the phases that open, raising the cancel flag at a chosen one if asked. The tests cover
 * built tracks, a refusal followed by a win, the refusal sentences, a SIFT index over too few
 * images, cancellation and the input checks.
 */
#include "orvane_core/bench/track_at_pixel/build_track_at_pixel.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"
#include "orvane_kdf_format/sample_forest.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace orvane_core::bench::track_at_pixel {
namespace build_track_at_pixel_test {

namespace mf = orvane_matches_format;
using neighbourhood::Vec2;
using orvane_progress::Progress;
using plane_world::distance;
using plane_world::PlaneWorld;

// The true point, its pixel and the cluster positions are all derived from this world, so they
// agree with one another.
const PlaneWorld& world() { return plane_world::five_views(); }

// The plane point the tests query, between the grid's points, and its pixel in image 0.
const Vec3& truth() {
  // Static because the function returns a reference; an ordinary local would be gone by the time
  // the caller reads it.
  static const Vec3 x = world().scene().point(0.11, -0.08);
  return x;
}
Vec2 query() { return world().pixel(0, truth()); }

// One cluster whose members sit at `x`'s projections in every image, kept with identity-like shapes.
MatchesClusters clusters_at(const Vec3& x) {
  mf::MatchesData d;
  const std::size_t n = world().images().size();
  mf::ClustersData c;
  // Starts are offsets with a closing entry: with five images {0, 5} is one cluster that owns
  // members 0 to 4.
  c.cluster_starts = {0, static_cast<std::uint32_t>(n)};
  std::vector<float> positions, shapes;
  for (std::uint32_t i = 0; i < n; ++i) {
    d.image_names.push_back(world().edited().base().image_table.images[i].name);
    c.member_images.push_back(i);
    c.member_features.push_back(i);
    const Vec2 p = world().pixel(i, x);
    positions.insert(positions.end(), {static_cast<float>(p[0]), static_cast<float>(p[1])});
    shapes.insert(shapes.end(), {2.0F, 0.0F, 0.0F, 2.0F});
  }
  // The flat vectors must match these dimensions: two floats per member here and four per member
  // for the shapes, so 10 and 20 values for five images.
  c.member_positions = mf::NdArray<float>{{n, 2}, positions};
  c.member_affine_shapes = mf::NdArray<float>{{n, 2, 2}, shapes};
  d.clusters = c;
  mf::ClusterPatchData patches;
  patches.reference_members = {0};
  patches.member_status.assign(n, 1);
  // Member 0 is the reference named above, so its status is set apart from the others after the
  // fill.
  patches.member_status[0] = 0;
  patches.member_zncc.assign(n, 0.9F);
  patches.member_shift_px.assign(n, 0.0F);
  patches.member_consistency_residual.assign(n, 0.0F);
  d.cluster_patches = patches;
  // As many names as the reconstruction has images, in the same order as `d.image_names`;
  // check_inputs refuses clusters whose image count differs from the reconstruction's.
  std::vector<std::string> names;
  for (const auto& im : world().edited().base().image_table.images) names.push_back(im.name);
  return *MatchesClusters::create(d, names);
}

// Default options except for the member list, which may be empty.
TrackAtPixelOptions only(std::vector<CascadeMember> members) {
  TrackAtPixelOptions o;
  o.members = std::move(members);
  return o;
}

// The names of the phases a query opened, in order.
struct PhaseLog {
  std::vector<std::string> started;
  std::atomic<bool> cancel{false};
  std::size_t cancel_at = 0;  // raise the flag when the phase of this number (from 1) starts
  // The callback captures `this`. The atomic member makes the struct neither copyable nor movable,
  // so the captured pointer cannot end up referring to another log.
  orvane_progress::CallbackSink<std::function<void(orvane_progress::Event)>> sink{
      [this](orvane_progress::Event e) {
        if (const auto* s = std::get_if<orvane_progress::PhaseStart>(&e)) {
          started.emplace_back(s->name);
          // Compared after the append, so 1 fires on the first phase, while the default 0 never
          // matches because the size is at least 1 by now.
          if (started.size() == cancel_at) cancel = true;
        }
      }};
  // The handle is given the addresses of the sink and the flag, so the log has to outlive the
  // query that uses it.
  Progress progress() { return Progress::create(&sink, &cancel); }
};

// Reduces each record to the first key it publishes, so tests can compare which stages ran, and in
// what order, without their values. A record that publishes nothing gives an empty string.
std::vector<std::string> keys(const std::vector<StageRecord>& records) {
  std::vector<std::string> out;
  for (const StageRecord& r : records) {
    PublishedDict d;
    publish_into(d, r);
    out.push_back(d.empty() ? std::string() : d.front().key);
  }
  return out;
}

// Constellation is left out of the loop because it refuses when no SIFT index is given, and these
// sources hold only clusters.
TEST(BuildTrackAtPixel, EachMemberBuildsTheRayPlanePointOnATexturedPlane) {
  const MatchesClusters clusters = clusters_at(truth());
  TrackAtPixelSources sources;
  sources.clusters = &clusters;
  for (const CascadeMember member :
       {CascadeMember::Clusters, CascadeMember::Transfer, CascadeMember::Sweep}) {
    SCOPED_TRACE(std::string(name_of(member)));
    // The member runs alone, so its refusal cannot be hidden by another member's success.
    const auto built = build_track_at_pixel(world().edited(), world().images(), sources, 0, query(),
                                            only({member}), Progress::none());
    ASSERT_TRUE(built) << built.error().message();
    const auto& [track, report] = *built;
    EXPECT_EQ(report.member, member);
    EXPECT_EQ(report.query_observation, 0U);
    EXPECT_TRUE(report.refusals.empty());
    EXPECT_EQ(track.observations[0].image, 0U);
    ASSERT_EQ(track.stage_kind(), StageKind::Track);
    // The tolerance is one percent of the baseline, so it scales with the world instead of being a
    // fixed length.
    EXPECT_LT(distance(*track.track_stage()->position, truth()), 0.01 * world().baseline());
    // std::get throws on any other alternative, so this line also requires the last record of a
    // built track to be the final one.
    const auto& final_record = std::get<stage::Final>(report.stages.back());
    EXPECT_GE(final_record.in, 3U);
    EXPECT_TRUE(track.track_stage()->bitmap.has_value());
    // The same query on one thread gives the same track and report, bit for bit.
    const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    const auto again = build_track_at_pixel(world().edited(), world().images(), sources, 0, query(),
                                            only({member}), Progress::none());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, track);
    // This compares stage names only, which is why two values of the final record are compared
    // separately below, with exact equality.
    EXPECT_EQ(keys(again->second.stages), keys(report.stages));
    const auto& repeat = std::get<stage::Final>(again->second.stages.back());
    EXPECT_EQ(repeat.zncc_median, final_record.zncc_median);
    EXPECT_EQ(repeat.max_projection_offset_px, final_record.max_projection_offset_px);
  }
}

// The same plane, its points without patch frames: the sweep finds no surface to sweep onto.
const PlaneWorld& frameless() {
  static const PlaneWorld w(5, 0.3, 2, false);
  return w;
}

// Turns either outcome into a string, so an unexpected success shows up as "built" in the failed
// comparison instead of an error being read that is not there.
std::string refusal_of(const TrackAtPixelSources& sources, const Vec2& pixel,
                       std::vector<CascadeMember> members, const PlaneWorld& w = world()) {
  const auto built = build_track_at_pixel(w.edited(), w.images(), sources, 0, pixel, only(std::move(members)),
                                          Progress::none());
  return built ? std::string("built") : built.error().message();
}

TEST(BuildTrackAtPixel, ARefusingMemberIsReportedAndTheNextOneWins) {
  const MatchesClusters clusters = clusters_at(truth());
  TrackAtPixelSources sources;
  sources.clusters = &clusters;
  // The query pixel and the clusters come from world(), so this test relies on both worlds sharing
  // the same views and plane.
  const PlaneWorld& w = frameless();
  PhaseLog log;
  const auto built =
      build_track_at_pixel(w.edited(), w.images(), sources, 0, query(),
                           only({CascadeMember::Sweep, CascadeMember::Clusters}), log.progress());
  ASSERT_TRUE(built) << built.error().message();
  const auto& [track, report] = *built;
  // The refusing member is logged too, since its phase opens before it runs.
  EXPECT_EQ(log.started, (std::vector<std::string>{"sweep", "clusters"}));
  EXPECT_EQ(report.member, CascadeMember::Clusters);
  ASSERT_EQ(report.refusals.size(), 1U);
  const MemberRefusal& sweep = report.refusals[0];
  EXPECT_EQ(sweep.member, CascadeMember::Sweep);
  EXPECT_EQ(sweep.stage, RefusalStage::Prior);
  EXPECT_EQ(sweep.reason, "no reconstructed point near the pixel says what surface it is on");
  // The record written before the sweep gave up stays with its refusal and does not appear among
  // the winner's stages.
  EXPECT_EQ(keys(sweep.stages), (std::vector<std::string>{"hypotheses"}));
  const auto stages = keys(report.stages);
  // Also guards the indexing below. Three opening records and the final one make four, so five
  // demands at least one more step between them.
  ASSERT_GE(stages.size(), 5U);
  EXPECT_EQ(stages[0], "clusters_near");
  EXPECT_EQ(stages[1], "tried");
  EXPECT_EQ(stages[2], "anchor");
  EXPECT_EQ(stages.back(), "final");
  EXPECT_LT(distance(*track.track_stage()->position, truth()), 0.01 * w.baseline());
}

TEST(BuildTrackAtPixel, RefusalsNameTheLastMembersSentence) {
  TrackAtPixelSources none;
  // With no members the loop body never runs, and the empty refusal list has a sentence of its
  // own.
  EXPECT_EQ(refusal_of(none, query(), {}), "no member was asked");
  const MatchesClusters clusters = clusters_at(truth());
  TrackAtPixelSources with_clusters;
  with_clusters.clusters = &clusters;
  // The pixel (5, 5) lies on the 160x120 photograph, so it passes the input checks and the refusal
  // comes from the member itself.
  EXPECT_EQ(refusal_of(with_clusters, {5.0, 5.0}, {CascadeMember::Clusters}),
            "every member refused; the last, clusters, at clusters: no cluster has a member within 16 px of "
            "the pixel");
  // A corner of the photograph lies over 60 px from every reconstructed point.
  EXPECT_EQ(
      refusal_of(none, {5.0, 5.0}, {CascadeMember::Transfer}),
      "every member refused; the last, transfer, at neighbourhood: fewer than 4 reconstructed points of one "
      "surface lie within 60 px of the pixel");
  EXPECT_EQ(refusal_of(none, {5.0, 5.0}, {CascadeMember::Sweep}),
            "every member refused; the last, sweep, at prior: no reconstructed point near the pixel says "
            "what surface "
            "it is on");
  // Both members refuse here, the first for want of clusters, yet the sentence quotes only the
  // last.
  EXPECT_EQ(
      refusal_of(none, query(), {CascadeMember::Clusters, CascadeMember::Constellation}),
      "every member refused; the last, constellation, at constellation: no SIFT index was given to search");
}

TEST(BuildTrackAtPixel, ASiftIndexOverAnotherImageListIsRefused) {
  namespace kf = orvane_kdf_format;
  const orvane_archive_io::testing::TempDir dir;  // removed even when an assertion returns early
  const auto path = dir / "three_images.kdf";
  // The sources span three images while the world has five, which is the mismatch under test.
  const kf::KdfSiftSources three = kf::sample::sample_sources(40, 3);
  ASSERT_TRUE(kf::write_kdf(path, kf::sample::sample_forest(40, 128, 1, 7), &three, kf::KdfWriteOptions{},
                            Progress::none()));
  // Declared after the directory, so it is destroyed first and the directory is removed only
  // afterwards.
  auto forest = features::kdforest::LazyKdForest::open(path, {});
  ASSERT_TRUE(forest) << forest.error().message();
  // The sets are empty, but there must be one per image: once a forest is set, any other count
  // fails in check_inputs and the member is never reached.
  const std::vector<features::kdforest::ImageKeypoints> keypoints(world().images().size());
  TrackAtPixelSources sources;
  sources.forest = &*forest;
  sources.keypoints = keypoints;
  EXPECT_EQ(
      refusal_of(sources, query(), {CascadeMember::Constellation}),
      "every member refused; the last, constellation, at constellation: the SIFT index covers 3 images, but "
      "the reconstruction has 5 images");
}

TEST(BuildTrackAtPixel, CancellationIsPolledBeforeEachMemberAndAfterTheLast) {
  const MatchesClusters clusters = clusters_at(truth());
  TrackAtPixelSources sources;
  sources.clusters = &clusters;
  const PlaneWorld& w = frameless();
  // Runs on the frameless world, where Sweep refuses and Clusters builds, so the member list
  // decides at which poll a raised flag is noticed.
  const auto run = [&](PhaseLog& log, std::vector<CascadeMember> members) {
    return build_track_at_pixel(w.edited(), w.images(), sources, 0, query(), only(std::move(members)),
                                log.progress());
  };
  {  // Set before the call: no phase opens.
    PhaseLog log;
    log.cancel = true;
    const auto r = run(log, {CascadeMember::Clusters});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the track-at-pixel query was cancelled");
    EXPECT_TRUE(log.started.empty());
  }
  {  // Raised while the second member runs, which refuses: the third never starts.
    PhaseLog log;
    // The second phase starts after its own poll has passed, so that member runs to its refusal.
    // The poll ahead of Clusters then ends the query, although Clusters would have built a track.
    log.cancel_at = 2;
    const auto r = run(log, {CascadeMember::Sweep, CascadeMember::Sweep, CascadeMember::Clusters});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the track-at-pixel query was cancelled");
    EXPECT_EQ(log.started, (std::vector<std::string>{"sweep", "sweep"}));
  }
  {  // Raised while the second member runs, which builds: its track is returned.
    PhaseLog log;
    // The flag rises at the same moment as in the block above, but a success returns before the
    // next poll.
    log.cancel_at = 2;
    const auto r = run(log, {CascadeMember::Sweep, CascadeMember::Clusters});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->second.member, CascadeMember::Clusters);
  }
  {  // Raised during the last member that refuses: cancelled rather than refused.
    PhaseLog log;
    // With a single member no later iteration exists to poll, so the check after the loop is the
    // one that turns the refusal into a cancellation.
    log.cancel_at = 1;
    const auto r = run(log, {CascadeMember::Sweep});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the track-at-pixel query was cancelled");
  }
}

TEST(BuildTrackAtPixel, InputsAreCheckedBeforeAnyPhase) {
  PhaseLog log;
  TrackAtPixelSources none;
  // Four views against five images fail the first check, so the default members never run.
  const auto r = build_track_at_pixel(world().edited(), world().images().first(4), none, 0, query(),
                                      TrackAtPixelOptions{}, log.progress());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "views has 4 entries, but the reconstruction has 5 images");
  // An x of 160.0 equals the width and is the first value off the photograph; y is in range, so x
  // alone causes the refusal.
  const auto off = build_track_at_pixel(world().edited(), world().images(), none, 0, {160.0, 10.0},
                                        TrackAtPixelOptions{}, log.progress());
  EXPECT_EQ(off.error().message(), "the pixel (160.0, 10.0) is not on the 160x120 photograph");
  // Both calls share this log, so the empty list speaks for both.
  EXPECT_TRUE(log.started.empty());
}

}  // namespace build_track_at_pixel_test
}  // namespace orvane_core::bench::track_at_pixel
