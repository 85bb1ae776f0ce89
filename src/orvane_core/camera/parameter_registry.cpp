/*
 * Converts cameras to and from maps of parameter names to doubles. For the fixed-arity models a
 * name leads to a kind, the kind selects a reader, and the reader fills the members through the
 * pointers in ModelTraits. Spline models have a varying number of coefficients, so their names are
 * generated and get_bspline checks the stored count against the keys present. Tables are built
 * from variant positions 0 to 12, so the fixed-arity models must come first in
 * CameraModel::Variant.
 */
#include "orvane_core/camera/parameter_registry.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvane_core/camera/model_traits.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::intrinsics::registry {

namespace {

using Error = CameraIntrinsicsError;
constexpr std::string_view kCountKey = "bspline_coeff_count";
constexpr std::string_view kCoefficientPrefix = "bspline_c";

// The name and the span refer to static data in ModelTraits, so a copy of the entry stays valid
// after the table lookup that produced it.
template <class T>
FixedArityModel fixed_entry() {
  return {CameraModel(T{}).kind(), traits::ModelTraits<T>::name,
          std::span<const std::string_view>(traits::ModelTraits<T>::names)};
}

// The thirteen fixed-arity models, in model order.
template <std::size_t... I>
std::array<FixedArityModel, sizeof...(I)> make_fixed_table(std::index_sequence<I...>) {
  return {fixed_entry<std::variant_alternative_t<I, CameraModel::Variant>>()...};
}
// Built on the first call and shared by later ones.
const std::array<FixedArityModel, 13>& fixed_table() {
  static const auto table = make_fixed_table(std::make_index_sequence<13>{});
  return table;
}

// True for "bspline_c" + the plain decimal form of an index below `count`.
bool is_coefficient_key(std::string_view key, double count) {
  // The key must already start with the prefix, as the scan in get_bspline ensures; substr throws
  // on a shorter key.
  const std::string_view digits = key.substr(kCoefficientPrefix.size());
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum
  // below cannot wrap.
  if (digits.empty() || digits.size() > 19) return false;
  // Accepts "0" but not "03", which bspline_coefficient_name would never produce.
  if (digits.size() > 1 && digits.front() == '0') return false;
  std::uint64_t index = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    index = index * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return static_cast<double>(index) < count;
}

// Looks parameters up in list order, so when several are absent the error names the first in that
// order.
template <class T>
std::expected<CameraModel, Error> read_fixed(std::string_view model_name, const NamedParameters& params) {
  using Traits = traits::ModelTraits<T>;
  T model{};
  for (std::size_t i = 0; i < Traits::fields.size(); ++i) {
    // Any value is taken as it is, NaN and the infinities included.
    const auto it = params.find(Traits::names[i]);
    if (it == params.end())
      return std::unexpected(Error::missing_parameter(std::string(model_name), std::string(Traits::names[i])));
    model.*Traits::fields[i] = it->second;
  }
  return CameraModel(std::move(model));
}

}  // namespace

std::optional<FixedArityModel> fixed_arity_model_by_name(std::string_view name) {
  for (const FixedArityModel& m : fixed_table())
    if (m.name == name) return m;
  return std::nullopt;
}

// The text before the index must stay equal to kCoefficientPrefix: get_bspline fetches values by
// this name and then checks keys by that prefix.
std::string bspline_coefficient_name(std::size_t index) { return fmt::format("bspline_c{}", index); }

std::vector<std::string> spline_parameter_names(std::string_view domain_name, std::size_t count) {
  std::vector<std::string> names;
  names.reserve(5 + count);
  names.emplace_back("focal_length");
  names.emplace_back("principal_point_x");
  names.emplace_back("principal_point_y");
  names.emplace_back(domain_name);
  names.emplace_back(kCountKey);
  for (std::size_t i = 0; i < count; ++i) names.push_back(bspline_coefficient_name(i));
  return names;
}

std::expected<double, CameraIntrinsicsError> get_param(const NamedParameters& params,
                                                       std::string_view model_name, std::string_view name) {
  const auto it = params.find(name);
  if (it == params.end())
    return std::unexpected(Error::missing_parameter(std::string(model_name), std::string(name)));
  // A spline is built from its values, so a non-finite one has no lens curve.
  if (!std::isfinite(it->second))
    return std::unexpected(Error::invalid_parameter(std::string(model_name), std::string(name)));
  return it->second;
}

