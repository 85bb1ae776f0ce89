/*
 * Exposes the window sweep and polar matchers to Python. Three functions, each with a geometric
 * flag, serve six Python entry points: they bind arguments to numbered slots, convert arrays and
 * scalars, check the shapes against each other, and only then open element views and run the
 * matcher without the interpreter lock. The matches become a list of tuples once the lock is held
 * again. The checks declared in the header forward to the local ones, so other bindings can refuse
 * arrays with the same messages.
 */
#include "orvane_py/matching/sweep.hpp"

#include <optional>
#include <string>
#include <vector>

#include "orvane_core/features/feature_match/polar.hpp"
#include "orvane_core/features/feature_match/sweep.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"

namespace orvane_py::matching::sweep {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace fm = orvane_core::features::feature_match;

// One image's arrays, read in row-major order, with their row counts checked against each other.
struct Image {
  // The converted argument arrays. affines stays default constructed in calls without affine
  // shapes, where it is neither checked nor read.
  py::array kpts, descs, affines;
  // The views are optional because each is built from a finished array, so they stay empty until
  // conversion and checks are done. The affine view is filled in geometric calls only and must not
  // be dereferenced in others.
  std::optional<h::ArrayElements<double>> kp;
  std::optional<h::ArrayElements<std::uint8_t>> d;
  std::optional<h::ArrayElements<double>> a;
  // Row count of kpts, set by check_image. It is zero until then, so it must not reach a matcher
  // before the check has run.
  std::size_t n = 0;
};

// Reads the second dimension, so the array must already have two; the callers here ask array_arg
// for that. Keypoints of shape (5, 3) checked for 2 columns give "sorted_kpts1 must have 2
// columns, got 3".
void check_columns(const py::array& a, const char* name, py::ssize_t cols) {
  if (a.shape(1) != cols)
    h::raise_value_error(std::string(name) + " must have " + std::to_string(cols) + " columns, got " +
                         std::to_string(a.shape(1)));
}

// Compares against a count taken from the keypoint array, which kp_name names in the message. Four
// descriptor rows for five keypoints read "descriptors1 must have as many rows as keypoints1: 4 vs
// 5". The cast is needed because shape is signed and the row count is not.
void check_rows(const py::array& a, const char* name, std::size_t rows, const char* kp_name) {
  if (static_cast<std::size_t>(a.shape(0)) != rows)
    h::raise_value_error(std::string(name) + " must have as many rows as " + kp_name + ": " +
                         std::to_string(a.shape(0)) + " vs " + std::to_string(rows));
}

// Counts elements over all dimensions and ignores the shape, so one function serves both the
// matrices and the translations.
void check_size(const py::array& a, const char* name, py::ssize_t size) {
  if (a.size() != size)
    h::raise_value_error(std::string(name) + " must hold " + std::to_string(size) + " values, got " +
                         std::to_string(a.size()));
}

// The keypoints come first because their row count, stored in n, is the reference for the other
// arrays. An image with no keypoints passes as long as its other arrays have zero rows too.
void check_image(Image& im, const char* kp_name, const char* d_name, const char* a_name) {
  check_columns(im.kpts, kp_name, 2);
  im.n = static_cast<std::size_t>(im.kpts.shape(0));
  check_rows(im.descs, d_name, im.n, kp_name);
  // The name doubles as the switch: a null a_name means the call has no affine shapes, and affines
  // is left alone.
  if (a_name) {
    check_columns(im.affines, a_name, 4);
    check_rows(im.affines, a_name, im.n, kp_name);
  }
}

// Both arrays must have two dimensions. The first image sets the expected length, and the message
// gives the second image's length first, as in "64 vs 128".
void check_same_d(const py::array& d1, const py::array& d2, const char* name2) {
  if (d1.shape(1) != d2.shape(1))
    h::raise_value_error(std::string(name2) + " must have the descriptor length of the first image: " +
                         std::to_string(d2.shape(1)) + " vs " + std::to_string(d1.shape(1)));
}

// An empty result means no limit. Keeping that apart from a number leaves 0.0 usable as a real
// threshold.
std::optional<double> threshold_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return h::f64_arg(a, i);
}

