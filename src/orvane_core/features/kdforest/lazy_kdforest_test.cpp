#include "orvane_core/features/kdforest/lazy_kdforest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"

namespace orvane_core::features::kdforest {
namespace {

using orvane_archive_io::JsonValue;
using orvane_progress::Progress;
using Bytes = std::vector<std::uint8_t>;

Bytes random_corpus(std::size_t n, std::size_t dim, std::uint64_t seed, std::uint32_t levels) {
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(seed);
  Bytes out(n * dim);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next_below(levels));
  return out;
}

std::filesystem::path temp_path(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvane_lazy_kdforest_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::filesystem::remove(path);
  return path;
}

void write_forest(const KdForest& forest, const std::filesystem::path& path) {
  orvane_kdf_format::KdfForestData data;
  for (const Tree& tree : forest.trees()) data.trees.push_back({tree.nodes, tree.point_ids});
  data.vectors.assign(forest.corpus().begin(), forest.corpus().end());
  data.feature_count = forest.n_points();
  data.dimension = forest.dim();
  orvane_kdf_format::KdfWriteOptions options;
  options.descriptor_block_bytes = 256;  // many small blocks
  options.target_chunk_bytes = 1024;     // many chunks per tree
  ASSERT_TRUE(orvane_kdf_format::write_kdf(path, data, nullptr, options, Progress::none()).has_value());
}

struct Fixture {
  std::size_t n = 3000, dim = 8, m = 300;
  Bytes corpus = random_corpus(n, dim, 21, 3);  // three byte levels: many duplicates and ties
  Bytes queries = random_corpus(m, dim, 22, 3);
  KdForest forest = *KdForest::build(corpus, n, dim, {}, Progress::none());
  std::filesystem::path path = temp_path("dups.kdf");
  Fixture() { write_forest(forest, path); }
};

TEST(LazyKdForest, MatchesInMemoryForAnyWorkersAndCache) {
  Fixture f;
  const NeighborResult expect = f.forest.search_batch_inner(f.queries, f.m, 5, 64, std::nullopt);
  std::optional<LazyQueryStats> first_stats;
  struct Case {
    std::uint64_t workers, cache_bytes;
  };
  for (const Case c : {Case{1, 268435456}, Case{4, 268435456}, Case{1, 8192}, Case{4, 8192}}) {
    KdfOpenOptions options;
    options.query_workers = c.workers;
    options.cache_bytes = c.cache_bytes;  // a small cache keeps evicting
    auto lazy = LazyKdForest::open(f.path, options);
    ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
    EXPECT_EQ(lazy->dim(), f.dim);
    auto got = lazy->search_batch_with_stats(f.queries, f.m, 5, 64, std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->ids, expect.ids) << c.workers << " " << c.cache_bytes;
    EXPECT_EQ(got->distances, expect.distances);
    if (!first_stats) first_stats = got->stats;
    EXPECT_EQ(got->stats, *first_stats);
    EXPECT_GT(got->stats.checks, 0u);
  }
  // Exhaustive search through the interface equals the in-memory one, k beyond N included.
  auto lazy = LazyKdForest::open(f.path, {});
  ASSERT_TRUE(lazy.has_value());
  const NeighborIndex& index = *lazy;
  const auto all = index.search_batch_with_distances(std::span(f.queries).first(3 * f.dim), 3, 10, f.n, 1.5f);
  ASSERT_TRUE(all.has_value());
  const NeighborResult mem = f.forest.search_batch_inner(std::span(f.queries).first(3 * f.dim), 3, 10, f.n, 1.5f);
  EXPECT_EQ(all->ids, mem.ids);
  EXPECT_EQ(all->distances, mem.distances);
  const auto rows = index.resolve_descriptors(std::vector<std::uint32_t>{7, 2999, 7});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, *f.forest.resolve_descriptors(std::vector<std::uint32_t>{7, 2999, 7}));
  EXPECT_EQ(index.resolve_descriptors(std::vector<std::uint32_t>{3000}).error().message(),
            "invalid query: feature ID out of range");
  EXPECT_TRUE(index.resolve_descriptors({})->empty());

  // node_base counts each tree's nodes.
  std::vector<std::uint32_t> base{0};
  for (const Tree& t : f.forest.trees()) base.push_back(base.back() + static_cast<std::uint32_t>(t.nodes.size()));
  EXPECT_EQ(lazy->node_base(), base);
  EXPECT_EQ(lazy->node_total(), base.back());
}

