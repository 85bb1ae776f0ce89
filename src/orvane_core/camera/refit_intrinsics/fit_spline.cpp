/*
 * Fits a focal length and spline coefficients to sampled ray and pixel pairs by linear algebra
 * alone. The unknowns are the focal length f and the products of f with each coefficient, which
 * keeps the problem linear; fit_spline divides by f at the end. It first solves freely by SVD,
 * then checks the slope at the positions from slope_floor_rows, and only on a violation corrects
 * the solution with a least-distance step that reuses the SVD factors. fit_spline_camera_on wraps
 * the result into a camera after a last monotonicity test.
 */
#include "orvane_core/camera/refit_intrinsics/fit_spline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/camera/refit_intrinsics/constrained_lsq.hpp"
#include "orvane_core_base/numeric/constants.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::camera::refit_intrinsics {

namespace {

using intrinsics::CameraModel;
namespace bspline = distortion::bspline;
using orvane_core_base::numeric::kDeg;

}  // namespace

// With n = 8 there are 449 positions, 64 steps for each of 7 equal parts. Fewer than two
// coefficients give an empty list, so fit_spline then has no floor to enforce.
std::vector<double> slope_floor_rows(double x_max, std::size_t n) {
  std::vector<double> rows;
  if (n < 2) return rows;
  const std::size_t count = 64 * (n - 1);
  rows.reserve(count + 1);
  for (std::size_t j = 0; j <= count; ++j) rows.push_back(static_cast<double>(j) * x_max / static_cast<double>(count));
  return rows;
}

