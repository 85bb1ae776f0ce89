/*
 * Rows that share a (frame, point) pair form a group, and only differences of log depth inside a
 * group inform the edge lengths. The solver first counts tied rows, keeps those of edges with
 * enough of them, and numbers the groups that remain. Each round then refreshes the weights and
 * sums in Fit, solves for the log lengths x by conjugate gradient, shifts x to a median of 0 and
 * derives new weights from the residuals. x carries over between rounds, so each solve starts from
 * the previous answer.
 */
#include "orvane_core/geometry/translation_averaging/relative_lengths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/constants.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::geometry::translation_averaging {

namespace {

using orvane_core_base::numeric::kNaN;

void check_length(const char* what, std::size_t left, std::size_t right) {
  if (left == right) return;
  const std::string m = fmt::format("{} (left: {}, right: {})", what, left, right);
  orvane::contract_violation(m.c_str());
}

// The length of a governs the loop, so b must be at least as long.
double span_dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double max_abs(std::span<const double> v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::abs(x));
  return m;
}

// Numbers the distinct (frame, point) pairs of the listed rows by first appearance.
std::vector<std::uint32_t> number_pairs(std::span<const std::uint32_t> frames,
                                        std::span<const std::uint32_t> points,
                                        std::span<const std::size_t> rows, std::size_t& count) {
  std::unordered_map<std::uint64_t, std::uint32_t> ids;
  ids.reserve(rows.size());
  std::vector<std::uint32_t> out(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Frame in the high 32 bits and point in the low 32 makes the key unique per pair: (1, 2) and
    // (2, 1) differ. The output is indexed by position in rows, not by row number, and ids run
    // from 0 to count − 1 without gaps.
    const std::uint64_t key = (std::uint64_t{frames[rows[k]]} << 32) | points[rows[k]];
    const auto [it, inserted] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size()));
    out[k] = it->second;
  }
  count = ids.size();
  return out;
}

}  // namespace

// Needs group_weight to hold the sums of the current row_weight, or the means are wrong. With
// equal weights, a group of values 1 and 3 has mean 2 and gives −1 and 1. Lone rows are set to 0
// outright because v − (w · v) / w may leave a rounding remainder.
std::vector<double> Fit::centred(std::span<const double> v) const {
  std::vector<double> mean(n_groups, 0.0);
  for (std::size_t r = 0; r < row_group.size(); ++r) mean[row_group[r]] += row_weight[r] * v[r];
  for (std::size_t g = 0; g < n_groups; ++g) mean[g] /= group_weight[g];
  std::vector<double> out(row_group.size());
  for (std::size_t r = 0; r < row_group.size(); ++r)
    out[r] = group_size[row_group[r]] < 2 ? 0.0 : v[r] - mean[row_group[r]];
  return out;
}

// Spreads the edge values to the rows, centres them per group, then sums them back per edge with
// the row weights, so the matrix is never formed. Adding one constant to all of x changes nothing
// here apart from rounding, which is why the caller must fix the scale itself.
std::vector<double> Fit::apply(std::span<const double> x) const {
  std::vector<double> gathered(row_edge.size());
  for (std::size_t r = 0; r < row_edge.size(); ++r) gathered[r] = x[row_edge[r]];
  const std::vector<double> c = centred(gathered);
  std::vector<double> out(n_edges, 0.0);
  for (std::size_t r = 0; r < row_edge.size(); ++r) out[row_edge[r]] += row_weight[r] * c[r];
  return out;
}

// Centring removes the unknown D of each group, leaving what the edge lengths fail to explain.
std::vector<double> Fit::residual(std::span<const double> y, std::span<const double> x) const {
  std::vector<double> v(row_edge.size());
  for (std::size_t r = 0; r < row_edge.size(); ++r) v[r] = y[r] + x[row_edge[r]];
  return centred(v);
}

