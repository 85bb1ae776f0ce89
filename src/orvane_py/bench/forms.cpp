/*
 * Turns core bench records into new Python dictionaries and arrays. The small array helpers feed
 * the ellipse, provenance and measurement builders, and observation_to_dict joins those into one
 * dictionary per observation. An empty optional leaves its key out, mostly through set_if, while
 * units_to_dict writes None instead so that its keys stay fixed. No state is kept between calls,
 * but each function creates Python objects, so the caller must hold the GIL.
 */
#include "orvane_py/bench/forms.hpp"

#include <cmath>
#include <cstddef>
#include <type_traits>

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;
namespace ss = orvane_core::patch::self_similarity;

py::object pixel_array(const core::Vec2d& p) { return h::f64_array(p, {2}); }

py::object vec3_array(const core::Vec3& v) { return h::f64_array(v, {3}); }

// Flattened row by row, so element [1, 0] of the array is s[1][0], the third of the four values.
py::object shape_array(const core::Shape2& s) {
  const std::array<double, 4> values{s[0][0], s[0][1], s[1][0], s[1][1]};
  return h::f64_array(values, {2, 2});
}

// The nine cells lie flat and are taken row by row: cell 5 becomes element [1, 2].
py::object grid_array(const core::Grid9& g) { return h::f64_array(g, {3, 3}); }

namespace {

// Kept in single precision like the keypoint itself; f64_array would widen it, and the dtype seen
// from Python would change.
py::object keypoint_array(const std::array<float, 2>& k) {
  py::array_t<float> out(2);
  out.mutable_at(0) = k[0];
  out.mutable_at(1) = k[1];
  return out;
}

// A numpy bool array of shape (2,), not a tuple, so it lines up element by element with the axes
// array it describes.
py::object bool_pair(const std::array<bool, 2>& b) {
  py::array_t<bool> out(2);
  out.mutable_at(0) = b[0];
  out.mutable_at(1) = b[1];
  return out;
}

// Unlike the measurement dictionaries, this one has all its keys every time: a missing image or
// patch ellipse is None, so a reader may index without testing for the key.
py::dict units_to_dict(const ss::SelfSimilarityEllipseUnits& u) {
  py::dict d;
  d["grid_px"] = ellipse_to_dict(u.grid_px);
  // The py::object wrapper gives both arms of the conditional one type.
  d["image_px"] = u.image_px ? py::object(ellipse_to_dict(*u.image_px)) : py::none();
  if (u.patch) {
    py::dict patch;
    patch["kind"] = u.patch->kind == ss::PatchEllipseKind::Length ? "length" : "angle";
    patch["ellipse"] = ellipse_to_dict(u.patch->ellipse);
    d["patch"] = patch;
  } else {
    d["patch"] = py::none();
  }
  return d;
}

// Writes the key only when the optional holds a value; a measured 0.0 is still written. The Python
// form is chosen from T at compile time, and the last branch takes whatever is left as a Shape2,
// so an optional of a new type, such as int, fails to compile until it gets its own branch.
template <class T>
void set_if(py::dict& d, const char* key, const std::optional<T>& v) {
  if (!v) return;
  if constexpr (std::is_same_v<T, double>) {
    d[key] = py::float_(*v);
  } else if constexpr (std::is_same_v<T, core::Grid9>) {
    d[key] = grid_array(*v);
  } else if constexpr (std::is_same_v<T, core::Vec2d>) {
    d[key] = pixel_array(*v);
  } else {
    d[key] = shape_array(*v);
  }
}

// Adds at most one number to "kind", under a key that depends on the alternative held. An
// alternative not named in the visitor yields "kind" alone.
py::dict provenance_to_dict(const core::Provenance& p) {
  py::dict d;
  d["kind"] = std::string(core::provenance_word(p));
  std::visit([&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, core::provenance::Descriptor>) d["feature"] = py::int_(v.feature);
    if constexpr (std::is_same_v<V, core::provenance::Search>) d["inliers"] = py::int_(v.inliers);
    if constexpr (std::is_same_v<V, core::provenance::Point>) d["point"] = py::int_(v.point);
  }, p);
  return d;
}

