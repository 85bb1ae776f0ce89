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

py::object read_sift(py::args args, py::kwargs kwargs) {
  auto data = on_path("read_sift()", args, kwargs, [](const auto& path) { return sf::read_sift(path); });
  if (!data) h::raise_sift_error(data.error());
  return sift_data_to_py(std::move(*data));
}

py::object read_sift_metadata(py::args args, py::kwargs kwargs) {
  const auto records =
      on_path("read_sift_metadata()", args, kwargs,
              [](const auto& path) { return sf::read_sift_metadata(path); });
  if (!records) h::raise_sift_error(records.error());
  return sift_records_to_py(*records);
}

py::object read_sift_partial(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("read_sift_partial()", {h::req("path"), h::req("count")}, args, kwargs);
  const auto path = path_arg(a, 0);
  const auto count = static_cast<std::size_t>(io_arg(a, 1, h::to_u64));
  auto data = h::without_gil([&] { return sf::read_sift_partial(path, count); });
  if (!data) h::raise_sift_error(data.error());
  return sift_data_to_py(std::move(*data));
}

py::object write_sift(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("write_sift()", {h::req("path"), h::req("data"), h::opt("zstd_level")}, args, kwargs);
  const auto path = path_arg(a, 0);
  const py::dict dict = dict_arg(a, 1);
  const int level = zstd_level_arg(a, 2, kDefaultSiftLevel);
  const sf::SiftData data = sift_data_from_dict(dict);
  const auto written = h::without_gil([&] { return sf::write_sift(path, data, level); });
  if (!written) h::raise_sift_error(written.error());
  return py::none();
}

py::object verify_sift(py::args args, py::kwargs kwargs) {
  const auto verdict =
      on_path("verify_sift()", args, kwargs, [](const auto& path) { return sf::verify_sift(path); });
  if (!verdict) h::raise_sift_error(verdict.error());
  return verdict_tuple(verdict->valid, verdict->problems);
}

}  // namespace

void register_sift(py::module_& m) {
  h::def_function(m, "read_sift", &read_sift,
                  "read_sift(path)\n--\n\nReads a whole .sift feature file into the feature dictionary.");
  h::def_function(m, "read_sift_metadata", &read_sift_metadata,
                  "read_sift_metadata(path)\n--\n\nReads only the three JSON records of a .sift file.");
  h::def_function(m, "read_sift_partial", &read_sift_partial,
                  "read_sift_partial(path, count)\n--\n\nReads a .sift file with only its first `count` features.");
  h::def_function(m, "write_sift", &write_sift,
                  "write_sift(path, data, zstd_level=5)\n--\n\nWrites the feature dictionary `data` as a .sift "
                  "file; the digests are recomputed.");
  h::def_function(m, "verify_sift", &verify_sift,
                  "verify_sift(path)\n--\n\nChecks a .sift file; returns (is_valid, error_messages).");
}

}  // namespace orvane_py::io