// The fallback applies when the slot is not present. The docstrings in register_sweep state the
// same defaults as plain text, so a changed fallback must be changed there as well.
double sweep_f64_or(const h::BoundArgs& a, std::size_t i, double fallback) {
  return a.present(i) ? h::f64_arg(a, i) : fallback;
}

// Builds Python objects, so the interpreter lock must be held. The matcher's order is kept, and no
// matches give an empty list.
py::list to_list(const std::vector<fm::sweep::OneWayMatch>& v) {
  py::list out;
  for (const auto& m : v) out.append(py::make_tuple(m.row1, m.row2, m.distance));
  return out;
}

// The same for mutual matches; the overload is chosen by the element type, whose row fields have
// other names.
py::list to_list(const std::vector<fm::sweep::MutualMatch>& v) {
  py::list out;
  for (const auto& m : v) out.append(py::make_tuple(m.idx1, m.idx2, m.distance));
  return out;
}

// Camera arrays k1, k2, r1, r2 (two dimensions, nine values) and t1, t2 (one dimension, three values)
// from slot `first` on, made into the pair geometry.
fm::geometric_filter::StereoPairGeometry geometry_args(const h::BoundArgs& a, std::size_t first) {
  // All six arrays are converted before any count is checked, so a conversion failure in the last
  // one is reported ahead of a wrong count in the first. The first four slots are matrices, the
  // last two translations.
  std::array<py::array, 6> arrays;
  for (std::size_t k = 0; k < 6; ++k) arrays[k] = h::array_arg<double>(a, first + k, k < 4 ? 2 : 1);
  std::array<std::array<double, 9>, 4> mats{};
  std::array<std::array<double, 3>, 2> ts{};
  // With first = 6, k = 4 reads slot 10, which is t1, and puts its three values into ts[0]; k = 3
  // reads slot 9, r2, into mats[3].
  for (std::size_t k = 0; k < 6; ++k) {
    // This must come before the copy below, which runs over the array's own size and writes into
    // fixed storage of nine or three values.
    check_size(arrays[k], a.name(first + k), k < 4 ? 9 : 3);
    h::ArrayElements<double> e(arrays[k]);
    // The conditional picks the destination element itself, and only the chosen side is evaluated,
    // so k - 4 is not computed for the matrices.
    for (std::size_t j = 0; j < e.size(); ++j) (k < 4 ? mats[k][j] : ts[k - 4][j]) = e[j];
  }
  // Creation can refuse the cameras, for example over a singular intrinsic matrix; its message is
  // then passed on as a ValueError.
  auto g = fm::geometric_filter::StereoPairGeometry::create(mats[0], mats[1], mats[2], mats[3], ts[0], ts[1]);
  if (!g) h::raise_value_error(g.error().message());
  return *g;
}

}  // namespace

// Gives other bindings the same tuple layout for mutual matches. The caller must hold the
// interpreter lock.
py::list mutual_list(const std::vector<fm::sweep::MutualMatch>& v) { return to_list(v); }

// A null affines skips the affine checks, and a_name is then ignored. The local Image only carries
// the arrays into check_image: assigning a py::array shares the Python object instead of copying
// its data, and the row count found is dropped on return.
void check_image_arrays(const py::array& kpts, const py::array& descs, const py::array* affines, const char* kp_name,
                        const char* d_name, const char* a_name) {
  Image im;
  im.kpts = kpts;
  im.descs = descs;
  if (affines) im.affines = *affines;
  check_image(im, kp_name, d_name, affines ? a_name : nullptr);
}

// Both arrays must have two dimensions, since the second one is compared.
void check_descriptor_lengths(const py::array& d1, const py::array& d2, const char* name2) {
  check_same_d(d1, d2, name2);
}

// Checks the total count only; the number of dimensions is up to the caller.
void check_value_count(const py::array& a, const char* name, py::ssize_t size) { check_size(a, name, size); }

