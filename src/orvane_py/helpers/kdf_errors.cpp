/*
 * Turns the library's error values into Python exceptions and supplies the default read limits.
 * The to_py_err that takes a file treats only I/O failures itself and hands the other kinds to the
 * one-argument form; both pick the type for an errno through os_error_type. The interpreter's
 * error indicator is set and fetched on the way, so the interpreter lock must be held.
 */
#include "orvane_py/helpers/kdf_errors.hpp"

#include <cerrno>
#include <string>

#include "orvane_archive_io/utf8.hpp"

namespace orvane_py::helpers {

namespace kdf = orvane_kdf_format;

KdfOpenLimits default_open_limits() {
  KdfOpenLimits l;
  l.max_address_map_bytes = 805306368;
  l.max_leaf_features = 1048576;
  l.cache_bytes = 268435456;
  l.max_in_flight_bytes = 67108864;
  l.max_compressed_bytes = 402653184;
  l.max_metadata_bytes = 402653184;
  l.max_chunk_bytes = 67108864;
  l.query_workers = 1;
  return l;
}

PyObject* os_error_type(int code) {
  switch (code) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case EEXIST: return PyExc_FileExistsError;
    case EINTR: return PyExc_InterruptedError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case ETIMEDOUT: return PyExc_TimeoutError;
#if EWOULDBLOCK != EAGAIN
    // Present only where the two values differ, since equal case labels do not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return PyExc_BlockingIOError;
    case EPIPE: return PyExc_BrokenPipeError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    // MemoryError is no subclass of OSError, so a Python caller catching OSError does not catch
    // this one.
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

namespace {

// The constructor of error_already_set takes the pending error, so the indicator is clear again on
// return.
pybind11::error_already_set make(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  return pybind11::error_already_set();
}

}  // namespace

pybind11::error_already_set to_py_err(const kdf::KdfError& error) {
  using Kind = kdf::KdfError::Kind;
  const std::string sentence = error.message();
  switch (error.kind) {
    case Kind::Io: return make(os_error_type(error.io.code), error.io.message());
    case Kind::ResourceLimit: return make(PyExc_MemoryError, sentence);
    case Kind::ScalarTypeMismatch:
    case Kind::InvalidQuery: return make(PyExc_ValueError, sentence);
    case Kind::SourceMissing:
      return make(PyExc_FileNotFoundError, "SIFT source is missing: " + orvane_archive_io::lossy_utf8(error.path.string()));
    case Kind::Cancelled: return make(PyExc_InterruptedError, sentence);
    case Kind::Zip:
    case Kind::Json:
    case Kind::InvalidFormat:
    case Kind::ShapeMismatch:
    case Kind::IntegrityMismatch: break;
  }
  return make(PyExc_OSError, sentence);
}

pybind11::error_already_set to_py_err(const kdf::KdfError& error, const std::filesystem::path& file) {
  if (error.kind != kdf::KdfError::Kind::Io) return to_py_err(error);
  // A damaged file's sentence already names it; a system failure does not, and gets its path in front.
  const std::string name = orvane_archive_io::lossy_utf8(file.string());
  const std::string message = error.io.message();
  // With the file /a/b.kdf, a message that holds this path stays as it is, and another becomes
  // "/a/b.kdf: " plus the message. An empty path is found in every message, so nothing is put in
  // front.
  if (message.find(name) != std::string::npos) return make(os_error_type(error.io.code), message);
  return make(os_error_type(error.io.code), name + ": " + message);
}

}  // namespace orvane_py::helpers
