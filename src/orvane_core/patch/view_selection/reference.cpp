/*
 * Builds the reference appearance of a patch from its track views and scores raw samples of other
 * views against it. build_reference renders the track views over a common support, normalises them
 * and merges them into one template row per kept channel. scoring_context then prepares that
 * support for rendering one view at a time, and score_raw_against_reference correlates such
 * samples with the template. All three share one order of support cells, so weights, samples and
 * template rows must stay parallel.
 */
#include "orvane_core/patch/view_selection/reference.hpp"

#include <cmath>

#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core/patch/view_selection/prof.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::view_selection {

using orvane_core_base::numeric::checked_mul;

ScoringContext scoring_context(const Reference& reference) {
  ScoringContext out;
  // Index 0 refers to the one-element span of views that a scoring render receives, not to a track
  // view.
  out.context.views = {0};
  out.context.cells = reference.context.cells;
  out.context.weights = reference.context.weights;
  out.sqrt_weights.reserve(out.context.weights.size());
  for (double w : out.context.weights) {
    out.sqrt_weights.push_back(static_cast<float>(std::sqrt(w)));
    out.total_weight += w;
  }
  return out;
}

// Returns nothing when no support can be built, too few views remain, the renderer refuses, the
// support carries no weight or normalisation keeps no channels. Broken indices or mismatched
// lengths are contract violations instead.
std::optional<Reference> build_reference(
    const OrientedPatch& patch, std::span<const ProjectedImage> views,
    std::span<const std::uint32_t> track_views,
    std::optional<std::span<const std::optional<Keypoint>>> track_keypoints,
    std::span<const double> window_weights, const ViewSelectionParams& params) {
  ORVANE_CHECK(!track_keypoints || track_keypoints->size() == track_views.size(),
               "track_keypoints must be parallel to track_views");
  const std::uint32_t r = std::max<std::uint32_t>(params.resolution, 2);
  std::vector<ProjectedImage> gathered;
  gathered.reserve(track_views.size());
  for (std::uint32_t t : track_views) {
    ORVANE_CHECK(t < views.size(), "view selection: a track view index lies beyond the views");
    // Order and repetitions are kept, so entry i still belongs to keypoint i.
    gathered.push_back(views[t]);
  }
  normal_refine::NormalRefineParams level_params;
  level_params.window = params.window;
  level_params.window_sigma = params.window_sigma;
  level_params.sampler = params.sampler;
  level_params.min_valid_fraction = params.min_valid_fraction;
  level_params.min_views = 2;
  const std::optional<LevelContext> context = prof::REF_SUPPORT.time([&] {
    return normal_refine::build_level_context(patch, patch.normal(), gathered, r, window_weights,
                                              level_params, track_keypoints);
  });
  if (!context) return std::nullopt;
  // The caller's minimum is applied here, on the views that survived the support step: with a
  // minimum of 3, two survivors give no reference, and a minimum of 0 still requires two.
  if (context->views.size() < std::max<std::size_t>(params.min_track_views, 2)) return std::nullopt;
  const auto rendered = prof::REF_RENDER.time([&] {
    return normal_refine::normalized_stack(patch, *context, gathered, r, params.sampler, track_keypoints);
  });
  if (!rendered) return std::nullopt;
  const auto& [stack, channels] = *rendered;
  const std::size_t n = context->views.size(), l = context->cells.size();
  double total = 0.0;
  for (std::size_t k = 0; k < l; ++k) total += context->weights[k];
  // The negated comparison also catches a NaN total.
  if (l == 0 || !(total > 0.0)) return std::nullopt;
  std::vector<float> sqrt_weights(l);
  for (std::size_t k = 0; k < l; ++k) sqrt_weights[k] = static_cast<float>(std::sqrt(context->weights[k]));

  return prof::REF_CONSENSUS.time([&]() -> std::optional<Reference> {
    std::vector<float> tiles;
    const std::span<const double> weights(context->weights.data(), l);
    const std::optional<normal_refine::KeptChannels> kept =
        normal_refine::znormalize_into_kept(stack, n, channels, l, weights, total, sqrt_weights, tiles);
    if (!kept) return std::nullopt;
    Reference ref;
    ref.context = *context;
    // Records original channel numbers: a mask of {1, 0, 1} gives {0, 2}, and template row 1 then
    // belongs to channel 2.
    for (std::size_t c = 0; c < kept->mask.size(); ++c)
      if (kept->mask[c]) ref.kept_channels.push_back(c);
    ref.channel_count = kept->count;
    ref.sample_count = l;
    normal_refine::ConsensusScratch scratch;
    // This leaves the view weights in scratch, where the template step below reads them, so the
    // two calls cannot be swapped.
    normal_refine::irls_view_weights(tiles, n, kept->count, l, params.robust_iters, std::nullopt, scratch);
    normal_refine::weighted_unit_template_into(tiles, scratch.weights, n, kept->count, l, ref.template_rows);
    double sum = 0.0;
    // Self-agreement is the plain mean over views, not weighted by the consensus: views at 0.9,
    // 0.8 and 0.4 give 0.7, so an outlier still lowers it.
    for (std::size_t i = 0; i < n; ++i) {
      double per_view = 0.0;
      for (std::size_t j = 0; j < kept->count; ++j) {
        const float* t = ref.template_rows.data() + j * l;
        // Tiles are stored view by view, then channel by channel: with 2 kept channels and 300
        // cells, view 1, channel 1 starts at 900.
        const float* x = tiles.data() + (i * kept->count + j) * l;
        double dot = 0.0;
        for (std::size_t k = 0; k < l; ++k) dot += static_cast<double>(t[k]) * static_cast<double>(x[k]);
        per_view += dot;
      }
      sum += per_view / static_cast<double>(kept->count);
    }
    ref.self_agreement = sum / static_cast<double>(n);
    return ref;
  });
}

