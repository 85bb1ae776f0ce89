/*
 * Gives Python three functions about how far along a pixel's ray a point may lie: distance_range
 * finds the interval, camera_spread measures the reconstruction, and classify_range judges an
 * interval against that measure. The first two hold a shared borrow on the reconstruction while
 * they build views from its base and the images and hand them to the core; the third is arithmetic
 * on plain numbers. Nothing is kept between calls, so the caller carries the pair and the spread
 * from one function to the next.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/bench/nearby/range.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/call_views.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench::nearby {

namespace h = orvane_py::helpers;

namespace range_local {

// Converts a Python sequence of (image, (x, y)) pairs in the order given, keeping duplicates; an
// empty sequence gives an empty vector. For example [(3, (10.5, 20))] becomes one sighting with
// image 3 and pixel (10.5, 20.0).
std::vector<nb::Sighting> sightings_from(py::handle obj) {
  std::vector<nb::Sighting> out;
  for (const py::object& item : h::sequence_of(obj)) {
    const std::vector<py::object> pair = h::sequence_of(item);
    // Must come before the two reads below, which would index past the end of a shorter item. The
    // inner (x, y) gets its own length check from the 2 passed to to_f64_sequence.
    if (pair.size() != 2)
      h::raise_value_error(fmt::format("expected a sequence of length 2 (got {})", pair.size()));
    const std::uint32_t image = h::to_u32(pair[0]);
    const auto xy = h::to_f64_sequence(pair[1], 2);
    out.push_back({image, {xy[0], xy[1]}});
  }
  return out;
}

// Indexes into the bound arguments of distance_range, so the order must stay that of its bind
// list.
enum RangeSlot { kEdited, kImages, kImage, kPixel, kSightings, kDistance, kTolerance };

py::object distance_range(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("distance_range()",
                              {h::req("edited"), h::req("images"), h::req("image"), h::req("pixel"), h::req("sightings"),
                               h::req("distance"), h::opt("tolerance_px")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEdited], "edited");
  const std::uint32_t image = h::u32_arg(a, kImage);
  const nb::Vec2 pixel = pixel_from(a[kPixel], "pixel");
  const std::vector<nb::Sighting> sightings = h::convert_arg(a, kSightings, sightings_from);
  const double distance = h::f64_arg(a, kDistance);
  // The fallback covers an argument left out; the docstring repeats its value of 1.0.
  const double tolerance = a.present(kTolerance) ? h::f64_arg(a, kTolerance) : 1.0;

  // Taken before the base is read and held until return, so it also covers the stretch in which
  // other Python threads can run.
  h::BorrowFlag::Shared read(edited.borrow);
  const CallViews views(edited.value.base(), a[kImages], false);
  // Every argument is a C++ value by now, so the lambda needs no Python object and can run without
  // the interpreter lock. The floats are made only after the lock is back.
  auto result = h::without_gil(
      [&] { return nb::distance_range(views.views, image, pixel, sightings, distance, tolerance); });
  // The dereference below relies on refused_error raising instead of returning.
  if (!result) refused_error(result.error());
  return py::make_tuple(py::float_(result->first), py::float_(result->second));
}

// Makes the core call directly, with no without_gil around it, and has no refusal to test: the
// core hands back a plain number.
py::object camera_spread(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("camera_spread()", {h::req("edited"), h::req("images")}, args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[0], "edited");
  h::BorrowFlag::Shared read(edited.borrow);
  const CallViews views(edited.value.base(), a[1], false);
  return py::float_(nb::camera_spread(views.views));
}

// With the defaults, (2, 5) is bounded since 5 / 2 = 2.5 is at most 3, while (2, 8) gives 4 and is
// neither. With a spread of 4 the far bar is 4 x 5 = 20, so (30, inf) is far and (10, inf) is not.
// The two flags exclude each other, because one needs a finite far end and the other an infinite
// one.
py::object classify_range(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("classify_range()",
                              {h::req("range"), h::req("camera_spread"), h::kw_opt("max_span"), h::kw_opt("far_spread")},
                              args, kwargs);
  const auto ends = h::convert_arg(a, 0, [](py::handle v) { return h::to_f64_sequence(v, 2); });
  const double spread = h::f64_arg(a, 1);
  const double max_span = a.present(2) ? h::f64_arg(a, 2) : 3.0;
  const double far_spread = a.present(3) ? h::f64_arg(a, 3) : 5.0;
  // The near > 0 test comes first in the condition below, so the division is not reached with a
  // zero near end.
  const double near = ends[0], far = ends[1];
  // Every comparison with a NaN is false, so a NaN end makes neither.
  const bool bounded = near > 0.0 && std::isfinite(far) && far / near <= max_span;
  // A spread of 0 puts the bar at 0, and then an infinite range starting at 0 already counts as
  // far.
  const bool is_far = std::isinf(far) && near >= spread * far_spread;
  // Python dicts keep insertion order and the docstring promises the keys in order, so the order
  // of these assignments matters.
  py::dict d;
  d["bounded"] = py::bool_(bounded);
  d["far"] = py::bool_(is_far);
  d["usable"] = py::bool_(bounded || is_far);
  return d;
}

}  // namespace range_local

// The defaults shown in the signatures are typed by hand and must follow the fallbacks in the
// functions. The "--" line after each signature is the mark by which Python splits the text
// signature from the docstring.
void add_range_functions(py::module_& m) {
  using namespace range_local;
  h::def_function(m, "distance_range", &distance_range,
     "distance_range(edited, images, image, pixel, sightings, distance, tolerance_px=1.0)\n--\n\n"
     "The distances along one pixel's ray between which every other sighting of a point stays within its "
     "pixel tolerance.\n\n"
     "Each sighting may reach tolerance_px, or its error at distance plus 0.5 when that is larger; each end "
     "is found by doubling away from distance, then bisecting in log distance. Sightings in image itself take "
     "no part.\n\n"
     "Parameters: edited: EditedReconstruction, its cameras and poses read; images: one HxW[xC] uint8 array "
     "per image of edited, or an ImagePyramidSet, checked against the cameras; image: int, the queried image, "
     "0 to 2^32 - 1; pixel: (x, y), two numbers; sightings: sequence of (image, (x, y)) pairs; distance: the "
     "point's distance along the pixel's unit ray from its camera's centre, math.inf for a point at infinity; "
     "tolerance_px (default 1.0): the error in pixels a sighting may reach.\n"
     "Returns: tuple (near, far) of floats: near 0 when nothing is too near, far math.inf when the ray stays "
     "within the tolerance to infinity.\n"
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"image <i> is not one of the reconstruction's <n> images\" for image or a sighting's "
     "image, or the images' refusal; TypeError for an argument of the wrong type; OverflowError for a negative "
     "image.");
  h::def_function(m, "camera_spread", &camera_spread,
     "camera_spread(edited, images)\n--\n\n"
     "The largest distance between two camera centres of the reconstruction, the scale a range counts as far "
     "against.\n\n"
     "Parameters: edited: EditedReconstruction, its poses read; images: one HxW[xC] uint8 array per image of "
     "edited, or an ImagePyramidSet, checked against the cameras.\n"
     "Returns: float, 0 for fewer than two images.\n"
     "Conventions: poses are world-to-camera.\n"
     "Raises: ValueError or TypeError for images that do not match the reconstruction; TypeError for an edited "
     "of the wrong type.");
  h::def_function(m, "classify_range", &classify_range,
     "classify_range(range, camera_spread, *, max_span=3.0, far_spread=5.0)\n--\n\n"
     "Whether a distance range pins its point down or puts it far away.\n\n"
     "Bounded: near > 0, far finite and far / near at most max_span. Far: far infinite and near at least "
     "camera_spread x far_spread. A NaN end makes neither.\n\n"
     "Parameters: range: (near, far), two numbers, as distance_range gives them; camera_spread: the "
     "reconstruction's camera_spread; max_span (default 3.0): the widest bounded range, far end over near end; "
     "far_spread (default 5.0): how many camera spreads out an open range must start to be far.\n"
     "Returns: dict with keys, in order:\n"
     "  \"bounded\": bool — the range places the point\n"
     "  \"far\": bool — the range runs to infinity from far enough out\n"
     "  \"usable\": bool — bounded or far\n"
     "Raises: ValueError \"expected a sequence of length 2 (got <n>)\" for range; TypeError for a value that "
     "is not a number.");
}

}  // namespace orvane_py::bench::nearby
