/*
 * Owns the GLFW lifetime and a mutex-guarded event queue. The loop and its proxies share one
 * LoopShared, so a proxy that outlives the loop still finds a valid mutex and flag. The destructor
 * calls end() before glfwTerminate(): end() waits for a send holding the lock, and later sends
 * return false without touching GLFW.
 */
#include "vyo_explorer/app/event_loop.hpp"

#include <GLFW/glfw3.h>

#include <atomic>

namespace vyo_explorer {

RunError event_loop_error(const EventLoopError& error) {
  if (error.already_created) {
    return RunError{"VyO Explorer has already run in this process, and the viewer's window layer allows only one "
                    "event loop per process. Run the viewer in a new process.",
                    1};
  }
  return RunError{"Could not create the viewer's window event loop: " + error.text +
                      ". Check that a display is available.",
                  1};
}

namespace app {

bool EventLoopProxy::send(UserEvent event) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->running) return false;
  shared_->events.push_back(event);
  // Under the lock, so the layer cannot be terminated in between.
  glfwPostEmptyEvent();
  return true;
}

std::string window_layer_error() {
  const char* text = nullptr;
  glfwGetError(&text);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown error");
}

EventLoop::EventLoop() : shared_(std::make_shared<LoopShared>()) {}

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create() {
  // Clears an older error, so the text read after a failed init belongs to that init.
  glfwGetError(nullptr);
  if (glfwInit() != GLFW_TRUE) {
    std::string text = window_layer_error();
    glfwTerminate();
    return std::unexpected(std::move(text));
  }
  return std::unique_ptr<EventLoop>(new EventLoop());
}

EventLoop::~EventLoop() {
  end();
  glfwTerminate();
}

std::vector<UserEvent> EventLoop::take_events() {
  std::lock_guard lock(shared_->mutex);
  std::vector<UserEvent> out;
  // The swap empties the queue under the lock, so no event is lost or taken twice.
  out.swap(shared_->events);
  return out;
}

void EventLoop::end() {
  std::lock_guard lock(shared_->mutex);
  shared_->running = false;
  shared_->events.clear();
}

bool claim_event_loop() {
  static std::atomic<bool> claimed{false};
  // exchange gives the previous value, so among racing threads exactly one sees false.
  return !claimed.exchange(true);
}

}  // namespace app
}  // namespace vyo_explorer
