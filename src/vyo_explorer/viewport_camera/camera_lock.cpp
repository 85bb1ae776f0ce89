/*
 * Drives one hand-made camera move from key press to written version. enter asks refusal, calls
 * snap_to and fills v.lock; from then on the viewport camera itself holds the unsaved pose, and
 * commit reads it back through pending_pose. commit and cancel both empty v.lock before they look
 * up the node, so a lock ends whatever happens next. handle_keys and the exit_implicitly functions
 * go through those two and turn a commit error into an empty outcome, because its row is already
 * written. snap_to and pending_pose undo each other and must change together.
 */
#include "vyo_explorer/viewport_camera/camera_lock.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>

#include <cmath>
#include <numbers>

#include "orvane_core_base/numeric/check.hpp"
#include "vyo_explorer/viewport_camera/vector_math.hpp"

namespace vyo_explorer::camera_lock {

using orvane_core::reconstruction::EditedReconstruction;
using orvane_core::reconstruction::ZuvoReconstruction;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;
using orvane_core_base::geometry::vec_ops::operator+;
using orvane_core_base::geometry::vec_ops::operator-;
using orvane_core_base::geometry::vec_ops::operator*;
using viewer_3d::unit;

namespace {

// Inclusive limit. A camera counts as unmoved when both this and the centre tolerance hold, so
// exceeding either one writes a version.
constexpr double kMaxUnmovedDegrees = 0.01;
// Relative to the capture extent, so the limit follows the size of the reconstruction: an extent
// of 50 units allows a shift of 5e-5.
constexpr double kCentreToleranceOfExtent = 1e-6;

bool pose_is_finite(const orvane_core::reconstruction::ZuvoImage& im) {
  for (const double v : im.quaternion_wxyz)
    if (!std::isfinite(v)) return false;
  for (const double v : im.translation_xyz)
    if (!std::isfinite(v)) return false;
  return true;
}

// The live points that observe the image, whether or not their observations carry pixels.
std::unordered_set<std::uint32_t> observing_points(const EditedReconstruction& edited, std::uint32_t image) {
  std::unordered_set<std::uint32_t> out;
  // Indices below the bound may belong to deleted points, for which point() gives nothing. The
  // scan covers the whole point set, which is why enter runs it once and keeps the result in the
  // lock.
  for (std::uint32_t index = 0; index < edited.index_bound(); ++index) {
    const auto view = edited.point(index);
    if (!view) continue;
    for (const auto& o : view->observations())
      if (o.image_index == image) {
        out.insert(index);
        break;
      }
  }
  return out;
}

std::string format_residual(const std::optional<Residual>& r) {
  if (!r) return "n/a";
  return fmt::format("{:.2f} / {:.2f} px", r->first, r->second);
}

// Commits when the lock's node is loaded, recording a failure; drops the lock silently otherwise.
CommitOutcome commit_or_drop(LockViewport& v, const LockHost& host) {
  if (!v.lock) return std::nullopt;
  if (!host.find_node(v.lock->node)) {
    v.lock.reset();
    return std::nullopt;
  }
  auto done = commit(v, host);
  // A failed commit and an unmoved camera both end up as nothing here; the failure has already
  // been recorded, so no information is lost to the log.
  return done ? *done : std::nullopt;
}

}  // namespace

LockKeys read_keys() {
  LockKeys k;
  const ImGuiIO& io = ImGui::GetIO();
  if (io.WantTextInput) return k;
  // Repeat is off: with it, holding M would enter the lock and then commit it again a moment
  // later.
  auto pressed = [](int key) { return ImGui::IsKeyPressed(key, false); };
  k.m = pressed(GLFW_KEY_M);
  // Letters and punctuation are passed as GLFW codes, while Enter and Escape are first looked up
  // in ImGui's key map.
  k.enter = pressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) || pressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
  k.escape = pressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
  k.comma = pressed(GLFW_KEY_COMMA);
  k.period = pressed(GLFW_KEY_PERIOD);
  k.open_bracket = pressed(GLFW_KEY_LEFT_BRACKET);
  k.close_bracket = pressed(GLFW_KEY_RIGHT_BRACKET);
  return k;
}

