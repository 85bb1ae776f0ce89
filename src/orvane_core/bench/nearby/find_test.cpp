/*
 * Runs the nearby-track search on one small shared plane scene and checks its refusals, stop
 * rules, far-field triggers, labels, builds and progress phases. Most tests make a Search, adjust
 * a NearbyTrackOptions and compare the returned tracks and reports. The scene is built once and is
 * read-only, so a test varies the options, the inputs or the pixel, not the world. Tests that need
 * their own bench-track steps, views or grey images call find_nearby_tracks directly.
 */
#include "orvane_core/bench/nearby/find.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "orvane_core/bench/nearby/labels.hpp"
#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {
namespace find_test {

using track_at_pixel::plane_world::PlaneWorld;

// Five cameras round a textured plane, 160 × 120, with a 5 × 5 grid of points on it.
const PlaneWorld& world() {
  // Built on first use and shared by the whole run; it is const, so no test can disturb the scene
  // another one reads.
  static const PlaneWorld w;
  return w;
}

// The pixel of grid point p (centre 12) in camera 0.
Vec2 grid_pixel(int i, int j) { return world().pixel(0, world().scene().point(0.3 * i, 0.3 * j)); }

// A sweep over disparities that reach the plane, about 120 px away from infinity in the widest image.
NearbyTrackOptions sweep_only() {
  NearbyTrackOptions o;
  o.sources.clear();
  o.far_field_when = FarFieldWhen::Always;
  o.far_field.disparities.clear();
  // 101 steps from 0 to 200 px, 2 px apart: k = 60 gives 120, so the plane lies well inside the
  // range.
  for (int k = 0; k <= 100; ++k) o.far_field.disparities.push_back(2.0 * k);
  return o;
}

// The fixed part of a search: one grey slot per scene image and no optional inputs, so the
// clusters, guided and constellation sources are skipped unless a test fills them in. A slot is
// blurred on first use and then kept, so later runs on the same Search reuse it.
struct Search {
  const GreyImages grey{world().images().size()};
  NearbyInputs inputs;

