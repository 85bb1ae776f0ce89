/*
 * Merges overlapping anchor ranges along one pixel's ray into layers and, on request, scores each
 * layer by how well the pixel's patch matches in the other images. depth_layers drives the work:
 * it counts support, forms the layers, samples them through layer_distances, reads all samples in
 * one call and keeps the best read per layer and image. layer_evidence then condenses those reads
 * and the member anchors for one layer. Ranks and confidences come last, since they compare a
 * layer with all the others.
 */
#include "orvane_core/bench/nearby/layers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/nearby/patch_read.hpp"
#include "orvane_core_base/numeric/constants.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::bench::nearby {

namespace {

using orvane_core_base::numeric::kInf;
// An image votes for a layer when its whole ZNCC there reaches this bar and beats its best in the
// other layers by the margin: 0.80 against 0.70 votes, 0.80 against 0.76 does not.
constexpr double kVoteBar = 0.7;
constexpr double kVoteMargin = 0.05;

// Whether every element of the sorted list a is in the sorted list b.
bool contained(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // std::includes takes the larger list first, hence the swapped arguments. Equal lists count as
  // contained.
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

std::expected<LayerRankBy, std::string> parse_layer_rank(std::string_view text) {
  if (text == "evidence" || text == "key") return LayerRankBy::Evidence;
  if (text == "score") return LayerRankBy::Score;
  return std::unexpected(
      fmt::format("unknown layer rank {} (expected evidence|score)", orvane_archive_io::debug_quoted(text)));
}

std::vector<std::uint32_t> LayerCandidate::images() const {
  std::vector<std::uint32_t> out;
  out.reserve(views.size());
  for (const Sighting& s : views) out.push_back(s.image);
  // std::unique drops adjacent repeats only, and contained() needs ascending lists, so the sort
  // must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string DepthLayerError::message() const {
  if (const auto* e = std::get_if<ImageOutOfRange>(&kind))
    return e->message();
  const auto& e = std::get<GreyLength>(kind);
  return fmt::format("the grey images are for {} images, but there are {} views", e.grey, e.views);
}

double best3(std::span<const double> values) {
  if (values.empty()) return -1.0;
  std::vector<double> v(values.begin(), values.end());
  // A total order keeps the sort well defined when a middle ZNCC is NaN; a plain > would not. A
  // NaN among the averaged values makes the mean NaN, which depth_layers handles when it ranks.
  std::stable_sort(v.begin(), v.end(),
                   [](double a, double b) { return orvane_core_base::numeric::total_order_less(b, a); });
  const std::size_t k = std::min<std::size_t>(3, v.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) sum += v[i];
  return sum / static_cast<double>(k);
}

std::vector<double> layer_distances(const std::array<double, 2>& range, std::size_t samples) {
  const double near = range[0], far = range[1];
  const double a = std::isfinite(far) ? 1.0 / far : 0.0;
  std::vector<double> inverse;
  if (samples == 1) {
    inverse.push_back(a);
  } else if (samples > 1) {
    // A near end at or below zero has no usable inverse, so b falls back to a, the step becomes 0
    // and every sample sits at the far end.
    const double b = near > 0.0 ? 1.0 / near : a;
    const double step = (b - a) / static_cast<double>(samples - 1);
    for (std::size_t k = 0; k + 1 < samples; ++k) inverse.push_back(step == 0.0 ? a : a + static_cast<double>(k) * step);
    // The near end is added as b itself, so rounding in a + k * step cannot shift it.
    inverse.push_back(b);
  }
  std::vector<double> out;
  out.reserve(inverse.size());
  for (const double i : inverse) out.push_back(i == 0.0 ? kInf : 1.0 / i);
  return out;
}

LayerEvidence layer_evidence(std::span<const LayerCandidate> anchors,
                             std::span<const std::vector<std::uint32_t>> image_sets, const DepthLayer& layer,
                             const LayerReads& reads, std::size_t layer_index) {
  LayerEvidence e;
  e.n_anchors = layer.anchors.size();
  e.max_views = layer.views;
  e.nearest_px = layer.nearest_px;
  std::vector<std::vector<std::uint32_t>> sets;
  std::vector<std::uint32_t> all_images;
  for (const std::size_t a : layer.anchors) {
    const LayerCandidate& c = anchors[a];
    if (std::find(e.sources.begin(), e.sources.end(), c.source) == e.sources.end()) e.sources.push_back(c.source);
    if (c.max_ray_angle_deg > e.max_ray_angle) e.max_ray_angle = c.max_ray_angle_deg;
    // Support grows slowly with views and fades with distance: two views give 1.585 at 0 px and
    // about 0.583 at 20 px.
    e.support += std::log2(static_cast<double>(c.views.size()) + 1.0) * std::exp(-c.distance_px / 20.0);
    if (c.distance_px <= 1.0) e.at_pixel = true;
    const auto& set = image_sets[a];
    all_images.insert(all_images.end(), set.begin(), set.end());
    // Equal sets are kept once; the proper-subset test below would not remove either of two equal
    // ones, and both would count as independent.
    if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
  }
  std::sort(e.sources.begin(), e.sources.end());
  std::sort(all_images.begin(), all_images.end());
  e.n_images = static_cast<std::size_t>(std::unique(all_images.begin(), all_images.end()) - all_images.begin());
  for (std::size_t s = 0; s < sets.size(); ++s) {
    bool proper_subset = false;
    for (std::size_t t = 0; t < sets.size() && !proper_subset; ++t)
      proper_subset = t != s && sets[s].size() < sets[t].size() && contained(sets[s], sets[t]);
    if (!proper_subset) ++e.n_independent;
  }

  const auto& whole = reads.best_whole[layer_index];
  const auto& middle = reads.best_middle[layer_index];
  std::vector<double> w, m, both;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Skips images still at the -1 filler, and NaN too, so they do not pull the means down.
    if (!(whole[i] > -1.0)) continue;
    w.push_back(whole[i]);
    m.push_back(middle[i]);
    // With no middle ZNCC to compare, the whole one stands alone; otherwise the weaker of the two
    // counts.
    both.push_back(std::isnan(middle[i]) ? whole[i] : std::min(whole[i], middle[i]));
  }
  e.photo = best3(w);
  e.photo_mid = best3(m);
  e.photo_both = best3(both);
  const std::size_t n_layers = reads.best_whole.size();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A lone layer has no rival, so it is measured against -1 and the 0.7 bar alone decides its
    // votes.
    double other = n_layers == 1 ? -1.0 : -kInf;
    for (std::size_t l = 0; l < n_layers; ++l)
      if (l != layer_index && reads.best_whole[l][i] > other) other = reads.best_whole[l][i];
    if (whole[i] >= kVoteBar && whole[i] >= other + kVoteMargin) {
      ++e.votes_all;
      // A NaN middle fails this comparison, so such an image adds to votes_all but not to votes.
      if (middle[i] >= kVoteBar) ++e.votes;
    }
  }
  return e;
}

