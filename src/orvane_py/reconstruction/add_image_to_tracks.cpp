// EditedReconstruction.add_image_to_tracks: one posed image's observations added to the points it sees.

#include "orvane_py/helpers/pybind.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/edit/add_image_to_tracks/add_image_to_tracks.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;
namespace ai = orvane_core::edit::add_image_to_tracks;

namespace {

using E = PyEditedReconstruction;

// Quotes the rejected word for the error messages below.
std::string debug(const std::string& text) { return orvane_archive_io::debug_quoted(text); }

// Matches the word exactly, case included. k is used only by "median_minus_mad" and fraction only
// by "fraction_of_median"; the other number is dropped silently. An unknown word ends the function
// by raising, so there is no return after it.
ai::BasisStatistic basis_statistic(const std::string& name, double k, double fraction) {
  if (name == "min") return ai::BasisStatistic::min();
  if (name == "median_minus_mad") return ai::BasisStatistic::median_minus_mad(k);
  if (name == "fraction_of_median") return ai::BasisStatistic::fraction_of_median(fraction);
  h::raise_value_error(
      "basis must be \"min\", \"median_minus_mad\" or \"fraction_of_median\", not " + debug(name));
}

// Called only from the rule branches that compare against a pair of references, so under "fixed"
// and "pooled_basis" the word is never matched against these three.
ai::PairStatistic pair_statistic(const std::string& name) {
  if (name == "min") return ai::PairStatistic::Min;
  if (name == "mean") return ai::PairStatistic::Mean;
  if (name == "max") return ai::PairStatistic::Max;
  h::raise_value_error("pair_statistic must be \"min\", \"mean\" or \"max\", not " + debug(name));
}

// N pixel pairs as float64 (N, 2), NaN rows where absent.
py::array_t<double> xy_column(const std::vector<std::optional<std::array<double, 2>>>& values) {
  // The shape is spelled out as two signed sizes; an empty input gives a (0, 2) array, so a caller
  // can index the columns without a special case.
  py::array_t<double> out({static_cast<py::ssize_t>(values.size()), py::ssize_t{2}});
  // This accessor skips bounds checks, which holds here because the loop runs over the same size
  // the array was made with.
  auto m = out.mutable_unchecked<2>();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    // An absent pair becomes NaN in both cells, so the row stays in place and row i still belongs
    // to candidate i.
    m(i, 0) = v ? (*v)[0] : std::nan("");
    m(i, 1) = v ? (*v)[1] : std::nan("");
  }
  return out;
}

// Copies into a Python list rather than an array because the number of references differs from
// candidate to candidate, so these columns are ragged.
template <class T>
py::list list_of(const std::vector<T>& values) {
  py::list out;
  for (const T& v : values) out.append(v);
  return out;
}

