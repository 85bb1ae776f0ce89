/*
 * Builds a consensus appearance from several reference views of a patch, then scores or searches
 * for a keypoint in another view against it. build renders a tile at each reference keypoint,
 * normalises them together and stores the tiles, a robust template, leave-one-out scores and a
 * Gram matrix. use_bitmap_template can replace the template and its channel mask afterwards, while
 * the reference tiles keep their own mask. score and search only read this state: one rates a
 * given keypoint, the other finds the best shift in a window and projects it back to a pixel.
 */
#include "orvane_core/patch/keypoint_localize/reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/patch/keypoint_localize/context_tile.hpp"
#include "orvane_core/patch/keypoint_localize/search.hpp"
#include "orvane_core/patch/normal_refine/consensus.hpp"
#include "orvane_core/patch/normal_refine/znorm.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::keypoint_localize::reference {

namespace {

using orvane_core_base::geometry::dot;

// f32 products in f64, summed in index order over the shorter length.
double dot_in_order(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

std::optional<std::array<double, 2>> grid_offset(const cloud::OrientedPatch& patch,
                                                 const ProjectedImage& view,
                                                 const std::array<double, 2>& keypoint,
                                                 std::array<double, 2> cell) {
  // Written as a negated test so that a NaN cell size is refused along with zero and negative
  // ones.
  if (!(cell[0] > 0.0 && cell[1] > 0.0)) return std::nullopt;
  const auto o = patch.keypoint_plane_offset(view.camera, view.cam_from_world, keypoint);
  if (!o) return std::nullopt;
  // From plane units to grid cells; rows run against the v axis, hence the minus. With cells of
  // 0.1 and components 0.25 along u and 0.1 along v the result is (2.5, -1). search undoes this
  // with the same sign.
  return std::array<double, 2>{dot(*o, patch.u_axis) / cell[0], -dot(*o, patch.v_axis) / cell[1]};
}

// The support values of the R × R tile at `shift`, channel-major, or none.
struct ReadTile {
  std::vector<float> values;
  std::size_t channels = 0;
};

std::optional<ReadTile> read_at(const cloud::OrientedPatch& patch, const ProjectedImage& view,
                                std::array<double, 2> shift, const ReferenceConsensus& rc, Sampler sampler) {
  // The shift goes into the rendering itself, so the tile is just R wide and its core is taken at
  // shift (0, 0). A render error becomes none here, whereas search passes it on.
  const auto tile = render_context(patch, view, rc.resolution, rc.resolution, sampler, shift, rc.cell_size);
  if (!tile) return std::nullopt;
  ReadTile out;
  out.channels = tile->channels;
  out.values.assign(rc.support.cells.size() * tile->channels, 0.0f);
  if (!extract_core(*tile, rc.support, rc.resolution, 0, 0, out.values)) return std::nullopt;
  return out;
}

// The IRLS-weighted unit template of a stack of views.
std::vector<float> consensus_template(std::span<const float> stack, std::size_t views, std::size_t q,
                                      std::size_t w, std::uint32_t robust_iters) {
  // The weights are left in the scratch by the first call and read by the second, so the order is
  // fixed.
  normal_refine::ConsensusScratch scratch;
  normal_refine::irls_view_weights(stack, views, q, w, robust_iters, std::nullopt, scratch);
  std::vector<float> out;
  normal_refine::weighted_unit_template_into(stack, scratch.weights, views, q, w, out);
  return out;
}

std::int64_t half_width_of(double search) {
  const double c = std::ceil(search);
  if (std::isnan(c)) return 1;
  // Beyond any tile a u32 side can hold; the render then fails as out of memory.
  if (c >= 4294967296.0) return std::int64_t{1} << 32;
  // The inner test keeps negative infinity away from the integer cast. A search of 2.1 gives 3;
  // zero, negative and NaN widths give 1.
  return std::max<std::int64_t>(1, c < 1.0 ? 1 : static_cast<std::int64_t>(c));
}

}  // namespace

std::optional<ReferenceConsensus> ReferenceConsensus::build(const cloud::OrientedPatch& patch,
                                                            std::span<const ProjectedImage> views,
                                                            std::span<const std::uint32_t> references,
                                                            std::span<const std::array<double, 2>> keypoints,
                                                            const LocalizeOptions& options) {
  ORVANE_CHECK(keypoints.size() == references.size(), "keypoints must be parallel to references");
  ReferenceConsensus rc;
  rc.resolution = std::max<std::uint32_t>(options.resolution, 2);
  rc.support = normal_refine::build_support(options.window, rc.resolution, options.window_sigma);
  if (references.empty()) return std::nullopt;
  const double r = static_cast<double>(rc.resolution);
  rc.cell_size = {2.0 * patch.half_extent[0] / r, 2.0 * patch.half_extent[1] / r};
  const std::size_t w = rc.support.cells.size();

  std::vector<std::uint32_t> kept_refs;
  std::vector<ReadTile> reads;
  for (std::size_t i = 0; i < references.size(); ++i) {
    // An index outside the views breaks the precondition, while a reference that cannot be
    // projected or rendered is merely skipped.
    ORVANE_CHECK(references[i] < views.size(),
                 "ReferenceConsensus::build: a reference lies beyond the views");
    const ProjectedImage& view = views[references[i]];
    const auto offset = grid_offset(patch, view, keypoints[i], rc.cell_size);
    if (!offset) continue;
    auto read = read_at(patch, view, *offset, rc, options.sampler);
    if (!read) continue;
    // Both lists grow together, so entry i of the tiles, scores and Gram rows belongs to entry i
    // of the kept references, which may be fewer than those passed in.
    kept_refs.push_back(references[i]);
    reads.push_back(std::move(*read));
  }
  // A leave-one-out template needs at least one other view.
  if (reads.size() < 2) return std::nullopt;
  const std::size_t n = reads.size();
  // Views may differ in channel count. Values are channel-major, so the first c · w of each tile
  // are its first c channels; a 3-channel and a 1-channel view are compared on one channel.
  std::size_t c = std::numeric_limits<std::size_t>::max();
  for (const ReadTile& t : reads) c = std::min(c, t.channels);
  std::vector<float> stack;
  stack.reserve(n * c * w);
  for (const ReadTile& t : reads) stack.insert(stack.end(), t.values.begin(), t.values.begin() + c * w);
  std::vector<float> normalised;
  const auto kept = normal_refine::znormalize_into_kept(stack, n, c, w, rc.support.weights, rc.support.total,
                                                        rc.support.sqrt_weights, normalised);
  if (!kept) return std::nullopt;
  const std::size_t q = kept->count, len = q * w;
  rc.references = std::move(kept_refs);
  rc.channel_kept = kept->mask;
  rc.template_channel_kept = kept->mask;
  for (std::size_t v = 0; v < n; ++v)
    rc.tiles.emplace_back(normalised.begin() + v * len, normalised.begin() + (v + 1) * len);
  rc.template_ = consensus_template(normalised, n, q, w, options.robust_iters);

  // A dot product over q · w values adds up one correlation per channel, so dividing by q gives
  // their mean.
  const double qd = static_cast<double>(q);
  std::vector<float> others;
  for (std::size_t v = 0; v < n; ++v) {
    // The weights are computed afresh without view v, so it influences neither the template it is
    // compared with nor the weights behind that template.
    others.clear();
    for (std::size_t u = 0; u < n; ++u)
      if (u != v) others.insert(others.end(), rc.tiles[u].begin(), rc.tiles[u].end());
    const std::vector<float> loo = consensus_template(others, n - 1, q, w, options.robust_iters);
    rc.loo_zncc.push_back(dot_in_order(rc.tiles[v], loo) / qd);
  }
  // The diagonal is set to 1, not computed; each pair is computed once and mirrored.
  rc.gram.assign(n * n, 1.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = dot_in_order(rc.tiles[i], rc.tiles[j]) / qd;
      rc.gram[i * n + j] = d;
      rc.gram[j * n + i] = d;
    }
  return rc;
}

bool ReferenceConsensus::use_bitmap_template(std::span<const std::uint8_t> bitmap, std::size_t channels) {
  const std::size_t r = resolution;
  // The zero test comes first because the others divide by the channel count. With R = 24 and 4
  // channels the bitmap must hold exactly 2304 bytes.
  if (channels == 0 || bitmap.size() / channels != r * r || bitmap.size() % channels != 0) return false;
  // Channels after the third, such as alpha, are ignored.
  const std::size_t used = std::min<std::size_t>(channels, 3), w = support.cells.size();
  std::vector<float> values(used * w);
  for (std::size_t c = 0; c < used; ++c)
    for (std::size_t k = 0; k < w; ++k)
      values[c * w + k] = static_cast<float>(bitmap[support.cells[k] * channels + c]);
  std::vector<float> normalised;
  const auto kept = normal_refine::znormalize_into_kept(values, 1, used, w, support.weights, support.total,
                                                        support.sqrt_weights, normalised);
  if (!kept) return false;
  // Nothing is modified until every check has passed, so a false result leaves the previous
  // template in use. Template and mask change together because the template holds one block per
  // channel set in the mask.
  template_ = std::move(normalised);
  template_channel_kept = kept->mask;
  return true;
}

std::optional<std::pair<std::vector<double>, double>> ReferenceConsensus::score(
    const cloud::OrientedPatch& patch, const ProjectedImage& view, const std::array<double, 2>& keypoint,
    const LocalizeOptions& options) const {
  const auto offset = grid_offset(patch, view, keypoint, cell_size);
  if (!offset) return std::nullopt;
  const auto read = read_at(patch, view, *offset, *this, options.sampler);
  if (!read) return std::nullopt;
  const std::size_t w = support.cells.size();
  // The tile is normalised once per mask, since the template's channels can differ from the
  // references' after use_bitmap_template.
  const auto for_template = znorm_masked(read->values, read->channels, template_channel_kept, support);
  const double template_score = masked_zncc(for_template, template_, w);
  const auto for_references = znorm_masked(read->values, read->channels, channel_kept, support);
  std::vector<double> scores;
  scores.reserve(tiles.size());
  for (const auto& t : tiles) scores.push_back(masked_zncc(for_references, t, w));
  return std::pair{std::move(scores), template_score};
}

std::expected<ReferenceSearch, LocalizeError> ReferenceConsensus::search(
    const cloud::OrientedPatch& patch, const ProjectedImage& view,
    const std::optional<std::array<double, 2>>& start, bool ascend_on_edge,
    const LocalizeOptions& options) const {
  using namespace orvane_core_base::geometry::vec_ops;
  ReferenceSearch out;
  const auto predicted = project(view, patch.center, patch.w);
  if (!predicted) return out;
  out.predicted = *predicted;
  const std::int64_t g = half_width_of(options.search);
  // The window is centred on the patch centre when no start is given or the start cannot be placed
  // on the patch plane.
  std::array<double, 2> origin{0.0, 0.0};
  if (start)
    if (const auto o = grid_offset(patch, view, *start, cell_size)) origin = *o;
  // Room for the R-wide core at each shift from -g to g: R = 24 and g = 6 need 36. The sum is done
  // in 64 bits so that the range test below sees the true value.
  const std::uint64_t side = static_cast<std::uint64_t>(resolution) + 2 * static_cast<std::uint64_t>(g);
  if (side > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(LocalizeError{OutOfMemory{std::numeric_limits<std::uint64_t>::max()}});
  const auto tile = render_context(patch, view, resolution, static_cast<std::uint32_t>(side), options.sampler,
                                   origin, cell_size);
  if (!tile) return std::unexpected(tile.error());
  std::vector<float> scratch_radius;
  out.self_similarity_radius = member_self_similarity_radius(*tile, resolution, g, g, scratch_radius);
  // The view may have fewer channels than the mask. The flags are cut to what both have, and c
  // counts the set ones; with none in common there is nothing to search.
  const std::size_t used = std::min<std::size_t>(tile->channels, template_channel_kept.size());
  const std::vector<bool> flags(template_channel_kept.begin(), template_channel_kept.begin() + used);
  const std::size_t c = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
  if (c == 0) return out;
  SearchScratch scratch;
  if (auto ok = scratch.try_reserve_grids(static_cast<std::uint64_t>(2 * g + 1)); !ok)
    return std::unexpected(ok.error());
  const std::size_t w = support.cells.size();
  ORVANE_CHECK(template_.size() >= c * w,
               "ReferenceConsensus::search: the template is shorter than its channels");
  // Template blocks follow the order of the set flags, so cutting the flags at the end corresponds
  // to keeping the first c blocks.
  scratch.template_.assign(template_.begin(), template_.begin() + c * w);
  auto peak = search_shift(*tile, scratch, support, flags, c, resolution, g, g, g);
  if (!peak) return out;
  auto on_border = [&](const ShiftPeak& p) { return std::abs(p.cell_dx) == g || std::abs(p.cell_dy) == g; };
  // A best score on the border may belong to a peak outside the window. The second search replaces
  // it only if it ends strictly inside; otherwise the border peak stays and on_edge reports it.
  if (ascend_on_edge && on_border(*peak)) {
    const auto climbed = search_shift_plus_descent(*tile, scratch, support, flags, c, resolution, g, g, g);
    if (climbed && !on_border(*climbed)) {
      peak = climbed;
      out.ascended = true;
    }
  }
  // The inverse of grid_offset: window origin plus peak shift, in cells, scaled back to the plane
  // with v negated.
  const Vec3 point = patch.center + (cell_size[0] * (origin[0] + peak->dx)) * patch.u_axis -
                     (cell_size[1] * (origin[1] + peak->dy)) * patch.v_axis;
  if (const auto px = project(view, point, patch.w)) {
    out.found = true;
    out.keypoint = *px;
  }
  out.on_edge = on_border(*peak);
  out.score = peak->score;
  return out;
}

// Returns one entry per set flag, not per channel, so entries line up with template blocks. Flags
// {1, 0, 1} on a one-channel tile give two entries, the second empty.
std::vector<std::optional<std::vector<float>>> znorm_masked(std::span<const float> values,
                                                            std::size_t channels,
                                                            const std::vector<bool>& flags,
                                                            const Support& support) {
  const std::size_t w = support.cells.size();
  std::vector<std::optional<std::vector<float>>> out;
  for (std::size_t j = 0; j < flags.size(); ++j) {
    if (!flags[j]) continue;
    if (j >= channels) {
      out.emplace_back(std::nullopt);
      continue;
    }
    ORVANE_CHECK(values.size() >= (j + 1) * w, "znorm_masked: the values are shorter than their channels");
    const auto block = values.subspan(j * w, w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t k = 0; k < w; ++k) {
      s1 += support.weights[k] * block[k];
      s2 += support.weights[k] * block[k] * static_cast<double>(block[k]);
    }
    const double mu = s1 / support.total;
    // Equals the weighted sum of squared deviations. Values 1 and 3 with unit weights: s1 = 4, s2
    // = 10, mu = 2, spread = 10 - 8 = 2, so z is -0.707 and 0.707, a vector of unit length.
    const double spread = s2 - mu * s1;
    std::vector<float> z(w, 0.0f);
    // A flat channel stays all zero: it correlates as 0 and still counts in the mean, unlike a
    // missing channel, which is left out.
    if (spread >= 1e-6) {
      const double inv = 1.0 / std::sqrt(spread);
      for (std::size_t k = 0; k < w; ++k)
        z[k] = static_cast<float>((static_cast<double>(block[k]) - mu) * support.sqrt_weights[k] * inv);
    }
    out.emplace_back(std::move(z));
  }
  return out;
}

double masked_zncc(std::span<const std::optional<std::vector<float>>> entries,
                   std::span<const float> reference, std::size_t cells) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t a = 0; a < entries.size(); ++a) {
    if (!entries[a]) continue;
    // The block position follows the entry index even past empty entries. Both ends are clamped,
    // so a reference that is too short adds 0 for the absent part.
    const std::size_t begin = std::min(a * cells, reference.size());
    const std::size_t end = std::min(begin + cells, reference.size());
    sum += dot_in_order(*entries[a], reference.subspan(begin, end - begin));
    ++count;
  }
  // NaN marks that no channel could be compared, as distinct from a correlation of 0.
  return count == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(count);
}

}  // namespace orvane_core::patch::keypoint_localize::reference
