/*
 * Gathers the usable warps of all clusters into one flat list, fits image maps and cluster
 * tangents to them in turns, and writes each fitted member's relative misfit. Each half step reads
 * one table and writes separate entries of the other, so it runs in parallel without locks, while
 * the cost is summed serially so that the stopping point does not depend on the thread count.
 * Every restart begins from maps derived from the image and restart numbers alone, and the
 * cheapest restart supplies the result.
 */
#include "orvane_core/patch/cluster_refine/consistency.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace orvane_core::patch::cluster_refine {

namespace {

using Mat3 = std::array<double, 9>;

// The inverse by cofactors, when the determinant's magnitude is at least 1e-30 and finite.
bool invert3(const Mat3& m, Mat3& inv) {
  // Cofactors of the first row; they serve both the determinant and the first column of the
  // inverse.
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  // On failure inv is left unwritten, so callers must not read it. The finiteness test comes first
  // because a NaN would pass the magnitude comparison.
  if (!std::isfinite(det) || std::abs(det) < 1e-30) return false;
  const double id = 1.0 / det;
  inv = {c00 * id, (m[2] * m[7] - m[1] * m[8]) * id, (m[1] * m[5] - m[2] * m[4]) * id,
         c01 * id, (m[0] * m[8] - m[2] * m[6]) * id, (m[2] * m[3] - m[0] * m[5]) * id,
         c02 * id, (m[1] * m[6] - m[0] * m[7]) * id, (m[0] * m[4] - m[1] * m[3]) * id};
  return true;
}

// W·C − T, row-major 2 × 2.
std::array<double, 4> misfit(const ImageMap& w, const ClusterTangent& c, const std::array<double, 4>& t) {
  std::array<double, 4> d{};
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      d[i * 2 + j] = w[i * 3] * c[j] + w[i * 3 + 1] * c[2 + j] + w[i * 3 + 2] * c[4 + j] - t[i * 2 + j];
  return d;
}

double squared_norm(const std::array<double, 4>& a) {
  return a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3];
}

// Calls of f for different i may overlap, so f may write only to what belongs to its own i.
template <class F>
void parallel_map(std::size_t n, F&& f) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

}  // namespace

// Accumulates the normal equations n·C = b, with both rows of each member's map contributing. An
// empty member list leaves only the ridge in n and zeros in b, which gives a zero tangent.
ClusterTangent solve_tangent(std::span<const ImageMap> maps, std::span<const FitMember> members) {
  Mat3 n{};
  std::array<double, 6> b{};
  for (const FitMember& fm : members) {
    const ImageMap& w = maps[fm.image];
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) n[i * 3 + j] += w[i] * w[j] + w[3 + i] * w[3 + j];
      for (std::size_t j = 0; j < 2; ++j) b[i * 2 + j] += w[i] * fm.warp[j] + w[3 + i] * fm.warp[2 + j];
    }
  }
  // Index i * 4 walks the diagonal. One map has only two rows, so WᵀW has rank at most two, and a
  // cluster whose members share one image would be singular without this ridge.
  for (std::size_t i = 0; i < 3; ++i) n[i * 4] += 1e-9;
  Mat3 inv;
  ClusterTangent c{};
  if (!invert3(n, inv)) return c;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      c[i * 2 + j] = inv[i * 3] * b[j] + inv[i * 3 + 1] * b[2 + j] + inv[i * 3 + 2] * b[4 + j];
  return c;
}

