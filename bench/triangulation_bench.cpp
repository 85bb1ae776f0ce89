// Points per second of the triangulation operations for tracks of 2, 3, 5 and 10 rays, on one thread
// and on all cores: the batch solve (chunked over the pool as callers do), rule-based triangulation from
// pixels with the rules off and with cheirality, likelihood and bar on, the bearing score and the
// point-and-bearing fit. With OpenCV found at configure time, cv::triangulatePoints runs beside the
// batch solve on the same two-ray tracks.

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/model_fit.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"
#include "orvane_core/reconstruction/triangulation/points/point_triangulation.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace {

namespace tri = orvane_core::reconstruction::triangulation;
namespace pob = tri::point_or_bearing;
namespace pts = tri::points;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

// Synthetic scenes with fixed seeds feed the benchmarks: each scene is built once, kept in a
// function-local static and then only read, so building it stays outside the timed loops. A
// registered function takes the rays per track from range(0) and a thread flag from range(1),
// opens a TBB arena of that width and runs the operation inside it. It ends in finish, which turns
// iterations and tracks into a rate. Scenes come from scene for the twelve-camera cases and from
// pair_scene for the two-camera cases, which the OpenCV comparison shares.
constexpr int kImages = 12;
// Scene projects with the literals 800, 640 and 480, which must stay equal to these intrinsics;
// otherwise observed_ray would turn the pixels into rays that miss the points.
const CameraIntrinsics kCamera{CameraModel::Pinhole{800, 800, 640, 480}, 1280, 960};

// A 64-bit linear congruential step, relying on unsigned wraparound. The top 53 bits fit a double
// exactly; divided by 2^53, doubled and shifted, they give a value in [-1, 1).
double uniform(std::uint64_t& s) {
  s = s * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
}

// Tracks of `rays` observations each over twelve cameras spread over 4 m, points 6–14 m in front, with
// about 0.5 px of pixel noise: the pixels, poses, and the world rays, centres and weights built from them.
struct Scene {
  // The per-ray arrays grow in lockstep: ray k has its pixel at uv[2k] and uv[2k+1], and its
  // image, track, direction, centre and weight at index k of the others.
  std::size_t tracks = 0;
  std::vector<RotQuaternion> q;
  std::vector<Vec3> centre;
  std::vector<double> quats, trans, uv;
  std::vector<std::uint32_t> obs_image, obs_point;
  std::vector<Vec3> dirs, centres;
  std::vector<pob::Mat2x3> weights;
  // Starts with 0 and gains one entry per track, so track t owns rays offsets[t] up to but
  // excluding offsets[t+1]. Three-ray tracks give 0, 3, 6 and so on.
  std::vector<std::size_t> offsets{0};

  Scene(std::size_t n_tracks, int rays, int images) : tracks(n_tracks) {
    std::uint64_t s = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < images; ++i) {
      const auto rot = *RotQuaternion::from_axis_angle({uniform(s), uniform(s), uniform(s)}, 0.1 * uniform(s));
      const Vec3 c{2.0 * uniform(s), 2.0 * uniform(s), 0.3 * uniform(s)};
      q.push_back(rot);
      centre.push_back(c);
      const Vec3 rc = rot.rotate_vector(c);
      quats.insert(quats.end(), {rot.w, rot.x, rot.y, rot.z});
      // The translation is t = -Rc, so Rx + t equals R(x - c), the form used for the projection
      // below.
      trans.insert(trans.end(), {-rc[0], -rc[1], -rc[2]});
    }
    for (std::size_t t = 0; t < n_tracks; ++t) {
      const Vec3 x{3.0 * uniform(s), 3.0 * uniform(s), -10.0 + 4.0 * uniform(s)};
      for (int i = 0; i < rays; ++i) {
        // The step of 5 shares no factor with 12 or 2, so a track does not see the same image
        // twice while it has no more rays than images. With twelve images, track 0 visits 0, 5,
        // 10, 3, 8 and so on.
        const std::size_t m = (t + static_cast<std::size_t>(i) * 5) % static_cast<std::size_t>(images);
        const Vec3 p = q[m].rotate_vector({x[0] - centre[m][0], x[1] - centre[m][1], x[2] - centre[m][2]});
        // The camera looks along -Z with y up, while pixel rows grow downwards, hence the signs.
        // Before noise, p = (1, 0.5, -10) lands at 800 * 0.1 + 640 = 720 and 800 * -0.05 + 480 =
        // 440.
        const orvane_core::camera::Vec2 px{800 * (p[0] / -p[2]) + 640 + 0.5 * uniform(s),
                                          800 * (-p[1] / -p[2]) + 480 + 0.5 * uniform(s)};
        uv.insert(uv.end(), {px[0], px[1]});
        obs_image.push_back(static_cast<std::uint32_t>(m));
        obs_point.push_back(static_cast<std::uint32_t>(t));
        const auto ray = pob::observed_ray(kCamera, q[m], px, 0.5);
        dirs.push_back(ray->direction);
        centres.push_back(centre[m]);
        weights.push_back(ray->weight);
      }
      offsets.push_back(dirs.size());
    }
  }
  // Filled by position: uv, quats and trans share one type, as do obs_image and obs_point, so the
  // order here must follow the members of PixelObservations.
  pts::PixelObservations view() const { return {uv, obs_image, obs_point, quats, trans, tracks}; }
};