std::size_t conjugate_gradient(const Fit& fit, std::span<const double> b, std::span<double> x,
                               std::span<const double> diagonal) {
  const std::size_t n = b.size();
  const std::vector<double> ax = fit.apply(x);
  std::vector<double> r(n), z(n), p(n);
  for (std::size_t e = 0; e < n; ++e) {
    // The starting residual uses the incoming x, so a good first guess saves steps.
    r[e] = b[e] - ax[e];
    z[e] = r[e] / diagonal[e];
  }
  p = z;
  double rho = span_dot(r, z);
  const double bmax = max_abs(b);
  // With b all zero a relative tolerance would be 0, so the bare constant serves as an absolute
  // one.
  const double tau = bmax > 0.0 ? LENGTH_CG_TOL * bmax : LENGTH_CG_TOL;
  std::size_t steps = 0;
  while (true) {
    // Written as a negation so that a NaN also ends the loop.
    if (!(rho > 0.0) || max_abs(r) <= tau) break;
    const std::vector<double> q = fit.apply(p);
    ++steps;
    const double pq = span_dot(p, q);
    // The operator is singular along constant shifts, so a direction may have no curvature.
    // Stopping before the division leaves x as it was, though the step is already counted.
    if (!(pq > 0.0)) break;
    const double alpha = rho / pq;
    for (std::size_t e = 0; e < n; ++e) {
      x[e] += alpha * p[e];
      r[e] -= alpha * q[e];
      z[e] = r[e] / diagonal[e];
    }
    const double rho_next = span_dot(r, z);
    // Needs the old rho, so rho is replaced only after the directions are updated.
    for (std::size_t e = 0; e < n; ++e) p[e] = z[e] + (rho_next / rho) * p[e];
    if (steps >= LENGTH_CG_STEPS) break;
    rho = rho_next;
  }
  return steps;
}

