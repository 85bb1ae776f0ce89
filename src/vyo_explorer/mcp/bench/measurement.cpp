/*
 * Turns the stored readings of one observation into the cluster and track JSON blocks. Each block
 * starts from its optional measurement, writes its own keys and then calls one shared helper for
 * the eight self-similarity keys, so both name these alike. A missing reading becomes null under
 * its key instead of dropping the key, which keeps the key set of a block fixed. Nothing is
 * measured here and no state is kept.
 */
#include "vyo_explorer/mcp/bench/measurement.hpp"

#include <cmath>

#include "vyo_explorer/mcp/bench/frame.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

namespace cb = orvane_core::bench;

// Nine readings in row-major order: cell (r, c) is element 3r + c, so element 4 is the centre. A
// cell that is not finite becomes null without affecting its neighbours.
Json grid(const std::optional<cb::Grid9>& g) {
  if (!g) return Json(nullptr);
  Json rows = Json::array();
  for (int r = 0; r < 3; ++r) {
    Json row = Json::array();
    for (int c = 0; c < 3; ++c) row.as_array().push_back(number((*g)[3 * r + c]));
    rows.as_array().push_back(std::move(row));
  }
  return rows;
}

Json matrix(const ss::Mat2& m) { return shape(m); }

// A stored surface whose length is not a square is reported as null too, since the blocks have no
// way to refuse.
Json surface_or_null(const std::optional<std::vector<double>>& values) {
  if (!values) return Json(nullptr);
  auto rows = surface(*values);
  return rows ? std::move(*rows) : Json(nullptr);
}

// The self-similarity keys both blocks carry, each under "zncc_self_similarity_...".
void self_similarity_keys(Json::Object& o, const cb::SelfSimilarityReading& s,
                          const std::optional<std::string>& world_space_unit) {
  // The unit matters only for ellipses measured as a length on the patch; the radii and the
  // surface are written without it.
  o["zncc_self_similarity_ellipse"] = ellipse_units(s.ellipse, world_space_unit);
  o["zncc_self_similarity_ellipse_grid"] = s.ellipse_grid ? ellipse_grid(*s.ellipse_grid) : Json(nullptr);
  o["zncc_self_similarity_ellipse_middle"] = ellipse_units(s.ellipse_middle, world_space_unit);
  o["zncc_self_similarity_radius"] = number(s.radius);
  o["zncc_self_similarity_radius_grid"] = grid(s.radius_grid);
  o["zncc_self_similarity_radius_middle"] = number(s.radius_middle);
  o["zncc_self_similarity_surface"] = surface_or_null(s.surface);
  o["zncc_self_similarity_tolerance"] = number(s.tolerance);
}

}  // namespace

std::optional<Json> surface(std::span<const double> values) {
  const std::size_t n = values.size();
  // Rounded, not truncated, so a root that lands just below a whole number still gives the right
  // side. The check below then decides: 49 gives 7 and passes, while 48 also rounds to 7 but 7 · 7
  // is not 48.
  const auto k = static_cast<std::size_t>(std::llround(std::sqrt(double(n))));
  // An empty span gives k = 0, which would pass the square test, so it is turned away separately.
  if (k == 0 || k * k != n) return std::nullopt;
  Json rows = Json::array();
  for (std::size_t r = 0; r < k; ++r) {
    Json row = Json::array();
    for (std::size_t c = 0; c < k; ++c) row.as_array().push_back(number(values[r * k + c]));
    rows.as_array().push_back(std::move(row));
  }
  return rows;
}

Json ellipse(const ss::SelfSimilarityEllipse& e) {
  // One axis that is not finite makes the whole ellipse null. An angle that is not finite only
  // nulls its own key.
  if (!std::isfinite(e.axes[0]) || !std::isfinite(e.axes[1])) return Json(nullptr);
  Json out = Json::object();
  auto& o = out.as_object();
  o["axes"] = Json(Json::Array{number(e.axes[0]), number(e.axes[1])});
  o["axes_is_at_least"] = Json(Json::Array{Json(e.axes_is_at_least[0]), Json(e.axes_is_at_least[1])});
  o["major_angle"] = number(e.major_angle);
  o["matrix"] = matrix(e.matrix);
  return out;
}

