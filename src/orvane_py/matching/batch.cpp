/*
 * Binds a matcher that runs many image pairs in one call. The binding converts all its arguments
 * first, then checks that camera and image indices fall inside the lists they point into, and then
 * gathers spans over the NumPy data into one BatchInputs. The core matcher runs on those spans
 * without the GIL, and its results become Python lists once the GIL is held again. The arrays, the
 * borrows and the spans all live in the binding's frame, which keeps the data in place while the
 * matcher reads it.
 */
#include "orvane_py/matching/batch.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/features/feature_match/pair_matching.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/matching/sweep.hpp"

namespace orvane_py::matching::batch {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace fm = orvane_core::features::feature_match;

// A str passes PySequence_Check, so it is refused by name; otherwise "ab" would be walked as two
// items. Sets, dicts and generators fail the check itself. The borrow adds a reference, so the
// result keeps the object alive.
py::sequence to_sequence(py::handle obj) {
  if (py::isinstance<py::str>(obj) || !PySequence_Check(obj.ptr()))
    h::raise_type_error("'" + h::type_name(obj) + "' object is not a sequence");
  return py::reinterpret_borrow<py::sequence>(obj);
}

// The returned py::array objects hold references, which keeps the buffers alive for the borrows
// taken later.
template <class T>
std::vector<py::array> arrays_arg(const h::BoundArgs& a, std::size_t slot, int ndim) {
  return h::convert_arg(a, slot, [ndim](py::handle obj) {
    std::vector<py::array> out;
    for (py::handle item : to_sequence(obj)) out.push_back(h::to_array<T>(item, ndim));
    return out;
  });
}

std::vector<std::uint32_t> u32_list(const h::BoundArgs& a, std::size_t slot) {
  return h::convert_arg(a, slot, [](py::handle obj) {
    std::vector<std::uint32_t> out;
    for (py::handle item : to_sequence(obj)) out.push_back(h::to_u32(item));
    return out;
  });
}

// Compares the total number of values and not the shape: a (3, 4) matrix passed as the first
// intrinsics holds 12 and gives "intrinsics[0] must hold 9 values, got 12". The values are copied,
// so no borrow of these arrays is needed afterwards.
template <std::size_t N>
std::vector<std::array<double, N>> fixed_values(const std::vector<py::array>& arrays, const char* name) {
  std::vector<std::array<double, N>> out;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    if (arrays[k].size() != static_cast<py::ssize_t>(N))
      h::raise_value_error(std::string(name) + "[" + std::to_string(k) + "] must hold " + std::to_string(N) +
                           " values, got " + std::to_string(arrays[k].size()));
    const h::ArrayElements<double> e(arrays[k]);
    std::array<double, N> v{};
    for (std::size_t j = 0; j < N; ++j) v[j] = e[j];
    out.push_back(v);
  }
  return out;
}

