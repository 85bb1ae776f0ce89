/*
 * Hands a covisibility record's image groups to Python one at a time. `make_seed_image_groups`
 * ties the parent object to an all-false mask and the step's options; each `__next__` passes the
 * parent's record and that mask to the core step and wraps the result as a group object. The mask
 * carries the progress from one step to the next, so an iterator cannot be rewound, and starting
 * over takes a new one. Once the garbage collector has cleared the parent, iteration ends.
 */
#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/module_helpers.hpp"
#include "orvane_py/matching/covisibility/covisibility.hpp"

namespace orvane_py::matching::covisibility {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
using G = PySeedImageGroup;
using It = PySeedImageGroups;

// The iterator behind a Python object, or null while the object is still being built.
It* iterator_of(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  auto v_h = inst->get_value_and_holder();
  // The collector can reach an object that pybind11 has allocated but not yet filled. Without both
  // tests, the traverse and clear hooks would read an iterator that does not exist.
  if (!v_h.holder_constructed() || v_h.value_ptr() == nullptr) return nullptr;
  return v_h.value_ptr<It>();
}

// The iterator holds its parent, so it takes part in garbage collection.
void setup_gc(PyHeapTypeObject* heap_type) {
  auto* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
    // Instances of a heap type own a reference to their type, so the type is visited as well.
    // `Py_VISIT` returns from the lambda when the visitor gives a nonzero result and skips a null
    // pointer, which covers a parent already cleared.
    Py_VISIT(Py_TYPE(self));
    if (It* it = iterator_of(self)) Py_VISIT(it->parent.ptr());
    return 0;
  };
  type->tp_clear = [](PyObject* self) -> int {
    // Dropping the parent reference breaks a cycle that runs through this iterator. The object may
    // still be reachable from a finalizer, so `next_group` tests for the empty parent.
    if (It* it = iterator_of(self)) it->parent = py::object();
    return 0;
  };
}

// Runs one core step and returns its group, or raises StopIteration. The inner block ends the
// exclusive borrow before the result is turned into a Python object; only the step itself needs
// the mask to itself.
py::object next_group(It& self) {
  std::optional<core::SeedImageGroup> group;
  {
    h::BorrowFlag::Exclusive step(self.borrow);
    // A parent cleared by the collector has nothing left to give.
    if (!self.parent) throw py::stop_iteration();
    const auto& parent = self.parent.cast<const PyClusterCovisibility&>();
    // The mask length was taken from this same parent, whose record never changes, so the span has
    // one entry for each of its images.
    group = parent.value.next_seed_image_group(std::span<bool>(self.excluded.get(), self.num_images),
                                               self.params);
  }
  // The end is not recorded anywhere: a further call runs the step again on the mask as it stands.
  if (!group) throw py::stop_iteration();
  return py::cast(G{std::move(*group), {}});
}

// Shows the first and last image as a range, which are the smallest and largest because the images
// are sorted. Images 2, 5 and 9 print as "3 images 2..9"; an empty group prints 0..0, as `front()`
// and `back()` must not be called on an empty vector.
std::string group_repr(const core::SeedImageGroup& g) {
  const std::size_t n = g.images.size();
  return fmt::format("SeedImageGroup({} images {}..{}, seed_pair=({}, {}), seed_shared={})", n,
                     n ? g.images.front() : 0u, n ? g.images.back() : 0u, g.seed_pair.first,
                     g.seed_pair.second, g.seed_shared);
}

}  // namespace

py::object make_seed_image_groups(py::handle parent, const core::SeedGroupParams& params) {
  // A parent of another type makes this cast throw before anything is allocated.
  const auto& cov = parent.cast<const PyClusterCovisibility&>();
  It it;
  // Takes a new reference, so the parent lives at least as long as the iterator holds it.
  it.parent = py::reinterpret_borrow<py::object>(parent);
  it.num_images = cov.value.num_images;
  it.excluded = std::make_unique<bool[]>(it.num_images);  // all false
  it.params = params;
  // The mask is a `unique_ptr`, so the iterator can only be moved into its Python object, not
  // copied.
  return py::cast(std::move(it));
}

