// apply_se3_to_camera_poses_py, estimate_alignment_rs and ransac_alignment_rs: aligning corresponding
// point sets and carrying camera poses across a similarity. They keep the interpreter lock; Ctrl-C still
// stops the two fits.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstring>

#include "orvane_core/analysis/alignment/least_squares.hpp"
#include "orvane_core/analysis/alignment/ransac.hpp"
#include "orvane_core_base/geometry/primitives/transform.hpp"
#include "orvane_py/analysis/core.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/interruptible.hpp"

namespace orvane_py::analysis::core {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace ls = orvane_core::analysis::alignment::least_squares;

namespace alignment {

// A new (rows, cols) float64 array of `values`, (0, 0) without rows.
py::array rows_of(const std::vector<double>& values, std::size_t cols) {
  // cols must not be zero, and values must hold whole rows: 8 values with 4 columns make 2 rows.
  const std::size_t rows = values.size() / cols;
  py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(rows == 0 ? 0 : cols)});
  // Skipped when empty, because data() may then be null and memcpy does not accept a null pointer
  // even for zero bytes.
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

// Both point sets (N, 3) with one N; ValueError otherwise.
void check_point_sets(const py::array& source, const py::array& target) {
  // The source is checked first so that the message about the target can refer to it. Both
  // callers' spans are flat, so once they are built a wrong column count can no longer be seen.
  if (source.shape(1) != 3) h::raise_value_error("source_points must have shape (N, 3)");
  if (target.shape(1) != 3 || target.shape(0) != source.shape(0))
    h::raise_value_error("target_points must have shape (N, 3) matching source_points");
}

py::object apply_se3_to_camera_poses_py(py::args args, py::kwargs kwargs) {
  // The accessors below pick arguments by their place in this list, from rotation_wxyz at 0 to
  // translations_xyz at 4.
  auto a = h::bind_args("apply_se3_to_camera_poses_py()",
                        {h::req("rotation_wxyz"), h::req("translation"), h::req("scale"),
                         h::req("quaternions_wxyz"), h::req("translations_xyz")},
                        args, kwargs);
  const py::array rotation = h::array_arg<double>(a, 0, 1);
  const py::array translation = h::array_arg<double>(a, 1, 1);
  const double scale = h::f64_arg(a, 2);
  const py::array quaternions = h::array_arg<double>(a, 3, 2);
  const py::array translations = h::array_arg<double>(a, 4, 2);
  // The four and three elements are indexed one by one in the call below, so both lengths must be
  // certain by then.
  if (rotation.size() != 4) h::raise_value_error("rotation must have 4 elements");
  if (translation.size() != 3) h::raise_value_error("translation must have 3 elements");
  // The core reads three translation values per pose it finds four quaternion values for.
  if (quaternions.shape(1) != 4) h::raise_value_error("quaternions_wxyz must have shape (N, 4)");
  if (translations.shape(1) != 3 || translations.shape(0) != quaternions.shape(0))
    h::raise_value_error("translations_xyz must have shape (N, 3) matching quaternions_wxyz");

  h::ArrayElements<double> r(rotation), t(translation), q(quaternions), tr(translations);
  const std::size_t n = static_cast<std::size_t>(quaternions.shape(0));
  // Sized in advance because the core writes into them and cannot grow them: 2 poses need 8 and 6
  // values. With no poses both stay empty and come back as (0, 0).
  std::vector<double> q_out(4 * n, 0.0), t_out(3 * n, 0.0);
  // Example with s = 2, no rotation and t = (1, 0, 0): an unrotated pose with t_k = (0, 0, 5) gets
  // 2 * t_k - t = (-1, 0, 10). The world origin moves to (1, 0, 0) and is seen at (0, 0, 10),
  // twice its former (0, 0, 5), so its pixel is the same. No Progress handle is passed, so unlike
  // the two fits this call cannot be stopped part way.
  orvane_core_base::geometry::apply_se3_to_camera_poses({r[0], r[1], r[2], r[3]}, {t[0], t[1], t[2]}, scale,
                                                        q.span(), tr.span(), q_out, t_out);
  return py::make_tuple(rows_of(q_out, 4), rows_of(t_out, 3));
}

py::object estimate_alignment_rs(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("estimate_alignment_rs()",
                        {h::req("source_points"), h::req("target_points"), h::opt("rounds"),
                         h::opt("keep_fraction"), h::opt("estimate_scale")},
                        args, kwargs);
  const py::array source = h::array_arg<double>(a, 0, 2);
  const py::array target = h::array_arg<double>(a, 1, 2);
  // Options that are left out keep the core's defaults, which the signature text in
  // add_estimate_alignment repeats; change both together.
  ls::AlignmentOptions options;
  if (a.present(2)) options.rounds = static_cast<std::size_t>(h::convert_arg(a, 2, h::to_u64));
  if (a.present(3)) options.keep_fraction = h::f64_arg(a, 3);
  if (a.present(4)) options.estimate_scale = h::convert_arg(a, 4, h::to_bool);
  // Row counts are the core's to check, with its own sentences; columns are not.
  if (source.shape(1) != 3) h::raise_value_error("source_points must have shape (N, 3)");
  // The core sees only a flat list and the source's row count. A (9, 2) target has the same 18
  // values as a (6, 3) source and would pass its length check with the coordinates shuffled, so
  // the columns are checked here.
  if (target.shape(1) != 3) h::raise_value_error("target_points must have shape (N, 3)");
  // The lambda captures these views by reference; they stay alive until interruptible has
  // returned.
  h::ArrayElements<double> p(source), q(target);
  const auto T = h::interruptible(
      [&](const orvane_progress::Progress& progress) {
        // Only the source's row count is passed. The core compares both lengths with it, which is
        // how a target with fewer or more rows is found.
        return ls::estimate_alignment(p.span(), q.span(), static_cast<std::size_t>(source.shape(0)), options,
                                      progress);
      },
      h::Lock::Keep);
  // A refused fit becomes a ValueError with the core's own sentence, such as "Need at least 1
  // point" for empty input.
  if (!T) h::raise_value_error(T.error());
  return geometry::wrap(*T);
}

py::object ransac_alignment_rs(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("ransac_alignment_rs()",
                        {h::req("source_points"), h::req("target_points"), h::opt("max_iterations"),
                         h::opt("threshold"), h::opt("min_sample_size"), h::opt("seed")},
                        args, kwargs);
  const py::array source = h::array_arg<double>(a, 0, 2);
  const py::array target = h::array_arg<double>(a, 1, 2);
  // The defaults of this function are written here and again in the signature text in
  // add_ransac_alignment, not taken from a core struct; keep the two equal.
  const std::uint64_t iterations = a.present(2) ? h::convert_arg(a, 2, h::to_u64) : 1000;
  const double threshold = a.present(3) ? h::f64_arg(a, 3) : 0.1;
  const std::uint64_t sample = a.present(4) ? h::convert_arg(a, 4, h::to_u64) : 3;
  // The default seed is a fixed number, so calls that omit it all start the sampler from the same
  // seed.
  const std::uint64_t seed = a.present(5) ? h::convert_arg(a, 5, h::to_u64) : 42;
  // Must precede the row count and the views: n is taken from the source alone and then stands for
  // both sets.
  check_point_sets(source, target);
  // Compared as an unsigned 64-bit value, like the sample size. Two rows with a sample size of 3
  // raise, but with max_iterations 0 the same input is accepted and the mask is all False.
  const auto n = static_cast<std::uint64_t>(source.shape(0));
  // The sampler cannot draw more distinct rows than there are; without iterations it draws nothing.
  if (iterations > 0 && sample > n)
    h::raise_value_error(fmt::format("min_sample_size {} exceeds the {} correspondences", sample, n));
  h::ArrayElements<double> p(source), q(target);
  const auto mask = h::interruptible(
      [&](const orvane_progress::Progress& progress) {
        // The result is either the inlier mask or an error, and the progress handle lets a pending
        // Ctrl-C end the loop over hypotheses.
        return orvane_core::analysis::alignment::ransac::ransac_alignment(p.span(), q.span(), n, threshold,
                                                                          iterations, sample, seed, progress);
      },
      h::Lock::Keep);
  // Only a pending signal cancels, and interruptible raised it.
  if (!mask) h::raise(PyExc_RuntimeError, mask.error().message());
  // Takes its length from the mask and is filled entry by entry, so the result is a NumPy array of
  // its own that does not refer to the core's memory.
  py::array_t<bool> out(static_cast<py::ssize_t>(mask->size()));
  for (std::size_t i = 0; i < mask->size(); ++i) out.mutable_data()[i] = (*mask)[i];
  return out;
}

}  // namespace alignment