  std::expected<NearbyTracks, NearbyTracksError> run(const Vec2& pixel, const NearbyTrackOptions& options,
                                                     const orvane_progress::Progress& progress = {}) const {
    // The query image is fixed at 0, the camera grid_pixel projects into, so pixels from that
    // helper fit here.
    return find_nearby_tracks(world().edited(), world().images(), grey, inputs, 0, pixel, options, progress);
  }
};

// A success becomes a text of its own, so comparing with an expected message fails readably
// instead of reading an error that is not there.
std::string refusal(const std::expected<NearbyTracks, NearbyTracksError>& r) {
  return r ? std::string("no refusal") : r.error().message();
}

// Each call mends the fault the previous one reported and leaves later ones in place, which pins
// the order: label, view count, grey count, image index, pixel, then the source list.
TEST(FindNearbyTracks, RefusesInOrderBeforeAnyWork) {
  const Search s;
  const auto images = world().images();
  NearbyTrackOptions blank;
  blank.label = "   ";
  NearbyTrackOptions tab;
  tab.label = "a\tb";
  NearbyTrackOptions far_source;
  far_source.sources = {NearbySource::Points, NearbySource::FarField};
  const NearbyTrackOptions plain;
  const GreyImages short_grey(2);
  auto run = [&](std::span<const ProjectedImage> views, const GreyImages& grey, std::uint32_t image,
                 const Vec2& pixel, const NearbyTrackOptions& o) {
    return refusal(find_nearby_tracks(world().edited(), views, grey, s.inputs, image, pixel, o, {}));
  };
  // x = 160 is the first column off a 160-wide photograph; 159.9 further down is still on it,
  // which lets the source list be reached.
  const Vec2 off{160.0, 10.0};
  // Each refusal wins over every later one.
  EXPECT_EQ(run(images.first(3), short_grey, 9, off, blank), "an item needs a label with something in it");
  // The tab is reported as a backslash and a t, so the message itself stays printable.
  EXPECT_EQ(run(images, s.grey, 0, off, tab),
            "a label cannot hold a control character, and this one holds '\\t'");
  EXPECT_EQ(run(images.first(4), short_grey, 9, off, far_source),
            "views has 4 entries, but the reconstruction has 5 images");
  EXPECT_EQ(run(images, short_grey, 9, off, far_source),
            "grey has 2 entries, but the reconstruction has 5 images");
  EXPECT_EQ(run(images, s.grey, 5, off, far_source), "image 5 is not one of the reconstruction's 5 images");
  EXPECT_EQ(run(images, s.grey, 0, off, far_source),
            "the pixel (160.0, 10.0) is not on the 160x120 photograph");
  EXPECT_EQ(run(images, s.grey, 0, {159.9, 0.0}, far_source),
            "far_field is not a matching source; the far-field sweep runs after them");

  // The inputs that are given are counted too.
  const std::vector<ImageKeypoints> keypoints(4);
  Search with_index;
  // A null forest is enough here, as the keypoint count is refused before the index would be read.
  with_index.inputs.constellation = ConstellationInput{nullptr, keypoints};
  EXPECT_EQ(refusal(with_index.run({80.0, 60.0}, plain)),
            "keypoints has 4 entries, but the reconstruction has 5 images");

  // The flag is up before the search starts, so valid arguments still end in the cancelled error,
  // not in a partial result.
  std::atomic<bool> flag{true};
  EXPECT_EQ(refusal(s.run({80.0, 60.0}, plain, orvane_progress::Progress::create(nullptr, &flag))),
            "finding the nearby tracks was cancelled");
}

TEST(FindNearbyTracks, PointsStopTheSearchAndAreLabelledAsPoints) {
  const Search s;
  const Vec2 pixel = grid_pixel(0, 0);
  NearbyTrackOptions o;
  // Without the sweep, the tracks counted below can come from the points source alone.
  o.far_field_when = FarFieldWhen::Never;
  const auto r = s.run(pixel, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Sources after the stop leave no report at all, unlike a skipped source, which leaves one
  // naming its missing input.
  ASSERT_EQ(r->sources.size(), 1u);
  EXPECT_EQ(r->sources[0].source, NearbySource::Points);
  EXPECT_EQ(r->stopped_after, NearbySource::Points);
  EXPECT_FALSE(r->far_field);
  ASSERT_EQ(r->found.size(), 8u);
  EXPECT_EQ(r->group_label, "view0@80,60");
  const auto order = r->bench_order();
  ASSERT_FALSE(order.empty());
  for (const NearbyTrack& t : r->found) {
    ASSERT_TRUE(t.point.has_value());
    EXPECT_TRUE(t.bounded);
    EXPECT_NEAR(t.distance, 4.0, 0.5);
    // Existing points are never built.
    EXPECT_FALSE(t.track);
    ASSERT_TRUE(t.layer);
    ASSERT_TRUE(t.label);
    // Rebuilds the label from the layer's rank, the letter and the point, so the stored text
    // cannot drift from those fields.
    EXPECT_EQ(*t.label,
              nearby_track_label(r->group_label, rank_number(r->layers, *t.layer), t.letter, t.point));
  }
  // The centre point is nearest the pixel and labelled first.
  EXPECT_EQ(r->found[order[0]].point, 12u);
  // Reads as group label, rank 1, letter a, then the existing point 12; order holds indices into
  // found.
  EXPECT_EQ(r->found[order[0]].label, "view0@80,60 1a pt 12");
  EXPECT_EQ(r->duplicates, 0u);
}

TEST(FindNearbyTracks, EverySourceRunsOrIsSkippedByName) {
  const Search s;
  NearbyTrackOptions o;
  // With this rule the count of usable tracks does not end the search, so all four default sources
  // get a report.
  o.stop = StopRule::Never;
  o.far_field_when = FarFieldWhen::Never;
  o.label = " mine ";
  const auto r = s.run(grid_pixel(1, 0), o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->sources.size(), 4u);
  EXPECT_FALSE(r->stopped_after);
  const std::vector<std::pair<NearbySource, std::optional<std::string>>> reports{
      {NearbySource::Points, std::nullopt},
      {NearbySource::Clusters, "clusters"},
      {NearbySource::Guided, "descriptors"},
      {NearbySource::Constellation, "SIFT index"}};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(r->sources[i].source, reports[i].first);
    EXPECT_EQ(r->sources[i].skipped, reports[i].second);
    if (reports[i].second) {
      EXPECT_EQ(r->sources[i].found, 0u);
    }
  }
  // A given label is kept with its outer spaces. A member's label adds one more space before the
  // rank, hence the two spaces after "mine" in the prefix below.
  EXPECT_EQ(r->group_label, " mine ");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  for (const std::size_t i : r->bench_order()) EXPECT_EQ(r->found[i].label->rfind(" mine  ", 0), 0u);

  // enough_count 0 stops after the first source whatever it found; here a skipped one.
  o.stop = StopRule::Enough;
  o.enough_count = 0;
  o.sources = {NearbySource::Clusters, NearbySource::Points};
  const auto first = s.run(grid_pixel(1, 0), o);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->sources.size(), 1u);
  EXPECT_EQ(first->stopped_after, NearbySource::Clusters);
  EXPECT_TRUE(first->found.empty());
}

