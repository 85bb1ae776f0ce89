/*
 * Turns Python arguments into owned C++ values and digests back into Python objects, raising a
 * Python exception at the first value that does not fit. Dictionary readers share one lookup and
 * differ in how they treat a missing key or None. List readers go through `sequence_of`, which
 * fetches the items before the caller converts them one by one.
 */
#include "orvane_py/helpers/conversions.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace orvane_py::helpers {

std::string dtype_name(py::handle obj) {
  py::object dtype = obj.attr("dtype");
  py::object name = dtype.attr("name");
  if (!PyUnicode_Check(name.ptr())) raise_type_error("dtype name is not a str");
  return name.cast<std::string>();
}

// Meant for building error messages: the Python error raised while reading the name is swallowed,
// so it does not replace the one being reported.
std::string dtype_name_or_unknown(py::handle obj) {
  try {
    return dtype_name(obj);
  } catch (py::error_already_set&) {
    return "unknown";
  }
}

namespace {

// d[key] by dictionary lookup, or nothing when the key is missing; a failing lookup propagates.
std::optional<py::object> lookup(const py::dict& d, const char* key) {
  py::str k(key);
  // A null result means either a missing key or a failed lookup, and only the error indicator
  // tells them apart. The pointer is borrowed from the dict, so the return below takes its own
  // reference.
  PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
  if (v == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

py::object get_item(const py::dict& d, const char* key) {
  auto v = lookup(d, key);
  if (!v) raise_key_error(key);
  return std::move(*v);
}

std::optional<py::object> get_optional_item(const py::dict& d, const char* key) {
  auto v = lookup(d, key);
  if (!v || v->is_none()) return std::nullopt;
  return v;
}

std::optional<std::array<double, 9>> extract_optional_3x3_matrix(const py::dict& d, const char* key) {
  const auto v = lookup(d, key);
  if (!v) return std::nullopt;
  const py::array a = to_array<double>(*v, 2);
  if (a.shape(0) < 3 || a.shape(1) < 3) {
    raise_value_error(fmt::format("{} must be at least 3x3, got shape [{}, {}]", key, a.shape(0), a.shape(1)));
  }
  std::array<double, 9> out{};
  const auto* base = static_cast<const char*>(a.data());
  for (py::ssize_t i = 0; i < 3; ++i) {
    for (py::ssize_t j = 0; j < 3; ++j) {
      // Strides are byte distances and may belong to a transposed or sliced array, so each element
      // is located separately. In a C-ordered 4x4 array the strides are 32 and 8, so row 1, column
      // 2 is read at byte 48 and lands in out[5]. memcpy also copes with unaligned data.
      std::memcpy(&out[static_cast<std::size_t>(i * 3 + j)], base + i * a.strides(0) + j * a.strides(1),
                  sizeof(double));
    }
  }
  return out;
}

namespace {

// The bytes of a bytes, bytearray or sequence of ints 0..255.
std::vector<std::uint8_t> byte_string(py::handle item) {
  if (PyBytes_Check(item.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item.ptr()));
    return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(item.ptr()));
  }
  if (PyByteArray_Check(item.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(item.ptr()));
    return std::vector<std::uint8_t>(p, p + PyByteArray_GET_SIZE(item.ptr()));
  }
  std::vector<std::uint8_t> out;
  for (const py::object& v : sequence_of(item)) {
    const std::uint64_t b = to_u64(v);
    // Anything above 255 is refused rather than truncated; without this check 256 would become 0.
    if (b > 255) raise(PyExc_OverflowError, "value too large to convert to u8");
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

}  // namespace

std::vector<py::object> sequence_of(py::handle obj) {
  // A str passes PySequence_Check and would come back as one-character strings, so it is turned
  // away first.
  if (PyUnicode_Check(obj.ptr())) raise_type_error(kStrNotSequence);
  if (!PySequence_Check(obj.ptr())) raise_not_instance(obj, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<py::object> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(obj.ptr(), i));
    // The size was read once above; if the sequence shrinks during the loop, the failed fetch ends
    // here as its own Python error.
    if (!item) throw py::error_already_set();
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<orvane_archive_io::DigestBytes> py_to_u128_bytes(py::handle obj) {
  std::vector<std::vector<std::uint8_t>> items;
  // Every item is converted before a length is checked, so a bad type anywhere wins over a bad
  // length: [b"abc", 5] fails on the 5, not on the three bytes at index 0.
  for (const py::object& item : sequence_of(obj)) items.push_back(byte_string(item));
  std::vector<orvane_archive_io::DigestBytes> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].size() != 16) {
      raise_value_error(fmt::format("Element at index {} has length {}, expected 16", i, items[i].size()));
    }
    orvane_archive_io::DigestBytes d{};
    std::memcpy(d.data(), items[i].data(), 16);
    out.push_back(d);
  }
  return out;
}

py::list u128_bytes_to_py(const std::vector<orvane_archive_io::DigestBytes>& digests) {
  py::list out;
  for (const auto& d : digests) out.append(py::bytes(reinterpret_cast<const char*>(d.data()), d.size()));
  return out;
}

std::vector<std::string> to_str_list(py::handle obj) {
  std::vector<std::string> out;
  for (const py::object& item : sequence_of(obj)) out.push_back(to_str(item));
  return out;
}

std::vector<std::uint32_t> to_u32_list(py::handle obj) {
  std::vector<std::uint32_t> out;
  for (const py::object& item : sequence_of(obj)) out.push_back(to_u32(item));
  return out;
}

std::int32_t to_i32(py::handle obj) {
  const std::int64_t v = to_i64(obj);
  // Both limits are accepted: 2147483647 passes and 2147483648 raises OverflowError.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    raise(PyExc_OverflowError, "int too big to convert to a signed 32-bit integer");
  }
  return static_cast<std::int32_t>(v);
}

// A zero-dimensional array gives an empty vector.
std::vector<std::size_t> array_shape(const py::array& a) {
  std::vector<std::size_t> out;
  for (py::ssize_t d = 0; d < a.ndim(); ++d) out.push_back(static_cast<std::size_t>(a.shape(d)));
  return out;
}

}  // namespace orvane_py::helpers
