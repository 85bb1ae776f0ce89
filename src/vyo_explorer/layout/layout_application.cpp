#include "vyo_explorer/layout/layout_application.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace vyo_explorer::dock {

namespace {

using layout::LayoutError;
using window::WindowState;

constexpr std::string_view arrangement_path = "layout";
// How many observations a window change may take to show the state it asked for (two seconds of frames
// at 60 a second).
constexpr std::uint32_t SETTLING_OBSERVATIONS = 120;

// The whole file, or the system's description of why it could not be read.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return std::unexpected(std::string(std::strerror(errno)));
  return text;
}

// Folds what a layout asked of a maximized, minimized or fullscreen window into the geometry it will
// come back to.
// `target` is the state the change leaves the window in, whatever the window system shows meanwhile.
void merge_restore(WindowRecord& record, const window::WindowChange& change, WindowState target) {
  if (!change.outer_position && !change.inner_size) return;
  if (!record.observed || target == WindowState::Normal) return;
  if (!record.restore) {
    if (!change.inner_size) return;
    record.restore = RestoreGeometry{change.outer_position, *change.inner_size};
    return;
  }
  if (change.outer_position) record.restore->outer_position = change.outer_position;
  if (change.inner_size) record.restore->inner_size = *change.inner_size;
}

}  // namespace

std::expected<void, LayoutError> apply_layout(DockState& state, const layout::Layout& arrangement) {
  if (auto valid = arrangement.validate(arrangement_path); !valid) return std::unexpected(valid.error());
  state = arrangement.to_dock();
  return {};
}

void observe_window(WindowRecord& record, window::WindowHost& host) {
  record.observed = host.observe();
  if (!record.observed) return;
  record.observed->monitors.clear();
  if (record.settling) {
    WindowRecord::Settling& settling = *record.settling;
    const WindowState now = record.observed->state;
    const bool arrived = now == settling.target && settling.left;
    // Normal at the asked size is the window restored as asked, by the window system or the person.
    const bool as_asked = now == WindowState::Normal &&
                          (!settling.inner_size || *settling.inner_size == record.observed->inner_size);
    if (now != settling.target) settling.left = true;
    const bool done = arrived || as_asked || --settling.observations_left == 0;
    if (done) record.settling.reset();
    if (!as_asked) return;
  }
  if (record.observed->state == WindowState::Normal) {
    record.restore = RestoreGeometry{record.observed->outer_position, record.observed->inner_size};
  }
}

std::expected<std::optional<window::FittedChange>, LayoutError> apply_window_layout(
    DockState& state, WindowRecord& record, window::WindowHost& host, const layout::WindowLayout& document) {
  if (const auto* arrangement = std::get_if<layout::Layout>(&document.layout)) {
    if (auto valid = arrangement->validate(arrangement_path); !valid) return std::unexpected(valid.error());
  }
  std::optional<window::FittedChange> applied;
  if (document.window && document.window->asks_anything()) {
    const auto seen = host.observe();
    const std::vector<window::MonitorInfo> monitors = seen ? seen->monitors : std::vector<window::MonitorInfo>{};
    const std::optional<window::MonitorInfo> current = record.observed ? record.observed->monitor : std::nullopt;
    window::FittedChange fitted = window::fit_to_monitor(*document.window, monitors, current);
    if (auto done = host.apply(fitted.change); !done) return std::unexpected(LayoutError::at("window", done.error()));
    const WindowState before = seen ? seen->state : WindowState::Normal;
    const WindowState target = fitted.change.state.value_or(before);
    if ((fitted.change.outer_position || fitted.change.inner_size) && target != WindowState::Normal) {
      // Moving or resizing takes the window out of its state and back; that takes the window system
      // some frames.
      record.settling =
          WindowRecord::Settling{target, fitted.change.inner_size, before != target, SETTLING_OBSERVATIONS};
    }
    observe_window(record, host);
    merge_restore(record, fitted.change, target);
    applied = std::move(fitted);
  }
  if (std::holds_alternative<layout::StockArrangement>(document.layout)) {
    if (auto done = apply_layout(state, layout::Layout::default_layout()); !done) return std::unexpected(done.error());
  } else if (const auto* arrangement = std::get_if<layout::Layout>(&document.layout)) {
    if (auto done = apply_layout(state, *arrangement); !done) return std::unexpected(done.error());
  }
  return applied;
}

void load_layout_file(DockState& state, WindowRecord& record, action_log::ActionLog& log,
                      window::WindowHost& host, const std::filesystem::path& path) {
  const std::string shown = path.string();
  const auto outcome = [&]() -> std::expected<void, std::string> {
    const auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    const auto document = layout::WindowLayout::from_json(*text);
    if (!document) return std::unexpected(document.error().message());
    if (auto applied = apply_window_layout(state, record, host, *document); !applied) {
      return std::unexpected(applied.error().message());
    }
    return {};
  }();
  if (outcome) {
    log.record(action_log::Kind::Layout, "Loaded layout from " + shown);
  } else {
    log.fail(action_log::Kind::Layout, "Load layout from " + shown + ": " + outcome.error());
  }
}

}  // namespace vyo_explorer::dock
