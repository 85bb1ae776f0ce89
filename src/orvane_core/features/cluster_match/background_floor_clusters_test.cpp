/*
 * Runs the three clustering entries against small hand-written tables, whose clusters can be
 * worked out on paper, and against synthetic corpora with known repeated rows. The table entry
 * acts as the reference: an exact search must give what a brute-force table gives, and the
 * file-backed entry must give what its own self-join gives when passed through the table entry.
 * Corpora come from seeded generators, so a run repeats exactly. The file-backed tests first build
 * a forest in memory, write it to a temporary directory and open it again, in that order. Other
 * checks cover the order of refusals, the link rule's edge cases, strided input, thread counts and
 * cancellation.
 */
#include "orvane_core/features/cluster_match/background_floor_clusters.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <string>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"

namespace orvane_core::features::cluster_match {
namespace {

using orvane_progress::Progress;
using Bytes = std::vector<std::uint8_t>;
using U32 = std::vector<std::uint32_t>;
constexpr float INF = std::numeric_limits<float>::infinity();

// Sets just the three fields the table entry reads; the forest fields keep their defaults until a
// test overrides them.
BackgroundFloorParams floor_params(std::size_t d, float alpha, std::size_t min_size) {
  BackgroundFloorParams p;
  p.d = d;
  p.alpha = alpha;
  p.min_size = min_size;
  return p;
}

// Does not check that the lengths fit the width, which lets the refusal cases build malformed
// tables.
NeighborTable table_of(U32 ids, std::vector<float> dists, std::size_t width) {
  return NeighborTable{std::move(ids), std::move(dists), width};
}

// The four-row example: rows 0 and 1 in image 0, row 2 in image 1, row 3 in image 2.
NeighborTable example_table() {
  // With d = 2 the floor is the last column, and distances are squared, so a link needs at most
  // 0.8² = 0.64 of it. Row 0: 36 ≤ 64 links to row 2. Row 1: 49 ≤ 64 links to row 3. Row 2: 36 ≤
  // 40.96 links back to row 0. Row 3: 49 > 40.96, so it has no link to row 1.
  return table_of({0, 2, 1, 1, 3, 0, 2, 0, 3, 3, 1, 2}, {0, 36, 100, 0, 49, 100, 0, 36, 64, 0, 49, 64}, 3);
}

// Row 1 links to row 3 but not the reverse, and the pair must still form a cluster. The clusters
// are rows {0, 2} and {1, 3}; row 1 is the second row of image 0, which is why the third member
// has feature 1.
TEST(BackgroundFloorClusters, WorkedExampleTakesAOneWayLink) {
  const U32 starts{0, 2, 3, 4};
  auto got = background_floor_clusters_from_neighbors(4, starts, floor_params(2, 0.8f, 2), example_table());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->cluster_starts, (U32{0, 2, 4}));
  EXPECT_EQ(got->member_images, (U32{0, 1, 0, 2}));
  EXPECT_EQ(got->member_features, (U32{0, 0, 1, 0}));
}

TEST(BackgroundFloorClusters, RefusalsInTheirOrder) {
  struct Case {
    std::size_t n;
    U32 starts;
    std::size_t d;
    NeighborTable table;
    std::string message;
  };
  // Builds a table consistent in itself, n rows of w entries, so that a refusal can come only from
  // w differing from d + 1.
  const auto square = [](std::size_t n, std::size_t w, std::uint32_t fill) {
    return table_of(U32(n * w, fill), std::vector<float>(n * w, 0.0f), w);
  };
  // Several cases break more than one rule, and the message shows which check comes first: the
  // empty corpus wins over offsets {1, 2}, and the offset cases carry an empty table that is not
  // reported. With 5 rows, d = 5 is refused because a row has only 4 others. The table with 10
  // indexes but 9 distances shows that both lengths count. In the last case 7 is reported, not the
  // later 9.
  const Case cases[] = {
      {0, {1, 2}, 0, {}, "descriptor corpus is empty"},
      {5, {0, 5}, 10, {}, "corpus has 5 descriptors; need more than d (10) for the floor"},
      {5, {0, 5}, 5, {}, "corpus has 5 descriptors; need more than d (5) for the floor"},
      {5, {0, 3, 2, 5}, 1, {}, "image_starts must be non-decreasing, start at 0, and end at N (5)"},
      {5, {0}, 1, {}, "image_starts must be non-decreasing, start at 0, and end at N (5)"},
      {5, {1, 5}, 1, {}, "image_starts must be non-decreasing, start at 0, and end at N (5)"},
      {5, {0, 4}, 1, {}, "image_starts must be non-decreasing, start at 0, and end at N (5)"},
      {5, {0, 5}, 1, square(5, 3, 0), "neighbour table must be 5 x 2; got width 3 and 15 indexes"},
      {5,
       {0, 5},
       1,
       table_of(U32(9, 0), std::vector<float>(9), 2),
       "neighbour table must be 5 x 2; got width 2 and 9 indexes"},
      {5,
       {0, 5},
       1,
       table_of(U32(10, 0), std::vector<float>(9), 2),
       "neighbour table must be 5 x 2; got width 2 and 10 indexes"},
      {5,
       {0, 5},
       1,
       table_of({0, 1, 2, 7, 9, EMPTY_ID, 0, 0, 0, 0}, std::vector<float>(10), 2),
       "neighbour index 7 is outside corpus of 5 rows"},
  };
  for (const Case& c : cases) {
    auto got = background_floor_clusters_from_neighbors(c.n, c.starts, floor_params(c.d, 0.8f, 2), c.table);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The in-memory entry refuses before any build.
  const Bytes none;
  // The offsets {7} are invalid as well, so this also pins the empty-corpus check ahead of the
  // offset check.
  auto empty = background_floor_clusters(DescriptorMatrix::contiguous(none, 0, 128), U32{7},
                                         floor_params(10, 0.8f, 2));
  EXPECT_EQ(empty.error().message(), "descriptor corpus is empty");
  const Bytes five(5 * 128, 1);
  auto small = background_floor_clusters(DescriptorMatrix::contiguous(five, 5, 128), U32{0, 5},
                                         floor_params(10, 0.8f, 2));
  EXPECT_EQ(small.error().message(), "corpus has 5 descriptors; need more than d (10) for the floor");
}

// Covers inclusive comparison, infinite floors, odd alpha values and ties, each with a table small
// enough to trace by hand.
TEST(BackgroundFloorClusters, EdgeCasesOfTheLinkRule) {
  struct Case {
    const char* what;
    std::size_t n;
    U32 starts;
    std::size_t d;
    float alpha;
    std::size_t min_size;
    NeighborTable table;
    Clusters expect;
  };
  // Three rows in one image, each knowing the others.
  const NeighborTable one_image = table_of({0, 1, 1, 0, 2, 0}, {0, 4, 0, 4, 0, 9}, 2);
  // One row per image; row 0 found only itself and row 1: an infinite floor.
  const NeighborTable short_row =
      table_of({0, 1, EMPTY_ID, 1, 0, 2, 2, 1, 0}, {0, 400, INF, 0, 400, 900, 0, 900, 1000}, 3);
  // Rows 1 and 2 (images 1 and 2) equally near to row 0; the smaller row wins image ties.
  const NeighborTable ties = table_of({0, 2, 1, 3, 1, 0, 2, 3, 2, 0, 1, 3, 3, 0, 1, 2},
                                      {0, 1, 1, 1, 0, 1, 4, 9, 0, 1, 4, 9, 0, 1, 9, 9}, 4);
  // In the infinite-floor case row 0 links to row 1, although 400 > 0.25 × 900 = 225 keeps row 1
  // from linking back; row 2 stays alone and min_size 2 drops it. With alpha 0, zero times
  // infinity is NaN and nothing may link, whereas a zero distance under a zero floor does link,
  // since the bound is inclusive. In the tie case offsets {0, 1, 3, 4} put rows 1 and 2 in image
  // 1, both at distance 1 from row 0; row 1 is taken even though the table lists row 2 first.
  const Case cases[] = {
      {"one image, min_size 2", 3, {0, 3}, 1, 0.8f, 2, one_image, Clusters{}},
      {"one image, min_size 1",
       3,
       {0, 3},
       1,
       0.8f,
       1,
       one_image,
       Clusters{{0, 1, 2, 3}, {0, 0, 0}, {0, 1, 2}}},
      {"min_size 0 acts as 1",
       3,
       {0, 3},
       1,
       0.8f,
       0,
       one_image,
       Clusters{{0, 1, 2, 3}, {0, 0, 0}, {0, 1, 2}}},
      {"infinite floor links all found",
       3,
       {0, 1, 2, 3},
       2,
       0.5f,
       2,
       short_row,
       Clusters{{0, 2}, {0, 1}, {0, 0}}},
      {"alpha 0 with infinite floor", 3, {0, 1, 2, 3}, 2, 0.0f, 2, short_row, Clusters{}},
      {"negative alpha", 3, {0, 1, 2, 3}, 2, -1.0f, 2, short_row, Clusters{}},
      {"NaN alpha", 3, {0, 1, 2, 3}, 2, std::nanf(""), 2, short_row, Clusters{}},
      {"equal descriptors link at 0",
       2,
       {0, 1, 2},
       1,
       0.0f,
       2,
       table_of({0, 1, 1, 0}, {0, 0, 0, 0}, 2),
       Clusters{{0, 2}, {0, 1}, {0, 0}}},
      {"d 0 links nothing", 2, {0, 1, 2}, 0, 0.8f, 2, table_of({0, 1}, {0, 0}, 1), Clusters{}},
      // Row 3 shares image 1 with row 1 (image_starts [0, 1, 3, 4]): rows 1 and 2 tie in distance.
      {"same-image links: nearer, then smaller row",
       4,
       {0, 1, 3, 4},
       3,
       10.0f,
       2,
       ties,
       Clusters{{0, 3}, {0, 1, 2}, {0, 0, 0}}},
      {"empty image allowed",
       2,
       {0, 1, 1, 2},
       1,
       0.0f,
       2,
       table_of({0, 1, 1, 0}, {0, 0, 0, 0}, 2),
       Clusters{{0, 2}, {0, 2}, {0, 0}}},
  };
  // The table is passed by value, so each call consumes a copy and the case stays intact.
  for (const Case& c : cases) {
    auto got = background_floor_clusters_from_neighbors(c.n, c.starts, floor_params(c.d, c.alpha, c.min_size),
                                                        c.table);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.expect) << c.what;
  }
}

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next_below(256));
  return out;
}

