#pragma once

// Registration helpers over pybind11 for bindings whose arguments go through the argument layer: every
// function takes (*args, **kwargs) and parses them by hand, and its docstring is written out in full
// (text signature line, "--", description) instead of the one pybind11 generates.

#include <utility>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/borrow.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/module_helpers.hpp"

namespace orvane_py::helpers {

namespace py = pybind11;

inline py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// A module function (py::args, py::kwargs) -> py::object, appended to `__all__`.
template <class F>
void def_function(py::module_& m, const char* name, F&& f, const char* doc) {
  py::options options;
  options.disable_function_signatures();
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(m), py::doc(doc));
  add_member(m, name, fn);
}

// A class that cannot be subclassed, registered on the module and appended to `__all__`.
template <class W>
py::class_<W> make_class(py::module_& m, const char* name, const char* doc) {
  py::options options;
  options.disable_function_signatures();
  py::class_<W> cls(m, name, py::is_final(), doc);
  append_all(m, name);
  return cls;
}

// A method (W&, py::args, py::kwargs) -> py::object.
template <class W, class F>
void def_method(py::class_<W>& cls, const char* name, F&& f, const char* doc) {
  py::options options;
  options.disable_function_signatures();
  cls.def(name, std::forward<F>(f), py::doc(doc));
}

// A method that takes no arguments, called as `display`: refuses any argument, then returns f(value)
// under a read borrow of the instance.
template <class W, class F>
void def_nullary(py::class_<W>& cls, const char* name, const char* display, F f, const char* doc) {
  def_method(cls, name, [display, f](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    bind_args(display, {}, args, kwargs);
    BorrowFlag::Shared read(w.borrow);
    return py::object(f(w.value));
  }, doc);
}

// A static method (py::args, py::kwargs) -> py::object.
template <class W, class F>
void def_static(py::class_<W>& cls, const char* name, F&& f, const char* doc) {
  py::options options;
  options.disable_function_signatures();
  cls.def_static(name, std::forward<F>(f), py::doc(doc));
}

namespace detail {
// One slot per class-method body (each lambda has its own type F): the C entry of a native class-method
// descriptor forwards (cls, *args, **kwargs) to the bound body. A pybind11 function wrapped in
// `classmethod` would already count as bound to its capsule, so `inspect` would drop the first real
// parameter of "($cls, d)"; the native descriptor binds to the class, as the text signature says.
template <class F>
struct ClassMethodSlot {
  static inline py::object body;
  static inline PyMethodDef def{};

  static PyObject* call(PyObject* type, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* full = PyTuple_New(n + 1);
    if (full == nullptr) return nullptr;
    Py_INCREF(type);
    PyTuple_SET_ITEM(full, 0, type);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(args, i);
      Py_INCREF(item);
      PyTuple_SET_ITEM(full, i + 1, item);
    }
    PyObject* result = PyObject_Call(body.ptr(), full, kwargs);
    Py_DECREF(full);
    return result;
  }
};
}  // namespace detail

// A class method (py::handle cls, py::args, py::kwargs) -> py::object; `doc` starts with
// "name($cls, ...)\n--\n\n".
template <class W, class F>
void def_classmethod(py::class_<W>& cls, const char* name, F&& f, const char* doc) {
  using Slot = detail::ClassMethodSlot<std::decay_t<F>>;
  py::options options;
  options.disable_function_signatures();
  Slot::body = py::cpp_function(std::forward<F>(f), py::name(name));
  // The body lives as long as the class: the interpreter never unloads extension modules.
  Slot::body.inc_ref();
  Slot::def.ml_name = name;
  Slot::def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Slot::call));
  Slot::def.ml_flags = METH_VARARGS | METH_KEYWORDS | METH_CLASS;
  Slot::def.ml_doc = doc;
  PyObject* descr = PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &Slot::def);
  if (descr == nullptr) throw py::error_already_set();
  cls.attr(name) = py::reinterpret_steal<py::object>(descr);
}

// A read-only property; assigning it raises the interpreter's AttributeError.
template <class W, class G>
void def_readonly(py::class_<W>& cls, const char* name, G&& getter, const char* doc) {
  py::options options;
  options.disable_function_signatures();
  py::cpp_function fget(std::forward<G>(getter), py::is_method(cls), py::doc(doc));
  cls.attr(name) = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
      fget, py::none(), py::none(), doc);
}

// A read-only property giving f(value) under a read borrow of the instance.
template <class W, class F>
void def_getter(py::class_<W>& cls, const char* name, F f, const char* doc) {
  def_readonly(cls, name, [f](const W& w) {
    BorrowFlag::Shared read(w.borrow);
    return f(w.value);
  }, doc);
}

// A settable property: getter (const W&) -> object, setter (W&, py::handle value); deleting it raises
// AttributeError "property has no deleter".
template <class W, class G, class S>
void def_settable(py::class_<W>& cls, const char* name, G&& getter, const char* get_doc, S&& setter,
                  const char* set_doc) {
  py::options options;
  options.disable_function_signatures();
  py::cpp_function fget(std::forward<G>(getter), py::is_method(cls), py::doc(get_doc));
  py::cpp_function fset(std::forward<S>(setter), py::is_method(cls), py::doc(set_doc));
  py::cpp_function fdel([](py::handle) { raise(PyExc_AttributeError, "property has no deleter"); },
                        py::is_method(cls));
  cls.attr(name) = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
      fget, fset, fdel, get_doc);
}

// An instance of the wrapper class W, or TypeError "'<type>' object is not an instance of '<name>'".
template <class W>
W& instance(py::handle h, const char* class_name) {
  if (!py::isinstance<W>(h)) raise_not_instance(h, class_name);
  return h.cast<W&>();
}

// The comparison protocol of the value classes: `==` with the same class is `eq`, with anything else
// NotImplemented; `!=` negates the interpreter's full `==`; no ordering; no hash.
template <class W>
void def_equality(py::class_<W>& cls, bool (*eq)(const W&, const W&)) {
  py::options options;
  options.disable_function_signatures();
  cls.def("__eq__", [eq](const W& a, py::handle b) -> py::object {
    if (!py::isinstance<W>(b)) return not_implemented();
    const W& other = b.cast<const W&>();
    BorrowFlag::Shared read_a(a.borrow);
    BorrowFlag::Shared read_b(other.borrow);
    return py::bool_(eq(a, other));
  });
  cls.def("__ne__", [](py::handle a, py::handle b) -> py::object {
    py::object equal = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!equal) throw py::error_already_set();
    const int truth = PyObject_IsTrue(equal.ptr());
    if (truth < 0) throw py::error_already_set();
    return py::bool_(truth == 0);
  });
  cls.attr("__hash__") = py::none();
}

}  // namespace orvane_py::helpers
