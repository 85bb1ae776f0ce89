/*
 * Raises a matches error in Python as an OSError carrying the error's own message.
 */
#include "orvane_matches_format/matches_error.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/errors.hpp"

namespace orvane_py::helpers {

void raise_matches_error(const orvane_matches_format::MatchesError& error) {
  raise(PyExc_OSError, error.message());
}

}  // namespace orvane_py::helpers
