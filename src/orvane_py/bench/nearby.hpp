#pragma once

// The nearby-track sources of orvane.bench: the per-capture sources object, the per-source option
// setters and the candidate dictionary.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/clusters.hpp"
#include "orvane_core/bench/nearby/constellation.hpp"
#include "orvane_core/bench/nearby/guided.hpp"
#include "orvane_core/bench/nearby/points.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"

namespace orvane_py::bench::nearby {

namespace py = pybind11;
namespace nb = orvane_core::bench::nearby;

// What the matching sources read beside the reconstruction and the photographs. Immutable after
// construction apart from the ray slots, each filled once on first use.
struct PyNearbyTrackSources {
  // The core's cache keeps the intrinsics each slot was built from, so a query over other cameras
  // never reads rays of the old ones.
  std::unique_ptr<nb::KeypointRays> rays;
  std::optional<std::vector<nb::ImageKeypoints>> keypoints;
  std::optional<orvane_core::bench::track_at_pixel::neighbourhood::MatchesClusters> clusters;
  std::optional<std::vector<nb::ImageDescriptors>> descriptors;
  std::size_t image_count = 0;
  py::object forest;  // a LazyKdForest, or None

  bool has_guided() const { return keypoints.has_value() && descriptors.has_value(); }
  bool has_clusters() const { return clusters.has_value(); }
  bool has_constellation() const { return forest && !forest.is_none() && keypoints.has_value(); }
};

// Per-source option records from a dict's entries: true when `name` is a field of the record and
// `value` converted; false, the record unchanged, when it is not a field; the conversion's or the
// word's error raised otherwise.
bool set_points_option(nb::PointsOptions& options, std::string_view name, py::handle value);
bool set_clusters_option(nb::ClusterTracksOptions& options, std::string_view name, py::handle value);
bool set_guided_option(nb::GuidedOptions& options, std::string_view name, py::handle value);
bool set_constellation_option(nb::ConstellationSeedOptions& options, std::string_view name, py::handle value);

// ValueError "unknown option " and the key quoted.
[[noreturn]] void unknown_option(std::string_view key);
// Walks an options dict (None leaves the record alone) in its order through `set`; a key that is not a
// str raises the str conversion's TypeError, one the setter does not know the unknown-option error.
template <class Options, class Set>
void apply_options(py::handle options, Options& record, Set set);

// The candidate dictionary's keys, as the docstrings list them.
#define ORVANE_CANDIDATE_KEYS_DOC                                                                            \
  "  \"source\": str — \"tracks\", \"clusters\", \"guided\" or \"constellation\"\n"                          \
  "  \"id\": int or None — the point, cluster or keypoint row the source calls it\n"                         \
  "  \"position\": list — the world position, three floats\n"                                              \
  "  \"views\": list — the sightings as [image, x, y], the queried image's first\n"                         \
  "  \"query_pixel\": list — the sighting in the queried image, two floats\n"                               \
  "  \"distance_px\": float — from the queried pixel to query_pixel\n"                                      \
  "  \"n_views\": int — the number of sightings\n"                                                          \
  "  \"max_reproj_px\": float — the largest distance between a sighting and the projection of position\n"   \
  "  \"max_ray_angle_deg\": float — the widest angle between two sightings' rays, in degrees\n"             \
  "  \"depth\": float — the depth of position in the queried camera\n"

// The candidate's "source" is layers::source_name of its source.
py::dict candidate_dict(const nb::NearbyCandidate& candidate);
py::list candidate_list(const std::vector<nb::NearbyCandidate>& candidates);

// One image's keypoints from a (positions, affine_shapes) tuple; TypeError for anything but a tuple.
nb::ImageKeypoints keypoints_item(py::handle item);

void add_sources_class(py::module_& m);
// NearbyTrackSources and the single-source functions, in registration order.
void add_nearby_sources(py::module_& m);
void add_constellation_seeds(py::module_& m);
void add_patch_read(py::module_& m);
void add_range_functions(py::module_& m);

}  // namespace orvane_py::bench::nearby

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::bench::nearby {

template <class Options, class Set>
void apply_options(py::handle options, Options& record, Set set) {
  if (!options || options.is_none()) return;
  const py::dict d = helpers::with_note("options", [&] { return helpers::to_dict(options); });
  for (const auto& [key, value] : d) {
    const std::string name = helpers::to_str(key);
    if (!set(record, std::string_view(name), value)) unknown_option(name);
  }
}

}  // namespace orvane_py::bench::nearby
