/*
 * Answers nearest-neighbour queries over a k-d forest stored in a file, reading tree chunks and
 * descriptor vectors through KdfFile as the search reaches them. Opening numbers the nodes across
 * all trees and then starts the query pool, whose size is checked against a memory budget. A query
 * walks each tree to one leaf, puts the subtrees it passes by on a heap shared by the trees, and
 * then resumes from the smallest bound until the check budget or the worst kept distance ends it.
 * Batch search and self-join cut their rows into pool jobs; each job owns its scratch and writes
 * only its own rows. Failures travel as KdfResult values, and the first one recorded stops the
 * remaining work.
 */
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "orvane_core/features/kdforest/distance_kernels.hpp"

namespace orvane_core::features::kdforest {

using orvane_kdf_format::ChildRef;
using orvane_kdf_format::DecodedTreeChunk;
using orvane_kdf_format::KdfFile;
using orvane_kdf_format::NodeAddress;

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// A set of small integers made for repeated clearing. Its rule is that touched lists exactly the
// words that are not zero, so reset costs as much as the last query used and not as much as the
// corpus is large.
struct Bitset {
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> touched;
  void reset() {
    for (const std::uint32_t w : touched) words[w] = 0;
    touched.clear();
  }
  // Returns true if the ID was new. ID 70 goes to word 70 >> 6 = 1, bit 70 & 63 = 6. There is no
  // range check, so callers must keep IDs below the size the words were allocated for.
  bool mark(std::uint32_t id) {
    const std::uint32_t w = id >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if (words[w] & bit) return false;
    // Must come before the bit is set: a word that is still zero is being used for the first time,
    // which lists it just once.
    if (words[w] == 0) touched.push_back(w);
    words[w] |= bit;
    return true;
  }
};

// A subtree left for later. The bound adds up the squared gaps to the splits crossed on the way to
// it; logical serves the check for repeated visits, while chunk and node say where to read it.
struct Entry {
  std::int64_t bound;
  std::uint32_t tree, logical, chunk, node;
};

// Heap order: smallest bound on top; among equal bounds the larger tree, logical ID, chunk, node.
struct LowerPriority {
  // The standard heap keeps the greatest element on top, so a larger bound has to count as less.
  // The remaining fields break ties, which makes the pop order independent of the push order: with
  // equal bounds in trees 0 and 2, tree 2 comes first.
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.bound != b.bound) return a.bound > b.bound;
    if (a.tree != b.tree) return a.tree < b.tree;
    if (a.logical != b.logical) return a.logical < b.logical;
    if (a.chunk != b.chunk) return a.chunk < b.chunk;
    return a.node < b.node;
  }
};

// Written as a negated >= because comparisons with NaN are false, so NaN is caught together with
// negative values. No limit and an infinite one both pass.
bool bad_max_dist(std::optional<float> max_dist) { return max_dist && !(*max_dist >= 0.0f); }

}  // namespace

// Working memory for one query at a time. A job allocates it once and search_into resets it for
// each row; two threads must not share one.
struct LazySearchScratch {
  std::vector<Entry> heap;
  Bitset seen_features;
  Bitset seen_nodes;
  // Feature ID and squared distance, ascending by distance, with at most k items between calls of
  // consider.
  std::vector<std::pair<std::uint32_t, std::int64_t>> results;
  std::size_t k = 0;
  std::int64_t cap_sq = I64_MAX;
  // Features of the leaf just read, kept until their vectors are fetched.
  std::vector<std::uint32_t> pending;

