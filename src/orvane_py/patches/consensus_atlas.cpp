/*
 * Binds the consensus atlas renderer to Python as one function. It converts the rig, the options
 * and the sources, picks the half or float instance of the core template from the dtype word, runs
 * it without the interpreter lock, and hands the result vectors over as numpy arrays. The order of
 * conversion decides which error a caller with several mistakes sees. A shared borrow of the rig
 * spans the render and the later reads of its size.
 */
#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/spherical/consensus_atlas.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/patches/photometric_params.hpp"
#include "orvane_py/patches/spherical_consensus.hpp"
#include "orvane_py/spherical/tile_rig.hpp"
#include "orvane_py/spherical/tile_source_stack.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace ca = orvane_core::spherical::consensus_atlas;

void add_render_consensus_atlas(py::module_& m) {
  h::def_function(m, "render_consensus_atlas", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("render_consensus_atlas()",
                          {h::req("rig"), h::req("sources"), h::opt("batch_size"), h::opt("dtype"),
                           h::opt("inlier_threshold"), h::opt("gamma"), h::opt("target_patch_size"),
                           h::opt("scoring_patch_size"), h::opt("subset_size"), h::opt("max_subsets_per_tile"),
                           h::opt("min_inliers"), h::opt("saturation_threshold"), h::opt("seed")},
                          args, kwargs);
    // The lambda returns a pointer so that rig refers to the object inside the Python argument and
    // not to a copy; the borrow taken below is then on the caller's own object.
    const auto& rig = *h::convert_arg(a, 0, [](py::handle x) -> const spherical::PySphericalTileRig* {
      return &h::instance<spherical::PySphericalTileRig>(x, "SphericalTileRig");
    });
    ca::ConsensusAtlasOptions options;
    // When absent, batch_size keeps the value ConsensusAtlasOptions starts with.
    if (a.present(2)) options.batch_size = h::convert_arg(a, 2, h::to_u64);
    // Only the type is checked at this point. The word itself is judged after the sources are
    // converted, so a bad source is reported before an unknown dtype.
    const std::string dtype = a.present(3) ? h::convert_arg(a, 3, h::to_str) : std::string("float16");
    // Reads its options from slot 4 on, so inlier_threshold to seed must keep their place and
    // order in the name list.
    options.ransac = ransac_params_from(a, 4);
    // Taken before the sources are converted and held until return, because rig.value is used both
    // while other Python threads may run and afterwards for the array shapes.
    h::BorrowFlag::Shared read(rig.borrow);
    const auto sources = h::convert_arg(a, 1, spherical::parse_stack_sources);
    // The first source sets the channel count for the shape below. The fallback of 1 keeps an
    // empty list from being indexed, and leaves it to the core to judge.
    const std::uint32_t channels = sources.empty() ? 1 : sources[0].image.channels();
    bool half = false;
    // Three outcomes: a half word sets the flag, a float32 word leaves it false, and anything else
    // raises. uint8 has its own branch because the word is known but not usable here, which earns
    // a clearer message than an unknown one.
    if (dtype == "float16" || dtype == "f16" || dtype == "half") {
      half = true;
    } else if (dtype == "uint8" || dtype == "u8") {
      h::raise_value_error(
          "render_consensus_atlas requires dtype \"float16\" or \"float32\"; uint8-backed batches are not supported");
    } else if (dtype != "float32" && dtype != "f32") {
      h::raise_value_error("dtype must be 'float16' or 'float32', got " + orvane_archive_io::debug_quoted(dtype));
    }
    auto out = h::without_gil([&] {
      // The flag changes only how each batch's stack is stored; the atlas comes back as float32
      // from both instances.
      return half ? ca::render_consensus_atlas<Imath::half>(rig.value, sources, options)
                  : ca::render_consensus_atlas<float>(rig.value, sources, options);
    });
    if (!out) {
      // One error kind becomes a MemoryError, so callers can tell a too large atlas from bad
      // input; the rest become ValueErrors.
      if (out.error().kind == ca::ConsensusAtlasBatchError::Kind::AtlasTooLarge)
        h::raise(PyExc_MemoryError, out.error().message());
      h::raise_value_error(out.error().message());
    }
    // The size comes as width then height, while the arrays are shaped rows first. A size of (512,
    // 256) with 3 channels becomes (256, 512, 3), and with one channel (256, 512) with no third
    // axis.
    const auto [w, hgt] = rig.value.atlas_size();
    const std::size_t n = rig.value.len();
    py::array atlas = channels == 1 ? h::adopt_vector(std::move(out->atlas), {hgt, w})
                                    : h::adopt_vector(std::move(out->atlas), {hgt, w, channels});
    // Each vector is moved out of the result, so out must not be read after this. The tuple order
    // is what callers unpack.
    return py::make_tuple(atlas, h::adopt_vector(std::move(out->tile_primary_count), {n}),
                          h::adopt_vector(std::move(out->tile_secondary_count), {n}),
                          h::adopt_vector(std::move(out->tile_primary_lum_mad), {n}),
                          h::adopt_vector(std::move(out->tile_secondary_lum_mad), {n}));
  }, R"doc(render_consensus_atlas(rig, sources, batch_size=32, dtype="float16", inlier_threshold=8.0, gamma=1.0, target_patch_size=4, scoring_patch_size=2, subset_size=2, max_subsets_per_tile=64, min_inliers=2, saturation_threshold=254, seed=0)
--

The consensus atlas of a tile rig over posed sources, built batch by batch of tiles in bounded memory.

Parameters: rig: the SphericalTileRig, whose patch_size must be a power of two; sources: an iterable of
(CameraIntrinsics, RotQuaternion, image) tuples as PerSphericalTileSourceStack.build_rotation_only takes;
batch_size (default 32): tiles per batch, at least 1; the result is the same for every batch size; dtype
(default "float16"): the per-batch stack storage, "float16" ("f16", "half") or "float32" ("f32");
inlier_threshold (default 8.0): the RANSAC's inlier bound; gamma (default 1.0): its value exponent;
target_patch_size (default 4): its scored level; scoring_patch_size (default 2): its compared centre;
subset_size (default 2): rows per candidate; max_subsets_per_tile (default 64): candidates per tile;
min_inliers (default 2): fewest rows searched; saturation_threshold (default 254): the saturated value; seed
(default 0): the seed, each as refine_photometric_ransac takes it.
Returns: tuple (atlas, tile_primary_count, tile_secondary_count, tile_primary_lum_mad,
tile_secondary_lum_mad): atlas float32 (atlas_h, atlas_w, channels), (atlas_h, atlas_w) for one channel, NaN
where a tile has no primary value; the counts int32 (n_tiles,); the spreads float32 (n_tiles,), NaN where
skipped.
Conventions: quaternions in (w, x, y, z) order, the rotation of a source its R_src_from_world.
Raises: TypeError naming rig if it is no SphericalTileRig, or for a source that is no 3-tuple; ValueError for
a uint8 or unknown dtype (after the sources), "batch_size must be >= 1", a patch size that is not a power of
two, or a batch's refusal ("building source stack for batch <b> failed: ...", "photometric RANSAC for batch
<b> failed: ..."); MemoryError if the atlas does not fit.)doc");
}

}  // namespace orvane_py::patches
