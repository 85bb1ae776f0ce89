/*
 * Turns the viewer's live state into nested JSON objects, building a new document from what it is
 * given on every call. `scene` is the widest builder: it calls `reconstruction` once per node and
 * then adds `selection`, `view` and the status line. Stored references to nodes are looked up
 * through `app.node` while rendering, and the `_or_null` helpers turn a failed lookup into null.
 * Small array builders at the top fix the component order that the larger documents share.
 */
#include "vyo_explorer/mcp/render.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "vyo_explorer/mcp/layout.hpp"
#include "vyo_explorer/mcp/read.hpp"

namespace vyo_explorer::mcp::render {

namespace {

constexpr double DEGREES = 180.0 / std::numbers::pi;

Json numbers(std::initializer_list<double> values) {
  Json::Array out;
  for (double v : values) out.emplace_back(v);
  return Json(std::move(out));
}

// Scalar part first, to match the `_wxyz` ending of the keys it is stored under.
Json quaternion(const orvane_core_base::geometry::RotQuaternion& q) { return numbers({q.w, q.x, q.y, q.z}); }

Json label_or_null(const scene::SceneNode* node) { return node ? Json(node->label) : Json(nullptr); }

// The image's name in the node's current version, or null when the node or the image has gone.
Json image_name_or_null(const scene::SceneNode* node, std::uint32_t index) {
  if (node == nullptr) return Json(nullptr);
  const auto& images = node->recon().image_table.images;
  // A stored index is not tied to the current table, so it is checked first: with 4 images, index
  // 4 gives null instead of a read past the end.
  return index < images.size() ? Json(images[index].name) : Json(nullptr);
}

// All three parts are needed together: a single axis, or axes without bitmaps, counts as no patch
// data.
bool has_patch_data(const orvane_core::reconstruction::ZuvoReconstruction& recon) {
  const auto& set = recon.point_set;
  return set.patch_u_halfvec_xyz.has_value() && set.patch_v_halfvec_xyz.has_value() &&
         set.patch_bitmaps_y_x_rgba != nullptr;
}

}  // namespace

Json point(const std::array<double, 3>& v) { return numbers({v[0], v[1], v[2]}); }
// Gives the same array as `point`; the callers here use this one for directions and axes, and
// `point` for positions.
Json vector(const std::array<double, 3>& v) { return numbers({v[0], v[1], v[2]}); }

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Both percentiles are picked by position, without interpolation. For 10 finite errors median_at
// is 5, the upper of the two middle values, and p95_at is min(9, 950 / 100) = 9, the maximum. For
// 100 errors the positions are 50 and 95.
Json error_stats(std::span<const double> errors) {
  std::vector<double> finite;
  finite.reserve(errors.size());
  double sum = 0.0;
  for (double e : errors) {
    // A NaN would break the ordering that nth_element relies on and spoil the sum, so the filter
    // comes before both.
    if (!std::isfinite(e)) continue;
    finite.push_back(e);
    sum += e;
  }
  // Past this point k is at least 1; with 0, k - 1 would wrap around and the mean would divide by
  // zero.
  if (finite.empty()) return Json(nullptr);
  const std::size_t k = finite.size();
  const std::size_t median_at = k / 2, p95_at = std::min(k - 1, 95 * k / 100);
  // Two selections instead of a sort: the p95 position is never below the median's.
  std::nth_element(finite.begin(), finite.begin() + std::ptrdiff_t(median_at), finite.end());
  // Copied before the second selection, whose range starts at this position and may put another
  // element there.
  const double median = finite[median_at];
  std::nth_element(finite.begin() + std::ptrdiff_t(median_at), finite.begin() + std::ptrdiff_t(p95_at), finite.end());
  Json out = Json::object();
  auto& o = out.as_object();
  o["mean"] = Json(sum / double(k));
  o["median"] = Json(median);
  o["p95"] = Json(finite[p95_at]);
  return out;
}

Json camera_intrinsics(const orvane_core::camera::intrinsics::CameraIntrinsics& camera) {
  Json parameters = Json::object();
  // A non-finite parameter keeps its name and gets a null value, so the set of names stays
  // complete.
  for (const auto& [name, value] : camera.parameters()) parameters.as_object()[name] = finite_or_null(value);
  Json out = Json::object();
  auto& o = out.as_object();
  o["camera_model"] = Json(std::string(camera.model.name()));
  o["height"] = Json(camera.height);
  o["parameters"] = std::move(parameters);
  o["width"] = Json(camera.width);
  return out;
}

// Draws on two views of the node: image and camera counts, feature source and patch flag come from
// `recon()`, while point and observation counts come from `edited()`. `index_files` is stored as
// handed in.
Json reconstruction(const scene::SceneNode& node, std::optional<scene::ReconId> solo, Json index_files) {
  if (node.history.current_version().released()) {
    throw std::logic_error("a history's cursor rests on a released version");
  }
  const auto& edited = node.edited();
  const auto& base = node.recon();
  Json out = Json::object();
  auto& o = out.as_object();
  o["content_hash"] = Json(scene::version_hash_prefix(node));

  Json counts = Json::object();
  auto& c = counts.as_object();
  c["camera_images"] = Json(std::uint64_t(base.image_table.images.size()));
  c["camera_intrinsics"] = Json(std::uint64_t(base.image_table.cameras.size()));
  c["observations"] = Json(std::uint64_t(edited.observation_count()));
  c["points"] = Json(std::uint64_t(edited.point_count()));
  c["points_at_infinity"] = Json(std::uint64_t(edited.infinity_point_count()));
  o["counts"] = std::move(counts);

  Json display = Json::object();
  auto& d = display.as_object();
  // With the solo on another node, a visible node reports visible true but drawn false. A hidden
  // node stays undrawn even when it is the solo itself.
  d["drawn"] = Json(node.visible && (!solo || *solo == node.id));
  d["interactive"] = Json(node.interactive);
  d["show_camera_images"] = Json(node.show_camera_images);
  d["show_patches"] = Json(node.show_patches);
  d["show_points"] = Json(node.show_points);
  d["show_points_at_infinity"] = Json(node.show_points_at_infinity);
  d["tint"] = node.tint ? Json(std::string(node.tint->name)) : Json(nullptr);
  d["visible"] = Json(node.visible);
  o["display"] = std::move(display);

  o["feature_source"] = Json(std::string(orvane_core::reconstruction::feature_source_name(base.point_set.observation_source)));
  o["has_patch_data"] = Json(has_patch_data(base));
  o["index_files"] = std::move(index_files);
  o["label"] = Json(node.label);
  o["path"] = node.path ? Json(node.path->string()) : Json(nullptr);

  const auto& t = node.history.current_version().transform;
  Json transform = Json::object();
  auto& tr = transform.as_object();
  tr["rotation_wxyz"] = quaternion(t.rotation);
  tr["scale"] = Json(t.scale);
  tr["translation"] = point(t.translation);
  o["transform"] = std::move(transform);
  o["transformed"] = Json(node.has_transform());
  return out;
}

// A null entry means that nothing of that kind is selected. An entry with an index but a null
// label means that the selection is still stored while its node has gone.
Json selection(const state::AppState& app) {
  Json out = Json::object();
  auto& o = out.as_object();
  if (app.selected_image) {
    const scene::SceneNode* n = app.node(app.selected_image->recon);
    Json image = Json::object();
    image.as_object()["index"] = Json(app.selected_image->index);
    image.as_object()["name"] = image_name_or_null(n, app.selected_image->index);
    image.as_object()["reconstruction_label"] = label_or_null(n);
    o["camera_image"] = std::move(image);
  } else {
    o["camera_image"] = Json(nullptr);
  }
  if (app.selected_camera) {
    const scene::SceneNode* n = app.node(app.selected_camera->recon);
    Json camera = Json::object();
    camera.as_object()["camera_intrinsics_index"] = Json(app.selected_camera->camera);
    camera.as_object()["reconstruction_label"] = label_or_null(n);
    o["camera_intrinsics"] = std::move(camera);
  } else {
    o["camera_intrinsics"] = Json(nullptr);
  }
  if (app.selected_point) {
    const scene::SceneNode* n = app.node(app.selected_point->first);
    Json pt = Json::object();
    // The id is built from the node, so it is lost with the node, while the stored index survives.
    pt.as_object()["id"] = n ? Json(scene::point_id(*n, app.selected_point->second)) : Json(nullptr);
    pt.as_object()["index"] = Json(app.selected_point->second);
    pt.as_object()["reconstruction_label"] = label_or_null(n);
    o["point"] = std::move(pt);
  } else {
    o["point"] = Json(nullptr);
  }
  // Nothing selected and a node that has gone both end as the same null here.
  o["reconstruction_label"] = app.selected_recon ? label_or_null(app.node(*app.selected_recon)) : Json(nullptr);
  return out;
}

Json selection_reply(const state::AppState& app) {
  Json out = Json::object();
  out.as_object()["selection"] = selection(app);
  return out;
}

Json view(const state::AppState& app, const viewer_3d::Viewer3D& viewer) {
  const auto& cam = viewer.camera;
  const double f = cam.fov_short_axis;
  const auto [w, h] = viewer.viewport_px;
  Json derived = Json::object();
  auto& d = derived.as_object();
  d["forward"] = vector(cam.camera.forward());
  // Either zero would end in a division by zero: h divides the aspect ratio, and w = 0 makes that
  // ratio 0, which then divides the tangent.
  if (w == 0 || h == 0) {
    d["fov_horizontal_deg"] = Json(nullptr);
    d["fov_vertical_deg"] = Json(nullptr);
  } else {
    const double a = double(w) / double(h);
    // f, in radians, spans the shorter side, so it is the vertical angle unless the viewport is
    // taller than wide. Tangents of half angles scale with side length; the angles do not. For f =
    // 45 degrees, 1600x900 gives vertical 45 and horizontal about 72.7; 900x1600 has a = 0.5625,
    // giving vertical about 72.7 and horizontal 45 again.
    const double vertical = a >= 1.0 ? f : 2.0 * std::atan(std::tan(f / 2.0) / a);
    const double horizontal = 2.0 * std::atan(std::tan(vertical / 2.0) * a);
    d["fov_horizontal_deg"] = Json(horizontal * DEGREES);
    d["fov_vertical_deg"] = Json(vertical * DEGREES);
  }
  d["target"] = point(cam.camera.target());
  d["up"] = vector(cam.camera.up());
  Json::Array px;
  px.emplace_back(w);
  px.emplace_back(h);
  d["viewport_px"] = Json(std::move(px));

  Json out = Json::object();
  auto& o = out.as_object();
  o["derived"] = std::move(derived);
  o["fov_short_axis_deg"] = Json(f * DEGREES);
  if (viewer.camera_view) {
    const scene::SceneNode* n = app.node(scene::ReconId{viewer.camera_view->recon});
    Json through = Json::object();
    through.as_object()["camera_image_index"] = Json(viewer.camera_view->image);
    through.as_object()["name"] = image_name_or_null(n, viewer.camera_view->image);
    through.as_object()["reconstruction_label"] = label_or_null(n);
    o["looking_through"] = std::move(through);
  } else {
    o["looking_through"] = Json(nullptr);
  }
  o["near"] = Json(cam.near);
  o["orientation_wxyz"] = quaternion(cam.camera.orientation);
  o["position"] = point(cam.camera.position);
  o["target_distance"] = Json(cam.camera.distance);
  o["world_up"] = vector(cam.world_up);
  return out;
}

Json placement(const std::optional<orvane_core::camera::oriented_patch::OrientedPatch>& patch) {
  if (!patch) return Json(nullptr);
  Json out = Json::object();
  auto& o = out.as_object();
  o["center"] = point(patch->center);
  o["half_extent"] = numbers({patch->half_extent[0], patch->half_extent[1]});
  o["normal"] = vector(patch->normal());
  o["u_axis"] = vector(patch->u_axis);
  o["v_axis"] = vector(patch->v_axis);
  return out;
}

Json camera_image_row(std::span<const orvane_core::reconstruction::ZuvoImage> images, std::uint32_t index,
                      std::uint64_t observations) {
  if (index >= images.size()) throw std::logic_error("a camera-image row past the image table");
  const auto& image = images[index];
  Json out = Json::object();
  auto& o = out.as_object();
  o["camera_intrinsics_index"] = Json(image.camera_index);
  o["center"] = point(image.camera_center());
  o["index"] = Json(index);
  o["name"] = Json(image.name);
  o["observations"] = Json(observations);
  return out;
}

std::optional<std::string> status_message(const action_log::ActionLog& log) {
  const auto& entries = log.entries();
  // The test runs before the decrement, so the unsigned index goes from size - 1 down to 0 and an
  // empty log skips the loop.
  for (std::size_t i = entries.size(); i-- > 0;) {
    const action_log::Entry& e = entries[i];
    // Successful reads are passed over so that they do not hide the last change; a failed read
    // ends the search and is shown.
    if (e.kind.tag() == action_log::Kind::Query && !e.failed) continue;
    return e.actor == action_log::Actor::Mcp ? "MCP: " + e.text : e.text;
  }
  return std::nullopt;
}

Json scene(const state::AppState& app, const viewer_3d::Viewer3D& viewer,
           const std::optional<vyo_explorer::window::WindowObservation>& observed, const IndexFilesOf& index_files) {
  Json::Array nodes;
  nodes.reserve(app.nodes.size());
  // Name lookup before `::` ignores functions, so `scene::` still means the namespace inside a
  // function of the same name.
  for (const scene::SceneNode& n : app.nodes) {
    // Calling an empty std::function throws, so it is tested before use.
    nodes.push_back(reconstruction(n, app.solo, index_files ? index_files(app, n.id) : Json::object()));
  }
  Json out = Json::object();
  auto& o = out.as_object();
  o["scene"] = Json(std::move(nodes));
  o["selection"] = selection(app);
  o["solo"] = app.solo ? label_or_null(app.node(*app.solo)) : Json(nullptr);
  o["view"] = view(app, viewer);
  const auto status = status_message(app.action_log);
  o["status_message"] = status ? Json(*status) : Json(nullptr);
  const auto background = read::background_summary(app);
  o["background_task"] = background ? *background : Json(nullptr);
  o["action_log_revision"] = Json(app.action_log.last_revision());
  o["window_title"] = Json(app.window_title());
  o["window"] = observed ? window::block(*observed, std::nullopt) : Json(nullptr);
  return out;
}

}  // namespace vyo_explorer::mcp::render