// `tracks` base descriptors seen in each of `images` images with small noise, plus clutter rows.
struct Corpus {
  std::size_t n = 0, dim = 32;
  Bytes rows;
  U32 starts{0};
};

// Every image holds its track rows first and its clutter after them, so track t is row t of each
// image. Two views of a track differ by at most 8 per byte, a squared distance of at most 64 × 32
// = 2,048, while unrelated random rows average about 350,000.
Corpus planted(std::size_t images, std::size_t tracks, std::size_t clutter, std::uint64_t seed) {
  Corpus c;
  const Bytes base = random_bytes(tracks * c.dim, seed);
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(seed + 1);
  for (std::size_t i = 0; i < images; ++i) {
    for (std::size_t t = 0; t < tracks; ++t) {
      for (std::size_t k = 0; k < c.dim; ++k) {
        // The draw 0..8 is made signed before 4 is subtracted, which gives noise from −4 to 4.
        const int v = base[t * c.dim + k] + static_cast<int>(rng.next_below(9)) - 4;
        // Without the clamp a base of 2 with noise −4 would wrap to 254 and put the views far
        // apart.
        c.rows.push_back(static_cast<std::uint8_t>(std::clamp(v, 0, 255)));
      }
    }
    // The seed differs from those of the base and the noise, and from image to image; a shared
    // seed would repeat rows and plant matches nobody counted.
    const Bytes noise = random_bytes(clutter * c.dim, seed + 10 + i);
    c.rows.insert(c.rows.end(), noise.begin(), noise.end());
    c.starts.push_back(static_cast<std::uint32_t>(c.rows.size() / c.dim));
  }
  c.n = c.rows.size() / c.dim;
  return c;
}

