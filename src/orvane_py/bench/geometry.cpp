/*
 * Binds the steps that edit a bench track's patch, sightings and shapes by hand. Each binding
 * follows one path: bind the arguments, convert them, run the core step, let done() turn a refusal
 * into a Python exception, and return a new track with a report dictionary. The steps that read
 * the reconstruction also hold a shared borrow on it, taken after the conversions and kept until
 * the lambda returns. Report keys are inserted in the order the docstrings list them, so the two
 * must change together.
 */
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/bench/placement.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/forms.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;

namespace {

// A plain list of two Python floats, where the three-vectors in the same reports are numpy arrays;
// comparing two such lists with == gives a single bool.
py::list pixel_list(const core::Vec2d& p) {
  py::list out;
  out.append(py::float_(p[0]));
  out.append(py::float_(p[1]));
  return out;
}

// An empty optional becomes None, so the report keeps its key either way.
py::object optional_pixel_list(const std::optional<core::Vec2d>& p) {
  return p ? py::object(pixel_list(*p)) : py::none();
}

// Takes exactly three numbers. The conversion runs inside with_note, which is given the argument's
// name, so the caller must pass the name the Python signature uses.
core::Vec3 vec3_from(py::handle obj, const char* name) {
  return h::with_note(name, [&] {
    const auto v = h::to_f64_sequence(obj, 3);
    return core::Vec3{v[0], v[1], v[2]};
  });
}

// Converts only: a negative number fails in to_u64, but whether the index names an observation of
// the track is left to check_observation or to the core step.
std::size_t index_from(const h::BoundArgs& a, std::size_t i) {
  return static_cast<std::size_t>(h::convert_arg(a, i, h::to_u64));
}

// The core stops on an observation index past the end of a viewpoint; refused here with its sentence.
void check_observation(const core::EditableTrack& track, std::size_t index) {
  // With four observations, index 3 is the last accepted and 4 is refused; a track without
  // observations refuses 0 as well.
  if (index >= track.observations.size())
    refused_error(core::TrackEditError::no_such_observation(index, track.observations.size()));
}

// Relies on refused() throwing, since the dereference below it needs a parsed edge.
core::Edge edge_from(const std::string& word) {
  auto edge = core::Edge::parse(word);
  if (!edge) refused(edge.error());
  return *edge;
}

// Returns a reference into the step result, not a copy. The caller must therefore keep the result
// in a named variable, as the bindings do with step; passing the core call's temporary directly
// would leave the track and the report dangling. It also relies on refused_error() throwing, as
// the dereference needs a value.
template <class R>
const std::pair<core::EditableTrack, R>& done(const core::StepResult<R>& step) {
  if (!step) refused_error(step.error());
  return *step;
}

// Shared by resize_patch and resize_patch_to_pixel so both give the same keys. The optionals are
// tested for presence and not for value, so observation 0 is reported as 0 and only a missing one
// as None.
py::dict resize_report(const core::ResizeReport& r) {
  py::dict d;
  d["observation"] = r.observation ? py::object(py::int_(*r.observation)) : py::none();
  d["image"] = r.image ? py::object(py::int_(*r.image)) : py::none();
  d["half"] = py::float_(r.half);
  d["was"] = py::float_(r.was);
  d["changed"] = py::bool_(r.changed);
  d["clamped"] = py::bool_(r.clamped);
  // The pixel is shown only when the clamped flag is set, so a reader can't take an unused value
  // for a real one.
  d["clamped_from"] = r.clamped ? py::object(pixel_list(r.clamped_from)) : py::none();
  return d;
}

// Describes the dictionary resize_report builds, in its insertion order, and is pasted into two
// docstrings; a key added there belongs here too. The closing newline matters because the next
// section is appended directly after it.
constexpr const char* kResizeKeys =
    "  \"observation\": int — the observation whose outline was dragged; None for resize_patch\n"
    "  \"image\": int — its image; None for resize_patch\n"
    "  \"half\": float — the half-length after the step\n"
    "  \"was\": float — the half-length before\n"
    "  \"changed\": bool — whether the patch changed\n"
    "  \"clamped\": bool — whether the pixel was brought onto the photograph\n"
    "  \"clamped_from\": list — the pixel given when it was clamped, else None\n";

// Pasted into the docstrings of the three steps that take a pixel, just before their "Raises:"
// part, hence the newline at the end.
constexpr const char* kPixelConventions =
    "Conventions: pixels are full-resolution (x, y) in that observation's photograph, x to the right and y "
    "down.\n";

// Keeps a docstring that is put together at run time. The bindings pass on only its c_str(), and a
// temporary string would die at the end of the registering statement, leaving a dangling pointer
// wherever that pointer is kept. Each call adds an entry that is not removed, so this is meant for
// module setup and not for repeated use.
const std::string& doc_of(std::string text) {
  // Holds pointers so that growth moves only those and leaves the strings where they are. In a
  // vector of plain strings, a reallocation would move the string objects, ending the references
  // already returned and, for short strings, changing the address of their characters.
  static std::vector<std::unique_ptr<std::string>> docs;
  docs.push_back(std::make_unique<std::string>(std::move(text)));
  return *docs.back();
}

}  // namespace

