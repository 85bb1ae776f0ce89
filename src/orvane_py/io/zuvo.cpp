// The reconstruction-file area: the point-constraint legend, read_zuvo, read_zuvo_metadata,
// read_zuvo_content_hash, write_zuvo and verify_zuvo.

#include <filesystem>

#include <fmt/format.h>

#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/helpers/module_helpers.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/zuvo_convert.hpp"
#include "orvane_zuvo_format/zuvo_quick_read.hpp"
#include "orvane_zuvo_format/zuvo_reader.hpp"
#include "orvane_zuvo_format/zuvo_verify.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace zf = orvane_zuvo_format;

namespace {

// Used when no level is passed; write_zuvo's docstring repeats the number and must change with it.
constexpr int kDefaultZuvoLevel = 3;
// Files up to this version store COLMAP-convention poses and points.
constexpr std::uint32_t kLastColmapConventionVersion = 4;

// Converts no conventions: a file of version 4 or older comes back with its COLMAP-convention
// columns and old version number, and write_zuvo then refuses that dictionary. Reading and writing
// back therefore works only from version 5 on.
py::object read_zuvo(py::args args, py::kwargs kwargs) {
  auto data = on_path("read_zuvo()", args, kwargs, [](const auto& path) { return zf::read_zuvo(path); });
  // Has to leave by exception, because the next line moves the record out of `data`.
  if (!data) h::raise_zuvo_error(data.error());
  return zuvo_data_to_py(std::move(*data));
}

// Goes through the same record_to_py bridge as other metadata records, so the keys of the result
// follow the native record.
py::object read_zuvo_metadata(py::args args, py::kwargs kwargs) {
  const auto metadata =
      on_path("read_zuvo_metadata()", args, kwargs,
              [](const auto& path) { return zf::read_zuvo_metadata(path); });
  if (!metadata) h::raise_zuvo_error(metadata.error());
  return h::record_to_py(*metadata);
}

py::object read_zuvo_content_hash(py::args args, py::kwargs kwargs) {
  const auto hash = on_path("read_zuvo_content_hash()", args, kwargs,
                            [](const auto& path) { return zf::read_zuvo_content_hash(path); });
  if (!hash) h::raise_zuvo_error(hash.error());
  // The reader returns a record of which only the overall digest is passed on, as a plain string.
  return py::str(hash->content_xxh128);
}

// Parses the whole dictionary into native data under the interpreter lock, refuses old
// conventions, and only then writes. Every refusal before the write leaves the target untouched.
py::object write_zuvo(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("write_zuvo()",
                        {h::req("path"), h::req("data"), h::opt("zstd_level"), h::opt("skip_recompute_depth_stats")},
                        args, kwargs);
  const auto path = path_arg(a, 0);
  const py::dict dict = dict_arg(a, 1);
  zf::WriteOptions options;
  options.zstd_level = zstd_level_arg(a, 2, kDefaultZuvoLevel);
  // Absent means False, so by default the writer recomputes the statistics.
  options.skip_recompute_depth_stats = a.present(3) ? bool_arg(a, 3) : false;
  // The parser gets the flag as well as the writer, because it decides whether the dictionary must
  // supply the depth statistics and histogram counts. Passing different values to the two would
  // let a record through without the columns the writer is told to store.
  zf::ZuvoData data = parse_zuvo_data_from_dict(dict, options.skip_recompute_depth_stats);
  // The writer stamps the current version and converts nothing, so such columns would be read back in
  // the wrong convention.
  if (data.metadata.version <= kLastColmapConventionVersion) {
    // The limit is inclusive: version 4 is refused and 5 passes. The test uses the version the
    // dictionary claims, so raising that number by hand gets past it without converting anything.
    h::raise_value_error(fmt::format(
        "metadata version {} marks COLMAP-convention poses and points, which write_zuvo does not convert; load "
        "the file as a reconstruction to convert it before writing",
        data.metadata.version));
  }
  // `data`, `path` and `options` are native and owned by this frame, so the write needs no
  // interpreter lock and is unaffected by later changes to the dictionary.
  const auto written = h::without_gil([&] { return zf::write_zuvo_with_options(path, data, options); });
  if (!written) h::raise_zuvo_error(written.error());
  return py::none();
}

// Runs the format's verifier with a camera test supplied from the core library, since the verifier
// takes that test as a callback. Only an error result raises; problems found in the file are
// returned in the tuple.
py::object verify_zuvo(py::args args, py::kwargs kwargs) {
  const auto verdict =
      on_path("verify_zuvo()", args, kwargs, [](const auto& path) {
        // The reader builds every camera; a record it cannot build makes the file unreadable.
        const zf::CameraCheck build = [](const zf::ZuvoCamera& record) -> std::optional<std::string> {
          // The returned optional reads the other way round from a usual result: empty means that
          // the camera is valid, and a string is the reason it could not be built. For example, a
          // record that try_from rejects yields its error sentence, which goes back to the
          // verifier.
          auto camera = orvane_core::camera::intrinsics::CameraIntrinsics::try_from(record);
          if (camera) return std::nullopt;
          return camera.error().message();
        };
        // The callback is a local object passed to a call that finishes before this lambda
        // returns, and it uses no Python objects.
        return zf::verify_zuvo(path, build);
      });
  if (!verdict) h::raise_zuvo_error(verdict.error());
  return verdict_tuple(verdict->is_valid, verdict->messages);
}

}  // namespace

