/*
 * Builds the tree of Python modules, recording added names in __all__, and puts context notes on
 * exceptions. install_submodule publishes the new module in sys.modules, lets the register
 * function fill it and then attaches it to the parent through add_member.
 */
#include "orvane_py/helpers/module_helpers.hpp"

#include <string>

namespace py = pybind11;

namespace orvane_py::helpers {

void append_all(py::module_& m, const char* name) {
  if (!py::hasattr(m, "__all__")) m.attr("__all__") = py::list();
  py::list all = m.attr("__all__");
  all.append(py::str(name));
}

void add_member(py::module_& m, const char* name, py::object value) {
  append_all(m, name);
  m.attr(name) = std::move(value);
}

void install_submodule(py::module_& parent, const char* full_name, RegisterFn register_fn) {
  const std::string full(full_name);
  const auto dot = full.rfind('.');
  const std::string short_name = dot == std::string::npos ? full : full.substr(dot + 1);
  // A parent named a.b and a full_name of x.c give the key a.b.c.
  const std::string key = py::str(parent.attr("__name__")).cast<std::string>() + "." + short_name;

  PyObject* raw = PyModule_New(full_name);
  if (raw == nullptr) throw py::error_already_set();
  auto sub = py::reinterpret_steal<py::module_>(raw);
  py::module_::import("sys").attr("modules")[py::str(key)] = sub;
  register_fn(sub);

  // The name is read again because register_fn may have changed __name__; the attribute follows
  // the change, the sys.modules key does not.
  const std::string own = py::str(sub.attr("__name__")).cast<std::string>();
  const auto own_dot = own.rfind('.');
  const std::string attach = own_dot == std::string::npos ? own : own.substr(own_dot + 1);
  add_member(parent, attach.c_str(), sub);
}

void add_processing_note(py::error_already_set& error, const char* name, const std::string& detail) {
  std::string note = std::string("while processing '") + name + "'";
  if (!detail.empty()) note += ": " + detail;
  py::object value = error.value();
  // An exception without add_note, as in older interpreters, goes on without the note.
  if (py::hasattr(value, "add_note")) value.attr("add_note")(note);
}

}  // namespace orvane_py::helpers