py::object match_image_pairs_batch_py(py::args args, py::kwargs kwargs) {
  // The slot numbers used below are positions in this list, so inserting a name shifts every later
  // slot. The affines sit at 12 and the four filter settings at 13 to 16.
  const auto a = h::bind_args(
      "match_image_pairs_batch_py()",
      {h::req("pairs"), h::req("intrinsics"), h::req("rotations"), h::req("translations"), h::req("camera_indices"),
       h::req("positions_list"), h::req("descriptors_list"), h::req("widths"), h::req("heights"),
       h::req("window_size"), h::req("threshold"), h::req("rectification_margin"), h::opt("affines_list"),
       h::opt("max_angle_difference"), h::opt("min_triangulation_angle"), h::opt("geometric_size_ratio_min"),
       h::opt("geometric_size_ratio_max")},
      args, kwargs);
  const auto pairs = h::convert_arg(a, 0, [](py::handle obj) {
    std::vector<std::array<std::uint32_t, 2>> out;
    for (py::handle item : to_sequence(obj)) {
      // Only real tuples count, so a list such as [0, 1] is a TypeError. The length is tested
      // before t[0] and t[1] are read.
      if (!py::isinstance<py::tuple>(item) || py::len(item) != 2)
        h::raise_type_error("pairs must hold 2-tuples of ints, got '" + h::type_name(item) + "'");
      const auto t = py::reinterpret_borrow<py::tuple>(item);
      out.push_back({h::to_u32(t[0]), h::to_u32(t[1])});
    }
    return out;
  });
  const auto intrinsics_arrays = arrays_arg<double>(a, 1, 2);
  const auto rotation_arrays = arrays_arg<double>(a, 2, 2);
  const auto translation_arrays = arrays_arg<double>(a, 3, 1);
  // Read as signed 64-bit, so that a negative camera reaches the range check below and is reported
  // there with its position and value.
  const py::array cam_array = h::array_arg<std::int64_t>(a, 4, 1);
  const auto positions = arrays_arg<double>(a, 5, 2);
  const auto descriptors = arrays_arg<std::uint8_t>(a, 6, 2);
  const auto widths = u32_list(a, 7);
  const auto heights = u32_list(a, 8);
  const auto window = static_cast<std::size_t>(h::convert_arg(a, 9, h::to_u64));
  // Stays empty when the argument is not given, which the matcher receives as no limit.
  std::optional<double> threshold;
  if (a.given(10)) threshold = h::f64_arg(a, 10);
  const std::uint32_t margin = h::u32_arg(a, 11);
  std::optional<std::vector<py::array>> affines;
  if (a.given(12)) affines = arrays_arg<double>(a, 12, 2);
  // Filled in slot order: largest angle, smallest triangulation angle, smallest ratio, largest
  // ratio. The config below is initialised by position from the same order.
  std::array<std::optional<double>, 4> filter;
  for (std::size_t k = 0; k < 4; ++k)
    if (a.given(13 + k)) filter[k] = h::f64_arg(a, 13 + k);
  std::optional<fm::geometric_filter::GeometricFilterConfig> config;
  // The config exists only when all four settings are given; with three of them it stays empty.
  if (filter[0] && filter[1] && filter[2] && filter[3])
    config = fm::geometric_filter::GeometricFilterConfig{*filter[0], *filter[1], *filter[2], *filter[3]};

  const auto intrinsics = fixed_values<9>(intrinsics_arrays, "intrinsics");
  const auto rotations = fixed_values<9>(rotation_arrays, "rotations");
  const auto translations = fixed_values<3>(translation_arrays, "translations");
  const std::size_t images = positions.size();
  const std::size_t cameras = intrinsics.size();
  std::vector<std::uint32_t> cams;
  {
    const h::ArrayElements<std::int64_t> e(cam_array);
    for (std::size_t i = 0; i < e.size(); ++i) {
      // One camera index reads three lists, so it must be inside all of them: with 3 intrinsics
      // but 2 widths, index 2 is refused. The sign is tested before the casts to unsigned, and the
      // value is narrowed to 32 bits only after it has passed.
      if (e[i] < 0 || static_cast<std::uint64_t>(e[i]) >= cameras ||
          static_cast<std::uint64_t>(e[i]) >= widths.size() || static_cast<std::uint64_t>(e[i]) >= heights.size())
        h::raise_value_error("camera_indices[" + std::to_string(i) + "] = " + std::to_string(e[i]) +
                             " names no camera");
      cams.push_back(static_cast<std::uint32_t>(e[i]));
    }
  }
  for (std::size_t p = 0; p < pairs.size(); ++p)
    for (std::uint32_t img : pairs[p])
      if (img >= images || img >= descriptors.size() || img >= rotations.size() || img >= translations.size() ||
          img >= cams.size() || (affines && img >= affines->size()))
        h::raise_value_error("pairs[" + std::to_string(p) + "] names image " + std::to_string(img) +
                             ", beyond the per-image lists");
  // The first descriptor array sets the column count that the others are compared with. The 128
  // applies only when there are no descriptors, and then the check above has let through no pair
  // at all.
  const std::size_t dim = descriptors.empty() ? 128 : static_cast<std::size_t>(descriptors[0].shape(1));
  // A deque keeps each borrow in place as more are added.
  std::deque<h::ArrayElements<double>> pos_e;
  std::deque<h::ArrayElements<std::uint8_t>> desc_e;
  std::deque<h::ArrayElements<double>> aff_e;
  // These spans point at data reached through the deques' borrows, so both have to outlive the
  // matcher call.
  std::vector<std::span<const double>> pos_s, aff_s;
  std::vector<std::span<const std::uint8_t>> desc_s;
  std::vector<std::size_t> counts;
  for (std::size_t i = 0; i < images; ++i) {
    const std::string idx = "[" + std::to_string(i) + "]";
    // Null when no affines were given or the list ends before this image; a pair naming such an
    // image was refused above in the second case.
    const py::array* aff = affines && i < affines->size() ? &(*affines)[i] : nullptr;
    // Images beyond the descriptor list skip the array checks but still get a position span, which
    // keeps index i meaning image i.
    if (i < descriptors.size()) {
      sweep::check_image_arrays(positions[i], descriptors[i], aff, ("positions_list" + idx).c_str(),
                                ("descriptors_list" + idx).c_str(), ("affines_list" + idx).c_str());
      if (descriptors[i].shape(1) != static_cast<py::ssize_t>(dim))
        h::raise_value_error("descriptors_list" + idx + " must have " + std::to_string(dim) + " columns, got " +
                             std::to_string(descriptors[i].shape(1)));
    }
    pos_e.emplace_back(positions[i]);
    pos_s.push_back(pos_e.back().span());
    counts.push_back(static_cast<std::size_t>(positions[i].shape(0)));
  }
  // A loop of its own, because this list may be longer or shorter than the positions.
  for (const auto& d : descriptors) {
    desc_e.emplace_back(d);
    desc_s.push_back(desc_e.back().span());
  }
  if (affines) {
    for (const auto& x : *affines) {
      aff_e.emplace_back(x);
      aff_s.push_back(aff_e.back().span());
    }
  }
  // Taken once aff_s is complete, since a later push_back could move its storage and leave the
  // view dangling.
  const std::span<const std::span<const double>> aff_view(aff_s);
  // Initialised by position, so the order must follow the fields of BatchInputs. The affines go in
  // as nullopt when not given, which keeps that case apart from an empty list.
  fm::pair_matching::BatchInputs in{pairs, intrinsics, rotations, translations, cams, pos_s, desc_s, counts,
                                    widths, heights,
                                    affines ? std::optional<std::span<const std::span<const double>>>(aff_view)
                                            : std::nullopt};
  // The call works on spans, vectors and plain values, and touches no Python object while the GIL
  // is released. Python lists are built only after it returns.
  const auto result = h::without_gil(
      [&] { return fm::pair_matching::match_image_pairs_batch(in, dim, window, threshold, margin, config); });
  py::list out;
  for (const auto& list : result) out.append(sweep::mutual_list(list));
  return out;
}

}  // namespace

