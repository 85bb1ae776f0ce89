/*
 * Builds patch clouds from three kinds of Python input and exposes them as the class PatchCloud.
 * Each constructor binds its arguments to numbered slots, converts them, checks them and hands C++
 * values to the core; wrap then puts the result in a new Python object with a borrow flag of its
 * own. The two track forms share Policies for their options and finish for turning a refused build
 * into a ValueError. Slot numbers tie the readers to the order of the name lists, so a new
 * argument has to be added in both places.
 */
#include "orvane_py/patches/cloud.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_progress/progress.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/doc_text.hpp"
#include "orvane_py/helpers/errors.hpp"
#include "orvane_py/patches/args.hpp"
#include "orvane_py/patches/oriented_patch.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace pc = orvane_core::patch::cloud;
using orvane_core_base::geometry::RotQuaternion;
using orvane_core_base::geometry::Vec3;

// Takes over the cloud's storage by move and pairs it with a fresh flag, so no borrow of another
// object carries over to the new one.
py::object wrap(pc::PatchCloud&& cloud) { return py::cast(PyPatchCloud{std::move(cloud), {}}); }

namespace cloud_local {

// This and the three readers below convert a slot only when it is present; an absent one yields
// the fallback without any conversion, so only a caller's own value can fail here.
std::string str_arg(const h::BoundArgs& a, std::size_t i, const char* fallback) {
  return a.present(i) ? h::convert_arg(a, i, h::to_str) : std::string(fallback);
}
// Read as an unsigned 64-bit number first and then cast to size_t, which holds the full range on a
// 64-bit build.
std::size_t count_arg(const h::BoundArgs& a, std::size_t i, std::size_t fallback) {
  return a.present(i) ? static_cast<std::size_t>(h::convert_arg(a, i, h::to_u64)) : fallback;
}
double f64_or(const h::BoundArgs& a, std::size_t i, double fallback) {
  return a.present(i) ? h::f64_arg(a, i) : fallback;
}
bool bool_or(const h::BoundArgs& a, std::size_t i, bool fallback) {
  return a.present(i) ? h::convert_arg(a, i, h::to_bool) : fallback;
}

// The option words shared by from_reconstruction and from_tracks, from slot `first` on: normal,
// k_neighbors, extent, extent_value, pixel_reduce, feature_reduce, exclude_points_at_infinity.
struct Policies {
  std::string normal, extent, pixel_reduce, feature_reduce;
  // The initial values here repeat fallbacks in read, which assigns every field; keep the two in
  // step.
  std::size_t k_neighbors = 12;
  double extent_value = 2.5;
  bool exclude_points_at_infinity = false;

  // Reads seven consecutive slots. With first = 1, as from_reconstruction passes, normal is slot 1
  // and exclude_points_at_infinity slot 7; with first = 6, as from_tracks passes, they are slots 6
  // and 12. Only the default normal word differs between the callers. The words are kept as
  // strings here and are checked later by parse_normal and parse_extent.
  static Policies read(const h::BoundArgs& a, std::size_t first, const char* default_normal) {
    Policies p;
    p.normal = str_arg(a, first, default_normal);
    p.k_neighbors = count_arg(a, first + 1, 12);
    p.extent = str_arg(a, first + 2, "feature_size");
    p.extent_value = f64_or(a, first + 3, 2.5);
    p.pixel_reduce = str_arg(a, first + 4, "min");
    p.feature_reduce = str_arg(a, first + 5, "median");
    p.exclude_points_at_infinity = bool_or(a, first + 6, false);
    return p;
  }
};

// Shared end of both track forms. The error's message becomes the ValueError text; on success the
// cloud is moved out of the expected, so it must not be read again afterwards.
py::object finish(std::expected<pc::PatchCloud, pc::PatchCloudError>&& built) {
  if (!built) h::raise_value_error(built.error().message());
  return wrap(std::move(*built));
}

py::object from_reconstruction(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "PatchCloud.from_reconstruction()",
      {h::req("recon"), h::opt("normal"), h::opt("k_neighbors"), h::opt("extent"), h::opt("extent_value"),
       h::opt("pixel_reduce"), h::opt("feature_reduce"), h::opt("exclude_points_at_infinity")},
      args, kwargs);
  const auto& recon = h::with_note("recon", [&]() -> const reconstruction::PyZuvoReconstruction& {
    return h::instance<reconstruction::PyZuvoReconstruction>(a[0], "ZuvoReconstruction");
  });
  const Policies p = Policies::read(a, 1, "stored");
  const auto normal = parse_normal(p.normal, p.k_neighbors);
  const auto extent = parse_extent(p.extent, p.pixel_reduce, p.feature_reduce, p.extent_value);
  // Taken after the option words are parsed, so a bad word raises without touching the flag, and
  // held by this local until the return statement has finished building the cloud.
  h::BorrowFlag::Shared read(recon.borrow);
  return finish(pc::PatchCloud::from_reconstruction(recon.value, normal, extent, p.exclude_points_at_infinity,
                                                    orvane_progress::Progress::none()));
}

