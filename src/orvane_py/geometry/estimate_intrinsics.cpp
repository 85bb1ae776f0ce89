// estimate_intrinsics(): the focal vote's observations, its own reading of `columns` ("auto", names or
// both columns), and the estimate laid out as a dictionary with the raw vote nested.

#include "orvane_core/geometry/estimate_intrinsics/estimate_intrinsics.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_py/geometry/estimate_intrinsics_binding.hpp"
#include "orvane_py/geometry/focal_vote_binding.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/borrow.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/io/matches_file.hpp"

namespace orvane_py::geometry {

namespace {

namespace h = orvane_py::helpers;
namespace ei = orvane_core::geometry::estimate_intrinsics;
using ei::CameraModel;

bool is_auto(const std::string& s) {
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != "auto"[i]) return false;
  }
  return true;
}

// None: both columns; "auto" in any case: the core chooses; another text: refused; else column names.
void read_columns(py::handle value, ei::EstimateIntrinsicsOptions& options) {
  if (!value || value.is_none()) {
    options.columns = {CameraModel::Pinhole, CameraModel::EquidistantFisheye};
    return;
  }
  if (py::isinstance<py::str>(value)) {
    const std::string text = value.cast<std::string>();
    if (!is_auto(text))
      h::raise_value_error(fmt::format(
          "columns must be \"auto\" or a sequence of column names (\"pinhole\", \"equidistant\"); got {}",
          orvane_archive_io::debug_quoted(text)));
    options.columns.clear();
    options.auto_ = true;
    return;
  }
  // The conversion's own TypeError, without naming the parameter.
  options.columns = vote_columns(h::to_str_list(value));
}

py::dict estimate_dict(const ei::IntrinsicsEstimate& e) {
  py::dict d;
  d["camera_model"] =
      e.camera_model
          ? py::object(
                py::str(std::string(orvane_core::geometry::focal_vote::column_scan::name(*e.camera_model))))
          : py::object(py::none());
  d["confirmed"] = e.confirmed ? py::object(py::bool_(*e.confirmed)) : py::object(py::none());
  d["focal_px"] = e.focal_px ? py::object(py::float_(*e.focal_px)) : py::object(py::none());
  py::list votes;
  for (const auto& v : e.verdict_votes) votes.append(scan_vote_dict(v));
  d["verdict_votes"] = votes;
  if (e.escalation) {
    py::list reasons;
    for (const ei::EscalationReason r : *e.escalation) reasons.append(py::str(std::string(ei::name(r))));
    d["escalation"] = reasons;
  } else {
    d["escalation"] = py::none();
  }
  d["screening_vote"] = e.screening_vote ? py::object(vote_dict(*e.screening_vote)) : py::object(py::none());
  d["vote"] = vote_dict(e.vote);
  d["camera"] = e.camera ? wrap(*e.camera) : py::object(py::none());
  return d;
}

