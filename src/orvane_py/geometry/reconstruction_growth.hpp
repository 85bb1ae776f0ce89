#pragma once

// Argument readers shared by the registration bindings (batch resection, pose verification and repair):
// observation columns and fixed-width float rows, copied out of their arrays with fixed sentences.

#include <array>
#include <cstdint>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"

namespace orvane_py::geometry {

struct Observations {
  std::vector<std::uint32_t> cluster_indexes;
  std::vector<std::uint32_t> image_indexes;
  std::vector<std::array<double, 2>> positions_xy;
};

// The leading arguments of the registration calls, in slots 0 to 3: the two uint32 id columns, the
// float64 positions and the camera, each converted with its parameter's name noted on failure.
struct ObservationArgs {
  pybind11::array cluster_indexes, image_indexes, positions_xy;
  const PyCameraIntrinsics* camera = nullptr;
};
ObservationArgs observation_args(const helpers::BoundArgs& a);

// The rows of an (n, N) float64 array; ValueError "<name> must have shape (n, N), got (n, <cols>)".
template <std::size_t N>
std::vector<std::array<double, N>> read_rows(const pybind11::array& a, const char* name);
extern template std::vector<std::array<double, 3>> read_rows<3>(const pybind11::array&, const char*);
extern template std::vector<std::array<double, 4>> read_rows<4>(const pybind11::array&, const char*);

// The three observation columns (1-D uint32, 1-D uint32, 2-D float64), checked in this order: one
// length, two position columns, nondecreasing cluster ids.
Observations read_observations(const pybind11::array& cluster_indexes, const pybind11::array& image_indexes,
                               const pybind11::array& positions_xy);

}  // namespace orvane_py::geometry