namespace {

// Serves both one-way entry points. Failures surface in a fixed order: binding, array conversion,
// scalars, shapes, cameras. Rows in the result refer to the arrays as passed, which the caller has
// already sorted by y.
py::object one_way(bool geometric, py::args args, py::kwargs kwargs) {
  // The order of these names fixes the slot numbers used below. Plain calls have window_size in
  // slot 4 and threshold in 5. Geometric calls have affines in 4 and 5, cameras in 6 to 11,
  // window_size in 12, threshold in 13 and the filter limits in 14 to 17. Inserting a name shifts
  // every later slot.
  const auto a = geometric
                     ? h::bind_args("match_one_way_sweep_geometric_py()",
                                    {h::req("sorted_kpts1"), h::req("sorted_descs1"), h::req("sorted_kpts2"),
                                     h::req("sorted_descs2"), h::req("sorted_affines1"), h::req("sorted_affines2"),
                                     h::req("k1"), h::req("k2"), h::req("r1"), h::req("r2"), h::req("t1"),
                                     h::req("t2"), h::req("window_size"), h::opt("threshold"),
                                     h::opt("max_angle_diff"), h::opt("min_tri_angle"), h::opt("size_ratio_min"),
                                     h::opt("size_ratio_max")},
                                    args, kwargs)
                     : h::bind_args("match_one_way_sweep_py()",
                                    {h::req("sorted_kpts1"), h::req("sorted_descs1"), h::req("sorted_kpts2"),
                                     h::req("sorted_descs2"), h::req("window_size"), h::opt("threshold")},
                                    args, kwargs);
  // These hold the arrays and their views for the whole call, so they outlive the spans used while
  // the lock is released.
  Image i1, i2;
  i1.kpts = h::array_arg<double>(a, 0, 2);
  i1.descs = h::array_arg<std::uint8_t>(a, 1, 2);
  i2.kpts = h::array_arg<double>(a, 2, 2);
  i2.descs = h::array_arg<std::uint8_t>(a, 3, 2);
  // Slot of window_size, with threshold right after it; the geometric branch moves it past the two
  // affine and six camera slots.
  std::size_t next = 4;
  if (geometric) {
    i1.affines = h::array_arg<double>(a, 4, 2);
    i2.affines = h::array_arg<double>(a, 5, 2);
    // The converted arrays are dropped on purpose. This pass only lets a conversion failure among
    // the cameras surface before window_size is converted; geometry_args converts them again once
    // the image shapes have been checked.
    for (std::size_t k = 0; k < 6; ++k) h::array_arg<double>(a, 6 + k, k < 4 ? 2 : 1);
    next = 12;
  }
  // Stays empty in a plain call and is dereferenced in the geometric branch only.
  std::optional<fm::geometric_filter::StereoPairGeometry> geometry;
  const std::size_t window = static_cast<std::size_t>(h::convert_arg(a, next, h::to_u64));
  const auto threshold = threshold_arg(a, next + 1);
  fm::geometric_filter::GeometricFilterConfig config;
  // Plain calls have no slots 14 to 17, so reading them must stay under this condition.
  if (geometric) {
    config.max_angle_diff = sweep_f64_or(a, 14, 15.0);
    config.min_tri_angle = sweep_f64_or(a, 15, 5.0);
    config.size_ratio_min = sweep_f64_or(a, 16, 0.8);
    config.size_ratio_max = sweep_f64_or(a, 17, 1.25);
  }
  // Null names tell check_image that there are no affine shapes to check.
  const char* a1 = geometric ? "sorted_affines1" : nullptr;
  const char* a2 = geometric ? "sorted_affines2" : nullptr;
  // The matcher gets spans and row counts but no array shapes, so columns and matching row counts
  // have to be settled here, before any view is opened.
  check_image(i1, "sorted_kpts1", "sorted_descs1", a1);
  check_image(i2, "sorted_kpts2", "sorted_descs2", a2);
  check_same_d(i1.descs, i2.descs, "sorted_descs2");
  // Built after the image checks, so a wrong array shape is reported ahead of a camera that cannot
  // be used.
  if (geometric) geometry = geometry_args(a, 6);
  i1.kp.emplace(i1.kpts);
  i1.d.emplace(i1.descs);
  i2.kp.emplace(i2.kpts);
  i2.d.emplace(i2.descs);
  if (geometric) {
    i1.a.emplace(i1.affines);
    i2.a.emplace(i2.affines);
  }
  std::vector<fm::sweep::OneWayMatch> result;
  // Nothing inside may touch a Python object, since other Python threads can run meanwhile. The
  // lambda works on spans, numbers and C++ structures, all prepared beforehand, and leaves its
  // matches in result.
  h::without_gil([&] {
    if (geometric) {
      result = fm::sweep::match_one_way_sweep_geometric(i1.kp->span(), i1.d->span(), i1.n, i2.kp->span(),
                                                        i2.d->span(), i2.n, window, threshold, i1.a->span(),
                                                        i2.a->span(), *geometry, config);
    } else {
      result = fm::sweep::match_one_way_sweep(i1.kp->span(), i1.d->span(), i1.n, i2.kp->span(), i2.d->span(), i2.n,
                                              window, threshold);
    }
  });
  // The lock is held again here, as making the tuples requires.
  return to_list(result);
}

// Takes keypoints in any order and returns rows of the arrays as passed. Slots are laid out as in
// one_way; unlike there, the descriptor length is handed to the matcher explicitly.
py::object mutual(bool geometric, py::args args, py::kwargs kwargs) {
  // Positions count here as well: slots 0 to 3 are shared by both forms, and the slots after them
  // depend on the flag.
  const auto a = geometric
                     ? h::bind_args("mutual_best_match_sweep_geometric_py()",
                                    {h::req("keypoints1"), h::req("descriptors1"), h::req("keypoints2"),
                                     h::req("descriptors2"), h::req("affines1"), h::req("affines2"), h::req("k1"),
                                     h::req("k2"), h::req("r1"), h::req("r2"), h::req("t1"), h::req("t2"),
                                     h::req("window_size"), h::opt("threshold"), h::opt("max_angle_diff"),
                                     h::opt("min_tri_angle"), h::opt("size_ratio_min"), h::opt("size_ratio_max")},
                                    args, kwargs)
                     : h::bind_args("mutual_best_match_sweep_py()",
                                    {h::req("keypoints1"), h::req("descriptors1"), h::req("keypoints2"),
                                     h::req("descriptors2"), h::req("window_size"), h::opt("threshold")},
                                    args, kwargs);
  Image i1, i2;
  i1.kpts = h::array_arg<double>(a, 0, 2);
  i1.descs = h::array_arg<std::uint8_t>(a, 1, 2);
  i2.kpts = h::array_arg<double>(a, 2, 2);
  i2.descs = h::array_arg<std::uint8_t>(a, 3, 2);
  // Slot of window_size: 4 in a plain call, 12 in a geometric one, after affines in 4 and 5 and
  // cameras in 6 to 11.
  std::size_t next = 4;
  if (geometric) {
    i1.affines = h::array_arg<double>(a, 4, 2);
    i2.affines = h::array_arg<double>(a, 5, 2);
    // Run for its failures alone, so that cameras are refused in argument order, ahead of
    // window_size and the filter limits.
    for (std::size_t k = 0; k < 6; ++k) h::array_arg<double>(a, 6 + k, k < 4 ? 2 : 1);
    next = 12;
  }
  const std::size_t window = static_cast<std::size_t>(h::convert_arg(a, next, h::to_u64));
  const auto threshold = threshold_arg(a, next + 1);
  fm::geometric_filter::GeometricFilterConfig config;
  // Without geometric the config is not passed to the matcher, so its values do not matter there.
  if (geometric) {
    config.max_angle_diff = sweep_f64_or(a, 14, 15.0);
    config.min_tri_angle = sweep_f64_or(a, 15, 5.0);
    config.size_ratio_min = sweep_f64_or(a, 16, 0.8);
    config.size_ratio_max = sweep_f64_or(a, 17, 1.25);
  }
  check_image(i1, "keypoints1", "descriptors1", geometric ? "affines1" : nullptr);
  check_image(i2, "keypoints2", "descriptors2", geometric ? "affines2" : nullptr);
  check_same_d(i1.descs, i2.descs, "descriptors2");
  // Read from the first image alone; check_same_d has just made sure that the second has the same
  // length.
  const std::size_t dim = static_cast<std::size_t>(i1.descs.shape(1));
  i1.kp.emplace(i1.kpts);
  i1.d.emplace(i1.descs);
  i2.kp.emplace(i2.kpts);
  i2.d.emplace(i2.descs);
  std::optional<fm::geometric_filter::StereoPairGeometry> geometry;
  // Cameras are turned into geometry last, but still before the lock is released, because this
  // reads Python arrays and may raise.
  if (geometric) {
    geometry = geometry_args(a, 6);
    i1.a.emplace(i1.affines);
    i2.a.emplace(i2.affines);
  }
  std::vector<fm::sweep::MutualMatch> result;
  // Only the prepared spans and values are used without the lock; the list is built after it
  // returns.
  h::without_gil([&] {
    if (geometric) {
      result = fm::sweep::mutual_best_match_sweep_geometric(i1.kp->span(), i1.d->span(), i1.n, i2.kp->span(),
                                                            i2.d->span(), i2.n, dim, window, threshold, i1.a->span(),
                                                            i2.a->span(), *geometry, config);
    } else {
      result = fm::sweep::mutual_best_match_sweep(i1.kp->span(), i1.d->span(), i1.n, i2.kp->span(), i2.d->span(),
                                                  i2.n, dim, window, threshold);
    }
  });
  return to_list(result);
}

// Follows the same steps as mutual, with a fundamental matrix and a minimum radius added. It can
// also return None, which the other matchers here do not.
py::object polar(bool geometric, py::args args, py::kwargs kwargs) {
  // Plain slots: f_matrix 4, window_size 5, threshold 6, min_radius 7. Geometric slots: affines 4
  // and 5, f_matrix 6, cameras 7 to 12, window_size 13, threshold 14, min_radius 15 and filter
  // limits 16 to 19.
  const auto a = geometric
                     ? h::bind_args("polar_mutual_best_match_geometric_py()",
                                    {h::req("positions1"), h::req("descriptors1"), h::req("positions2"),
                                     h::req("descriptors2"), h::req("affines1"), h::req("affines2"),
                                     h::req("f_matrix"), h::req("k1"), h::req("k2"), h::req("r1"), h::req("r2"),
                                     h::req("t1"), h::req("t2"), h::req("window_size"), h::opt("threshold"),
                                     h::opt("min_radius"), h::opt("max_angle_diff"), h::opt("min_tri_angle"),
                                     h::opt("size_ratio_min"), h::opt("size_ratio_max")},
                                    args, kwargs)
                     : h::bind_args("polar_mutual_best_match_py()",
                                    {h::req("positions1"), h::req("descriptors1"), h::req("positions2"),
                                     h::req("descriptors2"), h::req("f_matrix"), h::req("window_size"),
                                     h::opt("threshold"), h::opt("min_radius")},
                                    args, kwargs);
  Image i1, i2;
  i1.kpts = h::array_arg<double>(a, 0, 2);
  i1.descs = h::array_arg<std::uint8_t>(a, 1, 2);
  i2.kpts = h::array_arg<double>(a, 2, 2);
  i2.descs = h::array_arg<std::uint8_t>(a, 3, 2);
  // The later slots are counted from this one, because f_matrix sits after the affines when there
  // are any: slot 4 without them, 6 with them.
  std::size_t f_slot = 4;
  if (geometric) {
    i1.affines = h::array_arg<double>(a, 4, 2);
    i2.affines = h::array_arg<double>(a, 5, 2);
    f_slot = 6;
  }
  const py::array f_array = h::array_arg<double>(a, f_slot, 2);
  // Starts just past f_matrix. In a geometric call it is 7, the slot of k1, until the six cameras
  // are passed and it becomes 13, the slot of window_size.
  std::size_t next = f_slot + 1;
  if (geometric) {
    for (std::size_t k = 0; k < 6; ++k) h::array_arg<double>(a, next + k, k < 4 ? 2 : 1);
    next += 6;
  }
  const std::size_t window = static_cast<std::size_t>(h::convert_arg(a, next, h::to_u64));
  const auto threshold = threshold_arg(a, next + 1);
  const double min_radius = sweep_f64_or(a, next + 2, 10.0);
  fm::geometric_filter::GeometricFilterConfig config;
  if (geometric) {
    // The limits start at next + 3 = 16, since min_radius takes the slot after threshold.
    config.max_angle_diff = sweep_f64_or(a, next + 3, 15.0);
    config.min_tri_angle = sweep_f64_or(a, next + 4, 5.0);
    config.size_ratio_min = sweep_f64_or(a, next + 5, 0.8);
    config.size_ratio_max = sweep_f64_or(a, next + 6, 1.25);
  }
  // Must precede the copy, which reads exactly nine elements. It also comes before the image
  // checks, so a wrong f_matrix is reported ahead of a wrong keypoint shape.
  if (f_array.size() != 9) h::raise_value_error("f_matrix must be 3x3");
  std::array<double, 9> f{};
  {
    // The values are copied into a plain array so that the matcher needs no view of f_array; the
    // braces end this view straight away.
    const h::ArrayElements<double> e(f_array);
    for (std::size_t j = 0; j < 9; ++j) f[j] = e[j];
  }
  check_image(i1, "positions1", "descriptors1", geometric ? "affines1" : nullptr);
  check_image(i2, "positions2", "descriptors2", geometric ? "affines2" : nullptr);
  check_same_d(i1.descs, i2.descs, "descriptors2");
  const std::size_t dim = static_cast<std::size_t>(i1.descs.shape(1));
  i1.kp.emplace(i1.kpts);
  i1.d.emplace(i1.descs);
  i2.kp.emplace(i2.kpts);
  i2.d.emplace(i2.descs);
  std::optional<fm::geometric_filter::StereoPairGeometry> geometry;
  if (geometric) {
    // Here the cameras begin at slot 7, one later than in one_way and mutual, because of f_matrix.
    geometry = geometry_args(a, f_slot + 1);
    i1.a.emplace(i1.affines);
    i2.a.emplace(i2.affines);
  }
  // Optional so that an epipole at infinity, which gives no value, stays distinct from a run that
  // found no matches, which gives an empty vector.
  std::optional<std::vector<fm::sweep::MutualMatch>> result;
  h::without_gil([&] {
    if (geometric) {
      result = fm::polar::polar_mutual_best_match_geometric(i1.kp->span(), i1.d->span(), i1.n, i2.kp->span(),
                                                            i2.d->span(), i2.n, dim, f, window, threshold, min_radius,
                                                            i1.a->span(), i2.a->span(), *geometry, config);
    } else {
      result = fm::polar::polar_mutual_best_match(i1.kp->span(), i1.d->span(), i1.n, i2.kp->span(), i2.d->span(),
                                                  i2.n, dim, f, window, threshold, min_radius);
    }
  });
  // Python callers must tell None from an empty list: both are false in a condition, but only None
  // means that the polar sweep does not apply to this pair.
  if (!result) return py::none();
  return to_list(*result);
}

}  // namespace

