#include "vyo_explorer/track_view/header.hpp"

#include <imgui.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vyo_explorer/widgets/fitted.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/track_view/header_buttons.hpp"

namespace vyo_explorer::track_view {

namespace bench = orvane_core::bench;
namespace widgets = vyo_explorer::widgets;
using orvane_core_base::geometry::Vec3;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::optional<Vec3> unit(const Vec3& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(n > 1e-12) || !std::isfinite(n)) return std::nullopt;
  return Vec3{v[0] / n, v[1] / n, v[2] / n};
}

// One unit ray per observation image: the bearing itself at infinity, else from the camera centre.
std::vector<Vec3> rays_of(const orvane_core::reconstruction::ImageTable& images, const Vec3& position, bool at_infinity,
                          std::span<const std::uint32_t> image_indexes) {
  std::vector<Vec3> rays;
  for (const std::uint32_t image : image_indexes) {
    if (at_infinity) {
      rays.push_back(position);
      continue;
    }
    if (image >= images.images.size()) continue;
    const auto c = images.images[image].camera_center();
    if (const auto r = unit({position[0] - c[0], position[1] - c[1], position[2] - c[2]})) rays.push_back(*r);
  }
  return rays;
}

// The style's warning text colour, for dark and light visuals.
ImVec4 warning_colour() {
  const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  const bool dark = 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
  return dark ? ImVec4(1.0f, 143.0f / 255.0f, 0.0f, 1.0f) : ImVec4(1.0f, 100.0f / 255.0f, 0.0f, 1.0f);
}

// Next to the previous item when `next` still fits before the panel's right edge, else on a line of its own:
// a narrow dock wraps the header instead of cutting it off. Without `next`, always next to it. `extra` is
// room wanted after the text, for a button that goes with it.
void same_line(std::string_view next = {}, float extra = 0.0f) {
  if (next.empty()) {
    ImGui::SameLine();
    return;
  }
  widgets::same_line_if_fits(ImGui::CalcTextSize(next.data(), next.data() + next.size()).x + extra);
}

// Next to the previous item when a header icon button still fits there, else on the next line.
void same_line_button() { same_line(" ", icon_button_width() - ImGui::CalcTextSize(" ").x); }

float room_left() {
  return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - ImGui::GetCursorScreenPos().x;
}

// A label wider than a whole line of the panel drops its last words rather than running past the edge.
void strong(const std::string& text) { vyo_explorer::widgets::fitted_label(text, {}, room_left()); }
void weak(const std::string& text) {
  vyo_explorer::widgets::fitted_label(text, widgets::LabelStyle{std::nullopt, true}, room_left());
}
// Strong monospace: the default font already is monospace. An identifier is never shortened: too long for
// a line of its own, it breaks between its characters onto the next.
void mono(const std::string& text) { vyo_explorer::widgets::wrapped_label(text); }

}  // namespace

float max_pair_angle(std::span<const Vec3> rays) {
  if (rays.size() < 2) return 0.0f;
  double smallest = 1.0;
  for (std::size_t i = 0; i < rays.size(); ++i) {
    for (std::size_t j = i + 1; j < rays.size(); ++j) {
      smallest = std::min(smallest, rays[i][0] * rays[j][0] + rays[i][1] * rays[j][1] + rays[i][2] * rays[j][2]);
    }
  }
  return static_cast<float>(std::acos(std::clamp(smallest, -1.0, 1.0)) * 180.0 / std::acos(-1.0));
}

std::optional<TrackSummary> track_summary(const bench::EditableTrack& track,
                                          const orvane_core::reconstruction::ImageTable& images,
                                          const PositionDiagnostics& diagnostics) {
  const bench::TrackStage* stage = track.track_stage();
  if (!stage) return std::nullopt;
  TrackSummary s;
  std::vector<std::uint32_t> in_images;
  double squares = 0.0;
  std::size_t errors = 0;
  for (const bench::Observation& o : track.observations) {
    if (o.verdict != bench::Verdict::In) continue;
    in_images.push_back(o.image);
    if (o.track && o.track->reprojection_error && std::isfinite(*o.track->reprojection_error)) {
      squares += *o.track->reprojection_error * *o.track->reprojection_error;
      ++errors;
    }
  }
  s.in_count = in_images.size();
  if (errors > 0) s.error = std::sqrt(squares / static_cast<double>(errors));
  s.at_infinity = stage->at_infinity;
  s.depth_z = kNaN;
  s.cond = kNaN;
  if (stage->position) {
    const auto rays = rays_of(images, *stage->position, stage->at_infinity, in_images);
    s.max_pair_angle = max_pair_angle(rays);
    if (!stage->at_infinity && diagnostics) {
      const auto [cond, depth] = diagnostics(images, *stage->position, in_images, s.error.value_or(1.0));
      s.cond = cond;
      s.depth_z = depth;
    }
  }
  return s;
}

