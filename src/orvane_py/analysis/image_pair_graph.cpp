// build_covisibility_pairs_py and build_frustum_intersection_pairs_py: image pairs weighed by shared
// points or shared view volume. Both keep the interpreter lock; the frustum graph spreads its work over
// the data-parallel pool while the caller waits.

#include "orvane_py/analysis/image_pair_graph.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>

#include "orvane_core/analysis/image_pair_graph/image_pair_graph.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/interruptible.hpp"

namespace orvane_py::analysis::image_pair_graph {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace ipg = orvane_core::analysis::image_pair_graph;

namespace {

// quaternions_wxyz is (I, 4); I, or ValueError.
std::size_t image_count(const py::array& quaternions) {
  // Callers have already asked for a 2-D array, which makes shape(1) valid. An array of shape (0,
  // 4) passes and gives 0 images.
  if (quaternions.shape(1) != 4) h::raise_value_error("quaternions_wxyz must have shape (I, 4)");
  return static_cast<std::size_t>(quaternions.shape(0));
}

// A per-image array has one entry per image; ValueError otherwise.
void check_per_image(const char* name, const py::array& a, std::size_t images) {
  // Compares the first dimension only. A 2-D argument such as translations needs its own check of
  // the column count.
  if (static_cast<std::size_t>(a.shape(0)) != images)
    h::raise_value_error(
        fmt::format("{} has {} entries, but quaternions_wxyz has {} images", name, a.shape(0), images));
}

// Validates the track columns, hands flat views of them to the core and turns the resulting pairs
// into a list of tuples. A point and an image at the same row of the two columns form one
// observation.
py::object build_covisibility_pairs_py(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("build_covisibility_pairs_py()",
                        {h::req("quaternions_wxyz"), h::req("track_point_indexes"),
                         h::req("track_image_indexes"), h::opt("angle_threshold_deg")},
                        args, kwargs);
  // The second number is the argument's place in the list above and the third its number of
  // dimensions. Both have to follow a change of the signature.
  const py::array quaternions = h::array_arg<double>(a, 0, 2);
  const py::array points = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array images = h::array_arg<std::uint32_t>(a, 2, 1);
  // The default is repeated in the signature text of the docstring, so the two have to change
  // together.
  const double angle = a.present(3) ? h::f64_arg(a, 3) : 90.0;
  const std::size_t n = image_count(quaternions);
  // The columns are read in parallel, row by row, so unequal lengths would leave observations
  // without a point or an image.
  if (points.shape(0) != images.shape(0))
    h::raise_value_error(fmt::format("track_point_indexes has {} entries and track_image_indexes has {}",
                                     points.shape(0), images.shape(0)));
  h::ArrayElements<double> q(quaternions);
  h::ArrayElements<std::uint32_t> tp(points), ti(images);
  // Every image index is tested before the core sees any: with 3 images, 2 passes and 3 is
  // refused. With no images, any track row is refused. Point indexes have no such test, since no
  // argument states a number of points.
  for (std::uint32_t image : ti.span())
    if (image >= n)
      h::raise_value_error(
          fmt::format("track_image_indexes contains {}, out of range for {} images", image, n));
  // The point and image columns have the same type, so swapping them would still compile. The
  // point column goes before the angle and the image column after it.
  const std::vector<ipg::CovisibilityPair> pairs =
      ipg::build_covisibility_pairs(q.span(), n, tp.span(), angle, ti.span());
  py::list out;
  // The order of the core's result is kept as it is; the order promised in the docstring is not
  // established here.
  for (const ipg::CovisibilityPair& p : pairs) out.append(py::make_tuple(p.i, p.j, p.count));
  return out;
}

// Reads all sixteen arguments, checks that the per-image arrays agree on the number of images, and
// runs the core's estimate so that a signal can stop it. Argument types are settled first, then
// the sample limit, then the shapes.
py::object build_frustum_intersection_pairs_py(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "build_frustum_intersection_pairs_py()",
      {h::req("quaternions_wxyz"), h::req("translations"), h::req("fx"), h::req("fy"), h::req("cx"),
       h::req("cy"), h::req("widths"), h::req("heights"), h::req("histogram_counts"),
       h::req("histogram_min_z"), h::req("histogram_max_z"), h::opt("near_percentile"),
       h::opt("far_percentile"), h::opt("num_samples"), h::opt("angle_threshold_deg"), h::opt("seed")},
      args, kwargs);
  const py::array quaternions = h::array_arg<double>(a, 0, 2);
  const py::array translations = h::array_arg<double>(a, 1, 2);
  const py::array fx = h::array_arg<double>(a, 2, 1);
  const py::array fy = h::array_arg<double>(a, 3, 1);
  const py::array cx = h::array_arg<double>(a, 4, 1);
  const py::array cy = h::array_arg<double>(a, 5, 1);
  const py::array widths = h::array_arg<std::uint32_t>(a, 6, 1);
  const py::array heights = h::array_arg<std::uint32_t>(a, 7, 1);
  const py::array counts = h::array_arg<std::uint32_t>(a, 8, 2);
  const py::array min_z = h::array_arg<double>(a, 9, 1);
  const py::array max_z = h::array_arg<double>(a, 10, 1);
  // Percentiles are on a scale of 0 to 100. Neither their range nor their order is checked here;
  // the values go to the core as given.
  const double near = a.present(11) ? h::f64_arg(a, 11) : 5.0;
  const double far = a.present(12) ? h::f64_arg(a, 12) : 95.0;
  const std::uint64_t samples = a.present(13) ? h::convert_arg(a, 13, h::to_u64) : 100;
  // Four candidates of six stream words per sample: the stream positions stay far inside 64 bits.
  constexpr std::uint64_t kMaxSamples = 4294967295u;
  // At the limit, 24 stream words per sample come to about 1.03e11 positions, against about 1.8e19
  // that 64 bits can count. The limit also lets the later cast to std::size_t keep the value where
  // that type has only 32 bits.
  if (samples > kMaxSamples)
    h::raise_value_error(fmt::format("num_samples must be at most {}, got {}", kMaxSamples, samples));
  const double angle = a.present(14) ? h::f64_arg(a, 14) : 90.0;
  const std::uint64_t seed = a.present(15) ? h::convert_arg(a, 15, h::to_u64) : 42;

