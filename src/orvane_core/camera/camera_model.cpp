/*
 * Holds the name tables of the lens models and forwards CameraModel's lens operations to
 * distortion::ops. The variant's active alternative selects the model: kind() takes its index,
 * which looks up kNames and the number lists below, while std::visit picks the matching operation
 * by type. The enumerators, the variant's alternatives and kNames must therefore stay in the same
 * order. The parameter tables are tied to their model by type instead, through ModelTraits.
 */
#include "orvane_core/camera/camera_model.hpp"

#include <array>

#include "orvane_core/camera/distortion/model_ops.hpp"
#include "orvane_core/camera/model_traits.hpp"
#include "orvane_core/camera/parameter_registry.hpp"

namespace orvane_core::camera::intrinsics {

namespace traits {
using SV = std::string_view;

namespace {

// `head` followed by `tail`, so that models sharing leading parameters share their names.
template <std::size_t N, std::size_t M>
constexpr std::array<SV, N + M> then(const std::array<SV, N>& head, const SV (&tail)[M]) {
  // Both lengths are deduced, so the result's size is part of its type: three names and a tail of
  // one give an array of 4. A table below whose declared size differs from that sum does not
  // compile.
  std::array<SV, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = head[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = tail[i];
  return out;
}

// The order follows the fields of the model structs (f, cx, cy), and longer lists only append, so
// these names keep their positions in every table built on this one.
constexpr std::array<SV, 3> kOneFocal{"focal_length", "principal_point_x", "principal_point_y"};
constexpr std::array<SV, 4> kTwoFocal{"focal_length_x", "focal_length_y", "principal_point_x",
                                      "principal_point_y"};
constexpr auto kOneFocalK1 = then(kOneFocal, {"radial_distortion_k1"});
constexpr auto kOneFocalK1K2 = then(kOneFocalK1, {"radial_distortion_k2"});
// The tangential terms come straight after k2, so tables that extend this one place k3 after p2,
// as their structs do.
constexpr auto kOpenCv = then(kTwoFocal, {"radial_distortion_k1", "radial_distortion_k2",
                                          "tangential_distortion_p1", "tangential_distortion_p2"});

}  // namespace

// constinit forces these tables to be filled at compile time, so they are ready before any dynamic
// initialiser runs. Their static lifetime is what lets ParameterNames keep a mere span to them.
constinit const std::array<SV, 4> ModelTraits<CameraModel::Pinhole>::names = kTwoFocal;
constinit const std::array<SV, 3> ModelTraits<CameraModel::SimplePinhole>::names = kOneFocal;
constinit const std::array<SV, 4> ModelTraits<CameraModel::SimpleRadial>::names = kOneFocalK1;
constinit const std::array<SV, 5> ModelTraits<CameraModel::Radial>::names = kOneFocalK1K2;
constinit const std::array<SV, 8> ModelTraits<CameraModel::OpenCv>::names = kOpenCv;
// Cannot extend kOpenCv, because k3 and k4 follow k2 directly with no tangential terms between: 4
// + 4 = 8 names.
constinit const std::array<SV, 8> ModelTraits<CameraModel::OpenCvFisheye>::names =
    then(kTwoFocal,
         {"radial_distortion_k1", "radial_distortion_k2", "radial_distortion_k3", "radial_distortion_k4"});
constinit const std::array<SV, 4> ModelTraits<CameraModel::SimpleRadialFisheye>::names = kOneFocalK1;
constinit const std::array<SV, 5> ModelTraits<CameraModel::RadialFisheye>::names = kOneFocalK1K2;
// 8 + 4 = 12 names. The first ten are the same as for FullOpenCv; only the last two differ.
constinit const std::array<SV, 12> ModelTraits<CameraModel::ThinPrismFisheye>::names =
    then(kOpenCv, {"radial_distortion_k3", "radial_distortion_k4", "thin_prism_sx1", "thin_prism_sy1"});
// Numbering starts at k0 and p0 here, so only the focal lengths and principal point are shared: 4
// + 12 = 16 names.
constinit const std::array<SV, 16> ModelTraits<CameraModel::RadTanThinPrismFisheye>::names =
    then(kTwoFocal, {"radial_distortion_k0", "radial_distortion_k1", "radial_distortion_k2",
                     "radial_distortion_k3", "radial_distortion_k4", "radial_distortion_k5",
                     "tangential_distortion_p0", "tangential_distortion_p1", "thin_prism_s0", "thin_prism_s1",
                     "thin_prism_s2", "thin_prism_s3"});
constinit const std::array<SV, 12> ModelTraits<CameraModel::FullOpenCv>::names =
    then(kOpenCv,
         {"radial_distortion_k3", "radial_distortion_k4", "radial_distortion_k5", "radial_distortion_k6"});
// Same names as Pinhole, but the focal lengths are pixels per radian, so the names alone do not
// tell the two models apart.
constinit const std::array<SV, 4> ModelTraits<CameraModel::Equirectangular>::names = kTwoFocal;
constinit const std::array<SV, 3> ModelTraits<CameraModel::EquidistantFisheye>::names = kOneFocal;
}  // namespace traits

namespace {

// Indexed by model number: entry 4, "OPENCV", belongs to CameraModelKind::OpenCv. One entry too
// many fails to compile, but one too few would silently leave an empty name at the end.
constexpr std::array<std::string_view, kCameraModelCount> kNames{"PINHOLE",
                                                                 "SIMPLE_PINHOLE",
                                                                 "SIMPLE_RADIAL",
                                                                 "RADIAL",
                                                                 "OPENCV",
                                                                 "OPENCV_FISHEYE",
                                                                 "SIMPLE_RADIAL_FISHEYE",
                                                                 "RADIAL_FISHEYE",
                                                                 "THIN_PRISM_FISHEYE",
                                                                 "RAD_TAN_THIN_PRISM_FISHEYE",
                                                                 "FULL_OPENCV",
                                                                 "EQUIRECTANGULAR",
                                                                 "EQUIDISTANT_FISHEYE",
                                                                 "ORVANE_FISHEYE",
                                                                 "ORVANE_PINHOLE"};

// The callers pass raw model numbers, so renumbering the enum would change their answers without a
// compile error. A new model is in none of the groups until its number is added.
bool in(CameraModelKind kind, std::initializer_list<int> numbers) {
  for (int n : numbers)
    if (static_cast<int>(kind) == n) return true;
  return false;
}

}  // namespace

// The index is not checked: kind must be one of the enumerators, 0 to 14.
std::string_view model_name(CameraModelKind kind) { return kNames[static_cast<std::size_t>(kind)]; }
bool is_single_focal(CameraModelKind kind) { return in(kind, {1, 2, 3, 6, 7, 12, 13, 14}); }
// Together with is_angle_based this covers every model but 11 (Equirectangular), so "not
// perspective" does not imply "angle based".
bool is_perspective(CameraModelKind kind) { return in(kind, {0, 1, 2, 3, 4, 10, 14}); }
bool is_angle_based(CameraModelKind kind) { return in(kind, {5, 6, 7, 8, 9, 12, 13}); }
// A subset of the angle-based models, which also include 6, 12 and 13.
bool is_polynomial_fisheye(CameraModelKind kind) { return in(kind, {5, 7, 8, 9}); }
// Cuts across the other groups: 13 is angle based, 14 is perspective.
bool is_spline(CameraModelKind kind) { return in(kind, {13, 14}); }

// Copies every name, so the result stays valid after this object is gone, unlike the views that
// operator[] gives for an owned list.
std::vector<std::string> ParameterNames::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view n : *this) out.emplace_back(n);
  return out;
}