// Exact k-NN by brute force, ties by row.
NeighborTable brute_force(const Corpus& c, std::size_t k) {
  // k must not exceed the row count, because the partial sort below needs k rows to choose from.
  NeighborTable t{U32(c.n * k), std::vector<float>(c.n * k), k};
  std::vector<std::pair<std::uint64_t, std::uint32_t>> all(c.n);
  for (std::size_t q = 0; q < c.n; ++q) {
    for (std::size_t r = 0; r < c.n; ++r) {
      std::uint64_t s = 0;
      for (std::size_t j = 0; j < c.dim; ++j) {
        const int diff = int{c.rows[q * c.dim + j]} - int{c.rows[r * c.dim + j]};
        s += static_cast<std::uint64_t>(diff * diff);
      }
      // Pairs compare by distance first and row second, which makes the smaller row win a tie.
      all[r] = {s, static_cast<std::uint32_t>(r)};
    }
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    for (std::size_t j = 0; j < k; ++j) {
      t.indexes[q * k + j] = all[j].second;
      // The conversion is exact: the largest possible sum is 255² × 32 = 2,080,800, below the 2^24
      // up to which a float holds every integer.
      t.distances[q * k + j] = static_cast<float>(all[j].first);
    }
  }
  return t;
}

TEST(BackgroundFloorClusters, ExhaustiveForestEqualsBruteForceTable) {
  const Corpus c = planted(5, 30, 20, 3);
  BackgroundFloorParams p = floor_params(4, 0.8f, 2);
  p.max_leaf_checks = c.n;  // every row is measured: the search is exact
  p.num_trees = 2;
  auto from_forest = background_floor_clusters(DescriptorMatrix::contiguous(c.rows, c.n, c.dim), c.starts, p);
  // Width is d + 1 because a row normally finds itself first, leaving d real neighbours.
  auto from_table = background_floor_clusters_from_neighbors(c.n, c.starts, p, brute_force(c, p.d + 1));
  ASSERT_TRUE(from_forest.has_value());
  ASSERT_TRUE(from_table.has_value());
  EXPECT_EQ(*from_forest, *from_table);
  // A lower bound, since with five images and d = 4 the floor normally falls on the farthest other
  // view of the same track, and a track may come back only in part.
  EXPECT_GE(from_forest->cluster_starts.size() - 1, 25u);  // the planted tracks are found

  // A strided view (every other row of a wider buffer) gives the same clusters.
  Bytes wide(c.n * c.dim * 2, 0);
  for (std::size_t r = 0; r < c.n; ++r)
    std::copy_n(c.rows.begin() + r * c.dim, c.dim, wide.begin() + 2 * r * c.dim);
  // The view borrows the buffer, which has to outlive the call.
  const DescriptorMatrix strided{wide.data(), c.n, c.dim, static_cast<std::ptrdiff_t>(2 * c.dim), 1};
  EXPECT_EQ(*background_floor_clusters(strided, c.starts, p), *from_forest);
}

