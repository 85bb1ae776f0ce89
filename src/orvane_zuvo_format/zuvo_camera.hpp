#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace orvane_zuvo_format {

// Camera parameters by name, ordered by byte-wise comparison of the names.
using NamedParameters = std::map<std::string, double, std::less<>>;

// The camera record of a reconstruction file: the model's name, the image size in pixels and the
// model's parameters by name. Conversion to and from a camera belongs to the camera registry.
struct ZuvoCamera {
  std::string model;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  NamedParameters parameters;

  bool operator==(const ZuvoCamera&) const = default;
};

}  // namespace orvane_zuvo_format
