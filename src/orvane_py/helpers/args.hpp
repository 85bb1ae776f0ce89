#pragma once

// The argument layer shared by every binding: parameter lists parsed by hand (so that the messages and
// keyword-only rules are ours, not pybind11's), conversions with fixed sentences, and NumPy arrays read
// in logical order whatever their memory layout. Nothing here converts a dtype or a list implicitly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/helpers/array_borrow.hpp"
#include "orvane_py/helpers/module_helpers.hpp"

namespace orvane_py::helpers {

namespace py = pybind11;

// Raises the Python exception `type` with `message` (as pybind11::error_already_set).
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
[[noreturn]] inline void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void raise_key_error(const std::string& message) { raise(PyExc_KeyError, message); }

// The `__name__` of an object's type: "list", "ndarray", "float".
std::string type_name(py::handle obj);
// "'<type>' object is not an instance of '<expected>'", raised as TypeError.
[[noreturn]] void raise_not_instance(py::handle obj, const char* expected);

// One declared parameter of a binding.
struct Param {
  const char* name;
  bool required = true;
  bool keyword_only = false;
};

inline constexpr Param req(const char* name) { return {name, true, false}; }
inline constexpr Param opt(const char* name) { return {name, false, false}; }
inline constexpr Param kw_req(const char* name) { return {name, true, true}; }
inline constexpr Param kw_opt(const char* name) { return {name, false, true}; }

// The arguments of one call, one slot per declared parameter, in declaration order; a slot is empty
// (null handle) when the argument was omitted. The handles are borrowed from the call's args/kwargs.
class BoundArgs {
 public:
  py::handle operator[](std::size_t i) const { return slots_[i]; }
  // Present and not None.
  bool given(std::size_t i) const { return slots_[i] && !slots_[i].is_none(); }
  bool present(std::size_t i) const { return static_cast<bool>(slots_[i]); }
  const char* name(std::size_t i) const { return names_[i]; }

 private:
  friend BoundArgs bind_args(const char*, std::span<const Param>, const py::args&, const py::kwargs&);
  std::vector<py::handle> slots_;
  std::vector<const char*> names_;
};

// Matches positional and keyword arguments to the declared parameters. `display` is the function's name
// with parentheses ("slerp()", "RotQuaternion.slerp()"), which starts every sentence: missing, surplus,
// repeated and unknown arguments raise TypeError.
BoundArgs bind_args(const char* display, std::span<const Param> params, const py::args& args,
                    const py::kwargs& kwargs);
inline BoundArgs bind_args(const char* display, std::initializer_list<Param> params, const py::args& args,
                           const py::kwargs& kwargs) {
  return bind_args(display, std::span<const Param>(params.begin(), params.size()), args, kwargs);
}

// A conversion's refusal (the Python exception already set) that also knows what the conversion
// expected and what it was given: "expected float64 with 2 dimensions, got int32 with 1". `with_note`
// puts that detail into its note; elsewhere it propagates as the plain Python exception.
class ConversionError : public py::error_already_set {
 public:
  explicit ConversionError(std::string detail) : detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Raises the Python exception `type` with `message` as a ConversionError carrying `detail`.
[[noreturn]] void raise_conversion(PyObject* type, const std::string& message, std::string detail);

// Adds the note "while processing '<name>'" to `e`, with the conversion's detail after a colon when `e`
// is a ConversionError.
inline void note_conversion(py::error_already_set& e, const char* name) {
  const auto* conversion = dynamic_cast<const ConversionError*>(&e);
  add_processing_note(e, name, conversion ? conversion->detail() : std::string());
}

// Runs a conversion of the parameter `name`; an exception it raises gets the note of note_conversion
// and propagates unchanged otherwise.
template <class F>
auto with_note(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    note_conversion(e, name);
    throw;
  } catch (py::builtin_exception& e) {
    e.set_error();
    py::error_already_set err;
    add_processing_note(err, name);
    throw err;
  }
}

// The argument in slot i through `convert`, noted with that parameter's declared name on failure.
template <class F>
auto convert_arg(const BoundArgs& a, std::size_t i, F&& convert) -> decltype(convert(a[i])) {
  return with_note(a.name(i), [&] { return convert(a[i]); });
}

// Slot i through `convert` when it was given and is not None, else `fallback`.
template <class F, class T>
auto convert_arg_or(const BoundArgs& a, std::size_t i, F&& convert, T&& fallback) -> decltype(convert(a[i])) {
  if (a.given(i)) return convert_arg(a, i, convert);
  return decltype(convert(a[i]))(std::forward<T>(fallback));
}

// Runs `f` with the interpreter lock released; `f` must not touch Python objects.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  py::gil_scoped_release release;
  return f();
}