std::vector<float> warp_consistency_residuals(std::span<const std::uint32_t> cluster_starts,
                                              std::span<const std::uint32_t> member_images,
                                              std::span<const MemberStatus> member_status,
                                              std::span<const std::uint32_t> reference_members,
                                              const F64Rows3& shapes, std::size_t n_images) {
  const std::size_t m_count = member_status.size();
  std::vector<float> out(m_count, std::numeric_limits<float>::quiet_NaN());
  if (n_images == 0) return out;
  const std::size_t clusters = reference_members.size();
  ORVANE_CHECK(cluster_starts.size() >= clusters + 1,
               "cluster_starts must have an entry per cluster and one more");
  ORVANE_CHECK(shapes.rows == 0 || (shapes.dim1 == 2 && shapes.dim2 == 2),
               "member_affine_shapes must be 2 x 2 per member");
  auto check_member = [&](std::uint32_t m) {
    ORVANE_CHECK(m < m_count && m < member_images.size() && m < shapes.rows,
                 "a member index lies beyond the members");
  };
  auto shape = [&](std::uint32_t m) {
    return std::array<double, 4>{shapes.at(m, 0, 0), shapes.at(m, 0, 1), shapes.at(m, 1, 0),
                                 shapes.at(m, 1, 1)};
  };

  // Clusters that survive are renumbered: fit cluster k owns fit[offsets[k]] up to fit[offsets[k +
  // 1]], and k falls behind c once a cluster is skipped.
  std::vector<FitMember> fit;
  std::vector<std::uint32_t> offsets{0};
  for (std::size_t c = 0; c < clusters; ++c) {
    const std::uint32_t g = reference_members[c];
    if (g == NO_REFERENCE) continue;
    check_member(g);
    const auto a = shape(g);
    const double d = a[0] * a[3] - a[1] * a[2];
    // The reference shape has to be inverted, so a near-singular or non-finite one drops its whole
    // cluster.
    if (!std::isfinite(d) || std::abs(d) < 1e-6) continue;
    const std::array<double, 4> inv{a[3] / d, -a[1] / d, -a[2] / d, a[0] / d};
    const std::size_t before = fit.size();
    for (std::uint32_t m = cluster_starts[c]; m < cluster_starts[c + 1]; ++m) {
      check_member(m);
      // The reference relative to itself is the identity by definition, and its status is not
      // consulted.
      std::array<double, 4> t{1.0, 0.0, 0.0, 1.0};
      if (m != g) {
        if (member_status[m] != MemberStatus::Kept) continue;
        const auto am = shape(m);
        t = {am[0] * inv[0] + am[1] * inv[2], am[0] * inv[1] + am[1] * inv[3],
             am[2] * inv[0] + am[3] * inv[2], am[2] * inv[1] + am[3] * inv[3]};
      }
      const double dt = t[0] * t[3] - t[1] * t[2];
      // A degenerate warp drops only this member; the rest of the cluster can still be fitted.
      if (!std::isfinite(dt) || std::abs(dt) < 1e-6) continue;
      // Tested only for members that enter the fit, so a rejected member may carry an image number
      // out of range.
      ORVANE_CHECK(member_images[m] < n_images, "a fit member's image lies beyond n_images");
      fit.push_back({t, m, member_images[m]});
    }
    // A lone warp can be matched by adjusting the cluster's own tangent, so it would say nothing
    // about consistency. Its entry is rolled back, and offsets stays in step with fit.
    if (fit.size() - before < 2)
      fit.resize(before);
    else
      offsets.push_back(static_cast<std::uint32_t>(fit.size()));
  }
  const std::size_t k_count = offsets.size() - 1;
  if (k_count == 0) return out;

  // Filled in ascending fit order, which fixes the order of the floating-point additions for each
  // image.
  std::vector<std::vector<std::uint32_t>> by_image(n_images);
  std::vector<std::uint32_t> cluster_of(fit.size());
  for (std::size_t k = 0; k < k_count; ++k)
    for (std::uint32_t i = offsets[k]; i < offsets[k + 1]; ++i) {
      cluster_of[i] = static_cast<std::uint32_t>(k);
      by_image[fit[i].image].push_back(i);
    }
  auto members_of = [&](std::size_t k) {
    return std::span<const FitMember>(fit.data() + offsets[k], offsets[k + 1] - offsets[k]);
  };

  std::vector<ImageMap> maps(n_images);
  std::vector<ClusterTangent> tangents(k_count);
  auto tangent_step = [&] {
    parallel_map(k_count, [&](std::size_t k) { tangents[k] = solve_tangent(maps, members_of(k)); });
  };
  // The mirror of the tangent step: W = (Σ TCᵀ)·(Σ CCᵀ + 1e-9·I)⁻¹. An image without fit members,
  // or with a singular system, keeps the map it had.
  auto image_step = [&] {
    parallel_map(n_images, [&](std::size_t i) {
      if (by_image[i].empty()) return;
      Mat3 s{};
      std::array<double, 6> r{};
      for (std::uint32_t f : by_image[i]) {
        const ClusterTangent& c = tangents[cluster_of[f]];
        const auto& t = fit[f].warp;
        for (std::size_t a = 0; a < 3; ++a)
          for (std::size_t b = 0; b < 3; ++b)
            s[a * 3 + b] += c[a * 2] * c[b * 2] + c[a * 2 + 1] * c[b * 2 + 1];
        for (std::size_t a = 0; a < 2; ++a)
          for (std::size_t b = 0; b < 3; ++b)
            r[a * 3 + b] += t[a * 2] * c[b * 2] + t[a * 2 + 1] * c[b * 2 + 1];
      }
      for (std::size_t a = 0; a < 3; ++a) s[a * 4] += 1e-9;
      Mat3 inv;
      if (!invert3(s, inv)) return;
      ImageMap w{};
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 3; ++b)
          w[a * 3 + b] = r[a * 3] * inv[b] + r[a * 3 + 1] * inv[3 + b] + r[a * 3 + 2] * inv[6 + b];
      maps[i] = w;
    });
  };
  // Root mean square over the four entries of every warp.
  auto cost = [&] {
    double sum = 0.0;
    for (std::size_t f = 0; f < fit.size(); ++f)
      sum += squared_norm(misfit(maps[fit[f].image], tangents[cluster_of[f]], fit[f].warp));
    return std::sqrt(sum / (4.0 * static_cast<double>(fit.size())));
  };

  constexpr std::array<double, 4> noise{0.15, 0.5, 1.0, 2.0};
  std::vector<ImageMap> best_maps;
  std::vector<ClusterTangent> best_tangents;
  double best_cost = std::numeric_limits<double>::infinity();
  for (std::uint64_t restart = 0; restart < noise.size(); ++restart) {
    const double s = noise[restart];
    for (std::uint64_t i = 0; i < n_images; ++i) {
      // Seeding from the two numbers instead of drawing from one running generator makes each
      // starting map independent of the others.
      std::uint64_t state = (i * 0x9e3779b9ull) ^ (restart * 0xd1299f7dull) ^ 0x5f3759dfull;
      std::array<double, 6> u{};
      // The shift leaves 53 random bits; scaling by 2^-52 gives [0, 2), and subtracting 1 gives
      // [-1, 1).
      for (double& x : u)
        x = static_cast<double>(orvane_core_base::numeric::splitmix64_next(state) >> 11) * 0x1p-52 - 1.0;
      maps[i] = {1.0 + s * u[0], s * u[1], s * u[2], s * u[3], 1.0 + s * u[4], s * u[5]};
    }
    // The sweep starts with the image step, which reads the tangents, so they must first be solved
    // for the new maps.
    tangent_step();
    double previous = std::numeric_limits<double>::infinity();
    for (int sweep = 1; sweep <= 500; ++sweep) {
      image_step();
      tangent_step();
      // The first comparison is against infinity and cannot stop the loop, so a restart runs at
      // least 20 sweeps.
      if (sweep % 10 == 0) {
        const double c = cost();
        if (std::abs(c - previous) < 1e-9) break;
        previous = c;
      }
    }
    const double final_cost = cost();
    // Taking the first restart unconditionally guarantees that the best tables are filled before
    // they are indexed below.
    if (restart == 0 || final_cost < best_cost) {
      best_cost = final_cost;
      best_maps = maps;
      best_tangents = tangents;
    }
  }

  // Members outside the fit keep their NaN. An identity warp has norm 1.41421, so a misfit of norm
  // 0.0141421 gives 0.01.
  parallel_map(fit.size(), [&](std::size_t f) {
    const auto d = misfit(best_maps[fit[f].image], best_tangents[cluster_of[f]], fit[f].warp);
    const double tn = std::sqrt(squared_norm(fit[f].warp));
    out[fit[f].member] = static_cast<float>(std::sqrt(squared_norm(d)) / std::max(tn, 1e-9));
  });
  return out;
}

}  // namespace orvane_core::patch::cluster_refine
