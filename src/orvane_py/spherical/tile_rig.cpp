/*
 * Binds the spherical tile rig to Python: the constructor and the file reader make a core rig, and
 * the methods query it, move it, warp images to and from its atlas, or write it out. Each wrapper
 * pairs the core rig with a borrow flag. Atlas computations and file access run without the GIL,
 * so the flag is what guards a rig in use against a change from another thread: readers take it
 * shared, the two mutators exclusive. Input is checked before the GIL is dropped, and results
 * become Python objects once it is held again.
 */
#include "orvane_py/spherical/tile_rig.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "orvane_camrig_format/camrig_error.hpp"
#include "orvane_core/spherical/tile_rig_camrig.hpp"
#include "orvane_py/flow/warp.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/helpers/result_size.hpp"

namespace orvane_py::spherical {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace tr = orvane_core::spherical::tile_rig;
using geometry::PyCameraIntrinsics;
using geometry::PyRotQuaternion;
using geometry::PySe3Transform;
using RigW = PySphericalTileRig;

namespace {

// Copies the components into a new list, so a caller who edits the list does not touch the rig.
py::list rig_vec3_list(const tr::Vec3& v) {
  py::list out;
  for (double c : v) out.append(c);
  return out;
}

// Turns argument i into a tile index below len(). Negative numbers do not count from the end as in
// a Python sequence; the unsigned conversion refuses them. With 12 tiles, 11 passes and 12 raises.
// The caller must already hold a borrow on w, because the length is read here and the index is
// used right after.
std::size_t rig_tile_index(const RigW& w, const h::BoundArgs& a, std::size_t i) {
  const std::uint64_t idx = h::convert_arg(a, i, h::to_u64);
  if (idx >= w.value.len())
    h::raise_index_error(fmt::format("tile index {} out of range (n = {})", idx, w.value.len()));
  return static_cast<std::size_t>(idx);
}

// MemoryError before a result of `bytes_per_pixel` per pixel of the camera `argument` is made.
void check_camera_result(const char* argument, const orvane_core::camera::intrinsics::CameraIntrinsics& camera,
                         std::uint64_t bytes_per_pixel, const char* what) {
  // Multiplied as long double, since the product of two sides can pass 32 bits: 65536 x 65536 is
  // already 2^32 pixels.
  const long double pixels = static_cast<long double>(camera.width) * static_cast<long double>(camera.height);
  h::check_memory(fmt::format("{} ({} x {} pixels)", argument, camera.width, camera.height),
                  pixels * static_cast<long double>(bytes_per_pixel), what);
}

// Splits reading failures by their cause: an error of the camera-rig file layer becomes an
// OSError, while a file that was read but does not describe a usable tile rig becomes a
// ValueError. Call it with the GIL held.
[[noreturn]] void raise_rig_conversion_error(const tr::camrig::CamRigConversionError& e) {
  if (e.kind == tr::camrig::CamRigConversionError::Kind::CamRig) h::raise_camrig_error_as_os_error(e.camrig);
  h::raise_value_error(e.message());
}

// The rig's file name stem when it is valid UTF-8, else "rig".
std::string rig_default_name(const std::filesystem::path& path) {
  // For "out/dome.camrig" the stem is "dome". The stem is taken as raw bytes, which on POSIX
  // systems need not be valid UTF-8.
  const std::string stem = path.stem().string();
  // Decoded only to learn whether the bytes are strict UTF-8; the resulting str is dropped again
  // and the C++ string is returned. This needs the GIL.
  PyObject* decoded = PyUnicode_DecodeUTF8(stem.data(), static_cast<Py_ssize_t>(stem.size()), "strict");
  if (decoded == nullptr) {
    // A failed decode leaves a UnicodeDecodeError pending. Without the clear it would surface in
    // some later, unrelated Python call although the fallback name was found.
    PyErr_Clear();
    return "rig";
  }
  Py_DECREF(decoded);
  return stem.empty() ? "rig" : stem;
}

// The defaults quoted here are set elsewhere: 1.15 in construct_tile_rig, the relax values in
// SphereRelaxParams. The signature is repeated in the __init__ doc of add_tile_rig_class, so a
// changed argument or default has to be carried to each place.
constexpr const char* kTileRigDoc = R"doc(SphericalTileRig(n, arc_per_pixel, centre=None, overlap_factor=1.15, atlas_cols=None, relax_iterations=50, relax_step_size=0.05, relax_cutoff_multiplier=5.0, seed=None)
--

n identical square pinhole tiles around one centre, looking along directions spread evenly over the sphere.

Parameters: n: tile count, at least 2; arc_per_pixel: wanted angle of one tile pixel in radians; centre
(default None): three floats, None for the origin; overlap_factor (default 1.15): the half field of view as a
multiple of the measured coverage angle; atlas_cols (default None): tile columns of the atlas, None for
ceil(√n), 0 for 1; relax_iterations (default 50): relaxation passes of the tile directions; relax_step_size
(default 0.05): step per pass in spacings √(4π/n); relax_cutoff_multiplier (default 5.0): the neighbour
radius in spacings; seed (default None): an unsigned 64-bit seed, None for
directions that differ from call to call.
Raises: ValueError "n must be >= 2", "arc_per_pixel must be finite and > 0", "overlap_factor must be finite
and >= 1.0", "centre must contain only finite components", or "half_fov_rad must be below pi/2; raise n or
lower overlap_factor" when the tiles would need a half field of view of π/2 or more, or
"relax_step_size must be finite and within [0, 1e18]"; MemoryError "n = <n> needs <b> bytes of point and
neighbour storage, more than this machine's memory holds" before anything is allocated; KeyboardInterrupt
when Ctrl-C stops the relaxation; TypeError naming the argument for a value of the wrong type;
OverflowError naming it for a negative or too large int.)doc";

// Builds the rig in three stages: convert the arguments, refuse a tile count whose storage would
// not fit in memory, then let the core validate the values and relax the directions. The numbers
// passed to a are positions in the list given to bind_args, so inserting an argument shifts every
// later one.
RigW construct_tile_rig(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("SphericalTileRig()",
                        {h::req("n"), h::req("arc_per_pixel"), h::opt("centre"), h::opt("overlap_factor"),
                         h::opt("atlas_cols"), h::opt("relax_iterations"), h::opt("relax_step_size"),
                         h::opt("relax_cutoff_multiplier"), h::opt("seed")},
                        args, kwargs);
  tr::SphericalTileRigParams p;
  p.n = h::convert_arg(a, 0, h::to_u64);
  p.arc_per_pixel = h::f64_arg(a, 1);
  // None leaves the centre that SphericalTileRigParams starts with.
  if (a.given(2)) p.centre = h::convert_arg(a, 2, [](py::handle x) { return h::to_f64_array<3>(x); });
  p.overlap_factor = a.present(3) ? h::f64_arg(a, 3) : 1.15;
  // None and 0 are different requests: None leaves the field unset, so the core picks the columns,
  // while 0 is handed on as a value. For 10 tiles None gives ceil(√10) = 4 columns and therefore 3
  // rows.
  if (a.given(4)) p.atlas_cols = h::u32_arg(a, 4);
  tr::SphereRelaxParams relax;
  if (a.present(5)) relax.iterations = h::u32_arg(a, 5);
  // Shares its range check with the sphere point function, so a bad step is reported here, before
  // the core looks at n or arc_per_pixel.
  if (a.present(6)) relax.step_size = relax_step_size_arg(a, 6);
  if (a.present(7)) relax.cutoff_multiplier = static_cast<float>(h::f64_arg(a, 7));
  if (a.given(8)) relax.seed = h::convert_arg(a, 8, h::to_u64);
  p.relax = relax;
  // A direction, its basis and its index entry beside the relaxation's own storage.
  constexpr std::uint64_t kTileBytes = 104;
  // Fewer than two tiles skip the estimate so that create can answer with its own message about n.
  // With the default cutoff and at least 80 tiles, each costs 64 + 104 + 320 = 488 bytes, so
  // 100,000 tiles need 48.8 MB.
  if (p.n >= 2) check_sphere_point_storage("n", p.n, relax.cutoff_multiplier, kTileBytes);
  auto rig = h::interruptible(
      [&](const orvane_progress::Progress& progress) { return tr::SphericalTileRig::create(p, progress); });
  // An interrupt has already been raised inside interruptible, so what arrives here is a refused
  // parameter, such as a half field of view that reaches π/2.
  if (!rig) h::raise_value_error(rig.error().message());
  // The empty braces give the new wrapper a fresh borrow flag that nobody holds.
  return RigW{std::move(*rig), {}};
}

// The getter lambdas receive the core rig itself, not the wrapper. Lambdas that take a RigW, here
// and in the functions below, have to take the borrow on their own.
void add_rig_properties(py::class_<RigW>& cls) {
  h::def_getter(cls, "n", [](const tr::SphericalTileRig& r) { return r.len(); },
                "The number of tiles.\n\nReturns: int.");
  h::def_getter(cls, "centre", [](const tr::SphericalTileRig& r) { return rig_vec3_list(r.centre()); },
                "The world-space centre every tile shares.\n\nReturns: list of 3 floats.");
  h::def_getter(cls, "half_fov_rad", [](const tr::SphericalTileRig& r) { return r.half_fov_rad(); },
                "Every tile's half field of view, from its axis to the middle of an edge.\n\nReturns: float, "
                "radians.");
  h::def_getter(cls, "measured_max_nn_angle", [](const tr::SphericalTileRig& r) { return r.measured_max_nn_angle(); },
                "The largest angle between a tile direction and its nearest other one.\n\nReturns: float, radians.");
  h::def_getter(cls, "measured_max_coverage_angle",
                [](const tr::SphericalTileRig& r) { return r.measured_max_coverage_angle(); },
                "The largest angle between a sphere direction and its nearest tile, measured on probes.\n\n"
                "Returns: float, radians.");
  h::def_getter(cls, "patch_size", [](const tr::SphericalTileRig& r) { return r.patch_size(); },
                "The side of every tile's square image.\n\nReturns: int, pixels.");
  h::def_getter(cls, "atlas_cols", [](const tr::SphericalTileRig& r) { return r.atlas_cols(); },
                "The tile columns of the atlas.\n\nReturns: int, at least 1.");
  h::def_getter(cls, "atlas_rows", [](const tr::SphericalTileRig& r) { return r.atlas_rows(); },
                "The tile rows of the atlas.\n\nReturns: int, ceil(n / atlas_cols).");
  h::def_getter(cls, "atlas_size", [](const tr::SphericalTileRig& r) {
    // Empty when a side passes 32 bits. For example, 100 columns of 50,000,000 pixels make
    // 5,000,000,000, above the limit of 4,294,967,295.
    const auto size = r.try_atlas_size();
    if (!size) h::raise(PyExc_MemoryError, "the atlas size does not fit 32 bits");
    return py::make_tuple(size->first, size->second);
  }, "The atlas size.\n\nReturns: tuple (width, height) in pixels: (atlas_cols·patch_size, "
     "atlas_rows·patch_size).\nRaises: MemoryError if a side does not fit 32 bits.");
  // Bound with plain cls.def, so it takes the shared borrow explicitly before reading the length.
  cls.def("__len__", [](const RigW& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return w.value.len();
  });
}

// The index methods share one pattern: bind the arguments, take the shared borrow, check the
// index, and copy the result into Python objects while the borrow is still held. The two mutators
// at the end take the borrow exclusively instead.
void add_rig_tile_methods(py::class_<RigW>& cls) {
  h::def_method(cls, "direction", [](const RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.direction()", {h::req("idx")}, args, kwargs);
    // Taken before the index check and held until the list is built. The scope ends it on the
    // IndexError path too.
    h::BorrowFlag::Shared read(w.borrow);
    return rig_vec3_list(w.value.direction(rig_tile_index(w, a, 0)));
  }, R"doc(direction($self, idx)
--

Tile idx's unit look direction in the world frame.

Parameters: idx: tile index, a non-negative int.
Returns: list of 3 floats.
Raises: IndexError "tile index <idx> out of range (n = <n>)" for idx >= n.)doc");

  h::def_nullary(cls, "directions", "SphericalTileRig.directions()", [](const tr::SphericalTileRig& r) {
    // Row-major: tile i fills flat[3i] to flat[3i + 2], so the y component of tile 2 sits at index
    // 7. The order has to match the (n, 3) shape given below.
    std::vector<double> flat;
    flat.reserve(3 * r.len());
    for (const auto& d : r.directions()) flat.insert(flat.end(), d.begin(), d.end());
    return h::adopt_vector(std::move(flat), {r.len(), 3});
  }, R"doc(directions($self)
--

Every tile's unit look direction, in tile order.

Returns: float64 array (n, 3).)doc");

  h::def_method(cls, "basis", [](const RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.basis()", {h::req("idx")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    // b may refer into the rig, so the shared borrow must last until both vectors are copied into
    // lists.
    const auto& b = w.value.basis(rig_tile_index(w, a, 0));
    return py::make_tuple(rig_vec3_list(b[0]), rig_vec3_list(b[1]));
  }, R"doc(basis($self, idx)
--

Tile idx's tangent basis (e_right, e_up) in the world frame, with e_right × e_up = −direction.

Parameters: idx: tile index, a non-negative int.
Returns: tuple (e_right, e_up), each a list of 3 floats.
Raises: IndexError "tile index <idx> out of range (n = <n>)" for idx >= n.)doc");

  h::def_method(cls, "tile_rotation", [](const RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.tile_rotation()", {h::req("idx")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    // The third column is −direction, so the camera's forward axis (0, 0, −1) maps to
    // −(−direction), the tile's look direction. Changing that sign would turn every tile around.
    return geometry::mat3_to_py(w.value.tile_rotation(rig_tile_index(w, a, 0)));
  }, R"doc(tile_rotation($self, idx)
--

Tile idx's rotation R_world_from_tile, with the columns e_right, e_up and −direction.

Parameters: idx: tile index, a non-negative int.
Returns: float64 array (3, 3), row-major.
Conventions: a canonical camera looks along −Z, so the tile looks along its direction.
Raises: IndexError "tile index <idx> out of range (n = <n>)" for idx >= n.)doc");

  // The camera is computed from the current patch size and half field of view. With a patch of 256
  // and a half angle of 45 degrees, fx = 128 / tan(45°) = 128 and cx = 128. A camera handed out
  // earlier does not follow a later set_patch_size.
  h::def_nullary(cls, "tile_camera", "SphericalTileRig.tile_camera()",
                 [](const tr::SphericalTileRig& r) { return geometry::wrap(r.tile_camera()); }, R"doc(tile_camera($self)
--

The camera every tile shares.

Returns: a new CameraIntrinsics: PINHOLE, patch_size × patch_size, fx = fy = (patch_size / 2) /
tan(half_fov_rad), cx = cy = patch_size / 2.)doc");

  h::def_method(cls, "tile_atlas_origin", [](const RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.tile_atlas_origin()", {h::req("idx")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    // Checked before the atlas size, so a bad index raises IndexError even when the atlas is too
    // large as well.
    const std::size_t idx = rig_tile_index(w, a, 0);
    // A cell's corner lies inside the atlas, so once both sides fit 32 bits its coordinates do
    // too. With 4 columns and a patch of 256, tile 6 is in column 2 of row 1 and starts at (512,
    // 256).
    if (!w.value.try_atlas_size()) h::raise(PyExc_MemoryError, "the atlas size does not fit 32 bits");
    const auto [x, y] = w.value.tile_atlas_origin(idx);
    return py::make_tuple(x, y);
  }, R"doc(tile_atlas_origin($self, idx)
--

The top-left atlas pixel of tile idx's cell.

Parameters: idx: tile index, a non-negative int.
Returns: tuple (x, y) = ((idx mod atlas_cols)·patch_size, (idx div atlas_cols)·patch_size).
Conventions: atlas pixels count from the top-left corner, x to the right and y down.
Raises: IndexError "tile index <idx> out of range (n = <n>)" for idx >= n.)doc");

  h::def_method(cls, "set_patch_size", [](RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.set_patch_size()", {h::req("patch_size")}, args, kwargs);
    const std::uint32_t p = h::u32_arg(a, 0);
    // Refused before the exclusive borrow is taken, so a zero leaves the rig as it was. A patch of
    // zero would give the tile camera a focal length of zero and the atlas no pixels.
    if (p == 0) h::raise_value_error("patch_size must be > 0");
    // Exclusive, because a warp or resample on another thread may be reading the patch size with
    // the GIL released; cell positions and atlas size must not change halfway through it.
    h::BorrowFlag::Exclusive write(w.borrow);
    w.value.set_patch_size(p);
    return py::none();
  }, R"doc(set_patch_size($self, patch_size)
--

Replaces the patch size; directions, bases and half field of view stay, the tile camera and atlas follow.

Parameters: patch_size: the new side in pixels, a positive int (a power of two for source stacks).
Returns: None.
Raises: ValueError "patch_size must be > 0".)doc");

  h::def_method(cls, "apply_transform", [](RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.apply_transform()", {h::req("t")}, args, kwargs);
    // The converter returns a pointer to the C++ object inside the Python one rather than a copy,
    // because the borrow below must be taken on that object's own flag. The bound arguments keep
    // the object alive during the call.
    const auto& t = *h::convert_arg(a, 0, [](py::handle x) -> const PySe3Transform* {
      return &h::instance<PySe3Transform>(x, "Se3Transform");
    });
    // The transform is only read, so it is shared while the rig is exclusive. They are objects of
    // different classes, so the two borrows never meet on one flag.
    h::BorrowFlag::Shared read_t(t.borrow);
    h::BorrowFlag::Exclusive write(w.borrow);
    w.value.apply_transform(t.value);
    return py::none();
  }, R"doc(apply_transform($self, t)
--

Moves the rig in place: the centre by the rotation and translation of t, directions and bases by its rotation.

Parameters: t: an Se3Transform; its scale is not applied, since a rig has no metric size.
Returns: None.
Raises: TypeError naming t if it is not an Se3Transform.)doc");
}

// Each method here follows the same order: resolve the arguments, borrow every object involved,
// check the camera, check the sizes, then compute without the GIL and wrap the result. The borrows
// come before the checks, so the values checked are the values used.
void add_rig_atlas_methods(py::class_<RigW>& cls) {
  h::def_method(cls, "warp_to_atlas_with_rotation", [](const RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.warp_to_atlas_with_rotation()", {h::req("src"), h::req("rot_src_from_world")},
                          args, kwargs);
    const auto& src = *h::convert_arg(a, 0, [](py::handle x) -> const PyCameraIntrinsics* {
      return &h::instance<PyCameraIntrinsics>(x, "CameraIntrinsics");
    });
    const auto& rot = *h::convert_arg(a, 1, [](py::handle x) -> const PyRotQuaternion* {
      return &h::instance<PyRotQuaternion>(x, "RotQuaternion");
    });
    // All three borrows stay in force while the GIL is released below. Without them another thread
    // could move the rig or alter the camera or rotation during the computation.
    h::BorrowFlag::Shared read(w.borrow);
    h::BorrowFlag::Shared read_src(src.borrow);
    h::BorrowFlag::Shared read_rot(rot.borrow);
    // Has to come after the borrow, since it reads the camera's values, and before the
    // computation, which needs pixels that map to finite rays.
    geometry::refuse_unusable_camera("src", src.value);
    // The map stores two coordinates, x and y, for each atlas pixel, so the whole atlas counts as
    // a result here and not just its sides.
    if (!w.value.atlas_value_count(2)) h::raise(PyExc_MemoryError, "the atlas does not fit in memory");
    // The lambda works on C++ values only. Anything that creates or reads a Python object has to
    // stay outside it.
    auto map = h::without_gil([&] { return w.value.warp_to_atlas_with_rotation(src.value, rot.value); });
    return flow::warp::wrap(std::move(map));
  }, R"doc(warp_to_atlas_with_rotation($self, src, rot_src_from_world)
--

A warp map whose destination is the atlas and whose source is the camera src.

Parameters: src: the source CameraIntrinsics; rot_src_from_world: the RotQuaternion taking world rays into
src's frame.
Returns: a new WarpMap of the atlas size: per atlas pixel the src pixel its ray lands on, NaN in cells
without a tile and where the ray has no pixel inside src's image.
Conventions: quaternions in (w, x, y, z) order; pixel positions in the pixel-centre convention.
Raises: TypeError naming the argument for a wrong class; ValueError, before any work, for a camera no
computation can use ("camera src (<model>) has <parameter> = <value>; a focal length must be a finite number
greater than 0", "...; a camera parameter must be a finite number" or "...; with it the camera's pixels do not
map to finite rays and back"); MemoryError if the atlas does not fit.)doc");

  h::def_method(cls, "warp_from_atlas_with_rotation", [](const RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.warp_from_atlas_with_rotation()", {h::req("dst"), h::req("rot_world_from_dst")},
                          args, kwargs);
    const auto& dst = *h::convert_arg(a, 0, [](py::handle x) -> const PyCameraIntrinsics* {
      return &h::instance<PyCameraIntrinsics>(x, "CameraIntrinsics");
    });
    const auto& rot = *h::convert_arg(a, 1, [](py::handle x) -> const PyRotQuaternion* {
      return &h::instance<PyRotQuaternion>(x, "RotQuaternion");
    });
    h::BorrowFlag::Shared read(w.borrow);
    h::BorrowFlag::Shared read_dst(dst.borrow);
    h::BorrowFlag::Shared read_rot(rot.borrow);
    geometry::refuse_unusable_camera("dst", dst.value);
    // The atlas is the source here, so its sides need only be representable; the memory that
    // counts is set by dst. At 16 bytes per pixel, a 1920 x 1080 camera is checked for 33,177,600
    // bytes.
    if (!w.value.try_atlas_size()) h::raise(PyExc_MemoryError, "the atlas size does not fit 32 bits");
    // Two coordinates per pixel, and the row buffers they are gathered from.
    check_camera_result("dst", dst.value, 4 * sizeof(float), "warp map");
    auto map = h::without_gil([&] { return w.value.warp_from_atlas_with_rotation(dst.value, rot.value); });
    return flow::warp::wrap(std::move(map));
  }, R"doc(warp_from_atlas_with_rotation($self, dst, rot_world_from_dst)
--

A warp map whose source is the atlas and whose destination is the camera dst.

Parameters: dst: the destination CameraIntrinsics; rot_world_from_dst: the RotQuaternion taking dst's rays
into the world.
Returns: a new WarpMap of dst's size: per dst pixel its atlas position in the cell of its ray's nearest
tile, NaN where the ray leaves that cell or has no tile pixel.
Conventions: quaternions in (w, x, y, z) order; pixel positions in the pixel-centre convention.
Raises: TypeError naming the argument for a wrong class; ValueError, before any work, for a camera no
computation can use ("camera dst (<model>) has ...", as warp_to_atlas_with_rotation gives it); MemoryError "dst (<w> x <h> pixels) needs <b> bytes
of warp map, more than this machine's memory holds" before anything is allocated.)doc");

  h::def_method(cls, "resample_atlas", [](const RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.resample_atlas()",
                          {h::req("atlas"), h::req("dst"), h::req("rot_world_from_dst"), h::req("k")}, args, kwargs);
    // Converted and checked ahead of the other arguments, although it is the last one, so a wrong
    // k is reported even when the atlas is wrong too.
    const std::uint64_t k = h::convert_arg(a, 3, h::to_u64);
    if (k < 1) h::raise_value_error(fmt::format("k must be >= 1, got {}", k));
    py::handle atlas_obj = a[0];
    // The array test comes first, so dtype_name is asked only about a NumPy array. Nothing is
    // converted: a float64 array or a nested list is refused.
    const bool is_f32 = py::isinstance<py::array>(atlas_obj) && h::dtype_name(atlas_obj) == "float32";
    // A wrong type or dtype counts as zero dimensions, which lets the single test below report
    // those cases and a wrong rank with one message.
    const int ndim = is_f32 ? static_cast<int>(atlas_obj.cast<py::array>().ndim()) : 0;
    if (ndim != 2 && ndim != 3) h::raise_type_error("atlas must be a 2D (HxW) or 3D (HxWxC) numpy float32 array");
    const py::array atlas = atlas_obj.cast<py::array>();
    const auto ah = static_cast<std::size_t>(atlas.shape(0)), aw = static_cast<std::size_t>(atlas.shape(1));
    // A 2D atlas is treated as having one channel; from here on both layouts take the same path.
    const std::size_t c = ndim == 3 ? static_cast<std::size_t>(atlas.shape(2)) : 1;
    if (c == 0) h::raise_value_error("atlas must have at least one channel");
    const auto& dst = *h::convert_arg(a, 1, [](py::handle x) -> const PyCameraIntrinsics* {
      return &h::instance<PyCameraIntrinsics>(x, "CameraIntrinsics");
    });
    const auto& rot = *h::convert_arg(a, 2, [](py::handle x) -> const PyRotQuaternion* {
      return &h::instance<PyRotQuaternion>(x, "RotQuaternion");
    });
    h::BorrowFlag::Shared read(w.borrow);
    h::BorrowFlag::Shared read_dst(dst.borrow);
    h::BorrowFlag::Shared read_rot(rot.borrow);
    geometry::refuse_unusable_camera("dst", dst.value);
    const auto size = w.value.try_atlas_size();
    // The order matters: the channel count is compared with the 32-bit limit before it is
    // narrowed, so a larger count cannot wrap to a small one and pass the atlas test.
    if (!size || c > std::numeric_limits<std::uint32_t>::max() || !w.value.atlas_value_count(static_cast<std::uint32_t>(c)))
      h::raise(PyExc_MemoryError, "the atlas does not fit in memory");
    // NumPy gives (height, width) while the atlas size is (width, height), hence the crossed
    // comparison. With 4 columns, 3 rows and a patch of 256, the array must be (768, 1024).
    if (ah != size->second || aw != size->first)
      h::raise_value_error(fmt::format("atlas shape (H, W) = ({}, {}) does not match rig atlas_size (H, W) = ({}, {})", ah,
                                       aw, size->second, size->first));
    // Counts the output values with an overflow test on the channel multiplication, then makes
    // sure that the count times four bytes still fits size_t.
    std::size_t out_count = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(dst.value.width) * dst.value.height, c, &out_count) ||
        out_count > std::numeric_limits<std::size_t>::max() / sizeof(float))
      h::raise(PyExc_MemoryError, "the resampled image does not fit in memory");
    // Reserves twice the size of the result: two floats per channel and pixel. For 1920 x 1080
    // with 3 channels that is 2,073,600 · 24 = 49,766,400 bytes.
    check_camera_result("dst", dst.value, 2 * c * sizeof(float), "resampled image");
    // Copied while the GIL is held. The borrow flags do not cover a NumPy array, so another thread
    // could write to it during the computation; the copy is out of its reach.
    const std::vector<float> buffer = h::copy_elements<float>(atlas);
    std::vector<float> out = h::without_gil([&] {
      return w.value.resample_atlas(buffer, static_cast<std::uint32_t>(c), dst.value, rot.value, k);
    });
    const std::size_t height = dst.value.height, width = dst.value.width;
    // The output shape depends on the channel count, not on the input's rank, so an atlas of shape
    // (H, W, 1) also comes back as a 2D image.
    if (c == 1) return h::adopt_vector(std::move(out), {height, width});
    return h::adopt_vector(std::move(out), {height, width, c});
  }, R"doc(resample_atlas($self, atlas, dst, rot_world_from_dst, k)
