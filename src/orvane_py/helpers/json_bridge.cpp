/*
 * Passes JSON text in and out of Python by calling the interpreter's own json module, and raises a
 * record's JsonError as a ValueError holding its message.
 */
#include "orvane_py/helpers/json_bridge.hpp"

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::helpers {

py::object json_loads(const std::string& text) {
  py::object json = py::module_::import("json");
  return json.attr("loads")(py::str(text));
}

std::string json_dumps(py::handle obj) {
  py::object json = py::module_::import("json");
  py::object text = json.attr("dumps")(obj);
  return to_str(text);
}

void raise_json_value_error(const orvane_archive_io::JsonError& error) { raise_value_error(error.message()); }

}  // namespace orvane_py::helpers