  // Word counts are rounded up, so 65 features get two words.
  LazySearchScratch(std::uint64_t features, std::uint64_t nodes) {
    seen_features.words.assign((features + 63) / 64, 0);
    seen_nodes.words.assign((nodes + 63) / 64, 0);
  }
  // The distance a candidate has to meet: the k-th best once the list is full, the cap before
  // that. It needs k above 0, as an empty list would otherwise count as full; search_into returns
  // early for that case.
  std::int64_t worst() const { return results.size() == k ? results.back().second : cap_sq; }
  void consider(std::uint32_t id, std::int64_t d) {
    // A point exactly at the cap is still accepted.
    if (d > cap_sq) return;
    // With a full list, a candidate that only ties the last item is dropped, so among equals the
    // earlier arrival stays.
    if (results.size() == k && d >= results.back().second) return;
    // Inserts behind equal distances. With k = 2 and distances 10 and 12 kept, a new 10 goes
    // second and the 12 falls out. For a moment the list holds k + 1 items, which is why
    // search_into reserves one extra.
    const auto at = std::upper_bound(results.begin(), results.end(), d,
                                     [](std::int64_t v, const auto& item) { return v < item.second; });
    results.insert(at, {id, d});
    if (results.size() > k) results.pop_back();
  }
};

namespace {

// Bundles what one query's walks have in common. It holds references, among them to the caller's
// statistics, so it must not outlive the search_into call that creates it.
struct Descent {
  const KdfFile& file;
  std::span<const std::uint8_t> query;
  const std::vector<std::uint32_t>& node_base;
  LazySearchScratch& s;
  DistanceKernel distance;
  LazyQueryStats& stats;

  // Walks from the given node down to a single leaf and measures the features there. Bound is what
  // the path so far has collected; it stays the same on the near side and grows only for the far
  // subtrees put on the heap.
  KdfResult<void> descend(std::uint32_t tree, ChildRef at, std::int64_t bound) {
    for (;;) {
      const std::uint32_t chunk_index = at.address.chunk;
      // The next address when the walk leaves this chunk; none once a leaf was handled.
      auto walked = file.with_tree_chunk(
          tree, chunk_index, [&](const DecodedTreeChunk& chunk) -> KdfResult<std::optional<ChildRef>> {
            std::uint32_t node = at.address.node;
            std::uint32_t logical = at.logical_id;
            for (;;) {
              // The addresses come from the file, so the index is checked before it is used, and
              // the logical ID must match the one the parent recorded. A wrong pointer thus ends
              // in an error and not in a walk through another subtree.
              if (node >= chunk.nodes.size() || chunk.logical_ids[node] != logical)
                return std::unexpected(KdfError::invalid_format("child logical ID does not match addressed node"));
              // In a tree each node has one parent, so a query meets it at most once. A second
              // visit means a cycle or a shared child in the file, and without this check a cycle
              // could keep the loop running forever.
              if (!s.seen_nodes.mark(node_base[tree] + logical))
                return std::unexpected(
                    KdfError::invalid_format(fmt::format("tree {} revisits logical node {}", tree, logical)));
              const auto& n = chunk.nodes[node];
              if (n.is_leaf()) {
                if (n.count > file.max_leaf_features())
                  return std::unexpected(KdfError::resource_limit("leaf exceeds max_leaf_features"));
                s.pending.clear();
                for (std::uint32_t i = 0; i < n.count; ++i) {
                  const std::uint32_t id = chunk.feature_ids[n.start + i];
                  // The same feature sits in a leaf of each tree; marking it here means it is
                  // measured and counted once per query. IDs beyond the feature count bypass the
                  // bitset, which has no bit for them, and go on to with_vectors.
                  if (id < file.metadata().feature_count && !s.seen_features.mark(id)) continue;
                  ++stats.checks;
                  s.pending.push_back(id);
                }
                // An empty optional tells the outer loop that a leaf was reached and pending is
                // filled.
                return std::optional<ChildRef>{};
              }
              const std::int64_t q = query[n.split_dim];
              const std::int64_t v = n.split_value;
              // A query equal to the split value goes left. Equal points may also lie on the
              // right, but the gap is then 0, so the far side keeps the same bound and is not put
              // at a disadvantage.
              const bool go_right = q > v;
              const ChildRef near = go_right ? n.right : n.left;
              const ChildRef far = go_right ? n.left : n.right;
              // With query value 12, split value 10 and a bound of 9 so far, the walk goes right
              // and the left subtree is stored with 9 + 2² = 13.
              const std::int64_t far_bound = bound + (q - v) * (q - v);
              // Equality is let through because a point exactly at the cap still counts. Skipping
              // hopeless subtrees here keeps the heap small.
              if (far_bound <= s.worst()) {
                s.heap.push_back(Entry{far_bound, tree, far.logical_id, far.address.chunk, far.address.node});
                std::push_heap(s.heap.begin(), s.heap.end(), LowerPriority{});
                ++stats.pushes;
              }
              // The near child lies in another chunk, so the callback ends and the outer loop
              // opens that one. Chunks are entered one after another, never nested.
              if (near.address.chunk != chunk_index) return std::optional<ChildRef>{near};
              node = near.address.node;
              logical = near.logical_id;
            }
          });
      if (!walked) return std::unexpected(std::move(walked.error()));
      if (*walked) {
        at = **walked;
        continue;
      }
      const std::size_t dim = query.size();
      // Vectors are fetched after the chunk callback has returned, so the leaf's IDs must have
      // been copied to pending by then.
      return file.with_vectors(s.pending, [&](std::uint32_t id, std::span<const std::uint8_t> row) {
        s.consider(id, static_cast<std::int64_t>(distance(query.data(), row.data(), dim)));
      });
    }
  }
};

}  // namespace

