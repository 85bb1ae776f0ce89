/*
 * Defines the typed vocabulary of the tool interface: a struct for each tool, the small variants
 * those structs are built from, and the two kinds of answer. A command struct declares its debug
 * name, tool name and log category as constants and lists its members in fields(), and the
 * renderer walks that tuple to print it. The Command variant gathers the structs, and tool_name
 * and kind visit it to read the constants. Types that need other text declare debug_write in place
 * of fields(). The formatters at the end connect both styles to fmt. A member left out of fields()
 * still works but is missing from the printed form.
 */
#pragma once

// The parsed form of one MCP tool call, carried from the MCP thread to the window thread, and the
// answer that comes back. Everything here is plain data: names stay as the agent wrote them and
// are resolved against the scene only when the command is applied.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "orvane_archive_io/json_value.hpp"
#include "orvane_core/bench/placement.hpp"
#include "orvane_core/bench/track.hpp"
#include "orvane_core/edit/prune_covered/prune_covered.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/state/normal_step.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/mcp/command/debug.hpp"
#include "vyo_explorer/state/overlay_mode.hpp"
#include "vyo_explorer/state/reframe.hpp"

namespace vyo_explorer::dock {
// Declared in the namespace of the enum, as are the overloads below, so that a call from the debug
// templates can find them by argument-dependent lookup.
std::string_view debug_name(Tab tab);
}
namespace vyo_explorer::action_log {
std::string_view debug_name(Actor actor);
}
namespace vyo_explorer::state {
std::string_view debug_name(OverlayMode mode);
}
namespace vyo_explorer::display_transform {
std::string_view debug_name(PatchReframe reframe);
}
namespace orvane_core::bench {
std::string_view debug_name(StageKind stage);
std::string_view debug_name(Verdict verdict);
// Edge is a struct with an axis and a sign, but it is given a single name like an enum, such as
// "PlusU".
std::string_view debug_name(const Edge& edge);
}  // namespace orvane_core::bench
namespace orvane_core::edit::prune_covered {
// Lets the options print like a record although their type belongs to the core library.
void debug_write(std::string& out, const PruneCoveredOptions& options);
}

namespace vyo_explorer::mcp {

using debug::field;
using debug::pos;
using Json = orvane_archive_io::JsonValue;
using ActionKind = action_log::Kind;
using orvane_core::bench::Edge;
using orvane_core::bench::StageKind;
using orvane_core::bench::Verdict;
using orvane_core::edit::prune_covered::PruneCoveredOptions;
using state::OverlayMode;

using Point2 = std::array<double, 2>;
using Vector3 = std::array<double, 3>;
using Quaternion = std::array<double, 4>;  // W, X, Y, Z
using Matrix2 = std::array<std::array<double, 2>, 2>;
using Rect = std::array<std::uint32_t, 4>;  // x, y, width, height

// ---- types whose meaning other parts of the viewer own, carried here with their raw values ----

namespace point_query {
// Holds no reconstruction of its own, so its meaning depends on which one is selected when the
// command is applied.
struct Index {
  static constexpr std::string_view NAME = "Index";
  std::size_t index = 0;
  // pos lists a value without a name, where field pairs it with one. The single-value alternatives
  // in this header mostly use pos.
  auto fields() const { return std::make_tuple(pos(index)); }
};
// Carries the hash beside the index, so the point does not depend on the current selection.
struct Qualified {
  static constexpr std::string_view NAME = "Qualified";
  std::string hash;
  std::size_t index = 0;
  auto fields() const { return std::make_tuple(field("hash", hash), field("index", index)); }
};
}  // namespace point_query
// A point by a bare index into the selected reconstruction, or by a full point id.
using PointQuery = std::variant<point_query::Index, point_query::Qualified>;

namespace seed {
// Seeds from a pixel with an optional radius. An empty radius_px is passed on as empty by
// add_bench_track_observation, which picks no default itself.
struct Pixel {
  static constexpr std::string_view NAME = "Pixel";
  Point2 pixel{};
  std::optional<double> radius_px;
  auto fields() const { return std::make_tuple(field("pixel", pixel), field("radius_px", radius_px)); }
};
// Gives the full 2 by 2 shape in place of a radius. The nested arrays are handed to the state in
// the same layout, so shape[0][1] stays shape[0][1].
struct Affine {
  static constexpr std::string_view NAME = "Affine";
  Point2 pixel{};
  Matrix2 shape{};
  auto fields() const { return std::make_tuple(field("pixel", pixel), field("shape", shape)); }
};
// Names a feature by number and carries no pixel, so the position has to come from that feature in
// the image given beside the seed.
struct Feature {
  static constexpr std::string_view NAME = "Feature";
  std::uint32_t feature = 0;
  auto fields() const { return std::make_tuple(field("feature", feature)); }
};
}  // namespace seed
// Where a new bench cluster or observation is seeded in an image.
using Seed = std::variant<seed::Pixel, seed::Affine, seed::Feature>;

namespace normal_step = ::vyo_explorer::bench::normal_step;
// How a bench patch's normal is to be fitted.
using NormalStep = ::vyo_explorer::bench::NormalStep;

namespace feature_size {
// Holds both ends of the range together, so a request cannot give one end and leave the other out.
struct Between {
  static constexpr std::string_view NAME = "Between";
  float min = 0.0f;
  float max = 0.0f;
  auto fields() const { return std::make_tuple(field("min", min), field("max", max)); }
};
// An explicit way to say that the filter is off. ImageDetailDisplayChange wraps the variant in an
// optional, so Off differs from a call that does not mention the filter.
struct Off {
  static constexpr std::string_view NAME = "Off";
  auto fields() const { return std::make_tuple(); }
};
}  // namespace feature_size
// Image Detail's feature size filter.
using FeatureSize = std::variant<feature_size::Between, feature_size::Off>;

// The viewer's own reframe modes, so that a call names the mode the state applies.
using PatchReframe = display_transform::PatchReframe;

// The camera index is the one plain value; the optional members keep "not given" apart from any
// number or name that was sent. SwitchCameraModel nests this whole request beside its
// reconstruction label.
struct SwitchCameraModelRequest {
  static constexpr std::string_view NAME = "SwitchCameraModelRequest";
  std::size_t camera = 0;
  std::optional<std::string> camera_model;
  std::optional<std::size_t> coeff_count;
  std::optional<double> spline_domain_deg;
  std::optional<double> theta_fit_deg;
  auto fields() const {
    // The names passed to field repeat the member names by hand, so renaming a member means
    // changing the string as well.
    return std::make_tuple(field("camera", camera), field("camera_model", camera_model),
                           field("coeff_count", coeff_count), field("spline_domain_deg", spline_domain_deg),
                           field("theta_fit_deg", theta_fit_deg));
  }
};

// ---- sub-types of commands ----

namespace camera_image_sel {
// Picks an image by position. Because it is a row in the current table, the same number may mean
// another image after images are deleted.
struct Index {
  static constexpr std::string_view NAME = "Index";
  std::size_t index = 0;
  auto fields() const { return std::make_tuple(pos(index)); }
};
// Kept as a type of its own so that an image stored under the name "12" is not confused with row
// 12.
struct Name {
  static constexpr std::string_view NAME = "Name";
  std::string name;
  auto fields() const { return std::make_tuple(pos(name)); }
};
}  // namespace camera_image_sel
// An image of a reconstruction by its row in the current image table, or by its stored name.
using CameraImageSel = std::variant<camera_image_sel::Index, camera_image_sel::Name>;

namespace viewpoint_sel {
// Wraps the whole image selector, so a viewpoint can again be given by row or by name.
struct CameraImage {
  static constexpr std::string_view NAME = "CameraImage";
  CameraImageSel camera_image;
  auto fields() const { return std::make_tuple(pos(camera_image)); }
};
// Names the image through an observation of the bench track, by its row number.
struct Observation {
  static constexpr std::string_view NAME = "Observation";
  std::size_t observation = 0;
  auto fields() const { return std::make_tuple(pos(observation)); }
};
}  // namespace viewpoint_sel
// Where a bench gesture is seen from.
using ViewpointSel = std::variant<viewpoint_sel::CameraImage, viewpoint_sel::Observation>;

namespace close_target {
// The label stays as text here and is matched to a loaded reconstruction when the command is
// applied.
struct One {
  static constexpr std::string_view NAME = "One";
  std::string label;
  auto fields() const { return std::make_tuple(pos(label)); }
};
// A separate alternative instead of a reserved word, so a reconstruction that happens to be
// labelled "All" can still be closed through One.
struct All {
  static constexpr std::string_view NAME = "All";
  auto fields() const { return std::make_tuple(); }
};
}  // namespace close_target
using CloseTarget = std::variant<close_target::One, close_target::All>;

// A new scope needs a case in debug_name as well, or it prints as "SelectionScope".
enum class SelectionScope : std::uint8_t { All, CameraImage, CameraIntrinsics, Point };
std::string_view debug_name(SelectionScope scope);

// A tint that was not given, given as null (drop the tint), or given as a palette name.
namespace tint_change {
// The first alternative of TintChange, so a default-constructed change has a tint that was not
// given.
struct NotGiven {
  static constexpr std::string_view NAME = "NotGiven";
  auto fields() const { return std::make_tuple(); }
  // The equality operators on these alternatives are needed by the variant's own comparison, which
  // DisplayChange relies on.
  bool operator==(const NotGiven&) const = default;
};
// Stands for a null that was really sent. A plain optional string could not tell it from a tint
// that was left out.
struct Null {
  static constexpr std::string_view NAME = "Null";
  auto fields() const { return std::make_tuple(); }
  bool operator==(const Null&) const = default;
};
// Keeps the palette name as written. Nothing here checks that such a palette entry exists.
struct Named {
  static constexpr std::string_view NAME = "Named";
  std::string name;
  auto fields() const { return std::make_tuple(pos(name)); }
  bool operator==(const Named&) const = default;
};
}  // namespace tint_change
using TintChange = std::variant<tint_change::NotGiven, tint_change::Null, tint_change::Named>;

// A sparse change: an empty optional means the call did not mention the setting, while false means
// it asked for false. With visible set to false and the rest empty, just visible was requested.
struct DisplayChange {
  static constexpr std::string_view NAME = "DisplayChange";
  std::optional<bool> visible;
  std::optional<bool> interactive;
  std::optional<bool> show_points;
  std::optional<bool> show_camera_images;
  std::optional<bool> show_patches;
  std::optional<bool> show_points_at_infinity;
  // Not an optional, because TintChange already has its own alternative for "not given".
  TintChange tint;
  auto fields() const {
    return std::make_tuple(field("visible", visible), field("interactive", interactive),
                           field("show_points", show_points), field("show_camera_images", show_camera_images),
                           field("show_patches", show_patches),
                           field("show_points_at_infinity", show_points_at_infinity), field("tint", tint));
  }
  // Compares the members in order, so a change can be tested against DisplayChange{} to learn
  // whether anything was given.
  bool operator==(const DisplayChange&) const = default;
};

// Describes a viewing pose by whichever parts the call gives. The type allows any combination,
// such as target together with forward, so settling parts that overlap is left to the code that
// applies it.
struct Placement {
  static constexpr std::string_view NAME = "Placement";
  std::optional<Vector3> position{};
  std::optional<Vector3> target{};
  std::optional<Vector3> forward{};
  // The scalar part comes first, so no rotation is {1, 0, 0, 0}.
  std::optional<Quaternion> orientation_wxyz{};
  std::optional<double> target_distance{};
  std::optional<Vector3> up{};
  std::optional<Vector3> world_up{};
  std::optional<double> fov_short_axis_deg{};
  // Lists the parts that were left out too, so the printed form shows which of them were empty.
  auto fields() const {
    return std::make_tuple(field("position", position), field("target", target), field("forward", forward),
                           field("orientation_wxyz", orientation_wxyz),
                           field("target_distance", target_distance), field("up", up),
                           field("world_up", world_up), field("fov_short_axis_deg", fov_short_axis_deg));
  }
};

namespace view_command {
// The first alternative of ViewCommand, so a default-constructed SetView holds a Fit with no
// label.
struct Fit {
  static constexpr std::string_view NAME = "Fit";
  std::optional<std::string> reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};
// The label is optional but the image is not: there has to be an image to look through, given by
// row or by name.
struct LookThrough {
  static constexpr std::string_view NAME = "LookThrough";
  std::optional<std::string> reconstruction_label;
  CameraImageSel camera_image;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image));
  }
};
// Has no members; the choice of alternative is the whole message.
struct ExitCameraView {
  static constexpr std::string_view NAME = "ExitCameraView";
  auto fields() const { return std::make_tuple(); }
};
// Needs no separate label, since the point query either carries a hash or refers to the selected
// reconstruction.
struct Point {
  static constexpr std::string_view NAME = "Point";
  PointQuery point;
  auto fields() const { return std::make_tuple(pos(point)); }
};
// Carries three levels of address: reconstruction, track and observation row. The first two may be
// left out, but the row has a plain type and its 0 is a real row, the first one.
struct BenchObservation {
  static constexpr std::string_view NAME = "BenchObservation";
  std::optional<std::string> reconstruction_label;
  std::optional<std::string> track;
  std::size_t observation = 0;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observation", observation));
  }
};
// Wraps Placement rather than repeating its members, so the pose parts are declared in one place.
struct Place {
  static constexpr std::string_view NAME = "Place";
  Placement placement;
  auto fields() const { return std::make_tuple(pos(placement)); }
};
// Changes the field of view alone. Place can carry the same quantity as one of its optional parts.
struct Fov {
  static constexpr std::string_view NAME = "Fov";
  double fov_short_axis_deg = 0.0;
  auto fields() const { return std::make_tuple(field("fov_short_axis_deg", fov_short_axis_deg)); }
};
}  // namespace view_command
using ViewCommand =
    std::variant<view_command::Fit, view_command::LookThrough, view_command::ExitCameraView,
                 view_command::Point, view_command::BenchObservation, view_command::Place, view_command::Fov>;

