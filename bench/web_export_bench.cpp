// The web export: JPEG pages beside raw tjCompress2 with the same settings, whole atlases on one core and
// on all, and the export's phases at a million points.
//
//   build/bench/web_export_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orvane_core/web_export/atlas.hpp"
#include "orvane_core/web_export/encode_atlas.hpp"
#include "orvane_core/web_export/export.hpp"

namespace {

namespace we = orvane_core::web_export;
using orvane_core::reconstruction::NdArray;

constexpr std::size_t kEdge = 4096;
constexpr int kQuality = 85;

// A page with photograph-like content: smooth gradients with a little texture, so the encoder works
// as hard as on real tiles.
we::RgbPage test_page(std::uint32_t seed) {
  we::RgbPage page;
  page.width = page.height = kEdge;
  page.rgb.resize(kEdge * kEdge * 3);
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::size_t y = 0; y < kEdge; ++y)
    for (std::size_t x = 0; x < kEdge; ++x) {
      s = s * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so the noise runs from -8 to 7. The low bits of such a
      // generator repeat with short periods and would show as a pattern.
      const int noise = static_cast<int>(s >> 28) - 8;
      std::uint8_t* p = page.rgb.data() + (y * kEdge + x) * 3;
      // The clamp has to come before the narrowing cast. At x = 4095 the ramp is 254, and noise of
      // 7 makes 261, which would wrap to 5 instead of staying at 255.
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x * 255) / kEdge) + noise, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((y * 255) / kEdge) + noise, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(128 + 100 * std::sin((x + y) * 0.01)) + noise, 0, 255));
    }
  return page;
}

// The page is built on the first call and kept. Callers fetch it ahead of their timed loop, so
// building it is not measured.
const we::RgbPage& shared_page() {
  static const we::RgbPage page = test_page(1);
  return page;
}

