// keypoint_pairs_within_reach: per image, every row inside another row's own disk.

#include "orvane_py/analysis/keypoint_reach.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>

#include "orvane_core/spatial/keypoint_reach.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::analysis::keypoint_reach {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace kr = orvane_core::spatial::keypoint_reach;

namespace {

// Row numbers are below 2^32, so the core's unsigned column reads the same as int64.
py::array adopt_as_i64(std::vector<std::uint64_t>&& rows) {
  // The vector moves to the heap and the capsule becomes the array's base, so the data is shared
  // without a copy and freed when the last array using it goes away. Signed and unsigned forms of
  // one integer type may alias, which makes the pointer cast legal.
  auto* owned = new std::vector<std::uint64_t>(std::move(rows));
  py::capsule base(owned, [](void* p) { delete static_cast<std::vector<std::uint64_t>*>(p); });
  return py::array_t<std::int64_t>({static_cast<py::ssize_t>(owned->size())},
                                   reinterpret_cast<const std::int64_t*>(owned->data()), base);
}

std::string shape_text(const py::array& a) {
  std::string s = "[";
  // The separator precedes every dimension but the first, so shape (5, 3) gives "[5, 3]" and an
  // array without dimensions "[]".
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + "]";
}

// Checks that the three columns describe the same rows, searches without the interpreter lock and
// returns the result as three parallel arrays.
py::object keypoint_pairs_within_reach(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("keypoint_pairs_within_reach()",
                        {h::req("image_of_row"), h::req("xy_px"), h::req("reach_px")}, args, kwargs);
  const py::array image_of_row = h::array_arg<std::int64_t>(a, 0, 1);
  const py::array xy_px = h::array_arg<double>(a, 1, 2);
  const py::array reach_px = h::array_arg<double>(a, 2, 1);
  // The length of image_of_row is the reference; the other two arrays are held to it.
  const py::ssize_t n = image_of_row.shape(0);
  if (xy_px.shape(0) != n || xy_px.shape(1) != 2)
    h::raise_value_error(fmt::format("xy_px must have shape ({}, 2), got {}", n, shape_text(xy_px)));
  if (reach_px.shape(0) != n)
    h::raise_value_error(fmt::format("image_of_row states {} rows and reach_px {}", n, reach_px.shape(0)));
  h::ArrayElements<std::int64_t> images(image_of_row);
  h::ArrayElements<double> xy(xy_px);
  h::ArrayElements<double> reach(reach_px);
  // The struct is built from spans, so the three objects above have to outlive the search.
  const kr::KeypointRows rows{images.span(), xy.span(), reach.span()};
  auto pairs = h::without_gil([&] { return kr::pairs_within_reach(rows); });
  // A failure comes back as a value and is raised only here, because setting a Python exception
  // needs the lock that the search ran without.
  if (!pairs) h::raise_value_error(pairs.error().message());
  // Each column is moved out of the result, so pairs must not be read after this.
  return py::make_tuple(adopt_as_i64(std::move(pairs->i)), adopt_as_i64(std::move(pairs->j)),
                        h::adopt_column(std::move(pairs->d_px)));
}

}  // namespace

// The text before the "--" line is the signature Python shows for the function; the names in it
// have to match those given to bind_args.
void add_keypoint_pairs_within_reach(py::module_& m) {
  h::def_function(
      m, "keypoint_pairs_within_reach", &keypoint_pairs_within_reach,
      R"doc(keypoint_pairs_within_reach(image_of_row, xy_px, reach_px)
--

Every directed pair (i, j) of rows of the same image with j inside row i's own disk: i != j and the pixel distance d_px <= reach_px[i].

Parameters: image_of_row: int64 (n,), the image of each row; xy_px: float64 (n, 2), each row's (x, y)
pixel; reach_px: float64 (n,), each row's reach in pixels, not negative (a NaN or infinite reach asks
nothing, but the row can still be found by others).
Returns: tuple (i, j, d_px) of int64, int64 and float64 arrays of one length, the pairs in ascending image
order, then asking rows in their given order, then each row's candidates in ascending x.
Conventions: the pixels of one image share a frame; any pixel convention serves, distances being all that
is used.
Raises: ValueError "xy_px must have shape (<n>, 2), got (...)", "image_of_row states <n> rows and reach_px
<m>", or for a negative reach; TypeError for an array of another dtype or number of dimensions.)doc");
}

}  // namespace orvane_py::analysis::keypoint_reach
