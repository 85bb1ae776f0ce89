#include "orvane_core/geometry/focal_vote/column_scan/rotation_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "orvane_core/geometry/focal_vote/column_scan/kernels.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/residuals_f32.hpp"
#include "orvane_core/geometry/focal_vote/prof.hpp"
#include "orvane_core_base/geometry/primitives/acos_poly.hpp"
#include "orvane_core_base/numeric/constants.hpp"
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core::geometry::focal_vote::column_scan {

namespace simd = orvane_core_base::numeric::simd;

namespace {

using orvane_core_base::numeric::kNaN;

// Per-candidate buffers, overwritten at every trial focal.
struct RotationBuffers {
  std::vector<Vec3> rays_a, rays_b;
  std::vector<double> thresholds, scales;
  std::optional<F32Cell> cell;

  explicit RotationBuffers(std::size_t n)
      : rays_a(n), rays_b(n), thresholds(n), scales(n) {
    if (simd::F32_ROT()) cell = F32Cell::make(n);
  }
  F32Cell* cell_ptr() { return cell ? &*cell : nullptr; }

  // Three pixels in image b as an angle.
  void fill(CameraModel model, const ScanCandidate& c, double f) {
    prof::RAYS.time([&] {
      for (std::size_t i = 0; i < c.size(); ++i) {
        const Vec3 a = model_ray(model, c.centred_a[i].first, c.centred_a[i].second, f);
        const Vec3 b = model_ray(model, c.centred_b[i].first, c.centred_b[i].second, f);
        scales[i] = pixel_scale(model, c.radius_b[i], f);
        thresholds[i] = kInlierPixels / scales[i];
        if (cell) {
          std::tie(rays_a[i], rays_b[i]) = cell->set(i, a, b, thresholds[i]);
        } else {
          rays_a[i] = a;
          rays_b[i] = b;
        }
      }
    });
  }
};

std::vector<std::size_t> admissible_indices(CameraModel model, std::span<const double> focals, double edge) {
  std::vector<std::size_t> out;
  for (std::size_t m = 0; m < focals.size(); ++m)
    if (focal_admissible(model, focals[m], edge)) out.push_back(m);
  return out;
}

std::vector<std::size_t> true_positions(std::span<const std::uint8_t> mask) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out.push_back(i);
  return out;
}

std::size_t count_below(const F32Cell* cell, std::span<const double> residuals, std::span<const double> thresholds,
                        std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i)
    count += cell ? (cell->thresholds[i] > cell->residuals[i]) : (thresholds[i] > residuals[i]);
  return count;
}

std::vector<std::size_t> sorted_positions(std::span<const double> residuals, std::size_t count) {
  std::vector<std::size_t> pos(count);
  std::iota(pos.begin(), pos.end(), std::size_t{0});
  std::stable_sort(pos.begin(), pos.end(),
                   [&](std::size_t x, std::size_t y) { return total_order_less(residuals[x], residuals[y]); });
  return pos;
}

}  // namespace

std::size_t rotation_keep(std::size_t support_size) {
  const auto rounded = static_cast<std::size_t>(std::round(0.9 * static_cast<double>(support_size)));
  return std::min(std::max(rounded, kRotationMinSupport), support_size);
}

void cell_rotation_residuals(const Mat3& r, std::span<const Vec3> rays_a, std::span<const Vec3> rays_b,
                             std::span<const std::size_t> indices, std::span<double> out, F32Cell* cell) {
  if (cell == nullptr) {
    residuals::rotation_residuals(r, rays_a, rays_b, indices, out);
    return;
  }
  const std::size_t m = std::min(indices.size(), out.size());
  residuals::rotation_residuals_f32(r, cell->rays_a, cell->rays_b, indices.first(m),
                                    std::span<float>(cell->residuals).first(m));
  if (prof::audit_enabled()) {
    std::vector<double> exact(m);
    residuals::rotation_residuals(r, rays_a, rays_b, indices.first(m), exact);
    for (std::size_t k = 0; k < m; ++k) prof::AUDIT_ROT.record(static_cast<double>(cell->residuals[k]) - exact[k]);
  }
  for (std::size_t k = 0; k < m; ++k) out[k] = cell->residuals[k];
}

