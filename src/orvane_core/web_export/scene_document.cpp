/*
 * Builds the parts of scene.json and joins them into one JSON value. Point positions and camera
 * centers are stored relative to a `center`, so the caller must give the same one to point_block,
 * camera_entries and the SceneDocument for them to line up. Bulk numbers go into byte blocks,
 * written as base64 beside their array descriptions, while per-camera data stays plain JSON.
 * scene_value derives almost nothing itself: it places what those functions and the caller supply,
 * and scene_json turns the result into text.
 */
#include "orvane_core/web_export/scene_document.hpp"

#include <algorithm>

#include "orvane_archive_io/json_writer.hpp"
#include "orvane_core/camera/camera_frustum.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::web_export {

using orvane_archive_io::JsonValue;

namespace {

// The first three values of row `i` of a (P, ≥3) column.
std::array<float, 3> axis_row(const reconstruction::NdArray<float>& column, std::size_t i) {
  // Rows are stepped by the column's own width, so extra values are skipped: with shape (P, 4),
  // row 2 starts at value 8.
  ORVANE_CHECK(column.shape.size() == 2 && column.shape[1] >= 3 && i < column.shape[0], "a patch axis row exists");
  const float* row = column.values.data() + i * column.shape[1];
  return {row[0], row[1], row[2]};
}

JsonValue json_vec3(const std::array<double, 3>& v) { return JsonValue(JsonValue::Array{v[0], v[1], v[2]}); }

}  // namespace

// Entry k of each array describes point kept[k], which keeps the arrays parallel; an empty `kept`
// gives empty arrays.
ByteBlock point_block(const reconstruction::ZuvoReconstruction& r, std::span<const std::uint32_t> kept,
                      const std::array<double, 3>& center, const std::vector<std::uint32_t>* patch_cells,
                      bool with_source_index) {
  const auto& ps = r.point_set;
  const std::size_t n = kept.size();
  std::vector<float> position(3 * n);
  std::vector<std::uint8_t> color_w(4 * n);
  std::vector<std::uint16_t> observations(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = kept[k];
    ORVANE_CHECK(i < ps.points.size() && i < ps.observation_counts.size(), "a kept point exists");
    const auto& p = ps.points[i].position_xyzw;
    const bool finite = p[3] != 0.0;  // a NaN w counts as finite
    // A point with w = 0 is a direction, which moving the origin does not change, so it is stored
    // unshifted. For the others the center is subtracted in double before narrowing to float,
    // which keeps small offsets far from the origin.
    for (std::size_t a = 0; a < 3; ++a)
      position[3 * k + a] = static_cast<float>(finite ? p[a] - center[a] : p[a]);
    for (std::size_t a = 0; a < 3; ++a) color_w[4 * k + a] = ps.points[i].color_rgb[a];
    color_w[4 * k + 3] = finite ? 1 : 0;
    // Saturates instead of wrapping: 70000 observations become 65535, not 4464.
    observations[k] = static_cast<std::uint16_t>(std::min<std::uint32_t>(ps.observation_counts[i], 65535u));
  }
  ByteBlock block;
  block.push_f32("position", position);
  if (patch_cells != nullptr) {
    ORVANE_CHECK(patch_cells->size() == n, "one patch cell per kept point");
    std::vector<float> u(3 * n, 0.0f), v(3 * n, 0.0f);
    for (std::size_t k = 0; k < n; ++k) {
      // A point without a patch keeps zero axes and its kNoPatchCell entry, so the indices still
      // match the other arrays. The axis columns are needed only once some kept point has a cell.
      if ((*patch_cells)[k] == kNoPatchCell) continue;
      ORVANE_CHECK(ps.patch_u_halfvec_xyz && ps.patch_v_halfvec_xyz, "a patch point has its axes");
      const auto ur = axis_row(*ps.patch_u_halfvec_xyz, kept[k]);
      const auto vr = axis_row(*ps.patch_v_halfvec_xyz, kept[k]);
      std::copy(ur.begin(), ur.end(), u.begin() + static_cast<std::ptrdiff_t>(3 * k));
      std::copy(vr.begin(), vr.end(), v.begin() + static_cast<std::ptrdiff_t>(3 * k));
    }
    block.push_f32("patch_u", u);
    block.push_f32("patch_v", v);
    block.push_u32("patch_cell", *patch_cells);
  }
  block.push_u8("color_w", 4, color_w);
  block.push_u16("observations", observations);
  if (with_source_index) block.push_u32("source_index", kept);
  return block;
}

