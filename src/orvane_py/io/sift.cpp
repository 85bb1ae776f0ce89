// read_sift, read_sift_metadata, read_sift_partial, write_sift and verify_sift.

#include <filesystem>

#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/sift_convert.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_verifier.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace sf = orvane_sift_format;

namespace {

// The result is not const because its record is moved into the conversion, which hands the array
// buffers to Python; after that the record must not be read again.
py::object read_sift(py::args args, py::kwargs kwargs) {
  auto data = on_path("read_sift()", args, kwargs, [](const auto& path) { return sf::read_sift(path); });
  // The next line dereferences `data`, so this call has to leave by exception when the read
  // failed.
  if (!data) h::raise_sift_error(data.error());
  return sift_data_to_py(std::move(*data));
}

// Nothing here is moved: the three records are small and converted by reading them, so the result
// can stay const, unlike in read_sift.
py::object read_sift_metadata(py::args args, py::kwargs kwargs) {
  const auto records =
      on_path("read_sift_metadata()", args, kwargs,
              [](const auto& path) { return sf::read_sift_metadata(path); });
  if (!records) h::raise_sift_error(records.error());
  return sift_records_to_py(*records);
}

// Binds its own arguments because it takes a count beside the path, then follows the same steps as
// read_sift: convert the arguments, read, raise or hand over the buffers.
py::object read_sift_partial(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("read_sift_partial()", {h::req("path"), h::req("count")}, args, kwargs);
  const auto path = path_arg(a, 0);
  // The argument is converted as an unsigned 64-bit value first; the cast to size_t loses nothing
  // where size_t is 64 bits wide.
  const auto count = static_cast<std::size_t>(io_arg(a, 1, h::to_u64));
  // Both captures are native values by now, so the lambda touches no Python object while the
  // interpreter lock is released.
  auto data = h::without_gil([&] { return sf::read_sift_partial(path, count); });
  if (!data) h::raise_sift_error(data.error());
  return sift_data_to_py(std::move(*data));
}

// Everything that can fail on the arguments runs before the writer is called, so a bad path, level
// or dictionary raises without the target being touched.
py::object write_sift(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("write_sift()", {h::req("path"), h::req("data"), h::opt("zstd_level")}, args, kwargs);
  const auto path = path_arg(a, 0);
  const py::dict dict = dict_arg(a, 1);
  const int level = zstd_level_arg(a, 2, kDefaultSiftLevel);
  // The record owns copies of the arrays, so other Python threads may change the dictionary or its
  // arrays during the unlocked write without affecting the file. It needs the interpreter lock and
  // so must come before the release.
  const sf::SiftData data = sift_data_from_dict(dict);
  const auto written = h::without_gil([&] { return sf::write_sift(path, data, level); });
  if (!written) h::raise_sift_error(written.error());
  return py::none();
}

// There are two kinds of failure: an error result becomes an exception, while a finished check
// with problems is an ordinary return whose first element is false.
py::object verify_sift(py::args args, py::kwargs kwargs) {
  const auto verdict =
      on_path("verify_sift()", args, kwargs, [](const auto& path) { return sf::verify_sift(path); });
  if (!verdict) h::raise_sift_error(verdict.error());
  return verdict_tuple(verdict->valid, verdict->problems);
}

}  // namespace

// Each docstring opens with a signature, a `--` line and a blank line, the form from which CPython
// takes a builtin's text signature, so keep those lines intact. The shared fragments keep the key
// lists the same across functions.
void register_sift(py::module_& m) {
  h::def_function(m, "read_sift", &read_sift, h::doc({R"doc(read_sift(path)
--

Reads a whole .sift feature file into the feature dictionary.

Parameters: path: the .sift file, a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kSiftRecordKeys, "\n", h::docs::kSiftArrayKeys, R"doc(
Conventions: )doc", h::docs::kSiftKeypoints, R"doc(.
Raises: )doc", h::docs::kSiftReadRaises, "."}));
  h::def_function(m, "read_sift_metadata", &read_sift_metadata, h::doc({R"doc(read_sift_metadata(path)
--

Reads only the three JSON records of a .sift file; no array is read.

Parameters: path: the .sift file, a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kSiftRecordKeys, R"doc(
Raises: )doc", h::docs::kSiftReadRaises, "."}));
  h::def_function(m, "read_sift_partial", &read_sift_partial, h::doc({R"doc(read_sift_partial(path, count)
--

Reads a .sift file with only its first count features.

Parameters: path: the .sift file, a str or path-like; count: the most features to read, a non-negative
int; a count at or above the file's feature count reads every feature.
Returns: dict with keys, in order:
)doc", h::docs::kSiftRecordKeys, "\n", h::docs::kSiftArrayKeys, R"doc(
N is min(count, the file's feature count); metadata["feature_count"] still gives the file's count.
Conventions: )doc", h::docs::kSiftKeypoints, R"doc(.
Raises: )doc", h::docs::kSiftReadRaises, R"doc(; OverflowError for a negative count; TypeError for a count that is not an
int.)doc"}));
  // The default of 5 in this text is typed by hand and has to change together with
  // kDefaultSiftLevel.
  h::def_function(m, "write_sift", &write_sift, h::doc({R"doc(write_sift(path, data, zstd_level=5)
--

Writes the feature dictionary data as a .sift file, atomically; the digests are recomputed.

Parameters: path: the target, a str or path-like; data: dict with the keys read_sift returns
(content_hash is ignored, the others are required); zstd_level (default 5): zstd level of every entry, a
32-bit int.
Returns: None.
Conventions: )doc", h::docs::kSiftKeypoints, R"doc(.
Raises: )doc", h::docs::kSiftConvertRaises, "; ", h::docs::kSiftWriteRaises, R"doc(; TypeError if data is not a dict.)doc"}));
  h::def_function(m, "verify_sift", &verify_sift, h::doc({R"doc(verify_sift(path)
--

Checks a .sift file: its entries, shapes and digests.

Parameters: path: the .sift file, a str or path-like.
Returns: )doc", h::docs::kVerdict, R"doc(.
Raises: OSError with the reader's sentence only when the check cannot run at all, as for a missing file;
the problems of a readable file come back in the list.)doc"}));
}

}  // namespace orvane_py::io