TrackSummary viewed_summary(const ViewedPoint& point, const orvane_core::reconstruction::ImageTable& images,
                            std::pair<float, float> cond_depth) {
  TrackSummary s;
  s.error = static_cast<double>(point.error);
  s.in_count = point.images.size();
  s.at_infinity = point.xyzw[3] == 0.0;
  const auto rays = rays_of(images, {point.xyzw[0], point.xyzw[1], point.xyzw[2]}, s.at_infinity, point.images);
  s.max_pair_angle = max_pair_angle(rays);
  s.cond = cond_depth.first;
  s.depth_z = cond_depth.second;
  return s;
}

std::string coordinates_text(const std::array<double, 4>& xyzw) {
  return fmt::format("{:.3f}, {:.3f}, {:.3f}, {:.0f}", xyzw[0], xyzw[1], xyzw[2], xyzw[3]);
}

void show_summary(const TrackSummary& summary) {
  // Each reading after a bar; a reading that no longer fits starts the next line with its bar.
  // The first reading joins the header before it as the others do, only when it fits there.
  const auto reading = [](const std::string& text, widgets::LabelStyle style = {}) {
    // The bar and the reading are two labels, a spacing apart.
    same_line("|" + text, ImGui::GetStyle().ItemSpacing.x);
    widgets::label("|");
    same_line();
    // Narrower than the line, it breaks between its words: its number is never left out.
    vyo_explorer::widgets::wrapped_label(text, style);
  };
  reading(summary.error && std::isfinite(*summary.error) ? fmt::format("error: {:.2f}px", *summary.error)
                                                         : std::string("error: -"));
  reading(fmt::format("track: {} obs", summary.in_count));
  if (summary.at_infinity) reading("at infinity", widgets::LabelStyle{warning_colour(), false});
  if (summary.max_pair_angle > 0.0f) reading(fmt::format("max pair angle: {:.1f}°", summary.max_pair_angle));
  if (std::isfinite(summary.depth_z)) reading(fmt::format("depth z: {:.1f}", summary.depth_z));
  if (std::isfinite(summary.cond)) reading(fmt::format("cond: {:.0f}", summary.cond));
}

void show_header(const bench::EditableTrack& track, const std::string& label, const std::optional<std::string>& point_id,
                 const HeaderCounts& counts, const std::optional<TrackSummary>& summary, bool& go_to_point) {
  const bench::TrackStage* stage = track.track_stage();
  if (stage && stage->at_infinity) {
    infinity_mark();
    same_line();
  }
  if (point_id && *point_id != label) {
    strong(label);
    same_line("· point");
    weak("· point");
    same_line(*point_id);
    mono(*point_id);
  } else if (point_id) {
    mono(*point_id);
  } else {
    strong(label);
  }
  if (point_id) {
    same_line_button();
    if (copy_button("Copy Point ID")) ImGui::SetClipboardText(point_id->c_str());
    same_line_button();
    if (goto_button()) go_to_point = true;
  }
  const std::string stage_text = fmt::format("· the {} stage", bench::stage_word(track.stage_kind()));
  same_line(stage_text);
  weak(stage_text);
  if (!track.origin) {
    same_line("· new");
    weak("· new");
  } else if (!point_id) {
    const std::string from = fmt::format("· from point {}", track.origin->point);
    same_line(from);
    weak(from);
  }
  const std::string counted = fmt::format("{} kept · {} out · {} pinned", counts.kept, counts.out, counts.pinned);
  same_line(counted);
  // Counts are never left out: narrower than the line, it breaks between them.
  vyo_explorer::widgets::wrapped_label(counted);
  if (summary) show_summary(*summary);
}

void show_viewed_header(const std::optional<ViewedPoint>& point, const std::string& point_id, bool& go_to_point,
                        const std::optional<TrackSummary>& summary) {
  if (point) {
    const auto& c = point->rgb;
    const std::string rgb = fmt::format("rgb({}, {}, {})", c[0], c[1], c[2]);
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    widgets::Options options;
    options.hover = rgb;
    widgets::hit_area("##point_swatch", ImVec2(16, 16), rgb, options);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 far(corner.x + 16, corner.y + 16);
    painter->AddRectFilled(corner, far, IM_COL32(c[0], c[1], c[2], 255), 2.0f);
    painter->AddRect(corner, far, ImGui::GetColorU32(ImGuiCol_TextDisabled), 2.0f, 0, 1.0f);
    if (point->xyzw[3] == 0.0) {
      same_line();
      infinity_mark();
    }
    same_line(point_id);
  }
  mono(point_id);
  same_line_button();
  if (copy_button("Copy Point ID")) ImGui::SetClipboardText(point_id.c_str());
  same_line_button();
  if (goto_button()) go_to_point = true;
  if (point) {
    const std::string coordinates = coordinates_text(point->xyzw);
    const std::string xyzw = "xyzw: (" + coordinates + ")";
    // On the next line when it no longer fits beside the buttons; on a line too narrow even for it alone,
    // it breaks between its numbers, none of which is left out.
    const float button = ImGui::GetStyle().ItemSpacing.x + icon_button_width();
    same_line("| " + xyzw, button);
    widgets::label("|");
    same_line();
    vyo_explorer::widgets::wrapped_label(xyzw);
    same_line_button();
    if (copy_button("Copy coordinates")) ImGui::SetClipboardText(coordinates.c_str());
  }
  if (summary) show_summary(*summary);
}

}  // namespace vyo_explorer::track_view
