/*
 * Builds warp maps from cameras, poses, patches or numpy arrays and resamples uint8 images through
 * them, as the Python classes WarpMap and ImagePyramid. A call binds its raw args and kwargs,
 * converts the values, then runs the core code. The static builders end in wrap(), which gives
 * each new map its own borrow flag. Methods hold that flag while they work, shared to read and
 * exclusive where decompositions may be stored in the map. The flag is needed because some steps
 * release the interpreter lock, and other Python threads can then reach the same object.
 */
#include "orvane_py/flow/warp.hpp"

#include "orvane_py/helpers/pybind.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core/camera/remap.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/patches/oriented_patch.hpp"

namespace orvane_py::flow::warp {

namespace h = orvane_py::helpers;
namespace remap = orvane_core::camera::remap;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;
using orvane_core::camera::image::ImageU8View;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core::camera::warp_map::WarpMap;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::geometry::RotQuaternion;
using Shared = h::BorrowFlag::Shared;
using Exclusive = h::BorrowFlag::Exclusive;

// The static builders end here. The map is moved, not copied, into a PyWarpMap whose empty braces
// leave the borrow flag in its initial state, and py::cast moves that temporary into the new
// Python object.
py::object wrap(WarpMap&& map) { return py::cast(PyWarpMap{std::move(map), {}}); }

namespace warp_local {

// A copy of the wrapped value of a `W` in slot i, read under a shared borrow.
template <class W>
auto value_arg(const h::BoundArgs& a, std::size_t i, const char* class_name) {
  // The lambda's deduced return type drops the reference, so w.value is copied, and the copy is
  // complete before the borrow ends. Callers then compute on their own value with no borrow held.
  // Both the class check and the borrow run inside with_note, so an error from either is tied to
  // the argument's name.
  return h::with_note(a.name(i), [&] {
    const W& w = h::instance<W>(a[i], class_name);
    Shared read(w.borrow);
    return w.value;
  });
}

CameraIntrinsics camera_arg(const h::BoundArgs& a, std::size_t i) {
  return value_arg<geometry::PyCameraIntrinsics>(a, i, "CameraIntrinsics");
}
RigidTransform pose_arg(const h::BoundArgs& a, std::size_t i) {
  return value_arg<geometry::PyRigidTransform>(a, i, "RigidTransform");
}
// The fallback of 16 is repeated in the signatures of both remap_aniso docstrings, so the three
// have to change together. Zero lies in the accepted range and is passed on to the core code.
std::uint32_t anisotropy_arg(const h::BoundArgs& a, std::size_t i) {
  return a.present(i) ? h::u32_arg(a, i) : 16;
}
// Yields an ImageU8, which holds its own pixels, where remap_bilinear gets by with a view.
// make_pyramid depends on this, since it moves the image into the pyramid.
ImageU8 image_arg(const h::BoundArgs& a, std::size_t i) {
  return h::with_note(a.name(i), [&] { return extract_image_u8(a[i]); });
}

// Every pixel of dst is mapped through both cameras.
void refuse_unusable(const CameraIntrinsics& src, const CameraIntrinsics& dst) {
  // src is tested first, so when neither camera can be used the error names src.
  geometry::refuse_unusable_camera("src", src);
  geometry::refuse_unusable_camera("dst", dst);
}

py::object from_cameras(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("WarpMap.from_cameras()", {h::req("src"), h::req("dst")}, args, kwargs);
  const CameraIntrinsics src = camera_arg(a, 0), dst = camera_arg(a, 1);
  // The check follows both conversions, so a dst of the wrong class raises TypeError even if src
  // is an unusable camera.
  refuse_unusable(src, dst);
  return wrap(WarpMap::from_cameras(src, dst));
}

py::object from_cameras_with_rotation(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("WarpMap.from_cameras_with_rotation()",
                        {h::req("src"), h::req("dst"), h::req("rot_src_from_dst")}, args, kwargs);
  const CameraIntrinsics src = camera_arg(a, 0), dst = camera_arg(a, 1);
  const RotQuaternion rot = value_arg<geometry::PyRotQuaternion>(a, 2, "RotQuaternion");
  refuse_unusable(src, dst);
  return wrap(WarpMap::from_cameras_with_rotation(src, dst, rot));
}

py::object from_cameras_with_pose(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "WarpMap.from_cameras_with_pose()",
      {h::req("src"), h::req("dst"), h::req("src_from_world"), h::req("dst_from_world"), h::req("depth")},
      args, kwargs);
  const CameraIntrinsics src = camera_arg(a, 0), dst = camera_arg(a, 1);
  // Slots 2 and 3 have the same type, so swapping them would still compile but would exchange the
  // source and destination poses.
  const RigidTransform src_pose = pose_arg(a, 2), dst_pose = pose_arg(a, 3);
  // No range check is made on depth, because infinity and NaN are valid inputs that select the
  // rotation-only map.
  const double depth = h::f64_arg(a, 4);
  refuse_unusable(src, dst);
  return wrap(WarpMap::from_cameras_with_pose(src, dst, src_pose, dst_pose, depth));
}

py::object from_patch(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("WarpMap.from_patch()",
                        {h::req("patch"), h::req("camera"), h::req("cam_from_world"), h::req("resolution")},
                        args, kwargs);
  const auto patch = value_arg<patches::PyOrientedPatch>(a, 0, "OrientedPatch");
  const CameraIntrinsics camera = camera_arg(a, 1);
  const RigidTransform pose = pose_arg(a, 2);
  const std::uint32_t resolution = h::u32_arg(a, 3);
  // The overload without a name words its error as "the camera", there being no src and dst to
  // tell apart. It runs after resolution is converted, so a bad resolution is reported first.
  geometry::refuse_unusable_camera(camera);
  return wrap(WarpMap::from_patch(patch, camera, pose, resolution));
}

py::object from_numpy(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("WarpMap.from_numpy()", {h::req("map_x"), h::req("map_y")}, args, kwargs);
  // Asking for exactly two dimensions is what makes shape(0) and shape(1) valid to read below.
  const py::array x = h::array_arg<float>(a, 0, 2);
  const py::array y = h::array_arg<float>(a, 1, 2);
  // Comparing element counts would not do: shapes (2, 3) and (3, 2) both hold six values but lay
  // out different pixels.
  if (x.shape(0) != y.shape(0) || x.shape(1) != y.shape(1))
    h::raise_value_error("map_x and map_y must have the same shape");
  // The sides are narrowed to 32 bits in the return statement, which would silently drop the
  // higher bits: a side of 4294967301 would become 5. Arrays with a side of 0 pass and give a map
  // without coordinates.
  constexpr auto kMax = static_cast<py::ssize_t>(std::numeric_limits<std::uint32_t>::max());
  if (x.shape(0) > kMax || x.shape(1) > kMax)
    h::raise_value_error("map_x and map_y are too large for a warp map");
  // ArrayElements gives access by element number in row order whatever the memory layout, so a
  // transposed or sliced map_y still pairs up with map_x.
  h::ArrayElements<float> xs(x), ys(y);
  std::vector<float> coordinates(2 * xs.size());
  // The map stores x and y interleaved, row by row. Inputs of shape (2, 3) have 6 pixels and need
  // 12 floats; row 1, column 1 is k = 1 * 3 + 1 = 4 and fills entries 8 and 9. NaN is copied like
  // any other value.
  for (std::size_t k = 0; k < xs.size(); ++k) {
    coordinates[2 * k] = xs[k];
    coordinates[2 * k + 1] = ys[k];
  }
  // numpy shapes are (height, width) but the constructor takes the width first, hence shape(1)
  // before shape(0).
  return wrap(WarpMap(static_cast<std::uint32_t>(x.shape(1)), static_cast<std::uint32_t>(x.shape(0)),
                      std::move(coordinates)));
}

py::object to_numpy(const PyWarpMap& self, py::args args, py::kwargs kwargs) {
  // The empty parameter list is what makes any argument an error.
  h::bind_args("WarpMap.to_numpy()", {}, args, kwargs);
  // Other readers of the map, such as remap_bilinear, can hold a shared borrow at the same time,
  // while a remap_aniso tried meanwhile is refused instead of writing to the map.
  Shared read(self.borrow);
  const WarpMap& m = self.value;
  // A map built on demand is computed here, off the interpreter lock.
  h::without_gil([&] { (void)m.coordinates(); });
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(m.height()),
                                       static_cast<py::ssize_t>(m.width())};
  py::array_t<float> x(shape), y(shape);
  // The coordinates were computed by the call above, so this one only fetches them and no map
  // computation runs under the interpreter lock.
  const auto coordinates = m.coordinates();
  float* xd = x.mutable_data();
  float* yd = y.mutable_data();
  // Reverses the interleaving done in from_numpy. The new arrays are contiguous and row-major, so
  // pixel k has the same flat index in both; a map 3 wide and 2 high has 12 coordinates and k runs
  // from 0 to 5.
  for (std::size_t k = 0; k < coordinates.size() / 2; ++k) {
    xd[k] = coordinates[2 * k];
    yd[k] = coordinates[2 * k + 1];
  }
  return py::make_tuple(x, y);
}

