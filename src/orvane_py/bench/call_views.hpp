#pragma once

// The per-image views of the bindings that read photographs near one pixel.

#include <memory>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/nearby/grey.hpp"
#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_py/patches/views.hpp"

namespace orvane_py::bench {

namespace py = pybind11;

// The views of one call: per image of the reconstruction its camera and pose, its pyramid from
// `images`, and when asked the grey images; `views` pairs the first n of them, n the smallest count.
// Not movable: the views borrow the fields.
struct CallViews {
  patches::PosedViews posed;
  patches::PyramidSet pyramids;
  std::shared_ptr<orvane_core::bench::nearby::GreyImages> grey;
  std::vector<orvane_core::bench::nearby::ProjectedImage> views;

  CallViews(const orvane_core::reconstruction::ZuvoReconstruction& base, py::handle images, bool with_grey);
  CallViews(const CallViews&) = delete;
  CallViews& operator=(const CallViews&) = delete;
};

}  // namespace orvane_py::bench
