// The extension module's entry point: multi-phase initialisation, written by hand so that the
// module can declare that it runs without the interpreter lock where the interpreter supports that.

#include <Python.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_py/analysis/register.hpp"
#include "orvane_py/bench/register.hpp"
#include "orvane_py/flow/register.hpp"
#include "orvane_py/geometry/register.hpp"
#include "orvane_py/helpers/module_helpers.hpp"
#include "orvane_py/io/register.hpp"
#include "orvane_py/matching/register.hpp"
#include "orvane_py/patches/register.hpp"
#include "orvane_py/progress_counter.hpp"
#include "orvane_py/reconstruction/register.hpp"
#include "orvane_py/sift/register.hpp"
#include "orvane_py/spatial/register.hpp"
#include "orvane_py/spherical/register.hpp"
#include "vyo_explorer/app/run.hpp"

namespace py = pybind11;

namespace {

// Python code sees this value as THUMBNAIL_SIZE, so changing it changes the module's public
// constant.
constexpr int kThumbnailSize = 128;

// Gives the bare class name without its module, such as "int" for 3, for use in error messages.
std::string type_name(const py::handle& obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// Copies the words into C++ strings, so the interpreter lock must be held. An empty sequence gives
// an empty vector. Python errors leave with a note naming args, whichever check or conversion
// raised them.
std::vector<std::string> args_to_strings(const py::object& args) {
  try {
    // A str is itself a sequence of str, so without this test "ab" would pass as the two words "a"
    // and "b".
    if (PyUnicode_Check(args.ptr())) {
      throw py::type_error("args must be a sequence of str, not a single str");
    }
    // Lists and tuples pass; sets, dicts and generators do not.
    if (!PySequence_Check(args.ptr())) {
      throw py::type_error("args must be a sequence of str, not " + type_name(args));
    }
    py::sequence seq = py::reinterpret_borrow<py::sequence>(args);
    std::vector<std::string> out;
    out.reserve(seq.size());
    for (py::handle item : seq) {
      // The cast below would also accept bytes, so the type is tested first.
      if (!PyUnicode_Check(item.ptr())) {
        throw py::type_error("args items must be str, not " + type_name(item));
      }
      out.push_back(item.cast<std::string>());
    }
    return out;
  } catch (py::builtin_exception& e) {
    // This exception is still a plain C++ one. Setting it as the current Python error and fetching
    // it back gives an object that can carry the note.
    e.set_error();
    py::error_already_set err;
    orvane_py::helpers::add_processing_note(err, "args");
    // Throws the new object; a bare throw would pass on the first exception, without the note.
    throw err;
  } catch (py::error_already_set& err) {
    orvane_py::helpers::add_processing_note(err, "args");
    throw;
  }
}

// The words are converted before the lock is released, because reading them touches Python
// objects.
int run_explorer(const py::object& args) {
  std::vector<std::string> words = args_to_strings(args);
  // The viewer writes a failure's message and a newline to standard error and gives its status.
  py::gil_scoped_release release;
  return vyo_explorer::run_with_args(words);
}

// Any failure leaves as a C++ exception, which exec_module turns into a failed import.
void fill_module(py::module_& m) {
  using orvane_py::helpers::def;
  using orvane_py::helpers::install_submodule;

  // Catches contract violations only. Other exceptions escape the rethrow, and pybind11 then tries
  // the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const orvane::ContractViolation& e) {
      PyErr_SetString(PyExc_RuntimeError, (std::string("internal contract broken: ") + e.what()).c_str());
    }
  });

  {
    // Our own text signatures, so that inspect.signature reports the parameter names.
    py::options options;
    // The setting lasts until options is destroyed at the closing brace, so the submodules below
    // are not affected.
    options.disable_function_signatures();
    def(m, "build_profile", [] { return std::string(ORVANE_BUILD_PROFILE); },
        "build_profile()\n--\n\n\"release\" for an optimised build, \"debug\" otherwise.");
    def(m, "run_explorer", &run_explorer, py::arg("args"),
        "run_explorer(args)\n--\n\nRuns the VyO Explorer viewer with a command line (no program name); returns "
        "its exit status.");
  }

  // Each submodule is named under orvane, not under this extension's own name, _orvane.
  install_submodule(m, "orvane.geometry", &orvane_py::geometry::register_submodule);
  install_submodule(m, "orvane.io", &orvane_py::io::register_submodule);
  install_submodule(m, "orvane.sift", &orvane_py::sift::extract::register_submodule);
  install_submodule(m, "orvane.reconstruction", &orvane_py::reconstruction::register_submodule);
  install_submodule(m, "orvane.patches", &orvane_py::patches::register_submodule);
  install_submodule(m, "orvane.bench", &orvane_py::bench::register_submodule);
  install_submodule(m, "orvane.matching", &orvane_py::matching::register_submodule);
  install_submodule(m, "orvane.analysis", &orvane_py::analysis::register_submodule);
  install_submodule(m, "orvane.flow", &orvane_py::flow::register_submodule);
  install_submodule(m, "orvane.spatial", &orvane_py::spatial::register_submodule);
  install_submodule(m, "orvane.spherical", &orvane_py::spherical::register_submodule);

  orvane_py::add_progress_counter_class(m);
  orvane_py::helpers::add_member(m, "THUMBNAIL_SIZE", py::int_(kThumbnailSize));
}

// Follows the rule for exec slots: 0 on success, or -1 with a Python error set. The last handler
// must stay last, as the two pybind11 types also derive from std::exception.
int exec_module(PyObject* module) {
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    fill_module(m);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return -1;
}

// The gil slot exists only where the headers define it. On a free-threaded interpreter, leaving it
// out would turn the lock back on at import. The zero entry ends the table.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Must have static lifetime, since the interpreter keeps using it after initialisation. The size 0
// means no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orvane",
    "Python module for orvane core functionality.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition, not a module; the interpreter creates the module and then runs the exec
// slot. The name after PyInit_ must match the extension's file name.
extern "C" PYBIND11_EXPORT PyObject* PyInit__orvane() { return PyModuleDef_Init(&module_def); }
