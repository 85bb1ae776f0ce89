#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_progress/progress.hpp"
#include "vyo_explorer/progress/detail.hpp"

namespace vyo_explorer::progress {

using Instant = std::chrono::steady_clock::time_point;

// A phase that has started and not ended.
struct Open {
  Instant started;
  std::optional<std::chrono::nanoseconds> cpu_started;
  std::size_t summary_index = 0;
  std::size_t live_index = 0;
  std::uint8_t depth = 0;
};

// The latest count report.
struct Count {
  std::optional<std::uint64_t> total;
  std::string unit;
  std::uint64_t done = 0;

  friend bool operator==(const Count&, const Count&) = default;
};

// What a collector has gathered from the events of one piece of work.
struct State {
  std::optional<Count> count;
  std::vector<Detail> summary;  // one phase row per (parent, name), summed, plus every message
  std::vector<Detail> live;     // one phase row per start, in start order, plus every message
  std::vector<Open> open;       // outermost first
  std::optional<std::string> status;
  std::optional<float> fraction;  // the largest reported so far

  // Folds one event in; `now` is when it arrived, `cpu_now` the process's processor time then, if measured.
  void record(const orvane_progress::Event& event, Instant now,
              std::optional<std::chrono::nanoseconds> cpu_now = std::nullopt);

 private:
  // The summary row of a repeated phase, by its parent's summary row (none: npos) and its name.
  struct MergeKey {
    std::size_t parent;
    std::string name;
  };
  struct MergeProbe {
    std::size_t parent;
    std::string_view name;
  };
  struct MergeLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.parent != b.parent) return a.parent < b.parent;
      return std::string_view(a.name) < std::string_view(b.name);
    }
  };

  void start(const orvane_progress::PhaseStart& e, Instant now, std::optional<std::chrono::nanoseconds> cpu_now);
  void end(const orvane_progress::PhaseEnd& e, std::optional<std::chrono::nanoseconds> cpu_now);

  std::map<MergeKey, std::size_t, MergeLess> merge_;

  friend class Collector;
};

// A display snapshot: the live rows, each open phase timed up to now, and the positions of the open ones.
struct Live {
  std::vector<Detail> details;
  std::vector<std::size_t> open;  // outermost first
};

// The shared, locked record of one timed piece of work, filled from the events of progress handles.
// Copies share the record. Events may come from any thread; readers take the lock once per read.
class Collector {
 public:
  // An empty collector whose handles report detail phases when `detail` is set. Without a `clock` it
  // reads the steady clock and measures each phase's processor time; a given clock (a test's) measures none.
  explicit Collector(bool detail, std::function<Instant()> clock = {});
  // As above, and `notify` runs after each recorded event, on the reporting thread, with the lock released.
  static Collector reporting(bool detail, std::function<void()> notify, std::function<Instant()> clock = {});

  // The sink that handles report into; it lives as long as any copy of the collector.
  orvane_progress::EventSink& sink() const { return *sink_; }
  // A handle reporting to this collector over the whole range at depth 0.
  orvane_progress::Progress progress(const std::atomic<bool>* cancel_flag = nullptr) const {
    return orvane_progress::Progress::create(sink_.get(), cancel_flag, detail_);
  }
  // Starts a top-level phase on a handle of this collector; the guard ends it.
  [[nodiscard]] orvane_progress::Phase phase(std::string_view name) const { return progress().phase(name); }
  bool detail() const { return detail_; }

  Live live() const;
  std::optional<std::string> status() const;
  std::optional<float> fraction() const;
  std::optional<Count> count() const;
  // The finished breakdown: the summary without phases that never ended. Empties the open phases, the
  // merge map and the live rows; the count, status and fraction stay.
  std::vector<Detail> take();

 private:
  struct Shared {
    mutable std::mutex mutex;
    State state;
    std::function<Instant()> clock;
    bool measure_cpu = false;
  };
  class Sink;

  Collector(bool detail, std::function<void()> notify, std::function<Instant()> clock);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<orvane_progress::EventSink> sink_;
  bool detail_;
};

}  // namespace vyo_explorer::progress