// Slot numbers of from_tracks in the order of its name list. kFirstPolicy has to stay last: its
// value, 6, is where Policies::read starts counting.
enum TracksArg {
  kViews,
  kPositions,
  kTrackPoints,
  kTrackImages,
  kScales,
  kNormals,
  kFirstPolicy,
};

// Checks in-memory tracks in a fixed order, so input with several mistakes reports the earliest
// step's error, and regroups them into per-point runs for the core. Types and dimensions are
// converted before the numbered steps, so those errors come first of all.
py::object from_tracks(py::args args, py::kwargs kwargs) {
  auto a =
      h::bind_args("PatchCloud.from_tracks()",
                   {h::req("views"), h::req("positions_xyzw"), h::req("track_point_indexes"),
                    h::req("track_image_indexes"), h::opt("keypoint_scales"), h::opt("normals"),
                    h::opt("normal"), h::opt("k_neighbors"), h::opt("extent"), h::opt("extent_value"),
                    h::opt("pixel_reduce"), h::opt("feature_reduce"), h::opt("exclude_points_at_infinity")},
                   args, kwargs);
  const auto& views = h::with_note("views", [&]() -> const PyCameraViews& {
    return h::instance<PyCameraViews>(a[kViews], "CameraViews");
  });
  const py::array positions = h::array_arg<double>(a, kPositions, 2);
  const py::array track_points = h::array_arg<std::uint32_t>(a, kTrackPoints, 1);
  const py::array track_images = h::array_arg<std::uint32_t>(a, kTrackImages, 1);
  // These stay empty when not given. Steps 6 and 7 then decide whether the chosen policy can do
  // without them.
  std::optional<py::array> scales, normals;
  if (a.given(kScales)) scales = h::array_arg<double>(a, kScales, 1);
  if (a.given(kNormals)) normals = h::array_arg<double>(a, kNormals, 2);
  // The default differs from from_reconstruction because "stored" would make the optional normals
  // array compulsory.
  const Policies p = Policies::read(a, kFirstPolicy, "mean_viewing");

  // 1. The words.
  const auto normal = parse_normal(p.normal, p.k_neighbors);
  // Parsed before the arrays are examined because steps 6 and 7 need extent.kind and normal.kind
  // to know what is required.
  const auto extent = parse_extent(p.extent, p.pixel_reduce, p.feature_reduce, p.extent_value);
  // 2. Positions.
  if (positions.shape(1) != 4)
    h::raise_value_error(
        fmt::format("positions_xyzw must have shape (P, 4), got (_, {})", positions.shape(1)));
  const auto P = static_cast<std::size_t>(positions.shape(0));
  // 3. One track length.
  if (track_points.shape(0) != track_images.shape(0))
    h::raise_value_error(
        fmt::format("track_point_indexes and track_image_indexes must be the same length ({} vs {})",
                    track_points.shape(0), track_images.shape(0)));
  const auto M = static_cast<std::size_t>(track_points.shape(0));
  // Held to the end of the function, since v refers into the borrowed object and its cameras,
  // rotations and translations are read up to the core call.
  h::BorrowFlag::Shared read_views(views.borrow);
  const auto& v = views.value;
  const std::size_t V = v.cameras.size();
  // 4. Grouping and ranges, counting per point.
  h::ArrayElements<std::uint32_t> points(track_points), images(track_images);
  // One slot more than there are points. Counts are written one place to the right, so that the
  // running sum in step 5 turns them into start offsets in place, with starts[0] staying 0.
  std::vector<std::size_t> starts(P + 1, 0);
  for (std::size_t j = 0; j < M; ++j) {
    // Offsets can describe only contiguous runs. The column 0, 1, 0 would split point 0 in two, so
    // it is refused at j = 2.
    if (j > 0 && points[j] < points[j - 1])
      h::raise_value_error("track_point_indexes must be nondecreasing (grouped by point)");
    // Must come before the increment below, which indexes starts with points[j] + 1; the largest
    // accepted point, P - 1, lands on the last slot, P.
    if (points[j] >= P)
      h::raise_value_error(
          fmt::format("track_point_indexes[{}] = {} is out of range for {} points", j, points[j], P));
    if (images[j] >= V)
      h::raise_value_error(
          fmt::format("track_image_indexes[{}] = {} is out of range for {} views", j, images[j], V));
    ++starts[points[j] + 1];
  }
  // 5. Every point observed.
  for (std::size_t q = 0; q < P; ++q)
    if (starts[q + 1] == 0)
      h::raise_value_error(fmt::format("point {} has no observation; every point needs at least one", q));
  // Turns counts into offsets, and has to follow the check above, which still reads plain counts.
  // For P = 3 and points 0, 0, 1, 2, 2 the counts give starts = 0, 2, 1, 2 and the sum gives 0, 2,
  // 3, 5: point q owns observations starts[q] up to but not including starts[q + 1], and the last
  // entry equals M.
  for (std::size_t q = 0; q < P; ++q) starts[q + 1] += starts[q];
  // 6. Scales.
  std::vector<double> scale_values;
  // Scales that are given are length-checked and passed on even if the extent policy does not use
  // them; they are demanded only for FeatureSize.
  if (scales) {
    if (static_cast<std::size_t>(scales->shape(0)) != M)
      h::raise_value_error(fmt::format("keypoint_scales must have length {} (parallel to the tracks), got {}",
                                       M, scales->shape(0)));
    h::ArrayElements<double> e(*scales);
    scale_values.assign(e.span().begin(), e.span().end());
  } else if (extent.kind == pc::ExtentKind::FeatureSize) {
    h::raise_value_error("keypoint_scales is required for extent=\"feature_size\"");
  }
  // 7. Normals.
  std::vector<Vec3> normal_values;
  // The same rule as for the scales: a given array must be (P, 3) whatever the policy, and a
  // missing one is refused only for Stored. Otherwise normal_values stays empty.
  if (normals) {
    if (static_cast<std::size_t>(normals->shape(0)) != P || normals->shape(1) != 3)
      h::raise_value_error(fmt::format("normals must have shape ({}, 3), got ({}, {})", P, normals->shape(0),
                                       normals->shape(1)));
    h::ArrayElements<double> e(*normals);
    normal_values.resize(P);
    for (std::size_t q = 0; q < P; ++q) normal_values[q] = {e[3 * q], e[3 * q + 1], e[3 * q + 2]};
  } else if (normal.kind == pc::NormalPolicyKind::Stored) {
    h::raise_value_error("normals is required for normal=\"stored\"");
  }

  h::ArrayElements<double> xyzw(positions);
  std::vector<Vec3> xyz(P);
  std::vector<double> weights(P);
  // Splits each row of four into a position and its weight. The coordinates are not divided by w,
  // so a row with w = 0 keeps its direction. Row 2, for example, reads elements 8 to 10 as xyz and
  // 11 as the weight.
  for (std::size_t q = 0; q < P; ++q) {
    xyz[q] = {xyzw[4 * q], xyzw[4 * q + 1], xyzw[4 * q + 2]};
    weights[q] = xyzw[4 * q + 3];
  }
  // Only the image column goes to the core. The point column is not needed any more because starts
  // already says which observations belong to which point.
  const std::vector<std::uint32_t> image_values(images.span().begin(), images.span().end());
  std::vector<RotQuaternion> rotations;
  rotations.reserve(V);
  for (const auto& q : v.rotations_wxyz)
    rotations.push_back(RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]));
  // Kept optional so that absent scales differ from an empty array, which is valid when there are
  // no observations. The span points into scale_values, which must therefore outlive the call
  // below.
  std::optional<std::span<const double>> scale_span;
  if (scales) scale_span = std::span<const double>(scale_values);
  return finish(pc::PatchCloud::from_tracks(xyz, weights, normal_values, starts, image_values, scale_span,
                                            v.cameras, rotations, v.translations, normal, extent,
                                            p.exclude_points_at_infinity, orvane_progress::Progress::none()));
}