void register_batch(py::module_& m) {
  // The binding takes *args and **kwargs, so the signature in this text is separate from the list
  // given to bind_args. A renamed or reordered parameter has to be changed in both.
  h::def_function(m, "match_image_pairs_batch_py", &match_image_pairs_batch_py,
                  h::doc({"match_image_pairs_batch_py(pairs, intrinsics, rotations, translations, camera_indices, "
                  "positions_list, descriptors_list, widths, heights, window_size, threshold, "
                  "rectification_margin, affines_list=None, max_angle_difference=None, "
                  "min_triangulation_angle=None, geometric_size_ratio_min=None, "
                  "geometric_size_ratio_max=None)\n--\n\n"
                  "Match features across multiple image pairs in parallel.\n\n"
                  "Batch version of match_image_pair_py: processes all pairs concurrently, releasing the GIL\n"
                  "so that the pool's threads can run in parallel.\n\n",
                  R"doc(Parameters: pairs: sequence of (i, j) image index pairs; intrinsics: sequence of float64 (3, 3)
intrinsic matrices, one per camera; rotations: sequence of float64 (3, 3) world-to-camera rotations, one per
image; translations: sequence of float64 (3,) world-to-camera translations, one per image; camera_indices:
int64 (n_images,) camera of each image; positions_list: sequence of float64 (N_i, 2) keypoint pixels per
image; descriptors_list: sequence of uint8 (N_i, D) descriptors per image; widths: sequence of ints, the
width of each camera; heights: the height of each camera; window_size: candidates compared per keypoint;
threshold: largest descriptor distance kept, None for no limit (required); rectification_margin: pixels, as
for match_image_pair_py (required); affines_list (default None): sequence of float64 (N_i, 4) affine shapes
per image, for the geometric filter; max_angle_difference (default None): degrees; min_triangulation_angle
(default None): degrees; geometric_size_ratio_min (default None): smallest size ratio;
geometric_size_ratio_max (default None): largest size ratio (the filter's settings, as for
match_image_pair_py).
Returns: list with one list of (idx1, idx2, distance) tuples per pair, in the order of pairs, each as
match_image_pair_py gives it.
Conventions: )doc", h::docs::kPlusZCameras, h::docs::kPixels, R"doc(.
Raises: ValueError "camera_indices[<i>] = <c> names no camera" or "pairs[<p>] names image <i>, beyond the
per-image lists", or for a matrix without 9 values, a translation without 3; )doc",
                  h::docs::kMatcherArrayRaises, R"doc(; TypeError for a str or non-sequence where a sequence is
expected, or pairs that are not 2-tuples of ints; OverflowError for a negative index or a size outside 0 to
4294967295.)doc"}));
}

}  // namespace orvane_py::matching::batch
