#pragma once

// Dict keys made once per name: a result built per call then sets its entries without creating, hashing
// and freeing a key string each time.

#include "orvane_py/helpers/pybind.hpp"

#include <algorithm>
#include <cstddef>

namespace orvane_py::helpers {

template <std::size_t N>
struct KeyName {
  char text[N];
  constexpr KeyName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
};

// The interned str `Name`, kept for the life of the process; call with the lock held.
template <KeyName Name>
pybind11::handle key() {
  static PyObject* const interned = [] {
    PyObject* s = PyUnicode_InternFromString(Name.text);
    if (s == nullptr) throw pybind11::error_already_set();
    return s;
  }();
  return interned;
}

// A list of `n` items, each made by `item(i)` (a new reference).
template <class Item>
pybind11::list list_of(std::size_t n, Item item) {
  pybind11::list out(n);
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item(i).release().ptr());
  return out;
}

}  // namespace orvane_py::helpers
