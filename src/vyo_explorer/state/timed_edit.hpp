#pragma once

// The timing of an edit made on the window thread: a collector started with the log's detailed-timing
// switch, the instant it began, and the row that carries its breakdown.

#include <chrono>
#include <string>
#include <string_view>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/progress/collector.hpp"

namespace vyo_explorer::state {

class TimedEdit {
 public:
  explicit TimedEdit(action_log::ActionLog& log)
      : log_(log), collector_(log.detailed_timing()), started_(std::chrono::steady_clock::now()) {}

  [[nodiscard]] orvane_progress::Phase phase(std::string_view name) const { return collector_.phase(name); }
  const progress::Collector& collector() const { return collector_; }
  bool detail() const { return collector_.detail(); }

  // One finished row with the breakdown collected so far.
  void record(action_log::Kind kind, std::string text) {
    log_.record_done(kind, started_, std::move(text), collector_.take());
  }

 private:
  action_log::ActionLog& log_;
  progress::Collector collector_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace vyo_explorer::state