LazyKdForest::LazyKdForest(LazyKdForest&&) noexcept = default;
LazyKdForest& LazyKdForest::operator=(LazyKdForest&&) noexcept = default;
LazyKdForest::~LazyKdForest() = default;

// The order matters: start_pool reads the feature count and the node total, so the file must be
// open and the nodes counted first.
KdfResult<LazyKdForest> LazyKdForest::open(const std::filesystem::path& path, const KdfOpenOptions& options) {
  auto file = KdfFile::open(path, options);
  if (!file) return std::unexpected(std::move(file.error()));
  LazyKdForest forest;
  forest.file_ = std::move(*file);
  forest.address_map_budget_ = options.max_address_map_bytes;
  // Summed in 64 bits so that the limit check below sees the true total. The narrowed bases are
  // only used if that check passes.
  std::uint64_t total = 0;
  for (const auto& tree : forest.file_->metadata().trees) {
    // Each tree's first forest-wide number. Trees of 5 and 7 nodes give 0, 5 and, after the loop,
    // the closing total 12.
    forest.node_base_.push_back(static_cast<std::uint32_t>(total));
    for (const auto& chunk : tree.chunks) total += chunk.node_count;
  }
  forest.node_base_.push_back(static_cast<std::uint32_t>(total));
  forest.node_total_ = total;
  // Forest-wide node numbers are 32-bit.
  if (total > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        KdfError::resource_limit(fmt::format("forest holds {} tree nodes; node numbers are 32-bit", total)));
  if (auto pool = forest.start_pool(options.query_workers); !pool) return std::unexpected(std::move(pool.error()));
  return forest;
}

// Checks the memory needed before creating threads. It relies on file_, node_total_ and
// address_map_budget_ being set.
KdfResult<void> LazyKdForest::start_pool(std::uint64_t workers) {
  const std::uint64_t budget = address_map_budget_;
  // The storage-row map plus every query job's node bitset must fit the address-map budget.
  const unsigned __int128 need = static_cast<unsigned __int128>(file_->metadata().feature_count) * 5 +
                                 static_cast<unsigned __int128>(workers) * ((node_total_ + 63) / 64) * 8;
  // For 1000 features, 200 nodes and 4 workers the need is 1000 * 5 + 4 * 4 * 8 = 5128 bytes. The
  // sum is kept in 128 bits, as a product that wrapped around in 64 could slip under the budget.
  if (need > budget)
    return std::unexpected(KdfError::resource_limit(
        fmt::format("storage row map and validation scratch require more than {} bytes", budget)));
  // Starting threads can throw; here that becomes an error value like the other failures.
  try {
    pool_ = std::make_unique<QueryPool>(static_cast<std::size_t>(workers));
  } catch (const std::exception& e) {
    return std::unexpected(KdfError::resource_limit(std::string("could not create query pool: ") + e.what()));
  }
  return {};
}