std::uint32_t frustum_grid_side(const camera::intrinsics::CameraIntrinsics& camera) {
  using camera::intrinsics::CameraModelKind;
  // Distortion is asked first, whatever the model. The switch then catches fisheye models that
  // report none: their mapping still bends straight edges, which four corners cannot show. A new
  // angle-based model must be listed here, or it gets a side of 2 when it reports no distortion.
  if (camera.has_distortion()) return 9;
  switch (camera.model.kind()) {
    case CameraModelKind::OpenCvFisheye:
    case CameraModelKind::SimpleRadialFisheye:
    case CameraModelKind::RadialFisheye:
    case CameraModelKind::ThinPrismFisheye:
    case CameraModelKind::RadTanThinPrismFisheye:
    case CameraModelKind::EquidistantFisheye:
    case CameraModelKind::OrvaneFisheye:
      return 9;
    default:
      return 2;
  }
}

// The cameras share one vertex array, and each entry finds its part through "grid": the first
// vertex and the grid side.
CameraEntries camera_entries(const reconstruction::ZuvoReconstruction& r, const std::array<double, 3>& center,
                             double frustum_length, const std::optional<AtlasLayout>& thumbnail_layout) {
  CameraEntries out;
  std::vector<float> vertices;
  const auto& table = r.image_table;
  for (std::size_t i = 0; i < table.images.size(); ++i) {
    const auto& image = table.images[i];
    ORVANE_CHECK(image.camera_index < table.cameras.size(), "an image's camera exists");
    const auto& camera = table.cameras[image.camera_index];
    const auto c = image.camera_center();
    const std::array<double, 3> rel{c[0] - center[0], c[1] - center[1], c[2] - center[2]};
    const auto rt = image.camera_to_world_rotation_flat();
    camera::Mat3 rotation{};
    // Transposes the row-major camera-to-world matrix, giving world-to-camera: rotation[0][1]
    // takes rt[3].
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) rotation[a][b] = rt[3 * b + a];
    const std::uint32_t side = frustum_grid_side(camera);
    // Must be read before this camera's points are appended. It counts vertices, not floats: with
    // 243 floats already stored, it is 81.
    const std::size_t first = vertices.size() / 3;
    const auto grid = camera::frustum::compute_distorted_frustum_grid(rel, rotation, camera, side - 1, frustum_length);
    for (const double x : grid.points) vertices.push_back(static_cast<float>(x));

    JsonValue e = JsonValue::object();
    e["center"] = json_vec3(rel);
    e["grid"] = JsonValue(JsonValue::Array{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(side)});
    e["name"] = image.name;
    const auto& q = image.quaternion_wxyz;
    // The conjugate is the inverse rotation for a unit quaternion; nothing here normalizes it.
    e["rotation_wxyz"] = JsonValue(JsonValue::Array{q[0], -q[1], -q[2], -q[3]});
    if (thumbnail_layout) {
      const std::size_t per = thumbnail_layout->per_page();
      // Page and slot within the page, so thumbnails must be laid out in image order: with 256 per
      // page, image 300 gives [1, 44].
      e["thumb"] = JsonValue(JsonValue::Array{static_cast<std::uint64_t>(i / per), static_cast<std::uint64_t>(i % per)});
    }
    out.cameras.as_array().push_back(std::move(e));
  }
  out.frustums.push_f32("vertex", vertices);
  return out;
}

JsonValue scene_value(const SceneDocument& d) {
  JsonValue doc = JsonValue::object();
  JsonValue atlases = JsonValue::object();
  atlases["patches"] = d.patch_atlas;
  atlases["thumbnails"] = d.thumbnail_atlas;
  doc["atlases"] = std::move(atlases);
  doc["cameras"] = d.cameras.cameras;
  doc["center"] = json_vec3(d.center);
  doc["format"] = std::uint64_t{1};
  doc["frustum_arrays"] = d.cameras.frustums.arrays;
  // Recomputed here, not taken from the camera entries, so camera_entries must have been called
  // with length_scale / 2 for this number to match the vertices.
  doc["frustum_length"] = d.length_scale / 2.0;
  doc["frustums_b64"] = d.cameras.frustums.base64();
  doc["generator"] = d.generator;
  doc["length_scale"] = d.length_scale;
  doc["point_size"] = d.point_size;
  JsonValue points = JsonValue::object();
  points["arrays"] = d.points.arrays;
  points["at_infinity"] = d.at_infinity;
  // The counts are copied as given, so the caller keeps them in step with the point block.
  points["count"] = d.count;
  points["left_out"] = d.left_out;
  points["with_patch"] = d.with_patch;
  doc["points"] = std::move(points);
  doc["points_b64"] = d.points.base64();
  doc["radius"] = d.radius;
  JsonValue source = JsonValue::object();
  source["content_xxh128"] = d.content_xxh128.empty() ? JsonValue(nullptr) : JsonValue(d.content_xxh128);
  source["name"] = d.source_name ? JsonValue(*d.source_name) : JsonValue(nullptr);
  doc["source"] = std::move(source);
  doc["view"] = d.view;
  return doc;
}

std::string scene_json(const SceneDocument& d) { return orvane_archive_io::json_value_text(scene_value(d)); }

}  // namespace orvane_core::web_export
