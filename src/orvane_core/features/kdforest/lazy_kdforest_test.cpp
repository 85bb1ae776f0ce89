/*
 * Checks that a forest queried from its file gives the same IDs, distances and counters as the
 * in-memory forest it was written from, whatever the worker count or cache size. The tests build a
 * small seeded corpus, write it with tiny blocks and chunks, open the result and compare batches,
 * self-joins and descriptor lookups. A second group rewrites entries of a written file, so that a
 * tree loops or declares huge node counts, and pins down the exact error. Helpers write to
 * temporary directories, and a file must be fully written before a forest opens it.
 */
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_kdf_format/kdf_records.hpp"
#include "orvane_kdf_format/kdf_test_util.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"

namespace orvane_core::features::kdforest {
namespace {

using orvane_archive_io::JsonValue;
using orvane_progress::Progress;
using Bytes = std::vector<std::uint8_t>;

// The fixed seed makes the bytes repeat from run to run. Values lie in 0 to levels - 1, so a small
// `levels` yields equal rows and equal distances, where the order of ties shows up in the
// comparisons.
Bytes random_corpus(std::size_t n, std::size_t dim, std::uint64_t seed, std::uint32_t levels) {
  auto rng = orvane_core_base::numeric::ChaCha12Rng::seed_from_u64(seed);
  Bytes out(n * dim);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next_below(levels));
  return out;
}

// One directory for the whole run, removed at exit.
std::filesystem::path temp_path(const std::string& name) {
  static const orvane_archive_io::testing::TempDir dir;
  const auto path = dir / name;
  // Several tests build a Fixture under the same file name, so the earlier file is deleted before
  // the next one is written. Removing a name that does not exist is not an error.
  std::filesystem::remove(path);
  return path;
}

// ASSERT_TRUE returns from the enclosing function, so this must return void. A failed write is
// recorded but does not stop the caller, which then fails again when it opens the path.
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

// Members are initialized in declaration order: the sizes first, then the corpus, then the forest
// built from it, and the constructor body writes the file last. Reordering them would build from
// uninitialized values.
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
  // The in-memory answer is computed once and serves as the reference for the four combinations of
  // workers and cache size below.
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
    // The first run's counters become the reference for the later ones. They describe the
    // traversal alone, so neither the split of rows over threads nor cache evictions may change
    // them.
    if (!first_stats) first_stats = got->stats;
    EXPECT_EQ(got->stats, *first_stats);
    EXPECT_GT(got->stats.checks, 0u);
  }
  // Exhaustive search through the interface equals the in-memory one, k beyond N included.
  auto lazy = LazyKdForest::open(f.path, {});
  ASSERT_TRUE(lazy.has_value());
  const NeighborIndex& index = *lazy;
  // The check budget is f.n, 3000, the number of features, so it does not end the search early.
  // The call goes through the NeighborIndex reference to cover the virtual path as well.
  const auto all = index.search_batch_with_distances(std::span(f.queries).first(3 * f.dim), 3, 10, f.n, 1.5f);
  ASSERT_TRUE(all.has_value());
  const NeighborResult mem = f.forest.search_batch_inner(std::span(f.queries).first(3 * f.dim), 3, 10, f.n, 1.5f);
  EXPECT_EQ(all->ids, mem.ids);
  EXPECT_EQ(all->distances, mem.distances);
  // The repeated 7 must yield its row twice, in request order, and 2999 is the last valid ID. The
  // next check uses 3000, the first ID out of range.
  const auto rows = index.resolve_descriptors(std::vector<std::uint32_t>{7, 2999, 7});
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, *f.forest.resolve_descriptors(std::vector<std::uint32_t>{7, 2999, 7}));
  EXPECT_EQ(index.resolve_descriptors(std::vector<std::uint32_t>{3000}).error().message(),
            "invalid query: feature ID out of range");
  EXPECT_TRUE(index.resolve_descriptors({})->empty());

  // node_base counts each tree's nodes.
  std::vector<std::uint32_t> base{0};
  // The list has one entry more than there are trees: trees of 10 and 12 nodes would give 0, 10,
  // 22. The last entry is therefore the node total.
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
  // Rows have 8 bytes, so 3 rows need 24 and 16 are refused. With n = 2, k is 2^63 and the product
  // 2^64 no longer fits in size_t. With n = 1 the product n × k still fits at the largest k, yet
  // the same error is expected, so testing that product alone would not be enough.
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
  // With k = 0 the arguments are valid and the batch succeeds, but nothing is traversed: no IDs
  // come back and the three counters stay zero.
  auto zero = lazy->search_batch_with_stats(std::span(f.queries).first(16), 2, 0, 10, std::nullopt);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->ids.empty());
  EXPECT_EQ(zero->stats, LazyQueryStats{});
  // An infinite cap is accepted, unlike NaN or a negative one, and must give the same IDs as no
  // cap at all.
  auto inf = lazy->search_batch_with_stats(std::span(f.queries).first(8), 1, 2, 10,
                                           std::numeric_limits<float>::infinity());
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->ids, f.forest.search_batch_inner(std::span(f.queries).first(8), 1, 2, 10, std::nullopt).ids);

  // A leaf beyond max_leaf_features fails the batch; the forest stays usable.
  KdfOpenOptions small_leaves;
  small_leaves.max_leaf_features = 4;
  auto strict = LazyKdForest::open(f.path, small_leaves);
  // Opening succeeds under the small leaf limit, because the limit is applied when a query meets a
  // leaf that is too large and not while the file is being opened.
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->search_batch_with_stats(std::span(f.queries).first(8), 1, 1, 10, std::nullopt).error().message(),
            "resource limit exceeded: leaf exceeds max_leaf_features");
  // The same forest still answers a k = 0 query, which reaches no leaf and so cannot hit the
  // limit.
  EXPECT_TRUE(strict->search_batch_with_stats(std::span(f.queries).first(8), 1, 0, 10, std::nullopt).has_value());

  // Options are tested before the file is touched; a missing file is an I/O error.
  KdfOpenOptions no_workers;
  // The path does not exist, so getting the option's message and not an I/O error proves the order
  // of the checks.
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
  // For 3000 features this is 15008 bytes, which leaves 8 bytes beyond five per feature. Each
  // worker needs a bitset of at least one 64-bit word, so 64 workers need 512 bytes or more and
  // opening is refused.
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
    // Progress events may arrive from several query threads at once, so the lock guards `counts`
    // inside the callback.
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
    // With 2500 rows, events come at 1024 and 2048 rows and once more at the end with 2500, which
    // makes three.
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts.back(), 2500u);
    // The intermediate counts are compared as a set, since with four workers the two events may be
    // delivered in either order. Only the final count has a fixed place, at the back.
    EXPECT_EQ((std::set<std::uint64_t>(counts.begin(), counts.end() - 1)), (std::set<std::uint64_t>{1024, 2048}));
    // Row f equals the single query of feature f's own descriptor, and the in-memory forest's row.
    const NeighborResult mem = forest.search_batch_inner(corpus, n, 3, 32, std::nullopt);
    // Using the corpus itself as the query batch makes row f of the in-memory answer the neighbors
    // of feature f, which is the layout the join promises.
    EXPECT_EQ(join->ids, mem.ids);
    EXPECT_EQ(join->distances, mem.distances);
    for (std::uint32_t f : {0u, 1u, 1234u, 2499u}) {
      auto one = lazy->search_batch_with_stats(std::span(corpus).subspan(f * dim, dim), 1, 3, 32, std::nullopt);
      ASSERT_TRUE(one.has_value());
      // Row f starts at f × 3 in the joined table. For f = 1234 the query is bytes 9872 to 9879 of
      // the corpus and its answer is entries 3702 to 3704.
      EXPECT_TRUE(std::equal(one->ids.begin(), one->ids.end(), join->ids.begin() + f * 3)) << f;
    }
    // k 0 reports nothing; a negative cap and a cancelled handle fail before any row.
    counts.clear();
    EXPECT_TRUE(lazy->self_join_with_distances_progress(0, 32, std::nullopt, Progress::create(&sink, &cancel))
                    ->ids.empty());
    EXPECT_EQ(lazy->self_join_with_distances_progress(3, 32, -1.0f, Progress::none()).error().message(),
              "invalid query: max_dist must be nonnegative and not NaN");
    // The flag stays set for the last call of this round; each round of the worker loop declares a
    // new one. The k = 0 join and the cancelled join both report to `sink`, so the empty `counts`
    // below covers the two of them.
    cancel = true;
    EXPECT_EQ(lazy->self_join_with_distances_progress(3, 32, std::nullopt, Progress::create(&sink, &cancel))
                  .error()
                  .message(),
              "the operation was cancelled");
    EXPECT_TRUE(counts.empty());
  }
}

