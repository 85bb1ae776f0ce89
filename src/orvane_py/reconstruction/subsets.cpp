// Point and image subsets of a reconstruction, each a new object.

#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <vector>

#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;

namespace {

constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

bool contiguous(const py::array& a) { return (a.flags() & py::array::c_style) != 0; }

py::object filter_points_by_mask(const PyZuvoReconstruction& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.filter_points_by_mask()", {h::req("mask")}, args, kwargs);
  const py::array mask = h::array_arg<bool>(a, 0, 1);
  const auto n = static_cast<std::size_t>(mask.shape(0));
  if (n != 0 && !contiguous(mask)) h::raise_value_error(std::string("mask must be a contiguous array: ") + kNotContiguous);
  if (n != self.value.point_count())
    h::raise_value_error(fmt::format("mask length ({}) must match point count ({})", n, self.value.point_count()));
  h::ArrayReadBorrow borrow(mask);
  const auto* flags = static_cast<const bool*>(mask.data());
  const std::vector<bool> keep(flags, flags + n);
  return wrap(self.value.filter_points_by_mask(keep));
}

py::object subset_by_image_indices(const PyZuvoReconstruction& self, py::args args, py::kwargs kwargs) {
  h::BorrowFlag::Shared read(self.borrow);
  auto a = h::bind_args("ZuvoReconstruction.subset_by_image_indices()",
                        {h::req("image_indices"), h::opt("drop_orphaned_points")}, args, kwargs);
  const py::array indices = h::array_arg<std::uint32_t>(a, 0, 1);
  const bool drop = a.present(1) ? h::convert_arg(a, 1, h::to_bool) : false;
  const auto n = static_cast<std::size_t>(indices.shape(0));
  if (n != 0 && !contiguous(indices))
    h::raise_value_error(std::string("image_indices must be a contiguous array: ") + kNotContiguous);
  h::ArrayReadBorrow borrow(indices);
  const std::span<const std::uint32_t> view(static_cast<const std::uint32_t*>(indices.data()), n);
  auto r = self.value.subset_by_image_indices(view, drop);
  if (!r) h::raise_value_error(r.error().message());
  return wrap(std::move(*r));
}

}  // namespace

void add_subset_members(py::class_<PyZuvoReconstruction>& cls) {
  h::def_method(cls, "subset_by_image_indices", &subset_by_image_indices,
                "subset_by_image_indices($self, image_indices, drop_orphaned_points=False)\n--\n\nA new "
                "reconstruction of the chosen images, in the order given; with `drop_orphaned_points`\nthe points "
                "left without observations go too.");
  h::def_method(cls, "filter_points_by_mask", &filter_points_by_mask,
                "filter_points_by_mask($self, mask)\n--\n\nA new reconstruction of the points whose `mask` entry "
                "is true, renumbered in order.");
}

}  // namespace orvane_py::reconstruction
