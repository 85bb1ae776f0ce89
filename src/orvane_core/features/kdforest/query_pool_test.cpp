/*
 * Checks, with one worker and with three, that a batch runs completely on pool threads and that
 * nested and empty batches behave.
 */
#include "orvane_core/features/kdforest/query_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace orvane_core::features::kdforest {
namespace {

TEST(QueryPool, RunsEveryJobOnItsThreadsAndNestedCallsInPlace) {
  for (std::size_t workers : {1u, 3u}) {
    QueryPool pool(workers);
    std::vector<int> done(50, 0);
    std::mutex mu;
    std::set<std::thread::id> threads;
    pool.run_jobs(done.size(), [&](std::size_t j) {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      // A call from a pool thread runs in place instead of waiting for itself.
      std::atomic<int> inner{0};
      pool.run_jobs(4, [&](std::size_t) { ++inner; });
      // Each job writes its own element, so no lock is needed; four nested increments make it 4.
      done[j] = inner.load();
    });
    EXPECT_EQ(done, std::vector<int>(50, 4));
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    // An upper bound only, as a quick worker may take several jobs while another gets none.
    EXPECT_LE(threads.size(), workers);
    pool.run_jobs(0, [](std::size_t) { FAIL(); });
  }
}

}  // namespace
}  // namespace orvane_core::features::kdforest