// Gives a second forest with a pool of its own, without opening the file or counting the nodes
// again. The budget is checked anew, since the scratch grows with the number of workers.
KdfResult<LazyKdForest> LazyKdForest::with_query_workers(std::size_t workers) const {
  if (workers == 0) return std::unexpected(KdfError::resource_limit("query_workers must be positive"));
  LazyKdForest forest;
  forest.file_ = file_;
  forest.node_base_ = node_base_;
  forest.node_total_ = node_total_;
  forest.address_map_budget_ = address_map_budget_;
  if (auto pool = forest.start_pool(workers); !pool) return std::unexpected(std::move(pool.error()));
  return forest;
}

// Runs one query and leaves the neighbours in s.results, where they stay until the scratch is used
// again. Only the statistics are returned.
KdfResult<LazyQueryStats> LazyKdForest::search_into(std::span<const std::uint8_t> query, std::size_t k,
                                                    std::size_t max_leaf_checks, std::optional<float> max_dist,
                                                    LazySearchScratch& s) const {
  if (query.size() != dim())
    return std::unexpected(
        KdfError::invalid_query(fmt::format("query dimension {} does not equal {}", query.size(), dim())));
  if (bad_max_dist(max_dist)) return std::unexpected(KdfError::invalid_query("max_dist must be nonnegative and not NaN"));
  // Cleared before the early return below, so that a query with k = 0 does not show the neighbours
  // of the one before it.
  s.heap.clear();
  s.seen_features.reset();
  s.seen_nodes.reset();
  s.results.clear();
  s.k = k;
  s.cap_sq = squared_cap(max_dist);
  // The list never holds more features than the corpus has, whatever k asks.
  s.results.reserve(std::min<std::size_t>(k, n_points()) + 1);
  LazyQueryStats stats;
  if (k == 0 || n_points() == 0) return stats;
  Descent descent{*file_, query, node_base_, s, chosen_distance_kernel(), stats};
  const auto& trees = file_->metadata().trees;
  // Each tree gets one walk whatever the budget is, so even a budget of 0 looks at one leaf per
  // tree. Only the loop over the heap is limited.
  for (std::uint32_t t = 0; t < trees.size(); ++t) {
    // A tree without nodes has no root and is passed over.
    if (!trees[t].root) continue;
    const ChildRef root{NodeAddress{(*trees[t].root)[0], (*trees[t].root)[1]}, 0};
    if (auto r = descent.descend(t, root, 0); !r) return std::unexpected(std::move(r.error()));
  }
  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end(), LowerPriority{});
    const Entry e = s.heap.back();
    s.heap.pop_back();
    // Counted before the stop checks, so the entry that ends the search is included.
    ++stats.pops;
    // The budget is looked at between leaves, not inside them, and can be exceeded by part of a
    // leaf: at 60 checks of 64 another leaf of 16 may bring the count to 76.
    if (stats.checks >= max_leaf_checks) break;
    // The bound was tested when it was pushed, but the list may have improved since. As the
    // smallest bound is on top, the entries left are no nearer, so the search can stop and need
    // not skip on.
    if (e.bound > s.worst()) break;
    if (auto r = descent.descend(e.tree, ChildRef{NodeAddress{e.chunk, e.node}, e.logical}, e.bound); !r)
      return std::unexpected(std::move(r.error()));
  }
  return stats;
}

