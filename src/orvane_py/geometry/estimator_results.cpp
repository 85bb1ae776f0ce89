/*
 * Turns native flags, numbers and quaternions into fresh NumPy arrays, and scales a caller's four
 * numbers to unit length on the way in.
 */
#include "orvane_py/geometry/estimator_results.hpp"

#include <cmath>

namespace orvane_py::geometry {

py::array bool_array(std::span<const std::uint8_t> flags) {
  py::array_t<bool> out(static_cast<py::ssize_t>(flags.size()));
  bool* p = out.mutable_data();
  for (std::size_t i = 0; i < flags.size(); ++i) p[i] = flags[i] != 0;
  return out;
}

py::array f64_vector(std::span<const double> values) {
  return helpers::f64_array(values, {static_cast<py::ssize_t>(values.size())});
}

py::array quaternion_to_py(const orvane_core_base::geometry::RotQuaternion& q) {
  const std::array<double, 4> v{q.w, q.x, q.y, q.z};
  return helpers::f64_array(v, {4});
}

// The length is divided out: (0, 0, 0, 2) has n = 2 and gives (0, 0, 0, 1). With four zeros each
// division is 0/0, so the components are NaN.
orvane_core_base::geometry::RotQuaternion unit_quaternion(const std::array<double, 4>& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return orvane_core_base::geometry::RotQuaternion::unnormalized(q[0] / n, q[1] / n, q[2] / n, q[3] / n);
}

}  // namespace orvane_py::geometry
