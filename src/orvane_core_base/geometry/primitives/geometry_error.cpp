/*
 * Maps each error kind to fixed text; the final return covers a value outside the enumerators.
 */
#include "orvane_core_base/geometry/primitives/geometry_error.hpp"

namespace orvane_core_base::geometry {

std::string GeometryError::message() const {
  switch (kind) {
    case Kind::zero_axis:
      return "axis vector must be non-zero";
    case Kind::zero_scale:
      return "transform with scale=0 cannot be inverted";
  }
  return "geometry error";
}

}  // namespace orvane_core_base::geometry