// The budget of 64 leaves the search approximate on 420 rows, so the checks rest on rules that
// hold for any neighbour table, not on exact neighbours.
TEST(BackgroundFloorClusters, BackboneInvariantsAndThreadIndependence) {
  const Corpus c = planted(6, 40, 30, 9);
  BackgroundFloorParams p = floor_params(3, 0.9f, 2);
  p.num_trees = 4;
  p.max_leaf_checks = 64;
  const auto view = DescriptorMatrix::contiguous(c.rows, c.n, c.dim);
  const Clusters reference = *background_floor_clusters(view, c.starts, p);
  // Each arena caps the TBB threads available to the call; the reference was computed outside
  // these arenas.
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] { EXPECT_EQ(*background_floor_clusters(view, c.starts, p), reference); });
  }
  std::vector<bool> seen(c.n, false);
  ASSERT_EQ(reference.member_images.size(), reference.cluster_starts.back());
  for (std::size_t k = 0; k + 1 < reference.cluster_starts.size(); ++k) {
    const std::uint32_t s = reference.cluster_starts[k], e = reference.cluster_starts[k + 1];
    EXPECT_GE(e - s, 2u);
    // A row missing from its own list could link to all d + 1 entries, which with the row itself
    // makes d + 2, here 5.
    EXPECT_LE(e - s, p.d + 2);
    for (std::uint32_t m = s; m < e; ++m) {
      if (m > s) {
        // Strictly rising images prove two things at once: members are sorted and no image appears
        // twice.
        EXPECT_LT(reference.member_images[m - 1], reference.member_images[m]);
      }
      // Turns the image and feature pair back into a corpus row; the next check keeps that row
      // inside its image.
      const std::uint32_t row = c.starts[reference.member_images[m]] + reference.member_features[m];
      EXPECT_LT(row, c.starts[reference.member_images[m] + 1]);
      EXPECT_FALSE(seen[row]);
      seen[row] = true;
    }
  }
}

