/*
 * Runs batches of indexed jobs on a fixed set of threads fed by one mutex-guarded queue. run_jobs
 * queues one task per index and sleeps until a counter in its own stack frame reaches zero, so
 * concurrent callers each wait for their own batch.
 */
#include "orvane_core/features/kdforest/query_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <string>

namespace orvane_core::features::kdforest {

namespace {
thread_local const QueryPool* current_pool = nullptr;
}

QueryPool::QueryPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { worker_loop(i); });
}

QueryPool::~QueryPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void QueryPool::worker_loop(std::size_t index) {
  const std::string name = "kdf-query-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  current_pool = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Leaving only on an empty queue means tasks still queued when stopping_ is set run before
      // the join.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void QueryPool::run_jobs(std::size_t jobs, const std::function<void(std::size_t)>& job) {
  if (jobs == 0) return;
  // A worker that queued and waited here could block forever: with one worker, nobody would be
  // left to run its jobs.
  if (current_pool == this || threads_.empty()) {
    for (std::size_t j = 0; j < jobs; ++j) job(j);
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::size_t remaining = jobs;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t j = 0; j < jobs; ++j) {
      queue_.emplace_back([&, j] {
        job(j);
        std::lock_guard done_lock(done_mutex);
        // Notifying under done_mutex keeps the caller from returning and destroying done_cv
        // mid-call.
        if (--remaining == 0) done_cv.notify_all();
      });
    }
  }
  wake_.notify_all();
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return remaining == 0; });
}

}  // namespace orvane_core::features::kdforest
