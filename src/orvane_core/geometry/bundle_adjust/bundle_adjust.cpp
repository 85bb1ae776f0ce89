/*
 * Refines camera poses, points and released lens values through a schedule of rounds.
 * bundle_adjust checks its arguments, rebuilds the point constraints and the direction mask in a
 * uniform shape, and hands them to bundle_adjust_staged. There each round retriangulates (from the
 * second one on), measures residuals, picks the observations that pass its gates and solves over
 * them, so the order of these steps matters. Poses, points, mask and lenses are shared working
 * state that one round leaves to the next. After the rounds the free points are decided and the
 * final residuals measured. Solver storage is borrowed from a small process-wide pool unless the
 * caller brings its own.
 */
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvane_core/geometry/bundle_adjust/solve_lm.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_core::geometry::bundle_adjust {

// Declared outside the unnamed namespace: inside it, the name would be a different function with
// internal linkage.
CameraIntrinsics camera_with_lens(const CameraIntrinsics& camera, double focal, double k1,
                                  const std::vector<double>* spline);

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// For messages that carry values, where ORVANE_CHECK is given fixed text. Callers rely on it not
// returning: the code after a call reads what the check has just established.
[[noreturn]] void stop(const std::string& message) { orvane::contract_violation(message.c_str()); }

// NaN and the infinities are spelled out first, so only finite values reach the digit conversion.
// 50 gives "50" and 2.5 gives "2.5".
std::string shortest(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return orvane_core_base::numeric::plain_decimal(orvane_core_base::numeric::shortest_digits(x));
}

// Output order is lens order, so the indices in image_camera stay valid for the result. The spline
// is passed only when it is released, otherwise null.
std::vector<CameraIntrinsics> working_cameras(const std::vector<Lens>& lenses) {
  std::vector<CameraIntrinsics> out;
  out.reserve(lenses.size());
  for (const Lens& l : lenses)
    out.push_back(
        camera_with_lens(*l.camera, l.focal, l.k1, l.opt_bspline ? &l.spline_coefficients : nullptr));
  return out;
}

}  // namespace