py::object estimate_intrinsics(py::args args, py::kwargs kwargs) {
  auto a =
      h::bind_args("estimate_intrinsics()",
                   {h::req("cluster_starts"), h::opt("member_images"), h::opt("member_positions"),
                    h::opt("width"), h::opt("height"), h::kw_opt("seed"), h::kw_opt("epipolar_min_disp_frac"),
                    h::kw_opt("columns"), h::kw_opt("min_rotation_mass")},
                   args, kwargs);
  // Declared types in declaration order; cluster_starts, member_positions and columns are read below.
  if (a.given(1)) (void)h::array_arg<std::uint32_t>(a, 1, 1);
  if (a.given(3)) (void)h::u32_arg(a, 3);
  if (a.given(4)) (void)h::u32_arg(a, 4);
  ei::EstimateIntrinsicsOptions options;
  if (a.present(5)) options.seed = h::convert_arg(a, 5, h::to_u64);
  if (a.present(6)) options.epipolar_min_disp_frac = h::f64_arg(a, 6);
  if (a.present(8)) options.min_rotation_mass = h::convert_arg(a, 8, h::to_u64);

  const VoteSource source = vote_source(a);
  read_columns(a[7], options);

  if (const auto* file = std::get_if<const io::PyMatchesFile*>(&source)) {
    // Our reference keeps the MatchesFile alive, and the shared borrow keeps it unchanged, while the
    // core reads its arrays in place without the lock.
    const py::object keep = py::reinterpret_borrow<py::object>(a[0]);
    const h::BorrowFlag::Shared borrow((*file)->borrow);
    const auto r =
        h::without_gil([&] { return ei::estimate_intrinsics_from_matches((*file)->value, options); });
    if (!r) matches_err_to_py(r.error());
    return estimate_dict(*r);
  }
  const VoteArrays& v = std::get<VoteArrays>(source);
  const ei::IntrinsicsEstimate r = h::without_gil([&] {
    return ei::estimate_intrinsics(v.cluster_starts, v.member_images, v.member_positions, v.width, v.height,
                                   options);
  });
  return estimate_dict(r);
}

}  // namespace

void register_estimate_intrinsics(py::module_& m) {
  h::def_function(
      m, "estimate_intrinsics", &estimate_intrinsics,
      h::doc({R"doc(estimate_intrinsics(cluster_starts, member_images=None, member_positions=None, width=None, height=None, *, seed=0, epipolar_min_disp_frac=0.02, columns=None, min_rotation_mass=1)
--

The camera of a single-camera capture from cluster tracks, with the raw focal vote under "vote".

The pinhole or equidistant-fisheye verdict, whether a fisheye verdict is corroborated, the consensus focal
and the camera they imply. columns="auto" runs the pinhole-only vote first and scans both columns only when
that vote is weak (no consensus, a railed rotation focal, the families more than 0.25 apart in log space,
or 9 pooled votes or fewer).

Parameters: )doc", h::docs::kVoteSource, R"doc(; columns (default None): None to scan both columns (pinhole and equidistant
fisheye) and arbitrate, "auto" (any case) for the pinhole-only vote escalating when weak, or a sequence of
column names as focal_vote takes them; min_rotation_mass (default 1): the certified rotation-cell votes of
the equidistant column an equidistant verdict needs to be confirmed.
Returns: dict with keys, in order:
  "camera_model": str — the final vote's verdict, "Pinhole" or "EquidistantFisheye"; None without one
  "confirmed": bool — whether an EquidistantFisheye verdict is corroborated by certified rotation mass;
      None for a Pinhole verdict, no verdict or a one-column run
  "focal_px": float — the final vote's consensus focal in pixels; None without one
  "verdict_votes": list of dict — the verdict column's certified scan votes (empty without a verdict or a
      scan), each a dict with keys, in order:
)doc", h::indented(h::docs::kScanVoteKeys, 2), R"doc(
  "escalation": list of str — with columns="auto" the weak-vote reasons that fired, in check order, from
      "no_consensus", "rotation_railed", "family_disagreement" and "thin_pool" (empty: the pinhole-only vote
      stood); None otherwise
  "screening_vote": dict or None — the pinhole-only vote an automatic run escalated from, laid out as "vote";
      None when there was none
  "vote": dict — the final vote, as focal_vote gives it, a dict with keys, in order:
)doc", h::indented(h::focal_vote_keys(), 2), R"doc(
  "camera": CameraIntrinsics — EQUIDISTANT_FISHEYE at focal_px for a confirmed fisheye verdict, else
      SIMPLE_PINHOLE at the raw pinhole focal, at the image size with the principal point at its centre;
      None without the focal it needs
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kVoteSourceRaises, R"doc(; ValueError "columns must be "auto" or a sequence of column names ("pinhole",
"equidistant"); got <text>" for another str; TypeError, not naming the parameter, for columns that is not a
sequence of str; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
