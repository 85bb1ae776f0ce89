#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"

#include "orvane_core/bench/track_at_pixel/members/forest_images.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/io/matches_file.hpp"
#include "orvane_py/reconstruction/edited.hpp"
#include "orvane_py/spatial/lazy_forest.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_py::bench::nearby {

namespace h = orvane_py::helpers;
namespace tap = orvane_core::bench::track_at_pixel;

nb::ImageKeypoints keypoints_item(py::handle item) {
  if (!PyTuple_Check(item.ptr())) h::raise_not_instance(item, "tuple");
  auto part = [&](Py_ssize_t i) {
    PyObject* p = PyTuple_GetItem(item.ptr(), i);
    if (p == nullptr) throw py::error_already_set();
    return py::handle(p);
  };
  const py::handle positions = part(0);
  const py::handle shapes = part(1);
  return read_keypoints(h::to_array<float>(positions, 2), h::to_array<float>(shapes, 3));
}

namespace sources_local {

enum Slot { kEdited, kForest, kKeypoints, kMatches, kSift };

[[noreturn]] void count_refused(const char* input, std::size_t entries, std::size_t images) {
  refused(fmt::format("{} has {} entries, but the reconstruction has {} images", input, entries, images));
}

std::unique_ptr<PyNearbyTrackSources> construct(const py::args& args, const py::kwargs& kwargs) {
  const auto a = h::bind_args("NearbyTrackSources()",
                              {h::req("edited"), h::kw_opt("forest"), h::kw_opt("keypoints"), h::kw_opt("matches"),
                               h::kw_opt("sift")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEdited], "edited");
  if (a.given(kForest))
    h::with_note("forest", [&] { h::instance<spatial::kdf::PyLazyKdForest>(a[kForest], "LazyKdForest"); });
  if (a.given(kKeypoints) && !PyList_Check(a[kKeypoints].ptr()))
    h::with_note("keypoints", [&] { h::raise_not_instance(a[kKeypoints], "list"); });
  const io::PyMatchesFile* matches = nullptr;
  if (a.given(kMatches))
    matches = &h::with_note("matches", [&]() -> io::PyMatchesFile& {
      return h::instance<io::PyMatchesFile>(a[kMatches], "MatchesFile");
    });
  std::vector<std::filesystem::path> sift;
  if (a.given(kSift))
    sift = h::with_note("sift", [&] {
      std::vector<std::filesystem::path> paths;
      for (const py::object& item : h::sequence_of(a[kSift]))
        paths.push_back(h::to_path(item, fmt::format("sift[{}]", paths.size())));
      return paths;
    });

  auto out = std::make_unique<PyNearbyTrackSources>();
  std::vector<std::string> names;
  {
    h::BorrowFlag::Shared read(edited.borrow);
    const auto& base = edited.value.base();
    for (const auto& im : base.image_table.images) names.push_back(im.name);
  }
  const std::size_t n = names.size();
  out->image_count = n;
  out->forest = py::none();
  if (a.given(kForest)) {
    const auto& forest = a[kForest].cast<const spatial::kdf::PyLazyKdForest&>();
    // An index over another image list would name the wrong photographs, or none.
    if (auto refusal = tap::members::check_forest_images(forest.forest, n)) refused(refusal->reason);
    out->forest = py::reinterpret_borrow<py::object>(a[kForest]);
  }

  if (a.given(kKeypoints)) {
    const py::list list = py::reinterpret_borrow<py::list>(a[kKeypoints]);
    if (list.size() != n) count_refused("keypoints", list.size(), n);
    std::vector<nb::ImageKeypoints> keypoints;
    keypoints.reserve(n);
    h::with_note("keypoints", [&] {
      for (const py::handle item : list) keypoints.push_back(keypoints_item(item));
    });
    out->keypoints = std::move(keypoints);
  }

  if (matches != nullptr) {
    h::BorrowFlag::Shared read(matches->borrow);
    auto clusters = tap::neighbourhood::MatchesClusters::create(matches->value, names);
    if (!clusters) refused_error(clusters.error());
    out->clusters = std::move(*clusters);
  }

  if (a.given(kSift)) {
    if (sift.size() != n) count_refused("sift", sift.size(), n);
    auto read = h::without_gil([&] { return orvane_sift_format::read_sift_features_parallel(sift); });
    if (!read) refused(read.error());
    std::vector<nb::ImageDescriptors> descriptors;
    descriptors.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Rows are 128 bytes; a file whose descriptor bytes are not whole rows is refused, not trusted.
      if ((*read)[i].descriptors.size() % nb::kDescriptorBytes != 0)
        refused(fmt::format("{}: descriptors come in rows of 128", sift[i].string()));
    }
    if (!out->keypoints) {
      std::vector<nb::ImageKeypoints> keypoints(n);
      for (std::size_t i = 0; i < n; ++i) {
        keypoints[i].positions = std::move((*read)[i].positions_xy);
        keypoints[i].affine_shapes = std::move((*read)[i].affine_shapes);
      }
      out->keypoints = std::move(keypoints);
    }
    for (auto& features : *read) descriptors.emplace_back(std::move(features.descriptors));
    out->descriptors = std::move(descriptors);
  }
  out->rays = std::make_unique<nb::KeypointRays>(n);
  return out;
}