KdfResult<LazySearchResult> LazyKdForest::search_batch_with_stats(std::span<const std::uint8_t> queries,
                                                                  std::size_t n, std::size_t k,
                                                                  std::size_t max_leaf_checks,
                                                                  std::optional<float> max_dist) const {
  const std::size_t d = dim();
  std::size_t scalars = 0, slots = 0;
  // Checked before the comparison below, as a wrapped product could happen to equal the length
  // passed in.
  if (__builtin_mul_overflow(n, d, &scalars)) return std::unexpected(KdfError::invalid_query("query shape overflow"));
  if (queries.size() != scalars)
    return std::unexpected(
        KdfError::invalid_query(fmt::format("queries contain {} scalars, expected {}", queries.size(), scalars)));
  if (bad_max_dist(max_dist)) return std::unexpected(KdfError::invalid_query("max_dist must be nonnegative and not NaN"));
  // Slots no vector can hold count as an overflow too, so that no allocation failure escapes.
  if (__builtin_mul_overflow(n, k, &slots) || slots > std::vector<float>().max_size())
    return std::unexpected(KdfError::resource_limit("batch output shape overflow"));
  LazySearchResult out;
  // Filled in advance: a query with fewer than k neighbours writes only the front of its row and
  // the rest keeps these values.
  out.ids.assign(slots, NO_NEIGHBOR);
  out.distances.assign(slots, std::numeric_limits<float>::infinity());
  if (k == 0 || n == 0) return out;

  constexpr std::size_t ROWS_PER_JOB = 32;
  // 70 queries make three jobs of 32, 32 and 6 rows, so one scratch allocation is spread over up
  // to 32 queries.
  const std::size_t jobs = (n + ROWS_PER_JOB - 1) / ROWS_PER_JOB;
  // One entry per job, so that counting needs no lock; the entries are added up after the pool is
  // done.
  std::vector<LazyQueryStats> job_stats(jobs);
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<KdfError> error;
  // The jobs hold references to the locals above, so run_jobs must not return before the last of
  // them has ended.
  pool_->run_jobs(jobs, [&](std::size_t j) {
    if (failed.load()) return;
    LazySearchScratch scratch(n_points(), node_total_);
    for (std::size_t i = j * ROWS_PER_JOB; i < std::min(n, (j + 1) * ROWS_PER_JOB); ++i) {
      if (failed.load()) return;
      auto row = search_into(queries.subspan(i * d, d), k, max_leaf_checks, max_dist, scratch);
      if (!row) {
        std::lock_guard lock(error_mutex);
        // Several jobs can fail at about the same time; the first to take the lock decides which
        // error is reported.
        if (!error) error = std::move(row.error());
        failed = true;
        return;
      }
      job_stats[j] += *row;
      for (std::size_t r = 0; r < scratch.results.size(); ++r) {
        // Row i owns slots i * k to i * k + k - 1, so jobs write to separate places and need no
        // lock.
        out.ids[i * k + r] = scratch.results[r].first;
        out.distances[i * k + r] = static_cast<float>(scratch.results[r].second);
      }
    }
  });
  if (error) return std::unexpected(std::move(*error));
  for (const LazyQueryStats& s : job_stats) out.stats += s;
  return out;
}

KdfResult<NeighborResult> LazyKdForest::self_join_with_distances_progress(std::size_t k,
                                                                          std::size_t max_leaf_checks,
                                                                          std::optional<float> max_dist,
                                                                          const orvane_progress::Progress& progress) const {
  std::size_t slots = 0;
  if (__builtin_mul_overflow(n_points(), k, &slots) || slots > std::vector<float>().max_size())
    return std::unexpected(KdfError::resource_limit("batch output shape overflow"));
  NeighborResult out;
  out.ids.assign(slots, NO_NEIGHBOR);
  out.distances.assign(slots, std::numeric_limits<float>::infinity());
  // Each row lands straight at its feature's place, so no reordering pass follows.
  auto joined = self_join_rows(k, max_leaf_checks, max_dist, progress,
                               [&](std::uint32_t f, std::span<const std::uint32_t> ids, std::span<const float> d) {
                                 // Each feature is reported once and owns its own k slots, so the
                                 // concurrent calls do not overlap.
                                 std::ranges::copy(ids, out.ids.begin() + static_cast<std::ptrdiff_t>(std::size_t{f} * k));
                                 std::ranges::copy(d, out.distances.begin() + static_cast<std::ptrdiff_t>(std::size_t{f} * k));
                               });
  if (!joined) return std::unexpected(std::move(joined.error()));
  return out;
}

