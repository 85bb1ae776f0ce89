// The viewport's uploads on a headless GL context (llvmpipe when that is all there is): points from a
// reconstruction (1 M and 10 M, also alternating with the plain upload at one and all pool threads), the
// point mask after deletions of growing size, and the thumbnail atlas of 10,000 images, each beside a
// plain upload of the same bytes, the floor an upload can reach.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include <tbb/global_control.h>

#include "affinity.hpp"
#include "viewer_gl_bench.hpp"
#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace {

using orvane_core::features::optical_flow::GlDevice;
using namespace vyo_explorer::scene_renderer;
namespace rc = orvane_core::reconstruction;

const GlDevice* device() {
  static std::shared_ptr<GlDevice> d = [] {
    setenv("ORVANE_GPU_SOFTWARE", "1", 0);
    return GlDevice::open("viewer upload bench").get();
  }();
  return d.get();
}

rc::ZuvoReconstruction cloud(std::size_t n) { return orvane_bench::random_cloud(n); }

// The point upload's bytes (16-byte instances and 4-byte words) through glNamedBufferData alone.
void plain_point_upload(const std::vector<std::uint8_t>& instances, const std::vector<std::uint8_t>& words) {
  GLuint b[2];
  glCreateBuffers(2, b);
  glNamedBufferData(b[0], GLsizeiptr(instances.size()), instances.data(), GL_STATIC_DRAW);
  glNamedBufferData(b[1], GLsizeiptr(words.size()), words.data(), GL_DYNAMIC_DRAW);
  glFinish();
  glDeleteBuffers(2, b);
}

void BM_UploadPoints(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  const auto n = static_cast<std::size_t>(state.range(0));
  const rc::ZuvoReconstruction r = cloud(n);
  device()->run([&] {
    SceneRenderer renderer;
    for (auto _ : state) {
      renderer.upload_points(ReconId{1}, r, orvane_progress::Progress::none());
      glFinish();
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 20));
}
BENCHMARK(BM_UploadPoints)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// The same bytes through glNamedBufferData alone.
void BM_PlainBufferData(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> instances(n * 16, 7), words(n * 4, 1);
  device()->run([&] {
    for (auto _ : state) plain_point_upload(instances, words);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 20));
}
BENCHMARK(BM_PlainBufferData)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// The point upload and the plain upload of its bytes alternating in one run, the pool held to the given
// thread count (0: the CPUs of the affinity mask), so a loaded machine slows both alike; medians and each
// round's ratio as counters.
void BM_UploadPointsVsPlainBufferData(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto threads = state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) : orvane_bench::affinity_cpus();
  const rc::ZuvoReconstruction r = cloud(n);
  const std::vector<std::uint8_t> instances(n * 16, 7), words(n * 4, 1);
  std::vector<double> ours, plain, ratios;
  const auto seconds = [](auto&& f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
  device()->run([&] {
    SceneRenderer renderer;
    const auto upload = [&] {
      renderer.upload_points(ReconId{1}, r, orvane_progress::Progress::none());
      glFinish();
    };
    const auto plain_upload = [&] { plain_point_upload(instances, words); };
    upload();
    plain_upload();
    for (auto _ : state) {
      const double a = seconds(upload), b = seconds(plain_upload);
      ours.push_back(a);
      plain.push_back(b);
      ratios.push_back(a / b);
      state.SetIterationTime(a);
    }
  });
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["plain_ms"] = median(plain) * 1e3;
  state.counters["ratio"] = median(plain) > 0 ? median(ours) / median(plain) : 0.0;
  state.counters["round_ratio"] = median(ratios);
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_UploadPointsVsPlainBufferData)
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Args({10'000'000, 1})
    ->Args({10'000'000, 0})
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Deleting and restoring `changed` points of 1 M: the cost should follow the change, not the cloud.
void BM_UpdatePointMask(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  const auto changed = static_cast<std::uint32_t>(state.range(0));
  const rc::ZuvoReconstruction r = cloud(1'000'000);
  std::unordered_set<std::uint32_t> deleted;
  for (std::uint32_t k = 0; k < changed; ++k) deleted.insert(k * (1'000'000 / changed));
  const std::unordered_set<std::uint32_t> none;
  device()->run([&] {
    SceneRenderer renderer;
    renderer.upload_points(ReconId{1}, r, orvane_progress::Progress::none());
    bool on = false;
    for (auto _ : state) {
      on = !on;
      benchmark::DoNotOptimize(renderer.update_point_mask(ReconId{1}, on ? deleted : none, none));
      glFinish();
    }
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * changed));
}
BENCHMARK(BM_UpdatePointMask)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

constexpr std::size_t THUMBNAILS = 10'000;

rc::ZuvoReconstruction with_thumbnails() {
  rc::ZuvoReconstruction r = rc::demo(0);
  r.image_table.images.resize(THUMBNAILS, r.image_table.images[0]);
  for (std::size_t i = 0; i < THUMBNAILS; ++i) r.image_table.images[i].name = "im" + std::to_string(i) + ".jpg";
  r.image_table.thumbnails_y_x_rgb = std::make_shared<const rc::NdArray<std::uint8_t>>(
      std::vector<std::size_t>{THUMBNAILS, 128, 128, 3}, std::vector<std::uint8_t>(THUMBNAILS * 128 * 128 * 3, 90));
  return r;
}

void BM_ThumbnailAtlas(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  const rc::ZuvoReconstruction r = with_thumbnails();
  device()->run([&] {
    SceneRenderer renderer;
    renderer.ensure_recon(ReconId{1}, orvane_progress::Progress::none());
    for (auto _ : state) {
      renderer.node(ReconId{1})->uploaded_thumbnails.reset();  // force a rebuild
      benchmark::DoNotOptimize(renderer.upload_thumbnails(ReconId{1}, r, nullptr, orvane_progress::Progress::none()));
      glFinish();
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * THUMBNAILS * 128 * 128 * 4));
}
BENCHMARK(BM_ThumbnailAtlas)->Unit(benchmark::kMillisecond)->Iterations(3);

// The atlas's RGBA bytes written page by page with glTexSubImage3D into the same texture shape.
void BM_PlainTexSubImage3D(benchmark::State& state) {
  if (device() == nullptr) return state.SkipWithError("no GL 4.5 device");
  const std::uint32_t cols = 64, rows = 64, per_page = cols * rows;
  const std::uint32_t pages = (THUMBNAILS + per_page - 1) / per_page;
  const std::vector<std::uint8_t> page(std::size_t{cols} * 128 * rows * 128 * 4, 90);
  device()->run([&] {
    for (auto _ : state) {
      GLuint t = 0;
      glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &t);
      glTextureStorage3D(t, 1, GL_SRGB8_ALPHA8, cols * 128, rows * 128, pages);
      for (std::uint32_t p = 0; p < pages; ++p) {
        const std::uint32_t in_page = std::min<std::uint32_t>(per_page, THUMBNAILS - p * per_page);
        const std::uint32_t page_rows = (in_page + cols - 1) / cols;
        glTextureSubImage3D(t, 0, 0, 0, GLint(p), cols * 128, GLsizei(page_rows * 128), 1, GL_RGBA, GL_UNSIGNED_BYTE,
                            page.data());
      }
      glFinish();
      glDeleteTextures(1, &t);
    }
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * THUMBNAILS * 128 * 128 * 4));
}
BENCHMARK(BM_PlainTexSubImage3D)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
