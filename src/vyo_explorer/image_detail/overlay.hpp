#pragma once

// What Image Detail paints over its photograph from the display features: the selected point, the
// keypoints' outlines or one of the heat maps with its colour bar, the hover mark and the hover box; and
// the wording of the context menu's refusals.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vyo_explorer/image_detail/features.hpp"
#include "vyo_explorer/image_detail/view.hpp"
#include "vyo_explorer/scene_renderer/upload/colormap.hpp"

namespace vyo_explorer::image_detail::overlay {

inline constexpr ImU32 SELECTION_YELLOW = IM_COL32(255, 255, 0, 255);
inline constexpr ImU32 TRACKED_GREEN = IM_COL32(0, 200, 0, 255);
inline constexpr ImU32 TRACKED_DOT_RED = IM_COL32(220, 0, 0, 255);
inline constexpr ImU32 UNTRACKED_GREY = IM_COL32(128, 128, 128, 255);
inline constexpr ImU32 HOVER_CYAN = IM_COL32(0, 255, 255, 255);

// Where the overlays paint: the painter (clipped to the panel), the panel and the photograph's mapping.
struct Canvas {
  ImDrawList* painter = nullptr;
  Vec2 panel_min{}, panel_size{};
  Mapping mapping;
  bool inside(Vec2 screen, float grow) const {
    return screen[0] >= panel_min[0] - grow && screen[1] >= panel_min[1] - grow &&
           screen[0] <= panel_min[0] + panel_size[0] + grow && screen[1] <= panel_min[1] + panel_size[1] + grow;
  }
};

using Reconstruction = orvane_core::reconstruction::EditedReconstruction;
using Range = std::pair<float, float>;

// Over the tracked features: the finite errors of the points that still exist.
Range compute_error_range(std::span<const DisplayFeature> features, const Reconstruction& reconstruction);
// Over the tracked features: the observation counts, a point gone since counting 1.
Range compute_track_length_range(std::span<const DisplayFeature> features, const Reconstruction& reconstruction);
// Over the tracked features: the finite values of the field.
Range compute_finite_value_range(std::span<const DisplayFeature> features,
                                 const std::function<float(const DisplayFeature&)>& field);

// One heat map: its title, ramp, range and the value of a tracked feature (none: not drawn).
struct HeatMap {
  std::string_view title;
  std::span<const colormap::Stop> ramp;
  Range range;
  std::function<std::optional<float>(const DisplayFeature&)> value;
};
// The heat map of a mode, none for the two modes that are no heat map.
std::optional<HeatMap> heat_map(state::OverlayMode mode, std::span<const DisplayFeature> features,
                                const Reconstruction& reconstruction);

// The dots of a heat map and its colour bar in the lower right corner.
void draw_value_overlay(const Canvas& canvas, std::span<const DisplayFeature> features,
                        std::optional<std::uint32_t> selected, const HeatMap& map);
// "{:.2}" of a bar label.
std::string bar_label(float value);

// The 33 points of a feature's outline at the scale, closed on the first.
std::array<ImVec2, 33> ellipse_points(const std::array<float, 4>& shape, Vec2 centre, float scale);
// The outline; a shape whose smaller semi-axis is below 0.1 pixel, or a width of 0 or less, draws nothing.
void draw_feature_ellipse(ImDrawList& painter, const DisplayFeature& feature, ImU32 colour, Vec2 centre,
                          float scale, float width);

// The mode's drawing, then the hover mark on the hovered point's first feature unless it is selected.
void draw_overlays(const Canvas& canvas, state::OverlayMode mode, std::span<const DisplayFeature> features,
                   const Reconstruction& reconstruction, std::optional<std::uint32_t> selected,
                   std::optional<std::uint32_t> hovered);

// "Point3D #{} | err: …" for a tracked feature; none for an untracked one or nothing.
std::optional<std::string> feature_text(const Hit& hit, std::span<const DisplayFeature> features,
                                        const Reconstruction& reconstruction);
// The hover box beside the pointer, kept left of the panel's right edge; nothing without either text.
void draw_tooltip(const Canvas& canvas, const std::optional<std::string>& feature,
                  const std::optional<std::string>& readout, Vec2 pointer);

// The context menu's refusals; none means the entry is enabled.
inline constexpr std::string_view NO_FEATURE_HERE = "There is no feature here, so there is no point to put on the bench.";
inline constexpr std::string_view UNTRACKED_FEATURE =
    "That feature belongs to no 3D point, so there is no track to put on the bench.";
inline constexpr std::string_view NO_EDITED_TRACK =
    "No track is being edited: tick Edit in Track View, click a recent item beside it, or double-click a Bench item "
    "in the Scene tree.";
std::optional<std::string> edit_on_bench_entry(const std::optional<std::string>& bench_refusal, const Hit& hit);
std::optional<std::string> add_bench_observation_entry(const std::optional<std::string>& bench_refusal,
                                                       const std::optional<std::string>& editing_refusal,
                                                       bool track_edited);

}  // namespace vyo_explorer::image_detail::overlay
