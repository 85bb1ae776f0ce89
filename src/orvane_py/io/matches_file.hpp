#pragma once

#include "orvane_matches_format/matches_types.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::io {

// The native value of orvane.io.MatchesFile: one parsed `.matches` record (or a selection from one),
// never changed after construction, so other bindings read `value` directly.
struct PyMatchesFile {
  orvane_matches_format::MatchesData value;
  helpers::BorrowFlag borrow;
};

}  // namespace orvane_py::io
