/*
 * Exposes per-tile source stacks to Python: building one from a rig, cameras, rotations and
 * images, reading its counts and arrays, and computing an atlas from it. A build turns the Python
 * tuples into C++ sources, picks one of three sample types by dtype name and keeps the result in a
 * variant. Later reads mostly go through std::visit, so one lambda serves the three types.
 * Accessors take a shared borrow on the wrapper, then check any index, then read; array data is
 * copied into new numpy arrays. The GIL is released just for the core build and atlas
 * computations.
 */
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <variant>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/spherical/per_tile_source_stack.hpp"
#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/image_u8.hpp"
#include "orvane_py/spherical/tile_rig.hpp"
#include "orvane_py/spherical/tile_source_stack.hpp"

namespace orvane_py::spherical {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace ps = orvane_core::spherical::per_tile_source_stack;
using geometry::PyCameraIntrinsics;
using geometry::PyRotQuaternion;

namespace {

// The cases follow the order of the alternatives in TileStackVariant, with index 2 falling to the
// default. Reordering the variant would report wrong dtype names here and mislead
// primary_consensus_atlas, which tests the same indices.
const char* stack_kind_name(const TileStackVariant& s) {
  switch (s.index()) {
    case 0:
      return "uint8";
    case 1:
      return "float16";
    default:
      return "float32";
  }
}

// A stack that is too large becomes MemoryError, other build errors become ValueError. The GIL
// must be held, since this raises Python exceptions.
[[noreturn]] void raise_stack_build_error(const ps::BuildError& e) {
  if (e.kind == ps::BuildError::Kind::TooLarge) h::raise(PyExc_MemoryError, e.message());
  h::raise_value_error(e.message());
}

// Copies samples into a new array of shape (rows, size, size, channels), without the last axis for
// one channel. The row count comes from the span's length, so the same code serves one tile's rows
// and a whole level. Because of the copy, the array may outlive the stack and the caller's borrow.
template <class T>
py::array stack_patch_array(std::span<const T> values, std::size_t size, std::size_t channels) {
  const std::size_t per_row = size * size * channels;
  // For 32 x 32 patches of 3 channels a row is 3072 values, so 12288 values give 4 rows. An empty
  // row size gives 0 rows in place of a division by zero.
  const std::size_t rows = per_row == 0 ? 0 : values.size() / per_row;
  if constexpr (std::is_same_v<T, Imath::half>) {
    // Half samples are handed over as raw 16-bit patterns and the array is then viewed as float16.
    // The view reinterprets the bytes, so 1.0, stored as 0x3C00, stays 1.0, where a converting
    // cast would give 15360.0. Both types are two bytes wide, so the shape is unchanged.
    std::vector<std::uint16_t> bits(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) bits[i] = values[i].bits();
    py::array raw = channels == 1 ? h::adopt_vector(std::move(bits), {rows, size, size})
                                  : h::adopt_vector(std::move(bits), {rows, size, size, channels});
    return raw.attr("view")(py::dtype("float16"));
  } else {
    std::vector<T> copy(values.begin(), values.end());
    if (channels == 1) return h::adopt_vector(std::move(copy), {rows, size, size});
    return h::adopt_vector(std::move(copy), {rows, size, size, channels});
  }
}

// Works like stack_patch_array, but with one flag byte per pixel whatever the channel count, hence
// no channel axis. A numpy bool is one byte too, so the view changes the dtype and keeps the
// shape.
py::array stack_valid_array(std::span<const std::uint8_t> valid, std::size_t size) {
  // With size 16, 768 flags make 768 / 256 = 3 rows. Size 0 divides by 1 instead of 0.
  const std::size_t px = size * size == 0 ? 1 : size * size;
  std::vector<std::uint8_t> copy(valid.begin(), valid.end());
  py::array raw = h::adopt_vector(std::move(copy), {valid.size() / px, size, size});
  return raw.attr("view")(py::dtype("bool"));
}

// std::get throws std::bad_variant_access if the stack holds another sample type, so the variant
// index has to be tested before the call.
template <class T>
const ps::PerSphericalTileSourceStack<T>& float_stack(const TileStackVariant& s) {
  return std::get<ps::PerSphericalTileSourceStack<T>>(s);
}

// Reads every stack kind through one generic lambda.
template <class F>
auto visit_tile_stack(const PyTileSourceStack& w, F&& f) {
  // std::visit requires f to return the same type for each alternative. The lambdas passed in
  // therefore end in a py::array, an integer or a uint32 vector, not in a type that depends on the
  // samples.
  return std::visit(std::forward<F>(f), w.value);
}

// The caller must already hold a shared borrow on w. A returned t is below n_tiles, so both
// tile_offsets[t] and tile_offsets[t + 1] exist: with 42 tiles, 41 passes and leads to offsets 41
// and 42, while 42 raises IndexError.
std::size_t check_stack_tile_idx(const PyTileSourceStack& w, const h::BoundArgs& a, std::size_t i) {
  const std::uint64_t n = visit_tile_stack(w, [](const auto& s) { return s.n_tiles; });
  const std::uint64_t idx = h::convert_arg(a, i, h::to_u64);
  // Compared as 64-bit values before the cast, so a huge index cannot wrap into range where size_t
  // is narrower.
  if (idx >= n) h::raise_index_error(fmt::format("tile_idx {} out of range (n_tiles = {})", idx, n));
  return static_cast<std::size_t>(idx);
}

// Follows check_stack_tile_idx, including the borrow the caller must hold. A base patch size of 32
// has log2(32) + 1 = 6 levels, so level 5, with patches of side 1, is the last one accepted.
std::size_t check_stack_level_idx(const PyTileSourceStack& w, const h::BoundArgs& a, std::size_t i) {
  const std::uint32_t n = visit_tile_stack(w, [](const auto& s) { return s.pyramid_levels; });
  const std::uint64_t level = h::convert_arg(a, i, h::to_u64);
  if (level >= n) h::raise_index_error(fmt::format("level {} out of range (pyramid_levels = {})", level, n));
  return static_cast<std::size_t>(level);
}

constexpr const char* kTileSourceStackDoc = R"doc(Per tile of a SphericalTileRig, the sources that see its centre, warped into the tile as patch pyramids.

Built by build_rotation_only; rows are grouped by tile, and by source within a tile.)doc";

// Registers the static builder. Its arguments are checked in a fixed order: rig,
// max_in_flight_sources, dtype as a string, sources, and last the dtype's name. A call with both a
// malformed source and an unknown dtype name therefore reports the source.
void add_stack_build(py::class_<PyTileSourceStack>& cls) {
  h::def_static(cls, "build_rotation_only", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.build_rotation_only()",
                          {h::req("rig"), h::req("sources"), h::opt("max_in_flight_sources"), h::opt("dtype")}, args,
                          kwargs);
    // The lambda returns a pointer so that `rig` refers to the object inside the Python wrapper
    // and not to a copy. Its borrow flag has to be the shared one for the borrow below to mean
    // anything.
    const auto& rig = *h::convert_arg(a, 0, [](py::handle x) -> const PySphericalTileRig* {
      return &h::instance<PySphericalTileRig>(x, "SphericalTileRig");
    });
    // Lives until the function returns, so it also covers the build, during which the GIL is
    // released and other Python threads can run.
    h::BorrowFlag::Shared read_rig(rig.borrow);
    // The converted number is dropped: a value that does not convert fails the call, one that does
    // changes nothing.
    if (a.given(2)) (void)h::convert_arg(a, 2, h::to_u64);
    const std::string dtype = a.present(3) ? h::convert_arg(a, 3, h::to_str) : std::string("uint8");
    const std::vector<ps::RotationOnlySource> sources = h::convert_arg(a, 1, parse_stack_sources);
    // Names are matched exactly, so "Float16" is refused. The kinds use the same numbering as the
    // alternatives of TileStackVariant, and -1 stands for no match.
    int kind = -1;
    if (dtype == "uint8" || dtype == "u8") kind = 0;
    if (dtype == "float16" || dtype == "f16" || dtype == "half") kind = 1;
    if (dtype == "float32" || dtype == "f32") kind = 2;
    if (kind < 0)
      h::raise_value_error("dtype must be 'uint8', 'float16', or 'float32', got " +
                           orvane_archive_io::debug_quoted(dtype));
    // T appears in no argument and cannot be deduced, hence the explicit `.template
    // operator()<...>()` calls below. Each instantiation returns the same expected type, which
    // lets one conditional expression choose among them at run time.
    auto build = [&]<class T>() -> std::expected<TileStackVariant, ps::BuildError> {
      // Only the rig's core value and the parsed sources are used here. Python objects must stay
      // untouched until without_gil returns.
      auto s = h::without_gil([&] { return ps::PerSphericalTileSourceStack<T>::build_rotation_only(rig.value, sources); });
      if (!s) return std::unexpected(s.error());
      return TileStackVariant(std::move(*s));
    };
    std::expected<TileStackVariant, ps::BuildError> built = kind == 0   ? build.template operator()<std::uint8_t>()
                                                 : kind == 1 ? build.template operator()<Imath::half>()
                                                             : build.template operator()<float>();
    // The error is carried out as a value and raised here, where the GIL is held again.
    if (!built) raise_stack_build_error(built.error());
    // The new wrapper starts with a borrow flag of its own, independent of the rig's.
    return py::cast(PyTileSourceStack{std::move(*built), {}});
  }, R"doc(build_rotation_only(rig, sources, max_in_flight_sources=None, dtype="uint8")
--

A stack of every (tile, source) pair whose tile centre the source sees, each warped by rotation alone.

Parameters: rig: the SphericalTileRig, whose patch_size must be a power of two; sources: an iterable of
(CameraIntrinsics, RotQuaternion, image) tuples, the rotation R_src_from_world and the image a uint8 array
(H, W) or (H, W, C) with C of 1, 3 or 4; max_in_flight_sources (default None): accepted and without effect,
sources are warped one after another; dtype (default "uint8"): the storage, "uint8" or "u8", "float16",
"f16" or "half", "float32" or "f32", every one holding the 0–255 values of the bytes. The default uint8
stack is refused by refine_photometric_ransac and primary_consensus_atlas, which need float samples: pass
dtype="float16" (or "float32") to build one they take; a built stack's dtype cannot be changed, so a uint8
stack is rebuilt.
Returns: a new PerSphericalTileSourceStack.
Conventions: quaternions in (w, x, y, z) order; only rotations count, the scene is taken as infinitely far.
Raises: TypeError "each source must be a (CameraIntrinsics, RotQuaternion, ndarray) tuple" or "each source
tuple must have exactly 3 elements"; ValueError for an unknown dtype (checked after the sources), a patch
size that is not a power of two, an unsupported channel count, sources that disagree on channels, or a
source camera no computation can use ("camera <k> (<model>) has <parameter> = <value>; a focal length must be
a finite number greater than 0", "...; a camera parameter must be a finite number" or "...; with it the
camera's pixels do not map to finite rays and back", k the source's index);
MemoryError if the stack does not fit.)doc");
}

