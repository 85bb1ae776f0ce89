#pragma once

#include <string>

namespace orvane_core_base::geometry {

// Refusals of the geometric primitives.
struct GeometryError {
  enum class Kind {
    zero_axis,   // an axis shorter than 1e-12
    zero_scale,  // a similarity with scale 0 (either sign) cannot be inverted
  };
  Kind kind;

  std::string message() const;
  bool operator==(const GeometryError&) const = default;
};

}  // namespace orvane_core_base::geometry
