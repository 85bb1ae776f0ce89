/*
 * Raises SIFT, camera-rig and index errors as Python exceptions, handing the message to the shared
 * raise helper. Only raise_camrig_error looks at the error's kind to choose the exception type.
 */
#include "orvane_camrig_format/camrig_error.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_sift_format/sift_error.hpp"

namespace orvane_py::helpers {

void raise_index_error(const std::string& message) { raise(PyExc_IndexError, message); }

void raise_sift_error(const orvane_sift_format::SiftError& error) { raise(PyExc_OSError, error.message()); }

void raise_camrig_error(const orvane_camrig_format::CamRigError& error) {
  using Kind = orvane_camrig_format::CamRigError::Kind;
  // No case needs a break, because raise leaves by throwing.
  switch (error.kind) {
    case Kind::Io:
    case Kind::IoWithPath: raise(PyExc_OSError, error.message());
    case Kind::Zip:
    case Kind::Json:
    case Kind::InvalidFormat:
    case Kind::ShapeMismatch:
    case Kind::HashVerification: raise(PyExc_ValueError, error.message());
  }
  // Reached only when kind holds a value outside the cases above.
  raise(PyExc_ValueError, error.message());
}

void raise_camrig_error_as_os_error(const orvane_camrig_format::CamRigError& error) {
  raise(PyExc_OSError, error.message());
}

}  // namespace orvane_py::helpers
