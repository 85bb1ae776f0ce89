#include <cstddef>
#include <limits>
#include <string>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/nearby/constellation.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/layers.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/dict_keys.hpp"

namespace orvane_py::bench::nearby {

namespace h = orvane_py::helpers;

namespace options_local {

std::size_t to_count(py::handle v) { return static_cast<std::size_t>(h::to_u64(v)); }

// Past float's range a number is an infinity of its sign, never an undefined narrowing.
float to_single(py::handle v) {
  const double x = h::to_f64(v);
  constexpr double top = std::numeric_limits<float>::max();
  if (x > top) return std::numeric_limits<float>::infinity();
  if (x < -top) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

// The core's parse of a word, its refusal as ValueError.
template <class Parse>
auto word(py::handle v, Parse parse) {
  const std::string text = h::to_str(v);
  auto parsed = parse(text);
  if (!parsed) refused(parsed.error());
  return *parsed;
}

}  // namespace options_local

void unknown_option(std::string_view key) {
  using namespace options_local;
  refused("unknown option " + orvane_archive_io::debug_quoted(key));
}

bool set_points_option(nb::PointsOptions& o, std::string_view name, py::handle v) {
  using namespace options_local;
  if (name == "radius_px") o.radius_px = h::to_f64(v);
  else if (name == "max_points") o.max_points = to_count(v);
  else if (name == "min_views") o.min_views = to_count(v);
  else if (name == "max_reproj_px") o.max_reproj_px = h::to_f64(v);
  else return false;
  return true;
}

bool set_clusters_option(nb::ClusterTracksOptions& o, std::string_view name, py::handle v) {
  using namespace options_local;
  if (name == "radius_px") o.radius_px = h::to_f64(v);
  else if (name == "max_clusters") o.max_clusters = to_count(v);
  else if (name == "max_reproj_px") o.max_reproj_px = h::to_f64(v);
  else if (name == "members") o.members = word(v, nb::parse_cluster_members);
  else return false;
  return true;
}

bool set_guided_option(nb::GuidedOptions& o, std::string_view name, py::handle v) {
  using namespace options_local;
  if (name == "radius_px") o.radius_px = h::to_f64(v);
  else if (name == "max_keypoints") o.max_keypoints = to_count(v);
  else if (name == "skip_px") o.skip_px = h::to_f64(v);
  else if (name == "epipolar_px") o.epipolar_px = h::to_f64(v);
  else if (name == "min_views") o.min_views = to_count(v);
  else if (name == "max_reproj_px") o.max_reproj_px = h::to_f64(v);
  else if (name == "ratio") o.ratio = to_single(v);
  else if (name == "max_distance") o.max_distance = to_single(v);
  else if (name == "loose_distance") o.loose_distance = to_single(v);
  else return false;
  return true;
}

bool set_constellation_option(nb::ConstellationSeedOptions& o, std::string_view name, py::handle v) {
  using namespace options_local;
  if (name == "target") o.target = to_count(v);
  else if (name == "min_inliers") o.min_inliers = to_count(v);
  else if (name == "seed_radius_px") o.seed_radius_px = h::to_f64(v);
  else if (name == "max_reproj_px") o.max_reproj_px = h::to_f64(v);
  else if (name == "lateral_max") o.lateral_max = to_count(v);
  else if (name == "lateral_radius_px") o.lateral_radius_px = h::to_f64(v);
  else if (name == "at") o.at = word(v, nb::parse_constellation_at);
  else return false;
  return true;
}

namespace options_local {

py::list floats(std::initializer_list<double> values) {
  return h::list_of(values.size(), [&](std::size_t i) { return py::float_(values.begin()[i]); });
}

}  // namespace options_local

py::dict candidate_dict(const nb::NearbyCandidate& c) {
  using namespace options_local;
  py::list views = h::list_of(c.views.size(), [&](std::size_t i) {
    const auto& s = c.views[i];
    py::list row(3);
    PyList_SET_ITEM(row.ptr(), 0, py::int_(s.image).release().ptr());
    PyList_SET_ITEM(row.ptr(), 1, py::float_(s.pixel[0]).release().ptr());
    PyList_SET_ITEM(row.ptr(), 2, py::float_(s.pixel[1]).release().ptr());
    return row;
  });
  py::dict d;
  d[h::key<"source">()] = layers::source_name(c.source);
  d[h::key<"id">()] = c.id ? py::object(py::int_(*c.id)) : py::object(py::none());
  d[h::key<"position">()] = floats({c.position[0], c.position[1], c.position[2]});
  d[h::key<"views">()] = views;
  d[h::key<"query_pixel">()] = floats({c.query_pixel[0], c.query_pixel[1]});
  d[h::key<"distance_px">()] = py::float_(c.distance_px);
  d[h::key<"n_views">()] = py::int_(c.views.size());
  d[h::key<"max_reproj_px">()] = py::float_(c.max_reproj_px);
  d[h::key<"max_ray_angle_deg">()] = py::float_(c.max_ray_angle_deg);
  d[h::key<"depth">()] = py::float_(c.depth);
  return d;
}

py::list candidate_list(const std::vector<nb::NearbyCandidate>& candidates) {
  using namespace options_local;
  py::list out;
  for (const auto& c : candidates) out.append(candidate_dict(c));
  return out;
}

}  // namespace orvane_py::bench::nearby
