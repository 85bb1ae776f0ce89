// focal_vote(): observations from a MatchesFile or from cluster arrays, the camera-model columns, and
// the vote's result laid out as a dictionary.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/geometry/focal_vote/column_scan/camera_model.hpp"
#include "orvane_core/geometry/focal_vote/focal_vote.hpp"
#include "orvane_core/geometry/focal_vote/matches_observations.hpp"
#include "orvane_py/geometry/focal_vote_binding.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/csr_args.hpp"
#include "orvane_py/io/matches_file.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace fv = orvane_core::geometry::focal_vote;
using ScanCameraModel = fv::column_scan::CameraModel;

namespace {

// The explicit py::object gives both arms of the conditional a common type. An absent value
// becomes None, so it can't be mistaken for a measured 0.
py::object opt_f64(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }
// Only Epipolar is tested for; whatever else the enum holds is reported as "Rotation", so a new
// family needs its own branch here.
py::object family_name(const std::optional<fv::VoteFamily>& f) {
  if (!f) return py::none();
  return py::str(*f == fv::VoteFamily::Epipolar ? "Epipolar" : "Rotation");
}

}  // namespace

// Slot 0 decides the form. A MatchesFile yields a borrowed pointer; otherwise the arrays are
// checked against each other and copied, so the result no longer depends on Python memory. The
// checks run from types to shapes to offsets, and the first that fails decides which message the
// caller sees.
VoteSource vote_source(const h::BoundArgs& a) {
  // One observation argument is enough to set this, whereas the array form further down needs all
  // four.
  const bool arrays_given = a.given(1) || a.given(2) || a.given(3) || a.given(4);
  h::CsrSource first = h::resolve_csr_source(
      a[0], arrays_given, "the MatchesFile form takes no observation arrays: the file states its own members and image size");
  // The file form leaves here, so none of the array checks below apply to it.
  if (const auto* file = std::get_if<h::CsrFile>(&first)) return file->handle;
  VoteArrays v;
  v.cluster_starts = std::move(std::get<h::CsrStarts>(first).starts);
  // Tested after slot 0 is resolved, so an error in cluster_starts is raised before one about the
  // missing companions.
  if (!(a.given(1) && a.given(2) && a.given(3) && a.given(4)))
    h::raise_value_error("the array form takes cluster_starts, member_images, member_positions, width and height");
  const py::array images = h::array_arg<std::uint32_t>(a, 1, 1);
  v.width = h::u32_arg(a, 3);
  v.height = h::u32_arg(a, 4);
  // The note attaches the argument's name to errors raised inside the conversion. Both accepted
  // widths end up as float, the element type of member_positions.
  const h::F32Array positions = h::with_note(a.name(2), [&] {
    return h::float_array_f32(a[2], 2, "member_positions must be a (n_members, 2) float32 or float64 array");
  });
  // The rank alone doesn't fix the row width, and the pairwise indexing in the copy loop relies on
  // exactly two columns.
  if (positions.shape[1] != 2) h::raise_value_error("member_positions must have shape (n_members, 2)");
  const auto n_members = static_cast<std::size_t>(images.shape(0));
  if (n_members != positions.shape[0]) h::raise_value_error("member_images and member_positions must share n_members");
  // The empty test has to come first, since front() on an empty vector is undefined.
  if (v.cluster_starts.empty() || v.cluster_starts.front() != 0)
    h::raise_value_error("cluster_starts must have at least one entry and open at 0");
  // Together with the opening 0, the ordering lets neighbouring entries delimit clusters: {0, 2,
  // 5} splits five members into 0..1 and 2..4. Equal neighbours pass and mean an empty cluster, as
  // the middle one of {0, 2, 2, 5}.
  h::check_starts_nondecreasing(v.cluster_starts);
  h::check_starts_close(v.cluster_starts, n_members);
  // Kept as a named object so that both iterators of the copy come from the same, still living
  // view.
  const h::ArrayElements<std::uint32_t> ids(images);
  v.member_images.assign(ids.span().begin(), ids.span().end());
  v.member_positions.resize(n_members);
  // The positions lie flat, row after row, so member 3 takes values 6 and 7. The row count was
  // matched with member_images above, which keeps 2 * i + 1 in range.
  for (std::size_t i = 0; i < n_members; ++i)
    v.member_positions[i] = {positions.values[2 * i], positions.values[2 * i + 1]};
  return v;
}

// Being noreturn, it lets a caller test for failure, call this and then dereference the result
// without an else branch.
[[noreturn]] void matches_err_to_py(const fv::MatchesInputError& e) { h::raise_value_error(e.message()); }

