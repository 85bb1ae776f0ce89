/*
 * Exposes the core's photometric RANSAC to Python as a function and a result class. A call binds
 * its arguments to numbered slots, turns slots 1 to 9 into core parameters, and picks the half or
 * float kernel from the alternative the stack's variant holds. The kernel runs without the GIL,
 * and its error comes back as a value that is raised once the lock is held again. The result moves
 * into a wrapper whose getters copy one vector into a new NumPy array on each read. The class has
 * to be registered before a call returns, because py::cast needs the registered type.
 */
#include <fmt/format.h>

#include <limits>

#include "orvane_core/spherical/photometric_ransac.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/patches/photometric_params.hpp"
#include "orvane_py/patches/spherical_consensus.hpp"
#include "orvane_py/spherical/tile_source_stack.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace pr = orvane_core::spherical::photometric_ransac;

namespace {

// Owns the core result by value, so the object stays readable after the stack it was computed from
// is gone.
struct PyRansacPhotometricOutput {
  pr::RansacPhotometricOutput value;
  h::BorrowFlag borrow;
};

// The adopted bytes are reinterpreted by view, not converted: uint8 and bool both take one byte
// per item, so the length stays n and no second copy is made. This relies on the mask holding just
// 0 and 1.
py::array ransac_mask_array(const std::vector<std::uint8_t>& mask) {
  std::vector<std::uint8_t> copy = mask;
  // The size is read before the move, because inside the call the order in which arguments are
  // evaluated is unspecified and an already moved vector could report 0.
  const std::size_t n = copy.size();
  return h::adopt_vector(std::move(copy), {n}).attr("view")(py::dtype("bool"));
}

// Same copy-then-adopt path as the masks, without the change of dtype; the element type T decides
// the dtype of the array.
template <class T>
py::array ransac_column(const std::vector<T>& v) {
  std::vector<T> copy = v;
  const std::size_t n = copy.size();
  return h::adopt_vector(std::move(copy), {n});
}

constexpr const char* kOutputDoc = R"doc(Result of :func:`refine_photometric_ransac`. Fields are NumPy arrays and every read returns a new copy.

Returns: primary_mask: bool (R,), the row is in its tile's primary cluster; secondary_mask: bool (R,), the
row is in its tile's secondary cluster; tile_primary_count: int32 (n_tiles,); tile_secondary_count: int32
(n_tiles,); tile_primary_lum_mad: float32 (n_tiles,), the luminance spread of the primary cluster, NaN where
skipped; tile_secondary_lum_mad: float32 (n_tiles,), the same for the secondary cluster, NaN where skipped.)doc";

}  // namespace

// Reads nine consecutive slots, so the caller's argument list must hold these options side by side
// in this order. With first = 1, inlier_threshold is slot 1, saturation_threshold slot 8 and seed
// slot 9. An absent slot leaves the member as the core's own initialiser set it, which keeps the
// defaults in one place.
pr::RansacPhotometricParams ransac_params_from(const h::BoundArgs& a, std::size_t first) {
  pr::RansacPhotometricParams p;
  // Python floats are doubles and are narrowed to float here, so a value such as 0.1 reaches the
  // kernel rounded to single precision.
  if (a.present(first)) p.inlier_threshold = static_cast<float>(h::f64_arg(a, first));
  if (a.present(first + 1)) p.gamma = static_cast<float>(h::f64_arg(a, first + 1));
  if (a.present(first + 2)) p.target_patch_size = h::u32_arg(a, first + 2);
  if (a.present(first + 3)) p.scoring_patch_size = h::u32_arg(a, first + 3);
  if (a.present(first + 4)) p.subset_size = h::u32_arg(a, first + 4);
  if (a.present(first + 5)) p.max_subsets_per_tile = h::u32_arg(a, first + 5);
  if (a.present(first + 6)) p.min_inliers = h::u32_arg(a, first + 6);
  if (a.present(first + 7)) {
    // The value is read as 64 bits and tested before it is narrowed: 255 passes and 256 raises
    // OverflowError. Without the test the cast below would wrap 256 to 0.
    const std::uint64_t s = h::convert_arg(a, first + 7, [](py::handle x) {
      const std::uint64_t v = h::to_u64(x);
      if (v > 255) h::raise(PyExc_OverflowError, "int too big to convert to an unsigned 8-bit integer");
      return v;
    });
    p.saturation_threshold = static_cast<std::uint8_t>(s);
  }
  // The seed keeps its full 64 bits, so there is no range test beyond that of to_u64.
  if (a.present(first + 8)) p.seed = h::convert_arg(a, first + 8, h::to_u64);
  p.tile_index_offset = 0;
  return p;
}

