// ObservationCoverage: the core's occupancy grids, built without the interpreter lock and asked batch
// questions without it too. The object never changes after construction, so it needs no borrow flag.

#include "orvane_py/analysis/observation_coverage.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvane_core/analysis/observation_coverage/observation_coverage.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"

namespace orvane_py::analysis::observation_coverage {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace oc = orvane_core::analysis::observation_coverage;

namespace {

// Wraps the core's occupancy grids as a Python class: arguments are converted and checked while
// the interpreter lock is held, copied into C++ vectors, and only then handed to the core.
// Construction and the three batch queries follow the same path of binding, conversion,
// validation, copying, computing without the lock and turning the result into a Python object. The
// copies matter because no NumPy memory is read once the lock is released. The single-image
// queries skip them and check just one index. The checks must run before the pair copies, which
// assume two columns.
struct PyObservationCoverage {
  oc::ObservationCoverage value;
};

// The rows of an (n, 2) array already checked to have two columns.
template <class T>
std::vector<std::array<T, 2>> pair_rows(const py::array& a) {
  // The elements are addressed as one flat run, row after row, so row k is found at 2k and 2k + 1;
  // row 3 comes from elements 6 and 7. An array with one column would be read past its end, hence
  // the precondition on the shape. Zero rows give an empty vector.
  h::ArrayElements<T> e(a);
  std::vector<std::array<T, 2>> rows(static_cast<std::size_t>(a.shape(0)));
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = {e[2 * k], e[2 * k + 1]};
  return rows;
}

// Copies a one-dimensional array into a vector the caller owns, so its contents stay fixed and
// readable while other Python threads run. T must be the dtype the array was converted with.
template <class T>
std::vector<T> column(const py::array& a) {
  h::ArrayElements<T> e(a);
  return std::vector<T>(e.span().begin(), e.span().end());
}

// Every argument is converted before any value or shape is compared, so a wrong dtype in radii_px
// is reported ahead of a cell_px of 0. The later checks go from cell size to array shapes, then
// lengths, then image indexes, and the first one that fails decides the message.
PyObservationCoverage construct(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("ObservationCoverage()",
                        {h::req("image_sizes"), h::req("track_image_indexes"), h::req("keypoints_xy"),
                         h::req("radii_px"), h::opt("cell_px")},
                        args, kwargs);
  // The last number is the required dimension count. The calls to shape(1) further down rely on
  // it, since a one-dimensional array has no second axis to ask about.
  const py::array sizes = h::array_arg<std::uint32_t>(a, 0, 2);
  const py::array images = h::array_arg<std::uint32_t>(a, 1, 1);
  const py::array keypoints = h::array_arg<double>(a, 2, 2);
  const py::array radii = h::array_arg<float>(a, 3, 1);
  // The default applies only when the argument was left out. An explicit None still counts as
  // present and goes to the integer conversion.
  const std::uint32_t cell_px = a.present(4) ? h::u32_arg(a, 4) : 4;
  // A zero would leave the cell count, ceil(width / cell_px), undefined, so it is refused before
  // the core is called.
  if (cell_px == 0) h::raise_value_error("cell_px must be positive");
  if (sizes.shape(1) != 2) h::raise_value_error("image_sizes must have shape (I, 2)");
  if (keypoints.shape(1) != 2) h::raise_value_error("keypoints_xy must have shape (N, 2)");
  const py::ssize_t n = keypoints.shape(0);
  // The keypoint rows set N, and the image and radius columns are each measured against it,
  // because the core receives them as parallel vectors where entry k describes observation k.
  if (images.shape(0) != n)
    h::raise_value_error(
        fmt::format("{} has {} entries but keypoints_xy has {}", "track_image_indexes", images.shape(0), n));
  if (radii.shape(0) != n)
    h::raise_value_error(
        fmt::format("{} has {} entries but keypoints_xy has {}", "radii_px", radii.shape(0), n));
  const auto count = static_cast<std::size_t>(sizes.shape(0));
  const std::vector<std::uint32_t> image_column = column<std::uint32_t>(images);
  // With 3 images the accepted indexes are 0, 1 and 2. With no images the first observation
  // already fails, while an empty observation list passes whatever the image count is.
  for (std::uint32_t i : image_column)
    if (i >= count)
      h::raise_value_error(
          fmt::format("track_image_indexes contains {}, out of range for {} images", i, count));
  const auto size_rows = pair_rows<std::uint32_t>(sizes);
  const auto xy = pair_rows<double>(keypoints);
  const std::vector<float> r = column<float>(radii);
  // The lambda captures by reference but touches only local vectors and an integer, which outlive
  // the call. No Python object may be used inside it, because the lock is not held there.
  auto built =
      h::without_gil([&] { return oc::ObservationCoverage::build(size_rows, image_column, xy, r, cell_px); });
  // The core reports failure as a value, so the Python exception can be raised here, after the
  // unlocked section has ended. A failed allocation becomes MemoryError and every other kind
  // becomes ValueError, both with the core's own message.
  if (!built) {
    if (built.error().kind == oc::CoverageError::Kind::OutOfMemory)
      h::raise(PyExc_MemoryError, built.error().message());
    h::raise_value_error(built.error().message());
  }
  // The grids are moved out of the result, which avoids holding two copies of them at once.
  return PyObservationCoverage{std::move(*built)};
}

// check_batch: run after every argument of the method is converted.
void validate_batch(const py::array& images, const py::array& xy, std::size_t count) {
  // The column count is tested first because pair_rows depends on it. Then the lengths are
  // compared, and last the indexes are scanned, so a batch with several mistakes reports its shape
  // before its contents. An empty batch passes.
  if (xy.shape(1) != 2) h::raise_value_error("xy must have shape (M, 2)");
  if (images.shape(0) != xy.shape(0))
    h::raise_value_error(
        fmt::format("image_indexes has {} entries but xy has {}", images.shape(0), xy.shape(0)));
  h::ArrayElements<std::uint32_t> e(images);
  for (std::uint32_t i : e.span())
    if (i >= count)
      h::raise_value_error(fmt::format("image_indexes contains {}, out of range for {} images", i, count));
}

// Compares lengths only: a zero, negative or NaN radius is let through and answered with 0 by the
// query. It is called after validate_batch, so once it passes, the images, positions and radii all
// have the same number of rows.
void validate_radii(const py::array& radii, const py::array& xy) {
  if (radii.shape(0) != xy.shape(0))
    h::raise_value_error(fmt::format("radius_px has {} entries but xy has {}", radii.shape(0), xy.shape(0)));
}

// Reads argument 0, so a caller must bind image_index first. The value is compared at 64 bits
// before it is narrowed: with 3 images, 4294967296 is refused, whereas narrowing first would turn
// it into index 0.
std::uint32_t image_index_arg(const h::BoundArgs& a, const oc::ObservationCoverage& c) {
  const std::uint64_t index = h::convert_arg(a, 0, h::to_u64);
  if (index >= c.image_count())
    h::raise_value_error(fmt::format("image_index {} is out of range for {} images", index, c.image_count()));
  return static_cast<std::uint32_t>(index);
}

}  // namespace

void add_observation_coverage_class(py::module_& m) {
  using W = PyObservationCoverage;
  // The docstrings start with a signature line closed by "--", the form from which CPython takes a
  // text signature. These lines are written by hand, so a renamed or added argument has to be
  // changed both there and in the matching bind_args list.
  auto cls = h::make_class<W>(
      m, "ObservationCoverage",
      "ObservationCoverage(image_sizes, track_image_indexes, keypoints_xy, radii_px, cell_px=4)\n--\n\n"
      "Per-image occupancy grids counting the observation footprints that contain each cell's centre.\n\n"
      "Parameters: image_sizes: uint32 (I, 2), [width, height] of each image in pixels; track_image_indexes: "
      "uint32 (N,), the image of each observation, below I; keypoints_xy: float64 (N, 2), each observation's "
      "pixel position; radii_px: float32 (N,), its footprint radius in pixels (a closed disk; a radius that "
      "is not finite and positive, or a keypoint that is not finite, adds nothing); cell_px (default 4): the "
      "cell size in pixels, each image having ceil(width / cell_px) x ceil(height / cell_px) cells whose "
      "counts saturate at 255.\n"
      "Returns: ObservationCoverage, unchanged after construction.\n"
      "Conventions: pixel (x, y) has x to the right and y down from the image's top-left corner; cell (k, j) "
      "covers [k*cell_px, (k+1)*cell_px) x [j*cell_px, (j+1)*cell_px), its centre ((k+0.5)*cell_px, "
      "(j+0.5)*cell_px).\n"
      "Raises: ValueError if cell_px is 0, image_sizes is not (I, 2), keypoints_xy not (N, 2), "
      "track_image_indexes or radii_px has other than N entries, an image index is at or beyond I, or the "
      "grids would take more cells than a process can address; MemoryError if they cannot be allocated; "
      "TypeError if an array has another dtype or dimension count; OverflowError if cell_px is outside "
      "0..4294967295.");
  {
    // The setting lasts as long as this object, so the braces confine it to the constructor.
    // Without it pybind11 would put its own generic args and kwargs signature ahead of the
    // handwritten one.
    py::options options;
    options.disable_function_signatures();
    // The factory takes raw args and kwargs so that bind_args does the name matching, as in the
    // methods. pybind11 moves the returned struct into the new Python instance.
    cls.def(
        py::init([](py::args args, py::kwargs kwargs) { return construct(args, kwargs); }),
        py::doc(
            "__init__(self, image_sizes, track_image_indexes, keypoints_xy, radii_px, cell_px=4)\n--\n\n"));
  }

  // Returns a fresh array, so writing to it from Python leaves the grids as they were.
  h::def_method(
      cls, "grid",
      [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
        auto a = h::bind_args("ObservationCoverage.grid()", {h::req("image_index")}, args, kwargs);
        const std::uint32_t i = image_index_arg(a, w.value);
        // The core gives columns first while the NumPy shape needs rows first. An image of 10 x 6
        // pixels with 4-pixel cells has 3 columns and 2 rows, so the array has shape (2, 3).
        const auto [cols, rows] = w.value.grid_sizes()[i];
        py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
        const auto counts = w.value.counts(i);
        // A count takes one byte, so the number of counts is also the number of bytes. An image
        // without cells is skipped because memcpy must not be given a null pointer, even for zero
        // bytes, and an empty span may hold one.
        if (!counts.empty()) std::memcpy(out.mutable_data(), counts.data(), counts.size());
        return out;
      },
      "grid($self, image_index)\n--\n\n"
      "A copy of one image's cell counts.\n\n"
      "Parameters: image_index: int, below image_count.\n"
      "Returns: uint8 array (height_cells, width_cells), row j being grid row j (cells j*cell_px to "
      "(j+1)*cell_px down the image).\n"
      "Raises: ValueError if image_index is at or beyond image_count; OverflowError if it is negative.");

  h::def_method(
      cls, "counts_at",
      [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
        auto a = h::bind_args("ObservationCoverage.counts_at()", {h::req("image_indexes"), h::req("xy")},
                              args, kwargs);
        const py::array images = h::array_arg<std::uint32_t>(a, 0, 1);
        const py::array xy = h::array_arg<double>(a, 1, 2);
        // Has to come before pair_rows and the core call, which are given the rows and indexes
        // without further checks here.
        validate_batch(images, xy, w.value.image_count());
        const std::vector<std::uint32_t> i = column<std::uint32_t>(images);
        const auto p = pair_rows<double>(xy);
        // The inner call finishes first and yields a plain vector; the array is made from it
        // afterwards, with the lock held again. For 4-pixel cells, the point (9.5, 3) reads column
        // 2 of row 0.
        return h::adopt_column(h::without_gil([&] { return w.value.counts_at(i, p); }));
      },
      "counts_at($self, image_indexes, xy)\n--\n\n"
      "The count of the cell under each query point.\n\n"
      "Parameters: image_indexes: uint32 (M,), each below image_count; xy: float64 (M, 2), pixel positions.\n"
      "Returns: uint8 array (M,), the count of the cell in column floor(x / cell_px) and row floor(y / "
      "cell_px); "
      "0 for a coordinate that is not finite or is below zero, and outside the grid.\n"
      "Conventions: pixel (x, y) has x to the right and y down from the image's top-left corner.\n"
      "Raises: ValueError if xy is not (M, 2), image_indexes has other than M entries or an index is at or "
      "beyond image_count; TypeError if an array has another dtype or dimension count.");

  h::def_method(
      cls, "covered_fraction",
      [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
        auto a = h::bind_args("ObservationCoverage.covered_fraction()",
                              {h::req("image_indexes"), h::req("xy"), h::req("radius_px")}, args, kwargs);
        const py::array images = h::array_arg<std::uint32_t>(a, 0, 1);
        const py::array xy = h::array_arg<double>(a, 1, 2);
        const py::array radii = h::array_arg<float>(a, 2, 1);
        // The batch check comes first, so a mismatch between image_indexes and xy is reported
        // before one in radius_px.
        validate_batch(images, xy, w.value.image_count());
        validate_radii(radii, xy);
        const std::vector<std::uint32_t> i = column<std::uint32_t>(images);
        const auto p = pair_rows<double>(xy);
        const std::vector<float> r = column<float>(radii);
        // If 8 cell centres lie in a disk and 6 of those cells have a count above 0, the result is
        // 0.75; how high the counts are makes no difference.
        return h::adopt_column(h::without_gil([&] { return w.value.covered_fraction(i, p, r); }));
      },
      "covered_fraction($self, image_indexes, xy, radius_px)\n--\n\n"
      "Of the cells whose centres lie in each query disk, the share that some footprint covers.\n\n"
      "Parameters: image_indexes: uint32 (M,), each below image_count; xy: float64 (M, 2), disk centres in "
      "pixels; radius_px: float32 (M,), closed-disk radii in pixels.\n"
      "Returns: float32 array (M,), covered cells over cells in the disk (inside the grid); 0 when no cell "
      "centre falls in the disk, a coordinate is not finite or the radius is not finite and positive.\n"
      "Conventions: pixel (x, y) has x to the right and y down from the image's top-left corner.\n"
      "Raises: ValueError if xy is not (M, 2), image_indexes or radius_px has other than M entries or an "
      "index is at or beyond image_count; TypeError if an array has another dtype or dimension count.");

  h::def_method(
      cls, "uncovered_sectors",
      [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
        auto a = h::bind_args(
            "ObservationCoverage.uncovered_sectors()",
            {h::req("image_indexes"), h::req("xy"), h::req("radius_px"), h::req("n_sectors")}, args, kwargs);
        const py::array images = h::array_arg<std::uint32_t>(a, 0, 1);
        const py::array xy = h::array_arg<double>(a, 1, 2);
        const py::array radii = h::array_arg<float>(a, 2, 1);
        // Conversion and range check fail differently: -1 does not fit the unsigned type and gives
        // OverflowError, while 33 converts and is then refused with ValueError.
        const std::uint32_t sectors = h::u32_arg(a, 3);
        // The answer holds one bit per sector in a 32-bit integer, which sets the upper limit, and
        // zero sectors would leave the sector width undefined. This runs before the arrays are
        // compared with each other.
        if (sectors < 1 || sectors > 32)
          h::raise_value_error(fmt::format("n_sectors must be between 1 and {}, got {}", 32, sectors));
        validate_batch(images, xy, w.value.image_count());
        validate_radii(radii, xy);
        const std::vector<std::uint32_t> i = column<std::uint32_t>(images);
        const auto p = pair_rows<double>(xy);
        const std::vector<float> r = column<float>(radii);
        // With 4 sectors of 90 degrees, an uncovered cell as far below the point as it is to its
        // left lies at 135 degrees, since y grows downwards. That is sector 1, so bit 1 is set and
        // the value is 2 if no other sector has one.
        return h::adopt_column(h::without_gil([&] { return w.value.uncovered_sectors(i, p, r, sectors); }));
      },
      "uncovered_sectors($self, image_indexes, xy, radius_px, n_sectors)\n--\n\n"
      "Which angular sectors around each query point still hold an uncovered cell of its disk.\n\n"
      "Parameters: image_indexes: uint32 (M,), each below image_count; xy: float64 (M, 2), query points in "
      "pixels; radius_px: float32 (M,), closed-disk radii in pixels; n_sectors: int from 1 to 32, equal "
      "sectors, sector k spanning the angles [k, k + 1) * 2*pi / n_sectors of atan2(dy, dx).\n"
      "Returns: uint32 array (M,), bit k set when a cell with count 0 whose centre lies in the disk (other "
      "than one centred exactly on the point) falls in sector k; 0 for a coordinate that is not finite or a "
      "radius that is not finite and positive.\n"
      "Conventions: pixel (x, y) has x to the right and y down, so sector 0 starts to the right of the point "
      "and the angles turn towards down.\n"
      "Raises: ValueError if n_sectors is outside 1..32 (checked first), xy is not (M, 2), image_indexes or "
      "radius_px has other than M entries or an index is at or beyond image_count; TypeError if an array "
      "has another dtype or dimension count; OverflowError if n_sectors is negative or above 4294967295.");

  h::def_method(
      cls, "image_covered_fraction",
      [](const W& w, py::args args, py::kwargs kwargs) -> py::object {
        auto a = h::bind_args("ObservationCoverage.image_covered_fraction()", {h::req("image_index")}, args,
                              kwargs);
        const std::uint32_t i = image_index_arg(a, w.value);
        // Widening is exact but does not add precision: a share of one third reaches Python as
        // 0.3333333432674408, so comparisons there should allow for 32-bit rounding.
        return py::float_(static_cast<double>(w.value.image_covered_fraction(i)));
      },
      "image_covered_fraction($self, image_index)\n--\n\n"
      "The share of one image's cells that some footprint covers.\n\n"
      "Parameters: image_index: int, below image_count.\n"
      "Returns: float, computed in 32 bits; 0.0 for an image without cells.\n"
      "Raises: ValueError if image_index is at or beyond image_count; OverflowError if it is negative.");

  // Both properties are getters without setters, in keeping with grids that were sized once from
  // these values.
  h::def_readonly(
      cls, "cell_px", [](const W& w) { return w.value.cell_px(); }, "Grid cell size in pixels.\n\nReturns: int, the cell_px the coverage was built with.");
  h::def_readonly(
      cls, "image_count", [](const W& w) { return w.value.image_count(); },
      "Number of images the coverage spans.\n\nReturns: int, the rows of image_sizes.");
  // Built from the two stored sizes alone, so printing an object stays cheap however large its
  // grids are.
  cls.def("__repr__", [](const W& w) {
    return fmt::format("ObservationCoverage(images={}, cell_px={})", w.value.image_count(),
                       w.value.cell_px());
  });
}

}  // namespace orvane_py::analysis::observation_coverage
