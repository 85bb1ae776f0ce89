/*
 * Resolves one image's camera pose into the forms the panel shows, and draws them with the image's
 * place in its rig. Pose::resolve does the pose arithmetic up front and show_extrinsics lays out
 * its result, so the two must be given the same node and image. A click on a frame choice writes
 * to the caller's PoseFrame but leaves the Pose being drawn as it was; the new frame shows once
 * the caller resolves again. The rig part is not held in the Pose: rig_block reads it from the
 * reconstruction each time the section is drawn.
 */
#include "vyo_explorer/intrinsics_detail/extrinsics.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "vyo_explorer/widgets/elide.hpp"
#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/document/scene_node.hpp"

namespace vyo_explorer::intrinsics_detail::extrinsics {

namespace ci = orvane_core::camera::intrinsics;
using orvane_core_base::geometry::RigidTransform;

// Gates the matrix product in Pose::resolve. For the other models the projection stays empty, and
// show_extrinsics says so in words instead of drawing a grid.
bool has_linear_projection(const ci::CameraIntrinsics& camera) {
  const ci::CameraModelKind kind = camera.model.kind();
  return !ci::is_angle_based(kind) && kind != ci::CameraModelKind::Equirectangular;
}

// Rotation, translation and quaternion are all read from one RigidTransform after any node
// transform is applied, so they agree with each other and with the centre and projection derived
// from them.
Pose Pose::resolve(const scene::SceneNode& node, std::uint32_t image, const ci::CameraIntrinsics& camera,
                   PoseFrame frame) {
  const auto& record = node.recon().image_table.images[image];
  Pose pose;
  pose.image_name = record.name;
  RigidTransform stored = RigidTransform::from_wxyz_translation(record.quaternion_wxyz, record.translation_xyz);
  // Asking for Transformed on a node without a transform gives the stored pose and leaves the flag
  // false, so the "(transformed)" note tells what was applied, not what was asked for.
  if (frame == PoseFrame::Transformed && node.has_transform()) {
    stored = node.history.current_version().transform.apply_to_camera_pose(stored);
    pose.transformed = true;
  }
  pose.rotation = stored.to_rotation_matrix();
  pose.translation = stored.translation;
  pose.quaternion = {stored.rotation.w, stored.rotation.x, stored.rotation.y, stored.rotation.z};
  const Mat3& r = pose.rotation;
  const Vec3& t = pose.translation;
  // r[row][i] runs down column i of R, which applies the transpose without building it; for a
  // rotation the transpose is the inverse. With R the identity and t = (1, 2, 3), the centre is
  // (−1, −2, −3).
  for (int i = 0; i < 3; ++i) pose.centre[i] = -(r[0][i] * t[0] + r[1][i] * t[1] + r[2][i] * t[2]);
  if (has_linear_projection(camera)) {
    const auto k = camera.intrinsic_matrix();
    // pose_matrix reads rotation and translation, so both must be filled in before this call.
    const format::Matrix rt = pose.pose_matrix();
    // S = diag(1, −1, −1) turns the canonical camera frame into the optical one.
    const double s[3] = {1.0, -1.0, -1.0};
    format::Matrix p(3, std::vector<double>(4, 0.0));
    // S is diagonal, so it only scales column m of K by s[m]. A camera-frame point (0, 0, −2)
    // becomes (0, 0, 2); with the principal point at (320, 240) that gives (640, 480, 2), which
    // divides out to the principal point again.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j)
        for (int m = 0; m < 3; ++m) p[i][j] += k[i][m] * s[m] * rt[m][j];
    pose.projection = std::move(p);
  }
  return pose;
}

format::Matrix Pose::pose_matrix() const {
  format::Matrix out;
  for (int i = 0; i < 3; ++i) out.push_back({rotation[i][0], rotation[i][1], rotation[i][2], translation[i]});
  return out;
}

}  // namespace vyo_explorer::intrinsics_detail::extrinsics

