#pragma once

#include <optional>

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_core::features::optical_flow {
struct OpticalFlowParams;
class GpuFlowContext;
}  // namespace orvane_core::features::optical_flow

namespace orvane_py::flow::optical {

// A preset name (absent: "default") as the flow parameters; ValueError for any other name.
orvane_core::features::optical_flow::OpticalFlowParams parse_flow_preset(const std::optional<std::string>& name);

// The tri-state use_gpu: absent uses the process's context when there is one, false never touches it,
// true requires it (RuntimeError otherwise). The context is created on first need, once per process.
const orvane_core::features::optical_flow::GpuFlowContext* resolve_gpu(std::optional<bool> use_gpu);

// gpu_available and the three optical-flow entry points, in that order.
void register_optical(pybind11::module_& m);
// compose_flow and advect_points, in that order.
void register_compose(pybind11::module_& m);

}  // namespace orvane_py::flow::optical
