/*
 * Sorts the clusters of a selection by how a member model uses them: admitted when one of the
 * model's observations matches a row, candidate when unadmitted but with at least two rows in
 * placed images. Rows are first labelled with their cluster, then joined to the observations by
 * image and feature. The smallest admitted radius becomes the floor against which candidate radii
 * are banded, so admission has to be settled before candidates, and both before banding. The
 * candidates' rows are copied out last.
 */
#include "orvane_core/analysis/source_clusters/source_clusters.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvane_core/analysis/cluster_radii/cluster_radii.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::source_clusters {

namespace {

// The image fills the high 32 bits, so keys order by image, then feature, and distinct pairs never
// collide. The cast must precede the shift, since a 32-bit value cannot be shifted by 32.
std::uint64_t key_of(std::uint32_t image, std::uint32_t feature) {
  return (static_cast<std::uint64_t>(image) << 32) | feature;
}

// Calls f once per index, from several threads in no fixed order, so f may write only to the slot
// of its own index.
template <class F>
void parallel_rows(std::size_t n, std::size_t grain, F f) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

// Each row's cluster: clusters label their clamped ranges in order, so a later cluster wins an overlap
// and rows outside every range stay at 0.
std::vector<std::uint32_t> row_clusters(std::span<const std::uint32_t> starts, std::size_t m) {
  std::vector<std::uint32_t> out(m, 0);
  const std::size_t c = starts.size() < 2 ? 0 : starts.size() - 1;
  for (std::size_t k = 0; k < c; ++k) {
    // With starts {0, 3, 5} and m = 4, rows 0 to 2 get label 0 and row 3 gets label 1; the clamp
    // drops the row past the end.
    const std::size_t lo = std::min<std::size_t>(starts[k], m);
    const std::size_t hi = std::min<std::size_t>(starts[k + 1], m);
    for (std::size_t i = lo; i < hi; ++i) out[i] = static_cast<std::uint32_t>(k);
  }
  return out;
}

}  // namespace

// Edges run from high to low, and band k holds edges[k + 1] <= x < edges[k]. With edges {8, 4, 2}
// and floor 2, radius 10 gives x = 5 and band 0, while radius 16 gives x = 8 and stays at -1. A
// NaN ratio fails both comparisons and also stays at -1.
std::vector<std::int64_t> assign_bands(std::span<const double> radii, double floor, std::span<const double> edges) {
  std::vector<std::int64_t> out(radii.size(), -1);
  if (edges.size() < 2) return out;
  const std::size_t bands = edges.size() - 1;
  parallel_rows(radii.size(), 2048, [&](std::size_t i) {
    const double x = radii[i] / floor;
    std::int64_t band = -1;
    for (std::size_t k = 0; k < bands; ++k)
      if (edges[k + 1] <= x && x < edges[k]) band = static_cast<std::int64_t>(k);
    out[i] = band;
  });
  return out;
}

// Needs one feature and one row_cluster entry for each member image.
Admission admission_mask(const Selection& sel, std::span<const std::uint32_t> row_cluster, const Member& member) {
  const std::size_t m = sel.member_images.size();
  std::vector<std::uint32_t> order(m);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<std::uint64_t> keys(m);
  for (std::size_t i = 0; i < m; ++i) keys[i] = key_of(sel.member_images[i], sel.member_features[i]);
  // Stability keeps rows with equal keys in row order, so the lower_bound below settles on the
  // lowest: if rows 3 and 8 share a key, row 3 names the cluster.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint64_t> sorted(m);
  for (std::size_t i = 0; i < m; ++i) sorted[i] = keys[order[i]];

  const std::size_t n = member.obs_image.size();
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // Threads fill one whole element per observation here; the admitted flags are packed bits, so
  // they are set afterwards on one thread.
  std::vector<std::uint32_t> yielded(n, kNone);
  parallel_rows(n, 2048, [&](std::size_t o) {
    const std::uint64_t key = key_of(member.obs_image[o], member.obs_feature[o]);
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), key);
    if (it != sorted.end() && *it == key) yielded[o] = row_cluster[order[static_cast<std::size_t>(it - sorted.begin())]];
  });

  const std::size_t c = sel.cluster_starts.size() < 2 ? 0 : sel.cluster_starts.size() - 1;
  Admission out;
  out.admitted.assign(c, false);
  for (std::uint32_t cluster : yielded) {
    if (cluster == kNone) continue;
    // Counts observations, so two with the same key add two.
    ++out.rows_matched;
    // With no cluster at all every row is labelled 0, which names nothing to admit.
    if (cluster < c) out.admitted[cluster] = true;
  }
  return out;
}

