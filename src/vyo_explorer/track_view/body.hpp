#pragma once
// Track View's body: which track it shows, the caches that follow that track, and the requests of one
// frame. It reads the application state and changes nothing; the tab applies what it asks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/bench/track.hpp"
#include "vyo_explorer/state/normal_step.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/track_view/crop.hpp"
#include "vyo_explorer/track_view/evaluation_status.hpp"
#include "vyo_explorer/track_view/header.hpp"
#include "vyo_explorer/track_view/readings.hpp"
#include "vyo_explorer/track_view/observation_table.hpp"
#include "vyo_explorer/track_view/row.hpp"
#include "vyo_explorer/track_view/surface_plot.hpp"
#include "vyo_explorer/track_view/table.hpp"
#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::state {
class AppState;
}
namespace vyo_explorer::bench::live {
struct Evaluation;
}

namespace vyo_explorer::track_view::body {

class WrappedRow;

// The texture name of the shown track's patch picture: this, then the track's label.
inline constexpr std::string_view TRACK_PATCH_TEXTURE_PREFIX = "bench_track_patch_";

// The shown track: its label, the point it stands for, its node, and whether it is the edited one.
struct EnteredTrack {
  std::string label;
  std::optional<std::uint32_t> point;
  scene::ReconId reconstruction;
  bool editable = false;
  bool operator==(const EnteredTrack&) const = default;
};

EvaluationStatus status_of(const std::optional<vyo_explorer::bench::live::Evaluation>& evaluation);

struct TrackBodyResponse {
  std::optional<orvane_core::bench::Thresholds> viewed_bars;
  std::optional<orvane_core::bench::Thresholds> apply_thresholds;
  // The image, and the pixel to centre Image Detail on when asked.
  std::optional<std::pair<std::uint32_t, std::optional<std::array<float, 2>>>> select_image;
  std::optional<std::uint32_t> look_through;
  // The hovered row's image (none: no row hovered), and whether the body lay wholly in the viewport.
  std::optional<std::pair<std::optional<std::uint32_t>, bool>> highlight;
  bool commit_track = false;
  bool go_to_point = false;
  bool editable = false;
  // The toolbar's bench steps.
  bool fit = false;
  std::optional<vyo_explorer::bench::NormalStep> normal;
  std::optional<orvane_core::bench::StageKind> stage;  // the stage to move to
  std::optional<std::vector<std::size_t>> split;
  bool duplicate = false;
  std::optional<std::string> discard;
  std::optional<std::pair<std::string, std::string>> rename;  // old label, new label
  // The table, its rows and their menus.
  std::optional<std::vector<std::size_t>> unpin, pin;
  std::optional<std::pair<std::size_t, bool>> pick;  // the row, and whether it extends the selection
  std::optional<std::pair<std::size_t, orvane_core::bench::Verdict>> set_verdict;
  std::optional<std::size_t> accept_walk, descriptor_search, geometry_search;
  bool build_index_files = false;
};

// Keys compare labels by content and tracks by the identity of the shared value.
struct TrackKey {
  std::string label;
  const orvane_core::bench::EditableTrack* track = nullptr;
  bool operator==(const TrackKey&) const = default;
};
struct JudgementsKey {
  TrackKey track;
  bool editable = false;
  std::array<double, 6> bars{};
  bool operator==(const JudgementsKey&) const = default;
};
struct CommitKey {
  TrackKey track;
  const document::Version* version = nullptr;
  bool operator==(const CommitKey&) const = default;
};

// The label and track (edited or viewed: a viewed track is another shared value), and the version.
struct SummaryKey {
  TrackKey track;
  const document::Version* version = nullptr;
  bool operator==(const SummaryKey&) const = default;
};

struct SplitSettings {
  unsigned pieces = 2;
  double overlap_percent = 0.0;
};

// What the toolbar reads of the application state for the shown item, gathered once per frame.
struct ToolbarInputs;

// A picture that is not computed yet, or computed: none or a texture.
using CachedTexture = std::optional<std::optional<TextureHandle>>;

class TrackBody {
 public:
  // Draws the body for the focused item or the viewed point; an empty response when it has neither.
  TrackBodyResponse show(const state::AppState& app, TextureStore& textures);
  // Makes the track the shown one and refreshes what depends on it.
  void enter(EnteredTrack key, const orvane_core::bench::SharedTrack& track, EvaluationStatus status);
  // The trial commit of the edited track into the version, run only when its key changed.
  void commit_dry_run(const std::string& label, const orvane_core::bench::SharedTrack& track,
                      const document::Version& version);
  void forget_recon(scene::ReconId recon);
  // The end of the edited branch's box handling: whether a box is in use now and whether one was let go
  // this frame. Asks for the box values once, when the last box is let go with values that differ from
  // the track's bars, so one drag or one typed entry makes one version.
  std::optional<orvane_core::bench::Thresholds> settle_boxes(bool in_use, bool let_go,
                                                             const orvane_core::bench::Thresholds& track_bars);
  // Nothing to show: no rows, no entered track.
  void drop_rows();

