#pragma once

// Conversions shared by the estimator bindings: pixel and ray arrays in, masks and quaternions out.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_py/helpers/args.hpp"

namespace orvane_py::geometry {

namespace py = pybind11;

// A new bool array (N,) of the flags.
py::array bool_array(std::span<const std::uint8_t> flags);
// A new float64 array (N,).
py::array f64_vector(std::span<const double> values);
// (w, x, y, z) as a new float64 array (4,).
py::array quaternion_to_py(const orvane_core_base::geometry::RotQuaternion& q);
// The rows of an (N, K) float64 array, copied in logical order.
template <std::size_t K>
std::vector<std::array<double, K>> rows_of(const py::array& a) {
  helpers::ArrayElements<double> e(a);
  const auto n = static_cast<std::size_t>(a.shape(0));
  std::vector<std::array<double, K>> out(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < K; ++k) out[i][k] = e[i * K + k];
  return out;
}
// Four numbers divided by their Euclidean norm.
orvane_core_base::geometry::RotQuaternion unit_quaternion(const std::array<double, 4>& wxyz);

}  // namespace orvane_py::geometry