// Registers the steps on the module. The lambdas take raw args and kwargs and leave names,
// defaults and arity to bind_args; the numbers used on the bound arguments are positions in the
// list given to it, so reordering that list means renumbering the reads below it.
void add_geometry_steps(py::module_& m) {
  using reconstruction::PyEditedReconstruction;

  h::def_function(m, "translate_patch_to_pixel", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("translate_patch_to_pixel()",
                                {h::req("track"), h::req("edited"), h::req("observation"), h::req("pixel")},
                                args, kwargs);
    // These references point into the caller's Python objects, which args and kwargs keep alive
    // until the lambda returns.
    const PyEditableTrack& track = track_arg(a[0], "track");
    const PyEditedReconstruction& edited = edited_arg(a[1], "edited");
    const std::size_t observation = index_from(a, 2);
    const core::Vec2d pixel = pixel_from(a[3], "pixel");
    // Runs after all arguments are converted, so a pixel of the wrong length is reported before an
    // index out of range, and before the core call, which expects a valid index.
    check_observation(*track.track, observation);
    // Taken only now because converting an argument can run Python code, such as a sequence's own
    // __getitem__, which would otherwise run with the borrow held. It lasts to the end of the
    // lambda and so covers the whole core step.
    h::BorrowFlag::Shared read(edited.borrow);
    const auto step = core::translate_patch_to_pixel(*track.track, edited.value,
                                                     core::Viewpoint::observation(observation), pixel);
    // Both names refer into step, which has to outlive the report built from them.
    const auto& [next, r] = done(step);
    py::dict d;
    d["observation"] = py::int_(r.observation);
    d["image"] = py::int_(r.image);
    // None when the step reports no projected centre.
    d["pixel"] = optional_pixel_list(r.pixel);
    d["center"] = vec3_array(r.center);
    d["moved"] = py::float_(r.moved);
    d["placed"] = py::int_(r.placed);
    d["changed"] = py::bool_(r.changed);
    d["clamped"] = py::bool_(r.clamped);
    // The pixel as given, before it was brought onto the photograph; None tells the reader that
    // the pixel was used unchanged.
    d["clamped_from"] = r.clamped ? py::object(pixel_list(r.clamped_from)) : py::none();
    // The edit goes into a new track object, so a caller who wants to undo the step can simply
    // keep the track passed in.
    return py::make_tuple(wrap_track(next), d);
  }, doc_of(std::string("translate_patch_to_pixel(track, edited, observation, pixel)\n--\n\n"
                        "Slide the patch across its plane until its centre sits under a pixel of one observation.\n\n"
                        "Parameters: track: EditableTrack, at the track stage; edited: EditedReconstruction, its "
                        "cameras read; observation: int, the observation whose photograph the pixel is "
                        "in; pixel: two numbers (x, y), brought onto the photograph first.\n"
                        "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
                        "  \"observation\": int — the observation\n"
                        "  \"image\": int — its image\n"
                        "  \"pixel\": list — where the centre now projects, two floats\n"
                        "  \"center\": float64, (3,) — the centre after the step\n"
                        "  \"moved\": float — how far the centre moved\n"
                        "  \"placed\": int — keypoints placed\n"
                        "  \"changed\": bool — whether the patch moved\n"
                        "  \"clamped\": bool — whether the pixel was brought onto the photograph\n"
                        "  \"clamped_from\": list — the pixel given when it was clamped, else None\n") +
                        kPixelConventions +
                        "Raises: ValueError with the step's sentence (\"observation <i> is past the <n> "
                        "observations of this track\", \"that is a track-stage step and this track is a "
                        "cluster\", \"this track has no patch yet; fit it first\", \"(<x>, <y>) is not a pixel\", "
                        "\"the patch and that pixel do not meet in observation <i>'s view\") or the length "
                        "sentence; TypeError or OverflowError for an argument of the wrong type or range.").c_str());

  // No observation is named here, so there is no index to check. The docstring is one literal with
  // static storage and can be passed without doc_of.
  h::def_function(m, "translate_patch", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("translate_patch()", {h::req("track"), h::req("edited"), h::req("by")}, args,
                                kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const PyEditedReconstruction& edited = edited_arg(a[1], "edited");
    // Read in the patch's own frame, not the world's: (0, 0, 0.1) asks for a move of 0.1 world
    // units along the outward normal, whichever way the patch faces.
    const core::Vec3 by = vec3_from(a[2], "by");
    h::BorrowFlag::Shared read(edited.borrow);
    const auto step = core::translate_patch(*track.track, edited.value, by);
    const auto& [next, r] = done(step);
    py::dict d;
    d["by"] = vec3_array(r.by);
    d["center"] = vec3_array(r.center);
    d["moved"] = py::float_(r.moved);
    d["placed"] = py::int_(r.placed);
    d["changed"] = py::bool_(r.changed);
    return py::make_tuple(wrap_track(next), d);
  }, "translate_patch(track, edited, by)\n--\n\n"
     "Move the patch by a displacement on its own axes, carrying every sighting with it.\n\n"
     "Parameters: track: EditableTrack, at the track stage; edited: EditedReconstruction, its cameras "
     "read; by: three numbers (u, v, n), the move along the patch's axes and its outward normal in world "
     "units.\n"
     "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
     "  \"by\": float64, (3,) — the displacement passed\n"
     "  \"center\": float64, (3,) — the centre after the step\n"
     "  \"moved\": float — how far the centre moved\n"
     "  \"placed\": int — sightings carried to a keypoint\n"
     "  \"changed\": bool — whether the patch moved\n"
     "Raises: ValueError with the step's sentence (\"(<u>, <v>, <n>) is not a displacement\", \"this track is at "
     "infinity and its normal is fixed by its bearing\", \"that is a track-stage step and this track is a "
     "cluster\", \"this track has no patch yet; fit it first\") or \"expected a sequence of length 3 (got "
     "<n>)\"; TypeError for an argument of the wrong type.");

  h::def_function(m, "tilt_patch", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("tilt_patch()", {h::req("track"), h::req("edited"), h::req("normal")}, args,
                                kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const PyEditedReconstruction& edited = edited_arg(a[1], "edited");
    // Only the count of numbers is checked here; a vector that gives no direction is refused by
    // the core step. Length carries no meaning, so (0, 0, 2) asks for the same turn as (0, 0, 1).
    const core::Vec3 normal = vec3_from(a[2], "normal");
    h::BorrowFlag::Shared read(edited.borrow);
    const auto step = core::tilt_patch(*track.track, edited.value, normal);
    const auto& [next, r] = done(step);
    py::dict d;
    d["degrees"] = py::float_(r.degrees);
    d["asked"] = vec3_array(r.asked);
    d["normal"] = vec3_array(r.normal);
    // Set when a camera's limit ended the turn. "normal" then falls short of "asked", and this
    // entry names the observation responsible; comparing the two normals alone would not tell
    // which camera it was.
    if (r.stopped) {
      py::dict stop;
      stop["observation"] = py::int_(r.stopped->observation);
      stop["image"] = py::int_(r.stopped->image);
      d["stopped"] = stop;
    } else {
      d["stopped"] = py::none();
    }
    d["placed"] = py::int_(r.placed);
    d["changed"] = py::bool_(r.changed);
    return py::make_tuple(wrap_track(next), d);
  }, "tilt_patch(track, edited, normal)\n--\n\n"
     "Turn the patch about its centre toward a normal, stopping 80 degrees from any observing camera.\n\n"
     "Parameters: track: EditableTrack, at the track stage; edited: EditedReconstruction, its cameras "
     "read; normal: three numbers, the outward normal asked for, of any non-zero length.\n"
     "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
     "  \"degrees\": float — the turn made\n"
     "  \"asked\": float64, (3,) — the normal asked for, unit length\n"
     "  \"normal\": float64, (3,) — the normal the patch now shows\n"
     "  \"stopped\": dict — \"observation\" and \"image\" of the camera whose cap ended the turn; None when "
     "it was not cut short\n"
     "  \"placed\": int — sightings re-projected\n"
     "  \"changed\": bool — whether the patch turned\n"
     "Raises: ValueError with the step's sentence (\"(<x>, <y>, <z>) is not a direction\", \"this track is at "
     "infinity and its normal is fixed by its bearing\", \"that is a track-stage step and this track is a "
     "cluster\", \"this track has no patch yet; fit it first\") or \"expected a sequence of length 3 (got "
     "<n>)\"; TypeError for an argument of the wrong type.");

  // Differs from the patch steps in acting on a single observation's sighting: the core call takes
  // the index itself and no Viewpoint.
  h::def_function(m, "sight_observation", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("sight_observation()",
                                {h::req("track"), h::req("edited"), h::req("observation"), h::req("pixel")},
                                args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const PyEditedReconstruction& edited = edited_arg(a[1], "edited");
    const std::size_t observation = index_from(a, 2);
    const core::Vec2d pixel = pixel_from(a[3], "pixel");
    // The same order as in translate_patch_to_pixel: conversions, then the index, then the borrow.
    check_observation(*track.track, observation);
    h::BorrowFlag::Shared read(edited.borrow);
    const auto step = core::sight_observation(*track.track, edited.value, observation, pixel);
    const auto& [next, r] = done(step);
    py::dict d;
    d["observation"] = py::int_(r.observation);
    d["image"] = py::int_(r.image);
    d["was"] = optional_pixel_list(r.was);
    d["pixel"] = pixel_list(r.pixel);
    // Decided by whether there was an earlier sighting, not by the distance. A result of 0.0 means
    // the sighting existed and stayed put, while None means there was nothing to measure from.
    d["moved_px"] = r.was ? py::object(py::float_(r.moved_px)) : py::none();
    d["changed"] = py::bool_(r.changed);
    d["clamped"] = py::bool_(r.clamped);
    d["clamped_from"] = r.clamped ? py::object(pixel_list(r.clamped_from)) : py::none();
    return py::make_tuple(wrap_track(next), d);
  }, doc_of(std::string("sight_observation(track, edited, observation, pixel)\n--\n\n"
                        "Put one observation's own sighting at a pixel and pin it, every other sighting staying.\n\n"
                        "Parameters: track: EditableTrack; edited: EditedReconstruction, its cameras read; "
                        "observation: int, the observation's index; pixel: two numbers (x, y), brought onto the "
                        "photograph first.\n"
                        "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
                        "  \"observation\": int — the observation\n"
                        "  \"image\": int — its image\n"
                        "  \"was\": list — the sighting before, two floats; None when it had none\n"
                        "  \"pixel\": list — the sighting now, two floats\n"
                        "  \"moved_px\": float — the distance moved; None when there was no sighting before\n"
                        "  \"changed\": bool — whether the sighting moved by a thousandth of a pixel or more\n"
                        "  \"clamped\": bool — whether the pixel was brought onto the photograph\n"
                        "  \"clamped_from\": list — the pixel given when it was clamped, else None\n") +
                        kPixelConventions +
                        "Raises: ValueError with the step's sentence (\"observation <i> is past the <n> "
                        "observations of this track\", \"(<x>, <y>) is not a pixel\", \"image <j> is not in this "
                        "reconstruction\") or the length sentence; TypeError or OverflowError for an argument of "
                        "the wrong type or range.").c_str());

  h::def_function(m, "resize_patch", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("resize_patch()",
                                {h::req("track"), h::req("edited"), h::req("half_length"), h::kw_opt("moved_edge")},
                                args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const PyEditedReconstruction& edited = edited_arg(a[1], "edited");
    const double half_length = h::f64_arg(a, 2);
    // Stays empty when moved_edge is not given, which asks the core to resize about the centre. A
    // given word is parsed before the borrow, so a misspelt edge is refused without the
    // reconstruction being touched.
    std::optional<core::Edge> edge;
    if (a.given(3)) edge = edge_from(h::convert_arg(a, 3, h::to_str));
    h::BorrowFlag::Shared read(edited.borrow);
    const auto step = core::resize_patch(*track.track, edited.value, half_length, edge);
    const auto& [next, r] = done(step);
    // This step starts from a length and not from a drag in a photograph, so the report's
    // observation and image are None.
    return py::make_tuple(wrap_track(next), resize_report(r));
  }, doc_of(std::string("resize_patch(track, edited, half_length, *, moved_edge=None)\n--\n\n"
                        "Give the square patch a new half-length, about its centre or holding the opposite edge.\n\n"
                        "Parameters: track: EditableTrack, at the track stage; edited: EditedReconstruction, its "
                        "cameras read; half_length: the new half-length on both axes, world units; "
                        "moved_edge (default None): \"+u\", \"-u\", \"+v\" or \"-v\", the edge that moves while the "
                        "opposite one is held and the sightings are carried, None for both about the centre.\n"
                        "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n") +
                        kResizeKeys +
                        "Raises: ValueError with the step's sentence (\"<h> is not a size\", \"that is a "
                        "track-stage step and this track is a cluster\", \"this track has no patch yet; fit it "
                        "first\") or \"\"<word>\" is not an edge; use +u, -u, +v or -v\"; TypeError for an argument "
                        "of the wrong type.").c_str());

  h::def_function(m, "resize_patch_to_pixel", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("resize_patch_to_pixel()",
                                {h::req("track"), h::req("edited"), h::req("observation"), h::req("edge"),
                                 h::req("pixel")},
                                args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const PyEditedReconstruction& edited = edited_arg(a[1], "edited");
    const std::size_t observation = index_from(a, 2);
    // Taken as text first and parsed only after the pixel is converted. Conversion errors thus
    // come first, then a bad edge word, then a bad index: edge "up" with observation 99 on a short
    // track gives the edge sentence.
    const std::string word = h::convert_arg(a, 3, h::to_str);
    const core::Vec2d pixel = pixel_from(a[4], "pixel");
    const core::Edge edge = edge_from(word);
    check_observation(*track.track, observation);
    h::BorrowFlag::Shared read(edited.borrow);
    // The index is wrapped as a Viewpoint, which is why check_observation has to pass before this
    // call.
    const auto step = core::resize_patch_to_pixel(*track.track, edited.value,
                                                  core::Viewpoint::observation(observation), edge, pixel);
    const auto& [next, r] = done(step);
    return py::make_tuple(wrap_track(next), resize_report(r));
  }, doc_of(std::string("resize_patch_to_pixel(track, edited, observation, edge, pixel)\n--\n\n"
                        "Drag one edge of the outline drawn at an observation under a pixel, the opposite edge "
                        "held.\n\n"
                        "Parameters: track: EditableTrack; edited: EditedReconstruction, its cameras "
                        "read; observation: int, the observation whose outline is dragged; edge: \"+u\", \"-u\", "
                        "\"+v\" or \"-v\"; pixel: two numbers (x, y), brought onto the photograph first.\n"
                        "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n") +
                        kResizeKeys + kPixelConventions +
                        "Raises: ValueError with the step's sentence (\"observation <i> is past the <n> "
                        "observations of this track\", \"(<x>, <y>) is not a pixel\", \"the patch and that pixel "
                        "do not meet in observation <i>'s view\"), \"\"<word>\" is not an edge; use +u, -u, +v or "
                        "-v\" or the length sentence; TypeError or OverflowError for an argument of the wrong type "
                        "or range.").c_str());

  // Takes no reconstruction and so no borrow: turning about the normal leaves the centre where it
  // is, and no sighting has to be projected again.
  h::def_function(m, "spin_patch", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("spin_patch()", {h::req("track"), h::req("angle_rad")}, args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const double angle = h::f64_arg(a, 1);
    const auto step = core::spin_patch(*track.track, angle);
    const auto& [next, r] = done(step);
    py::dict d;
    // Reported even when the turn is too small to count. An angle of pi / 2 gives 90 and changed
    // True, while 1e-10 radians gives about 5.7e-9 degrees and changed False.
    d["degrees"] = py::float_(r.degrees);
    d["changed"] = py::bool_(r.changed);
    return py::make_tuple(wrap_track(next), d);
  }, "spin_patch(track, angle_rad)\n--\n\n"
     "Turn the patch about its own outward normal; the centre stays, so no sighting moves.\n\n"
     "Parameters: track: EditableTrack, at the track stage; angle_rad: the angle in radians.\n"
     "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
     "  \"degrees\": float — the angle in degrees, reported whether or not it turned\n"
     "  \"changed\": bool — whether the angle's magnitude exceeds 1e-9\n"
     "Raises: ValueError with the step's sentence (\"<a> is not an angle\", \"that is a track-stage step and "
     "this track is a cluster\", \"this track has no patch yet; fit it first\"); TypeError for an argument of "
     "the wrong type.");

  h::def_function(m, "shape_observation", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("shape_observation()", {h::req("track"), h::req("observation"), h::req("shape")},
                                args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const std::size_t observation = index_from(a, 1);
    // Two rows of two numbers, with the frame's axes in the columns: [[3, 0], [4, 2]] has the
    // first axis (3, 4).
    const core::Shape2 shape = shape_from(a[2], "shape");
    // The index goes to the core without check_observation; an index past the end comes back as a
    // refusal in step, and done() raises it.
    const auto step = core::shape_observation(*track.track, observation, shape);
    const auto& [next, r] = done(step);
    py::dict d;
    d["observation"] = py::int_(r.observation);
    d["image"] = py::int_(r.image);
    d["shape"] = shape_array(r.shape);
    // The radius times the length of the first column, so a first axis of (3, 4) gives five times
    // the radius. The second column has no part in this number, and a change to it alone shows in
    // "changed" but not here.
    d["half_px"] = py::float_(r.half_px);
    d["was_half_px"] = py::float_(r.was_half_px);
    d["changed"] = py::bool_(r.changed);
    return py::make_tuple(wrap_track(next), d);
  }, "shape_observation(track, observation, shape)\n--\n\n"
     "Give one cluster observation an affine shape by hand, re-seeded where it is drawn.\n\n"
     "Parameters: track: EditableTrack, at the cluster stage; observation: int, the observation's index; "
     "shape: 2x2 numbers row by row, the keypoint frame's axes in that image's pixels.\n"
     "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
     "  \"observation\": int — the observation\n"
     "  \"image\": int — its image\n"
     "  \"shape\": float64, (2, 2) — the new shape, row by row\n"
     "  \"half_px\": float — the radius times the new first column's length\n"
     "  \"was_half_px\": float — the same for the shape it had, 0.0 when it had none\n"
     "  \"changed\": bool — whether the shape changed\n"
     "Raises: ValueError with the step's sentence (\"the shape [[<a>, <b>], [<c>, <d>]] spans no area\", "
     "\"observation <i> is past the <n> observations of this track\", \"that is a cluster-stage step and this "
     "track is a track\") or \"expected a sequence of length 2 (got <n>)\"; TypeError or OverflowError for an "
     "argument of the wrong type or range.");
}

}  // namespace orvane_py::bench
