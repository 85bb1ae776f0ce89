/*
 * Computes pixel residuals of observed points against a camera and a set of poses, and the share
 * of residuals under a threshold, both from NumPy arrays. The residual call checks shapes and then
 * every index before the core sees them, because the core takes flat spans that carry no row
 * structure. Its (n_obs, 2) output has the layout that the fraction call accepts, so the two can
 * be chained. The camera is a shared Python object, and is therefore borrowed while the core reads
 * it with the interpreter lock released.
 */
#include <cstdint>

#include <fmt/format.h>

#include "orvane_core/camera/reprojection_residuals.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
namespace reproj = orvane_core::geometry::reprojection;

namespace {

// The core reads indexes without a bound check of its own that Python could rely on, so they are
// tested here with a sentence naming the first one out of range.
void check_observation_indexes(const char* name, std::span<const std::uint32_t> indexes, std::size_t bound,
                               const char* what) {
  // The bound is exclusive: with 3 images, index 2 passes, and a 3 at position 1 gives
  // "obs_image[1] = 3 is out of range for 3 images". An empty span passes whatever the bound is.
  for (std::size_t i = 0; i < indexes.size(); ++i)
    if (indexes[i] >= bound)
      h::raise_value_error(fmt::format("{}[{}] = {} is out of range for {} {}", name, i, indexes[i], bound, what));
}

// Conversion, shape checks, index checks and the computation run in that order, and each relies on
// the one before: the column checks need two-dimensional arrays, and the index checks need the row
// counts.
py::object reprojection_residuals(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("reprojection_residuals()",
                        {h::req("camera"), h::req("quaternions_wxyz"), h::req("translations"), h::req("points"),
                         h::req("uv"), h::req("obs_image"), h::req("obs_point"), h::opt("invalid_residual")},
                        args, kwargs);
  // The explicit return type matters: a deduced one would drop the reference and copy the camera,
  // and the borrow taken below would then guard the copy instead of the object Python holds.
  const auto& camera = h::with_note("camera", [&]() -> const PyCameraIntrinsics& {
    return h::instance<PyCameraIntrinsics>(a[0], "CameraIntrinsics");
  });
  const py::array quats = h::array_arg<double>(a, 1, 2);
  const py::array trans = h::array_arg<double>(a, 2, 2);
  const py::array points = h::array_arg<double>(a, 3, 2);
  const py::array uv = h::array_arg<double>(a, 4, 2);
  const py::array obs_image = h::array_arg<std::uint32_t>(a, 5, 1);
  const py::array obs_point = h::array_arg<std::uint32_t>(a, 6, 1);
  // This 1e6 is the default in force, and the docstring repeats it twice, so they must change
  // together.
  const double invalid = a.present(7) ? h::f64_arg(a, 7) : 1e6;

  // The arrays reach the core flattened, so a wrong column count would shift each later row: five
  // columns of quaternions would still be read in groups of four.
  if (quats.shape(1) != 4) h::raise_value_error("quaternions_wxyz must have shape (n_img, 4)");
  if (trans.shape(1) != 3 || points.shape(1) != 3) h::raise_value_error("translations and points must have shape (n, 3)");
  if (uv.shape(1) != 2) h::raise_value_error("uv must have shape (n_obs, 2)");
  // An observation is one row across the three arrays, so they must agree in length.
  if (obs_image.shape(0) != obs_point.shape(0) || obs_image.shape(0) != uv.shape(0))
    h::raise_value_error("obs_image, obs_point, and uv must share the same length");

  // These objects back the spans passed to the core, so they have to stay alive until the
  // computation has finished.
  h::ArrayElements<double> q(quats), t(trans), p(points), o(uv);
  h::ArrayElements<std::uint32_t> img(obs_image), pt(obs_point);
  // Quaternion and translation counts are not required to match; an image is usable only if it has
  // both. With 5 quaternions and 4 translations n_images is 4, so index 4 is refused.
  const auto n_images = static_cast<std::size_t>(std::min(quats.shape(0), trans.shape(0)));
  check_observation_indexes("obs_image", img.span(), n_images, "images");
  check_observation_indexes("obs_point", pt.span(), static_cast<std::size_t>(points.shape(0)), "points");

  // Held until the function returns, so that another Python thread cannot change the camera while
  // the lock is released below.
  h::BorrowFlag::Shared read(camera.borrow);
  const auto computed = h::without_gil([&] {
    return reproj::reprojection_residuals(camera.value, q.span(), t.span(), invalid, p.span(), o.span(),
                                          img.span(), pt.span());
  });
  // The core's failure text is passed on unchanged as a ValueError; only past this line may the
  // result be dereferenced.
  if (!computed) h::raise_value_error(computed.error().message());
  const std::vector<double>& residuals = *computed;
  // The residuals are flat dx, dy pairs, so 6 values make 3 rows.
  const auto n = static_cast<py::ssize_t>(residuals.size() / 2);
  // Without observations the array is (0, 0), not (0, 2), as the docstring states.
  if (n == 0) return h::new_f64({0, 0});
  return h::f64_array(residuals, {n, 2});
}

// This runs with the interpreter lock held throughout. The column check comes before the core call
// because the core gets a flat span and cannot tell pairs from any other grouping.
py::object inlier_fraction(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("inlier_fraction()", {h::req("residuals"), h::req("threshold_px")}, args, kwargs);
  const py::array residuals = h::array_arg<double>(a, 0, 2);
  const double threshold = h::f64_arg(a, 1);
  if (residuals.shape(1) != 2) h::raise_value_error("residuals must have shape (n_obs, 2)");
  h::ArrayElements<double> r(residuals);
  return py::float_(reproj::inlier_fraction(r.span(), threshold));
}

}  // namespace