--

The atlas rendered into the camera dst at the rig's centre, blending the k nearest tiles of each pixel.

Parameters: atlas: float32 array (H, W) or (H, W, C) of the rig's atlas size, NaN where there is no data;
dst: the CameraIntrinsics to render; rot_world_from_dst: the RotQuaternion taking dst's rays into the world;
k: tiles blended per pixel, at least 1 (at most n are used).
Returns: float32 array (dst.height, dst.width), or (dst.height, dst.width, C) for C > 1; NaN where the
nearest tile has no value.
Conventions: quaternions in (w, x, y, z) order; a canonical camera looks along −Z.
Raises: ValueError "k must be >= 1, got <k>" (checked before the atlas), "atlas must have at least one
channel", "atlas shape (H, W) = (...) does not match rig atlas_size (H, W) = (...)", or for a camera no
computation can use ("camera dst (<model>) has ...", as warp_to_atlas_with_rotation gives it); TypeError "atlas
must be a 2D (HxW) or 3D (HxWxC) numpy float32 array"; MemoryError if the atlas or the result does not fit.)doc");
}

// Both directions keep Python work on the outside: paths and names become C++ values first, the
// file access runs without the GIL, and errors are raised only after the GIL is held again.
void add_rig_camrig_methods(py::class_<RigW>& cls) {
  h::def_method(cls, "write_camrig", [](const RigW& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.write_camrig()", {h::req("path"), h::opt("name")}, args, kwargs);
    const std::filesystem::path path = h::path_from_arg(a, 0);
    // The fallback name is worked out here because rig_default_name calls the Python API, which is
    // not allowed inside without_gil. An explicit name is used as passed, even an empty one.
    const std::string name = a.given(1) ? h::convert_arg(a, 1, h::to_str) : rig_default_name(path);
    // Held during the whole write, so the file describes one state of the rig even if another
    // thread tries to move it.
    h::BorrowFlag::Shared read(w.borrow);
    auto written = h::without_gil([&] { return tr::camrig::write_camrig(w.value, path, name); });
    if (!written) h::raise_camrig_error_as_os_error(written.error());
    return py::none();
  }, R"doc(write_camrig($self, path, name=None)
--

Writes the rig as a "spherical_tiles" .camrig file: one shared tile camera, one sensor per tile.

Parameters: path: str or path-like; name (default None): the rig's name, None for the file stem of path
("rig" when it has none).
Returns: None.
Raises: OSError with the camera-rig error's sentence when the file cannot be written.)doc");

  // Static, since it makes a new rig; there is no existing one to borrow.
  h::def_static(cls, "read_camrig", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("SphericalTileRig.read_camrig()", {h::req("path")}, args, kwargs);
    const std::filesystem::path path = h::path_from_arg(a, 0);
    auto rig = h::without_gil([&] { return tr::camrig::read_camrig(path); });
    if (!rig) raise_rig_conversion_error(rig.error());
    // The rig is moved into a new wrapper with its own borrow flag, just as the constructor does.
    return py::cast(RigW{std::move(*rig), {}});
  }, R"doc(read_camrig(path)
--

A rig read back from a "spherical_tiles" .camrig file; the shared camera decides patch size and field of view.

Parameters: path: str or path-like.
Returns: a new SphericalTileRig.
Raises: OSError with the camera-rig error's sentence when the file cannot be read; ValueError when it holds
no valid spherical tile rig ("rig_type is "<type>", expected "spherical_tiles"" for another rig type).)doc");
}

}  // namespace

// Creates the Python class first, because the add functions after it attach their members to that
// class object.
void add_tile_rig_class(py::module_& m) {
  auto cls = h::make_class<RigW>(m, "SphericalTileRig", kTileRigDoc);
  {
    // Stops pybind11 from putting its generated (*args, **kwargs) signature before the written
    // one. The setting is restored when options is destroyed, so the inner block limits it to
    // __init__.
    py::options options;
    options.disable_function_signatures();
    // Takes raw args and kwargs so that bind_args does the matching and words the errors, as it
    // does for the methods. The factory returns the wrapper by value and pybind11 moves it into
    // the new instance.
    cls.def(py::init([](py::args args, py::kwargs kwargs) { return construct_tile_rig(args, kwargs); }),
            py::doc("__init__(self, n, arc_per_pixel, centre=None, overlap_factor=1.15, atlas_cols=None, "
                    "relax_iterations=50, relax_step_size=0.05, relax_cutoff_multiplier=5.0, seed=None)\n--\n\n"));
  }
  add_rig_properties(cls);
  add_rig_tile_methods(cls);
  add_rig_atlas_methods(cls);
  add_rig_camrig_methods(cls);
}

}  // namespace orvane_py::spherical
