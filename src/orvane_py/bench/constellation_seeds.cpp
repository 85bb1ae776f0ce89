/*
 * Binds a Python constellation_seeds() that looks for candidate tracks around one pixel of one
 * image, using a prebuilt forest and its keypoints. The call converts its arguments, returns early
 * when the sources lack what the query needs, then borrows the reconstruction, builds views of the
 * images and runs the core query without the interpreter lock. The candidates become Python dicts
 * once the lock is held again.
 */
#include <cstdint>

#include "orvane_py/bench/call_views.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/reconstruction/edited.hpp"
#include "orvane_py/spatial/lazy_forest.hpp"

namespace orvane_py::bench::nearby {

namespace h = orvane_py::helpers;

namespace constellation_local {

// The values index the bound arguments, so their order has to match the names given to bind_args
// below: kEdited is 0 and kOptions is 5.
enum Slot { kEdited, kImages, kSources, kImage, kPixel, kOptions };

py::object constellation_seeds(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("constellation_seeds()",
                              {h::req("edited"), h::req("images"), h::req("sources"), h::req("image"),
                               h::req("pixel"), h::kw_opt("options")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEdited], "edited");
  // The trailing return type matters: without it the lambda would return the sources by value, and
  // the forest and keypoints would be read from a copy.
  const PyNearbyTrackSources& s = h::with_note("sources", [&]() -> const PyNearbyTrackSources& {
    return h::instance<PyNearbyTrackSources>(a[kSources], "NearbyTrackSources");
  });
  const std::uint32_t image = h::u32_arg(a, kImage);
  const nb::Vec2 pixel = pixel_from(a[kPixel], "pixel");
  nb::ConstellationSeedOptions options;
  apply_options(a[kOptions], options, set_constellation_option);
  // Comes after the conversions and before the images are looked at, so a mistyped pixel or an
  // unknown option still raises here while the images argument goes unchecked. It also guards the
  // keypoints dereference below.
  if (!s.has_constellation()) return py::list();
  // The sources object holds the forest for as long as it lives, and the bound arguments keep that alive
  // while the lock is down; the forest is only read.
  const auto& forest = s.forest.cast<const spatial::kdf::PyLazyKdForest&>();
  // Declared before views, so it is released after them: the views are built from the
  // reconstruction's base and stay under the borrow for their whole life.
  h::BorrowFlag::Shared read(edited.borrow);
  const CallViews views(edited.value.base(), a[kImages], false);
  auto result = h::without_gil([&] {
    return nb::constellation_seeds(edited.value, views.views, forest.forest, *s.keypoints, image, pixel, options);
  });
  if (!result) refused_error(result.error());
  return candidate_list(*result);
}

}  // namespace constellation_local

void add_constellation_seeds(py::module_& m) {
  h::def_function(m, "constellation_seeds", &constellation_local::constellation_seeds,
     "constellation_seeds(edited, images, sources, image, pixel, *, options=None)\n--\n\n"
     "The SIFT index's constellation query from one pixel, or from the pixel and the keypoints near it, each "
     "image's matches agreed on one affine warp and met by triangulation.\n\n"
     "Without both the forest and keypoints in sources the result is an empty list, whatever the image and "
     "pixel.\n\n"
     "Parameters: edited: EditedReconstruction, its cameras, poses and the queried image's name read; images: "
     "one HxW[xC] uint8 array per image of edited, or an ImagePyramidSet; sources: NearbyTrackSources; image: "
     "int, the queried image, 0 to 2^32 - 1; pixel: (x, y), two numbers; options (default None): dict "
     "overriding \"target\" (50), \"min_inliers\" (6), \"seed_radius_px\" (6.0), \"max_reproj_px\" (3.0), "
     "\"lateral_max\" (4), \"lateral_radius_px\" (24.0) and \"at\" (\"pixel\", or \"keypoints\").\n"
     "Returns: list of dict, one per candidate track, each a dict with keys, in order:\n"
     ORVANE_CANDIDATE_KEYS_DOC
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"unknown option <key>\", \"unknown constellation_at <word> (expected "
     "pixel|keypoints)\", \"image <i> is not one of the reconstruction's <n> images\", \"the pixel (<x>, <y>) "
     "is not on the <w>x<h> photograph\" or the images' refusal; TypeError for an argument or option value of "
     "the wrong type; OverflowError for a negative count.");
}

}  // namespace orvane_py::bench::nearby
