/*
 * Decides what a camera can be refitted to and produces the rays a fit is measured on. A typed
 * name becomes a RefitTarget through from_name, which ends in check(), the same test a target
 * built directly can be put through. Samples::create then spreads rays over the chosen angle and
 * records the source's pixels, and Samples::pixels projects the same rays through another camera
 * in the same order, so the two lists compare index by index. The angle helpers at the end give
 * limits in degrees, while the sampling works in radians.
 */
#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"

#include <cmath>
#include <numbers>

#include "orvane_core/camera/parameter_registry.hpp"
#include "orvane_core/camera/unicode_trim.hpp"
#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::camera::refit_intrinsics {

namespace {

// A model must be listed here to pass check(), even when the registry knows its name.
constexpr std::string_view kColmapModels[] = {"PINHOLE",          "SIMPLE_PINHOLE",  "SIMPLE_RADIAL",
                                              "RADIAL",           "OPENCV",          "OPENCV_FISHEYE",
                                              "FULL_OPENCV",      "SIMPLE_RADIAL_FISHEYE", "RADIAL_FISHEYE",
                                              "THIN_PRISM_FISHEYE", "RAD_TAN_THIN_PRISM_FISHEYE"};
// A subset of kColmapModels. A perspective model added only to the list above would make
// is_perspective() answer false for it.
constexpr std::string_view kPerspectiveColmap[] = {"PINHOLE", "SIMPLE_PINHOLE", "SIMPLE_RADIAL",
                                                   "RADIAL",  "OPENCV",         "FULL_OPENCV"};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  for (std::string_view n : list)
    if (n == name) return true;
  return false;
}

// No count and a count of 0 both pass; 1 and anything from 33 up are refused.
std::expected<void, RefitError> check_count(const std::optional<std::uint64_t>& count, std::string_view name) {
  if (count && (*count == 1 || *count > 32)) return std::unexpected(RefitError::CoefficientCount{*count, std::string(name)});
  return {};
}

using orvane_core_base::numeric::kDeg;

}  // namespace

std::expected<RefitTarget, RefitError> RefitTarget::from_name(std::string_view name,
                                                              std::optional<std::uint64_t> coeff_count) {
  std::string n(trim_unicode_whitespace(name));
  // Only ASCII letters change, so the result does not depend on the locale.
  for (char& c : n)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // RefitTarget has no default constructor, hence the optional that each accepted branch fills.
  std::optional<RefitTarget> target;
  if (n == "EQUIDISTANT_FISHEYE") {
    if (coeff_count) return std::unexpected(RefitError::CoefficientCountNotApplicable{n});
    target = RefitTarget(EquidistantFisheye{});
  } else if (n == "ORVANE_FISHEYE") {
    target = RefitTarget(SplineFisheye{coeff_count});
  } else if (n == "ORVANE_PINHOLE") {
    target = RefitTarget(SplinePinhole{coeff_count});
  } else if (n == "EQUIRECTANGULAR") {
    // Refused before the registry is asked, so the answer is UnknownTarget with or without a
    // count.
    return std::unexpected(RefitError::UnknownTarget{n});
  } else {
    const auto found = intrinsics::registry::fixed_arity_model_by_name(n);
    // The name is judged before the count: an unknown name given with a count of 8 reports the
    // name.
    if (!found) return std::unexpected(RefitError::UnknownTarget{n});
    std::string canonical(found->name);
    if (coeff_count) return std::unexpected(RefitError::CoefficientCountNotApplicable{canonical});
    target = RefitTarget(Colmap{std::move(canonical)});
  }
  // The branches above do not look at the spline counts or at the list of eleven models; this call
  // does.
  if (auto ok = target->check(); !ok) return std::unexpected(ok.error());
  return *target;
}

std::expected<void, RefitError> RefitTarget::check() const {
  if (const auto* t = get_if<SplineFisheye>()) return check_count(t->coeff_count, "ORVANE_FISHEYE");
  if (const auto* t = get_if<SplinePinhole>()) return check_count(t->coeff_count, "ORVANE_PINHOLE");
  if (const auto* t = get_if<Colmap>()) {
    // Needed for Colmap values built without from_name, whose name may be any string. The
    // comparison is exact, so a lower-case name is refused here.
    if (t->name == "EQUIRECTANGULAR" || t->name == "EQUIDISTANT_FISHEYE" ||
        !intrinsics::registry::fixed_arity_model_by_name(t->name) || !contains(kColmapModels, t->name))
      return std::unexpected(RefitError::UnknownTarget{t->name});
  }
  return {};
}

