// MatchesFile: an immutable handle on one parsed .matches record, with copying properties, save and
// cluster selection.

#include "orvane_py/io/matches_file.hpp"

#include <fmt/format.h>

#include "orvane_matches_format/cluster_select.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_writer.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/helpers/json_bridge.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/matches_convert.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace mf = orvane_matches_format;

namespace {

constexpr const char* kNoClusters = "no clusters/ section \u2014 this file stores the pairwise backbone";
constexpr const char* kNoPatches = "no cluster_patches/ section in this file";
constexpr const char* kStatusItem =
    "accepted_statuses items must be status ints (0..=6) or names (e.g. 'kept')";

const mf::ClustersData& clusters_of(const mf::MatchesData& d) {
  if (!d.clusters) h::raise_value_error(kNoClusters);
  return *d.clusters;
}
const mf::ClusterPatchData& patches_of(const mf::MatchesData& d) {
  if (!d.cluster_patches) h::raise_value_error(kNoPatches);
  return *d.cluster_patches;
}

template <class T>
py::object copy_column(const std::vector<T>& v) {
  return h::copy_to_array(v, {v.size()});
}
template <class T>
py::object copy_column(const mf::NdArray<T>& a) {
  return h::copy_to_array(a.values, a.shape);
}

std::pair<std::uint32_t, std::uint32_t> shared_dims(const mf::MatchesData& d) {
  auto dims = d.shared_image_dims();
  if (!dims) h::raise_value_error("this file states no single image resolution: " + dims.error().message());
  return *dims;
}

// One accepted status: a code 0..=6 or an exact name.
mf::ClusterMemberStatus parse_status(py::handle item) {
  if (PyIndex_Check(item.ptr())) {
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > 255) h::raise_type_error(kStatusItem);
    if (v >= static_cast<long long>(mf::CLUSTER_MEMBER_STATUS_COUNT))
      h::raise_value_error(fmt::format("invalid ClusterMemberStatus discriminant {} (valid: 0..=6)", v));
    return static_cast<mf::ClusterMemberStatus>(v);
  }
  if (PyUnicode_Check(item.ptr())) {
    auto status = mf::parse_status(h::to_str(item));
    if (!status) h::raise_value_error(status.error().message());
    return *status;
  }
  h::raise_type_error(kStatusItem);
}

std::vector<std::uint32_t> cluster_ids(py::handle value) {
  if (py::isinstance<py::array>(value)) {
    auto a = py::reinterpret_borrow<py::array>(value);
    if (a.dtype().equal(py::dtype::of<std::uint32_t>())) return h::copy_elements<std::uint32_t>(a);
  }
  return h::to_u32_list(value);
}

py::object select_clusters(const PyMatchesFile& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("MatchesFile.select_clusters()",
                        {h::opt("min_span"), h::opt("restrict_images"), h::opt("restrict_cluster_ids"),
                         h::opt("accepted_statuses")},
                        args, kwargs);
  mf::ClusterSelect options;
  if (a.present(0)) options.min_span = io_arg(a, 0, h::to_u32);
  if (a.given(1)) options.restrict_images = io_arg(a, 1, h::to_str_list);
  if (a.given(2)) options.restrict_cluster_ids = cluster_ids(a[2]);
  if (a.given(3)) {
    if (PyUnicode_Check(a[3].ptr())) argument(a.name(3), [] { h::raise_type_error(h::kStrNotSequence); });
    if (!PySequence_Check(a[3].ptr())) argument(a.name(3), [&] { h::raise_not_instance(a[3], "Sequence"); });
    std::vector<mf::ClusterMemberStatus> statuses;
    const py::sequence items = py::reinterpret_borrow<py::sequence>(a[3]);
    for (const py::handle item : items) statuses.push_back(parse_status(item));
    options.accepted_statuses = std::move(statuses);
  }
  auto selected = self.value.select_clusters(options);
  if (!selected) h::raise_value_error(selected.error().message());
  PyMatchesFile out;
  out.value = std::move(*selected);
  return py::cast(std::move(out));
}

