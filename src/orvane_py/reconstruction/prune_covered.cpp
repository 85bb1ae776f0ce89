// EditedReconstruction.prune_covered_observations: observations covered by finer ones retired.

#include "orvane_py/helpers/pybind.hpp"

#include <utility>

#include "orvane_core/edit/prune_covered/prune_covered.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace pcov = orvane_core::edit::prune_covered;

namespace {

using E = PyEditedReconstruction;

// Binds the keywords, runs the core prune on this version and turns its report into plain Python
// objects. self is const: the outcome is a new edited reconstruction, and the version called on
// keeps its observations.
py::object prune_covered_observations(const E& self, py::args args, py::kwargs kwargs) {
  // Held until the function returns, so it spans the whole run, in which the core reads self.value
  // by reference.
  h::BorrowFlag::Shared read(self.borrow);
  // The order of this list sets the positions 0 to 3 used with a.present, f64_arg and convert_arg
  // below; moving an entry means renumbering those calls.
  auto a = h::bind_args("EditedReconstruction.prune_covered_observations()",
                        {h::kw_opt("footprint_fraction"), h::kw_opt("ratio"), h::kw_opt("min_fine_radius_px"),
                         h::kw_opt("min_observations")},
                        args, kwargs);
  // Starts from the defaults of PruneCoveredOptions and overwrites just the arguments that were
  // given. The defaults in the docstring are a second copy and have to be kept in step with that
  // struct.
  pcov::PruneCoveredOptions options;
  if (a.present(0)) options.footprint_fraction = h::f64_arg(a, 0);
  if (a.present(1)) options.ratio = h::f64_arg(a, 1);
  if (a.present(2)) options.min_fine_radius_px = h::f64_arg(a, 2);
  if (a.present(3)) options.min_observations = static_cast<std::size_t>(h::convert_arg(a, 3, h::to_u64));
  // The lambda captures self and options by reference, which holds because both outlive this call.
  // The progress object goes on to the core so that the run can be followed while it works.
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return pcov::prune_covered_observations(self.value, options, progress);
  });
  // A refusal by the core comes back as an error value and not as an exception. It is raised here,
  // before *result is touched, because there is no report to read in that case.
  if (!result) h::raise_value_error(result.error().message());
  // Binds by reference to the two parts inside result, so the moves below take them out of it
  // without copying the edited value or the map.
  auto& [next, report] = *result;
  // Python dicts keep insertion order, so the order of these assignments is the key order the
  // docstring promises. A new count needs an entry in both places.
  py::dict census;
  const auto& c = report.census;
  census["rows"] = c.rows;
  census["pairs_contained"] = c.pairs_contained;
  census["pairs_finer"] = c.pairs_finer;
  census["rows_flagged"] = c.rows_flagged;
  census["rows_spared"] = c.rows_spared;
  census["rows_removed"] = c.rows_removed;
  census["owners_dropped_all_covered"] = c.owners_dropped_all_covered;
  census["owners_dropped_by_sweep"] = c.owners_dropped_by_sweep;
  census["owners_kept"] = c.owners_kept;
  py::list bands;
  for (const auto& b : report.bands) {
    // A new dict for each band: filling one shared dict would leave every list entry pointing at
    // the last band's numbers. The list keeps the order of report.bands.
    py::dict d;
    d["band"] = b.band;
    d["lower_px"] = b.lower_px;
    d["upper_px"] = b.upper_px;
    d["rows"] = b.rows;
    d["rows_retired"] = b.rows_retired;
    d["points_dropped"] = b.points_dropped;
    bands.append(d);
  }
  py::dict d;
  d["changed"] = report.changed;
  // The map is moved out of the report, so report.map must not be read after this line; the
  // members read below are untouched by the move.
  d["map"] = wrap_point_map(std::move(report.map));
  d["points_before"] = report.points_before;
  d["points_after"] = report.points_after;
  d["observations_before"] = report.observations_before;
  d["observations_after"] = report.observations_after;
  d["degenerate_rows"] = report.degenerate_rows;
  d["protected_rows"] = report.protected_rows;
  d["protected_rows_spared"] = report.protected_rows_spared;
  d["census"] = census;
  d["bands"] = bands;
  // next is moved into its wrapper last, after the report has been converted, and nothing reads it
  // afterwards.
  return py::make_tuple(wrap_edited(std::move(next)), d);
}

}  // namespace

// The first line of the docstring, closed by the "--" line, is the signature that CPython splits
// off as __text_signature__. Keyword names and defaults there are plain text, so a change to the
// binding must be repeated by hand.
void add_prune_covered_member(py::class_<E>& cls) {
  h::def_method(cls, "prune_covered_observations", &prune_covered_observations,
                h::doc({R"doc(prune_covered_observations($self, *, footprint_fraction=0.5, ratio=2.0, min_fine_radius_px=1.0, min_observations=2)
--

Retires every observation that a finer observation of the same image, on another point, covers.

Parameters: footprint_fraction (default 0.5): the fraction of an observation's projected radius that is its
footprint; ratio (default 2.0): how many times finer the covering observation must be; min_fine_radius_px
(default 1.0): a covering observation whose projected radius is below this covers nothing; min_observations
(default 2): surviving observations a point needs in order to stay.
Returns: tuple (EditedReconstruction, dict): a new base with an empty overlay (this version as it stands
when nothing is retired; nothing moves either way), and the report, a dict with keys, in order:
  "changed": bool — whether any observation was retired
  "map": PointMap — from this version's indexes to the new ones; a dropped point maps to none
  "points_before": int — live points before
  "points_after": int — points after
  "observations_before": int — observations before
  "observations_after": int — observations after
  "degenerate_rows": int — observations whose radius could not be read
  "protected_rows": int — observations of ranged and held points, never retired
  "protected_rows_spared": int — protected observations the rule would have retired
  "census": dict — the rule's own counts, a dict with keys, in order:
    "rows": int — observations measured
    "pairs_contained": int — pairs with one observation inside the other's footprint
    "pairs_finer": int — of those, pairs finer by the ratio
    "rows_flagged": int — observations found covered
    "rows_spared": int — flagged observations spared
    "rows_removed": int — observations retired
    "owners_dropped_all_covered": int — points dropped with every observation covered
    "owners_dropped_by_sweep": int — points dropped below min_observations
    "owners_kept": int — points kept
  "bands": list of dict — radius bands, coarsest first, each a dict with keys, in order:
    "band": int — 0 the coarsest
    "lower_px": float — the band's lower radius, excluded
    "upper_px": float — its upper radius, included
    "rows": int — observations in the band
    "rows_retired": int — of those, retired
    "points_dropped": int — points dropped whose observations lay in the band
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError with the prune's sentence (no patch frames, no inline keypoints, no posed image, "the
footprint fraction must be finite and above zero, and {} is not", a refusal of the rule); TypeError naming
the argument of a wrong type; OverflowError for a negative min_observations.)doc"}));
}

}  // namespace orvane_py::reconstruction
