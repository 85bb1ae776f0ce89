/*
 * Binds the steps that apply a track's thresholds, split a bench item and duplicate one. Each step
 * binds its Python arguments, turns them into core values, calls the core function and returns a
 * tuple of the new value and a report dict. The track or bench passed in is read through a const
 * reference, so a script has to keep the returned value to see the change. Split and duplicate can
 * be refused by the core, and refused_error then raises ValueError before anything is wrapped.
 * Thresholds have no such path: their errors come from reading the arguments.
 */
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/bench/split.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;

namespace {

// A sequence of non-negative indexes; a str is refused, as is any element that is not an index.
std::vector<std::size_t> index_list(py::handle obj, const char* name) {
  // Runs all the checks inside with_note, so that an error raised for a single element is also
  // tied to the parameter's name.
  return h::with_note(name, [&] {
    // Has to come before the sequence check, which a str passes: "12" would otherwise be walked as
    // the characters "1" and "2", and an empty str would be taken as an empty list.
    if (PyUnicode_Check(obj.ptr())) h::raise_type_error("a str cannot be taken as a list of indices");
    // Sets and generators stop here, since they cannot be indexed; lists, tuples and NumPy arrays
    // go on.
    if (!PySequence_Check(obj.ptr())) h::raise_not_instance(obj, "Sequence");
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
    std::vector<std::size_t> out;
    out.reserve(seq.size());
    // Order and repeats are kept and no upper bound is applied: [3, 1, 3] gives {3, 1, 3}.
    // Comparing the indexes with the track's observations is left to the step that receives them.
    for (const py::handle item : seq) out.push_back(static_cast<std::size_t>(h::to_u64(item)));
    return out;
  });
}

// The order is shared by three places: entry i names argument i + 1 of apply_thresholds, fills
// bars[i] and is written through fields[i]. A bar added or moved here has to change in the fields
// table and the argument list as well, or a value lands in another threshold.
constexpr std::array<const char*, 6> kBars = {"min_zncc",
                                              "max_shift_px",
                                              "max_zncc_self_similarity_radius",
                                              "geometry_search_min_relative_zncc",
                                              "min_zncc_middle",
                                              "max_projection_error_px"};

}  // namespace

void add_threshold_step(py::module_& m) {
  h::def_function(m, "apply_thresholds", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("apply_thresholds()",
                                {h::req("track"), h::kw_opt(kBars[0]), h::kw_opt(kBars[1]), h::kw_opt(kBars[2]),
                                 h::kw_opt(kBars[3]), h::kw_opt(kBars[4]), h::kw_opt(kBars[5])},
                                args, kwargs);
    // Track is argument 0, which is why bar i is read at i + 1 below.
    const PyEditableTrack& track = track_arg(a[0], "track");
    // An optional keeps a bar that was not given apart from one given as 0.0 or NaN, both of which
    // are values to store.
    std::array<std::optional<double>, 6> bars;
    // Bars are converted in the order of kBars, so with several bad values the error names the
    // earliest in that order, not the first one the caller wrote.
    for (std::size_t i = 0; i < bars.size(); ++i)
      if (a.given(i + 1)) bars[i] = h::f64_arg(a, i + 1);
    // The bars are overridden on a copy; the track passed in keeps its own.
    core::EditableTrack copy = *track.track;
    // A reference into the copy, so writes through it and through the pointers below reach the
    // track that is passed on.
    auto& t = copy.thresholds;
    double* fields[6] = {&t.min_zncc, &t.max_shift_px, &t.max_zncc_self_similarity_radius,
                         &t.geometry_search_min_relative_zncc, &t.min_zncc_middle, &t.max_projection_error_px};
    // With just max_shift_px=2.0 given, bars[1] is set and fields[1] writes 2.0 to t.max_shift_px;
    // the other five thresholds stay as the track had them.
    for (std::size_t i = 0; i < bars.size(); ++i)
      if (bars[i]) *fields[i] = *bars[i];
    // Runs after the overrides are written, so the verdicts are decided by the merged bars, not by
    // those of the argument.
    auto [next, r] = core::apply_thresholds(copy);
    // A dict keeps insertion order, so these assignments must follow the key order the docstring
    // promises.
    py::dict d;
    d["turned_in"] = py::int_(r.turned_in);
    d["turned_out"] = py::int_(r.turned_out);
    d["pinned"] = py::int_(r.pinned);
    d["unmeasured"] = py::int_(r.unmeasured);
    d["changed"] = py::bool_(r.changed);
    return py::make_tuple(wrap_track(std::move(next)), d);
  }, "apply_thresholds(track, *, min_zncc=None, max_shift_px=None, max_zncc_self_similarity_radius=None, "
     "geometry_search_min_relative_zncc=None, min_zncc_middle=None, max_projection_error_px=None)\n--\n\n"
     "Let the track's bars decide every unpinned, measured observation, best first and one in per image.\n\n"
     "The bars given replace the track's own on the returned track, whether or not a verdict moves.\n\n"
     "Parameters: track: EditableTrack; min_zncc (default None): the least ZNCC, None keeping the track's; "
     "max_shift_px (default None): the largest drift from the seed; max_zncc_self_similarity_radius (default "
     "None): the largest self-similarity radius; geometry_search_min_relative_zncc (default None): the "
     "geometry search's relative bar; min_zncc_middle (default None): the least ZNCC over the middle square; "
     "max_projection_error_px (default None): the largest distance from the projection; any number is taken, "
     "NaN and negatives included.\n"
     "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
     "  \"turned_in\": int — observations turned in\n"
     "  \"turned_out\": int — observations turned out\n"
     "  \"pinned\": int — observations left alone as pinned\n"
     "  \"unmeasured\": int — observations left alone as unmeasured\n"
     "  \"changed\": bool — whether a verdict moved\n"
     "Raises: TypeError naming the first bar that is not a number, or for a track that is not an "
     "EditableTrack.");
}