// A value that was not given, given as null, or given.
template <class T>
struct Nullable {
  // NotGiven is the default, so an untouched member reads as not mentioned. The stored value has
  // meaning just in the Given state, so state must be checked before value is read.
  enum class State : std::uint8_t { NotGiven, Null, Given } state = State::NotGiven;
  T value{};
  // Resets value to T{}, so that two nulls compare equal under the defaulted operator below, which
  // looks at value as well as state.
  static Nullable null() { return Nullable{State::Null, T{}}; }
  // Takes the value by copy or move and moves it in. Building through the two factories keeps
  // state and value in step.
  static Nullable given(T v) { return Nullable{State::Given, std::move(v)}; }
  // Prints the value just when there is one: given(200) on a count renders as Given(200), while
  // the other two states print a bare word.
  void debug_write(std::string& out) const {
    if (state == State::NotGiven) {
      out += "NotGiven";
    } else if (state == State::Null) {
      out += "Null";
    } else {
      out += "Given(";
      debug::write(out, value);
      out += ")";
    }
  }
  // Compares both state and value. A Nullable with state Null but a leftover value would not equal
  // null(), which is a reason to build it through the factory.
  bool operator==(const Nullable&) const = default;
};

// The grid and distortion settings of Image Detail as a sparse change, where empty members were
// not mentioned.
struct IntrinsicsChange {
  static constexpr std::string_view NAME = "IntrinsicsChange";
  std::optional<bool> enabled;
  std::optional<bool> axes;
  std::optional<bool> rings;
  std::optional<bool> distortion;
  // Nullable rather than optional, because a null sent for the scale has to stay distinct from a
  // scale that was left out.
  Nullable<float> distortion_scale;
  std::optional<std::size_t> grid_cols;
  auto fields() const {
    return std::make_tuple(field("enabled", enabled), field("axes", axes), field("rings", rings),
                           field("distortion", distortion), field("distortion_scale", distortion_scale),
                           field("grid_cols", grid_cols));
  }
};

// Gathers the display settings of Image Detail. It uses three ways of being absent: an empty
// optional, a Nullable that is NotGiven, and a nested change whose own members are empty.
struct ImageDetailDisplayChange {
  static constexpr std::string_view NAME = "ImageDetailDisplayChange";
  std::optional<OverlayMode> overlay_mode;
  // Sending null and leaving the limit out are different requests, so an optional count would not
  // be enough.
  Nullable<std::size_t> max_features;
  // Three outcomes: empty for not mentioned, Off to drop the filter, and Between for a range.
  std::optional<FeatureSize> feature_size_px;
  std::optional<bool> tracked_only;
  // Not wrapped in an optional: a default IntrinsicsChange already says that nothing was given.
  IntrinsicsChange intrinsics;
  auto fields() const {
    return std::make_tuple(field("overlay_mode", overlay_mode), field("max_features", max_features),
                           field("feature_size_px", feature_size_px), field("tracked_only", tracked_only),
                           field("intrinsics", intrinsics));
  }
};

