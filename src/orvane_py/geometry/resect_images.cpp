/*
 * Re-estimates the poses of named images in a reconstruction and returns a new reconstruction with
 * a report. Image names are resolved to indexes, an optional matches file is loaded, and the core
 * then runs without the interpreter lock while the source stays borrowed. Refusing a single image
 * is not an error: it appears in that image's report, whereas a failure of the whole call is
 * raised by err_to_py. The report, file and error helpers have external linkage because another
 * binding uses them too.
 */
#include "orvane_py/geometry/resect_images.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace resect = orvane_core::geometry::resect_images;

namespace {

// An absent value becomes None rather than 0 or NaN. Both branches are spelled as py::object
// because the conditional operator needs one common type.
py::object optional_f64(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// os.fspath of the argument, which must give a str.
std::filesystem::path str_path(py::handle obj, const char* name) {
  // PyOS_FSPath returns a new reference, which steal takes over without another increment. On
  // failure it returns null with the Python error already set, so that error is rethrown as it
  // stands.
  py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
  if (!fs) throw py::error_already_set();
  // The path protocol also allows bytes, so b"a.matches" gets through the call above and is
  // refused here.
  if (!PyUnicode_Check(fs.ptr()))
    h::raise_type_error(fmt::format("expected str or os.PathLike returning str, not {}", h::type_name(fs)));
  return h::to_path(fs, name);
}

// All arguments are converted before the reconstruction is borrowed, and the matches file is read
// only after each name has been found, so a mistyped name fails without any file access.
py::object resect_images(py::args args, py::kwargs kwargs) {
  const auto a =
      h::bind_args("resect_images()",
                   {h::req("reconstruction"), h::req("image_names"), h::kw_opt("cluster_patches_path"),
                    h::kw_opt("min_obs"), h::kw_opt("accept_gate"), h::kw_opt("seed"),
                    h::kw_opt("max_cluster_residual_px")},
                   args, kwargs);
  // The lambda returns a pointer because a deduced return type would drop a reference and copy the
  // whole reconstruction. The pointer stays valid since args keeps the Python object alive for the
  // call.
  const auto& recon = *h::convert_arg(a, 0, [](py::handle x) {
    return &h::instance<reconstruction::PyZuvoReconstruction>(x, "ZuvoReconstruction");
  });
  const std::vector<std::string> names = h::convert_arg(a, 1, [](py::handle x) {
    // A str is itself a sequence of one-character strings, so without this test "abc" would be
    // taken as three images named "a", "b" and "c".
    if (PyUnicode_Check(x.ptr())) h::raise_type_error(h::kStrNotSequence);
    return h::to_str_list(x);
  });
  std::optional<std::filesystem::path> path;
  if (a.given(2)) path = h::convert_arg(a, 2, [&](py::handle x) { return str_path(x, a.name(2)); });
  // Fields not given keep the core's defaults; the numbers in the docstring are only text and must
  // be kept in step with them.
  resect::ResectImagesOptions options;
  if (a.given(3)) options.min_obs = static_cast<std::size_t>(h::convert_arg(a, 3, h::to_u64));
  if (a.given(4)) options.accept_gate = h::f64_arg(a, 4);
  if (a.given(5)) options.seed = h::convert_arg(a, 5, h::to_u64);
  if (a.given(6)) options.max_cluster_residual_px = h::f64_arg(a, 6);

  // Borrowed for the whole call, so that nothing changes the reconstruction while the core reads it.
  h::BorrowFlag::Shared read(recon.borrow);
  const auto& source = recon.value;
  // Holds one index per requested name, in the caller's order. An empty list or a repeated name is
  // not caught here: a repeat yields the same index twice, and the core is left to judge it.
  std::vector<std::uint32_t> targets;
  targets.reserve(names.size());
  for (const std::string& name : names) {
    const auto& images = source.image_table.images;
    // A linear scan with an exact comparison, in which the first image of that name wins. With
    // images "a.jpg" and "b.jpg", the name "b.jpg" gives i = 1, and an unknown name ends with i =
    // 2, the table size, which is the not-found case.
    std::size_t i = 0;
    while (i < images.size() && images[i].name != name) ++i;
    if (i == images.size())
      h::raise_value_error(fmt::format("no image named {} in this reconstruction ({} images)",
                                       orvane_archive_io::debug_quoted(name), images.size()));
    targets.push_back(static_cast<std::uint32_t>(i));
  }
  // This optional owns the data that the core is given by pointer, so it must outlive the call
  // below; a null pointer tells the core that there are no clusters.
  const std::optional<orvane_matches_format::MatchesData> clusters = read_cluster_patches(path);
  auto result = h::without_gil(
      [&] { return resect::resect_images(source, targets, clusters ? &*clusters : nullptr, options); });
  // err_to_py never returns, so result is known to hold a value from here on.
  if (!result) err_to_py(result.error());

  // The list keeps the order of the core's reports, one dict for each.
  py::list images;
  for (const auto& rep : result->reports) images.append(report_to_py(rep));
  // Totals are taken from the core and not summed here, since some are no plain sums: a point held
  // out for two targets counts once in the set's held_out_points.
  const resect::ResectTotals& t = result->totals;
  // As in report_to_py, the insertion order is the documented key order.
  py::dict report;
  report["images"] = images;
  report["targets"] = t.targets;
  report["accepted"] = t.accepted;
  report["refused"] = t.refused;
  report["correspondences"] = t.correspondences;
  report["track_correspondences"] = t.track_correspondences;
  report["bearing_correspondences"] = t.bearing_correspondences;
  report["cluster_correspondences"] = t.cluster_correspondences;
  report["inliers"] = t.inliers;
  report["track_inliers"] = t.track_inliers;
  report["bearing_inliers"] = t.bearing_inliers;
  report["cluster_inliers"] = t.cluster_inliers;
  report["clusters_untracked"] = t.clusters_untracked;
  report["clusters_inconsistent"] = t.clusters_inconsistent;
  report["inlier_fraction"] = t.inlier_fraction;
  report["held_out_points"] = t.held_out_points;
  report["retriangulated"] = t.retriangulated;
  report["removed_points"] = t.removed_points;
  report["scene_scale"] = optional_f64(t.scene_scale);
  // The reconstruction is moved into its Python object to avoid copying it. The totals and reports
  // were converted before this, and result->reconstruction must not be read afterwards.
  py::object derived = reconstruction::wrap(std::move(result->reconstruction));
  return py::make_tuple(derived, report);
}

}  // namespace

// Builds a fresh dict by plain assignment, so adding or moving a line changes the key order that
// callers see. The key list in the shared doc text has to follow.
py::dict report_to_py(const resect::ResectImageReport& r) {
  py::dict d;
  d["image_index"] = r.image_index;
  d["image_name"] = py::str(r.image_name);
  d["source"] = py::str(r.source);
  d["rotation_only"] = r.rotation_only;
  d["correspondences"] = r.correspondences;
  d["track_correspondences"] = r.track_correspondences;
  d["bearing_correspondences"] = r.bearing_correspondences;
  d["cluster_correspondences"] = r.cluster_correspondences;
  d["inliers"] = r.inliers;
  d["track_inliers"] = r.track_inliers;
  d["bearing_inliers"] = r.bearing_inliers;
  d["cluster_inliers"] = r.cluster_inliers;
  d["clusters_considered"] = r.clusters_considered;
  d["clusters_skipped"] = r.clusters_skipped;
  d["clusters_untracked"] = r.clusters_untracked;
  d["clusters_failed"] = r.clusters_failed;
  d["clusters_inconsistent"] = r.clusters_inconsistent;
  d["inlier_fraction"] = r.inlier_fraction;
  d["accepted"] = r.accepted;
  // Derived from accepted instead of being stored, so the two flags can never agree with each
  // other.
  d["refused"] = !r.accepted;
  // The refusal text is optional, and None stands for its absence.
  d["refusal"] = r.refusal ? py::object(py::str(*r.refusal)) : py::object(py::none());
  d["rotation_deg"] = r.rotation_deg;
  d["translation"] = r.translation;
  // These two may be undefined for an image, so they go through optional_f64; a reader must be
  // ready for None.
  d["translation_scene"] = optional_f64(r.translation_scene);
  d["scene_scale"] = optional_f64(r.scene_scale);
  d["held_out_points"] = r.held_out_points;
  d["retriangulated"] = r.retriangulated;
  d["removed_points"] = r.removed_points;
  return d;
}

// No path and an unreadable file are kept apart: the first gives an empty optional, the second
// raises.
std::optional<orvane_matches_format::MatchesData> read_cluster_patches(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  // Only the C++ path is used inside the lambda, so the file can be read while other Python
  // threads run.
  auto data = h::without_gil([&] { return orvane_matches_format::read_matches(*path); });
  if (!data) h::raise_matches_error(data.error());
  // Moves the file's contents into the returned optional, as a plain *data would copy them.
  return std::move(*data);
}

// Only the Reconstruction kind becomes an OSError. A kind added later would fall to ValueError
// unless it is named here.
void err_to_py(const resect::ResectImageError& error) {
  h::raise(error.kind == resect::ResectImageError::Kind::Reconstruction ? PyExc_OSError : PyExc_ValueError,
           error.message());
}

// The per-target keys come from a shared doc constant, nested by h::indented under "images", while
// the keys of the outer report are written out here and must match the assignments in
// resect_images.
void register_resect_images(py::module_& m) {
  h::def_function(
      m, "resect_images", &resect_images,
      h::doc({R"doc(resect_images(reconstruction, image_names, *, cluster_patches_path=None, min_obs=8, accept_gate=0.30, seed=0, max_cluster_residual_px=...)
--

Re-estimates the poses of the named images against structure held out from all of them, in a new reconstruction.

RANSAC P3P with a trimmed refit, or a rotation-only fit to bearings below min_obs finite correspondences,
then the points the accepted images observe are re-triangulated. An image that cannot be resected is
refused in its report and keeps its pose; the argument is left untouched.

Parameters: reconstruction: the source ZuvoReconstruction; image_names: a sequence (not a str) of the
targets' names as the reconstruction stores them; cluster_patches_path (default None): a str or path-like
.matches file whose cluster patches add cluster correspondences, None for tracks only; min_obs (default 8):
below this many finite correspondences a target takes the rotation-only path; accept_gate (default 0.30):
the inlier fraction a new pose needs; seed (default 0): the sampling seed, 0 to 2^64 - 1, the same inputs
and seed giving the same answer; max_cluster_residual_px (default 1.5): a triangulated cluster with a member
farther than this from the point's reprojection is inconsistent, +inf keeping every cluster that
triangulates.
Returns: tuple (reconstruction, report): a new ZuvoReconstruction differing from the source only in the
accepted targets' poses and the points the set observes, its metadata recording the operation, the
targets, the correspondence source and the inlier fractions; and the report, a dict with keys, in order:
  "images": list of dict — one per target, in the order of image_names, each a dict with keys, in order:
)doc", h::indented(h::docs::kResectTargetKeys, 2), R"doc(
  "targets": int — the number of targets
  "accepted": int — accepted targets
  "refused": int — refused targets
  "correspondences": int — the sum over the targets
  "track_correspondences": int — the sum over the targets
  "bearing_correspondences": int — the sum over the targets
  "cluster_correspondences": int — the sum over the targets
  "inliers": int — the sum over the targets
  "track_inliers": int — the sum over the targets
  "bearing_inliers": int — the sum over the targets
  "cluster_inliers": int — the sum over the targets
  "clusters_untracked": int — the sum over the targets
  "clusters_inconsistent": int — the sum over the targets
  "inlier_fraction": float — the set's inlier fraction
  "held_out_points": int — points held out, each counted once
  "retriangulated": int — points re-triangulated, each counted once
  "removed_points": int — points removed, each counted once
  "scene_scale": float — the source's median camera-to-structure distance; None when undefined
Conventions: )doc", h::docs::kPoses, R"doc(.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; ValueError "no image named <name> in this reconstruction (<n> images)", "no target images were
named", "image <i> is named twice in the target set", "image <i> is not posed", "only <n> non-target posed
image(s) (3 needed)", or for a .matches file without the cluster patches the call needs ("the .matches file
has no clusters section", ...); OSError with the read error's text for an unreadable .matches file or
reconstruction data (its .sift observations); TypeError for a lone str as image_names, a name that is not a
str, a path that is not str or path-like, a reconstruction that is not a ZuvoReconstruction or a number that
does not convert; OverflowError naming the argument for an int out of range.)doc"}));
}

}  // namespace orvane_py::geometry