std::optional<std::vector<std::uint8_t>> rotation_support_at(std::span<const Vec3> rays_a,
                                                             std::span<const Vec3> rays_b,
                                                             std::span<const double> thresholds,
                                                             std::span<const std::size_t> samples,
                                                             std::size_t min_support, F32Cell* cell) {
  if (samples.size() < 3) return std::nullopt;
  const std::size_t n = rays_a.size();
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  std::vector<double> res(n, 0.0);
  std::vector<std::uint8_t> mask;
  bool any_rotation = false;
  std::size_t best = 0;
  // Where the residuals would be the polynomial arc cosines of the four-wide cosines, the samples read their
  // cosines against the thresholds' own, and take the arc cosine only within a band about them.
  const std::optional<residuals::CosineBand> band =
      cell == nullptr && n >= 1 && simd::use_avx2() && !orvane_core_base::geometry::LIBM_ACOS.get()
          ? std::optional<residuals::CosineBand>(residuals::CosineBand(thresholds.first(n)))
          : std::nullopt;
  for (std::size_t s = 0; s + 3 <= samples.size(); s += 3) {
    const auto r = prof::KABSCH.time([&] { return kabsch(rays_a, rays_b, samples.subspan(s, 3)); });
    if (!r) continue;
    any_rotation = true;
    if (band) {
      prof::ROT_RESID.time([&] { residuals::rotation_cosines_avx2(*r, rays_a.data(), rays_b.data(), res); });
      const std::size_t count = prof::ROT_MASK.time([&] { return band->count(res); });
      if (count > best) {
        mask = prof::ROT_MASK.time([&] { return band->collect(res); });
        best = count;
      }
      continue;
    }
    prof::ROT_RESID.time([&] { cell_rotation_residuals(*r, rays_a, rays_b, all, res, cell); });
    const std::size_t count = prof::ROT_MASK.time([&] { return count_below(cell, res, thresholds, n); });
    if (count > best) {
      mask = prof::ROT_MASK.time([&] { return cell_collect_below(cell, res, thresholds, n); });
      best = count;
    }
  }
  if (!any_rotation || best < min_support) return std::nullopt;
  for (int round = 0; round < 3; ++round) {
    const std::vector<std::size_t> in = true_positions(mask);
    const auto r = prof::KABSCH.time([&] { return kabsch(rays_a, rays_b, in); });
    if (!r) return std::nullopt;
    prof::ROT_RESID.time([&] { cell_rotation_residuals(*r, rays_a, rays_b, all, res, cell); });
    std::vector<std::uint8_t> next = prof::ROT_MASK.time([&] { return cell_collect_below(cell, res, thresholds, n); });
    if (static_cast<std::size_t>(std::count(next.begin(), next.end(), std::uint8_t{1})) < min_support)
      return std::nullopt;
    if (next == mask) break;
    mask = std::move(next);
  }
  return mask;
}

std::optional<std::pair<std::size_t, std::vector<std::size_t>>> freeze_rotation_support(
    CameraModel model, const ScanCandidate& candidate, std::span<const double> focals,
    std::span<const std::size_t> samples, double edge_radius, std::size_t min_support) {
  const std::vector<std::size_t> list = admissible_indices(model, focals, edge_radius);
  RotationBuffers buf(candidate.size());
  std::optional<std::vector<std::size_t>> best;
  std::size_t best_pos = 0;
  const auto probe = [&](std::size_t p) {
    buf.fill(model, candidate, focals[list[p]]);
    const auto mask = rotation_support_at(buf.rays_a, buf.rays_b, buf.thresholds, samples, min_support, buf.cell_ptr());
    if (!mask) return;
    std::vector<std::size_t> support = true_positions(*mask);
    if (!best || support.size() > best->size()) {
      best = std::move(support);
      best_pos = p;
    }
  };
  for (std::size_t p = 0; p < list.size(); p += 4) probe(p);
  if (!best) return std::nullopt;
  const std::size_t h = best_pos;
  const std::size_t lo = h >= 3 ? h - 3 : 0;
  const std::size_t hi = std::min(h + 3, list.size() - 1);
  for (std::size_t p = lo; p <= hi; ++p)
    if (p % 4 != 0) probe(p);
  const std::size_t count = best->size();
  return std::make_pair(count, std::move(*best));
}

std::vector<std::size_t> rotation_trim(std::span<const std::size_t> support, std::span<const double> residuals,
                                       std::size_t keep) {
  const std::vector<std::size_t> pos = sorted_positions(residuals, support.size());
  std::vector<std::size_t> out;
  out.reserve(std::min(keep, pos.size()));
  for (std::size_t k = 0; k < keep && k < pos.size(); ++k) out.push_back(support[pos[k]]);
  return out;
}

