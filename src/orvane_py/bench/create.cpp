/*
 * Binds the steps that put new things on the bench: a track made from an existing point, a cluster
 * seeded at a pixel, and an extra observation on a track. Each binding converts its Python
 * arguments into a core request, calls the core, raises on refusal, and wraps the returned value
 * as new Python objects, leaving the input bench or track as it was. The converters for pixels,
 * shapes and reconstructions sit outside the anonymous namespace because other bindings, such as
 * commit, link against them. They run inside with_note under the argument's name.
 */
#include <optional>
#include <string>

#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;

// The length of 2 is enforced by to_f64_sequence, which is what makes v[0] and v[1] valid.
core::Vec2d pixel_from(py::handle obj, const char* name) {
  return h::with_note(name, [&] {
    const auto v = h::to_f64_sequence(obj, 2);
    return core::Vec2d{v[0], v[1]};
  });
}

// Reads a 2x2 matrix row by row: [[1, 2], [3, 4]] gives out[0] = {1, 2} and out[1] = {3, 4}. The
// outer sequence is walked through the C API, so each call that can fail is checked by hand.
core::Shape2 shape_from(py::handle obj, const char* name) {
  return h::with_note(name, [&] {
    // A str passes PySequence_Check, so it is turned away explicitly; otherwise a two-letter
    // string would get as far as the row conversion and fail with a less direct message.
    if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr())) h::raise_not_instance(obj, "Sequence");
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    // A negative size means the object's own __len__ raised; the Python error is already set and
    // is passed on unchanged.
    if (n < 0) throw py::error_already_set();
    if (n != 2) h::raise_value_error(fmt::format("expected a sequence of length 2 (got {})", n));
    core::Shape2 out{};
    for (Py_ssize_t r = 0; r < 2; ++r) {
      // PySequence_GetItem returns a new reference, so it is stolen, not borrowed; borrowing would
      // leak a reference per row. Null means the lookup raised, as it can when __getitem__
      // disagrees with __len__.
      const py::object row = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), r));
      if (!row) throw py::error_already_set();
      const auto v = h::to_f64_sequence(row, 2);
      out[static_cast<std::size_t>(r)] = {v[0], v[1]};
    }
    return out;
  });
}

// Returns a reference to the C++ object held by the Python one, so it is valid only while the
// caller keeps obj alive; the bound arguments do that for the length of a call. The explicit
// return type keeps the lambda from returning a copy.
const reconstruction::PyEditedReconstruction& edited_arg(py::handle obj, const char* name) {
  return h::with_note(name, [&]() -> const reconstruction::PyEditedReconstruction& {
    return h::instance<reconstruction::PyEditedReconstruction>(obj, "EditedReconstruction");
  });
}