namespace vyo_explorer::intrinsics_detail::extrinsics {

namespace {

namespace w = vyo_explorer::widgets;

void space4() { ImGui::Dummy(ImVec2(0, 4)); }

// Row i of a world-to-camera rotation is the camera's axis i in world coordinates, which is why
// the axis rows can be read straight from the matrix.
std::array<double, 3> row_of(const Mat3& m, int i, double sign = 1.0) {
  return {sign * m[i][0], sign * m[i][1], sign * m[i][2]};
}

// The dash means rig_block could not read a transform for this sensor. A reference sensor whose
// transform is not the identity still gets its numbers.
void show_sensor_from_rig(const RigBlock& b) {
  if (!b.sensor_quaternion || !b.sensor_translation) {
    w::label("—");
    return;
  }
  if (identity_reference(b)) {
    w::label("identity (reference sensor)");
    return;
  }
  ImGui::BeginGroup();
  format::labelled_row("q wxyz", *b.sensor_quaternion);
  format::labelled_row("t xyz ", *b.sensor_translation);
  ImGui::EndGroup();
}

void show_rig_block(const RigBlock& b) {
  ImGui::Separator();
  w::label("Rig and frame");
  // Pushed before BeginTable so the table picks it up, and popped outside the if so the style
  // stack stays balanced when the table is not drawn. EndTable may run only when BeginTable
  // returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 1.0f));
  if (ImGui::BeginTable("intrinsics_rig", 2, ImGuiTableFlags_SizingFixedFit)) {
    const auto cell_row = [](const char* left, const auto& right) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      w::label(left);
      ImGui::TableSetColumnIndex(1);
      right();
    };
    cell_row("Rig", [&] { w::label(b.rig_name.value_or("")); });
    cell_row("Sensor", [&] { w::label(sensor_text(b)); });
    cell_row("Frame", [&] { w::label(frame_text(b)); });
    cell_row("sensor_from_rig", [&] { show_sensor_from_rig(b); });
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

}  // namespace

// Looks for the rig by the sensor's own range first, then through the image's frame. What cannot
// be found stays empty or false, so partly consistent data still yields a block.
std::optional<RigBlock> rig_block(const orvane_core::reconstruction::ZuvoReconstruction& recon, std::uint32_t image) {
  const auto& data = recon.image_table.rig_frame_data;
  if (!data || image >= data->image_sensor_indexes.size() || image >= data->image_frame_indexes.size())
    return std::nullopt;
  RigBlock b;
  b.sensor = data->image_sensor_indexes[image];
  b.frame = data->image_frame_indexes[image];
  const auto& rigs = data->rigs_metadata.rigs;
  const orvane_zuvo_format::RigDefinition* rig = nullptr;
  bool in_range = false;
  for (const auto& r : rigs) {
    // Widened to 64 bits so that offset plus count cannot wrap. The range is half-open: with two
    // rigs of two sensors at offsets 0 and 2, sensor 3 passes over the first and matches the
    // second at position 1.
    if (std::uint64_t{r.sensor_offset} <= b.sensor && b.sensor < std::uint64_t{r.sensor_offset} + r.sensor_count) {
      rig = &r;
      in_range = true;
      break;
    }
  }
  // The frame may lie past the rig indexes, or name a rig that does not exist; either way the rig
  // stays null and its name empty.
  if (rig == nullptr && b.frame < data->rig_indexes.size() && data->rig_indexes[b.frame] < rigs.size())
    rig = &rigs[data->rig_indexes[b.frame]];
  if (rig != nullptr) {
    b.rig_name = rig->name;
    // A rig found through the frame need not hold the sensor: such a sensor has no name of the rig's, and
    // is never its reference.
    const std::size_t position = b.sensor - rig->sensor_offset;
    // The in_range test also covers the unsigned subtraction above, which wraps when the sensor
    // lies below the offset of a rig found through its frame.
    if (in_range && position < rig->sensor_names.size()) {
      b.sensor_name = rig->sensor_names[position];
      b.reference = *b.sensor_name == rig->ref_sensor_name;
    }
  }
  // The count includes the image itself, so it is at least 1.
  b.frame_images = static_cast<std::size_t>(
      std::count(data->image_frame_indexes.begin(), data->image_frame_indexes.end(), b.frame));
  const auto& q = data->sensor_quaternions_wxyz;
  const auto& t = data->sensor_translations_xyz;
  // Both arrays must have the right rank and columns, contain the sensor's row and hold as many
  // values as their shapes promise. Quaternion and translation are therefore set together or not
  // at all. Sensor 3 starts at value 12 of the first and 9 of the second.
  if (q.shape.size() == 2 && q.shape[1] == 4 && t.shape.size() == 2 && t.shape[1] == 3 && b.sensor < q.shape[0] &&
      b.sensor < t.shape[0] && q.values.size() >= q.shape[0] * 4 && t.values.size() >= t.shape[0] * 3) {
    const double* qs = &q.values[std::size_t{b.sensor} * 4];
    const double* ts = &t.values[std::size_t{b.sensor} * 3];
    b.sensor_quaternion = std::array<double, 4>{qs[0], qs[1], qs[2], qs[3]};
    b.sensor_translation = Vec3{ts[0], ts[1], ts[2]};
  }
  return b;
}

std::string frame_text(const RigBlock& b) {
  return std::to_string(b.frame) + "  ·  " + std::to_string(b.frame_images) + (b.frame_images == 1 ? " image" : " images");
}

// Without a name the text begins at the separator, as in "  ·  index 7".
std::string sensor_text(const RigBlock& b) {
  return b.sensor_name.value_or("") + "  ·  index " + std::to_string(b.sensor) + (b.reference ? " (reference sensor)" : "");
}

bool identity_reference(const RigBlock& b) {
  if (!b.reference || !b.sensor_quaternion || !b.sensor_translation) return false;
  const auto& q = *b.sensor_quaternion;
  const auto& t = *b.sensor_translation;
  // q and −q are the same rotation, so w is compared by magnitude and (−1, 0, 0, 0) passes too. A
  // NaN fails its comparison, and the transform is then shown as numbers.
  return std::fabs(std::fabs(q[0]) - 1.0) < 1e-12 && std::fabs(q[1]) < 1e-12 && std::fabs(q[2]) < 1e-12 &&
         std::fabs(q[3]) < 1e-12 && std::fabs(t[0]) < 1e-12 && std::fabs(t[1]) < 1e-12 && std::fabs(t[2]) < 1e-12;
}

bool show_extrinsics(const scene::SceneNode& node, std::uint32_t image, const Pose& pose, PoseFrame& frame) {
  // Without a node transform both choices would show the same pose, so the selector is left out
  // and frame keeps its value.
  if (node.has_transform()) {
    w::label("Frame:");
    ImGui::SameLine();
    if (w::selectable("stored##pose_frame", frame == PoseFrame::Stored, {.hover = "The pose as the .zuvo stores it"})
            .clicked)
      frame = PoseFrame::Stored;
    ImGui::SameLine();
    if (w::selectable("× node transform##pose_frame", frame == PoseFrame::Transformed,
                      {.hover = "The stored pose put through this node's alignment transform"})
            .clicked)
      frame = PoseFrame::Transformed;
  }
  w::label("Pose ·");
  // The image's name on the next line where it does not fit beside, and broken between its characters
  // where it is wider than a line: never cut at the panel's edge.
  const float name_width = ImGui::CalcTextSize(pose.image_name.c_str()).x;
  w::same_line_if_fits(name_width);
  // Measured after same_line_if_fits, since a move to the next line changes the width available.
  // The floor of 1 keeps the wrap width positive when no room is left.
  const float room = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const std::string name = name_width <= room ? pose.image_name
                                              : elide::wrap_words(pose.image_name, [](std::string_view t) {
                                                  return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x;
                                                }, room);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_ButtonHovered));
  const bool clicked = w::selectable(name + "##pose_image_link", false, {.hover = pose.image_name}).clicked;
  ImGui::PopStyleColor();
  if (pose.transformed) {
    w::same_line_if_fits(ImGui::CalcTextSize("(transformed)").x);
    w::label("(transformed)", {.weak = true});
  }
  // A wrap position of 0 wraps at the edge of the content area; it is popped again before the
  // grids are drawn.
  ImGui::PushTextWrapPos(0.0f);
  w::label("world-to-camera, canonical .zuvo frame: Z-up world, camera looks down −Z with +Y up "
           "(Conventions in docs/pipeline.md)",
           {.weak = true});
  ImGui::PopTextWrapPos();

