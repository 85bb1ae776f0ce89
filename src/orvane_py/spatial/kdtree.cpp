/*
 * Gives Python two point trees, 2D and 3D, from one template over the dimension D. The constructor
 * reads the dtype of the positions and stores a float or a double cloud in a variant; the queries
 * visit that variant, so the stored precision decides which dtype their rows must have. A query
 * binds its arguments, takes a shared borrow of the tree, checks the query array and, for the k
 * searches, the size of the result, then runs the core search and moves the vector it returns into
 * a NumPy array.
 */
#include "orvane_py/spatial/kdtree.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/borrow.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/result_size.hpp"

namespace orvane_py::spatial {

namespace h = orvane_py::helpers;
namespace py = pybind11;
using orvane_core::spatial::PointCloud;

// Reads shape(1), so the array must already be known to have two dimensions; query_array gets that
// from array_arg first. The row count plays no part: for d = 3, shapes (10, 3) and (0, 3) pass,
// while (10, 2) raises "expected (M, 3) array, got (M, 2)".
void check_dim(const py::array& a, std::size_t d) {
  const auto width = static_cast<std::size_t>(a.shape(1));
  if (width != d) h::raise_value_error(fmt::format("expected (M, {}) array, got (M, {})", d, width));
}

namespace {

template <std::size_t D>
struct PyKdTree {
  // The order of the alternatives matters: the dtype property reports index 0 as "float32" and the
  // other as "float64", so swapping them would misreport the precision.
  std::variant<PointCloud<float, D>, PointCloud<double, D>> cloud;
  // Taken in shared mode by the getters and queries before they touch `cloud`.
  h::BorrowFlag borrow;
};

// Has no general definition, so add_tree_class for a dimension without a specialisation fails to
// compile. A new dimension needs its own class name, doc, width message and GIL flag.
template <std::size_t D>
struct Names;
template <>
struct Names<2> {
  static constexpr const char* cls = "KdTree2d";
  static constexpr const char* doc = R"doc(KdTree2d(positions)
--

A 2D KD-tree for spatial point queries.

Parameters: positions: (N, 2) float32 or float64 array of points; the tree keeps that precision, and its
queries take arrays of the same dtype.
Raises: AttributeError if positions has no dtype (a list, for one); TypeError "expected float32 or float64
array, got <dtype>" for another dtype, or if positions is not a 2-D array; ValueError "expected (N, 2) array,
got (N, <width>)" for another width, or for more than 4294967295 points.)doc";
  // Used as a run-time format string with one argument, the width found. The compiler does not
  // check it, so a second placeholder would surface as an exception when the error is raised.
  static constexpr const char* width_message = "expected (N, 2) array, got (N, {})";
  // Only the 2-D radius-limited k search lets other Python threads run meanwhile.
  static constexpr bool release_radius_k = true;
};
template <>
struct Names<3> {
  static constexpr const char* cls = "KdTree3d";
  static constexpr const char* doc = R"doc(KdTree3d(positions)
--

A 3D KD-tree for spatial point queries.

Parameters: positions: (N, 3) float32 or float64 array of points; the tree keeps that precision, and its
queries take arrays of the same dtype.
Raises: AttributeError if positions has no dtype (a list, for one); TypeError "expected float32 or float64
array, got <dtype>" for another dtype, or if positions is not a 2-D array; ValueError "expected (N, 3) array,
got (N, <width>)" for another width, or for more than 4294967295 points.)doc";
  static constexpr const char* width_message = "expected (N, 3) array, got (N, {})";
  static constexpr bool release_radius_k = false;
};

// The point index keeps 32-bit indexes with one value reserved for "no neighbour".
void check_point_count(std::size_t n) {
  // The bound itself is allowed: 4294967295 points have the indexes 0 to 4294967294, which leaves
  // 4294967295 free to mark an empty slot. The message spells the number out, so it has to change
  // together with kMaxPointCount.
  if (n > orvane_core::spatial::kMaxPointCount)
    h::raise_value_error(fmt::format("expected at most 4294967295 points, got {}", n));
}

// The result of a k search: rows × k u32 slots, of which the cloud can fill `data` per row.
void check_slots(std::size_t rows, std::uint64_t k, std::size_t data, const char* noun) {
  // Has to run before the search allocates its output, so that a huge k ends in a Python
  // exception. For 1000 rows and k = 8 the result is 1000 × 8 × 4 = 32000 bytes; `noun` names in
  // the message what `data` counts.
  h::check_result_size({"k", k, rows, sizeof(std::uint32_t), data, noun});
}

// Turns the positions into a cloud of precision T. The cloud receives a flat run of values with
// the row count beside it, so a (5, 3) array arrives as 15 values and n = 5; the width must be
// checked first, or the values would be cut into points at the wrong places.
template <class T, std::size_t D>
PointCloud<T, D> build_cloud(py::handle positions) {
  py::array a = h::to_array<T>(positions, 2);
  // Speaks of N points, where check_dim would speak of M query rows.
  if (static_cast<std::size_t>(a.shape(1)) != D)
    h::raise_value_error(fmt::format(fmt::runtime(Names<D>::width_message), a.shape(1)));
  const auto n = static_cast<std::size_t>(a.shape(0));
  check_point_count(n);
  // The span is obtained from `e`, which therefore has to live until the PointCloud constructor
  // returns.
  h::ArrayElements<T> e(a);
  return PointCloud<T, D>(e.span(), n);
}

// Picks the precision by the exact dtype name and converts nothing: an int64 array is refused with
// a TypeError naming "int64" rather than turned into floats.
template <std::size_t D>
PyKdTree<D> construct_tree(py::args args, py::kwargs kwargs) {
  const std::string display = std::string(Names<D>::cls) + "()";
  auto a = h::bind_args(display.c_str(), {h::req("positions")}, args, kwargs);
  // The dtype chooses the precision, so it is read first: an object without one fails at its lookup.
  const std::string dtype = h::dtype_name(a[0]);
  if (dtype == "float32") return PyKdTree<D>{build_cloud<float, D>(a[0]), {}};
  if (dtype == "float64") return PyKdTree<D>{build_cloud<double, D>(a[0]), {}};
  // Does not return, which is why no return statement follows.
  h::raise_type_error(fmt::format("expected float32 or float64 array, got {}", dtype));
}

// The query rows of a tree of precision T: exactly that dtype, two dimensions, D columns.
template <class T, std::size_t D>
py::array query_array(const h::BoundArgs& a, std::size_t i) {
  // The order is needed: array_arg settles dtype and rank, and only then can check_dim read the
  // second dimension.
  py::array q = h::array_arg<T>(a, i, 2);
  check_dim(q, D);
  return q;
}

// The product of `shape` must equal the vector's length, as 12 values go with {4, 3}. The vector
// is given away, so a caller that needs its size has to read it beforehand.
template <class T>
py::array owned_array(std::vector<T>&& v, std::vector<std::size_t> shape) {
  return h::adopt_vector(std::move(v), shape);
}

// For "KdTree2d" and "nearest" this gives "KdTree2d.nearest()". Callers keep the string in a
// local, since bind_args receives a pointer into it.
std::string method_display(const char* cls, const char* method) { return fmt::format("{}.{}()", cls, method); }

// The query lambdas convert scalar arguments before taking the borrow and the query array after
// it, because the dtype to demand is known only inside the visit. A call with both a bad k and a
// bad array therefore reports k.
template <std::size_t D>
void add_tree_class(py::module_& m) {
  using W = PyKdTree<D>;
  // The lambdas copy this pointer and run long after this function has returned; that works
  // because it points to a string literal.
  const char* cls_name = Names<D>::cls;
  auto cls = h::make_class<W>(m, cls_name, Names<D>::doc);
  {
    // The options last until the end of this block. Without them pybind11 would put a generated
    // args/kwargs signature ahead of the one written in the doc.
    py::options options;
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) { return construct_tree<D>(args, kwargs); }),
            py::doc("__init__(self, positions)\n--\n\n"));
  }

  h::def_readonly(cls, "len", [](const W& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return std::visit([](const auto& c) { return c.size(); }, w.cloud);
  }, "The number of points in the tree.\n\nReturns: int, N.");
  h::def_readonly(cls, "dtype", [](const W& w) {
    h::BorrowFlag::Shared read(w.borrow);
    return std::string(w.cloud.index() == 0 ? "float32" : "float64");
  }, "The precision of the tree's points: \"float32\" or \"float64\".\n\nReturns: str, the dtype name of the "
     "positions the tree was built from.");

  h::def_method(cls, "nearest", [cls_name](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    const std::string display = method_display(cls_name, "nearest");
    auto a = h::bind_args(display.c_str(), {h::req("query_points")}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    // T is deduced from the alternative held: a tree built from float64 gives T = double, and
    // float32 query rows are then refused.
    return std::visit([&]<class T>(const PointCloud<T, D>& c) -> py::object {
      py::array q = query_array<T, D>(a, 0);
      const auto rows = static_cast<std::size_t>(q.shape(0));
      h::ArrayElements<T> e(q);
      return owned_array(c.nearest(e.span(), rows), {rows});
    }, w.cloud);
  }, R"doc(nearest($self, query_points)
--

The index of the nearest point of each query row.

Parameters: query_points: (M, D) array of the tree's dtype, D = 2 for KdTree2d and 3 for KdTree3d.
Returns: uint32 array (M,): the index of each row's nearest tree point (Euclidean distance).
Raises: TypeError if query_points is not a 2-D array of the tree's dtype; ValueError "expected (M, D)
array, got (M, <width>)" for another width.)doc");

  h::def_method(cls, "nearest_k", [cls_name](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    const std::string display = method_display(cls_name, "nearest_k");
    auto a = h::bind_args(display.c_str(), {h::req("query_points"), h::req("k")}, args, kwargs);
    const std::uint64_t k = h::convert_arg(a, 1, h::to_u64);
    h::BorrowFlag::Shared read(w.borrow);
    return std::visit([&]<class T>(const PointCloud<T, D>& c) -> py::object {
      py::array q = query_array<T, D>(a, 0);
      const auto rows = static_cast<std::size_t>(q.shape(0));
      // With 5 points and k = 8, each row has 3 slots that no point can fill.
      check_slots(rows, k, c.size(), "points");
      h::ArrayElements<T> e(q);
      return owned_array(c.nearest_k(e.span(), rows, k), {rows, k});
    }, w.cloud);
  }, R"doc(nearest_k($self, query_points, k)
--

The k nearest points of each query row in increasing distance, 4294967295 past the available ones.

Parameters: query_points: (M, D) array of the tree's dtype, D = 2 for KdTree2d and 3 for KdTree3d; k: neighbours per row, a non-negative int.
Returns: uint32 array (M, k): per row the indexes of the k nearest tree points, nearest first; slots past the
tree's point count hold 4294967295.
Raises: TypeError if query_points is not a 2-D array of the tree's dtype; ValueError "expected (M, D)
array, got (M, <width>)" for another width; MemoryError if the (M, k) result cannot be allocated.)doc");

  h::def_method(cls, "within_radius", [cls_name](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    const std::string display = method_display(cls_name, "within_radius");
    auto a = h::bind_args(display.c_str(), {h::req("query_points"), h::req("radius")}, args, kwargs);
    const double radius = h::f64_arg(a, 1);
    h::BorrowFlag::Shared read(w.borrow);
    return std::visit([&]<class T>(const PointCloud<T, D>& c) -> py::object {
      py::array q = query_array<T, D>(a, 0);
      const auto rows = static_cast<std::size_t>(q.shape(0));
      h::ArrayElements<T> e(q);
      // The radius is rounded to the tree's precision, so for a float32 tree 0.1 becomes about
      // 0.1000000015 and points right at the limit are judged by that value.
      auto hits = c.within_radius(e.span(), rows, static_cast<T>(radius));
      // Both sizes are read before the moves below, which leave the vectors without a dependable
      // size. Three rows with 2, 0 and 1 hits give the offsets 0, 2, 2, 3 and 3 indices.
      const std::size_t n_offsets = hits.offsets.size();
      const std::size_t n_indices = hits.indices.size();
      py::array offsets = owned_array(std::move(hits.offsets), {n_offsets});
      py::array indices = owned_array(std::move(hits.indices), {n_indices});
      return py::make_tuple(offsets, indices);
    }, w.cloud);
  }, R"doc(within_radius($self, query_points, radius)
--

Every point within the radius of each query row, as (offsets, indices).

Parameters: query_points: (M, D) array of the tree's dtype, D = 2 for KdTree2d and 3 for KdTree3d; radius: Euclidean distance, a float.
Returns: tuple (offsets, indices): offsets uint32 (M + 1,), starting at 0; indices uint32 (R,); the points of
query row i are indices[offsets[i]:offsets[i + 1]].
Raises: TypeError if query_points is not a 2-D array of the tree's dtype; ValueError "expected (M, D)
array, got (M, <width>)" for another width.)doc");

  h::def_method(cls, "self_nearest_k", [cls_name](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    const std::string display = method_display(cls_name, "self_nearest_k");
    auto a = h::bind_args(display.c_str(), {h::opt("k")}, args, kwargs);
    const std::uint64_t k = a.present(0) ? h::convert_arg(a, 0, h::to_u64) : 1;
    h::BorrowFlag::Shared read(w.borrow);
    return std::visit([&]<class T>(const PointCloud<T, D>& c) -> py::object {
      const std::size_t n = c.size();
      // A point is not its own neighbour, so a row can fill n - 1 slots. The test for zero keeps
      // the unsigned subtraction from wrapping to a huge number on an empty tree.
      check_slots(n, k, n == 0 ? 0 : n - 1, "other points");
      return owned_array(c.self_nearest_k(k), {n, k});
    }, w.cloud);
  }, R"doc(self_nearest_k($self, k=1)
--

The k nearest other points of every tree point, itself excluded, 4294967295 past the available ones.

Parameters: k (default 1): neighbours per point, a non-negative int.
Returns: uint32 array (N, k): per tree point the indexes of its k nearest other points, nearest first;
4294967295 past the N - 1 others.
Raises: TypeError or OverflowError if k is not a non-negative int; MemoryError if the (N, k) result cannot be
allocated.)doc");

  h::def_method(cls, "nearest_k_within_radius",
                [cls_name](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    const std::string display = method_display(cls_name, "nearest_k_within_radius");
    auto a = h::bind_args(display.c_str(), {h::req("query_points"), h::req("k"), h::req("radius")}, args, kwargs);
    const std::uint64_t k = h::convert_arg(a, 1, h::to_u64);
    const double radius = h::f64_arg(a, 2);
    h::BorrowFlag::Shared read(w.borrow);
    return std::visit([&]<class T>(const PointCloud<T, D>& c) -> py::object {
      py::array q = query_array<T, D>(a, 0);
      const auto rows = static_cast<std::size_t>(q.shape(0));
      // How many points lie within the radius is unknown before the search, so the whole cloud
      // serves as the upper bound.
      check_slots(rows, k, c.size(), "points");
      h::ArrayElements<T> e(q);
      // May run without the GIL, so it must not touch Python objects; it reads just the span, the
      // cloud and plain numbers.
      const auto search = [&] { return c.nearest_k_within_radius(e.span(), rows, k, static_cast<T>(radius)); };
      // The shared borrow stays held during the search, which counts when the GIL is released and
      // other threads can reach the same tree. The array is built after the GIL is back.
      std::vector<std::uint32_t> out = Names<D>::release_radius_k ? h::without_gil(search) : search();
      return owned_array(std::move(out), {rows, k});
    }, w.cloud);
  }, R"doc(nearest_k_within_radius($self, query_points, k, radius)
--

Up to k nearest points within the radius of each query row, 4294967295 past them.

Parameters: query_points: (M, D) array of the tree's dtype, D = 2 for KdTree2d and 3 for KdTree3d; k: neighbours per row, a non-negative int; radius: Euclidean distance, a float.
Returns: uint32 array (M, k): per row the indexes of at most k tree points within radius, nearest first;
4294967295 past them.
Raises: TypeError if query_points is not a 2-D array of the tree's dtype; ValueError "expected (M, D)
array, got (M, <width>)" for another width; MemoryError if the (M, k) result cannot be allocated.)doc");

  h::def_method(cls, "nearest_neighbor_distances",
                [cls_name](const W& w, py::args args, py::kwargs kwargs) -> py::object {
    const std::string display = method_display(cls_name, "nearest_neighbor_distances");
    // The result is dropped: the call is there to refuse arguments, since the method takes none.
    h::bind_args(display.c_str(), {}, args, kwargs);
    h::BorrowFlag::Shared read(w.borrow);
    return std::visit([&]<class T>(const PointCloud<T, D>& c) -> py::object {
      const std::size_t n = c.size();
      // The element type is T, unlike the uint32 arrays of the index searches.
      return owned_array(c.nearest_neighbor_distances(), {n});
    }, w.cloud);
  }, R"doc(nearest_neighbor_distances($self)
--

Each point's distance to its nearest other point, inf when there is none.

Returns: array (N,) of the tree's dtype: each tree point's Euclidean distance to its nearest other point,
+inf for a tree of one point.)doc");
}

}  // namespace

// The two instantiations are separate C++ types and so become unrelated Python classes. Another
// dimension needs a Names specialisation and a line here.
void add_kdtree_classes(py::module_& m) {
  add_tree_class<2>(m);
  add_tree_class<3>(m);
}

}  // namespace orvane_py::spatial
