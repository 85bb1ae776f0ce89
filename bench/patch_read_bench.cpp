// The nearby-track photometric reads beside OpenCV:
// - blurred_grey of a 12-Mpx RGB photograph (4000 × 3000), on one thread and on all cores, with its AVX2
//   path (argument 1 = 0) and the scalar path forced (1), beside cv::cvtColor (RGB to grey) followed by
//   cv::GaussianBlur (9 × 9, σ = 1, BORDER_REFLECT_101), with the blur in 8 bits (argument 1 = 0) or on the
//   grey converted to float (1), as ours is;
// - read_patch_along_ray of one pixel's 11 × 11 patch at 64 distances in 15 other photographs (960 reads,
//   each 121 bilinear samples and two ZNCCs), on one thread, beside OpenCV doing the same per read:
//   cv::remap (INTER_LINEAR) of the 11 × 11 sample grid, given the sample positions our projection found
//   (so OpenCV does none of the geometry), then cv::matchTemplate (TM_CCOEFF_NORMED) of the queried
//   template over the read patch and of its 5 × 5 middle over the read middle. A third run times the two
//   cv::matchTemplate calls alone on the read patches. The OpenCV runs report the largest difference
//   between their whole-patch scores and ours ("max_zncc_diff").

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "orvane_core/bench/nearby/grey.hpp"
#include "orvane_core/bench/nearby/patch_read.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace {

namespace nb = orvane_core::bench::nearby;
namespace g = orvane_core_base::geometry;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::intrinsics::CameraModel;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::numeric::ForceScalarKernels;

constexpr std::uint32_t kW = 4000, kH = 3000;
constexpr std::uint32_t kViewW = 1600, kViewH = 1200;
constexpr std::size_t kViews = 16, kDistances = 64;
constexpr double kRadius = 6.0;

