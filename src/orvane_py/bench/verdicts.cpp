/*
 * Gives Python three steps that edit a track's verdicts or pins: one sets a single verdict, the
 * other two pin or unpin a group of observations. Each step binds its arguments, calls a core
 * function and returns a new track wrapper with a report dict. The group steps first turn their
 * Python argument into indices through verdict_targets(), and a core failure leaves through
 * refused_error() before a report is built.
 */
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;

namespace {

constexpr const char* kTargetsSentence = "observations must be an index, a list of indices, or \"all\"";

// A non-negative index by the index protocol, or none for anything else (a float, a negative or huge int).
std::optional<std::size_t> plain_index(py::handle obj) {
  if (PyFloat_Check(obj.ptr()) || PyUnicode_Check(obj.ptr())) return std::nullopt;
  // PyNumber_Index returns a new reference, so it is stolen here; borrowing it would leak a count.
  // A bool passes too, True giving 1, because bool is a subclass of int.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) {
    // The failed conversion left a Python exception set. It has to go, because the caller carries
    // on by trying a sequence or by raising its own message.
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // The largest 64-bit value doubles as the error result, so the error state decides:
  // 18446744073709551615 is returned as an index, while -1 sets an error and becomes none.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::size_t>(v);
}

// Ends both group docstrings and quotes the messages of verdict_targets(), so a change of wording
// there has to be made here too.
constexpr const char* kVerdictRaises =
    "ValueError \"observation <i> is past the <n> observations of this track\" (before anything changes), "
    "\"unknown observations: \"<word>\" (expected an index, a list of indices, or \"all\")\" or \"observations "
    "must be an index, a list of indices, or \"all\"\"; TypeError for a track that is not an EditableTrack.";

}  // namespace

static const std::string& unpin_doc();
static const std::string& pin_doc();
static py::object pin_body(py::args args, py::kwargs kwargs);

// Turns "all", one index or a sequence into a list, keeping order and repeats: [2, 0, 2] gives 2,
// 0, 2. The count serves "all" (3 gives 0, 1, 2) and is not a range check, so index 9 in a track
// of 3 passes through to the core step. An empty sequence gives an empty list.
std::vector<std::size_t> verdict_targets(py::handle obj, std::size_t count) {
  if (PyUnicode_Check(obj.ptr())) {
    const std::string word = h::to_str(obj);
    if (word != "all")
      refused(fmt::format("unknown observations: {} (expected an index, a list of indices, or \"all\")",
                          orvane_archive_io::debug_quoted(word)));
    std::vector<std::size_t> all(count);
    for (std::size_t i = 0; i < count; ++i) all[i] = i;
    return all;
  }
  if (const auto one = plain_index(obj)) return {*one};
  // An int that gets this far is negative or too large, such as -1. Objects without the sequence
  // protocol, such as generators, are refused with the same message.
  if (PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) || PyAnySet_Check(obj.ptr()) || PyDict_Check(obj.ptr()) ||
      !PySequence_Check(obj.ptr()))
    refused(kTargetsSentence);
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  std::vector<std::size_t> out;
  out.reserve(seq.size());
  for (const py::handle item : seq) {
    const auto i = plain_index(item);
    // refused() must not return, since the next line dereferences i. The word "all" works as the
    // whole argument but not as an item, so ["all"] ends here.
    if (!i) refused(kTargetsSentence);
    out.push_back(*i);
  }
  return out;
}

