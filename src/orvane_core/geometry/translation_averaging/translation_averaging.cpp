/*
 * Turns pairwise directions into frame centres by building a dense quadratic form, decomposing it
 * and reweighting the edges by how badly the answer fits them. average_translations validates the
 * graph through unpack, then in a round runs assemble and spectrum, scales the candidate vector to
 * meet the gauge, and derives the weights for the next round. direction_reading makes a single
 * assemble and spectrum pass and keeps just the census. Nothing outlives a call; within one, w and
 * a carry the reweighting from round to round.
 */
#include "orvane_core/geometry/translation_averaging/translation_averaging.hpp"

#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/constants.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::geometry::translation_averaging {

namespace {

using orvane_core_base::numeric::kNaN;
constexpr double kEps = 2.220446049250313e-16;

[[noreturn]] void length_mismatch(const char* what, std::size_t left, std::size_t right) {
  const std::string m = fmt::format("{} (left: {}, right: {})", what, left, right);
  orvane::contract_violation(m.c_str());
}

// NaN ratios mark a spectrum that was never computed; the null, loose and free counts stay at
// their zero defaults.
AveragingCensus unsolved_census(std::size_t n_lengths) {
  AveragingCensus c;
  c.lam_max = 0.0;
  c.lam1_rel = c.lam2_rel = c.gap = kNaN;
  c.n_lengths = n_lengths;
  return c;
}

}  // namespace

std::vector<Vec3> TranslationGraph::unpack() const {
  if (edge_i.size() != edge_j.size())
    length_mismatch("edge_i and edge_j length mismatch", edge_i.size(), edge_j.size());
  const std::size_t n_edge = edge_i.size();
  ORVANE_CHECK(directions.size() == 3 * n_edge, "directions must be n_edge * 3");
  ORVANE_CHECK(weights.size() == n_edge, "weights must be one per edge");
  // The optional lists may be longer than the edge list; the entries past n_edge are ignored.
  if (lengths) ORVANE_CHECK(lengths->size() >= n_edge, "lengths must have at least one entry per edge");
  if (length_weights)
    ORVANE_CHECK(length_weights->size() >= n_edge, "length_weights must have at least one entry per edge");
  ORVANE_CHECK(n_frames <= TRANSLATION_DENSE_FRAME_BOUND,
               "n_frames exceeds the dense translation-averaging bound");
  // assemble turns these indices into block offsets without a check of its own, so a bad index has
  // to stop here.
  for (std::size_t e = 0; e < n_edge; ++e)
    ORVANE_CHECK(edge_i[e] < n_frames && edge_j[e] < n_frames,
                 "index out of range: an edge frame is not below n_frames");
  std::vector<Vec3> out(n_edge);
  for (std::size_t e = 0; e < n_edge; ++e)
    out[e] = {directions[3 * e], directions[3 * e + 1], directions[3 * e + 2]};
  return out;
}

