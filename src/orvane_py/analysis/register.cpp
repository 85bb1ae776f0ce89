/*
 * Fills one Python module by passing the same module object to each group's registration function
 * in turn. Nothing is returned or kept here: each step adds its names to the module directly. A
 * new group needs its header included, its call placed at the position its names hold in the
 * export list, and that list kept in step.
 */
#include "orvane_py/analysis/register.hpp"

#include "orvane_py/analysis/adjacency_surfel_normals.hpp"
#include "orvane_py/analysis/cluster_census.hpp"
#include "orvane_py/analysis/cluster_radii.hpp"
#include "orvane_py/analysis/core.hpp"
#include "orvane_py/analysis/covered_by_finer.hpp"
#include "orvane_py/analysis/epipolar.hpp"
#include "orvane_py/analysis/image_pair_graph.hpp"
#include "orvane_py/analysis/keypoint_reach.hpp"
#include "orvane_py/analysis/observation_adjacency.hpp"
#include "orvane_py/analysis/observation_coverage.hpp"
#include "orvane_py/analysis/point_or_bearing.hpp"
#include "orvane_py/analysis/source_clusters.hpp"
#include "orvane_py/analysis/triangulation.hpp"

namespace orvane_py::analysis {

// The order of these steps is the order of the module's __all__.
void register_submodule(pybind11::module_& m) {
  core::register_core(m);
  add_triangulate_batch(m);
  point_or_bearing::register_point_or_bearing(m);
  epipolar::add_epipolar_curves(m);
  image_pair_graph::add_build_covisibility_pairs(m);
  image_pair_graph::add_build_frustum_intersection_pairs(m);
  keypoint_reach::add_keypoint_pairs_within_reach(m);
  covered_by_finer::register_covered_by_finer(m);
  observation_adjacency::register_observation_adjacency(m);
  observation_coverage::add_observation_coverage_class(m);
  // This step adds source_clusters and then assign_bands, so both names come before those of the
  // surfel normals step.
  source_clusters::register_source_clusters(m);
  adjacency_surfel_normals::register_adjacency_surfel_normals(m);
  cluster_census::register_cluster_census(m);
  cluster_radii::register_cluster_radii(m);
}

}  // namespace orvane_py::analysis
