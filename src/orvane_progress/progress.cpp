/*
 * Turns calls on a progress handle into events for its sink. Opening a phase sends the start and
 * returns a guard whose child handle reports one level deeper; destroying the guard sends the end.
 * Fractions are mapped into the handle's slice before they are sent.
 */
#include "orvane_progress/progress.hpp"

#include <algorithm>

namespace orvane_progress {

namespace {

// Stops at 255, since wrapping to 0 would make a deep phase look outermost.
std::uint8_t deeper(std::uint8_t depth) {
  return depth == UINT8_MAX ? depth : static_cast<std::uint8_t>(depth + 1);
}

}  // namespace

Phase Progress::phase(std::string_view name) const {
  if (sink == nullptr) {
    // The child keeps the flag and the slice, so cancellation checks inside still work.
    return Phase(*this, std::nullopt, name, depth, false);
  }
  (*sink)(PhaseStart{name, depth});
  // The clock is read after the start report so that the sink's time is not part of the phase.
  const auto start = std::chrono::steady_clock::now();
  // The guard keeps the parent's depth, so start and end match.
  Progress child = *this;
  child.depth = deeper(depth);
  return Phase(child, start, name, depth, true);
}

Phase Progress::detail_phase(std::string_view name) const {
  if (detail && sink != nullptr) return phase(name);
  return Phase(*this, std::nullopt, name, depth, false);
}

// Does not test the sink; message() has done so.
void Progress::send_message(bool warning, std::string text) const {
  (*sink)(Message{text, depth, warning});
}

void Progress::count(std::uint64_t done, std::optional<std::uint64_t> total, std::string_view label) const {
  if (sink == nullptr) return;
  (*sink)(Count{done, total, label});
  if (total.has_value() && *total != 0) {
    // With offset 0.5 and scale 0.25, 30 of 40 gives 0.6875.
    const float q = std::min(static_cast<float>(done) / static_cast<float>(*total), 1.0f);
    (*sink)(Fraction{offset + q * scale});
  }
}

void Progress::set_fraction(float fraction) const {
  if (sink == nullptr) return;
  // std::clamp would let NaN through.
  const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  (*sink)(Fraction{offset + f * scale});
}

// Clearing the source's live flag prevents a second end report.
Phase::Phase(Phase&& other) noexcept
    : child_(other.child_),
      start_(other.start_),
      note_(std::move(other.note_)),
      name_(other.name_),
      depth_(other.depth_),
      live_(std::exchange(other.live_, false)) {}

Phase::~Phase() {
  if (!live_ || child_.sink == nullptr) return;
  const auto elapsed = start_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - *start_)
                              : std::chrono::nanoseconds{0};
  std::optional<std::string_view> note;
  if (note_) note = *note_;
  (*child_.sink)(PhaseEnd{elapsed, name_, note, depth_});
}

}  // namespace orvane_progress