Form assemble(std::size_t n_frames, std::span<const std::uint32_t> edge_i,
              std::span<const std::uint32_t> edge_j, std::span<const Vec3> directions,
              std::span<const double> w, std::span<const double> a, std::span<const double> lengths) {
  const auto dim = static_cast<Eigen::Index>(3 * n_frames);
  Form f{Eigen::MatrixXd::Zero(dim, dim), Eigen::VectorXd::Zero(dim)};
  Eigen::VectorXd h = Eigen::VectorXd::Zero(dim);
  double s = 0.0;
  for (std::size_t e = 0; e < edge_i.size(); ++e) {
    const Eigen::Index i = 3 * static_cast<Eigen::Index>(edge_i[e]);
    const Eigen::Index j = 3 * static_cast<Eigen::Index>(edge_j[e]);
    const Eigen::Vector3d d(directions[e][0], directions[e][1], directions[e][2]);
    const Eigen::Matrix3d ddt = d * d.transpose();
    // With a unit d, w penalises the part of c_j − c_i across the direction and a the part along
    // it. For d = (1, 0, 0), w = 2 and a = 0, b is diag(0, 2, 2): sliding along x costs nothing.
    const Eigen::Matrix3d b = w[e] * (Eigen::Matrix3d::Identity() - ddt) + a[e] * ddt;
    f.m.block<3, 3>(i, i) += b;
    f.m.block<3, 3>(j, j) += b;
    f.m.block<3, 3>(i, j) -= b;
    f.m.block<3, 3>(j, i) -= b;
    // Signed this way, g·c equals Σ w d·(c_j − c_i), the quantity average_translations later fixes
    // as the gauge.
    f.g.segment<3>(i) -= w[e] * d;
    f.g.segment<3>(j) += w[e] * d;
    h.segment<3>(i) -= a[e] * lengths[e] * d;
    h.segment<3>(j) += a[e] * lengths[e] * d;
    s += a[e] * lengths[e] * lengths[e];
  }
  // This is what remains of Σ a(d·Δ − k·L)² once the unknown common scale k is at its best value.
  // With a = 1, lengths 1 and 2 and spans 3 and 6, it is 45 − 15²/5 = 0, since k = 3 fits both.
  // Without lengths s is 0 and the term is skipped.
  if (s > 0.0) f.m -= (h * h.transpose()) / s;
  // Shifting all centres together costs nothing in the edge terms, which would add three null
  // directions. Adding t to the entries that pair equal axes (row 4 gets columns 1, 4, 7, ...)
  // charges for Σ c and leaves mean-centred answers untouched. Taking t as the mean diagonal keeps
  // it on the form's own scale.
  if (dim > 0) {
    const double t = f.m.trace() / static_cast<double>(dim);
    for (Eigen::Index p = 0; p < dim; ++p)
      for (Eigen::Index q = p % 3; q < dim; q += 3) f.m(p, q) += t;
  }
  return f;
}

Spectrum spectrum(const Eigen::MatrixXd& m, const Eigen::VectorXd& g, std::size_t n_frames) {
  const Eigen::Index dim = m.rows();
  Spectrum out;
  out.u = Eigen::VectorXd::Zero(dim);
  AveragingCensus& c = out.census;
  // Without this return, order.size() - 1 below would wrap around on an empty form.
  if (dim == 0) {
    c = unsolved_census(0);
    return out;
  }
  Eigen::VectorXd values;
  Eigen::MatrixXd vectors;
  bool decomposed = false;
  if (m.allFinite()) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(m);
    if (eig.info() == Eigen::Success) {
      values = eig.eigenvalues();
      vectors = eig.eigenvectors();
      decomposed = true;
    }
  }
  if (!decomposed) {
    // No decomposition of a non-finite form: NaN values give no null space and a NaN range solution.
    values = Eigen::VectorXd::Constant(dim, kNaN);
    vectors = Eigen::MatrixXd::Identity(dim, dim);
  }
  std::vector<Eigen::Index> order(static_cast<std::size_t>(dim));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  // When the values are NaN every comparison is false, so the stable sort keeps index order.
  std::stable_sort(order.begin(), order.end(),
                   [&](Eigen::Index a, Eigen::Index b) { return values(a) < values(b); });
  const auto lam = [&](std::size_t k) { return values(order[k]); };
  const auto vec = [&](std::size_t k) { return vectors.col(order[k]); };

  c.lam_max = lam(order.size() - 1);
  // Rounding-level cutoff for a zero eigenvalue, relative to the largest: dim 9 and lam_max 3 give
  // about 6e-15. A form of zeros gives tau = 0, and its zero eigenvalues still count as null
  // through the <= test.
  const double tau = std::max(c.lam_max, 0.0) * static_cast<double>(dim) * kEps;
  std::vector<std::size_t> null_k;
  for (std::size_t k = 0; k < order.size(); ++k)
    if (lam(k) <= tau) null_k.push_back(k);
  c.n_null = null_k.size();
  if (c.n_null > 0) {
    for (std::size_t f = 0; f < n_frames; ++f) {
      // The squared length of this frame's three components over the null vectors. It does not
      // depend on which basis the solver picked for the null space, and a single null vector
      // spreads a total of 1 over the frames.
      double share = 0.0;
      for (std::size_t k : null_k) {
        const auto v = vec(k);
        const auto p = static_cast<Eigen::Index>(3 * f);
        share += v(p) * v(p) + v(p + 1) * v(p + 1) + v(p + 2) * v(p + 2);
      }
      if (share > 0.5) ++c.n_loose;
    }
  }
  // One null dimension is the overall scale, which directions cannot fix; those beyond it are real
  // freedoms.
  c.n_free = c.n_null > 0 ? c.n_null - 1 : 0;
  c.read_off_null = c.n_null == 1 && c.n_loose == 0;

  bool read_null = false;
  if (c.read_off_null) {
    // An eigenvector's sign is arbitrary. Multiplying by its product with g cancels the sign and
    // makes u·g = p², which is positive. A product of exactly zero falls through to the range
    // solution.
    const double p = vec(null_k[0]).dot(g);
    if (std::abs(p) > 0.0) {
      out.u = p * vec(null_k[0]);
      read_null = true;
    }
  }
  if (!read_null) {
    // Applies the pseudo-inverse of the form to g. Null directions must be skipped, or the
    // division by lam(k) would blow up.
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (lam(k) <= tau) continue;
      const double p = vec(k).dot(g);
      out.u += (p / lam(k)) * vec(k);
    }
  }
  if (c.lam_max > 0.0) {
    c.lam1_rel = lam(0) / c.lam_max;
    c.lam2_rel = lam(1) / c.lam_max;
  } else {
    c.lam1_rel = c.lam2_rel = kNaN;
  }
  c.gap = lam(1) > 0.0 ? lam(0) / lam(1) : kNaN;
  c.n_lengths = 0;
  c.solved = false;
  return out;
}