// Each lambda only fixes the geometric flag and passes the raw arguments on, so names and defaults
// are settled by bind_args and the slot reads. The opening signature line and its "--" let Python
// report a text signature; it must be kept in step with the bound names by hand.
void register_sweep(py::module_& m) {
  // The sort by y is the caller's duty; one_way does not check it.
  h::def_function(
      m, "match_one_way_sweep_py", [](py::args a, py::kwargs k) { return one_way(false, a, k); },
      h::doc({"match_one_way_sweep_py(sorted_kpts1, sorted_descs1, sorted_kpts2, sorted_descs2, window_size, "
      "threshold=None)\n--\n\n"
      "One-way sweep match from sorted keypoints 1 to sorted keypoints 2.\n\n"
      "Both keypoint arrays must already be sorted by Y coordinate.\n"
      "Returns list of (sorted_idx1, sorted_idx2, distance) tuples.\n\n",
      R"doc(Parameters: sorted_kpts1: float64 (N1, 2) keypoint pixels of image 1, sorted by y; sorted_descs1: uint8 (N1, D) their descriptors; sorted_kpts2: float64 (N2, 2) those of image 2, sorted by y; sorted_descs2: uint8 (N2, D); window_size: consecutive candidates of image 2 compared per keypoint; threshold (default None): largest descriptor distance kept, None for no limit.
Returns: list of tuples (sorted_idx1, sorted_idx2, distance): rows of the sorted arrays, each sorted_idx1 at most once (one sorted_idx2 may answer several), distance the Euclidean descriptor distance.
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kMatcherArrayRaises, "."}));
  // The four limits in this signature repeat the fallbacks in one_way: 15.0, 5.0, 0.8 and 1.25.
  h::def_function(
      m, "match_one_way_sweep_geometric_py", [](py::args a, py::kwargs k) { return one_way(true, a, k); },
      h::doc({"match_one_way_sweep_geometric_py(sorted_kpts1, sorted_descs1, sorted_kpts2, sorted_descs2, "
      "sorted_affines1, sorted_affines2, k1, k2, r1, r2, t1, t2, window_size, threshold=None, "
      "max_angle_diff=15.0, min_tri_angle=5.0, size_ratio_min=0.8, size_ratio_max=1.25)\n--\n\n"
      "One-way sweep match with geometric filtering on pre-sorted features.\n\n"
      "Both keypoint arrays must already be sorted by Y coordinate.\n"
      "Returns list of (sorted_idx1, sorted_idx2, distance) tuples.\n\n",
      R"doc(Parameters: sorted_kpts1: float64 (N1, 2) keypoint pixels of image 1, sorted by y; sorted_descs1: uint8 (N1, D) their descriptors; sorted_kpts2: float64 (N2, 2) those of image 2, sorted by y; sorted_descs2: uint8 (N2, D); sorted_affines1: float64 (N1, 4) affine shapes (a11, a12, a21, a22) in the same order; sorted_affines2: float64 (N2, 4); )doc", h::docs::kPairCameras, R"doc(; window_size: consecutive candidates of image 2 compared per keypoint; threshold (default None): largest descriptor distance kept, None for no limit; )doc", h::docs::kGeometricFilter, R"doc(.
Returns: list of tuples (sorted_idx1, sorted_idx2, distance): rows of the sorted arrays, each sorted_idx1 at most once (one sorted_idx2 may answer several), distance the Euclidean descriptor distance.
Conventions: )doc", h::docs::kPlusZCameras, h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kMatcherArrayRaises, "; ValueError for a matrix without 9 values, a translation without 3, or a singular intrinsic matrix."}));
  h::def_function(
      m, "mutual_best_match_sweep_py", [](py::args a, py::kwargs k) { return mutual(false, a, k); },
      h::doc({"mutual_best_match_sweep_py(keypoints1, descriptors1, keypoints2, descriptors2, window_size, "
      "threshold=None)\n--\n\n"
      "Bidirectional sort-and-sweep matching with mutual best match.\n\n"
      "Takes unsorted keypoints, sorts internally, and returns mutual matches.\n"
      "Returns list of (orig_idx1, orig_idx2, distance) tuples.\n\n",
      R"doc(Parameters: keypoints1: float64 (N1, 2) keypoint pixels of image 1, any order; descriptors1: uint8 (N1, D); keypoints2: float64 (N2, 2) of image 2; descriptors2: uint8 (N2, D); window_size: consecutive candidates of image 2 compared per keypoint; threshold (default None): largest descriptor distance kept, None for no limit.
Returns: list of tuples (orig_idx1, orig_idx2, distance): rows of the arrays as passed that chose each other, each at most once, distance the Euclidean descriptor distance.
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kMatcherArrayRaises, "."}));
  // The min_radius default shown here is the fallback that polar uses for that slot.
  h::def_function(
      m, "polar_mutual_best_match_py", [](py::args a, py::kwargs k) { return polar(false, a, k); },
      h::doc({"polar_mutual_best_match_py(positions1, descriptors1, positions2, descriptors2, f_matrix, window_size, "
      "threshold=None, min_radius=10.0)\n--\n\n"
      "Bidirectional polar sweep matching for in-frame epipole cases.\n\n"
      "Returns list of (orig_idx1, orig_idx2, distance) tuples, or None if\n"
      "epipoles are at infinity.\n\n",
      R"doc(Parameters: positions1: float64 (N1, 2) keypoint pixels of image 1; descriptors1: uint8 (N1, D); positions2: float64 (N2, 2) of image 2; descriptors2: uint8 (N2, D); f_matrix: float64 (3, 3) fundamental matrix, x2^T F x1 = 0; window_size: consecutive candidates of image 2 compared per keypoint; threshold (default None): largest descriptor distance kept, None for no limit; min_radius (default 10.0): pixels around each epipole within which keypoints are left out.
Returns: None when an epipole of f_matrix lies at infinity (a pair rectified into rows), else a list of tuples (orig_idx1, orig_idx2, distance), rows of the arrays as passed that chose each other; an empty list when an image has no keypoints.
Conventions: )doc", h::docs::kPixels, R"doc(.
Raises: )doc", R"doc(ValueError \"f_matrix must be 3x3\"; )doc", h::docs::kMatcherArrayRaises, "."}));
  h::def_function(
      m, "mutual_best_match_sweep_geometric_py", [](py::args a, py::kwargs k) { return mutual(true, a, k); },
      h::doc({"mutual_best_match_sweep_geometric_py(keypoints1, descriptors1, keypoints2, descriptors2, affines1, "
      "affines2, k1, k2, r1, r2, t1, t2, window_size, threshold=None, max_angle_diff=15.0, min_tri_angle=5.0, "
      "size_ratio_min=0.8, size_ratio_max=1.25)\n--\n\n"
      "Bidirectional sort-and-sweep matching with geometric filtering.\n\n"
      "Takes unsorted keypoints with affine shapes and camera geometry,\n"
      "applies two-stage geometric filtering during matching.\n"
      "Returns list of (orig_idx1, orig_idx2, distance) tuples.\n\n",
      R"doc(Parameters: keypoints1: float64 (N1, 2) keypoint pixels of image 1, any order; descriptors1: uint8 (N1, D); keypoints2: float64 (N2, 2) of image 2; descriptors2: uint8 (N2, D); affines1: float64 (N1, 4) affine shapes (a11, a12, a21, a22); affines2: float64 (N2, 4); )doc", h::docs::kPairCameras, R"doc(; window_size: consecutive candidates of image 2 compared per keypoint; threshold (default None): largest descriptor distance kept, None for no limit; )doc", h::docs::kGeometricFilter, R"doc(.
Returns: list of tuples (orig_idx1, orig_idx2, distance): rows of the arrays as passed that chose each other, each at most once, distance the Euclidean descriptor distance.
Conventions: )doc", h::docs::kPlusZCameras, h::docs::kPixels, R"doc(.
Raises: )doc", h::docs::kMatcherArrayRaises, "; ValueError for a matrix without 9 values, a translation without 3, or a singular intrinsic matrix."}));
  // In this signature f_matrix stands between the affines and the cameras, as in the slot order
  // polar relies on.
  h::def_function(
      m, "polar_mutual_best_match_geometric_py", [](py::args a, py::kwargs k) { return polar(true, a, k); },
      h::doc({"polar_mutual_best_match_geometric_py(positions1, descriptors1, positions2, descriptors2, affines1, "
      "affines2, f_matrix, k1, k2, r1, r2, t1, t2, window_size, threshold=None, min_radius=10.0, "
      "max_angle_diff=15.0, min_tri_angle=5.0, size_ratio_min=0.8, size_ratio_max=1.25)\n--\n\n"
      "Bidirectional polar sweep matching with geometric filtering.\n\n"
      "Returns list of (orig_idx1, orig_idx2, distance) tuples, or None if\n"
      "epipoles are at infinity.\n\n",
      R"doc(Parameters: positions1: float64 (N1, 2) keypoint pixels of image 1; descriptors1: uint8 (N1, D); positions2: float64 (N2, 2) of image 2; descriptors2: uint8 (N2, D); affines1: float64 (N1, 4) affine shapes (a11, a12, a21, a22); affines2: float64 (N2, 4); f_matrix: float64 (3, 3) fundamental matrix, x2^T F x1 = 0; )doc", h::docs::kPairCameras, R"doc(; window_size: consecutive candidates of image 2 compared per keypoint; threshold (default None): largest descriptor distance kept, None for no limit; min_radius (default 10.0): pixels around each epipole within which keypoints are left out; )doc", h::docs::kGeometricFilter, R"doc(.
Returns: None when an epipole of f_matrix lies at infinity (a pair rectified into rows), else a list of tuples (orig_idx1, orig_idx2, distance), rows of the arrays as passed that chose each other; an empty list when an image has no keypoints.
Conventions: )doc", h::docs::kPlusZCameras, h::docs::kPixels, R"doc(.
Raises: )doc", R"doc(ValueError \"f_matrix must be 3x3\", for a matrix without 9 values, a translation without 3, or a singular intrinsic matrix; )doc", h::docs::kMatcherArrayRaises, "."}));
}

}  // namespace orvane_py::matching::sweep