// Registers the read-only properties, `len()` and the small per-tile and per-level queries. Each
// takes the shared borrow before it looks at the variant; an addition here should keep that order.
void add_stack_getters(py::class_<PyTileSourceStack>& cls) {
  h::def_readonly(cls, "dtype", [](const PyTileSourceStack& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return std::string(stack_kind_name(w.value));
  }, "The storage of the patches.\n\nReturns: str, \"uint8\", \"float16\" or \"float32\".");
  h::def_readonly(cls, "n_tiles", [](const PyTileSourceStack& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return visit_tile_stack(w, [](const auto& s) { return s.n_tiles; });
  }, "The tile count of the rig the stack was built for.\n\nReturns: int.");
  h::def_readonly(cls, "base_patch_size", [](const PyTileSourceStack& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return visit_tile_stack(w, [](const auto& s) { return s.base_patch_size; });
  }, "The side of a level-0 patch.\n\nReturns: int, a power of two.");
  h::def_readonly(cls, "pyramid_levels", [](const PyTileSourceStack& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return visit_tile_stack(w, [](const auto& s) { return s.pyramid_levels; });
  }, "The number of pyramid levels.\n\nReturns: int, log2(base_patch_size) + 1.");
  h::def_readonly(cls, "channels", [](const PyTileSourceStack& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return visit_tile_stack(w, [](const auto& s) { return s.channels; });
  }, "The channel count of every patch.\n\nReturns: int, 1, 3 or 4.");
  h::def_readonly(cls, "total_contrib_rows", [](const PyTileSourceStack& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return visit_tile_stack(w, [](const auto& s) { return s.total_contrib_rows(); });
  }, "The number of (tile, source) rows.\n\nReturns: int.");
  // The length counts tiles, not rows: a stack of 42 tiles and 100 rows has length 42.
  cls.def("__len__", [](const PyTileSourceStack& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return visit_tile_stack(w, [](const auto& s) { return s.n_tiles; });
  });

  h::def_method(cls, "n_contributors", [](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.n_contributors()", {h::req("tile_idx")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    const std::size_t t = check_stack_tile_idx(w, a, 0);
    // With tile_offsets [0, 2, 2, 5], tile 0 has 2 rows, tile 1 has none and tile 2 has 5 - 2 = 3.
    return py::int_(visit_tile_stack(w, [t](const auto& s) { return s.tile_offsets[t + 1] - s.tile_offsets[t]; }));
  }, R"doc(n_contributors($self, tile_idx)
--

The number of rows of tile tile_idx.

Parameters: tile_idx: a tile index, a non-negative int.
Returns: int.
Raises: IndexError "tile_idx <t> out of range (n_tiles = <n>)".)doc");

  h::def_method(cls, "src_indices_for_tile", [](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.src_indices_for_tile()", {h::req("tile_idx")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    const std::size_t t = check_stack_tile_idx(w, a, 0);
    std::vector<std::uint32_t> ids = visit_tile_stack(w, [t](const auto& s) {
      // Copies the half-open range of the tile's rows. With offsets [0, 2, 2, 5], tile 2 takes
      // src_id entries 2, 3 and 4, and tile 1 yields an empty array, not an error.
      return std::vector<std::uint32_t>(s.src_id.begin() + s.tile_offsets[t], s.src_id.begin() + s.tile_offsets[t + 1]);
    });
    // The length is read before the move, which may leave the vector empty.
    const std::size_t n = ids.size();
    return h::adopt_vector(std::move(ids), {n});
  }, R"doc(src_indices_for_tile($self, tile_idx)
--

The source index of each row of tile tile_idx, ascending.

Parameters: tile_idx: a tile index, a non-negative int.
Returns: uint32 array (rows,).
Raises: IndexError "tile_idx <t> out of range (n_tiles = <n>)".)doc");

  h::def_method(cls, "level_size", [](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.level_size()", {h::req("level")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    const std::size_t l = check_stack_level_idx(w, a, 0);
    return py::int_(visit_tile_stack(w, [l](const auto& s) { return s.levels[l].size; }));
  }, R"doc(level_size($self, level)
--

The side of the patches of one pyramid level.

Parameters: level: a level index, a non-negative int.
Returns: int, base_patch_size >> level.
Raises: IndexError "level <l> out of range (pyramid_levels = <n>)".)doc");
}