// The corpus and offsets are valid here, so only the forest fields can cause the exception.
TEST(BackgroundFloorClusters, ForestConfigurationIsAContract) {
  const Corpus c = planted(2, 10, 0, 1);
  BackgroundFloorParams p = floor_params(2, 0.8f, 2);
  p.num_trees = 0;
  EXPECT_THROW(background_floor_clusters(DescriptorMatrix::contiguous(c.rows, c.n, c.dim), c.starts, p),
               orvane::ContractViolation);
  // Restored to a valid value so that the second throw comes from the leaf size alone.
  p.num_trees = 1;
  p.leaf_size = 0;
  EXPECT_THROW(background_floor_clusters(DescriptorMatrix::contiguous(c.rows, c.n, c.dim), c.starts, p),
               orvane::ContractViolation);
}

// Written in one directory for the whole run, removed at exit.
std::filesystem::path written_forest(const kdforest::KdForest& forest, const std::string& name) {
  // Created on the first call and shared by later ones, so callers need distinct names: a file of
  // the same name is removed before writing.
  static const orvane_archive_io::testing::TempDir dir;
  const auto path = dir / name;
  std::filesystem::remove(path);
  orvane_kdf_format::KdfForestData data;
  for (const kdforest::Tree& tree : forest.trees()) data.trees.push_back({tree.nodes, tree.point_ids});
  data.vectors.assign(forest.corpus().begin(), forest.corpus().end());
  data.feature_count = forest.n_points();
  data.dimension = forest.dim();
  orvane_kdf_format::KdfWriteOptions options;
  // Small beside the corpora written here: 160 rows of 32 bytes are already 5,120 bytes, ten times
  // this value.
  options.descriptor_block_bytes = 512;
  // An ASSERT would not compile in a function that returns a value, so after a failed write the
  // path is still returned and the caller's check on opening stops the test.
  EXPECT_TRUE(orvane_kdf_format::write_kdf(path, data, nullptr, options, Progress::none()).has_value());
  return path;
}