TranslationAveraging average_translations(const TranslationGraph& graph, std::size_t rounds) {
  const std::vector<Vec3> dirs = graph.unpack();
  const std::size_t n_edge = dirs.size();
  const std::size_t n = graph.n_frames;

  std::vector<double> l0(n_edge, 0.0), a0(n_edge, 0.0);
  std::size_t n_lengths = 0;
  if (graph.lengths && graph.length_weights) {
    for (std::size_t e = 0; e < n_edge; ++e) {
      const double l = (*graph.lengths)[e], aw = (*graph.length_weights)[e];
      // An unusable entry keeps zero length and zero weight, so a NaN length never reaches the
      // form.
      if (std::isfinite(l) && aw > 0.0) {
        l0[e] = l;
        a0[e] = aw;
        ++n_lengths;
      }
    }
  }
  double big_w = 0.0;
  for (std::size_t e = 0; e < n_edge; ++e) big_w += graph.weights[e];
  std::vector<double> w(graph.weights.begin(), graph.weights.begin() + static_cast<std::ptrdiff_t>(n_edge));
  std::vector<double> a = a0;

  TranslationAveraging out;
  out.census = unsolved_census(n_lengths);
  if (rounds == 0) return out;

  for (std::size_t round = 0; round < rounds; ++round) {
    const Form form = assemble(n, graph.edge_i, graph.edge_j, dirs, w, a, l0);
    Spectrum sp = spectrum(form.m, form.g, n);
    sp.census.n_lengths = n_lengths;
    const double t = sp.u.dot(form.g);
    // Without a finite, nonzero u·g there is no scale to apply. The answer of any earlier round is
    // dropped too, so an unsolved result has empty vectors. Graphs with no frames or no edges end
    // here, which keeps the division by n and the medians below off empty input.
    if (t == 0.0 || !std::isfinite(t)) {
      TranslationAveraging unsolved;
      unsolved.census = sp.census;
      return unsolved;
    }
    // After this scaling, Σ w d·Δ under the current weights equals the sum of the caller's
    // weights. With unit weights in the first round, the mean span along the edges is 1.
    const Eigen::VectorXd cvec = sp.u * (big_w / t);
    std::vector<Vec3> centres(n);
    Vec3 mean{0.0, 0.0, 0.0};
    for (std::size_t f = 0; f < n; ++f)
      for (std::size_t k = 0; k < 3; ++k) {
        centres[f][k] = cvec(static_cast<Eigen::Index>(3 * f + k));
        mean[k] += centres[f][k];
      }
    for (std::size_t k = 0; k < 3; ++k) mean[k] /= static_cast<double>(n);
    for (Vec3& ctr : centres)
      for (std::size_t k = 0; k < 3; ++k) ctr[k] -= mean[k];

    std::vector<double> lambda(n_edge), residual(n_edge);
    for (std::size_t e = 0; e < n_edge; ++e) {
      const Vec3& ci = centres[graph.edge_i[e]];
      const Vec3& cj = centres[graph.edge_j[e]];
      const Vec3& d = dirs[e];
      const Vec3 delta{cj[0] - ci[0], cj[1] - ci[1], cj[2] - ci[2]};
      lambda[e] = d[0] * delta[0] + d[1] * delta[1] + d[2] * delta[2];
      const Vec3 perp{delta[0] - lambda[e] * d[0], delta[1] - lambda[e] * d[1], delta[2] - lambda[e] * d[2]};
      residual[e] = std::sqrt(perp[0] * perp[0] + perp[1] * perp[1] + perp[2] * perp[2]);
    }

    double m = orvane_core_base::numeric::median(residual);
    if (!(m > 0.0)) m = 1.0;
    // Starts from the caller's weight, so the rounds do not compound. An edge at the median
    // residual keeps half its weight, one at three medians a quarter.
    for (std::size_t e = 0; e < n_edge; ++e) w[e] = graph.weights[e] / (residual[e] / m + 1.0);
    if (n_lengths > 0) {
      double s0 = 0.0, sl = 0.0;
      for (std::size_t e = 0; e < n_edge; ++e) {
        s0 += a0[e] * l0[e] * l0[e];
        sl += a0[e] * l0[e] * lambda[e];
      }
      // The least-squares factor from stated lengths to the spans just found; misfits are measured
      // against it because the lengths share one unknown scale.
      const double scale = s0 > 0.0 ? sl / s0 : 0.0;
      std::vector<double> misfit(n_edge, 0.0), stated;
      for (std::size_t e = 0; e < n_edge; ++e) {
        if (!(a0[e] > 0.0)) continue;
        misfit[e] = std::abs(lambda[e] - scale * l0[e]);
        // Edges without a length stay out of the median, since their zero misfit would pull it
        // down.
        stated.push_back(misfit[e]);
      }
      double ml = orvane_core_base::numeric::median(stated);
      if (!(ml > 0.0)) ml = 1.0;
      for (std::size_t e = 0; e < n_edge; ++e) a[e] = a0[e] > 0.0 ? a0[e] / (misfit[e] / ml + 1.0) : 0.0;
    }

    out.centres = std::move(centres);
    out.lambda = std::move(lambda);
    out.residual = std::move(residual);
    out.census = sp.census;
  }
  // Reached only after at least one completed round, because zero rounds and a failed gauge have
  // already returned.
  out.census.solved = true;
  return out;
}

AveragingCensus direction_reading(const TranslationGraph& graph) {
  const std::vector<Vec3> dirs = graph.unpack();
  const std::size_t n_edge = dirs.size();
  // Zero length weights leave s at 0 in assemble, so lengths in the graph have no influence here.
  const std::vector<double> zeros(n_edge, 0.0);
  const Form form = assemble(graph.n_frames, graph.edge_i, graph.edge_j, dirs,
                             graph.weights.subspan(0, n_edge), zeros, zeros);
  return spectrum(form.m, form.g, graph.n_frames).census;
}

}  // namespace orvane_core::geometry::translation_averaging
