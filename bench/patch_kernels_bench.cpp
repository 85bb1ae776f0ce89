// The patch kernels beside OpenCV, one bitmap or one stack per iteration on one thread:
// - z-normalisation and the robust Φ (3 IRLS rounds) of 8 views × 3 channels × 576 cells;
// - zncc_self_similarity_parts of a 24 × 24 bitmap at r = 3 (the whole bitmap, its middle square and its
//   nine cells, each with its ellipse), the reading of the 18 × 18 interior template alone, its 49 ZNCCs
//   without the ellipse, and the cross-sum kernel alone;
// - cv::matchTemplate (TM_CCOEFF_NORMED) of that interior template over the bitmap: the same 49 shifts;
// - cv::matchTemplate of the same ten templates as zncc_self_similarity_parts (nine cells and the middle
//   square), each over its 49 shifts in the bitmap padded by 3 zero samples: the same amount of work, though
//   OpenCV reads the padding where our overlap reading leaves it out.
// Our kernels run on their AVX2 and FMA paths (argument 0, when the processor has them) and with the scalar
// paths forced (argument 1). The OpenCV run also reports the largest difference between its 49 ZNCCs and
// ours ("max_zncc_diff"): with the template inside the bitmap every shift overlaps fully, so the two measure
// the same thing.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core/patch/self_similarity/kernels.hpp"
#include "orvane_core/patch/self_similarity/overlap.hpp"
#include "orvane_core_base/numeric/avx2_fma.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace {

namespace nr = orvane_core::patch::normal_refine;
namespace ss = orvane_core::patch::self_similarity;
using orvane_core_base::numeric::ForceScalarKernels;

constexpr std::size_t kViews = 8, kChannels = 3, kCells = 576, kSide = 24, kBitmaps = 64;

double uniform(orvane_core_base::numeric::SplitMix64& rng) {
  return static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
}

struct Fixture {
  std::vector<float> stack;  // views × channels × cells, grey levels
  std::vector<double> weights;
  std::vector<float> sqrt_weights;
  double total = 0.0;
  std::vector<std::vector<float>> bitmaps;  // kBitmaps grey 24 × 24 planes