TEST(LazyKdForest, WiderQueryPoolSharesTheFileAndJoinsAlike) {
  const std::size_t n = 2500, dim = 8;
  const Bytes corpus = random_corpus(n, dim, 41, 4);
  const KdForest forest = *KdForest::build(corpus, n, dim, {}, Progress::none());
  const auto path = temp_path("wide.kdf");
  write_forest(forest, path);
  KdfOpenOptions options;  // one worker, as the viewer opens every index
  auto narrow = LazyKdForest::open(path, options);
  ASSERT_TRUE(narrow.has_value());
  const auto one = narrow->self_join_with_distances_progress(11, 128, std::nullopt, Progress::none());
  ASSERT_TRUE(one.has_value());
  for (std::size_t workers : {2u, 5u, 16u}) {
    auto wide = narrow->with_query_workers(workers);
    ASSERT_TRUE(wide.has_value()) << wide.error().message();
    EXPECT_EQ(wide->query_pool().workers(), workers);
    // Comparing addresses, not contents, shows that the wider forest shares the open file object
    // and with it the chunk cache.
    EXPECT_EQ(&wide->file(), &narrow->file());  // one file, one chunk cache
    const auto joined = wide->self_join_with_distances_progress(11, 128, std::nullopt, Progress::none());
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->ids, one->ids) << workers;
    // The distances are compared byte for byte, which is stricter than float equality: 0.0 and
    // -0.0 would differ here.
    EXPECT_EQ(0, std::memcmp(joined->distances.data(), one->distances.data(), one->distances.size() * sizeof(float)));
  }
  // Making wider forests leaves the source forest's own pool at one worker.
  EXPECT_EQ(narrow->query_pool().workers(), 1u);
  EXPECT_EQ(narrow->with_query_workers(0).error().message(), "resource limit exceeded: query_workers must be positive");
  // The address-map budget the file was opened with holds for the wider pool too.
  options.max_address_map_bytes = 5 * n + 8 * ((narrow->node_total() + 63) / 64);
  auto tight = LazyKdForest::open(path, options);
  ASSERT_TRUE(tight.has_value()) << tight.error().message();
  EXPECT_EQ(tight->with_query_workers(2).error().message(),
            fmt::format("resource limit exceeded: storage row map and validation scratch require more than {} bytes",
                        options.max_address_map_bytes));
}