// The error sentences quoted in these docstrings repeat the texts raised above and need the same
// edits.
void register_reprojection(py::module_& m) {
  h::def_function(m, "reprojection_residuals", &reprojection_residuals,
                  h::doc({R"doc(reprojection_residuals(camera, quaternions_wxyz, translations, points, uv, obs_image, obs_point, invalid_residual=1e6)
--

Projected minus observed pixel per observation, (n_obs, 2); (invalid_residual, 0) where a point cannot be projected.

Parameters: camera: the CameraIntrinsics shared by every image; quaternions_wxyz: float64 (n_img, 4), each
image's world-to-camera rotation, of any length; translations: float64 (n_img, 3), each image's
world-to-camera translation; points: float64 (n_pt, 3), world points, a row with a NaN or infinite coordinate
being an invalid point; uv: float64 (n_obs, 2), the observed pixel of each observation; obs_image: uint32
(n_obs,), the image of each observation, below the row counts of quaternions_wxyz and translations;
obs_point: uint32 (n_obs,), its point, below n_pt; invalid_residual (default 1e6): the residual magnitude of
an observation that cannot be projected (an invalid point, behind the camera or outside the model's domain).
Arrays may have any memory layout.
Returns: float64 array (n_obs, 2), row i the projected minus the observed pixel (dx, dy) of observation i;
(0, 0) without observations.
Conventions: )doc", h::docs::kPoses, R"doc(; )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; ValueError "quaternions_wxyz must have shape (n_img, 4)", "translations and points must have shape
(n, 3)", "uv must have shape (n_obs, 2)", "obs_image, obs_point, and uv must share the same length" or
"<name>[<i>] = <v> is out of range for <n> images" (or points) for an index out of range; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
  h::def_function(m, "inlier_fraction", &inlier_fraction,
                  h::doc({R"doc(inlier_fraction(residuals, threshold_px)
--

The fraction of residual rows whose length is strictly below threshold_px.

Parameters: residuals: float64 (n_obs, 2), residual pairs such as reprojection_residuals gives; threshold_px:
the inlier threshold in pixels, a float.
Returns: float in [0, 1]; 0.0 without rows.
Raises: ValueError "residuals must have shape (n_obs, 2)"; )doc", h::docs::kArgRaises, R"doc(.)doc"}));
}

}  // namespace orvane_py::geometry