void set_megapixels(benchmark::State& state, std::size_t pages) {
  // The value is the work of one iteration; the library multiplies it by the iteration count and
  // divides by the time. One page is 4096 * 4096 / 1e6, about 16.8 megapixels.
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kEdge * kEdge * pages) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ToJpeg(benchmark::State& state) {
  const auto& page = shared_page();
  for (auto _ : state) {
    auto jpeg = page.to_jpeg(kQuality);
    benchmark::DoNotOptimize(jpeg);
  }
  set_megapixels(state, 1);
}
BENCHMARK(BM_ToJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the library call alone on a handle made once, same pixel format, subsampling and quality.
void BM_RawTjCompress2(benchmark::State& state) {
  const auto& page = shared_page();
  tjhandle handle = tjInitCompress();
  for (auto _ : state) {
    // A null pointer with size 0 makes the library allocate the output itself, so each iteration
    // owns a new buffer and must release it with tjFree. The pitch of 0 in the call means tightly
    // packed rows.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, page.rgb.data(), static_cast<int>(kEdge), 0, static_cast<int>(kEdge), TJPF_RGB, &out, &size,
                TJSAMP_444, kQuality, 0);
    benchmark::DoNotOptimize(out);
    tjFree(out);
  }
  tjDestroy(handle);
  set_megapixels(state, 1);
}
BENCHMARK(BM_RawTjCompress2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight full pages encoded as one atlas, on one core (arg 1) or all (arg 0).
void BM_EncodeAtlas(benchmark::State& state) {
  const int threads = state.range(0) == 0 ? tbb::info::default_concurrency() : static_cast<int>(state.range(0));
  // The limit holds only while this object lives, so it must be a named local that outlasts the
  // timed loop.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  // Static, so that the runs for both arguments share one set of pages. Seeds 2 to 9 keep them
  // different from the shared page, which uses seed 1.
  static const std::vector<we::RgbPage> pages = [] {
    std::vector<we::RgbPage> p;
    for (std::uint32_t k = 0; k < 8; ++k) p.push_back(test_page(k + 2));
    return p;
  }();
  // 1365 is kEdge / 3 rounded down, and the count comes to 8 * 1,863,225 = 14,905,800. Both 8 and
  // 1365 are written out, so they do not follow a change to kEdge or to the number of pages above.
  const auto layout = *we::AtlasLayout::make(8 * 1365 * 1365, 1, kEdge);
  we::WebExportOptions options;
  options.jpeg_quality = kQuality;
  for (auto _ : state) {
    std::vector<we::WebExportFile> files;
    we::WebExportReport report;
    auto d = we::encode_atlas("patches", layout, pages, options, files, report);
    benchmark::DoNotOptimize(d);
  }
  // Reports the resolved thread count, since the argument 0 in the benchmark's name does not tell
  // it.
  state.counters["threads"] = threads;
  set_megapixels(state, pages.size());
}
BENCHMARK(BM_EncodeAtlas)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A million points with 8-texel stored bitmaps and 200 images with stored thumbnails; the phases' own
// times come from the progress sink.
void BM_ExportPhases(benchmark::State& state) {
  static const auto recon = [] {
    orvane_core::reconstruction::ZuvoReconstruction r;
    r.image_table.cameras = {{orvane_core::camera::intrinsics::CameraModel(
                                  orvane_core::camera::intrinsics::CameraModel::Pinhole{500, 500, 320, 240}),
                              640, 480}};
    constexpr std::size_t kImages = 200, kPoints = 1000000, kSide = 8;
    for (std::size_t i = 0; i < kImages; ++i) {
      orvane_core::reconstruction::ZuvoImage im;
      im.name = "img" + std::to_string(i) + ".jpg";
      im.translation_xyz = {std::cos(i * 0.1) * 5, std::sin(i * 0.1) * 5, 10.0};
      r.image_table.images.push_back(im);
    }
    r.image_table.thumbnails_y_x_rgb = std::make_shared<NdArray<std::uint8_t>>(
        NdArray<std::uint8_t>({kImages, 128, 128, 3}, std::vector<std::uint8_t>(kImages * 128 * 128 * 3, 90)));
    std::uint32_t s = 7;
    // Dropping the low 8 bits leaves 24, and dividing by 2^24 gives a value from 0 up to but not
    // including 1.
    auto next = [&] {
      s = s * 1664525u + 1013904223u;
      return (s >> 8) / 16777216.0;
    };
    std::vector<float> axes(3 * kPoints);
    std::vector<std::uint8_t> bitmaps(kPoints * kSide * kSide * 4);
    for (std::size_t p = 0; p < kPoints; ++p) {
      orvane_core::reconstruction::Point3D point;
      // Each coordinate falls in [-2, 2). Braces evaluate their elements from left to right, so
      // the draws reach x, y and z in a fixed order and the scene is reproducible.
      point.position_xyzw = {next() * 4 - 2, next() * 4 - 2, next() * 4 - 2, 1.0};
      point.color_rgb = {static_cast<std::uint8_t>(p), 100, 200};
      r.point_set.points.push_back(point);
      r.point_set.observation_counts.push_back(2 + static_cast<std::uint32_t>(next() * 10));
      axes[3 * p] = 0.01f;
      axes[3 * p + 1] = 0.005f;
    }
    // Values run from 1 to 250 and are never 0, so no texel has a zero alpha byte. For example, k
    // = 36 gives 252 % 250 + 1 = 3.
    for (std::size_t k = 0; k < bitmaps.size(); ++k) bitmaps[k] = static_cast<std::uint8_t>(1 + (k * 7) % 250);
    r.point_set.patch_u_halfvec_xyz = NdArray<float>({kPoints, 3}, axes);
    r.point_set.patch_v_halfvec_xyz = NdArray<float>({kPoints, 3}, axes);
    // The bitmaps take 256 MB, so the vector is moved in and must not be used afterwards.
    r.point_set.patch_bitmaps_y_x_rgba = std::make_shared<NdArray<std::uint8_t>>(
        NdArray<std::uint8_t>({kPoints, kSide, kSide, 4}, std::move(bitmaps)));
    return r;
  }();
  std::mutex mutex;
  std::map<std::string, double> seconds;
  auto collect = [&](orvane_progress::Event e) {
    if (auto* end = std::get_if<orvane_progress::PhaseEnd>(&e)) {
      std::lock_guard lock(mutex);
      // Adds up phases of the same name over all iterations; the lock keeps the map whole if
      // events come from several threads. The division by the iteration count below turns the sum
      // into a mean, so 0.6 s over 3 iterations is shown as 200 ms.
      seconds[std::string(end->name)] += std::chrono::duration<double>(end->elapsed).count();
    }
  };
  orvane_progress::CallbackSink<decltype(collect)> sink(collect);
  const auto progress = orvane_progress::Progress::create(&sink, nullptr);
  for (auto _ : state) {
    auto built = we::build_web_export(recon, {}, progress);
    if (!built) state.SkipWithError(built.error().message().c_str());
    benchmark::DoNotOptimize(built);
  }
  for (const auto& [name, total] : seconds)
    state.counters[name + " ms"] = 1e3 * total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExportPhases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
