#pragma once

// Camera lock: re-posing one image's camera by hand. While the viewport looks through an image, the
// lock puts the viewport camera exactly at the image's stored pose; the user navigates until the scene
// lines up with the photograph and commits the viewport camera's pose back to the image as one new
// version, or cancels and the view returns to the stored pose.
//
// A pose here is a world-from-camera `Se3Transform` in the reconstruction's own frame, scale 1: its
// rotation takes camera axes to reconstruction axes and its translation is the camera centre.
//
// The lock lives in the 3-D viewport's state as an optional `CameraLock`. The application state is
// reached through `LockHost`: finding a loaded node, moving a camera as one version, recording rows.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/edit/move_camera/move_camera.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "vyo_explorer/viewport_camera/camera_views.hpp"

namespace vyo_explorer::camera_lock {

using orvane_core::edit::move_camera::ReprojectionSample;
using orvane_core_base::geometry::Se3Transform;
using Residual = std::pair<double, double>;  // median and 90th percentile, pixels

struct CameraLock {
  std::optional<Residual> stored_residual;  // at the stored pose
  orvane_core::camera::intrinsics::CameraIntrinsics camera;
  std::vector<ReprojectionSample> samples;       // the image's observations with their observed pixels
  std::unordered_set<std::uint32_t> called_out;  // live points observed by the image
  std::uint32_t node = 0;
  std::uint32_t image = 0;
  Se3Transform stored_pose;     // the image's pose when the lock was entered
  double capture_extent = 0.0;  // largest camera-centre distance from their centroid
};

// One scene node as the lock reads it.
struct LockNode {
  std::uint32_t id = 0;
  std::string label;
  const orvane_core::reconstruction::ZuvoReconstruction* recon = nullptr;     // the current version
  const orvane_core::reconstruction::EditedReconstruction* edited = nullptr;  // its edited form
  Se3Transform display;  // reconstruction coordinates to world
};

struct LockRow {
  enum class Kind { View, Edit };
  Kind kind = Kind::View;
  bool failed = false;
  std::string text;
};

// What the lock needs of the application state.
struct LockHost {
  // The loaded node with that id, or nothing when it is no longer loaded.
  std::function<std::optional<LockNode>(std::uint32_t node)> find_node;
  // Moves the image's camera to the pose as one new version and records that move; otherwise records
  // its refusal as a failed row and gives the sentence, which the lock does not record again.
  std::function<std::optional<std::string>(std::uint32_t node, std::uint32_t image, const Se3Transform& pose)>
      move_camera;
  // Writes one Action Log row.
  std::function<void(const LockRow& row)> record;
};

// The keys of one frame that the lock reacts to.
struct LockKeys {
  bool m = false;
  bool enter = false;
  bool escape = false;
  bool comma = false;
  bool period = false;
  bool open_bracket = false;
  bool close_bracket = false;
};

// The frame's presses from the GUI toolkit; none while a text field takes the keyboard.
LockKeys read_keys();

// The viewport state the lock works on.
struct LockViewport {
  std::optional<CameraLock>& lock;
  viewer_3d::ViewportMotion motion;
};

// A committed version: the node whose reconstruction changed; nothing when nothing was written.
using CommitOutcome = std::optional<std::uint32_t>;

// The part of an image name after its last slash or backslash; the whole name without one.
std::string_view short_name(std::string_view name);
// The image's short name, or "?" when the index is out of range.
std::string image_short_name(const orvane_core::reconstruction::ZuvoReconstruction& recon,
                             std::uint32_t image);

// The largest distance of a finite camera centre from the mean of the finite camera centres; 0 without any.
double capture_extent(const orvane_core::reconstruction::ZuvoReconstruction& recon);

// The sentence that forbids entering the lock now, or nothing.
std::optional<std::string> refusal(const LockViewport& v, const LockHost& host);

// Locks the viewport to the looked-through image at its stored pose and records the entry; the error
// "Cannot move the camera: {}." otherwise.
std::optional<std::string> enter(LockViewport& v, const LockHost& host);

// Ends the lock and writes the viewport camera's pose to the image when it moved by more than 0.01° or
// the capture extent × 1e−6; otherwise records that the camera was not moved. Every error it gives has
// already been written as one failed Edit row, so callers record nothing more.
std::expected<CommitOutcome, std::string> commit(LockViewport& v, const LockHost& host);

// Ends the lock and puts the view back at the stored pose.
void cancel(LockViewport& v, const LockHost& host);

// M enters or commits, Enter commits, Escape cancels; a failed entry becomes a failed View row.
CommitOutcome handle_keys(LockViewport& v, const LockHost& host, const LockKeys& keys);

// End a lock before an action that changes what is shown, committing first when its node is loaded.
CommitOutcome exit_implicitly(LockViewport& v, const LockHost& host);
CommitOutcome exit_implicitly_for(LockViewport& v, const LockHost& host, std::uint32_t node);
CommitOutcome exit_implicitly_on_image_step(LockViewport& v, const LockHost& host, const LockKeys& keys);
CommitOutcome exit_implicitly_on_recon_step(LockViewport& v, const LockHost& host, const LockKeys& keys);

// After undo, redo or a version jump: with no lock, puts the view through an image back on the pose
// the image has in the version now shown.
void resnap_camera_view(LockViewport& v, const LockHost& host);

// The viewport camera's pose in the node's reconstruction frame.
Se3Transform pending_pose(const viewer_3d::camera::ViewportCamera& cam, const LockNode& node);

// Puts the viewport camera exactly at the pose, stopping any animation; the camera view agrees.
void snap_to(const Se3Transform& pose, const LockNode& node, viewer_3d::ViewportMotion& m);

// While a lock is on this node: the transform to draw the background photograph with, so that the
// photograph keeps its place on screen while the scene moves with the viewport camera.
std::optional<Se3Transform> background_transform(const std::optional<CameraLock>& lock,
                                                 const viewer_3d::camera::ViewportCamera& cam,
                                                 const LockNode& node);

// The banner: "Moving {} ({})", "residual {}, stored {}", "M or Enter commits, Esc cancels".
std::array<std::string, 3> banner_lines(std::string_view image_name, std::string_view node_label,
                                        const std::optional<Residual>& live,
                                        const std::optional<Residual>& stored);

}  // namespace vyo_explorer::camera_lock