namespace {

// The put item's track, which the core always leaves under the label it reports.
py::tuple bench_and_track(core::Bench bench, const std::string& label) {
  // Taken out before the bench is moved, since make_tuple's arguments are evaluated in no fixed
  // order and a lookup written inside the call could meet a bench already moved from.
  auto track = bench.track(label);
  return py::make_tuple(wrap_bench(std::move(bench)), wrap_track(std::move(track)));
}

// Gives nullopt for an argument that is left out or None, so 0 stays a real value: feature=0 is
// feature 0, not no feature.
std::optional<std::uint32_t> optional_u32(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::u32_arg(a, i);
}

// The text up to the "--" line has the form CPython reads as a signature. The functions themselves
// take only args and kwargs, so this line is where help() gets parameter names and defaults, and
// it has to change together with the bind_args list.
constexpr const char* kCreateTrackDoc =
    "create_track(bench, edited, point, *, version=0, label=None)\n--\n\n"
    "Put a point of an edited reconstruction on the bench as a track-stage track.\n\n"
    "The track arrives with the point's frame, bitmap and keypoints, its origin {\"version\": version,\n"
    "\"point\": point}, every observation in and pinned, and the measurements the record stores.\n\n"
    "Parameters: bench: Bench; edited: EditedReconstruction, read for the call; point: int, the point index, 0 "
    "to 2^32 - 1; version (default 0): int, the caller's version serial, 0 to 2^64 - 1 (None refused); label "
    "(default None): str, or None for \"pt3d_<hash8>_<point>\" (\"point_<point>\" for an added point), a taken "
    "label getting \" (2)\", \" (3)\" and so on.\n"
    "Returns: tuple (Bench, EditableTrack), the new item last on the new bench.\n"
    "Raises: ValueError \"no live point at index <i>\", \"an item needs a label with something in it\" or the "
    "control-character sentence; TypeError or OverflowError for an argument of the wrong type or range.";

constexpr const char* kCreateClusterDoc =
    "create_cluster(bench, image, image_stem, pixel, *, radius_px=None, shape=None, feature=None)\n--\n\n"
    "Put a new cluster with one seeded observation on the bench.\n\n"
    "The cluster has radius 6.0 and reference 0; its observation is in, pinned, with provenance "
    "\"descriptor\" when a feature is given, else \"pixel\". No photograph is read.\n\n"
    "Parameters: bench: Bench; image: int, the image index, 0 to 2^32 - 1; image_stem: str, the stem the "
    "label is minted from (\"<stem>#<feature>\", else \"<stem>@<x>,<y>\" with the pixel rounded half away "
    "from zero); pixel: two numbers (x, y), the seed in full-resolution pixels; radius_px (default None): "
    "the patch's reach in pixels, the seed shape being radius_px / 6 times the identity; shape (default "
    "None): 2x2 numbers row by row, the seed's affine shape from keypoint-frame units to pixels, used before "
    "radius_px; feature (default None): int, the feature the seed came from.\n"
    "Returns: tuple (Bench, EditableTrack), the new item last on the new bench.\n"
    "Conventions: pixels are full-resolution (x, y), x to the right and y down.\n"
    "Raises: ValueError \"a cluster seed needs a 'radius_px' or a 2x2 'shape': nothing in a pixel says how "
    "large the patch around it is\", \"(<x>, <y>) is not a pixel\", \"the seed's affine shape spans no area, so "
    "it frames no patch\" or \"expected a sequence of length 2 (got <n>)\"; TypeError or OverflowError for an "
    "argument of the wrong type or range.";

constexpr const char* kAddObservationDoc =
    "add_observation(track, image, pixel, *, shape=None, provenance=\"pixel\", feature=None, inliers=None, "
    "point=None)\n--\n\n"
    "Add one observation at a pixel to a track, out and unpinned, at the end.\n\n"
    "Without a shape the seed takes the reference's shape at the cluster stage and the identity at the track "
    "stage, where the pixel is also its keypoint.\n\n"
    "Parameters: track: EditableTrack; image: int, the image index, 0 to 2^32 - 1; pixel: two numbers (x, "
    "y), the seed in full-resolution pixels; shape (default None): 2x2 numbers row by row, the seed's affine "
    "shape; provenance (default \"pixel\"): \"origin\", \"descriptor\", \"search\", \"sweep\", \"pixel\" or "
    "\"point\" (None refused); feature (default None): int, the feature of a \"descriptor\" provenance; inliers "
    "(default None): int, the inliers of a \"search\" provenance; point (default None): int, the point of a "
    "\"point\" provenance.\n"
    "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
    "  \"observation\": int — the new observation's index\n"
    "  \"image\": int — its image\n"
    "Conventions: pixels are full-resolution (x, y), x to the right and y down.\n"
    "Raises: ValueError \"unknown provenance: \"<word>\" (expected origin|descriptor|search|sweep|pixel|point)\", "
    "\"a descriptor provenance needs the 'feature' it returned\", \"a search provenance needs the 'inliers' that "
    "voted for it\", \"a point provenance needs the 'point' it was pulled from\", \"(<x>, <y>) is not a pixel\" "
    "or the length sentence; TypeError or OverflowError for an argument of the wrong type or range.";

}  // namespace