const char* truth(bool v) { return v ? "true" : "false"; }

}  // namespace sources_local

void add_sources_class(py::module_& m) {
  using namespace sources_local;
  auto cls = h::make_class<PyNearbyTrackSources>(
      m, "NearbyTrackSources",
      "NearbyTrackSources(edited, *, forest=None, keypoints=None, matches=None, sift=None)\n--\n\n"
      "What the matching sources of the nearby-track search read beside the reconstruction and the photographs, "
      "gathered once per capture.\n\n"
      "Every input after edited may be left out; a source whose input is missing finds nothing. Only the image "
      "count and names of edited are read, and no reference to it is kept. The .sift files are read in "
      "parallel without the interpreter lock. The object never changes, apart from a cache of keypoint rays "
      "filled per image on first use and kept per camera, so it serves any number of queries from any thread.\n\n"
      "Parameters: edited: EditedReconstruction; forest (default None): LazyKdForest, the SIFT index over the "
      "reconstruction's images in its order; keypoints (default None): list with one tuple (positions, "
      "affine_shapes) per image, float32 (N, 2) and float32 (N, 2, 2); matches (default None): MatchesFile of "
      "a cluster-patches file; sift (default None): sequence of one .sift path per image, giving the "
      "descriptors, and the keypoints when keypoints is left out.\n"
      "Returns: a new NearbyTrackSources.\n"
      "Conventions: pixel positions are full-resolution (x, y), x to the right and y down.\n"
      "Raises: ValueError \"<input> has <k> entries, but the reconstruction has <n> images\" for keypoints or "
      "sift, \"positions must be (N, 2) and affine_shapes (N, 2, 2) for N=<n>\", \"the SIFT index covers <k> "
      "images, but the reconstruction has <n> images\", the clusters' refusal of a pairs file, \"<path>: "
      "<error>\" for a .sift file that cannot be read, \"<path>: descriptors come in rows of 128\"; TypeError "
      "for an argument of the wrong type, a str for sift included; IndexError for a keypoints tuple of fewer "
      "than two items.");
  py::options options;
  options.disable_function_signatures();
  cls.def(py::init([](py::args args, py::kwargs kwargs) { return construct(args, kwargs); }),
          py::doc("__init__(self, edited, *, forest=None, keypoints=None, matches=None, sift=None)\n--\n\n"
                  "Gather the inputs of the nearby-track sources once per capture.\n\n"
                  "Parameters: edited: EditedReconstruction; forest (default None): LazyKdForest; keypoints "
                  "(default None): list of (positions, affine_shapes) tuples, one per image; matches (default "
                  "None): MatchesFile of a cluster-patches file; sift (default None): sequence of .sift paths, one "
                  "per image.\n"
                  "Returns: None."));
  h::def_readonly(cls, "has_guided", [](const PyNearbyTrackSources& s) { return s.has_guided(); },
                  "Whether both keypoints and descriptors are held, so guided matching can run.\n\n"
                  "Returns: bool.");
  h::def_readonly(cls, "has_clusters", [](const PyNearbyTrackSources& s) { return s.has_clusters(); },
                  "Whether the clusters of a cluster-patches file are held.\n\nReturns: bool.");
  h::def_readonly(cls, "has_constellation",
                  [](const PyNearbyTrackSources& s) { return s.has_constellation(); },
                  "Whether both the forest and keypoints are held, so the constellation query can run.\n\n"
                  "Returns: bool.");
  cls.def("__repr__", [](const PyNearbyTrackSources& s) {
    const std::string clusters =
        s.clusters ? fmt::format("{}", s.clusters->cluster_starts().empty() ? 0 : s.clusters->cluster_starts().size() - 1)
                   : std::string("none");
    return fmt::format("NearbyTrackSources({} images, clusters: {}, guided: {}, constellation: {})", s.image_count,
                       clusters, truth(s.has_guided()), truth(s.has_constellation()));
  });
}

}  // namespace orvane_py::bench::nearby
