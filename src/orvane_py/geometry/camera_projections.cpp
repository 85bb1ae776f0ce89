/*
 * Adds the projection methods to the CameraIntrinsics class. Each one binds its Python arguments,
 * takes a shared borrow of the camera and calls the core, and four templates or helpers carry the
 * common parts: point_args for single points, batch for row arrays, radius_batch for a radius per
 * row and best_fit for the pinhole conversions. batch writes into the result array with the
 * interpreter lock released, while the other paths keep the lock. Core failures come back as None,
 * as NaN rows or as a ValueError, depending on the method.
 */
#include <fmt/format.h>

#include <cmath>
#include <span>
#include <vector>

#include "orvane_core/camera/distortion/pinhole_fit.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::geometry {

namespace h = orvane_py::helpers;
using orvane_core::camera::Vec2;
using Shared = h::BorrowFlag::Shared;

namespace {

// Rows of a float64 (N, W) array as fixed-size values, in logical order.
template <std::size_t W>
std::vector<std::array<double, W>> projection_rows(const py::array& a) {
  // Reads by logical position, so transposed or strided arrays give the same rows as contiguous
  // ones. The caller has to check that the array has W columns first, as radius_batch does.
  h::ArrayElements<double> e(a);
  const auto n = static_cast<std::size_t>(a.shape(0));
  std::vector<std::array<double, W>> rows(n);
  // Element k of row i sits at W * i + k: with W = 3, column 1 of row 2 is element 7.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < W; ++k) rows[i][k] = e[W * i + k];
  return rows;
}

// A single-point method's two float arguments, such as (x, y) or (u, v).
Vec2 point_args(const char* display, const char* first, const char* second, const py::args& args,
                const py::kwargs& kwargs) {
  // The names are parameters so that an error speaks of x and y, or of u and v, as the calling
  // method does. The first argument is converted first, so it is the one reported when both are
  // bad.
  auto a = h::bind_args(display, {h::req(first), h::req(second)}, args, kwargs);
  const double x = h::f64_arg(a, 0);
  const double y = h::f64_arg(a, 1);
  return {x, y};
}

// A batch method over one (N, W) float64 array argument: `op(camera, rows, out)` writes the result rows
// of width V straight into the returned array, with the interpreter lock released, under a read borrow
// of the camera. The input is read in place when it is C-contiguous.
template <std::size_t W, std::size_t V, class Op>
py::object batch(const PyCameraIntrinsics& c, const char* display, const char* param,
                 const char* shape_message, Op op, const py::args& args, const py::kwargs& kwargs) {
  // The casts below view a buffer of doubles as rows of std::array, which works out only if the
  // array type adds no padding.
  static_assert(sizeof(std::array<double, W>) == W * sizeof(double) &&
                sizeof(std::array<double, V>) == V * sizeof(double));
  auto a = h::bind_args(display, {h::req(param)}, args, kwargs);
  const py::array arr = h::array_arg<double>(a, 0, 2);
  // The width has to be checked before the rows are viewed: the cast below takes W doubles per row
  // without looking at the shape.
  if (arr.shape(1) != static_cast<py::ssize_t>(W)) h::raise_value_error(shape_message);
  const auto n = static_cast<std::size_t>(arr.shape(0));
  // An empty input gives shape (0, 0) whatever V is. The column check has already run, so a (0, 3)
  // array is still refused where W is 2.
  if (n == 0) return h::new_f64({0, 0});
  // Has to outlive rows, which points into its storage; for an input that is not C-contiguous that
  // storage is not the caller's buffer.
  const h::ArrayElements<double> e(arr);
  const std::span<const std::array<double, W>> rows(
      reinterpret_cast<const std::array<double, W>*>(e.span().data()), n);
  py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(V)});
  // The output pointer is fetched while the interpreter lock is still held, so that the unlocked
  // call below works on plain memory and touches no Python object.
  const std::span<std::array<double, V>> dst(reinterpret_cast<std::array<double, V>*>(out.mutable_data()), n);
  // Taken before the lock is released and held until the call is over, because other threads may
  // run Python code on the same camera in the meantime.
  Shared r(c.borrow);
  h::without_gil([&] { op(c.value, rows, dst); });
  return out;
}

