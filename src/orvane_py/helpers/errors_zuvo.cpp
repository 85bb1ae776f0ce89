/*
 * Raises a zuvo error in Python as an OSError carrying the error's own message.
 */
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_zuvo_format/zuvo_error.hpp"

namespace orvane_py::helpers {

void raise_zuvo_error(const orvane_zuvo_format::ZuvoError& error) { raise(PyExc_OSError, error.message()); }

}  // namespace orvane_py::helpers
