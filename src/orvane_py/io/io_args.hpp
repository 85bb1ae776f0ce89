#pragma once

// Argument rules shared by the orvane.io functions: top-level type errors name the argument, dict
// values are looked up with the one missing-key rule, and arrays must have exactly their dtype and
// number of dimensions (nothing is cast).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::io {

namespace py = pybind11;

// Runs the conversion of the argument `name`; a TypeError it raises is re-raised with the prefix
// "argument '<name>': ", any other exception (an integer out of range, a refused path) propagates with
// the note of helpers::with_note.
template <class F>
auto argument(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) {
      helpers::note_conversion(e, name);
      throw;
    }
    const std::string text = py::str(e.value()).cast<std::string>();
    helpers::raise_type_error(fmt::format("argument '{}': {}", name, text));
  }
}

// The argument in slot i through `convert`, by the rule of `argument` with the parameter's declared name.
template <class F>
auto io_arg(const helpers::BoundArgs& a, std::size_t i, F&& convert) -> decltype(convert(a[i])) {
  return argument(a.name(i), [&] { return convert(a[i]); });
}

// Common slot conversions by the rule above.
std::filesystem::path path_arg(const helpers::BoundArgs& a, std::size_t i);
std::string str_arg(const helpers::BoundArgs& a, std::size_t i);
py::dict dict_arg(const helpers::BoundArgs& a, std::size_t i);
bool bool_arg(const helpers::BoundArgs& a, std::size_t i);
// The optional compression level in slot i, or `fallback` when it is omitted.
int zstd_level_arg(const helpers::BoundArgs& a, std::size_t i, int fallback);

// Binds the one `path` argument of the function `display` and returns `f(path)`, run with the
// interpreter lock released.
template <class F>
auto on_path(const char* display, const py::args& args, const py::kwargs& kwargs, F&& f) {
  auto a = helpers::bind_args(display, {helpers::req("path")}, args, kwargs);
  const std::filesystem::path path = path_arg(a, 0);
  return helpers::without_gil([&] { return f(path); });
}

// "'<key>' must be a <N>D <dtype> array, got <type> with dtype <name>".
[[noreturn]] void raise_array_type(py::handle value, const char* key, int ndim, const py::dtype& dtype);

// `value` as an array of exactly dtype T and `ndim` dimensions, or the TypeError above.
template <class T>
py::array array_value(py::handle value, const char* key, int ndim) {
  const py::dtype dtype = py::dtype::of<T>();
  if (!py::isinstance<py::array>(value)) raise_array_type(value, key, ndim, dtype);
  auto a = py::reinterpret_borrow<py::array>(value);
  if (a.ndim() != ndim || !a.dtype().equal(dtype)) raise_array_type(value, key, ndim, dtype);
  return a;
}

// A required array under `key`.
template <class T>
py::array required_array(const py::dict& d, const char* key, int ndim) {
  return array_value<T>(helpers::get_item(d, key), key, ndim);
}

// An optional array under `key` (missing and None are absent).
template <class T>
std::optional<py::array> optional_array(const py::dict& d, const char* key, int ndim) {
  auto v = helpers::get_optional_item(d, key);
  if (!v) return std::nullopt;
  return array_value<T>(*v, key, ndim);
}

// The (is_valid, error_messages) tuple of every verifier.
py::tuple verdict_tuple(bool valid, const std::vector<std::string>& problems);

}  // namespace orvane_py::io