  Fixture() {
    orvane_core_base::numeric::SplitMix64 rng(2024);
    stack.resize(kViews * kChannels * kCells);
    for (std::size_t v = 0; v < kViews; ++v)
      for (std::size_t c = 0; c < kChannels; ++c)
        for (std::size_t k = 0; k < kCells; ++k) {
          const double x = static_cast<double>(k % 24), y = static_cast<double>(k / 24);
          stack[(v * kChannels + c) * kCells + k] =
              static_cast<float>(128 + 60 * std::sin(0.3 * x + 0.2 * y + c) +
                                 20 * std::cos(0.5 * y - 0.1 * x) + 10 * uniform(rng));
        }
    for (std::size_t k = 0; k < kCells; ++k) {
      const double x = (k % 24 + 0.5) / 12 - 1, y = (k / 24 + 0.5) / 12 - 1;
      weights.push_back(std::exp(-(x * x + y * y) / 0.72));
      sqrt_weights.push_back(static_cast<float>(std::sqrt(weights.back())));
      total += weights.back();
    }
    for (std::size_t b = 0; b < kBitmaps; ++b) {
      std::vector<float> p(kSide * kSide);
      const double fx = 0.2 + 0.8 * uniform(rng), fy = 0.2 + 0.8 * uniform(rng), ph = 6.28 * uniform(rng);
      for (std::size_t y = 0; y < kSide; ++y)
        for (std::size_t x = 0; x < kSide; ++x)
          p[y * kSide + x] =
              static_cast<float>(128 + 50 * std::sin(fx * x + fy * y + ph) +
                                 30 * std::sin(0.7 * fy * x - 1.3 * fx * y) + 8 * uniform(rng));
      bitmaps.push_back(std::move(p));
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Arg 0: the dispatched (AVX2 and FMA) paths; arg 1: the scalar paths forced.
struct Path {
  std::optional<ForceScalarKernels> force;
  explicit Path(const benchmark::State& state) {
    if (state.range(0) == 1) force.emplace();
  }
};

void BM_ZnormPhi(benchmark::State& state) {
  const Fixture& f = fixture();
  const Path scalar_or_not(state);
  std::vector<float> z;
  nr::ConsensusScratch scratch;
  for (auto _ : state) {
    const auto k =
        nr::znormalize_into(f.stack, kViews, kChannels, kCells, f.weights, f.total, f.sqrt_weights, z);
    auto phi = nr::consensus_phi_with_weights(z, kViews, *k, kCells, true, 3, std::nullopt, scratch);
    benchmark::DoNotOptimize(phi);
  }
}
BENCHMARK(BM_ZnormPhi)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SelfSimilarityParts(benchmark::State& state) {
  const Fixture& f = fixture();
  const Path scalar_or_not(state);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& b = f.bitmaps[i++ % kBitmaps];
    auto parts = ss::zncc_self_similarity_parts({b, 1, kSide, kSide}, std::nullopt, {});
    benchmark::DoNotOptimize(parts);
  }
}
BENCHMARK(BM_SelfSimilarityParts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

constexpr ss::TemplateRect kInterior{3, 3, 18, 18};

void BM_SelfSimilarityInterior(benchmark::State& state) {
  const Fixture& f = fixture();
  const Path scalar_or_not(state);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& b = f.bitmaps[i++ % kBitmaps];
    auto reading = ss::zncc_self_similarity_radius({b, 1, kSide, kSide}, std::nullopt, kInterior, {});
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(BM_SelfSimilarityInterior)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The 49 ZNCCs alone: the tables, the cross sums and the surface, without the ellipse.
void BM_SelfSimilarityInteriorSurface(benchmark::State& state) {
  const Fixture& f = fixture();
  const Path scalar_or_not(state);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& b = f.bitmaps[i++ % kBitmaps];
    const ss::Dense dense(ss::PatchTile{b, 1, kSide, kSide});
    auto sums = dense.sums(kInterior, 3);
    benchmark::DoNotOptimize(sums);
  }
}
BENCHMARK(BM_SelfSimilarityInteriorSurface)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The pieces of zncc_self_similarity_parts one by one: the tables and the ten templates' sums, the eleven
// judgements (surfaces and ellipses) of sums computed beforehand, and the eleven ellipse fits alone.
struct PartsPieces {
  std::vector<std::vector<ss::Sums>> sums;    // per bitmap: the nine cells, the middle, the whole
  std::vector<std::vector<double>> surfaces;  // the same templates' surfaces
  std::vector<double> taus;
};

std::vector<ss::TemplateRect> parts_templates() {
  constexpr std::size_t third = kSide / 3, quarter = kSide / 4;
  constexpr std::size_t e[4] = {0, third, kSide - third, kSide};
  std::vector<ss::TemplateRect> out;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) out.push_back({e[j], e[i], e[j + 1] - e[j], e[i + 1] - e[i]});
  out.push_back({quarter, quarter, kSide - 2 * quarter, kSide - 2 * quarter});
  return out;
}

const PartsPieces& parts_pieces() {
  static const PartsPieces p = [] {
    PartsPieces out;
    for (const auto& b : fixture().bitmaps) {
      const ss::Dense dense(ss::PatchTile{b, 1, kSide, kSide});
      std::vector<ss::Sums> whole(49);
      for (const auto& t : parts_templates()) {
        out.sums.push_back(dense.sums(t, 3));
        for (std::size_t s = 0; s < 49; ++s) whole[s] += out.sums.back()[s];
      }
      out.sums.push_back(whole);
    }
    for (const auto& s : out.sums) {
      const ss::SelfSimilarity j = ss::judge(s, 1, 3, 0.05, 2.0);
      out.surfaces.push_back(j.surface);
      out.taus.push_back(1.0 - j.tolerance);
    }
    return out;
  }();
  return p;
}

void BM_SelfSimilarityPartsSums(benchmark::State& state) {
  const Fixture& f = fixture();
  const Path scalar_or_not(state);
  const auto templates = parts_templates();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& b = f.bitmaps[i++ % kBitmaps];
    const ss::Dense dense(ss::PatchTile{b, 1, kSide, kSide});
    for (const auto& t : templates) {
      auto sums = dense.sums(t, 3);
      benchmark::DoNotOptimize(sums);
    }
  }
}
BENCHMARK(BM_SelfSimilarityPartsSums)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SelfSimilarityPartsJudge(benchmark::State& state) {
  const PartsPieces& p = parts_pieces();
  const Path scalar_or_not(state);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t b = i++ % kBitmaps;
    for (std::size_t k = 0; k < 11; ++k) {
      auto j = ss::judge(p.sums[b * 11 + k], 1, 3, 0.05, 2.0);
      benchmark::DoNotOptimize(j);
    }
  }
}
BENCHMARK(BM_SelfSimilarityPartsJudge)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SelfSimilarityPartsEllipses(benchmark::State& state) {
  const PartsPieces& p = parts_pieces();
  const Path scalar_or_not(state);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t b = i++ % kBitmaps;
    for (std::size_t k = 0; k < 11; ++k) {
      if (std::isnan(p.taus[b * 11 + k])) continue;
      auto e = ss::fit_ellipse(p.surfaces[b * 11 + k], 3, p.taus[b * 11 + k]);
      benchmark::DoNotOptimize(e);
    }
  }
}
BENCHMARK(BM_SelfSimilarityPartsEllipses)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The cross-sum kernel alone: 49 sums over an 18 × 18 template of a padded plane (AVX2 K = 7, or scalar).
void BM_CrossSums(benchmark::State& state) {
  const Fixture& f = fixture();
  constexpr std::size_t stride = 18 + 6 + 8;
  std::vector<float> plane(stride * 24, 0.0f);
  for (std::size_t y = 0; y < 24; ++y)
    for (std::size_t x = 0; x < 24; ++x) plane[y * stride + x] = f.bitmaps[0][y * kSide + x] - 128.0f;
  const ss::TemplateRect t{3, 3, 18, 18};
  std::vector<float> out(49);
  const bool avx2 = state.range(0) == 0 && orvane_core_base::numeric::use_avx2_fma();
  for (auto _ : state) {
    if (avx2) {
      ss::check_bounds(plane.size(), stride, t, 3, out.size());
      ss::cross_sums_avx2<7>(plane, stride, t, out);
    } else {
      ss::cross_sums_scalar(plane, stride, t, 3, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CrossSums)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#ifdef ORVANE_BENCH_OPENCV
void BM_OpenCvMatchTemplate(benchmark::State& state) {
  const Fixture& f = fixture();
  cv::setNumThreads(1);
  cv::Mat result;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& b = f.bitmaps[i++ % kBitmaps];
    const cv::Mat image(kSide, kSide, CV_32FC1, const_cast<float*>(b.data()));
    const cv::Mat templ = image(cv::Rect(3, 3, 18, 18));
    cv::matchTemplate(image, templ, result, cv::TM_CCOEFF_NORMED);
    benchmark::DoNotOptimize(result.data);
  }
  double diff = 0.0;
  for (std::size_t k = 0; k < kBitmaps; ++k) {
    const std::vector<float>& b = f.bitmaps[k];
    const cv::Mat image(kSide, kSide, CV_32FC1, const_cast<float*>(b.data()));
    cv::matchTemplate(image, image(cv::Rect(3, 3, 18, 18)), result, cv::TM_CCOEFF_NORMED);
    const ss::SelfSimilarity ours =
        ss::zncc_self_similarity_radius({b, 1, kSide, kSide}, std::nullopt, kInterior, {});
    for (int dy = 0; dy < 7; ++dy)
      for (int dx = 0; dx < 7; ++dx)
        diff = std::max(diff, std::abs(ours.surface[dy * 7 + dx] - result.at<float>(dy, dx)));
  }
  state.counters["max_zncc_diff"] = diff;
}
BENCHMARK(BM_OpenCvMatchTemplate)->Unit(benchmark::kMicrosecond);

void BM_OpenCvMatchTemplateTenTemplates(benchmark::State& state) {
  const Fixture& f = fixture();
  cv::setNumThreads(1);
  constexpr int third = kSide / 3, quarter = kSide / 4;
  constexpr int edges[4] = {0, third, static_cast<int>(kSide) - third, static_cast<int>(kSide)};
  std::vector<cv::Rect> templates;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      templates.emplace_back(edges[j], edges[i], edges[j + 1] - edges[j], edges[i + 1] - edges[i]);
  templates.emplace_back(quarter, quarter, static_cast<int>(kSide) - 2 * quarter,
                         static_cast<int>(kSide) - 2 * quarter);
  cv::Mat padded, result;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& b = f.bitmaps[i++ % kBitmaps];
    const cv::Mat image(kSide, kSide, CV_32FC1, const_cast<float*>(b.data()));
    cv::copyMakeBorder(image, padded, 3, 3, 3, 3, cv::BORDER_CONSTANT, cv::Scalar(0));
    for (const cv::Rect& t : templates) {
      const cv::Mat window = padded(cv::Rect(t.x, t.y, t.width + 6, t.height + 6));
      cv::matchTemplate(window, padded(cv::Rect(t.x + 3, t.y + 3, t.width, t.height)), result,
                        cv::TM_CCOEFF_NORMED);
      benchmark::DoNotOptimize(result.data);
    }
  }
}
BENCHMARK(BM_OpenCvMatchTemplateTenTemplates)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
