#include <fmt/format.h>
#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/csr_args.hpp"
#include "orvane_py/helpers/u8_arrays.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/matches_file.hpp"
#include "orvane_py/matching/covisibility/covisibility.hpp"

namespace orvane_py::matching::covisibility {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace disp = core::displacement;
using W = PyClusterCovisibility;

constexpr const char* kNoPositions =
    "constructed without positions_xy \u2014 displacement queries are unavailable";

// The object's dtype name for a refusal, "?" when it has none.
std::string dtype_or_unknown(py::handle obj) {
  try {
    return h::dtype_name(obj);
  } catch (py::error_already_set&) {
    return "?";
  }
}

std::uint64_t u64_arg(const h::BoundArgs& a, std::size_t i, std::uint64_t fallback) {
  if (!a.present(i)) return fallback;
  return io::io_arg(a, i, h::to_u64);
}
std::uint32_t u32_arg(const h::BoundArgs& a, std::size_t i, std::uint32_t fallback) {
  if (!a.present(i)) return fallback;
  return io::io_arg(a, i, h::to_u32);
}

void check_image(const W& self, std::uint32_t image) {
  if (image >= self.value.num_images)
    h::raise_value_error(
        fmt::format("image index {} out of range for {} images", image, self.value.num_images));
}

const disp::DisplacementNeighborhood& neighborhood_of(const W& self) {
  if (!self.value.neighborhood) h::raise_value_error(kNoPositions);
  return *self.value.neighborhood;
}

const disp::DisplacementTables& tables_of(const W& self) {
  if (!self.value.displacement) h::raise_value_error(kNoPositions);
  return *self.value.displacement;
}

template <class T>
py::array square_copy(const std::vector<T>& values, std::size_t n) {
  return h::adopt_vector(std::vector<T>(values), {n, n});
}

py::object wrap(std::expected<core::ClusterCovisibility, core::CovisibilityError>&& built) {
  if (!built) h::raise_value_error(built.error().message());
  return py::cast(W{std::move(*built), {}});
}

py::object from_arrays(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("ClusterCovisibility.from_arrays()",
                              {h::req("cluster_starts"), h::req("member_images"), h::req("num_images"),
                               h::opt("member_accepted"), h::opt("positions_xy"), h::opt("seed")},
                              args, kwargs);
  const std::uint64_t num_images = io::io_arg(a, 2, h::to_u64);
  const std::uint64_t seed = u64_arg(a, 5, 0);
  const py::array starts_array = h::extract_u32_1d(a[0], "cluster_starts");
  const py::array images_array = h::extract_u32_1d(a[1], "member_images");
  std::optional<py::array> mask_array;
  if (a.given(3)) {
    py::handle m = a[3];
    const bool ok = py::isinstance<py::array>(m) && py::reinterpret_borrow<py::array>(m).ndim() == 1 &&
                    py::reinterpret_borrow<py::array>(m).dtype().equal(py::dtype::of<bool>());
    if (!ok)
      h::raise_type_error(
          fmt::format("member_accepted must be a 1-D bool array, got {}", dtype_or_unknown(m)));
    mask_array = py::reinterpret_borrow<py::array>(m);
  }
  std::optional<std::vector<std::array<float, 2>>> positions;
  if (a.given(4)) {
    py::handle p = a[4];
    bool ok = false;
    if (py::isinstance<py::array>(p)) {
      const auto arr = py::reinterpret_borrow<py::array>(p);
      ok = arr.ndim() == 2 &&
           (arr.dtype().equal(py::dtype::of<float>()) || arr.dtype().equal(py::dtype::of<double>()));
    }
    if (!ok)
      h::raise_type_error(fmt::format("positions_xy must be an (M, 2) float32 or float64 array, got {}",
                                      dtype_or_unknown(p)));
    const auto width = py::reinterpret_borrow<py::array>(p).shape(1);
    if (width != 2)
      h::raise_value_error(fmt::format("positions_xy must be an (M, 2) array; got width {}", width));
    const h::F32Array values =
        h::float_array_f32(p, 2, "positions_xy must be an (M, 2) float32 or float64 array");
    positions.emplace(values.values.size() / 2);
    for (std::size_t r = 0; r < positions->size(); ++r)
      (*positions)[r] = {values.values[2 * r], values.values[2 * r + 1]};
  }
  const h::ArrayElements<std::uint32_t> starts(starts_array);
  const h::ArrayElements<std::uint32_t> images(images_array);
  std::optional<h::ArrayElements<std::uint8_t>> mask;
  if (mask_array) mask.emplace(*mask_array);
  std::optional<std::span<const std::uint8_t>> mask_view;
  if (mask) mask_view = mask->span();
  std::optional<std::span<const std::array<float, 2>>> positions_view;
  if (positions) positions_view = std::span<const std::array<float, 2>>(*positions);
  return wrap(core::ClusterCovisibility::from_clusters_with_positions(starts.span(), images.span(), mask_view,
                                                                      num_images, positions_view, seed));
}

py::object from_matches(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("ClusterCovisibility.from_matches()", {h::req("matches_file"), h::opt("seed")},
                              args, kwargs);
  const io::PyMatchesFile& file =
      *io::io_arg(a, 0, [](py::handle x) { return &h::instance<io::PyMatchesFile>(x, "MatchesFile"); });
  const std::uint64_t seed = u64_arg(a, 1, 0);
  h::BorrowFlag::Shared read(file.borrow);
  return wrap(core::ClusterCovisibility::from_matches(file.value, seed));
}

py::object ranked(const W& self, const char* display, bool farthest, py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args(display, {h::req("image"), h::req("k"), h::opt("min_shared")}, args, kwargs);
  const std::uint32_t image = io::io_arg(a, 0, h::to_u32);
  const std::uint64_t k = io::io_arg(a, 1, h::to_u64);
  const std::uint32_t min_shared = u32_arg(a, 2, 1);
  check_image(self, image);
  const auto& nb = neighborhood_of(self);
  return h::adopt_column(nb.ranked_partners(image, k, min_shared, farthest));
}

std::pair<std::uint32_t, std::uint32_t> pair_args(const W& self, const char* display, py::args args,
                                                  py::kwargs kwargs) {
  const auto a = h::bind_args(display, {h::req("i"), h::req("j")}, args, kwargs);
  const std::uint32_t i = io::io_arg(a, 0, h::to_u32);
  const std::uint32_t j = io::io_arg(a, 1, h::to_u32);
  check_image(self, i);
  check_image(self, j);
  return {i, j};
}

py::object neighborhood_arrays(const W& self) {
  disp::NeighborhoodArrays arrays = neighborhood_of(self).to_arrays();
  const std::size_t pairs = arrays.i.size();
  std::vector<double> flat;
  flat.reserve(2 * pairs);
  for (const auto& v : arrays.mean_vector) flat.insert(flat.end(), v.begin(), v.end());
  py::dict out;
  out["i"] = h::adopt_column(std::move(arrays.i));
  out["j"] = h::adopt_column(std::move(arrays.j));
  out["count"] = h::adopt_column(std::move(arrays.count));
  out["mean_magnitude"] = h::adopt_column(std::move(arrays.mean_magnitude));
  out["mean_vector"] = h::adopt_vector(std::move(flat), {pairs, 2});
  return out;
}

std::string tau_text(double tau) {
  if (std::isnan(tau)) return "NaN";
  return tau > 0 ? "inf" : "-inf";
}

}  // namespace