// Keeps the total near 200,000 rays whatever the track length: 100,000 tracks of 2 rays, or 66,666
// of 3.
std::size_t track_count(int rays) { return 200'000 / static_cast<std::size_t>(rays); }

const Scene& scene(int rays) {
  // The first call builds all four scenes, whichever one is asked for. A ray count other than 2, 3
  // or 5 gets the ten-ray scene.
  static const Scene s2(track_count(2), 2, kImages), s3(track_count(3), 3, kImages),
      s5(track_count(5), 5, kImages), s10(track_count(10), 10, kImages);
  return rays == 2 ? s2 : rays == 3 ? s3 : rays == 5 ? s5 : s10;
}

// The two-ray tracks of two fixed cameras, the form cv::triangulatePoints takes.
const Scene& pair_scene() {
  static const Scene s(track_count(2), 2, 2);
  return s;
}

int threads_of(benchmark::State& state) {
  // range(1) is a flag, not a number of threads: 0 means one thread, anything else the hardware
  // count.
  return state.range(1) == 0 ? 1 : static_cast<int>(std::thread::hardware_concurrency());
}

void finish(benchmark::State& state, std::size_t tracks) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tracks));
  state.SetLabel(state.range(1) == 0 ? "1 thread" : "all cores");
}

constexpr std::size_t kChunk = 1024;

// The batch solve chunked over the pool: every chunk is one call on its own range of tracks.
void solve_chunked(const Scene& s, std::vector<tri::Triangulation>& out) {
  const std::size_t m = s.tracks;
  // Rounds the chunk count up so the tail is kept: 100,000 tracks make 98 chunks, the last holding
  // tracks 99,328 to 99,999.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (m + kChunk - 1) / kChunk, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t c = r.begin(); c != r.end(); ++c) {
                        const std::size_t b = c * kChunk, e = std::min(m, b + kChunk);
                        // The tracks b to e need e - b + 1 offsets, because the last one closes
                        // the final track. The offsets still count from the start of the scene, so
                        // the ray arrays are passed whole.
                        const auto part =
                            tri::triangulate_batch(s.dirs, s.centres, std::span(s.offsets).subspan(b, e - b + 1));
                        // Chunks write to disjoint ranges, so no lock is needed, but out must
                        // already hold s.tracks elements.
                        std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(b));
                      }
                    });
}

void batch_solve(benchmark::State& state, const Scene& s) {
  std::vector<tri::Triangulation> out(s.tracks);
  tbb::task_arena arena(threads_of(state));
  for (auto _ : state) {
    // Running inside the arena is what holds the parallel_for to the requested thread count.
    arena.execute([&] { solve_chunked(s, out); });
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, s.tracks);
}
void BM_triangulate_batch(benchmark::State& state) { batch_solve(state, scene(static_cast<int>(state.range(0)))); }
void BM_triangulate_batch_two_cameras(benchmark::State& state) { batch_solve(state, pair_scene()); }

void rule_based(benchmark::State& state, bool rules_on) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  pts::PointRules rules;
  if (rules_on) {
    rules.cheirality = true;
    rules.likelihood = pts::LikelihoodRule{0.5, 25.0};
    rules.bar_px = 2.0;
  }
  tbb::task_arena arena(threads_of(state));
  for (auto _ : state)
    arena.execute([&] {
      benchmark::DoNotOptimize(pts::triangulate_points_from_observations(kCamera, s.view(), std::nullopt, rules));
    });
  finish(state, s.tracks);
}
void BM_from_observations_rules_off(benchmark::State& state) { rule_based(state, false); }
void BM_from_observations_rules_on(benchmark::State& state) { rule_based(state, true); }

void BM_bearing_score_batch(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  tbb::task_arena arena(threads_of(state));
  for (auto _ : state)
    arena.execute(
        [&] { benchmark::DoNotOptimize(pob::bearing_score_batch(s.dirs, s.centres, s.offsets, s.weights)); });
  finish(state, s.tracks);
}

