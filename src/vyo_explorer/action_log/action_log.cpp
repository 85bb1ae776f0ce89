/*
 * Keeps a bounded log of actions by the user, MCP or the viewer and fills in afterwards how long
 * each took. The recording calls end in write, which either replaces the newest entry, when the
 * same control changed again within a second, or appends one and evicts the oldest at the cap.
 * write also queues the entry's revision with its start instant; settle later turns those pairs
 * into elapsed times and puts the frame's breakdown under the newest settled entry. Revisions only
 * grow, so the entries stay sorted by them and index_of can use a binary search.
 */
#include "vyo_explorer/action_log/action_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include "vyo_explorer/action_log/detail_row.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/progress/log_target.hpp"

namespace vyo_explorer::action_log {

namespace {

constexpr std::string_view log_target = "vyo_explorer::action_log";

// This table and the next are indexed by the Actor's value, so their order has to follow it.
constexpr std::array<std::string_view, 3> actor_labels = {"User", "MCP", "Viewer"};
constexpr std::array<std::string_view, 3> actor_wire_names = {"user", "mcp", "viewer"};
// Indexed by the Kind's tag, like the wire names below; a new kind needs a place in both tables.
constexpr std::array<std::string_view, 13> kind_labels = {
    "Session", "File",      "Selection", "Scene",  "Edit",  "Bench", "View",
    "Display", "Animation", "Layout",    "Window", "Input", "Query"};
constexpr std::array<std::string_view, 13> kind_wire_names = {
    "session", "file",      "selection", "scene",  "edit",  "bench", "view",
    "display", "animation", "layout",    "window", "input", "query"};

std::string dropped_message(std::size_t n, std::string_view which) {
  return fmt::format("{} {} events dropped", n, which);
}

std::string on_off(bool on) { return on ? "on" : "off"; }

// The comparison comes first because the sizes are unsigned: below the cap, the subtraction would
// wrap to a huge count.
std::size_t over_cap(std::size_t rows) {
  return rows > ActionLog::max_detail_rows ? rows - ActionLog::max_detail_rows : 0;
}

}  // namespace

std::string_view Actor::label() const { return actor_labels[value_]; }
std::string_view Actor::wire_name() const { return actor_wire_names[value_]; }
std::string_view Actor::all_wire_names() { return "user, mcp, viewer"; }

// A query is labelled with the name of its tool, while its wire name remains "query".
std::string_view Kind::label() const { return tag_ == Query ? tool_ : kind_labels[tag_]; }
std::string_view Kind::wire_name() const { return kind_wire_names[tag_]; }

// Wall time is for display and for merging entries; durations use the steady clock, which does not
// jump when the system time is set.
Clock Clock::system() {
  return Clock{[] { return WallTime(std::chrono::system_clock::now()); },
               [] { return std::chrono::steady_clock::now(); }};
}

TimeZone TimeZone::local() {
  // localtime_r is not required to read the time zone settings itself, so they are loaded here.
  // The call below is a probe: if it fails, the zone becomes a fixed offset of zero.
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return fixed(std::chrono::seconds(0));
  return TimeZone(true, std::chrono::seconds(0));
}

// Asks for the offset at the given time, not the present one, so an entry from before a daylight
// saving change keeps the offset it was made under.
std::chrono::seconds TimeZone::offset_at(WallTime at) const {
  if (!local_) return offset_;
  const std::time_t t =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

std::string version_step_text(std::string_view sentence, std::uint64_t previous, std::uint64_t next) {
  return fmt::format("{} (v{} → v{})", sentence, previous, next);
}

// Examples: 1.234 s gives "1.2 s", 45.6 ms gives "46 ms" and 0.4 ms gives "<1 ms".
std::string format_took(Duration took) {
  const auto s = std::chrono::floor<std::chrono::seconds>(took);
  const double ms = (static_cast<double>(s.count()) + static_cast<double>((took - s).count()) / 1e9) * 1000.0;
  // Seconds from 1000 ms on; a time just under it rounds to "1000 ms".
  if (ms >= 1000.0) return fmt::format("{:.1f} s", ms / 1000.0);
  if (ms >= 1.0) return fmt::format("{:.0f} ms", ms);
  return "<1 ms";
}

// Keeps the first rows and adds a message, so the result can be one row longer than the cap. With
// 5 rows too many, the last one reads "5 more events dropped". The caller must take over_cap from
// the size before this call.
std::vector<Detail> capped(std::vector<Detail> details) {
  constexpr std::size_t keep = ActionLog::max_detail_rows;
  if (details.size() <= keep) return details;
  const std::size_t removed = details.size() - keep;
  details.resize(keep);
  details.push_back(progress::Message{dropped_message(removed, "more"), false, 0});
  return details;
}

// The counterpart that keeps the latest rows: the message comes first and says "earlier".
std::vector<Detail> capped_recent(std::vector<Detail> details) {
  constexpr std::size_t keep = ActionLog::max_detail_rows;
  if (details.size() <= keep) return details;
  const std::size_t removed = details.size() - keep;
  std::vector<Detail> out;
  out.reserve(keep + 1);
  out.push_back(progress::Message{dropped_message(removed, "earlier"), false, 0});
  std::move(details.begin() + static_cast<std::ptrdiff_t>(removed), details.end(), std::back_inserter(out));
  return out;
}

std::string control_text(Control control, double v) {
  struct Shown {
    std::string_view prefix;
    int decimals;
    std::string_view suffix;
  };
  // In the order of Control.
  static constexpr std::array<Shown, 11> shown = {{{"Patch opacity ", 2, ""},
                                                   {"Patch size ", 1, ""},
                                                   {"Patch edge cutoff ", 2, ""},
                                                   {"EDL width ", 1, ""},
                                                   {"Frustum size ", 2, ""},
                                                   {"Target size ", 2, ""},
                                                   {"Target fog ", 1, ""},
                                                   {"Point size ", 1, ""},
                                                   {"∞ point size ", 1, " px"},
                                                   {"Scene scale ", 3, ""},
                                                   {"Field of view ", 1, "°"}}};
  // The enum value is the index, so reordering Control without the table would print another
  // control's name and unit.
  const Shown& s = shown[static_cast<std::size_t>(control)];
  // The inner braces take the precision from the table: a scene scale of 0.12345 prints as "Scene
  // scale 0.123".
  return fmt::format("{}{:.{}f}{}", s.prefix, v, s.decimals, s.suffix);
}

std::string toggle_text(Toggle toggle, bool on) {
  return (toggle == Toggle::Patches ? "Patches " : "Points at ∞ ") + on_off(on);
}

std::string checkbox_text(std::string_view label, bool on) {
  return fmt::format("{} {}", vyo_explorer::widgets::visible_label(label), on_off(on));
}

ActionLog::ActionLog(Clock clock, TimeZone zone) : clock_(std::move(clock)), zone_(zone) {}

// The one place where entries are created. Entries start without a duration, so the line logged
// here has a blank time column; settle supplies the time later.
void ActionLog::write(WallTime at, Kind kind, std::optional<std::string_view> key, bool failed,
                      std::string text, Work work) {
  // While quiet is above zero nothing happens at all: no revision is used up and no timing is
  // queued.
  if (quiet > 0) return;
  if (failed && actor == Actor::User) failed_user_action = true;
  ++last_revision_;
  Entry entry;
  entry.kind = kind;
  entry.text = std::move(text);
  // Counted before the next line moves the rows out and shortens them.
  entry.details_dropped = over_cap(work.details.size());
  entry.details = capped(std::move(work.details));
  entry.revision = last_revision_;
  entry.at = at;
  entry.key = key;
  entry.failed = failed;
  entry.actor = actor;
  log_lazily(log_target, spdlog::level::info, [&] { return line(entry); });
  if (coalesces(entry)) {
    // The newer entry takes over completely, with its own text, time and revision, so a dragged
    // slider leaves one row showing its last value.
    entries_.back() = std::move(entry);
  } else {
    if (entries_.size() >= max_entries) {
      entries_.pop_front();
      ++dropped_;
    }
    entries_.push_back(std::move(entry));
  }
  // Must follow the revision increment, since await_timing pairs the start with last_revision_.
  // Only the details were moved out of `work`; its start is still valid.
  await_timing(work.started);
}

// Merging needs two successful entries with equal keys, kinds and actors; an entry without a key
// always gets a row of its own.
bool ActionLog::coalesces(const Entry& entry) const {
  if (entries_.empty()) return false;
  const Entry& newest = entries_.back();
  if (entry.failed || newest.failed) return false;
  if (!entry.key || !newest.key || *entry.key != *newest.key) return false;
  if (!(entry.kind == newest.kind) || entry.actor != newest.actor) return false;
  // The gap is measured from the newest entry, whose time moves with each merge, so a long drag
  // stays one row while its steps are at most 1 s apart. If the wall clock was set back, a new row
  // starts.
  return entry.at >= newest.at && entry.at - newest.at <= std::chrono::seconds(1);
}

// Bounded in case settle is not called for a while; the entry of a discarded pair simply gets no
// duration from it.
void ActionLog::push_awaiting(std::uint64_t revision, Instant started) {
  while (awaiting_.size() >= max_awaiting) awaiting_.pop_front();
  awaiting_.push_back(Awaiting{revision, started});
}

void ActionLog::record_at(WallTime at, Kind kind, std::optional<std::string_view> key, bool failed,
                          std::string text) {
  write(at, kind, key, failed, std::move(text), Work::just_now(clock_.now()));
}

void ActionLog::record(Kind kind, std::string text) {
  record_at(clock_.wall(), kind, std::nullopt, false, std::move(text));
}

void ActionLog::fail(Kind kind, std::string text) {
  record_at(clock_.wall(), kind, std::nullopt, true, std::move(text));
}

// For work that is already finished: `started` lies in the past, so the duration covers the work
// and not just the time since this call.
void ActionLog::record_done(Kind kind, Instant started, std::string text, std::vector<Detail> details) {
  write(clock_.wall(), kind, std::nullopt, false, std::move(text), Work{std::move(details), started});
}

void ActionLog::record_done_as(Actor as, Kind kind, Instant started, std::string text,
                               std::vector<Detail> details) {
  // write reads the actor from the member, so this scope object has to live until the nested call
  // has returned.
  ActingAs acting(*this, as);
  record_done(kind, started, std::move(text), std::move(details));
}

void ActionLog::record_as(Actor as, Kind kind, std::string text) {
  ActingAs acting(*this, as);
  record(kind, std::move(text));
}

// The key identifies the control, which lets quick successive changes merge into one entry.
void ActionLog::changed(const vyo_explorer::widgets::Response& response, Kind kind, std::string_view key,
                        std::string text) {
  if (!response.user_change()) return;
  write(clock_.wall(), kind, key, false, std::move(text), Work::just_now(clock_.now()));
}

void ActionLog::set_detailed_timing(bool on) {
  // Setting the current value again is not a change and leaves no row.
  if (on == detailed_timing_) return;
  detailed_timing_ = on;
  write(clock_.wall(), Kind::Display, "Detailed timing", false, "Detailed timing " + on_off(on),
        Work::just_now(clock_.now()));
}

void ActionLog::await_timing(Instant started) { push_awaiting(last_revision_, started); }

// Pairs that started by frame_start get their duration up to now; later ones keep waiting for
// another frame.
void ActionLog::settle(Instant frame_start, std::vector<Detail> frame_breakdown) {
  if (awaiting_.empty()) return;
  const Instant now = clock_.now();
  // The queue is emptied first so that later pairs can be put back, in their old order, while the
  // loop reads the copy.
  RingBuffer<Awaiting> waiting = std::exchange(awaiting_, {});
  std::size_t settled = 0;
  std::uint64_t newest = 0;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const Awaiting& pair = waiting[i];
    if (pair.started > frame_start) {
      awaiting_.push_back(pair);
      continue;
    }
    // Merging gave the entry a newer revision, so the pairs of the replaced ones find nothing here
    // as well.
    const auto at = index_of(pair.revision);
    if (!at) continue;  // evicted or cleared
    entries_[*at].took = std::max(now - pair.started, Duration::zero());
    ++settled;
    newest = std::max(newest, pair.revision);
  }
  if (settled == 0 || frame_breakdown.empty()) return;
  const auto at = index_of(newest);
  if (!at) return;
  // The breakdown belongs to the frame, not to one entry, so it is stored once, under the newest;
  // the others are only counted in its note.
  under_one_row(entries_[*at], settled - 1, std::move(frame_breakdown));
}

// Adds a summary row followed by the frame's rows, one level deeper, to the entry's own details.
void ActionLog::under_one_row(Entry& entry, std::size_t others, std::vector<Detail> frame) {
  if (entry.details_dropped > 0) {
    // The cap is full already: the new rows are dropped too, and counted with the earlier ones.
    entry.details_dropped += 1 + frame.size();
    // The last row is the message from capped, so it is rewritten with the new count: 5 dropped
    // before and 3 frame rows give 5 + 1 + 3 = 9.
    entry.details.back() = progress::Message{dropped_message(entry.details_dropped, "more"), false, 0};
    return;
  }
  Duration total{0};
  // Processor time too, but only when every top-level frame phase measured it: a partial sum would understate.
  std::optional<Duration> cpu;
  bool unmeasured = false;
  for (const Detail& d : frame) {
    if (const auto* p = progress::top_level_phase(d)) {
      total += p->elapsed;
      if (p->cpu) cpu = cpu.value_or(Duration::zero()) + *p->cpu;
      else unmeasured = true;
    }
  }
  progress::Phase overhead = progress::phase_row(std::string(panel::overhead_name), total, 1, 0);
  if (!unmeasured) overhead.cpu = cpu;
  if (others > 0) {
    overhead.note = fmt::format("also settled {} earlier {}", others, others == 1 ? "entry" : "entries");
  }
  std::vector<Detail> rows = std::move(entry.details);
  rows.reserve(rows.size() + 1 + frame.size());
  rows.push_back(std::move(overhead));
  for (Detail& d : frame) {
    // Depth stops at 255, because one more would wrap to 0 in eight bits and lift the row back to
    // the top.
    std::visit(
        [](auto& row) { row.depth = row.depth == 255 ? 255 : static_cast<std::uint8_t>(row.depth + 1); }, d);
    rows.push_back(std::move(d));
  }
  entry.details_dropped = over_cap(rows.size());
  entry.details = capped(std::move(rows));
}

// last_revision_ is kept, so a pair still waiting from before cannot match an entry recorded
// later.
void ActionLog::clear() {
  entries_.clear();
  expanded.clear();
  dropped_ = 0;
}

// Finds the first revision not below the one sought, then tests for equality, since merging leaves
// gaps: among 4, 7 and 9, looking for 7 gives 1 and looking for 8 gives nothing.
std::optional<std::size_t> ActionLog::index_of(std::uint64_t revision) const {
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (entries_[mid].revision < revision) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < entries_.size() && entries_[lo].revision == revision) return lo;
  return std::nullopt;
}

