#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vyo_explorer::progress {

// A timed phase of a breakdown: summed over its runs in a summary, one run in a live list.
struct Phase {
  std::optional<std::string> note;       // the first note reported
  std::optional<std::string> last_note;  // the latest note that differs from `note`
  std::chrono::nanoseconds elapsed{0};
  // The processor time the whole process spent while the phase ran, every thread's; none unmeasured.
  std::optional<std::chrono::nanoseconds> cpu;
  // Copied from the event: a reporter's name need only live as long as its phase guard.
  std::string name;
  std::uint32_t runs = 0;
  std::uint8_t depth = 0;  // 0 for an outermost phase

  friend bool operator==(const Phase&, const Phase&) = default;
};

// A phase row without notes.
inline Phase phase_row(std::string name, std::chrono::nanoseconds elapsed, std::uint32_t runs,
                       std::uint8_t depth) {
  Phase p;
  p.elapsed = elapsed;
  p.name = std::move(name);
  p.runs = runs;
  p.depth = depth;
  return p;
}

// A message reported during the work.
struct Message {
  std::string text;
  bool warning = false;
  std::uint8_t depth = 0;

  friend bool operator==(const Message&, const Message&) = default;
};

// One row of a timing breakdown.
using Detail = std::variant<Phase, Message>;

inline std::uint8_t depth_of(const Detail& d) {
  return std::visit([](const auto& row) { return row.depth; }, d);
}

inline const Phase* top_level_phase(const Detail& d) {
  const Phase* p = std::get_if<Phase>(&d);
  return p != nullptr && p->depth == 0 ? p : nullptr;
}

}  // namespace vyo_explorer::progress