// A smooth texture with a little noise in every channel.
ImageU8 texture(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::uint64_t seed) {
  orvane_core_base::numeric::SplitMix64 rng(seed);
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * channels);
  for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
    const double x = static_cast<double>(p % w), y = static_cast<double>(p / w);
    for (std::uint32_t c = 0; c < channels; ++c) {
      const double v = 128 + 60 * std::sin(0.05 * x + 0.7 * c) * std::cos(0.037 * y) +
                       30 * std::sin(0.011 * (x + y)) + static_cast<double>(rng.next() >> 60);
      bytes[p * channels + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return ImageU8(w, h, channels, std::move(bytes));
}

// A camera at `centre` looking along its −Z at `target`, +Y towards world +Y.
RigidTransform look_at(const g::Vec3& centre, const g::Vec3& target) {
  auto unit = [](const g::Vec3& v) {
    const double n = g::norm(v);
    return g::Vec3{v[0] / n, v[1] / n, v[2] / n};
  };
  const g::Vec3 z = unit(g::vec_ops::operator-(centre, target));
  const g::Vec3 x = unit(g::cross(g::Vec3{0.0, 1.0, 0.0}, z));
  const g::Vec3 y = g::cross(z, x);
  RigidTransform pose;
  pose.rotation =
      RotQuaternion::from_rotation_matrix({{{x[0], x[1], x[2]}, {y[0], y[1], y[2]}, {z[0], z[1], z[2]}}});
  const g::Vec3 rc = g::mul(pose.rotation.to_rotation_matrix(), centre);
  pose.translation = {-rc[0], -rc[1], -rc[2]};
  return pose;
}

struct BlurFixture {
  ImageU8 photo = texture(kW, kH, 3, 7);
#ifdef ORVANE_BENCH_OPENCV
  cv::Mat rgb;
  BlurFixture()
      : rgb(static_cast<int>(kH), static_cast<int>(kW), CV_8UC3,
            const_cast<std::uint8_t*>(photo.bytes().data())) {}
#endif
};

BlurFixture& blur_fixture() {
  static BlurFixture f;
  return f;
}

// 16 cameras on an arc of radius 5 looking at the origin; image 0 is queried at its centre, the others read.
struct ReadFixture {
  std::vector<CameraIntrinsics> cameras;
  std::vector<RigidTransform> poses;
  std::vector<ImageU8Pyramid> pyramids;
  std::vector<nb::ProjectedImage> images;
  nb::GreyImages grey{kViews};
  std::vector<double> distances;
  std::vector<std::uint32_t> read_images;
  nb::Vec2 pixel{kViewW / 2.0 + 0.3, kViewH / 2.0 - 0.2};
  nb::PatchRead reference;
  std::size_t complete_reads = 0;

#ifdef ORVANE_BENCH_OPENCV
  // Per complete read: the 121 source positions in OpenCV's convention (pixel centres at integers), the
  // patch OpenCV reads there and our score.
  struct Read {
    std::uint32_t image;
    cv::Mat map_x, map_y, patch;
    double ours;
  };
  std::vector<Read> reads;
  cv::Mat templ, templ_middle;
#endif

  ReadFixture() {
    cameras.reserve(kViews);
    for (std::size_t i = 0; i < kViews; ++i) {
      const double a = (static_cast<double>(i) - 7.5) * (std::numbers::pi / 180.0) * 3.0;
      cameras.push_back({CameraModel::Pinhole{1400.0, 1400.0, kViewW / 2.0, kViewH / 2.0}, kViewW, kViewH});
      poses.push_back(
          look_at({5.0 * std::sin(a), 0.1 * static_cast<double>(i % 3), 5.0 * std::cos(a)}, {0, 0, 0}));
      pyramids.push_back(ImageU8Pyramid::from_image(texture(kViewW, kViewH, 3, 100 + i), 1));
    }
    for (std::size_t i = 0; i < kViews; ++i) images.push_back({cameras[i], poses[i], pyramids[i]});
    for (std::size_t i = 0; i < kViews; ++i) grey.get(images, i);  // built once, outside the timing
    for (std::size_t k = 0; k < kDistances; ++k)
      distances.push_back(4.0 + 2.0 * static_cast<double>(k) / kDistances);
    for (std::uint32_t i = 1; i < kViews; ++i) read_images.push_back(i);
    reference = *nb::read_patch_along_ray(images, grey, 0, pixel, kRadius, distances, read_images, true);
    for (const double whole : reference.whole) complete_reads += whole != -1.0;
#ifdef ORVANE_BENCH_OPENCV

    // The same sample positions, found as the read finds them: the grid's rays met at each distance in the
    // plane facing camera 0, projected into the read camera.
    const nb::ViewCamera queried(images[0]);
    const auto offsets = nb::patch_offsets(kRadius);
    std::array<g::Vec3, nb::kPatchSamples> rays{};
    for (std::size_t s = 0; s < nb::kPatchSamples; ++s) {
      const g::Vec3 r = queried.ray({pixel[0] + offsets[s % 11], pixel[1] + offsets[s / 11]});
      const double n = g::norm(r);
      rays[s] = {r[0] / n, r[1] / n, r[2] / n};
    }
    templ = cv::Mat(11, 11, CV_32F, const_cast<float*>(reference.samples->template_values.data())).clone();
    templ_middle = templ(cv::Rect(3, 3, 5, 5)).clone();
    for (std::size_t d = 0; d < kDistances; ++d) {
      for (std::size_t k = 0; k < read_images.size(); ++k) {
        const std::size_t cell = reference.index(d, k);
        if (reference.whole[cell] == -1.0) continue;
        const nb::ViewCamera cam(images[read_images[k]]);
        Read read{read_images[k], cv::Mat(11, 11, CV_32F), cv::Mat(11, 11, CV_32F), cv::Mat(),
                  reference.whole[cell]};
        for (std::size_t s = 0; s < nb::kPatchSamples; ++s) {
          const double t = distances[d] / g::dot(rays[s], rays[nb::kPatchCentre]);
          const auto px =
              cam.project(g::vec_ops::operator+(queried.centre, g::vec_ops::operator*(t, rays[s])));
          read.map_x.at<float>(static_cast<int>(s / 11), static_cast<int>(s % 11)) =
              static_cast<float>((*px)[0] - 0.5);
          read.map_y.at<float>(static_cast<int>(s / 11), static_cast<int>(s % 11)) =
              static_cast<float>((*px)[1] - 0.5);
        }
        read.patch =
            cv::Mat(11, 11, CV_32F, reference.samples->values.data() + cell * nb::kPatchSamples).clone();
        reads.push_back(std::move(read));
      }
    }
#endif
  }

#ifdef ORVANE_BENCH_OPENCV

  cv::Mat grey_mat(std::uint32_t i) const {
    const nb::GreyImage& gi = grey.get(images, i);
    return cv::Mat(static_cast<int>(gi.height), static_cast<int>(gi.width), CV_32F,
                   const_cast<float*>(gi.pixels.data()));
  }
#endif
};

ReadFixture& read_fixture() {
  static ReadFixture f;
  return f;
}

void set_mpx(benchmark::State& state) {
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(kW) * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// args: threads (0: all cores), 1 to force the scalar kernels.
void BM_BlurredGrey(benchmark::State& state) {
  BlurFixture& f = blur_fixture();
  const int threads = static_cast<int>(state.range(0));
  std::optional<ForceScalarKernels> scalar;
  if (state.range(1) != 0) scalar.emplace();
  tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
  for (auto _ : state) arena.execute([&] { benchmark::DoNotOptimize(nb::blurred_grey(f.photo)); });
  set_mpx(state);
}
BENCHMARK(BM_BlurredGrey)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#ifdef ORVANE_BENCH_OPENCV
// args: threads (0: all cores), 1 to blur the grey as float.
void BM_OpenCvGreyBlur(benchmark::State& state) {
  BlurFixture& f = blur_fixture();
  const int threads = static_cast<int>(state.range(0));
  cv::setNumThreads(threads == 0 ? -1 : threads);
  for (auto _ : state) {
    // Fresh outputs on every run, as blurred_grey makes its image.
    cv::Mat grey, as_float, blurred;
    cv::cvtColor(f.rgb, grey, cv::COLOR_RGB2GRAY);
    if (state.range(1) != 0) {
      grey.convertTo(as_float, CV_32F);
      cv::GaussianBlur(as_float, blurred, cv::Size(9, 9), 1.0, 1.0, cv::BORDER_REFLECT_101);
    } else {
      cv::GaussianBlur(grey, blurred, cv::Size(9, 9), 1.0, 1.0, cv::BORDER_REFLECT_101);
    }
    benchmark::DoNotOptimize(blurred.data);
  }
  set_mpx(state);
  cv::setNumThreads(-1);
}
BENCHMARK(BM_OpenCvGreyBlur)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

void set_reads(benchmark::State& state, std::size_t reads) {
  state.counters["reads/s"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["reads"] = static_cast<double>(reads);
}

void BM_ReadPatchAlongRay(benchmark::State& state) {
  ReadFixture& f = read_fixture();
  for (auto _ : state) {
    auto read =
        nb::read_patch_along_ray(f.images, f.grey, 0, f.pixel, kRadius, f.distances, f.read_images, false);
    benchmark::DoNotOptimize(read);
  }
  set_reads(state, f.complete_reads);
}
BENCHMARK(BM_ReadPatchAlongRay)->Unit(benchmark::kMicrosecond);

#ifdef ORVANE_BENCH_OPENCV

double score(const cv::Mat& patch, const cv::Mat& templ) {
  cv::Mat result;
  cv::matchTemplate(patch, templ, result, cv::TM_CCOEFF_NORMED);
  return result.at<float>(0, 0);
}

void BM_OpenCvRemapMatchTemplate(benchmark::State& state) {
  ReadFixture& f = read_fixture();
  cv::setNumThreads(1);
  std::vector<cv::Mat> sources;
  for (std::uint32_t i = 0; i < kViews; ++i) sources.push_back(f.grey_mat(i));
  cv::Mat patch;
  double max_diff = 0.0;
  for (auto _ : state) {
    for (const auto& r : f.reads) {
      cv::remap(sources[r.image], patch, r.map_x, r.map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
      const double whole = score(patch, f.templ);
      benchmark::DoNotOptimize(score(patch(cv::Rect(3, 3, 5, 5)), f.templ_middle));
      max_diff = std::max(max_diff, std::abs(whole - r.ours));
    }
  }
  set_reads(state, f.reads.size());
  state.counters["max_zncc_diff"] = max_diff;
  cv::setNumThreads(-1);
}
BENCHMARK(BM_OpenCvRemapMatchTemplate)->Unit(benchmark::kMicrosecond);

void BM_OpenCvMatchTemplateOnly(benchmark::State& state) {
  ReadFixture& f = read_fixture();
  cv::setNumThreads(1);
  double max_diff = 0.0;
  for (auto _ : state) {
    for (const auto& r : f.reads) {
      const double whole = score(r.patch, f.templ);
      benchmark::DoNotOptimize(score(r.patch(cv::Rect(3, 3, 5, 5)), f.templ_middle));
      max_diff = std::max(max_diff, std::abs(whole - r.ours));
    }
  }
  set_reads(state, f.reads.size());
  state.counters["max_zncc_diff"] = max_diff;
  cv::setNumThreads(-1);
}
BENCHMARK(BM_OpenCvMatchTemplateOnly)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
