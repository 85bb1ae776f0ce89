/*
 * Passes one tool result between two threads through a Shared block that make() gives to both
 * ends. The atomic phase settles the contest between take and withdraw without the mutex, while
 * the result, the gone flag and the notice are guarded by it. Sending or releasing settles the
 * call: the state changes under the lock, then waiters are woken and the notice runs.
 */
#include "vyo_explorer/mcp/request.hpp"

namespace vyo_explorer::mcp {

namespace reply_detail {

// The phase leaves Queued at most once and never returns, so Taken and Withdrawn exclude each
// other.
enum Phase : std::uint8_t { Queued, Taken, Withdrawn };

struct Shared {
  std::atomic<std::uint8_t> phase{Queued};
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<ToolResult> result;  // guarded by mutex
  bool sender_gone = false;          // guarded by mutex
  std::function<void()> notify;      // guarded by mutex; called once, outside it

  // Takes the notice out under the lock, once the call has settled.
  std::function<void()> settled_notice() {
    if (!result && !sender_gone) return {};
    // The exchange leaves notify empty, so the release that follows a send finds nothing left to
    // run.
    return std::exchange(notify, {});
  }
};

}  // namespace reply_detail

using reply_detail::Phase;

std::pair<ReplySender, ReplyReceiver> ReplyChannel::make() {
  auto shared = std::make_shared<reply_detail::Shared>();
  return {ReplySender(shared), ReplyReceiver(shared)};
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // Without this the old call's receiver would never see sender_gone and would wait out its
    // timeout.
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ReplySender::~ReplySender() { release(); }

void ReplySender::release() {
  if (!shared_) return;
  std::function<void()> notice;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
    notice = shared_->settled_notice();
  }
  shared_->ready.notify_all();
  // Runs unlocked because the notice may call back into the receiver, whose methods lock the same
  // non-recursive mutex.
  if (notice) notice();
  shared_.reset();
}

bool ReplySender::take() {
  if (!shared_) return false;
  std::uint8_t expected = Phase::Queued;
  if (shared_->phase.compare_exchange_strong(expected, Phase::Taken, std::memory_order_acq_rel)) return true;
  // A failed exchange writes the current phase into expected, so taking twice still returns true.
  return expected == Phase::Taken;
}

void ReplySender::send(ToolResult result) {
  if (!shared_) return;
  if (shared_->phase.load(std::memory_order_acquire) == Phase::Withdrawn) return;
  std::function<void()> notice;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->result) shared_->result = std::move(result);
    notice = shared_->settled_notice();
  }
  shared_->ready.notify_all();
  if (notice) notice();
}

ReplyWait ReplyReceiver::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(shared_->mutex);
  const bool settled = shared_->ready.wait_for(
      lock, timeout, [&] { return shared_->result.has_value() || shared_->sender_gone; });
  // Tested before settled, since a sender that answered may already be gone as well.
  if (shared_->result) return ReplyWait::Answered;
  return settled ? ReplyWait::Dropped : ReplyWait::TimedOut;
}

std::optional<ToolResult> ReplyReceiver::take_result() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->result, std::nullopt);
}

bool ReplyReceiver::withdraw() {
  std::uint8_t expected = Phase::Queued;
  if (shared_->phase.compare_exchange_strong(expected, Phase::Withdrawn, std::memory_order_acq_rel))
    return true;
  return expected == Phase::Withdrawn;
}

void ReplyReceiver::on_settled(std::function<void()> notify) {
  std::function<void()> now;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->notify = std::move(notify);
    now = shared_->settled_notice();
  }
  if (now) now();
}

}  // namespace vyo_explorer::mcp