void add_apply_se3_to_camera_poses(py::module_& m) {
  // The function name is spelled out here, in the signature text and in bind_args above, so
  // renaming it means changing all of them. The pose convention in the text is part of the
  // contract: for camera-to-world poses the formulas would be wrong.
  h::def_function(
      m, "apply_se3_to_camera_poses_py", &alignment::apply_se3_to_camera_poses_py,
      "apply_se3_to_camera_poses_py(rotation_wxyz, translation, scale, quaternions_wxyz, "
      "translations_xyz)\n--\n\n"
      "The same cameras' world-to-camera poses after the world is mapped by p -> s*R*p + t.\n\n"
      "Parameters: rotation_wxyz: float64 (4,), the transform's rotation R, W first, any length; "
      "translation: float64 (3,), its t; scale: float, its s; quaternions_wxyz: float64 (N, 4), the poses' "
      "rotations, W first, normalised before use; translations_xyz: float64 (N, 3), the poses' "
      "translations.\n"
      "Returns: tuple (rotations, translations): float64 (N, 4) quaternions q_k * conj(q) and float64 (N, 3) "
      "translations s*t_k - R'_k*t; both (0, 0) without poses.\n"
      "Conventions: poses are world-to-camera (camera point = R_k*X + t_k); camera coordinates scale by s, "
      "so "
      "pixel projections do not change.\n"
      "Raises: ValueError if rotation_wxyz does not hold 4 values, translation 3, quaternions_wxyz is not "
      "(N, 4) or translations_xyz not (N, 3); TypeError if an argument is not a float64 array of its "
      "dimensions.");
}