namespace image_detail_target {
// The first alternative of ImageDetailTarget, so a default-constructed target is pixel {0, 0} and
// not Fit. Code that builds a request must set the target itself.
struct Pixel {
  static constexpr std::string_view NAME = "Pixel";
  std::array<float, 2> pixel{};
  auto fields() const { return std::make_tuple(pos(pixel)); }
};
// Hides the outer Rect alias inside this namespace. This one holds floats, while the alias used by
// Screenshot and GetWidgets holds unsigned whole pixels.
struct Rect {
  static constexpr std::string_view NAME = "Rect";
  std::array<float, 4> rect{};
  auto fields() const { return std::make_tuple(pos(rect)); }
};
// Uses the same point query as the 3D view, so a point can be named in the same two ways in both
// places.
struct Point {
  static constexpr std::string_view NAME = "Point";
  PointQuery point;
  auto fields() const { return std::make_tuple(pos(point)); }
};
// A bare feature number; the image it belongs to comes from the surrounding request.
struct Feature {
  static constexpr std::string_view NAME = "Feature";
  std::uint32_t feature = 0;
  auto fields() const { return std::make_tuple(pos(feature)); }
};
// Unlike its namesake among the view commands, it has no reconstruction label, because
// ImageDetailViewRequest carries one for all of its targets.
struct BenchObservation {
  static constexpr std::string_view NAME = "BenchObservation";
  std::optional<std::string> track;
  std::size_t observation = 0;
  auto fields() const { return std::make_tuple(field("track", track), field("observation", observation)); }
};
// Needs no data, and with no members it prints as just its name.
struct Fit {
  static constexpr std::string_view NAME = "Fit";
  auto fields() const { return std::make_tuple(); }
};
}  // namespace image_detail_target
using ImageDetailTarget = std::variant<image_detail_target::Pixel, image_detail_target::Rect,
                                       image_detail_target::Point, image_detail_target::Feature,
                                       image_detail_target::BenchObservation, image_detail_target::Fit>;

// Combines an optional image with a target. The target has no "not given" form, so a request holds
// one even when it is mainly about the image or the zoom.
struct ImageDetailViewRequest {
  static constexpr std::string_view NAME = "ImageDetailViewRequest";
  std::optional<std::string> reconstruction_label;
  std::optional<CameraImageSel> camera_image;
  ImageDetailTarget target;
  std::optional<float> zoom;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image), field("target", target), field("zoom", zoom));
  }
};

// Per-camera answer to the two release flags of BundleAdjust. The optionals let an entry say false
// for one camera while the call-wide flag is true, or say nothing about that flag.
struct CameraReleaseOverride {
  static constexpr std::string_view NAME = "CameraReleaseOverride";
  std::size_t camera_intrinsics_index = 0;
  std::optional<bool> release_focal;
  std::optional<bool> release_distortion;
  auto fields() const {
    return std::make_tuple(field("camera_intrinsics_index", camera_intrinsics_index),
                           field("release_focal", release_focal),
                           field("release_distortion", release_distortion));
  }
};

namespace translate_target {
// A pixel needs an image to be read in, so the viewpoint travels with it.
struct Pixel {
  static constexpr std::string_view NAME = "Pixel";
  ViewpointSel viewpoint;
  Point2 pixel{};
  auto fields() const { return std::make_tuple(field("viewpoint", viewpoint), field("pixel", pixel)); }
};
// A three-component offset does not refer to an image, so this form has no viewpoint.
struct By {
  static constexpr std::string_view NAME = "By";
  Vector3 offset{};
  auto fields() const { return std::make_tuple(pos(offset)); }
};
}  // namespace translate_target
using TranslateTarget = std::variant<translate_target::Pixel, translate_target::By>;

namespace resize_target {
// Names the edge to move, the pixel to move it to, and the viewpoint in which that pixel is read.
struct Pixel {
  static constexpr std::string_view NAME = "Pixel";
  ViewpointSel viewpoint;
  Edge edge;
  Point2 pixel{};
  auto fields() const {
    return std::make_tuple(field("viewpoint", viewpoint), field("edge", edge), field("pixel", pixel));
  }
};
// Sets the size by a number instead of a pointer position, so the edge is optional here but
// required in the Pixel form.
struct HalfLength {
  static constexpr std::string_view NAME = "HalfLength";
  double half_length = 0.0;
  std::optional<Edge> moved_edge;
  auto fields() const {
    return std::make_tuple(field("half_length", half_length), field("moved_edge", moved_edge));
  }
};
}  // namespace resize_target
using ResizeTarget = std::variant<resize_target::Pixel, resize_target::HalfLength>;

namespace verdict_rows {
// The form that set_bench_track_verdict requires for a Set. Its reply then describes a single
// observation rather than an array.
struct One {
  static constexpr std::string_view NAME = "One";
  std::size_t observation = 0;
  auto fields() const { return std::make_tuple(pos(observation)); }
};
// The list is used as sent, without sorting or removing repeats: rows 2, 2 are passed on as 2, 2
// and appear twice in the reply if row 2 exists.
struct Listed {
  static constexpr std::string_view NAME = "Listed";
  std::vector<std::size_t> observations;
  auto fields() const { return std::make_tuple(pos(observations)); }
};
// Holds no row numbers, because the rows are counted from the track when the command is applied,
// not when the call is parsed.
struct All {
  static constexpr std::string_view NAME = "All";
  auto fields() const { return std::make_tuple(); }
};
}  // namespace verdict_rows
using VerdictRows = std::variant<verdict_rows::One, verdict_rows::Listed, verdict_rows::All>;

namespace verdict_action {
// Carries the In or Out value. It is accepted together with One; with Listed or All the command is
// refused.
struct Set {
  static constexpr std::string_view NAME = "Set";
  Verdict verdict = Verdict::In;
  auto fields() const { return std::make_tuple(pos(verdict)); }
};
// Has no value of its own: it is passed to the state as a list of rows, with no verdict beside it.
struct Pin {
  static constexpr std::string_view NAME = "Pin";
  auto fields() const { return std::make_tuple(); }
};
// The counterpart of Pin, and like it allowed for one row, a list or all rows.
struct Unpin {
  static constexpr std::string_view NAME = "Unpin";
  auto fields() const { return std::make_tuple(); }
};
}  // namespace verdict_action
using VerdictAction = std::variant<verdict_action::Set, verdict_action::Pin, verdict_action::Unpin>;

// A sparse set of bars to lay over the track's current ones. A new member here also needs its own
// line in apply_bench_track_thresholds, or it would be printed but not applied.
struct ThresholdChange {
  static constexpr std::string_view NAME = "ThresholdChange";
  std::optional<double> min_zncc;
  std::optional<double> min_zncc_middle;
  std::optional<double> max_shift_px;
  std::optional<double> max_zncc_self_similarity_radius;
  std::optional<double> max_projection_error_px;
  std::optional<double> geometry_search_min_relative_zncc;
  auto fields() const {
    return std::make_tuple(field("min_zncc", min_zncc), field("min_zncc_middle", min_zncc_middle),
                           field("max_shift_px", max_shift_px),
                           field("max_zncc_self_similarity_radius", max_zncc_self_similarity_radius),
                           field("max_projection_error_px", max_projection_error_px),
                           field("geometry_search_min_relative_zncc", geometry_search_min_relative_zncc));
  }
};

}  // namespace vyo_explorer::mcp

