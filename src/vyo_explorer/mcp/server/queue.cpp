/*
 * Passes requests and a stop notice between threads through one Shared block that both ends own.
 * Its mutex guards every access to the contents, and closing the receiver makes later pushes fail.
 */
#include "vyo_explorer/mcp/server/queue.hpp"

namespace vyo_explorer::mcp::server {

std::pair<RequestSender, RequestReceiver> RequestQueue::make() {
  auto shared = std::make_shared<queue_detail::Shared>();
  return {RequestSender(shared), RequestReceiver(shared)};
}

std::optional<Request> RequestSender::push(Request request) const {
  std::lock_guard lock(shared_->mutex);
  // Checked under the lock that close() takes, so no request can slip in after the queue was
  // emptied.
  if (!shared_->receiver_alive) return request;
  shared_->requests.push_back(std::move(request));
  return std::nullopt;
}

void RequestSender::notify_stopped(std::string reason) const {
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = std::move(reason);
}

RequestReceiver& RequestReceiver::operator=(RequestReceiver&& other) noexcept {
  if (this != &other) {
    // The end held so far is closed first: its waiting requests are dropped and its senders
    // refused.
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

RequestReceiver::~RequestReceiver() { close(); }

void RequestReceiver::close() {
  // A receiver that was moved from holds nothing to close.
  if (!shared_) return;
  std::deque<Request> left;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    left.swap(shared_->requests);
  }
  // Dropping the requests outside the lock tells each waiting call its reply is gone.
  left.clear();
  shared_.reset();
}

std::vector<Request> RequestReceiver::drain() {
  std::deque<Request> taken;
  {
    std::lock_guard lock(shared_->mutex);
    taken.swap(shared_->requests);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::optional<std::string> RequestReceiver::take_stopped() {
  std::lock_guard lock(shared_->mutex);
  // Taking the notice clears it.
  return std::exchange(shared_->stopped, std::nullopt);
}

}  // namespace vyo_explorer::mcp::server
