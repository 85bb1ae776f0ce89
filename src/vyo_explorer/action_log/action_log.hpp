#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyo_explorer/action_log/ring_buffer.hpp"
#include "vyo_explorer/progress/detail.hpp"

namespace vyo_explorer::widgets {
struct Response;
}

namespace vyo_explorer::action_log {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
using progress::Detail;

// Who caused an entry.
class Actor {
 public:
  enum Value : std::uint8_t { User, Mcp, Viewer };
  constexpr Actor(Value v) : value_(v) {}  // NOLINT: used like the enumeration it wraps
  constexpr operator Value() const { return value_; }

  // "User", "MCP", "Viewer".
  std::string_view label() const;
  // "user", "mcp", "viewer".
  std::string_view wire_name() const;
  // The wire names in order, joined by ", ".
  static std::string_view all_wire_names();

 private:
  Value value_;
};

// The area an entry belongs to. A query carries the name of the read-only tool it answered.
class Kind {
 public:
  enum Tag : std::uint8_t {
    Session,
    File,
    Selection,
    Scene,
    Edit,
    Bench,
    View,
    Display,
    Animation,
    Layout,
    Window,
    Input,
    Query
  };
  constexpr Kind(Tag tag) : tag_(tag) {}  // NOLINT: used like the enumeration it wraps
  // `tool` must outlive the log (a name from the tool catalogue).
  static constexpr Kind query(std::string_view tool) {
    Kind k(Query);
    k.tool_ = tool;
    return k;
  }

  constexpr Tag tag() const { return tag_; }
  constexpr std::string_view tool() const { return tool_; }
  // The panel's label ("File", ...; a query's tool name).
  std::string_view label() const;
  // "session", "file", ..., "query".
  std::string_view wire_name() const;

  friend constexpr bool operator==(const Kind& a, const Kind& b) {
    return a.tag_ == b.tag_ && (a.tag_ != Query || a.tool_ == b.tool_);
  }

 private:
  Tag tag_;
  std::string_view tool_;
};

// The timing input of one recording.
struct Work {
  std::vector<Detail> details;
  Instant started;

  static Work just_now(Instant now = std::chrono::steady_clock::now()) { return Work{{}, now}; }
};

struct Entry {
  Kind kind = Kind::Session;
  std::string text;
  std::vector<Detail> details;   // at most 129 rows
  std::size_t details_dropped = 0;  // rows the cap has removed from `details`, counted by its last row
  std::optional<Duration> took;  // absent until settled
  std::uint64_t revision = 0;
  WallTime at{};
  std::optional<std::string_view> key;  // coalescing key; must outlive the log (a literal)
  bool failed = false;
  Actor actor = Actor::User;
};

// The clocks the log reads; tests replace them.
struct Clock {
  std::function<WallTime()> wall;
  std::function<Instant()> now;

  static Clock system();
};

// The zone wall times are shown in: the process's local zone, or a fixed offset from UTC.
class TimeZone {
 public:
  // The local zone, found now; UTC when it cannot be found.
  static TimeZone local();
  static TimeZone fixed(std::chrono::seconds offset) { return TimeZone(false, offset); }

  // The offset from UTC in force at `at`.
  std::chrono::seconds offset_at(WallTime at) const;

 private:
  TimeZone(bool local, std::chrono::seconds offset) : local_(local), offset_(offset) {}
  bool local_;
  std::chrono::seconds offset_;
};

// `text`, then " (v<previous> → v<next>)": the entry text of an edit that pushes a version.
std::string version_step_text(std::string_view sentence, std::uint64_t previous, std::uint64_t next);

// The short duration text: "<1 ms", whole milliseconds and " ms", or seconds with one decimal and " s".
std::string format_took(Duration took);

// A breakdown of at most 129 rows: beyond 128, the first 128 and a message counting the rest dropped.
std::vector<Detail> capped(std::vector<Detail> details);
// As `capped`, but keeping the last 128 rows after a message counting the earlier ones dropped.
std::vector<Detail> capped_recent(std::vector<Detail> details);

// What a control of the viewport's overlay shows in its Display row.
enum class Control : std::uint8_t {
  PatchOpacity,
  PatchSize,
  PatchEdgeCutoff,
  EdlWidth,
  FrustumSize,
  TargetSize,
  TargetFog,
  PointSize,
  InfinityPointSize,
  SceneScale,
  FieldOfView
};
enum class Toggle : std::uint8_t { Patches, PointsAtInfinity };
std::string control_text(Control control, double value);
std::string toggle_text(Toggle toggle, bool on);
// A checkbox's row: its visible label, a blank, "on" or "off".
std::string checkbox_text(std::string_view label, bool on);

// The record of everything people, agents and the viewer do in one viewer run. Window thread only.
class ActionLog {
 public:
  static constexpr std::size_t max_entries = 10'000;
  static constexpr std::size_t max_awaiting = 1'024;
  static constexpr std::size_t max_detail_rows = 128;  // plus one row counting the dropped ones