void add_create_steps(py::module_& m) {
  h::def_function(m, "create_track", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("create_track()",
                                {h::req("bench"), h::req("edited"), h::req("point"), h::kw_opt("version"),
                                 h::kw_opt("label")},
                                args, kwargs);
    const PyBench& bench = bench_arg(a[0], "bench");
    const auto& edited = edited_arg(a[1], "edited");
    const std::uint32_t point = h::u32_arg(a, 2);
    // present, not given, so an explicit None reaches to_u64 and is refused instead of turning
    // into version 0.
    const std::uint64_t version = a.present(3) ? h::convert_arg(a, 3, h::to_u64) : 0;
    std::optional<std::string> label;
    if (a.given(4)) label = h::convert_arg(a, 4, h::to_str);
    // Taken once the arguments are converted, because conversions can run Python code, and held to
    // the end of the call while the core reads the reconstruction.
    h::BorrowFlag::Shared read(edited.borrow);
    auto put = core::create_track(bench.value, edited.value, point, version, label);
    if (!put) refused_error(put.error());
    // Looks the track up by the label the core reports, not the one asked for, as they can differ:
    // asking for "a" when it is taken yields "a (2)".
    return bench_and_track(std::move(put->first), put->second.label);
  }, kCreateTrackDoc);

  h::def_function(m, "create_cluster", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("create_cluster()",
                                {h::req("bench"), h::req("image"), h::req("image_stem"), h::req("pixel"),
                                 h::kw_opt("radius_px"), h::kw_opt("shape"), h::kw_opt("feature")},
                                args, kwargs);
    const PyBench& bench = bench_arg(a[0], "bench");
    core::ClusterSeed seed;
    seed.image = h::u32_arg(a, 1);
    seed.stem = h::convert_arg(a, 2, h::to_str);
    seed.pixel = pixel_from(a[3], "pixel");
    // Both size arguments are converted before either is chosen, so a radius_px of the wrong type
    // raises even when a shape is given and the radius would go unused.
    const std::optional<double> radius_px = a.given(4) ? std::optional(h::f64_arg(a, 4)) : std::nullopt;
    const std::optional<core::Shape2> shape = a.given(5) ? std::optional(shape_from(a[5], "shape")) : std::nullopt;
    seed.feature = optional_u32(a, 6);
    // The shape wins when both are given. With only radius_px=12 the seed shape is 12 / 6 = 2
    // times the identity; with neither, the call is refused before the core is reached.
    if (shape) {
      seed.shape = *shape;
    } else if (radius_px) {
      seed.shape = core::ClusterSeed::shape_from_radius_px(*radius_px);
    } else {
      refused("a cluster seed needs a 'radius_px' or a 2x2 'shape': nothing in a pixel says how large the patch "
              "around it is");
    }
    auto put = core::create_cluster(bench.value, seed);
    if (!put) refused_error(put.error());
    return bench_and_track(std::move(put->first), put->second.label);
  }, kCreateClusterDoc);

  h::def_function(m, "add_observation", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("add_observation()",
                                {h::req("track"), h::req("image"), h::req("pixel"), h::kw_opt("shape"),
                                 h::kw_opt("provenance"), h::kw_opt("feature"), h::kw_opt("inliers"),
                                 h::kw_opt("point")},
                                args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    core::NewObservation wanted;
    wanted.image = h::u32_arg(a, 1);
    wanted.pixel = pixel_from(a[2], "pixel");
    // Left unset when no shape is given, so the core picks the default, which depends on the
    // track's stage.
    if (a.given(3)) wanted.shape = shape_from(a[3], "shape");
    const std::string word = a.present(4) ? h::convert_arg(a, 4, h::to_str) : std::string("pixel");
    // All three are converted whatever the provenance, but only the one that belongs to the word
    // is used. With provenance "pixel" and feature=7, the 7 is checked for type and range and then
    // dropped.
    const auto feature = optional_u32(a, 5);
    const auto inliers = optional_u32(a, 6);
    const auto point = optional_u32(a, 7);
    // The words are matched exactly, case included. Three of them carry a number that must be
    // present, and refused has to throw in those branches because the next line dereferences the
    // optional.
    if (word == "origin") {
      wanted.provenance = core::provenance::Origin{};
    } else if (word == "descriptor") {
      if (!feature) refused("a descriptor provenance needs the 'feature' it returned");
      wanted.provenance = core::provenance::Descriptor{*feature};
    } else if (word == "search") {
      if (!inliers) refused("a search provenance needs the 'inliers' that voted for it");
      wanted.provenance = core::provenance::Search{*inliers};
    } else if (word == "sweep") {
      wanted.provenance = core::provenance::Sweep{};
    } else if (word == "pixel") {
      wanted.provenance = core::provenance::Pixel{};
    } else if (word == "point") {
      if (!point) refused("a point provenance needs the 'point' it was pulled from");
      wanted.provenance = core::provenance::Point{*point};
    } else {
      // The word is quoted through debug_quoted because it is the caller's own text and may hold
      // quotes or control characters that would garble the message.
      refused(fmt::format("unknown provenance: {} (expected origin|descriptor|search|sweep|pixel|point)",
                          orvane_archive_io::debug_quoted(word)));
    }
    auto added = core::add_observation(*track.track, wanted);
    if (!added) refused_error(added.error());
    py::dict report;
    // The report is filled from added->second before added->first is moved into the wrapper; the
    // moved half is not read again.
    report["observation"] = py::int_(added->second.observation);
    report["image"] = py::int_(added->second.image);
    return py::make_tuple(wrap_track(std::move(added->first)), report);
  }, kAddObservationDoc);
}

}  // namespace orvane_py::bench
