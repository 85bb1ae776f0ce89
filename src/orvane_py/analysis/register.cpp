#include "orvane_py/analysis/register.hpp"

#include "orvane_py/analysis/adjacency_surfel_normals.hpp"
#include "orvane_py/analysis/core.hpp"
#include "orvane_py/analysis/epipolar.hpp"
#include "orvane_py/analysis/image_pair_graph.hpp"
#include "orvane_py/analysis/keypoint_reach.hpp"
#include "orvane_py/analysis/observation_adjacency.hpp"
#include "orvane_py/analysis/observation_coverage.hpp"
#include "orvane_py/analysis/point_or_bearing.hpp"
#include "orvane_py/analysis/triangulation.hpp"

namespace orvane_py::analysis {

// The order of these steps is the order of the module's __all__. The feature-cluster analyses
// (covered_by_finer, source_clusters and assign_bands, cluster_census, cluster_radii and
// coarsest_cluster_ids) take their places between these steps when they land.
void register_submodule(pybind11::module_& m) {
  core::register_core(m);
  add_triangulate_batch(m);
  point_or_bearing::register_point_or_bearing(m);
  epipolar::add_epipolar_curves(m);
  image_pair_graph::add_build_covisibility_pairs(m);
  image_pair_graph::add_build_frustum_intersection_pairs(m);
  keypoint_reach::add_keypoint_pairs_within_reach(m);
  observation_adjacency::register_observation_adjacency(m);
  observation_coverage::add_observation_coverage_class(m);
  adjacency_surfel_normals::register_adjacency_surfel_normals(m);
}

}  // namespace orvane_py::analysis
