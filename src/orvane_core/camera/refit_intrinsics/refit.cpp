/*
 * Replaces a camera's intrinsics with those of another model and reports how closely the
 * replacement matches. refit_camera_intrinsics settles the fit angle; refit_camera_intrinsics_over
 * checks it against target and source, samples the source up to it and passes the samples to a
 * spline, equidistant or COLMAP fit. refit_spline is a separate entry that keeps the source's own
 * spline model and takes the angle from the spline domain. Each successful path ends in measured,
 * which projects the same samples through the fitted camera and fills the report. Fit angles are
 * passed in degrees and converted to radians for sampling.
 */
#include "orvane_core/camera/refit_intrinsics/refit.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "orvane_core/camera/camera_report.hpp"
#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core/camera/refit_intrinsics/fit_colmap.hpp"
#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::camera::refit_intrinsics {

namespace {

using intrinsics::CameraModel;
using intrinsics::CameraModelKind;
using orvane_core_base::numeric::kDeg;
constexpr double kRad = std::numbers::pi / 180.0;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The largest incidence angle of the pixels' rays, from 0, NaN skipped.
double largest_angle(const CameraIntrinsics& camera, std::span<const Vec2> pixels) {
  double best = 0;
  for (const Vec2& p : pixels) {
    const double a = incidence_deg(camera.pixel_to_ray(p));
    if (a > best) best = a;
  }
  return best;
}

std::size_t spline_coefficient_count(const CameraIntrinsics& c) {
  if (const auto* m = c.model.get_if<CameraModel::OrvaneFisheye>()) return m->coefficients.size();
  if (const auto* m = c.model.get_if<CameraModel::OrvanePinhole>()) return m->coefficients.size();
  return 0;
}

std::expected<CameraIntrinsicsRefit, RefitError> fit_spline_target(const CameraIntrinsics& source,
                                                                   const Samples& samples, SplineBase base,
                                                                   std::optional<std::uint64_t> coeff_count,
                                                                   ThetaFitSource theta_source,
                                                                   std::optional<double> domain, double theta_fit_deg) {
  const CameraModelKind own = base == SplineBase::Fisheye ? CameraModelKind::OrvaneFisheye : CameraModelKind::OrvanePinhole;
  std::size_t n = 8;
  // A requested count wins, then the source's own count if it already has the target's model, then
  // 8. A 12-coefficient fisheye spline thus keeps 12 for a fisheye target but gets 8 for a pinhole
  // one.
  if (coeff_count) n = static_cast<std::size_t>(*coeff_count);
  else if (source.model.kind() == own && spline_coefficient_count(source) >= 2) n = spline_coefficient_count(source);

  double x_max = 0;
  if (domain) {
    const double d = *domain;
    // The pinhole variable is tan θ, which has no finite value at 90°, so that end is excluded
    // while a fisheye domain may reach 180°. A domain of 60° becomes 1.047 for fisheye and 1.732
    // for pinhole.
    const bool ok = base == SplineBase::Fisheye ? (d > 0 && d <= 180) : (d > 0 && d < 90);
    if (!ok) return std::unexpected(RefitError::SplineDomainOutOfRange{d});
    x_max = base == SplineBase::Fisheye ? d * kRad : std::tan(d * kRad);
  } else {
    const auto k = source.model.focal_principal();
    const double w = source.width;
    const double h = source.height;
    const Vec2 corners[] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    double r = 0;
    for (const Vec2& c : corners) r = std::max(r, std::hypot(c[0] - k.cx, c[1] - k.cy));
    // Divides the farthest corner's distance from the principal point by the geometric mean of the
    // focal lengths. A centred 1920x1080 camera with both focals at 960 gives 1101.45 / 960 =
    // 1.147, about 65.7° as a fisheye domain and 48.9° as a pinhole one.
    r /= std::sqrt(k.fx * k.fy);
    x_max = base == SplineBase::Fisheye ? std::min(r, std::numbers::pi) : r;
  }
  // Also catches the NaN that sqrt gives for focal lengths of opposite sign.
  if (!std::isfinite(x_max) || !(x_max > 0)) return std::unexpected(RefitError::Degenerate{degenerate::kNoDomainExtent});
  auto fit = fit_spline_camera_on(source, samples, base, n, x_max);
  if (!fit) return std::unexpected(fit.error());
  return measured(source, fit->camera, samples, theta_source, theta_fit_deg, fit->spline_domain_deg,
                  fit->monotone_constraint);
}

}  // namespace