void register_seed_image_groups(py::module_& m) {
  auto group = h::make_class<G>(
      m, "SeedImageGroup",
      "One greedy mutually covisible group of images, yielded by ``ClusterCovisibility.seed_image_groups``: "
      "the group itself, the edge it was grown from, and the covisibility evidence for the group's internal "
      "pairs.\n\n``pair_shared``, ``pair_displacement_magnitude`` and ``pair_displacement_vector`` are "
      "condensed upper triangles over ``images`` (the order of SciPy's ``pdist``), so a consumer classifying "
      "the group's motion regime does NumPy arithmetic on them.");
  h::def_getter(
      group, "images",
      [](const core::SeedImageGroup& g) { return h::adopt_column(std::vector<std::uint32_t>(g.images)); },
      "The group's image indexes, sorted ascending, as a uint32 numpy array.\n\n"
      "Returns: uint32 array (n,), a fresh copy.");
  h::def_getter(
      group, "seed_pair",
      [](const core::SeedImageGroup& g) { return py::make_tuple(g.seed_pair.first, g.seed_pair.second); },
      "The strongest remaining edge the group was grown from, (i, j) with i < j.\n\n"
      "Returns: tuple (i, j) of two ints.");
  h::def_getter(
      group, "seed_shared", [](const core::SeedImageGroup& g) { return g.seed_shared; },
      "That pair's shared-cluster count, the maximum over ``pair_shared``.\n\nReturns: int.");
  h::def_getter(
      group, "pair_shared",
      [](const core::SeedImageGroup& g) {
        // The group is const and stays usable, so the array gets its own copy. For four images the
        // six entries stand for the pairs (0,1), (0,2), (0,3), (1,2), (1,3), (2,3), counted as
        // positions in `images`.
        return h::adopt_column(std::vector<std::uint32_t>(g.pair_shared));
      },
      "The shared-cluster count of every internal pair, condensed upper-triangle order, as a uint32 "
      "array.\n\nReturns: uint32 array (n (n - 1) / 2,), a fresh copy.");
  h::def_getter(
      group, "pair_displacement_magnitude",
      [](const core::SeedImageGroup& g) -> py::object {
        if (!g.pair_displacement_magnitude) return py::none();
        return h::adopt_column(std::vector<float>(*g.pair_displacement_magnitude));
      },
      "The mean displacement magnitude of every internal pair, pixels, as a float32 array in pair order (0 "
      "for a "
      "pair without a record), or None when the parent has no positions.\n\n"
      "Returns: None, or float32 array (n (n - 1) / 2,), a fresh copy.");
  h::def_getter(
      group, "pair_displacement_vector",
      [](const core::SeedImageGroup& g) -> py::object {
        if (!g.pair_displacement_vector) return py::none();
        std::vector<float> flat;
        flat.reserve(2 * g.pair_displacement_vector->size());
        // Lays the vectors end to end to match the two-column shape below: (1, 2) and (3, 4)
        // become 1, 2, 3, 4 with shape (2, 2).
        for (const auto& v : *g.pair_displacement_vector) flat.insert(flat.end(), v.begin(), v.end());
        return h::adopt_vector(std::move(flat), {g.pair_displacement_vector->size(), 2});
      },
      "The mean displacement vector of every internal pair, from the earlier image to the later one, as a "
      "float32 (n_pairs, 2) array ((0, 0) for a pair without a record), or None when the parent has no "
      "positions.\n\nReturns: None, or float32 array (n (n - 1) / 2, 2), a fresh copy.");
  {
    // `py::options` restores the former settings when it is destroyed, so the block limits the
    // change to `__repr__`.
    py::options options;
    options.disable_function_signatures();
    group.def("__repr__", [](const G& g) {
      h::BorrowFlag::Shared read(g.borrow);
      return group_repr(g.value);
    });
  }

  py::options options;
  options.disable_function_signatures();
  // No constructor is bound, so Python code gets an iterator only through
  // `make_seed_image_groups`. The setup callback has to run while the type is being created, since
  // the collector flag and hooks must be in place before the type is ready.
  py::class_<It> it(
      m, "ClusterCovisibilitySeedImageGroups", py::is_final(), py::custom_type_setup(setup_gc),
      "A lazy iterator over a ClusterCovisibility's seed image groups. It holds a reference to its "
      "parent and the mask of images already grouped; each step re-runs the shared core step "
      "against the parent's counts, so the sequence is identical to the core's iteration.");
  h::append_all(m, "ClusterCovisibilitySeedImageGroups");
  // Returns the very object it was called on, so two loops over one iterator share its mask and
  // the second goes on where the first stopped.
  it.def("__iter__", [](py::handle self) {
    h::BorrowFlag::Shared read(self.cast<const It&>().borrow);
    return py::reinterpret_borrow<py::object>(self);
  });
  it.def("__next__", next_group);
}

}  // namespace orvane_py::matching::covisibility