  // The quaternions set the number of images that all other per-image arrays are measured against,
  // so their own shape is checked before the rest.
  const std::size_t n = image_count(quaternions);
  // The core gets the translations as a flat span together with n, so the width of 3 has to be
  // settled here; check_per_image looks at rows only.
  if (translations.shape(1) != 3) h::raise_value_error("translations must have shape (I, 3)");
  check_per_image("translations", translations, n);
  check_per_image("fx", fx, n);
  check_per_image("fy", fy, n);
  check_per_image("cx", cx, n);
  check_per_image("cy", cy, n);
  check_per_image("widths", widths, n);
  check_per_image("heights", heights, n);
  // Only the rows are compared. The number of columns is free and becomes the bin count handed
  // over in the inputs below.
  check_per_image("histogram_counts", counts, n);
  check_per_image("histogram_min_z", min_z, n);
  check_per_image("histogram_max_z", max_z, n);

  // These objects back the spans passed on below, so they have to stay in scope until the core
  // returns.
  h::ArrayElements<double> q(quaternions), t(translations), efx(fx), efy(fy), ecx(cx), ecy(cy), emin(min_z),
      emax(max_z);
  h::ArrayElements<std::uint32_t> ew(widths), eh(heights), ec(counts);
  // The members are filled by position and many share a type, so exchanging fx with fy or min with
  // max would compile and give wrong volumes. The histogram is passed flat with its column count:
  // for 2 images of 8 bins it holds 16 values, which only that count can split into rows.
  const ipg::FrustumInputs inputs{
      efx.span(),  efy.span(), ecx.span(), ecy.span(),
      ew.span(),   eh.span(),  ec.span(),  static_cast<std::size_t>(counts.shape(1)),
      emin.span(), emax.span()};
  // The progress object is passed through to the core, which is how a long estimate learns that it
  // should stop. The lambda captures by reference, which works because the call finishes before
  // any of the locals go away.
  const auto pairs = h::interruptible(
      [&](const orvane_progress::Progress& progress) {
        return ipg::build_frustum_intersection_pairs(q.span(), t.span(), n, near, far, angle, inputs,
                                                     static_cast<std::size_t>(samples), seed, progress);
      },
      h::Lock::Keep);
  // Only a pending signal cancels, and interruptible raised it.
  if (!pairs) h::raise(PyExc_RuntimeError, pairs.error().message());
  // The list is built only after success, so a cancelled run never returns part of the pairs.
  py::list out;
  for (const ipg::FrustumPair& p : *pairs) out.append(py::make_tuple(p.i, p.j, p.volume));
  return out;
}

}  // namespace

