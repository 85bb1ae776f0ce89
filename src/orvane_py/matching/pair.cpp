/*
 * Gives Python one call that matches the keypoints of two images with known cameras. It unpacks 23
 * arguments into cameras, sizes, keypoint arrays and optional settings, checks that the arrays
 * agree with each other, and gathers each image's data in an `ImageView`. The core then matches
 * the two views without the interpreter lock, and the result goes back as a Python list. The
 * arrays and their element objects must outlive the views, which hold spans into them.
 */
#include "orvane_py/matching/pair.hpp"

#include <optional>
#include <string>

#include "orvane_core/features/feature_match/pair_matching.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/matching/sweep.hpp"

namespace orvane_py::matching::pair {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace fm = orvane_core::features::feature_match;

// Arguments are fetched by position: 0 to 5 cameras, 6 to 9 image sizes, 10 to 13 keypoints and
// descriptors, 14 the window, 15 and 16 threshold and margin, 17 and 18 affine shapes, 19 to 22
// filter settings. A new argument placed anywhere but at the end shifts the numbers after it.
py::object match_image_pair_py(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args(
      "match_image_pair_py()",
      {h::req("k1"), h::req("k2"), h::req("r1"), h::req("r2"), h::req("t1"), h::req("t2"), h::req("width1"),
       h::req("height1"), h::req("width2"), h::req("height2"), h::req("positions1"), h::req("descriptors1"),
       h::req("positions2"), h::req("descriptors2"), h::req("window_size"), h::opt("threshold"),
       h::opt("rectification_margin"), h::opt("affines1"), h::opt("affines2"), h::opt("max_angle_difference"),
       h::opt("min_triangulation_angle"), h::opt("geometric_size_ratio_min"), h::opt("geometric_size_ratio_max")},
      args, kwargs);
  std::array<py::array, 6> cams;
  // Positions 0 to 3 are the matrices k1, k2, r1, r2 and need two dimensions; 4 and 5 are the
  // vectors t1 and t2 and need one.
  for (std::size_t k = 0; k < 6; ++k) cams[k] = h::array_arg<double>(a, k, k < 4 ? 2 : 1);
  std::array<std::uint32_t, 4> sizes{};
  // The order is width1, height1, width2, height2, so image 2 starts at `sizes[2]`.
  for (std::size_t k = 0; k < 4; ++k) sizes[k] = h::u32_arg(a, 6 + k);
  const py::array p1 = h::array_arg<double>(a, 10, 2);
  const py::array d1 = h::array_arg<std::uint8_t>(a, 11, 2);
  const py::array p2 = h::array_arg<double>(a, 12, 2);
  const py::array d2 = h::array_arg<std::uint8_t>(a, 13, 2);
  const auto window = static_cast<std::size_t>(h::convert_arg(a, 14, h::to_u64));
  std::optional<double> threshold;
  if (a.given(15)) threshold = h::f64_arg(a, 15);
  // `present` differs from the `given` used for the other options: an explicit None counts as
  // present, reaches `u32_arg` and raises TypeError instead of selecting 50.
  const std::uint32_t margin = a.present(16) ? h::u32_arg(a, 16) : 50u;
  std::optional<py::array> a1, a2;
  if (a.given(17)) a1 = h::array_arg<double>(a, 17, 2);
  if (a.given(18)) a2 = h::array_arg<double>(a, 18, 2);
  std::array<std::optional<double>, 4> filter;
  for (std::size_t k = 0; k < 4; ++k)
    if (a.given(19 + k)) filter[k] = h::f64_arg(a, 19 + k);
  std::optional<fm::geometric_filter::GeometricFilterConfig> config;
  // The filter settings work only as a full set. With three of the four given, `config` stays
  // empty and the core matches without the filter; no error is raised.
  if (filter[0] && filter[1] && filter[2] && filter[3])
    config = fm::geometric_filter::GeometricFilterConfig{*filter[0], *filter[1], *filter[2], *filter[3]};

  // Matrices keep the argument order k1, k2, r1, r2, which is why image 1 uses entries 0 and 2 and
  // image 2 uses entries 1 and 3.
  std::array<std::array<double, 9>, 4> mats{};
  std::array<std::array<double, 3>, 2> ts{};
  for (std::size_t k = 0; k < 6; ++k) {
    // The count has to be checked before the copy, since the targets hold exactly 9 or 3 values
    // and the loop below runs over whatever the array contains.
    sweep::check_value_count(cams[k], a.name(k), k < 4 ? 9 : 3);
    const h::ArrayElements<double> e(cams[k]);
    // The conditional picks the element to write to, not a value: for `k` = 5 and `j` = 1 it is
    // `ts[1][1]`, the second component of t2.
    for (std::size_t j = 0; j < e.size(); ++j) (k < 4 ? mats[k][j] : ts[k - 4][j]) = e[j];
  }
  // A null pointer stands for affine shapes that were not passed. The names are handed over as
  // text for the error messages.
  sweep::check_image_arrays(p1, d1, a1 ? &*a1 : nullptr, "positions1", "descriptors1", "affines1");
  sweep::check_image_arrays(p2, d2, a2 ? &*a2 : nullptr, "positions2", "descriptors2", "affines2");
  // Must come before `dim` is read from `descriptors1` alone, because the core uses that one
  // length for both images.
  sweep::check_descriptor_lengths(d1, d2, "descriptors2");
  const h::ArrayElements<double> ep1(p1), ep2(p2);
  const h::ArrayElements<std::uint8_t> ed1(d1), ed2(d2);
  // These optionals live at function level, not inside the `if` statements that fill them, so the
  // spans taken from them below stay valid during the match.
  std::optional<h::ArrayElements<double>> ea1, ea2;
  if (a1) ea1.emplace(*a1);
  if (a2) ea2.emplace(*a2);
  // Image 1 is described by its own camera, size and arrays; the keypoint count is passed
  // separately because the position span is flat, with two values per keypoint. Missing affine
  // shapes become `nullopt`, not an empty span.
  const fm::pair_matching::ImageView v1{mats[0], mats[2], ts[0], sizes[0], sizes[1], ep1.span(), ed1.span(),
                                        static_cast<std::size_t>(p1.shape(0)),
                                        ea1 ? std::optional<std::span<const double>>(ea1->span()) : std::nullopt};
  const fm::pair_matching::ImageView v2{mats[1], mats[3], ts[1], sizes[2], sizes[3], ep2.span(), ed2.span(),
                                        static_cast<std::size_t>(p2.shape(0)),
                                        ea2 ? std::optional<std::span<const double>>(ea2->span()) : std::nullopt};
  const auto dim = static_cast<std::size_t>(d1.shape(1));
  // All Python arguments have been converted by now, so the lambda works on C++ values and spans
  // alone.
  const auto matches = h::without_gil(
      [&] { return fm::pair_matching::match_image_pair(v1, v2, dim, window, threshold, margin, config); });
  // Runs after the interpreter lock is held again, as building the list creates Python objects.
  return sweep::mutual_list(matches);
}

}  // namespace

