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
// parse_status uses this text in two cases: an item that is neither an integer nor a str, and an
// integer that doesn't fit in a byte.
constexpr const char* kStatusItem =
    "accepted_statuses items must be status ints (0..=6) or names (e.g. 'kept')";

// Acts as the guard for everything that needs the clusters section: it either raises or returns a
// reference into the record. The reference lives only as long as the record, so the getters copy
// from it before returning.
const mf::ClustersData& clusters_of(const mf::MatchesData& d) {
  if (!d.clusters) h::raise_value_error(kNoClusters);
  return *d.clusters;
}
// Checks only for the patches section, so the properties built on it don't look at whether
// clusters exist.
const mf::ClusterPatchData& patches_of(const mf::MatchesData& d) {
  if (!d.cluster_patches) h::raise_value_error(kNoPatches);
  return *d.cluster_patches;
}

// A plain vector becomes a one-dimensional array, so an empty vector gives the shape (0,). The
// data is copied because the handle keeps its record and must not change when a caller writes to
// the array.
template <class T>
py::object copy_column(const std::vector<T>& v) {
  return h::copy_to_array(v, {v.size()});
}
// This overload keeps the stored shape, so an N x 2 table comes back as two columns and not as a
// flat run of values.
template <class T>
py::object copy_column(const mf::NdArray<T>& a) {
  return h::copy_to_array(a.values, a.shape);
}

// Returns width first and height second, the order image_width and image_height rely on. When the
// record has no single resolution, the reason given by shared_image_dims is appended to the
// message, so both properties fail with the same text.
std::pair<std::uint32_t, std::uint32_t> shared_dims(const mf::MatchesData& d) {
  auto dims = d.shared_image_dims();
  if (!dims) h::raise_value_error("this file states no single image resolution: " + dims.error().message());
  return *dims;
}

