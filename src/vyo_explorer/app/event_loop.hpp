#pragma once

// The viewer's event loop over GLFW: created once per process by start-up, woken from any thread
// through its proxy, which refuses every post once the loop has ended.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyo_explorer/app/run.hpp"

namespace vyo_explorer {

// The loop's user event: an accessibility request (not raised by this window layer) or a wake-up.
struct UserEvent {
  enum class Kind : std::uint8_t { Accessibility, Wake, McpWake };
  Kind kind = Kind::Wake;
};

// Why the loop could not be created.
struct EventLoopError {
  bool already_created = false;  // a loop was created in this process before
  std::string text;              // the window layer's error text
};

// The loop creation failure as start-up reports it (status 1).
RunError event_loop_error(const EventLoopError& error);

namespace app {

struct LoopShared {
  std::mutex mutex;
  bool running = true;
  std::vector<UserEvent> events;
};

// Posts user events into the loop from any thread; copies share the loop.
class EventLoopProxy {
 public:
  explicit EventLoopProxy(std::shared_ptr<LoopShared> shared) : shared_(std::move(shared)) {}
  // Queues the event and wakes the loop; false once the loop has ended.
  bool send(UserEvent event) const;

 private:
  std::shared_ptr<LoopShared> shared_;
};

// The window layer for the life of one loop: initialised on creation, terminated when it goes.
class EventLoop {
 public:
  // Initialises the window layer; its error text when it cannot (no display, say).
  static std::expected<std::unique_ptr<EventLoop>, std::string> create();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  EventLoopProxy proxy() const { return EventLoopProxy(shared_); }
  // The events posted since the last call, in posting order.
  std::vector<UserEvent> take_events();
  // Refuses later posts; the loop is over.
  void end();

 private:
  EventLoop();
  std::shared_ptr<LoopShared> shared_;
};

// Start-up's rule of one loop per process: true for the first claim only.
bool claim_event_loop();

// The window layer's latest error text, or "unknown error".
std::string window_layer_error();

}  // namespace app
}  // namespace vyo_explorer
