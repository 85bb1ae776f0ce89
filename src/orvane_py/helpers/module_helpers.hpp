#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include <string>

namespace orvane_py::helpers {

// Sets `name` on the module and appends it to the module's `__all__` (created on first use), so that
// `__all__` keeps the order in which members were added.
void add_member(pybind11::module_& m, const char* name, pybind11::object value);

// Appends `name` to `__all__` for a member that is already set on the module (pybind11's def/class_).
void append_all(pybind11::module_& m, const char* name);

// Defines a function and lists it in `__all__`.
template <typename F, typename... Extra>
void def(pybind11::module_& m, const char* name, F&& f, const Extra&... extra) {
  m.def(name, std::forward<F>(f), extra...);
  append_all(m, name);
}

using RegisterFn = void (*)(pybind11::module_&);

// Creates the submodule named `full_name`, stores it in sys.modules under the parent's name plus the
// short name (before filling it, so registration can import it), fills it, then attaches it.
void install_submodule(pybind11::module_& parent, const char* full_name, RegisterFn register_fn);

// Attaches the note "while processing '<name>'" to the Python exception being raised, followed by
// ": <detail>" when a detail is given (what the conversion expected and what it was given).
void add_processing_note(pybind11::error_already_set& error, const char* name,
                         const std::string& detail = {});

}  // namespace orvane_py::helpers