TEST(FindNearbyTracks, ATrackAtThePixelDecidesTheSweep) {
  const Search s;
  NearbyTrackOptions o;
  // A single point leaves one candidate whose distance from the pixel decides whether the sweep
  // runs.
  o.points.max_points = 1;
  o.tracks.build = false;
  // The nearest point's keypoint in camera 0, the pixel of its sole candidate.
  const auto probe = s.run(grid_pixel(0, 0), o);
  ASSERT_TRUE(probe.has_value());
  ASSERT_EQ(probe->found.size(), 1u);
  const Vec2 keypoint = probe->found[0].query_pixel();

  struct Case {
    double offset;
    bool sweeps;
  };
  // The limit is inclusive: a track exactly 1.0 px away counts as at the pixel and prevents the
  // sweep, while 1.01 px does not.
  for (const Case c : {Case{1.0, false}, Case{1.01, true}}) {
    const auto r = s.run({keypoint[0] + c.offset, keypoint[1]}, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_GE(r->found.size(), 1u);
    EXPECT_NEAR(r->found[0].distance_px(), c.offset, 1e-12);
    ASSERT_EQ(r->far_field.has_value(), c.sweeps) << c.offset;
    if (c.sweeps) {
      EXPECT_EQ(r->far_field->trigger, FarFieldTrigger::NoneAtPixel);
      EXPECT_EQ(r->far_field->report.source, NearbySource::FarField);
      // One track is the existing point; the rest must come from the sweep.
      EXPECT_EQ(r->far_field->report.found, r->found.size() - 1);
    }
    // Nothing is built, so nothing is a duplicate, and every layer member is labelled.
    EXPECT_EQ(r->duplicates, 0u);
    for (const NearbyTrack& t : r->found) {
      EXPECT_FALSE(t.track);
      // A track outside the layers has no label, and one inside must have it.
      EXPECT_EQ(t.label.has_value(), t.layer.has_value());
    }
  }
}

// With no source there is no usable track and so no layer, a different trigger from having tracks
// that all lie too far from the pixel.
TEST(FindNearbyTracks, NoSourceSweepsForNoLayer) {
  const Search s;
  NearbyTrackOptions o;
  o.sources.clear();
  o.tracks.build = false;
  const auto r = s.run(grid_pixel(0, 0), o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->sources.empty());
  ASSERT_TRUE(r->far_field.has_value());
  EXPECT_EQ(r->far_field->trigger, FarFieldTrigger::NoLayer);
  EXPECT_EQ(r->far_field->report.found, r->found.size());
  for (const NearbyTrack& t : r->found) EXPECT_EQ(t.source(), NearbySource::FarField);
}

TEST(FindNearbyTracks, SameResultOnOneThreadAndAll) {
  const Search s;
  const NearbyTrackOptions o = sweep_only();
  const Vec2 pixel = grid_pixel(0, 1);
  const auto all = s.run(pixel, o);
  // Starts as an error, since it must outlive the block below; only the assignment there can make
  // it a value.
  std::expected<NearbyTracks, NearbyTracksError> one = std::unexpected(NearbyTracksError{});
  {
    // The limit holds only while this object lives, so the block confines it to the second run.
    const tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = s.run(pixel, o);
  }
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(all->far_field.has_value());
  EXPECT_EQ(all->far_field->trigger, FarFieldTrigger::Always);
  ASSERT_EQ(all->found.size(), one->found.size());
  std::size_t built = 0;
  for (std::size_t i = 0; i < all->found.size(); ++i) {
    const NearbyTrack &a = all->found[i], &b = one->found[i];
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.layer, b.layer);
    EXPECT_EQ(a.duplicate_of, b.duplicate_of);
    EXPECT_EQ(a.track, b.track);
    EXPECT_EQ(a.views(), b.views());
    // The outer optional tells whether a build was tried, the inner expected whether it succeeded;
    // here each tried build must succeed.
    if (a.track) {
      EXPECT_TRUE(a.track->has_value());
      ++built;
      EXPECT_FALSE(a.point);
    }
  }
  EXPECT_EQ(all->bench_order(), one->bench_order());
  // Keeps the comparison from passing merely because no track was built.
  EXPECT_GT(built, 0u);
}

TEST(FindNearbyTracks, RunSourceStopsOnBrokenContracts) {
  const NearbyInputs none;
  const NearbyTrackOptions o;
  const auto steps = bench_track_steps(world().edited(), world().images());
  // Turns a contract violation into its text. The returned value is dropped, so "no stop" means
  // only that nothing was thrown.
  auto message = [&](NearbySource source) {
    try {
      (void)run_source(world().edited(), world().images(), none, source, 0, {80.0, 60.0}, o, steps);
    } catch (const orvane::ContractViolation& e) {
      return std::string(e.what());
    }
    return std::string("no stop");
  };
  EXPECT_NE(message(NearbySource::Clusters).find("checked by `missing`"), std::string::npos);
  EXPECT_NE(message(NearbySource::FarField)
                .find("internal error: entered unreachable code: refused before the sources run"),
            std::string::npos);
  // Points reads the reconstruction, not an optional input, so empty inputs break no contract.
  EXPECT_EQ(message(NearbySource::Points), "no stop");
}