// Linux lists each thread of the process as a directory whose `comm` file holds the thread's name.
// A multiset keeps equal names apart, so two pools that both own a `kdf-query-0` count as two
// threads. A `comm` that can no longer be read leaves the name empty and is skipped.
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
  // Query threads that already exist are recorded first, so the checks below judge only what this
  // forest adds and later releases.
  const auto before = thread_names();
  {
    KdfOpenOptions options;
    options.query_workers = 3;
    auto lazy = LazyKdForest::open(f.path, options);
    ASSERT_TRUE(lazy.has_value());
    EXPECT_EQ(lazy->query_pool().workers(), 3u);
    // Threads name themselves as they start; a batch runs only once they are up.
    ASSERT_TRUE(lazy->search_batch_with_stats(f.queries, f.m, 2, 16, std::nullopt).has_value());
    // The wait is bounded at 100 yields, so a thread that does not show up leads to a failed
    // comparison and not to a hang.
    for (int i = 0; i < 100 && thread_names().size() < before.size() + 3; ++i) std::this_thread::yield();
    auto names = thread_names();
    // Erasing through the iterator removes a single entry. Erasing by value would drop all equal
    // names, the new pool's included.
    for (const auto& name : before) names.erase(names.find(name));
    EXPECT_EQ(names, (std::multiset<std::string>{"kdf-query-0", "kdf-query-1", "kdf-query-2"}));
  }
  // The threads are joined; the kernel may list a joined thread for a moment longer, until it is reaped.
  for (int i = 0; i < 2000 && thread_names() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The wait above ends after at most 2000 sleeps of a millisecond, so threads that outlive the
  // forest are reported here.
  EXPECT_EQ(thread_names(), before);
}

