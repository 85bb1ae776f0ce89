// Track-at-pixel queries on a textured plane seen by 5 and by 20 posed cameras, one benchmark per cascade
// member. Besides the query time it reports `own_share`: the share of a query spent in the cascade's own
// steps (the context, the neighbourhood queries, depth modes, cluster and affine transfer, plane
// hypotheses and visible views, the local prior), timed on the same inputs outside the query; the rest is
// spent inside the bench core's reading, fitting and search calls. No Debian program builds a track at a
// pixel, so the figure is internal: own_share should stay at or below 0.10.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "orvane_core/bench/track_at_pixel/build_track_at_pixel.hpp"
#include "orvane_core/bench/track_at_pixel/members/cluster_sightings.hpp"
#include "orvane_core/bench/track_at_pixel/members/helpers.hpp"
#include "orvane_core/bench/track_at_pixel/members/indexed_plane_test_support.hpp"
#include "orvane_core/bench/track_at_pixel/members/local_prior.hpp"
#include "orvane_core/bench/track_at_pixel/members/sweep_hypotheses.hpp"
#include "orvane_core/bench/track_at_pixel/members/transfer_modes.hpp"
#include "orvane_core/bench/track_at_pixel/members/transfer_sightings.hpp"
#include "orvane_core/bench/track_at_pixel/plane_world_test_support.hpp"
#include "orvane_matches_format/matches_types.hpp"

namespace {

namespace tap = orvane_core::bench::track_at_pixel;
namespace members = tap::members;
namespace mf = orvane_matches_format;
using tap::CascadeMember;
using tap::plane_world::PlaneWorld;
using Vec2 = tap::neighbourhood::Vec2;
using Vec3 = tap::neighbourhood::Vec3;

// Measures a track query at one pixel for a chosen cascade member, then estimates how much of that
// time goes to the member's own steps. A world holds the posed plane, one hand-made cluster, the
// feature index and the sources that tie them together for a query. The benchmark first runs the
// real query in the timed loop, and afterwards repeats the own steps on the same world, pixel and
// options. The quotient of the two averages is the reported share, so a step added to a member has
// to be mirrored in own_steps or the share comes out too low.
struct World {
  // Declared first because the point, the pixel and the index below are initialised from it, and
  // members are initialised in order of declaration.
  PlaneWorld plane;
  Vec3 truth;
  Vec2 pixel;
  std::unique_ptr<tap::MatchesClusters> clusters;
  tap::plane_world::IndexedPlane indexed;
  // Holds raw pointers into clusters and indexed.forest, which the world owns, so it is of use
  // only while the world lives.
  tap::TrackAtPixelSources sources;

