#pragma once

// Metadata records cross into and out of Python as JSON text through the interpreter's own `json`
// module, so a dict has exactly the record's JSON keys in the record's order, and Python may hand in
// exactly what the format's reader would accept from a file.

#include <string>
#include <utility>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_archive_io/json_record.hpp"

namespace orvane_py::helpers {

namespace py = pybind11;

// json.loads(text); an exception of the import or of loads propagates.
py::object json_loads(const std::string& text);
// json.dumps(obj) with the interpreter's defaults; an exception of dumps propagates.
std::string json_dumps(py::handle obj);

[[noreturn]] void raise_json_value_error(const orvane_archive_io::JsonError& error);

// What json.loads makes of the record's compact JSON text; ValueError with the writer's text when the
// record has no JSON form (a non-finite number where one is required).
template <class T>
py::object record_to_py(const T& value) {
  auto text = orvane_archive_io::to_json_text_checked(value);
  if (!text) raise_json_value_error(text.error());
  return json_loads(*text);
}

// The record read from json.dumps(obj); ValueError with the reader's text (ending with its line and
// column) when the text does not form the record.
template <class T>
T py_to_record(py::handle obj) {
  const std::string text = json_dumps(obj);
  auto record = orvane_archive_io::from_json_text<T>(text);
  if (!record) raise_json_value_error(record.error());
  return std::move(*record);
}

}  // namespace orvane_py::helpers