std::expected<SplineFit, RefitError> fit_spline(const Samples& samples, SplineBase base, std::size_t n, double cx,
                                                double cy, double x_max) {
  // With focal length 1 and centre (0, 0) the base model gives unscaled offsets, so the unknown of
  // the first column is the focal length itself.
  const CameraIntrinsics base_camera =
      base == SplineBase::Fisheye ? CameraIntrinsics{CameraModel::EquidistantFisheye{1, 0, 0}, 1, 1}
                                  : CameraIntrinsics{CameraModel::SimplePinhole{1, 0, 0}, 1, 1};
  const std::size_t rays = samples.rays.size();
  const std::size_t smooth = n > 2 ? n - 2 : 0;
  const auto cols = static_cast<Eigen::Index>(n + 1);
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(2 * rays + smooth), cols);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(a.rows());
  for (std::size_t i = 0; i < rays; ++i) {
    const auto point = base_camera.model.distort_ray(samples.rays[i]);
    if (!point) return std::unexpected(RefitError::Degenerate{degenerate::kBaseNoPixel});
    const double theta = samples.thetas[i / Samples::kAzimuths];
    const double t = base == SplineBase::Fisheye ? theta : std::tan(theta);
    // At t = 0 there is no direction to divide out, and tan θ is negative just past 90°. Such a
    // ray leaves its two rows at zero and has no say in the fit.
    if (!(t > 0)) continue;
    const double ux = (*point)[0] / t;
    const double uy = (*point)[1] / t;
    const auto r0 = static_cast<Eigen::Index>(2 * i);
    a(r0, 0) = t * ux;
    b(r0) = samples.source_pixels[i][0] - cx;
    a(r0 + 1, 0) = t * uy;
    b(r0 + 1) = samples.source_pixels[i][1] - cy;
    if (n > 0) {
      const auto basis = bspline::basis_at(n, x_max, t);
      const double excess = t - x_max > 0 ? t - x_max : 0.0;
      for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t j = basis.span + q;
        // The first two basis functions get no unknown, which amounts to holding their
        // coefficients at 0. For n = 8, indices 2 to 9 map to columns 1 to 8.
        if (j < 2 || j >= n + 2) continue;
        const double value = basis.values[q] + basis.derivatives[q] * excess;
        const auto col = static_cast<Eigen::Index>(1 + (j - 2));
        a(r0, col) = value * ux;
        a(r0 + 1, col) = value * uy;
      }
    }
  }
  if (n > 2) {
    // Grows with the number of rays so that the penalty keeps its relative pull when more are
    // sampled: 6400 rays and n = 8 give w = sqrt(0.0016) = 0.04.
    const double w = std::sqrt(2.0 * static_cast<double>(rays) * 1e-6 / static_cast<double>(n));
    for (std::size_t r = 0; r + 2 < n; ++r) {
      const auto row = static_cast<Eigen::Index>(2 * rays + r);
      a(row, static_cast<Eigen::Index>(1 + r)) = w;
      a(row, static_cast<Eigen::Index>(2 + r)) = -2.0 * w;
      a(row, static_cast<Eigen::Index>(3 + r)) = w;
    }
  }

  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  const double sigma_max = sigma.size() > 0 ? sigma(0) : 0.0;
  const double sigma_min = sigma.size() > 0 ? sigma(sigma.size() - 1) : 0.0;
  // The negated comparisons refuse a NaN singular value as well. Passing this test is also what
  // allows the divisions by sigma here and in the constrained step.
  if (!(sigma_max > 0) || !(sigma_min > 1e-12 * sigma_max))
    return std::unexpected(RefitError::Degenerate{degenerate::kUndetermined});
  Eigen::VectorXd c = svd.matrixU().transpose() * b;
  for (Eigen::Index i = 0; i < c.size(); ++i) c(i) = sigma(i) >= 1e-14 * sigma_max ? c(i) / sigma(i) : 0.0;
  Eigen::VectorXd s = svd.matrixV() * c;
  if (!s.allFinite()) return std::unexpected(RefitError::Degenerate{degenerate::kSolveFailed});

  MonotoneConstraint constraint;
  if (n > 0) {
    const std::vector<double> floor_x = slope_floor_rows(x_max, n);
    Eigen::MatrixXd g = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(floor_x.size()), cols);
    for (std::size_t r = 0; r < floor_x.size(); ++r) {
      const auto row = static_cast<Eigen::Index>(r);
      // The row times s is f·(1 + δ′ − 0.05), because s holds f and the coefficients already
      // multiplied by f. A δ′ of −0.96 gives −0.01·f and breaks the floor.
      g(row, 0) = 0.95;
      const auto basis = bspline::basis_at(n, x_max, floor_x[r]);
      for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t j = basis.span + q;
        if (j < 2 || j >= n + 2) continue;
        g(row, static_cast<Eigen::Index>(1 + (j - 2))) = basis.derivatives[q];
      }
    }
    const Eigen::VectorXd slack = g * s;
    bool feasible = true;
    for (Eigen::Index r = 0; r < slack.size(); ++r)
      if (!(slack(r) >= 0)) feasible = false;
    if (!feasible) {
      // Least squares under G·s ≥ 0 as a least-distance program in the whitened unknowns of the SVD.
      Eigen::MatrixXd k = svd.matrixV();
      // For a new solution s + k·z the squared residual grows by exactly |z|², so the shortest z
      // with e·z ≥ −slack is the constrained optimum.
      for (Eigen::Index j = 0; j < k.cols(); ++j) k.col(j) /= sigma(j);
      const Eigen::MatrixXd e = g * k;
      const Eigen::VectorXd h = -slack;
      const auto ldp = constrained_lsq::least_distance(e, h);
      if (!ldp) return std::unexpected(RefitError::Degenerate{degenerate::kNotConverged});
      s = s + k * ldp->z;
      double lo = 0, hi = 0;
      bool any = false;
      for (std::size_t r = 0; r < ldp->active.size(); ++r) {
        if (!ldp->active[r]) continue;
        ++constraint.active_angles;
        const double angle = (base == SplineBase::Fisheye ? floor_x[r] : std::atan(floor_x[r])) * kDeg;
        if (std::isnan(angle)) continue;
        // An angle of 0 is a valid bound, so any, not the value of lo or hi, tells whether one has
        // been recorded yet.
        lo = any ? std::min(lo, angle) : angle;
        hi = any ? std::max(hi, angle) : angle;
        any = true;
      }
      constraint.active = constraint.active_angles > 0;
      if (constraint.active && any) constraint.range_deg = std::make_pair(lo, hi);
    }
  }

  const double f = s(0);
  // The coefficients are stored relative to f, so f has to be positive before the division below.
  if (!std::isfinite(f) || !(f > 0)) return std::unexpected(RefitError::Degenerate{degenerate::kFocalNotPositive});
  SplineFit fit;
  fit.focal = f;
  fit.monotone_constraint = constraint;
  fit.coefficients.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double value = s(static_cast<Eigen::Index>(k + 1)) / f;
    if (!std::isfinite(value)) return std::unexpected(RefitError::Degenerate{degenerate::kCoefficientNotFinite});
    fit.coefficients.push_back(value);
  }
  return fit;
}

std::expected<SplineCameraFit, RefitError> fit_spline_camera_on(const CameraIntrinsics& source, const Samples& samples,
                                                                SplineBase base, std::size_t n, double x_max) {
  const auto k = source.model.focal_principal();
  auto fit = fit_spline(samples, base, n, k.cx, k.cy, x_max);
  if (!fit) return std::unexpected(fit.error());
  // The floor is enforced at sampled positions only, and has no rows for n = 1, so the finished
  // curve still needs its own test.
  if (n > 0 && !bspline::bspline_is_monotone(fit->coefficients, x_max, x_max))
    return std::unexpected(RefitError::NotMonotone{});
  SplineCameraFit out;
  if (base == SplineBase::Fisheye) {
    out.camera = CameraIntrinsics{CameraModel::OrvaneFisheye{fit->focal, k.cx, k.cy, x_max, fit->coefficients},
                                  source.width, source.height};
    out.spline_domain_deg = x_max * kDeg;
  } else {
    out.camera = CameraIntrinsics{CameraModel::OrvanePinhole{fit->focal, k.cx, k.cy, x_max, fit->coefficients},
                                  source.width, source.height};
    out.spline_domain_deg = std::atan(x_max) * kDeg;
  }
  out.monotone_constraint = fit->monotone_constraint;
  return out;
}

}  // namespace orvane_core::camera::refit_intrinsics
