/*
 * Moves a forest between Python and a .kdf file in both directions. For writing, the options and
 * the optional provenance mapping are first converted into C++ records while the interpreter lock
 * is held, the target path is tested for existence, and only then does the forest write itself
 * without the lock. Reading sets up limits, loads the file without the lock and wraps the forest
 * as the Python class. Python objects are never used inside the unlocked calls except through the
 * borrowed forest, so new arguments must be converted beforehand.
 */
#include "orvane_py/spatial/kdf_write.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/kdf_errors.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/spatial/constellation_query.hpp"
#include "orvane_py/spatial/kdforest.hpp"

namespace orvane_py::spatial::kdf {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace fmt_kdf = orvane_kdf_format;
namespace kdf_core = orvane_core::features::kdforest;
using kdforest::PyKdForest;

namespace {

// Also used on the nested mappings, so a key absent from "contents" is reported in the same words
// as one absent from the top level: sources is missing "feature_tool".
py::object need(py::handle mapping, const char* key) { return constellation_query::source_item(mapping, key); }

// Accepts each digest as bytes, a bytearray or a sequence of ints, and tells two failures apart: a
// wrong type or an int outside 0 to 255 is a TypeError, a wrong length is a ValueError. An empty
// outer sequence gives an empty vector.
std::vector<orvane_archive_io::DigestBytes> hashes(py::handle value, const char* name) {
  const std::string type_message = fmt::format("{} must be a sequence of bytes", name);
  // A str passes the sequence test, so it has to be excluded by name.
  if (py::isinstance<py::str>(value) || !PySequence_Check(value.ptr())) h::raise_type_error(type_message);
  std::vector<orvane_archive_io::DigestBytes> out;
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  for (std::size_t i = 0; i < py::len(seq); ++i) {
    const py::object entry = seq[i];
    std::vector<std::uint8_t> bytes;
    if (py::isinstance<py::bytes>(entry) || PyByteArray_Check(entry.ptr())) {
      // Both branches take the length from the object instead of looking for a terminator, so zero
      // bytes inside a digest are kept.
      const std::string s = py::isinstance<py::bytes>(entry) ? std::string(py::reinterpret_borrow<py::bytes>(entry))
                                                              : std::string(PyByteArray_AsString(entry.ptr()),
                                                                            PyByteArray_Size(entry.ptr()));
      // Where char is signed, byte 0xff is -1 in the string; the conversion to an unsigned byte
      // wraps it back to 255.
      bytes.assign(s.begin(), s.end());
    } else {
      // A digest written as hexadecimal text is a str and is refused here, not decoded.
      if (py::isinstance<py::str>(entry) || !PySequence_Check(entry.ptr())) h::raise_type_error(type_message);
      const auto inner = py::reinterpret_borrow<py::sequence>(entry);
      for (std::size_t j = 0; j < py::len(inner); ++j) {
        const py::object b = inner[j];
        if (!PyLong_Check(b.ptr())) h::raise_type_error(type_message);
        int overflow = 0;
        // An int too large for a long sets `overflow` and raises nothing, so it ends in the same
        // TypeError as 256 or -1.
        const long v = PyLong_AsLongAndOverflow(b.ptr(), &overflow);
        if (overflow != 0 || v < 0 || v > 255) h::raise_type_error(type_message);
        bytes.push_back(static_cast<std::uint8_t>(v));
      }
    }
    // Keeps the fixed sixteen-byte copy below within bounds; an empty entry is reported as "got
    // 0".
    if (bytes.size() != 16)
      h::raise_value_error(fmt::format("{} entries must be exactly 16 bytes, got {}", name, bytes.size()));
    orvane_archive_io::DigestBytes d{};
    for (std::size_t b = 0; b < 16; ++b) d[b] = bytes[b];
    out.push_back(d);
  }
  return out;
}

// Leaves "not given" distinct from 0, so callers can keep the library's own default or refuse a
// zero explicitly.
std::optional<std::uint64_t> opt_u64(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::convert_arg(a, i, h::to_u64);
}

}  // namespace

// Converts piece by piece, and the first failure ends it, so the statement order decides which
// error a caller sees when several entries are bad: the workspace and its contents, then the
// per-image lists, then the per-feature tables, then the JSON options, and the remaining strings
// last. It reads Python objects all the way through and needs the interpreter lock. The returned
// record owns its data, so the writer can use it without the lock.
fmt_kdf::KdfSiftSources parse_sources(py::handle sources) {
  fmt_kdf::KdfSiftSources out;
  const py::object workspace = need(sources, "workspace");
  const py::object contents = need(workspace, "contents");
  // The note names the field, since a conversion error alone would not say which entry was wrong.
  out.image_names = h::with_note("image_names", [&] { return h::to_str_list(need(sources, "image_names")); });
  out.feature_tool_hashes = hashes(need(sources, "feature_tool_hashes"), "feature_tool_hashes");
  out.sift_content_hashes = hashes(need(sources, "sift_content_hashes"), "sift_content_hashes");
  // The same parser serves constellation queries, so both uses of a `sources` mapping accept the
  // same tables; the vectors are then moved, not copied.
  auto tables = constellation_query::parse_feature_tables(sources);
  out.origins = std::move(tables.origins);
  out.geometry = std::move(tables.geometry);
  const py::object options = need(contents, "feature_options");
  // The options arrive as JSON text, so a Python dict is a TypeError, while a str that does not
  // parse is a ValueError two steps below.
  if (!py::isinstance<py::str>(options))
    h::raise_type_error("sources['workspace']['contents']['feature_options'] must be a JSON string");
  auto parsed = orvane_archive_io::parse_json_value(options.cast<std::string>());
  if (!parsed) h::raise_value_error("feature_options: " + parsed.error().message());
  out.workspace.contents.feature_options = std::move(*parsed);
  out.workspace.absolute_path = h::with_note("absolute_path", [&] { return h::to_str(need(workspace, "absolute_path")); });
  out.workspace.relative_path = h::with_note("relative_path", [&] { return h::to_str(need(workspace, "relative_path")); });
  out.workspace.contents.feature_tool = h::with_note("feature_tool", [&] { return h::to_str(need(contents, "feature_tool")); });
  out.workspace.contents.feature_type = h::with_note("feature_type", [&] { return h::to_str(need(contents, "feature_type")); });
  out.workspace.contents.feature_prefix_dir =
      h::with_note("feature_prefix_dir", [&] { return h::to_str(need(contents, "feature_prefix_dir")); });
  return out;
}

void add_write_read(py::module_& m) {
  h::def_function(m, "write_kdf", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("write_kdf()",
                          {h::req("forest"), h::req("path"), h::kw_opt("descriptor_block_bytes"),
                           h::kw_opt("chunk_bytes"), h::kw_opt("compression_level"), h::kw_opt("origin_block_rows"),
                           h::kw_opt("sources"), h::kw_opt("descriptor_order")},
                          args, kwargs);
    // The explicit return type matters: without it the lambda would return the forest by value
    // instead of referring to the one inside the Python object.
    const PyKdForest& forest = h::with_note("forest", [&]() -> const PyKdForest& {
      return h::instance<PyKdForest>(a[0], "KdForest");
    });
    // Held until the function returns, so the shared borrow also covers the write that runs
    // without the interpreter lock.
    h::BorrowFlag::Shared read(forest.borrow);
    const std::filesystem::path path = h::path_from_arg(a, 1);
    const auto block_bytes = opt_u64(a, 2);
    const auto chunk_bytes = opt_u64(a, 3);
    std::optional<std::int32_t> level;
    if (a.given(4)) level = h::convert_arg(a, 4, h::to_i32);
    const auto origin_rows = opt_u64(a, 5);
    std::optional<std::vector<std::uint32_t>> order;
    if (a.given(7)) order = h::convert_arg(a, 7, h::to_u32_list);
    fmt_kdf::KdfWriteOptions options;
    // An empty optional never equals 0, so this catches an explicit 0 and lets an omitted value
    // through.
    if (block_bytes == 0U) h::raise_value_error("descriptor_block_bytes must be positive");
    // Each option is assigned only when given; otherwise the default that KdfWriteOptions carries
    // stays in force.
    if (block_bytes) options.descriptor_block_bytes = *block_bytes;
    if (chunk_bytes) options.target_chunk_bytes = *chunk_bytes;
    if (origin_rows) options.origin_block_rows = *origin_rows;
    if (level) options.compression_level = *level;
    options.overwrite = false;
    std::optional<fmt_kdf::KdfSiftSources> sources;
    if (a.given(6)) sources = parse_sources(a[6]);
    std::error_code ec;
    // The first test follows symbolic links, so a link to a missing target looks absent to it; the
    // second looks at the link itself and catches that case. The check comes after all
    // conversions, so a bad argument is reported ahead of an existing path.
    if (std::filesystem::exists(std::filesystem::status(path, ec)) ||
        std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
      h::raise(PyExc_FileExistsError, path.string() + " already exists");
    auto written = h::without_gil([&] {
      std::optional<std::span<const std::uint32_t>> order_span;
      // Only a view: `order` is declared outside the lambda and so outlives the write. An empty
      // optional means no order was asked for, which is different from an empty list.
      if (order) order_span = std::span<const std::uint32_t>(*order);
      // The writer gets a pointer into the local `sources`, or null for no provenance.
      return forest.forest.write_kdf_ordered(path, sources ? &*sources : nullptr, options, order_span,
                                             orvane_progress::Progress::none());
    });
    if (!written) throw h::to_py_err(written.error(), path);
    return py::none();
  }, "write_kdf(forest, path, *, descriptor_block_bytes=None, chunk_bytes=None, compression_level=None, "
     "origin_block_rows=None, sources=None, descriptor_order=None)\n--\n\n"
     R"doc(Writes a KdForest to a new .kdf file; an existing path is never replaced.

Parameters: forest: the KdForest; path: the new file, a str or path-like; descriptor_block_bytes (default
None): target bytes of one descriptor block, None for the writer's default; chunk_bytes (default None): target
bytes of one tree chunk; compression_level (default None): zstd level; origin_block_rows (default None): rows
of one origin block; sources (default None): the SIFT provenance, a mapping with "workspace" (with
"absolute_path", "relative_path" and "contents": "feature_tool", "feature_type", "feature_prefix_dir" and
"feature_options", a JSON text), "image_names", "feature_tool_hashes" and "sift_content_hashes" (16-byte
values per image), "image_indexes", "image_feature_indexes", "positions" (float32 (N, 2)) and "affine_shapes"
(float32 (N, 2, 2)) per feature; None writes no provenance; descriptor_order (default None): the feature id
stored at each row, a permutation; None stores tree 0's leaf order.
Returns: None. The file is written atomically.
Raises: FileExistsError "<path> already exists" when anything is at path; ValueError
"descriptor_block_bytes must be positive" or for sources of the wrong shape; KeyError 'sources is missing
"<key>"'; TypeError for a sources entry of the wrong type; OSError when the writer refuses the options,
sources or order, or the write fails.)doc");

  h::def_function(m, "read_kdf", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("read_kdf()",
                          {h::req("path"), h::kw_opt("cache_bytes"), h::kw_opt("max_chunk_bytes"),
                           h::kw_opt("max_compressed_bytes"), h::kw_opt("max_metadata_bytes")},
                          args, kwargs);
    const std::filesystem::path path = h::path_from_arg(a, 0);
    h::KdfOpenLimits limits = h::default_open_limits();
    // One argument sets two limits to the same full value: cache_bytes=1000000 allows 1000000 for
    // the cache and 1000000 for the bytes in flight, not a split of one budget. When omitted, the
    // two keep their separate defaults.
    if (const auto v = opt_u64(a, 1)) limits.cache_bytes = limits.max_in_flight_bytes = *v;
    if (const auto v = opt_u64(a, 2)) limits.max_chunk_bytes = *v;
    if (const auto v = opt_u64(a, 3)) limits.max_compressed_bytes = *v;
    if (const auto v = opt_u64(a, 4)) limits.max_metadata_bytes = *v;
    auto loaded = h::without_gil([&] { return kdf_core::KdForest::read_kdf(path, limits); });
    if (!loaded) throw h::to_py_err(loaded.error(), path);
    // The forest is moved into the Python object, which makes the result the same class as one
    // built from descriptors.
    return kdforest::wrap_forest(std::move(*loaded));
  }, "read_kdf(path, *, cache_bytes=None, max_chunk_bytes=None, max_compressed_bytes=None, "
     "max_metadata_bytes=None)\n--\n\n"
     R"doc(Loads a whole .kdf file into a KdForest.

Parameters: path: the .kdf file, a str or path-like; cache_bytes (default None): bounds the working memory of
the load (the cache and the bytes in flight), None for 268435456 and 67108864; max_chunk_bytes (default None):
ceiling on one decoded chunk, None for 67108864; max_compressed_bytes (default None): None for 402653184;
max_metadata_bytes (default None): ceiling on the decoded metadata JSON, None for 402653184.
Returns: KdForest, the file's forest reassembled (not rebuilt).
Raises: FileNotFoundError for a missing file; OSError for a damaged or invalid file; MemoryError when a
limit is too small for the file.)doc");
}

}  // namespace orvane_py::spatial::kdf
