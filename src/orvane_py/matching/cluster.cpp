/*
 * Binds background-floor clustering of descriptors, over an in-memory corpus or a .kdf file, and
 * the expansion of clusters into pairwise matches. The two clustering functions share their scalar
 * parsing, the rank check, the parameter builder and the step that hands the result back as three
 * arrays. Scalars are checked before arrays are extracted, and the heavy work then runs on
 * borrowed spans through without_gil or interruptible. The tuple from either clustering function
 * supplies the first three arguments of clusters_to_pair_matches, which checks them against the
 * corpus before expanding.
 */
#include "orvane_py/matching/cluster.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"
#include "orvane_core/features/cluster_match/pair_matches.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/helpers/kdf_errors.hpp"
#include "orvane_py/helpers/paths.hpp"
#include "orvane_py/helpers/u8_arrays.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/spatial/kdforest.hpp"

namespace orvane_py::matching::cluster {
namespace {

namespace py = pybind11;
namespace h = orvane_py::helpers;
namespace cm = orvane_core::features::cluster_match;
namespace kdf_core = orvane_core::features::kdforest;

// Both the width that extract_corpus enforces and the divisor that turns a byte count into a row
// count, so the two cannot drift apart.
constexpr std::size_t kCorpusWidth = 128;

// Non-array arguments: a TypeError names the parameter, an OverflowError passes unchanged.
std::uint64_t u64_arg(const h::BoundArgs& a, std::size_t i, std::uint64_t fallback) {
  if (!a.present(i)) return fallback;
  return io::io_arg(a, i, h::to_u64);
}
// Keeps "not given" as nullopt, so the caller can apply its own default or leave the choice to the
// forest preset.
std::optional<std::uint64_t> optional_u64_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.given(i)) return std::nullopt;
  return io::io_arg(a, i, h::to_u64);
}
// Python floats are doubles and the core takes a float. An explicit 0.8 narrows to the same value
// as the 0.8f default, so both give the same clusters.
float alpha_arg(const h::BoundArgs& a, std::size_t i) {
  if (!a.present(i)) return 0.8f;
  return static_cast<float>(io::io_arg(a, i, h::to_f64));
}

// The floor is the distance to the d-th nearest neighbour, counted from 1, so rank 0 names no
// neighbour.
void check_rank(std::uint64_t d) {
  if (d == 0) h::raise_value_error("d (background rank) must be at least 1");
}

// The forest settings go in last through with_forest, and its return value is what callers must
// use.
cm::BackgroundFloorParams floor_params(std::uint64_t d, float alpha, std::uint64_t min_size,
                                       const kdf_core::KdForestParams& forest) {
  cm::BackgroundFloorParams p;
  p.d = d;
  p.alpha = alpha;
  p.min_size = min_size;
  return p.with_forest(forest);
}

// Consumes the clusters: the three vectors are moved into arrays. The order of starts, images,
// features is the one clusters_to_pair_matches takes them in.
py::tuple backbone_tuple(cm::Clusters&& c) {
  return py::make_tuple(h::adopt_column(std::move(c.cluster_starts)),
                        h::adopt_column(std::move(c.member_images)),
                        h::adopt_column(std::move(c.member_features)));
}

// The division is exact because callers get the bytes from an array that passed extract_corpus:
// 256000 bytes are 2000 rows. The borrow must stay alive while the matrix is in use.
cm::DescriptorMatrix corpus_view(const h::ArrayElements<std::uint8_t>& bytes) {
  return cm::DescriptorMatrix::contiguous(bytes.span(), bytes.size() / kCorpusWidth, kCorpusWidth);
}

