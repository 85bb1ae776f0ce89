// Point and image subsets of a reconstruction, each a new object.

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <vector>

#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;

namespace {

// Tail shared by both methods' messages, each of which puts its own argument name in front.
constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// Tests NumPy's C-contiguous flag. A slice such as a[::2] of ten entries has gaps between its
// elements and fails.
bool contiguous(const py::array& a) { return (a.flags() & py::array::c_style) != 0; }

// The contiguity test comes before the length test, so a strided mask of the wrong length is
// reported as not contiguous. The GIL is held throughout.
py::object filter_points_by_mask(const PyZuvoReconstruction& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.filter_points_by_mask()", {h::req("mask")}, args, kwargs);
  const py::array mask = h::array_arg<bool>(a, 0, 1);
  const auto n = static_cast<std::size_t>(mask.shape(0));
  // An empty mask skips this test, as it has no elements to read; it then passes the length test
  // just for a reconstruction without points.
  if (n != 0 && !contiguous(mask)) h::raise_value_error(std::string("mask must be a contiguous array: ") + kNotContiguous);
  if (n != self.value.point_count())
    h::raise_value_error(fmt::format("mask length ({}) must match point count ({})", n, self.value.point_count()));
  // Taken before the first read of the buffer and kept until return.
  h::ArrayReadBorrow borrow(mask);
  const auto* flags = static_cast<const bool*>(mask.data());
  // Copies the n flags by walking a bare pointer, which is why gaps between elements had to be
  // refused above. The length test guarantees one flag per point.
  const std::vector<bool> keep(flags, flags + n);
  return wrap(self.value.filter_points_by_mask(keep));
}

// Unlike the mask, the indices are passed on as a view of the array's own memory, so the array and
// its borrow must last until the subset has been built.
py::object subset_by_image_indices(const PyZuvoReconstruction& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.subset_by_image_indices()",
                        {h::req("image_indices"), h::opt("drop_orphaned_points")}, args, kwargs);
  const py::array indices = h::array_arg<std::uint32_t>(a, 0, 1);
  // Left out, the flag is false, and points that lose their observations stay.
  const bool drop = a.present(1) ? h::convert_arg(a, 1, h::to_bool) : false;
  const auto n = static_cast<std::size_t>(indices.shape(0));
  if (n != 0 && !contiguous(indices))
    h::raise_value_error(std::string("image_indices must be a contiguous array: ") + kNotContiguous);
  h::ArrayReadBorrow borrow(indices);
  // The span walks consecutive elements, so it relies on the contiguity test. An empty array gives
  // a span of length 0.
  const std::span<const std::uint32_t> view(static_cast<const std::uint32_t*>(indices.data()), n);
  auto r = self.value.subset_by_image_indices(view, drop);
  // Index values are not checked in this function; a refusal comes back from the call as an error
  // value, and its message becomes the ValueError.
  if (!r) h::raise_value_error(r.error().message());
  return wrap(std::move(*r));
}

}  // namespace

// Both methods return newly wrapped objects, and take self by const reference.
void add_subset_members(py::class_<PyZuvoReconstruction>& cls) {
  h::def_method(cls, "subset_by_image_indices", &subset_by_image_indices,
                h::doc({R"doc(subset_by_image_indices($self, image_indices, drop_orphaned_points=False)
--

A new reconstruction of the chosen images, in the order given; with drop_orphaned_points the points left without observations go too.

Observations of other images go, and so do rig frames without a kept image; rig and sensor definitions stay.

Parameters: image_indices: uint32 array (n,), contiguous, distinct indexes below the image count (exactly
this dtype; lists are refused); drop_orphaned_points (default False): also remove the points left without
observations, renumbering the rest.
Returns: ZuvoReconstruction; this one is unchanged.
Raises: ValueError "image index <i> out of bounds (image_count=<n>)", "duplicate image index <i> in
selection" or "image_indices must be a contiguous array: ..."; TypeError naming the argument for another
type, dtype or number of dimensions.)doc"}));
  h::def_method(cls, "filter_points_by_mask", &filter_points_by_mask,
                h::doc({R"doc(filter_points_by_mask($self, mask)
--

A new reconstruction of the points whose mask entry is true, renumbered in order.

Parameters: mask: bool array (M,), contiguous, one entry per point.
Returns: ZuvoReconstruction whose kept points keep their order and their tracks; this one is unchanged.
Raises: ValueError "mask length (<n>) must match point count (<M>)" or "mask must be a contiguous array:
..."; TypeError naming mask for another type, dtype or number of dimensions.)doc"}));
}

}  // namespace orvane_py::reconstruction