// The docstring opens with the signature and a "--" line, the form from which Python derives the
// text signature shown by help() and inspect. The parameter names and defaults there are plain
// text and don't affect how bind_args reads a call.
void add_build_covisibility_pairs(py::module_& m) {
  h::def_function(
      m, "build_covisibility_pairs_py", &build_covisibility_pairs_py,
      "build_covisibility_pairs_py(quaternions_wxyz, track_point_indexes, track_image_indexes, "
      "angle_threshold_deg=90.0)\n--\n\n"
      "Image pairs weighed by the number of points both images observe.\n\n"
      "Parameters: quaternions_wxyz: float64 (I, 4), one pose rotation per image, W first; "
      "track_point_indexes: uint32 (M,); track_image_indexes: uint32 (M,), each below I; angle_threshold_deg "
      "(default 90.0): the widest angle in degrees between two viewing directions (a pair is kept when their "
      "dot product is >= its cosine, so perpendicular views are not).\n"
      "Returns: list of (i, j, count) tuples of ints, i < j, count > 0, largest count first and equal counts "
      "in ascending (i, j); a point adds at most 1 to a pair.\n"
      "Conventions: poses are world-to-camera; a viewing direction is the camera's -Z axis in the world, "
      "minus the third row of R.\n"
      "Raises: ValueError if quaternions_wxyz is not (I, 4), the track columns differ in length or an image "
      "index is at or beyond I; TypeError if an argument has the wrong type.");
}

void add_build_frustum_intersection_pairs(py::module_& m) {
  // The raw string has to begin directly with the function name, since Python looks for the
  // signature at the very start of the docstring. The default values in it repeat those in the
  // body above.
  h::def_function(m, "build_frustum_intersection_pairs_py", &build_frustum_intersection_pairs_py,
                  h::doc({R"doc(build_frustum_intersection_pairs_py(quaternions_wxyz, translations, fx, fy, cx, cy, widths, heights, histogram_counts, histogram_min_z, histogram_max_z, near_percentile=5.0, far_percentile=95.0, num_samples=100, angle_threshold_deg=90.0, seed=42)
--

Image pairs weighed by the volume their pinhole view frusta share.

Takes canonical poses, cameras looking along -Z, as the pipeline, the .zuvo files and every other analysis
give them: pass them as they are. Poses flipped to +Z (flip_camera_poses_s, or COLMAP's convention) are not
refused but place every frustum behind its camera, so undo the flip first.

Parameters: quaternions_wxyz: float64 (I, 4), world-to-camera rotations, W first; translations: float64
(I, 3); fx: float64 (I,), the pinhole
focal length in x in pixels; fy: float64 (I,), the focal length in y; cx: float64 (I,), the principal point's
x in pixels; cy: float64 (I,), its y; widths: uint32 (I,), image widths in pixels; heights: uint32 (I,),
image heights in pixels; histogram_counts: uint32 (I, B), each image's depth histogram; histogram_min_z:
float64 (I,), the lower end of the depth range its B equal bins span (NaN: no frustum); histogram_max_z:
float64 (I,), the upper end; near_percentile (default 5.0): the depth percentile bounding each frustum in
front; far_percentile (default 95.0): the one bounding it behind, the whole range being used when the two
meet or cross or the row is all zero; num_samples (default 100): Monte Carlo samples per volume estimate;
angle_threshold_deg (default 90.0): as for build_covisibility_pairs_py; seed (default 42): image i draws
from a stream seeded with seed + i.
Returns: list of (i, j, volume) tuples (int, int, float), i < j, volume > 0 in the cube of the
reconstruction's length unit, the mean of the two one-sided estimates; largest first, equal volumes in
ascending (i, j). The same arguments give the same list on any number of threads.
Conventions: poses are world-to-camera (camera point = R*X + t) and canonical: the camera looks along -Z,
its viewing direction minus the third row of R, and a frustum spans the depths -z from near to far in front
of it; the image rectangle runs from pixel (0, 0) to (width, height), the outer edges of the corner pixels
in the pixel-centre convention.
Raises: ValueError if quaternions_wxyz is not (I, 4), translations not (I, 3) or a per-image array or
histogram_counts has other than I rows, or "num_samples must be at most 4294967295, got <n>";
KeyboardInterrupt when Ctrl-C stops the estimates; TypeError if an argument has the wrong type; OverflowError for a
negative num_samples or seed.)doc"}));
}

}  // namespace orvane_py::analysis::image_pair_graph
