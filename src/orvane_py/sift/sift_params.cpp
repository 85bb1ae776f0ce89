/*
 * Turns the Python params dictionary into core SIFT parameters, and a uint8 array into the core's
 * grey image. Parsing starts from the core defaults, overwrites one field per key and then checks
 * ranges on the merged result, so dictionary order decides only which fault found while reading
 * the items is reported first. The grey conversion takes the finished parameters for the formula
 * it applies to RGB input.
 */
#include "orvane_py/sift/sift_params.hpp"

#include <cmath>
#include <string>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::sift::extract {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace sf = orvane_core::features::sift;

namespace {

// Runs a conversion; any Python error it raises becomes `false` (and is cleared).
template <class T, class F>
bool try_convert(py::handle value, F&& convert, T& out) {
  // `out` is assigned only when the conversion succeeds, so a failed one leaves the earlier value
  // in place. Both pybind11 exception kinds are caught, the fetched Python error and the C++ types
  // that stand for one; other exceptions pass through.
  try {
    out = convert(value);
    return true;
  } catch (py::error_already_set&) {
    return false;
  } catch (py::builtin_exception&) {
    return false;
  }
}

[[noreturn]] void wrong_type(const std::string& key) { h::raise_value_error("params['" + key + "'] has the wrong type"); }

void read_item(sf::SiftParams& p, const std::string& key, py::handle value) {
  // Whatever the conversion's own error was, the caller sees only the wrong type sentence for the
  // key.
  auto u32 = [&](std::uint32_t& field) {
    if (!try_convert(value, h::to_u32, field)) wrong_type(key);
  };
  auto f64 = [&](double& field) {
    if (!try_convert(value, h::to_f64, field)) wrong_type(key);
  };
  if (key == "octave_layers") return u32(p.octave_layers);
  if (key == "sigma") return f64(p.sigma);
  if (key == "blur_radius_factor") return f64(p.blur_radius_factor);
  if (key == "input_sigma") return f64(p.input_sigma);
  if (key == "double_image") {
    if (!try_convert(value, h::to_bool, p.double_image)) wrong_type(key);
    return;
  }
  if (key == "contrast_threshold") return f64(p.contrast_threshold);
  if (key == "edge_threshold") return f64(p.edge_threshold);
  if (key == "max_num_features") {
    // None removes the limit, which is not the same as leaving the key out: that keeps the
    // default.
    if (value.is_none()) {
      p.max_num_features.reset();
      return;
    }
    std::uint64_t n = 0;
    // The index check comes first so that a float such as 8192.0 is refused even though its value
    // is whole.
    if (!PyIndex_Check(value.ptr()) || !try_convert(value, h::to_u64, n))
      h::raise_value_error("params['max_num_features'] must be a non-negative integer or None");
    p.max_num_features = static_cast<std::size_t>(n);
    return;
  }
  if (key == "orientation_bins") return u32(p.orientation_bins);
  if (key == "peak_ratio") return f64(p.peak_ratio);
  if (key == "descriptor_width") return u32(p.descriptor_width);
  if (key == "descriptor_bins") return u32(p.descriptor_bins);
  if (key == "descriptor_magnification") return f64(p.descriptor_magnification);
  if (key == "descriptor_clamp") return f64(p.descriptor_clamp);
  if (key == "gray_formula") {
    if (!PyUnicode_Check(value.ptr())) h::raise_value_error("params['gray_formula'] must be a string");
    const std::string text = h::to_str(value);
    auto parsed = sf::parse_gray_formula(text);
    if (!parsed) h::raise_value_error("params['gray_formula']: " + parsed.error().display());
    p.gray_formula = std::move(*parsed);
    return;
  }
  h::raise_value_error("unknown params key '" + key + "'");
}

// NaN fails the comparison, as every ordered comparison with it is false; infinity passes it and
// is stopped by isfinite.
bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

}  // namespace

std::string shape_text(const py::array& a) {
  std::string s = "[";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) s += ", ";
    s += std::to_string(a.shape(d));
  }
  return s + "]";
}

sf::SiftParams parse_sift_params(py::handle params) {
  sf::SiftParams p;
  if (!params || params.is_none()) return p;
  // reinterpret_borrow does no type check, so the caller must already have verified that params is
  // a dict, as params_arg does.
  const py::dict d = py::reinterpret_borrow<py::dict>(params);
  for (auto item : d) {
    if (!PyUnicode_Check(item.first.ptr())) h::raise_value_error("params keys must be strings");
    read_item(p, h::to_str(item.first), item.second);
  }
  auto range = [](const char* key, const char* reason) {
    h::raise_value_error(std::string("params['") + key + "'] " + reason);
  };
  if (p.octave_layers < 1) range("octave_layers", "must be >= 1");
  if (p.orientation_bins < 1) range("orientation_bins", "must be >= 1");
  if (!positive_finite(p.sigma)) range("sigma", "must be a positive, finite number");
  if (!positive_finite(p.blur_radius_factor)) range("blur_radius_factor", "must be a positive, finite number");
  if (!(p.input_sigma >= 0.0 && std::isfinite(p.input_sigma))) range("input_sigma", "must be a non-negative, finite number");
  if (!positive_finite(p.descriptor_magnification))
    range("descriptor_magnification", "must be a positive, finite number");
  if (!positive_finite(p.descriptor_clamp)) range("descriptor_clamp", "must be a positive, finite number");
  // The two keys are accepted only at their fixed values: 4 × 4 cells of 8 bins make the 128 bytes
  // per row that descriptor_array lays out.
  if (p.descriptor_width != 4 || p.descriptor_bins != 8)
    h::raise_value_error(
        "descriptor_width and descriptor_bins are fixed at 4 and 8 (the orvane descriptor produces a 128-D vector); got " +
        std::to_string(p.descriptor_width) + " and " + std::to_string(p.descriptor_bins));
  return p;
}

sf::GrayImage image_to_gray(const py::array& image, const sf::SiftParams& params) {
  const py::ssize_t nd = image.ndim();
  if (nd == 2 || (nd == 3 && image.shape(2) == 3)) {
    // NumPy order puts the height first, while the core takes the width first: shape (480, 640)
    // becomes width 640 and height 480.
    const auto height = static_cast<std::uint32_t>(image.shape(0));
    const auto width = static_cast<std::uint32_t>(image.shape(1));
    h::ArrayElements<std::uint8_t> bytes(image);
    if (nd == 2) return sf::GrayImage::from_u8(width, height, bytes.span());
    return sf::gray_from_rgb(width, height, bytes.span(), params.gray_formula);
  }
  h::raise_value_error("image must be (H, W, 3) uint8 RGB or (H, W) uint8 grayscale, got shape " + shape_text(image));
}

}  // namespace orvane_py::sift::extract
