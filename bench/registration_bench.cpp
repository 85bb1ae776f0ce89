// Registration against fixed structure on a synthetic scene: 100 cameras on a ring around 20k points on a
// thick shell, 0.5 px noise, a tenth of the observations random pixels. Times the batch resection per
// image on one thread and on all cores, checks that both give the same bits, and prints the pose errors
// against ground truth. bench/registration_bench.py runs OpenCV's solvePnPRansac beside the Python entry.
//
//   registration_bench [cameras] [points] [repeats] [rows.bin]
//
// With a fourth argument the one-thread rows are written there as raw doubles, to compare builds bit for bit.

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>
#include <optional>
#include <vector>

#include "orvane_core/geometry/batch_resection/batch_resection.hpp"
#include "orvane_core/geometry/reconstruction_growth/reconstruction_growth.hpp"
#include "orvane_core/geometry/test_scene.hpp"

namespace {

namespace br = orvane_core::geometry::batch_resection;
namespace rg = orvane_core::geometry::reconstruction_growth;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core::geometry::CameraPose;
using orvane_core::geometry::test::Stream;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using namespace orvane_core_base::geometry::vec_ops;
using orvane_core_base::geometry::cross;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

// The principal point is the centre of the 1280 × 960 image. make_scene repeats that size as
// literals in its visibility test and its random pixels, so the two must change together.
const CameraIntrinsics kCamera{CameraModel::Pinhole{1000, 1000, 640, 480}, 1280, 960};

// Poses and points are the ground truth. The other three vectors run in parallel: observation i
// says that point clusters[i] was seen by camera images[i] at pixels[i]. make_scene appends them
// ordered by point, then by camera.
struct Scene {
  std::vector<CameraPose> poses;
  std::vector<Vec3> points;
  std::vector<std::uint32_t> clusters, images;
  std::vector<br::Pixel> pixels;
};

// The world-to-camera rotation of a camera at `centre` looking at `target` (it looks along −Z).
RotQuaternion look_at(const Vec3& centre, const Vec3& target) {
  const Vec3 f = orvane_core::geometry::test::unit(target - centre);
  const Vec3 z = -f;
  // The cross product vanishes for a view along world Z. The ring's radius of 12 with heights
  // within ±3 keeps the views well away from that.
  const Vec3 x = orvane_core::geometry::test::unit(cross(f, Vec3{0, 0, 1}));
  const Vec3 y = cross(z, x);
  // The rows are the camera's axes in world coordinates, so the viewing direction f maps to (0, 0,
  // −1).
  return RotQuaternion::from_rotation_matrix(Mat3{{x, y, z}});
}

// A point is observed by the cameras that face its outward normal (within about 45°) and image it.
Scene make_scene(std::size_t n_cameras, std::size_t n_points, double noise_px, double outliers) {
  // All random values come from this one stream with a fixed seed, so adding, removing or
  // reordering draws changes the whole scene after that point.
  Stream s(7);
  auto gauss = [&] {
    // Box–Muller with only the cosine half, so each normal sample uses two uniform draws. The
    // lower bound 1e-12 keeps the logarithm finite and limits samples to about ±7.4.
    const double u = s.uniform(1e-12, 1.0), v = s.uniform(0.0, 1.0);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
  };
  Scene sc;
  std::vector<Vec3> normals;
  for (std::size_t p = 0; p < n_points; ++p) {
    Vec3 n = s.unit();
    // Halving z before normalising again pulls directions towards the equator, where the ring of
    // cameras is: (0.6, 0, 0.8) becomes about (0.83, 0, 0.55). The point is then placed along n,
    // which therefore also serves as its outward normal.
    n[2] *= 0.5;
    n = orvane_core::geometry::test::unit(n);
    normals.push_back(n);
    sc.points.push_back(s.uniform(3.5, 4.5) * n);
  }
  std::vector<Vec3> centres;
  for (std::size_t k = 0; k < n_cameras; ++k) {
    // Even spacing makes consecutive indices neighbours on the ring (3.6° apart for 100 cameras),
    // which time_growth relies on when it starts from cameras 0 and 1.
    const double a = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_cameras);
    const Vec3 c{12 * std::cos(a), 12 * std::sin(a), s.uniform(-3, 3)};
    const RotQuaternion q = look_at(c, {0.5 * gauss(), 0.5 * gauss(), 0.5 * gauss()});
    // The translation is −R·c, so that the camera's own centre maps to the origin of its frame.
    sc.poses.push_back(CameraPose{q, -q.rotate_vector(c)});
    centres.push_back(c);
  }
  for (std::size_t p = 0; p < n_points; ++p)
    for (std::size_t k = 0; k < n_cameras; ++k) {
      const Vec3 to_cam = centres[k] - sc.points[p];
      // Points on the far side of the shell give a negative cosine and drop out here too, so no
      // separate occlusion test is made.
      if (dot(normals[p], to_cam) / norm(to_cam) <= 0.7) continue;
      const auto px =
          kCamera.ray_to_pixel(sc.poses[k].rotation.rotate_vector(sc.points[p]) + sc.poses[k].translation);
      // The exact projection is tested, before noise is added, so a kept observation near the
      // border may end up slightly outside the image.
      if (!px || (*px)[0] < 0 || (*px)[0] >= 1280 || (*px)[1] < 0 || (*px)[1] >= 960) continue;
      br::Pixel obs = *px;
      if (s.uniform(0, 1) < outliers) {
        // The point and camera indices stay as they are; only the pixel is replaced, which makes
        // this a wrong match for a real pair.
        obs = {s.uniform(0, 1280), s.uniform(0, 960)};
      } else {
        obs[0] += noise_px * gauss();
        obs[1] += noise_px * gauss();
      }
      sc.clusters.push_back(static_cast<std::uint32_t>(p));
      sc.images.push_back(static_cast<std::uint32_t>(k));
      sc.pixels.push_back(obs);
    }
  return sc;
}

