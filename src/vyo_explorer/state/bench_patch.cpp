// One patch gesture or patch tool made into one bench version with its sentence, or a no-effect row.

#include <fmt/format.h>

#include <cmath>

#include "orvane_core/bench/placement.hpp"
#include "vyo_explorer/bench/geometry.hpp"
#include "vyo_explorer/bench/step.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

namespace {

namespace cb = orvane_core::bench;
namespace vb = ::vyo_explorer::bench;
namespace er = ::vyo_explorer::bench::edit_report;

std::string centre_text(const orvane_core_base::geometry::Vec3& c) {
  return fmt::format("({:.3f}, {:.3f}, {:.3f})", c[0], c[1], c[2]);
}

// A resize's size: pixels in the observation's photograph when it can be read there, else the half-length.
std::string resize_size(const AppState& app, ReconId recon, const cb::EditableTrack& next, const er::Resize& r) {
  const SceneNode* n = app.node(recon);
  if (r.step.observation && *r.step.observation < next.observations.size() && n != nullptr) {
    const cb::Observation& o = next.observations[*r.step.observation];
    if (const auto view = vb::geometry::view_of(n->recon().image_table, o.image)) {
      std::optional<double> px;
      if (const cb::ClusterStage* cluster = next.cluster_stage()) {
        if (o.cluster) px = cb::half_width_px(o.cluster->current_shape(), cluster->radius);
      } else if (const cb::TrackStage* stage = next.track_stage(); stage != nullptr && stage->frame) {
        px = vb::geometry::half_width_px(vb::geometry::anchored_frame(*stage->frame, view->camera, view->pose, o),
                                         view->camera, view->pose);
      }
      if (px) return fmt::format("{:.1f} px in {}", *px, app.image_name(recon, o.image));
    }
  }
  if (const cb::TrackStage* stage = next.track_stage(); stage != nullptr && stage->frame)
    return fmt::format("a half-length of {:.4f}", stage->frame->half_extent[0]);
  return "its new size";
}

std::string changed_sentence(const AppState& app, ReconId recon, std::string_view label, const cb::EditableTrack& next,
                             const vb::EditReport& report) {
  const std::string note = vb::clamp_note(report.clamped_from(), report.pixel().value_or(vb::Pixel{}));
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, er::TranslateToPixel>) {
          return fmt::format("Moved {} by {:.3f} units to {}{}", label, r.step.moved, centre_text(r.step.center), note);
        } else if constexpr (std::is_same_v<T, er::Translate>) {
          const auto& by = r.step.by;
          const double across = std::hypot(by[0], by[1]);
          std::string detail;
          if (across == 0.0 && by[2] != 0.0)
            detail = fmt::format("{:.3f} units along its normal", by[2]);
          else if (across != 0.0 && by[2] != 0.0)
            detail = fmt::format("{:.3f} units across its plane and {:.3f} along its normal", across, by[2]);
          else
            detail = fmt::format("{:.3f} units", r.step.moved);
          return fmt::format("Moved {} by {} to {}", label, detail, centre_text(r.step.center));
        } else if constexpr (std::is_same_v<T, er::Resize>) {
          return fmt::format("Resized {} to {}{}", label, resize_size(app, recon, next, r), note);
        } else if constexpr (std::is_same_v<T, er::Spin>) {
          return fmt::format("Spun {} by {:.1f} degrees", label, r.step.degrees);
        } else if constexpr (std::is_same_v<T, er::SpinShape>) {
          return fmt::format("Spun observation {} of {} by {:.1f} degrees", r.shape.observation, label, r.degrees);
        } else if constexpr (std::is_same_v<T, er::Tilt>) {
          std::string out = fmt::format("Tilted {} by {:.1f} degrees", label, r.step.degrees);
          if (r.step.stopped)
            out += fmt::format(", stopped {:.1f} degrees from {}", cb::MAX_TILT_DEG,
                               app.image_name(recon, r.step.stopped->image));
          return out;
        } else if constexpr (std::is_same_v<T, er::Sight>) {
          std::string out = fmt::format("Moved observation {} of {} to ({:.1f}, {:.1f}) in {}", r.step.observation,
                                        label, r.step.pixel[0], r.step.pixel[1], app.image_name(recon, r.step.image));
          // The step measures a move only from where the sighting sat before.
          if (r.step.was) out += fmt::format(" ({:.1f} px)", r.step.moved_px);
          return out + note;
        } else {
          return fmt::format("Shaped observation {} of {} to {:.1f} px in {}", r.step.observation, label,
                             r.step.half_px, app.image_name(recon, r.step.image));
        }
      },
      report.kind);
}

}  // namespace

std::expected<vb::PatchEditOutcome, std::string> AppState::edit_bench_patch(ReconId recon, std::string_view label,
                                                                            const vb::PatchEdit& edit) {
  auto target = bench_step_target(recon, label);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto& version = nodes[target->node_index].history.current_version();
  if (version.released()) throw std::logic_error("the cursor never rests on a released version");
  auto applied = vb::geometry::apply(*target->track, *version.edited, edit);
  if (!applied) return std::unexpected("Cannot edit that patch: " + applied.error().message());
  auto& [next, report] = *applied;
  vb::PatchEditOutcome outcome{report.pixel(), report.clamped_from(), false};
  if (!report.changed()) {
    std::string text = vb::EditReport::no_effect_sentence(report, label);
    if (outcome.clamped_from) text += vb::clamp_note(outcome.clamped_from, outcome.pixel.value_or(vb::Pixel{}));
    action_log.record(action_log::Kind::Bench, std::move(text));
    return outcome;
  }
  std::string sentence = changed_sentence(*this, recon, label, next, report);
  auto bench = vb::install(*target->bench, label, std::move(next));
  if (!bench) return std::unexpected(std::move(bench.error()));
  push_bench_step(target->node_index, std::move(*bench), std::move(sentence));
  outcome.changed = true;
  return outcome;
}

}  // namespace vyo_explorer::state
