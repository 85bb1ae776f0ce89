/*
 * Binds the track class for Python as a read-only view over a core track. Each property goes
 * through one small helper that reads the wrapped core value and returns a freshly converted
 * Python object. Properties that belong to one stage ask the track for that stage and answer None
 * when it is in the other. The one step bound here returns a new wrapped track and leaves its
 * source as it was.
 */
#include <string>

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/forms.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;

namespace {

using T = PyEditableTrack;

constexpr const char* kTrackClassDoc =
    "A track being worked on: its observations, what has been measured about\n"
    "each, the verdicts, the stage and the origin.\n\n"
    "A plain value. Every step gives back a new one and leaves this object\n"
    "exactly as it was, so a caller that keeps both can go back to the one it\n"
    "had.";

// The key table of an observation dictionary, as key lines `spaces` in.
constexpr const char* kObservationKeys =
    "  \"image\": int — the image index\n"
    "  \"provenance\": dict — \"kind\" (\"origin\", \"descriptor\", \"search\", \"sweep\", \"pixel\" or \"point\")\n"
    "      then its payload \"feature\", \"inliers\" or \"point\" (int) where the kind carries one\n"
    "  \"verdict\": str — \"in\" or \"out\"\n"
    "  \"pinned\": bool — whether the verdict was set by hand and painting leaves it alone\n"
    "  \"cluster\": dict — the cluster record, only when the observation holds one: \"seed_position\" and\n"
    "      \"seed_shape\", then each reading held (docs/python.md lists them)\n"
    "  \"track\": dict — the track record, only when the observation holds one: \"keypoint\" (float32) and\n"
    "      each reading held, a missing reading leaving its key out";

}  // namespace

