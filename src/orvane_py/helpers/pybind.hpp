#pragma once

// pybind11 as every binding file includes it. The STL casters change how std::vector, std::optional and
// std::map arguments and results convert, so a file without them would bind those types as opaque
// objects, and in a unity batch the answer would depend on the files before it.

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