py::object background_floor_clusters(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args(
      "background_floor_clusters()",
      {h::req("descriptors"), h::req("image_starts"), h::opt("d"), h::opt("alpha"), h::opt("min_size"),
       h::opt("preset"), h::opt("num_trees"), h::opt("leaf_size"), h::opt("max_leaf_checks"), h::opt("seed")},
      args, kwargs);
  // Slots follow the list above, and the fallbacks repeat the defaults written in the docstring at
  // registration; change both together.
  const std::uint64_t d = u64_arg(a, 2, 10);
  const float alpha = alpha_arg(a, 3);
  const std::uint64_t min_size = u64_arg(a, 4, 2);
  std::optional<std::string> preset;
  if (a.given(5)) preset = io::io_arg(a, 5, h::to_str);
  const auto num_trees = optional_u64_arg(a, 6);
  const auto leaf_size = optional_u64_arg(a, 7);
  const auto max_leaf_checks = optional_u64_arg(a, 8);
  const auto seed = optional_u64_arg(a, 9);
  // Placed before the arrays are extracted, so a bad rank is reported without touching the corpus.
  check_rank(d);
  const py::array descriptors = extract_corpus(a[0]);
  const py::array starts = h::extract_u32_1d(a[1], "image_starts");
  // Declared after the arrays they borrow from, and so destroyed before them.
  const h::ArrayElements<std::uint8_t> bytes(descriptors);
  const h::ArrayElements<std::uint32_t> offsets(starts);
  // The preset name and the four overrides are passed on unresolved, with "accurate" as the name
  // to use when no preset is given.
  const auto forest = spatial::kdforest::resolve_forest_params(preset, "accurate", num_trees, leaf_size,
                                                               max_leaf_checks, seed);
  const cm::BackgroundFloorParams params = floor_params(d, alpha, min_size, forest);
  auto result = h::without_gil(
      [&] { return cm::background_floor_clusters(corpus_view(bytes), offsets.span(), params); });
  // The core reports refusals as a value, because no Python exception may be raised while the GIL
  // is released. It becomes a ValueError here, with the GIL held.
  if (!result) h::raise_value_error(result.error().message());
  return backbone_tuple(std::move(*result));
}

py::object background_floor_clusters_kdf(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args(
      "background_floor_clusters_kdf()",
      {h::req("path"), h::req("image_starts"), h::opt("d"), h::opt("alpha"), h::opt("min_size"),
       h::opt("max_leaf_checks"), h::opt("cache_bytes"), h::opt("max_chunk_bytes"), h::opt("query_workers")},
      args, kwargs);
  const std::filesystem::path path = io::path_arg(a, 0);
  const std::uint64_t d = u64_arg(a, 2, 10);
  const float alpha = alpha_arg(a, 3);
  const std::uint64_t min_size = u64_arg(a, 4, 2);
  // Has a fixed fallback of 128, unlike in background_floor_clusters, so a leaf budget always
  // reaches resolve_forest_params and the preset's own is not used.
  const std::uint64_t max_leaf_checks = u64_arg(a, 5, 128);
  const auto cache_bytes = optional_u64_arg(a, 6);
  const auto max_chunk_bytes = optional_u64_arg(a, 7);
  const auto query_workers = optional_u64_arg(a, 8);
  check_rank(d);
  const py::array starts = h::extract_u32_1d(a[1], "image_starts");
  const h::ArrayElements<std::uint32_t> offsets(starts);
  // Tree count, leaf size and seed are left unset, as the forest being searched is the one stored
  // in the file.
  const auto forest = spatial::kdforest::resolve_forest_params(std::nullopt, "accurate", std::nullopt,
                                                               std::nullopt, max_leaf_checks, std::nullopt);
  const cm::BackgroundFloorParams params = floor_params(d, alpha, min_size, forest);

  // The cache budget caps the bytes in flight too, and the chunk cap the compressed size.
  h::KdfOpenLimits limits = h::default_open_limits();
  // One argument sets two limits, but their defaults differ. cache_bytes=33554432 makes both the
  // cache and the bytes in flight 32 MiB, while leaving it out gives 256 MiB and 64 MiB. The chunk
  // limits below work the same way.
  limits.cache_bytes = cache_bytes.value_or(268435456);
  limits.max_in_flight_bytes = cache_bytes.value_or(67108864);
  limits.max_chunk_bytes = max_chunk_bytes.value_or(67108864);
  limits.max_compressed_bytes = max_chunk_bytes.value_or(402653184);
  // This limit and the next two are fixed and no argument reaches them: 384 MiB of metadata, 768
  // MiB of address map and 1048576 features in a leaf.
  limits.max_metadata_bytes = 402653184;
  limits.max_address_map_bytes = 805306368;
  limits.max_leaf_features = 1048576;
  limits.query_workers = query_workers.value_or(1);

  // Opening the file happens inside the interruptible call too, not only the clustering, and the
  // forest lives just as long as the lambda.
  auto result = h::interruptible(
      [&](const orvane_progress::Progress& progress) -> std::expected<cm::Clusters, cm::LazyClusterError> {
        auto opened = kdf_core::LazyKdForest::open(path, limits);
        // Wrapped in the clustering error type, so that a failed open and a failed read later on
        // leave through the same result.
        if (!opened) return std::unexpected(cm::LazyClusterError{std::move(opened.error())});
        return cm::background_floor_clusters_lazy(*opened, offsets.span(), params, progress);
      });
  if (!result) {
    // File errors get the exception type to_py_err picks for them, with the path; the rest, such
    // as bad image starts, become a ValueError. The get_if pointer refers into result, which stays
    // alive until the throw.
    if (const auto* kdf = std::get_if<orvane_kdf_format::KdfError>(&result.error().error))
      throw h::to_py_err(*kdf, path);
    h::raise_value_error(result.error().message());
  }
  return backbone_tuple(std::move(*result));
}

