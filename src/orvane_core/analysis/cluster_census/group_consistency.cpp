/*
 * Fits one similarity per non-anchor viewpoint group so that clusters seen from several groups
 * reproject better, then counts how many of them the fit brings under the pixel threshold. The
 * companion function selects the bridges and hands them to group_consistency, which builds a
 * Solver, solves on a sample of bridges and evaluates every bridge with zero and with fitted
 * parameters. Points are not parameters: each evaluation triangulates them again from the
 * corrected rays and centres. Solver::make must run first, because the other methods rely on the
 * index tables it fills.
 */
#include "orvane_core/analysis/cluster_census/group_consistency.hpp"

#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core_base/numeric/dense_lu.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::analysis::cluster_census {

namespace geo = orvane_core_base::geometry;
namespace num = orvane_core_base::numeric;

std::optional<GroupConsistency> group_consistency_companion(const CameraIntrinsics& camera, const CandidatePoses& poses,
                                                            const ViewpointGroups& groups,
                                                            const PosedObservations& observations,
                                                            const ClusterMeasures& measures,
                                                            const std::vector<bool>& eligible,
                                                            const CensusOptions& options) {
  group_consistency::ConsistencyInput input;
  for (std::size_t k = 0; k < measures.measurable.size(); ++k) {
    // groups[k] lists the groups that see cluster k; with fewer than two of them the cluster says
    // nothing about how groups sit relative to each other.
    if (!measures.measurable[k] || !eligible[k] || measures.groups[k].size() < 2) continue;
    input.bridges.push_back(static_cast<std::uint32_t>(k));
    const double parallax = measures.parallax_deg[k];
    // hi stays parallel to bridges. The finite test also keeps an infinite parallax from counting
    // as high.
    input.hi.push_back(std::isfinite(parallax) && parallax >= options.hi_parallax_deg);
  }
  // The input only holds a span over this vector, so it must stay alive until the call below
  // returns. It repacks centres from image id order to posed order.
  std::vector<Vec3> centres;
  centres.reserve(groups.posed_images.size());
  for (std::uint32_t g : groups.posed_images) centres.push_back(poses.centres[g]);
  input.camera = &camera;
  input.rotations = poses.rotations;
  input.group_of = groups.group_of;
  input.n_groups = groups.n_groups;
  input.posed_centres = centres;
  input.observations = &observations;
  input.sat_px = options.sat_px;
  return group_consistency::group_consistency(input);
}