void add_bench_steps(py::module_& m) {
  h::def_function(m, "split", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("split()", {h::req("bench"), h::req("edited"), h::req("label"),
                                            h::req("observations")},
                                args, kwargs);
    const PyBench& bench = bench_arg(a[0], "bench");
    const reconstruction::PyEditedReconstruction& edited = edited_arg(a[1], "edited");
    const std::string label = h::convert_arg(a, 2, h::to_str);
    // Reading the indexes can run Python code of the caller's sequence, so it is finished before
    // the borrow below is taken.
    const std::vector<std::size_t> observations = index_list(a[3], "observations");
    // Marks edited as being read until the lambda returns, which covers the core call that uses
    // edited.value. It has to stay a named variable: a temporary would end its borrow on this same
    // line.
    h::BorrowFlag::Shared read(edited.borrow);
    // On success the step holds a pair, the next bench first and the report second; on failure it
    // holds the error raised below.
    auto step = core::split(bench.value, edited.value, label, observations);
    if (!step) refused_error(step.error());
    py::dict d;
    d["label"] = step->second.label;
    d["moved"] = py::int_(step->second.moved);
    d["kept"] = py::int_(step->second.kept);
    // The bench is moved out only after the report has been copied into the dict, and the move
    // leaves the step's second half untouched.
    return py::make_tuple(wrap_bench(std::move(step->first)), d);
  }, "split(bench, edited, label, observations)\n--\n\n"
     "Move some observations of a bench item into a second, cluster-stage track put beside it.\n\n"
     "A track-stage half goes down to the cluster stage as set_stage would take it; the moved observations "
     "keep their verdicts, provenance and measurements, and the second track has no origin.\n\n"
     "Parameters: bench: Bench; edited: EditedReconstruction, what a downgrade projects through; label: str, "
     "the item to split; observations: a sequence of indexes (list, tuple or integer array), sorted and "
     "counted once each.\n"
     "Returns: tuple (bench, report): the new Bench and a dict with keys, in order:\n"
     "  \"label\": str — the label the second track took\n"
     "  \"moved\": int — observations moved\n"
     "  \"kept\": int — observations left on the first track\n"
     "Raises: ValueError \"no track on the bench is called `<label>`\", \"splitting off no observations would "
     "make an empty track\", \"splitting off all <n> observations would leave an empty track\", \"observation "
     "<i> is past the <n> observations of this track\" or the downgrade's sentence; TypeError for a str or a "
     "non-index element; OverflowError for a negative index.");

  // Needs no EditedReconstruction and so takes no borrow, unlike split, which may have to project
  // through one.
  h::def_function(m, "duplicate", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("duplicate()", {h::req("bench"), h::req("label")}, args, kwargs);
    const PyBench& bench = bench_arg(a[0], "bench");
    const std::string label = h::convert_arg(a, 1, h::to_str);
    auto step = core::duplicate(bench.value, label);
    if (!step) refused_error(step.error());
    py::dict d;
    d["label"] = step->second.label;
    // The report carries both names because the copy gets its own label: duplicating "a" reports
    // "a" under "from" and the label the copy took under "label".
    d["from"] = step->second.from;
    d["observation_count"] = py::int_(step->second.observation_count);
    return py::make_tuple(wrap_bench(std::move(step->first)), d);
  }, "duplicate(bench, label)\n--\n\n"
     "Put a copy of a bench item beside it, everything but its origin, labelled \"<label> copy\".\n\n"
     "Parameters: bench: Bench; label: str, the item to copy.\n"
     "Returns: tuple (bench, report): the new Bench and a dict with keys, in order:\n"
     "  \"label\": str — the label the copy took\n"
     "  \"from\": str — the copied item's label\n"
     "  \"observation_count\": int — its observations\n"
     "Raises: ValueError \"nothing on the bench is called `<label>`\"; TypeError for an argument of the wrong "
     "type.");
}

}  // namespace orvane_py::bench
