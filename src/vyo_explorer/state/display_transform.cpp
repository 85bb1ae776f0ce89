/*
 * Sets, resets and bakes the similarity transform that a node carries beside its reconstruction.
 * Setting or resetting checks the range and pushes a version with a new transform, leaving points
 * and bench as they are. Baking applies the transform to the points, images and bench geometry
 * instead, and pushes them with an identity transform. Both routes go through the node's history
 * and log the step, and refusals are logged as failures before the sentence is returned.
 */
#include "vyo_explorer/state/display_transform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core/reconstruction/similarity_transform.hpp"
#include "orvane_core_base/numeric/readable.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/deletes.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/timed_edit.hpp"

namespace vyo_explorer::display_transform {

namespace g = orvane_core_base::geometry;
namespace rc = orvane_core::reconstruction;
using orvane_core_base::readable::Readable;

namespace {

// A zero vector has no direction and comes back unchanged, which avoids dividing by zero.
g::Vec3 unit_or_same(const g::Vec3& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return n > 0.0 ? g::Vec3{v[0] / n, v[1] / n, v[2] / n} : v;
}

bool finite3(const std::array<double, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

// Compared exactly, without tolerance: a translation of 1e-12 still counts as a transform and can
// be baked or reset.
bool is_identity(const Se3Transform& t) {
  return t.translation[0] == 0.0 && t.translation[1] == 0.0 && t.translation[2] == 0.0 && t.scale == 1.0 &&
         t.rotation == g::RotQuaternion::identity();
}

// The angle is converted from radians, so a quarter turn reads "90.0 deg", and a translation of
// (3, 4, 0) counts as 5 units. The scale is left out when it is exactly 1.
std::string magnitude_text(const Se3Transform& t) {
  const auto& d = t.translation;
  const double distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  std::string text = fmt::format("{:.1f} deg, {} scene units", t.rotation.angle() * 180.0 / std::numbers::pi,
                                 Readable{distance}.to_string(3));
  if (!(t.scale == 1.0)) text += ", x" + Readable{t.scale}.to_string(3);
  return text;
}

// Returns a refusal when the transform would push the geometry so far out that a squared distance
// overflows. It tests the corners of a bounding box instead of each point: an affine map takes the
// box to a shape whose farthest spot from the origin is a corner, so the corners stand for
// everything inside.
std::optional<std::string> out_of_range_refusal(const scene::SceneNode& node, const Se3Transform& t) {
  const rc::EditedReconstruction& edited = node.edited();
  // The box starts at the origin, so a node without usable points or cameras still has its
  // translation checked.
  std::array<double, 3> low{0.0, 0.0, 0.0}, high{0.0, 0.0, 0.0};
  const auto grow = [&](const std::array<double, 3>& p) {
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], p[k]);
      high[k] = std::max(high[k], p[k]);
    }
  };
  for (const std::uint32_t i : edited.live_indexes()) {
    const auto& xyzw = edited.point(i)->point().position_xyzw;
    // With w = 0 the point is a direction at infinity and has no position to divide out.
    if (xyzw[3] == 0.0) continue;
    const std::array<double, 3> p{xyzw[0] / xyzw[3], xyzw[1] / xyzw[3], xyzw[2] / xyzw[3]};
    if (finite3(p)) grow(p);
  }
  for (const auto& image : edited.base().image_table.images) {
    // Images with a non-finite pose have no usable camera centre and must not spoil the box.
    const bool posed = std::all_of(image.quaternion_wxyz.begin(), image.quaternion_wxyz.end(),
                                   [](double v) { return std::isfinite(v); }) &&
                       finite3(image.translation_xyz);
    if (!posed) continue;
    const auto c = image.camera_center();
    if (finite3(c)) grow(c);
  }
  for (int corner = 0; corner < 8; ++corner) {
    // Each bit picks the high or low side of one axis: corner 5 is binary 101, so high x, low y,
    // high z.
    const g::Vec3 p{corner & 1 ? high[0] : low[0], corner & 2 ? high[1] : low[1], corner & 4 ? high[2] : low[2]};
    const g::Vec3 q = t.apply_to_point(p);
    // The squared length is what overflows first. A coordinate of 1e200 is finite, but its square
    // exceeds the range of a double.
    if (std::isfinite(q[0] * q[0] + q[1] * q[1] + q[2] * q[2])) continue;
    // Reports the largest coordinate, since the distance itself can no longer be computed.
    const double far = std::max({std::abs(q[0]), std::abs(q[1]), std::abs(q[2])});
    return fmt::format(
        "Cannot set the transform of {}: it moves the reconstruction out to {} scene units, too far for its "
        "distances to be measured.",
        node.label, Readable{far}.to_string());
  }
  return std::nullopt;
}

// Moves the bench geometry with the same transform as the points, so the two stay aligned after
// baking. Entries without a track stage are carried over unchanged. The loop reads the original
// bench while replacements go into `out`.
orvane_core::bench::Bench bake_bench(const orvane_core::bench::Bench& bench, const Se3Transform& t) {
  orvane_core::bench::Bench out = bench;
  for (const auto& entry : bench.entries()) {
    const auto* stage = entry.track->track_stage();
    if (!stage) continue;
    // A copy, because the source bench still belongs to the version being left, and undo must find
    // it unmoved.
    orvane_core::bench::EditableTrack track = *entry.track;
    auto& moved = std::get<orvane_core::bench::TrackStage>(track.stage);
    if (moved.position)
      moved.position = moved.at_infinity ? unit_or_same(t.rotation.rotate_vector(*moved.position))
                                         : t.apply_to_point(*moved.position);
    if (moved.frame) {
      auto& f = *moved.frame;
      // A finite frame moves like a point and its extents grow with the scale: at scale 2, a half
      // extent of 0.5 becomes 1. With w = 0 the centre is a direction, so it is rotated and the
      // extents stay.
      if (f.w != 0.0) {
        f.center = t.apply_to_point(f.center);
        f.half_extent = {f.half_extent[0] * t.scale, f.half_extent[1] * t.scale};
      } else {
        f.center = unit_or_same(t.rotation.rotate_vector(f.center));
      }
      // The axes are directions in both cases, so scale must not stretch them.
      f.u_axis = t.rotation.rotate_vector(f.u_axis);
      f.v_axis = t.rotation.rotate_vector(f.v_axis);
    }
    auto replaced = out.replace(entry.label, std::move(track));
    if (replaced) out = std::move(*replaced);
  }
  return out;
}

}  // namespace vyo_explorer::display_transform

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;
namespace dt = display_transform;