std::string_view theta_fit_source_name(ThetaFitSource source) {
  switch (source) {
    case ThetaFitSource::TrustedBound: return "trusted_bound";
    case ThetaFitSource::Observations: return "observations";
    case ThetaFitSource::ImageCorner: return "image_corner";
    case ThetaFitSource::Given: return "given";
    case ThetaFitSource::SplineDomain: return "spline_domain";
  }
  return {};
}

// value is fx / fy for an aspect term and the source's coefficient otherwise; name is read only in
// the second form.
std::string DroppedTerm::message() const {
  if (kind == Kind::Aspect) return fmt::format("fx/fy aspect {} dropped (single focal)", fixed_decimals(value, 4));
  return fmt::format("{} = {} dropped", name, fixed_decimals(value, 6));
}

std::expected<CameraIntrinsicsRefit, RefitError> refit_camera_intrinsics(const CameraIntrinsics& source,
                                                                         const RefitTarget& target,
                                                                         const RefitOptions& options) {
  // The request's own faults first, then a source no ray can be projected through, before its fit angle
  // is read from it (a NaN focal would otherwise show up as a fit angle of 0°).
  if (auto ok = target.check(); !ok) return std::unexpected(ok.error());
  if (options.theta_fit_deg && !(*options.theta_fit_deg > 0 && *options.theta_fit_deg <= 180))
    return std::unexpected(RefitError::FitAngleOutOfRange{*options.theta_fit_deg});
  if (auto refusal = usable::unusable_camera(source)) return std::unexpected(RefitError::UnusableCamera{*refusal});
  // An explicit angle wins, then the bound reported for the source, and the image corner only when
  // there is no bound. origin records which one was used, because the later steps receive just the
  // number.
  double theta = 0;
  ThetaFitSource origin = ThetaFitSource::Given;
  if (options.theta_fit_deg) {
    theta = *options.theta_fit_deg;
  } else if (const auto bound = report::trustworthy_max_theta_deg(source)) {
    theta = *bound;
    origin = ThetaFitSource::TrustedBound;
  } else {
    const auto corner = image_corner_deg(source);
    if (!corner) return std::unexpected(corner.error());
    theta = *corner;
    origin = ThetaFitSource::ImageCorner;
  }
  return refit_camera_intrinsics_over(source, target, origin, options.spline_domain_deg, theta);
}

std::expected<CameraIntrinsicsRefit, RefitError> refit_camera_intrinsics_over(
    const CameraIntrinsics& source, const RefitTarget& target, ThetaFitSource theta_source,
    std::optional<double> spline_domain, double theta_fit_deg) {
  // Repeated here because this function can also be called directly, with a target and angle that
  // did not pass through refit_camera_intrinsics.
  if (auto ok = target.check(); !ok) return std::unexpected(ok.error());
  if (!(theta_fit_deg > 0 && theta_fit_deg <= 180)) return std::unexpected(RefitError::FitAngleOutOfRange{theta_fit_deg});
  const auto trusted = report::trustworthy_max_theta_deg(source);
  // The 1e-9° slack lets an angle equal to the bound through despite rounding. With a bound of
  // 70°, 70° passes and 70.1° is refused; a source without a bound sets no limit here.
  if (trusted && *trusted + 1e-9 < theta_fit_deg)
    return std::unexpected(RefitError::PastTrustedBound{theta_fit_deg, *trusted});
  // Rays at 90° or more from the axis never meet the image plane of a perspective model.
  if (target.is_perspective() && theta_fit_deg >= 90) return std::unexpected(RefitError::PerspectiveReach{theta_fit_deg});
  auto samples = Samples::create(source, theta_fit_deg * kRad);
  if (!samples) return std::unexpected(samples.error());

  if (const auto* t = target.get_if<RefitTarget::SplineFisheye>())
    return fit_spline_target(source, *samples, SplineBase::Fisheye, t->coeff_count, theta_source, spline_domain,
                             theta_fit_deg);
  if (const auto* t = target.get_if<RefitTarget::SplinePinhole>())
    return fit_spline_target(source, *samples, SplineBase::Pinhole, t->coeff_count, theta_source, spline_domain,
                             theta_fit_deg);
  if (target.get_if<RefitTarget::EquidistantFisheye>()) {
    const auto k = source.model.focal_principal();
    // With zero coefficients the focal length is the only unknown, and the x_max of 1.0 is not
    // read.
    auto fit = fit_spline(*samples, SplineBase::Fisheye, 0, k.cx, k.cy, 1.0);
    if (!fit) return std::unexpected(fit.error());
    const CameraIntrinsics camera{CameraModel::EquidistantFisheye{fit->focal, k.cx, k.cy}, source.width, source.height};
    return measured(source, camera, *samples, theta_source, theta_fit_deg, std::nullopt, MonotoneConstraint{});
  }
  // Dereferenced without a test, so a further target kind would have to be handled above this
  // line.
  const auto& colmap = *target.get_if<RefitTarget::Colmap>();
  auto fitted = fit_colmap(source, colmap.name, *samples);
  if (!fitted) return std::unexpected(fitted.error());
  // A small pixel error is not enough; the fitted model must itself hold up to the fit angle. For
  // a fit to 70° a bound of 65° is an error, while one short by less than 1e-6° passes, as does a
  // model with no bound.
  if (const auto bound = report::trustworthy_max_theta_deg(*fitted); bound && *bound < theta_fit_deg - 1e-6)
    return std::unexpected(RefitError::PolynomialTrustedShort{*bound, theta_fit_deg});
  return measured(source, *fitted, *samples, theta_source, theta_fit_deg, std::nullopt, MonotoneConstraint{});
}

