#pragma once

// A tool call queued for the window thread, with the one-shot channel its answer comes back on.
// Both ends share one atomic phase, so that a call the MCP thread gave up on can be withdrawn
// before the window takes it, and a call the window has taken can no longer be withdrawn.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vyo_explorer/mcp/command/command.hpp"

namespace vyo_explorer::mcp {

using ToolResult = std::expected<ToolOutput, ToolError>;

namespace reply_detail {
struct Shared;
}

// The window thread's end: take the call, then send one answer (or drop the sender).
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  // Claims the call for the window; false when the MCP thread withdrew it first.
  bool take();
  // Delivers the answer; a second send, or a send on a withdrawn call, is ignored.
  void send(ToolResult result);

 private:
  friend struct ReplyChannel;
  explicit ReplySender(std::shared_ptr<reply_detail::Shared> shared) : shared_(std::move(shared)) {}
  void release();
  std::shared_ptr<reply_detail::Shared> shared_;
};

// What the MCP thread learns from waiting.
enum class ReplyWait : std::uint8_t { Answered, Dropped, TimedOut };

// The MCP thread's end.
class ReplyReceiver {
 public:
  // Waits up to `timeout` for the answer or for the sender to go away.
  ReplyWait wait_for(std::chrono::steady_clock::duration timeout);
  // The answer, once `wait_for` said Answered; taken out once.
  std::optional<ToolResult> take_result();
  // Withdraws a call the window has not taken; false when it was already taken.
  bool withdraw();
  // Calls `notify` once, from the thread that answers or drops the call (at once when that already
  // happened), so that a waiter need not block.
  void on_settled(std::function<void()> notify);

 private:
  friend struct ReplyChannel;
  explicit ReplyReceiver(std::shared_ptr<reply_detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<reply_detail::Shared> shared_;
};

struct ReplyChannel {
  static std::pair<ReplySender, ReplyReceiver> make();
};

// One queued call.
struct Request {
  Command command;
  ReplySender reply;
};

}  // namespace vyo_explorer::mcp
