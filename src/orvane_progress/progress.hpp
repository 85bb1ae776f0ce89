#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace orvane_progress {

// Events borrow their strings for the duration of the sink call only; a sink that keeps a text copies it.

// A phase opened on a handle at `depth`.
struct PhaseStart {
  std::string_view name;
  std::uint8_t depth = 0;
};

// The end of a phase, with the same `depth` as its start.
struct PhaseEnd {
  std::chrono::nanoseconds elapsed{0};
  std::string_view name;
  std::optional<std::string_view> note;
  std::uint8_t depth = 0;
};

// An information or warning text sent through a handle at `depth`.
struct Message {
  std::string_view text;
  std::uint8_t depth = 0;
  bool warning = false;
};

// A free-form status text; no operation of Progress sends it, but every sink accepts it.
struct Status {
  std::string_view text;
};

// Progress by count of `label` units ("images", "points", ...).
struct Count {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  std::string_view label;
};

// The overall fraction of work done, already mapped into the sending handle's slice.
struct Fraction {
  float value = 0.0f;
};

using Event = std::variant<PhaseStart, PhaseEnd, Message, Status, Count, Fraction>;

// The receiver of reports. Called from whichever thread reports, possibly from several at once, so an
// implementation does its own locking.
class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void operator()(Event event) = 0;
};

// An EventSink around any callable taking an Event (the callable must itself be safe for concurrent calls).
template <class F>
class CallbackSink final : public EventSink {
public:
  explicit CallbackSink(F f) : f_(std::move(f)) {}
  void operator()(Event event) override { f_(std::move(event)); }

private:
  F f_;
};

// The error of an operation that stopped because cancellation was requested.
struct Cancelled {
  std::string message() const { return "the operation was cancelled"; }
  std::string debug_text() const { return "Cancelled"; }
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

class Phase;

// The borrowed progress handle of a long operation: a few words, copied freely; copies share the sink and
// the flag, which their owner keeps alive while any handle refers to them. Without a sink every report is
// a single test and return; without a flag the operation is never cancelled.
struct Progress {
  EventSink* sink = nullptr;
  const std::atomic<bool>* cancel_flag = nullptr;
  float offset = 0.0f;  // where this handle's slice of the overall fraction begins
  float scale = 1.0f;   // the width of that slice
  std::uint8_t depth = 0;
  bool detail = false;  // whether detail phases report

  // The inert handle: no sink, no flag, the whole [0, 1] slice, depth 0, detail off.
  static Progress none() { return Progress{}; }

  // The owner's handle over its sink and/or flag (either may be null), at depth 0 over the whole slice.
  static Progress create(EventSink* sink, const std::atomic<bool>* cancel_flag, bool detail = false) {
    Progress p;
    p.sink = sink;
    p.cancel_flag = cancel_flag;
    p.detail = detail;
    return p;
  }

  // Opens a named phase (the name must outlive the guard); the guard reports its end when it goes.
  [[nodiscard]] Phase phase(std::string_view name) const;

  // Like phase, but reports only when `detail` is on; otherwise its child is this very handle.
  [[nodiscard]] Phase detail_phase(std::string_view name) const;

  // Sends a Message; the text is rendered only when a sink is present.
  template <class... Args>
  void message(bool warning, fmt::format_string<Args...> format, Args&&... args) const {
    if (sink == nullptr) return;
    send_message(warning, fmt::format(format, std::forward<Args>(args)...));
  }

  // Sends Count, then the Fraction done/total (at most 1) when a non-zero total is given.
  void count(std::uint64_t done, std::optional<std::uint64_t> total, std::string_view label) const;

  // Sends the Fraction of this handle's slice for `fraction` clamped to [0, 1] (NaN counts as 0).
  void set_fraction(float fraction) const;

  // Fails with Cancelled once the owner has set the flag.
  std::expected<void, Cancelled> check_cancel() const {
    if (is_cancelled()) return std::unexpected(Cancelled{});
    return {};
  }

  bool is_cancelled() const {
    return cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed);
  }

  // Divides this handle's slice into N consecutive slices by weight. Weights that are not finite and
  // positive count as 0; when nothing counts (or the sum overflows) the slice is split evenly.
  template <std::size_t N>
  std::array<Progress, N> split(const std::array<float, N>& weights) const {
    std::array<float, N> counted{};
    float total = 0.0f;
    for (std::size_t i = 0; i < N; ++i) {
      const float w = weights[i];
      counted[i] = (std::isfinite(w) && w > 0.0f) ? w : 0.0f;
      total += counted[i];
    }
    if (total == 0.0f || std::isinf(total)) {
      counted.fill(1.0f);
      total = static_cast<float>(N);
    }
    std::array<Progress, N> children;
    float before = 0.0f;
    for (std::size_t i = 0; i < N; ++i) {
      Progress c = *this;
      c.offset = offset + (before / total) * scale;
      c.scale = (counted[i] / total) * scale;
      children[i] = c;
      before += counted[i];
    }
    return children;
  }

private:
  void send_message(bool warning, std::string text) const;
};

// The guard of an open phase. A live guard sends PhaseEnd (with its note, if any) when it is destroyed;
// a guard that is not live never reports.
class Phase {
public:
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;
  Phase& operator=(Phase&&) = delete;
  Phase(Phase&& other) noexcept;
  ~Phase();

  // The handle that code inside the phase uses.
  const Progress& child() const { return child_; }

  bool live() const { return live_; }

  // Attaches a note to the end report; the last note wins. Rendered only when the guard is live.
  template <class... Args>
  void note(fmt::format_string<Args...> format, Args&&... args) {
    if (!live_) return;
    note_ = fmt::format(format, std::forward<Args>(args)...);
  }

  // Consumes the guard without reporting its end.
  void cancel() && { live_ = false; }

private:
  friend struct Progress;
  Phase(Progress child, std::optional<std::chrono::steady_clock::time_point> start, std::string_view name,
        std::uint8_t depth, bool live)
      : child_(child), start_(start), name_(name), depth_(depth), live_(live) {}

  Progress child_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::optional<std::string> note_;
  std::string_view name_;
  std::uint8_t depth_ = 0;
  bool live_ = false;
};

}  // namespace orvane_progress
