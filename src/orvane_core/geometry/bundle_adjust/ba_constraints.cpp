/*
 * Turns a caller's loose requests into checked limits on what an adjustment may move. For points,
 * from_arrays validates the arrays and builds a PointConstraints, which
 * Constraints::from_point_constraints reduces to the form with flags and repeat-free reference
 * lists. For cameras, lens_requests masks the adjustment's switches with the per-camera releases,
 * and Lens::make narrows such requests to what the camera model supports. Bad point data comes
 * back as a PointConstraintsError, while a broken size or index precondition trips ORVANE_CHECK.
 */
#include "orvane_core/geometry/bundle_adjust/ba_constraints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_core::geometry::bundle_adjust {

using camera::intrinsics::CameraModel;
using camera::intrinsics::CameraModelKind;

namespace {

// Plain decimal with the fewest digits that read back: -1, 0, 2.5, -inf.
std::string distance_text(double x) {
  // NaN and the infinities have no decimal digits, so they are named before the digit conversion.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const auto d = orvane_core_base::numeric::shortest_digits(x);
  return orvane_core_base::numeric::plain_decimal(d);
}

// A kind not listed here keeps its focal fixed even when the caller asks for it, so a new model
// has to be added to be solvable.
bool focal_releasable(CameraModelKind k) {
  return k == CameraModelKind::SimplePinhole || k == CameraModelKind::SimpleRadialFisheye ||
         k == CameraModelKind::EquidistantFisheye || k == CameraModelKind::OrvaneFisheye ||
         k == CameraModelKind::OrvanePinhole;
}

}  // namespace

// The span points at the caller's `camera`, which must outlive the result. With no releases set,
// lens_requests passes the switches through unchanged.
BaCameras BaCameras::shared(const CameraIntrinsics& camera, std::size_t n_images) {
  BaCameras out;
  out.image_camera.assign(n_images, 0);
  out.cameras = std::span<const CameraIntrinsics>(&camera, 1);
  return out;
}

// Current values are read whether or not they are released, so a fixed focal or k1 is still there
// to project with. For models without a k1 the field stays 0 and the request is dropped.
Lens Lens::make(const CameraIntrinsics& camera, bool focal, bool k1, bool spline) {
  Lens lens;
  lens.camera = &camera;
  const CameraModelKind kind = camera.model.kind();
  lens.opt_f = focal && focal_releasable(kind);
  lens.focal = camera.model.first_parameter();
  if (const auto* m = std::get_if<CameraModel::SimpleRadialFisheye>(&camera.model.value)) {
    lens.k1 = m->k1;
    lens.opt_k1 = k1;
  }
  // A spline needs two or more coefficients and a finite, positive bound; the isfinite test turns
  // away NaN and infinity, the comparison turns away zero and negatives.
  auto spline_ok = [&](const std::vector<double>& c, double bound) {
    return spline && c.size() >= 2 && std::isfinite(bound) && bound > 0.0;
  };
  if (const auto* m = std::get_if<CameraModel::OrvaneFisheye>(&camera.model.value)) {
    lens.spline_coefficients = m->coefficients;
    lens.opt_bspline = spline_ok(m->coefficients, m->theta_max);
  } else if (const auto* p = std::get_if<CameraModel::OrvanePinhole>(&camera.model.value)) {
    lens.spline_coefficients = p->coefficients;
    lens.opt_bspline = spline_ok(p->coefficients, p->rho_max);
  }
  return lens;
}

// A parameter moves only if both the switch and the camera's release allow it. One distortion
// release covers k1 and the spline: a release of {false, true} under switches (true, true, false)
// gives focal false, k1 true, spline false.
LensRequests lens_requests(const BaCameras& cameras, std::size_t camera, bool opt_f, bool opt_k1,
                           bool opt_bspline) {
  if (!cameras.releases) return {opt_f, opt_k1, opt_bspline};
  ORVANE_CHECK(camera < cameras.releases->size(), "releases must have one entry per camera");
  const CameraRelease r = (*cameras.releases)[camera];
  return {r.focal && opt_f, r.distortion && opt_k1, r.distortion && opt_bspline};
}

std::string PointConstraintsError::message() const {
  switch (kind) {
    case Kind::HeldAndRanged:
      return fmt::format(
          "point {} is both held and ranged; a held point owns its whole coordinate, so there is no "
          "direction left "
          "for a distance to constrain",
          point);
    case Kind::NotADistance:
      return fmt::format(
          "distance[{}] = {} is not a distance; a ranged point needs a strictly positive one, +inf for a "
          "direction, "
          "or NaN to be left free",
          point, distance_text(distance));
    case Kind::MissingReference:
      return fmt::format(
          "distance[{}] = {} is finite and needs a distance_from: a distance is measured from a camera "
          "centre, not "
          "from the world frame",
          point, distance_text(distance));
    case Kind::ImagePastCount:
      return fmt::format("distance_from[{}] names image {}, past the {} images", point, image, image_count);
  }
  // Reached only if `kind` holds none of the enumerators.
  return {};
}

