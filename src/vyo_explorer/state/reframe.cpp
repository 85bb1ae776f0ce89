/*
 * Turns a bench patch, or a fit between two reconstructions, into a new display transform and
 * pushes it as a version of the node. For a patch, the frame is first put into drawn coordinates,
 * a change is derived from it, and that change is composed after the current transform. For a fit,
 * the alignment is made in the reconstructions' own coordinates and the target's display transform
 * is composed after it. Both paths check that the node is not busy before reading it, end in
 * push_reframe, and log refusals as scene failures.
 */
#include "vyo_explorer/state/reframe.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "orvane_core/analysis/alignment/reconstructions.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/display_transform.hpp"

namespace vyo_explorer::display_transform {

namespace g = orvane_core_base::geometry;

namespace {

g::Vec3 cross(const g::Vec3& a, const g::Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const g::Vec3& a, const g::Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A vector whose length is zero or NaN comes back unchanged; the zero-normal test in map relies on
// this.
g::Vec3 normalised(const g::Vec3& v) {
  const double n = std::sqrt(dot(v, v));
  return n > 0.0 ? g::Vec3{v[0] / n, v[1] / n, v[2] / n} : v;
}

// Gives p → Rp + (c − Rc), which leaves c where it is. With c = (1, 2, 3) and the quarter turn
// about the Y axis that takes +X to +Z, Rc = (−3, 2, 1), so the translation is (4, 0, 2).
g::Se3Transform rotation_about(const g::RotQuaternion& r, const g::Vec3& c) {
  g::Se3Transform t;
  t.rotation = r;
  const g::Vec3 rc = r.rotate_vector(c);
  t.translation = {c[0] - rc[0], c[1] - rc[1], c[2] - rc[2]};
  return t;
}

}  // namespace

// The centre takes the whole transform, while the axes take its rotation alone, so scale does not
// reach them. v is rebuilt from the normal and u, which keeps the frame orthogonal even if the
// patch's own axes are not.
PatchFrame PatchFrame::of(const orvane_core::camera::oriented_patch::OrientedPatch& patch,
                          const g::Se3Transform& current) {
  PatchFrame f;
  f.centre = current.apply_to_point(patch.center);
  f.u = normalised(current.rotation.rotate_vector(patch.u_axis));
  f.normal = normalised(cross(f.u, current.rotation.rotate_vector(patch.v_axis)));
  f.v = cross(f.normal, f.u);
  return f;
}

namespace patch_reframe {

std::optional<PatchReframe> from_wire_name(std::string_view name) {
  if (name == "set_to_origin") return PatchReframe::SetToOrigin;
  if (name == "align_normal_to_z") return PatchReframe::AlignNormalToZ;
  if (name == "translate_to_origin") return PatchReframe::TranslateToOrigin;
  if (name == "translate_to_xy_plane") return PatchReframe::TranslateToXyPlane;
  return std::nullopt;
}

g::Se3Transform map(PatchReframe mode, const PatchFrame& frame) {
  const g::Vec3& c = frame.centre;
  g::Se3Transform t;
  switch (mode) {
    case PatchReframe::SetToOrigin: {
      // With the axes as rows, the rotation takes u to +X, v to +Y and the normal to +Z. For a
      // centre (1, 2, 3) with u = +Y and v = +Z, the rotated centre is (2, 3, 1), and the
      // translation is its negative.
      const g::Mat3 rows{frame.u, frame.v, frame.normal};
      t.rotation = g::RotQuaternion::from_rotation_matrix(rows);
      const g::Vec3 rc = t.rotation.rotate_vector(c);
      t.translation = {-rc[0], -rc[1], -rc[2]};
      return t;
    }
    case PatchReframe::AlignNormalToZ: {
      const g::Vec3 n = normalised(frame.normal);
      // Written as a negation so that a NaN normal is caught along with a zero one.
      if (!(dot(n, n) > 0.0)) return rotation_about(g::RotQuaternion::identity(), c);
      // A normal on −Z has no single shortest turn to +Z, so u, which is perpendicular to it,
      // serves as the axis.
      const auto half_turn = [&] {
        auto r = g::RotQuaternion::from_axis_angle(frame.u, std::numbers::pi);
        return rotation_about(r ? *r : g::RotQuaternion::identity(), c);
      };
      // This is n × Z, whose length is the sine of the angle to +Z. For n = +X it is (0, −1, 0)
      // with cosine 0, a turn of 90°.
      const g::Vec3 axis{n[1], -n[0], 0.0};
      const double cosine = n[2];
      // The left side is the squared sine, so the limit is a sine of 2^-52. Below that the axis is
      // mostly rounding error, and the sign of the cosine decides between a half turn and none.
      if (dot(axis, axis) <= std::ldexp(1.0, -104))
        return cosine < 0.0 ? half_turn() : rotation_about(g::RotQuaternion::identity(), c);
      // The cosine can round to ±1 while the axis is still above the limit: a tilt of 1e-9 has a
      // squared sine of 1e-18 but a cosine of 1. These two tests also keep acos within its domain.
      if (cosine <= -1.0) return half_turn();
      if (cosine >= 1.0) return rotation_about(g::RotQuaternion::identity(), c);
      auto r = g::RotQuaternion::from_axis_angle(normalised(axis), std::acos(cosine));
      return rotation_about(r ? *r : g::RotQuaternion::identity(), c);
    }
    case PatchReframe::TranslateToOrigin:
      t.translation = {-c[0], -c[1], -c[2]};
      return t;
    case PatchReframe::TranslateToXyPlane:
      t.translation = {0.0, 0.0, -c[2]};
      return t;
  }
  return t;
}

std::string sentence(PatchReframe mode, std::string_view node, std::string_view patch) {
  switch (mode) {
    case PatchReframe::SetToOrigin: return fmt::format("Set {} to the frame of patch {}", node, patch);
    case PatchReframe::AlignNormalToZ: return fmt::format("Aligned {}'s patch {} normal to +Z", node, patch);
    case PatchReframe::TranslateToOrigin: return fmt::format("Translated {}'s patch {} to the origin", node, patch);
    case PatchReframe::TranslateToXyPlane:
      return fmt::format("Translated {}'s patch {} to the XY plane", node, patch);
  }
  return {};
}

}  // namespace patch_reframe

}  // namespace vyo_explorer::display_transform

namespace vyo_explorer::state {

namespace dt = display_transform;
namespace al = orvane_core::analysis::alignment::reconstructions;

// Returns nullopt once the version is pushed, otherwise the refusal sentence, which has already
// been logged.
std::optional<std::string> AppState::reframe_on_patch(ReconId id, dt::PatchReframe mode) {
  const auto refuse = [&](std::string sentence) {
    action_log.fail(action_log::Kind::Scene, sentence);
    return std::optional<std::string>(std::move(sentence));
  };
  if (auto busy_sentence = busy_refusal(id)) return refuse(std::move(*busy_sentence));
  const SceneNode* n = node(id);
  if (!n) return refuse("That reconstruction is no longer loaded.");
  const auto cannot = [&](std::string_view why) {
    return refuse(fmt::format("Cannot reframe {} on the focused item's patch: {}", n->label, why));
  };
  const auto& current = n->history.current_version();
  std::optional<std::string> label;
  // The focus may lie on another reconstruction, and its item must not be looked up in this node's
  // bench.
  if (focused_item && focused_item->recon == id) label = current.bench->label_of(focused_item->item);
  if (!label) return cannot("no item on its bench is being edited.");
  const auto track = current.bench->get(*label);
  const auto* stage = track ? track->track_stage() : nullptr;
  if (!stage) return cannot(*label + " is a cluster, which has no patch in the world until it is a track.");
  if (!stage->frame) return cannot(*label + " has no patch frame yet.");
  // With w = 0 the centre is a direction, not a position, so it cannot be moved to a point or a
  // plane.
  if (stage->frame->w == 0.0)
    return cannot(*label + " is at infinity, a bearing with no place, so its patch has no centre to move.");
  const auto frame = dt::PatchFrame::of(*stage->frame, current.transform);
  // a.compose(b) applies a first. The frame was taken in drawn coordinates, so the change has to
  // come after the current transform.
  const auto next = current.transform.compose(dt::patch_reframe::map(mode, frame));
  if (auto refused = push_reframe(id, next, dt::patch_reframe::sentence(mode, n->label, *label)))
    return refuse(std::move(*refused));
  return std::nullopt;
}

// Aligning a node to itself, or naming one that is not loaded, returns without a log row; a busy
// source, a failed fit and a refused push are logged. The target is only read, so its busy state
// is not checked.
void AppState::align_node(ReconId source, ReconId target, al::AlignSource evidence, bool estimate_scale) {
  if (source == target) return;
  if (auto busy_sentence = busy_refusal(source)) {
    action_log.fail(action_log::Kind::Scene, std::move(*busy_sentence));
    return;
  }
  const SceneNode* from = node(source);
  const SceneNode* onto = node(target);
  if (!from || !onto) return;
  const std::string from_label = from->label, onto_label = onto->label;
  auto fit = al::align_reconstructions(from->recon(), onto->recon(), evidence, estimate_scale);
  if (!fit) {
    action_log.fail(action_log::Kind::Scene,
                    fmt::format("Align {} → {} failed: {}", from_label, onto_label, fit.error()));
    return;
  }
  // The fit carries the source into the target's own coordinates, and the target's transform then
  // carries it to where the target is drawn. The source's earlier display transform is replaced,
  // not added to.
  const auto next = fit->transform.compose(onto->history.current_version().transform);
  const std::string label =
      fmt::format("Aligned {} → {}: {}/{} {}, RMS {:.3f}", from_label, onto_label, fit->used, fit->correspondences,
                  fit->source == al::AlignSource::Points ? "points" : "cameras", fit->rms);
  if (auto refused = push_reframe(source, next, label)) action_log.fail(action_log::Kind::Scene, std::move(*refused));
}

}  // namespace vyo_explorer::state
