/*
 * Draws the body of Track View for either the focused bench item or the viewed point, and an empty
 * state with a button. `show` picks the case each frame; both cases set the bars first, then call
 * `enter`, which judges the rows and drops pictures that belong to another track, and then draw
 * the upper region and the table. Costly results such as judgements, crops, the summary and the
 * trial commit are kept between frames under keys made of the label and the addresses of the track
 * or version. Changes that the user makes are not applied here but returned in the response for
 * the caller to carry out.
 */
#include "vyo_explorer/track_view/body.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <fmt/format.h>

#include "orvane_core/bench/commit.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/bench/viewed.hpp"
#include "vyo_explorer/document/point_ids.hpp"
#include "vyo_explorer/metrics/metrics.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/photograph_requests.hpp"
#include "vyo_explorer/track_view/sections.hpp"
#include "vyo_explorer/track_view/tile.hpp"
#include "vyo_explorer/track_view/toolbar.hpp"

namespace vyo_explorer::track_view::body {

namespace cb = orvane_core::bench;

namespace {

// Used both to compare bars and as part of the judgements key. A bar left out of this list would
// neither cause the rows to be judged again nor count as a change in a box.
std::array<double, 6> bar_values(const cb::Thresholds& t) {
  return {t.min_zncc, t.min_zncc_middle, t.max_shift_px, t.max_zncc_self_similarity_radius,
          t.max_projection_error_px, t.geometry_search_min_relative_zncc};
}

// As numbers, a not-a-number counting as different.
bool bars_differ(const cb::Thresholds& a, const cb::Thresholds& b) {
  const auto x = bar_values(a), y = bar_values(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(x[i] == y[i])) return true;
  }
  return false;
}

// All four edges of the available region lie inside the window's viewport.
bool region_in_viewport() {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  if (viewport == nullptr) return false;
  const ImVec2 vmin = viewport->Pos;
  const ImVec2 vmax(vmin.x + viewport->Size.x, vmin.y + viewport->Size.y);
  return min.x >= vmin.x && min.y >= vmin.y && min.x + avail.x <= vmax.x && min.y + avail.y <= vmax.y;
}

}  // namespace

// No evaluation at all reads the same as a pending one. The two failing states carry their
// sentence along.
EvaluationStatus status_of(const std::optional<vyo_explorer::bench::live::Evaluation>& evaluation) {
  using State = vyo_explorer::bench::live::Evaluation::State;
  if (!evaluation) return evaluation::Evaluating{};
  switch (evaluation->state) {
    case State::Settled:
      return evaluation::Current{};
    case State::Pending:
      return evaluation::Evaluating{};
    case State::Unevaluable:
      return evaluation::Refused{evaluation->sentence};
    case State::Failed:
      return evaluation::Failed{evaluation->sentence};
  }
  return evaluation::Evaluating{};
}

// `thresholds` must hold the bars to judge by before this is called. Judgements and pictures have
// separate keys: moving a bar from 0.8 to 0.7 judges the rows again but keeps the crops, while
// another track drops both.
void TrackBody::enter(EnteredTrack key, const cb::SharedTrack& track, EvaluationStatus status) {
  // The track's address is part of the identity, so a new track object under the same label counts
  // as a change.
  const TrackKey identity{key.label, track.get()};
  // Built before `key` is moved from on the next line.
  const JudgementsKey judged{identity, key.editable, bar_values(thresholds)};
  entered = std::move(key);
  evaluation = std::move(status);
  if (judgements_key != judged) {
    // The bars in the boxes judge the rows, not the track's own.
    cb::EditableTrack judged_track = *track;
    judged_track.thresholds = thresholds;
    judgements = table::judgements(judged_track);
    judgements_key = judged;
  }
  // Crops are stored by row number alone, so without this clearing row 2 of the last track would
  // be shown as row 2 of this one.
  if (cache_key != identity) {
    crops.clear();
    crop_contexts.clear();
    tiles.clear();
    jacobians.clear();
    tile_contexts.clear();
    track_patch.reset();
    cache_key = identity;
  }
}