// Shared by the inside and outside fits, which differ in the core function passed as fit. The
// result is a new camera object; this camera is read and left as it is.
template <class Fit>
py::object best_fit(const PyCameraIntrinsics& c, const char* display, Fit fit, const py::args& args,
                    const py::kwargs& kwargs) {
  auto a = h::bind_args(display, {h::req("width"), h::req("height")}, args, kwargs);
  // Both sizes are converted before the borrow is taken and fit is called, so a negative or too
  // large size is refused without any fitting.
  const std::uint32_t width = h::u32_arg(a, 0);
  const std::uint32_t height = h::u32_arg(a, 1);
  Shared r(c.borrow);
  auto camera = fit(c.value, width, height);
  // fit returns either a camera or an error, and the error's own message becomes the ValueError.
  if (!camera) h::raise_value_error(camera.error().message());
  return wrap(*camera);
}

// The caller binds the arguments because their names differ between the two methods; here position
// 0 has to be the rows and position 1 the radii.
template <class Op>
py::object radius_batch(const PyCameraIntrinsics& c, const h::BoundArgs& a, const char* shape_message,
                        const char* parallel_to, Op op) {
  const py::array pts = h::array_arg<double>(a, 0, 2);
  // One dimension is required, so a bare number is refused and a single radius has to come as an
  // array of length 1.
  const py::array radius = h::array_arg<double>(a, 1, 1);
  if (pts.shape(1) != 3) h::raise_value_error(shape_message);
  const py::ssize_t n = pts.shape(0);
  const py::ssize_t l = radius.shape(0);
  // For 4 rows, 1 or 4 radii are accepted and 3 are refused. For no rows, either 0 or 1 radius
  // passes and the result is empty.
  if (l != 1 && l != n)
    h::raise_value_error(
        fmt::format("radius_px must be a scalar or have length {} (parallel to {}), got {}", n, parallel_to, l));
  // The rows are copied out here, after the column check that projection_rows relies on.
  const auto rows = projection_rows<3>(pts);
  h::ArrayElements<double> r(radius);
  // The result has one dimension, so no rows give shape (0,), unlike batch with its (0, 0).
  py::array_t<double> out(n);
  double* o = out.mutable_data();
  // Named read because r already holds the radii. The loop below runs with the interpreter lock
  // held.
  Shared read(c.borrow);
  // A single radius is reused for each row; otherwise row i takes radius i.
  for (std::size_t i = 0; i < rows.size(); ++i) o[i] = op(c.value, rows[i], l == 1 ? r[0] : r[i]);
  return out;
}

}  // namespace

