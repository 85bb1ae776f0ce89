#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <memory>

#include "orvane_core/features/cluster_match/covisibility/cluster_covisibility.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::matching::covisibility {

namespace core = orvane_core::features::cluster_match::covisibility;

// The native value of orvane.matching.ClusterCovisibility: one core record, never changed.
struct PyClusterCovisibility {
  core::ClusterCovisibility value;
  helpers::BorrowFlag borrow;
};

// orvane.matching.ClusterCovisibilitySeedImageGroups: the parent, the mask of images already grouped and
// the step's options. The mask is the only state that changes.
struct PySeedImageGroups {
  pybind11::object parent;  // a ClusterCovisibility; cleared only by the garbage collector
  std::unique_ptr<bool[]> excluded;
  std::size_t num_images = 0;
  core::SeedGroupParams params;
  helpers::BorrowFlag borrow;
};

// orvane.matching.SeedImageGroup: one group, immutable.
struct PySeedImageGroup {
  core::SeedImageGroup value;
  helpers::BorrowFlag borrow;
};

// Adds ClusterCovisibility to orvane.matching.
void register_cluster_covisibility(pybind11::module_& m);
// Adds SeedImageGroup, then ClusterCovisibilitySeedImageGroups.
void register_seed_image_groups(pybind11::module_& m);
// A new iterator over `parent` (a ClusterCovisibility).
pybind11::object make_seed_image_groups(pybind11::handle parent, const core::SeedGroupParams& params);

// Both, in registration order.
inline void register_covisibility(pybind11::module_& m) {
  register_cluster_covisibility(m);
  register_seed_image_groups(m);
}

}  // namespace orvane_py::matching::covisibility
