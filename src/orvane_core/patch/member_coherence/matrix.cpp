/*
 * Measures how well the images of one patch agree, pair by pair, at full scale and on smaller
 * box-averaged copies. member_zncc_matrix removes repeated views and lays out tables of NaN, then
 * fill_member_zncc renders the members over their common cells, drops rows without variation and
 * lets fill_scale write the correlations. For the coarse tables the same rows pass through
 * box_downsample first. Each early return leaves the remaining entries NaN, so a pair that cannot
 * be correlated needs no error path, and scored_mask reads the outcome from the full-scale table
 * at the end.
 */
#include "orvane_core/patch/member_coherence/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/patch/normal_refine/level.hpp"
#include "orvane_core/patch/normal_refine/support.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"

namespace orvane_core::patch::member_coherence {

using orvane_core_base::numeric::checked_mul;

namespace {

// Marks a pair that was not correlated. scored_mask tests for finite entries, so a real score of
// 0.0 stays distinct from a missing one.
constexpr double kMatrixNaN = std::numeric_limits<double>::quiet_NaN();

// The diagonal is set here because fill_scale writes pairs of different rows only. For k = 0 the
// table is empty.
std::vector<double> empty_table(std::size_t k) {
  std::vector<double> t(checked_mul(k, k, "member matrix"), kMatrixNaN);
  for (std::size_t i = 0; i < k; ++i) t[i * k + i] = 1.0;
  return t;
}

}  // namespace

std::vector<std::uint32_t> coarse_factors_for(std::uint32_t resolution) {
  std::vector<std::uint32_t> out;
  // 24 gives both factors (quotients 12 and 6), 12 gives only 2 because 12 / 4 = 3 is too small,
  // and 25 gives none.
  for (std::uint32_t f : {2u, 4u})
    if (resolution % f == 0 && resolution / f >= 4) out.push_back(f);
  return out;
}

std::optional<CoarseStack> box_downsample(std::span<const float> stack, std::span<const std::size_t> support,
                                          std::uint32_t resolution, std::uint32_t factor,
                                          std::span<const double> coarse_weights) {
  ORVANE_CHECK(factor > 0, "box_downsample: a zero factor");
  const std::size_t r = resolution, rc = r / factor, n = support.size();
  ORVANE_CHECK(coarse_weights.size() >= rc * rc, "box_downsample: fewer coarse weights than coarse cells");
  if (n == 0) return std::nullopt;
  ORVANE_CHECK(stack.size() % n == 0, "box_downsample: the stack is not whole rows of the support");
  // Maps each support cell to its coarse cell, with rc * rc, one past the last index, meaning
  // none. On a 5 × 5 grid with factor 2, rc is 2 and row 4 maps to coarse row 2, so its cells are
  // left out.
  std::vector<std::size_t> target(n);
  std::vector<std::uint32_t> count(rc * rc, 0);
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t row = support[p] / r, col = support[p] % r;
    ORVANE_CHECK(support[p] < r * r, "box_downsample: a support cell lies beyond the grid");
    const std::size_t c = (row / factor) * rc + col / factor;
    // A cell beyond the last whole coarse row or column has no coarse cell.
    target[p] = row / factor < rc && col / factor < rc ? c : rc * rc;
    if (target[p] < rc * rc) ++count[c];
  }
  // Maps a coarse cell to its column in the output, which holds the kept cells without gaps. The
  // default rc * rc is at least m, so the test slot < m below rejects dropped cells.
  std::vector<std::size_t> slot(rc * rc, rc * rc);
  CoarseStack out;
  std::vector<std::size_t> kept;
  for (std::size_t c = 0; c < rc * rc; ++c)
    if (count[c] > 0 && coarse_weights[c] > 0.0) {
      slot[c] = kept.size();
      kept.push_back(c);
      out.weights.push_back(coarse_weights[c]);
    }
  if (kept.empty()) return std::nullopt;
  const std::size_t rows = stack.size() / n, m = kept.size();
  out.stack.assign(checked_mul(rows, m, "box_downsample"), 0.0f);
  // A row here is one channel of one member, so channels are averaged separately.
  for (std::size_t row = 0; row < rows; ++row) {
    float* dst = out.stack.data() + row * m;
    const float* src = stack.data() + row * n;
    for (std::size_t p = 0; p < n; ++p)
      if (target[p] < rc * rc && slot[target[p]] < m) dst[slot[target[p]]] += src[p];
    // The mean is over the support cells present, not over factor × factor, so a partly covered
    // box is not darkened. A kept cell has a count above zero, which rules out a division by zero.
    for (std::size_t j = 0; j < m; ++j) dst[j] /= static_cast<float>(count[kept[j]]);
  }
  return out;
}

