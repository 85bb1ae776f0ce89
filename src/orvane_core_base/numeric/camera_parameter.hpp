#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core_base::camera_parameter {

// The sentences that refuse a camera's parameter, shared by what projects through cameras and what
// writes them to files: `who` ("camera 3", "the camera") of `model` has `name` = `value`.
inline std::string not_a_usable_focal(std::string_view who, std::string_view model, std::string_view name,
                                      double value) {
  return fmt::format("{} ({}) has {} = {}; a focal length must be a finite number greater than 0", who, model,
                     name, readable::Readable{value});
}

inline std::string not_finite(std::string_view who, std::string_view model, std::string_view name, double value) {
  return fmt::format("{} ({}) has {} = {}; a camera parameter must be a finite number", who, model, name,
                     readable::Readable{value});
}

}  // namespace orvane_core_base::camera_parameter