// Correlates each kept channel with its template row and averages the results. raw holds one row
// of l samples per original channel, dropped ones included. An empty or weightless support returns
// a default Score before the size checks.
Score score_raw_against_reference(std::span<const float> raw, std::size_t channels,
                                  const Reference& reference, const ScoringContext& scoring) {
  return prof::ZNCC_DOT.time([&]() -> Score {
    const std::size_t l = scoring.context.cells.size();
    if (l == 0 || !(scoring.total_weight > 0.0)) return {};
    ORVANE_CHECK(raw.size() >= checked_mul(channels, l, "score_raw_against_reference"),
                 "score_raw_against_reference: fewer raw samples than channels × support cells");
    ORVANE_CHECK(scoring.sqrt_weights.size() >= l && scoring.context.weights.size() >= l,
                 "score_raw_against_reference: fewer weights than support cells");
    ORVANE_CHECK(
        reference.template_rows.size() >= checked_mul(reference.kept_channels.size(), l, "template") &&
            reference.sample_count == l,
        "score_raw_against_reference: the template does not cover the support");
    const double w_total = scoring.total_weight;
    double total = 0.0;
    for (std::size_t p = 0; p < reference.kept_channels.size(); ++p) {
      const std::size_t c = reference.kept_channels[p];
      if (c >= channels) continue;
      const std::span<const float> x = raw.subspan(c * l, l);
      const auto [s1, s2] = normal_refine::weighted_moments(x, scoring.context.weights, l);
      const float mean = static_cast<float>(s1 / w_total);
      // The weighted sum of squared deviations. Values 10 and 20 with weights 1 give s1 = 30, s2 =
      // 500, a mean of 15 and ss = 50, so z becomes −0.707 and 0.707, a row of unit length.
      const double ss = s2 - static_cast<double>(mean) * s1;
      // A nearly flat channel has no pattern to correlate, and dividing by its tiny spread would
      // only magnify noise.
      if (ss < 1e-6) continue;
      const float inv = static_cast<float>(1.0 / std::sqrt(ss));
      const float* t = reference.template_rows.data() + p * l;
      double dot = 0.0;
      for (std::size_t k = 0; k < l; ++k) {
        const float z = (x[k] - mean) * scoring.sqrt_weights[k] * inv;
        dot += static_cast<double>(t[k]) * static_cast<double>(z);
      }
      total += dot;
    }
    // Skipped channels still count in the divisor: correlations of 0.9 and 0.9 beside one flat
    // channel give 0.6, not 0.9.
    return {true, total / static_cast<double>(reference.channel_count)};
  });
}

}  // namespace orvane_core::patch::view_selection
