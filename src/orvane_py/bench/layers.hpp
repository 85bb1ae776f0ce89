#pragma once

// Depth layers from Python: the anchor dictionaries read into records, the layer options, the layer
// dictionary and the Python names of the sources.

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/layers.hpp"

namespace orvane_py::bench::layers {

namespace py = pybind11;
namespace nb = orvane_core::bench::nearby;

// A source's Python name: "tracks" (the reconstruction's points), "clusters", "guided", "constellation"
// or "farfield".
const char* source_name(nb::NearbySource source);
// The source a name stands for; ValueError "unknown anchor source {} (expected
// tracks|clusters|guided|constellation|farfield)" otherwise.
nb::NearbySource source_named(std::string_view name);

// One anchor dictionary of depth_layers: a candidate or far-field reading with its range and flags.
struct Anchor {
  std::vector<nb::Sighting> views;
  double distance_px = 0.0;
  double max_ray_angle_deg = 0.0;
  std::array<double, 2> range{};
  bool bounded = false;
  bool far = false;
  nb::NearbySource source = nb::NearbySource::Points;

  // Reads the keys in a fixed order; ValueError "anchor {i} has no {key}" and the row, count and source
  // sentences, or a key's conversion error unchanged.
  static Anchor from_dict(std::size_t index, py::handle d);
  // Borrows views.
  nb::LayerCandidate candidate() const;
};

bool set_layer_option(nb::DepthLayerOptions& options, std::string_view name, py::handle value);
py::dict layer_dict(const nb::DepthLayer& layer);

void add_depth_layers(py::module_& m);

}  // namespace orvane_py::bench::layers