// NaN is the mark for "no distance", the same one from_arrays reads from the caller.
PointConstraints PointConstraints::all_free(std::size_t n_points) {
  PointConstraints pc;
  pc.kinds.assign(n_points, kPointFree);
  pc.distances.assign(n_points, std::numeric_limits<double>::quiet_NaN());
  pc.references.assign(n_points, std::nullopt);
  return pc;
}

// Only the index is checked. The distance and reference are stored as given, overwriting whatever
// the point had, so a direct caller must vet them as from_arrays does.
void PointConstraints::constrain_distance(std::size_t point, std::optional<DistanceReference> reference,
                                          double distance) {
  ORVANE_CHECK(point < kinds.size(), "a constrained point must be below the point count");
  kinds[point] = kPointRanged;
  distances[point] = distance;
  references[point] = std::move(reference);
}

std::expected<std::optional<PointConstraints>, PointConstraintsError> PointConstraints::from_arrays(
    std::optional<std::span<const bool>> held, std::optional<std::span<const double>> distance,
    std::span<const std::optional<DistanceReference>> distance_from, std::size_t n_points,
    std::size_t n_images) {
  using Kind = PointConstraintsError::Kind;
  // References alone constrain nothing, so they are not even looked at here.
  if (!held && !distance) return std::optional<PointConstraints>{};
  ORVANE_CHECK(!held || held->size() >= n_points, "held must have one entry per point");
  ORVANE_CHECK(!distance || distance->size() >= n_points, "distance must have one entry per point");
  PointConstraints pc = all_free(n_points);
  bool constrained = false;
  for (std::size_t i = 0; i < n_points; ++i) {
    const double x = distance ? (*distance)[i] : std::numeric_limits<double>::quiet_NaN();
    // Held is tested before the distance is judged, so a held point with distance -5 is reported
    // as held and ranged, not as a bad distance.
    if (held && (*held)[i]) {
      if (!std::isnan(x)) return std::unexpected(PointConstraintsError{Kind::HeldAndRanged, i});
      pc.kinds[i] = kPointHeld;
      constrained = true;
      continue;
    }
    // This must come before the comparisons below: NaN fails both of them and would be taken for a
    // finite range.
    if (std::isnan(x)) continue;
    // Negative infinity is caught here too, which leaves +inf as the only infinity further down.
    if (x <= 0.0) return std::unexpected(PointConstraintsError{Kind::NotADistance, i, x});
    if (std::isinf(x)) {
      // A direction has no origin, so any reference given for it is dropped without its image
      // index being checked.
      pc.constrain_distance(i, std::nullopt, x);
    } else {
      // `distance_from` may be shorter than the point count; points past its end count as having
      // no reference.
      if (i >= distance_from.size() || !distance_from[i])
        return std::unexpected(PointConstraintsError{Kind::MissingReference, i, x});
      const DistanceReference& ref = *distance_from[i];
      std::span<const std::uint32_t> images;
      // A single index is viewed in place as a list of one, so both forms share the range check.
      if (const auto* one = std::get_if<std::uint32_t>(&ref))
        images = std::span<const std::uint32_t>(one, 1);
      else
        images = std::get<std::vector<std::uint32_t>>(ref);
      // The first bad index in list order is reported: {9, 7} with 5 images names 9.
      for (std::uint32_t img : images)
        if (img >= n_images)
          return std::unexpected(PointConstraintsError{Kind::ImagePastCount, i, x, img, n_images});
      pc.constrain_distance(i, ref, x);
    }
    constrained = true;
  }
  if (!constrained) return std::optional<PointConstraints>{};
  return std::optional<PointConstraints>{std::move(pc)};
}

Constraints Constraints::all_free(std::size_t n_points) {
  Constraints c;
  c.kinds.assign(n_points, kPointFree);
  c.distances.assign(n_points, std::numeric_limits<double>::quiet_NaN());
  c.references.assign(n_points, {});
  return c;
}

Constraints Constraints::from_point_constraints(const PointConstraints& pc) {
  Constraints c;
  c.kinds = pc.kinds;
  c.distances = pc.distances;
  c.references.assign(pc.kinds.size(), {});
  for (std::size_t i = 0; i < pc.kinds.size(); ++i) {
    // The flags are set before the skip below, so held points and pure directions count towards
    // them as well.
    if (pc.kinds[i] == kPointRanged) c.any_ranged = true;
    if (pc.kinds[i] == kPointHeld) c.any_held = true;
    // Reference lists stay empty except for points at a finite range.
    if (pc.kinds[i] != kPointRanged || !std::isfinite(pc.distances[i]) || !pc.references[i]) continue;
    auto add = [&](std::uint32_t img) {
      auto& list = c.references[i];
      // A linear search keeps the order of first appearance: {2, 0, 2} becomes {2, 0}.
      if (std::find(list.begin(), list.end(), img) == list.end()) list.push_back(img);
    };
    if (const auto* one = std::get_if<std::uint32_t>(&*pc.references[i]))
      add(*one);
    else
      for (std::uint32_t img : std::get<std::vector<std::uint32_t>>(*pc.references[i])) add(img);
  }
  return c;
}

}  // namespace orvane_core::geometry::bundle_adjust