bool fill_scale(std::span<const float> stack, std::size_t rows, std::size_t channels,
                std::span<const double> weights, std::span<const std::size_t> index, std::size_t k,
                std::span<double> table) {
  const std::size_t n = weights.size();
  ORVANE_CHECK(index.size() >= rows, "fill_scale: fewer matrix positions than rows");
  ORVANE_CHECK(table.size() >= checked_mul(k, k, "fill_scale"),
               "fill_scale: the table is smaller than k × k");
  // All positions are checked before the first write, so a bad index leaves the table as it was.
  // The positions should also be distinct, since two equal ones would write onto the diagonal.
  for (std::size_t i = 0; i < rows; ++i)
    ORVANE_CHECK(index[i] < k, "fill_scale: a matrix position lies beyond k");
  double total = 0.0;
  for (double w : weights) total += w;
  // Written as a negation so that a NaN total is refused along with zero.
  if (!(total > 0.0)) return false;
  std::vector<float> sqrt_weights(n);
  for (std::size_t i = 0; i < n; ++i) sqrt_weights[i] = static_cast<float>(std::sqrt(weights[i]));
  std::vector<float> z;
  // The normaliser receives the square roots of the weights, so the plain dot product of two
  // normalised rows below already is their weighted correlation. It also drops channels for all
  // rows together, which is why one count serves every pair.
  const auto kept =
      normal_refine::znormalize_into_kept(stack, rows, channels, n, weights, total, sqrt_weights, z);
  if (!kept) return false;
  const std::size_t kc = kept->count;
  for (std::size_t u = 0; u < rows; ++u)
    for (std::size_t v = u + 1; v < rows; ++v) {
      double sum = 0.0;
      for (std::size_t c = 0; c < kc; ++c) {
        // Normalised samples lie member by member, then kept channel by channel, with n samples
        // each; the stride is kc, not channels.
        const float* a = z.data() + (u * kc + c) * n;
        const float* b = z.data() + (v * kc + c) * n;
        double dot = 0.0;
        for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
        sum += dot;
      }
      const double value = sum / static_cast<double>(kc);
      table[index[u] * k + index[v]] = value;
      table[index[v] * k + index[u]] = value;
    }
  return true;
}

std::vector<bool> scored_mask(std::size_t k, std::span<const double> table) {
  std::vector<bool> out(k, false);
  // This comes before the size check, so a short table is accepted when there is no pair to look
  // at.
  if (k < 2) return out;
  ORVANE_CHECK(table.size() >= checked_mul(k, k, "scored_mask"),
               "scored_mask: the table is smaller than k × k");
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k && !out[i]; ++j)
      if (j != i && std::isfinite(table[i * k + j])) out[i] = true;
  return out;
}

