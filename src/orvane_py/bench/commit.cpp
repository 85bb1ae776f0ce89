/*
 * Binds a Python commit() that writes an editable track into an edited reconstruction as one
 * point. Arguments are converted while the interpreter lock is held, the core's commit runs with
 * the lock released under a shared borrow, and the outcome is unpacked into a new reconstruction
 * and a report dict. Both inputs are taken by const reference and the result is a separate object,
 * so a refused commit leaves the caller with what it had.
 */
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/commit.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;
namespace rc = orvane_core::reconstruction;

namespace {

// The indexes of the map's last step when it is a chain closed by a removal: the absorbed points.
py::array_t<std::uint32_t> absorbed_of(const rc::PointMap& map) {
  // Points into map, so map has to stay alive and unmoved until the copy below is done; null
  // stands for no closing removal.
  const std::vector<std::uint32_t>* last = nullptr;
  // The empty test guards back(), which is undefined on an empty vector. A chain ending in Removed
  // {4, 9} gives [4, 9]; a lone Removed outside a chain, or a chain ending in another kind of
  // step, gives an empty array.
  if (const auto* chain = std::get_if<rc::PointMap::Chain>(&map.value); chain && !chain->maps.empty())
    if (const auto* removed = std::get_if<rc::PointMap::Removed>(&chain->maps.back().value))
      last = &removed->indexes;
  const std::size_t n = last ? last->size() : 0;
  py::array_t<std::uint32_t> out(static_cast<py::ssize_t>(n));
  auto* p = out.mutable_data();
  for (std::size_t i = 0; i < n; ++i) p[i] = (*last)[i];
  return out;
}

}  // namespace

void add_commit_step(py::module_& m) {
  h::def_function(m, "commit", [](py::args args, py::kwargs kwargs) -> py::object {
    const auto a = h::bind_args("commit()", {h::req("edited"), h::req("track"), h::kw_opt("node"),
                                             h::kw_opt("version")},
                                args, kwargs);
    const reconstruction::PyEditedReconstruction& edited = edited_arg(a[0], "edited");
    const PyEditableTrack& track = track_arg(a[1], "track");
    // present lets an explicit None through to to_str, so only leaving node out picks the default;
    // given, used for version below, treats None like an absent argument.
    const std::string node = a.present(2) ? h::convert_arg(a, 2, h::to_str) : std::string("the reconstruction");
    std::optional<std::uint64_t> version;
    if (a.given(3)) version = h::convert_arg(a, 3, h::to_u64);
    // The lambda's scope ends the borrow as soon as the core returns, with the lock already held
    // again and before the report is built.
    auto result = [&] {
      // The borrow keeps writers off the reconstruction while the lock is down.
      h::BorrowFlag::Shared read(edited.borrow);
      return h::without_gil([&] { return core::commit(edited.value, *track.track, version); });
    }();
    if (!result) refused_error(result.error());
    // References into result, so the moves below take its parts without copying. refused_error
    // must not return, because an empty result has nothing to dereference here.
    auto& [next, r] = *result;
    py::dict d;
    d["point"] = py::int_(r.point);
    d["changed"] = py::bool_(r.changed);
    // The key is left out when nothing was replaced, not set to None, so callers test for its
    // presence.
    if (r.replaced) d["replaced"] = py::int_(*r.replaced);
    // Reads r.map, so it has to come before the wrap_point_map line that moves the map away.
    d["absorbed"] = absorbed_of(r.map);
    d["observation_count"] = py::int_(r.observation_count);
    d["label"] = r.label(node);
    d["map"] = reconstruction::wrap_point_map(std::move(r.map));
    return py::make_tuple(reconstruction::wrap_edited(std::move(next)), d);
  }, "commit(edited, track, *, node=\"the reconstruction\", version=None)\n--\n\n"
     "Write a track-stage track into an edited reconstruction as one point, over its origin when that resolves.\n\n"
     "The record is the track's payload plus its in observations' keypoints; points its in observations were "
     "pulled from are deleted. An origin already holding exactly that record writes nothing.\n\n"
     "Parameters: edited: EditedReconstruction, read and never changed; track: EditableTrack, at the track "
     "stage; node (default \"the reconstruction\"): str, the reconstruction's name in the label; version "
     "(default None): int, the version the caller's reconstruction is, 0 to 2^64 - 1; an origin read in another "
     "version is then committed as a new point, and None trusts the origin whatever its version.\n"
     "Returns: tuple (edited, report): the new EditedReconstruction and a dict with keys, in order:\n"
     "  \"point\": int — the index written, or the one already holding the record\n"
     "  \"changed\": bool — whether anything was written\n"
     "  \"replaced\": int — the point the record took the place of, only when the origin resolved\n"
     "  \"absorbed\": uint32, (K,) — the points deleted because in observations were pulled from them\n"
     "  \"observation_count\": int — observations of the written point\n"
     "  \"label\": str — the sentence a log records for this commit\n"
     "  \"map\": PointMap — the write, the absorbed points' removal chained after it\n"
     "Raises: ValueError with the core's sentence (\"the track is at the cluster stage; upgrade it before "
     "committing\", \"<n> observations are in, and a point needs two or more\", \"committing a track needs an "
     "embedded_patches reconstruction; this one's observations are .sift features\", ...); TypeError for an "
     "argument of the wrong type; OverflowError for a version out of range.");
}

}  // namespace orvane_py::bench
