#include "orvane_core/analysis/observation_adjacency/observation_adjacency.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::analysis::observation_adjacency {

namespace {

constexpr double kQueryWidening = 1.000000001;

struct DirectedEdge {
  std::uint32_t neighbour = 0;
  float separation_med = 0.0f;
  float separation_min = 0.0f;
  float separation_max = 0.0f;
  std::uint32_t shared_images = 0;
  std::uint32_t annulus_hits = 0;
  float range_mismatch = 0.0f;
};

ObservationAdjacency empty_graph(std::size_t n_points) {
  ObservationAdjacency g;
  g.offsets.assign(n_points + 1, 0);
  return g;
}

double keypoint_distance(const std::array<double, 2>& a, const std::array<double, 2>& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

// The sorted, distinct candidate pairs (p << 32 | q, p < q) of one image's usable observations.
std::vector<std::uint64_t> image_candidates(std::span<const std::uint32_t> list,
                                            std::span<const std::array<double, 2>> keypoints_xy,
                                            std::span<const std::uint32_t> track_point_indexes,
                                            std::span<const float> radii_px, const AdjacencyParams& params) {
  std::vector<std::uint64_t> pairs;
  const double b_max = params.b_max, a_lo = params.a_lo;
  if (list.size() < 2 || std::isnan(b_max) || b_max < a_lo || b_max < 0.0) return pairs;
  const std::size_t m = list.size();
  std::vector<double> xy(2 * m), radius(m);
  for (std::size_t a = 0; a < m; ++a) {
    xy[2 * a] = keypoints_xy[list[a]][0];
    xy[2 * a + 1] = keypoints_xy[list[a]][1];
    radius[a] = static_cast<double>(radii_px[track_point_indexes[list[a]]]);
  }
  const spatial::PointCloud<double, 2> cloud(xy, m);
  // One radius query per power-of-two class of radii, at the class's largest query radius: a superset
  // of each position's own query, which the exact test below narrows again.
  std::map<int, std::vector<std::uint32_t>> classes;
  for (std::size_t a = 0; a < m; ++a) classes[std::ilogb(radius[a])].push_back(static_cast<std::uint32_t>(a));
  std::vector<double> queries;
  for (const auto& [cls, members] : classes) {
    double reach = 0.0;
    queries.clear();
    for (std::uint32_t a : members) {
      reach = std::max(reach, radius[a] * b_max * kQueryWidening);
      queries.push_back(xy[2 * a]);
      queries.push_back(xy[2 * a + 1]);
    }
    const spatial::RadiusHits hits = cloud.within_radius(queries, members.size(), reach);
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::uint32_t a = members[k];
      const std::uint32_t pa = track_point_indexes[list[a]];
      for (std::uint32_t h = hits.offsets[k]; h < hits.offsets[k + 1]; ++h) {
        const std::uint32_t b = hits.indices[h];
        if (b <= a) continue;
        const std::uint32_t pb = track_point_indexes[list[b]];
        if (pa == pb) continue;
        const double d = keypoint_distance(keypoints_xy[list[a]], keypoints_xy[list[b]]);
        const double r = std::min(radius[a], radius[b]);
        if (a_lo * r <= d && d <= r * b_max)
          pairs.push_back((std::uint64_t{std::min(pa, pb)} << 32) | std::max(pa, pb));
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace

std::optional<std::string> check_edge_count(std::uint64_t directed_edges) {
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  if (directed_edges <= limit) return std::nullopt;
  return fmt::format("the adjacency graph has {} directed edges, more than its 32-bit offsets can index ({})",
                     directed_edges, limit);
}

std::optional<VettedPair> vet_pair(std::uint32_t p, std::uint32_t q, const PointObservations& lists,
                                   std::span<const std::array<double, 2>> keypoints_xy,
                                   std::span<const std::uint32_t> track_image_indexes,
                                   std::span<const float> radii_px, std::span<const double> ranges,
                                   const AdjacencyParams& params) {
  const double pair_radius = std::max(static_cast<double>(std::min(radii_px[p], radii_px[q])), 1e-9);
  thread_local std::vector<double> hits, range_differences;
  hits.clear();
  range_differences.clear();
  std::size_t ip = lists.offsets[p], iq = lists.offsets[q];
  const std::size_t ep = lists.offsets[p + 1], eq = lists.offsets[q + 1];
  std::uint32_t shared = 0;
  while (ip < ep && iq < eq) {
    const std::uint32_t kp = lists.rows[ip], kq = lists.rows[iq];
    const std::uint32_t image_p = track_image_indexes[kp], image_q = track_image_indexes[kq];
    if (image_p < image_q) {
      ++ip;
      continue;
    }
    if (image_q < image_p) {
      ++iq;
      continue;
    }
    const double t = keypoint_distance(keypoints_xy[kp], keypoints_xy[kq]) / pair_radius;
    if (params.a_lo <= t && t <= params.b_max) hits.push_back(t);
    const double rp = ranges[kp], rq = ranges[kq];
    range_differences.push_back(std::abs(rp - rq) / std::max((rp + rq) * 0.5, 1e-12));
    while (ip < ep && track_image_indexes[lists.rows[ip]] == image_p) ++ip;
    while (iq < eq && track_image_indexes[lists.rows[iq]] == image_q) ++iq;
    ++shared;
  }
  if (hits.empty()) return std::nullopt;
  if (shared < params.min_shared_images) return std::nullopt;
  if (static_cast<double>(hits.size()) < static_cast<double>(shared) * params.majority) return std::nullopt;
  const double mismatch = orvane_core_base::numeric::median_in_place(range_differences);
  if (std::isnan(mismatch) || mismatch > params.range_tol) return std::nullopt;
  VettedPair v;
  v.p = p;
  v.q = q;
  const auto [lo, hi] = std::minmax_element(hits.begin(), hits.end());
  v.separation_min = static_cast<float>(*lo);
  v.separation_max = static_cast<float>(*hi);
  v.separation_med = static_cast<float>(orvane_core_base::numeric::median_in_place(hits));
  v.shared_images = shared;
  v.annulus_hits = static_cast<std::uint32_t>(hits.size());
  v.range_mismatch = static_cast<float>(mismatch);
  return v;
}

std::expected<ObservationAdjacency, std::string> to_csr(std::span<const VettedPair> pairs,
                                                        std::size_t n_points) {
  if (auto refusal = check_edge_count(2 * static_cast<std::uint64_t>(pairs.size())))
    return std::unexpected(*refusal);
  std::vector<std::uint64_t> counts(n_points + 1, 0);
  for (const VettedPair& v : pairs) {
    ORVANE_CHECK(v.p < n_points && v.q < n_points, "vetted pair names a point past n_points");
    ++counts[v.p + 1];
    ++counts[v.q + 1];
  }
  for (std::size_t v = 0; v < n_points; ++v) counts[v + 1] += counts[v];
  std::vector<DirectedEdge> edges(2 * pairs.size());
  std::vector<std::uint64_t> cursor(counts.begin(), counts.end() - 1);
  for (const VettedPair& v : pairs) {
    const DirectedEdge e{0,
                         v.separation_med,
                         v.separation_min,
                         v.separation_max,
                         v.shared_images,
                         v.annulus_hits,
                         v.range_mismatch};
    edges[cursor[v.p]] = e;
    edges[cursor[v.p]++].neighbour = v.q;
    edges[cursor[v.q]] = e;
    edges[cursor[v.q]++].neighbour = v.p;
  }
  const auto by_separation = [](const DirectedEdge& a, const DirectedEdge& b) {
    const auto ka = orvane_core_base::numeric::total_order_key(a.separation_med);
    const auto kb = orvane_core_base::numeric::total_order_key(b.separation_med);
    if (ka != kb) return ka < kb;
    return a.neighbour < b.neighbour;
  };
  for (std::size_t v = 0; v < n_points; ++v)
    std::sort(edges.begin() + static_cast<std::ptrdiff_t>(counts[v]),
              edges.begin() + static_cast<std::ptrdiff_t>(counts[v + 1]), by_separation);

  ObservationAdjacency g;
  g.offsets.resize(n_points + 1);
  for (std::size_t v = 0; v <= n_points; ++v) g.offsets[v] = static_cast<std::uint32_t>(counts[v]);
  const std::size_t e = edges.size();
  g.neighbours.resize(e);
  g.separation_med.resize(e);
  g.separation_min.resize(e);
  g.separation_max.resize(e);
  g.shared_images.resize(e);
  g.annulus_hits.resize(e);
  g.range_mismatch.resize(e);
  for (std::size_t k = 0; k < e; ++k) {
    g.neighbours[k] = edges[k].neighbour;
    g.separation_med[k] = edges[k].separation_med;
    g.separation_min[k] = edges[k].separation_min;
    g.separation_max[k] = edges[k].separation_max;
    g.shared_images[k] = edges[k].shared_images;
    g.annulus_hits[k] = edges[k].annulus_hits;
    g.range_mismatch[k] = edges[k].range_mismatch;
  }
  return g;
}

std::expected<ObservationAdjacency, std::string> build_observation_adjacency(
    std::span<const std::array<double, 2>> keypoints_xy, std::span<const std::uint32_t> track_point_indexes,
    std::span<const std::uint32_t> track_image_indexes, std::span<const float> radii_px,
    std::span<const bool> point_is_at_infinity, std::span<const Vec3> positions,
    std::span<const Vec3> camera_centers, const AdjacencyParams& params) {
  ORVANE_CHECK(track_point_indexes.size() == keypoints_xy.size(),
               "track_point_indexes must have one entry per observation");
  ORVANE_CHECK(track_image_indexes.size() == track_point_indexes.size(),
               "track_image_indexes must have one entry per observation");
  ORVANE_CHECK(point_is_at_infinity.size() == radii_px.size(),
               "point_is_at_infinity must have one entry per point");
  ORVANE_CHECK(positions.size() == point_is_at_infinity.size(), "positions must have one entry per point");
  const std::size_t n_obs = keypoints_xy.size(), n_points = radii_px.size(), n_images = camera_centers.size();
  if (n_obs == 0 || n_points == 0 || n_images == 0) return empty_graph(n_points);
  ORVANE_CHECK(n_obs < std::numeric_limits<std::uint32_t>::max(), "observation rows fit in 32 bits");

  std::vector<std::uint8_t> usable(n_obs, 0);
  for (std::size_t k = 0; k < n_obs; ++k) {
    const std::uint32_t p = track_point_indexes[k], i = track_image_indexes[k];
    usable[k] = p < n_points && i < n_images && !point_is_at_infinity[p] && radii_px[p] > 0.0f &&
                std::isfinite(keypoints_xy[k][0]) && std::isfinite(keypoints_xy[k][1]);
  }

  // Per image and per point, the usable observations in increasing index; a point's by image after.
  std::vector<std::size_t> image_offsets(n_images + 1, 0);
  PointObservations lists;
  lists.offsets.assign(n_points + 1, 0);
  for (std::size_t k = 0; k < n_obs; ++k)
    if (usable[k]) {
      ++image_offsets[track_image_indexes[k] + 1];
      ++lists.offsets[track_point_indexes[k] + 1];
    }
  for (std::size_t i = 0; i < n_images; ++i) image_offsets[i + 1] += image_offsets[i];
  for (std::size_t p = 0; p < n_points; ++p) lists.offsets[p + 1] += lists.offsets[p];
  std::vector<std::uint32_t> image_rows(image_offsets.back());
  lists.rows.resize(lists.offsets.back());
  {
    std::vector<std::size_t> ci(image_offsets.begin(), image_offsets.end() - 1);
    std::vector<std::size_t> cp(lists.offsets.begin(), lists.offsets.end() - 1);
    for (std::size_t k = 0; k < n_obs; ++k)
      if (usable[k]) {
        image_rows[ci[track_image_indexes[k]]++] = static_cast<std::uint32_t>(k);
        lists.rows[cp[track_point_indexes[k]]++] = static_cast<std::uint32_t>(k);
      }
  }
  for (std::size_t p = 0; p < n_points; ++p)
    std::stable_sort(
        lists.rows.begin() + static_cast<std::ptrdiff_t>(lists.offsets[p]),
        lists.rows.begin() + static_cast<std::ptrdiff_t>(lists.offsets[p + 1]),
        [&](std::uint32_t a, std::uint32_t b) { return track_image_indexes[a] < track_image_indexes[b]; });

  std::vector<double> ranges(n_obs, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t k = 0; k < n_obs; ++k)
    if (usable[k]) {
      const Vec3& c = camera_centers[track_image_indexes[k]];
      const Vec3& x = positions[track_point_indexes[k]];
      const double dx = c[0] - x[0], dy = c[1] - x[1], dz = c[2] - x[2];
      ranges[k] = std::sqrt(dx * dx + dy * dy + dz * dz);
    }

  std::vector<std::vector<std::uint64_t>> per_image(n_images);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n_images, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          const std::span<const std::uint32_t> list(image_rows.data() + image_offsets[i],
                                                    image_offsets[i + 1] - image_offsets[i]);
          per_image[i] = image_candidates(list, keypoints_xy, track_point_indexes, radii_px, params);
        }
      });
  std::vector<std::uint64_t> candidates;
  for (auto& list : per_image) {
    candidates.insert(candidates.end(), list.begin(), list.end());
    std::vector<std::uint64_t>().swap(list);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.empty()) return empty_graph(n_points);

  std::vector<std::optional<VettedPair>> vetted(candidates.size());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, candidates.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
          const auto p = static_cast<std::uint32_t>(candidates[c] >> 32);
          const auto q = static_cast<std::uint32_t>(candidates[c] & 0xFFFFFFFFu);
          vetted[c] = vet_pair(p, q, lists, keypoints_xy, track_image_indexes, radii_px, ranges, params);
        }
      });
  std::vector<VettedPair> accepted;
  for (const auto& v : vetted)
    if (v) accepted.push_back(*v);
  return to_csr(accepted, n_points);
}

}  // namespace orvane_core::analysis::observation_adjacency