std::expected<Bspline, CameraIntrinsicsError> get_bspline(const NamedParameters& params,
                                                          std::string_view model_name,
                                                          std::string_view domain_name) {
  // get_param has already refused a NaN or infinite count when the test below runs.
  auto count = get_param(params, model_name, kCountKey);
  if (!count) return std::unexpected(count.error());
  const double n = *count;
  // A count of 0 passes and gives an empty coefficient list, while 1, 2.5 and −2 are refused.
  if (!(n >= 0.0) || std::floor(n) != n || n == 1.0)
    return std::unexpected(Error::invalid_parameter(std::string(model_name), std::string(kCountKey)));

  Bspline out;
  // The loop ends at the first absent coefficient, so a huge count costs no more than the map's size.
  for (std::size_t i = 0; static_cast<double>(i) < n; ++i) {
    auto c = get_param(params, model_name, bspline_coefficient_name(i));
    if (!c) return std::unexpected(c.error());
    out.coefficients.push_back(*c);
  }

  // The loop above has found every index below n, so this scan only looks for extras. Keys are
  // sorted, so those with the prefix are adjacent and the scan can stop at the first one without
  // it.
  for (auto it = params.lower_bound(kCoefficientPrefix);
       it != params.end() && std::string_view(it->first).starts_with(kCoefficientPrefix); ++it) {
    // The count key itself starts with "bspline_c"; without this skip it would be judged as a
    // coefficient and every record refused.
    if (it->first == kCountKey) continue;
    // With a count of 4, "bspline_c3" passes, while "bspline_c4" and "bspline_c03" are reported as
    // invalid.
    if (!is_coefficient_key(it->first, n))
      return std::unexpected(Error::invalid_parameter(std::string(model_name), it->first));
  }

  auto domain = get_param(params, model_name, domain_name);
  if (!domain) return std::unexpected(domain.error());
  if (!(*domain > 0.0))
    return std::unexpected(Error::invalid_parameter(std::string(model_name), std::string(domain_name)));
  out.domain = *domain;
  return out;
}

// Overwrites keys but removes none. After writing 3 coefficients over a longer list, "bspline_c3"
// would remain and get_bspline would refuse the map, so start from one without old coefficients.
void insert_bspline(NamedParameters& params, std::span<const double> coefficients) {
  params.insert_or_assign(std::string(kCountKey), static_cast<double>(coefficients.size()));
  for (std::size_t i = 0; i < coefficients.size(); ++i)
    params.insert_or_assign(bspline_coefficient_name(i), coefficients[i]);
}

NamedParameters fixed_arity_params(const CameraModel& model) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        NamedParameters out;
        // Resolved at compile time, since ModelTraits has no definition for spline types and the
        // table code could not compile for them.
        if constexpr (traits::FixedArity<T>) {
          using Traits = traits::ModelTraits<T>;
          for (std::size_t i = 0; i < Traits::fields.size(); ++i)
            out.emplace(std::string(Traits::names[i]), m.*Traits::fields[i]);
        } else {
          ORVANE_CHECK(
              false,
              "spline camera models have a variable-length parameter list and are written by their own "
              "branch of the conversion to the file record");
        }
        return out;
      },
      model.value);
}

std::expected<CameraModel, CameraIntrinsicsError> fixed_arity_from_zuvo(std::string_view model_name,
                                                                        const NamedParameters& params) {
  const auto entry = fixed_arity_model_by_name(model_name);
  if (!entry) return std::unexpected(Error::unknown_model(std::string(model_name)));
  using Reader = std::expected<CameraModel, Error> (*)(std::string_view, const NamedParameters&);
  // One function pointer per model type, in variant order, turns the run-time kind into a call to
  // the matching read_fixed instantiation.
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{
        &read_fixed<std::variant_alternative_t<I, CameraModel::Variant>>...};
  }
  (std::make_index_sequence<13>{});
  // Using the kind as an index requires its numeric value to equal the type's position in the
  // variant. A model added to either must keep both orders equal, and the count 13 here and in
  // fixed_table must follow.
  return readers[static_cast<std::size_t>(entry->kind)](entry->name, params);
}

orvane_zuvo_format::ZuvoCamera zuvo_camera_from(const CameraIntrinsics& camera) {
  orvane_zuvo_format::ZuvoCamera record;
  record.model = std::string(camera.model.name());
  record.width = camera.width;
  record.height = camera.height;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (traits::FixedArity<T>) {
          record.parameters = fixed_arity_params(camera.model);
        } else {
          // Writes the same keys that spline_parameter_names lists: four scalars here, then the
          // count and the coefficients, so 3 coefficients make 8 entries.
          auto& p = record.parameters;
          p.emplace("focal_length", m.f);
          p.emplace("principal_point_x", m.cx);
          p.emplace("principal_point_y", m.cy);
          // The lambda is compiled once per model type, so this choice must be made at compile
          // time: each spline type has to provide only the domain member its own branch reads.
          if constexpr (std::is_same_v<T, CameraModel::OrvaneFisheye>)
            p.emplace("bspline_theta_max", m.theta_max);
          else
            p.emplace("bspline_rho_max", m.rho_max);
          insert_bspline(p, m.coefficients);
        }
      },
      camera.model.value);
  return record;
}

}  // namespace orvane_core::camera::intrinsics::registry