// Builds a cloud from three parallel columns, with no option words. The result goes straight to
// wrap and not through finish, because this core call returns a cloud and not an expected.
py::object from_halfvec_arrays(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("PatchCloud.from_halfvec_arrays()",
                        {h::req("half_u_xyz"), h::req("half_v_xyz"), h::req("centers")}, args, kwargs);
  const py::array u = h::array_arg<float>(a, 0, 2);
  const py::array v = h::array_arg<float>(a, 1, 2);
  const py::array c = h::array_arg<double>(a, 2, 2);
  // Columns are checked before row counts. Both must hold before the loop below, which reads three
  // elements per row, and before the core gets u and v as flat spans that carry no shape.
  if (u.shape(1) != 3 || v.shape(1) != 3 || c.shape(1) != 3)
    h::raise_value_error("from_halfvec_arrays: half_u_xyz, half_v_xyz, centers must each have shape (N, 3)");
  if (u.shape(0) != v.shape(0) || u.shape(0) != c.shape(0))
    h::raise_value_error(fmt::format("from_halfvec_arrays: row counts must match (u={}, v={}, centers={})",
                                     u.shape(0), v.shape(0), c.shape(0)));
  h::ArrayElements<float> us(u), vs(v);
  h::ArrayElements<double> cs(c);
  // Zero rows pass the checks and give an empty list of centres.
  std::vector<Vec3> centers(static_cast<std::size_t>(c.shape(0)));
  for (std::size_t i = 0; i < centers.size(); ++i) centers[i] = {cs[3 * i], cs[3 * i + 1], cs[3 * i + 2]};
  return wrap(pc::PatchCloud::from_halfvec_arrays(us.span(), vs.span(), centers));
}

}  // namespace cloud_local

