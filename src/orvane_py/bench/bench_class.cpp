/*
 * Exposes the bench to Python as a value class and supplies the wrappers, argument readers and
 * refusal path that other bench bindings call. A method binds its arguments, converts them to C++
 * values and asks the core bench held by the Python object. Lookups turn an absent item into None;
 * replace, discard and rename get back either a next bench, which is wrapped in a new Python
 * object, or an error, which becomes a ValueError. Methods take the bench by const reference, so
 * the object they are called on keeps its contents.
 */
#include <string>

#include <fmt/format.h>

#include "orvane_py/bench/classes.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;

void refused(const std::string& message) {
  // PyErr_SetString leaves no cause and no context to chain: the sentence is the whole error.
  PyErr_SetString(PyExc_ValueError, message.c_str());
  // error_already_set takes over the Python error that is pending when it is constructed, so the
  // indicator has to be set first.
  throw py::error_already_set();
}

// The bench is moved into a new Python object, whose borrow flag starts fresh instead of being
// carried over from the object the step was called on.
py::object wrap_bench(core::Bench bench) { return py::cast(PyBench{std::move(bench), {}}); }

// Takes a pointer that may also be held by a bench, so wrapping a track copies no observations.
py::object wrap_track(core::SharedTrack track) { return py::cast(PyEditableTrack{std::move(track), {}}); }

// For a track just computed by value: it is moved into shared const storage, and the call then
// resolves to the SharedTrack overload, so it does not recurse.
py::object wrap_track(core::EditableTrack track) {
  return wrap_track(std::make_shared<const core::EditableTrack>(std::move(track)));
}

// The lambda spells out its reference return type because a deduced one would drop the reference
// and hand back a copy. The result refers to the caller's argument, so that object must stay alive
// while the reference is used.
const PyBench& bench_arg(py::handle h, const char* name) {
  return h::with_note(name, [&]() -> const PyBench& { return h::instance<PyBench>(h, "Bench"); });
}

const PyEditableTrack& track_arg(py::handle h, const char* name) {
  return h::with_note(name, [&]() -> const PyEditableTrack& {
    return h::instance<PyEditableTrack>(h, "EditableTrack");
  });
}

namespace {

// The index is the parameter's position in the list given to bind_args, so reordering such a list
// means changing the indexes read after it.
std::string label_arg(const h::BoundArgs& a, std::size_t i) { return h::convert_arg(a, i, h::to_str); }

// Python splits a docstring at the "--" line: the part before it becomes the text signature shown
// by inspect and the rest becomes __doc__. The line and the blank one after it must keep this
// exact form.
constexpr const char* kBenchDoc =
    "Bench()\n--\n\n"
    "The things being worked on beside one reconstruction, in the order they were\nput there.\n\n"
    "The bench is only its list: which item a script is working on is the\n"
    "script's to hold, and a step that puts an item on returns the label it took.\n\n"
    "A plain value: every operation returns the next bench and leaves this object\n"
    "as it was. Items the operation did not touch are shared, not copied.";

constexpr const char* kLabelsDoc =
    "Every label, in the order the items were put on.\n\n"
    "Returns: list of str, a new list at each read.";

constexpr const char* kIdDoc =
    "id($self, label)\n--\n\n"
    "The ID of the item called `label`, as an ``int``, or ``None`` when\nnothing is.\n\n"
    "The ID stays the same across :meth:`rename` and :meth:`replace`, and a\n"
    "put gives a new item an ID no other item in the process has had, so it\n"
    "names an item where its label would change.\n\n"
    "Parameters: label: str, compared exactly.\n"
    "Returns: int or None.\n"
    "Raises: TypeError for a label that is not a str.";

constexpr const char* kTrackDoc =
    "track($self, label)\n--\n\n"
    "The track called `label`, or ``None`` when nothing is.\n\n"
    "Parameters: label: str, compared exactly.\n"
    "Returns: EditableTrack sharing the item's track, or None.\n"
    "Raises: TypeError for a label that is not a str.";

constexpr const char* kReplaceDoc =
    "replace($self, label, track)\n--\n\n"
    "Put `track` back in the place of the item called `label`, leaving the\n"
    "order, the label and the ID as they were.\n\n"
    "How a step on one track is installed: the step gives back a value, and\n"
    "this is what puts that value on the bench.\n\n"
    "Parameters: label: str; track: EditableTrack, shared, not copied.\n"
    "Returns: Bench, the next bench.\n"
    "Raises: ValueError \"nothing on the bench is called `<label>`\"; TypeError for a label that is not a str or "
    "a track that is not an EditableTrack.";

constexpr const char* kDiscardDoc =
    "discard($self, label)\n--\n\n"
    "Take the item called `label` off the bench, every other item keeping its\n"
    "place. Its label is then free to be minted again.\n\n"
    "Parameters: label: str.\n"
    "Returns: Bench, the next bench.\n"
    "Raises: ValueError \"nothing on the bench is called `<label>`\"; TypeError for a label that is not a str.";

constexpr const char* kRenameDoc =
    "rename($self, label, to)\n--\n\n"
    "Rename the item called `label` to `to`.\n\n"
    "Parameters: label: str; to: str, stored as given, without trimming.\n"
    "Returns: Bench, the next bench; the item keeps its place and ID.\n"
    "Raises: ValueError \"nothing on the bench is called `<label>`\", \"an item needs a label with something in "
    "it\", \"a label cannot hold a control character, and this one holds '<c>'\" or \"something on the bench is "
    "already called `<to>`\"; TypeError for a label that is not a str.";

}  // namespace