  // The row's crop (or its wide context): outer none while the photograph's pyramid is not cached yet,
  // inner none when there is nothing to show.
  std::optional<std::optional<DrawnCrop>> drawn_crop(TextureStore& textures, const state::AppState& app,
                                                     const orvane_core::bench::EditableTrack& track,
                                                     std::size_t row, bool wide) const;
  // The track's own patch picture, made once per entered track under TRACK_PATCH_TEXTURE_PREFIX and the label.
  const TextureHandle* ensure_track_patch(TextureStore& textures, const std::string& label,
                                          const orvane_core::bench::EditableTrack& track);
  const DrawnCrop* ensure_crop(TextureStore& textures, const state::AppState& app,
                               const orvane_core::bench::EditableTrack& track, std::size_t row);
  const DrawnCrop* ensure_crop_context(TextureStore& textures, const state::AppState& app,
                                       const orvane_core::bench::EditableTrack& track, std::size_t row);

  CachedTexture track_patch;
  EvaluationStatus evaluation = evaluation::Evaluating{};
  // The header's figures (none: nothing to say) with what they were computed from.
  std::optional<std::pair<std::optional<TrackSummary>, SummaryKey>> summary;
  std::vector<std::optional<table::Judgement>> judgements;
  std::vector<RowSummary> row_summaries;
  std::optional<JudgementsKey> judgements_key;
  std::optional<std::string> commit_refusal;
  std::optional<CommitKey> commit_key;
  std::optional<EnteredTrack> entered;
  std::optional<std::pair<std::string, std::string>> rename_edit;
  std::optional<scene::ReconId> rename_recon;  // the node of the item the rename edit was opened on
  std::optional<TrackKey> cache_key;
  // Not computed / no refusal / a refusal, for one node.
  std::optional<std::pair<scene::ReconId, std::optional<std::string>>> sift_refusal;
  std::map<std::size_t, std::optional<DrawnCrop>> crops, crop_contexts;
  orvane_core::bench::Thresholds thresholds;
  SplitSettings split_settings;
  bool sort_descending = false;
  SortColumn sort_column = SortColumn::Image;
  bool thresholds_in_use = false;
  bool lock = true;

  // The toolbar's two rows: the evaluation and the bench steps, then Lock and renaming.
  void show_toolbar_first_row(const ToolbarInputs& in, TrackBodyResponse& r);
  void show_toolbar_second_row(const ToolbarInputs& in, TrackBodyResponse& r);
  // The pieces and overlap fields of the piece-wise normals.
  // In `row` when given, so that the two settings wrap apart in a narrow panel.
  void show_split_settings(bool enabled, WrappedRow* row = nullptr);
  // The edited section: the patch picture, the place line, both toolbar rows and the geometry-search
  // bar, whose (dragging, committed) it gives back; `locked` greys the bar with `hint` as its hover.
  BarBoxResult show_edited_section(const ToolbarInputs& in, bool locked, std::string_view hint, TrackBodyResponse& r);
  // The viewed section: the picture, the hint on editing (naming the item when the point is on the
  // bench), the evaluation and the geometry-search bar, which edits `thresholds` in place.
  void show_viewed_section(const orvane_core::bench::EditableTrack& track, const std::optional<std::string>& on_bench);
  // The observation table: its rows' pictures and readings per row index, and the table itself.
  std::map<std::size_t, std::optional<TextureHandle>> tiles;
  std::map<std::size_t, std::optional<tile::PatchJacobian>> jacobians;
  std::map<std::size_t, std::optional<DrawnContext>> tile_contexts;
  PlotCache plots;
  std::array<float, 2> rows_size{0, 0};
  // The table's headings and boxes follow the rows' horizontal scroll of the last frame.
  float rows_scroll_x = 0;
  bool rows_hovered = false;

  // The header and the section above the table, in a region of their own that scrolls where the panel
  // is too short for them beside the table's headings, boxes and three whole rows. `upper_height` is the
  // region's content height of the last frame.
  void show_upper(const std::function<void()>& draw);
  float upper_height = 0;

  TableBoxes show_table(const state::AppState& app, const scene::SceneNode& node,
                        const orvane_core::bench::EditableTrack& track, const TableHint& hint,
                        TrackBodyResponse& response, TextureStore& textures);
  void draw_row(const state::AppState& app, const scene::SceneNode& node, const orvane_core::bench::EditableTrack& track,
                std::size_t row, const RowContext& context, TrackBodyResponse& response, TextureStore& textures);
  void row_menu(const state::AppState& app, const scene::SceneNode& node, const orvane_core::bench::EditableTrack& track,
                std::size_t row, const UnpinEntry& unpin, bool track_stage, TrackBodyResponse& response);
  void draw_keep(const orvane_core::bench::Observation& observation, std::size_t row, TrackBodyResponse& response);
  const DrawnContext* ensure_context(TextureStore& textures, const state::AppState& app,
                                     const orvane_core::bench::EditableTrack& track, std::size_t row);
  const std::optional<tile::PatchJacobian>& ensure_jacobian(const scene::SceneNode& node,
                                                            const orvane_core::bench::EditableTrack& track,
                                                            std::size_t row);

 private:
  TrackBodyResponse show_edited(const state::AppState& app, const scene::SceneNode& node, const std::string& label,
                                TextureStore& textures);
  TrackBodyResponse show_viewed(const state::AppState& app, const scene::SceneNode& node, TextureStore& textures);
};

// The height of the observation table's headings, threshold boxes and `rows` whole rows with the bar
// under them.
float table_height(std::size_t rows);

// Nothing to show: "No point selected", the "Go to Point..." button and the hint, centred in the rest of
// the tab; true when the button was clicked.
bool show_empty_state(std::string_view hint);

}  // namespace vyo_explorer::track_view::body