TEST(LazyKdForest, ArgumentErrors) {
  Fixture f;
  auto lazy = LazyKdForest::open(f.path, {});
  ASSERT_TRUE(lazy.has_value());
  struct Case {
    std::size_t bytes, n, k;
    std::optional<float> max_dist;
    std::string message;
  };
  const Case cases[] = {
      {16, 3, 1, std::nullopt, "invalid query: queries contain 16 scalars, expected 24"},
      {8, 1, 1, -1.0f, "invalid query: max_dist must be nonnegative and not NaN"},
      {8, 1, 1, std::nanf(""), "invalid query: max_dist must be nonnegative and not NaN"},
      {16, 2, std::numeric_limits<std::size_t>::max() / 2 + 1, std::nullopt,
       "resource limit exceeded: batch output shape overflow"},
      {8, 1, std::numeric_limits<std::size_t>::max(), std::nullopt, "resource limit exceeded: batch output shape overflow"},
  };
  for (const Case& c : cases) {
    auto r = lazy->search_batch_with_stats(std::span(f.queries).first(c.bytes), c.n, c.k, 10, c.max_dist);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto zero = lazy->search_batch_with_stats(std::span(f.queries).first(16), 2, 0, 10, std::nullopt);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->ids.empty());
  EXPECT_EQ(zero->stats, LazyQueryStats{});
  auto inf = lazy->search_batch_with_stats(std::span(f.queries).first(8), 1, 2, 10,
                                           std::numeric_limits<float>::infinity());
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->ids, f.forest.search_batch_inner(std::span(f.queries).first(8), 1, 2, 10, std::nullopt).ids);

  // A leaf beyond max_leaf_features fails the batch; the forest stays usable.
  KdfOpenOptions small_leaves;
  small_leaves.max_leaf_features = 4;
  auto strict = LazyKdForest::open(f.path, small_leaves);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->search_batch_with_stats(std::span(f.queries).first(8), 1, 1, 10, std::nullopt).error().message(),
            "resource limit exceeded: leaf exceeds max_leaf_features");
  EXPECT_TRUE(strict->search_batch_with_stats(std::span(f.queries).first(8), 1, 0, 10, std::nullopt).has_value());

  // Options are tested before the file is touched; a missing file is an I/O error.
  KdfOpenOptions no_workers;
  no_workers.query_workers = 0;
  EXPECT_EQ(LazyKdForest::open("/nonexistent/x.kdf", no_workers).error().message(),
            "resource limit exceeded: query_workers must be positive");
  KdfOpenOptions no_cache;
  no_cache.cache_bytes = 0;
  EXPECT_EQ(LazyKdForest::open("/nonexistent/x.kdf", no_cache).error().message(),
            "resource limit exceeded: all byte limits must be positive");
  EXPECT_EQ(LazyKdForest::open("/nonexistent/x.kdf", {}).error().kind, KdfError::Kind::Io);
  // The query jobs' node bitsets count against the address-map budget.
  KdfOpenOptions tight;
  tight.max_address_map_bytes = f.n * 5 + 8;
  tight.query_workers = 64;
  EXPECT_EQ(LazyKdForest::open(f.path, tight).error().kind, KdfError::Kind::ResourceLimit);
}

