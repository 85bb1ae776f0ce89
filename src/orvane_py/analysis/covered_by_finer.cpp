// covered_by_finer: which observations a finer observation on another owner covers.

#include "orvane_py/analysis/covered_by_finer.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <memory>

#include "orvane_core/analysis/covered_by_finer/covered_by_finer.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/result_size.hpp"

namespace orvane_py::analysis::covered_by_finer {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace cbf = orvane_core::analysis::covered_by_finer;

namespace {

std::string dims_text(const py::array& a) {
  std::string s = "[";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + "]";
}

py::array_t<bool> bool_array(const std::vector<bool>& flags) {
  py::array_t<bool> out(static_cast<py::ssize_t>(flags.size()));
  bool* data = out.mutable_data();
  for (std::size_t i = 0; i < flags.size(); ++i) data[i] = flags[i];
  return out;
}

py::object covered_by_finer(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("covered_by_finer()",
                        {h::req("image_of_row"), h::req("owner_of_row"), h::req("xy_px"), h::req("reach_px"),
                         h::req("radius_px"), h::req("n_owners"), h::kw_opt("ratio"), h::kw_opt("min_fine_radius_px"),
                         h::kw_opt("min_observations"), h::kw_opt("protected")},
                        args, kwargs);
  const py::array image_of_row = h::array_arg<std::int64_t>(a, 0, 1);
  const py::array owner_of_row = h::array_arg<std::int64_t>(a, 1, 1);
  const py::array xy_px = h::array_arg<double>(a, 2, 2);
  const py::array reach_px = h::array_arg<double>(a, 3, 1);
  const py::array radius_px = h::array_arg<double>(a, 4, 1);
  const std::uint64_t n_owners = h::convert_arg(a, 5, h::to_u64);
  cbf::CoveredByFinerOptions options;
  if (a.present(6)) options.ratio = h::f64_arg(a, 6);
  if (a.present(7)) options.min_fine_radius_px = h::f64_arg(a, 7);
  if (a.present(8)) options.min_observations = h::convert_arg(a, 8, h::to_u64);
  std::optional<py::array> guarded;
  if (a.given(9)) guarded = h::array_arg<bool>(a, 9, 1);

  const py::ssize_t n = image_of_row.shape(0);
  if (xy_px.shape(0) != n || xy_px.shape(1) != 2)
    h::raise_value_error(fmt::format("xy_px must have shape ({}, 2), got {}", n, dims_text(xy_px)));
  const std::pair<const char*, const py::array*> columns[] = {
      {"owner_of_row", &owner_of_row}, {"reach_px", &reach_px}, {"radius_px", &radius_px}};
  for (const auto& [name, column] : columns)
    if (column->shape(0) != n)
      h::raise_value_error(fmt::format("image_of_row states {} rows and {} {}", n, name, column->shape(0)));
  if (guarded && guarded->shape(0) != n)
    h::raise_value_error(fmt::format("image_of_row states {} rows and protected {}", n, guarded->shape(0)));

  // Per owner the verdict's flag and the rule's two counts; an owner beyond the rows has none to count.
  constexpr std::uint64_t kOwnerBytes = 1 + 2 * sizeof(std::size_t);
  h::check_result_size({"n_owners", n_owners, 1, kOwnerBytes, static_cast<std::uint64_t>(n), "rows", true});

  h::ArrayElements<std::int64_t> images(image_of_row);
  h::ArrayElements<std::int64_t> owners(owner_of_row);
  h::ArrayElements<double> xy(xy_px);
  h::ArrayElements<double> reach(reach_px);
  h::ArrayElements<double> radius(radius_px);
  // NumPy bools are single bytes holding 0 or 1.
  std::optional<h::ArrayElements<std::uint8_t>> flags;
  cbf::CoverRows rows{images.span(), owners.span(), xy.span(), reach.span(), radius.span(), std::nullopt};
  if (guarded) {
    flags.emplace(*guarded);
    rows.protected_rows = std::span<const bool>(reinterpret_cast<const bool*>(flags->span().data()), flags->size());
  }
  auto verdict = h::interruptible([&](const orvane_progress::Progress& progress) {
    return cbf::covered_by_finer(rows, static_cast<std::size_t>(n_owners), options, progress);
  });
  if (!verdict) h::raise_value_error(verdict.error().message());

  const cbf::CoverCensus& c = verdict->census;
  py::dict census;
  census["rows"] = c.rows;
  census["pairs_contained"] = c.pairs_contained;
  census["pairs_finer"] = c.pairs_finer;
  census["rows_flagged"] = c.rows_flagged;
  census["rows_spared"] = c.rows_spared;
  census["rows_removed"] = c.rows_removed;
  census["owners_dropped_all_covered"] = c.owners_dropped_all_covered;
  census["owners_dropped_by_sweep"] = c.owners_dropped_by_sweep;
  census["owners_kept"] = c.owners_kept;
  py::dict out;
  out["flagged"] = bool_array(verdict->flagged);
  out["keep_row"] = bool_array(verdict->keep_row);
  out["keep_owner"] = bool_array(verdict->keep_owner);
  out["census"] = census;
  return out;
}

}  // namespace

void register_covered_by_finer(py::module_& m) {
  h::def_function(
      m, "covered_by_finer", &covered_by_finer,
      "covered_by_finer(image_of_row, owner_of_row, xy_px, reach_px, radius_px, n_owners, *, ratio=2.0, "
      "min_fine_radius_px=0.0, min_observations=2, protected=None)\n--\n\n"
      "Retire every row that a finer row of another owner in the same image covers.\n\n"
      "Parameters: image_of_row: int64 (n,), the image of each row; owner_of_row: int64 (n,), its owner in "
      "[0, n_owners); xy_px: float64 (n, 2), its pixel; reach_px: float64 (n,), the footprint radius within "
      "which it asks for finer rows (NaN asks nothing but still covers; negative is refused); radius_px: "
      "float64 (n,), its feature radius (NaN neither covers nor is covered); n_owners: how many owners the "
      "verdict indexes; ratio (default 2.0): how many times smaller a covering row's radius must be, compared "
      "non-strictly; min_fine_radius_px (default 0.0): a covering row with a smaller radius says nothing, 0 "
      "turns this off; min_observations (default 2): surviving rows an owner needs to be kept; protected "
      "(default None): bool (n,), rows never retired, which still cover.\n"
      "Returns: dict with keys, in order:\n"
      "  \"flagged\": bool, (n,) — a finer row covers the row and it is not protected\n"
      "  \"keep_row\": bool, (n,) — the row survives: not flagged and its owner kept\n"
      "  \"keep_owner\": bool, (n_owners,) — the owner keeps at least min_observations rows\n"
      "  \"census\": dict of nine ints — rows, pairs_contained, pairs_finer, rows_flagged, rows_spared, "
      "rows_removed, owners_dropped_all_covered, owners_dropped_by_sweep, owners_kept\n"
      "Conventions: pixels are full-resolution in the pixel-centre convention; rows meet only within one "
      "image, and the verdict does not depend on the row order.\n"
      "Raises: ValueError if the row arrays disagree in length, an owner lies outside [0, n_owners), the ratio "
      "is not finite or below 1, the fine-radius floor is not finite or negative, or a reach is negative, and "
      "naming n_owners when the owners past the rows would make the verdict nearly all empty; MemoryError "
      "naming n_owners when it cannot be held; KeyboardInterrupt when Ctrl-C stops the rule; TypeError if an "
      "array has another dtype or number of dimensions.");
}

}  // namespace orvane_py::analysis::covered_by_finer