BundleAdjustment bundle_adjust(const BaCameras& cameras, std::span<RotQuaternion> quats,
                               std::span<Vec3> translations, std::span<Vec3> points,
                               std::span<const Pixel> uv, std::span<const std::uint32_t> obs_img,
                               std::span<const std::uint32_t> obs_pt,
                               std::optional<std::span<const std::uint8_t>> point_at_infinity,
                               const std::optional<PointConstraints>& point_constraints,
                               std::optional<std::span<const std::uint8_t>> protected_obs,
                               const BundleAdjustOptions& options,
                               const orvane_progress::Progress& progress) {
  const std::size_t n_img = quats.size(), n_pt = points.size();
  ORVANE_CHECK(!cameras.cameras.empty(), "BaCameras holds no camera");
  ORVANE_CHECK(cameras.image_camera.size() == n_img, "image_camera and quats length mismatch");
  for (std::uint32_t c : cameras.image_camera)
    if (c >= cameras.cameras.size())
      stop(fmt::format("image_camera names camera {}, past the {} cameras", c, cameras.cameras.size()));
  if (cameras.releases)
    ORVANE_CHECK(cameras.releases->size() == cameras.cameras.size(), "releases and cameras length mismatch");
  ORVANE_CHECK(translations.size() == n_img, "translations and quats length mismatch");
  if (protected_obs) {
    ORVANE_CHECK(protected_obs->size() == obs_img.size(), "protected and observation length mismatch");
    // A mask that protects nothing is dropped, so it takes the same path as no mask.
    if (std::none_of(protected_obs->begin(), protected_obs->end(), [](std::uint8_t v) { return v != 0; }))
      protected_obs.reset();
  }
  std::vector<std::uint8_t> mask(n_pt, 0);
  if (point_at_infinity) {
    ORVANE_CHECK(point_at_infinity->size() == n_pt, "point_at_infinity and points length mismatch");
    for (std::size_t p = 0; p < n_pt; ++p) mask[p] = (*point_at_infinity)[p] != 0;
  }
  // Starts with all points free and copies only what a kind needs. The distance and reference
  // lengths are therefore checked only once a ranged point needs them, and a set with held points
  // alone may leave both empty.
  Constraints cons = Constraints::all_free(n_pt);
  if (point_constraints) {
    const PointConstraints& pc = *point_constraints;
    ORVANE_CHECK(pc.kinds.size() == n_pt, "point constraints and points mismatch");
    for (std::size_t p = 0; p < n_pt; ++p) {
      cons.kinds[p] = pc.kinds[p];
      if (pc.kinds[p] == kPointHeld) cons.any_held = true;
      if (pc.kinds[p] != kPointRanged) continue;
      ORVANE_CHECK(pc.distances.size() == n_pt, "constraint distances and points mismatch");
      const double d = pc.distances[p];
      // Written as a negation so that NaN is refused along with zero and negative distances.
      if (!(d > 0.0)) stop(fmt::format("point {} is ranged at a non-positive distance", p));
      cons.distances[p] = d;
      cons.any_ranged = true;
      // A point at infinity is a direction, which has no distance to measure from an image, so it
      // needs no reference.
      if (std::isinf(d)) continue;
      ORVANE_CHECK(pc.references.size() == n_pt, "constraint references and points mismatch");
      if (!pc.references[p]) stop(fmt::format("point {} is ranged at {} with no reference", p, shortest(d)));
      std::span<const std::uint32_t> images;
      // A single image is viewed as a span of one, so one loop serves both forms of reference.
      if (const auto* one = std::get_if<std::uint32_t>(&*pc.references[p]))
        images = std::span<const std::uint32_t>(one, 1);
      else
        images = std::get<std::vector<std::uint32_t>>(*pc.references[p]);
      if (images.empty()) stop(fmt::format("point {} references no image", p));
      for (std::uint32_t img : images) {
        if (img >= n_img) stop(fmt::format("point {} references image {} of {}", p, img, n_img));
        auto& list = cons.references[p];
        // Repeated images are dropped and the first order kept: {2, 0, 2} becomes {2, 0}.
        if (std::find(list.begin(), list.end(), img) == list.end()) list.push_back(img);
      }
    }
  }
  // For ranged points the distance overrules the caller's mask: 2.5 clears the flag and infinity
  // sets it.
  for (std::size_t p = 0; p < n_pt; ++p)
    if (cons.kinds[p] == kPointRanged) mask[p] = std::isinf(cons.distances[p]);
  return bundle_adjust_staged(cameras.cameras, cameras.image_camera, cameras.releases, quats, translations,
                              points, uv, obs_img, obs_pt, std::move(mask), cons, protected_obs, options,
                              progress);
}

