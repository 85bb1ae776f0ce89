// Reprojection noise, per-observation errors and the in-place recomputation of the stored point errors.

#include "orvane_py/reconstruction/noise.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;

// Turns the core's noise summary into a dict. A missing overall sigma becomes None, but a missing
// per-camera sigma becomes NaN, because a float64 column has no place for None.
py::dict noise_to_py(const orvane_core::reconstruction::noise::ReprojectionNoise& noise) {
  py::dict d;
  d["sigma_px"] = noise.sigma_px ? py::object(py::float_(*noise.sigma_px)) : py::none();
  d["observation_count"] = py::int_(noise.observation_count);
  d["outlier_count"] = py::int_(noise.outlier_count);
  std::vector<double> sigmas;
  sigmas.reserve(noise.per_camera_sigma_px.size());
  // Each camera gets an entry even without a sigma, so that position i stays camera i: 0.5,
  // nothing, 0.7 becomes [0.5, NaN, 0.7].
  for (const auto& s : noise.per_camera_sigma_px)
    sigmas.push_back(s.value_or(std::numeric_limits<double>::quiet_NaN()));
  d["per_camera_sigma_px"] = h::adopt_column(std::move(sigmas));
  // Copied into int64 so that the column's type in Python does not depend on the integer type the
  // core counts with.
  std::vector<std::int64_t> counts(noise.per_camera_observation_count.begin(),
                                   noise.per_camera_observation_count.end());
  d["per_camera_observation_count"] = h::adopt_column(std::move(counts));
  return d;
}

// Maps a core error to a Python exception: an unusable camera is a ValueError, every other kind an
// OSError, including a kind added later without its own branch here. It must not return, since
// callers dereference their result right after it.
void raise_reconstruction_error(const core::ReconstructionError& e) {
  if (e.kind == core::ReconstructionError::Kind::UnusableCamera) h::raise_value_error(e.message());
  h::raise(PyExc_OSError, e.message());
}

// For callers such as triangulation_diagnostics that check the cameras up front instead of
// receiving a ReconstructionError. Does nothing when the image table has no refusal to give.
void refuse_unusable_camera(const core::ZuvoReconstruction& r) {
  if (auto refusal = r.image_table.unusable_camera()) h::raise_value_error(*refusal);
}

namespace {

using W = PyZuvoReconstruction;

py::object reprojection_noise(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  // The method takes no parameters; binding against an empty list is there to refuse stray
  // arguments, so the result is dropped.
  h::bind_args("ZuvoReconstruction.reprojection_noise()", {}, args, kwargs);
  auto noise = h::without_gil([&] { return core::reprojection_noise(self.value); });
  if (!noise) raise_reconstruction_error(noise.error());
  return noise_to_py(*noise);
}

py::object reprojection_noise_px(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  h::bind_args("ZuvoReconstruction.reprojection_noise_px()", {}, args, kwargs);
  auto sigma = h::without_gil([&] { return core::reprojection_noise_px(self.value); });
  if (!sigma) raise_reconstruction_error(sigma.error());
  // Two layers are unwrapped: the outer one, checked above, tells failure from success, and the
  // inner one tells whether any observation counted. A noise of 0.0 is returned as a number, not
  // as None.
  return *sigma ? py::object(py::float_(**sigma)) : py::none();
}

py::object compute_observation_reprojection_errors(const W& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.compute_observation_reprojection_errors()",
                        {h::req("image_index")}, args, kwargs);
  const std::uint64_t image = h::convert_arg(a, 0, h::to_u64);
  const std::size_t count = self.value.image_count();
  // Has to come before the cast to 32 bits below, which would wrap: 4294967296 would become 0 and
  // return the errors of image 0.
  if (image >= count)
    h::raise(PyExc_IndexError, fmt::format("image_index {} out of range (image_count={})", image, count));
  auto errors = core::compute_observation_reprojection_errors(self.value, static_cast<std::uint32_t>(image));
  if (!errors) raise_reconstruction_error(errors.error());
  // Index and error alternate in one float vector, which is then shaped into rows: (7, 0.5) and
  // (9, 1.25) are stored as 7, 0.5, 9, 1.25 with shape (2, 2).
  std::vector<float> flat;
  flat.reserve(2 * errors->size());
  for (const auto& [index, error] : *errors) {
    // The index shares the float32 array with the error, so large ones are rounded: 16777217 comes
    // out as 16777216.
    flat.push_back(static_cast<float>(index));
    flat.push_back(error);
  }
  // The row count is taken from errors, not from flat, which is moved from in the same call. An
  // image without observations gives shape (0, 2).
  return h::adopt_vector(std::move(flat), {errors->size(), 2});
}