TEST(LazyKdForest, BuildParamsFromRecord) {
  const auto object = [](std::initializer_list<std::pair<const std::string, JsonValue>> items) {
    return JsonValue(JsonValue::Object(items.begin(), items.end()));
  };
  const KdForestParams defaults;
  EXPECT_EQ(build_params_from(nullptr), defaults);
  // Only the two given keys change; the other parameters must keep their defaults.
  const JsonValue some = object({{"num_trees", JsonValue(std::uint64_t{8})}, {"seed", JsonValue(std::uint64_t{3})}});
  KdForestParams expect = defaults;
  expect.num_trees = 8;
  expect.seed = 3;
  EXPECT_EQ(build_params_from(&some), expect);
  // None of these counts as a non-negative integer: a negative number, a floating-point value even
  // though it is whole, and a string of digits. Each leaves its default in place without an error.
  const JsonValue ignored = object({{"num_trees", JsonValue(std::int64_t{-2})},
                                    {"leaf_size", JsonValue(8.0)},
                                    {"seed", JsonValue(std::string("1"))}});
  EXPECT_EQ(build_params_from(&ignored), defaults);
  // Zero is a stored value like any other and must replace the default, not be taken for an absent
  // key.
  const JsonValue zero = object({{"max_leaf_checks", JsonValue(std::uint64_t{0})}});
  EXPECT_EQ(build_params_from(&zero).max_leaf_checks, 0u);
  const JsonValue not_object(std::uint64_t{5});
  EXPECT_EQ(build_params_from(&not_object), defaults);
}

namespace kt = orvane_kdf_format::testing;
using orvane_kdf_format::KdfNode;

// Overwrites four bytes in place, in the host's byte order. memcpy allows any alignment, but the
// caller must make sure that `at` + 4 lies within the buffer.
void set32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// One tree of three nodes over seven 4-D features: the root splits dimension 3 at 0, its left leaf
// holds features 6 and 5 (dimension 3 is 0), its right leaf features 4 … 0 (dimension 3 is 10 + f).
// The damaged copy points the root's left child back at the root itself.
struct LoopFixture {
  kt::TempDir dir;
  // Both paths are built from `dir`, so `dir` has to be declared before them.
  std::filesystem::path sound = dir / "sound.kdf", looped = dir / "looped.kdf";
  LoopFixture() {
    orvane_kdf_format::KdfForestData data;
    data.feature_count = 7;
    data.dimension = 4;
    for (std::uint8_t f = 0; f < 7; ++f) {
      const std::uint8_t d3 = f >= 5 ? 0 : static_cast<std::uint8_t>(10 + f);
      data.vectors.insert(data.vectors.end(), {f, 0, 0, d3});
    }
    orvane_kdf_format::KdfTree t;
    // The leaves are ranges in `feature_ids`: the left one starts at 0 and takes 2 entries (6, 5),
    // the right one starts at 2 and takes 5 (4 to 0).
    t.nodes = {KdfNode::internal(3, 0, 1, 2), KdfNode::leaf(0, 2), KdfNode::leaf(2, 5)};
    t.feature_ids = {6, 5, 4, 3, 2, 1, 0};
    data.trees.push_back(t);
    kt::write_or_fail(sound, data, nullptr);
    constexpr std::size_t n = 3;
    kt::rewrite(sound, looped, [&](std::vector<kt::RawEntry>& e) {
      // The entry name carries the chunk's 3 nodes and 7 features. With n = 3 the two writes land
      // at bytes 48 and 60, the root's slots, so its left child becomes node 0 in both numberings.
      kt::edit_payload(e, "trees/0/chunks/0/chunk.3.7.uint8.zst", [&](Bytes& b) {
        set32(b, 16 * n, 0);  // left node
        set32(b, 20 * n, 0);  // left logical ID
      });
      // Resealing must come after the edit. The damaged file then still opens and its chunk still
      // decodes, which leaves the loop to be found by the walk.
      kt::reseal(e);
    });
  }
};