// Called by add_camera_intrinsics_class on the class it has just made. The methods take raw args
// and kwargs, so each has to bind its own arguments before it reads them.
void add_camera_projection_methods(py::class_<PyCameraIntrinsics>& cls) {
  h::def_method(cls, "project", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    const Vec2 xy = point_args("CameraIntrinsics.project()", "x", "y", args, kwargs);
    // The arguments are converted first and the borrow is taken afterwards, so it covers just the
    // read of the camera.
    Shared r(c.borrow);
    const Vec2 p = c.value.project(xy);
    return py::object(py::make_tuple(p[0], p[1]));
  }, h::doc({R"doc(project($self, x, y)
--

The pixel (u, v) of the image-plane point (x, y), whose ray is (x, y, -1).

Parameters: x: the image-plane x, a float; y: the image-plane y.
Returns: tuple (u, v) of floats, the lens distortion applied; input outside the model's domain gives what
its formulas give, NaN included.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: TypeError naming the argument for a value that is not a number.)doc"}));

  h::def_method(cls, "unproject", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    const Vec2 uv = point_args("CameraIntrinsics.unproject()", "u", "v", args, kwargs);
    Shared r(c.borrow);
    // The result is a point on the plane, not a direction of unit length; pixel_to_ray is the
    // method that gives a unit ray.
    const Vec2 p = c.value.unproject(uv);
    return py::object(py::make_tuple(p[0], p[1]));
  }, h::doc({R"doc(unproject($self, u, v)
--

The undistorted image-plane point (x, y) of a pixel; its ray is (x, y, -1).

Parameters: u: the pixel's column coordinate, a float; v: its row coordinate.
Returns: tuple (x, y) of floats.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: TypeError naming the argument for a value that is not a number.)doc"}));

  h::def_method(
      cls, "project_batch",
      [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
        // The template numbers are the columns in and the columns out. The message has to name the
        // same input width, since batch refuses by the first number but prints this text.
        return batch<2, 2>(
            c, "CameraIntrinsics.project_batch()", "points", "points must have shape (N, 2)",
            [](const auto& cam, const auto& rows, const auto& out) { cam.project_batch(rows, out); }, args,
            kwargs);
      },
      h::doc({R"doc(project_batch($self, points)
--

The pixels of an (N, 2) array of image-plane points.

Parameters: points: float64 (N, 2), image-plane points (x, y), any layout.
Returns: float64 array (N, 2) of pixels (u, v), as project gives them; (0, 0) for N = 0.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: ValueError "points must have shape (N, 2)"; TypeError naming points for an array that is not float64 with two dimensions (lists
are refused).)doc"}));

  h::def_method(
      cls, "unproject_batch",
      [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
        // The same path as project_batch with the core call turned round; two columns go in and
        // two come out.
        return batch<2, 2>(
            c, "CameraIntrinsics.unproject_batch()", "pixels", "pixels must have shape (N, 2)",
            [](const auto& cam, const auto& rows, const auto& out) { cam.unproject_batch(rows, out); }, args,
            kwargs);
      },
      h::doc({R"doc(unproject_batch($self, pixels)
--

The image-plane points of an (N, 2) array of pixels.

Parameters: pixels: float64 (N, 2), pixels (u, v), any layout.
Returns: float64 array (N, 2) of image-plane points (x, y), as unproject gives them; (0, 0) for N = 0.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: ValueError "pixels must have shape (N, 2)"; TypeError naming pixels for an array that is not float64 with two dimensions (lists
are refused).)doc"}));

  h::def_method(cls, "ray_to_pixel", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("CameraIntrinsics.ray_to_pixel()", {h::req("ray")}, args, kwargs);
    // The sequence is converted directly and not through one of the argument helpers, so with_note
    // is what ties an error to the name ray.
    const auto ray = h::with_note("ray", [&] { return h::to_f64_array<3>(a[0]); });
    Shared r(c.borrow);
    const auto p = c.value.ray_to_pixel(ray);
    // An empty result is an ordinary answer here, not an error. Both returns are cast to
    // py::object because the lambda needs one return type for None and for the tuple.
    if (!p) return py::object(py::none());
    return py::object(py::make_tuple((*p)[0], (*p)[1]));
  }, h::doc({R"doc(ray_to_pixel($self, ray)
--

The pixel (u, v) of a camera-frame ray, or None where the model has none.

Parameters: ray: a camera-frame direction, a list, a tuple or a 1-D array of three floats.
Returns: tuple (u, v) of floats; None where the model has no pixel (for a perspective model a ray with z >=
0, or where its lens map cannot be inverted).
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: ValueError "expected a sequence of length 3 (got <n>)"; TypeError naming ray for a value that is
not a sequence of numbers.)doc"}));

  h::def_method(
      cls, "ray_to_pixel_batch",
      [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
        // Three columns in, two out. An array row cannot hold None, so a ray without a pixel shows
        // up as a row of NaN, and callers have to test for that rather than for a shorter result.
        return batch<3, 2>(
            c, "CameraIntrinsics.ray_to_pixel_batch()", "rays", "rays must have shape (N, 3)",
            [](const auto& cam, const auto& rows, const auto& out) { cam.ray_to_pixel_batch(rows, out); },
            args, kwargs);
      },
      h::doc({R"doc(ray_to_pixel_batch($self, rays)
--

The pixels of an (N, 3) array of rays; NaN rows for rays without one.

Parameters: rays: float64 (N, 3), camera-frame directions, any layout.
Returns: float64 array (N, 2) of pixels (u, v), (NaN, NaN) where ray_to_pixel gives None; (0, 0) for N = 0.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: ValueError "rays must have shape (N, 3)"; TypeError naming rays for an array that is not float64 with two dimensions (lists
are refused).)doc"}));

  h::def_method(cls, "pixel_radius_to_world_batch", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    // The order of the names fixes what radius_batch finds at positions 0 and 1.
    auto a = h::bind_args("CameraIntrinsics.pixel_radius_to_world_batch()", {h::req("points"), h::req("radius_px")},
                          args, kwargs);
    // For a pinhole with fx = fy = 500, a point at z = -10 and a radius of 2 pixels, the result is
    // 2 · 10 / 500 = 0.04 world units. The string "points" is the name printed when the lengths do
    // not match.
    return radius_batch(c, a, "points must have shape (N, 3)", "points",
                        [](const auto& cam, const Vec3& p, double r) { return cam.pixel_radius_to_world(p, r); });
  }, h::doc({R"doc(pixel_radius_to_world_batch($self, points, radius_px)
--

The world-space radius at each camera-frame point that projects to radius_px pixels.

Sizes a square patch anchored at a position: r over the smaller singular value of the pixel's Jacobian at
the point (r·|z|/f for a pinhole with fx = fy), r·|p| over the first focal parameter where there is none.

Parameters: points: float64 (N, 3), camera-frame points; radius_px: float64 (1,) or (N,), one radius in
pixels for all points or one per point (a bare number is refused).
Returns: float64 array (N,), in world units.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: ValueError "points must have shape (N, 3)" or "radius_px must be a scalar or have length <N>
(parallel to points), got <L>"; TypeError naming the argument for an array of another dtype or number of
dimensions.)doc"}));

  h::def_method(cls, "pixel_radius_to_angle_batch", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    auto a = h::bind_args("CameraIntrinsics.pixel_radius_to_angle_batch()", {h::req("rays"), h::req("radius_px")},
                          args, kwargs);
    // For a pinhole with fx = fy = 500 and 5 pixels, the ray (0, 0, -1) gives 5 · 1 / (1 · 500) =
    // 0.01 radians, and (0, 0, -2) gives 5 · 2 / (2 · 500), the same, so rays need not be
    // normalised first.
    return radius_batch(c, a, "rays must have shape (N, 3)", "rays",
                        [](const auto& cam, const Vec3& p, double r) { return cam.pixel_radius_to_angle(p, r); });
  }, h::doc({R"doc(pixel_radius_to_angle_batch($self, rays, radius_px)
--

The angular radius (radians) around each bearing that projects to radius_px pixels.

Sizes a square patch anchored to a direction only, such as a point at infinity: only each ray's direction
matters (r·|z|/(|ray|·f) for a pinhole with fx = fy, r/f for EQUIDISTANT_FISHEYE).

Parameters: rays: float64 (N, 3), camera-frame bearings; radius_px: float64 (1,) or (N,), one radius in
pixels for all rays or one per ray (a bare number is refused).
Returns: float64 array (N,), in radians.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: ValueError "rays must have shape (N, 3)" or "radius_px must be a scalar or have length <N>
(parallel to rays), got <L>"; TypeError naming the argument for an array of another dtype or number of
dimensions.)doc"}));

  h::def_method(cls, "pixel_to_ray", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    const Vec2 uv = point_args("CameraIntrinsics.pixel_to_ray()", "u", "v", args, kwargs);
    Shared r(c.borrow);
    const Vec3 ray = c.value.pixel_to_ray(uv);
    // Built as a list, where project and unproject return tuples; code that compares the result
    // with a tuple would find them unequal.
    py::list out;
    for (double x : ray) out.append(x);
    return py::object(out);
  }, h::doc({R"doc(pixel_to_ray($self, u, v)
--

The unit ray [rx, ry, rz] of a pixel in the camera frame (looking along -Z).

Parameters: u: the pixel's column coordinate, a float; v: its row coordinate.
Returns: list [rx, ry, rz] of floats, unit length; a fisheye pixel at or past 90° from the axis gives rz >= 0.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: TypeError naming the argument for a value that is not a number.)doc"}));

  h::def_method(
      cls, "pixel_to_ray_batch",
      [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
        // The one batch method here whose rows grow: two columns in, three out, so the result
        // array is larger than the input.
        return batch<2, 3>(
            c, "CameraIntrinsics.pixel_to_ray_batch()", "pixels", "pixels must have shape (N, 2)",
            [](const auto& cam, const auto& rows, const auto& out) { cam.pixel_to_ray_batch(rows, out); },
            args, kwargs);
      },
      h::doc({R"doc(pixel_to_ray_batch($self, pixels)
--

The unit rays of an (N, 2) array of pixels.

Parameters: pixels: float64 (N, 2), pixels (u, v), any layout.
Returns: float64 array (N, 3) of unit camera-frame rays, as pixel_to_ray gives them; (0, 0) for N = 0.
Conventions: )doc", h::docs::kCameraFrame, R"doc(.
Raises: ValueError "pixels must have shape (N, 2)"; TypeError naming pixels for an array that is not float64 with two dimensions (lists
are refused).)doc"}));

  namespace fit = orvane_core::camera::distortion::pinhole_fit;
  h::def_method(cls, "best_fit_inside_pinhole", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    // The core function is passed by address and best_fit does the rest. The display name is
    // passed separately and has to follow the Python name by hand.
    return best_fit(c, "CameraIntrinsics.best_fit_inside_pinhole()", &fit::best_fit_inside_pinhole, args, kwargs);
  }, h::doc({R"doc(best_fit_inside_pinhole($self, width, height)
--

The PINHOLE camera of this size with the widest view whose every pixel lands inside this camera's image.

Parameters: width: the new camera's width in pixels, an int from 0 to 2^32 - 1; height: its height.
Returns: CameraIntrinsics of model PINHOLE, fx = fy, principal point (width / 2, height / 2), without a
black border.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; ValueError "camera model '<m>' is not a perspective projection and cannot be converted to a
pinhole" for the fisheye and equirectangular models; TypeError or OverflowError naming the argument for a
size that is not such an int.)doc"}));
  h::def_method(cls, "best_fit_outside_pinhole", [](const PyCameraIntrinsics& c, py::args args, py::kwargs kwargs) {
    // Differs from the inside fit in the core function and the display name alone. In both, a size
    // of 640 by 480 puts the new principal point at (320, 240), wherever this camera has its own.
    return best_fit(c, "CameraIntrinsics.best_fit_outside_pinhole()", &fit::best_fit_outside_pinhole, args, kwargs);
  }, h::doc({R"doc(best_fit_outside_pinhole($self, width, height)
--

The PINHOLE camera of this size with the narrowest view that still covers every pixel of this camera.

Parameters: width: the new camera's width in pixels, an int from 0 to 2^32 - 1; height: its height.
Returns: CameraIntrinsics of model PINHOLE, fx = fy, principal point (width / 2, height / 2), possibly with
black borders.
Raises: )doc", h::docs::kUnusableCameraRaises, R"doc(; ValueError "camera model '<m>' is not a perspective projection and cannot be converted to a
pinhole" for the fisheye and equirectangular models; TypeError or OverflowError naming the argument for a
size that is not such an int.)doc"}));
}

}  // namespace orvane_py::geometry