  explicit World(std::size_t cameras)
      : plane(cameras),
        truth(plane.scene().point(0.11, -0.08)),
        pixel(plane.pixel(0, truth)),
        indexed(plane, "track_at_pixel_bench_" + std::to_string(cameras)) {
    mf::MatchesData d;
    mf::ClustersData c;
    const std::size_t n = plane.images().size();
    // Two offsets describe a single cluster that spans members 0 to n.
    c.cluster_starts = {0, static_cast<std::uint32_t>(n)};
    std::vector<float> positions, shapes;
    std::vector<std::string> names;
    // Member i is feature i of image i, placed where that camera sees the true point, so the
    // members agree on one surface point.
    for (std::uint32_t i = 0; i < n; ++i) {
      names.push_back(plane.edited().base().image_table.images[i].name);
      c.member_images.push_back(i);
      c.member_features.push_back(i);
      const Vec2 p = plane.pixel(i, truth);
      positions.insert(positions.end(), {static_cast<float>(p[0]), static_cast<float>(p[1])});
      shapes.insert(shapes.end(), {2.0F, 0.0F, 0.0F, 2.0F});
    }
    d.image_names = names;
    c.member_positions = mf::NdArray<float>{{n, 2}, positions};
    c.member_affine_shapes = mf::NdArray<float>{{n, 2, 2}, shapes};
    d.clusters = c;
    mf::ClusterPatchData patches;
    patches.reference_members = {0};
    // Member 0 is the reference and gets status 0, while the others get 1.
    patches.member_status.assign(n, 1);
    patches.member_status[0] = 0;
    patches.member_zncc.assign(n, 0.9F);
    patches.member_shift_px.assign(n, 0.0F);
    patches.member_consistency_residual.assign(n, 0.0F);
    d.cluster_patches = patches;
    clusters = std::make_unique<tap::MatchesClusters>(*tap::MatchesClusters::create(d, names));
    sources.clusters = clusters.get();
    sources.forest = indexed.forest.get();
    sources.keypoints = indexed.keypoints;
  }
};

// The first call builds both worlds, whichever size is asked for. Any count other than 5 gives the
// world of twenty cameras.
World& world(std::size_t cameras) {
  static World five(5);
  static World twenty(20);
  return cameras == 5 ? five : twenty;
}

// The member's own steps on a fresh context, as the query runs them before any bench core call.
void own_steps(const World& w, CascadeMember member, const tap::TrackAtPixelOptions& options) {
  // Building the context belongs to the measured cost, so it is made anew on each call.
  const tap::Ctx ctx(w.plane.edited(), w.plane.images(), w.sources, options.thresholds);
  const auto& view = ctx.views[0];
  switch (member) {
    case CascadeMember::Clusters: {
      for (const auto& cluster : w.clusters->near(0, w.pixel, options.clusters.search_radius_px))
        benchmark::DoNotOptimize(
            members::cluster_sightings(*w.clusters, ctx.views, 0, w.pixel, cluster, options.clusters));
      break;
    }
    case CascadeMember::Transfer: {
      // The steps feed one another: neighbours within the radius are grouped into depth modes,
      // these are reduced to transfer modes, and each of those is carried into the views.
      const auto near = ctx.index.near(0, w.pixel, view, options.transfer.neighbour_radius_px);
      for (const auto& mode : members::transfer_modes(
               members::depth_modes(near, options.transfer.depth_mode_gap), options.transfer))
        benchmark::DoNotOptimize(
            members::transfer_sightings(ctx.index, ctx.views, 0, w.pixel, mode, options.transfer));
      break;
    }
    case CascadeMember::Sweep: {
      const auto near = ctx.index.near(0, w.pixel, view, options.sweep.prior_radius_px);
      const auto modes = members::depth_modes(near, options.sweep.depth_mode_gap);
      // The angle limit is passed as a cosine, after conversion from degrees to radians: a limit
      // of 60 degrees would become 0.5.
      for (const auto& h : members::surface_hypotheses(ctx.index, view, w.pixel, modes, options.sweep))
        benchmark::DoNotOptimize(
            members::visible_views(ctx.index, ctx.views, 0, h,
                                   std::cos(options.sweep.max_view_angle_deg * std::numbers::pi / 180.0)));
      break;
    }
    case CascadeMember::Constellation: {
      benchmark::DoNotOptimize(members::local_prior(ctx.index, view, 0, w.pixel, options.constellation));
      benchmark::DoNotOptimize(members::constellation_radius(view, w.indexed.keypoints[0].positions.size(),
                                                             options.constellation.constellation_target));
      break;
    }
  }
  // The finish's neighbour query for the normal prior.
  benchmark::DoNotOptimize(ctx.index.near(0, w.pixel, view, options.finish.normal_prior_radius_px));
}

void BM_TrackAtPixel(benchmark::State& state, CascadeMember member) {
  const World& w = world(static_cast<std::size_t>(state.range(0)));
  tap::TrackAtPixelOptions options;
  options.members = {member};
  double query_s = 0.0;
  std::size_t in = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The query is timed by hand as well, because own_share needs the mean in seconds, which the
    // state does not hand back.
    auto built = tap::build_track_at_pixel(w.plane.edited(), w.plane.images(), w.sources, 0, w.pixel, options,
                                           orvane_progress::Progress::none());
    query_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Returning here leaves the counters unset, so a failed query reports no share.
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    in = built->first.verdict_counts().first;
    benchmark::DoNotOptimize(built);
  }
  // The own steps are short, so they are averaged over 50 runs. They run after the timed loop and
  // do not add to the reported query time.
  const std::size_t repeats = 50;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < repeats; ++i) own_steps(w, member, options);
  const double own_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / repeats;
  const double per_query = query_s / static_cast<double>(state.iterations());
  state.counters["own_us"] = own_s * 1e6;
  // With 0.2 ms of own steps in a 4 ms query the share is 0.05.
  state.counters["own_share"] = own_s / per_query;
  // The count comes from the last query of the loop.
  state.counters["in_views"] = static_cast<double>(in);
}

// The second argument only names the run, while the third is passed on as member. Arg sets the
// number of cameras.
BENCHMARK_CAPTURE(BM_TrackAtPixel, clusters, CascadeMember::Clusters)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrackAtPixel, transfer, CascadeMember::Transfer)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrackAtPixel, sweep, CascadeMember::Sweep)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrackAtPixel, constellation, CascadeMember::Constellation)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
