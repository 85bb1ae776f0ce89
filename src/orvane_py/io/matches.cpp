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

py::object read_matches(py::args args, py::kwargs kwargs) {
  auto data =
      on_path("read_matches()", args, kwargs, [](const auto& path) { return mf::read_matches(path); });
  if (!data) h::raise_matches_error(data.error());
  return matches_data_to_py(std::move(*data));
}

py::object read_matches_metadata(py::args args, py::kwargs kwargs) {
  const auto metadata = on_path("read_matches_metadata()", args, kwargs,
                                [](const auto& path) { return mf::read_matches_metadata(path); });
  if (!metadata) h::raise_matches_error(metadata.error());
  return h::record_to_py(*metadata);
}

py::object write_matches(py::args args, py::kwargs kwargs) {
  auto a =
      h::bind_args("write_matches()", {h::req("path"), h::req("data"), h::opt("zstd_level")}, args, kwargs);
  const auto path = path_arg(a, 0);
  const py::dict dict = dict_arg(a, 1);
  const int level = zstd_level_arg(a, 2, kDefaultMatchesLevel);
  const mf::MatchesData data = matches_data_from_dict(dict);
  const auto written = h::without_gil([&] { return mf::write_matches(path, data, level); });
  if (!written) h::raise_matches_error(written.error());
  return py::none();
}

py::object verify_matches(py::args args, py::kwargs kwargs) {
  const auto verdict =
      on_path("verify_matches()", args, kwargs, [](const auto& path) { return mf::verify_matches(path); });
  if (!verdict) h::raise_matches_error(verdict.error());
  return verdict_tuple(verdict->is_valid, verdict->error_messages);
}

}  // namespace

void register_matches(py::module_& m) {
  h::def_function(
      m, "read_matches", &read_matches,
      "read_matches(path)\n--\n\nReads a whole .matches file (any version up to 6) into the matches "
      "dictionary.");
  h::def_function(m, "read_matches_metadata", &read_matches_metadata,
                  "read_matches_metadata(path)\n--\n\nReads only the top-level metadata of a .matches file.");
  h::def_function(
      m, "write_matches", &write_matches,
      "write_matches(path, data, zstd_level=3)\n--\n\nWrites a matches dictionary as a .matches file; "
      "the writer checks it and computes every digest.");
  h::def_function(m, "verify_matches", &verify_matches,
                  "verify_matches(path)\n--\n\nChecks a .matches file; returns (is_valid, error_messages).");
}

}  // namespace orvane_py::io