TEST(BackgroundFloorClustersLazy, EqualsInMemoryAndPassesFileErrors) {
  const Corpus c = planted(4, 25, 15, 5);
  BackgroundFloorParams p = floor_params(3, 0.8f, 2);
  p.num_trees = 2;
  // A budget as large as the corpus makes both searches exact, so the comparison does not depend
  // on the two forests having the same shape.
  p.max_leaf_checks = c.n;
  kdforest::KdForestParams fp;
  fp.num_trees = 2;
  const auto forest = *kdforest::KdForest::build(c.rows, c.n, c.dim, fp, Progress::none());
  const auto path = written_forest(forest, "corpus.kdf");
  auto lazy = kdforest::LazyKdForest::open(path, kdforest::KdfOpenOptions{});
  ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
  auto from_file = background_floor_clusters_lazy(*lazy, c.starts, p, Progress::none());
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();
  EXPECT_EQ(*from_file,
            *background_floor_clusters(DescriptorMatrix::contiguous(c.rows, c.n, c.dim), c.starts, p));

  // The corpus checks come first, with the file's feature count as N.
  auto bad = background_floor_clusters_lazy(*lazy, U32{0, 3}, p, Progress::none());
  // The offsets {0, 3} end at 3 while the file holds 160 rows.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(std::holds_alternative<ClusterMatchError>(bad.error().error));
  EXPECT_EQ(bad.error().message(),
            "image_starts must be non-decreasing, start at 0, and end at N (" + std::to_string(c.n) + ")");

  // A stop asked for before the join gives the cancellation sentence.
  std::atomic<bool> stop{true};
  auto cancelled = background_floor_clusters_lazy(*lazy, c.starts, p, Progress::create(nullptr, &stop));
  ASSERT_FALSE(cancelled.has_value());
  // The variant must hold the file error itself, not a clustering error wrapped around it.
  ASSERT_TRUE(std::holds_alternative<orvane_kdf_format::KdfError>(cancelled.error().error));
  EXPECT_EQ(cancelled.error().message(), "the operation was cancelled");
}

TEST(BackgroundFloorClustersLazy, RowsLinkedAsJoinedEqualTheTableAtAnyQueryWidth) {
  // Enough rows for many join jobs, and a leaf budget small enough that the searches are approximate.
  const Corpus c = planted(6, 300, 200, 13);
  BackgroundFloorParams p = floor_params(10, 0.8f, 2);
  p.max_leaf_checks = 48;
  kdforest::KdForestParams fp;
  fp.num_trees = 4;
  const auto forest = *kdforest::KdForest::build(c.rows, c.n, c.dim, fp, Progress::none());
  const auto path = written_forest(forest, "wide.kdf");
  auto narrow = kdforest::LazyKdForest::open(path, kdforest::KdfOpenOptions{});
  ASSERT_TRUE(narrow.has_value()) << narrow.error().message();
  // An approximate result depends on the trees and the budget, so the expected table is taken from
  // the same file with the same budget instead of from brute force.
  auto table = narrow->self_join_with_distances_progress(p.d + 1, p.max_leaf_checks, std::nullopt, Progress::none());
  ASSERT_TRUE(table.has_value());
  const auto expected = background_floor_clusters_from_neighbors(
      c.n, c.starts, p, NeighborTable{std::move(table->ids), std::move(table->distances), p.d + 1});
  ASSERT_TRUE(expected.has_value());
  // More than 100 offsets means at least 100 clusters, which keeps the comparisons below from
  // passing on empty results.
  ASSERT_GT(expected->cluster_starts.size(), 100u);
  // The number of workers may change how the join is divided, but must not change any cluster or
  // the order of clusters.
  for (std::size_t workers : {1u, 3u, 8u}) {
    auto wide = narrow->with_query_workers(workers);
    ASSERT_TRUE(wide.has_value());
    auto got = background_floor_clusters_lazy(*wide, c.starts, p, Progress::none());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *expected) << workers;
  }
}

}  // namespace
}  // namespace orvane_core::features::cluster_match