// The seed's position and shape are plain members and so are written every time; the other keys
// appear only once there is a value for them.
py::dict cluster_to_dict(const core::ClusterMeasurement& c) {
  py::dict d;
  d["seed_position"] = pixel_array(c.seed_position);
  d["seed_shape"] = shape_array(c.seed_shape);
  set_if(d, "position", c.position);
  set_if(d, "shape", c.shape);
  set_if(d, "zncc", c.zncc);
  set_if(d, "zncc_middle", c.zncc_middle);
  set_if(d, "zncc_grid", c.zncc_grid);
  set_if(d, "shift_px", c.shift_px);
  set_self_similarity(d, c.self_similarity);
  if (c.status) d["status"] = std::string(core::member_status_label(*c.status));
  return d;
}

// No key is guaranteed here: a track with nothing measured and no reason gives an empty
// dictionary.
py::dict track_to_dict(const core::TrackMeasurement& t) {
  py::dict d;
  if (t.keypoint) d["keypoint"] = keypoint_array(*t.keypoint);
  set_if(d, "zncc", t.zncc);
  set_if(d, "zncc_middle", t.zncc_middle);
  set_if(d, "seed_shift_px", t.seed_shift_px);
  set_if(d, "projection_offset_px", t.projection_offset_px);
  set_if(d, "reprojection_error", t.reprojection_error);
  set_if(d, "ray_angle_deg", t.ray_angle_deg);
  set_if(d, "walked_px", t.walked_px);
  set_if(d, "walked_zncc", t.walked_zncc);
  set_if(d, "walked_zncc_middle", t.walked_zncc_middle);
  set_if(d, "zncc_grid", t.zncc_grid);
  set_if(d, "walked_zncc_grid", t.walked_zncc_grid);
  set_self_similarity(d, t.self_similarity);
  set_if(d, "walked_to", t.walked_to);
  if (t.reason) d["reason"] = core::unmeasured_message(*t.reason);
  return d;
}

}  // namespace

py::dict ellipse_to_dict(const ss::SelfSimilarityEllipse& e) {
  py::dict d;
  d["axes"] = h::f64_array(e.axes, {2});
  d["axes_is_at_least"] = bool_pair(e.axes_is_at_least);
  d["major_angle"] = py::float_(e.major_angle);
  d["matrix"] = shape_array(e.matrix);
  return d;
}

// Regroups nine ellipses into one array per field, with the grid's row and column as the leading
// axes. For cell 5, matrix[1][0] goes to flat place 5 * 4 + 1 * 2 + 0 = 22, which is element [1,
// 2, 1, 0] of the (3, 3, 2, 2) array.
py::dict ellipse_grid_to_dict(const std::array<ss::SelfSimilarityEllipse, 9>& cells) {
  std::array<double, 18> axes{};
  std::array<double, 9> angles{};
  std::array<double, 36> matrices{};
  py::array_t<bool> at_least({3, 3, 2});
  // Written through the raw pointer, which works because a new array_t is contiguous and
  // row-major. Its memory starts uninitialised, so the loop has to fill all 18 flags.
  auto flags = at_least.mutable_data();
  for (std::size_t c = 0; c < 9; ++c) {
    for (std::size_t k = 0; k < 2; ++k) {
      axes[c * 2 + k] = cells[c].axes[k];
      flags[c * 2 + k] = cells[c].axes_is_at_least[k];
      for (std::size_t l = 0; l < 2; ++l) matrices[c * 4 + k * 2 + l] = cells[c].matrix[k][l];
    }
    angles[c] = cells[c].major_angle;
  }
  py::dict d;
  d["axes"] = h::f64_array(axes, {3, 3, 2});
  d["axes_is_at_least"] = at_least;
  d["major_angle"] = h::f64_array(angles, {3, 3});
  d["matrix"] = h::f64_array(matrices, {3, 3, 2, 2});
  return d;
}

