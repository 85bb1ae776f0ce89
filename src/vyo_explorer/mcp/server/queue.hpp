#pragma once

// The unbounded queue of tool calls from the MCP thread to the window thread. Any number of
// senders push without blocking; the one receiver drains it once per frame. A push fails once the
// receiver is gone. The queue also carries the one notice that the server has stopped.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vyo_explorer/mcp/request.hpp"

namespace vyo_explorer::mcp::server {

namespace queue_detail {
struct Shared {
  std::mutex mutex;
  std::deque<Request> requests;
  bool receiver_alive = true;
  std::optional<std::string> stopped;  // why the server ended, until the window reads it
};
}  // namespace queue_detail

class RequestSender {
 public:
  // Queues the request; gives it back when the receiving end is gone.
  std::optional<Request> push(Request request) const;
  // Leaves the notice that the server has stopped, with its reason.
  void notify_stopped(std::string reason) const;

 private:
  friend struct RequestQueue;
  explicit RequestSender(std::shared_ptr<queue_detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<queue_detail::Shared> shared_;
};

class RequestReceiver {
 public:
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&& other) noexcept;
  RequestReceiver(const RequestReceiver&) = delete;
  RequestReceiver& operator=(const RequestReceiver&) = delete;
  ~RequestReceiver();

  // Every queued request in arrival order, without blocking.
  std::vector<Request> drain();
  // The server's stop notice, once.
  std::optional<std::string> take_stopped();

 private:
  friend struct RequestQueue;
  explicit RequestReceiver(std::shared_ptr<queue_detail::Shared> shared) : shared_(std::move(shared)) {}
  void close();
  std::shared_ptr<queue_detail::Shared> shared_;
};

struct RequestQueue {
  static std::pair<RequestSender, RequestReceiver> make();
};

}  // namespace vyo_explorer::mcp::server
