#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane_core::features::kdforest {

// A forest's own pool of exactly `workers` threads named "kdf-query-0", "kdf-query-1", …; oneTBB
// cannot give dedicated, named threads. The caller of `run_jobs` waits; a call from one of the
// pool's own threads runs in place.
class QueryPool {
public:
  explicit QueryPool(std::size_t workers);
  ~QueryPool();
  QueryPool(const QueryPool&) = delete;
  QueryPool& operator=(const QueryPool&) = delete;

  std::size_t workers() const { return threads_.size(); }
  // Runs job(0) … job(jobs − 1) on the pool and returns when all have finished.
  void run_jobs(std::size_t jobs, const std::function<void(std::size_t)>& job);

private:
  void worker_loop(std::size_t index);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvane_core::features::kdforest
