#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Robust consensus of a normalised stack (V views × B kept channels × N cells of unit rows, see znorm.hpp):
// IRLS view weights with Tukey's biweight, the photoconsistency Φ (the weighted mean ZNCC over pairs of
// distinct views), and the weighted unit consensus template.
namespace orvane_core::patch::normal_refine {

// The reusable buffers of one worker; repeated calls resize them in place and allocate nothing.
struct ConsensusScratch {
  std::vector<double> weights;      // V: the current view weights
  std::vector<float> xbar;          // B·N: the weighted mean template Σ w_v·x_v
  std::vector<double> mean_acc;     // N: Σ w_v·x_v of one channel, for Φ
  std::vector<double> residuals;    // V: ‖x_v − x̄‖ over all channels
  std::vector<double> deviations;   // V: work buffer of the medians
  std::vector<double> raw_weights;  // V: Tukey weights before normalisation
  std::vector<float> row_sums;      // V·B: squared differences of each row from the template
};

// Weights into scratch.weights: prior-proportional (when a prior's first min(len, V) entries sum to more
// than 0) or uniform, then up to robust_iters rounds of template, residuals and Tukey reweighting, stopping
// early when a reweighting rejects everything. A prior shorter than V or a stack shorter than V·B·N is a
// contract break.
void irls_view_weights(std::span<const float> stack, std::size_t views, std::size_t channels,
                       std::size_t cells, std::uint32_t robust_iters,
                       std::optional<std::span<const double>> prior, ConsensusScratch& scratch);

struct ReweightOutcome {
  bool stop = false;
  double raw_sum = 0.0;
};

// One Tukey step on V residuals: scale max(0.5·median, 1.4826·MAD), cut-off 4.685·max(scale, 1e-12),
// raw weights (1 − (r/c)²)² below the cut-off, times the prior when given. When their sum is at most 1e-12
// it stops and leaves `weights` alone; otherwise it writes the normalised weights. `deviations` and
// `raw_weights` are resized to V; `weights` must hold V values.
ReweightOutcome tukey_reweight_from_residuals(std::span<const double> residuals,
                                              std::optional<std::span<const double>> prior,
                                              std::vector<double>& deviations,
                                              std::vector<double>& raw_weights, std::span<double> weights);

struct PhiWithWeights {
  double phi = 0.0;
  std::vector<double> weights;  // V
};

// Φ with the view weights behind it. Robust: IRLS weights w, q = Σ w², Φ_b = (‖Σ w_v·x_v,b‖² − q)/(1 − q)
// averaged over channels; none when 1/q < 2 (less a relative 1e-9 of rounding) or 1 − q < 1e-9. Mean: Φ_b =
// (V·Σ_k (m_k/V)² − 1)/(V − 1) with m = Σ_v x_v,b, weights 1/V. None for fewer than two views.
std::optional<PhiWithWeights> consensus_phi_with_weights(std::span<const float> stack, std::size_t views,
                                                         std::size_t channels, std::size_t cells, bool robust,
                                                         std::uint32_t robust_iters,
                                                         std::optional<std::span<const double>> prior,
                                                         ConsensusScratch& scratch);

// out = Σ_v (f32)w_v·x_v over the views below min(V, weight count), each channel then scaled to unit
// length when its norm exceeds 1e-12 (left as it is otherwise). `out` is resized to B·N.
void weighted_unit_template_into(std::span<const float> stack, std::span<const double> weights,
                                 std::size_t views, std::size_t channels, std::size_t cells,
                                 std::vector<float>& out);
// The same without view `skip`; the weights are not renormalised.
void weighted_unit_template_skip_into(std::span<const float> stack, std::span<const double> weights,
                                      std::size_t skip, std::size_t views, std::size_t channels,
                                      std::size_t cells, std::vector<float>& out);

// Σ (a_i − b_i)² over start ≤ i < end in f32: eight interleaved partial sums added lane 0 to 7 in order,
// then the tail one by one. A range past either slice is a contract break.
float sum_sq_diff_scalar(std::span<const float> a, std::span<const float> b, std::size_t start,
                         std::size_t end);
// The same over [0, n) with eight fused lanes reduced pairwise, plus the scalar tail. AVX2 and FMA only.
float sum_sq_diff_avx2(std::span<const float> a, std::span<const float> b, std::size_t n);
// y_i = a·x_i + y_i for i < n, fused. AVX2 and FMA only.
void axpy_f32_avx2(std::span<float> y, std::span<const float> x, std::size_t n, float a);

}  // namespace orvane_core::patch::normal_refine