std::pair<double, double> rotation_misfit(std::span<const std::size_t> support, std::span<const double> residuals,
                                          std::span<const double> pixel_scales, std::size_t keep) {
  const std::vector<std::size_t> pos = sorted_positions(residuals, support.size());
  double pixels = 0.0;
  double angles = 0.0;
  for (std::size_t k = 0; k < keep && k < pos.size(); ++k) {
    const double r = residuals[pos[k]];
    const double p = r * pixel_scales[support[pos[k]]];
    pixels += p * p;
    angles += r * r;
  }
  return {pixels, angles};
}

std::optional<ScanVote> rotation_vote(CameraModel model, const ScanCandidate& candidate,
                                      std::span<const double> focals, bool frozen_support, double coverage_scale) {
  const std::size_t n = candidate.size();
  if (n < kRotationMinSupport) return std::nullopt;
  const double edge = pair_edge_radius(candidate);
  std::uint64_t state = candidate.seed;
  const std::vector<std::size_t> samples = draw_samples(state, n, 3, kRotationSamples);
  const std::vector<std::size_t> admissible = admissible_indices(model, focals, edge);
  if (admissible.size() < 5) return std::nullopt;
  const auto frozen = freeze_rotation_support(model, candidate, focals, samples, edge, kRotationMinSupport);
  if (!frozen) return std::nullopt;

  RotationBuffers buf(n);
  std::vector<double> pixel_curve(focals.size(), kNaN);
  std::vector<double> angle_curve(focals.size(), kNaN);
  std::vector<double> res(n, 0.0);
  for (const std::size_t m : admissible) {
    buf.fill(model, candidate, focals[m]);
    std::vector<std::size_t> scored;
    if (frozen_support) {
      scored = frozen->second;
    } else {
      const auto mask =
          rotation_support_at(buf.rays_a, buf.rays_b, buf.thresholds, samples, kRotationMinSupport, buf.cell_ptr());
      if (!mask) continue;
      scored = true_positions(*mask);
    }
    if (scored.size() < kRotationMinSupport) continue;
    const std::size_t keep = rotation_keep(scored.size());
    const std::span<double> sres(res.data(), scored.size());
    std::span<const std::size_t> fit_set = scored;
    std::vector<std::size_t> trimmed;
    bool failed = false;
    for (int step = 0; step < 3; ++step) {
      const auto r = prof::KABSCH.time([&] { return kabsch(buf.rays_a, buf.rays_b, fit_set); });
      if (!r) {
        failed = true;
        break;
      }
      prof::ROT_RESID.time([&] { cell_rotation_residuals(*r, buf.rays_a, buf.rays_b, scored, sres, buf.cell_ptr()); });
      if (step < 2) {
        trimmed = prof::ROT_TRIM.time([&] { return rotation_trim(scored, sres, keep); });
        fit_set = trimmed;
      }
    }
    if (failed) continue;
    const auto [p, a] = prof::ROT_TRIM.time([&] { return rotation_misfit(scored, sres, buf.scales, keep); });
    pixel_curve[m] = std::sqrt(p / static_cast<double>(keep));
    angle_curve[m] = std::sqrt(a / static_cast<double>(keep));
  }

  const auto m1 = curve_minimum(pixel_curve, focals);
  if (!m1) return std::nullopt;
  const auto m2 = curve_minimum(angle_curve, focals);

  ScanVote v;
  v.cell = VoteFamily::Rotation;
  v.image_a = candidate.image_a;
  v.image_b = candidate.image_b;
  v.focal_px = m1->focal_px;
  v.sharpness = m1->sharpness;
  v.at_grid_edge = m1->at_grid_edge;
  v.cost = angle_curve[m1->index];
  if (m2) v.angular_focal_px = m2->focal_px;
  v.n_inliers = frozen->first;
  std::vector<double> radii;
  radii.reserve(2 * frozen->second.size());
  for (const std::size_t i : frozen->second) {
    radii.push_back(candidate.radius_a[i]);
    radii.push_back(candidate.radius_b[i]);
  }
  v.coverage_p90 = coverage_p90(radii, coverage_scale);
  v.in_fov_band = in_fov_band(edge, focals[m1->index]);
  v.certified = !v.at_grid_edge && std::isfinite(v.cost) && v.cost <= 0.02 && v.sharpness <= 0.5;
  v.model_informative = v.certified && v.coverage_p90 >= 0.5;
  return v;
}

}  // namespace orvane_core::geometry::focal_vote::column_scan