// Tries the commit and keeps only its refusal, if there is one; the result of a successful trial
// is dropped. The key of track and version keeps this from running again each frame while neither
// changes.
void TrackBody::commit_dry_run(const std::string& label, const cb::SharedTrack& track,
                               const document::Version& version) {
  const CommitKey key{TrackKey{label, track.get()}, &version};
  if (commit_key == key) return;
  // Cleared first, so that a trial which succeeds leaves no sentence from the previous key.
  commit_refusal.reset();
  // There is nothing to try the commit against here, so the refusal is set without a trial.
  if (!version.edited) {
    commit_refusal = "The shown version has been released; step to a held version to commit.";
  } else if (const auto trial = cb::commit(*version.edited, *track); !trial) {
    // Every refusal of the trial disables Commit, with its own sentence.
    commit_refusal = trial.error().message();
  }
  commit_key = key;
}

// The caches do not record which reconstruction they came from, so they are cleared whichever one
// goes; what is still shown is built again on the next draw. Only `entered` depends on `recon`.
void TrackBody::forget_recon(scene::ReconId recon) {
  crops.clear();
  crop_contexts.clear();
  tiles.clear();
  jacobians.clear();
  tile_contexts.clear();
  cache_key.reset();
  track_patch.reset();
  summary.reset();
  judgements_key.reset();
  commit_key.reset();
  sift_refusal.reset();
  if (entered && entered->reconstruction == recon) entered.reset();
  // With this off, the next edited frame takes its bars from the track again.
  thresholds_in_use = false;
  judgements.clear();
  row_summaries.clear();
}

// Gives the bars to apply only on a frame where a box was let go, none is still in use and some
// value differs. With a track bar of 0.8, dragging to 0.7 returns nothing until the release, and
// dragging back to 0.8 returns nothing even then.
std::optional<cb::Thresholds> TrackBody::settle_boxes(bool in_use, bool let_go, const cb::Thresholds& track_bars) {
  // Kept for the next frame, where `show_edited` reads it to decide whether the boxes may be
  // overwritten.
  thresholds_in_use = in_use;
  if (in_use || !let_go || !bars_differ(thresholds, track_bars)) return std::nullopt;
  return thresholds;
}

// Leaves the pictures in place, so coming back to the same track can use them again.
void TrackBody::drop_rows() {
  row_summaries.clear();
  entered.reset();
}

// The two levels of optional mean different things. An empty outer one means that something
// needed, such as the photograph, is not there now, so the caller should ask again; an empty inner
// one means that the photograph was there but gave no picture, which the caller may remember.
std::optional<std::optional<DrawnCrop>> TrackBody::drawn_crop(TextureStore& textures, const state::AppState& app,
                                                              const cb::EditableTrack& track, std::size_t row,
                                                              bool wide) const {
  if (!entered || row >= track.observations.size() || !app.photograph_cache) return std::nullopt;
  const scene::SceneNode* node = app.node(entered->reconstruction);
  if (node == nullptr) return std::nullopt;
  const std::uint32_t image = track.observations[row].image;
  const auto pyramid = state::peek_full_res_pyramid(*app.photograph_cache, node->recon(), image);
  if (!pyramid) return std::nullopt;
  const auto picture = wide ? crop::context(node->edited(), track, row, *pyramid)
                            : crop::image(node->edited(), track, row, *pyramid);
  if (!picture) return std::optional<DrawnCrop>{};
  const bool out = track.observations[row].verdict == cb::Verdict::Out;
  // The prefix keeps the two pictures of one row apart: image 7 in row 2 gives "bench_crop_7_2"
  // and "bench_crop_context_7_2".
  const std::string name = fmt::format("{}_{}_{}", wide ? "bench_crop_context" : "bench_crop", image, row);
  // The cell's crop shows its pixels when magnified and is smoothed when shrunk; the context is smoothed both ways.
  return std::optional(DrawnCrop::make(textures, *picture, out, name,
                                       wide ? TextureFilter{} : TextureFilter{Filter::Nearest, Filter::Linear}));
}