py::object clusters_to_pair_matches(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("clusters_to_pair_matches()",
                              {h::req("cluster_starts"), h::req("member_images"), h::req("member_features"),
                               h::req("descriptors"), h::req("image_starts")},
                              args, kwargs);
  const py::array cs = h::extract_u32_1d(a[0], "cluster_starts");
  const py::array mi = h::extract_u32_1d(a[1], "member_images");
  const py::array mf = h::extract_u32_1d(a[2], "member_features");
  const py::array descriptors = extract_corpus(a[3]);
  const py::array is = h::extract_u32_1d(a[4], "image_starts");
  // The borrows stay in this frame, so their spans remain valid inside the lambda that runs
  // without the GIL.
  const h::ArrayElements<std::uint32_t> cluster_starts(cs), member_images(mi), member_features(mf),
      image_starts(is);
  const h::ArrayElements<std::uint8_t> bytes(descriptors);
  // Has to come before the expansion, which returns plain pairs with no way to report an error. It
  // tests the three cluster arrays against each other, the row count and the image offsets.
  if (auto refusal = cm::backbone_refusal(cluster_starts.span(), member_images.span(), member_features.span(),
                                          bytes.size() / kCorpusWidth, image_starts.span(), false))
    h::raise_value_error(*refusal);
  auto pairs = h::without_gil([&] {
    // Clusters owns its vectors, so the three arrays are copied here; the descriptors are only
    // viewed. The copy is made after the GIL is released, as it reads nothing but spans.
    const cm::Clusters clusters{{cluster_starts.span().begin(), cluster_starts.span().end()},
                                {member_images.span().begin(), member_images.span().end()},
                                {member_features.span().begin(), member_features.span().end()}};
    return cm::clusters_to_pair_matches(clusters, corpus_view(bytes), image_starts.span());
  });
  // Both sizes are read before anything is moved. Function arguments are evaluated in no fixed
  // order, so a size taken inside the call could come from a vector already emptied. With 3 pairs
  // and 40 matches the shapes are (3, 2), (3,), (40, 2) and (40,).
  const std::size_t p = pairs.match_counts.size();
  const std::size_t t = pairs.match_descriptor_distances.size();
  return py::make_tuple(h::adopt_vector(std::move(pairs.image_index_pairs), {p, 2}),
                        h::adopt_column(std::move(pairs.match_counts)),
                        h::adopt_vector(std::move(pairs.match_feature_indexes), {t, 2}),
                        h::adopt_column(std::move(pairs.match_descriptor_distances)));
}

}  // namespace

// Returns an array that the caller must keep for as long as it borrows the bytes. The element type
// and rank are settled by extract_u8_2d, which makes shape(1) readable here.
py::array extract_corpus(py::handle obj) {
  py::array a = h::extract_u8_2d(obj, "descriptors");
  // An empty corpus of shape (0, 128) passes, while (0, 0) is refused for its width.
  if (a.shape(1) != static_cast<py::ssize_t>(kCorpusWidth))
    h::raise_value_error(fmt::format("descriptors must be (N, 128); got width {}", a.shape(1)));
  return a;
}

