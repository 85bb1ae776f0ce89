// Megapixels per second of the three remappers through a 12-Mpx undistortion map (from_cameras), on one
// thread and on all cores, and of 45 × 45 patch maps built and remapped on pool workers. With OpenCV found
// at configure time, cv::remap (INTER_LINEAR, BORDER_REPLICATE, the same map shifted by −0.5 for its
// pixel-centre convention) runs beside the bilinear remapper, and the mean byte difference between the two
// is reported.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvane_core/camera/remap.hpp"
#include "orvane_core/camera/warp_map.hpp"
#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

namespace remap = orvane_core::camera::remap;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core::camera::warp_map::WarpMap;

constexpr std::uint32_t kW = 4000, kH = 3000;

struct Fixture {
  ImageU8 image;
  ImageU8Pyramid pyramid;
  WarpMap map;
  Fixture()
      : image(make_image()),
        pyramid(ImageU8Pyramid::build(image, 6)),
        map(WarpMap::from_cameras(CameraIntrinsics{CameraModel::OpenCv{3000, 3000, 2000, 1500, -0.12, 0.03, 0.0005, -0.0003}, kW, kH},
                                  CameraIntrinsics{CameraModel::Pinhole{2900, 2900, 2000, 1500}, kW, kH})) {
    map.compute_svd();
  }
  static ImageU8 make_image() {
    std::vector<std::uint8_t> bytes(std::size_t{kW} * kH * 3);
    std::uint32_t s = 12345;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Smooth texture with a little noise, so that filtering has something to do.
      const std::size_t p = i / 3;
      s = s * 1664525u + 1013904223u;
      bytes[i] = static_cast<std::uint8_t>(128 + 60 * std::sin(0.01 * (p % kW)) * std::cos(0.013 * (p / kW)) + (s >> 28));
    }
    return ImageU8(kW, kH, 3, std::move(bytes));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void set_rate(benchmark::State& state) {
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(kW) * kH / 1e6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

template <class F>
void run(benchmark::State& state, F&& f) {
  const int threads = static_cast<int>(state.range(0));
  tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
  for (auto _ : state) arena.execute([&] { benchmark::DoNotOptimize(f()); });
  set_rate(state);
}

void BM_RemapBilinear(benchmark::State& state) {
  auto& fx = fixture();
  run(state, [&] { return remap::remap_bilinear(fx.image, fx.map); });
}
// The same remap, each call handed the previous result's storage, as a caller looping over images would.
void BM_RemapBilinearReuse(benchmark::State& state) {
  auto& fx = fixture();
  ImageU8 out = remap::remap_bilinear(fx.image, fx.map);
  run(state, [&] {
    out = remap::remap_bilinear(fx.image, fx.map, std::move(out));
    return out.bytes().data();
  });
}
void BM_RemapBilinearMip(benchmark::State& state) {
  auto& fx = fixture();
  run(state, [&] { return remap::remap_bilinear_mip(fx.pyramid, fx.map); });
}
void BM_RemapAniso(benchmark::State& state) {
  auto& fx = fixture();
  run(state, [&] { return remap::remap_aniso_with_pyramid(fx.pyramid, fx.map, 16); });
}
BENCHMARK(BM_RemapBilinear)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapBilinearReuse)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapBilinearMip)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemapAniso)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2000 patch tiles of 45 × 45 built and remapped on pool workers (each serially on its worker).
void BM_PatchTiles(benchmark::State& state) {
  auto& fx = fixture();
  const CameraIntrinsics cam{CameraModel::Pinhole{2900, 2900, 2000, 1500}, kW, kH};
  constexpr int kPatches = 2000;
  for (auto _ : state) {
    tbb::parallel_for(0, kPatches, [&](int i) {
      orvane_core_base::numeric::PoolTaskMark mark;
      const double x = -1.0 + 2.0 * (i % 50) / 50.0, y = -0.7 + 1.4 * (i / 50) / 40.0;
      const auto patch = orvane_core::patch::cloud::OrientedPatch::from_center_normal(
          {x, y, -3.0}, {0.2 * x, 0.1, 1.0}, {0, 1, 0}, {0.02, 0.02});
      WarpMap map = WarpMap::from_patch(patch, cam, {}, 45);
      map.compute_svd();
      benchmark::DoNotOptimize(remap::remap_aniso_with_pyramid(fx.pyramid, map, 16));
    });
  }
  state.counters["Mpx/s"] = benchmark::Counter(kPatches * 45.0 * 45.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PatchTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ORVANE_BENCH_OPENCV
void BM_OpenCvRemap(benchmark::State& state) {
  auto& fx = fixture();
  cv::Mat src(kH, kW, CV_8UC3, const_cast<std::uint8_t*>(fx.image.bytes().data()));
  cv::Mat mx(kH, kW, CV_32FC1), my(kH, kW, CV_32FC1);
  const auto c = fx.map.coordinates();
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      mx.at<float>(y, x) = c[2 * (std::size_t{y} * kW + x)] - 0.5f;
      my.at<float>(y, x) = c[2 * (std::size_t{y} * kW + x) + 1] - 0.5f;
    }
  const int threads = static_cast<int>(state.range(0));
  cv::setNumThreads(threads == 0 ? -1 : threads);
  cv::Mat dst;
  for (auto _ : state) {
    cv::remap(src, dst, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(dst.data);
  }
  set_rate(state);
  // Mean byte difference over the pixels both have (ours leaves pixels without a source 0).
  const ImageU8 ours = remap::remap_bilinear(fx.image, fx.map);
  double diff = 0.0;
  std::size_t n = 0;
  for (std::size_t p = 0; p < std::size_t{kW} * kH; ++p) {
    if (std::isnan(c[2 * p]) || std::isnan(c[2 * p + 1])) continue;
    for (int k = 0; k < 3; ++k) diff += std::abs(int(ours.bytes()[3 * p + k]) - int(dst.data[3 * p + k]));
    n += 3;
  }
  state.counters["mean_byte_diff"] = n ? diff / static_cast<double>(n) : 0.0;
}
BENCHMARK(BM_OpenCvRemap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// cv::remap through fixed-point maps (cv::convertMaps to CV_16SC2 with interpolation tables), converted
// once outside the timed loop.
void BM_OpenCvRemapFixed(benchmark::State& state) {
  auto& fx = fixture();
  cv::Mat src(kH, kW, CV_8UC3, const_cast<std::uint8_t*>(fx.image.bytes().data()));
  cv::Mat mx(kH, kW, CV_32FC1), my(kH, kW, CV_32FC1);
  const auto c = fx.map.coordinates();
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      mx.at<float>(y, x) = c[2 * (std::size_t{y} * kW + x)] - 0.5f;
      my.at<float>(y, x) = c[2 * (std::size_t{y} * kW + x) + 1] - 0.5f;
    }
  cv::Mat m1, m2;
  cv::convertMaps(mx, my, m1, m2, CV_16SC2);
  const int threads = static_cast<int>(state.range(0));
  cv::setNumThreads(threads == 0 ? -1 : threads);
  cv::Mat dst;
  for (auto _ : state) {
    cv::remap(src, dst, m1, m2, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(dst.data);
  }
  set_rate(state);
}
BENCHMARK(BM_OpenCvRemapFixed)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