py::object remap_bilinear(const PyWarpMap& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("WarpMap.remap_bilinear()", {h::req("image")}, args, kwargs);
  Shared read(self.borrow);
  // The optional lets the holder be constructed inside with_note and still outlive it. It has to
  // stay alive until the kernel returns, because source is a view of its pixels.
  std::optional<h::ImageU8Arg> image;
  h::with_note(a.name(0), [&] { image.emplace(a[0]); });
  const ImageU8View& source = image->view();
  const std::uint32_t w = self.value.width(), ht = self.value.height(), c = source.channels();
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(ht), static_cast<py::ssize_t>(w)};
  // One channel drops the last axis, so an image of shape (H, W, 1) also comes back
  // two-dimensional; with three channels the shape is (height, width, 3).
  if (c != 1) shape.push_back(c);
  // The kernel writes every byte of the new array, row by row in parallel, so it is never cleared first.
  py::array_t<std::uint8_t> out(shape);
  // The size_t operand stands first so that the whole product is computed in that type. In 32
  // bits, w * ht would wrap for a 70000 x 70000 map, whose 4900000000 pixels exceed 4294967295.
  // The pointer is also taken here, before the lock is released, so the kernel needs no Python
  // object.
  const std::span<std::uint8_t> bytes(out.mutable_data(), std::size_t{w} * ht * c);
  h::without_gil([&] {
    // Memory pages are normally assigned on first write, so the advice has to come before the
    // kernel touches the buffer.
    orvane_archive_io::advise_huge_pages(bytes.data(), bytes.size());
    remap::remap_bilinear_into(source, self.value, bytes);
  });
  return out;
}