void register_cluster_covisibility(py::module_& m) {
  auto cls = h::make_class<W>(
      m, "ClusterCovisibility",
      "Per-image-pair shared-cluster counts of a cluster backbone (symmetric, zero diagonal), with the "
      "grouping queries built on them: thinning, reach, ranking, displacement neighbours and seed groups.\n\n"
      "Constructed via ``from_arrays`` or ``from_matches``. This is cluster covisibility, computed from "
      "match "
      "clusters before any reconstruction exists.");

  h::def_static(
      cls, "from_arrays", from_arrays,
      "from_arrays(cluster_starts, member_images, num_images, member_accepted=None, positions_xy=None, "
      "seed=0)\n--\n\n"
      "Counts the clusters every two images share from the backbone arrays (uint32). "
      "``member_accepted`` (bool, one per member) keeps only the marked members; ``positions_xy`` "
      "((M, 2) float32 or float64 pixels) adds the displacement tables, sampled with ``seed``, and "
      "the displacement neighbourhood. At most 4096 images.");
  h::def_static(cls, "from_matches", from_matches,
                "from_matches(matches_file, seed=0)\n--\n\n"
                "Counts from an open MatchesFile's cluster backbone: its image count, its member positions "
                "when stored, and, with cluster patches, only the reference and kept members.");

  h::def_getter(
      cls, "num_images", [](const core::ClusterCovisibility& c) { return c.num_images; },
      "Number of images the matrix covers.");
  h::def_getter(
      cls, "counts", [](const core::ClusterCovisibility& c) { return square_copy(c.counts, c.num_images); },
      "The full count matrix as a numpy (N, N) uint32 copy.");

  h::def_method(
      cls, "pair_displacement_magnitude",
      [](const W& self, py::args args, py::kwargs kwargs) {
        h::bind_args("ClusterCovisibility.pair_displacement_magnitude()", {}, args, kwargs);
        return square_copy(tables_of(self).mean_magnitude, self.value.num_images);
      },
      "pair_displacement_magnitude($self)\n--\n\n"
      "The sampled mean displacement magnitude of every image pair, pixels, as a float64 (N, N) copy; 0 "
      "where "
      "no sample landed.");
  h::def_method(
      cls, "pair_displacement_counts",
      [](const W& self, py::args args, py::kwargs kwargs) {
        h::bind_args("ClusterCovisibility.pair_displacement_counts()", {}, args, kwargs);
        return square_copy(tables_of(self).sample_counts, self.value.num_images);
      },
      "pair_displacement_counts($self)\n--\n\nThe number of samples behind each sampled mean, as a uint32 "
      "(N, N) "
      "copy.");
  h::def_method(
      cls, "nearest",
      [](const W& self, py::args args, py::kwargs kwargs) {
        return ranked(self, "ClusterCovisibility.nearest()", false, args, kwargs);
      },
      "nearest($self, image, k, min_shared=1)\n--\n\n"
      "At most k partners of ``image`` sharing at least ``min_shared`` clusters with it, by ascending mean "
      "displacement magnitude (ties by partner index), as a uint32 array.");
  h::def_method(
      cls, "farthest",
      [](const W& self, py::args args, py::kwargs kwargs) {
        return ranked(self, "ClusterCovisibility.farthest()", true, args, kwargs);
      },
      "farthest($self, image, k, min_shared=1)\n--\n\n"
      "At most k partners of ``image`` sharing at least ``min_shared`` clusters with it, by descending mean "
      "displacement magnitude (ties by partner index), as a uint32 array.");
  h::def_method(
      cls, "pair_magnitude",
      [](const W& self, py::args args, py::kwargs kwargs) -> py::object {
        const auto [i, j] = pair_args(self, "ClusterCovisibility.pair_magnitude()", args, kwargs);
        const auto r = neighborhood_of(self).pair_magnitude(i, j);
        if (!r) return py::none();
        return py::make_tuple(r->first, r->second);
      },
      "pair_magnitude($self, i, j)\n--\n\n"
      "(shared count, mean displacement magnitude) of the pair, or None when i equals j or the pair shares "
      "no "
      "cluster.");
  h::def_method(
      cls, "pair_vector",
      [](const W& self, py::args args, py::kwargs kwargs) -> py::object {
        const auto [i, j] = pair_args(self, "ClusterCovisibility.pair_vector()", args, kwargs);
        const auto r = neighborhood_of(self).pair_vector(i, j);
        if (!r) return py::none();
        return py::make_tuple(r->first, py::make_tuple(r->second[0], r->second[1]));
      },
      "pair_vector($self, i, j)\n--\n\n"
      "(shared count, (dx, dy)) of the pair, the mean displacement from the lower-indexed image's keypoint "
      "to "
      "the higher-indexed one's, or None when i equals j or the pair shares no cluster.");
  h::def_method(
      cls, "neighborhood_arrays",
      [](const W& self, py::args args, py::kwargs kwargs) {
        h::bind_args("ClusterCovisibility.neighborhood_arrays()", {}, args, kwargs);
        return neighborhood_arrays(self);
      },
      "neighborhood_arrays($self)\n--\n\n"
      "The displacement neighbourhood as a dict of arrays, one row per covisible pair sorted by (i, j): "
      "\"i\", "
      "\"j\", \"count\" (uint32), \"mean_magnitude\" (float64) and \"mean_vector\" (float64, (n_pairs, 2), "
      "from "
      "i to j).");
  h::def_method(
      cls, "thin",
      [](const W& self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.thin()", {h::req("tau")}, args, kwargs);
        const double tau = io::io_arg(a, 0, h::to_f64);
        if (!std::isfinite(tau)) h::raise_value_error("tau must be finite, got " + tau_text(tau));
        return h::adopt_column(self.value.thin(tau));
      },
      "thin($self, tau)\n--\n\n"
      "The redundancy-thinned images, ascending: swept by decreasing isolation (index order without "
      "positions), the first kept, each later one kept when its largest count against the kept ones lies in "
      "[tau/8, tau).");
  h::def_method(
      cls, "thin_to",
      [](const W& self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.thin_to()", {h::req("target")}, args, kwargs);
        const std::uint64_t target = io::io_arg(a, 0, h::to_u64);
        return h::adopt_column(self.value.thin_to(target));
      },
      "thin_to($self, target)\n--\n\n"
      "The thinned subset closest in size to ``target`` over 25 bisection steps of tau between 1 and the "
      "median row maximum, ascending.");
  h::def_method(
      cls, "reach",
      [](const W& self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.reach()", {h::req("images"), h::opt("min_shared")},
                                    args, kwargs);
        const std::uint32_t min_shared = u32_arg(a, 1, 8);
        const py::array images_array = h::extract_u32_1d(a[0], "images");
        const h::ArrayElements<std::uint32_t> images(images_array);
        for (const std::uint32_t s : images.span())
          if (s >= self.value.num_images)
            h::raise_value_error(
                fmt::format("subset image index {} out of range for {} images", s, self.value.num_images));
        return self.value.reach(images.span(), min_shared);
      },
      "reach($self, images, min_shared=8)\n--\n\n"
      "The fraction of all images that are in ``images`` or share at least ``min_shared`` clusters with one "
      "of "
      "them; 0.0 for an empty subset.");
  h::def_method(
      cls, "rank_by_covisibility",
      [](const W& self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.rank_by_covisibility()",
                                    {h::req("image"), h::req("candidates")}, args, kwargs);
        const std::uint32_t image = io::io_arg(a, 0, h::to_u32);
        const py::array candidates_array = h::extract_u32_1d(a[1], "candidates");
        check_image(self, image);
        const h::ArrayElements<std::uint32_t> candidates(candidates_array);
        for (const std::uint32_t c : candidates.span())
          if (c >= self.value.num_images)
            h::raise_value_error(
                fmt::format("candidate image index {} out of range for {} images", c, self.value.num_images));
        return h::adopt_column(self.value.rank_by_covisibility(image, candidates.span()));
      },
      "rank_by_covisibility($self, image, candidates)\n--\n\n"
      "The candidates sharing at least one cluster with ``image``, by descending count and then ascending "
      "index, duplicates kept, as a uint32 array.");
  h::def_method(
      cls, "seed_image_groups",
      [](py::handle self, py::args args, py::kwargs kwargs) {
        const auto a = h::bind_args("ClusterCovisibility.seed_image_groups()",
                                    {h::opt("group_size"), h::kw_opt("min_shared")}, args, kwargs);
        core::SeedGroupParams params;
        params.group_size = u64_arg(a, 0, 5);
        params.min_shared = u32_arg(a, 1, 8);
        return make_seed_image_groups(self, params);
      },
      "seed_image_groups($self, group_size=5, *, min_shared=8)\n--\n\n"
      "A lazy iterator over greedy groups of at most ``group_size`` mutually covisible images, each grown "
      "from "
      "the strongest remaining edge; every pair in a group shares at least ``min_shared`` clusters.");
}

}  // namespace orvane_py::matching::covisibility