namespace {

constexpr std::size_t kKeptWorkspaces = 4;
// 256 MiB, the largest workspace that is kept for reuse. With at most four kept, the idle pool
// stays within 1 GiB by their own count of bytes.
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

struct Kept {
  std::mutex mutex;
  std::vector<std::unique_ptr<SolveWorkspace>> workspaces;
};

// A function-local static is built on first use, and the language makes that safe between threads.
Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

// Takes the workspace returned last, if there is one. A new one is allocated after the lock is
// released, so other adjustments don't wait for it.
KeptWorkspace::KeptWorkspace() {
  {
    std::lock_guard<std::mutex> lock(kept().mutex);
    if (!kept().workspaces.empty()) {
      workspace_ = std::move(kept().workspaces.back());
      kept().workspaces.pop_back();
    }
  }
  if (!workspace_) workspace_ = std::make_unique<SolveWorkspace>();
}

// An oversized workspace, or one that finds the pool full, stays in workspace_ and is freed with
// this object.
KeptWorkspace::~KeptWorkspace() {
  if (workspace_->bytes() > kKeptBytes) return;
  std::lock_guard<std::mutex> lock(kept().mutex);
  if (kept().workspaces.size() < kKeptWorkspaces) kept().workspaces.push_back(std::move(workspace_));
}

BundleAdjustment bundle_adjust_staged(
    std::span<const CameraIntrinsics> cameras, std::span<const std::uint32_t> image_camera,
    std::optional<std::span<const CameraRelease>> releases, std::span<RotQuaternion> quats,
    std::span<Vec3> translations, std::span<Vec3> points, std::span<const Pixel> uv,
    std::span<const std::uint32_t> obs_img, std::span<const std::uint32_t> obs_pt,
    std::vector<std::uint8_t> mask, const Constraints& cons,
    std::optional<std::span<const std::uint8_t>> protected_obs, const BundleAdjustOptions& options,
    const orvane_progress::Progress& progress) {
  const std::size_t n_obs = obs_img.size(), n_pt = points.size(), n_img = quats.size();
  ORVANE_CHECK(obs_pt.size() == n_obs, "obs_img and obs_pt length mismatch");
  ORVANE_CHECK(uv.size() == n_obs, "uv and obs_img length mismatch");
  ORVANE_CHECK(mask.size() == n_pt, "point_at_infinity and points length mismatch");
  // The loops below index by these values without checking again. This also runs before the first
  // write to the points, so a contract break here leaves them as they came.
  for (std::size_t k = 0; k < n_obs; ++k) {
    ORVANE_CHECK(obs_img[k] < n_img, "obs_img must be below the image count");
    ORVANE_CHECK(obs_pt[k] < n_pt, "obs_pt must be below the point count");
  }
  // A: normalise directions, build the lenses.
  for (std::size_t p = 0; p < n_pt; ++p) {
    if (!mask[p]) continue;
    Vec3& x = points[p];
    // Directions are scaled to unit length: (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0). A
    // zero or non-finite length has no direction to keep, so the point is marked NaN.
    const double q = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const double len = std::sqrt(q);
    if (q > 0.0 && std::isfinite(len)) {
      x = {x[0] / len, x[1] / len, x[2] / len};
    } else {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      x = {nan, nan, nan};
    }
  }
  BaCameras bc;
  bc.cameras = cameras;
  bc.releases = releases;
  std::vector<Lens> lenses;
  bool wide = false;
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    const LensRequests r = lens_requests(bc, c, options.opt_f, options.opt_k1, options.opt_bspline);
    lenses.push_back(Lens::make(cameras[c], r.focal, r.k1, r.spline));
    // One released spline is enough to choose the wider solve, which then handles all lenses
    // together.
    wide = wide || lenses.back().opt_bspline;
  }
  const std::span<const BaSchedule> schedule = options.schedule;
  const std::size_t n = schedule.size();
  if (n != 0 && progress.sink) {
    std::string trims;
    for (std::size_t v = 0; v < n; ++v) trims += (v ? "/" : "") + shortest(schedule[v].trim_px);
    progress.message(false, "{} rounds, trim {} px", n, trims);
  }
  std::vector<Vec3> handed_points;
  std::vector<std::uint8_t> handed_mask;
  // Copied after the directions were normalised and before a round moves anything, so the decision
  // at the end can look back at the starting state.
  if (options.free_points_cross) {
    handed_points.assign(points.begin(), points.end());
    handed_mask = mask;
  }
  // Outlives the loop because the final decision uses the set of the last round that selected one.
  // It stays empty when the schedule is empty or the first round is cancelled.
  std::vector<std::uint32_t> kept;
  bool converged = false;
  RoundState rs{{}, image_camera, quats, translations, points, mask, uv, obs_img, obs_pt};
  // Held for the whole call, so the rounds share one workspace and it goes back to the pool on
  // whichever return is taken.
  std::optional<KeptWorkspace> kept_workspace;
  if (!options.workspace) kept_workspace.emplace();
  SolveWorkspace* const workspace = options.workspace ? options.workspace : &kept_workspace->get();
  for (std::size_t v = 0; v < n; ++v) {
    orvane_progress::Progress child = progress;
    // Each round gets an equal slice of the parent's range: with offset 0, scale 1 and three
    // rounds, the second starts at 1/3 and spans 1/3.
    child.offset = progress.offset + (static_cast<float>(v) / static_cast<float>(n)) * progress.scale;
    child.scale = progress.scale / static_cast<float>(n);
    // Cancelling skips the remaining rounds but not the steps after the loop, so the state reached
    // is still measured and returned.
    if (progress.is_cancelled()) break;
    auto phase = child.phase("round");
    // Rebuilt each round, since the solve before it may have changed the lens values.
    const std::vector<CameraIntrinsics> round_cams = working_cameras(lenses);
    rs.cameras = round_cams;
    if (v >= 1)
      retriangulate_round(
          rs, cons, options.free_points_cross, options.min_track,
          options.free_points_cross ? std::optional<double>(schedule[v].trim_px) : std::nullopt);
    std::vector<Vec3> anchors;
    // Computed after retriangulation and anew in each round, because the poses they depend on may
    // have moved.
    if (options.free_points_cross) anchors = free_point_anchors(quats, translations, obs_img, obs_pt, cons);
    const NormsDepths nd = residual_norms_depths(round_cams, image_camera, quats, translations, points, mask,
                                                 uv, obs_img, obs_pt);
    const double floor = in_front_floor(nd.depths, obs_pt, mask);
    std::vector<std::uint8_t> survive(n_obs, 0);
    std::vector<std::size_t> count(n_pt, 0);
    for (std::size_t k = 0; k < n_obs; ++k) {
      const bool prot = protected_obs && (*protected_obs)[k];
      // Directions have no finite depth to hold against the scene's floor, so they only need to
      // lie in front.
      const double f = mask[obs_pt[k]] ? 0.0 : floor;
      // Both gates are strict: at a trim of 4 px a norm of exactly 4 is dropped, and a NaN norm
      // fails too. Protected observations bypass both.
      survive[k] = prot || (schedule[v].trim_px > nd.norms[k] && nd.depths[k] > f);
      if (survive[k]) ++count[obs_pt[k]];
    }
    kept.clear();
    for (std::size_t k = 0; k < n_obs; ++k) {
      const bool prot = protected_obs && (*protected_obs)[k];
      // Protected observations count towards their point's track. With min_track 2, one protected
      // and one ordinary survivor are both kept, while a lone ordinary survivor is dropped.
      if (survive[k] && (prot || count[obs_pt[k]] >= options.min_track))
        kept.push_back(static_cast<std::uint32_t>(k));
    }
    // Checked before the solve, so the poses and points keep what earlier rounds gave them. With
    // min_obs 12, 11 observations end here and 12 go on. No free point decision is returned on
    // this path.
    if (kept.size() < options.min_obs) {
      BundleAdjustment out;
      out.cameras = working_cameras(lenses);
      out.residual_norms.assign(n_obs, kInf);
      out.point_at_infinity = mask;
      return out;
    }
    // The solve writes into these, lenses included, which is how a released focal reaches the next
    // round's cameras.
    SolveState st{lenses, quats, translations, points, mask};
    SolveProblem pb;
    pb.image_camera = image_camera;
    pb.loss_scale = schedule[v].loss_scale;
    pb.protected_loss_scale = options.protected_loss_scale;
    pb.uv = uv;
    pb.obs_img = obs_img;
    pb.obs_pt = obs_pt;
    pb.solve_set = kept;
    pb.constraints = &cons;
    if (options.free_points_cross) pb.anchors = std::span<const Vec3>(anchors);
    pb.max_iters = options.max_iters;
    pb.protected_obs = protected_obs;
    pb.workspace = workspace;
    // Overwritten each round, so only the last completed solve decides what the final step is told
    // about convergence.
    converged = wide ? solve_lm<12>(st, pb, phase.child()) : solve_lm<8>(st, pb, phase.child());
    { auto done = std::move(phase); }
    progress.count(v + 1, n, "round");
  }
  BundleAdjustment out;
  // The decision works on the live points and mask, so it comes before the norms; measured
  // earlier, they could describe a state other than the one returned.
  out.cameras = working_cameras(lenses);
  rs.cameras = out.cameras;
  if (options.free_points_cross)
    out.free_point_decision =
        decide_free_points(rs, cons, kept, converged, handed_points, handed_mask, n, progress);
  NormsDepths nd = residual_norms_depths(out.cameras, image_camera, quats, translations, points, mask, uv,
                                         obs_img, obs_pt);
  for (double& x : nd.norms)
    if (x >= kInvalidNorm) x = kInf;
  out.residual_norms = std::move(nd.norms);
  // Moved last, since the round state and the measurement above still use the mask.
  out.point_at_infinity = std::move(mask);
  return out;
}

}  // namespace orvane_core::geometry::bundle_adjust
