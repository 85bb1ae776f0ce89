#pragma once

// The point-or-bearing test from Python: argument checks and result dictionaries shared by the analysis
// functions and the reconstruction class's scoring method.

#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/reconstruction/triangulation/point_or_bearing/bearing_score.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/model_fit.hpp"

namespace orvane_py::analysis::point_or_bearing {

namespace pob = orvane_core::reconstruction::triangulation::point_or_bearing;
using pob::Mat2x3;
using pob::Vec3;

// The rays of a batch of tracks, copied out of Python.
struct BatchRays {
  std::vector<Vec3> dirs;
  std::vector<Vec3> centers;
  std::vector<std::size_t> offsets;  // checked: non-negative, non-decreasing, the last at most the ray count
  std::vector<Mat2x3> weights;

  std::size_t track_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// Passes +0, −0 and every finite positive value; otherwise ValueError "threshold must be finite and not
// negative, got <value>".
void check_threshold(double threshold);

// dirs, centers (T, 3), offsets (M + 1,) and weights (T, 2, 3), checked in that order of sentences.
BatchRays batch_rays(const pybind11::array& dirs, const pybind11::array& centers,
                     const pybind11::array& offsets, const pybind11::array& weights);

// None gives none; otherwise the array must have `tracks` rows of three columns.
std::optional<std::vector<Vec3>> per_track_points(const char* name, const std::optional<pybind11::array>& a,
                                                  std::size_t tracks);

// Point indexes from a 1-D integer array (eight dtypes) or a sequence of integers, in order, duplicates
// kept, no upper bound tested. IndexError for a negative index, TypeError for anything else.
std::vector<std::size_t> point_index_list(pybind11::handle obj);

// One row per track: "scored", "bearing", "bearing_cost", "depth_score", "midpoint_bound",
// "bearing_in_front_of_all_cameras", "num_views", "is_finite" (the verdict against `threshold`).
pybind11::dict scores_to_dict(std::span<const std::optional<pob::BearingScore>> scores, double threshold);
// One row per track: "fitted", "bearing", "bearing_cost", "anchor", "direction", "inverse_depth", "point",
// "point_cost", "depth_likelihood_ratio", "in_front_of_all_cameras", "num_views".
pybind11::dict fits_to_dict(std::span<const std::optional<pob::PointBearingFit>> fits);

// New (N, 3) and (N, 2, 3) float64 arrays.
pybind11::array rows3(std::span<const Vec3> rows);
pybind11::array weights3(std::span<const Mat2x3> weights);

// Adds the three functions and five constants, in order.
void register_point_or_bearing(pybind11::module_& m);

}  // namespace orvane_py::analysis::point_or_bearing
