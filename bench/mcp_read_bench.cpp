// The agent's reads on a node of 1,000 images and 10^6 observations: one camera image's summary and one
// point, each beside a plain loop over the same arrays computing the same numbers (residuals through the
// camera model, quantiles by std::nth_element); and get_scene's document alone. The document reads the
// counts the node keeps from its loading, so a loop recounting the arrays would time other work: that
// row has no plain side.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "vyo_explorer/mcp/point.hpp"
#include "vyo_explorer/mcp/read.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace {

namespace rc = orvane_core::reconstruction;
namespace mcp = vyo_explorer::mcp;
using vyo_explorer::state::AppState;

constexpr std::uint32_t kColumns = 40, kRows = 25;  // 1,000 cameras in a grid
constexpr std::uint32_t kProbeImage = 12 * kColumns + 20;

rc::ZuvoReconstruction synthetic() {
  namespace ts = orvane_core::analysis::test_scene;
  std::vector<std::array<double, 3>> centres;
  for (std::uint32_t r = 0; r < kRows; ++r)
    for (std::uint32_t c = 0; c < kColumns; ++c) centres.push_back({0.1 * c, 0.1 * r, 0.0});
  std::vector<ts::ScenePoint> points;
  points.reserve(250'000);
  // Points spread over the 39 × 24 cells until 10^6 observations.
  for (std::uint32_t k = 0; points.size() * 4 < 1'000'000; ++k) {
    const std::uint32_t cell = k % ((kColumns - 1) * (kRows - 1)), c = cell % (kColumns - 1), r = cell / (kColumns - 1);
    const double fx = (k * 0.618034) - std::floor(k * 0.618034), fy = (k * 0.414214) - std::floor(k * 0.414214);
    ts::ScenePoint p;
    p.xyzw = {0.1 * (c + fx), 0.1 * (r + fy), -5.0 - fx, 1.0};
    const std::uint32_t a = r * kColumns + c;
    p.images = {a, a + 1, a + kColumns, a + kColumns + 1};
    std::sort(p.images.begin(), p.images.end());
    points.push_back(std::move(p));
  }
  rc::ZuvoReconstruction r = ts::scene(centres, points, 0.5);
  // As a file that was read carries it, so that point ids need no encoding of the whole base.
  r.content_hash.content_xxh128 = "00112233445566778899aabbccddeeff";
  return r;
}

struct Loaded {
  AppState app;
  vyo_explorer::viewer_3d::Viewer3D viewer;
  vyo_explorer::scene::ReconId id;
  Loaded() { id = app.append_node(vyo_explorer::scene::SceneNode::create("bench", std::nullopt, synthetic())); }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// ---- ours ----

void BM_render_scene(benchmark::State& state) {
  Loaded& l = loaded();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::render::scene(l.app, l.viewer));
}

void BM_get_camera_image(benchmark::State& state) {
  Loaded& l = loaded();
  const mcp::CameraImageSel image = mcp::camera_image_sel::Index{kProbeImage};
  for (auto _ : state) benchmark::DoNotOptimize(mcp::read::get_camera_image(l.app, std::nullopt, image));
}

void BM_get_point(benchmark::State& state) {
  Loaded& l = loaded();
  std::uint32_t p = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mcp::read::get_point(l.app, mcp::point_query::Index{p}));
    p = (p + 7919) % 250'000;
  }
}

// ---- plain loops ----

double residual_length(const rc::ZuvoReconstruction& r, std::uint32_t image, std::uint32_t point, const float* xy) {
  const auto& im = r.image_table.images[image];
  const auto d = rc::observation_reprojection_residual(im, r.image_table.cameras[im.camera_index],
                                                       r.point_set.points[point].position_xyzw, {xy[0], xy[1]});
  return d ? std::hypot((*d)[0], (*d)[1]) : NAN;
}

// One pass counting every image's observations and measuring the probe image's, then mean, median and p95.
void BM_plain_camera_image(benchmark::State& state) {
  const rc::ZuvoReconstruction& r = loaded().app.nodes.front().recon();
  const auto& kp = std::get<rc::EmbeddedPatches>(r.point_set.observation_source).keypoints_xy.values;
  for (auto _ : state) {
    std::vector<std::uint64_t> counts(r.image_count(), 0);
    std::vector<double> errors;
    const auto& obs = r.point_set.observations;
    for (std::size_t row = 0; row < obs.size(); ++row) {
      const std::uint32_t i = obs[row].image_index;
      if (i < counts.size()) ++counts[i];
      if (i != kProbeImage) continue;
      const double e = residual_length(r, i, obs[row].point_index, &kp[2 * row]);
      if (std::isfinite(e)) errors.push_back(e);
    }
    double sum = 0.0;
    for (double e : errors) sum += e;
    const std::size_t k = errors.size();
    std::nth_element(errors.begin(), errors.begin() + std::ptrdiff_t(k / 2), errors.end());
    const double median = errors[k / 2];
    const std::size_t at = std::min(k - 1, 95 * k / 100);
    std::nth_element(errors.begin(), errors.begin() + std::ptrdiff_t(at), errors.end());
    benchmark::DoNotOptimize(sum / double(k));
    benchmark::DoNotOptimize(median);
    benchmark::DoNotOptimize(errors[at]);
    benchmark::DoNotOptimize(counts.data());
  }
}

// The residuals of one point's track.
void BM_plain_point(benchmark::State& state) {
  const rc::ZuvoReconstruction& r = loaded().app.nodes.front().recon();
  const auto& kp = std::get<rc::EmbeddedPatches>(r.point_set.observation_source).keypoints_xy.values;
  std::uint32_t p = 0;
  for (auto _ : state) {
    const std::size_t from = r.point_set.observation_offsets[p], to = r.point_set.observation_offsets[p + 1];
    for (std::size_t row = from; row < to; ++row)
      benchmark::DoNotOptimize(residual_length(r, r.point_set.observations[row].image_index, p, &kp[2 * row]));
    p = (p + 7919) % 250'000;
  }
}

}  // namespace

BENCHMARK(BM_render_scene)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_get_camera_image)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_camera_image)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_get_point)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_point)->Unit(benchmark::kMicrosecond);