void BM_fit_point_and_bearing_batch(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  // A tenth of the tracks: the fit runs several refinements per track.
  const std::span<const std::size_t> offsets = std::span(s.offsets).first(s.tracks / 10 + 1);
  // The rays of the kept tracks come first, so the last kept offset is their number. Two-ray
  // tracks keep 10,000 tracks and 20,000 rays, and the ray arrays are cut to match.
  const std::size_t rays = offsets.back();
  const pob::PointFitOptions options{3.0, 20};
  tbb::task_arena arena(threads_of(state));
  for (auto _ : state)
    arena.execute([&] {
      benchmark::DoNotOptimize(pob::fit_point_and_bearing_batch(std::span(s.dirs).first(rays),
                                                                std::span(s.centres).first(rays), offsets,
                                                                std::span(s.weights).first(rays), std::nullopt,
                                                                std::nullopt, options));
    });
  // Counts the tracks really fitted, not s.tracks, which would inflate the rate tenfold.
  finish(state, offsets.size() - 1);
}

#ifdef ORVANE_BENCH_OPENCV
// cv::triangulatePoints on the same two-camera tracks, from normalised image points with P = [R | t].
struct OpenCvPair {
  cv::Mat p1, p2;
  cv::Mat x1, x2;  // 2 × N
};
const OpenCvPair& opencv_pair() {
  static const OpenCvPair o = [] {
    const Scene& s = pair_scene();
    OpenCvPair r;
    auto projection = [&](int m) {
      const auto rot = s.q[static_cast<std::size_t>(m)].to_rotation_matrix();
      cv::Mat p(3, 4, CV_64F);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) p.at<double>(i, j) = rot[i][j];
        p.at<double>(i, 3) = s.trans[3 * static_cast<std::size_t>(m) + static_cast<std::size_t>(i)];
      }
      return p;
    };
    r.p1 = projection(0);
    r.p2 = projection(1);
    r.x1 = cv::Mat(2, static_cast<int>(s.tracks), CV_64F);
    r.x2 = cv::Mat(2, static_cast<int>(s.tracks), CV_64F);
    // Each track has one ray in image 0 and one in image 1, in alternating order. Choosing the
    // matrix by image and the column by track therefore fills every column of both.
    for (std::size_t k = 0; k < s.obs_image.size(); ++k) {
      // The camera-frame ray over its third coordinate; the linear solve does not mind that the
      // camera looks along −Z.
      const Vec3 d = s.q[s.obs_image[k]].rotate_vector(s.dirs[k]);
      cv::Mat& x = s.obs_image[k] == 0 ? r.x1 : r.x2;
      // For a camera-frame ray along (1, 0.5, -10) this stores -0.1 and -0.05, the same ratios
      // that P gives for the point, so no sign flip is needed.
      x.at<double>(0, static_cast<int>(s.obs_point[k])) = d[0] / d[2];
      x.at<double>(1, static_cast<int>(s.obs_point[k])) = d[1] / d[2];
    }
    return r;
  }();
  return o;
}

void BM_opencv_triangulate_points(benchmark::State& state) {
  const OpenCvPair& o = opencv_pair();
  const int n = o.x1.cols;
  tbb::task_arena arena(threads_of(state));
  // Leaves the arena as the only source of parallelism. The setting is global to OpenCV and stays
  // in force after this benchmark.
  cv::setNumThreads(1);
  // One output matrix per chunk, so concurrent tasks never write to the same one.
  std::vector<cv::Mat> out((static_cast<std::size_t>(n) + kChunk - 1) / kChunk);
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
          const int b = static_cast<int>(c * kChunk), e = std::min(n, b + static_cast<int>(kChunk));
          // colRange gives views without copying, and the chunks have the same bounds as in
          // solve_chunked, so both sides split the work alike.
          cv::triangulatePoints(o.p1, o.p2, o.x1.colRange(b, e), o.x2.colRange(b, e), out[c]);
        }
      });
    });
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, static_cast<std::size_t>(n));
}
BENCHMARK(BM_opencv_triangulate_points)->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void track_sizes(benchmark::internal::Benchmark* b) {
  for (int threads : {0, 1})
    for (int rays : {2, 3, 5, 10}) b->Args({rays, threads});
  // Wall-clock time is needed because CPU time of the calling thread would leave out the work done
  // by pool threads.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_triangulate_batch)->Apply(track_sizes);
// Registered by hand because pair_scene holds only two-ray tracks: the function ignores range(0),
// and the 2 just labels the run.
BENCHMARK(BM_triangulate_batch_two_cameras)->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_from_observations_rules_off)->Apply(track_sizes);
BENCHMARK(BM_from_observations_rules_on)->Apply(track_sizes);
BENCHMARK(BM_bearing_score_batch)->Apply(track_sizes);
BENCHMARK(BM_fit_point_and_bearing_batch)->Apply(track_sizes);

}  // namespace