// Registers the methods that return whole arrays. The results are copies, so writing to one leaves
// the stack as it is, and each call pays for the copy again.
void add_stack_arrays(py::class_<PyTileSourceStack>& cls) {
  h::def_method(cls, "patches_for_tile", [](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.patches_for_tile()", {h::req("tile_idx"), h::req("level")}, args,
                          kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    const std::size_t t = check_stack_tile_idx(w, a, 0);
    const std::size_t l = check_stack_level_idx(w, a, 1);
    return visit_tile_stack(w, [&](const auto& s) { return stack_patch_array(s.patches_for_tile(t, l), s.levels[l].size, s.channels); });
  }, R"doc(patches_for_tile($self, tile_idx, level)
--

The patches of tile tile_idx's rows at one level, in row order.

Parameters: tile_idx: a tile index; level: a level index.
Returns: array (rows, size, size, channels) of the stack's dtype, (rows, size, size) for one channel.
Raises: IndexError for a tile (checked first) or a level out of range.)doc");

  h::def_method(cls, "valid_for_tile", [](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.valid_for_tile()", {h::req("tile_idx"), h::req("level")}, args,
                          kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    const std::size_t t = check_stack_tile_idx(w, a, 0);
    const std::size_t l = check_stack_level_idx(w, a, 1);
    return visit_tile_stack(w, [&](const auto& s) { return stack_valid_array(s.valid_for_tile(t, l), s.levels[l].size); });
  }, R"doc(valid_for_tile($self, tile_idx, level)
--

The valid flags of tile tile_idx's rows at one level.

Parameters: tile_idx: a tile index; level: a level index.
Returns: bool array (rows, size, size).
Raises: IndexError for a tile (checked first) or a level out of range.)doc");

  h::def_method(cls, "level_patches", [](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.level_patches()", {h::req("level")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    const std::size_t l = check_stack_level_idx(w, a, 0);
    return visit_tile_stack(w, [&](const auto& s) {
      // stack_patch_array deduces T from a span, and deduction allows no conversions, so the span
      // is made explicitly. stack_valid_array is no template and can take the flags as they are.
      return stack_patch_array(std::span(s.levels[l].patches), s.levels[l].size, s.channels);
    });
  }, R"doc(level_patches($self, level)
--

The patches of every row at one level.

Parameters: level: a level index.
Returns: array (total_contrib_rows, size, size, channels) of the stack's dtype, without the last axis for one
channel.
Raises: IndexError "level <l> out of range (pyramid_levels = <n>)".)doc");

  h::def_method(cls, "level_valid", [](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.level_valid()", {h::req("level")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    const std::size_t l = check_stack_level_idx(w, a, 0);
    return visit_tile_stack(w, [&](const auto& s) { return stack_valid_array(s.levels[l].valid, s.levels[l].size); });
  }, R"doc(level_valid($self, level)
--

The valid flags of every row at one level.

Parameters: level: a level index.
Returns: bool array (total_contrib_rows, size, size).
Raises: IndexError "level <l> out of range (pyramid_levels = <n>)".)doc");

  // Registers one method without parameters that returns a per-stack uint32 column. The inner
  // lambda outlives this function, so it captures `display` and `field` by value; `display` must
  // point to storage that lasts, as the string literals below do.
  const auto column = [&cls](const char* name, const char* display, auto field, const char* doc) {
    h::def_method(cls, name, [display, field](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
      h::bind_args(display, {}, args, kwargs);
      h::BorrowFlag::Shared read(w.borrow);
      // The field lambdas return by plain `auto`, which drops the reference, so `v` is a copy of
      // the stack's vector and can be moved into the numpy array.
      std::vector<std::uint32_t> v = visit_tile_stack(w, field);
      const std::size_t n = v.size();
      return h::adopt_vector(std::move(v), {n});
    }, doc);
  };
  column("tile_offsets", "PerSphericalTileSourceStack.tile_offsets()",
         [](const auto& s) { return s.tile_offsets; }, R"doc(tile_offsets($self)
--

The rows of tile t are tile_offsets[t] up to, not including, tile_offsets[t + 1].

Returns: uint32 array (n_tiles + 1,).)doc");
  column("tile_id", "PerSphericalTileSourceStack.tile_id()", [](const auto& s) { return s.tile_id; },
         R"doc(tile_id($self)
--

The tile of each row.

Returns: uint32 array (total_contrib_rows,).)doc");
  column("src_id", "PerSphericalTileSourceStack.src_id()", [](const auto& s) { return s.src_id; },
         R"doc(src_id($self)
--

The source index of each row.

Returns: uint32 array (total_contrib_rows,).)doc");
}