void add_ransac_photometric_output_class(py::module_& m) {
  using W = PyRansacPhotometricOutput;
  auto cls = h::make_class<W>(m, "RansacPhotometricOutput", kOutputDoc);
  // The getters take the core value, not the wrapper, and return copies, so writing to a returned
  // array leaves the stored result unchanged.
  h::def_getter(cls, "primary_mask", [](const pr::RansacPhotometricOutput& o) { return ransac_mask_array(o.primary_mask); },
                "Whether each stack row is in its tile's primary cluster.\n\nReturns: bool array (R,), a new copy.");
  h::def_getter(cls, "secondary_mask",
                [](const pr::RansacPhotometricOutput& o) { return ransac_mask_array(o.secondary_mask); },
                "Whether each stack row is in its tile's secondary cluster.\n\nReturns: bool array (R,), a new copy.");
  h::def_getter(cls, "tile_primary_count",
                [](const pr::RansacPhotometricOutput& o) { return ransac_column(o.tile_primary_count); },
                "The rows of each tile's primary cluster.\n\nReturns: int32 array (n_tiles,), a new copy.");
  h::def_getter(cls, "tile_secondary_count",
                [](const pr::RansacPhotometricOutput& o) { return ransac_column(o.tile_secondary_count); },
                "The rows of each tile's secondary cluster.\n\nReturns: int32 array (n_tiles,), a new copy.");
  h::def_getter(cls, "tile_primary_lum_mad",
                [](const pr::RansacPhotometricOutput& o) { return ransac_column(o.tile_primary_lum_mad); },
                "The luminance spread (median absolute deviation) of each primary cluster.\n\nReturns: float32 "
                "array (n_tiles,), NaN where the tile has fewer than min_inliers primary rows.");
  h::def_getter(cls, "tile_secondary_lum_mad",
                [](const pr::RansacPhotometricOutput& o) { return ransac_column(o.tile_secondary_lum_mad); },
                "The luminance spread of each secondary cluster.\n\nReturns: float32 array (n_tiles,), NaN where "
                "the tile has fewer than min_inliers secondary rows.");
  // This lambda receives the whole wrapper and so takes the shared borrow itself before it reads
  // the sizes. The first two numbers are row counts, the third is the number of tiles.
  cls.def("__repr__", [](const W& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return fmt::format("RansacPhotometricOutput(primary_mask[{}], secondary_mask[{}], tile_primary_count[{}])",
                       w.value.primary_mask.size(), w.value.secondary_mask.size(), w.value.tile_primary_count.size());
  });
}

