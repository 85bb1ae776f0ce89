/*
 * Converts a matches record to the Python dictionary and back. On the way out, matches_data_to_py
 * moves the array buffers into NumPy arrays and adds the keys of a section only when the record
 * holds it, with three has_ flags telling which sections exist. On the way in,
 * matches_data_from_dict reads those flags to decide which keys to demand, and small helpers fetch
 * each key, check it and copy it into the record. The functions share no state, but both
 * directions must use the same key names, so a new field needs a change in each of them.
 */
#include "orvane_py/io/matches_convert.hpp"

#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/io/io_args.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace mf = orvane_matches_format;

namespace {

// Forwards its argument as it came, so callers pass std::move(...) to give the buffer away. The
// moved column must not be read again.
template <class C>
py::object column(C&& c) {
  return h::adopt_column(std::forward<C>(c));
}

py::list str_list(const std::vector<std::string>& names) {
  py::list out;
  for (const auto& n : names) out.append(py::str(n));
  return out;
}

// The element type T is also the dtype the array must have, and the rank must be 1. Lengths are
// not compared with other columns here.
template <class T>
std::vector<T> vec(const py::dict& d, const char* key) {
  return h::copy_elements<T>(required_array<T>(d, key, 1));
}

// Shape and values come from the same array object, so they always agree: an array of shape (5, 2)
// gives the shape {5, 2} and 10 values. Only the number of axes is checked, so a (5, 3) array
// passes for a key meant to have two columns and is left to the writer.
template <class T>
mf::NdArray<T> nd(const py::dict& d, const char* key, int ndim) {
  const py::array a = required_array<T>(d, key, ndim);
  return mf::NdArray<T>{h::array_shape(a), h::copy_elements<T>(a)};
}

// An absent array stays std::nullopt and doesn't become an empty array, so the record keeps the
// difference between not stored and stored with no rows.
template <class T>
std::optional<mf::NdArray<T>> optional_nd(const py::dict& d, const char* key, int ndim) {
  auto a = optional_array<T>(d, key, ndim);
  if (!a) return std::nullopt;
  return mf::NdArray<T>{h::array_shape(*a), h::copy_elements<T>(*a)};
}

// A flag key: missing and None are false; otherwise a bool.
bool get_flag(const py::dict& d, const char* key) {
  auto v = h::get_optional_item(d, key);
  if (!v) return false;
  // to_bool sees only the value, so the key is handed to with_note alongside it.
  return h::with_note(key, [&] { return h::to_bool(*v); });
}

orvane_archive_io::JsonValue json_value(const py::dict& d, const char* key) {
  return h::py_to_record<orvane_archive_io::JsonValue>(h::get_item(d, key));
}

// The lookup stays outside with_note: a missing key is reported by get_item itself, and only a
// failed conversion gets the note.
std::vector<orvane_archive_io::DigestBytes> digests(const py::dict& d, const char* key) {
  const py::object v = h::get_item(d, key);
  return h::with_note(key, [&] { return h::py_to_u128_bytes(v); });
}

}  // namespace

// Python dictionaries keep insertion order, so the order of these statements is the documented key
// order; a new key has to be inserted at its documented place. The caller's record is left with
// moved-from columns.
py::dict matches_data_to_py(mf::MatchesData&& data) {
  py::dict d;
  d["metadata"] = h::record_to_py(data.metadata);
  d["content_hash"] = h::record_to_py(data.content_hash);
  d["image_names"] = str_list(data.image_names);
  d["feature_tool_hashes"] = h::u128_bytes_to_py(data.feature_tool_hashes);
  d["sift_content_hashes"] = h::u128_bytes_to_py(data.sift_content_hashes);
  d["feature_counts"] = column(std::move(data.feature_counts));
  // Without stored dimensions the key is left out altogether; it is not set to None.
  if (data.image_dims) d["image_dims"] = column(std::move(*data.image_dims));
  // The pairwise section has no flag of its own. Its four keys appear exactly when the record
  // holds pairs.
  if (auto& p = data.pairs) {
    d["image_index_pairs"] = column(std::move(p->image_index_pairs));
    d["match_counts"] = column(std::move(p->match_counts));
    d["match_feature_indexes"] = column(std::move(p->match_feature_indexes));
    d["match_descriptor_distances"] = column(std::move(p->match_descriptor_distances));
  }
  // The flag is written whether or not the section exists, so callers can test it before asking
  // for a cluster key.
  d["has_clusters"] = py::bool_(data.clusters.has_value());
  if (auto& c = data.clusters) {
    d["cluster_starts"] = column(std::move(c->cluster_starts));
    d["member_images"] = column(std::move(c->member_images));
    d["member_features"] = column(std::move(c->member_features));
    // These two arrays can be missing even when the clusters section exists. A key left out here
    // is read back by optional_nd as std::nullopt.
    if (c->member_positions) d["member_positions"] = column(std::move(*c->member_positions));
    if (c->member_affine_shapes) d["member_affine_shapes"] = column(std::move(*c->member_affine_shapes));
    d["matcher_options"] = h::record_to_py(c->matcher_options);
  }
  d["has_cluster_patches"] = py::bool_(data.cluster_patches.has_value());
  if (auto& cp = data.cluster_patches) {
    d["reference_members"] = column(std::move(cp->reference_members));
    d["member_status"] = column(std::move(cp->member_status));
    d["member_zncc"] = column(std::move(cp->member_zncc));
    d["member_shift_px"] = column(std::move(cp->member_shift_px));
    d["member_consistency_residual"] = column(std::move(cp->member_consistency_residual));
    d["refine_options"] = h::record_to_py(cp->refine_options);
  }
  d["has_two_view_geometries"] = py::bool_(data.two_view_geometries.has_value());
  if (auto& g = data.two_view_geometries) {
    d["tvg_metadata"] = h::record_to_py(g->tvg_metadata);
    py::list names;
    // Configurations are given as names, not enum values, in their stored order; parse_config
    // turns the names back into values on the way in.
    for (mf::TwoViewGeometryConfig c : g->config_types)
      names.append(py::str(std::string(mf::config_name(c))));
    d["config_types"] = names;
    d["config_indexes"] = column(std::move(g->config_indexes));
    d["inlier_counts"] = column(std::move(g->inlier_counts));
    d["inlier_feature_indexes"] = column(std::move(g->inlier_feature_indexes));
    d["f_matrices"] = column(std::move(g->f_matrices));
    d["e_matrices"] = column(std::move(g->e_matrices));
    d["h_matrices"] = column(std::move(g->h_matrices));
    d["quaternions_wxyz"] = column(std::move(g->quaternions_wxyz));
    d["translations_xyz"] = column(std::move(g->translations_xyz));
  }
  return d;
}

