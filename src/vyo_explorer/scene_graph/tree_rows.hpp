#pragma once

// What the Scene tree's rows and groups share in one frame: the requests they record for the tab viewer
// (`TreeActions`), the frame's record they draw from (`TreeOutput`), each node's selection context, the
// Index Files records, and the small widgets every row is made of. Every row's toolkit id is `row_id` of
// its node and a role, so that agents find the same row under the same id in every frame.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/state/bench_services.hpp"
#include "vyo_explorer/state/resect.hpp"

namespace vyo_explorer::scene_graph {

using scene::CameraRef;
using scene::ImageRef;
using scene::ReconId;
using scene::SceneNode;
using PointRef = std::pair<ReconId, std::uint32_t>;
using RowId = std::uint64_t;

// Dear ImGui's hash of the node id (four bytes) and then the role text; never 0.
RowId row_id(ReconId recon, std::string_view role);
// row_id of the role text followed by the decimal index ("image_" and 12 give "image_12").
RowId row_id(ReconId recon, std::string_view role, std::uint32_t index);
// The same ids for a run of indices: the hash over (recon, role) taken once, then continued per index.
std::uint32_t row_seed(ReconId recon, std::string_view role);
RowId row_id_from_seed(std::uint32_t seed, std::uint32_t index);

// The requests of one frame of the tree; a later writer in the frame overwrites an earlier one.
struct TreeActions {
  std::optional<std::pair<ReconId, std::uint32_t>> edit_bench_item;
  std::optional<std::pair<ReconId, std::uint32_t>> discard_bench_item;
  std::optional<ReconId> select_recon;
  std::optional<ReconId> zoom_to_fit;
  std::optional<ReconId> toggle_solo;
  std::optional<ReconId> reset_transform;
  std::optional<ReconId> bake_transform;
  std::optional<ReconId> convert_to_embedded_patches;
  std::optional<ReconId> open_bundle_adjust;
  std::optional<ReconId> retriangulate_all_points;
  std::optional<ReconId> prune_covered_observations;
  std::optional<ReconId> build_index_files;
  std::optional<ReconId> open_sift_index;
  std::optional<ReconId> open_cluster_patches;
  std::optional<ReconId> close_index_files;
  std::optional<ReconId> close_recon;
  std::optional<ReconId> clear_bench;
  std::optional<ImageRef> select_image;
  std::optional<CameraRef> select_camera;
  std::optional<std::pair<ReconId, std::uint32_t>> frame_camera;
  std::optional<PointRef> select_point;
  std::optional<std::pair<ReconId, std::uint32_t>> look_through;
  std::optional<ImageRef> hovered_image;
  std::optional<PointRef> hovered_point;
  // (node, target, source byte, fit byte).
  struct Align {
    ReconId recon;
    ReconId target;
    std::uint8_t source = 0;
    std::uint8_t fit = 1;
    bool operator==(const Align&) const = default;
  };
  std::optional<Align> align;
  // (node, image, the image menu's chosen entry).
  struct ImageMenuAction {
    ReconId recon;
    std::uint32_t image = 0;
    image_menu::Action action = image_menu::Action::Resect;
    bool operator==(const ImageMenuAction&) const = default;
  };
  std::optional<ImageMenuAction> image_menu_action;
  bool pointer_over_panel = false;
};

struct AlignTarget {
  std::string label;
  ReconId id;
  bool sift_files = false;
};

enum class IndexFileState : std::uint8_t { None = 0, Current = 1, Stale = 2 };

struct IndexFileRow {
  std::optional<std::string> path;
  std::optional<std::string> summary;
  std::optional<std::string> detail;
  std::optional<std::string> stale_reason;
  std::optional<std::string> unsaved_note;
  std::string title;
  std::string noun;
  IndexFileState state = IndexFileState::None;