// The two times are minima taken separately over the repeats and may come from different runs; the
// result is that of the last run.
struct Timed {
  double seconds = 0.0;
  double cpu_seconds = 0.0;  // of the whole process, so that a loaded machine does not inflate one thread
  br::BatchResection result;
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

Timed time_batch(const Scene& sc, std::size_t threads, int repeats) {
  // The limit holds only while this object lives, so it must stay a named local for the whole
  // timing loop.
  tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
  std::vector<std::uint32_t> list(sc.poses.size());
  // Images are listed in index order, so that row k of the result belongs to sc.poses[k], as
  // print_errors assumes.
  for (std::size_t k = 0; k < list.size(); ++k) list[k] = static_cast<std::uint32_t>(k);
  br::BatchResectionOptions options;
  // The seed is the same for each run and thread count; same_bits compares results that share it.
  options.seed = 7;
  Timed out{1e300, 1e300, {}};
  for (int r = 0; r < repeats; ++r) {
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // The assignment lies inside the timed interval, so releasing the previous repeat's result is
    // counted as well.
    out.result = br::resect_images_batch(sc.clusters, sc.images, sc.pixels, kCamera, sc.points, list, {}, {},
                                         {}, options);
    out.seconds =
        std::min(out.seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    out.cpu_seconds = std::min(out.cpu_seconds, process_cpu_seconds() - c0);
  }
  return out;
}

bool same_bits(const br::BatchResection& a, const br::BatchResection& b) {
  // Comparing bytes is stricter than == for zeros of opposite sign, and lets identical NaN
  // patterns match. Sizes are compared first, so memcmp never reads past the shorter array.
  auto eq = [](const auto& x, const auto& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0;
  };
  return eq(a.quaternions_wxyz, b.quaternions_wxyz) && eq(a.translations, b.translations) &&
         eq(a.inlier_fractions, b.inlier_fractions) && eq(a.accepted, b.accepted);
}

void print_errors(const Scene& sc, const br::BatchResection& r) {
  std::vector<double> rot, ctr;
  for (std::size_t k = 0; k < sc.poses.size(); ++k) {
    if (!r.accepted[k]) continue;
    const auto& w = r.quaternions_wxyz[k];
    const RotQuaternion q(w[0], w[1], w[2], w[3]);
    // This is the identity when the estimate equals the truth, so its angle is the rotation error.
    const RotQuaternion rel = q * sc.poses[k].rotation.inverse();
    const double vec = std::sqrt(rel.x * rel.x + rel.y * rel.y + rel.z * rel.z);
    // q and −q are the same rotation, hence the absolute value of w. atan2 stays accurate for tiny
    // angles, where an arccosine of w would lose digits: a vector part of 0.001 gives 0.002 rad,
    // about 0.115°.
    rot.push_back(2.0 * std::atan2(vec, std::fabs(rel.w)) * 180.0 / std::numbers::pi);
    // Centres are compared instead of translations, because a translation −R·c also changes with
    // the rotation error.
    ctr.push_back(norm(q.camera_center(r.translations[k]) -
                       sc.poses[k].rotation.camera_center(sc.poses[k].translation)));
  }
  // The median and the maxima below need at least one element.
  if (rot.empty()) {
    std::printf("no image accepted\n");
    return;
  }
  // The vector is taken by value because sorting reorders it. For an even count this is the upper
  // of the two middle values: index 50 of 100.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "accepted %zu of %zu; rotation error median %.4f max %.4f deg; centre error median %.5f max %.5f\n",
      rot.size(), sc.poses.size(), median(rot), *std::max_element(rot.begin(), rot.end()), median(ctr),
      *std::max_element(ctr.begin(), ctr.end()));
}

// Growth of a reconstruction on this scene from the true poses of two neighbouring cameras: the seconds
// of one run and how many cameras it posed (bench/growth_bench.cpp times it in more detail).
std::optional<double> time_growth(const Scene& sc, std::size_t threads, int /*repeats*/) {
  if (sc.poses.size() < 2) return std::nullopt;
  tbb::global_control control(tbb::global_control::max_allowed_parallelism, threads);
  std::vector<std::array<double, 4>> q;
  std::vector<Vec3> t;
  // Rows of q and t must follow the order of seeds, which names cameras 0 and 1.
  for (std::size_t k = 0; k < 2; ++k) {
    q.push_back(sc.poses[k].rotation.to_wxyz_array());
    t.push_back(sc.poses[k].translation);
  }
  const std::vector<std::uint32_t> seeds{0, 1};
  const auto t0 = std::chrono::steady_clock::now();
  const auto grown = rg::grow_reconstruction(sc.clusters, sc.images, sc.pixels, kCamera, q, t, seeds, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("growth on %zu threads: %zu of %zu cameras posed, focal %.3f\n", threads,
              static_cast<std::size_t>(std::count(grown.posed.begin(), grown.posed.end(), 1)), sc.poses.size(),
              grown.focal);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each finished line at once, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t cameras = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::size_t points = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const Scene sc = make_scene(cameras, points, 0.5, 0.1);
  const auto cores = static_cast<std::size_t>(tbb::info::default_concurrency());
  std::printf("%zu cameras, %zu points, %zu observations, 0.5 px noise, 10%% outliers; best of %d\n", cameras,
              points, sc.images.size(), repeats);
  const Timed one = time_batch(sc, 1, repeats);
  const Timed all = time_batch(sc, cores, repeats);
  // All cameras are resected in each run, so dividing by their number gives the time per image:
  // 0.25 s over 100 cameras is 2.5 ms.
  const double n = static_cast<double>(cameras);
  std::printf(
      "batch resection: 1 thread %.3f ms/image (%.3f ms CPU), %zu threads %.3f ms/image (%.1fx); "
      "bit-identical: %s\n",
      1e3 * one.seconds / n, 1e3 * one.cpu_seconds / n, cores, 1e3 * all.seconds / n,
      one.seconds / all.seconds, same_bits(one.result, all.result) ? "yes" : "NO");
  // The three arrays follow each other without a header or counts, so a reader needs the number of
  // cameras to split them. The acceptance flags are not written.
  if (argc > 4) {
    std::FILE* f = std::fopen(argv[4], "wb");
    if (f == nullptr) return 2;
    const auto& r = one.result;
    std::fwrite(r.quaternions_wxyz.data(), sizeof(r.quaternions_wxyz[0]), r.quaternions_wxyz.size(), f);
    std::fwrite(r.translations.data(), sizeof(r.translations[0]), r.translations.size(), f);
    std::fwrite(r.inlier_fractions.data(), sizeof(double), r.inlier_fractions.size(), f);
    std::fclose(f);
  }
  print_errors(sc, one.result);
  // With fewer than two cameras the first call returns nothing and the growth timing is skipped.
  if (const auto g1 = time_growth(sc, 1, repeats)) {
    const auto ga = time_growth(sc, cores, repeats);
    std::printf("growth: 1 thread %.3f s, %zu threads %.3f s\n", *g1, cores, ga ? *ga : 0.0);
  }
  // Exit status 1 reports a difference between thread counts; 2 means that the output file could
  // not be opened.
  return same_bits(one.result, all.result) ? 0 : 1;
}