void register_zuvo(py::module_& m) {
  // A tuple cannot be changed from Python. The order matters to callers who index it: 0 is "free",
  // 1 is "ranged" and 2 is "held".
  h::add_member(m, "POINT_CONSTRAINT_NAMES", py::make_tuple("free", "ranged", "held"));
  // The key list is put together from fragments in dictionary order, with nested keys indented by
  // two directly after the fragment that introduces them. Moving a fragment would show nested keys
  // under the wrong parent.
  h::def_function(m, "read_zuvo", &read_zuvo, h::doc({R"doc(read_zuvo(path)
--

Reads a whole .zuvo reconstruction file into the reconstruction dictionary, columns as stored.

Parameters: path: the .zuvo file, a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kZuvoDictKeys, h::indented(h::docs::kDepthStatisticsKeys, 2), "\n",
                              h::docs::kZuvoDictKeysTail, h::indented(h::docs::kRigFrameKeys, 2), "\n",
                              h::docs::kZuvoDictNote, R"doc(
Conventions: )doc", h::docs::kPoses, "; ", h::docs::kPixels, "; ", h::docs::kZuvoStoredConvention, R"doc(.
Raises: )doc", h::docs::kZuvoReadRaises, R"doc(; ValueError with the camera's sentence for a camera record that
makes no valid camera.)doc"}));
  h::def_function(m, "read_zuvo_metadata", &read_zuvo_metadata, h::doc({R"doc(read_zuvo_metadata(path)
--

Reads only the top-level metadata of a .zuvo file, decompressing nothing else.

Parameters: path: the .zuvo file, a str or path-like.
Returns: dict with keys, in order:
)doc", h::docs::kZuvoMetadataKeys, R"doc(
It equals read_zuvo(path)["metadata"].
Raises: )doc", h::docs::kZuvoReadRaises, "."}));
  h::def_function(m, "read_zuvo_content_hash", &read_zuvo_content_hash,
                  h::doc({R"doc(read_zuvo_content_hash(path)
--

Reads only the overall content digest of a .zuvo file, cheap enough to scan a directory with.

Parameters: path: the .zuvo file, a str or path-like.
Returns: str of 32 lower-case hexadecimal digits, read_zuvo(path)["content_hash"]["content_xxh128"].
Raises: )doc", h::docs::kZuvoReadRaises, "."}));
  // Several numbers in this text are typed by hand and must follow the code: the default level 3
  // follows kDefaultZuvoLevel, and "version is 4 or older" follows kLastColmapConventionVersion.
  h::def_function(m, "write_zuvo", &write_zuvo,
                  h::doc({R"doc(write_zuvo(path, data, zstd_level=3, skip_recompute_depth_stats=False)
--

Writes a reconstruction dictionary as a .zuvo file, atomically; digests are computed by the writer.

Parameters: path: the target, a str or path-like, its parent directories made as needed; data: dict with the
keys read_zuvo returns: metadata, cameras (a list of CameraIntrinsics), image_names and the columns
camera_indexes, quaternions_wxyz, translations_xyz, positions_xyzw, colors_rgb, reprojection_errors,
image_indexes, point_indexes and observation_counts are required, with depth_statistics and
observed_depth_histogram_counts when skip_recompute_depth_stats is True; every other column may be missing
or None; workspace_dir and content_hash are not read; arrays must have the exact dtype and number of
dimensions, any layout; zstd_level (default 3): zstd level of every entry, an int;
skip_recompute_depth_stats (default False): False lets the writer compute the depth statistics, histograms
and normals (normals_xyz None still means no normals), True stores the dictionary's as given.
Returns: None. The file gets the current format version 11, its infinity_point_count, the time of writing
and every digest, whatever the dictionary says.
Conventions: )doc", h::docs::kPoses, "; ", h::docs::kPixels, R"doc(; a dictionary whose metadata version is 4 or
older holds COLMAP-convention poses and points and is refused.)doc", R"doc(
Raises: )doc", h::docs::kZuvoConvertRaises, R"doc(; ValueError "metadata version <v> marks COLMAP-convention poses and
points, which write_zuvo does not convert; ..."; OSError with the writer's sentence for a record the writer
refuses (row counts that disagree, normal_confidence without normals, patch bitmaps without a patch frame,
an observation count below 1, a column the feature source needs) or a failed write; TypeError if data is
not a dict. A refused dictionary leaves the target as it was.)doc"}));
  // The camera part of this check comes from the callback in verify_zuvo, so a change to what
  // CameraIntrinsics accepts also changes which files pass.
  h::def_function(m, "verify_zuvo", &verify_zuvo, h::doc({R"doc(verify_zuvo(path)
--

Checks a .zuvo file: its entries, counts, cameras and digests.

Parameters: path: the .zuvo file, a str or path-like.
Returns: )doc", h::docs::kVerdict, R"doc(.
Raises: OSError with the verifier's sentence only when it cannot run at all, as for a missing file; the
problems of a readable file come back in the list.)doc"}));
}

}  // namespace orvane_py::io
