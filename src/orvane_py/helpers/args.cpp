/*
 * Turns the arguments of a Python call into C++ values, or ends the call with a Python exception.
 * bind_args sorts args and kwargs into one borrowed handle per declared parameter, and the
 * converters then take such handles one at a time. Failures share one pattern: the Python error
 * indicator is set first, then a C++ exception is thrown that takes the pending error over. The
 * code calls the Python C API throughout, so the interpreter lock must be held. The two builders
 * at the end go the other way, from C++ numbers to new NumPy arrays.
 */
#include "orvane_py/helpers/args.hpp"

#include <limits>

#include <fmt/format.h>

namespace orvane_py::helpers {

// The order matters: error_already_set fetches the pending Python error when it is constructed, so
// the error has to be set before the throw.
void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// ConversionError's base constructor fetches the pending error just as in raise, so the error is
// set first here too.
void raise_conversion(PyObject* type, const std::string& message, std::string detail) {
  PyErr_SetString(type, message.c_str());
  throw ConversionError(std::move(detail));
}

std::string type_name(py::handle obj) {
  return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__")).cast<std::string>();
}

void raise_not_instance(py::handle obj, const char* expected) {
  raise_type_error(fmt::format("'{}' object is not an instance of '{}'", type_name(obj), expected));
}

namespace {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'; the comma before "and"
// appears from three names on.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// "<display> missing N required <kind> argument(s): 'a', 'b', and 'c'", raised as TypeError.
[[noreturn]] void raise_missing(const char* display, const char* kind,
                               const std::vector<const char*>& names) {
  raise_type_error(fmt::format("{} missing {} required {} argument{}: {}", display, names.size(), kind,
                               names.size() == 1 ? "" : "s", quoted_list(names)));
}

}  // namespace

// Positional argument i goes to slot i, so keyword-only parameters must be declared after all the
// others. The slots hold no references, so args and kwargs must outlive the result.
BoundArgs bind_args(const char* display, std::span<const Param> params, const py::args& args,
                    const py::kwargs& kwargs) {
  BoundArgs out;
  out.slots_.assign(params.size(), py::handle());
  out.names_.reserve(params.size());
  std::size_t positional = 0;
  for (const Param& p : params) {
    out.names_.push_back(p.name);
    if (!p.keyword_only) ++positional;
  }

  const std::size_t n_args = args.size();
  // This check also keeps the loop below inside slots_, since positional is at most params.size().
  if (n_args > positional) {
    raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", display, positional, n_args,
                                 n_args == 1 ? "was" : "were"));
  }
  for (std::size_t i = 0; i < n_args; ++i) out.slots_[i] = args[i];

  for (auto item : kwargs) {
    if (!PyUnicode_Check(item.first.ptr())) raise_type_error(fmt::format("{} keywords must be strings", display));
    const std::string key = item.first.cast<std::string>();
    std::size_t index = 0;
    for (; index < out.names_.size(); ++index)
      if (key == out.names_[index]) break;
    if (index == out.names_.size())
      raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", display, key));
    // A filled slot means the argument has already arrived: with parameters a and b, the call f(1,
    // a=2) fills slot 0 by position and then fails here on the keyword.
    if (out.slots_[index]) raise_type_error(fmt::format("{} got multiple values for argument '{}'", display, key));
    out.slots_[index] = item.second;
  }

  std::vector<const char*> missing_positional;
  std::vector<const char*> missing_keyword;
  std::size_t i = 0;
  for (const Param& p : params) {
    // The two kinds are gathered apart so that each message names its own; when both are missing,
    // the positional ones are reported.
    if (p.required && !out.slots_[i]) (p.keyword_only ? missing_keyword : missing_positional).push_back(p.name);
    ++i;
  }
  if (!missing_positional.empty()) raise_missing(display, "positional", missing_positional);
  if (!missing_keyword.empty()) raise_missing(display, "keyword", missing_keyword);
  return out;
}

double to_f64(py::handle h) {
  if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  const double v = PyFloat_AsDouble(h.ptr());
  // -1.0 is both the failure marker and a legitimate value, so only a pending error tells them
  // apart.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

namespace {

// The int that `h` stands for by the index protocol (the interpreter's TypeError otherwise).
py::object index_of(py::handle h) {
  // PyNumber_Index returns a new reference, hence the steal. A float has no index protocol, so 2.0
  // is refused here instead of being truncated.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
  if (!index) throw py::error_already_set();
  return index;
}

// The interpreter's error (already set) thrown with "expected <wanted>, got <the int>" as its detail.
[[noreturn]] void throw_int_out_of_range(const py::object& index, const char* wanted) {
  py::error_already_set error;  // fetched first: formatting the int must not meet a pending error
  std::string got = "?";
  if (PyObject* text = PyObject_Str(index.ptr())) {
    got = py::reinterpret_steal<py::str>(text).cast<std::string>();
  } else {
    // The text only serves the detail, so a failure to produce it is dropped and "?" stays.
    PyErr_Clear();
  }
  // The original error has to be pending again, because the ConversionError built next fetches it.
  error.restore();
  throw ConversionError(fmt::format("expected {}, got {}", wanted, got));
}

// The failure marker equals 18446744073709551615, the largest valid value, so the pending error
// decides. A negative int fails here as well.
std::uint64_t index_to_u64(const py::object& index, const char* wanted) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_int_out_of_range(index, wanted);
  return v;
}

}  // namespace

std::int64_t to_i64(py::handle h) {
  const py::object index = index_of(h);
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) throw_int_out_of_range(index, "a signed 64-bit integer");
  return v;
}