namespace vyo_explorer::mcp::input {

using mcp::debug::field;
using mcp::debug::pos;

// By default no modifier is held. Click and PressKey share this type, so both spell their
// modifiers alike.
struct ModifierKeys {
  static constexpr std::string_view NAME = "ModifierKeys";
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool command = false;
  auto fields() const {
    return std::make_tuple(field("shift", shift), field("control", control), field("alt", alt),
                           field("command", command));
  }
  bool operator==(const ModifierKeys&) const = default;
};

namespace pointer_target {
struct At {
  static constexpr std::string_view NAME = "At";
  // Separate from panel, so a call may name a panel without a position, a position without a
  // panel, or both.
  std::optional<std::array<double, 2>> at_px;
  std::optional<dock::Tab> panel;  // none: the window
  auto fields() const { return std::make_tuple(field("at_px", at_px), field("panel", panel)); }
};
// Refers to a widget by a 64-bit id, the same type that TypeText uses for its own widget.
struct Widget {
  static constexpr std::string_view NAME = "Widget";
  std::uint64_t id = 0;
  auto fields() const { return std::make_tuple(pos(id)); }
};
}  // namespace pointer_target
using PointerTarget = std::variant<pointer_target::At, pointer_target::Widget>;

// The input structs declare TOOL but no KIND, because kind() answers Input for all of them.
struct Click {
  static constexpr std::string_view NAME = "Click";
  static constexpr std::string_view TOOL = "click";
  PointerTarget target;
  int button = 0;  // the toolkit's pointer button: 0 primary, 1 secondary, 2 middle
  // One click unless told otherwise. The 8-bit type can hold at most 255, so a larger number has
  // to be caught before it is stored here.
  std::uint8_t count = 1;
  ModifierKeys modifiers;
  auto fields() const {
    return std::make_tuple(field("target", target), field("button", button), field("count", count),
                           field("modifiers", modifiers));
  }
};
// Carries a target and nothing else; a button or modifiers would make it another tool.
struct Hover {
  static constexpr std::string_view NAME = "Hover";
  static constexpr std::string_view TOOL = "hover";
  PointerTarget target;
  auto fields() const { return std::make_tuple(field("target", target)); }
};
struct PressKey {
  static constexpr std::string_view NAME = "PressKey";
  static constexpr std::string_view TOOL = "press_key";
  int key = 0;  // the toolkit's key code
  ModifierKeys modifiers;
  // Optional, so a key press can be sent with no pointer target at all.
  std::optional<PointerTarget> over;
  auto fields() const {
    return std::make_tuple(field("key", key), field("modifiers", modifiers), field("over", over));
  }
};
// Has no fields(), unlike its siblings. Listing text there would hand the typed characters to the
// renderer, so a new member should be printed through debug_write.
struct TypeText {
  static constexpr std::string_view NAME = "TypeText";
  static constexpr std::string_view TOOL = "type_text";
  std::string text;
  // An empty optional means no widget was named; an id of 0 remains a value that can be sent.
  std::optional<std::uint64_t> widget;
  // What was typed stays out of logs: only its length in characters is rendered.
  void debug_write(std::string& out) const;
};
using InputCommand = std::variant<Click, Hover, PressKey, TypeText>;

}  // namespace vyo_explorer::mcp::input
namespace vyo_explorer::mcp {

namespace commands {

// The first alternative of Command, so a default-constructed Command is a GetScene. The command
// structs below follow the same pattern of NAME for debug text, TOOL for the name on the wire and
// KIND for the log.
struct GetScene {
  static constexpr std::string_view NAME = "GetScene";
  static constexpr std::string_view TOOL = "get_scene";
  // A compile-time tag, so kind() can branch on it with if constexpr. For Query it adds the tool
  // name, which here gives a query entry for "get_scene".
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  auto fields() const { return std::make_tuple(); }
};

// Asks for one page of the image table: offset 20 with limit 10 describes rows 20 to 29. Neither
// number is checked here.
struct ListCameraImages {
  static constexpr std::string_view NAME = "ListCameraImages";
  static constexpr std::string_view TOOL = "list_camera_images";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::optional<std::string> reconstruction_label;
  std::size_t offset = 0;
  std::size_t limit = 0;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("offset", offset),
                           field("limit", limit));
  }
};

// Holds the same data as SelectCameraImage. They are separate types so that the visitors can log
// one as a query and the other as a selection.
struct GetCameraImage {
  static constexpr std::string_view NAME = "GetCameraImage";
  static constexpr std::string_view TOOL = "get_camera_image";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::optional<std::string> reconstruction_label;
  CameraImageSel camera_image;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image));
  }
};

// Intrinsics are addressed by index alone; there is no lookup by name as there is for images.
struct GetCameraIntrinsics {
  static constexpr std::string_view NAME = "GetCameraIntrinsics";
  static constexpr std::string_view TOOL = "get_camera_intrinsics";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::optional<std::string> reconstruction_label;
  std::size_t camera_intrinsics_index = 0;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_intrinsics_index", camera_intrinsics_index));
  }
};

// Has no reconstruction label, as the point query already settles where the point is looked up.
struct GetPoint {
  static constexpr std::string_view NAME = "GetPoint";
  static constexpr std::string_view TOOL = "get_point";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  PointQuery point;
  auto fields() const { return std::make_tuple(field("point", point)); }
};

// Reads log entries from a revision onward, with a limit on their number and a list of actors.
struct GetActionLog {
  static constexpr std::string_view NAME = "GetActionLog";
  static constexpr std::string_view TOOL = "get_action_log";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::uint64_t since_revision = 0;
  std::size_t limit = 0;
  // Already parsed to enum values, not text, and printed by the debug_name overload in the
  // action_log namespace.
  std::vector<action_log::Actor> actors;
  bool detail = false;
  auto fields() const {
    return std::make_tuple(field("since_revision", since_revision), field("limit", limit),
                           field("actors", actors), field("detail", detail));
  }
};

// The path is kept as written; opening it, and reporting a failure to do so, happens when the
// command is applied.
struct OpenReconstruction {
  static constexpr std::string_view NAME = "OpenReconstruction";
  static constexpr std::string_view TOOL = "open_reconstruction";
  static constexpr ActionKind::Tag KIND = ActionKind::File;
  std::string path;
  auto fields() const { return std::make_tuple(field("path", path)); }
};

// The target defaults to One with an empty label and not to All, so an unfilled command does not
// ask to close everything.
struct CloseReconstruction {
  static constexpr std::string_view NAME = "CloseReconstruction";
  static constexpr std::string_view TOOL = "close_reconstruction";
  static constexpr ActionKind::Tag KIND = ActionKind::File;
  CloseTarget target;
  auto fields() const { return std::make_tuple(field("target", target)); }
};

struct SelectReconstruction {
  static constexpr std::string_view NAME = "SelectReconstruction";
  static constexpr std::string_view TOOL = "select_reconstruction";
  static constexpr ActionKind::Tag KIND = ActionKind::Selection;
  // A plain string where a reconstruction must be named. Commands with an optional label let the
  // caller leave it out.
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// Leaves the reconstruction optional but requires the image, so it can be sent with just a row or
// a name.
struct SelectCameraImage {
  static constexpr std::string_view NAME = "SelectCameraImage";
  static constexpr std::string_view TOOL = "select_camera_image";
  static constexpr ActionKind::Tag KIND = ActionKind::Selection;
  std::optional<std::string> reconstruction_label;
  CameraImageSel camera_image;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image));
  }
};

// The index is a plain number whose default 0 cannot be told from a 0 that was sent, so a missing
// index must be caught while the call is parsed.
struct SelectCameraIntrinsics {
  static constexpr std::string_view NAME = "SelectCameraIntrinsics";
  static constexpr std::string_view TOOL = "select_camera_intrinsics";
  static constexpr ActionKind::Tag KIND = ActionKind::Selection;
  std::optional<std::string> reconstruction_label;
  std::size_t camera_intrinsics_index = 0;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_intrinsics_index", camera_intrinsics_index));
  }
};

// Same data as GetPoint, but logged as a selection because it changes what is selected.
struct SelectPoint {
  static constexpr std::string_view NAME = "SelectPoint";
  static constexpr std::string_view TOOL = "select_point";
  static constexpr ActionKind::Tag KIND = ActionKind::Selection;
  PointQuery point;
  auto fields() const { return std::make_tuple(field("point", point)); }
};

// One command for the four scopes, so the scope has to be given by the caller for each use.
struct ClearSelection {
  static constexpr std::string_view NAME = "ClearSelection";
  static constexpr std::string_view TOOL = "clear_selection";
  static constexpr ActionKind::Tag KIND = ActionKind::Selection;
  SelectionScope scope;
  auto fields() const { return std::make_tuple(field("scope", scope)); }
};

// Logged under Scene, whereas the similar command for Image Detail is logged under Display.
struct SetReconstructionDisplay {
  static constexpr std::string_view NAME = "SetReconstructionDisplay";
  static constexpr std::string_view TOOL = "set_reconstruction_display";
  static constexpr ActionKind::Tag KIND = ActionKind::Scene;
  std::string reconstruction_label;
  // Kept as a nested record, so this command stays the same when a display setting is added to
  // DisplayChange.
  DisplayChange change;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("change", change));
  }
};