  explicit ActionLog(Clock clock = Clock::system(), TimeZone zone = TimeZone::local());

  // Recording. Nothing is ever refused; while `quiet` is above 0 everything is discarded.
  void write(WallTime at, Kind kind, std::optional<std::string_view> key, bool failed, std::string text,
             Work work);
  void record_at(WallTime at, Kind kind, std::optional<std::string_view> key, bool failed, std::string text);
  void record(Kind kind, std::string text);
  void fail(Kind kind, std::string text);
  void record_done(Kind kind, Instant started, std::string text, std::vector<Detail> details);
  // As record_done / record with `actor` for this recording only; the current actor is restored on
  // every path, a discarded recording included.
  void record_done_as(Actor actor, Kind kind, Instant started, std::string text, std::vector<Detail> details);
  void record_as(Actor actor, Kind kind, std::string text);
  // Records `text` as a keyed row when the control's response is a change made by the user this frame.
  void changed(const vyo_explorer::widgets::Response& response, Kind kind, std::string_view key,
               std::string text);
  // Sets the switch; a change records the keyed Display row "Detailed timing on" / "... off".
  void set_detailed_timing(bool on);
  // Times the latest entry from `started`.
  void await_timing(Instant started);
  // Attaches `took` to entries whose work began no later than `frame_start`, and puts the frame's own
  // breakdown under the newest of them. Called once per frame after presenting.
  void settle(Instant frame_start, std::vector<Detail> frame_breakdown);
  // Empties the entries and the unfolded set; revisions go on counting.
  void clear();

  // Reading.
  std::string format(WallTime at, std::string_view pattern) const;
  std::string line(const Entry& entry) const;
  std::string to_clipboard_text() const;
  std::optional<std::size_t> index_of(std::uint64_t revision) const;
  const RingBuffer<Entry>& entries() const { return entries_; }
  std::size_t awaiting_count() const { return awaiting_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t last_revision() const { return last_revision_; }
  bool detailed_timing() const { return detailed_timing_; }
  const Clock& clock() const { return clock_; }

  // The part of `took` that no top-level phase accounts for; absent without `took` or without such phases.
  static std::optional<Duration> elsewhere(const Entry& entry);
  // The positions of the entry's details in the order the panel draws them.
  static std::vector<std::size_t> detail_in_draw_order(const Entry& entry);

  // Raised around steps whose own rows would be noise; every recording is dropped while above 0.
  std::uint64_t quiet = 0;
  // A failed User recording not yet brought to the user's attention.
  bool failed_user_action = false;
  // The actor of every recording that does not name one.
  Actor actor = Actor::User;
  // Revisions whose breakdown the panel shows unfolded.
  std::set<std::uint64_t> expanded;

 private:
  struct Awaiting {
    std::uint64_t revision = 0;
    Instant started;
  };

  bool coalesces(const Entry& entry) const;
  void push_awaiting(std::uint64_t revision, Instant started);
  void under_one_row(Entry& entry, std::size_t others, std::vector<Detail> frame);

  Clock clock_;
  TimeZone zone_;
  RingBuffer<Entry> entries_;
  RingBuffer<Awaiting> awaiting_;
  std::uint64_t dropped_ = 0;
  std::uint64_t last_revision_ = 0;
  bool detailed_timing_ = false;
};

// Makes `actor` the log's actor for the guard's lifetime; the previous actor comes back on every path out.
class ActingAs {
 public:
  ActingAs(ActionLog& log, Actor actor) : log_(log), previous_(log.actor) { log.actor = actor; }
  ~ActingAs() { log_.actor = previous_; }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  ActionLog& log_;
  Actor previous_;
};

// Raises the log's `quiet` count for the guard's lifetime, so the step inside records nothing.
class Muted {
 public:
  explicit Muted(ActionLog& log) : log_(log) { ++log.quiet; }
  ~Muted() {
    if (log_.quiet > 0) --log_.quiet;
  }
  Muted(const Muted&) = delete;
  Muted& operator=(const Muted&) = delete;

 private:
  ActionLog& log_;
};

}  // namespace vyo_explorer::action_log