  // "building..." while a build runs on the node, else the state's word (the summary when current).
  std::string status(bool building) const;
  // The path or why there is none, then the detail and the staleness sentence, one per line.
  std::string hover() const;
};

struct IndexFilesRows {
  IndexFileRow sift_row;
  IndexFileRow cluster_row;
  std::optional<std::string> build_refusal;
  std::optional<std::string> close_refusal;
  std::string build_label;
  bool building = false;
};

// The rectangles of one frame's rows by row id; a later record of an id stands. Kept as a flat list,
// which a frame refills without allocating once it has grown.
class Rects {
 public:
  using Entry = std::pair<RowId, vyo_explorer::widgets::Rect>;
  void clear() { entries_.clear(); }
  void set(RowId id, const vyo_explorer::widgets::Rect& rect) { entries_.emplace_back(id, rect); }
  const vyo_explorer::widgets::Rect* find(RowId id) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->first == id) return &it->second;
    }
    return nullptr;
  }
  bool contains(RowId id) const { return find(id) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// How many images use each camera, for the reconstruction content it was counted from.
struct CameraCounts {
  std::uint64_t content_serial = 0;
  std::vector<std::size_t> counts;
  std::vector<std::string> row_texts;  // the camera rows' texts, which follow from the same content
};
using CameraCountCache = std::unordered_map<ReconId, CameraCounts>;

// A node row's three count texts and their widths, for the content and font size they were made for.
struct CountsLine {
  std::uint64_t content_serial = 0;
  float font_size = 0.0f;
  std::array<std::string, 3> texts;  // points, images and cameras; points and images; points
  std::array<float, 3> widths{};
};
using CountsLineCache = std::unordered_map<ReconId, CountsLine>;

// The record one frame of the tree draws from and writes its requests into.
struct TreeOutput {
  TreeActions actions;
  std::optional<state::FocusedItem> focused_bench_item;
  std::optional<ReconId> busy_recon;
  std::optional<std::string> busy_text;
  Rects* rects = nullptr;
  // Counted again only when a node's reconstruction content changes: a pass over every image of every
  // node in every frame would cost more than the rows drawn.
  CameraCountCache* camera_counts = nullptr;
  CountsLineCache* counts_lines = nullptr;
  std::uint8_t* align_source = nullptr;
  std::uint8_t* align_fit = nullptr;
  std::vector<AlignTarget> align_targets;
  std::map<ReconId, IndexFilesRows> index_files;
  // Filled when a row's menu opens: a node's menu record is a pass over its images, which a large tree
  // cannot afford in every frame.
  std::map<ReconId, image_menu::ImageMenu> image_menus;
  std::function<std::optional<image_menu::ImageMenu>(ReconId)> image_menu_of;
  action_log::ActionLog* action_log = nullptr;

  // The busy sentence when the running operation works on `recon`.
  std::optional<std::string> busy_for(ReconId recon) const {
    return busy_recon && *busy_recon == recon ? busy_text : std::nullopt;
  }
};

// What a tree row reported this frame.
struct RowResponse {
  bool clicked = false;         // primary click
  bool double_clicked = false;  // primary double click
  bool secondary = false;       // secondary click
  bool hovered = false;
  vyo_explorer::widgets::Rect rect;
};

// The common end of a display toggle: records the rectangle under `id` and, on a primary click, writes
// one "scene" row, `sentence(on)` for the flag's new value.
RowResponse logged(TreeOutput& tree, RowId id, const RowResponse& response,
                   const std::function<std::string(bool)>& sentence, bool on);

// Records the rectangle of a row.
void record_rect(TreeOutput& tree, RowId id, const vyo_explorer::widgets::Rect& rect);

struct NodeRowContext {
  std::optional<ImageRef> selected_image;
  std::optional<CameraRef> selected_camera;
  std::optional<PointRef> selected_point;
  std::optional<ImageRef> hovered_image;
  std::optional<PointRef> hovered_point;
  bool selected = false;
  bool soloed = false;
  bool drawn = false;
  bool selection_changed = false;
};

enum class Lit : std::uint8_t { Off, On, Follow };

// A frameless glyph button of at least 18 x 18 points with the id `id`, strong when lit, weak when not;
// a primary click flips `value`. Glyphs outside the font's plane (the eye, the mouse) are drawn as
// vectors and listed by their text.
// The same triangles as the toolkit's 8-segment filled circle, from angles worked out once.
void pupil_filled(ImDrawList* draw, ImVec2 centre, float radius, unsigned colour);
RowResponse glyph_toggle(RowId id, bool& value, Lit lit, std::string_view glyph, std::string_view hover);

// A selectable row of text with the id `id`, `width` wide (0: the rest of the line) and 18 points tall.
struct RowStyle {
  bool selected = false;
  bool enabled = true;
  std::optional<unsigned> colour{};  // ImU32 text colour; none: the style's text colour
  std::string_view hover{};
  // A count drawn after the text, a blank between.
  std::string_view kept{};
  // At least this tall: the rows of a list all as tall as its tallest.
  float height = 0.0f;
};
// A row of `text` (and `kept` after it), `width` wide or to the panel's edge; a text too long for it takes
// more lines, broken between its words, so that nothing of it is cut or left out.
RowResponse selectable_row(RowId id, std::string_view text, const RowStyle& style = {}, float width = 0.0f);
// The height selectable_row takes for `text` in a row `width` wide.
float selectable_row_height(std::string_view text, float width);

// An area from the cursor to the right edge, `height` tall, that senses clicks but takes no space, so
// what follows is drawn over it; its hover text made only when the strip is hovered or the frame's
// widgets are recorded.
RowResponse interaction_strip(RowId id, float height, const std::function<std::string()>& hover,
                              std::string_view text = {});

// "999", "12.3K", "1000.0K", "1.2M".
std::string compact_count(std::uint64_t n);
// "1,234,567".
std::string with_thousands(std::uint64_t n);
// A node's three count texts, "{P} pts · {I} imgs · {C} cams", "{P} pts · {I} imgs" and "{P} pts", with
// their widths as `measure` gives them: made once per content, chosen among in every frame.
CountsLine counts_line(std::uint64_t points, std::uint64_t images, std::uint64_t cameras,
                       const std::function<float(std::string_view)>& measure);
// The first of the line's texts whose width fits `available`; "{P} pts" when none does.
const std::string& counts_text(const CountsLine& line, float available);
// Small text: weak for no file, plain for current, the warning colour for stale.
void status_text(std::string_view text, IndexFileState status);

// The style's colours the panels use.
unsigned strong_text_colour();
unsigned weak_text_colour();
unsigned warning_colour();

// Runs `body` with zero horizontal item spacing (for a collapse arrow), restoring it after.
void without_spacing(const std::function<void()>& body);

// A collapse arrow whose open state lives in Dear ImGui's storage under `id` (default `open_at_first`);
// gives the state after this frame's click.
bool collapse_arrow(RowId id, bool open_at_first);

}  // namespace vyo_explorer::scene_graph
