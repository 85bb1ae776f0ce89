/*
 * Improves a direction and inverse depth by damped Gauss-Newton steps, and picks one of several
 * such states. Refinement builds its linear model in a tangent basis at the current direction,
 * solves it by Cholesky and judges each trial by its true cost and the in-front test. The damping
 * carries over from step to step, falling after an accepted trial and rising after a refused one.
 * Selection compares the costs stored in the states, so these must come from the same loss.
 */
#include <algorithm>
#include <cmath>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/track.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/track_math.hpp"

namespace orvane_core::reconstruction::triangulation::point_or_bearing {

using track_math::add;
using track_math::dot;
using track_math::scale;

namespace {

// Solves the symmetric positive definite n×n system (n = 2 or 3) by Cholesky; false on a pivot ≤ 0.
bool cholesky_solve(const double (&a)[3][3], const double (&b)[3], int n, double (&x)[3]) {
  double l[3][3] = {};
  for (int j = 0; j < n; ++j) {
    double diag = a[j][j];
    for (int k = 0; k < j; ++k) diag -= l[j][k] * l[j][k];
    // x is written only after all pivots have passed, so a failed solve leaves it as it was.
    if (!(diag > 0.0)) return false;
    l[j][j] = std::sqrt(diag);
    for (int i = j + 1; i < n; ++i) {
      double s = a[i][j];
      for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      l[i][j] = s / l[j][j];
    }
  }
  double y[3] = {};
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= l[i][k] * y[k];
    y[i] = s / l[i][i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = y[i];
    for (int k = i + 1; k < n; ++k) s -= l[k][i] * x[k];
    x[i] = s / l[i][i];
  }
  // With n = 2 this clears the third entry, which may still hold the step of an earlier 3×3 solve;
  // refine reads all three.
  for (int i = n; i < 3; ++i) x[i] = 0.0;
  return true;
}

}  // namespace

State Track::refine(const State& start, bool hold_inverse_depth, const Loss& loss,
                    unsigned max_iterations) const {
  State cur = start;
  // The cost stored in start is replaced, since it may belong to another loss.
  cur.cost = cost(start, loss);
  if (!std::isfinite(cur.cost) || max_iterations == 0) return cur;
  const bool keep_in_front = in_front(start);
  double lambda = 1e-6;
  unsigned accepted = 0;

  for (;;) {
    if (cur.cost == 0.0 || lambda >= 1e12) break;
    const auto [e1, e2] = tangent_basis(cur.direction);
    const auto ne = normal_equations(cur, e1, e2, loss);
    if (!ne) break;
    const Mat3& h = ne->h;
    const double m = std::max({h[0][0], h[1][1], h[2][2]});
    if (!(m > 0.0)) break;
    double diag[3];
    // The floor keeps some damping on a direction with almost no curvature, such as ρ without a
    // baseline. With m = 1e4 it is 1e-8.
    for (int k = 0; k < 3; ++k) diag[k] = std::max(h[k][k], 1e-12 * m);
    const double rhs[3] = {-ne->g[0], -ne->g[1], -ne->g[2]};

    bool next_outer = false;
    bool stop = false;
    while (!next_outer && !stop) {
      double damped[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) damped[i][j] = h[i][j] + (i == j ? lambda * diag[i] : 0.0);
      double delta[3] = {0.0, 0.0, 0.0};
      bool solved;
      if (!hold_inverse_depth) {
        solved = cholesky_solve(damped, rhs, 3, delta);
        // At ρ = 0 a step towards negative depth is not allowed. Solving again for the direction
        // alone gives the best damped step with ρ held, which clipping the 3×3 step would not.
        if (solved && !(cur.inverse_depth > 0.0) && delta[2] < 0.0) solved = cholesky_solve(damped, rhs, 2, delta);
      } else {
        solved = cholesky_solve(damped, rhs, 2, delta);
      }
      // continue tests the loop condition again, so reaching the damping limit ends the search
      // here too.
      if (!solved) {
        lambda *= 10.0;
        if (lambda >= 1e12) stop = true;
        continue;
      }

      double hd[3];
      for (int i = 0; i < 3; ++i) hd[i] = h[i][0] * delta[0] + h[i][1] * delta[1] + h[i][2] * delta[2];
      // The change in cost under the undamped quadratic model, 2·gᵀδ + δᵀHδ; an improvement is
      // negative.
      const double predicted = 2.0 * (ne->g[0] * delta[0] + ne->g[1] * delta[1] + ne->g[2] * delta[2]) +
                               (delta[0] * hd[0] + delta[1] * hd[1] + delta[2] * hd[2]);
      if (!(-predicted > 1e-12 * cur.cost + 1e-12)) {
        stop = true;
        break;
      }

      State trial;
      Vec3 moved = add(cur.direction, add(scale(delta[0], e1), scale(delta[1], e2)));
      // The step is orthogonal to the unit direction, so moved is at least about 1 long and the
      // division cannot be by zero.
      trial.direction = scale(1.0 / std::sqrt(dot(moved, moved)), moved);
      // ρ is clipped at zero, so 0.1 with a step of −0.3 becomes 0. The trial cost is taken after
      // this and belongs to the clipped state.
      trial.inverse_depth = hold_inverse_depth ? cur.inverse_depth : std::max(cur.inverse_depth + delta[2], 0.0);
      trial.cost = cost(trial, loss);
      const bool allowed = !keep_in_front || in_front(trial);
      if (allowed && trial.cost < cur.cost) {
        const double decrease = cur.cost - trial.cost;
        cur = trial;
        // The trial is already kept at this point; a tiny gain only ends the search.
        if (decrease <= 1e-12 * trial.cost + 1e-12) {
          stop = true;
          break;
        }
        lambda = std::max(lambda / 10.0, 1e-12);
        ++accepted;
        if (accepted >= max_iterations) {
          stop = true;
          break;
        }
        // Leaves the inner loop to form the equations again at the new state. A refused trial
        // stays inside and reuses them with more damping.
        next_outer = true;
      } else {
        lambda *= 10.0;
        if (lambda >= 1e12) stop = true;
      }
    }
    if (stop) break;
  }
  return cur;
}

std::pair<State, bool> Track::select(std::span<const State> candidates, double cost_bound) const {
  // The first candidate is not held to cost_bound, so there is always a result; an empty span is
  // not allowed.
  State choice = candidates.front();
  bool choice_in_front = in_front(choice);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const State& c = candidates[i];
    // A cost that is not a number cannot be shown to lie within the bound.
    if (!(c.cost <= cost_bound)) continue;
    const bool f = in_front(c);
    // Being in front outranks cost. With a first state behind at cost 5, one in front at cost 9
    // replaces it if within the bound, and a later one behind at cost 3 does not win it back.
    if ((f && !choice_in_front) || (f == choice_in_front && c.cost < choice.cost)) {
      choice = c;
      choice_in_front = f;
    }
  }
  return {choice, choice_in_front};
}

}  // namespace orvane_core::reconstruction::triangulation::point_or_bearing