// Gives a whole similarity transform: rotation, translation and one scale factor. None of the
// parts is optional, so a caller cannot change just the scale through this command.
struct SetReconstructionTransform {
  static constexpr std::string_view NAME = "SetReconstructionTransform";
  static constexpr std::string_view TOOL = "set_reconstruction_transform";
  static constexpr ActionKind::Tag KIND = ActionKind::Scene;
  std::string reconstruction_label;
  // Starts as four zeros, which is not a rotation; the identity is {1, 0, 0, 0}. Together with the
  // zero scale this means the defaults must be replaced before use.
  Quaternion rotation_wxyz{};
  Vector3 translation{};
  double scale = 0;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("rotation_wxyz", rotation_wxyz), field("translation", translation),
                           field("scale", scale));
  }
};

// Names a mode but no patch, so the patch has to be found from the state when the command is
// applied.
struct SetReconstructionTransformFromPatch {
  static constexpr std::string_view NAME = "SetReconstructionTransformFromPatch";
  static constexpr std::string_view TOOL = "set_reconstruction_transform_from_patch";
  static constexpr ActionKind::Tag KIND = ActionKind::Scene;
  std::string reconstruction_label;
  // Uses the enum that the viewer itself applies, so no mapping between two lists of modes is
  // needed.
  PatchReframe mode = PatchReframe::SetToOrigin;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("mode", mode));
  }
};

// Logged as an Edit, unlike the two commands above that set the transform, which are logged under
// Scene.
struct BakeReconstructionTransform {
  static constexpr std::string_view NAME = "BakeReconstructionTransform";
  static constexpr std::string_view TOOL = "bake_reconstruction_transform";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// The label is optional and is the sole member. The Command list has no separate tool for ending
// solo.
struct SetSolo {
  static constexpr std::string_view NAME = "SetSolo";
  static constexpr std::string_view TOOL = "set_solo";
  static constexpr ActionKind::Tag KIND = ActionKind::Scene;
  std::optional<std::string> reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// Takes no arguments: it names no reconstruction, image or panel.
struct GetImageDetailDisplay {
  static constexpr std::string_view NAME = "GetImageDetailDisplay";
  static constexpr std::string_view TOOL = "get_image_detail_display";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  auto fields() const { return std::make_tuple(); }
};

// Passes the sparse change on whole; settings that were not mentioned stay recognisable as such
// inside it.
struct SetImageDetailDisplay {
  static constexpr std::string_view NAME = "SetImageDetailDisplay";
  static constexpr std::string_view TOOL = "set_image_detail_display";
  static constexpr ActionKind::Tag KIND = ActionKind::Display;
  ImageDetailDisplayChange change;
  auto fields() const { return std::make_tuple(field("change", change)); }
};

// Asks about the view, meaning what is shown and at which zoom, and is separate from the display
// settings above.
struct GetImageDetailView {
  static constexpr std::string_view NAME = "GetImageDetailView";
  static constexpr std::string_view TOOL = "get_image_detail_view";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  auto fields() const { return std::make_tuple(); }
};

// Logged under Display, not View. View is the category of SetView, which concerns the 3D camera.
struct SetImageDetailView {
  static constexpr std::string_view NAME = "SetImageDetailView";
  static constexpr std::string_view TOOL = "set_image_detail_view";
  static constexpr ActionKind::Tag KIND = ActionKind::Display;
  ImageDetailViewRequest request;
  auto fields() const { return std::make_tuple(field("request", request)); }
};

// Paired with SetTimingDetail as a read and a write, so reading the flag is logged as a query and
// not as a display change.
struct GetTimingDetail {
  static constexpr std::string_view NAME = "GetTimingDetail";
  static constexpr std::string_view TOOL = "get_timing_detail";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  auto fields() const { return std::make_tuple(); }
};

// A plain bool with no "not given" state, so the default false is a real request to turn it off.
struct SetTimingDetail {
  static constexpr std::string_view NAME = "SetTimingDetail";
  static constexpr std::string_view TOOL = "set_timing_detail";
  static constexpr ActionKind::Tag KIND = ActionKind::Display;
  bool enabled = false;
  auto fields() const { return std::make_tuple(field("enabled", enabled)); }
};

// Wraps the different ways to move the 3D view in one command, so they share the animate flag and
// one log category.
struct SetView {
  static constexpr std::string_view NAME = "SetView";
  static constexpr std::string_view TOOL = "set_view";
  static constexpr ActionKind::Tag KIND = ActionKind::View;
  ViewCommand view;
  // Off by default, so a caller has to ask for the animated move.
  bool animate = false;
  auto fields() const { return std::make_tuple(field("view", view), field("animate", animate)); }
};

// The read side of the window layout; its counterpart takes a whole JSON document.
struct GetWindowLayout {
  static constexpr std::string_view NAME = "GetWindowLayout";
  static constexpr std::string_view TOOL = "get_window_layout";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  auto fields() const { return std::make_tuple(); }
};

// KIND is not what the log shows in all cases: kind() tests for this type first and looks into the
// document. An object with a "layout" key is logged as Layout, and one without it as Window.
struct SetWindowLayout {
  static constexpr std::string_view NAME = "SetWindowLayout";
  static constexpr std::string_view TOOL = "set_window_layout";
  static constexpr ActionKind::Tag KIND = ActionKind::Layout;
  // Kept as unparsed JSON, so its structure is still unchecked while it travels in the command.
  Json document;
  auto fields() const { return std::make_tuple(field("document", document)); }
};

// The panel is an enum value, so an unknown panel name has to be refused while the call is parsed.
// The default Scene is just a starting value.
struct ShowPanel {
  static constexpr std::string_view NAME = "ShowPanel";
  static constexpr std::string_view TOOL = "show_panel";
  static constexpr ActionKind::Tag KIND = ActionKind::Layout;
  dock::Tab panel = dock::Tab::Scene;
  auto fields() const { return std::make_tuple(field("panel", panel)); }
};

// Identical in shape to ShowPanel. The type alone tells the visitors whether to show or hide.
struct HidePanel {
  static constexpr std::string_view NAME = "HidePanel";
  static constexpr std::string_view TOOL = "hide_panel";
  static constexpr ActionKind::Tag KIND = ActionKind::Layout;
  dock::Tab panel = dock::Tab::Scene;
  auto fields() const { return std::make_tuple(field("panel", panel)); }
};

// The label is required here although this is a query, where several of the other queries allow it
// to be left out.
struct GetHistory {
  static constexpr std::string_view NAME = "GetHistory";
  static constexpr std::string_view TOOL = "get_history";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// Undo works on one named reconstruction, so the caller has to say which history is meant.
struct Undo {
  static constexpr std::string_view NAME = "Undo";
  static constexpr std::string_view TOOL = "undo";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// Same shape as Undo and kept as its own type, so the direction is fixed by the alternative and
// not by a flag.
struct Redo {
  static constexpr std::string_view NAME = "Redo";
  static constexpr std::string_view TOOL = "redo";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

struct JumpToVersion {
  static constexpr std::string_view NAME = "JumpToVersion";
  static constexpr std::string_view TOOL = "jump_to_version";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  // Held as text and not as a number, so it can be matched as the caller wrote it.
  std::string serial;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("serial", serial));
  }
};

// Logged under File with open and close, not under Edit.
struct SaveReconstruction {
  static constexpr std::string_view NAME = "SaveReconstruction";
  static constexpr std::string_view TOOL = "save_reconstruction";
  static constexpr ActionKind::Tag KIND = ActionKind::File;
  std::string reconstruction_label;
  // Optional, so a save without a path remains distinct from a save to an empty path string. The
  // same holds for workspace_path.
  std::optional<std::string> path;
  bool minimal = false;
  std::optional<std::string> workspace_path;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("path", path),
                           field("minimal", minimal), field("workspace_path", workspace_path));
  }
};

// The label and the point query can both point at a reconstruction, since a Qualified point
// carries a hash. This struct does not tie the two together.
struct DeletePoint {
  static constexpr std::string_view NAME = "DeletePoint";
  static constexpr std::string_view TOOL = "delete_point";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  PointQuery point;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("point", point));
  }
};

