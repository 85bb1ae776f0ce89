/*
 * Turns reports and refusals into text and applies the bars that close a reading. to_string picks
 * its middle part by stage, and message reads the two numbers of an error according to its kind.
 * repaint fills the turn counts that to_string later shows.
 */
#include "orvane_core/bench/evaluate_report.hpp"

#include <fmt/format.h>

#include "orvane_core/bench/shown_bytes.hpp"
#include "orvane_core/bench/steps.hpp"

namespace orvane_core::bench {

std::string EvaluateReport::to_string() const {
  std::string out = fmt::format("measured {} of {} observations", measured, measured + unmeasured);
  if (stage == StageKind::Track) {
    // The position is tested before at_infinity, so a track without one is never described as a
    // bearing.
    if (!position) {
      out += "; the track stands nowhere";
    } else {
      const Vec3& p = *position;
      out += at_infinity ? fmt::format(" along ({:.4f}, {:.4f}, {:.4f}) at infinity", p[0], p[1], p[2])
                         : fmt::format(" at ({:.4f}, {:.4f}, {:.4f})", p[0], p[1], p[2]);
    }
  } else {
    out += reference ? fmt::format(" against observation {}", *reference) : "; no observation could anchor a template";
  }
  // The part about the bars is left out when nothing turned, which includes a repaint that was
  // skipped.
  if (turned_in + turned_out != 0) out += fmt::format("; the bars turned {} in and {} out", turned_in, turned_out);
  return out;
}

std::string EvaluateError::message() const {
  switch (kind) {
    case Kind::ViewCount:
      return fmt::format("{} decoded views were supplied and the reconstruction has {} images", first, second);
    case Kind::NoView: return fmt::format("image {} has no decoded view with a pose in this evaluation", first);
    case Kind::NoPatchFrame:
      return "the track carries no patch frame to read against, as a point put on the bench from a sift_files "
             "reconstruction has none; convert the reconstruction to embedded patches and put the point on the "
             "bench again";
    case Kind::OverBudget:
      return fmt::format(
          "this round's tiles would take {} and the budget is {}; narrow the search or turn out the observations "
          "furthest from the projection",
          shown_bytes(first), shown_bytes(second));
    case Kind::OutOfMemory: return fmt::format("{} bytes could not be allocated for the reading", first);
    case Kind::Cancelled: return "the reading was cancelled";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

EditableTrack repaint(const EditableTrack& input, EditableTrack reread, EvaluateReport& report) {
  // On this early return the report's turn counts are left as the caller set them, zero in a fresh
  // report.
  if (input.repainted()) return reread;
  auto [painted, t] = apply_thresholds(reread);
  report.turned_in = t.turned_in;
  report.turned_out = t.turned_out;
  // The mark is taken after the bars have set the verdicts, so it describes the track that is
  // returned.
  if (t.changed) painted.repaint_mark = RepaintMark::of(painted);
  // A structured binding is not moved implicitly on return, so without the explicit move the track
  // would be copied.
  return std::move(painted);
}

}  // namespace orvane_core::bench