namespace {

// The frame options both track forms share, as Parameters entries.
constexpr std::string_view kFrameOptions =
    R"doc(k_neighbors (default 12): points of the geometric fit; extent (default "feature_size"): "fixed"
(extent_value world units), "relative_spacing" (extent_value times the median point spacing),
"pixel_radius" (extent_value pixels back-projected per view) or "feature_size" (extent_value times each
keypoint's scale back-projected); extent_value (default 2.5): the extent's number; pixel_reduce (default
"min"): "min", "max", "median" or "mean" over the views, read only by "pixel_radius"; feature_reduce
(default "median"): the same words, read only by "feature_size"; exclude_points_at_infinity (default
False): when True only finite points get patches, otherwise each point at infinity gets a tangent-sphere
frame (w = 0))doc";

}  // namespace

py::class_<PyPatchCloud> add_patch_cloud_class(py::module_& m) {
  using namespace cloud_local;
  // The class gets no Python constructor here; instances come from the static methods through
  // wrap.
  auto cls = h::make_class<PyPatchCloud>(
      m, "PatchCloud",
      "One oriented patch per point of a scene, each with the index of its point.\n\n"
      "Made by PatchCloud.from_reconstruction, PatchCloud.from_tracks and PatchCloud.from_halfvec_arrays; "
      "len(cloud) is the patch count, cloud[i] a copy of patch i.");

  // The text is joined from pieces, and kFrameOptions continues the Parameters list in
  // mid-sentence, so the piece before it has to end with a semicolon and a space. Defaults written
  // in the text are not read by the code: a change in Policies::read has to be repeated here, in
  // from_tracks and in kFrameOptions.
  h::def_static(cls, "from_reconstruction", from_reconstruction,
                h::doc({R"doc(from_reconstruction(recon, normal="stored", k_neighbors=12, extent="feature_size", extent_value=2.5, pixel_reduce="min", feature_reduce="median", exclude_points_at_infinity=False)
--

The patch frames of a reconstruction's points.

Parameters: recon: ZuvoReconstruction, whose keypoint scales are read from its feature files when the
extent needs them; normal (default "stored"): "stored" (the stored normal, the mean viewing direction
where it is zero), "mean_viewing" (or "mean") or "geometric" (a plane fit); )doc",
                         kFrameOptions, R"doc(
Returns: PatchCloud, finite points first, each patch's point index its point's row.
Raises: TypeError if recon is not a ZuvoReconstruction or an option has the wrong type; ValueError if an
option word is unknown or the build is refused (a point without a readable feature scale).)doc"}));
  // The normal and normals entries differ from those of from_reconstruction, which is why they sit
  // outside the shared kFrameOptions text.
  h::def_static(cls, "from_tracks", from_tracks,
                h::doc({R"doc(from_tracks(views, positions_xyzw, track_point_indexes, track_image_indexes, keypoint_scales=None, normals=None, normal="mean_viewing", k_neighbors=12, extent="feature_size", extent_value=2.5, pixel_reduce="min", feature_reduce="median", exclude_points_at_infinity=False)
--

The patch frames of in-memory tracks over posed views.

Parameters: views: CameraViews; positions_xyzw: float64 (P, 4), homogeneous points, w = 0 a direction;
track_point_indexes: uint32 (M,), each observation's point, grouped by point; track_image_indexes: uint32
(M,), each observation's view; keypoint_scales (default None): float64 (M,), each observation's keypoint
scale, NaN where unreadable (required by "feature_size"); normals (default None): float64 (P, 3)
(required by "stored"); normal (default "mean_viewing"): "stored" (the rows of normals), "mean_viewing" (or "mean") or "geometric" (a plane fit); )doc",
                         kFrameOptions, R"doc(
Returns: PatchCloud whose point indexes are rows of positions_xyzw.
Conventions: )doc", h::docs::kPoses, R"doc(.
Raises: TypeError if an argument has the wrong type, dtype or dimensions; ValueError if an option word is
unknown, positions_xyzw is not (P, 4), the track arrays differ in length, are not grouped by point or hold
an index out of range, a point has no observation, keypoint_scales or normals has the wrong shape or is
missing where required, or the build is refused.)doc"}));
  h::def_static(cls, "from_halfvec_arrays", from_halfvec_arrays,
                h::doc({R"doc(from_halfvec_arrays(half_u_xyz, half_v_xyz, centers)
--

A cloud from the reconstruction format's per-point half-vector columns.

Parameters: half_u_xyz: float32 (N, 3), each row a unit axis times its half-size; half_v_xyz: float32
(N, 3), the second axis likewise; centers: float64 (N, 3), each point's position.
Returns: PatchCloud with one finite patch per row whose u half-vector is longer than 1e-12, its point
index the row; rows with a zero u get none.
Raises: TypeError if an array has the wrong dtype or dimensions; ValueError if an array has not 3 columns
or the row counts differ.)doc"}));

  {
    // The setting lasts as long as this object, so the inner block limits it to the two methods
    // defined with plain cls.def; pybind11 would otherwise put a generated signature in their help
    // text.
    py::options options;
    options.disable_function_signatures();
    cls.def("__len__", [](const PyPatchCloud& self) {
      h::BorrowFlag::Shared read(self.borrow);
      return self.value.patches.size();
    });
    // The IndexError also ends Python's fallback iteration, which calls this with 0, 1, 2 and so
    // on when a class has no __iter__. With 3 patches, index 2 is the last accepted and 3 raises.
    // Nothing here counts a negative index back from the end.
    cls.def("__getitem__", [](const PyPatchCloud& self, py::handle index) {
      const std::uint64_t i = h::to_u64(index);
      h::BorrowFlag::Shared read(self.borrow);
      if (i >= self.value.patches.size()) h::raise_index_error("patch index out of range");
      return wrap(self.value.patches[static_cast<std::size_t>(i)]);
    });
  }
  h::def_getter(
      cls, "point_indexes",
      [](const pc::PatchCloud& c) {
        // Changes a caller makes to this list do not reach the cloud.
        py::list out;
        for (std::uint32_t p : c.point_indexes) out.append(py::int_(p));
        return py::object(out);
      },
      "Each patch's point index.\n\nReturns: list of int, in cloud order (a new list on every read).");
  return cls;
}

}  // namespace orvane_py::patches
