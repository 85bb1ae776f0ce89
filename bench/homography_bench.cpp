// The locally optimised homography RANSAC alone, without the Python binding: 2000 correspondences of a
// plane, 0.5 px noise, 30 % random pixels (the scene of pose_estimators_bench.py's homography rows), on
// one thread. Prints the best and median time of a call, the iterations and the inlier count, and a
// hash of the answer so that two builds can be compared bit for bit. Without a points file the calls
// cycle through eight scenes of their own, so that the branch predictor cannot learn one call's path
// by heart (repeating one scene thousands of times flatters every estimator).
//
//   homography_bench [calls] [outlier share] [points.bin] [estimate]
//
// With a fourth argument only the estimation runs (for a profile of it alone).
// points.bin, when given, holds the scene as raw doubles: N pairs (x, y) of image 1, then N of image 2.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "orvane_core/geometry/homography_estimation/homography_estimation.hpp"

namespace {

namespace he = orvane_core::geometry::homography_estimation;
using he::Mat3;
using he::Point2;

struct Scene {
  std::vector<Point2> a, b;
};

Scene plane_scene(std::size_t n, double share, std::uint64_t seed) {
  const double h[3][3] = {{1.1, 0.05, 12.0}, {-0.03, 0.95, -7.0}, {2e-4, -1e-4, 1.0}};
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> pixel(0.0, 1000.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  Scene s;
  const auto outliers = static_cast<std::size_t>(share * static_cast<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const Point2 x{pixel(gen), pixel(gen)};
    const double w = h[2][0] * x[0] + h[2][1] * x[1] + h[2][2];
    Point2 y{(h[0][0] * x[0] + h[0][1] * x[1] + h[0][2]) / w + noise(gen),
             (h[1][0] * x[0] + h[1][1] * x[1] + h[1][2]) / w + noise(gen)};
    if (i < outliers) y = {pixel(gen), pixel(gen)};
    s.a.push_back(x);
    s.b.push_back(y);
  }
  return s;
}

bool read_scene(const char* path, Scene& s) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<double> v;
  double buf[512];
  std::size_t got;
  while ((got = std::fread(buf, sizeof(double), 512, f)) > 0) v.insert(v.end(), buf, buf + got);
  std::fclose(f);
  const std::size_t n = v.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    s.a.push_back({v[2 * i], v[2 * i + 1]});
    s.b.push_back({v[2 * n + 2 * i], v[2 * n + 2 * i + 1]});
  }
  return n > 0;
}

std::uint64_t fnv(const void* data, std::size_t size, std::uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const double share = argc > 2 ? std::atof(argv[2]) : 0.3;
  std::vector<Scene> scenes(1);
  if (argc > 3) {
    if (!read_scene(argv[3], scenes[0])) {
      std::fprintf(stderr, "cannot read %s\n", argv[3]);
      return 1;
    }
  } else {
    scenes.clear();
    for (std::uint64_t seed = 7; seed < 15; ++seed) scenes.push_back(plane_scene(2000, share, seed));
  }
  const Scene& s = scenes[0];
  he::RansacOptions o;
  o.max_error_px = 2.0;
  std::vector<double> times;
  std::optional<he::HomographyEstimate> est;
  for (int c = 0; c < calls; ++c) {
    const auto t0 = std::chrono::steady_clock::now();
    const Scene& one = scenes[static_cast<std::size_t>(c) % scenes.size()];
    est = he::estimate_homography(one.a, one.b, o);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!est) {
    std::printf("no homography\n");
    return 1;
  }
  est = he::estimate_homography(s.a, s.b, o);  // the first scene's answer is the one hashed
  std::sort(times.begin(), times.end());
  std::size_t inliers = 0;
  for (auto m : est->inliers) inliers += m;
  std::uint64_t hash = fnv(est->h_matrix.data(), sizeof(est->h_matrix));
  hash = fnv(est->inliers.data(), est->inliers.size(), hash);
  std::printf("%zu scene(s) of %zu correspondences, %d calls: best %.4f ms, median %.4f ms; %u iterations, "
              "%zu inliers, answer %016llx\n",
              scenes.size(), s.a.size(), calls, times.front(), times[times.size() / 2], est->iterations, inliers,
              static_cast<unsigned long long>(hash));
  if (argc > 4) return 0;
  // The scorer alone against fixed hypotheses: the truth shifted by a few pixels, from nearly every
  // correspondence an inlier to none (the shares a run meets from good and bad samples).
  const Mat3 truth{{{1.1, 0.05, 12.0}, {-0.03, 0.95, -7.0}, {2e-4, -1e-4, 1.0}}};
  std::vector<std::uint8_t> mask(s.a.size());
  for (const double shift : {0.0, 1.0, 2.0, 3.0, 5.0, 20.0, 100.0}) {
    Mat3 h = truth;
    h[0][2] += shift;
    h[1][2] -= 0.7 * shift;
    const int reps = std::max(1, calls * 5);
    std::size_t count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) count = he::score_h(h, s.a, s.b, 4.0, mask);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  score_h, truth shifted %5.1f px: %4zu inliers, %.3f ns a correspondence\n", shift, count,
                ns / reps / static_cast<double>(s.a.size()));
  }
  return 0;
}
