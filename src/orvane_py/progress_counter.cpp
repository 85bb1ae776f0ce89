/*
 * Gives Python a count that native kernels raise while they run. The Python object and a running
 * kernel share one cell, so Python can read or reset it during the work. Accesses are relaxed, so
 * reading the count orders no other memory.
 */
#include "orvane_py/progress_counter.hpp"

#include <string>

#include "orvane_py/helpers/module_helpers.hpp"

namespace py = pybind11;

namespace orvane_py {

void add_progress_counter_class(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<ProgressCounter> cls(
      m, "ProgressCounter",
      "ProgressCounter()\n--\n\nA count of finished work items that a native kernel adds to while it runs.");
  cls.def(py::init<>(), "__init__(self)\n--\n\n")
      .def_property_readonly(
          "value", [](const ProgressCounter& c) { return c.cell->load(std::memory_order_relaxed); },
          "The number of items finished so far.")
      .def(
          "reset", [](const ProgressCounter& c) { c.cell->store(0, std::memory_order_relaxed); },
          "reset($self)\n--\n\nSets the count back to 0.");
  cls.attr("__module__") = "orvane";
  helpers::append_all(m, "ProgressCounter");
}

orvane_progress::CounterCell progress_cell_argument(const py::handle& progress) {
  if (progress.is_none()) return nullptr;
  // The type is tested before the cast so that a wrong argument gets a message naming progress
  // instead of pybind11's own cast error.
  if (!py::isinstance<ProgressCounter>(progress)) {
    throw py::type_error("progress must be a ProgressCounter or None, not " +
                         py::str(py::type::handle_of(progress).attr("__name__")).cast<std::string>());
  }
  return progress.cast<const ProgressCounter&>().cell;
}

}  // namespace orvane_py
