// read_matches, read_matches_metadata, write_matches and verify_matches.

#include <filesystem>

#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_verify.hpp"
#include "orvane_matches_format/matches_writer.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/matches_convert.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace mf = orvane_matches_format;

namespace {

// The generic lambda lets on_path choose the path type it passes. The reader reports failure
// through its result, not by throwing, and raise_matches_error must not return, because the result
// is dereferenced on the next line.
py::object read_matches(py::args args, py::kwargs kwargs) {
  auto data =
      on_path("read_matches()", args, kwargs, [](const auto& path) { return mf::read_matches(path); });
  if (!data) h::raise_matches_error(data.error());
  // The record is moved, which is why data is not const: matches_data_to_py hands the buffers to
  // the arrays instead of copying them, and data must not be read afterwards.
  return matches_data_to_py(std::move(*data));
}

py::object read_matches_metadata(py::args args, py::kwargs kwargs) {
  // This result can be const, unlike the one in read_matches, because it holds no array buffers to
  // give away; record_to_py only reads it.
  const auto metadata = on_path("read_matches_metadata()", args, kwargs,
                                [](const auto& path) { return mf::read_matches_metadata(path); });
  if (!metadata) h::raise_matches_error(metadata.error());
  return h::record_to_py(*metadata);
}

py::object write_matches(py::args args, py::kwargs kwargs) {
  // The order of this list fixes the indexes used below: 0 is path, 1 is data, 2 is zstd_level. A
  // new parameter has to go at the end, or the indexes must change with it.
  auto a =
      h::bind_args("write_matches()", {h::req("path"), h::req("data"), h::opt("zstd_level")}, args, kwargs);
  const auto path = path_arg(a, 0);
  const py::dict dict = dict_arg(a, 1);
  const int level = zstd_level_arg(a, 2, kDefaultMatchesLevel);
  // The whole dictionary is converted before the writer is called, so a missing key or a wrong
  // dtype raises while the target file is still untouched. The conversion handles Python objects
  // and therefore has to happen while the GIL is held.
  const mf::MatchesData data = matches_data_from_dict(dict);
  // The lambda may use only C++ values, since other Python threads run while the GIL is released.
  // The record owns copies of the arrays, so a thread that changes the caller's arrays during the
  // write doesn't affect what is stored.
  const auto written = h::without_gil([&] { return mf::write_matches(path, data, level); });
  // The error is raised only after without_gil has returned, because creating a Python exception
  // needs the GIL.
  if (!written) h::raise_matches_error(written.error());
  return py::none();
}

// There are two kinds of bad outcome. A check that could not run raises, while a file that was
// checked and found faulty returns normally, with is_valid false and the messages in the tuple.
py::object verify_matches(py::args args, py::kwargs kwargs) {
  const auto verdict =
      on_path("verify_matches()", args, kwargs, [](const auto& path) { return mf::verify_matches(path); });
  if (!verdict) h::raise_matches_error(verdict.error());
  return verdict_tuple(verdict->is_valid, verdict->error_messages);
}

}  // namespace

// Each docstring opens with the call signature and a `--` line, the CPython form from which
// `__text_signature__` is taken. The C++ functions declare only args and kwargs, so these texts
// are where Python users see the parameter names, and they must be kept equal to the names bound
// above.
void register_matches(py::module_& m) {
  h::def_function(m, "read_matches", &read_matches, h::doc({R"doc(read_matches(path)
--

Reads a whole .matches file (any version up to 6) into the matches dictionary.

Parameters: path: the .matches file, a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kMatchesDictKeys, "\n", h::docs::kMatchesDictNote, R"doc(
Conventions: )doc", h::docs::kMatchesConventions, R"doc(.
Raises: )doc", h::docs::kMatchesReadRaises, "."}));
  h::def_function(m, "read_matches_metadata", &read_matches_metadata, h::doc({R"doc(read_matches_metadata(path)
--

Reads only the top-level metadata of a .matches file; no array is read.

Parameters: path: the .matches file, a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kMatchesMetadataKeys, R"doc(
It equals read_matches(path)["metadata"].
Raises: )doc", h::docs::kMatchesReadRaises, "."}));
  // The default shown in the signature and text, zstd_level=3, is typed by hand; it must change
  // together with kDefaultMatchesLevel.
  h::def_function(m, "write_matches", &write_matches, h::doc({R"doc(write_matches(path, data, zstd_level=3)
--

Writes a matches dictionary as a .matches file, atomically; the writer checks it and computes every digest.

Parameters: path: the target, a str or path-like, its parent directory made as needed; data: dict with the
keys read_matches returns: metadata, image_names, feature_tool_hashes, sift_content_hashes, feature_counts,
image_dims and has_two_view_geometries (a bool) are required; has_clusters and has_cluster_patches are bools,
missing meaning False; has_clusters True requires the cluster keys (member_positions and
member_affine_shapes optional), False the four pairwise keys; each other flag that is True requires all of
its section's keys; content_hash is not read; zstd_level (default 3): zstd level of every entry, a 32-bit
int.
Returns: None.
Conventions: )doc", h::docs::kMatchesConventions, R"doc(.
Raises: KeyError naming a missing required key; TypeError for a value of the wrong type, dtype or number of
dimensions (a flag that is not a bool included), or if data is not a dict; ValueError for a record that does
not decode, a digest that is not 16 bytes long or an unknown configuration name ("Invalid format: Unknown
TwoViewGeometryConfig: ..."); OSError with the writer's sentence for a record the writer refuses (lengths
that disagree, unsorted pairs, metadata counts unlike the sections, cluster patches without clusters, two-view
geometries with clusters) or a failed write. A refused dictionary leaves the target as it was.)doc"}));
  h::def_function(m, "verify_matches", &verify_matches, h::doc({R"doc(verify_matches(path)
--

Checks a .matches file: its entries, sections and digests.

Parameters: path: the .matches file, a str or path-like.
Returns: )doc", h::docs::kVerdict, R"doc(.
Raises: OSError with the verifier's sentence only when it cannot run at all, as for a missing file; the
problems of a readable file come back in the list.)doc"}));
}

}  // namespace orvane_py::io