bool RefitTarget::is_perspective() const {
  if (get_if<SplinePinhole>()) return true;
  if (const auto* t = get_if<Colmap>()) return contains(kPerspectiveColmap, t->name);
  return false;
}

std::string RefitTarget::model_name() const {
  if (get_if<SplineFisheye>()) return "ORVANE_FISHEYE";
  if (get_if<SplinePinhole>()) return "ORVANE_PINHOLE";
  if (get_if<EquidistantFisheye>()) return "EQUIDISTANT_FISHEYE";
  // The three other alternatives have returned by now, so the pointer is not null.
  return get_if<Colmap>()->name;
}

// atan2 of the off-axis length and the forward part needs no unit-length ray, stays accurate near
// the axis and works past 90°: (0, 0, −1) gives 0, (1, 0, 0) gives 90 and (0, 0, 1) gives 180.
double incidence_deg(const Vec3& r) { return std::atan2(std::hypot(r[0], r[1]), -r[2]) * kDeg; }

std::expected<Samples, RefitError> Samples::create(const CameraIntrinsics& source, double theta_fit_rad) {
  Samples s;
  s.thetas.reserve(kRings);
  s.rays.reserve(kRings * kAzimuths);
  s.source_pixels.reserve(kRings * kAzimuths);
  // Starts at k = 1, so the axis itself is not sampled. The divisor has to match kRings, as 64.0
  // below has to match kAzimuths.
  for (std::size_t k = 1; k <= kRings; ++k) s.thetas.push_back(static_cast<double>(k) * theta_fit_rad / 96.0);
  for (double theta : s.thetas) {
    const double st = std::sin(theta);
    const double ct = std::cos(theta);
    for (std::size_t j = 0; j < kAzimuths; ++j) {
      const double phi = static_cast<double>(j) * 2.0 * std::numbers::pi / 64.0;
      s.rays.push_back(Vec3{std::cos(phi) * st, std::sin(phi) * st, -ct});
    }
  }
  for (std::size_t i = 0; i < s.rays.size(); ++i) {
    const auto pixel = source.ray_to_pixel(s.rays[i]);
    // Rays are stored ring after ring, so i / kAzimuths is the ring index: ray 130 lies on index
    // 2, the third ring. The first failure is therefore on the innermost failing ring.
    if (!pixel || !std::isfinite((*pixel)[0]) || !std::isfinite((*pixel)[1]))
      return std::unexpected(RefitError::SourceNoPixel{s.thetas[i / kAzimuths] * kDeg});
    s.source_pixels.push_back(*pixel);
  }
  return s;
}

std::optional<std::vector<Vec2>> Samples::pixels(const CameraIntrinsics& camera) const {
  std::vector<Vec2> out;
  out.reserve(rays.size());
  for (const Vec3& ray : rays) {
    const auto pixel = camera.ray_to_pixel(ray);
    // One ray without a pixel drops the whole list; skipping just that ray would shift the later
    // pixels against source_pixels.
    if (!pixel || !std::isfinite((*pixel)[0]) || !std::isfinite((*pixel)[1])) return std::nullopt;
    out.push_back(*pixel);
  }
  return out;
}

std::expected<double, RefitError> image_corner_deg(const CameraIntrinsics& camera) {
  if (camera.width == 0 || camera.height == 0) return std::unexpected(RefitError::Degenerate{degenerate::kNoImage});
  const double w = camera.width;
  const double h = camera.height;
  const Vec2 corners[] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
  double best = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const double angle = incidence_deg(camera.pixel_to_ray(corners[i]));
    // A NaN angle at the first corner becomes 0, and a later NaN fails the comparison, so neither
    // can become the maximum.
    if (i == 0) best = angle > 0 ? angle : 0.0;
    else if (angle > best) best = angle;
  }
  return best < 180.0 ? best : 180.0;
}

std::optional<double> spline_domain_deg(const CameraIntrinsics& camera) {
  using intrinsics::CameraModel;
  // rho_max is the tangent of the last angle, so 1.0 gives 45°; theta_max below is already an
  // angle in radians.
  if (const auto* m = camera.model.get_if<CameraModel::OrvanePinhole>()) return std::atan(m->rho_max) * kDeg;
  if (const auto* m = camera.model.get_if<CameraModel::OrvaneFisheye>()) return m->theta_max * kDeg;
  return std::nullopt;
}

}  // namespace orvane_core::camera::refit_intrinsics
