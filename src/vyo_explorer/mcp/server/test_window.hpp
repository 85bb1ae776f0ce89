#pragma once

// A headless stand-in for the window loop, for tests: woken through the proxy holder, it drains the
// request queue, claims each request and lets a script answer it. Withdrawn requests are skipped.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "vyo_explorer/mcp/server/queue.hpp"
#include "vyo_explorer/mcp/server/server.hpp"

namespace vyo_explorer::mcp::server {

class TestWindow {
 public:
  // Answers (or not: a request left unanswered is dropped) one claimed request.
  using Script = std::function<void(Request&)>;

  TestWindow(RequestReceiver receiver, std::shared_ptr<ProxyHolder> holder, Script script)
      : receiver_(std::move(receiver)), script_(std::move(script)) {
    holder->set([this] {
      {
        std::lock_guard lock(mutex_);
        if (!running_) return false;
        woken_ = true;
      }
      wake_.notify_one();
      return true;
    });
    thread_ = std::thread([this] { loop(); });
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() { stop(); }

  // Ends the loop and drops the receiving end: the queue is closed from then on.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      running_ = false;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    receiver_.reset();
  }

  int applied() const { return applied_.load(); }
  int skipped() const { return skipped_.load(); }

 private:
  void loop() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return woken_ || !running_; });
        if (!running_) return;
        woken_ = false;
      }
      for (Request& request : receiver_->drain()) {
        if (!request.reply.take()) {
          ++skipped_;
          continue;
        }
        ++applied_;
        script_(request);
      }
    }
  }

  std::optional<RequestReceiver> receiver_;
  Script script_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool running_ = true;
  std::atomic<int> applied_{0};
  std::atomic<int> skipped_{0};
  std::thread thread_;
};

}  // namespace vyo_explorer::mcp::server
