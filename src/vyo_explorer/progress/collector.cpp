/*
 * Turns progress events into two lists of rows kept side by side: a live list that gains a row at
 * each phase start, and a summary in which repeats of a phase under one parent are added up. The
 * sink passes an event to the shared state under a mutex and calls the notify function after
 * releasing it. Starts and ends are paired through a stack of open phases ordered by depth, so
 * children must report between their parent's start and end. The stack and the merge map hold
 * indices into the two lists, so all four are emptied together.
 */
#include "vyo_explorer/progress/collector.hpp"

#include <time.h>

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "vyo_explorer/progress/log_target.hpp"

namespace vyo_explorer::progress {

namespace {

// No row can have this index, so outermost phases share one parent key and merge by name like
// nested ones.
constexpr std::size_t no_parent = std::numeric_limits<std::size_t>::max();
constexpr std::string_view log_target = "vyo_explorer::progress";

// Gathers the call operators of several lambdas in one object, so that std::visit picks the lambda
// by the event's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The processor time of every thread of the process so far.
std::optional<std::chrono::nanoseconds> process_cpu_time() {
  timespec t{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return std::nullopt;
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

void State::start(const orvane_progress::PhaseStart& e, Instant now, std::optional<std::chrono::nanoseconds> cpu_now) {
  // A phase still open at this depth or deeper was abandoned; its rows keep what they have.
  while (!open.empty() && open.back().depth >= e.depth) open.pop_back();
  // The parent is a summary row, not a live one, so children of a repeated parent merge too: two
  // runs of "load" with a "read" in each give one "read" row.
  const std::size_t parent = open.empty() ? no_parent : open.back().summary_index;
  std::size_t summary_index;
  if (const auto it = merge_.find(MergeProbe{parent, e.name}); it != merge_.end()) {
    summary_index = it->second;
  } else {
    summary_index = summary.size();
    // The run count starts at 0 and grows in end(); take() drops rows still at 0.
    summary.push_back(phase_row(std::string(e.name), {}, 0, e.depth));
    merge_.emplace(MergeKey{parent, std::string(e.name)}, summary_index);
  }
  live.push_back(phase_row(std::string(e.name), {}, 1, e.depth));
  // Indices stay valid when the lists grow, where pointers to rows would not.
  open.push_back(Open{now, cpu_now, summary_index, live.size() - 1, e.depth});
}

void State::end(const orvane_progress::PhaseEnd& e, std::optional<std::chrono::nanoseconds> cpu_now) {
  while (!open.empty() && open.back().depth > e.depth) open.pop_back();
  // The pairing goes by depth alone. With phases open at depths 0 and 1, an end at depth 2 changes
  // nothing, while an end at depth 0 first drops the one at depth 1.
  if (open.empty() || open.back().depth < e.depth) return;
  const Open done = open.back();
  open.pop_back();
  auto& live_row = std::get<Phase>(live[done.live_index]);
  live_row.elapsed = e.elapsed;
  live_row.note = e.note ? std::optional<std::string>(*e.note) : std::nullopt;
  auto& row = std::get<Phase>(summary[done.summary_index]);
  row.elapsed += e.elapsed;
  // Processor time needs a reading at both ends; without them the row's `cpu` stays as it was.
  if (cpu_now && done.cpu_started) {
    const auto spent = std::max(*cpu_now - *done.cpu_started, std::chrono::nanoseconds::zero());
    live_row.cpu = spent;
    row.cpu = row.cpu.value_or(std::chrono::nanoseconds::zero()) + spent;
  }
  ++row.runs;
  if (!e.note) return;
  if (!row.note) {
    row.note = std::string(*e.note);
  } else if (*row.note == *e.note) {
    // The latest run repeated the first note, so no differing note is left: A, B, A ends with A
    // alone.
    row.last_note.reset();
  } else {
    row.last_note = std::string(*e.note);
  }
}

void State::record(const orvane_progress::Event& event, Instant now, std::optional<std::chrono::nanoseconds> cpu_now) {
  std::visit(Overloaded{
                 [&](const orvane_progress::PhaseStart& e) { start(e, now, cpu_now); },
                 [&](const orvane_progress::PhaseEnd& e) { end(e, cpu_now); },
                 [&](const orvane_progress::Message& e) {
                   Message row{std::string(e.text), e.warning, e.depth};
                   summary.push_back(row);
                   live.push_back(std::move(row));
                 },
                 [&](const orvane_progress::Status& e) { status = std::string(e.text); },
                 [&](const orvane_progress::Count& e) {
                   count = Count{e.total, std::string(e.label), e.done};
                 },
                 [&](const orvane_progress::Fraction& e) {
                   // A fraction never goes back, and a value that is not a number never wins.
                   const float stored = fraction.value_or(0.0f);
                   // The test for NaN must come first: std::max returns its first argument when
                   // the comparison is false, so a NaN would be stored. A first report of -0.5
                   // stores 0.
                   fraction = std::isnan(e.value) ? stored : std::max(e.value, stored);
                 },
             },
             event);
}

class Collector::Sink final : public orvane_progress::EventSink {
 public:
  Sink(std::shared_ptr<Shared> shared, std::function<void()> notify)
      : shared_(std::move(shared)), notify_(std::move(notify)) {}

  void operator()(orvane_progress::Event event) override {
    if (const auto* m = std::get_if<orvane_progress::Message>(&event)) {
      // Written outside the lock: a slow log sink must not hold up the readers.
      log_lazily(log_target, m->warning ? spdlog::level::warn : spdlog::level::info,
                 [&] { return std::string(m->text); });
    }
    const bool timed = std::holds_alternative<orvane_progress::PhaseStart>(event) ||
                       std::holds_alternative<orvane_progress::PhaseEnd>(event);
    // Read before taking the lock, and just for phase events, since the others make no use of it.
    const auto cpu = shared_->measure_cpu && timed ? process_cpu_time() : std::nullopt;
    {
      std::lock_guard lock(shared_->mutex);
      // The clock runs under the lock, so a supplied clock must not call back into this collector:
      // the mutex is not recursive.
      shared_->state.record(event, shared_->clock(), cpu);
    }
    if (notify_) notify_();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::function<void()> notify_;
};

Collector::Collector(bool detail, std::function<Instant()> clock)
    : Collector(detail, std::function<void()>{}, std::move(clock)) {}

Collector::Collector(bool detail, std::function<void()> notify, std::function<Instant()> clock)
    : shared_(std::make_shared<Shared>()), detail_(detail) {
  // Must come before the next line, which moves `clock` away.
  shared_->measure_cpu = !clock;
  shared_->clock = clock ? std::move(clock) : std::function<Instant()>(std::chrono::steady_clock::now);
  sink_ = std::make_shared<Sink>(shared_, std::move(notify));
}

Collector Collector::reporting(bool detail, std::function<void()> notify, std::function<Instant()> clock) {
  return Collector(detail, std::move(notify), std::move(clock));
}

Live Collector::live() const {
  std::lock_guard lock(shared_->mutex);
  const State& s = shared_->state;
  const Instant now = shared_->clock();
  Live out;
  out.details = s.live;
  out.open.reserve(s.open.size());
  // Rows of abandoned phases are no longer on the stack, so they keep their zero time instead of
  // growing.
  for (const Open& o : s.open) {
    std::get<Phase>(out.details[o.live_index]).elapsed =
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(now - o.started),
                 std::chrono::nanoseconds::zero());
    out.open.push_back(o.live_index);
  }
  return out;
}

std::optional<std::string> Collector::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.status;
}

std::optional<float> Collector::fraction() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.fraction;
}

std::optional<Count> Collector::count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.count;
}

std::vector<Detail> Collector::take() {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  std::vector<Detail> out;
  out.reserve(s.summary.size());
  for (Detail& d : s.summary) {
    const auto* p = std::get_if<Phase>(&d);
    // Messages give a null pointer here and are kept.
    if (p != nullptr && p->runs == 0) continue;
    out.push_back(std::move(d));
  }
  s.summary.clear();
  s.open.clear();
  s.merge_.clear();
  s.live.clear();
  return out;
}

}  // namespace vyo_explorer::progress