// Null when the track yields no patch picture. That outcome is stored as well, as a filled outer
// optional with an empty inner one, so it is not tried again until `track_patch` is reset.
const TextureHandle* TrackBody::ensure_track_patch(TextureStore& textures, const std::string& label,
                                                   const cb::EditableTrack& track) {
  if (!track_patch) {
    const auto picture = patch::track_patch_image(track);
    // Prefixed, so that no label can name another picture's texture (a tile's "bench_tile_0_0", say).
    track_patch = picture ? std::optional(textures.load(std::string(TRACK_PATCH_TEXTURE_PREFIX) + label, *picture,
                                                        TextureFilter{Filter::Nearest, Filter::Nearest}))
                          : std::optional<TextureHandle>{};
  }
  // The first dereference opens the "tried" level, the second the handle itself.
  return *track_patch ? &**track_patch : nullptr;
}

// The pointer leads into `crops`, so it must not be kept past a point where that cache is cleared,
// such as `enter` with another track or `forget_recon`.
const DrawnCrop* TrackBody::ensure_crop(TextureStore& textures, const state::AppState& app,
                                        const cb::EditableTrack& track, std::size_t row) {
  auto at = crops.find(row);
  if (at == crops.end()) {
    auto drawn = drawn_crop(textures, app, track, row, false);
    if (!drawn) return nullptr;  // tried again next frame
    // An empty inner optional is stored too, so a row that cannot give a crop is tried once only.
    at = crops.emplace(row, std::move(*drawn)).first;
  }
  return at->second ? &*at->second : nullptr;
}

// Works like `ensure_crop` but asks for the wide picture and keeps it in its own map, so one row
// can hold both.
const DrawnCrop* TrackBody::ensure_crop_context(TextureStore& textures, const state::AppState& app,
                                                const cb::EditableTrack& track, std::size_t row) {
  auto at = crop_contexts.find(row);
  if (at == crop_contexts.end()) {
    auto drawn = drawn_crop(textures, app, track, row, true);
    if (!drawn) return nullptr;
    at = crop_contexts.emplace(row, std::move(*drawn)).first;
  }
  return at->second ? &*at->second : nullptr;
}

// Sizes the region by the content height measured on an earlier frame, because the content is only
// known once drawn. Before the first measurement it takes all the room there is.
void TrackBody::show_upper(const std::function<void()>& draw) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // The separator under the region, then the table with its headings and three whole rows; the region
  // keeps at least two lines, which it scrolls through.
  // The spacing after the region and after the separator, the separator's line, and the rows' spacing.
  const float table = table_height(3) + 4.0f * style.ItemSpacing.y + 2.0f;
  const float room = std::max(ImGui::GetContentRegionAvail().y - table, 2.0f * ImGui::GetFrameHeightWithSpacing());
  // With room for 350 pixels, content of 200 gets 200 and leaves the rest to the table, while
  // content of 500 gets 350 and scrolls.
  const float height = upper_height > 0.0f ? std::min(upper_height, room) : room;
  if (ImGui::BeginChild("track_view_upper", ImVec2(0.0f, height), false)) {
    draw();
    // The cursor position counts from the top of the content and includes the scroll offset, so
    // the measured height does not change as the user scrolls.
    upper_height = ImGui::GetCursorPosY();
  }
  // ImGui wants this call whatever BeginChild returned, so it stays outside the condition.
  ImGui::EndChild();
}

// The focused bench item comes first. A viewed track is shown only if its key still matches the
// selection and its entry is still kept, which `show_viewed` relies on when it dereferences both.
// In every other case the rows are dropped and the response is empty.
TrackBodyResponse TrackBody::show(const state::AppState& app, TextureStore& textures) {
  // Measured before anything is drawn, since drawing moves the cursor and shrinks the available
  // region.
  const bool inside = region_in_viewport();
  const scene::SceneNode* node = app.selected_recon ? app.node(*app.selected_recon) : nullptr;
  TrackBodyResponse r;
  if (node != nullptr) {
    if (const auto label = app.focused_item_label(node->id)) {
      r = show_edited(app, *node, *label, textures);
    } else if (app.viewed_key() && app.viewed_key() == app.viewed_tracks.current &&
               app.viewed_tracks.find(*app.viewed_tracks.current) != nullptr) {
      r = show_viewed(app, *node, textures);
    } else {
      drop_rows();
      return {};
    }
  } else {
    drop_rows();
    return {};
  }
  if (r.highlight) r.highlight->second = inside;
  return r;
}

