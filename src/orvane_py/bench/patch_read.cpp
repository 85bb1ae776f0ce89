#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/nearby/patch_read.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/call_views.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench::nearby {

namespace h = orvane_py::helpers;

namespace patch_read_local {

enum Slot { kEdited, kImages, kImage, kPixel, kRadius, kDistances, kReadImages, kSamples };

template <class T>
py::array_t<T> new_array(const T* values, std::vector<py::ssize_t> shape) {
  py::array_t<T> out(shape);
  if (out.size() > 0) std::memcpy(out.mutable_data(), values, static_cast<std::size_t>(out.size()) * sizeof(T));
  return out;
}

py::object read_patch_along_ray(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("read_patch_along_ray()",
                              {h::req("edited"), h::req("images"), h::req("image"), h::req("pixel"), h::req("radius_px"),
                               h::req("distances"), h::opt("read_images"), h::kw_opt("samples")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEdited], "edited");
  const std::uint32_t image = h::u32_arg(a, kImage);
  const nb::Vec2 pixel = pixel_from(a[kPixel], "pixel");
  const double radius = h::f64_arg(a, kRadius);
  const std::vector<double> distances = h::convert_arg(a, kDistances, h::to_f64_list);
  std::optional<std::vector<std::uint32_t>> asked;
  if (a.given(kReadImages)) asked = h::convert_arg(a, kReadImages, h::to_u32_list);
  const bool samples = a.present(kSamples) && h::convert_arg(a, kSamples, h::to_bool);

  h::BorrowFlag::Shared read(edited.borrow);
  const CallViews views(edited.value.base(), a[kImages], true);
  const std::size_t n = edited.value.base().image_count();
  std::vector<std::uint32_t> read_images;
  if (asked) {
    read_images = std::move(*asked);
  } else {
    for (std::uint32_t i = 0; i < n; ++i)
      if (i != image) read_images.push_back(i);
  }
  auto check = [n](std::uint32_t i) {
    if (i >= n) refused(fmt::format("image {} is not one of the reconstruction's {} images", i, n));
  };
  check(image);
  for (std::uint32_t i : read_images) check(i);

  auto result = h::without_gil([&] {
    return nb::read_patch_along_ray(views.views, *views.grey, image, pixel, radius, distances, read_images, samples);
  });
  if (!result) return py::none();
  const auto rows = static_cast<py::ssize_t>(result->distances.size());
  const auto cols = static_cast<py::ssize_t>(result->images.size());
  py::list images;
  for (std::uint32_t i : result->images) images.append(py::int_(i));
  py::list given;
  for (double d : result->distances) given.append(py::float_(d));
  py::dict d;
  d["images"] = images;
  d["distances"] = given;
  d["whole"] = h::f64_array(result->whole, {rows, cols});
  d["middle"] = h::f64_array(result->middle, {rows, cols});
  d["centres"] = h::f64_array(result->centres, {rows, cols, 2});
  d["middle_std"] = py::float_(result->middle_std);
  if (result->samples) {
    const auto& s = *result->samples;
    const auto side = static_cast<py::ssize_t>(nb::kPatchSamples);
    d["template"] = new_array(s.template_values.data(), {side});
    d["values"] = new_array(s.values.data(), {rows, cols, side});
    d["middle_mask"] = new_array(s.middle_mask.data(), {side});
  }
  return d;
}

}  // namespace patch_read_local

void add_patch_read(py::module_& m) {
  h::def_function(m, "read_patch_along_ray", &patch_read_local::read_patch_along_ray,
     "read_patch_along_ray(edited, images, image, pixel, radius_px, distances, read_images=None, *, "
     "samples=False)\n--\n\n"
     "Read one pixel's 11 x 11 patch at chosen distances along its ray in other photographs, and score each "
     "read against the pixel's own patch by ZNCC.\n\n"
     "The samples are grey levels of the blurred photographs; an ImagePyramidSet keeps its grey images "
     "between calls. A read that does not land inside a photograph scores -1 and has a NaN centre.\n\n"
     "Parameters: edited: EditedReconstruction, its cameras and poses read; images: one HxW[xC] uint8 array "
     "per image of edited, or an ImagePyramidSet; image: int, the queried image, 0 to 2^32 - 1; pixel: (x, y), "
     "two numbers; radius_px: from the pixel to the grid's edge, in pixels; distances: sequence of numbers, "
     "along the pixel's unit ray from its camera's centre, math.inf reading the ray as a direction; "
     "read_images (default None): sequence of image indexes, None for every image but image, ascending; "
     "samples (default False): bool, also return the samples.\n"
     "Returns: None when the queried patch is flat or runs off its photograph, otherwise a dict with keys, in "
     "order:\n"
     "  \"images\": list — the images read, in the order used\n"
     "  \"distances\": list — distances as given\n"
     "  \"whole\": float64, (D, I) — the ZNCC of the whole grid per distance and image, -1 where skipped\n"
     "  \"middle\": float64, (D, I) — the ZNCC of the middle 5 x 5, -1 where skipped\n"
     "  \"centres\": float64, (D, I, 2) — where the ray's point lands, (x, y), NaN where unread\n"
     "  \"middle_std\": float — the standard deviation of the queried patch's middle 25 samples\n"
     "  \"template\": float32, (121,) — only with samples: the queried patch, row by row\n"
     "  \"values\": float32, (D, I, 121) — only with samples: the samples read, NaN where unread\n"
     "  \"middle_mask\": bool, (121,) — only with samples: the 25 samples of the middle block\n"
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"image <i> is not one of the reconstruction's <n> images\" (the queried image "
     "checked first) or the images' refusal; TypeError for an argument of the wrong type, a str for distances "
     "or read_images included; OverflowError for a negative image.");
}

}  // namespace orvane_py::bench::nearby