std::expected<DepthLayers, DepthLayerError> depth_layers(std::span<const ProjectedImage> images,
                                                         const GreyImages& grey, std::uint32_t image,
                                                         const Vec2& pixel,
                                                         std::span<const LayerCandidate> anchors,
                                                         const DepthLayerOptions& options) {
  if (image >= images.size())
    return std::unexpected(DepthLayerError{DepthLayerError::ImageOutOfRange{image, images.size()}});
  // Checked even when evidence is off and the grey images would not be read.
  if (grey.size() != images.size())
    return std::unexpected(DepthLayerError{DepthLayerError::GreyLength{grey.size(), images.size()}});

  const std::size_t n = anchors.size();
  std::vector<std::vector<std::uint32_t>> sets(n);
  // Sets are built for unusable anchors too, so that they share the anchors' indices.
  for (std::size_t a = 0; a < n; ++a) sets[a] = anchors[a].images();

  DepthLayers out;
  out.support.assign(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    if (!anchors[j].usable()) continue;
    for (std::size_t l = 0; l < n; ++l) {
      if (l == j || !anchors[l].usable()) continue;
      const auto& rj = anchors[j].range;
      const auto& rl = anchors[l].range;
      // Ranges are closed, so touching ends overlap; a NaN end fails the test and gives no
      // support.
      if (!(rj[0] <= rl[1] && rj[1] >= rl[0])) continue;
      // An anchor whose images contain, equal or lie within the other's is not independent of it
      // and does not back it.
      if (contained(sets[j], sets[l]) || contained(sets[l], sets[j])) continue;
      ++out.support[j];
    }
  }

  // Usable anchors by near end, stably; an insertion sort lets a NaN near end keep its place.
  std::vector<std::size_t> order;
  for (std::size_t a = 0; a < n; ++a)
    if (anchors[a].usable()) order.push_back(a);
  for (std::size_t i = 1; i < order.size(); ++i)
    for (std::size_t k = i; k > 0 && anchors[order[k - 1]].range[0] > anchors[order[k]].range[0]; --k)
      std::swap(order[k - 1], order[k]);
  for (const std::size_t a : order) {
    const LayerCandidate& c = anchors[a];
    // With near ends ascending, comparing with the last layer is enough. Overlap chains: [1, 2],
    // [2, 3] and [3, 4] become one layer [1, 4], though its first and last members do not meet.
    if (!out.layers.empty() && out.layers.back().range[1] >= c.range[0]) {
      DepthLayer& layer = out.layers.back();
      layer.anchors.push_back(a);
      // The far end may only grow: [2, 3] joining [1, 9] must leave 9 in place.
      if (c.range[1] > layer.range[1]) layer.range[1] = c.range[1];
    } else {
      DepthLayer layer;
      layer.anchors.push_back(a);
      layer.range = c.range;
      out.layers.push_back(std::move(layer));
    }
  }
  for (DepthLayer& layer : out.layers) {
    layer.nearest_px = kInf;
    for (const std::size_t a : layer.anchors) {
      if (anchors[a].distance_px < layer.nearest_px) layer.nearest_px = anchors[a].distance_px;
      layer.views = std::max(layer.views, anchors[a].views.size());
    }
  }
  if (!options.evidence || out.layers.empty()) return out;

  // The queried image supplies the patch, so it is left out. Reads are indexed by position here,
  // not by image number: for image 1 of 3, position 1 is image 2.
  std::vector<std::uint32_t> read_images;
  for (std::uint32_t i = 0; i < images.size(); ++i)
    if (i != image) read_images.push_back(i);
  std::vector<double> distances;
  // Maps each entry of the flat distance list back to its layer: with two layers of 5 samples,
  // entries 5 to 9 belong to layer 1.
  std::vector<std::size_t> layer_of;
  for (std::size_t l = 0; l < out.layers.size(); ++l)
    for (const double d : layer_distances(out.layers[l].range, options.samples)) {
      distances.push_back(d);
      layer_of.push_back(l);
    }
  LayerReads reads;
  reads.best_whole.assign(out.layers.size(), std::vector<double>(read_images.size(), -1.0));
  reads.best_middle = reads.best_whole;
  // If the read fails, the -1 fillers stay and the layers are still ranked, without votes.
  if (const auto read =
          read_patch_along_ray(images, grey, image, pixel, options.radius_px, distances, read_images, false)) {
    for (std::size_t d = 0; d < distances.size(); ++d)
      for (std::size_t i = 0; i < read_images.size(); ++i) {
        const double w = read->whole[read->index(d, i)];
        // The strict test keeps the first of equal reads and never takes a NaN. The middle value
        // follows the winning distance instead of having a maximum of its own.
        if (w > reads.best_whole[layer_of[d]][i]) {
          reads.best_whole[layer_of[d]][i] = w;
          reads.best_middle[layer_of[d]][i] = read->middle[read->index(d, i)];
        }
      }
  }

  std::vector<double> value(out.layers.size());
  for (std::size_t l = 0; l < out.layers.size(); ++l) {
    LayerRanking r;
    r.evidence = layer_evidence(anchors, sets, out.layers[l], reads, l);
    r.score = (r.evidence.photo + r.evidence.photo_both) / 2.0;
    // Distance from the pixel costs little here: a nearest anchor at 6 px takes off about 0.097.
    r.key = r.evidence.photo_mid + r.score - 0.05 * std::log1p(r.evidence.nearest_px);
    value[l] = options.rank_by == LayerRankBy::Evidence ? r.key : r.score;
    // NaN would break the ordering the sort relies on, so such a layer goes last.
    if (std::isnan(value[l])) value[l] = -kInf;
    out.layers[l].ranking = std::move(r);
  }
  std::vector<std::size_t> ranked(out.layers.size());
  for (std::size_t l = 0; l < ranked.size(); ++l) ranked[l] = l;
  // Stable, so tied layers keep their nearest-first order. Only the indices are sorted; out.layers
  // stays in order of distance.
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) { return value[a] > value[b]; });
  for (std::size_t p = 0; p < ranked.size(); ++p) out.layers[ranked[p]].ranking->rank = p + 1;
  for (std::size_t l = 0; l < out.layers.size(); ++l) {
    LayerRanking& r = *out.layers[l].ranking;
    double m = 0.0;
    if (out.layers.size() >= 2) {
      double best_other = -kInf;
      for (std::size_t o = 0; o < out.layers.size(); ++o)
        if (o != l && value[o] > best_other) best_other = value[o];
      // A lead of 1 over the best other layer gives 0 and a lead of 0.5 gives -1; any layer that
      // is not ahead gets -2 or less.
      m = 2.0 * (value[l] - best_other) - 2.0;
    }
    const double z = m + 0.47 * std::log1p(static_cast<double>(r.evidence.votes)) +
                     1.5 * std::log1p(std::max(r.evidence.support, 0.0)) - 0.3 * std::log1p(r.evidence.nearest_px);
    // The logistic curve turns z = 0 into 0.5.
    r.confidence = 1.0 / (1.0 + std::exp(-z));
  }
  return out;
}

}  // namespace orvane_core::bench::nearby