// Searches with each stored descriptor as the query. The callback runs on pool threads, possibly
// several at once, and follows storage order, not feature order. Its spans point into buffers used
// again for the next row, so whatever it wants to keep must be copied.
KdfResult<void> LazyKdForest::self_join_rows(std::size_t k, std::size_t max_leaf_checks, std::optional<float> max_dist,
                                             const orvane_progress::Progress& progress,
                                             const SelfJoinRow& row_done) const {
  const std::size_t n = n_points();
  const std::size_t d = dim();
  const std::vector<std::uint32_t>& storage_rows = file_->storage_rows();
  if (bad_max_dist(max_dist)) return std::unexpected(KdfError::invalid_query("max_dist must be nonnegative and not NaN"));
  if (k == 0) return {};
  // storage_rows maps a feature to its row, and this is the reverse: 2, 0, 1 becomes 1, 2, 0.
  // Going row by row lets neighbouring queries come from the same descriptor block.
  std::vector<std::uint32_t> inverse(storage_rows.size());
  for (std::size_t f = 0; f < storage_rows.size(); ++f) inverse[storage_rows[f]] = static_cast<std::uint32_t>(f);

  const std::uint64_t block_rows = file_->metadata().descriptor_block_rows;
  // Each job allocates and clears a scratch sized by the whole corpus, so the rows go out in a few
  // dozen jobs per query thread rather than one job per 64 rows.
  const std::size_t spread = 64 * std::max<std::size_t>(pool_->workers(), 1);
  // With 100,000 rows and 4 workers, spread is 256 and a job takes 391 rows, which makes 256 jobs.
  // Small corpora fall back to 64 rows per job.
  const std::size_t rows_per_job = std::max<std::size_t>(64, (n + spread - 1) / spread);
  const std::size_t jobs = (n + rows_per_job - 1) / rows_per_job;
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> milestones{0};
  std::mutex error_mutex;
  std::optional<KdfError> error;
  // Keeps the first error and raises the flag that other jobs test before each row. It returns
  // nothing, so a job can report and leave in one statement.
  const auto fail = [&](KdfError e) {
    std::lock_guard lock(error_mutex);
    if (!error) error = std::move(e);
    failed = true;
  };
  pool_->run_jobs(jobs, [&](std::size_t j) {
    LazySearchScratch scratch(n, node_total_);
    std::vector<std::uint8_t> buffer(d);
    std::vector<std::uint32_t> ids(k);
    std::vector<float> distances(k);
    for (std::size_t r = j * rows_per_job; r < std::min(n, (j + 1) * rows_per_job); ++r) {
      if (failed.load()) return;
      if (progress.is_cancelled()) return fail(KdfError::cancelled());
      const std::uint32_t f = r < inverse.size() ? inverse[r] : NO_NEIGHBOR;
      if (f >= storage_rows.size()) return fail(KdfError::invalid_query("feature ID out of range"));
      {
        // The pin lives only in this block. The row is copied out first, so no pinned block is
        // held here while the search reads others. With 64 rows per block, row 130 is row 2 of
        // block 2.
        auto pin = file_->descriptor_block(static_cast<std::uint32_t>(r / block_rows));
        if (!pin) return fail(std::move(pin.error()));
        const auto& scalars = std::get<orvane_kdf_format::DescriptorBlock>(pin->value()).scalars;
        std::copy_n(scalars.begin() + static_cast<std::ptrdiff_t>((r % block_rows) * d), d, buffer.begin());
      }
      // The feature itself is part of the forest at distance 0 and is not filtered out, so it may
      // take one of the k places.
      auto found = search_into(buffer, k, max_leaf_checks, max_dist, scratch);
      if (!found) return fail(std::move(found.error()));
      // The buffers are reused, so without refilling them a row with few neighbours would show
      // some from the row before.
      std::ranges::fill(ids, NO_NEIGHBOR);
      std::ranges::fill(distances, std::numeric_limits<float>::infinity());
      for (std::size_t i = 0; i < scratch.results.size(); ++i) {
        ids[i] = scratch.results[i].first;
        distances[i] = static_cast<float>(scratch.results[i].second);
      }
      row_done(f, ids, distances);
      // Jobs finish out of order, so progress adds 1024 for each such row reached and does not
      // report r itself. The value before the addition is returned, hence the second 1024. For
      // 3000 rows this gets to 2048 at most; the call after the loop supplies the rest.
      if (r % 1024 == 1023) progress.count(milestones.fetch_add(1024) + 1024, n, "descriptor");
    }
  });
  if (error) return std::unexpected(std::move(*error));
  // Reached only on success, so a cancelled or failed join does not report the full count.
  progress.count(n, n, "descriptor");
  return {};
}