// Registers the atlas computation. Arguments are converted and the uint8 kind is refused first;
// the core then works without the GIL and reports its failures as values, which are turned into
// Python exceptions afterwards.
void add_stack_consensus(py::class_<PyTileSourceStack>& cls) {
  h::def_method(cls, "primary_consensus_atlas", [](const PyTileSourceStack& w, py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("PerSphericalTileSourceStack.primary_consensus_atlas()",
                          {h::req("rig"), h::req("primary_mask")}, args, kwargs);
    const auto& rig = *h::convert_arg(a, 0, [](py::handle x) -> const PySphericalTileRig* {
      return &h::instance<PySphericalTileRig>(x, "SphericalTileRig");
    });
    // The mask is copied while the GIL is held, because Python code could write to the array
    // during the computation.
    const py::array mask_array = h::array_arg<bool>(a, 1, 1);
    // NumPy bools are one byte of 0 or 1.
    const std::vector<std::uint8_t> mask = h::copy_elements<std::uint8_t>(mask_array);
    // After this test the index is 1 or 2, which the float_stack calls below rely on.
    if (w.value.index() == 0)
      h::raise_value_error(
          "primary_consensus_atlas requires a float16- or float32-backed stack; rebuild via "
          "PerSphericalTileSourceStack.build_rotation_only(..., dtype=\"float16\" | \"float32\")");
    h::BorrowFlag::Shared read(w.borrow);
    h::BorrowFlag::Shared read_rig(rig.borrow);
    std::uint32_t channels = 1;
    // Both borrows stay in force while the GIL is released. `channels` is captured by reference
    // and set inside, so the result's shape below uses the stack's real count.
    auto atlas = h::without_gil([&]() -> std::expected<std::vector<float>, ps::ConsensusAtlasError> {
      if (w.value.index() == 1) {
        channels = float_stack<Imath::half>(w.value).channels;
        return float_stack<Imath::half>(w.value).primary_consensus_atlas(rig.value, mask);
      }
      channels = float_stack<float>(w.value).channels;
      return float_stack<float>(w.value).primary_consensus_atlas(rig.value, mask);
    });
    if (!atlas) {
      // Only an atlas that is too large maps to MemoryError; the other kinds, such as a mask of
      // the wrong length, become ValueError.
      if (atlas.error().kind == ps::ConsensusAtlasError::Kind::AtlasTooLarge)
        h::raise(PyExc_MemoryError, atlas.error().message());
      h::raise_value_error(atlas.error().message());
    }
    // atlas_size gives width first, while the array shape puts height first: an atlas 512 wide and
    // 256 high with 3 channels becomes (256, 512, 3).
    const auto [aw, ah] = rig.value.atlas_size();
    if (channels == 1) return h::adopt_vector(std::move(*atlas), {ah, aw});
    return h::adopt_vector(std::move(*atlas), {ah, aw, channels});
  }, R"doc(primary_consensus_atlas($self, rig, primary_mask)
--

The rig's atlas of per-pixel, per-channel medians of each tile's valid primary rows at level 0.

Parameters: rig: the SphericalTileRig the stack was built for; primary_mask: 1-D bool array, one entry per
row.
Returns: float32 array (atlas_h, atlas_w, channels), (atlas_h, atlas_w) for one channel; NaN where a pixel
has no valid primary value and outside the tiles.
Raises: ValueError for a uint8 stack, a rig of another tile count or patch size, or a mask of another
length; MemoryError if the atlas does not fit.)doc");
}

}  // namespace

