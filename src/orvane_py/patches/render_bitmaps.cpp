/*
 * Fuses one RGBA bitmap per reconstruction point at the stored keypoints and returns them as a
 * single array. The method checks its arguments, the kind of scene and the total size before it
 * resolves the image pyramids and starts the fuse. It only reads the cloud, so it takes a shared
 * borrow where refine_normals needs an exclusive one.
 */
#include "orvane_py/patches/render_bitmaps.hpp"

#include <fmt/format.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/patches/args.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/progress_counter.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace ks = orvane_core::patch::keypoint_subpixel;

namespace {

py::object render_bitmaps(const PyPatchCloud& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("PatchCloud.render_bitmaps()",
                        {h::req("recon"), h::req("images"), h::kw_opt("resolution"), h::kw_opt("sampler"),
                         h::kw_opt("progress")},
                        args, kwargs);
  // Held until the method returns, so the cloud cannot be borrowed exclusively by a refinement
  // while the fuse is reading self.value.
  const h::BorrowFlag::Shared read(self.borrow);
  const std::uint32_t resolution = a.present(2) ? h::convert_arg(a, 2, h::to_u32) : 24u;
  const std::string sampler = a.present(3) ? h::convert_arg(a, 3, h::to_str) : std::string("bilinear_mip");
  const orvane_progress::CounterCell cell =
      a.present(4) ? progress_cell_argument(a[4]) : orvane_progress::CounterCell{};
  // A resolution of 0 or 1 is an error here, whereas refine_normals raises such a value to a grid
  // of 2.
  if (resolution < 2) h::raise_value_error(fmt::format("resolution must be >= 2, got {}", resolution));
  // The literal true sits where the other methods pass whether explicit views were given. A
  // CameraViews is then turned away by the null check that follows, with a message specific to
  // this method.
  ResolvedScene scene = resolve_patch_scene(a[0], self, true, "view_sets", "per-patch views");
  if (scene.reconstruction() == nullptr)
    h::raise_value_error("render_bitmaps needs a reconstruction, not a CameraViews");
  const auto& recon = *scene.reconstruction();
  if (orvane_core::reconstruction::inline_keypoints(recon.point_set.observation_source) == nullptr)
    h::raise_value_error(
        "render_bitmaps needs the per-observation keypoints an embedded_patches reconstruction stores (run "
        "`vyo "
        "xform --to-embedded-patches` first)");
  ks::KeypointRefineOptions options;
  options.resolution = resolution;
  options.sampler = parse_sampler(sampler);
  // P·R·R·4 bytes counted in 64 bits before anything is allocated: a size past the address space is a
  // MemoryError rather than a wrapped count.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(recon.point_count()) * resolution * resolution * 4;
  // The limit is PTRDIFF_MAX because numpy sizes and strides are signed. For 1000 points at
  // resolution 24 the count is 1000 * 24 * 24 * 4 = 2304000 bytes. pybind11 translates
  // std::bad_alloc into MemoryError.
  if (bytes > static_cast<unsigned __int128>(PTRDIFF_MAX)) throw std::bad_alloc();
  const PyramidSet pyramids = resolve_pyramids(scene.views(), a[1]);
  const std::vector<ks::ProjectedImage> projected = projected_images(scene.views(), pyramids);
  // The fuse takes optional views, so each image is wrapped. All entries are engaged here, and the
  // position in the vector remains the image index.
  std::vector<std::optional<ks::ProjectedImage>> views;
  views.reserve(projected.size());
  for (const auto& v : projected) views.emplace_back(v);
  // The lambda touches no Python objects: it works on the cloud, the reconstruction and the
  // prepared views, and returns either the fused column or an error.
  auto fused = h::interruptible([&](const orvane_progress::Progress& progress) {
    return ks::fuse_patch_cloud_bitmaps(self.value, recon, views, options, cell.get(),
                                        progress);
  });
  // Without a cancellation flag the fuse always gives its column.
  if (!fused) h::raise_value_error(fused.error().message());
  // The shape comes from the fused result and not from the arguments, so it describes the bytes
  // actually produced. The byte vector is handed over by move, which spares a second buffer of the
  // full size.
  const std::size_t r = fused->resolution;
  return h::adopt_vector(std::move(fused->bytes), {fused->points, r, r, 4});
}

}  // namespace

// Defaults appear both in the docstring and in the method body (24 and "bilinear_mip"), so a
// change to one needs the same change in the other.
void add_render_bitmaps_method(py::class_<PyPatchCloud>& cls) {
  h::def_method(
      cls, "render_bitmaps", render_bitmaps,
      R"doc(render_bitmaps($self, recon, images, *, resolution=24, sampler="bilinear_mip", progress=None)
--

One RGBA bitmap per reconstruction point, fused at the keypoints the reconstruction stores.

Each bitmap is fused from the point's track at its stored keypoints, moving nothing.

Parameters: recon: ZuvoReconstruction the cloud was built from, with per-observation keypoints (an
embedded_patches reconstruction); images: one uint8 (H, W, C) photograph per image, or an
ImagePyramidSet; resolution (default 24): int, the R × R grid, at least 2; sampler (default
"bilinear_mip"): "bilinear_mip", "bilinear" or "anisotropic"; progress (default None): ProgressCounter,
advanced once per patch.
Returns: uint8 (P, R, R, 4), row p point p's RGBA bitmap, zeros for a point without a patch or with fewer
than two observations that render.
Raises: ValueError for a resolution below 2, a CameraViews, a reconstruction without per-observation
keypoints, or images that do not match the cameras; TypeError for an argument of the wrong type.)doc");
}

}  // namespace orvane_py::patches