// Turns the per-candidate records into columns. Row i of every column describes the same
// candidate: the arrays are sized up front and written at i, while the lists and the optional
// pairs grow by exactly one entry per pass. A pass that skipped an append would shift all later
// rows of that column.
py::dict add_report_to_py(const ai::AddImageToTracksReport& report) {
  const auto& c = report.candidates;
  const std::size_t n = c.size();
  py::array_t<std::uint32_t> point(static_cast<py::ssize_t>(n));
  py::array_t<bool> accepted(static_cast<py::ssize_t>(n));
  py::list refusal;
  std::vector<std::optional<std::array<double, 2>>> projection, search_keypoint, keypoint;
  std::array<py::array_t<double>, 6> floats;
  // Each entry gets its own array. A default-constructed array has no elements, so the indexed
  // writes below would throw, and copying one array into all six would make them share one buffer.
  for (auto& f : floats) f = py::array_t<double>(static_cast<py::ssize_t>(n));
  py::list references, loo, pair_grid, pair;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = c[i];
    point.mutable_at(i) = r.point;
    // Derived from the refusal instead of stored separately, so "accepted" is true exactly where
    // "refusal" is None.
    accepted.mutable_at(i) = !r.refusal.has_value();
    if (r.refusal)
      refusal.append(py::str(std::string(ai::name_of(*r.refusal))));
    else
      refusal.append(py::none());
    projection.push_back(r.projection);
    search_keypoint.push_back(r.search_keypoint);
    keypoint.push_back(r.keypoint);
    // The order here is tied to the keys given to floats[0] to floats[5] after the loop: position
    // 0 is "offset_px" and position 5 is "bar". Changing one side alone would put values under the
    // wrong name without any error.
    const std::array<double, 6> values{r.offset_px, r.zncc_self_similarity_radius, r.peak_zncc, r.zncc, r.judged,
                                       r.bar};
    for (std::size_t k = 0; k < 6; ++k) floats[k].mutable_at(i) = values[k];
    references.append(list_of(r.references));
    loo.append(list_of(r.reference_loo_zncc));
    // The square grid is handed over flat, row by row: with 3 members there are 9 values, and the
    // ZNCC of members 1 and 2 is at 1 * 3 + 2 = 5.
    pair_grid.append(list_of(r.reference_pair_zncc));
    pair.append(list_of(r.pair_zncc));
  }
  // Python dicts keep insertion order, and the docstring promises the order of the keys, so these
  // assignments are part of the interface.
  py::dict columns;
  columns["point"] = point;
  columns["accepted"] = accepted;
  columns["refusal"] = refusal;
  columns["projection"] = xy_column(projection);
  columns["search_keypoint"] = xy_column(search_keypoint);
  columns["keypoint"] = xy_column(keypoint);
  columns["offset_px"] = floats[0];
  columns["zncc_self_similarity_radius"] = floats[1];
  columns["peak_zncc"] = floats[2];
  columns["zncc"] = floats[3];
  columns["judged"] = floats[4];
  columns["bar"] = floats[5];
  columns["references"] = references;
  columns["reference_loo_zncc"] = loo;
  columns["reference_pair_zncc"] = pair_grid;
  columns["pair_zncc"] = pair;

  py::dict counts;
  // Keys go in as refusal_counts() yields them, which keeps its order visible to Python.
  for (const auto& [r, count] : report.refusal_counts()) counts[py::str(std::string(ai::name_of(r)))] = count;
  const auto optional_float = [](const std::optional<double>& v) -> py::object {
    // The float is wrapped as a plain object so that both arms of the conditional have a common
    // type.
    return v ? py::object(py::float_(*v)) : py::none();
  };
  py::dict d;
  d["image"] = report.image;
  d["accepted"] = report.accepted;
  d["observations_before"] = report.observations_before;
  d["observations_after"] = report.observations_after;
  d["pooled_bar"] = optional_float(report.pooled_bar);
  d["position_bound_px"] = optional_float(report.position_bound_px);
  d["refusal_counts"] = counts;
  d["candidates"] = columns;
  return d;
}

// Positions in the bound argument list, counted from kImage = 0 to kResolution = 24. The order
// must equal that of the list given to bind_args: a keyword inserted in only one of the two makes
// every later slot read its neighbour's argument.
enum Slot : std::size_t {
  kImage,
  kImages,
  kRule,
  kBasis,
  kBasisK,
  kBasisFraction,
  kTrackBasis,
  kTrackBasisK,
  kTrackBasisFraction,
  kPairStatistic,
  kPairFactor,
  kMinZncc,
  kPositionGate,
  kPositionMaxPx,
  kPositionK,
  kPositionFloorPx,
  kTemplate,
  kRequireFacing,
  kSubpixel,
  kAscendOnEdge,
  kMinSeparation,
  kSearch,
  kMaxRadius,
  kMinGrazingCos,
  kResolution,
};

