/*
 * Converts between file records and cameras, and derives a few values from a finished camera.
 * try_from picks a reader by the record's model name: the two spline models go through
 * read_spline, every other name through the parameter registry. checked and parameters work in the
 * other direction, turning the camera into a record with registry::zuvo_camera_from. checked then
 * passes that record to try_from, so reading and checking share one set of rules. Refusals travel
 * back as the error side of std::expected.
 */
#include "orvane_core/camera/camera_intrinsics.hpp"

#include "orvane_core/camera/parameter_registry.hpp"

namespace orvane_core::camera::intrinsics {

namespace {

// One template serves both spline models because they share the members f, cx, cy and coefficients
// and differ only in the name of the domain field. The spline is read before the scalars, so a
// record with a bad spline and no focal length reports the spline.
template <class Spline>
std::expected<CameraModel, CameraIntrinsicsError> read_spline(
    const orvane_zuvo_format::NamedParameters& params, std::string_view model_name,
    std::string_view domain_name) {
  auto spline = registry::get_bspline(params, model_name, domain_name);
  if (!spline) return std::unexpected(spline.error());
  Spline m;
  // Pairs each stored name with a pointer to the member it fills. The list order decides which
  // parameter is reported when several are missing.
  for (auto [name, field] :
       {std::pair{"focal_length", &Spline::f}, std::pair{"principal_point_x", &Spline::cx},
        std::pair{"principal_point_y", &Spline::cy}}) {
    auto v = registry::get_param(params, model_name, name);
    if (!v) return std::unexpected(v.error());
    m.*field = *v;
  }
  // Must be `if constexpr`: theta_max and rho_max each exist in only one of the two types, so a
  // plain `if` would not compile.
  if constexpr (std::is_same_v<Spline, CameraModel::OrvaneFisheye>)
    m.theta_max = spline->domain;
  else
    m.rho_max = spline->domain;
  m.coefficients = std::move(spline->coefficients);
  return CameraModel(std::move(m));
}

}  // namespace

std::expected<CameraIntrinsics, CameraIntrinsicsError> CameraIntrinsics::try_from(
    const orvane_zuvo_format::ZuvoCamera& record) {
  // The match is exact and case-sensitive. A name that is neither spline name reaches
  // fixed_arity_from_zuvo, which therefore also has to deal with unknown names.
  auto model =
      record.model == "ORVANE_FISHEYE"
          ? read_spline<CameraModel::OrvaneFisheye>(record.parameters, record.model, "bspline_theta_max")
      : record.model == "ORVANE_PINHOLE"
          ? read_spline<CameraModel::OrvanePinhole>(record.parameters, record.model, "bspline_rho_max")
          : registry::fixed_arity_from_zuvo(record.model, record.parameters);
  if (!model) return std::unexpected(model.error());
  // Width and height are copied without a test, so only the model and its parameters can cause a
  // refusal here.
  return CameraIntrinsics{std::move(*model), record.width, record.height};
}

std::expected<CameraIntrinsics, CameraIntrinsicsError> CameraIntrinsics::checked(CameraModel model,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) {
  CameraIntrinsics camera{std::move(model), width, height};
  // Accept exactly what a file reader would accept back.
  auto back = try_from(registry::zuvo_camera_from(camera));
  if (!back) return std::unexpected(back.error());
  // Returns the camera built from the arguments; the one read back serves only as the test.
  return camera;
}

std::vector<std::pair<std::string, double>> CameraIntrinsics::parameters() const {
  const auto record = registry::zuvo_camera_from(*this);
  std::vector<std::pair<std::string, double>> out;
  // Must outlive the loop: for spline models the string views point into strings this object owns.
  const ParameterNames names = model.parameter_names();
  out.reserve(names.size());
  for (std::string_view name : names) {
    const auto it = record.parameters.find(name);
    // A name with no entry in the record is skipped, so the result can be shorter than the name
    // list.
    if (it != record.parameters.end()) out.emplace_back(std::string(name), it->second);
  }
  return out;
}

CameraIntrinsics CameraIntrinsics::with_focal_bspline(double focal,
                                                      std::span<const double> coefficients) const {
  // All writes go to this copy, so `coefficients` may be a view of this camera's own list. The
  // spline domain is kept, and neither argument is validated; pass the result's parts to checked
  // for that.
  CameraIntrinsics out = *this;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Having a member f is not the criterion: SimpleRadial, Radial and RadialFisheye have one
        // too and still come back unchanged.
        if constexpr (std::is_same_v<T, CameraModel::SimplePinhole> ||
                      std::is_same_v<T, CameraModel::SimpleRadialFisheye> ||
                      std::is_same_v<T, CameraModel::EquidistantFisheye>) {
          m.f = focal;
        } else if constexpr (std::is_same_v<T, CameraModel::OrvaneFisheye> ||
                             std::is_same_v<T, CameraModel::OrvanePinhole>) {
          m.f = focal;
          if (coefficients.size() == 1)
            m.coefficients.clear();  // inactive either way; a count of 1 would not read back
          else
            m.coefficients.assign(coefficients.begin(), coefficients.end());
        }
      },
      out.model.value);
  return out;
}

// Distortion has no place in the matrix. A SimplePinhole with f = 500, cx = 320, cy = 240 gives
// [[500, 0, 320], [0, 500, 240], [0, 0, 1]].
Mat3 CameraIntrinsics::intrinsic_matrix() const {
  const FocalPrincipal k = model.focal_principal();
  return {{{k.fx, 0.0, k.cx}, {0.0, k.fy, k.cy}, {0.0, 0.0, 1.0}}};
}

}  // namespace orvane_core::camera::intrinsics