// Same members as DeletePoint, so the alternative in the Command variant is what separates
// recomputing a point from removing it.
struct RetriangulatePoint {
  static constexpr std::string_view NAME = "RetriangulatePoint";
  static constexpr std::string_view TOOL = "retriangulate_point";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  PointQuery point;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("point", point));
  }
};

// Has no point member. Working on the whole reconstruction is a tool of its own, so leaving out a
// point cannot turn a single edit into a full one.
struct RetriangulateAllPoints {
  static constexpr std::string_view NAME = "RetriangulateAllPoints";
  static constexpr std::string_view TOOL = "retriangulate_all_points";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// Carries the core library's option type directly, so its defaults are the ones defined there and
// are not repeated here.
struct PruneCoveredObservations {
  static constexpr std::string_view NAME = "PruneCoveredObservations";
  static constexpr std::string_view TOOL = "prune_covered_observations";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  PruneCoveredOptions options;
  auto fields() const {
    // options has no fields() declared in this header; it prints through the debug_write overload
    // near the top.
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("options", options));
  }
};

// Accepts the image by row or name. With a row, the target is decided by the table at the time the
// command is applied.
struct DeleteCameraImage {
  static constexpr std::string_view NAME = "DeleteCameraImage";
  static constexpr std::string_view TOOL = "delete_camera_image";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  CameraImageSel camera_image;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image));
  }
};

// Takes a complete pose, with rotation and translation together, so neither part can be sent
// alone.
struct MoveCameraImage {
  static constexpr std::string_view NAME = "MoveCameraImage";
  static constexpr std::string_view TOOL = "move_camera_image";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  CameraImageSel camera_image;
  // Starts as all zeros, which is not a rotation, so the parser has to fill it in.
  Quaternion quaternion_wxyz{};
  Vector3 translation{};
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image), field("quaternion_wxyz", quaternion_wxyz),
                           field("translation", translation));
  }
};

// Names the image and gives no pose, in contrast to MoveCameraImage, where the caller supplies
// one.
struct ResectCameraImage {
  static constexpr std::string_view NAME = "ResectCameraImage";
  static constexpr std::string_view TOOL = "resect_camera_image";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  CameraImageSel camera_image;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image));
  }
};

// Three edit commands share this label and image shape, so mixing them up would still compile if
// they were one type with a flag.
struct AddCameraImageToTracks {
  static constexpr std::string_view NAME = "AddCameraImageToTracks";
  static constexpr std::string_view TOOL = "add_camera_image_to_tracks";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  CameraImageSel camera_image;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image));
  }
};

// The two release flags apply to the call as a whole, and cameras holds the entries that differ
// from them. With release_focal true and an entry saying false for camera 2, the exception for
// that camera is explicit.
struct BundleAdjust {
  static constexpr std::string_view NAME = "BundleAdjust";
  static constexpr std::string_view TOOL = "bundle_adjust";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  bool release_focal = false;
  bool release_distortion = false;
  // An empty list means no exceptions. The vector does not prevent two entries with the same
  // camera index.
  std::vector<CameraReleaseOverride> cameras;
  bool free_points_cross = false;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("release_focal", release_focal),
                           field("release_distortion", release_distortion), field("cameras", cameras),
                           field("free_points_cross", free_points_cross));
  }
};

// The request is a record of its own, which keeps the model settings apart from the address of the
// reconstruction.
struct SwitchCameraModel {
  static constexpr std::string_view NAME = "SwitchCameraModel";
  static constexpr std::string_view TOOL = "switch_camera_model";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  SwitchCameraModelRequest request;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("request", request));
  }
};

// Takes no options, so the conversion is described entirely by which reconstruction it applies to.
struct ConvertToEmbeddedPatches {
  static constexpr std::string_view NAME = "ConvertToEmbeddedPatches";
  static constexpr std::string_view TOOL = "convert_to_embedded_patches";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// Asks about the bench as a whole, while GetBenchTrack asks about one item on it.
struct GetBench {
  static constexpr std::string_view NAME = "GetBench";
  static constexpr std::string_view TOOL = "get_bench";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

struct GetBenchTrack {
  static constexpr std::string_view NAME = "GetBenchTrack";
  static constexpr std::string_view TOOL = "get_bench_track";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::string reconstruction_label;
  // When empty, no track was named. The command keeps that as it is and leaves the choice to the
  // lookup at apply time.
  std::optional<std::string> track;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track));
  }
};

// Needs both an image and a seed, because the pixel or feature number in a seed has no meaning
// without its image.
struct CreateBenchCluster {
  static constexpr std::string_view NAME = "CreateBenchCluster";
  static constexpr std::string_view TOOL = "create_bench_cluster";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  CameraImageSel camera_image;
  Seed seed;
  // The name for the new item, not a lookup key. When empty, the caller proposed no name.
  std::optional<std::string> label;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image), field("seed", seed), field("label", label));
  }
};

// Starts from a point of the reconstruction, where CreateBenchCluster starts from a place in an
// image.
struct CreateBenchTrack {
  static constexpr std::string_view NAME = "CreateBenchTrack";
  static constexpr std::string_view TOOL = "create_bench_track";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  PointQuery point;
  std::optional<std::string> label;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("point", point),
                           field("label", label));
  }
};

// Takes a plain pixel and not a Seed, so there is no radius, shape or feature number to give.
struct CreateTrackAtPixel {
  static constexpr std::string_view NAME = "CreateTrackAtPixel";
  static constexpr std::string_view TOOL = "create_track_at_pixel";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  CameraImageSel camera_image;
  Point2 pixel{};
  std::optional<std::string> label;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image), field("pixel", pixel), field("label", label));
  }
};

// Has the members of CreateTrackAtPixel plus commit.
struct FindNearbyTracks {
  static constexpr std::string_view NAME = "FindNearbyTracks";
  static constexpr std::string_view TOOL = "find_nearby_tracks";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  CameraImageSel camera_image;
  Point2 pixel{};
  // Does not affect the log category: kind() reads the constant KIND, so the call is logged as
  // Bench whether this is true or false.
  bool commit = false;
  std::optional<std::string> label;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("camera_image", camera_image), field("pixel", pixel),
                           field("commit", commit), field("label", label));
  }
};

// Logged as a Selection and not as a Bench change. The item must be named, since there is no
// optional form here.
struct FocusBenchItem {
  static constexpr std::string_view NAME = "FocusBenchItem";
  static constexpr std::string_view TOOL = "focus_bench_item";
  static constexpr ActionKind::Tag KIND = ActionKind::Selection;
  std::string reconstruction_label;
  std::string item;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("item", item));
  }
};

// Has neither a reconstruction nor an item, so it cannot be aimed at one particular bench.
struct UnfocusBenchItem {
  static constexpr std::string_view NAME = "UnfocusBenchItem";
  static constexpr std::string_view TOOL = "unfocus_bench_item";
  static constexpr ActionKind::Tag KIND = ActionKind::Selection;
  auto fields() const { return std::make_tuple(); }
};

// Two plain strings sit side by side: item is the present name and label is the new one. Swapping
// them in an aggregate initialiser would compile.
struct RenameBenchItem {
  static constexpr std::string_view NAME = "RenameBenchItem";
  static constexpr std::string_view TOOL = "rename_bench_item";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::string item;
  std::string label;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("item", item),
                           field("label", label));
  }
};

// The item is a required string, so a discard has to say what it discards.
struct DiscardBenchItem {
  static constexpr std::string_view NAME = "DiscardBenchItem";
  static constexpr std::string_view TOOL = "discard_bench_item";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::string item;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("item", item));
  }
};

// Here the item may be left out, unlike in DiscardBenchItem.
struct DuplicateBenchItem {
  static constexpr std::string_view NAME = "DuplicateBenchItem";
  static constexpr std::string_view TOOL = "duplicate_bench_item";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> item;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("item", item));
  }
};

// The seed is converted to the state's own seed type when applied, and the reply reports the row
// of the new observation.
struct AddBenchTrackObservation {
  static constexpr std::string_view NAME = "AddBenchTrackObservation";
  static constexpr std::string_view TOOL = "add_bench_track_observation";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  CameraImageSel camera_image;
  Seed seed;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("camera_image", camera_image), field("seed", seed));
  }
};