Json ellipse_units(const std::optional<ss::SelfSimilarityEllipseUnits>& units,
                   const std::optional<std::string>& world_space_unit) {
  if (!units) return Json(nullptr);
  Json out = Json::object();
  auto& o = out.as_object();
  o["grid_px"] = ellipse(units->grid_px);
  o["image_px"] = units->image_px ? ellipse(*units->image_px) : Json(nullptr);
  if (!units->patch) {
    o["patch"] = Json(nullptr);
  } else {
    Json patch = Json::object();
    auto& p = patch.as_object();
    p["ellipse"] = ellipse(units->patch->ellipse);
    // A length is in the reconstruction's world unit, which may be unknown and is then null; an
    // angle is in degrees whatever the caller passes.
    if (units->patch->kind == ss::PatchEllipseKind::Length) {
      p["kind"] = Json("length");
      p["unit"] = world_space_unit ? Json(*world_space_unit) : Json(nullptr);
    } else {
      p["kind"] = Json("angle");
      p["unit"] = Json("degrees");
    }
    o["patch"] = std::move(patch);
  }
  return out;
}

// The same row-major layout as the reading grids; an open ellipse nulls only its own cell.
Json ellipse_grid(const std::array<ss::SelfSimilarityEllipse, 9>& cells) {
  Json rows = Json::array();
  for (int r = 0; r < 3; ++r) {
    Json row = Json::array();
    for (int c = 0; c < 3; ++c) row.as_array().push_back(ellipse(cells[3 * r + c]));
    rows.as_array().push_back(std::move(row));
  }
  return rows;
}

Json cluster_measurement(const cb::Observation& observation) {
  if (!observation.cluster) return Json(nullptr);
  const cb::ClusterMeasurement& m = *observation.cluster;
  Json out = Json::object();
  auto& o = out.as_object();
  // Null until a position has been measured, whereas the seed keys below are always filled.
  o["pixel"] = m.position ? pixel(*m.position) : Json(nullptr);
  o["seed_pixel"] = pixel(m.seed_position);
  o["seed_shape"] = shape(m.seed_shape);
  o["shape"] = m.shape ? shape(*m.shape) : Json(nullptr);
  o["shift_px"] = number(m.shift_px);
  o["status"] = m.status ? Json(std::string(cb::member_status_label(*m.status))) : Json(nullptr);
  o["zncc"] = number(m.zncc);
  o["zncc_grid"] = grid(m.zncc_grid);
  o["zncc_middle"] = number(m.zncc_middle);
  // No world unit is passed for a cluster, so a patch ellipse of the length kind would show a null
  // unit here.
  self_similarity_keys(o, m.self_similarity, std::nullopt);
  return out;
}

Json track_measurement(const cb::Observation& observation, const std::optional<std::string>& world_space_unit) {
  if (!observation.track) return Json(nullptr);
  const cb::TrackMeasurement& m = *observation.track;
  Json out = Json::object();
  auto& o = out.as_object();
  // Widening a float to double is exact, so the reply shows the stored value and not a rounded
  // one.
  o["keypoint"] = m.keypoint ? pixel({double((*m.keypoint)[0]), double((*m.keypoint)[1])}) : Json(nullptr);
  o["projection_offset_px"] = number(m.projection_offset_px);
  o["ray_angle_deg"] = number(m.ray_angle_deg);
  o["reason"] = m.reason ? Json(cb::unmeasured_message(*m.reason)) : Json(nullptr);
  o["reprojection_error"] = number(m.reprojection_error);
  o["seed_shift_px"] = number(m.seed_shift_px);
  o["walked_px"] = number(m.walked_px);
  o["walked_to"] = m.walked_to ? pixel(*m.walked_to) : Json(nullptr);
  o["walked_zncc"] = number(m.walked_zncc);
  o["walked_zncc_grid"] = grid(m.walked_zncc_grid);
  o["walked_zncc_middle"] = number(m.walked_zncc_middle);
  o["zncc"] = number(m.zncc);
  o["zncc_grid"] = grid(m.zncc_grid);
  o["zncc_middle"] = number(m.zncc_middle);
  self_similarity_keys(o, m.self_similarity, world_space_unit);
  return out;
}

}  // namespace vyo_explorer::mcp::bench
