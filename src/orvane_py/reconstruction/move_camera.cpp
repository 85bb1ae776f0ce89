// EditedReconstruction.move_camera: one image put at a new placement, its tracks settled by the core.

#include "orvane_py/helpers/pybind.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "orvane_core/edit/move_camera/move_camera.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;
namespace mc = orvane_core::edit::move_camera;
namespace g = orvane_core_base::geometry;

namespace {

using E = PyEditedReconstruction;

// Gives a float64 array of shape (2,) in the order first, second, or None when the core had
// nothing to measure.
py::object pair_or_none(const std::optional<std::pair<double, double>>& v) {
  if (!v) return py::none();
  // The new array's contents are uninitialised, so both elements have to be written before it is
  // returned.
  py::array_t<double> out(2);
  out.mutable_at(0) = v->first;
  out.mutable_at(1) = v->second;
  return out;
}

// Flattens pending edits into a plain reconstruction if there are any, lets the core move the
// image in it, and wraps the outcome as a new version with a map from the old indexes. The image
// index is not range-checked here; the core's refusal comes back as an error and is raised below.
py::object move_camera(const E& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("EditedReconstruction.move_camera()",
                        {h::req("image"), h::req("quaternion_wxyz"), h::req("translation")}, args, kwargs);
  const std::uint64_t image = h::convert_arg(a, 0, h::to_u64);
  const auto wxyz = h::convert_arg(a, 1, h::to_f64_array<4>);
  const auto centre = h::convert_arg(a, 2, h::to_f64_array<3>);
  // World-from-camera, so the camera's origin maps straight to the given centre. With no rotation
  // and centre (1, 2, 3), the stored world-to-camera translation would be (-1, -2, -3).
  g::RigidTransform placement;
  placement.rotation = g::RotQuaternion::from_wxyz_array(wxyz);
  placement.translation = centre;

  const auto& edited = self.value;
  // Deletions count as edits even when the overlay has no points: the base still contains the
  // deleted rows, so it could not stand in for this version.
  const bool has_edits = !edited.overlay().points.empty() || !edited.deleted().empty();
  // Runs without the GIL, so the body must not touch Python objects; the arguments were converted
  // to plain values before it.
  auto result = h::without_gil([&] {
    // Declared outside the branch because input below may refer into it, and it has to live until
    // the move is done. It stays empty without edits, which spares building a second
    // reconstruction.
    std::optional<std::pair<core::ZuvoReconstruction, core::RowMap>> plain;
    if (has_edits) plain = core::materialize(edited);
    const core::ZuvoReconstruction& input = plain ? plain->first : edited.base();
    auto moved = mc::move_camera(input, static_cast<std::size_t>(image), placement);
    // Records the renumbering done by materialize and nothing else, so the map relies on the move
    // itself keeping the point rows. Without edits the chain holds no step.
    core::PointMap::Chain chain;
    // Only the row map is moved out; input refers to the other half of the pair.
    if (plain) chain.maps.push_back(core::PointMap{core::PointMap::Rows{std::move(plain->second)}});
    return std::pair{std::move(moved), core::PointMap{std::move(chain)}};
  });
  // Every failure of the move becomes a ValueError. The check has to precede the dereference on
  // the next line.
  if (!result.first) h::raise_value_error(result.first.error().message());
  auto& [out, report] = *result.first;
  py::dict d;
  d["image"] = report.image;
  d["rotation_deg"] = report.rotation_deg;
  d["translation"] = report.translation;
  // Presence is tested, not the number: a camera turned on the spot reports 0.0, and None is kept
  // for a scene without a scale.
  d["translation_scene"] = report.translation_scene ? py::object(py::float_(*report.translation_scene)) : py::none();
  d["observed"] = report.observed;
  d["retriangulated"] = report.retriangulated;
  d["kept"] = report.kept;
  d["rotated_bearings"] = report.rotated_bearings;
  d["residual_before_px"] = pair_or_none(report.residual_before_px);
  d["residual_after_px"] = pair_or_none(report.residual_after_px);
  d["map"] = wrap_point_map(std::move(result.second));
  // The moved reconstruction becomes the base of a fresh version, held by a shared pointer to
  // const. self is only read, so the caller's version stays as it was. out is spent after this,
  // while report is a separate member of the result.
  auto next = wrap_edited(core::EditedReconstruction(std::make_shared<const core::ZuvoReconstruction>(std::move(out))));
  return py::make_tuple(next, d);
}

}  // namespace

void add_move_camera_member(py::class_<E>& cls) {
  h::def_method(cls, "move_camera", &move_camera, h::doc({R"doc(move_camera($self, image, quaternion_wxyz, translation)
--

Puts one image at a new placement and settles the tracks it observes, in a new version.

Parameters: image: int, the image's index; quaternion_wxyz: 4 numbers W, X, Y, Z, the rotation carrying
camera axes onto world axes (normalised here); translation: 3 numbers, the camera centre in world
coordinates.
Returns: tuple (EditedReconstruction, dict): the moved reconstruction as the base of a new version with an
empty overlay (this one unchanged), finite points seen twice or more re-triangulated with their patch frames
rescaled and errors rewritten as the RMS of their residual norms, a point at infinity seen only by this
image turned with it, every other point kept; and the report, a dict with keys, in order:
  "image": int — the moved image
  "rotation_deg": float — the angle between the old and the new orientation, degrees
  "translation": float — the distance between the old and the new camera centre
  "translation_scene": float or None — that distance over the scene scale; None without a scene scale
  "observed": int — points the image observes
  "retriangulated": int — finite points placed anew
  "kept": int — observed points left where they were
  "rotated_bearings": int — points at infinity turned with the camera
  "residual_before_px": float64, (2,) — median and 90th percentile of the image's own residuals before the
      move, pixels; None without inline keypoints or any measurable residual
  "residual_after_px": float64, (2,) — the same after the move
  "map": PointMap — from this version's indexes to the new base's rows
Conventions: the placement is world-from-camera; the stored pose is its inverse, world-to-camera (camera
point = R·X + t).
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError "image {} is past the {} images of the reconstruction", "image {} carries no pose to
move" or "the pose is not a finite placement: its rotation must be a unit quaternion and its translation
finite" (a zero or non-finite quaternion, a non-finite translation); TypeError naming the argument of a
wrong type; ValueError for a sequence of the wrong length; OverflowError for a negative image.)doc"}));
}

}  // namespace orvane_py::reconstruction
