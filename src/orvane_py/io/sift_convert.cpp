/*
 * Converts between feature dictionaries and native .sift records. On the way in, arrays are
 * checked and copied, so the record no longer depends on Python objects and can be used without
 * the interpreter lock or on another thread. On the way out, the buffers are moved into the arrays
 * instead, which uses the record up.
 */
#include "orvane_py/io/sift_convert.hpp"

#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/io/io_args.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace sf = orvane_sift_format;

namespace {

template <class T>
sf::NdArray<T> nd_copy(const py::array& a) {
  sf::NdArray<T> out;
  out.shape = h::array_shape(a);
  out.values = h::copy_elements<T>(a);
  return out;
}

// Moves the values but only reads the shape, so the source keeps its shape and loses its elements.
template <class T>
py::array nd_adopt(sf::NdArray<T>&& a) {
  return h::adopt_vector(std::move(a.values), a.shape);
}

}  // namespace

sf::SiftData sift_data_from_dict(const py::dict& data) {
  sf::SiftData out;
  out.feature_tool_metadata = h::py_to_record<sf::FeatureToolMetadata>(h::get_item(data, "feature_tool_metadata"));
  out.metadata = h::py_to_record<sf::SiftMetadata>(h::get_item(data, "metadata"));
  // All four arrays are looked up and checked before the first is copied, so a missing key or
  // wrong type costs no large copy.
  const py::array positions = required_array<float>(data, "positions_xy", 2);
  const py::array shapes = required_array<float>(data, "affine_shapes", 3);
  const py::array descriptors = required_array<std::uint8_t>(data, "descriptors", 2);
  const py::array thumbnail = required_array<std::uint8_t>(data, "thumbnail_y_x_rgb", 3);
  // Left at its default, since the dictionary's digests may describe arrays that were edited after
  // reading.
  out.content_hash = sf::SiftContentHash{};
  out.positions_xy = nd_copy<float>(positions);
  out.affine_shapes = nd_copy<float>(shapes);
  out.descriptors = nd_copy<std::uint8_t>(descriptors);
  out.thumbnail_y_x_rgb = nd_copy<std::uint8_t>(thumbnail);
  return out;
}

py::dict sift_records_to_py(const sf::SiftRecords& records) {
  py::dict d;
  d["feature_tool_metadata"] = h::record_to_py(records.feature_tool_metadata);
  d["metadata"] = h::record_to_py(records.metadata);
  d["content_hash"] = h::record_to_py(records.content_hash);
  return d;
}

py::dict sift_data_to_py(sf::SiftData&& data) {
  py::dict d;
  d["feature_tool_metadata"] = h::record_to_py(data.feature_tool_metadata);
  d["metadata"] = h::record_to_py(data.metadata);
  d["content_hash"] = h::record_to_py(data.content_hash);
  d["positions_xy"] = nd_adopt(std::move(data.positions_xy));
  d["affine_shapes"] = nd_adopt(std::move(data.affine_shapes));
  d["descriptors"] = nd_adopt(std::move(data.descriptors));
  d["thumbnail_y_x_rgb"] = nd_adopt(std::move(data.thumbnail_y_x_rgb));
  return d;
}

}  // namespace orvane_py::io