TEST(FindNearbyTracks, ABuildThatIsCancelledOrRefusedStaysOnItsTrack) {
  const Search s;
  NearbyTrackOptions o = sweep_only();
  // The refit makes its scratch tracks with the same steps, so it is turned off to keep the
  // refusing seed out of the sweep.
  o.far_field.refit = false;
  TrackSteps refusing;
  refusing.seed = [](const ClusterSeed&, const Thresholds&) -> std::expected<EditableTrack, std::string> {
    return std::unexpected(std::string("no cluster here"));
  };
  refusing.upgrade = [](const EditableTrack& t,
                        std::span<const Sighting>) -> std::expected<EditableTrack, std::string> { return t; };
  const auto r = find_nearby_tracks(world().edited(), world().images(), s.grey, s.inputs, 0, grid_pixel(0, 1),
                                    o, {}, refusing);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::size_t tried = 0;
  for (const NearbyTrack& t : r->found) {
    // Only layer members are built, so a track without a layer has no build result to look at.
    if (!t.layer) continue;
    ASSERT_TRUE(t.track);
    EXPECT_EQ(t.track->error(), "no cluster here");
    EXPECT_TRUE(t.label);
    ++tried;
  }
  EXPECT_GT(tried, 0u);
  // A refused build does not drop its track from the bench order.
  EXPECT_EQ(r->bench_order().size(), tried);

  // A flag set while building fails the search once the builds are done.
  std::atomic<bool> flag{false};
  TrackSteps cancelling = refusing;
  cancelling.seed = [&flag](const ClusterSeed&,
                            const Thresholds&) -> std::expected<EditableTrack, std::string> {
    // The flag is clear until the first seed, so the sweep and the layers finish normally and the
    // cancel can only arise during the builds.
    flag = true;
    return std::unexpected(std::string("no cluster here"));
  };
  const auto cancelled =
      find_nearby_tracks(world().edited(), world().images(), s.grey, s.inputs, 0, grid_pixel(0, 1), o,
                         orvane_progress::Progress::create(nullptr, &flag), cancelling);
  EXPECT_EQ(refusal(cancelled), "finding the nearby tracks was cancelled");
}

// The names of the phases started, depth included; the sink takes no lock as the search reports from
// its caller's thread alone.
struct Phases final : orvane_progress::EventSink {
  std::vector<std::pair<std::string, int>> started;
  void operator()(orvane_progress::Event event) override {
    // Events other than a phase start are ignored, and the name is copied so that it outlives the
    // event.
    if (const auto* p = std::get_if<orvane_progress::PhaseStart>(&event))
      started.emplace_back(std::string(p->name), p->depth);
  }
};

TEST(FindNearbyTracks, ReportsItsPhasesInOrder) {
  const Search s;
  NearbyTrackOptions o = sweep_only();
  // Guided has no input here, which shows that a skipped source still opens its phase.
  o.sources = {NearbySource::Points, NearbySource::Guided};
  o.stop = StopRule::Never;
  Phases phases;
  const auto r = s.run(grid_pixel(0, 1), o, orvane_progress::Progress::create(&phases, nullptr));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->sources.size(), 2u);
  EXPECT_EQ(r->sources[1].skipped, "descriptors");
  const std::vector<std::pair<std::string, int>> expected{
      {"points", 0}, {"guided", 0}, {"far-field sweep", 0}, {"depth layers", 0}, {"bench tracks", 0}};
  // Nested phases are dropped, so the expected list does not depend on how a phase divides its own
  // work.
  std::vector<std::pair<std::string, int>> top;
  for (const auto& p : phases.started)
    if (p.second == 0) top.push_back(p);
  EXPECT_EQ(top, expected);

  // Without building there is no bench-track phase, and no duplicate.
  o.tracks.build = false;
  Phases unbuilt;
  const auto plain = s.run(grid_pixel(0, 1), o, orvane_progress::Progress::create(&unbuilt, nullptr));
  ASSERT_TRUE(plain.has_value());
  // This list is not filtered by depth, so it also requires that no nested phase starts within the
  // depth layers.
  EXPECT_EQ(unbuilt.started.back().first, "depth layers");
  EXPECT_EQ(plain->duplicates, 0u);
}

}  // namespace find_test
}  // namespace orvane_core::bench::nearby