// Scalar conversions (the interpreter's own errors on failure).
double to_f64(py::handle h);
std::int64_t to_i64(py::handle h);
std::uint64_t to_u64(py::handle h);
std::uint32_t to_u32(py::handle h);
// True, False or a NumPy bool only.
bool to_bool(py::handle h);
// A str only.
std::string to_str(py::handle h);
// A dict or a subclass of it.
py::dict to_dict(py::handle h);

// Exactly K numbers from anything with the sequence protocol.
std::vector<double> to_f64_sequence(py::handle h, std::size_t k);
template <std::size_t K>
std::array<double, K> to_f64_array(py::handle h) {
  const std::vector<double> v = to_f64_sequence(h, K);
  std::array<double, K> out{};
  for (std::size_t i = 0; i < K; ++i) out[i] = v[i];
  return out;
}
// A list of numbers of any length from a sequence; a str is refused.
std::vector<double> to_f64_list(py::handle h);

// The short-vector rule: a 1-D float64 array copied as it is, otherwise any non-str sequence of
// numbers; every refusal is TypeError "expected a list, tuple, or 1D numpy array of floats".
std::vector<double> extract_f64_vec(py::handle h);
// The same, then exactly K elements or ValueError `length_message`.
template <std::size_t K>
std::array<double, K> extract_f64_fixed(py::handle h, const char* length_message) {
  const std::vector<double> v = extract_f64_vec(h);
  if (v.size() != K) raise_value_error(length_message);
  std::array<double, K> out{};
  for (std::size_t i = 0; i < K; ++i) out[i] = v[i];
  return out;
}

// A numpy.ndarray of exactly dtype T and `ndim` dimensions; nothing is converted. Dtypes are compared
// by value (an unpickled array's dtype is an equal object, not the same one).
py::array to_array(py::handle h, const py::dtype& dtype, int ndim);
template <class T>
py::array to_array(py::handle h, int ndim) {
  return to_array(h, py::dtype::of<T>(), ndim);
}

// Common slot conversions, noted with the parameter's name.
inline double f64_arg(const BoundArgs& a, std::size_t i) { return convert_arg(a, i, to_f64); }
inline std::uint32_t u32_arg(const BoundArgs& a, std::size_t i) { return convert_arg(a, i, to_u32); }
template <class T>
py::array array_arg(const BoundArgs& a, std::size_t i, int ndim) {
  return convert_arg(a, i, [ndim](py::handle h) { return to_array<T>(h, ndim); });
}

// The elements of an array of dtype T in logical (row-major) order: the array's own memory when it is
// C-contiguous and aligned, otherwise a copy made through its strides. Holds a read borrow of the
// array's buffer while it lives.
template <class T>
class ArrayElements {
 public:
  explicit ArrayElements(const py::array& a) : array_(a), borrow_(a) {
    const auto n = static_cast<std::size_t>(a.size());
    const bool aligned = (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T)) == 0;
    if ((a.flags() & py::array::c_style) && aligned) {
      view_ = std::span<const T>(static_cast<const T*>(a.data()), n);
      return;
    }
    copy_.resize(n);
    copy_strided(a, copy_.data());
    view_ = std::span<const T>(copy_.data(), n);
  }

  std::span<const T> span() const { return view_; }
  const T& operator[](std::size_t i) const { return view_[i]; }
  std::size_t size() const { return view_.size(); }

 private:
  static void copy_strided(const py::array& a, T* out) {
    const py::ssize_t nd = a.ndim();
    if (a.size() == 0) return;
    std::vector<py::ssize_t> index(static_cast<std::size_t>(nd), 0);
    const auto* base = static_cast<const char*>(a.data());
    std::size_t k = 0;
    while (true) {
      py::ssize_t offset = 0;
      for (py::ssize_t d = 0; d < nd; ++d) offset += index[d] * a.strides(d);
      std::memcpy(&out[k++], base + offset, sizeof(T));
      py::ssize_t d = nd - 1;
      while (d >= 0) {
        if (++index[d] < a.shape(d)) break;
        index[d] = 0;
        --d;
      }
      if (d < 0) break;
    }
  }

  py::array array_;  // keeps the memory alive while the view is used
  ArrayReadBorrow borrow_;
  std::vector<T> copy_;
  std::span<const T> view_;
};

// A new C-contiguous float64 array of the given shape, zero-filled.
py::array_t<double> new_f64(std::vector<py::ssize_t> shape);
// A new float64 array holding `values` with the given shape (values.size() must match).
py::array_t<double> f64_array(std::span<const double> values, std::vector<py::ssize_t> shape);

}  // namespace orvane_py::helpers
