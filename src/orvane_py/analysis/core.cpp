#include "orvane_py/analysis/core.hpp"

namespace orvane_py::analysis::core {

void register_core(pybind11::module_& m) {
  add_apply_se3_to_camera_poses(m);
  add_compute_narrow_track_mask(m);
  add_estimate_alignment(m);
  add_ransac_alignment(m);
  add_find_point_correspondences(m);
  add_merge_points_and_tracks(m);
  add_filter_tracks_by_point_mask(m);
}

}  // namespace orvane_py::analysis::core