RelativeLengths relative_lengths(std::span<const std::uint32_t> edge_of_row,
                                 std::span<const std::uint32_t> frame_of_row,
                                 std::span<const std::uint32_t> point_of_row,
                                 std::span<const double> depth_of_row, std::size_t n_edges,
                                 std::size_t rounds, std::size_t min_tied) {
  const std::size_t n_rows = edge_of_row.size();
  check_length("frame_of_row length mismatch", frame_of_row.size(), n_rows);
  check_length("point_of_row length mismatch", point_of_row.size(), n_rows);
  check_length("depth_of_row length mismatch", depth_of_row.size(), n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    ORVANE_CHECK(edge_of_row[r] < n_edges, "index out of range: an edge of a row is not below n_edges");
    // A depth that is not finite and positive has no logarithm the fit can use.
    ORVANE_CHECK(std::isfinite(depth_of_row[r]) && depth_of_row[r] > 0.0,
                 "depth_of_row must be finite and positive");
  }

  RelativeLengths out;
  out.lengths.assign(n_edges, kNaN);
  out.scatter.assign(n_edges, kNaN);
  out.n_tied.assign(n_edges, 0);
  if (n_rows == 0) return out;

  std::vector<std::size_t> all(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) all[r] = r;
  std::size_t n_pairs = 0;
  const std::vector<std::uint32_t> pair_of_row = number_pairs(frame_of_row, point_of_row, all, n_pairs);
  std::vector<std::size_t> pair_count(n_pairs, 0);
  for (std::uint32_t p : pair_of_row) ++pair_count[p];
  // Ties are counted over all rows, before any edge is dropped. Two rows of the same edge with the
  // same pair also tie each other.
  for (std::size_t r = 0; r < n_rows; ++r)
    if (pair_count[pair_of_row[r]] >= 2) ++out.n_tied[edge_of_row[r]];

  std::vector<bool> stating(n_edges);
  for (std::size_t e = 0; e < n_edges; ++e) stating[e] = out.n_tied[e] >= min_tied;
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < n_rows; ++r)
    if (stating[edge_of_row[r]]) kept.push_back(r);
  if (kept.empty()) return out;

  Fit fit;
  fit.n_edges = n_edges;
  // Groups are renumbered over the kept rows alone, so a row whose partners were all dropped
  // becomes a lone row and no longer affects the fit. This call also sets n_groups, which the next
  // sizes depend on.
  fit.row_group = number_pairs(frame_of_row, point_of_row, kept, fit.n_groups);
  fit.row_edge.resize(kept.size());
  fit.group_size.assign(fit.n_groups, 0);
  for (std::uint32_t g : fit.row_group) ++fit.group_size[g];
  std::vector<double> y(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    fit.row_edge[k] = edge_of_row[kept[k]];
    y[k] = std::log(depth_of_row[kept[k]]);
  }
  std::vector<double> weight(kept.size(), 1.0);
  std::vector<double> x(n_edges, 0.0);
  std::vector<double> res(kept.size(), 0.0);
  const std::size_t n_rounds = std::max<std::size_t>(rounds, 1);
  for (std::size_t round = 0; round < n_rounds; ++round) {
    fit.row_weight = weight;
    fit.group_weight.assign(fit.n_groups, 0.0);
    for (std::size_t k = 0; k < kept.size(); ++k) fit.group_weight[fit.row_group[k]] += weight[k];
    // Guards the divisions by group_weight in centred and in the diagonal below.
    for (double& wg : fit.group_weight)
      if (!(wg > 0.0)) wg = 1.0;
    fit.diagonal.assign(n_edges, 0.0);
    // Two rows of weight 1 in a group add 1 · (1 − 1/2) = 0.5 each to their edges. A lone row adds
    // 0, so an edge with only such rows, or none, falls back to 1 below.
    for (std::size_t k = 0; k < kept.size(); ++k)
      fit.diagonal[fit.row_edge[k]] += weight[k] * (1.0 - weight[k] / fit.group_weight[fit.row_group[k]]);
    for (double& d : fit.diagonal)
      if (!(d > 0.0)) d = 1.0;

    const std::vector<double> cy = fit.centred(y);
    std::vector<double> b(n_edges, 0.0);
    // The model is y = D − x, so centred x should cancel centred y, which gives the right-hand
    // side its minus sign.
    for (std::size_t k = 0; k < kept.size(); ++k) b[fit.row_edge[k]] -= weight[k] * cy[k];
    conjugate_gradient(fit, b, x, fit.diagonal);

    const double gauge = orvane_core_base::numeric::median(x);
    for (double& xe : x) xe -= gauge;

    const std::vector<double> rr = fit.residual(y, x);
    for (std::size_t k = 0; k < kept.size(); ++k) res[k] = std::abs(rr[k]);
    double m = orvane_core_base::numeric::median(res);
    if (!(m > 0.0)) m = 1.0;
    // A residual of 0 gives weight 1, one equal to the median gives 0.5 and one of three medians
    // gives 0.25, so outliers fade without being removed. The fallback of 1 for m avoids dividing
    // by 0 on a perfect fit.
    for (std::size_t k = 0; k < kept.size(); ++k) weight[k] = 1.0 / (res[k] / m + 1.0);
  }

  std::vector<std::vector<double>> per_edge(n_edges);
  for (std::size_t k = 0; k < kept.size(); ++k) per_edge[fit.row_edge[k]].push_back(res[k]);
  for (std::size_t e = 0; e < n_edges; ++e) {
    // Scatter depends on having rows and length on stating, so with min_tied 0 an edge without
    // rows gets a length but keeps a NaN scatter.
    if (!per_edge[e].empty()) out.scatter[e] = orvane_core_base::numeric::median_in_place(per_edge[e]);
    if (stating[e]) out.lengths[e] = std::exp(x[e]);
  }
  return out;
}

}  // namespace orvane_core::geometry::translation_averaging