// Accepts whatever Python can iterate over, a generator included, and consumes it once. The first
// bad item raises, and the sources collected so far are discarded. An empty iterable gives an
// empty vector.
std::vector<ps::RotationOnlySource> parse_stack_sources(py::handle sources) {
  std::vector<ps::RotationOnlySource> out;
  for (py::handle item : py::iter(sources)) {
    // Tuple subclasses such as named tuples pass this test; a list of three elements does not.
    if (!py::isinstance<py::tuple>(item))
      h::raise_type_error("each source must be a (CameraIntrinsics, RotQuaternion, ndarray) tuple");
    // Holds a reference to the tuple, which keeps the camera and rotation objects alive while
    // `cam` and `rot` refer into them.
    const py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    if (t.size() != 3) h::raise_type_error("each source tuple must have exactly 3 elements");
    const auto& cam = h::instance<PyCameraIntrinsics>(t[0], "CameraIntrinsics");
    const auto& rot = h::instance<PyRotQuaternion>(t[1], "RotQuaternion");
    // Both borrows last to the end of this iteration, covering the camera check and the
    // construction of the source.
    h::BorrowFlag::Shared read_cam(cam.borrow);
    h::BorrowFlag::Shared read_rot(rot.borrow);
    // Every source is warped into the tiles through its camera.
    if (auto refusal = orvane_core::camera::usable::unusable_camera(out.size(), cam.value))
      h::raise_value_error(*refusal);
    out.push_back(ps::RotationOnlySource{cam.value, rot.value, helpers::extract_image_u8(t[2])});
  }
  return out;
}

// The Python class must exist before the helpers run; each of them adds its share of the methods
// to this one class.
void add_tile_source_stack_class(py::module_& m) {
  auto cls = h::make_class<PyTileSourceStack>(m, "PerSphericalTileSourceStack", kTileSourceStackDoc);
  add_stack_build(cls);
  add_stack_getters(cls);
  add_stack_arrays(cls);
  add_stack_consensus(cls);
}

}  // namespace orvane_py::spherical