void add_verdict_steps(py::module_& m) {
  h::def_function(m, "set_verdict", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("set_verdict()", {h::req("track"), h::req("observation"), h::req("verdict")},
                                args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const std::uint64_t observation = h::convert_arg(a, 1, h::to_u64);
    const std::string word = h::convert_arg(a, 2, h::to_str);
    // The starting value already covers "in", so the branches deal with "out" and refuse the rest.
    // The match is exact: "In" is refused.
    core::Verdict verdict = core::Verdict::In;
    if (word == "out") {
      verdict = core::Verdict::Out;
    } else if (word != "in") {
      refused(fmt::format("unknown verdict: {} (expected in|out)", orvane_archive_io::debug_quoted(word)));
    }
    // The word is checked before this call, so a bad verdict is reported ahead of an index past
    // the end. The result holds either an error or a pair of new track and report.
    auto step = core::set_verdict(*track.track, static_cast<std::size_t>(observation), verdict);
    if (!step) refused_error(step.error());
    // Python dicts keep insertion order and the docstring promises the order of the keys, so these
    // assignments must stay in sequence.
    py::dict report;
    report["observation"] = py::int_(step->second.observation);
    report["was"] = std::string(core::verdict_word(step->second.was));
    report["is"] = std::string(core::verdict_word(step->second.is));
    report["changed"] = py::bool_(step->second.changed);
    return py::make_tuple(wrap_track(std::move(step->first)), report);
  }, "set_verdict(track, observation, verdict)\n--\n\n"
     "Set one observation's verdict by hand and pin it, so painting leaves it alone.\n\n"
     "Parameters: track: EditableTrack; observation: int, the observation's index; verdict: \"in\" or "
     "\"out\".\n"
     "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
     "  \"observation\": int — the index\n"
     "  \"was\": str — the verdict before\n"
     "  \"is\": str — the verdict now\n"
     "  \"changed\": bool — the verdict differs, or it was not pinned before\n"
     "Raises: ValueError \"unknown verdict: \"<word>\" (expected in|out)\", \"observation <i> is past the <n> "
     "observations of this track\" or \"image <j> already has observation <k> in; turn it out first\"; "
     "OverflowError for a negative index; TypeError for an argument of the wrong type.");

  h::def_function(m, "unpin_verdict", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("unpin_verdict()", {h::req("track"), h::req("observations")}, args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const auto targets = verdict_targets(a[1], track.track->observations.size());
    auto step = core::unpin_verdicts(*track.track, targets);
    if (!step) refused_error(step.error());
    py::dict report;
    report["unpinned"] = py::int_(step->second.unpinned);
    report["turned_in"] = py::int_(step->second.turned_in);
    report["turned_out"] = py::int_(step->second.turned_out);
    report["changed"] = py::bool_(step->second.changed);
    return py::make_tuple(wrap_track(std::move(step->first)), report);
  }, unpin_doc().c_str());
  h::def_function(m, "pin_verdict", pin_body, pin_doc().c_str());
}

// The text is joined on the first call and kept for the life of the process, so the pointer from
// c_str() stays valid after registration.
static const std::string& unpin_doc() {
  static const std::string doc = std::string("unpin_verdict(track, observations)\n--\n\n"
                  "Clear the pins of some observations and let the bars decide the unpinned ones again.\n\n"
                  "Parameters: track: EditableTrack; observations: an index, a sequence of indices or \"all\".\n"
                  "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
                  "  \"unpinned\": int — pins cleared\n"
                  "  \"turned_in\": int — observations the painting turned in\n"
                  "  \"turned_out\": int — observations the painting turned out\n"
                  "  \"changed\": bool — a pin was cleared\n"
                  "Raises: ") + kVerdictRaises;
  return doc;
}

// Follows the same path as unpin_verdict; the report has no turned counts because pinning holds
// the verdicts as they are.
static py::object pin_body(py::args args, py::kwargs kwargs) {
    const auto a = h::bind_args("pin_verdict()", {h::req("track"), h::req("observations")}, args, kwargs);
    const PyEditableTrack& track = track_arg(a[0], "track");
    const auto targets = verdict_targets(a[1], track.track->observations.size());
    auto step = core::pin_verdicts(*track.track, targets);
    if (!step) refused_error(step.error());
    py::dict report;
    report["pinned"] = py::int_(step->second.pinned);
    report["changed"] = py::bool_(step->second.changed);
    return py::make_tuple(wrap_track(std::move(step->first)), report);
}

static const std::string& pin_doc() {
  static const std::string doc = std::string("pin_verdict(track, observations)\n--\n\n"
                  "Pin some observations at the verdicts they hold, so painting leaves them alone.\n\n"
                  "Parameters: track: EditableTrack; observations: an index, a sequence of indices or \"all\".\n"
                  "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
                  "  \"pinned\": int — pins set, an index named twice counted once\n"
                  "  \"changed\": bool — a pin was set\n"
                  "Raises: ") + kVerdictRaises;
  return doc;
}

}  // namespace orvane_py::bench