py::object map_remap_aniso(PyWarpMap& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("WarpMap.remap_aniso()", {h::req("image"), h::opt("max_anisotropy")}, args, kwargs);
  // Exclusive because compute_svd() stores its result in the map. The borrow is taken before the
  // lock is released below, so a thread that enters with the same map during coordinates() gets an
  // error and never sees a half-updated map.
  Exclusive write(self.borrow);
  // Converted ahead of the image, so a bad max_anisotropy raises before any pixels are copied.
  const std::uint32_t max_anisotropy = anisotropy_arg(a, 1);
  const ImageU8 image = image_arg(a, 0);
  h::without_gil([&] { (void)self.value.coordinates(); });
  // By now the coordinates exist, whether the map was built on demand or not. The has_svd() test
  // makes this a one-time cost: later calls with the same map, here or through a pyramid, reuse
  // the stored decompositions.
  if (!self.value.has_svd()) self.value.compute_svd();
  // This route builds a pyramid of the image on each call; for many maps over one image,
  // pyramid_remap_aniso reuses a single one.
  return image_u8_to_pyobject(remap::remap_aniso(image, self.value, max_anisotropy));
}

PyImagePyramid make_pyramid(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("ImagePyramid()", {h::req("image")}, args, kwargs);
  ImageU8 image = image_arg(a, 0);
  // The sizes are read before the image is moved from. For 640 x 480 the shorter side gives
  // floor(log2(480)) = 8, hence 9 levels, that side running 480, 240, 120, 60, 30, 15, 7, 3, 1.
  const std::size_t levels = ImageU8Pyramid::full_levels(image.width(), image.height());
  return PyImagePyramid{ImageU8Pyramid::from_image(std::move(image), levels), {}};
}