// None and an empty list differ: None gives the pinhole column, an empty list gives no columns at
// all. Otherwise the caller's order is kept and a repeated name appears twice. The first unknown
// name raises, and nothing is returned for the names before it.
std::vector<ScanCameraModel> vote_columns(const std::optional<std::vector<std::string>>& names) {
  if (!names) return {ScanCameraModel::Pinhole};
  std::vector<ScanCameraModel> out;
  for (const std::string& n : *names) {
    const auto m = fv::column_scan::from_str_name(n);
    if (!m)
      h::raise_value_error(fmt::format("unknown camera-model column {} (expected \"pinhole\" or \"equidistant\")",
                                       orvane_archive_io::debug_quoted(n)));
    out.push_back(*m);
  }
  return out;
}

// Python dictionaries keep insertion order, so the order of these assignments is the order the
// caller sees. The optional measurements become None when absent; the others are written as they
// are.
py::dict scan_vote_dict(const fv::ScanVote& v) {
  py::dict e;
  e["cell"] = family_name(v.cell);
  e["image_a"] = v.image_a;
  e["image_b"] = v.image_b;
  e["focal_px"] = v.focal_px;
  e["cost"] = v.cost;
  e["sharpness"] = v.sharpness;
  e["dir_disagreement"] = opt_f64(v.dir_disagreement);
  e["rotation_dominated"] = v.rotation_dominated;
  e["rotation_ratio"] = opt_f64(v.rotation_ratio);
  e["coverage_p90"] = v.coverage_p90;
  e["n_inliers"] = v.n_inliers;
  e["in_fov_band"] = v.in_fov_band;
  e["at_grid_edge"] = v.at_grid_edge;
  e["angular_focal_px"] = opt_f64(v.angular_focal_px);
  e["certified"] = v.certified;
  e["model_informative"] = v.model_informative;
  return e;
}

// One entry of the "columns" list built by vote_dict. Several keys share their names with the
// top-level result but are read from this column's own diagnostics.
py::dict column_dict(const fv::ColumnDiagnostics& c) {
  py::dict d;
  d["camera_model"] = std::string(fv::column_scan::name(c.camera_model));
  d["focal_px"] = opt_f64(c.focal_px);
  d["family"] = family_name(c.family);
  d["epipolar_focal_px"] = opt_f64(c.epipolar_focal_px);
  d["rotation_focal_px"] = opt_f64(c.rotation_focal_px);
  d["n_epipolar"] = c.n_epipolar;
  d["n_rotation"] = c.n_rotation;
  d["n_pool"] = c.n_pool;
  d["pool_spread"] = c.pool_spread;
  d["family_disagreement"] = opt_f64(c.family_disagreement);
  d["epipolar_spread"] = c.epipolar_spread;
  d["rotation_spread"] = c.rotation_spread;
  d["parallax_poverty"] = c.parallax_poverty;
  d["n_rotation_dominated"] = c.n_rotation_dominated;
  d["n_scanned_epipolar"] = c.n_scanned_epipolar;
  d["n_scanned_rotation"] = c.n_scanned_rotation;
  d["n_certified_epipolar"] = c.n_certified_epipolar;
  d["n_certified_rotation"] = c.n_certified_rotation;
  d["n_informative_epipolar"] = c.n_informative_epipolar;
  d["n_informative_rotation"] = c.n_informative_rotation;
  d["n_certified"] = c.n_certified;
  d["n_informative"] = c.n_informative;
  py::list votes;
  // Without scanned votes this stays an empty list, not None, so callers can iterate over it
  // unconditionally.
  for (const fv::ScanVote& v : c.scan_votes) votes.append(scan_vote_dict(v));
  d["scan_votes"] = votes;
  return d;
}

// The docstring of focal_vote takes its key list from h::focal_vote_keys() and promises the keys
// in order, so a key added, renamed or moved here needs the same change there.
py::dict vote_dict(const fv::FocalVoteResult& r) {
  py::dict d;
  d["focal_px"] = opt_f64(r.focal_px);
  d["family"] = family_name(r.family);
  d["epipolar_focal_px"] = opt_f64(r.epipolar_focal_px);
  d["rotation_focal_px"] = opt_f64(r.rotation_focal_px);
  d["n_epipolar"] = r.n_epipolar;
  d["n_rotation"] = r.n_rotation;
  d["n_pool"] = r.n_pool;
  d["pool_spread"] = r.pool_spread;
  d["family_disagreement"] = opt_f64(r.family_disagreement);
  d["parallax_poverty"] = r.parallax_poverty;
  d["epipolar_spread"] = r.epipolar_spread;
  d["rotation_spread"] = r.rotation_spread;
  py::list epi;
  // A new dictionary is made inside the loop; one shared outside it would make every list entry
  // refer to the same object.
  for (const fv::EpipolarVote& v : r.epipolar_votes) {
    py::dict e;
    e["image_a"] = v.image_a;
    e["image_b"] = v.image_b;
    e["shared_clusters"] = v.shared_clusters;
    e["mean_disp_px"] = v.mean_disp_px;
    e["n_f_inliers"] = v.n_f_inliers;
    e["n_h_inliers"] = v.n_h_inliers;
    e["transposed"] = v.transposed;
    e["focal_px"] = v.focal_px;
    epi.append(e);
  }
  d["epipolar_votes"] = epi;
  py::list rot;
  for (const fv::RotationVote& v : r.rotation_votes) {
    py::dict e;
    e["image"] = v.image;
    e["partner"] = v.partner;
    e["mean_disp_px"] = v.mean_disp_px;
    e["n_inliers"] = v.n_inliers;
    e["focal_px"] = v.focal_px;
    rot.append(e);
  }
  d["rotation_votes"] = rot;
  d["n_h_dominated"] = r.n_h_dominated;
  d["n_estimator_failed"] = r.n_estimator_failed;
  d["n_band_rejected"] = r.n_band_rejected;
  d["n_degenerate"] = r.n_degenerate;
  d["n_inconsistent_pairs"] = r.n_inconsistent_pairs;
  // Both arms are wrapped in py::object because the conditional needs one type for the string and
  // for None.
  d["camera_model"] = r.camera_model ? py::object(py::str(std::string(fv::column_scan::name(*r.camera_model))))
                                     : py::object(py::none());
  py::list cols;
  for (const fv::ColumnDiagnostics& c : r.columns) cols.append(column_dict(c));
  d["columns"] = cols;
  return d;
}