py::object save(const PyMatchesFile& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("MatchesFile.save()", {h::req("path"), h::opt("zstd_level")}, args, kwargs);
  const auto path = path_arg(a, 0);
  const int level = zstd_level_arg(a, 1, kDefaultMatchesLevel);
  const auto written = h::without_gil([&] { return mf::write_matches(path, self.value, level); });
  if (!written) h::raise_matches_error(written.error());
  return py::none();
}

template <class F>
void getter(py::class_<PyMatchesFile>& cls, const char* name, F f, const char* doc) {
  h::def_getter(
      cls, name, [f](const mf::MatchesData& d) { return py::object(f(d)); }, doc);
}

template <class F>
void nullary(py::class_<PyMatchesFile>& cls, const char* name, const char* display, F f, const char* doc) {
  h::def_nullary(
      cls, name, display, [f](const mf::MatchesData& d) { return py::object(f(d)); }, doc);
}

}  // namespace

void register_matches_file(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // Not final: bindings that take a cluster source accept subclasses too.
  py::class_<PyMatchesFile> cls(
      m, "MatchesFile",
      "MatchesFile(path)\n--\n\nAn immutable, in-memory .matches file (or a cluster selection "
      "from one).");
  h::append_all(m, "MatchesFile");
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
            auto a = h::bind_args("MatchesFile()", {h::req("path")}, args, kwargs);
            const auto path = path_arg(a, 0);
            auto data = h::without_gil([&] { return mf::read_matches(path); });
            if (!data) h::raise_matches_error(data.error());
            auto out = std::make_unique<PyMatchesFile>();
            out->value = std::move(*data);
            return out;
          }),
          "__init__(self, path)\n--\n\nReads a whole .matches file.");

  getter(
      cls, "metadata", [](const mf::MatchesData& d) { return h::record_to_py(d.metadata); },
      "The top-level metadata as a dict.");
  getter(
      cls, "content_xxh128", [](const mf::MatchesData& d) { return py::str(d.content_hash.content_xxh128); },
      "The stored content digest; \"\" for a selection not yet saved.");
  getter(
      cls, "image_count", [](const mf::MatchesData& d) { return py::int_(d.metadata.image_count); },
      "Number of images.");
  getter(
      cls, "image_names",
      [](const mf::MatchesData& d) {
        py::list out;
        for (const auto& n : d.image_names) out.append(py::str(n));
        return out;
      },
      "The image names.");
  getter(
      cls, "feature_counts", [](const mf::MatchesData& d) { return copy_column(d.feature_counts); },
      "Features per image, uint32 (N,).");
  getter(
      cls, "image_dims",
      [](const mf::MatchesData& d) {
        return d.image_dims ? copy_column(*d.image_dims) : py::object(py::none());
      },
      "(width, height) per image, uint32 (N, 2); None when the file stores none.");
  getter(
      cls, "image_width", [](const mf::MatchesData& d) { return py::int_(shared_dims(d).first); },
      "The width every image shares.");
  getter(
      cls, "image_height", [](const mf::MatchesData& d) { return py::int_(shared_dims(d).second); },
      "The height every image shares.");
  getter(
      cls, "has_clusters", [](const mf::MatchesData& d) { return py::bool_(d.clusters.has_value()); },
      "Whether the cluster backbone is present.");
  getter(
      cls, "has_cluster_patches",
      [](const mf::MatchesData& d) { return py::bool_(d.cluster_patches.has_value()); },
      "Whether the cluster-patches section is present.");
  getter(
      cls, "cluster_count",
      [](const mf::MatchesData& d) {
        clusters_of(d);
        return py::int_(d.metadata.cluster_count.value_or(0));
      },
      "Number of clusters.");
  getter(
      cls, "member_count",
      [](const mf::MatchesData& d) {
        clusters_of(d);
        return py::int_(d.metadata.cluster_member_count.value_or(0));
      },
      "Number of cluster members.");
  getter(
      cls, "cluster_starts",
      [](const mf::MatchesData& d) { return copy_column(clusters_of(d).cluster_starts); },
      "Member offset of each cluster, then M; uint32 (C + 1,).");
  getter(
      cls, "member_images",
      [](const mf::MatchesData& d) { return copy_column(clusters_of(d).member_images); },
      "Image of each member, uint32 (M,).");
  getter(
      cls, "member_features",
      [](const mf::MatchesData& d) { return copy_column(clusters_of(d).member_features); },
      "Feature of each member within its image, uint32 (M,).");
  getter(
      cls, "matcher_options",
      [](const mf::MatchesData& d) { return h::record_to_py(clusters_of(d).matcher_options); },
      "The options of the clustering run.");
  getter(
      cls, "reference_members",
      [](const mf::MatchesData& d) { return copy_column(patches_of(d).reference_members); },
      "Reference member of each cluster (4294967295 for none), uint32 (C,).");
  getter(
      cls, "member_status", [](const mf::MatchesData& d) { return copy_column(patches_of(d).member_status); },
      "ClusterMemberStatus code of each member, uint8 (M,).");
  getter(
      cls, "member_zncc", [](const mf::MatchesData& d) { return copy_column(patches_of(d).member_zncc); },
      "ZNCC score of each member, float32 (M,).");
  getter(
      cls, "member_shift_px",
      [](const mf::MatchesData& d) { return copy_column(patches_of(d).member_shift_px); },
      "Refinement shift of each member in pixels, float32 (M,).");
  getter(
      cls, "member_consistency_residual",
      [](const mf::MatchesData& d) { return copy_column(patches_of(d).member_consistency_residual); },
      "Consistency residual of each member, float32 (M,).");
  getter(
      cls, "refine_options",
      [](const mf::MatchesData& d) { return h::record_to_py(patches_of(d).refine_options); },
      "The options of the refinement run.");
  getter(
      cls, "refine_radius",
      [](const mf::MatchesData& d) {
        const auto r = patches_of(d).refine_radius();
        return r ? py::object(py::float_(*r)) : py::object(py::none());
      },
      "The patch radius of the refinement, or None.");

  nullary(
      cls, "member_positions", "MatchesFile.member_positions()",
      [](const mf::MatchesData& d) {
        return d.clusters && d.clusters->member_positions ? copy_column(*d.clusters->member_positions)
                                                          : py::object(py::none());
      },
      "member_positions()\n--\n\nKeypoint position of each member, float32 (M, 2); None when not stored.");
  nullary(
      cls, "member_affine_shapes", "MatchesFile.member_affine_shapes()",
      [](const mf::MatchesData& d) {
        return d.clusters && d.clusters->member_affine_shapes ? copy_column(*d.clusters->member_affine_shapes)
                                                              : py::object(py::none());
      },
      "member_affine_shapes()\n--\n\nAffine shape of each member, float32 (M, 2, 2); None when not stored.");
  nullary(
      cls, "cluster_worst_consistency", "MatchesFile.cluster_worst_consistency()",
      [](const mf::MatchesData& d) {
        clusters_of(d);
        patches_of(d);
        return copy_column(d.cluster_worst_consistency().value());
      },
      "cluster_worst_consistency()\n--\n\nPer cluster the largest finite member consistency residual (+inf "
      "when "
      "none), float64 (C,).");
  h::def_method(
      cls, "save", &save,
      "save(path, zstd_level=3)\n--\n\nWrites this record as a .matches file; the digests are computed by "
      "the writer and this handle is left as it was.");
  h::def_method(
      cls, "select_clusters", &select_clusters,
      "select_clusters(min_span=2, restrict_images=None, restrict_cluster_ids=None, "
      "accepted_statuses=None)\n--\n\nA new MatchesFile with the clusters and members that pass, densely "
      "renumbered.");
}

}  // namespace orvane_py::io