void add_estimate_alignment(py::module_& m) {
  // Each later round picks its rows from all of them again, not from the previous selection. With
  // 10 rows, rounds=3 and keep_fraction=0.8, the first fit uses all 10 and the next two each use
  // the best 8 of 10, so a row dropped once can return. The quoted error sentences come from the
  // core and must follow any change there.
  h::def_function(
      m, "estimate_alignment_rs", &alignment::estimate_alignment_rs,
      "estimate_alignment_rs(source_points, target_points, rounds=1, keep_fraction=1.0, "
      "estimate_scale=True)\n"
      "--\n\n"
      "The least-squares similarity (or rigid transform) carrying source_points onto target_points.\n\n"
      "Parameters: source_points: float64 (N, 3); target_points: float64 (N, 3), row i corresponding to "
      "source "
      "row i; rounds (default 1): number of fits, each after the first on the best-fitting keep_fraction of "
      "all rows; keep_fraction (default 1.0): ignored when rounds <= 1; estimate_scale (default True): False "
      "fits a rigid transform with scale 1.0.\n"
      "Returns: Se3Transform mapping p to scale*R*p + translation.\n"
      "Raises: ValueError if either array has other than 3 columns, \"Need at least 1 point\" for N = 0, "
      "\"Point slice length does not match n_points * 3\" for row counts that differ, and if a point is not "
      "finite; KeyboardInterrupt when Ctrl-C stops the rounds; TypeError if an argument has the wrong type.");
}

void add_ransac_alignment(py::module_& m) {
  // Ties go to the earlier hypothesis: with inlier counts 5, 7, 7 the second one's mask is
  // returned. The distance test is strict, so a point exactly at the threshold is not an inlier,
  // and a threshold of 0 accepts none.
  h::def_function(
      m, "ransac_alignment_rs", &alignment::ransac_alignment_rs,
      "ransac_alignment_rs(source_points, target_points, max_iterations=1000, threshold=0.1, "
      "min_sample_size=3, "
      "seed=42)\n--\n\n"
      "The correspondences that agree with one similarity, found from random minimal samples.\n\n"
      "Parameters: source_points: float64 (N, 3); target_points: float64 (N, 3); max_iterations (default "
      "1000): hypotheses drawn, all of them run; threshold (default 0.1): inlier distance in the target's "
      "units, strictly below; min_sample_size (default 3): distinct rows per hypothesis; seed (default 42): "
      "64-bit seed of the sampler.\n"
      "Returns: bool (N,), the inliers of the first hypothesis with the most; all False when no hypothesis "
      "has an inlier (no iterations, a threshold <= 0 or NaN, every fit refused).\n"
      "Raises: ValueError if the arrays are not both (N, 3) or min_sample_size exceeds N while "
      "max_iterations is "
      "above 0; KeyboardInterrupt when Ctrl-C stops the hypotheses; TypeError if an "
      "argument has the wrong type; OverflowError for a negative count or seed.");
}

}  // namespace orvane_py::analysis::core