std::expected<CameraIntrinsicsRefit, RefitError> refit_spline(const CameraIntrinsics& source, std::uint64_t n,
                                                              std::optional<double> spline_domain) {
  SplineBase base;
  double own_domain = 0;
  if (const auto* m = source.model.get_if<CameraModel::OrvaneFisheye>()) {
    base = SplineBase::Fisheye;
    // theta_max and rho_max are already in the spline's own variable, radians or tan θ, so they
    // reach x_max without conversion.
    own_domain = m->theta_max;
  } else if (const auto* m = source.model.get_if<CameraModel::OrvanePinhole>()) {
    base = SplineBase::Pinhole;
    own_domain = m->rho_max;
  } else {
    return std::unexpected(RefitError::NoSpline{std::string(source.model.name())});
  }
  const RefitTarget target = base == SplineBase::Fisheye ? RefitTarget(RefitTarget::SplineFisheye{n})
                                                         : RefitTarget(RefitTarget::SplinePinhole{n});
  if (auto ok = target.check(); !ok) return std::unexpected(ok.error());
  double x_max = 0;
  double theta_end = 0;
  if (spline_domain) {
    const double d = *spline_domain;
    const bool ok = base == SplineBase::Fisheye ? (d > 0 && d <= 180) : (d > 0 && d < 90);
    if (!ok) return std::unexpected(RefitError::SplineDomainOutOfRange{d});
    x_max = base == SplineBase::Fisheye ? d * kRad : std::tan(d * kRad);
  } else {
    x_max = own_domain;
  }
  if (!std::isfinite(x_max) || !(x_max > 0)) return std::unexpected(RefitError::Degenerate{degenerate::kNoDomainExtent});
  theta_end = base == SplineBase::Fisheye ? x_max : std::atan(x_max);
  // Only a fisheye domain can trip this, since atan stays below 90°; it stops a stored theta_max
  // beyond 180°.
  if (theta_end > std::numbers::pi) return std::unexpected(RefitError::SplineDomainOutOfRange{theta_end * kDeg});
  // Sampling ends where the spline domain ends, so the angle reported as the fit angle is that
  // same end.
  auto samples = Samples::create(source, theta_end);
  if (!samples) return std::unexpected(samples.error());
  auto fit = fit_spline_camera_on(source, *samples, base, static_cast<std::size_t>(n), x_max);
  if (!fit) return std::unexpected(fit.error());
  return measured(source, fit->camera, *samples, ThetaFitSource::SplineDomain, theta_end * kDeg, fit->spline_domain_deg,
                  fit->monotone_constraint);
}