void add_bench_class(py::module_& m) {
  auto cls = h::make_class<PyBench>(m, "Bench", kBenchDoc);
  // Stops pybind11 from putting its own generated signature ahead of the written one for the
  // definitions below. The setting lasts as long as this object, so it must be created before them
  // and ends when the function returns.
  py::options options;
  options.disable_function_signatures();
  // Takes raw args and kwargs with an empty parameter list, so that a stray argument is judged by
  // bind_args like those of the methods, not by pybind11's overload matching.
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    h::bind_args("Bench()", {}, args, kwargs);
    return PyBench{};
  }), py::doc("__init__(self)\n--\n\nAn empty bench.\n\nReturns: None."));
  // The list is built anew from the entries, so a script that appends to it or sorts it leaves the
  // bench alone.
  h::def_readonly(cls, "labels", [](const PyBench& b) {
    py::list out;
    for (const auto& entry : b.value.entries()) out.append(py::str(entry.label));
    return out;
  }, kLabelsDoc);
  h::def_method(cls, "id", [](const PyBench& b, py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("Bench.id()", {h::req("label")}, args, kwargs);
    const auto id = b.value.id(label_arg(a, 0));
    // Tests whether an ID was found, not its value: an ID of 0 would come back as the int 0, not
    // None. The cast to py::object gives both branches a common type.
    return id ? py::object(py::int_(*id)) : py::none();
  }, kIdDoc);
  h::def_method(cls, "track", [](const PyBench& b, py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("Bench.track()", {h::req("label")}, args, kwargs);
    auto track = b.value.track(label_arg(a, 0));
    // A null result becomes None here, so this method makes no EditableTrack without a track
    // behind it.
    return track ? wrap_track(std::move(track)) : py::none();
  }, kTrackDoc);
  h::def_method(cls, "replace", [](const PyBench& b, py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("Bench.replace()", {h::req("label"), h::req("track")}, args, kwargs);
    // The label is converted before the track is looked at, so when both are wrong the error is
    // about the label.
    const std::string label = label_arg(a, 0);
    const PyEditableTrack& track = track_arg(a[1], "track");
    // Hands over the shared pointer, so the new bench and the caller's EditableTrack can refer to
    // the same track.
    auto next = b.value.replace(label, track.track);
    // refused_error does not return, which is why next can be dereferenced below without another
    // check.
    if (!next) refused_error(next.error());
    return wrap_bench(std::move(*next));
  }, kReplaceDoc);
  h::def_method(cls, "discard", [](const PyBench& b, py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("Bench.discard()", {h::req("label")}, args, kwargs);
    auto next = b.value.discard(label_arg(a, 0));
    if (!next) refused_error(next.error());
    return wrap_bench(std::move(*next));
  }, kDiscardDoc);
  h::def_method(cls, "rename", [](const PyBench& b, py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("Bench.rename()", {h::req("label"), h::req("to")}, args, kwargs);
    // Two statements fix the order of conversion. As arguments of one call they could be evaluated
    // in either order, and which bad label is reported first would be unspecified.
    const std::string label = label_arg(a, 0);
    const std::string to = label_arg(a, 1);
    auto next = b.value.rename(label, to);
    if (!next) refused_error(next.error());
    return wrap_bench(std::move(*next));
  }, kRenameDoc);
  // Also decides truth testing in Python: with a length and no __bool__, an empty bench is false
  // in an if.
  cls.def("__len__", [](const PyBench& b) { return b.value.size(); });
  cls.def("__repr__", [](const PyBench& b) { return fmt::format("Bench({} items)", b.value.size()); });
}

}  // namespace orvane_py::bench