// The order of the reads decides which problem is reported when there are several: if metadata and
// image_names are both missing, the error names metadata.
mf::MatchesData matches_data_from_dict(const py::dict& data) {
  mf::MatchesData out;
  out.metadata = h::py_to_record<mf::MatchesMetadata>(h::get_item(data, "metadata"));
  {
    const py::object names = h::get_item(data, "image_names");
    out.image_names = h::with_note("image_names", [&] { return h::to_str_list(names); });
  }
  out.feature_tool_hashes = digests(data, "feature_tool_hashes");
  out.sift_content_hashes = digests(data, "sift_content_hashes");
  out.feature_counts = vec<std::uint32_t>(data, "feature_counts");
  // The record's field is optional, yet this key is required here, since nd raises when it is
  // missing.
  out.image_dims = nd<std::uint32_t>(data, "image_dims", 2);
  // Exactly one backbone is filled. A missing, None or False flag takes the else branch and
  // demands the four pairwise keys; with True, any pairwise keys in the dictionary are ignored.
  if (get_flag(data, "has_clusters")) {
    mf::ClustersData& c = out.clusters.emplace();
    c.cluster_starts = vec<std::uint32_t>(data, "cluster_starts");
    c.member_images = vec<std::uint32_t>(data, "member_images");
    c.member_features = vec<std::uint32_t>(data, "member_features");
    c.matcher_options = json_value(data, "matcher_options");
    c.member_positions = optional_nd<float>(data, "member_positions", 2);
    c.member_affine_shapes = optional_nd<float>(data, "member_affine_shapes", 3);
  } else {
    mf::PairsData& p = out.pairs.emplace();
    p.image_index_pairs = nd<std::uint32_t>(data, "image_index_pairs", 2);
    p.match_counts = vec<std::uint32_t>(data, "match_counts");
    p.match_feature_indexes = nd<std::uint32_t>(data, "match_feature_indexes", 2);
    p.match_descriptor_distances = vec<float>(data, "match_descriptor_distances");
  }
  // This flag is read independently of has_clusters, so a record with patches but no clusters can
  // leave this function; the writer is what refuses it.
  if (get_flag(data, "has_cluster_patches")) {
    mf::ClusterPatchData& cp = out.cluster_patches.emplace();
    cp.reference_members = vec<std::uint32_t>(data, "reference_members");
    cp.member_status = vec<std::uint8_t>(data, "member_status");
    cp.member_zncc = vec<float>(data, "member_zncc");
    cp.member_shift_px = vec<float>(data, "member_shift_px");
    cp.member_consistency_residual = vec<float>(data, "member_consistency_residual");
    cp.refine_options = json_value(data, "refine_options");
  }
  // Unlike the other two flags this one must be given, as a bool.
  const py::object tvg_flag = h::get_item(data, "has_two_view_geometries");
  if (h::with_note("has_two_view_geometries", [&] { return h::to_bool(tvg_flag); })) {
    mf::TwoViewGeometryData& g = out.two_view_geometries.emplace();
    g.tvg_metadata = h::py_to_record<mf::TvgMetadata>(h::get_item(data, "tvg_metadata"));
    const py::object types = h::get_item(data, "config_types");
    for (const std::string& name : h::with_note("config_types", [&] { return h::to_str_list(types); })) {
      // The first unknown name ends the conversion with the parser's message. Known names are
      // appended in list order, duplicates included, so positions in config_types match those in
      // the Python list.
      auto config = mf::parse_config(name);
      if (!config) h::raise_value_error(config.error().message());
      g.config_types.push_back(*config);
    }
    g.config_indexes = vec<std::uint8_t>(data, "config_indexes");
    g.inlier_counts = vec<std::uint32_t>(data, "inlier_counts");
    g.inlier_feature_indexes = nd<std::uint32_t>(data, "inlier_feature_indexes", 2);
    g.f_matrices = nd<double>(data, "f_matrices", 3);
    g.e_matrices = nd<double>(data, "e_matrices", 3);
    g.h_matrices = nd<double>(data, "h_matrices", 3);
    g.quaternions_wxyz = nd<double>(data, "quaternions_wxyz", 2);
    g.translations_xyz = nd<double>(data, "translations_xyz", 2);
  }
  return out;
}

}  // namespace orvane_py::io
