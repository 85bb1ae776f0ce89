#pragma once

// Conversions shared by the file bindings: dictionary lookups with one rule for missing keys, dtype
// names for messages, digest lists, lists of str and integers, and NumPy arrays copied in or handed out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_archive_io/digest.hpp"
#include "orvane_py/helpers/args.hpp"

namespace orvane_py::helpers {

namespace py = pybind11;

// The message of a str given where a sequence is expected.
inline constexpr const char* kStrNotSequence = "Can't extract `str` to `Vec`";

// The `name` of obj's `dtype` as a str; the interpreter's AttributeError when there is none.
std::string dtype_name(py::handle obj);
// dtype_name, or "unknown" when it cannot be read.
std::string dtype_name_or_unknown(py::handle obj);

// d[key] by dictionary lookup, None included; KeyError(key) when missing.
py::object get_item(const py::dict& d, const char* key);
// d[key], or nothing when the key is missing or holds None.
std::optional<py::object> get_optional_item(const py::dict& d, const char* key);

// The top-left 3x3 block of a 2-D float64 array under `key`, row-major; nothing when the key is
// missing (a stored None is refused). ValueError for fewer than three rows or columns.
std::optional<std::array<double, 9>> extract_optional_3x3_matrix(const py::dict& d, const char* key);

// A sequence (not a str) of 16-byte values (bytes, bytearray or sequences of ints 0..255); ValueError
// "Element at index {} has length {}, expected 16" for the first item of another length.
std::vector<orvane_archive_io::DigestBytes> py_to_u128_bytes(py::handle obj);
// A new list of 16-byte bytes objects.
py::list u128_bytes_to_py(const std::vector<orvane_archive_io::DigestBytes>& digests);

// The items of a sequence (not a str): TypeError kStrNotSequence for a str, "'<type>' object is not an
// instance of 'Sequence'" for a non-sequence.
std::vector<py::object> sequence_of(py::handle obj);
// A sequence (not a str) of str.
std::vector<std::string> to_str_list(py::handle obj);
// A sequence (not a str) of ints that fit in 32 unsigned bits.
std::vector<std::uint32_t> to_u32_list(py::handle obj);
// A 32-bit signed int.
std::int32_t to_i32(py::handle obj);

// The array's shape as sizes.
std::vector<std::size_t> array_shape(const py::array& a);

// The elements of an array already checked to hold T, copied in row-major order (any layout).
template <class T>
std::vector<T> copy_elements(const py::array& a) {
  ArrayElements<T> e(a);
  return std::vector<T>(e.span().begin(), e.span().end());
}

// A NumPy array that takes over `values` (no copy) with the given shape.
template <class T>
py::array adopt_vector(std::vector<T>&& values, const std::vector<std::size_t>& shape) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule base(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  return py::array_t<T>(dims, owned->data(), base);
}

// A column handed to NumPy without a copy: a vector as 1-D, or an n-d record's values in its shape.
template <class T>
py::object adopt_column(std::vector<T>&& v) {
  const std::size_t n = v.size();
  return adopt_vector(std::move(v), {n});
}
template <class A>
  requires requires(A a) {
    a.values;
    a.shape;
  }
py::object adopt_column(A&& a) {
  return adopt_vector(std::move(a.values), a.shape);
}

// A new NumPy array holding a copy of `values` with the given shape.
template <class T>
py::array copy_to_array(const std::vector<T>& values, const std::vector<std::size_t>& shape) {
  std::vector<T> copy = values;
  return adopt_vector(std::move(copy), shape);
}

}  // namespace orvane_py::helpers
