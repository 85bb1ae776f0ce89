#include "orvane_py/spatial/kdf.hpp"

#include <cstdint>
#include <filesystem>

#include "orvane_kdf_format/kdf_summary.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/kdf_errors.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/spatial/kdf_write.hpp"
#include "orvane_py/spatial/lazy_forest.hpp"

namespace orvane_py::spatial::kdf {

namespace h = orvane_py::helpers;
namespace py = pybind11;
namespace fmt_kdf = orvane_kdf_format;

py::dict verification_dict(const fmt_kdf::KdfVerification& v) {
  py::dict d;
  d["features"] = v.features;
  d["trees"] = v.trees;
  d["chunks"] = v.chunks;
  d["descriptor_blocks"] = v.descriptor_blocks;
  d["geometry_blocks"] = v.geometry_blocks;
  d["origin_blocks"] = v.origin_blocks;
  return d;
}

namespace {

py::dict summary_dict(const fmt_kdf::KdfSummary& s) {
  py::dict d;
  d["feature_count"] = s.feature_count;
  d["dimension"] = s.dimension;
  d["scalar_type"] = s.scalar_type;
  d["tree_count"] = s.tree_count;
  d["descriptor_block_rows"] = s.descriptor_block_rows;
  d["target_chunk_bytes"] = s.target_chunk_bytes;
  py::list chunks;
  for (auto c : s.chunks_per_tree) chunks.append(c);
  d["chunks_per_tree"] = chunks;
  py::list nodes;
  for (auto n : s.nodes_per_tree) nodes.append(n);
  d["nodes_per_tree"] = nodes;
  d["has_sources"] = s.has_sources;
  d["has_feature_geometry"] = s.has_feature_geometry;
  d["file_bytes"] = s.file_bytes;
  d["payload_compressed_bytes"] = s.payload_compressed_bytes;
  d["payload_decoded_bytes"] = s.payload_decoded_bytes;
  py::list sections;
  for (const auto& section : s.sections) {
    py::dict e;
    e["section"] = section.section;
    e["entries"] = section.entries;
    e["compressed_bytes"] = section.compressed_bytes;
    e["decoded_bytes"] = section.decoded_bytes;
    sections.append(e);
  }
  d["sections"] = sections;
  return d;
}

// A whole-file check of `path` under the default limits, outside the interpreter lock.
template <class Check>
py::object verify_with(const char* display, Check check, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(display, {h::req("path")}, args, kwargs);
  const std::filesystem::path path = h::convert_arg(a, 0, h::to_path);
  const h::KdfOpenLimits limits = h::default_open_limits();
  auto result = h::without_gil([&] { return check(path, limits); });
  if (!result) throw h::to_py_err(result.error());
  return verification_dict(*result);
}

}  // namespace

void register_kdf(py::module_& m) {
  add_lazy_kdforest_class(m);
  add_write_read(m);
  h::def_function(m, "kdf_file_summary", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("kdf_file_summary()", {h::req("path"), h::kw_opt("max_metadata_bytes")}, args, kwargs);
    const std::filesystem::path path = h::convert_arg(a, 0, h::to_path);
    std::uint64_t max_metadata_bytes = h::default_open_limits().max_metadata_bytes;
    if (a.given(1)) max_metadata_bytes = h::convert_arg(a, 1, h::to_u64);
    auto result = h::without_gil([&] { return fmt_kdf::kdf_summary(path, max_metadata_bytes); });
    if (!result) throw h::to_py_err(result.error());
    return summary_dict(*result);
  }, "kdf_file_summary(path, *, max_metadata_bytes=None)\n--\n\n"
     "The size of a .kdf file by section, read from its directory and metadata alone.");

  h::def_function(m, "verify_kdf", [](py::args args, py::kwargs kwargs) -> py::object {
    return verify_with("verify_kdf()", fmt_kdf::verify_kdf, args, kwargs);
  }, "verify_kdf(path)\n--\n\nVerifies every digest and the structure of a .kdf file; returns its counts.");

  h::def_function(m, "verify_sift_sources", [](py::args args, py::kwargs kwargs) -> py::object {
    return verify_with("verify_sift_sources()", fmt_kdf::verify_sift_sources, args, kwargs);
  }, "verify_sift_sources(path)\n--\n\n"
     "Checks the SIFT provenance of a .kdf file against its live workspace; returns its counts.");
}

}  // namespace orvane_py::spatial::kdf