  format::Matrix r;
  for (int i = 0; i < 3; ++i) r.push_back({pose.rotation[i][0], pose.rotation[i][1], pose.rotation[i][2]});
  space4();
  w::label("Rotation R");
  format::matrix_grid("intrinsics_pose_r", r);
  format::labelled_row("Translation t", pose.translation);
  space4();
  w::label("[ R | t ]");
  format::matrix_grid("intrinsics_pose_rt", pose.pose_matrix());
  space4();
  format::labelled_row("Quaternion w x y z", pose.quaternion);
  const auto& unit = node.recon().metadata.world_space_unit;
  format::labelled_row(unit ? "Camera centre C (" + *unit + ")" : std::string("Camera centre C"), pose.centre);
  space4();
  w::label("Axes in world");
  format::labelled_row("right  ", row_of(pose.rotation, 0));
  format::labelled_row("up     ", row_of(pose.rotation, 1));
  // The camera looks down its −Z axis, so forward is the third row negated: (0, 0, −1) when R is
  // the identity.
  format::labelled_row("forward", row_of(pose.rotation, 2, -1.0));
  space4();
  if (pose.projection) {
    w::label("P = K · S · [ R | t ]");
    format::matrix_grid("intrinsics_pose_p", *pose.projection);
  } else {
    w::label("Not a linear projection — this model has no 3×4 P", {.weak = true});
  }
  if (const auto block = rig_block(node.recon(), image)) show_rig_block(*block);
  // Returned only at the end, so the rest of the section is still drawn on the frame of the click.
  return clicked;
}

}  // namespace vyo_explorer::intrinsics_detail::extrinsics
