/*
 * Binds the sampling of epipolar curves to Python. A call is unpacked by position, its shapes are
 * checked, and pixels and depths are copied into C++ vectors. The two cameras are instead used in
 * place, under shared borrows that last until the call returns. The core then samples all curves
 * without the interpreter lock, and the lock is held again before the curves become NumPy arrays.
 */
#include "orvane_py/analysis/epipolar.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstring>
#include <limits>

#include "orvane_core/camera/epipolar_curve.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::analysis::epipolar {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace ep = orvane_core::camera::epipolar;
using orvane_core::camera::Vec2;

py::list curves_to_py(std::span<const std::vector<Vec2>> curves) {
  // The memcpy below treats a curve as packed x, y doubles, so any padding or extra member in Vec2
  // has to stop the build.
  static_assert(sizeof(Vec2) == 2 * sizeof(double));
  py::list out;
  for (const auto& curve : curves) {
    py::array_t<double> a({static_cast<py::ssize_t>(curve.size()), py::ssize_t{2}});
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    // A curve of 3 vertices copies 48 bytes.
    if (!curve.empty()) std::memcpy(a.mutable_data(), curve.data(), curve.size() * sizeof(Vec2));
    out.append(a);
  }
  return out;
}

namespace {

// The explicit return type of the lambda matters: a deduced one would drop the reference. The
// result lives inside the Python object, which the caller's arguments keep alive during the call.
const geometry::PyCameraIntrinsics& camera_arg(const h::BoundArgs& a, std::size_t i) {
  // The camera is borrowed, not copied, so the conversion hands back a reference.
  return h::with_note(a.name(i), [&]() -> const geometry::PyCameraIntrinsics& {
    return h::instance<geometry::PyCameraIntrinsics>(a[i], "CameraIntrinsics");
  });
}

// K can't be deduced from the arguments, so each caller spells out the length: 4 for a quaternion,
// 3 for a translation.
template <std::size_t K>
std::array<double, K> fixed_arg(const h::BoundArgs& a, std::size_t i) {
  return h::convert_arg(a, i, [](py::handle x) { return h::to_f64_array<K>(x); });
}

py::object epipolar_curves_py(py::args args, py::kwargs kwargs) {
  // The numbers passed to the readers below are positions in this list, so inserting or moving a
  // name means renumbering them.
  auto a = h::bind_args("epipolar_curves()",
                        {h::req("points1"), h::req("anchor_depths"), h::req("cam1"), h::req("q1_wxyz"),
                         h::req("t1"), h::req("cam2"), h::req("q2_wxyz"), h::req("t2"),
                         h::kw_opt("curvature_tolerance"), h::kw_opt("max_vertices")},
                        args, kwargs);
  const py::array points1 = h::array_arg<double>(a, 0, 2);
  const py::array depths = h::array_arg<double>(a, 1, 1);
  const auto& cam1 = camera_arg(a, 2);
  const auto q1 = fixed_arg<4>(a, 3);
  const auto t1 = fixed_arg<3>(a, 4);
  const auto& cam2 = camera_arg(a, 5);
  const auto q2 = fixed_arg<4>(a, 6);
  const auto t2 = fixed_arg<3>(a, 7);
  // An option left out keeps the default of the core's struct; the defaults in the docstring are
  // only text and have to be kept in step.
  ep::EpipolarCurveOptions options;
  if (a.present(8)) options.curvature_tolerance_px = h::f64_arg(a, 8);
  if (a.present(9)) {
    // Any count beyond what 32 bits hold cannot be reached by a curve anyway.
    const std::uint64_t v = h::convert_arg(a, 9, h::to_u64);
    // Clamping comes before the narrowing cast, so 4294967296 becomes 4294967295 instead of
    // wrapping to 0.
    options.max_vertices =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  }

  // The copy into pixels takes 16 bytes per row, which is right only for exactly two columns, so
  // this check has to come first.
  if (points1.shape(1) != 2) h::raise_value_error("points1 must have shape (N, 2)");
  const auto n = static_cast<std::size_t>(points1.shape(0));
  if (static_cast<std::size_t>(depths.shape(0)) != n)
    h::raise_value_error(
        fmt::format("anchor_depths length {} does not match points1 length {}", depths.shape(0), n));
  h::ArrayElements<double> p(points1);
  std::vector<Vec2> pixels(n);
  if (n > 0) std::memcpy(pixels.data(), p.span().data(), n * sizeof(Vec2));
  const std::vector<double> anchor_depths = h::copy_elements<double>(depths);
  const auto pose1 = orvane_core_base::geometry::RigidTransform::from_wxyz_translation(q1, t1);
  const auto pose2 = orvane_core_base::geometry::RigidTransform::from_wxyz_translation(q2, t2);

  // The cameras stay borrowed while the curves are sampled without the lock.
  h::BorrowFlag::Shared read1(cam1.borrow);
  h::BorrowFlag::Shared read2(cam2.borrow);
  // Checked after the borrows are taken, so the values tested here are the ones the sampling
  // reads.
  geometry::refuse_unusable_camera("cam1", cam1.value);
  geometry::refuse_unusable_camera("cam2", cam2.value);
  // The lambda works on C++ data alone; nothing in it may touch a Python object while the lock is
  // released.
  const auto curves = h::without_gil([&] {
    return ep::plot_epipolar_curves_batch(pixels, anchor_depths, cam1.value, pose1, cam2.value, pose2,
                                          options);
  });
  return curves_to_py(curves);
}

}  // namespace

void add_epipolar_curves(py::module_& m) {
  h::def_function(
      m, "epipolar_curves", &epipolar_curves_py,
      h::doc({"epipolar_curves(points1, anchor_depths, cam1, q1_wxyz, t1, cam2, q2_wxyz, t2, *, "
      "curvature_tolerance=0.5, max_vertices=256)\n--\n\n",
      R"doc(The epipolar curve in image 2 of each pixel of image 1, as a polyline.

Parameters: points1: float64 (N, 2), (x, y) pixels of image 1; anchor_depths: float64 (N,), depths along the
camera-1 rays that seed the sampling (a triangulated depth, or the baseline length); cam1: CameraIntrinsics
of image 1; q1_wxyz: its world-to-camera rotation quaternion, any scale, a sequence of 4; t1: its
world-to-camera translation, a sequence of 3; cam2: CameraIntrinsics of image 2; q2_wxyz: its rotation;
t2: its translation; curvature_tolerance (default 0.5): pixels a chord may stray from the curve;
max_vertices (default 256): the most vertices of one curve.
Returns: list of N float64 arrays (M_k, 2), the curve's vertices as pixels of image 2, every one inside the
image; empty where the two camera centres coincide or the curve never enters image 2.
Conventions: )doc", h::docs::kPoses, "; ", h::docs::kPixels, R"doc(.
Raises: ValueError, before any work, for a camera no computation can use ("camera cam1 (<model>) has
<parameter> = <value>; a focal length must be a finite number greater than 0", "...; a camera parameter must be
a finite number" or "...; with it the camera's pixels do not map to finite rays and back", or cam2);
ValueError "points1 must have shape (N, 2)", "anchor_depths length <n> does not match points1 length <N>" or "expected a sequence of length 4 (got <n>)" for a quaternion or translation of the wrong length;
TypeError for an array of another dtype or a camera that is not a CameraIntrinsics; OverflowError for a
negative max_vertices.)doc"}));
}

}  // namespace orvane_py::analysis::epipolar