TEST(LazyKdForest, RevisitedNodeFailsTheBatchAndLeavesTheForestUsable) {
  LoopFixture f;
  const std::string revisit = "invalid KDF format: tree 0 revisits logical node 0";
  const Bytes reach_left{0, 0, 0, 0};   // the walk itself turns back to the root
  const Bytes via_queue{0, 0, 0, 1};    // right leaf first; the queued left branch is the root again
  const Bytes right_only{2, 0, 0, 12};  // feature 2 exactly; a zero cap queues nothing
  for (std::uint64_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    KdfOpenOptions options;
    options.query_workers = workers;
    auto lazy = LazyKdForest::open(f.looped, options);
    ASSERT_TRUE(lazy.has_value()) << lazy.error().message();

    struct Case {
      const char* what;
      const Bytes& query;
    };
    for (const Case c : {Case{"walk", reach_left}, Case{"queue", via_queue}}) {
      auto r = lazy->search_batch_with_stats(c.query, 1, 1, 64, std::nullopt);
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, KdfError::Kind::InvalidFormat) << c.what;
      EXPECT_EQ(r.error().message(), revisit) << c.what;
    }

    // A large batch with one damaged row among many sound ones fails as a whole ...
    const std::size_t m = 300;
    Bytes batch;
    for (std::size_t i = 0; i < m; ++i) {
      const Bytes& q = i == 217 ? reach_left : right_only;
      batch.insert(batch.end(), q.begin(), q.end());
    }
    // At a cap of 0 the sound rows never queue the left branch, because their dimension 3 is 12
    // and the split is at 0. Only row 217 meets the loop, and its error must fail the whole batch.
    auto failed = lazy->search_batch_with_stats(batch, m, 2, 64, 0.0f);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), revisit);
    // The self-join reaches the damage from features 5 and 6 (dimension 3 is 0) and fails the same way.
    EXPECT_EQ(lazy->self_join_with_distances_progress(1, 64, std::nullopt, Progress::none()).error().message(),
              revisit);
    // The chunk decoded soundly; the failure is the walk's, so the cache keeps it.
    const auto misses = lazy->file().cache().stats().cache_misses;
    EXPECT_GT(lazy->file().cache().stats().resident_bytes, 0u);

    // ... and the next batch on sound rows answers every row, as the undamaged file does.
    std::copy(right_only.begin(), right_only.end(), batch.begin() + 217 * 4);
    auto sound = LazyKdForest::open(f.sound, options);
    ASSERT_TRUE(sound.has_value());
    const auto expect = sound->search_batch_with_stats(batch, m, 2, 64, 0.0f);
    ASSERT_TRUE(expect.has_value()) << expect.error().message();
    // The second round shows that the first left no state behind, such as nodes still marked as
    // visited, that would turn a sound row into a revisit.
    for (int round = 0; round < 2; ++round) {
      auto ok = lazy->search_batch_with_stats(batch, m, 2, 64, 0.0f);
      ASSERT_TRUE(ok.has_value()) << ok.error().message();
      EXPECT_EQ(ok->ids, expect->ids);
      EXPECT_EQ(ok->distances, expect->distances);
      EXPECT_EQ(ok->stats, expect->stats);
      // Row 217 begins at entry 434. The query equals feature 2, so that comes first at distance
      // 0; no other feature lies within the cap, and the second slot is filled with NO_NEIGHBOR.
      EXPECT_EQ(ok->ids[2 * 217], 2u);
      EXPECT_EQ(ok->ids[2 * 217 + 1], NO_NEIGHBOR);
      EXPECT_EQ(ok->distances[2 * 217], 0.0f);
    }
    EXPECT_EQ(lazy->file().cache().stats().cache_misses, misses);  // served from what the cache kept
    // A budget spent before the queued branch keeps it off the damage too.
    auto budget = lazy->search_batch_with_stats(via_queue, 1, 1, 5, std::nullopt);
    ASSERT_TRUE(budget.has_value()) << budget.error().message();
    // The right leaf's five features use up the budget of 5 before the queued branch is popped.
    // Feature 0 is (0, 0, 0, 10) against the query (0, 0, 0, 1), so its squared distance is 9 × 9
    // = 81; feature 1 is farther, at 1 + 100 = 101.
    EXPECT_EQ(budget->ids, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(budget->distances, (std::vector<float>{81.0f}));
    // The damage is still found by the next query that reaches it.
    EXPECT_EQ(lazy->search_batch_with_stats(reach_left, 1, 1, 64, std::nullopt).error().message(), revisit);
  }
}