// Works in three stages: converts the arguments and builds the options, resolves the photographs
// against the cameras, then runs the core operation and wraps its result as a new version. Option
// words are checked before the images are looked at, so a misspelt option fails before any pyramid
// is built.
py::object add_image_to_tracks(const E& self, py::args args, py::kwargs kwargs) {
  // The receiver stays borrowed for reading until the call returns.
  h::BorrowFlag::Shared read(self.borrow);
  // Only image and images are required; the rest are optional keywords whose defaults are filled
  // in below, not by the binder.
  auto a = h::bind_args(
      "EditedReconstruction.add_image_to_tracks()",
      {h::req("image"), h::req("images"), h::kw_opt("rule"), h::kw_opt("basis"), h::kw_opt("basis_k"),
       h::kw_opt("basis_fraction"), h::kw_opt("track_basis"), h::kw_opt("track_basis_k"),
       h::kw_opt("track_basis_fraction"), h::kw_opt("pair_statistic"), h::kw_opt("pair_factor"),
       h::kw_opt("min_zncc"), h::kw_opt("position_gate"), h::kw_opt("position_max_px"), h::kw_opt("position_k"),
       h::kw_opt("position_floor_px"), h::kw_opt("template"), h::kw_opt("require_facing"), h::kw_opt("subpixel"),
       h::kw_opt("ascend_on_edge"), h::kw_opt("min_keypoint_separation_px"), h::kw_opt("search"),
       h::kw_opt("max_zncc_self_similarity_radius"), h::kw_opt("min_grazing_cos"), h::kw_opt("resolution")},
      args, kwargs);

  // The three helpers return the fallback when the slot was not given. The fallbacks repeat the
  // defaults in the docstring's signature and parameter text, so a changed default has to be
  // changed in both places.
  const auto str_or = [&](std::size_t i, const char* fallback) {
    return a.present(i) ? h::convert_arg(a, i, h::to_str) : std::string(fallback);
  };
  const auto f64_or = [&](std::size_t i, double fallback) { return a.present(i) ? h::f64_arg(a, i) : fallback; };
  const auto bool_or = [&](std::size_t i, bool fallback) {
    return a.present(i) ? h::convert_arg(a, i, h::to_bool) : fallback;
  };
  // All conversions come before the words are interpreted, so a wrong type in any option is
  // reported ahead of an unknown rule, gate or template.
  const std::uint64_t image = h::convert_arg(a, kImage, h::to_u64);
  const std::string rule = str_or(kRule, "pooled_or_track");
  const std::string basis = str_or(kBasis, "median_minus_mad");
  const double basis_k = f64_or(kBasisK, 3.0);
  const double basis_fraction = f64_or(kBasisFraction, 0.9);
  const std::string track_basis = str_or(kTrackBasis, "fraction_of_median");
  const double track_basis_k = f64_or(kTrackBasisK, 3.0);
  const double track_basis_fraction = f64_or(kTrackBasisFraction, 0.9);
  const std::string pair_name = str_or(kPairStatistic, "mean");
  const double pair_factor = f64_or(kPairFactor, 0.9);
  const double min_zncc = f64_or(kMinZncc, 0.5);
  const std::string gate = str_or(kPositionGate, "image_mad");
  const double position_max_px = f64_or(kPositionMaxPx, 3.0);
  const double position_k = f64_or(kPositionK, 3.0);
  const double position_floor_px = f64_or(kPositionFloorPx, 1.0);
  const std::string template_name = str_or(kTemplate, "rendered");
  const bool require_facing = bool_or(kRequireFacing, true);
  const bool subpixel = bool_or(kSubpixel, true);
  const bool ascend_on_edge = bool_or(kAscendOnEdge, false);
  const double min_separation = f64_or(kMinSeparation, 1.0);
  const double search = f64_or(kSearch, 6.0);
  const double max_radius = f64_or(kMaxRadius, 2.5);
  const double min_grazing_cos = f64_or(kMinGrazingCos, 0.1);
  const std::uint32_t resolution = a.present(kResolution) ? h::u32_arg(a, kResolution) : 24u;

  ai::AddImageToTracksOptions options;
  // The pooled basis is parsed whatever the rule, so a bad name never passes unnoticed.
  const ai::BasisStatistic pooled = basis_statistic(basis, basis_k, basis_fraction);
  if (rule == "fixed") {
    options.rule = ai::Fixed{};
  } else if (rule == "track_basis") {
    // The statistic of this rule comes from the basis keywords, not the track_basis ones. With
    // rule="track_basis", basis="min" and track_basis="fraction_of_median", the rule is built with
    // min() and the track_basis word is never parsed.
    options.rule = ai::TrackBasis{pooled, pair_factor, pair_statistic(pair_name)};
  } else if (rule == "pooled_basis") {
    options.rule = ai::PooledBasis{pooled};
  } else if (rule == "pooled_or_track") {
    // The one rule with two statistics, and the only place where track_basis is parsed. With every
    // default it holds median_minus_mad(3.0) for the pooled bar, fraction_of_median(0.9) for the
    // track, and a pair factor of 0.9 on the mean.
    const ai::BasisStatistic track = basis_statistic(track_basis, track_basis_k, track_basis_fraction);
    options.rule = ai::PooledOrTrack{pooled, track, pair_factor, pair_statistic(pair_name)};
  } else {
    h::raise_value_error(
        "rule must be \"pooled_basis\", \"pooled_or_track\", \"track_basis\" or \"fixed\", not " + debug(rule));
  }
  // Only the chosen gate receives its numbers; position_max_px has no effect under "image_mad",
  // for instance.
  if (gate == "off") {
    options.position_gate = ai::position_gate::Off{};
  } else if (gate == "max_px") {
    options.position_gate = ai::position_gate::MaxPx{position_max_px};
  } else if (gate == "image_mad") {
    // By the documented formula, accepted offsets with median 0.2 and MAD 0.1 give 0.2 + 3 * 0.1 =
    // 0.5 pixels at the defaults, which the floor raises to 1.0. The floor keeps a very consistent
    // image from refusing good keypoints over tiny offsets.
    options.position_gate = ai::position_gate::ImageMad{position_k, position_floor_px};
  } else {
    h::raise_value_error("position_gate must be \"off\", \"max_px\" or \"image_mad\", not " + debug(gate));
  }
  // The trailing underscore of the option field is there because template is a C++ keyword; the
  // Python name has none.
  if (template_name == "rendered") {
    options.template_ = ai::PatchTemplate::Rendered;
  } else if (template_name == "stored_bitmap") {
    options.template_ = ai::PatchTemplate::StoredBitmap;
  } else {
    h::raise_value_error("template must be \"rendered\" or \"stored_bitmap\", not " + debug(template_name));
  }
  options.min_zncc = min_zncc;
  options.require_facing = require_facing;
  options.subpixel = subpixel;
  options.ascend_on_edge = ascend_on_edge;
  // Measured in pixels of the image, unlike search and the self-similarity radius below, which are
  // in patch-grid pixels.
  options.min_keypoint_separation_px = min_separation;
  options.localize.search = search;
  options.localize.max_member_zncc_self_similarity_radius = max_radius;
  options.localize.min_grazing_cos = min_grazing_cos;
  options.localize.resolution = resolution;

  // Materialising keeps the image table, so the base's cameras and poses are this version's.
  const patches::PosedViews posed = patches::PosedViews::from_reconstruction(self.value.base());
  // The photographs are matched to the views by position, so posed must list every image in table
  // order. This local also keeps the pyramids alive: it shares ownership of the list, and the raw
  // pointers gathered next point into it until the core call has returned.
  const patches::PyramidSet pyramids = patches::resolve_pyramids(posed, a[kImages]);
  // The core takes pointers, so no pyramid is copied. Entry i is the photograph of image i, the
  // same numbering that the image argument uses.
  std::vector<const orvane_core::camera::image::ImageU8Pyramid*> photographs;
  photographs.reserve(pyramids.size());
  for (std::size_t i = 0; i < pyramids.size(); ++i) photographs.push_back(&pyramids[i]);

  // The lambda works on arguments already converted to C++ values and on self.value, which the
  // read borrow keeps from being written during the run. Both results are returned together
  // because in, which the map is made from, ends with the lambda.
  auto [result, map] = h::interruptible([&](const orvane_progress::Progress& progress) {
    EditInput in(self.value);
    auto added = ai::add_image_to_tracks(*in.input, static_cast<std::size_t>(image), photographs, options,
                                         progress);
    std::optional<core::PointMap> m;
    // Taken only on success and only after the core call: map() consumes in, whose input the
    // operation has been reading. A successful result therefore always comes with a map, which the
    // dereference further down relies on.
    if (added) m = std::move(in).map();
    return std::pair{std::move(added), std::move(m)};
  });
  // A refusal by the core becomes a ValueError with the core's own message. It has to be raised
  // before the lines below, since on failure neither the result nor the map holds a value.
  if (!result) h::raise_value_error(result.error().message());
  // These names refer into result rather than copying it, so the reconstruction can be moved out
  // below while the report is read in place.
  auto& [out, report] = *result;
  py::dict d = add_report_to_py(report);
  // Added last so that "map" is the final key, after the ones the report conversion has set.
  d["map"] = wrap_point_map(std::move(*map));
  // The grown reconstruction becomes the shared, const base of a fresh version. The receiver is
  // not touched, so Python code holding the old version keeps seeing the old tracks.
  auto next = wrap_edited(core::EditedReconstruction(std::make_shared<const core::ZuvoReconstruction>(std::move(out))));
  return py::make_tuple(next, d);
}

}  // namespace