// Shared body of the two in-place recomputations. The core function is a template argument, and
// display is the method name handed to the argument binding.
template <auto Recompute>
py::object recompute(W& self, const char* display, py::args args, py::kwargs kwargs) {
  // Exclusive because the stored errors are rewritten in place, while methods such as
  // inspect_point read them under a shared borrow with the GIL released.
  h::BorrowFlag::Exclusive write(self.borrow);
  h::bind_args(display, {}, args, kwargs);
  // On failure the exception leaves from here, so None is returned only after a completed
  // recomputation.
  if (auto done = Recompute(self.value); !done) raise_reconstruction_error(done.error());
  return py::none();
}

}  // namespace

void add_observation_error_members(py::class_<W>& cls) {
  h::def_method(cls, "compute_observation_reprojection_errors", &compute_observation_reprojection_errors,
                h::doc({R"doc(compute_observation_reprojection_errors($self, image_index)
--

The reprojection error of each observation of one image.

Parameters: image_index: the image, an int below the image count.
Returns: float32 array (k, 2), one row per observation of the image: its index (the feature row in the
image's .sift file, or the track row for embedded patches; exact up to 2^24) and the pixel distance from
the observed position to the projected point, NaN where the point is behind the camera.
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; IndexError "image_index <i> out of range (image_count=<n>)"; OSError with the sentence of a .sift
file that is missing, unreadable or does not match; OverflowError for a negative image_index, TypeError for
one that is not an int.)doc"}));
  h::def_method(
      cls, "recompute_point_errors",
      [](W& self, py::args args, py::kwargs kwargs) {
        // The lambda exists to supply the display name, which the (self, args, kwargs) form of a
        // bound method has no room for.
        return recompute<core::recompute_point_errors>(self, "ZuvoReconstruction.recompute_point_errors()",
                                                       args, kwargs);
      },
      h::doc({R"doc(recompute_point_errors($self)
--

Replaces every point's stored error by the mean reprojection error of its observations, in place.

Returns: None.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; OSError with the sentence of a .sift file that is missing, unreadable or does not match; nothing
changes then.)doc"}));
  h::def_method(
      cls, "recompute_infinity_point_errors",
      [](W& self, py::args args, py::kwargs kwargs) {
        return recompute<core::recompute_infinity_point_errors>(
            self, "ZuvoReconstruction.recompute_infinity_point_errors()", args, kwargs);
      },
      h::doc({R"doc(recompute_infinity_point_errors($self)
--

As recompute_point_errors, for the points at infinity only; the finite points keep their errors.

Returns: None.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; OSError with the sentence of a .sift file that is missing, unreadable or does not match; nothing
changes then.)doc"}));
}

void add_noise_members(py::class_<W>& cls) {
  h::def_method(
      cls, "reprojection_noise_px", &reprojection_noise_px,
      h::doc({R"doc(reprojection_noise_px($self)
--

The robust per-axis reprojection noise in pixels over the observations of finite points.

Returns: float, reprojection_noise()["sigma_px"]; None when no observation counts.
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; OSError with the sentence of a .sift file that is missing, unreadable or does not match.)doc"}));
  // The key list in this docstring comes from a shared constant, so a key added or reordered in
  // noise_to_py has to be changed there as well.
  h::def_method(cls, "reprojection_noise", &reprojection_noise,
                h::doc({R"doc(reprojection_noise($self)
--

The robust reprojection noise over the observations of finite points, overall and per camera.

Returns: dict with keys, in order:
)doc", h::docs::kReprojectionNoiseKeys, R"doc(
Raises: )doc", h::docs::kImageCameraRaises, R"doc(; OSError with the sentence of a .sift file that is missing, unreadable or does not match.)doc"}));
}

}  // namespace orvane_py::reconstruction
