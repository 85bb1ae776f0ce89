/*
 * Builds the JSON reply for one 3-D point and finds the pixel at which a given image observes a
 * point. A query is resolved to a reconstruction and a point index, the viewed track is refreshed
 * if it is on screen, and the point's features are read into `app.sift_cache` before the track
 * rows are written. That order matters because the pixel lookup only reads the cache, and a
 * feature it lacks comes out as null. The second entry point takes a const state and uses the same
 * lookup without filling anything.
 */
#include "vyo_explorer/mcp/point.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane_core/camera/oriented_patch.hpp"
#include "vyo_explorer/mcp/bench/frame.hpp"
#include "vyo_explorer/mcp/bench/listing.hpp"
#include "vyo_explorer/metrics/metrics.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/mcp/resolve.hpp"
#include "vyo_explorer/state/sift_cache.hpp"

namespace vyo_explorer::mcp::read {

namespace {

namespace recon = orvane_core::reconstruction;

// The pixel of observation k: its `.sift` keypoint from the cache, else its stored keypoint.
std::optional<std::array<float, 2>> observed_pixel(const state::SiftCache& cache, scene::ReconId id,
                                                   const recon::PointView& view, std::size_t k) {
  // With feature indexes, an observation stores only a number into its image's `.sift` positions,
  // so `k` must be translated to `f` before the cache can answer.
  if (const auto features = view.feature_indexes()) {
    if (k >= features->size()) return std::nullopt;
    const std::uint32_t f = (*features)[k];
    const auto entry = cache.find(scene::ImageRef{id, view.observations()[k].image_index});
    // The cached entry can hold fewer positions than the index asks for: `f` = 30 against 25
    // positions gives nothing instead of reading past the end.
    if (entry == cache.end() || f >= entry->second.positions_xy.size()) return std::nullopt;
    return entry->second.positions_xy[f];
  }
  return view.keypoint_xy(k);
}

// The viewed point's evaluation block, when the point resolved is the one Track View shows with Edit clear.
std::optional<Json> viewed_evaluation(const state::AppState& app, scene::ReconId id, std::uint32_t index) {
  const auto& cache = app.viewed_tracks;
  // The cached track counts only while its key is still the one being viewed; otherwise it would
  // describe an earlier point.
  if (!cache.current || app.viewed_key() != cache.current) return std::nullopt;
  const auto* entry = cache.find(*cache.current);
  if (entry == nullptr || !entry->track || entry->key.recon != id || entry->key.point != index) return std::nullopt;
  const auto verdicts = app.viewed_verdicts();
  if (!verdicts) return std::nullopt;
  Json rows = bench::observation_rows(app, id, *entry->track);
  auto& list = rows.as_array();
  // Rows and verdicts are paired by position, and the shorter list ends the loop. A verdict that
  // is present but empty is written as null.
  for (std::size_t k = 0; k < list.size() && k < verdicts->size(); ++k) {
    const auto& v = (*verdicts)[k];
    list[k].as_object()["verdict_by_bars"] =
        v ? Json(std::string(orvane_core::bench::verdict_word(*v))) : Json(nullptr);
  }
  Json out = bench::evaluation_of(entry->status, app.viewed_evaluation_running());
  auto& o = out.as_object();
  o["item"] = Json(entry->label);
  o["observations"] = std::move(rows);
  o["thresholds"] = bench::thresholds(app.track_view_thresholds);
  return out;
}

}  // namespace

std::expected<Json, ToolError> get_point(state::AppState& app, const PointQuery& query) {
  const auto found = resolve_point(app, query);
  if (!found) return std::unexpected(found.error());
  const scene::ReconId id{found->first};
  const std::uint32_t index = found->second;
  // Track View was drawn last frame: bring its record up to the point it views now.
  if (app.viewed_tracks.shown) app.refresh_viewed_track();
  const scene::SceneNode* node = app.node(id);
  if (node == nullptr) return std::unexpected(ToolError("That reconstruction is no longer loaded."));
  const auto view = node->edited().point(index);
  if (!view) return std::unexpected(ToolError("That point is not in this version of the reconstruction."));
  // Has to run before the track loop, since `observed_pixel` never loads a feature itself.
  state::warm_track_features(app.sift_cache, *node, index, orvane_progress::Progress::none());

  const recon::Point3D& p = view->point();
  // The point comes from the edited version but the images and cameras from `recon()`, so both
  // indexes are checked against this table before use.
  const auto& table = node->recon().image_table;
  Json track = Json::array();
  const auto observations = view->observations();
  for (std::size_t k = 0; k < observations.size(); ++k) {
    const std::uint32_t image = observations[k].image_index;
    Json row = Json::object();
    auto& o = row.as_object();
    o["camera_image_index"] = Json(image);
    o["name"] = Json(app.image_name(id, image));
    const auto pixel = observed_pixel(app.sift_cache, id, *view, k);
    o["xy"] = pixel ? Json(Json::Array{Json(double((*pixel)[0])), Json(double((*pixel)[1]))}) : Json(nullptr);
    Json error(nullptr);
    // A missing pixel or index leaves the error null, yet the row is still pushed, so the track
    // keeps one row per observation in order.
    if (pixel && image < table.images.size() && table.images[image].camera_index < table.cameras.size()) {
      const auto& img = table.images[image];
      error = render::finite_or_null(
          metrics::compute_observation_metrics(p.position_xyzw, img, table.cameras[img.camera_index], *pixel).first);
    }
    o["reproj_error"] = std::move(error);
    track.as_array().push_back(std::move(row));
  }

  Json out = Json::object();
  auto& o = out.as_object();
  o["at_infinity"] = Json(p.position_xyzw[3] == 0.0);
  o["color"] = Json(Json::Array{Json(std::uint64_t(p.color_rgb[0])), Json(std::uint64_t(p.color_rgb[1])),
                                Json(std::uint64_t(p.color_rgb[2]))});
  o["error"] = render::finite_or_null(p.error);
  o["id"] = Json(scene::point_id(*node, index));
  o["index"] = Json(index);
  const auto& confidence = view->set().normal_confidence;
  // The column is addressed by the view's row, not by the point index.
  o["normal_confidence"] = confidence && view->row() < confidence->size()
                               ? Json(std::uint64_t((*confidence)[view->row()]))
                               : Json(nullptr);
  o["placement"] = render::placement(view->placement());
  // Sent as stored, without dividing by w. When w is 0 the three numbers are a direction, so they
  // have to be read together with "at_infinity".
  o["position"] = render::point({p.position_xyzw[0], p.position_xyzw[1], p.position_xyzw[2]});
  o["reconstruction_label"] = Json(node->label);
  o["track"] = std::move(track);
  if (auto evaluation = viewed_evaluation(app, id, index)) o["evaluation"] = std::move(*evaluation);
  return out;
}

std::optional<std::array<float, 2>> point_observation_xy(const state::AppState& app, scene::ReconId recon,
                                                         std::uint32_t point, scene::ImageRef image) {
  const scene::SceneNode* node = app.node(recon);
  if (node == nullptr) return std::nullopt;
  const auto view = node->edited().point(point);
  if (!view) return std::nullopt;
  const auto observations = view->observations();
  for (std::size_t k = 0; k < observations.size(); ++k) {
    // The first match decides, even when its pixel is unknown; a later observation in the same
    // image is not tried.
    if (observations[k].image_index == image.index) return observed_pixel(app.sift_cache, recon, *view, k);
  }
  return std::nullopt;
}

}  // namespace vyo_explorer::mcp::read