void fill_member_zncc(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                      std::span<const std::uint32_t> members,
                      std::optional<std::span<const std::optional<Keypoint>>> keypoints,
                      const MemberCoherenceOptions& options, MemberMatrix& matrix) {
  // Must be the same clamp as in member_zncc_matrix, which derives the coarse factors from it;
  // otherwise r / f below might not be exact.
  const std::uint32_t r = std::max<std::uint32_t>(options.resolution, 2);
  const std::size_t k = members.size();
  ORVANE_CHECK(!keypoints || keypoints->size() == k, "member_keypoints must be parallel to members");
  const std::vector<double> window = normal_refine::window_weights(options.window, r, options.window_sigma);
  // The views are gathered in member order, so the view numbers in the level context are positions
  // in the matrix and line up with the keypoints.
  std::vector<ProjectedImage> member_views;
  member_views.reserve(k);
  for (std::uint32_t m : members) {
    ORVANE_CHECK(m < views.size(), "member coherence: a member image index lies beyond the views");
    member_views.push_back(views[m]);
  }
  normal_refine::NormalRefineParams level_params;
  level_params.min_valid_fraction = options.min_valid_fraction;
  level_params.min_views = 2;
  const std::optional<normal_refine::LevelContext> ctx = normal_refine::build_level_context(
      patch, patch.normal(), member_views, r, window, level_params, keypoints);
  if (!ctx) return;
  // Stored before the floor is tested, so a support that is too small is still reported while its
  // scores stay NaN.
  matrix.n_support = static_cast<std::uint32_t>(ctx->cells.size());
  if (ctx->cells.size() < options.min_support_pixels) return;
  const auto rendered =
      normal_refine::normalized_stack(patch, *ctx, member_views, r, options.sampler, keypoints);
  if (!rendered) return;
  const auto& [stack, channels] = *rendered;
  const std::size_t l = ctx->cells.size();
  const std::span<const double> weights(ctx->weights.data(), std::min(ctx->weights.size(), l));
  double total = 0.0;
  for (double w : weights) total += w;
  if (weights.empty() || !(total > 0.0)) return;

  // rows holds positions in the rendered stack and index the matching positions in the matrix. If
  // the context kept members 0, 2 and 3 and the second row is flat, rows is {0, 2} and index is
  // {0, 3}.
  std::vector<std::size_t> index, rows;
  for (std::size_t o = 0; o < ctx->views.size(); ++o)
    for (std::size_t c = 0; c < channels; ++c) {
      const auto [s1, s2] = normal_refine::weighted_moments(
          std::span<const float>(stack).subspan((o * channels + c) * l, l), weights, l);
      // This is the weighted sum of squares about the mean. One varying channel is enough to keep
      // a member. A member flat in all channels must go, because fill_scale drops a channel that
      // is flat in any row and would have none left for the others.
      if (s2 - s1 * (s1 / total) >= 1e-6) {
        rows.push_back(o);
        index.push_back(ctx->views[o]);
        break;
      }
    }
  if (rows.size() < 2) return;
  std::vector<float> compacted;
  // The rendered stack is used in place unless a row was dropped. compacted is declared outside
  // the branch because the span may point into it until the last coarse table is filled.
  std::span<const float> scored_stack = stack;
  if (rows.size() < ctx->views.size()) {
    compacted.reserve(rows.size() * channels * l);
    for (std::size_t o : rows)
      compacted.insert(compacted.end(), stack.begin() + static_cast<std::ptrdiff_t>(o * channels * l),
                       stack.begin() + static_cast<std::ptrdiff_t>((o + 1) * channels * l));
    scored_stack = compacted;
  }
  if (!fill_scale(scored_stack, rows.size(), channels, weights, index, k, matrix.zncc)) return;
  // The scales are independent: one without usable coarse cells keeps its NaN table and the next
  // is still tried. The same index serves all of them.
  for (std::size_t q = 0; q < matrix.coarse_factors.size(); ++q) {
    const std::uint32_t f = matrix.coarse_factors[q];
    const std::vector<double> coarse_window =
        normal_refine::window_weights(options.window, r / f, options.window_sigma);
    const std::optional<CoarseStack> coarse =
        box_downsample(scored_stack, std::span<const std::size_t>(ctx->cells.data(), l), r, f, coarse_window);
    if (!coarse) continue;
    fill_scale(coarse->stack, rows.size(), channels, coarse->weights, index, k, matrix.zncc_coarse[q]);
  }
}

MemberMatrix member_zncc_matrix(const OrientedPatch& patch, std::span<const ProjectedImage> views,
                                std::span<const std::uint32_t> view_list,
                                std::optional<std::span<const std::optional<Keypoint>>> keypoints,
                                const MemberCoherenceOptions& options) {
  const std::uint32_t r = std::max<std::uint32_t>(options.resolution, 2);
  // Compared with the raw list, before repeats are removed, since keypoints are matched by list
  // position.
  ORVANE_CHECK(!keypoints || keypoints->size() == view_list.size(),
               "member_keypoints must be parallel to members");
  MemberMatrix matrix;
  std::vector<std::optional<Keypoint>> member_keypoints;
  for (std::size_t i = 0; i < view_list.size(); ++i) {
    ORVANE_CHECK(view_list[i] < views.size(), "member coherence: a member image index lies beyond the views");
    // A repeat is skipped together with its keypoint, so both lists stay parallel. Its index has
    // been range-checked by then.
    if (std::find(matrix.members.begin(), matrix.members.end(), view_list[i]) != matrix.members.end())
      continue;
    matrix.members.push_back(view_list[i]);
    if (keypoints) member_keypoints.push_back((*keypoints)[i]);
  }
  const std::size_t k = matrix.members.size();
  // The tables must exist before the fill, which writes into them by factor position. They are
  // made for fewer than two members too.
  matrix.zncc = empty_table(k);
  matrix.coarse_factors = coarse_factors_for(r);
  for (std::size_t q = 0; q < matrix.coarse_factors.size(); ++q) matrix.zncc_coarse.push_back(empty_table(k));
  if (k >= 2)
    fill_member_zncc(
        patch, views, matrix.members,
        keypoints ? std::optional<std::span<const std::optional<Keypoint>>>(member_keypoints) : std::nullopt,
        options, matrix);
  matrix.scored = scored_mask(k, matrix.zncc);
  return matrix;
}

}  // namespace orvane_core::patch::member_coherence