std::uint64_t to_u64(py::handle h) { return index_to_u64(index_of(h), "an unsigned 64-bit integer"); }

std::uint32_t to_u32(py::handle h) {
  const py::object index = index_of(h);
  constexpr const char* kWanted = "an unsigned 32-bit integer";
  const std::uint64_t v = index_to_u64(index, kWanted);
  // 4294967296 passes the 64-bit conversion but is one above the limit. That conversion left no
  // error pending, so one is set here for throw_int_out_of_range to pick up.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to an unsigned 32-bit integer");
    throw_int_out_of_range(index, kWanted);
  }
  return static_cast<std::uint32_t>(v);
}

bool to_bool(py::handle h) {
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  // The import runs once, when the first object other than True or False arrives. The ints 0 and 1
  // match neither test and are refused.
  static const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
  if (py::isinstance(h, numpy_bool)) return PyObject_IsTrue(h.ptr()) == 1;
  raise_not_instance(h, "bool");
}

std::string to_str(py::handle h) {
  if (!PyUnicode_Check(h.ptr())) raise_not_instance(h, "str");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied on return; passing the size keeps
  // embedded null characters.
  const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

py::dict to_dict(py::handle h) {
  if (!PyDict_Check(h.ptr())) raise_not_instance(h, "dict");
  return py::reinterpret_borrow<py::dict>(h);
}

namespace {

// The length is read once: if converting an item shrinks the sequence, a later fetch raises, and
// items added meanwhile are ignored.
std::vector<double> sequence_items(py::handle h) {
  const Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(h.ptr(), i));
    if (!item) throw py::error_already_set();
    out.push_back(to_f64(item));
  }
  return out;
}

bool is_f64_array(py::handle h, int ndim) {
  if (!py::isinstance<py::array>(h)) return false;
  auto a = py::reinterpret_borrow<py::array>(h);
  return a.ndim() == ndim && a.dtype().equal(py::dtype::of<double>());
}

}  // namespace

std::vector<double> to_f64_sequence(py::handle h, std::size_t k) {
  if (!PySequence_Check(h.ptr())) raise_not_instance(h, "Sequence");
  const Py_ssize_t n = PySequence_Size(h.ptr());
  if (n < 0) throw py::error_already_set();
  // The length is checked before any item is converted, so a wrong length gives ValueError even
  // when the items are not numbers.
  if (static_cast<std::size_t>(n) != k)
    raise_value_error(fmt::format("expected a sequence of length {} (got {})", k, n));
  return sequence_items(h);
}

std::vector<double> to_f64_list(py::handle h) {
  // A str passes PySequence_Check, so it has to be turned away first; an empty one would otherwise
  // yield an empty list.
  if (PyUnicode_Check(h.ptr())) raise_type_error("a str cannot be taken as a list");
  if (!PySequence_Check(h.ptr())) raise_not_instance(h, "Sequence");
  return sequence_items(h);
}

std::vector<double> extract_f64_vec(py::handle h) {
  // Arrays of another dtype, such as int32, skip this branch and are converted item by item below.
  if (is_f64_array(h, 1)) {
    ArrayElements<double> e(py::reinterpret_borrow<py::array>(h));
    return {e.span().begin(), e.span().end()};
  }
  constexpr const char* kMessage = "expected a list, tuple, or 1D numpy array of floats";
  if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr())) raise_type_error(kMessage);
  try {
    return sequence_items(h);
  } catch (py::error_already_set&) {
    raise_type_error(kMessage);
  }
}

namespace {

std::string dtype_text(const py::dtype& dtype) {
  try {
    return py::str(dtype.attr("name")).cast<std::string>();
  } catch (py::error_already_set&) {
    // The name is only used in a detail text, so a failure here must not displace the refusal
    // being reported.
    return "?";
  }
}

}  // namespace

py::array to_array(py::handle h, const py::dtype& dtype, int ndim) {
  const bool is_array = py::isinstance<py::array>(h);
  if (is_array) {
    auto a = py::reinterpret_borrow<py::array>(h);
    // A match is returned as the same array, not a copy, so its memory may be strided.
    if (a.ndim() == ndim && a.dtype().equal(dtype)) return a;
  }
  // The sentence names only the types; the note says what was wanted and what came.
  std::string detail =
      fmt::format("expected {} with {} dimension{}, got ", dtype_text(dtype), ndim, ndim == 1 ? "" : "s");
  if (is_array) {
    auto a = py::reinterpret_borrow<py::array>(h);
    detail += fmt::format("{} with {}", dtype_text(a.dtype()), a.ndim());
  } else {
    // A list passed where a 1-D float64 array is wanted gives "expected float64 with 1 dimension,
    // got list".
    detail += type_name(h);
  }
  raise_conversion(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'ndarray'", type_name(h)),
                   std::move(detail));
}

py::array_t<double> new_f64(std::vector<py::ssize_t> shape) {
  py::array_t<double> out(shape);
  // The constructor leaves the memory uninitialised, so the zeros are written here; all-zero bytes
  // are 0.0.
  if (out.size() > 0) std::memset(out.mutable_data(), 0, static_cast<std::size_t>(out.size()) * sizeof(double));
  return out;
}

py::array_t<double> f64_array(std::span<const double> values, std::vector<py::ssize_t> shape) {
  py::array_t<double> out(shape);
  // The copy length comes from values and not from the shape, so shape {2, 3} needs exactly 6
  // values, in row-major order.
  if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
  return out;
}

}  // namespace orvane_py::helpers