// The target decides what else is needed: a pixel comes with a viewpoint, an offset stands alone.
struct TranslateBenchPatch {
  static constexpr std::string_view NAME = "TranslateBenchPatch";
  static constexpr std::string_view TOOL = "translate_bench_patch";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  // Defaults to the Pixel form with image row 0 and pixel {0, 0}, since that is the first
  // alternative at each level. It has to be set explicitly.
  TranslateTarget to;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("to", to));
  }
};

// Works on the patch of the track, whereas ResizeBenchShape names one observation.
struct ResizeBenchPatch {
  static constexpr std::string_view NAME = "ResizeBenchPatch";
  static constexpr std::string_view TOOL = "resize_bench_patch";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  ResizeTarget to;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("to", to));
  }
};

// The observation row stands where the patch version has a viewpoint, so the pixel is given with
// no separate image selector.
struct ResizeBenchShape {
  static constexpr std::string_view NAME = "ResizeBenchShape";
  static constexpr std::string_view TOOL = "resize_bench_shape";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  std::size_t observation = 0;
  Edge edge;
  Point2 pixel{};
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observation", observation), field("edge", edge), field("pixel", pixel));
  }
};

// Takes an angle in degrees and no observation, since the patch belongs to the track as a whole.
struct SpinBenchPatch {
  static constexpr std::string_view NAME = "SpinBenchPatch";
  static constexpr std::string_view TOOL = "spin_bench_patch";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  // The default 0 describes no turn at all. The sign is stored as sent.
  double degrees = 0;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("degrees", degrees));
  }
};

// The per-observation form of SpinBenchPatch, differing by the row number.
struct SpinBenchShape {
  static constexpr std::string_view NAME = "SpinBenchShape";
  static constexpr std::string_view TOOL = "spin_bench_shape";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  std::size_t observation = 0;
  double degrees = 0;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observation", observation), field("degrees", degrees));
  }
};

// Gives the new direction outright and not as an angle.
struct TiltBenchPatch {
  static constexpr std::string_view NAME = "TiltBenchPatch";
  static constexpr std::string_view TOOL = "tilt_bench_patch";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  // Starts as the zero vector, which has no direction, so a real normal must be put in. Nothing
  // here scales it to unit length.
  Vector3 normal{};
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("normal", normal));
  }
};

// Places one observation at a pixel. Its shape is left to ShapeBenchObservation, so the two can be
// changed separately.
struct SightBenchObservation {
  static constexpr std::string_view NAME = "SightBenchObservation";
  static constexpr std::string_view TOOL = "sight_bench_observation";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  std::size_t observation = 0;
  Point2 pixel{};
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observation", observation), field("pixel", pixel));
  }
};

// Sets the 2 by 2 shape of one observation, in the same type that an Affine seed uses.
struct ShapeBenchObservation {
  static constexpr std::string_view NAME = "ShapeBenchObservation";
  static constexpr std::string_view TOOL = "shape_bench_observation";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  std::size_t observation = 0;
  Matrix2 shape{};
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observation", observation), field("shape", shape));
  }
};

// rows and verdict are independent variants, so the type can express Set with Listed or All. That
// pairing is refused when the command is applied, not by the type.
struct SetBenchTrackVerdict {
  static constexpr std::string_view NAME = "SetBenchTrackVerdict";
  static constexpr std::string_view TOOL = "set_bench_track_verdict";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  VerdictRows rows;
  VerdictAction verdict;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("rows", rows), field("verdict", verdict));
  }
};

// Carries just the bars to change; the handler fills in the rest from the track before applying
// the whole set.
struct ApplyBenchTrackThresholds {
  static constexpr std::string_view NAME = "ApplyBenchTrackThresholds";
  static constexpr std::string_view TOOL = "apply_bench_track_thresholds";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  ThresholdChange thresholds;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("thresholds", thresholds));
  }
};

// The same members as SelectBenchObservations, but here the rows are the subject of a bench change
// and the call is logged as Bench.
struct SplitBenchTrack {
  static constexpr std::string_view NAME = "SplitBenchTrack";
  static constexpr std::string_view TOOL = "split_bench_track";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  std::vector<std::size_t> observations;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observations", observations));
  }
};

// Handled without the view-only check that the bench edits make, in keeping with its Selection
// category.
struct SelectBenchObservations {
  static constexpr std::string_view NAME = "SelectBenchObservations";
  static constexpr std::string_view TOOL = "select_bench_observations";
  static constexpr ActionKind::Tag KIND = ActionKind::Selection;
  std::string reconstruction_label;
  std::optional<std::string> track;
  // The handler answers with the selection read back from the state, so the reply need not repeat
  // this list.
  std::vector<std::size_t> observations;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observations", observations));
  }
};

// Logged as Edit where the surrounding bench commands are logged as Bench.
struct CommitBenchTrack {
  static constexpr std::string_view NAME = "CommitBenchTrack";
  static constexpr std::string_view TOOL = "commit_bench_track";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  std::string reconstruction_label;
  std::optional<std::string> track;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track));
  }
};

struct FitBenchTrack {
  static constexpr std::string_view NAME = "FitBenchTrack";
  static constexpr std::string_view TOOL = "fit_bench_track";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  // Empty when the caller gave no value. No default is filled in here, so the choice stays with
  // the code that runs the fit.
  std::optional<double> sigma_px;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("sigma_px", sigma_px));
  }
};

struct FitBenchTrackNormal {
  static constexpr std::string_view NAME = "FitBenchTrackNormal";
  static constexpr std::string_view TOOL = "fit_bench_track_normal";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  // Uses the state's own variant, so the kinds of step offered here follow whatever that type
  // defines.
  NormalStep step;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("step", step));
  }
};

// Names the stage to move to, not a toggle, so the request reads the same whatever stage the track
// is in now.
struct SetBenchTrackStage {
  static constexpr std::string_view NAME = "SetBenchTrackStage";
  static constexpr std::string_view TOOL = "set_bench_track_stage";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  StageKind stage = StageKind::Cluster;
  // The same optional setting as in FitBenchTrack; the struct does not restrict it to one of the
  // stages.
  std::optional<double> sigma_px;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("stage", stage), field("sigma_px", sigma_px));
  }
};

// The search starts from one observation, given by row. Both tuning values are optional, so a
// caller can set the radius and leave min_inliers out, or the reverse.
struct SearchBenchTrackDescriptors {
  static constexpr std::string_view NAME = "SearchBenchTrackDescriptors";
  static constexpr std::string_view TOOL = "search_bench_track_descriptors";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  std::size_t observation = 0;
  std::optional<double> radius_px;
  std::optional<std::size_t> min_inliers;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observation", observation), field("radius_px", radius_px),
                           field("min_inliers", min_inliers));
  }
};

// Like the descriptor search it starts from one row, but it takes no tuning values. A bar for
// geometry search is among the track's thresholds.
struct SearchBenchTrackGeometry {
  static constexpr std::string_view NAME = "SearchBenchTrackGeometry";
  static constexpr std::string_view TOOL = "search_bench_track_geometry";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> track;
  std::size_t observation = 0;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label), field("track", track),
                           field("observation", observation));
  }
};

// The two paths are independent optionals, so a call may give either one, both or neither.
struct OpenIndexFiles {
  static constexpr std::string_view NAME = "OpenIndexFiles";
  static constexpr std::string_view TOOL = "open_index_files";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  std::optional<std::string> sift_index_path;
  std::optional<std::string> cluster_patches_path;
  auto fields() const {
    return std::make_tuple(field("reconstruction_label", reconstruction_label),
                           field("sift_index_path", sift_index_path),
                           field("cluster_patches_path", cluster_patches_path));
  }
};

