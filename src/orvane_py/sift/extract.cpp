/*
 * Binds four SIFT functions into a Python module. Each one checks its Python arguments, runs the
 * core and hands the results back as NumPy arrays adopted from flat C++ vectors. The three that
 * take an image also turn it into a grey one, read the params dictionary into core parameters, and
 * release the GIL around the core call, so Python input is converted before that call. Returned
 * arrays are parallel: row i of one belongs to the same keypoint as row i of another.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/features/sift/buffer_pool.hpp"
#include "orvane_core/features/sift/extract.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/sift/sift_params.hpp"

namespace orvane_py::sift::extract {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace sf = orvane_core::features::sift;

namespace {

// A uint8 array of any number of dimensions.
py::array image_arg(const h::BoundArgs& a, std::size_t i) {
  return h::convert_arg(a, i, [](py::handle x) {
    // The rank comes from the array itself, so a wrong rank is not refused here: image_to_gray
    // does that later, with a ValueError naming the shape. A value that is not an array is asked
    // for as rank 2.
    const int nd = py::isinstance<py::array>(x) ? static_cast<int>(py::reinterpret_borrow<py::array>(x).ndim()) : 2;
    return h::to_array<std::uint8_t>(x, nd);
  });
}

// The conversion runs only for its type check and its result is dropped; parse_sift_params reads
// the contents later. The returned handle is borrowed, holds no reference of its own, and is null
// when the argument was not given, which parse_sift_params takes as the defaults.
py::handle params_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return py::handle();
  h::convert_arg(a, i, h::to_dict);
  return a[i];
}

// An empty optional means no limit, which differs from 0: zero is a real limit, under which no
// keypoint is described.
std::optional<std::size_t> max_described_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return static_cast<std::size_t>(h::convert_arg(a, i, h::to_u64));
}

// Positions (N, 2) and affine shapes (N, 2, 2), both float32.
std::pair<py::array, py::array> keypoints_to_arrays(const std::vector<sf::SiftKeypoint>& kps) {
  // Both vectors are flat and row-major, with 2 and 4 floats per keypoint, so keypoint 3 fills
  // pos[6..7] and shapes[12..15]. With no keypoints the arrays are (0, 2) and (0, 2, 2).
  std::vector<float> pos, shapes;
  pos.reserve(2 * kps.size());
  shapes.reserve(4 * kps.size());
  for (const sf::SiftKeypoint& k : kps) {
    pos.push_back(k.x);
    pos.push_back(k.y);
    shapes.insert(shapes.end(), k.affine_shape.begin(), k.affine_shape.end());
  }
  return {h::adopt_vector(std::move(pos), {kps.size(), 2}), h::adopt_vector(std::move(shapes), {kps.size(), 2, 2})};
}

// Rows are counted from the descriptors and not from the keypoints, so a partial extraction gives
// fewer rows here than there are positions.
py::array descriptor_array(const std::vector<sf::Descriptor>& d) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(128 * d.size());
  for (const sf::Descriptor& x : d) bytes.insert(bytes.end(), x.begin(), x.end());
  return h::adopt_vector(std::move(bytes), {d.size(), 128});
}

py::object detect_sift_keypoints(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("detect_sift_keypoints()", {h::req("image"), h::opt("params")}, args, kwargs);
  const py::array image = image_arg(a, 0);
  const sf::SiftParams params = parse_sift_params(params_arg(a, 1));
  const sf::GrayImage gray = image_to_gray(image, params);
  // The lambda touches only C++ values, as it runs without the GIL; the Python arrays are built
  // after it returns.
  std::vector<sf::SiftKeypoint> kps = h::without_gil([&] {
    sf::Detection d = sf::detect_keypoints(gray, params);
    // The scale space goes to recycle before the lambda returns; the keypoints are a separate
    // member and are still whole to be moved out.
    sf::recycle(std::move(d.scale_space));
    return std::move(d.keypoints);
  });
  std::vector<float> responses;
  responses.reserve(kps.size());
  for (const auto& k : kps) responses.push_back(k.response);
  auto [pos, shapes] = keypoints_to_arrays(kps);
  return py::make_tuple(pos, shapes, h::adopt_vector(std::move(responses), {kps.size()}));
}

py::object extract_sift(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("extract_sift()", {h::req("image"), h::opt("params"), h::opt("max_described")}, args, kwargs);
  const py::array image = image_arg(a, 0);
  const py::handle params_obj = params_arg(a, 1);
  const std::optional<std::size_t> max_described = max_described_arg(a, 2);
  // The dictionary's contents are read only after all three arguments have been converted, so a
  // negative max_described is reported ahead of an unknown params key.
  const sf::SiftParams params = parse_sift_params(params_obj);
  const sf::GrayImage gray = image_to_gray(image, params);
  sf::SiftFeatures f = h::without_gil([&] { return sf::extract_sift_partial(gray, params, max_described); });
  auto [pos, shapes] = keypoints_to_arrays(f.keypoints);
  return py::make_tuple(pos, shapes, descriptor_array(f.descriptors));
}

py::object describe_keypoints(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("describe_keypoints()", {h::req("image"), h::req("positions"), h::req("affine_shapes"), h::opt("params")},
                        args, kwargs);
  const py::array image = image_arg(a, 0);
  const py::array positions = h::array_arg<float>(a, 1, 2);
  const py::array shapes = h::array_arg<float>(a, 2, 3);
  const py::handle params_obj = params_arg(a, 3);
  const sf::SiftParams params = parse_sift_params(params_obj);
  // The image is converted before the extents of positions and affine_shapes are checked, so a
  // badly shaped image is the fault reported when both are wrong.
  const sf::GrayImage gray = image_to_gray(image, params);
  const auto n = static_cast<std::size_t>(positions.shape(0));
  // array_arg was asked for ranks 2 and 3; the checks here fix the extents. They must come before
  // the copy below, which indexes the arrays as flat sequences of 2n and 4n floats and would run
  // past the end of a narrower one.
  if (positions.shape(1) != 2)
    h::raise_value_error("positions must be (N, 2) float32, got shape " + shape_text(positions));
  if (static_cast<std::size_t>(shapes.shape(0)) != n || shapes.shape(1) != 2 || shapes.shape(2) != 2)
    h::raise_value_error("affine_shapes must be (N, 2, 2) float32 with the same N as positions (" + std::to_string(n) +
                         "), got shape " + shape_text(shapes));
  std::vector<sf::QueryKeypoint> queries(n);
  {
    // The views live only in this block; after it the core works on the copied queries.
    h::ArrayElements<float> p(positions), s(shapes);
    for (std::size_t i = 0; i < n; ++i) {
      queries[i].affine_shape = {s[4 * i], s[4 * i + 1], s[4 * i + 2], s[4 * i + 3]};
      queries[i].x = p[2 * i];
      queries[i].y = p[2 * i + 1];
    }
  }
  // The core reports a bad keypoint, such as one outside the image, as an error value; it becomes
  // a ValueError once the GIL is held again.
  auto result = h::without_gil([&] { return sf::describe_keypoints(gray, params, queries); });
  if (!result) h::raise_value_error(result.error().message());
  return descriptor_array(*result);
}

py::object affine_shapes_from_similarity(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("affine_shapes_from_similarity()", {h::req("scales"), h::req("orientations")}, args, kwargs);
  const py::array scales = h::array_arg<float>(a, 0, 1);
  const py::array angles = h::array_arg<float>(a, 1, 1);
  const auto n = static_cast<std::size_t>(scales.shape(0));
  if (static_cast<std::size_t>(angles.shape(0)) != n)
    h::raise_value_error("scales and orientations must have the same length, got " + std::to_string(n) + " and " +
                         std::to_string(angles.shape(0)));
  h::ArrayElements<float> s(scales), t(angles);
  std::vector<float> out;
  out.reserve(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // By the formula in the docstring, size 2 at angle π/2 gives [[0, -2], [2, 0]] up to rounding,
    // appended as the four floats 0, -2, 2, 0.
    const auto m = sf::shape_from_similarity(s[i], t[i]);
    out.insert(out.end(), m.begin(), m.end());
  }
  return h::adopt_vector(std::move(out), {n, 2, 2});
}

}  // namespace

// Each docstring opens with a signature line followed by `--`, the form CPython uses for text
// signatures. The parameters are listed again in the function's own bind_args call, which does the
// real binding, so a changed name or default has to be changed in both places.
void register_extract(py::module_& m) {
  h::def_function(m, "detect_sift_keypoints", &detect_sift_keypoints,
                  h::doc({R"doc(detect_sift_keypoints(image, params=None)
--

Detect oriented SIFT keypoints in a uint8 image, (H, W) grey or (H, W, 3) RGB.

Parameters: image: uint8 array (H, W) grey or (H, W, 3) RGB, any layout; params (default None): )doc",
                          h::docs::kSiftParams, R"doc(.
Returns: tuple (positions, affine_shapes, responses): positions float32 (N, 2), affine_shapes float32
(N, 2, 2), responses float32 (N,), the contrast response of each keypoint; largest keypoints first, at most
max_num_features (8192 by default).
Conventions: )doc", h::docs::kSiftKeypoints, ".\nRaises: ", h::docs::kSiftParamsRaises, "."}));
  h::def_function(m, "extract_sift", &extract_sift,
                  h::doc({R"doc(extract_sift(image, params=None, max_described=None)
--

Detect SIFT keypoints and describe the first max_described of them (all when None).

Parameters: image: uint8 array (H, W) grey or (H, W, 3) RGB, any layout; params (default None): )doc",
                          h::docs::kSiftParams, R"doc(; max_described (default None): the most keypoints to describe,
None for all.
Returns: tuple (positions, affine_shapes, descriptors): positions float32 (N, 2) and affine_shapes float32
(N, 2, 2) as detect_sift_keypoints gives them (at most max_num_features, 8192 by default), descriptors uint8
(K, 128) with K = min(max_described, N); descriptor row i belongs to keypoint row i.
Conventions: )doc", h::docs::kSiftKeypoints, ".\nRaises: ", h::docs::kSiftParamsRaises,
                          "; OverflowError for a negative max_described."}));
  h::def_function(m, "describe_keypoints", &describe_keypoints,
                  h::doc({R"doc(describe_keypoints(image, positions, affine_shapes, params=None)
--

Compute 128-byte SIFT descriptors of the given keypoints, as detections of the same position, size and angle would get.

Parameters: image: uint8 array (H, W) grey or (H, W, 3) RGB, any layout; positions: float32 (N, 2)
keypoint pixels; affine_shapes: float32 (N, 2, 2), their shapes; params (default None): )doc",
                          h::docs::kSiftParams, R"doc(.
Returns: uint8 array (N, 128), row i describing keypoint i.
Conventions: )doc", h::docs::kSiftKeypoints, R"doc(.
Raises: ValueError "positions must be (N, 2) float32, got shape [...]" or "affine_shapes must be (N, 2, 2)
float32 with the same N as positions ..."; ValueError "keypoint <i> has a scale of <s>, which is not a
positive size" or "keypoint <i> at (<x>, <y>) is outside the <W>x<H> image"; )doc", h::docs::kSiftParamsRaises,
                          "."}));
  h::def_function(m, "affine_shapes_from_similarity", &affine_shapes_from_similarity,
                  h::doc({R"doc(affine_shapes_from_similarity(scales, orientations)
--

Affine shapes [[s cos t, -s sin t], [s sin t, s cos t]] from sizes and angles (radians).

Parameters: scales: float32 (N,) keypoint sizes s; orientations: float32 (N,) angles t in radians.
Returns: float32 array (N, 2, 2), row-major [[s cos t, -s sin t], [s sin t, s cos t]] per keypoint.
Conventions: )doc", h::docs::kSiftKeypoints, R"doc(.
Raises: ValueError "scales and orientations must have the same length, got <n> and <m>"; TypeError if either
is not a 1-D float32 array.)doc"}));
}

}  // namespace orvane_py::sift::extract