SourceClusters source_clusters(const Selection& sel, const Member& member, std::span<const double> band_edges) {
  const std::size_t m = sel.member_images.size();
  ORVANE_CHECK(sel.member_features.size() == m, "member_images/member_features mismatch");
  ORVANE_CHECK(sel.member_positions.size() == m * 2, "member_positions must be n_member * 2");
  ORVANE_CHECK(sel.member_affine_shapes.size() == m * 4, "member_affine_shapes must be n_member * 4");
  ORVANE_CHECK(member.obs_image.size() == member.obs_feature.size(), "obs_image/obs_feature mismatch");

  SourceClusters out;
  const std::size_t c = sel.cluster_starts.size() < 2 ? 0 : sel.cluster_starts.size() - 1;
  out.n_file_clusters = c;
  const std::vector<std::uint32_t> row_cluster = row_clusters(sel.cluster_starts, m);

  std::vector<float> shapes32(sel.member_affine_shapes.size());
  parallel_rows(shapes32.size(), 8192,
                [&](std::size_t i) { shapes32[i] = static_cast<float>(sel.member_affine_shapes[i]); });
  // Radii are computed in single precision and only then widened, so the floor and ratios carry
  // float rounding.
  const std::vector<float> radii32 =
      cluster_radii::cluster_radii(sel.cluster_starts, shapes32, static_cast<float>(sel.refine_radius));
  const std::vector<double> radius(radii32.begin(), radii32.end());

  const Admission admission = admission_mask(sel, row_cluster, member);
  out.n_rows_matched = admission.rows_matched;

  // Images past the largest frame hold no frame, so the marks stop there whatever image_count says.
  std::size_t marked = 0;
  // Adding in size_t keeps the largest 32-bit frame from wrapping to 0.
  for (std::uint32_t f : member.frames) marked = std::max<std::size_t>(marked, std::size_t{f} + 1);
  marked = std::min<std::size_t>(marked, sel.image_count);
  std::vector<bool> placed(marked, false);
  for (std::uint32_t f : member.frames)
    if (f < marked) placed[f] = true;
  // Bytes rather than vector<bool>, because parallel writes to neighbouring packed bits would
  // race.
  std::vector<std::uint8_t> seen(m, 0);
  parallel_rows(m, 4096, [&](std::size_t i) {
    const std::uint32_t image = sel.member_images[i];
    seen[i] = image < marked && placed[image] ? 1 : 0;
  });

  std::vector<std::size_t> support(c, 0);
  for (std::size_t i = 0; i < m; ++i)
    if (seen[i] && row_cluster[i] < c) ++support[row_cluster[i]];
  std::vector<bool> candidate(c, false);
  for (std::size_t k = 0; k < c; ++k) {
    if (support[k] >= 2 && !admission.admitted[k]) {
      candidate[k] = true;
      out.candidates.push_back(static_cast<std::uint32_t>(k));
      out.candidate_radius.push_back(radius[k]);
    }
  }

  double floor = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < c; ++k) {
    if (!admission.admitted[k]) continue;
    out.admission_radius.push_back(radius[k]);
    // A NaN radius is still listed in admission_radius but leaves the floor alone; if every
    // admitted radius is NaN, the floor stays infinite.
    if (!std::isnan(radius[k])) floor = std::min(floor, radius[k]);
  }
  // With nothing admitted the floor is NaN, which puts every candidate in band -1.
  if (out.admission_radius.empty()) floor = std::numeric_limits<double>::quiet_NaN();
  out.admission_floor_px = floor;
  out.candidate_band = assign_bands(out.candidate_radius, floor, band_edges);

  // Rows go out in selection order, each adding two uv values and four shape values, so the output
  // arrays stay aligned by row.
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t k = row_cluster[i];
    if (!seen[i] || k >= c || !candidate[k]) continue;
    out.obs_cluster.push_back(k);
    out.obs_image.push_back(sel.member_images[i]);
    out.obs_feature.push_back(sel.member_features[i]);
    out.obs_uv.insert(out.obs_uv.end(), sel.member_positions.begin() + 2 * i, sel.member_positions.begin() + 2 * i + 2);
    out.obs_shape.insert(out.obs_shape.end(), sel.member_affine_shapes.begin() + 4 * i,
                         sel.member_affine_shapes.begin() + 4 * i + 4);
  }
  return out;
}

}  // namespace orvane_core::analysis::source_clusters