// Pushes a version that changes just the transform, with no new reconstruction and the same shared
// bench. The empty Removed map says no index changes, so selections need no following. Refusals
// are returned without being logged, which is left to the caller.
std::optional<std::string> AppState::push_reframe(ReconId id, const dt::Se3Transform& transform, std::string label) {
  auto at = editable_node_index(id);
  if (!at) return at.error();
  SceneNode& n = nodes[*at];
  if (auto far = dt::out_of_range_refusal(n, transform)) return far;
  const auto serial = n.history.push_pair(std::nullopt, n.history.current_version().bench, transform,
                                          rc::PointMap{rc::PointMap::Removed{}}, label, std::nullopt);
  const auto before = edits::version_before(n.history, serial);
  action_log.record(action_log::Kind::Scene, action_log::version_step_text(label, before.value, serial.value));
  return std::nullopt;
}

std::optional<std::string> AppState::set_node_transform(ReconId id, const dt::Se3Transform& transform) {
  // Logs the failure and returns the same sentence, so the log and the caller agree.
  const auto refuse = [&](std::string sentence) {
    action_log.fail(action_log::Kind::Scene, sentence);
    return std::optional<std::string>(std::move(sentence));
  };
  const SceneNode* n = node(id);
  if (!n) return refuse("That reconstruction is no longer loaded.");
  const bool identity = dt::is_identity(transform);
  // Resetting a node that has no transform would add a version that changes nothing.
  if (!n->has_transform() && identity) return refuse(n->label + " is already in its own frame.");
  const std::string label =
      identity ? "Reset transform of " + n->label : "Set transform of " + n->label + ": " + dt::magnitude_text(transform);
  // Passing the refusal through `refuse` gives it the log entry that push_reframe does not write.
  if (auto refused = push_reframe(id, transform, label)) return refuse(std::move(*refused));
  return std::nullopt;
}

// Turns the node's transform into real coordinates. Everything that can be refused comes before
// push_pair, so a failure leaves the node as it was.
std::optional<std::string> AppState::bake_node_transform(ReconId id) {
  TimedEdit timed(action_log);
  const auto refuse = [&](std::string sentence) {
    action_log.fail(action_log::Kind::Edit, sentence);
    return std::optional<std::string>(std::move(sentence));
  };
  auto at = editable_node_index(id);
  if (!at) return refuse(at.error());
  SceneNode& n = nodes[*at];
  if (!n.has_transform()) return refuse("Cannot bake the transform of " + n.label + ": it is already in its own frame.");
  const auto& current = n.history.current_version();
  // Copied, because the label and the bench still need the old transform while the new version
  // gets the identity.
  const dt::Se3Transform t = current.transform;
  const rc::EditedReconstruction& edited = n.edited();

  std::optional<std::pair<rc::ZuvoReconstruction, rc::RowMap>> materialised;
  // The transform is applied to a plain reconstruction, so overlay edits have to be folded in
  // first or they would be left out.
  if (has_overlay_edits(edited)) {
    auto phase = timed.phase("materialise");
    materialised = rc::materialize(edited);
  }
  const rc::ZuvoReconstruction& source = materialised ? materialised->first : edited.base();
  std::optional<rc::ZuvoReconstruction> moved;
  document::SharedBench bench;
  {
    auto phase = timed.phase("transform");
    auto done = rc::apply_se3_transform(source, t);
    if (!done) return refuse("Cannot bake the transform of " + n.label + ": " + done.error().message());
    moved = std::move(*done);
    bench = std::make_shared<const orvane_core::bench::Bench>(dt::bake_bench(*current.bench, t));
  }
  // Moving points does not renumber them, so an empty Removed map is enough unless materialising
  // closed gaps. In that case the materialise row map comes first and the transform's empty map
  // follows.
  rc::PointMap map{rc::PointMap::Removed{}};
  if (materialised) {
    rc::PointMap::Chain chain;
    chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(materialised->second)}});
    chain.maps.push_back(rc::PointMap{rc::PointMap::Removed{}});
    map = rc::PointMap{std::move(chain)};
  }
  // `source` may refer into this object and must not be used from here on.
  materialised.reset();
  const std::string label = "Baked transform of " + n.label + ": " + dt::magnitude_text(t);
  document::VersionSerial serial;
  {
    auto phase = timed.phase("push version");
    auto base = std::make_shared<const rc::ZuvoReconstruction>(std::move(*moved));
    // The coordinates already include the transform, so keeping it would apply it twice.
    serial = n.history.push_pair(rc::EditedReconstruction(std::move(base)), bench, dt::Se3Transform::identity(),
                                 std::move(map), label, std::nullopt);
  }
  const auto before = edits::version_before(n.history, serial);
  // Needed because materialising may have changed point indexes, unlike a plain reframe.
  follow_selection_forward(id);
  timed.record(action_log::Kind::Edit, action_log::version_step_text(label, before.value, serial.value));
  return std::nullopt;
}

}  // namespace vyo_explorer::state
