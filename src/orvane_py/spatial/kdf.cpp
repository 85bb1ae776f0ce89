/*
 * Fills the Python submodule with what it offers for .kdf files: the lazy forest class first, then
 * the write and read functions, then a summary and two verifications. The three functions defined
 * here take the same path. They bind and convert the Python arguments, run the format library's
 * call without the interpreter lock, and then, holding it again, either throw the failure as a
 * Python exception or copy the result into a dictionary. Both verifications share one template and
 * differ only in the check they pass to it.
 */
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

// Python dictionaries keep insertion order, so the order of these assignments is the key order
// callers see; moving a line changes the result. It stands outside the unnamed namespace because
// the header declares it for other code.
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

// Creates Python objects throughout, so it must run with the interpreter lock held; its caller
// therefore calls it after the unlocked read has returned. The keys go in the order the docstring
// of kdf_file_summary lists.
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
  // Each section needs its own dictionary, made inside the loop: the list stores a reference, so
  // one dictionary reused across passes would leave every item showing the last section.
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
  // Reading the argument touches Python objects, so the path becomes a C++ value before the lock
  // is released.
  const std::filesystem::path path = h::path_from_arg(a, 0);
  const h::KdfOpenLimits limits = h::default_open_limits();
  auto result = h::without_gil([&] { return check(path, limits); });
  // Has to come before the dereference below, which is valid only for a successful result; the
  // path goes along for the exception.
  if (!result) throw h::to_py_err(result.error(), path);
  return verification_dict(*result);
}

}  // namespace

void register_kdf(py::module_& m) {
  add_lazy_kdforest_class(m);
  add_write_read(m);
  h::def_function(m, "kdf_file_summary", [](py::args args, py::kwargs kwargs) -> py::object {
    auto a = h::bind_args("kdf_file_summary()", {h::req("path"), h::kw_opt("max_metadata_bytes")}, args, kwargs);
    const std::filesystem::path path = h::path_from_arg(a, 0);
    // Starts from the shared default so that an omitted ceiling matches the one other openings
    // begin with; only this one limit goes to the summary, not the whole limits record.
    std::uint64_t max_metadata_bytes = h::default_open_limits().max_metadata_bytes;
    // A value that does not convert raises here, before the file is touched.
    if (a.given(1)) max_metadata_bytes = h::convert_arg(a, 1, h::to_u64);
    auto result = h::without_gil([&] { return fmt_kdf::kdf_summary(path, max_metadata_bytes); });
    if (!result) throw h::to_py_err(result.error(), path);
    return summary_dict(*result);
  }, "kdf_file_summary(path, *, max_metadata_bytes=None)\n--\n\n"
     R"doc(The size of a .kdf file by section, read from its directory and metadata alone.

Parameters: path: the .kdf file, a str or path-like; max_metadata_bytes (default None): ceiling on the
decoded metadata JSON, None for 402653184.
Returns: dict with keys, in order:
  "feature_count": int — features in the corpus
  "dimension": int — descriptor width
  "scalar_type": str — the descriptor type
  "tree_count": int — trees of the forest
  "descriptor_block_rows": int — descriptor rows per block
  "target_chunk_bytes": int — the writer's chunk target
  "chunks_per_tree": list of int — chunks of each tree
  "nodes_per_tree": list of int — nodes of each tree
  "has_sources": bool — whether the file carries SIFT provenance
  "has_feature_geometry": bool — whether it carries feature positions and shapes
  "file_bytes": int — size of the file
  "payload_compressed_bytes": int — bytes of the entries as stored
  "payload_decoded_bytes": int — bytes of the entries decoded
  "sections": list, in the file's order, of dict with keys, in order:
    "section": str — the section's name
    "entries": int — its entries
    "compressed_bytes": int — their stored bytes
    "decoded_bytes": int — their decoded bytes
Raises: FileNotFoundError for a missing file; OSError for a damaged file; MemoryError when the metadata
exceeds max_metadata_bytes.)doc");

  h::def_function(m, "verify_kdf", [](py::args args, py::kwargs kwargs) -> py::object {
    return verify_with("verify_kdf()", fmt_kdf::verify_kdf, args, kwargs);
  }, h::doc({R"doc(verify_kdf(path)
--

Verifies every digest and the structure of a .kdf file; returns its counts.

Parameters: path: the .kdf file, a str or path-like.
Returns: )doc", h::docs::kKdfVerification, R"doc(
Raises: FileNotFoundError for a missing file; OSError naming the first digest, reachability, permutation or
split check that fails; MemoryError when a default reader limit is too small.)doc"}));

  h::def_function(m, "verify_sift_sources", [](py::args args, py::kwargs kwargs) -> py::object {
    // Same arguments and same dictionary as verify_kdf, so a caller can handle both results alike;
    // only the check function differs.
    return verify_with("verify_sift_sources()", fmt_kdf::verify_sift_sources, args, kwargs);
  }, h::doc({R"doc(verify_sift_sources(path)
--

Checks the SIFT provenance of a .kdf file against its live workspace; returns its counts.

Parameters: path: the .kdf file, a str or path-like.
Returns: the counts of verify_kdf, computed from the metadata once every check has passed ("chunks" is 0), a
)doc", h::docs::kKdfVerification, R"doc(
Raises: OSError "invalid KDF format: forest has no SIFT sources" for a file without provenance;
FileNotFoundError for a missing .kdf file, workspace or .sift file ("SIFT source is missing:
<path>"); OSError when a .sift file's identity, feature count or descriptors differ from the recorded ones.)doc"}));
}

}  // namespace orvane_py::spatial::kdf