// Takes no paths, unlike OpenIndexFiles, so the caller cannot choose through this command where
// the files go.
struct BuildIndexFiles {
  static constexpr std::string_view NAME = "BuildIndexFiles";
  static constexpr std::string_view TOOL = "build_index_files";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// Has no way to name one file of the two; it addresses the reconstruction's index files together.
struct CloseIndexFiles {
  static constexpr std::string_view NAME = "CloseIndexFiles";
  static constexpr std::string_view TOOL = "close_index_files";
  static constexpr ActionKind::Tag KIND = ActionKind::Bench;
  std::string reconstruction_label;
  auto fields() const { return std::make_tuple(field("reconstruction_label", reconstruction_label)); }
};

// Carries no task id, so it asks about the background task without being able to pick between
// several.
struct GetBackgroundTask {
  static constexpr std::string_view NAME = "GetBackgroundTask";
  static constexpr std::string_view TOOL = "get_background_task";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  auto fields() const { return std::make_tuple(); }
};

// Logged as Edit, although it names no reconstruction and carries no data.
struct CancelBackgroundTask {
  static constexpr std::string_view NAME = "CancelBackgroundTask";
  static constexpr std::string_view TOOL = "cancel_background_task";
  static constexpr ActionKind::Tag KIND = ActionKind::Edit;
  auto fields() const { return std::make_tuple(); }
};

// An empty panel means none was named. The options are independent, so a crop, a size limit and
// the widget list can be combined in one call.
struct Screenshot {
  static constexpr std::string_view NAME = "Screenshot";
  static constexpr std::string_view TOOL = "screenshot";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::optional<dock::Tab> panel;
  // On by default, so leaving the option out asks for the picture with the HUD.
  bool hud = true;
  std::optional<std::uint32_t> max_dimension;
  // The outer alias with whole pixels as x, y, width, height: {10, 20, 300, 200} covers x from 10
  // to 309 and y from 20 to 219.
  std::optional<Rect> crop;
  bool widgets = false;
  auto fields() const {
    return std::make_tuple(field("panel", panel), field("hud", hud), field("max_dimension", max_dimension),
                           field("crop", crop), field("widgets", widgets));
  }
};

// Offers the same panel and crop choices as Screenshot, but without the options that concern the
// picture.
struct GetWidgets {
  static constexpr std::string_view NAME = "GetWidgets";
  static constexpr std::string_view TOOL = "get_widgets";
  static constexpr ActionKind::Tag KIND = ActionKind::Query;
  std::optional<dock::Tab> panel;
  std::optional<Rect> crop;
  auto fields() const { return std::make_tuple(field("panel", panel), field("crop", crop)); }
};

// The four input tools share one variant.
struct Input {
  // This wrapper declares neither TOOL nor KIND. The visitors tool_name and kind handle it in a
  // branch of their own, so they must test for it before reading those constants.
  static constexpr std::string_view NAME = "Input";
  input::InputCommand input;
  auto fields() const { return std::make_tuple(pos(input)); }
};

}  // namespace commands

// One tool call, in the declaration order of the tools.
using Command = std::variant<
    commands::GetScene, commands::ListCameraImages, commands::GetCameraImage, commands::GetCameraIntrinsics,
    commands::GetPoint, commands::GetActionLog, commands::OpenReconstruction, commands::CloseReconstruction,
    commands::SelectReconstruction, commands::SelectCameraImage, commands::SelectCameraIntrinsics,
    commands::SelectPoint, commands::ClearSelection, commands::SetReconstructionDisplay,
    commands::SetReconstructionTransform, commands::SetReconstructionTransformFromPatch,
    commands::BakeReconstructionTransform, commands::SetSolo, commands::GetImageDetailDisplay,
    commands::SetImageDetailDisplay, commands::GetImageDetailView, commands::SetImageDetailView,
    commands::GetTimingDetail, commands::SetTimingDetail, commands::SetView, commands::GetWindowLayout,
    commands::SetWindowLayout, commands::ShowPanel, commands::HidePanel, commands::GetHistory, commands::Undo,
    commands::Redo, commands::JumpToVersion, commands::SaveReconstruction, commands::DeletePoint,
    commands::RetriangulatePoint, commands::RetriangulateAllPoints, commands::PruneCoveredObservations,
    commands::DeleteCameraImage, commands::MoveCameraImage, commands::ResectCameraImage,
    commands::AddCameraImageToTracks, commands::BundleAdjust, commands::SwitchCameraModel,
    commands::ConvertToEmbeddedPatches, commands::GetBench, commands::GetBenchTrack,
    commands::CreateBenchCluster, commands::CreateBenchTrack, commands::CreateTrackAtPixel,
    commands::FindNearbyTracks, commands::FocusBenchItem, commands::UnfocusBenchItem,
    commands::RenameBenchItem, commands::DiscardBenchItem, commands::DuplicateBenchItem,
    commands::AddBenchTrackObservation, commands::TranslateBenchPatch, commands::ResizeBenchPatch,
    commands::ResizeBenchShape, commands::SpinBenchPatch, commands::SpinBenchShape, commands::TiltBenchPatch,
    commands::SightBenchObservation, commands::ShapeBenchObservation, commands::SetBenchTrackVerdict,
    commands::ApplyBenchTrackThresholds, commands::SplitBenchTrack, commands::SelectBenchObservations,
    commands::CommitBenchTrack, commands::FitBenchTrack, commands::FitBenchTrackNormal,
    commands::SetBenchTrackStage, commands::SearchBenchTrackDescriptors, commands::SearchBenchTrackGeometry,
    commands::OpenIndexFiles, commands::BuildIndexFiles, commands::CloseIndexFiles,
    commands::GetBackgroundTask, commands::CancelBackgroundTask, commands::Screenshot, commands::GetWidgets,
    commands::Input>;

// The tool name of the call; for input, the name of the input's kind.
std::string_view tool_name(const Command& command);
// The Action Log category of the call. Queries carry their tool name; a window layout document is a
// layout change when it carries "layout", else a window change.
ActionKind kind(const Command& command);
// Used directly by the overload for Command, so an input call is logged under "click" or
// "type_text" and not under the wrapper's name.
std::string_view tool_name(const input::InputCommand& input);

// A successful answer.
struct ToolOutput {
  struct JsonOutput {
    // Prints as "Json", which differs from the name of the struct.
    static constexpr std::string_view NAME = "Json";
    Json json;
    auto fields() const { return std::make_tuple(pos(json)); }
  };
  // Has no fields(), because a list of members would include the whole byte vector. The size and
  // caption are printed by debug_write instead.
  struct Image {
    static constexpr std::string_view NAME = "Image";
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string caption;
    std::optional<Json> json;  // sent beside the image
    void debug_write(std::string& out) const;
  };
  // Holds either form of answer. JsonOutput comes first, so a default-constructed ToolOutput is a
  // JSON answer.
  std::variant<JsonOutput, Image> value;

  // Takes the JSON by value and moves it along, so a caller that moves its document in avoids a
  // deep copy.
  static ToolOutput json_output(Json json) { return ToolOutput{JsonOutput{std::move(json)}}; }
  // The parameter hides the type name inside the body; the image is moved so that the PNG bytes
  // are not copied.
  static ToolOutput image(Image image) { return ToolOutput{std::move(image)}; }
  // Prints the held alternative without a wrapper of its own.
  void debug_write(std::string& out) const { debug::write(out, value); }
};

// One refusal sentence; it displays as the sentence unchanged.
class ToolError {
 public:
  // Explicit, so a plain string does not turn into an error by accident; handlers have to write
  // ToolError(...) around a refusal. The text is copied, so the view need not outlive the call.
  explicit ToolError(std::string_view sentence) : sentence_(sentence) {}
  static ToolError make(std::string_view sentence) { return ToolError(sentence); }
  const std::string& sentence() const { return sentence_; }
  void debug_write(std::string& out) const;
  bool operator==(const ToolError&) const = default;

 private:
  std::string sentence_;
};

}  // namespace vyo_explorer::mcp

// Command is an alias for a std::variant and so has neither fields() nor debug_write of its own.
// It therefore gets a formatter of its own beside the general one below.
template <>
struct fmt::formatter<vyo_explorer::mcp::Command> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vyo_explorer::mcp::Command& command, Ctx& ctx) const {
    // Rendered to a local string first. The base formatter then applies any width or alignment, so
    // a spec such as {:>40} pads the whole text.
    const std::string text = vyo_explorer::mcp::debug::render(command);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

// Records and the types with their own rendering print their debug form.
template <class T>
requires(vyo_explorer::mcp::debug::Record<T> || vyo_explorer::mcp::debug::Custom<T>) struct fmt::formatter<T>
    : fmt::formatter<std::string_view> {
  // A template over the context, so the same formatter works with the different output kinds of
  // fmt.
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    const std::string text = vyo_explorer::mcp::debug::render(value);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

// ToolError has a debug_write and would otherwise print in debug form. This full specialization is
// preferred over the constrained one above, so formatting the error gives No such item and not
// ToolError("No such item").
template <>
struct fmt::formatter<vyo_explorer::mcp::ToolError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vyo_explorer::mcp::ToolError& error, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(error.sentence(), ctx);
  }
};