// The docstring's first line, up to the "--" marker, is what Python's inspect module reads as the
// signature, because the bound function itself takes only args and kwargs. The text is joined from
// pieces so that the shared camera and image error sentences are written once.
void add_add_image_to_tracks_member(py::class_<E>& cls) {
  h::def_method(cls, "add_image_to_tracks", &add_image_to_tracks, h::doc({R"doc(add_image_to_tracks($self, image, images, *, rule="pooled_or_track", basis="median_minus_mad", basis_k=3.0, basis_fraction=0.9, track_basis="fraction_of_median", track_basis_k=3.0, track_basis_fraction=0.9, pair_statistic="mean", pair_factor=0.9, min_zncc=0.5, position_gate="image_mad", position_max_px=3.0, position_k=3.0, position_floor_px=1.0, template="rendered", require_facing=True, subpixel=True, ascend_on_edge=False, min_keypoint_separation_px=1.0, search=6.0, max_zncc_self_similarity_radius=2.5, min_grazing_cos=0.1, resolution=24)
--

Adds one posed image's observations to the points it does not yet observe, in a new version.

Parameters: image: int, the image to add, in this version's image table; images: one decoded photograph
per image (a sequence of HxW or HxWxC uint8 arrays, not a str) or an ImagePyramidSet of this version's
images; rule (default "pooled_or_track"): "fixed" (the ZNCC must reach min_zncc), "pooled_basis" (one bar
for the image from the references' leave-one-out ZNCCs of every candidate), "track_basis" (each point's
references set its bar) or "pooled_or_track" (the pooled bar, failing that the track's); basis (default
"median_minus_mad"): the pooled statistic, "min", "median_minus_mad" or "fraction_of_median", parsed under
every rule; basis_k (default 3.0): k of "median_minus_mad"; basis_fraction (default 0.9): the fraction of
"fraction_of_median"; track_basis (default "fraction_of_median"): the track's statistic, read only under
"pooled_or_track"; track_basis_k (default 3.0): its k; track_basis_fraction (default 0.9): its fraction;
pair_statistic (default "mean"): "min", "mean" or "max" of the new view's ZNCCs against a track's two
references, read only under "track_basis" and "pooled_or_track"; pair_factor (default 0.9): the share of
the two references' own ZNCC that bar is; min_zncc (default 0.5): the ZNCC floor; position_gate (default
"image_mad"): "off", "max_px" or "image_mad"; position_max_px (default 3.0): the "max_px" bound in pixels;
position_k (default 3.0): k of the "image_mad" bound (median + k MADs of the accepted offsets);
position_floor_px (default 1.0): the least "image_mad" bound in pixels; template (default "rendered"):
"rendered" or "stored_bitmap"; require_facing (default True): bool, refuse a view from behind the patch;
subpixel (default True): bool, refine each keypoint to sub-pixel; ascend_on_edge (default False): bool,
climb on from a search peak on the window's edge; min_keypoint_separation_px (default 1.0): the least
distance between keypoints of the image; search (default 6.0): the search radius in patch-grid pixels;
max_zncc_self_similarity_radius (default 2.5): the largest self-similarity radius of a localisable view,
patch-grid pixels, 0 off; min_grazing_cos (default 0.1): the shallowest view of a patch plane; resolution
(default 24): int, the patch grid side.
Returns: tuple (EditedReconstruction, dict): a new base with an empty overlay, every point at the index it
has in this version (this one unchanged), only the tracks grown; and the report, a dict with keys, in
order:
  "image": int — the image added
  "accepted": int — observations added
  "observations_before": int — observations before
  "observations_after": int — observations after
  "pooled_bar": float or None — the pooled bar; None under "fixed" and "track_basis"
  "position_bound_px": float or None — the position bound applied; None when none was
  "refusal_counts": dict — refusal name to count, in the order of first appearance
  "candidates": dict — one row per point the image did not observe, a dict with keys, in order:
    "point": uint32, (N,) — the point's index
    "accepted": bool, (N,) — true exactly where "refusal" is None
    "refusal": list — per candidate its refusal name ("no_patch", "not_in_frame", "grazing",
        "back_facing", "too_few_references", "unlocalizable", "no_peak", "peak_at_edge", "unscorable",
        "below_floor", "below_bar", "too_far", "shared_keypoint") or None
    "projection": float64, (N, 2) — the point's projection (x, y), NaN where none
    "search_keypoint": float64, (N, 2) — where the search put the keypoint, NaN where none
    "keypoint": float64, (N, 2) — the final keypoint, NaN where none
    "offset_px": float64, (N,) — from the projection to the keypoint, pixels
    "zncc_self_similarity_radius": float64, (N,) — of the new view's core, patch-grid pixels
    "peak_zncc": float64, (N,) — the ZNCC at the search peak
    "zncc": float64, (N,) — the new view against the consensus at the keypoint
    "judged": float64, (N,) — the value compared with the bar
    "bar": float64, (N,) — the bar
    "references": list — per candidate the images of its consensus members
    "reference_loo_zncc": list — per candidate each member's leave-one-out ZNCC
    "reference_pair_zncc": list — per candidate the n × n ZNCCs between members, row-major
    "pair_zncc": list — per candidate the new view's ZNCC against each member
  "map": PointMap — from this version's indexes to the new base's rows
Conventions: keypoints and projections are pixel coordinates (x, y) of the image; poses are the
reconstruction's own.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError for an option string that is none of its words, the photographs' sentences (TypeError
for images that are neither photographs nor an ImagePyramidSet), or the operation's refusal ("image {} is
not one of this reconstruction's {} images", "image {} has no pose to project into", observations that are
.sift feature indexes, no patch frames); TypeError naming the argument of a wrong type; OverflowError for a
negative image or resolution; RuntimeError "Already mutably borrowed" while the receiver is being written.)doc"}));
}

}  // namespace orvane_py::reconstruction