ParameterNames CameraModel::parameter_names() const {
  return std::visit(
      [](const auto& m) -> ParameterNames {
        using T = std::decay_t<decltype(m)>;
        // A spline model's names depend on its number of coefficients, so they are built anew on
        // each call and owned by the result. The other models return a view of their static table.
        if constexpr (std::is_same_v<T, OrvaneFisheye>)
          return ParameterNames(registry::spline_parameter_names("bspline_theta_max", m.coefficients.size()));
        else if constexpr (std::is_same_v<T, OrvanePinhole>)
          return ParameterNames(registry::spline_parameter_names("bspline_rho_max", m.coefficients.size()));
        else
          return ParameterNames(std::span<const std::string_view>(traits::ModelTraits<T>::names));
      },
      value);
}

// This and the visits below are instantiated for every alternative of the variant, so a new model
// needs a matching distortion::ops function for each of them before the file compiles.
FocalPrincipal CameraModel::focal_principal() const {
  return std::visit([](const auto& m) { return distortion::ops::focal_principal(m); }, value);
}

// For single-focal models fx is focal_length, so this matches the first entry of parameter_names()
// for every model.
double CameraModel::first_parameter() const { return focal_principal().fx; }

Vec2 CameraModel::distort(const Vec2& p) const {
  return std::visit([&](const auto& m) { return distortion::ops::distort(m, p); }, value);
}

Vec2 CameraModel::undistort(const Vec2& p) const {
  return std::visit([&](const auto& m) { return distortion::ops::undistort(m, p); }, value);
}

// Unlike distort, this can come back empty: a perspective model has no image for a ray with Z ≥ 0,
// so callers must test the result before using it.
std::optional<Vec2> CameraModel::distort_ray(const Vec3& ray) const {
  return std::visit([&](const auto& m) { return distortion::ops::distort_ray(m, ray); }, value);
}

Vec3 CameraModel::undistort_to_ray(const Vec2& p) const {
  return std::visit([&](const auto& m) { return distortion::ops::undistort_to_ray(m, p); }, value);
}

bool CameraModel::forward_projection_invertible(const Vec2& p) const {
  return std::visit([&](const auto& m) { return distortion::ops::forward_projection_invertible(m, p); },
                    value);
}

bool CameraModel::has_distortion() const {
  return std::visit([](const auto& m) { return distortion::ops::has_distortion(m); }, value);
}

}  // namespace orvane_core::camera::intrinsics