// Two single-leaf trees whose chunk figures (and entry names) are rewritten to declare `nodes[t]`
// nodes; their payloads stay small, since open decodes no chunk.
std::filesystem::path declared_nodes(const kt::TempDir& dir, const std::string& name,
                                     const std::array<std::uint32_t, 2>& nodes) {
  namespace oai = orvane_archive_io;
  orvane_kdf_format::KdfForestData data;
  data.feature_count = 4;
  data.dimension = 2;
  data.vectors.assign(8, 1);
  for (int t = 0; t < 2; ++t) {
    orvane_kdf_format::KdfTree tree;
    tree.nodes = {KdfNode::leaf(0, 4)};
    tree.feature_ids = {0, 1, 2, 3};
    data.trees.push_back(tree);
  }
  const auto src = dir / (name + ".src.kdf");
  const auto out = dir / (name + ".kdf");
  kt::write_or_fail(src, data, nullptr);
  kt::rewrite(src, out, [&](std::vector<kt::RawEntry>& entries) {
    kt::RawEntry& meta_entry = kt::find_entry(entries, "metadata.json.zst");
    const Bytes meta_bytes = kt::zstd_decode(meta_entry.stored);
    auto meta = oai::from_json_text<orvane_kdf_format::Metadata>(oai::as_text(meta_bytes));
    ASSERT_TRUE(meta);
    // The entry name, the node count and the decoded size are all derived from the same nodes[t],
    // so the declared figures agree with each other and opening gets as far as adding up the
    // totals.
    for (std::uint32_t t = 0; t < 2; ++t) {
      auto& chunk = meta->trees[t].chunks.at(0);
      kt::find_entry(entries, "trees/" + std::to_string(t) + "/chunks/0/").name =
          orvane_kdf_format::tree_chunk_entry_name(t, 0, nodes[t], chunk.feature_count);
      chunk.node_count = nodes[t];
      chunk.decoded_bytes = orvane_kdf_format::chunk_decoded_bytes(nodes[t], chunk.feature_count);
    }
    const std::string text = oai::to_json_text(*meta);
    // The metadata is encoded again only after both trees are changed, and the entries are
    // resealed after that. `meta_entry` stays a valid reference because entries are renamed but
    // none is added or removed.
    meta_entry.stored = kt::zstd_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    kt::reseal(entries);
  });
  return out;
}

TEST(LazyKdForest, OpenRefusesNodeTotalsBeyond32Bits) {
  kt::TempDir dir;
  // Declared chunks of some 2^31 nodes need limits that admit them; nothing of that size is read.
  KdfOpenOptions options;
  options.max_chunk_bytes = options.cache_bytes = options.max_in_flight_bytes = std::uint64_t{1} << 40;
  struct Case {
    std::array<std::uint32_t, 2> nodes;
    std::uint64_t total;
    bool opens;
  };
  // Half the 32-bit range puts the cases on the boundary: (2^31 - 1) + 2^31 is 4294967295 and
  // opens, one node more is refused. The third total, 4294967302, would wrap to 6 in 32 bits, so
  // the sum has to be formed in a wider type.
  const std::uint32_t half = std::uint32_t{1} << 31;
  for (const Case c : {Case{{half - 1, half}, 4294967295u, true}, Case{{half, half}, 4294967296u, false},
                       Case{{4294967295u, 7}, 4294967302u, false}}) {
    SCOPED_TRACE(c.total);
    // The total is part of the file name, so each case gets files of its own in the shared
    // directory.
    const auto path = declared_nodes(dir, std::to_string(c.total), c.nodes);
    auto lazy = LazyKdForest::open(path, options);
    if (c.opens) {
      ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
      EXPECT_EQ(lazy->node_total(), c.total);
      // The last entry of node_base is the total itself, so the largest total that opens is also
      // the largest value a 32-bit entry can hold.
      EXPECT_EQ(lazy->node_base(), (std::vector<std::uint32_t>{0, c.nodes[0], 4294967295u}));
    } else {
      ASSERT_FALSE(lazy.has_value());
      EXPECT_EQ(lazy.error().kind, KdfError::Kind::ResourceLimit);
      EXPECT_EQ(lazy.error().message(),
                fmt::format("resource limit exceeded: forest holds {} tree nodes; node numbers are 32-bit", c.total));
    }
  }
}

}  // namespace
}  // namespace orvane_core::features::kdforest