py::object pyramid_remap_aniso(const PyImagePyramid& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("ImagePyramid.remap_aniso()", {h::req("warp_map"), h::opt("max_anisotropy")}, args,
                        kwargs);
  // The explicit return type keeps this a reference to the caller's object. Without it the lambda
  // would return a copy, and the borrow and the stored decompositions would belong to that copy.
  auto& map =
      h::with_note("warp_map", [&]() -> PyWarpMap& { return h::instance<PyWarpMap>(a[0], "WarpMap"); });
  const std::uint32_t max_anisotropy = anisotropy_arg(a, 1);
  // The pyramid is only read, so several threads may use one pyramid at once, provided each brings
  // its own map; sharing the map as well fails on the exclusive borrow.
  Shared read(self.borrow);
  Exclusive write(map.borrow);
  // Same order as in map_remap_aniso: coordinates first, then decompositions if the map has none
  // yet, then the resampling.
  h::without_gil([&] { (void)map.value.coordinates(); });
  if (!map.value.has_svd()) map.value.compute_svd();
  return image_u8_to_pyobject(remap::remap_aniso_with_pyramid(self.value, map.value, max_anisotropy));
}

}  // namespace warp_local

// The bound functions receive raw args and kwargs, so Python learns their parameters from the
// first docstring line, the one closed by "--". Keep that line in step with the list each function
// gives to bind_args.
void register_warp(py::module_& m) {
  using namespace warp_local;
  auto map = h::make_class<PyWarpMap>(
      m, "WarpMap",
      "A per-pixel map from destination pixels to source-image positions.\n\n"
      "Made by its static methods (from_cameras, from_cameras_with_rotation, from_cameras_with_pose, "
      "from_patch, from_numpy); it has no constructor. Entries are source pixel coordinates in the "
      "pixel-centre convention, (NaN, NaN) where a destination pixel has no source.");
  h::def_static(
      map, "from_cameras", from_cameras,
      "from_cameras(src, dst)\n--\n\n"
      "Build a warp map from source and destination camera intrinsics.\n\n"
      "Parameters: src: CameraIntrinsics of the source image (the real camera, to undistort); dst: "
      "CameraIntrinsics of the destination (a pinhole camera, to undistort).\n"
      "Returns: WarpMap of dst's size: per destination pixel centre, its ray projected by src; NaN where the "
      "ray has no source pixel or falls outside the source image.\n"
      "Conventions: both cameras share centre and orientation; pixel-centre convention.\n"
      "Raises: TypeError if src or dst is not a CameraIntrinsics; ValueError, before any work, for a camera "
      "no computation can use (\"camera src (<model>) has <parameter> = <value>; a focal length must be a finite number greater than 0\", " "\"...; a camera parameter must be a finite number\" or \"...; with it the camera's pixels do not map to finite rays and back\", or dst).");
  h::def_static(
      map, "from_cameras_with_rotation", from_cameras_with_rotation,
      "from_cameras_with_rotation(src, dst, rot_src_from_dst)\n--\n\n"
      "Build a warp map that assumes the scene is infinitely far away.\n\n"
      "Parameters: src: CameraIntrinsics of the source image; dst: CameraIntrinsics of the destination; "
      "rot_src_from_dst: RotQuaternion taking a ray from the destination camera's frame into the source's.\n"
      "Returns: WarpMap of dst's size; only the relative rotation matters, the identity giving "
      "from_cameras.\n"
      "Conventions: pixel-centre convention; rays in camera frames.\n"
      "Raises: TypeError if an argument has the wrong class; ValueError, before any work, for a camera no "
      "computation can use, as from_cameras gives it.");
  h::def_static(
      map, "from_cameras_with_pose", from_cameras_with_pose,
      "from_cameras_with_pose(src, dst, src_from_world, dst_from_world, depth)\n--\n\n"
      "Build a warp map that places the scene at a radial distance from the destination camera.\n\n"
      "Parameters: src: CameraIntrinsics of the source image; dst: CameraIntrinsics of the destination; "
      "src_from_world: RigidTransform, the source camera's world-to-camera pose; dst_from_world: "
      "RigidTransform, the destination camera's; depth: float, the radius of the "
      "sphere around the destination centre where every destination ray meets the scene (not a z-depth).\n"
      "Returns: WarpMap of dst's size; a non-finite depth (infinity or NaN) uses only the relative rotation "
      "R_src*R_dst^T, as from_cameras_with_rotation does.\n"
      "Conventions: poses map world to camera (p_cam = R*p + t); pixel-centre convention.\n"
      "Raises: TypeError if an argument has the wrong class or depth is not a number; ValueError, before any "
      "work, for a camera no computation can use, as from_cameras gives it.");
  h::def_static(
      map, "from_patch", from_patch,
      "from_patch(patch, camera, cam_from_world, resolution)\n--\n\n"
      "Build a warp map sampling a camera's image over an oriented 3D patch.\n\n"
      "Parameters: patch: OrientedPatch in world coordinates; camera: CameraIntrinsics of the image; "
      "cam_from_world: RigidTransform, the camera's world-to-camera pose; resolution: int, the grid's side "
      "(0 is taken as 1).\n"
      "Returns: WarpMap of resolution x resolution: the source position of each grid cell of the patch, NaN "
      "behind the camera, outside the model's domain or outside the image.\n"
      "Conventions: grid columns step along +u_axis and rows along -v_axis; pixel-centre convention.\n"
      "Raises: ValueError, before any work, for a camera no computation can use (\"the camera (<model>) has "
      "...\", as from_cameras gives it); TypeError if an argument has the wrong class; TypeError or "
      "OverflowError if resolution is "
      "not an int in the unsigned 32-bit range.");
  h::def_static(
      map, "from_numpy", from_numpy,
      "from_numpy(map_x, map_y)\n--\n\n"
      "Build a warp map directly from per-pixel source-coordinate maps.\n\n"
      "Parameters: map_x: float32 (H, W), any layout, the source x of each destination pixel, NaN for no "
      "source; map_y: float32 (H, W), the source y likewise. Nothing is validated or clipped.\n"
      "Returns: WarpMap of width W and height H.\n"
      "Conventions: source pixel coordinates in the pixel-centre convention.\n"
      "Raises: TypeError if an array is not a 2-D float32 array; ValueError if the shapes differ.");
  // The $ before self is CPython's mark for the bound parameter in a text signature; the static
  // builders above receive no instance and have none.
  h::def_method(
      map, "to_numpy", to_numpy,
      "to_numpy($self)\n--\n\n"
      "Return the map data as two numpy arrays (map_x, map_y).\n\n"
      "Parameters: none.\n"
      "Returns: tuple (map_x, map_y) of new float32 (height, width) arrays; from_numpy of them gives the "
      "same coordinates bit for bit, NaN included.\n"
      "Conventions: source pixel coordinates in the pixel-centre convention.\n"
      "Raises: TypeError if an argument is given.");
  h::def_method(
      map, "remap_bilinear", remap_bilinear,
      "remap_bilinear($self, image)\n--\n\n"
      "Apply the warp map to an image using bilinear interpolation.\n\n"
      "Parameters: image: uint8 (H, W) or (H, W, C) with C 1, 3 or 4, any layout.\n"
      "Returns: uint8 (height, width) for one channel, else (height, width, C): each pixel with a finite "
      "source position the bilinear blend of the four source pixels around it (edges clamped), 0 where the "
      "position has a NaN or the image has no pixels.\n"
      "Conventions: pixel-centre convention (source pixel i spans [i, i + 1)).\n"
      "Raises: TypeError if image is not a 2-D or 3-D uint8 array; ValueError if its channel count is not "
      "1, 3 or 4.");
  // The bound function takes self as non-const, unlike to_numpy and remap_bilinear, because it may
  // store decompositions in the map.
  h::def_method(
      map, "remap_aniso", map_remap_aniso,
      "remap_aniso($self, image, max_anisotropy=16)\n--\n\n"
      "Apply the warp map with anisotropic filtering.\n\n"
      "Parameters: image: uint8 (H, W) or (H, W, C) with C 1, 3 or 4, any layout; max_anisotropy (default "
      "16): int, the most taps along the major axis of each pixel's footprint.\n"
      "Returns: uint8 (height, width) for one channel, else (height, width, C), sampled from a pyramid of "
      "the image built for this call; 0 where the source position has a NaN or the image has no pixels.\n"
      "Conventions: pixel-centre convention; the map keeps the decompositions it computes for later calls.\n"
      "Raises: TypeError if image is not a 2-D or 3-D uint8 array; TypeError or OverflowError if "
      "max_anisotropy is not an int in the unsigned 32-bit range; ValueError if the channel count is not 1, "
      "3 or 4; RuntimeError \"Already borrowed\" while another call uses the map.");
  // The getter lambdas take the core WarpMap, not PyWarpMap, so def_getter has to unwrap the value
  // before calling them.
  h::def_getter(
      map, "width", [](const WarpMap& w) { return py::int_(w.width()); }, "The destination width.\n\nReturns: int, pixels.");
  h::def_getter(
      map, "height", [](const WarpMap& w) { return py::int_(w.height()); }, "The destination height.\n\nReturns: int, pixels.");

  auto pyramid = h::make_class<PyImagePyramid>(
      m, "ImagePyramid",
      "ImagePyramid(image)\n--\n\n"
      "A Gaussian image pyramid for repeated anisotropic resampling.\n\n"
      "Parameters: image: uint8 (H, W) or (H, W, C) with C 1, 3 or 4, any layout; level 0 is a copy of it "
      "and each further level a half-size box-filter downsample of the one before, while both sides are at "
      "least 2, up to max(floor(log2(max(min(W, H), 1))), 1) + 1 levels.\n"
      "Raises: TypeError if image is not a 2-D or 3-D uint8 array; ValueError if its channel count is not 1, "
      "3 or 4.");
  {
    // By default pybind11 puts a generated signature ahead of the docstring, which would push the
    // handwritten one off the first line. The options object restores the earlier setting when it
    // is destroyed, so the braces limit the change to this constructor.
    py::options options;
    options.disable_function_signatures();
    // The factory returns a PyImagePyramid by value, and pybind11 moves it into the new instance.
    // Parameter names and errors are handled by bind_args in make_pyramid, as for the other
    // functions.
    pyramid.def(py::init([](py::args args, py::kwargs kwargs) { return make_pyramid(args, kwargs); }),
                py::doc("__init__(self, image)\n--\n\n"));
  }
  h::def_method(
      pyramid, "remap_aniso", pyramid_remap_aniso,
      "remap_aniso($self, warp_map, max_anisotropy=16)\n--\n\n"
      "Anisotropically resample a warp map through this prebuilt pyramid.\n\n"
      "Parameters: warp_map: WarpMap; max_anisotropy (default 16): int, the most taps along the major axis "
      "of each pixel's footprint.\n"
      "Returns: uint8 (height, width) for one channel, else (height, width, C); equal to "
      "warp_map.remap_aniso of the pyramid's image.\n"
      "Conventions: pixel-centre convention; the map keeps the decompositions it computes for later calls.\n"
      "Raises: TypeError if warp_map is not a WarpMap; TypeError or OverflowError if max_anisotropy is not "
      "an int in the unsigned 32-bit range; RuntimeError \"Already borrowed\" while another call uses the "
      "map.");
  // Counts level 0 too, so an image of 640 x 480 reports 9.
  h::def_getter(
      pyramid, "num_levels", [](const ImageU8Pyramid& p) { return py::int_(p.size()); },
      "The number of levels.\n\nReturns: int, level 0 being the source image.");
}

}  // namespace orvane_py::flow::warp