// The docstring is put together from local text and shared pieces in `h::docs`, so editing a
// shared piece changes the help of its other users too. The margin's default stands in the
// signature line, in the parameter text and as `50u` in the function, and the three must agree.
void register_pair(py::module_& m) {
  h::def_function(m, "match_image_pair_py", &match_image_pair_py,
                  h::doc({"match_image_pair_py(k1, k2, r1, r2, t1, t2, width1, height1, width2, height2, positions1, "
                  "descriptors1, positions2, descriptors2, window_size, threshold=None, rectification_margin=50, "
                  "affines1=None, affines2=None, max_angle_difference=None, min_triangulation_angle=None, "
                  "geometric_size_ratio_min=None, geometric_size_ratio_max=None)\n--\n\n"
                  "Unified image pair matching: automatically selects rectified sweep or polar matching.\n\n"
                  "Computes fundamental matrix, checks rectification safety, and dispatches\n"
                  "to the appropriate matching algorithm. Optionally applies geometric filtering.\n"
                  "Returns list of (idx1, idx2, distance) tuples.\n\n"
                  "Parameters: ", h::docs::kPairCameras, R"doc(; width1: image 1's width in pixels; height1: its
height; width2: image 2's width; height2: its height; positions1: float64 (N1, 2) keypoint pixels of image 1;
descriptors1: uint8 (N1, D) their descriptors; positions2: float64 (N2, 2); descriptors2: uint8 (N2, D);
window_size: candidates compared per keypoint; threshold (default None): largest descriptor distance kept,
None for no limit; rectification_margin (default 50): pixels outside an image within which an epipole
counts as near it, which selects polar matching; affines1 (default None): float64 (N1, 4) affine shapes
(a11, a12, a21, a22) of image 1, for the geometric filter; affines2 (default None): those of image 2;
max_angle_difference (default None): degrees a candidate's orientation may differ from the predicted one;
min_triangulation_angle (default None): degrees between the viewing rays below which the size test is
skipped; geometric_size_ratio_min (default None): smallest ratio of a candidate's size to the predicted
size; geometric_size_ratio_max (default None): the largest (the filter runs only when both affine arrays
and all four settings are given).
)doc", "Returns: list of tuples (idx1, idx2, distance): idx1 and idx2 rows of the arrays as passed, each at most once, distance the Euclidean descriptor distance, in no defined order.", R"doc(
An empty list when K1 or K2 is singular or an image has no keypoints.
Conventions: )doc", h::docs::kPlusZCameras, h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kMatcherArrayRaises, R"doc(; OverflowError for a size or margin outside 0 to
4294967295; TypeError if rectification_margin is None.)doc"}));
}

}  // namespace orvane_py::matching::pair