std::expected<CameraIntrinsicsRefit, RefitError> measured(const CameraIntrinsics& source, const CameraIntrinsics& fitted,
                                                          const Samples& samples, ThetaFitSource theta_source,
                                                          double theta_fit_deg, std::optional<double> spline_domain,
                                                          const MonotoneConstraint& constraint) {
  // Projects through the finished camera instead of taking residuals from a solver, so every
  // target kind is scored the same way.
  const auto pixels = samples.pixels(fitted);
  if (!pixels) return std::unexpected(RefitError::Degenerate{degenerate::kFittedNoPixel});
  CameraIntrinsicsRefit out;
  out.camera = fitted;
  out.theta_fit_deg = theta_fit_deg;
  out.theta_fit_source = theta_source;
  out.spline_domain_deg = spline_domain;
  out.monotone_constraint = constraint;

  const std::size_t n = std::min(pixels->size(), samples.source_pixels.size());
  double sum_sq = 0;
  double max_d = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = std::hypot(samples.source_pixels[i][0] - (*pixels)[i][0],
                                samples.source_pixels[i][1] - (*pixels)[i][1]);
    sum_sq += d * d;
    if (d > max_d) max_d = d;
  }
  out.rms_px = std::sqrt(sum_sq / static_cast<double>(samples.source_pixels.size()));
  out.max_px = max_d;

  const auto ks = source.model.focal_principal();
  const std::size_t rings = n / Samples::kAzimuths;
  double radial_sq = 0;
  // Samples lie ring after ring, kAzimuths to a ring. Comparing mean radii lets errors that
  // alternate in sign around a ring cancel and leaves the radial mismatch: means of 100 and 100.5
  // px add 0.25. Both radii are measured from the source's principal point.
  for (std::size_t k = 0; k < rings; ++k) {
    double src = 0, fit = 0;
    for (std::size_t j = 0; j < Samples::kAzimuths; ++j) {
      const std::size_t i = k * Samples::kAzimuths + j;
      src += std::hypot(samples.source_pixels[i][0] - ks.cx, samples.source_pixels[i][1] - ks.cy);
      fit += std::hypot((*pixels)[i][0] - ks.cx, (*pixels)[i][1] - ks.cy);
    }
    // The divisor 64.0 is the ring size and has to change together with Samples::kAzimuths.
    const double diff = src / 64.0 - fit / 64.0;
    radial_sq += diff * diff;
  }
  out.radial_rms_px = rings == 0 ? 0.0 : std::sqrt(radial_sq / static_cast<double>(rings));

  const auto target_names = fitted.model.parameter_names();
  bool has_fy = false;
  for (std::string_view name : target_names)
    if (name == "focal_length_y") has_fy = true;
  // A target with focal_length_y can carry the aspect, so nothing is reported for it. Otherwise fx
  // = 500 and fy = 510 are reported as 0.9804; the test on fx comes first because it is the
  // divisor in the comparison.
  if (!has_fy && ks.fx != 0 && std::abs(ks.fy / ks.fx - 1) > 1e-12)
    out.dropped.push_back(DroppedTerm::aspect(ks.fx / ks.fy));
  const auto source_record = intrinsics::registry::zuvo_camera_from(source);
  for (const auto& [name, value] : source_record.parameters) {
    // Other source terms, radial ones included, are not listed even when the target lacks them. A
    // term survives if the target has a parameter of the same name, and a value within 1e-12 of
    // zero, or NaN, counts as absent.
    if (!starts_with(name, "tangential_") && !starts_with(name, "thin_prism_")) continue;
    if (!(std::abs(value) > 1e-12)) continue;
    bool in_target = false;
    for (std::string_view t : target_names)
      if (t == name) in_target = true;
    if (!in_target) out.dropped.push_back(DroppedTerm::parameter(name, value));
  }

  const double w = fitted.width;
  const double h = fitted.height;
  const Vec2 edges[] = {{w / 2, 0}, {w / 2, h}, {0, h / 2}, {w, h / 2}};
  const Vec2 corners[] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
  out.extent.edge_deg = largest_angle(fitted, edges);
  out.extent.corner_deg = largest_angle(fitted, corners);
  // These two limits describe the source, while the edge and corner angles above describe the
  // fitted camera.
  out.extent.source_trusted_deg = report::trustworthy_max_theta_deg(source);
  out.extent.source_fold_deg = report::forward_fold_deg(source);
  return out;
}

}  // namespace orvane_core::camera::refit_intrinsics