// The result points into the argument, so the caller's string must outlive it. A name that ends in
// a separator gives an empty view.
std::string_view short_name(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string image_short_name(const ZuvoReconstruction& recon, std::uint32_t image) {
  if (image >= recon.image_count()) return "?";
  return std::string(short_name(recon.image_table.images[image].name));
}

// Works in reconstruction units. Centres at x = −1 and x = 1 have their mean at 0 and give 1; a
// single finite centre gives 0, which leaves commit without any shift tolerance.
double capture_extent(const ZuvoReconstruction& recon) {
  std::vector<Vec3> centres;
  for (const auto& im : recon.image_table.images) {
    const Vec3 c = im.camera_center();
    if (viewer_3d::all_finite(c)) centres.push_back(c);
  }
  if (centres.empty()) return 0.0;
  Vec3 mean{0.0, 0.0, 0.0};
  for (const Vec3& c : centres) mean = mean + c;
  mean = (1.0 / static_cast<double>(centres.size())) * mean;
  double extent = 0.0;
  for (const Vec3& c : centres) extent = std::max(extent, orvane_core_base::geometry::norm(c - mean));
  return extent;
}

// The order matters: each check makes the next lookup valid, from the camera view to the node, the
// image index and the pose. The sentences carry no full stop because enter wraps them in its own.
std::optional<std::string> refusal(const LockViewport& v, const LockHost& host) {
  if (v.lock) return "A camera is already being moved; commit or cancel it first";
  if (!v.motion.camera_view) return "Look through a camera first -- select an image and press Z";
  const auto node = host.find_node(v.motion.camera_view->recon);
  if (!node || node->recon == nullptr) return "That reconstruction is no longer loaded";
  const std::uint32_t image = v.motion.camera_view->image;
  if (image >= node->recon->image_count()) return "That image is no longer in the reconstruction";
  if (!pose_is_finite(node->recon->image_table.images[image])) return "That image carries no pose to move";
  return std::nullopt;
}

std::optional<std::string> enter(LockViewport& v, const LockHost& host) {
  if (auto why = refusal(v, host)) return fmt::format("Cannot move the camera: {}.", *why);
  const std::uint32_t image = v.motion.camera_view->image;
  // Dereferenced without a test because refusal has just found this node, with a reconstruction
  // and a valid image index.
  const LockNode node = *host.find_node(v.motion.camera_view->recon);
  const ZuvoReconstruction& recon = *node.recon;
  const std::uint32_t camera_index = recon.image_table.images[image].camera_index;
  ORVANE_CHECK(camera_index < recon.image_table.cameras.size(),
               "an image's camera index is below the camera count");

  const auto& camera = recon.image_table.cameras[camera_index];
  const Se3Transform stored = orvane_core::edit::move_camera::pose_of(recon, image);
  std::unordered_set<std::uint32_t> called_out;
  std::vector<ReprojectionSample> samples;
  // A node without an edited form can still be locked; samples and called-out points then stay
  // empty.
  if (node.edited != nullptr) {
    samples = orvane_core::edit::move_camera::edited_image_reprojection_samples(*node.edited, image);
    called_out = observing_points(*node.edited, image);
  }
  // Initialisers run in the order written, so stored_residual reads samples before they are moved
  // into the lock.
  CameraLock lock{
      .stored_residual = orvane_core::edit::move_camera::residual_quantiles_px(camera, stored, samples),
      .camera = camera,
      .samples = std::move(samples),
      .called_out = std::move(called_out),
      .node = node.id,
      .image = image,
      .stored_pose = stored,
      .capture_extent = capture_extent(recon),
  };

  // Snapping comes before the move into v.lock, while the local lock still owns its stored pose.
  snap_to(lock.stored_pose, node, v.motion);
  v.lock = std::move(lock);
  host.record({LockRow::Kind::View, false,
               fmt::format("Moving the camera of {} ({})", image_short_name(recon, image), node.label)});
  return std::nullopt;
}

std::expected<CommitOutcome, std::string> commit(LockViewport& v, const LockHost& host) {
  // Each failure is one failed Edit row; the host's move writes its own refusals.
  const auto fail = [&](std::string text) -> std::expected<CommitOutcome, std::string> {
    host.record({LockRow::Kind::Edit, true, text});
    return std::unexpected(std::move(text));
  };
  if (!v.lock) return fail("No camera is being moved.");
  const CameraLock lock = std::move(*v.lock);
  // Released before the checks that can fail, so no failure below leaves the viewport locked.
  v.lock.reset();
  const auto node = host.find_node(lock.node);
  if (!node || node->recon == nullptr) return fail("That reconstruction is no longer loaded.");

  const Se3Transform pending = pending_pose(v.motion.camera, *node);
  // The turn from the stored to the pending rotation. atan2 of the vector length and |w| stays
  // accurate for tiny angles, and |w| makes q and −q, the same rotation, give the same angle. A
  // turn of 0.02° has a vector length of about 1.745e-4 and w near 1, comes out as 0.02 and is
  // written.
  const RotQuaternion change = lock.stored_pose.rotation.conjugate() * pending.rotation;
  const double degrees =
      2.0 *
      std::atan2(std::sqrt(change.x * change.x + change.y * change.y + change.z * change.z),
                 std::abs(change.w)) *
      (180.0 / std::numbers::pi);
  const double extent = lock.capture_extent;
  // With an extent of 0, as with one posed image, there is no scale to measure against, so any
  // shift above 0 counts as a move.
  const double tolerance = extent > 0.0 && std::isfinite(extent) ? extent * kCentreToleranceOfExtent : 0.0;
  const double shift = orvane_core_base::geometry::norm(pending.translation - lock.stored_pose.translation);
  if (degrees <= kMaxUnmovedDegrees && shift <= tolerance) {
    host.record(
        {LockRow::Kind::View, false,
         fmt::format("{} ({}) was not moved", image_short_name(*node->recon, lock.image), node->label)});
    return CommitOutcome{};
  }
  // Does not go through fail: the host has recorded its refusal, and a second row would repeat it.
  if (auto refused = host.move_camera(lock.node, lock.image, pending)) return std::unexpected(*refused);
  return CommitOutcome{lock.node};
}

void cancel(LockViewport& v, const LockHost& host) {
  if (!v.lock) return;
  const CameraLock lock = std::move(*v.lock);
  v.lock.reset();
  const auto node = host.find_node(lock.node);
  // With the node gone there is no display transform to place the stored pose with, so the view
  // stays where it is and nothing is recorded.
  if (!node || node->recon == nullptr) return;
  snap_to(lock.stored_pose, *node, v.motion);
  host.record({LockRow::Kind::View, false,
               fmt::format("Cancelled the camera move of {} ({})", image_short_name(*node->recon, lock.image),
                           node->label)});
}

// While the locked node is loaded, the function returns before the entry check, so the M that
// commits cannot also start a new lock. M or Enter wins over Escape in the same frame.
CommitOutcome handle_keys(LockViewport& v, const LockHost& host, const LockKeys& keys) {
  if (v.lock) {
    if (host.find_node(v.lock->node)) {
      if (keys.m || keys.enter) {
        auto done = commit(v, host);
        return done ? *done : std::nullopt;
      }
      if (keys.escape) cancel(v, host);
      return std::nullopt;
    }
    // The locked node was closed: the stale lock goes without a record.
    v.lock.reset();
  }
  // Also reached in the frame that dropped a stale lock, so one press of M can replace it with a
  // lock on the current view.
  if (keys.m) {
    if (auto failed = enter(v, host)) host.record({LockRow::Kind::View, true, *failed});
  }
  return std::nullopt;
}

CommitOutcome exit_implicitly(LockViewport& v, const LockHost& host) { return commit_or_drop(v, host); }

CommitOutcome exit_implicitly_for(LockViewport& v, const LockHost& host, std::uint32_t node) {
  if (!v.lock || v.lock->node != node) return std::nullopt;
  return commit_or_drop(v, host);
}

CommitOutcome exit_implicitly_on_image_step(LockViewport& v, const LockHost& host, const LockKeys& keys) {
  if (!keys.comma && !keys.period) return std::nullopt;
  return commit_or_drop(v, host);
}

CommitOutcome exit_implicitly_on_recon_step(LockViewport& v, const LockHost& host, const LockKeys& keys) {
  if (!keys.open_bracket && !keys.close_bracket) return std::nullopt;
  return commit_or_drop(v, host);
}

void resnap_camera_view(LockViewport& v, const LockHost& host) {
  // A held lock wins: snapping now would throw away the user's unsaved move.
  if (v.lock || !v.motion.camera_view) return;
  const auto node = host.find_node(v.motion.camera_view->recon);
  if (!node || node->recon == nullptr) return;
  const std::uint32_t image = v.motion.camera_view->image;
  if (image >= node->recon->image_count()) return;
  // An image that lost its pose in this version has nothing to show the view from.
  if (!pose_is_finite(node->recon->image_table.images[image])) return;
  snap_to(orvane_core::edit::move_camera::pose_of(*node->recon, image), *node, v.motion);
}

// With orientation O (world to camera) and display rotation D, the result is (O·D)⁻¹. After
// snap_to, O is (D·S)⁻¹, so the stored rotation S comes back. If the display transform has no
// inverse, the camera position is passed on unconverted.
Se3Transform pending_pose(const viewer_3d::camera::ViewportCamera& cam, const LockNode& node) {
  Se3Transform pose;
  pose.rotation = unit(cam.camera.orientation * node.display.rotation).conjugate();
  const auto inverse = node.display.inverse();
  pose.translation = inverse ? inverse->apply_to_point(cam.camera.position) : cam.camera.position;
  pose.scale = 1.0;
  return pose;
}

// Position and orientation are replaced, world_up follows the new orientation, and the camera's
// distance is left alone.
void snap_to(const Se3Transform& pose, const LockNode& node, viewer_3d::ViewportMotion& m) {
  m.animation.stop();
  m.camera.camera.position = node.display.apply_to_point(pose.translation);
  m.camera.camera.orientation = unit(node.display.rotation * pose.rotation).conjugate();
  m.camera.world_up = m.camera.camera.up();
  // The reference is a camera-to-world rotation, hence the conjugate of the orientation just set.
  if (m.camera_view) m.camera_view->reference = m.camera.camera.orientation.conjugate();
}

std::optional<Se3Transform> background_transform(const std::optional<CameraLock>& lock,
                                                 const viewer_3d::camera::ViewportCamera& cam,
                                                 const LockNode& node) {
  if (!lock || lock->node != node.id) return std::nullopt;
  Se3Transform t;
  // Gives O⁻¹·S⁻¹ for viewport orientation O and stored rotation S. Applied after S this leaves
  // O⁻¹, the viewport's own camera-to-world rotation, so the photograph turns with the viewer.
  // Right after entry it equals the display rotation.
  t.rotation = unit(lock->stored_pose.rotation * cam.camera.orientation).conjugate();
  t.translation = node.display.translation;
  t.scale = node.display.scale;
  return t;
}

std::array<std::string, 3> banner_lines(std::string_view image_name, std::string_view node_label,
                                        const std::optional<Residual>& live,
                                        const std::optional<Residual>& stored) {
  return {fmt::format("Moving {} ({})", short_name(image_name), node_label),
          fmt::format("residual {}, stored {}", format_residual(live), format_residual(stored)),
          std::string("M or Enter commits, Esc cancels")};
}

}  // namespace vyo_explorer::camera_lock