namespace group_consistency {

namespace {

// Half-width of the central differences, in parameter units: radians, translation units or
// log-scale.
constexpr double kStep = 1e-6;
// Upper limit on the bridges used for fitting; the final counts still cover all of them.
constexpr std::size_t kFitBridges = 1200;

struct Block {
  RotQuaternion q;
  Vec3 translation{};
  double scale = 1.0;
};

// Turns a rotation vector into a quaternion through its half angle. For v = (0, 0, π/2) the half
// angle is π/4, giving about (0.707, 0, 0, 0.707). cos² + sin² = 1, so the result already has unit
// length.
RotQuaternion rotation_of(const double* v) {
  const double h0 = v[0] / 2.0, h1 = v[1] / 2.0, h2 = v[2] / 2.0;
  const double h2sum = h0 * h0 + h1 * h1 + h2 * h2;
  // Avoids 0 / 0 at the starting point, where v is zero. A probe of 1e-6 gives a squared half
  // angle of 2.5e-13, far above 2^-104, so finite differences still see a rotation.
  if (h2sum <= std::ldexp(1.0, -104)) return RotQuaternion::identity();
  const double len = std::sqrt(h2sum);
  const double s = std::sin(len) / len;
  return RotQuaternion::unnormalized(std::cos(len), s * h0, s * h1, s * h2);
}

// Takes the squared residual. It is close to r² for small residuals and grows like 6·|r| for large
// ones, so outliers pull less: r = 4 px costs 18 · (5/3 − 1) = 12 instead of 16.
double soft_l1(double r2) { return 18.0 * (std::sqrt(1.0 + r2 / 9.0) - 1.0); }

}  // namespace

std::optional<Solver> Solver::make(const ConsistencyInput& input) {
  if (input.n_groups < 2 || input.bridges.empty()) return std::nullopt;
  Solver s;
  s.input = input;
  s.n_groups = input.n_groups;
  const PosedObservations& obs = *input.observations;

  std::vector<std::size_t> sizes(s.n_groups, 0);
  for (std::int32_t g : input.group_of)
    if (g >= 0 && static_cast<std::size_t>(g) < s.n_groups) ++sizes[static_cast<std::size_t>(g)];
  // One group has to stay fixed, since moving all groups by a common similarity leaves every
  // reprojection unchanged. The strict comparison gives ties to the lowest group id.
  std::size_t anchor = 0;
  for (std::size_t g = 1; g < s.n_groups; ++g)
    if (sizes[g] > sizes[anchor]) anchor = g;
  // Parameter blocks are numbered without the anchor: three groups with anchor 1 get blocks 0,
  // none and 1, hence 14 parameters.
  s.group_blocks.assign(s.n_groups, std::nullopt);
  std::size_t blocks = 0;
  for (std::size_t g = 0; g < s.n_groups; ++g)
    if (g != anchor) s.group_blocks[g] = blocks++;
  s.n_params = 7 * blocks;
  s.block_bridges.resize(blocks);

  const std::size_t bridges = input.bridges.size();
  // Samples evenly and never exceeds the limit: 1200 bridges give stride 1, 1201 give stride 2 and
  // 601 samples, 2400 give stride 3 and 800 samples.
  const std::size_t stride = bridges <= kFitBridges ? 1 : bridges / kFitBridges + 1;
  // Bridge b owns positions bridge_starts[b] up to bridge_starts[b + 1] of observation_list. All
  // bridges are listed here, sampled or not.
  s.bridge_starts.push_back(0);
  for (std::uint32_t k : input.bridges) {
    for (std::size_t o = obs.starts[k]; o < obs.starts[k + 1]; ++o) s.observation_list.push_back(o);
    s.bridge_starts.push_back(s.observation_list.size());
  }
  s.fit_slot.assign(s.observation_list.size(), std::nullopt);
  // Lists a bridge once per block even if several of its images share the group. Bridges are
  // visited in ascending order, so remembering the last one is enough; the maximum value cannot be
  // mistaken for bridge 0.
  std::vector<std::size_t> last_added(blocks, std::numeric_limits<std::size_t>::max());
  for (std::size_t b = 0; b < bridges; b += stride) {
    s.fit_bridges.push_back(b);
    for (std::size_t pos = s.bridge_starts[b]; pos < s.bridge_starts[b + 1]; ++pos) {
      s.fit_slot[pos] = s.fit_slots++;
      // Observed images must have a group here: −1 would become a huge index in the cast.
      const std::int32_t g = input.group_of[obs.images[s.observation_list[pos]]];
      const auto block = s.group_blocks[static_cast<std::size_t>(g)];
      if (block && last_added[*block] != b) {
        s.block_bridges[*block].push_back(b);
        last_added[*block] = b;
      }
    }
  }

  std::vector<double> xs, ys, zs;
  for (const Vec3& c : input.posed_centres) {
    xs.push_back(c[0]);
    ys.push_back(c[1]);
    zs.push_back(c[2]);
  }
  if (!input.posed_centres.empty()) {
    // The unit is the median distance of the camera centres from their per-axis median. It makes
    // translation parameters, and the probe step on them, relative to the size of the scene.
    const Vec3 m{num::median_in_place(xs), num::median_in_place(ys), num::median_in_place(zs)};
    std::vector<double> distances;
    for (const Vec3& c : input.posed_centres) distances.push_back(geo::norm(geo::operator-(c, m)));
    const double unit = num::median_in_place(distances);
    // Coinciding centres give 0, which would cancel every translation parameter, so the default
    // unit of 1 stays.
    if (std::isfinite(unit) && unit > 0.0) s.translation_unit = unit;
  }
  return s;
}

Evaluation Solver::blank() const {
  Evaluation e;
  e.valid.assign(observation_list.size(), false);
  e.residuals.assign(observation_list.size(), {0.0, 0.0});
  e.bridge_medians.assign(input.bridges.size(), kInvalidResidualPx);
  return e;
}

// Writes only the entries of the listed bridges; the rest of out keeps its earlier content. out
// must already have the full size that blank() gives it.
void Solver::evaluate_into(std::span<const double> p, std::span<const std::size_t> bridges, Evaluation& out) const {
  const PosedObservations& obs = *input.observations;
  std::vector<Block> decoded(block_bridges.size());
  for (std::size_t b = 0; b < decoded.size(); ++b) {
    const double* v = p.data() + 7 * b;
    decoded[b].q = rotation_of(v);
    decoded[b].translation = {translation_unit * v[3], translation_unit * v[4], translation_unit * v[5]};
    decoded[b].scale = std::exp(v[6]);
  }
  std::vector<Vec3> rays, centres;
  std::vector<RotQuaternion> rotations;
  std::vector<std::size_t> offsets{0};
  for (std::size_t b : bridges) {
    for (std::size_t pos = bridge_starts[b]; pos < bridge_starts[b + 1]; ++pos) {
      const std::size_t o = observation_list[pos];
      const std::uint32_t image = obs.images[o];
      const auto block = group_blocks[static_cast<std::size_t>(input.group_of[image])];
      if (block) {
        const Block& c = decoded[*block];
        // A ray is a direction, so it takes the rotation only, while the centre takes scale,
        // rotation and translation. The camera rotation is composed with the inverse, so that
        // moving a camera and its point together leaves the direction in the camera frame
        // unchanged.
        rays.push_back(c.q.rotate_vector(obs.rays[o]));
        const Vec3 moved = c.q.rotate_vector(obs.centres[o]);
        centres.push_back(geo::operator+(geo::operator*(c.scale, moved), c.translation));
        rotations.push_back(input.rotations[image] * c.q.inverse());
      } else {
        rays.push_back(obs.rays[o]);
        centres.push_back(obs.centres[o]);
        rotations.push_back(input.rotations[image]);
      }
    }
    offsets.push_back(rays.size());
  }
  const auto tris = reconstruction::triangulation::triangulate_batch(rays, centres, offsets);
  std::vector<double> magnitudes;
  for (std::size_t t = 0; t < bridges.size(); ++t) {
    const std::size_t b = bridges[t];
    const Vec3& x = tris[t].point;
    const bool finite = std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
    magnitudes.clear();
    for (std::size_t pos = bridge_starts[b]; pos < bridge_starts[b + 1]; ++pos) {
      const std::size_t r = offsets[t] + (pos - bridge_starts[b]);
      // Resets first because the solver reuses its buffers, and a valid flag from an earlier call
      // must not survive.
      out.valid[pos] = false;
      out.residuals[pos] = {0.0, 0.0};
      double magnitude = kInvalidResidualPx;
      if (finite) {
        const Vec3 camera_point = rotations[r].rotate_vector(geo::operator-(x, centres[r]));
        if (const auto pixel = input.camera->ray_to_pixel(camera_point)) {
          const auto& seen = obs.pixels[observation_list[pos]];
          const double dx = (*pixel)[0] - seen[0], dy = (*pixel)[1] - seen[1];
          out.valid[pos] = true;
          out.residuals[pos] = {dx, dy};
          magnitude = std::sqrt(dx * dx + dy * dy);
        }
      }
      // Failed projections enter the median with kInvalidResidualPx instead of being dropped, so a
      // bridge cannot look satisfied on its few good images alone.
      magnitudes.push_back(magnitude);
    }
    out.bridge_medians[b] = num::median_in_place(magnitudes);
  }
}

// Covers every bridge, including those left out of the fit.
Evaluation Solver::evaluate(std::span<const double> p) const {
  Evaluation e = blank();
  std::vector<std::size_t> all(input.bridges.size());
  for (std::size_t b = 0; b < all.size(); ++b) all[b] = b;
  evaluate_into(p, all, e);
  return e;
}

double Solver::cost(const Evaluation& e) const {
  double total = 0.0;
  for (std::size_t b : fit_bridges)
    for (std::size_t pos = bridge_starts[b]; pos < bridge_starts[b + 1]; ++pos) {
      const auto& r = e.residuals[pos];
      // An invalid observation adds a fixed charge instead of nothing, so losing one is not free.
      total += soft_l1(e.valid[pos] ? r[0] * r[0] + r[1] * r[1] : kInvalidResidualPx);
    }
  return total;
}

std::vector<double> Solver::solve() const {
  const std::size_t n = n_params;
  std::vector<double> p(n, 0.0);
  Evaluation current = blank();
  evaluate_into(p, fit_bridges, current);
  double current_cost = cost(current);
  double lambda = 1e-3;
  Evaluation plus = blank(), minus = blank(), trial = blank();

  // Per fit slot, its non-zero Jacobian columns: (column, d residual x, d residual y).
  struct Entry {
    std::size_t column;
    double jx, jy;
  };
  // Rows are sparse: a residual depends only on the blocks of the groups that see its bridge.
  std::vector<std::vector<Entry>> rows(fit_slots);
  std::vector<double> probe;
  for (int iteration = 0; iteration < 30; ++iteration) {
    for (auto& r : rows) r.clear();
    for (std::size_t block = 0; block < block_bridges.size(); ++block) {
      const auto& touched = block_bridges[block];
      if (touched.empty()) continue;
      for (std::size_t k = 0; k < 7; ++k) {
        const std::size_t column = 7 * block + k;
        // Starting from p again undoes the previous column's probe.
        probe = p;
        probe[column] = p[column] + kStep;
        evaluate_into(probe, touched, plus);
        probe[column] = p[column] - kStep;
        evaluate_into(probe, touched, minus);
        // Takes all positions of the bridge, not just those of the moved group: the point is
        // triangulated again, so residuals in other groups' images change too.
        for (std::size_t b : touched)
          for (std::size_t pos = bridge_starts[b]; pos < bridge_starts[b + 1]; ++pos) {
            // A difference needs a pixel on both sides. Without one, the column is left out of the
            // row, which acts as a zero derivative.
            if (!plus.valid[pos] || !minus.valid[pos] || !current.valid[pos]) continue;
            const double jx = (plus.residuals[pos][0] - minus.residuals[pos][0]) / (2.0 * kStep);
            const double jy = (plus.residuals[pos][1] - minus.residuals[pos][1]) / (2.0 * kStep);
            rows[*fit_slot[pos]].push_back({column, jx, jy});
          }
      }
    }
    std::vector<double> a(n * n, 0.0), g(n, 0.0);
    for (std::size_t b : fit_bridges)
      for (std::size_t pos = bridge_starts[b]; pos < bridge_starts[b + 1]; ++pos) {
        if (!current.valid[pos]) continue;
        const double rx = current.residuals[pos][0], ry = current.residuals[pos][1];
        if (!std::isfinite(rx) || !std::isfinite(ry)) continue;
        // The derivative of soft_l1 with respect to the squared residual. At 4 px the weight is
        // 0.6.
        const double w = 1.0 / std::sqrt(1.0 + (rx * rx + ry * ry) / 9.0);
        const auto& row = rows[*fit_slot[pos]];
        for (const Entry& u : row) {
          g[u.column] += w * (u.jx * rx + u.jy * ry);
          for (const Entry& v : row) a[u.column * n + v.column] += w * (u.jx * v.jx + u.jy * v.jy);
        }
      }
    std::vector<double> rhs(n);
    for (std::size_t c = 0; c < n; ++c) rhs[c] = -g[c];
    bool accepted = false, stop = false;
    for (int attempt = 0; attempt < 12; ++attempt) {
      // Starts from the undamped matrix on each try, so damping does not pile up, and the Jacobian
      // is reused because p has not moved.
      std::vector<double> damped = a;
      for (std::size_t c = 0; c < n; ++c) {
        const double d = a[c * n + c];
        // Damping scales with the diagonal. The floor keeps it positive for a parameter that no
        // residual depends on.
        damped[c * n + c] = d + lambda * std::max(d, 1e-12);
      }
      const auto delta = num::dense_lu_solve(std::move(damped), rhs, n);
      if (!delta) {
        lambda *= 4.0;
        continue;
      }
      probe = p;
      for (std::size_t c = 0; c < n; ++c) probe[c] = p[c] + (*delta)[c];
      evaluate_into(probe, fit_bridges, trial);
      const double trial_cost = cost(trial);
      // A NaN cost fails this test and is rejected like a worse step.
      if (trial_cost < current_cost) {
        p = probe;
        // The trial residuals already belong to the new p, so the next iteration needs no fresh
        // evaluation.
        std::swap(current, trial);
        current_cost = trial_cost;
        // Acceptance halves the damping and rejection multiplies it by four, so one rejection
        // outweighs one acceptance.
        lambda = std::max(lambda / 2.0, 1e-12);
        accepted = true;
        break;
      }
      lambda *= 4.0;
      if (lambda > 1e12) {
        stop = true;
        break;
      }
    }
    // With no accepted step p is unchanged, and another iteration would rebuild the same system.
    if (stop || !accepted) break;
  }
  return p;
}

std::optional<GroupConsistency> group_consistency(const ConsistencyInput& input) {
  const auto solver = Solver::make(input);
  if (!solver) return std::nullopt;
  const std::vector<double> zero(solver->n_params, 0.0);
  const std::vector<double> fitted = solver->solve();
  // The uncorrected state goes through the same triangulation and projection as the fitted one, so
  // both counts are comparable.
  const Evaluation before = solver->evaluate(zero);
  const Evaluation after = solver->evaluate(fitted);

  GroupConsistency out;
  for (std::size_t b = 0; b < input.bridges.size(); ++b) {
    // The net counts include every bridge, so satisfied bridges that the fit breaks lower
    // net_after. The explained counts look only at high-parallax bridges that failed before.
    const bool was = before.bridge_medians[b] < input.sat_px;
    const bool now = after.bridge_medians[b] < input.sat_px;
    if (was) ++out.net_before;
    if (now) ++out.net_after;
    if (input.hi[b] && !was) {
      ++out.n_unsatisfied_before;
      if (now) ++out.n_explained;
    }
  }
  out.explained_pct = out.n_unsatisfied_before == 0
                          ? 0.0
                          : 100.0 * static_cast<double>(out.n_explained) / static_cast<double>(out.n_unsatisfied_before);
  for (std::size_t g = 0; g < solver->n_groups; ++g) {
    GroupCorrection c;
    c.group = static_cast<std::uint32_t>(g);
    // The anchor has no block and keeps the default values of GroupCorrection, so corrections
    // holds one entry per group in group order.
    if (const auto block = solver->group_blocks[g]) {
      const double* v = fitted.data() + 7 * *block;
      c.rotation_wxyz = rotation_of(v).to_wxyz_array();
      // Multiplying by the unit returns the translation to the scale of the camera centres.
      c.translation = {solver->translation_unit * v[3], solver->translation_unit * v[4], solver->translation_unit * v[5]};
      c.log_scale = v[6];
    }
    out.corrections.push_back(c);
  }
  return out;
}

}  // namespace group_consistency
}  // namespace orvane_core::analysis::cluster_census
