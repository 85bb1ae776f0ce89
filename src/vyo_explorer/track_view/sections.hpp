#pragma once

// The block between Track View's header line and its table: the track's patch picture beside a column
// that says where the track is (edited) or how to edit it (viewed), and the geometry-search bar.

#include <optional>
#include <string>
#include <string_view>

#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/track_view/readings.hpp"
#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::track_view::body {

// The label of the panel's Edit checkbox, which the viewed section's hint names.
inline constexpr std::string_view EDIT_LABEL = "Edit";

inline constexpr std::string_view EDITED_BAR_HOVER = "Applies to the track when released: one version, which Undo reverses";
inline constexpr std::string_view VIEWED_BAR_HOVER =
    "Judges the readings and the Verdict column by this bar, and changes nothing on the point. The bars are kept for "
    "the session, and a point put on the bench from here takes them.";

// The picture's hover text for its texture, stage and section.
std::string_view track_patch_hover(bool has_texture, bool track_stage, bool on_bench);
// The track's patch in a 64 × 64 square, or a faint placeholder.
void show_track_patch(const TextureHandle* texture, bool track_stage, bool on_bench);
// The label and the box over the sixth bar, as a whole percentage.
BarBoxResult geometry_search_box(orvane_core::bench::Thresholds& bars, bool locked, std::string_view hover);
// Where the edited track is: its cluster reference and template, or its position and condition.
std::string place_line(const orvane_core::bench::EditableTrack& track);
// The viewed section's hint.
std::string viewed_hint(const std::optional<std::string>& on_bench);

}  // namespace vyo_explorer::track_view::body