void add_refine_photometric_ransac(py::module_& m) {
  h::def_function(m, "refine_photometric_ransac", [](py::args args, py::kwargs kwargs) -> py::object {
    // The order of this list fixes the slot numbers used below: stack is 0 and the options run
    // from 1 to 9 in the order ransac_params_from reads them. Inserting or moving an option means
    // changing both places.
    auto a = h::bind_args("refine_photometric_ransac()",
                          {h::req("stack"), h::opt("inlier_threshold"), h::opt("gamma"), h::opt("target_patch_size"),
                           h::opt("scoring_patch_size"), h::opt("subset_size"), h::opt("max_subsets_per_tile"),
                           h::opt("min_inliers"), h::opt("saturation_threshold"), h::opt("seed")},
                          args, kwargs);
    // The callback returns a pointer so that the stack is referenced and not copied. The object
    // stays alive for the whole call because args or kwargs holds it.
    const auto& stack = *h::convert_arg(a, 0, [](py::handle x) -> const spherical::PyTileSourceStack* {
      return &h::instance<spherical::PyTileSourceStack>(x, "PerSphericalTileSourceStack");
    });
    // All options are converted before the dtype of the stack is looked at, so a badly typed
    // option is reported ahead of the refusal of a uint8 stack.
    const pr::RansacPhotometricParams params = ransac_params_from(a, 1);
    // Held until the function returns, which covers the stretch without the GIL, when other Python
    // threads can run and reach the same stack.
    h::BorrowFlag::Shared read(stack.borrow);
    // Alternative 0 of the variant is the uint8 stack. Refusing it here leaves index 1 for half
    // and the remaining case for float in the lambda below.
    if (stack.value.index() == 0)
      h::raise_value_error(
          "refine_photometric_ransac requires a float16- or float32-backed stack; rebuild via "
          "PerSphericalTileSourceStack.build_rotation_only(..., dtype=\"float16\" | \"float32\")");
    // Nothing in this lambda may touch a Python object, since the GIL is released. The explicit
    // return type lets both branches hand back a failure as a value instead of raising it here.
    auto out = h::without_gil([&]() -> std::expected<pr::RansacPhotometricOutput, pr::RansacPhotometricError> {
      if (stack.value.index() == 1)
        return pr::refine_photometric_ransac(
            std::get<orvane_core::spherical::per_tile_source_stack::PerSphericalTileSourceStack<Imath::half>>(stack.value),
            params);
      return pr::refine_photometric_ransac(
          std::get<orvane_core::spherical::per_tile_source_stack::PerSphericalTileSourceStack<float>>(stack.value), params);
    });
    // The lock is held again at this point, so the core's message can become a ValueError.
    if (!out) h::raise_value_error(out.error().message());
    return py::cast(PyRansacPhotometricOutput{std::move(*out), {}});
  }, R"doc(refine_photometric_ransac(stack, inlier_threshold=8.0, gamma=1.0, target_patch_size=4, scoring_patch_size=2, subset_size=2, max_subsets_per_tile=64, min_inliers=2, saturation_threshold=254, seed=0)
--

Splits each tile's rows of a float source stack into a primary and a secondary photometric cluster.

Parameters: stack: a PerSphericalTileSourceStack of dtype "float16" or "float32"; the default "uint8"
stack of build_rotation_only is refused, so build it with
PerSphericalTileSourceStack.build_rotation_only(rig, sources, dtype="float16") (a stack's dtype cannot be
converted afterwards); inlier_threshold (default 8.0): the
largest mean absolute difference (0–255, after gamma) of an inlier; gamma (default 1.0): exponent applied to
v/255 before scoring; target_patch_size (default 4): side of the scored pyramid level; scoring_patch_size
(default 2): side of its compared centre; subset_size (default 2): rows per candidate subset;
max_subsets_per_tile (default 64): candidate subsets per tile, at most 16777216; min_inliers (default 2):
fewest rows searched and reported with a spread; saturation_threshold (default 254): a pixel whose largest
channel reaches it weighs nothing, 0 to 255; seed (default 0): the seed of every tile's generator.
Returns: a new RansacPhotometricOutput.
Raises: TypeError naming stack if it is no PerSphericalTileSourceStack; ValueError for a uint8 stack, for a
refused parameter ("subset_size 1 must be at least 2", "invalid parameter: ..." for the target size,
min_inliers, gamma, a negative or NaN inlier_threshold and max_subsets_per_tile, the scoring size
sentence), or "no pyramid level has patch side equal to <s>; available level sides: [...]".)doc");
}

}  // namespace orvane_py::patches