// `label` has to name a track on the current version's bench; otherwise this throws.
TrackBodyResponse TrackBody::show_edited(const state::AppState& app, const scene::SceneNode& node,
                                         const std::string& label, TextureStore& textures) {
  TrackBodyResponse r;
  const document::Version& version = node.history.current_version();
  const cb::SharedTrack track = version.bench ? version.bench->track(label) : nullptr;
  if (!track) throw std::logic_error("the focused label names a track");
  // The boxes follow the track's own bars except while one of them is in use on an editable track.
  // Without that exception a drag would be overwritten on every frame.
  if (!(thresholds_in_use && entered && entered->editable)) {
    thresholds = track->thresholds;
    thresholds_in_use = false;
  }
  const auto origin = state::AppState::resolved_origin(node, *track);
  enter(EnteredTrack{label, origin, node.id, true}, track, status_of(app.bench_evaluation(node.id, label)));
  commit_dry_run(label, track, version);
  // Asked once per reconstruction and then kept, until another one is shown or `forget_recon`
  // clears it.
  if (!sift_refusal || sift_refusal->first != node.id) sift_refusal.emplace(node.id, app.sift_sources_refusal(node.id));

  const auto& images = node.recon().image_table;
  // The version is part of the key as well as the track, so the figures are worked out again when
  // either one changes.
  if (const SummaryKey key{{label, track.get()}, &version}; !summary || summary->second != key) {
    summary.emplace(track_summary(*track, images, metrics::compute_position_diagnostics), key);
  }

  HeaderCounts counts;
  for (const auto& obs : track->observations) {
    (obs.verdict == cb::Verdict::In ? counts.kept : counts.out) += 1;
    // Counted apart from the verdict: rows that are In and pinned, In, and Out and pinned give 2
    // kept, 1 out and 2 pinned.
    counts.pinned += obs.pinned ? 1 : 0;
  }
  const std::optional<std::string> point_id =
      origin ? point_ids::mint(node, *origin) : std::optional<std::string>{};
  bool go_to = false;
  // Every editing control carries the edit refusal when there is one.
  const std::optional<std::string> edit_refusal = app.bench_edit_refusal(node.id);
  const std::string hint = edit_refusal ? *edit_refusal : std::string(EDITED_BAR_HOVER);
  BarBoxResult geometry_bar;
  // The lambda runs only when the region is visible; otherwise `geometry_bar` keeps its initial
  // value.
  show_upper([&] {
    show_header(*track, label, point_id, counts, summary->first, go_to);
    (void)ensure_track_patch(textures, label, *track);
    geometry_bar = show_edited_section(ToolbarInputs::of(app, node.id, label, *track, commit_refusal),
                                       edit_refusal.has_value(), hint, r);
  });
  r.go_to_point = go_to;
  ImGui::Separator();
  const TableBoxes boxes = show_table(app, node, *track, TableHint{edit_refusal, hint}, r, textures);
  // Comes after both the section and the table are drawn, because a bar can be changed in either.
  r.apply_thresholds = settle_boxes(geometry_bar.dragging || boxes.in_use, geometry_bar.committed || boxes.let_go,
                                    track->thresholds);
  r.editable = true;
  return r;
}