// Adds its keys straight to the caller's dictionary rather than nesting them, so the cluster and
// track forms carry the same key names at their top level.
void set_self_similarity(py::dict& d, const core::SelfSimilarityReading& r) {
  if (r.ellipse) d["zncc_self_similarity_ellipse"] = units_to_dict(*r.ellipse);
  if (r.ellipse_middle) d["zncc_self_similarity_ellipse_middle"] = units_to_dict(*r.ellipse_middle);
  set_if(d, "zncc_self_similarity_tolerance", r.tolerance);
  set_if(d, "zncc_self_similarity_radius", r.radius);
  set_if(d, "zncc_self_similarity_radius_middle", r.radius_middle);
  set_if(d, "zncc_self_similarity_radius_grid", r.radius_grid);
  if (r.ellipse_grid) d["zncc_self_similarity_ellipse_grid"] = ellipse_grid_to_dict(*r.ellipse_grid);
  if (r.surface) {
    const std::size_t n = r.surface->size();
    // The side is rounded and then squared again to test it: 121 values give 11 and pass, while
    // 120 also round to 11 and are refused because 121 is not 120. An empty surface passes as a 0
    // by 0 array.
    const auto s = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(n))));
    // Shaped only as the square it should be: a count that is no square is a broken reading, not data.
    if (s * s != n)
      h::raise(PyExc_RuntimeError,
               fmt::format("a self-similarity surface of {} values is not a square", n));
    d["zncc_self_similarity_surface"] =
        h::f64_array(*r.surface, {static_cast<py::ssize_t>(s), static_cast<py::ssize_t>(s)});
  }
}

// The cluster and track parts are tested separately, so a dictionary may hold either, both or
// neither.
py::dict observation_to_dict(const core::Observation& o) {
  py::dict d;
  d["image"] = py::int_(o.image);
  d["provenance"] = provenance_to_dict(o.provenance);
  d["verdict"] = std::string(core::verdict_word(o.verdict));
  d["pinned"] = py::bool_(o.pinned);
  if (o.cluster) d["cluster"] = cluster_to_dict(*o.cluster);
  if (o.track) d["track"] = track_to_dict(*o.track);
  return d;
}

py::dict origin_to_dict(const core::TrackOrigin& o) {
  py::dict d;
  d["version"] = py::int_(o.version);
  d["point"] = py::int_(o.point);
  return d;
}

// Folds each half extent into its axis, so the vectors carry direction and size together: a u axis
// of (0, 1, 0) with half extent 0.5 gives (0, 0.5, 0).
py::dict placement_to_dict(const orvane_core::patch::cloud::OrientedPatch& p) {
  core::Vec3 u{}, v{};
  for (std::size_t i = 0; i < 3; ++i) {
    u[i] = p.u_axis[i] * p.half_extent[0];
    v[i] = p.v_axis[i] * p.half_extent[1];
  }
  py::dict d;
  d["center"] = vec3_array(p.center);
  d["u_halfvec"] = vec3_array(u);
  d["v_halfvec"] = vec3_array(v);
  d["w"] = py::float_(p.w);
  return d;
}

py::dict thresholds_to_dict(const core::Thresholds& t) {
  py::dict d;
  d["min_zncc"] = py::float_(t.min_zncc);
  d["min_zncc_middle"] = py::float_(t.min_zncc_middle);
  d["max_shift_px"] = py::float_(t.max_shift_px);
  d["max_zncc_self_similarity_radius"] = py::float_(t.max_zncc_self_similarity_radius);
  d["max_projection_error_px"] = py::float_(t.max_projection_error_px);
  d["geometry_search_min_relative_zncc"] = py::float_(t.geometry_search_min_relative_zncc);
  return d;
}

}  // namespace orvane_py::bench