namespace {

// Arguments are converted first, then the observations are read, then the vote runs without the
// GIL, and the dictionary is built once the GIL is held again.
py::object focal_vote(py::args args, py::kwargs kwargs) {
  // The position in this list is the slot number used below and in vote_source: seed is 5, columns
  // is 7. Inserting a parameter shifts every later slot in both functions.
  auto a = h::bind_args("focal_vote()",
                        {h::req("cluster_starts"), h::opt("member_images"), h::opt("member_positions"),
                         h::opt("width"), h::opt("height"), h::kw_opt("seed"), h::kw_opt("epipolar_min_disp_frac"),
                         h::kw_opt("columns")},
                        args, kwargs);
  // The declared types in declaration order, before the observations are read.
  if (a.given(1)) (void)h::array_arg<std::uint32_t>(a, 1, 1);
  // The converted values are dropped; the calls matter for the errors they raise. vote_source
  // converts the same slots again when it needs the values.
  if (a.given(3)) (void)h::u32_arg(a, 3);
  if (a.given(4)) (void)h::u32_arg(a, 4);
  fv::FocalVoteOptions options;
  // When the option is not present, the default held by FocalVoteOptions stands.
  if (a.present(5)) options.seed = h::convert_arg(a, 5, h::to_u64);
  if (a.present(6)) options.epipolar_min_disp_frac = h::f64_arg(a, 6);
  std::optional<std::vector<std::string>> names;
  // Only the conversion to strings happens here. The names are looked up after vote_source, so a
  // wrong type is reported before any fault in the observations, and an unknown name after it.
  if (a.given(7)) names = h::convert_arg(a, 7, h::to_str_list);
  const VoteSource source = vote_source(a);
  options.columns = vote_columns(names);
  if (const auto* file = std::get_if<const io::PyMatchesFile*>(&source)) {
    // Inside the lambda only native data may be touched, because the GIL is released. The file is
    // read through the borrowed pointer, not copied.
    const auto r = h::without_gil([&] { return fv::focal_vote_from_matches((*file)->value, options); });
    if (!r) matches_err_to_py(r.error());
    return vote_dict(*r);
  }
  // A reference into source, which lives until the function returns, so the arrays are not copied
  // a second time.
  const VoteArrays& v = std::get<VoteArrays>(source);
  const fv::FocalVoteResult r = h::without_gil([&] {
    return fv::focal_vote_with_options(v.cluster_starts, v.member_images, v.member_positions, v.width, v.height,
                                       options);
  });
  return vote_dict(r);
}

}  // namespace

// The signature line of the docstring states the defaults by hand. The values in force come from
// FocalVoteOptions, so seed=0 and epipolar_min_disp_frac=0.02 have to be changed in both places.
void register_focal_vote(py::module_& m) {
  h::def_function(m, "focal_vote", &focal_vote,
                  h::doc({R"doc(focal_vote(cluster_starts, member_images=None, member_positions=None, width=None, height=None, *, seed=0, epipolar_min_disp_frac=0.02, columns=None)
--

The focal length shared by every image of a single-camera capture, voted by image pairs from cluster tracks (a MatchesFile, or cluster_starts with member arrays and the image size).

The answer is the median of the votes over their logarithms; the principal point is the image centre.

Parameters: )doc", h::docs::kVoteSource, R"doc(; columns (default None): the camera-model columns to scan, a sequence of str
("pinhole"; "equidistant" or "fisheye"; case and separators ignored), None for the pinhole column alone
without a scan.
Returns: dict with keys, in order:
)doc", h::focal_vote_keys(), R"doc(
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kVoteSourceRaises, R"doc(; TypeError for a lone str as columns or a non-str name; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