TEST(LazyKdForest, SelfJoinRowsEqualSingleQueries) {
  const std::size_t n = 2500, dim = 8;
  const Bytes corpus = random_corpus(n, dim, 31, 4);
  const KdForest forest = *KdForest::build(corpus, n, dim, {}, Progress::none());
  const auto path = temp_path("join.kdf");
  write_forest(forest, path);
  for (std::uint64_t workers : {1u, 4u}) {
    KdfOpenOptions options;
    options.query_workers = workers;
    auto lazy = LazyKdForest::open(path, options);
    ASSERT_TRUE(lazy.has_value());
    std::mutex mu;
    std::vector<std::uint64_t> counts;
    auto sink = orvane_progress::CallbackSink([&](orvane_progress::Event e) {
      if (auto* c = std::get_if<orvane_progress::Count>(&e)) {
        std::lock_guard lock(mu);
        EXPECT_EQ(c->label, "descriptor");
        EXPECT_EQ(c->total, std::optional<std::uint64_t>(n));
        counts.push_back(c->done);
      }
    });
    std::atomic<bool> cancel{false};
    auto join = lazy->self_join_with_distances_progress(3, 32, std::nullopt, Progress::create(&sink, &cancel));
    ASSERT_TRUE(join.has_value()) << join.error().message();
    ASSERT_EQ(join->ids.size(), 7500u);
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts.back(), 2500u);
    EXPECT_EQ((std::set<std::uint64_t>(counts.begin(), counts.end() - 1)), (std::set<std::uint64_t>{1024, 2048}));
    // Row f equals the single query of feature f's own descriptor, and the in-memory forest's row.
    const NeighborResult mem = forest.search_batch_inner(corpus, n, 3, 32, std::nullopt);
    EXPECT_EQ(join->ids, mem.ids);
    EXPECT_EQ(join->distances, mem.distances);
    for (std::uint32_t f : {0u, 1u, 1234u, 2499u}) {
      auto one = lazy->search_batch_with_stats(std::span(corpus).subspan(f * dim, dim), 1, 3, 32, std::nullopt);
      ASSERT_TRUE(one.has_value());
      EXPECT_TRUE(std::equal(one->ids.begin(), one->ids.end(), join->ids.begin() + f * 3)) << f;
    }
    // k 0 reports nothing; a negative cap and a cancelled handle fail before any row.
    counts.clear();
    EXPECT_TRUE(lazy->self_join_with_distances_progress(0, 32, std::nullopt, Progress::create(&sink, &cancel))
                    ->ids.empty());
    EXPECT_EQ(lazy->self_join_with_distances_progress(3, 32, -1.0f, Progress::none()).error().message(),
              "invalid query: max_dist must be nonnegative and not NaN");
    cancel = true;
    EXPECT_EQ(lazy->self_join_with_distances_progress(3, 32, std::nullopt, Progress::create(&sink, &cancel))
                  .error()
                  .message(),
              "the operation was cancelled");
    EXPECT_TRUE(counts.empty());
  }
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("kdf-query-")) names.insert(name);
  }
  return names;
}

TEST(LazyKdForest, OwnsNamedQueryThreadsUntilReleased) {
  Fixture f;
  const auto before = thread_names();
  {
    KdfOpenOptions options;
    options.query_workers = 3;
    auto lazy = LazyKdForest::open(f.path, options);
    ASSERT_TRUE(lazy.has_value());
    EXPECT_EQ(lazy->query_pool().workers(), 3u);
    // Threads name themselves as they start; a batch runs only once they are up.
    ASSERT_TRUE(lazy->search_batch_with_stats(f.queries, f.m, 2, 16, std::nullopt).has_value());
    for (int i = 0; i < 100 && thread_names().size() < before.size() + 3; ++i) std::this_thread::yield();
    auto names = thread_names();
    for (const auto& name : before) names.erase(names.find(name));
    EXPECT_EQ(names, (std::multiset<std::string>{"kdf-query-0", "kdf-query-1", "kdf-query-2"}));
  }
  EXPECT_EQ(thread_names(), before);
}

TEST(LazyKdForest, BuildParamsFromRecord) {
  const auto object = [](std::initializer_list<std::pair<const std::string, JsonValue>> items) {
    return JsonValue(JsonValue::Object(items.begin(), items.end()));
  };
  const KdForestParams defaults;
  EXPECT_EQ(build_params_from(nullptr), defaults);
  const JsonValue some = object({{"num_trees", JsonValue(std::uint64_t{8})}, {"seed", JsonValue(std::uint64_t{3})}});
  KdForestParams expect = defaults;
  expect.num_trees = 8;
  expect.seed = 3;
  EXPECT_EQ(build_params_from(&some), expect);
  const JsonValue ignored = object({{"num_trees", JsonValue(std::int64_t{-2})},
                                    {"leaf_size", JsonValue(8.0)},
                                    {"seed", JsonValue(std::string("1"))}});
  EXPECT_EQ(build_params_from(&ignored), defaults);
  const JsonValue zero = object({{"max_leaf_checks", JsonValue(std::uint64_t{0})}});
  EXPECT_EQ(build_params_from(&zero).max_leaf_checks, 0u);
  const JsonValue not_object(std::uint64_t{5});
  EXPECT_EQ(build_params_from(&not_object), defaults);
}

}  // namespace
}  // namespace orvane_core::features::kdforest