void register_cluster(py::module_& m) {
  // The defaults in this signature are text only. The values in force are the fallbacks in the
  // binding, such as 10, 0.8f and 2, so a change has to be made in both places.
  h::def_function(
      m, "background_floor_clusters", &background_floor_clusters,
      h::doc({"background_floor_clusters(descriptors, image_starts, d=10, alpha=0.8, min_size=2, preset=None, "
              "num_trees=None, leaf_size=None, max_leaf_checks=None, seed=None)\n--\n\n",
              R"doc(Background-floor track clusters over an in-memory descriptor corpus.

Parameters: )doc", h::docs::kDescriptorCorpus, R"doc(; d (default 10): background rank, a feature's floor
being its d-th nearest distance (at least 1); alpha (default 0.8): keep cross-image neighbours within
alpha x floor; min_size (default 2): record a cluster only if it spans at least this many images; preset
(default None): forest preset "fast", "balanced" or "accurate", None for "accurate"; num_trees (default
None): overrides the preset's; leaf_size (default None): None for 16; max_leaf_checks (default None):
overrides the preset's; seed (default None): forest seed, None for 0.
Returns: )doc", h::docs::kClusterBackbone, R"doc(.
Raises: )doc", h::docs::kClusteringRaises, R"doc(; TypeError "descriptors must be a uint8 array, got
<dtype>"; ValueError "descriptors must be (N, 128); got width <w>", "unknown preset ..." or "num_trees and
leaf_size must be positive".)doc"}));
  // The byte limits described here as 256, 64 and 384 MiB are the literal fallbacks in the binding
  // and have to be kept in step with them.
  h::def_function(
      m, "background_floor_clusters_kdf", &background_floor_clusters_kdf,
      h::doc({"background_floor_clusters_kdf(path, image_starts, d=10, alpha=0.8, min_size=2, "
              "max_leaf_checks=128, cache_bytes=None, max_chunk_bytes=None, query_workers=None)\n--\n\n",
              R"doc(Background-floor track clusters against the forest of a .kdf file, read through a bounded cache.

Parameters: path: a .kdf file written from the forest to match against, a str or path-like; image_starts:
(n_images + 1,) uint32 offsets in the feature order the file was written in; d (default 10): background
rank, as for background_floor_clusters; alpha (default 0.8): as there; min_size (default 2): as there;
max_leaf_checks (default 128): per-query leaf budget of the self-join; cache_bytes (default None): the
chunk cache's budget, which also caps the bytes in flight, None for 256 MiB and 64 MiB; max_chunk_bytes
(default None): ceiling on one decoded chunk, which also caps the compressed bytes, None for 64 MiB and
384 MiB; query_workers (default None): reader threads, None for 1.
Returns: )doc", h::docs::kClusterBackbone, R"doc(.
Raises: )doc", h::docs::kClusteringRaises, R"doc(; FileNotFoundError for a missing file; OSError for a
damaged or invalid file; MemoryError when a limit is too small for the file.)doc"}));
  h::def_function(m, "clusters_to_pair_matches", &clusters_to_pair_matches,
                  h::doc({"clusters_to_pair_matches(cluster_starts, member_images, member_features, descriptors, "
                          "image_starts)\n--\n\n",
                          R"doc(Expands a cluster backbone into per-image-pair matches.

Parameters: cluster_starts: uint32 (C + 1,) offsets of each cluster's members; member_images: uint32 (M,)
each member's image; member_features: uint32 (M,) each member's feature row within its image; )doc",
                          h::docs::kDescriptorCorpus, R"doc(, the corpus the clusters were built from.
Returns: tuple (image_index_pairs, match_counts, match_feature_indexes, match_descriptor_distances):
image_index_pairs uint32 (P, 2), the image pairs in ascending order; match_counts uint32 (P,), each pair's
match count; match_feature_indexes uint32 (T, 2), the feature rows of every match in the pair's first and
second image, grouped by pair; match_descriptor_distances float32 (T,), their Euclidean descriptor
distances. The pairwise layout of a .matches file.
Raises: ValueError "member_images (<m>) and member_features (<n>) must have the same length", "cluster_starts
must be non-decreasing, start at 0, and end at M (<M>)", "image_starts must be non-decreasing, start at 0, and
end at N (<N>)" or "cluster member <i> (image <g>, feature <f>) is out of range"; TypeError "<name> must be a
1-D uint32 array, got <dtype>" or "descriptors must be a uint8 array, got <dtype>"; ValueError "descriptors
must be (N, 128); got width <w>".)doc"}));
  register_refine_cluster_patches(m);
}

}  // namespace orvane_py::matching::cluster
