#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// Z-normalisation of sample stacks: each row is centred on its window-weighted mean, multiplied by the
// square roots of the window weights and scaled to unit length, so that the dot product of two rows on
// the same support is their windowed ZNCC.
//
// A sample stack is f32, laid out [view][channel][support cell]: sample (v, c, k) at (v·C + c)·N + k.
namespace orvane_core::patch::normal_refine {

// (S1, S2) = (Σ w·x, Σ x·(w·x)) over start ≤ k < end in f64, four interleaved accumulator pairs combined
// as ((0 + 1) + 2) + 3, then the tail in order. A range past either slice is a contract break.
std::pair<double, double> weighted_moments_scalar(std::span<const float> values,
                                                  std::span<const double> weights, std::size_t start,
                                                  std::size_t end);
// The same over [0, n) on four f64 lanes with fused multiply-adds, the tail by the scalar kernel. Only on a
// processor with AVX2 and FMA.
std::pair<double, double> weighted_moments_avx2(std::span<const float> values,
                                                std::span<const double> weights, std::size_t n);
// The moments over [0, n), by the AVX2 kernel when use_avx2_fma() allows, else the scalar one.
std::pair<double, double> weighted_moments(std::span<const float> values, std::span<const double> weights,
                                           std::size_t n);

// out_k = ((x_k − mean)·s_k)·inv for k below the shortest of the three lengths; the rest of `out` is left
// alone. Hands over to the AVX2 kernel when use_avx2_fma() allows.
void znorm_write(std::span<const float> values, std::span<const float> sqrt_weights, std::span<float> out,
                 float mean, float inv);
// Blocks of eight as (x − mean)·(inv·s), the last fewer than eight as the scalar form, for k < n (n at
// most the shortest length). Only on a processor with AVX2 and FMA.
void znorm_write_avx2(std::span<const float> values, std::span<const float> sqrt_weights,
                      std::span<float> out, float mean, float inv, std::size_t n);

struct KeptChannels {
  std::size_t count = 0;   // K
  std::vector<bool> mask;  // one per channel: D ≥ 1e-6 in every view
};

// Z-normalises the V × C × N stack with window weights w (total W > 0, the caller's guarantee) and their
// square roots s into `out`, resized in place to V·K·N over the K kept channels (row (v, j) for the j-th
// kept channel). A channel is kept when its weighted sum of squared deviations D = S2 − S1·(S1/W) is at
// least 1e-6 in every view. None, with `out` emptied, when no channel is kept. Moments run over the
// first min(N, weight count) samples; a stack shorter than V·C·N is a contract break.
std::optional<KeptChannels> znormalize_into_kept(std::span<const float> stack, std::size_t views,
                                                 std::size_t channels, std::size_t cells,
                                                 std::span<const double> weights, double total_weight,
                                                 std::span<const float> sqrt_weights,
                                                 std::vector<float>& out);
// znormalize_into_kept without the mask: K, or none.
std::optional<std::size_t> znormalize_into(std::span<const float> stack, std::size_t views,
                                           std::size_t channels, std::size_t cells,
                                           std::span<const double> weights, double total_weight,
                                           std::span<const float> sqrt_weights, std::vector<float>& out);

}  // namespace orvane_core::patch::normal_refine
