#pragma once

// What the bars say about a row and the sentence that explains it, the colours of bar checks, the slide
// marks of the self-similarity grid, the hover windows' number grids, the plot caption, the walk entry's
// hover text, the unpin entry and the pushpin glyph.

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/bench/steps.hpp"
#include "orvane_core/bench/track.hpp"

namespace vyo_explorer::track_view::body::table {

using orvane_core::bench::BarCheck;
using orvane_core::bench::BarChecks;

// What the bars propose for one observation.
struct Judgement {
  orvane_core::bench::Verdict proposal = orvane_core::bench::Verdict::Out;
  BarChecks checks;
};

// One judgement per observation: none where nothing has measured it at the track's stage.
std::vector<std::optional<Judgement>> judgements(const orvane_core::bench::EditableTrack& track);

std::string proposal_reason(const std::optional<Judgement>& judgement, std::uint32_t image);

// The two text colours of a reading cell's lines: green passed, red failed, `ordinary` not judged;
// components times `opacity`.
std::pair<ImU32, ImU32> check_colours(BarCheck first, BarCheck second, bool dark, float opacity, ImU32 ordinary);
ImU32 check_colour(BarCheck check, bool dark, float opacity, ImU32 ordinary);

// The nine slide marks of a 3×3 self-similarity grid: the major axis of each ninth's ellipse, 4 points
// long, where the ellipse is elongated enough to have one.
using CellMarks = std::array<std::optional<ImVec2>, 9>;
CellMarks cell_marks(const std::array<orvane_core::patch::self_similarity::SelfSimilarityEllipse, 9>& ellipses);

enum class GridKind { Zncc, SelfSimilarityRadius };
std::string grid_numbers(const std::array<double, 9>& values, GridKind kind);

std::string plot_caption(std::optional<double> radius, double tolerance);

// The "Accept walk" hover text; none without a track-stage reading that recorded a walk.
std::optional<std::string> accepted_walk(const orvane_core::bench::Observation& observation);

// The selected rows that lie in the track and carry a pinned verdict, in selection order.
std::vector<std::size_t> selected_pinned_rows(const orvane_core::bench::EditableTrack& track,
                                              std::span<const std::size_t> selection);

// The rows menu's unpin entry; true when clicked.
bool unpin_entry(std::string_view label, bool enabled, std::string_view disabled_text);

// The accessible names of a row's switches: "Pin" is ticked while the verdict is pinned, "Keep" while it
// is in.
inline constexpr std::string_view kPinName = "Pin";
inline constexpr std::string_view kKeepName = "Keep";

// The pin glyph about `centre`, in points.
void paint_pushpin(ImDrawList* painter, ImU32 colour, bool solid, ImVec2 centre);

}  // namespace vyo_explorer::track_view::body::table