// The part of the duration that no top-level phase explains: 120 ms with phases of 50 and 30
// leaves 40 ms. Phases adding up to more than the duration give zero, and without a duration or
// any phase there is no answer.
std::optional<Duration> ActionLog::elsewhere(const Entry& entry) {
  if (!entry.took) return std::nullopt;
  bool any = false;
  Duration sum{0};
  for (const Detail& d : entry.details) {
    if (const auto* p = progress::top_level_phase(d)) {
      any = true;
      sum += p->elapsed;
    }
  }
  if (!any) return std::nullopt;
  return sum > *entry.took ? Duration::zero() : *entry.took - sum;
}

std::vector<std::size_t> ActionLog::detail_in_draw_order(const Entry& entry) {
  std::vector<std::size_t> order(entry.details.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

std::string ActionLog::format(WallTime at, std::string_view pattern) const {
  using namespace std::chrono;
  const seconds offset = zone_.offset_at(at);
  // The offset is added to the instant itself, so the calendar split below yields local fields.
  const auto local = at + offset;
  // floor rounds towards the past, so the milliseconds stay between 0 and 999 even before 1970.
  const auto secs = floor<seconds>(local);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  const auto millis = duration_cast<milliseconds>(local - secs).count();
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone % at the end is copied like ordinary text.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    const std::string_view rest = pattern.substr(i + 1);
    if (rest.starts_with(":z")) {
      const auto total = offset.count();
      // Sign and size are handled apart: -12600 s becomes "-", 12600 / 3600 = 3 and 1800 / 60 =
      // 30, so "-03:30".
      const auto magnitude = total < 0 ? -total : total;
      out += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
      // With the loop's own increment this passes the three characters of "%:z"; the fraction
      // below skips four in the same way.
      i += 2;
      continue;
    }
    if (rest.starts_with(".3f")) {
      out += fmt::format(".{:03}", millis);
      i += 3;
      continue;
    }
    switch (rest[0]) {
      case 'Y':
        out += fmt::format("{:04}", static_cast<int>(ymd.year()));
        break;
      case 'm':
        out += fmt::format("{:02}", static_cast<unsigned>(ymd.month()));
        break;
      case 'd':
        out += fmt::format("{:02}", static_cast<unsigned>(ymd.day()));
        break;
      case 'H':
        out += fmt::format("{:02}", hms.hours().count());
        break;
      case 'M':
        out += fmt::format("{:02}", hms.minutes().count());
        break;
      case 'S':
        out += fmt::format("{:02}", hms.seconds().count());
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += rest[0];
        break;  // not a pattern the viewer uses: kept as written
    }
    ++i;
  }
  return out;
}

// Fixed columns: the label is padded to 6, the length of "Viewer", then comes a failure mark and
// the time right-aligned in 7.
std::string ActionLog::line(const Entry& entry) const {
  return fmt::format("{}  {:<6}{} {:>7}  {}", format(entry.at, "%Y-%m-%d %H:%M:%S"), entry.actor.label(),
                     entry.failed ? '!' : ' ', entry.took ? format_took(*entry.took) : std::string(),
                     entry.text);
}

std::string ActionLog::to_clipboard_text() const {
  std::string out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    out += line(entry);
    out += '\n';
    // Detail rows are copied only for entries that are expanded, matching what was opened.
    if (!expanded.contains(entry.revision)) continue;
    const panel::DetailView view{entry.details, elsewhere(entry)};
    for (std::size_t r = 0; r < panel::detail_row_count(view); ++r) {
      const panel::DetailRow row = panel::detail_row(view, r);
      // Both indents follow from line(): 19 for the date, 2 spaces, 6 for the label, the mark and
      // a space make 29, where the time starts; 7 for the time and 2 spaces bring the text to 38.
      if (row.overhead) out.append(38, ' ').append("---\n");
      out += fmt::format("{:29}{:>7}  {}\n", "", row.took, panel::detail_text(row));
    }
  }
  return out;
}

}  // namespace vyo_explorer::action_log