KdfResult<NeighborResult> LazyKdForest::search_batch_with_distances(std::span<const std::uint8_t> queries,
                                                                    std::size_t m, std::size_t k,
                                                                    std::size_t max_leaf_checks,
                                                                    std::optional<float> max_dist) const {
  auto r = search_batch_with_stats(queries, m, k, max_leaf_checks, max_dist);
  if (!r) return std::unexpected(std::move(r.error()));
  return NeighborResult{std::move(r->ids), std::move(r->distances)};
}

KdfResult<std::vector<std::uint8_t>> LazyKdForest::resolve_descriptors(std::span<const std::uint32_t> ids) const {
  std::vector<std::uint8_t> out;
  out.reserve(ids.size() * dim());
  // Rows are appended in the order the callback is called and the ID is ignored, so the output
  // matches ids only as long as with_vectors visits them in that order, repeats included.
  auto r = file_->with_vectors(ids, [&](std::uint32_t, std::span<const std::uint8_t> row) {
    out.insert(out.end(), row.begin(), row.end());
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

KdfResult<std::vector<FeatureOrigin>> LazyKdForest::resolve_origins(std::span<const std::uint32_t> ids) const {
  auto origins = file_->resolve_origins(ids);
  if (!origins) return std::unexpected(std::move(origins.error()));
  // Two things can be absent: the outer result when reading failed, and the inner optional when
  // there is nothing to resolve against. The second becomes an error of its own.
  if (!*origins) return std::unexpected(no_sources());
  return std::move(**origins);
}

KdfResult<std::vector<GeometryRow>> LazyKdForest::resolve_feature_geometry(std::span<const std::uint32_t> ids) const {
  auto rows = file_->resolve_feature_geometry(ids);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!*rows) return std::unexpected(no_sources());
  return std::move(**rows);
}

// Starts from the defaults and overrides only what the record holds as an unsigned integer. No
// record, a value that is not an object, a missing key or a text value leaves the default, while a
// 0 is taken as it stands.
KdForestParams build_params_from(const orvane_archive_io::JsonValue* record) {
  KdForestParams p;
  if (record == nullptr || !record->is_object()) return p;
  const auto take = [&](std::string_view key, std::uint64_t& field) {
    const orvane_archive_io::JsonValue* v = record->find(key);
    if (v != nullptr && v->is_u64()) field = v->as_u64();
  };
  take("num_trees", p.num_trees);
  take("leaf_size", p.leaf_size);
  take("split_dim_candidates", p.split_dim_candidates);
  take("max_leaf_checks", p.max_leaf_checks);
  take("seed", p.seed);
  return p;
}

}  // namespace orvane_core::features::kdforest