// Called once per module to register the class. The class object has to exist first, because the
// helper and each definition after it attach to it.
void add_track_class(py::module_& m) {
  auto cls = h::make_class<T>(m, "EditableTrack", kTrackClassDoc);
  // Lets every getter below take a plain core track, by unwrapping the Python object in one place.
  // The result is turned into py::object here, so getters may return different Python types.
  auto prop = [&](const char* name, auto f, const char* doc) {
    // The getter is captured by value because the property outlives this function. A reference
    // would dangle once registration returned.
    h::def_readonly(cls, name, [f](const T& t) { return py::object(f(*t.track)); }, doc);
  };
  prop("stage", [](const core::EditableTrack& t) { return py::str(std::string(core::stage_word(t.stage_kind()))); },
       "Which representation the track is in: ``\"cluster\"`` or ``\"track\"``.\n\nReturns: str.");
  prop("observation_count", [](const core::EditableTrack& t) { return py::int_(t.observations.size()); },
       "How many observations the track holds.\n\nReturns: int.");
  // The core returns the pair as in first, then out, and the tuple keeps that order.
  prop("verdict_counts", [](const core::EditableTrack& t) {
    const auto [in, out] = t.verdict_counts();
    return py::make_tuple(py::int_(in), py::int_(out));
  }, "``(in, out)``.\n\nReturns: tuple of two int, the observations in and out.");
  prop("repainted", [](const core::EditableTrack& t) { return py::bool_(t.repainted()); },
       "Whether the verdicts were set by the repaint of the :func:`evaluate`\n"
       "that returned this track, after its readings were taken. An evaluation\n"
       "of a track for which this is true reads it without repainting. Any step\n"
       "returns a track for which it is false.\n\nReturns: bool.");
  // Builds a new array on each read, so writing into it from Python does not change the track.
  // With the first and third of three observations in, the result is [0, 2].
  prop("in_observations", [](const core::EditableTrack& t) {
    const auto in = t.in_observations();
    // The cast is needed because array shapes are signed in pybind11. A track with no in
    // observations gives an array of length zero, and the loop then does nothing.
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(in.size()));
    auto* p = out.mutable_data();
    for (std::size_t i = 0; i < in.size(); ++i) p[i] = in[i];
    return out;
  }, "The indexes of the ``in`` observations, ascending.\n\nReturns: uint64 array (K,).");
  // Both arms of the conditional must share a type, so the dict is widened to py::object to stand
  // beside None.
  prop("origin", [](const core::EditableTrack& t) -> py::object {
    return t.origin ? py::object(origin_to_dict(*t.origin)) : py::none();
  }, "The point this track was put on the bench from, as\n"
     "``{\"version\": ..., \"point\": ...}``, or ``None`` for a track that is a\n"
     "point of its own.\n\n"
     "Returns: None or dict with keys, in order:\n"
     "  \"version\": int — the caller's version serial, 0 to 2^64 - 1, never interpreted\n"
     "  \"point\": int — the point's index in the edited reconstruction");
  // The stage pointer is null at the cluster stage, so it is tested before the flag is read, and
  // the answer there is False instead of None.
  prop("at_infinity", [](const core::EditableTrack& t) {
    const auto* s = t.track_stage();
    return py::bool_(s != nullptr && s->at_infinity);
  }, "Whether the track's coordinate is a bearing (``w == 0``) rather than a\npoint.\n\n"
     "The track's own flag and not its frame's ``w``: a track put on the bench\n"
     "from a reconstruction with no patch frames carries no patch at all, and a\n"
     "bearing it came from is still a bearing. ``False`` at the cluster stage,\n"
     "which states no direction.\n\nReturns: bool.");
  // Shares one stored coordinate with the direction property, and the infinity flag decides which
  // of the two reports it. A stored (0, 0, 1) with the flag set gives None here and [0, 0, 1]
  // there. A caller therefore sees at most one of them set.
  prop("position", [](const core::EditableTrack& t) -> py::object {
    const auto* s = t.track_stage();
    if (s == nullptr || !s->position || s->at_infinity) return py::none();
    return vec3_array(*s->position);
  }, "Where the track's point stands, or ``None`` at the cluster stage, before\n"
     "anything has triangulated it, **or when the track is at infinity** --\n"
     "which has no position, and whose coordinate is :attr:`direction`.\n\n"
     "Returns: float64 array (3,) or None.");
  // The same tests as for position with the flag reversed, and the two have to be changed
  // together. A track flagged at infinity that holds no coordinate still gives None.
  prop("direction", [](const core::EditableTrack& t) -> py::object {
    const auto* s = t.track_stage();
    if (s == nullptr || !s->position || !s->at_infinity) return py::none();
    return vec3_array(*s->position);
  }, "The unit bearing a track at infinity points along, or ``None`` when the\n"
     "track is not at infinity.\n\n"
     "The coordinate a `w = 0` row of a `.zuvo` stores: the same three numbers\n"
     ":attr:`position` would hold for a finite track, under the other rule.\n\n"
     "Returns: float64 array (3,) or None.");
  // Depends on the frame alone and not on the infinity flag, so a bearing without a patch gives
  // None here while at_infinity is True.
  prop("placement", [](const core::EditableTrack& t) -> py::object {
    const auto* s = t.track_stage();
    if (s == nullptr || !s->frame) return py::none();
    return placement_to_dict(*s->frame);
  }, "The track's patch, or ``None`` at the cluster stage or before anything\nhas fitted one.\n\n"
     "A dict of ``center``, ``u_halfvec``, ``v_halfvec`` and ``w`` -- the two\n"
     "half-vectors being the axes scaled by the half-extents, which is how a\n"
     "`.zuvo` stores them, and ``w`` being ``1.0`` for a position and ``0.0``\n"
     "for a bearing, whose ``center`` is a unit direction. The patch covers\n"
     "``center + s * u + t * v`` for ``(s, t)`` in ``[-1, 1]^2``, so this is\n"
     "what :func:`resize_patch`, :func:`resize_patch_to_pixel` and\n"
     ":func:`spin_patch` are read back through.\n\n"
     "Returns: None or dict with keys, in order:\n"
     "  \"center\": float64, (3,) — the patch centre, a unit direction when w is 0.0\n"
     "  \"u_halfvec\": float64, (3,) — the first axis times its half-extent\n"
     "  \"v_halfvec\": float64, (3,) — the second axis times its half-extent\n"
     "  \"w\": float — 1.0 for a position, 0.0 for a bearing");
  // The test is on the stage pointer and not on the index, so a reference to observation 0 comes
  // back as 0 and is not mistaken for None.
  prop("reference", [](const core::EditableTrack& t) -> py::object {
    const auto* s = t.cluster_stage();
    return s ? py::object(py::int_(s->reference)) : py::none();
  }, "Which observation the cluster stage cuts its template around, or\n``None`` at the track stage.\n\n"
     "Returns: int or None.");
  // For example, a radius of 4 and a shape column of norm 2.5 give a half-width of 10 pixels along
  // that column.
  prop("radius", [](const core::EditableTrack& t) -> py::object {
    const auto* s = t.cluster_stage();
    return s ? py::object(py::float_(s->radius)) : py::none();
  }, "The cluster stage's template half-width in keypoint-frame units, or\n``None`` at the track stage.\n\n"
     "This is the cluster's one scale: every ``seed_shape`` and ``shape`` on\n"
     "its observations maps one keypoint-frame unit to that image's pixels and\n"
     "the patch is the square ``[-radius, radius]`` of them, so a sighting's\n"
     "pixel half-width along a column is ``radius * norm(column)``.\n\n"
     "Returns: float or None.");
  // Read from the track itself and not from a stage, so this dict is available at both stages.
  prop("thresholds", [](const core::EditableTrack& t) { return thresholds_to_dict(t.thresholds); },
       "The bars the threshold painting judges against.\n\n"
       "Returns: dict with keys, in order:\n"
       "  \"min_zncc\": float — the least ZNCC an in observation needs\n"
       "  \"min_zncc_middle\": float — the same over the middle square\n"
       "  \"max_shift_px\": float — the largest drift from the seed\n"
       "  \"max_zncc_self_similarity_radius\": float — the largest self-similarity radius\n"
       "  \"max_projection_error_px\": float — the largest distance from the projection\n"
       "  \"geometry_search_min_relative_zncc\": float — the geometry search's relative ZNCC bar");
  // The text is joined at run time because the key table is a pointer and not a literal the
  // compiler could merge, and it starts from a std::string so that + works. Being static keeps the
  // characters passed as a raw pointer alive after this function returns.
  static const std::string observations_doc =
      std::string("Every observation as a dict, in the order they were added.\n\n"
                  "Returns: list of dict with keys, in order:\n") + kObservationKeys;
  // Converts every observation on each read, so a loop should keep the list instead of reading the
  // property again for each index. The observation method converts a single one.
  prop("observations", [](const core::EditableTrack& t) {
    py::list out;
    for (const auto& o : t.observations) out.append(observation_to_dict(o));
    return out;
  }, observations_doc.c_str());
  // Reuses the same key table as the list property, so the two descriptions of an observation dict
  // cannot drift apart. A key added to the dict has to be added to that table once.
  static const std::string observation_doc =
      std::string("observation($self, observation)\n--\n\n"
                  "One observation as a dict, or ``None`` when the index is past the end.\n\n"
                  "Parameters: observation: int, the observation's index, 0 to 2^64 - 1.\n"
                  "Returns: None or dict with keys, in order:\n") + kObservationKeys +
      "\nRaises: OverflowError for a negative index; TypeError for one that is not an int (a float included).";
  // A method and not a property because it takes an index. It reaches the core track itself, as
  // the property helper passes no arguments.
  h::def_method(cls, "observation", [](const T& t, py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("EditableTrack.observation()", {h::req("observation")}, args, kwargs);
    // Conversion to an unsigned value comes before the range test, so a negative index raises
    // instead of counting back from the end as a Python list would.
    const std::uint64_t i = h::convert_arg(a, 0, h::to_u64);
    // An index past the end is answered with None and no exception. With three observations, index
    // 2 gives a dict and index 3 gives None.
    if (i >= t.track->observations.size()) return py::none();
    return observation_to_dict(t.track->observations[i]);
  }, observation_doc.c_str());
  // The receiver is const and the core call returns a separate track, which is wrapped as a new
  // Python object. The caller's own object keeps the origin it had.
  h::def_method(cls, "with_origin", [](const T& t, py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("EditableTrack.with_origin()", {h::req("version"), h::req("point")}, args, kwargs);
    const std::uint64_t version = h::convert_arg(a, 0, h::to_u64);
    // The version takes the full 64 bits, but a point index is held to 32, so the two arguments go
    // through different converters. A value such as 2^32 is accepted as a version and refused as a
    // point.
    const std::uint32_t point = h::u32_arg(a, 1);
    return wrap_track(t.track->with_origin(version, point));
  }, "with_origin($self, version, point)\n--\n\n"
     "A copy of this track whose origin is `point` in version `version`.\n\n"
     "What a caller re-seats a committed track with, so a second commit of it\n"
     "replaces what the first wrote.\n\n"
     "Parameters: version: int, the caller's version serial, 0 to 2^64 - 1; point: int, the point index, 0 to "
     "2^32 - 1.\n"
     "Returns: EditableTrack, everything else copied unchanged.\n"
     "Raises: OverflowError for a version or point out of range; TypeError for one that is not an int.");
  // Gives the stage and the verdict counts, such as "EditableTrack(stage=cluster, 2 in, 1 out)".
  // The two counts come from the same core call as verdict_counts, so they agree with that
  // property.
  cls.def("__repr__", [](const T& t) {
    const auto [in, out] = t.track->verdict_counts();
    return fmt::format("EditableTrack(stage={}, {} in, {} out)", core::stage_word(t.track->stage_kind()), in, out);
  });
}

}  // namespace orvane_py::bench
