#pragma once

#include <deque>
#include <optional>

struct GLFWwindow;

namespace vyo_explorer::app {

// When each button press was made, by the X server's own event times, rather than when the window
// library handed it over: a press that waited in the queue through a slow frame keeps the time it was
// made, so two quick presses stay a double click however long the frame after the first one took.
class PressTimes {
 public:
  // Waits until the window's connection has an event, as glfwWaitEvents would, so that the events
  // are read here first. Without an X display it only calls glfwWaitEvents.
  void wait(GLFWwindow* window);
  // Before GLFW delivers the queued events: notes the times of the presses among them, in order.
  void scan(GLFWwindow* window);
  // In the button callback, for a press: when it was made, in glfwGetTime's seconds; `now` where the
  // press was not among those noted.
  double take(double now);

 private:
  std::deque<double> presses_;    // the X server's times, in seconds, of the presses not yet delivered
  std::optional<double> offset_;  // the least seen local time minus server time: the clocks' offset
};

}  // namespace vyo_explorer::app