TrackBodyResponse TrackBody::show_viewed(const state::AppState& app, const scene::SceneNode& node,
                                         TextureStore& textures) {
  TrackBodyResponse r;
  const vyo_explorer::bench::viewed::ViewedTrack& viewed = *app.viewed_tracks.find(*app.viewed_tracks.current);
  // Taken from the app on every frame, so a change made in a box lasts only if the caller stores
  // the `viewed_bars` returned below.
  thresholds = app.track_view_thresholds;
  thresholds_in_use = false;
  enter(EnteredTrack{viewed.label, viewed.key.point, node.id, false}, viewed.track, status_of(viewed.status));
  // The point as the current version holds it; gone points show only their identifier.
  std::optional<ViewedPoint> point;
  if (const auto view = node.edited().point(viewed.key.point)) {
    const auto& p = view->point();
    point = ViewedPoint{p.position_xyzw, p.color_rgb, p.error, {}};
    for (const auto& obs : view->observations()) point->images.push_back(obs.image_index);
  }
  // A point the version no longer holds has nothing to say.
  if (const SummaryKey key{{viewed.label, viewed.track.get()}, &node.history.current_version()};
      !summary || summary->second != key) {
    std::optional<TrackSummary> figures;
    if (point) {
      const auto view = node.edited().point(viewed.key.point);
      figures = viewed_summary(*point, node.recon().image_table,
                               metrics::compute_point_diagnostics(node.recon().image_table, *view));
    }
    // Missing figures are stored as well, so a point that is gone is not looked into again under
    // the same key.
    summary.emplace(figures, key);
  }
  bool go_to = false;
  show_upper([&] {
    show_viewed_header(point, point_ids::mint(node, viewed.key.point).value_or(viewed.label), go_to, summary->first);
    (void)ensure_track_patch(textures, viewed.label, *viewed.track);
    show_viewed_section(*viewed.track, app.bench_item_from_point(node.id, viewed.key.point));
  });
  r.go_to_point = go_to;
  ImGui::Separator();
  (void)show_table(app, node, *viewed.track, TableHint{std::nullopt, std::string(kViewedBoxHint)}, r, textures);
  // Compared after the table is drawn, since its boxes may have altered `thresholds`.
  if (bars_differ(thresholds, app.track_view_thresholds)) r.viewed_bars = thresholds;
  return r;
}

// Draws the title, button and hint as one centred block, and returns true on the frame the button
// is clicked.
bool show_empty_state(std::string_view hint) {
  namespace w = vyo_explorer::widgets;
  constexpr std::string_view title = "No point selected";
  constexpr std::string_view go = "Go to Point...";
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The hint wraps at 30 font heights or at the region's width, whichever is less: a 13 pixel font
  // in a 500 pixel region wraps at 390. The lower bound keeps the width positive in a collapsed
  // region.
  const float wrap = std::max(1.0f, std::min(avail.x, 30.0f * ImGui::GetFontSize()));
  const ImVec2 title_size = ImGui::CalcTextSize(title.data(), title.data() + title.size());
  const ImVec2 go_size = ImGui::CalcTextSize(go.data(), go.data() + go.size());
  const ImVec2 hint_size = ImGui::CalcTextSize(hint.data(), hint.data() + hint.size(), false, wrap);
  const float button_height = go_size.y + 2 * style.FramePadding.y;
  // The 8 and the 4 are the two Dummy gaps drawn below, so they have to change together.
  const float height = title_size.y + 8.0f + button_height + 4.0f + hint_size.y + 3 * style.ItemSpacing.y;
  const ImVec2 at = ImGui::GetCursorPos();
  const auto centre_x = [&](float width) {
    // A width of 100 in a region of 300 starts 100 pixels in. Anything wider than the region
    // starts at its left edge instead of being pushed out of it.
    ImGui::SetCursorPosX(at.x + std::max(0.0f, (avail.x - width) / 2));
  };
  ImGui::SetCursorPosY(at.y + std::max(0.0f, (avail.y - height) / 2));
  centre_x(title_size.x);
  w::label(title);
  ImGui::Dummy(ImVec2(0, 8.0f));
  centre_x(go_size.x + 2 * style.FramePadding.x);
  const bool clicked =
      w::button(go, {.hover = "Type or paste a point index or pt3d_<hash>_<index> ID"}).clicked;
  ImGui::Dummy(ImVec2(0, 4.0f));
  centre_x(hint_size.x);
  // The wrap position is measured from the window's left edge, so it is set after centring and
  // includes the hint's own start.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  w::label(hint, {.weak = true});
  ImGui::PopTextWrapPos();
  return clicked;
}

}  // namespace vyo_explorer::track_view::body