// One accepted status: a code 0..=6 or an exact name.
mf::ClusterMemberStatus parse_status(py::handle item) {
  // Tests for `__index__` and not for int itself, so NumPy integer scalars are accepted too. A
  // Python bool also passes and counts as 0 or 1. A float has no `__index__` and falls through to
  // the TypeError at the end.
  if (PyIndex_Check(item.ptr())) {
    // PyNumber_Index returns a new reference, hence the steal. It returns null with a Python
    // exception set when `__index__` itself raises, and that exception is passed on unchanged.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // A result of -1 is ambiguous: it can be the value -1, an error or an overflow. Only an error
    // leaves a Python exception set; an overflow sets just the flag and is handled by the next
    // check.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Integers outside a byte are a TypeError, while a byte that names no status is a ValueError
    // below. So -1 and 256 raise the first, and 7 raises the second with "discriminant 7".
    if (overflow != 0 || v < 0 || v > 255) h::raise_type_error(kStatusItem);
    // The comparison follows the status count, but the range 0..=6 in the message is fixed text,
    // as it is in kStatusItem. Adding a status means changing both texts by hand.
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

// A uint32 array is copied element by element without making a Python int for each id. Everything
// else goes through to_u32_list, including arrays of another dtype such as int64.
std::vector<std::uint32_t> cluster_ids(py::handle value) {
  if (py::isinstance<py::array>(value)) {
    auto a = py::reinterpret_borrow<py::array>(value);
    if (a.dtype().equal(py::dtype::of<std::uint32_t>())) return h::copy_elements<std::uint32_t>(a);
  }
  return h::to_u32_list(value);
}

// Only the options that were passed are set; the rest keep the defaults of mf::ClusterSelect, so
// this wrapper holds no default of its own. The source record is const here, and the selection is
// built as a separate record.
py::object select_clusters(const PyMatchesFile& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("MatchesFile.select_clusters()",
                        {h::opt("min_span"), h::opt("restrict_images"), h::opt("restrict_cluster_ids"),
                         h::opt("accepted_statuses")},
                        args, kwargs);
  mf::ClusterSelect options;
  // min_span is tested with present, the other three with given: None is a documented value for
  // those three but not for min_span.
  if (a.present(0)) options.min_span = io_arg(a, 0, h::to_u32);
  if (a.given(1)) options.restrict_images = io_arg(a, 1, h::to_str_list);
  if (a.given(2)) options.restrict_cluster_ids = cluster_ids(a[2]);
  if (a.given(3)) {
    // This test has to come before the sequence test, because a str is itself a sequence. Without
    // it, "kept" would be taken as the four items "k", "e", "p" and "t".
    if (PyUnicode_Check(a[3].ptr())) argument(a.name(3), [] { h::raise_type_error(h::kStrNotSequence); });
    // Sets, generators and dictionaries are not sequences in this sense and are refused; lists,
    // tuples and arrays pass.
    if (!PySequence_Check(a[3].ptr())) argument(a.name(3), [&] { h::raise_not_instance(a[3], "Sequence"); });
    // Statuses are gathered in a local list, and the option is assigned once all items have
    // parsed. An empty sequence still assigns an empty list, which is different from leaving the
    // option at its default.
    std::vector<mf::ClusterMemberStatus> statuses;
    const py::sequence items = py::reinterpret_borrow<py::sequence>(a[3]);
    for (const py::handle item : items) statuses.push_back(parse_status(item));
    options.accepted_statuses = std::move(statuses);
  }
  // The selection runs with the GIL held, unlike reading and saving.
  auto selected = self.value.select_clusters(options);
  // A refusal is raised as a ValueError with the library's own message, not through
  // raise_matches_error as in the functions that touch files.
  if (!selected) h::raise_value_error(selected.error().message());
  PyMatchesFile out;
  out.value = std::move(*selected);
  return py::cast(std::move(out));
}

py::object save(const PyMatchesFile& self, py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("MatchesFile.save()", {h::req("path"), h::opt("zstd_level")}, args, kwargs);
  const auto path = path_arg(a, 0);
  const int level = zstd_level_arg(a, 1, kDefaultMatchesLevel);
  // The writer works directly on the handle's record, without a copy, while other Python threads
  // may run. This depends on the record staying unchanged after construction, so a method that
  // modifies value would conflict with a save in progress.
  const auto written = h::without_gil([&] { return mf::write_matches(path, self.value, level); });
  if (!written) h::raise_matches_error(written.error());
  return py::none();
}

// Lets each property be written as a small function of the record alone. Wrapping the result in
// py::object gives the properties one return type, whether they produce an int, a str, a list or
// an array. The function is captured by copy and outlives registration, so it must not refer to
// locals of register_matches_file.
template <class F>
void getter(py::class_<PyMatchesFile>& cls, const char* name, F f, const char* doc) {
  h::def_getter(
      cls, name, [f](const mf::MatchesData& d) { return py::object(f(d)); }, doc);
}

// The same wrapping for methods called with empty parentheses. The display string is the qualified
// name with parentheses, the form that bind_args also receives in save and select_clusters.
template <class F>
void nullary(py::class_<PyMatchesFile>& cls, const char* name, const char* display, F f, const char* doc) {
  h::def_nullary(
      cls, name, display, [f](const mf::MatchesData& d) { return py::object(f(d)); }, doc);
}

}  // namespace

void register_matches_file(py::module_& m) {
  py::options options;
  // Stops pybind11 from putting its own generated signature, which would show only *args and
  // **kwargs, ahead of the docstrings; their handwritten first line must stay first. The setting
  // lasts as long as the options object, so that object has to live until the last definition
  // below.
  options.disable_function_signatures();
  // Not final: bindings that take a cluster source accept subclasses too.
  py::class_<PyMatchesFile> cls(
      m, "MatchesFile",
      h::doc({R"doc(MatchesFile(path)
--

An immutable, in-memory .matches file (or a cluster selection from one).

Every array property returns a fresh copy. The pairwise backbone and the two-view geometries have no
accessor here; read_matches returns them.

Parameters: path: the .matches file, read whole, a str or path-like.
Raises: )doc", h::docs::kMatchesReadRaises, "."}));
  h::append_all(m, "MatchesFile");
  // The file is read before the handle is created, so a failed read raises and no half-filled
  // object exists. Only the read runs without the GIL; binding the argument before it and raising
  // the error after it both need the GIL.
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
            auto a = h::bind_args("MatchesFile()", {h::req("path")}, args, kwargs);
            const auto path = path_arg(a, 0);
            auto data = h::without_gil([&] { return mf::read_matches(path); });
            if (!data) h::raise_matches_error(data.error());
            auto out = std::make_unique<PyMatchesFile>();
            out->value = std::move(*data);
            return out;
          }),
          h::doc({R"doc(__init__(self, path)
--

Reads a whole .matches file.

Returns: None.)doc"}));

  // The dictionary is built anew on each access, so changing a returned one alters neither the
  // handle nor a later save.
  getter(
      cls, "metadata", [](const mf::MatchesData& d) { return h::record_to_py(d.metadata); },
      h::doc({R"doc(The top-level metadata, as read_matches_metadata gives it.

Returns: dict with keys, in order:
)doc", h::docs::kMatchesMetadataKeys, ""}));
  // Returns the stored string as it is; no digest is computed here, so an empty result says
  // nothing is wrong with the data.
  getter(
      cls, "content_xxh128", [](const mf::MatchesData& d) { return py::str(d.content_hash.content_xxh128); },
      h::doc({R"doc(The stored content digest.

Returns: str of 32 lower-case hexadecimal digits; "" for a handle made by select_clusters, saved or not.)doc"}));
  // The number comes from the metadata and not from the length of image_names.
  getter(
      cls, "image_count", [](const mf::MatchesData& d) { return py::int_(d.metadata.image_count); },
      h::doc({R"doc(Number of images.

Returns: int, the metadata's image_count.)doc"}));
  getter(
      cls, "image_names",
      [](const mf::MatchesData& d) {
        py::list out;
        for (const auto& n : d.image_names) out.append(py::str(n));
        return out;
      },
      h::doc({R"doc(The image names.

Returns: list of str, N names in table order.)doc"}));
  getter(
      cls, "feature_counts", [](const mf::MatchesData& d) { return copy_column(d.feature_counts); },
      h::doc({R"doc(Features per image.

Returns: uint32 array (N,), a fresh copy.)doc"}));
  // Missing dimensions give None here, whereas the read_matches dictionary leaves the key out.
  getter(
      cls, "image_dims",
      [](const mf::MatchesData& d) {
        return d.image_dims ? copy_column(*d.image_dims) : py::object(py::none());
      },
      h::doc({R"doc(Width and height of each image.

Returns: uint32 array (N, 2), (width, height) per image; None when the file stores no image dimensions.)doc"}));
  getter(
      cls, "image_width", [](const mf::MatchesData& d) { return py::int_(shared_dims(d).first); },
      h::doc({R"doc(The width every image shares.

Returns: int.
Raises: )doc", h::docs::kSharedDimsRaises, R"doc(.)doc"}));
  getter(
      cls, "image_height", [](const mf::MatchesData& d) { return py::int_(shared_dims(d).second); },
      h::doc({R"doc(The height every image shares.

Returns: int.
Raises: )doc", h::docs::kSharedDimsRaises, R"doc(.)doc"}));
  getter(
      cls, "has_clusters", [](const mf::MatchesData& d) { return py::bool_(d.clusters.has_value()); },
      h::doc({R"doc(Whether the cluster backbone is present.

Returns: bool; False for a file that stores the pairwise backbone.)doc"}));
  getter(
      cls, "has_cluster_patches",
      [](const mf::MatchesData& d) { return py::bool_(d.cluster_patches.has_value()); },
      h::doc({R"doc(Whether the cluster-patches section is present.

Returns: bool.)doc"}));
  getter(
      cls, "cluster_count",
      [](const mf::MatchesData& d) {
        // Called only for its exception; the returned reference is dropped. Without this call a
        // pairwise file would report 0 clusters through value_or instead of raising.
        clusters_of(d);
        return py::int_(d.metadata.cluster_count.value_or(0));
      },
      h::doc({R"doc(Number of clusters.

Returns: int C, the metadata's cluster_count.
Raises: )doc", h::docs::kNoClustersRaises, R"doc(.)doc"}));
  getter(
      cls, "member_count",
      [](const mf::MatchesData& d) {
        // The same guard as in cluster_count: it keeps "no clusters section" apart from a count of
        // 0.
        clusters_of(d);
        return py::int_(d.metadata.cluster_member_count.value_or(0));
      },
      h::doc({R"doc(Number of cluster members.

Returns: int M, the metadata's cluster_member_count.
Raises: )doc", h::docs::kNoClustersRaises, R"doc(.)doc"}));
  // There is one more entry than there are clusters, so the last cluster needs no special case.
  // With the starts 0, 2, 5 there are two clusters and five members: cluster 0 owns members 0 and
  // 1, cluster 1 owns members 2, 3 and 4.
  getter(
      cls, "cluster_starts",
      [](const mf::MatchesData& d) { return copy_column(clusters_of(d).cluster_starts); },
      h::doc({R"doc(Member offset of each cluster, then M.

Returns: uint32 array (C + 1,), cluster c owning members cluster_starts[c] up to cluster_starts[c + 1].
Raises: )doc", h::docs::kNoClustersRaises, R"doc(.)doc"}));
  // This array and member_features run in parallel: member m is feature member_features[m] of
  // image member_images[m]. Any change to the order of one must be made to the other.
  getter(
      cls, "member_images",
      [](const mf::MatchesData& d) { return copy_column(clusters_of(d).member_images); },
      h::doc({R"doc(Image of each member.

Returns: uint32 array (M,), indexes into image_names.
Raises: )doc", h::docs::kNoClustersRaises, R"doc(.)doc"}));
  getter(
      cls, "member_features",
      [](const mf::MatchesData& d) { return copy_column(clusters_of(d).member_features); },
      h::doc({R"doc(Feature of each member within its image.

Returns: uint32 array (M,), rows of the image's .sift file.
Raises: )doc", h::docs::kNoClustersRaises, R"doc(.)doc"}));
  getter(
      cls, "matcher_options",
      [](const mf::MatchesData& d) { return h::record_to_py(clusters_of(d).matcher_options); },
      h::doc({R"doc(The options of the clustering run.

Returns: the options as JSON, normally a dict from option name to value.
Raises: )doc", h::docs::kNoClustersRaises, R"doc(.)doc"}));
  // The value for "none" is the largest uint32, so it has to be tested for before an entry is used
  // as an index.
  getter(
      cls, "reference_members",
      [](const mf::MatchesData& d) { return copy_column(patches_of(d).reference_members); },
      h::doc({R"doc(Reference member of each cluster.

Returns: uint32 array (C,), a member index per cluster, 4294967295 for none.
Raises: )doc", h::docs::kNoPatchesRaises, R"doc(.)doc"}));
  // Returns the numeric codes, which select_clusters accepts again as items of accepted_statuses.
  getter(
      cls, "member_status", [](const mf::MatchesData& d) { return copy_column(patches_of(d).member_status); },
      h::doc({R"doc(Refinement status code of each member.

Returns: uint8 array (M,), )doc", h::docs::kMemberStatusCodes, R"doc(.
Raises: )doc", h::docs::kNoPatchesRaises, R"doc(.)doc"}));
  getter(
      cls, "member_zncc", [](const mf::MatchesData& d) { return copy_column(patches_of(d).member_zncc); },
      h::doc({R"doc(ZNCC score of each member against its cluster's reference.

Returns: float32 array (M,).
Raises: )doc", h::docs::kNoPatchesRaises, R"doc(.)doc"}));
  getter(
      cls, "member_shift_px",
      [](const mf::MatchesData& d) { return copy_column(patches_of(d).member_shift_px); },
      h::doc({R"doc(Refinement shift of each member, in pixels.

Returns: float32 array (M,).
Raises: )doc", h::docs::kNoPatchesRaises, R"doc(.)doc"}));
  getter(
      cls, "member_consistency_residual",
      [](const mf::MatchesData& d) { return copy_column(patches_of(d).member_consistency_residual); },
      h::doc({R"doc(Consistency residual of each member.

Returns: float32 array (M,).
Raises: )doc", h::docs::kNoPatchesRaises, R"doc(.)doc"}));
  getter(
      cls, "refine_options",
      [](const mf::MatchesData& d) { return h::record_to_py(patches_of(d).refine_options); },
      h::doc({R"doc(The options of the refinement run.

Returns: the options as JSON, normally a dict from option name to value.
Raises: )doc", h::docs::kNoPatchesRaises, R"doc(.)doc"}));
  // There are three outcomes: an error without the patches section, None when the section states
  // no usable radius, and a float otherwise. As documented, patch_size goes before radius, so a
  // patch_size of 15 gives 7.5 whatever the radius says.
  getter(
      cls, "refine_radius",
      [](const mf::MatchesData& d) {
        const auto r = patches_of(d).refine_radius();
        return r ? py::object(py::float_(*r)) : py::object(py::none());
      },
      h::doc({R"doc(The patch radius the member shapes are expressed against.

Returns: float, half of refine_options["patch_size"] or else its "radius" when that is a number; None without either.
Raises: )doc", h::docs::kNoPatchesRaises, R"doc(.)doc"}));

  nullary(
      cls, "member_positions", "MatchesFile.member_positions()",
      [](const mf::MatchesData& d) {
        // Unlike the cluster properties, this returns None when there are no clusters, so it
        // doesn't use clusters_of. The section is tested first because the second test
        // dereferences it.
        return d.clusters && d.clusters->member_positions ? copy_column(*d.clusters->member_positions)
                                                          : py::object(py::none());
      },
      h::doc({R"doc(member_positions()
--

Keypoint position of each member, at this file's stage.

Returns: float32 array (M, 2), (x, y) per member; None without a clusters section or without stored
positions.
Conventions: )doc", h::docs::kPixels, "."}));
  nullary(
      cls, "member_affine_shapes", "MatchesFile.member_affine_shapes()",
      [](const mf::MatchesData& d) {
        // Absence is handled as in member_positions. The two arrays are stored separately, so one
        // can be present while the other gives None.
        return d.clusters && d.clusters->member_affine_shapes ? copy_column(*d.clusters->member_affine_shapes)
                                                              : py::object(py::none());
      },
      h::doc({R"doc(member_affine_shapes()
--

Affine shape of each member, at this file's stage.

Returns: float32 array (M, 2, 2), a row-major 2 x 2 shape per member; None without a clusters section or
without stored shapes.)doc"}));
  nullary(
      cls, "cluster_worst_consistency", "MatchesFile.cluster_worst_consistency()",
      [](const mf::MatchesData& d) {
        // Both sections are checked first, clusters before patches, so a missing one raises its
        // own ValueError in the documented order before value() is called on the result.
        clusters_of(d);
        patches_of(d);
        // As documented, a cluster with the residuals 0.5, NaN and 1.25 gives 1.25, and one with
        // only NaN gives +inf, so a threshold test such as "at most 2" rejects clusters that have
        // no usable residual.
        return copy_column(d.cluster_worst_consistency().value());
      },
      h::doc({R"doc(cluster_worst_consistency()
--

Per cluster the largest finite member consistency residual.

Returns: float64 array (C,); +inf for a cluster without a finite residual, NaN and infinite residuals being
ignored.
Raises: )doc", h::docs::kNoClustersRaises, R"doc(, then )doc", h::docs::kNoPatchesRaises, "."}));
  // The level 3 in the signature is again fixed text that must follow kDefaultMatchesLevel.
  h::def_method(
      cls, "save", &save,
      h::doc({R"doc(save(path, zstd_level=3)
--

Writes this record as a .matches file, atomically; the digests are computed by the writer and this handle is left as it was.

Parameters: path: the target, a str or path-like; zstd_level (default 3): zstd level of every entry, a
32-bit int.
Returns: None; a saved selection still reports content_xxh128 "".
Raises: OSError with the writer's sentence for a failed write, leaving no partial file; TypeError naming the
argument for a path or level of the wrong type.)doc"}));
  // min_span=2 in the signature describes the default held by mf::ClusterSelect, not a value set
  // in select_clusters, so a change there must be repeated here. Ids are not kept: if clusters 0
  // and 2 of three pass, they become 0 and 1 in the result. The span counts distinct images, so
  // three passing members in one image have a span of 1 and their cluster is dropped.
  h::def_method(
      cls, "select_clusters", &select_clusters,
      h::doc({R"doc(select_clusters(min_span=2, restrict_images=None, restrict_cluster_ids=None, accepted_statuses=None)
--

A new MatchesFile with the clusters and members that pass, densely renumbered.

A member passes when its image is among restrict_images (when given) and, with a cluster-patches section,
its status is accepted; a cluster passes when its id is among restrict_cluster_ids (when given), it has a
reference member (with a cluster-patches section) and its passing members lie in at least min_span images.

Parameters: min_span (default 2): fewest distinct images of a kept cluster, at least 2; restrict_images
(default None): a sequence of image names to keep, the image table then shrinking to them in source order;
restrict_cluster_ids (default None): the cluster ids to consider, a uint32 array or a sequence of ints;
accepted_statuses (default None): member statuses that pass, codes 0 to 6 or names, None for "reference"
and "kept".
Returns: MatchesFile, not yet saved (content_xxh128 ""), whose metadata's matching_options gain a
"cluster_selection" record of this selection; this handle is unchanged.
Raises: ValueError "Invalid format: select_clusters requires the cluster backbone; this file stores
image_pairs", "Invalid format: min_span must be >= 2 ...", "Invalid format: restrict_images name ... is not
in the source image table", "Invalid format: restrict_cluster_ids id ... is outside the source's cluster
range ...", "invalid ClusterMemberStatus discriminant <n> (valid: 0..=6)" or "Invalid format: Unknown
ClusterMemberStatus: ..."; TypeError "Can't extract `str` to `Vec`" for a str where a sequence belongs, or
"accepted_statuses items must be status ints (0..=6) or names (e.g. 'kept')".)doc"}));
}

}  // namespace orvane_py::io
