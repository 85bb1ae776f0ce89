/*
 * Draws one observation of a bench track as a fixed-height table row of pictures, readings and
 * controls, placed by x offsets from the row's left edge. TrackBody::draw_row leaves the track
 * untouched: clicks and hovers go out through TrackBodyResponse, and a RowSummary of what was
 * shown is appended on every call, including for rows scrolled out of view. The free helpers turn
 * measurements into colours and text. Tiles, their wider contexts and Jacobians are made on demand
 * and kept in maps by row index. The row submits itself to ImGui before its controls, and that
 * order lets the controls take the pointer from it.
 */
#include "vyo_explorer/track_view/row.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "vyo_explorer/widgets/elide.hpp"
#include "vyo_explorer/dock/context_menu.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/photograph_requests.hpp"
#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/track_view/readings.hpp"
#include "vyo_explorer/track_view/tile.hpp"

namespace vyo_explorer::track_view::body {

namespace cb = orvane_core::bench;

namespace {

namespace w = vyo_explorer::widgets;

// Decides whether measured values may be shown. Evaluating counts as readable, and draw_row then
// shows the values faded; under any other status than these two the grids, plot and check colours
// are left out.
bool row_readable(const EvaluationStatus& status) {
  return std::holds_alternative<evaluation::Current>(status) || std::holds_alternative<evaluation::Evaluating>(status);
}

// Runs from red through yellow to green as t goes from 0 to 1: 0 gives (220, 0, 40), 0.5 gives
// (220, 200, 40) and 1 gives (0, 200, 40). The clamp keeps a t outside that range from spilling
// into a neighbouring channel.
ImU32 grid_rgb(double t) {
  const auto c = [](double v) { return static_cast<ImU32>(std::clamp(v, 0.0, 255.0)); };
  return IM_COL32(c(std::min(1.0, 2.0 * (1.0 - t)) * 220.0), c(std::min(1.0, 2.0 * t) * 200.0), 40, 255);
}

ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }

// Weighs the window background's channels by how bright they look to the eye and calls the theme
// dark below one half. The background's alpha plays no part.
bool dark_theme() {
  const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  return 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
}

// There is one overload per kind of provenance, so a kind added to the variant without one here
// fails to compile instead of showing an empty cell.
std::string from_text(const cb::Provenance& provenance) {
  struct {
    std::string operator()(const cb::provenance::Origin&) const { return "origin"; }
    std::string operator()(const cb::provenance::Descriptor& d) const { return fmt::format("feature {}", d.feature); }
    std::string operator()(const cb::provenance::Search& s) const { return fmt::format("search ({})", s.inliers); }
    std::string operator()(const cb::provenance::Sweep&) const { return "sweep"; }
    std::string operator()(const cb::provenance::Pixel&) const { return "pixel"; }
    std::string operator()(const cb::provenance::Point& p) const { return fmt::format("point {}", p.point); }
  } visitor;
  return std::visit(visitor, provenance);
}

// The crop's second bullet: where the observation's feature index comes from.
std::string index_line(const scene::SceneNode& node, const std::optional<std::uint32_t>& origin_point,
                       const cb::Observation& o) {
  // An observation of Origin provenance is not asked for a feature index; it is looked up in the
  // live point, through the point's first observation in the same image.
  if (std::holds_alternative<cb::provenance::Origin>(o.provenance)) {
    if (origin_point) {
      if (const auto view = node.edited().point(*origin_point)) {
        const auto observations = view->observations();
        const auto features = view->feature_indexes();
        for (std::size_t k = 0; k < observations.size(); ++k) {
          if (observations[k].image_index != o.image) continue;
          // Without feature indexes on the point, the position within its observation list is the
          // best name there is.
          if (!features) return fmt::format("Index: observation {} of the point", k);
          if (k < features->size()) return fmt::format("Index: feature {} of its .sift file", (*features)[k]);
          break;
        }
      }
    }
    return "No feature index: the point it was read from is not in this version";
  }
  if (const auto* d = std::get_if<cb::provenance::Descriptor>(&o.provenance)) {
    return fmt::format("Index: feature {} of its .sift file", d->feature);
  }
  if (std::holds_alternative<cb::provenance::Search>(o.provenance)) return "No feature index: a descriptor search placed it";
  if (std::holds_alternative<cb::provenance::Sweep>(o.provenance)) return "No feature index: the view sweep placed it";
  if (std::holds_alternative<cb::provenance::Pixel>(o.provenance)) return "No feature index: it was placed by hand";
  // The other five kinds have returned by now, so the get cannot throw.
  return fmt::format("No feature index: it was taken from point {}", std::get<cb::provenance::Point>(o.provenance).point);
}

// Lines of a reading cell: the first in the first check's colour, the rest in the second's.
void paint_reading(ImDrawList* painter, ImVec2 at, float centre_y, const std::string& text, ImU32 first, ImU32 rest) {
  // The block of lines is centred on centre_y, and at.y is ignored, which is why callers pass 0.
  // Two lines of height 16 around a centre of 100 start at 84.
  const float line = ImGui::GetTextLineHeight();
  std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  float y = centre_y - line * static_cast<float>(lines) / 2.0f;
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines; ++i) {
    // On the last line find returns npos, which min turns into the end of the text. A trailing
    // newline gives one empty last line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    painter->AddText(ImVec2(at.x, y), i == 0 ? first : rest, text.data() + start, text.data() + end);
    y += line;
    start = end + 1;
  }
}

// Centres vertically only; x is the text's left edge.
void paint_text_centred(ImDrawList* painter, float x, float centre_y, ImU32 colour, std::string_view text) {
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  painter->AddText(ImVec2(x, centre_y - size.y / 2), colour, text.data(), text.data() + text.size());
}

// Measures with the font current at the call, so it has to run under the same font the text is
// then painted with.
std::string elided(std::string_view text, float width) {
  return elide::middle(
      text, [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; }, width);
}

// The keep switch's knob position: eased toward on or off over a tenth of a second.
float knob_position(ImGuiID id, bool on) {
  // The position is kept in the window's ImGui storage under the switch's id. A switch seen for
  // the first time starts at its target, so nothing slides when a row first appears.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float target = on ? 1.0f : 0.0f;
  float t = storage->GetFloat(id, target);
  // The step follows frame time, not frame count: at 60 frames a second it is about 0.17, so a
  // full slide takes six frames. The min and max below stop it from overshooting the target.
  const float step = ImGui::GetIO().DeltaTime / 0.1f;
  t = t < target ? std::min(target, t + step) : std::max(target, t - step);
  storage->SetFloat(id, t);
  return t;
}

}  // namespace

// Spreads the upper half of the range over the colours: 0.5 and below is red, 0.75 yellow and 1
// green. A value that is not finite gives no colour, and the grid then fills the cell with its
// faint one.
std::optional<ImU32> zncc_cell_color(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return grid_rgb(std::clamp(2.0 * (v - 0.5), 0.0, 1.0));
}

// Smaller is better here, and the scale has steps: below 1 is green, below 2 yellow, below 3
// orange and the rest red. A radius of exactly 1 already falls in the yellow step.
std::optional<ImU32> self_similarity_cell_color(double r) {
  if (!std::isfinite(r)) return std::nullopt;
  const double t = r < 1.0 ? 1.0 : r < 2.0 ? 0.5 : r < 3.0 ? 0.25 : 0.0;
  return grid_rgb(t);
}

// Scales alpha together with the three colours, so a factor below 1 both darkens and thins the
// result. The added half rounds to nearest: 255 at 0.45 is 114.75 and becomes 115.
ImU32 multiplied(ImU32 colour, float f) {
  const auto channel = [&](int shift) {
    const float v = static_cast<float>((colour >> shift) & 0xFF) * f + 0.5f;
    return static_cast<ImU32>(std::clamp(v, 0.0f, 255.0f));
  };
  return channel(IM_COL32_R_SHIFT) << IM_COL32_R_SHIFT | channel(IM_COL32_G_SHIFT) << IM_COL32_G_SHIFT |
         channel(IM_COL32_B_SHIFT) << IM_COL32_B_SHIFT | channel(IM_COL32_A_SHIFT) << IM_COL32_A_SHIFT;
}

// Decides which rows the menu's unpin command acts on. It takes the whole selection if the clicked
// row belongs to it and at least two selected rows exist in the track; otherwise it takes the
// clicked row alone. Empty rows mean there is nothing to unpin, and empty_sentence says why.
UnpinEntry unpin_entry_for(const cb::EditableTrack& track, std::size_t row, std::span<const std::size_t> selected,
                           const std::optional<std::string>& refusal) {
  UnpinEntry entry;
  std::size_t in_track = 0;
  bool among = false;
  for (const std::size_t s : selected) {
    // Selected indexes past the end of the track do not count. With five observations and a
    // selection of 1, 3 and 9, a click on row 3 sees two selected rows and acts on the selection,
    // while a click on row 0 acts on row 0.
    if (s >= track.observations.size()) continue;
    ++in_track;
    among = among || s == row;
  }
  if (among && in_track >= 2) {
    entry.rows = table::selected_pinned_rows(track, selected);
    const std::size_t n = entry.rows.size();
    entry.label = fmt::format("Unpin {} {}, let the thresholds decide", n, n == 1 ? "verdict" : "verdicts");
    entry.empty_sentence = "None of the selected verdicts is pinned: the thresholds already decide them.";
  } else {
    entry.label = "Unpin, let the thresholds decide";
    if (row < track.observations.size() && track.observations[row].pinned) entry.rows = {row};
    entry.empty_sentence = "The thresholds already decide this verdict: it is not pinned.";
  }
  // Comes last so that a refusal overrides both cases; the label stays as it was chosen above.
  if (refusal) {
    entry.rows.clear();
    entry.empty_sentence = *refusal;
  }
  return entry;
}

// Computes a row's Jacobian on first request and remembers it, an empty result included, so a
// failed one is not tried again every frame. The key is the row alone, so an entry holds good only
// for the track and node it was computed from.
const std::optional<tile::PatchJacobian>& TrackBody::ensure_jacobian(const scene::SceneNode& node,
                                                                     const cb::EditableTrack& track, std::size_t row) {
  auto it = jacobians.find(row);
  if (it == jacobians.end()) it = jacobians.emplace(row, tile::patch_jacobian(node.edited(), track, row)).first;
  return it->second;
}

// Gives the wider picture for the tile's tooltip, or null. Two kinds of null differ: a missing
// prerequisite is not remembered, so a later frame tries again, while a context that could not be
// made is stored as empty and not retried.
const DrawnContext* TrackBody::ensure_context(TextureStore& textures, const state::AppState& app,
                                              const cb::EditableTrack& track, std::size_t row) {
  auto it = tile_contexts.find(row);
  if (it == tile_contexts.end()) {
    if (!entered || row >= track.observations.size() || !app.photograph_cache) return nullptr;
    const scene::SceneNode* node = app.node(entered->reconstruction);
    if (node == nullptr) return nullptr;
    const std::uint32_t image = track.observations[row].image;
    const auto pyramid = state::peek_full_res_pyramid(*app.photograph_cache, node->recon(), image);
    // This only peeks at the photograph cache; without a pyramid there it leaves before anything
    // is stored, so the context can still appear once the photograph is available.
    if (!pyramid) return nullptr;
    std::optional<DrawnContext> drawn;
    if (const auto picture = tile::context(node->edited(), track, row, *pyramid)) {
      drawn = DrawnContext::make(textures, *picture, fmt::format("bench_tile_context_{}_{}", image, row));
    }
    it = tile_contexts.emplace(row, std::move(drawn)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Expects row to be a valid index into track.observations, which is read unchecked. It must run
// inside the table's window with the cursor at the row's top left, and it moves the cursor down by
// one row height on either way out.
void TrackBody::draw_row(const state::AppState& app, const scene::SceneNode& node, const cb::EditableTrack& track,
                         std::size_t row, const RowContext& ctx, TrackBodyResponse& r, TextureStore& textures) {
  const cb::Observation& o = track.observations[row];
  const Columns& cols = ctx.columns;
  {
    // A row out of view takes its place and is summed up by what it is; nothing of it can be seen or
    // pointed at, so its texts, pictures and controls wait until it scrolls in.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, cols.min_width()), kRowHeight);
    // ItemSize advances the layout without submitting an item, so the scroll height stays the same
    // whether or not the row is drawn.
    if (!ImGui::IsRectVisible(size)) {
      ImGui::ItemSize(size);
      RowSummary& s = row_summaries.emplace_back();
      s.row = row;
      s.image = o.image;
      s.verdict = o.verdict;
      s.pinned = o.pinned;
      s.min = p;
      s.max = ImVec2(p.x + size.x, p.y + size.y);
      // Leaves before the row's ID is pushed, so no PopID is owed here. An early return added
      // further down would have to pop it.
      return;
    }
  }
  const bool readable = row_readable(evaluation);
  // The judgements list may be shorter than the track; a row beyond its end counts as not judged.
  const std::optional<table::Judgement>* judged = row < judgements.size() ? &judgements[row] : nullptr;
  // The edited track keeps its judgement even when the readings cannot be shown, so its tint and
  // reason stay. The checks below also need readable values, so the reading colours drop out
  // first.
  const bool shows_judgement = judged != nullptr && judged->has_value() && (ctx.editable || readable);
  const std::optional<table::Judgement> judgement = shows_judgement ? **judged : std::optional<table::Judgement>{};
  const std::optional<table::BarChecks> checks =
      judgement && readable ? std::optional(judgement->checks) : std::optional<table::BarChecks>{};
  const Cells cells = measurements(o, ctx.track_stage, evaluation);
  const std::string name = app.image_name(node.id, o.image);
  // At most one of t and c is set, depending on the stage, so the self-similarity reading and the
  // ZNCC grid come from the measurement that belongs to the stage shown.
  const cb::TrackMeasurement* t = ctx.track_stage && o.track ? &*o.track : nullptr;
  const cb::ClusterMeasurement* c = !ctx.track_stage && o.cluster ? &*o.cluster : nullptr;
  const cb::SelfSimilarityReading* ss = t ? &t->self_similarity : c ? &c->self_similarity : nullptr;
  const std::optional<cb::Grid9> zncc_grid = readable ? (t ? t->zncc_grid : c ? c->zncc_grid : std::nullopt) : std::nullopt;

  RowSummary summary;
  summary.row = row;
  summary.image = o.image;
  summary.verdict = o.verdict;
  summary.pinned = o.pinned;
  summary.judgement = judgement;
  summary.checks = checks;
  summary.readings = {cells[0], cells[1], cells[2], cells[3]};
  summary.status_text = cells[4];
  summary.zncc_grid = zncc_grid;
  if (ss && readable) {
    summary.radius_grid = ss->radius_grid;
    summary.ellipse = ss->ellipse;
    summary.ellipse_middle = ss->ellipse_middle;
  }

  // 1.3 The row's rectangle.
  ImGui::PushID(static_cast<int>(row));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, cols.min_width());
  const ImRect bb(p, ImVec2(p.x + width, p.y + kRowHeight));
  const float cy = p.y + kRowHeight / 2;
  summary.min = bb.Min;
  summary.max = bb.Max;
  ImGui::ItemSize(bb.GetSize());
  const ImGuiID row_id = ImGui::GetID("track_view_row");
  const bool visible = ImGui::ItemAdd(bb, row_id);
  bool own_hover = false, held = false;
  // The whole row is one button that allows overlap, so the switch and pin submitted later can
  // claim the pointer where they lie over it.
  const bool clicked = ImGui::ButtonBehavior(bb, row_id, &own_hover, &held, ImGuiButtonFlags_AllowItemOverlap);
  ImGui::SetItemAllowOverlap();
  // Two hover flags are needed: row_hovered stays true while the pointer is over a control inside
  // the row, whereas own_hover gives way to that control. Highlighting and tooltips use the first,
  // the double click and the row menu the second.
  const bool row_hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped);
  w::Response row_response;
  row_response.clicked = clicked;
  row_response.hovered = own_hover;
  dock::context_menu::Popup row_popup = dock::context_menu::on_secondary_click(row_response);
  // A secondary click over the keep switch is the keep menu's, not the row's.
  if (row_popup.command == true && (!own_hover || !ctx.editable)) row_popup.command.reset();
  record_area(row_id, name, w::Role::Row, bb.Min, bb.Max, std::nullopt, true, {}, row_hovered);

  ImDrawList* painter = ImGui::GetWindowDrawList();
  const bool dark = dark_theme();
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 weak_colour = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  const ImU32 faint = ImGui::GetColorU32(ImGuiCol_FrameBg);
  // While an evaluation is running, the readings take the weak text colour, and the grids and plot
  // are faded to 0.45 to match.
  const ImU32 ordinary = std::holds_alternative<evaluation::Evaluating>(evaluation) ? weak_colour : text_colour;
  const float dim = ordinary == weak_colour ? 0.45f : 1.0f;
  summary.dim = dim;
  const float x0 = p.x;
  // Takes x offsets from the row's left edge and absolute y values. Clipping is switched off in
  // the rectangle test because row_hovered has already settled whether the pointer is really on
  // this row.
  const auto hovering = [&](float a, float b, float top, float bottom) {
    return row_hovered && ImGui::IsMouseHoveringRect(ImVec2(x0 + a, top), ImVec2(x0 + b, bottom), false);
  };
  // These ids are hashed within the row's pushed ID, which is why a fixed string can serve all
  // rows.
  const auto area_id = [&](const char* salt) { return ImGui::GetID(salt); };

  // 2. Background.
  if (judgement) {
    // The tint shows what the thresholds propose, not the verdict in force: an observation pinned
    // In that the thresholds would drop has its switch on over a red ground.
    const bool in = judgement->proposal == cb::Verdict::In;
    const ImU32 tint = in ? (dark ? rgb(34, 78, 44) : rgb(196, 232, 200)) : (dark ? rgb(88, 40, 40) : rgb(244, 200, 196));
    summary.tint = tint;
    if (visible) painter->AddRectFilled(ImVec2(x0 + cols.keep, bb.Min.y), ImVec2(x0 + cols.keep + 64, bb.Max.y), tint);
  }
  // The layers go down in order: tint, selection, highlight and then the contents. The selection
  // and highlight colours are thinned so that the tint still shows through.
  if (std::find(ctx.selected.begin(), ctx.selected.end(), row) != ctx.selected.end() && visible) {
    painter->AddRectFilled(bb.Min, bb.Max, multiplied(ImGui::GetColorU32(ImGuiCol_Header), 0.45f));
  }
  if (row_hovered || ctx.highlighted == o.image) {
    summary.highlighted = true;
    if (visible) painter->AddRectFilled(bb.Min, bb.Max, multiplied(ImGui::GetColorU32(ImGuiCol_HeaderHovered), 0.4f));
  }
  // Reported only for the pointer on this row. A highlight that arrived through ctx.highlighted is
  // drawn but not sent back, so it does not keep itself alive.
  if (row_hovered) r.highlight = std::pair(std::optional<std::uint32_t>(o.image), false);

  // 3. The row's own clicks.
  const auto position = observation_position(o);
  const auto pixel = position ? std::optional(std::array{static_cast<float>((*position)[0]), static_cast<float>((*position)[1])})
                              : std::optional<std::array<float, 2>>{};
  if (clicked) {
    r.select_image = std::pair(o.image, pixel);
    if (ctx.editable) {
      const ImGuiIO& io = ImGui::GetIO();
      // The flag tells the caller whether Shift, Ctrl or Super was held; the selection itself is
      // not changed here.
      r.pick = std::pair(row, io.KeyShift || io.KeyCtrl || io.KeySuper);
    }
  }
  // Tests own_hover, so two quick clicks on the switch or the pin do not count as a double click
  // on the row.
  if (own_hover && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    r.look_through = o.image;
    r.select_image = std::pair(o.image, pixel);
  }

  // 4. The first column.
  const std::string reason = table::proposal_reason(judgement, o.image);
  if (ctx.editable) {
    // A refusal disables both controls. They then test for hover but not for presses, so the
    // reason can still be read in their hover text.
    const bool enabled = !ctx.refusal;
    const float alpha = enabled ? 1.0f : ImGui::GetStyle().DisabledAlpha;
    const bool on = o.verdict == cb::Verdict::In;
    // The switch.
    const ImGuiID keep_id = area_id("track_view_keep");
    // The switch covers 152 to 192 and the pin 192 to 216, together the same 64 as the tinted
    // ground. The fixed offsets in this function have to move together.
    const ImRect keep_bb(ImVec2(x0 + 152, bb.Min.y), ImVec2(x0 + 192, bb.Max.y));
    ImGui::ItemAdd(keep_bb, keep_id);
    bool keep_hovered = false, keep_held = false, keep_pressed = false;
    if (enabled) {
      keep_pressed = ImGui::ButtonBehavior(keep_bb, keep_id, &keep_hovered, &keep_held);
    } else {
      keep_hovered = ImGui::ItemHoverable(keep_bb, keep_id);
    }
    w::Response keep_response;
    keep_response.clicked = keep_pressed;
    keep_response.hovered = keep_hovered;
    const dock::context_menu::Popup keep_popup = dock::context_menu::on_secondary_click(keep_response);
    const char* sentence = on ? (o.pinned ? "Kept, set by hand." : "Kept, as the thresholds propose.")
                              : (o.pinned ? "Not kept, set by hand."
                                          : "Not kept: the thresholds did not take it, or nothing has measured it yet.");
    const std::string keep_hover =
        enabled ? fmt::format("{} Click to switch it, which pins it.\n\n{}", sentence, reason) : *ctx.refusal;
    if (visible) {
      // The slide advances only on frames where the row is painted.
      const float t01 = knob_position(keep_id, on);
      const ImU32 fill = on ? (enabled ? rgb(56, 150, 76) : weak_colour) : ImGui::GetColorU32(ImGuiCol_FrameBg);
      const ImVec2 a(x0 + 154, cy - 9), b(x0 + 188, cy + 9);
      painter->AddRectFilled(a, b, multiplied(fill, alpha), 9.0f);
      // Frames are outlined as the toolkit's are: with their border size, or while the pointer is on them.
      const bool pointed = enabled && (keep_hovered || keep_held);
      if (pointed || ImGui::GetStyle().FrameBorderSize > 0.0f) {
        const ImU32 stroke = ImGui::GetColorU32(pointed ? ImGuiCol_ButtonHovered : ImGuiCol_Border);
        painter->AddRect(a, b, multiplied(stroke, alpha), 9.0f);
      }
      // The knob's centre runs from 163 to 179, which is 9 in from either end of the track drawn
      // from 154 to 188, matching its corner radius.
      painter->AddCircleFilled(ImVec2(x0 + 163 + 16 * t01, cy), 6.75f, multiplied(text_colour, alpha));
    }
    if (keep_hovered) hover_text(keep_hover);
    record_area(keep_id, table::kKeepName, w::Role::Checkbox, keep_bb.Min, keep_bb.Max, on, enabled, keep_hover,
                keep_hovered);
    if (enabled && keep_popup.begin()) {
      draw_keep(o, row, r);
      ImGui::EndPopup();
    }
    // The pin.
    const ImGuiID pin_id = area_id("track_view_pin");
    const ImRect pin_bb(ImVec2(x0 + 192, bb.Min.y), ImVec2(x0 + 216, bb.Max.y));
    ImGui::ItemAdd(pin_bb, pin_id);
    bool pin_hovered = false, pin_held = false, pin_pressed = false;
    if (enabled) {
      pin_pressed = ImGui::ButtonBehavior(pin_bb, pin_id, &pin_hovered, &pin_held);
    } else {
      pin_hovered = ImGui::ItemHoverable(pin_bb, pin_id);
    }
    if (visible) {
      const ImU32 colour =
          o.pinned ? text_colour : (enabled && pin_hovered ? text_colour : multiplied(weak_colour, 0.6f));
      table::paint_pushpin(painter, multiplied(colour, alpha), o.pinned, ImVec2(x0 + 204, cy));
    }
    const std::string pin_hover =
        !enabled ? *ctx.refusal
        : o.pinned
            ? "Pinned: this verdict was set by hand, and the thresholds leave it alone. Click to unpin it and let the "
              "thresholds decide."
            : "Not pinned: the thresholds set this verdict, and move it when a threshold moves. Click to pin it as it "
              "stands.";
    if (pin_hovered) hover_text(pin_hover);
    record_area(pin_id, table::kPinName, w::Role::Checkbox, pin_bb.Min, pin_bb.Max, o.pinned, enabled, pin_hover,
                pin_hovered);
    if (enabled && pin_pressed) {
      // Pinning has no request of its own: setting a verdict by hand pins it, so pinning as it
      // stands means setting the verdict the observation already has. Unpinning does have its own
      // request and names just this row, whatever is selected.
      if (o.pinned) {
        r.unpin = std::vector<std::size_t>{row};
      } else {
        r.set_verdict = std::pair(row, o.verdict);
      }
    }
    // A press asks for the opposite verdict and changes nothing here, so the switch starts to
    // slide once the track passed in carries the new one.
    if (enabled && keep_pressed) r.set_verdict = std::pair(row, on ? cb::Verdict::Out : cb::Verdict::In);
    summary.first_text = std::string(table::kKeepName);
    summary.first_hover = keep_hover;
  } else {
    // A track that is not edited shows its proposal as text: "-" without a judgement, "in", or
    // "out (2)" when two checks failed. The number is dropped when no check failed.
    std::string verdict = "-";
    if (judgement) {
      if (judgement->proposal == cb::Verdict::In) {
        verdict = "in";
      } else {
        const std::size_t failed = judgement->checks.failed();
        verdict = failed ? fmt::format("out ({})", failed) : std::string("out");
      }
    }
    if (visible) paint_text_centred(painter, x0 + 158, cy, text_colour, verdict);
    const bool hovered = hovering(152, 216, bb.Min.y, bb.Max.y);
    if (hovered) hover_text(reason);
    record_area(area_id("track_view_verdict"), verdict, w::Role::Label, ImVec2(x0 + 152, bb.Min.y),
                ImVec2(x0 + 216, bb.Max.y), std::nullopt, true, reason, hovered);
    summary.first_text = verdict;
    summary.first_hover = reason;
  }

  // Pictures and readings are made and painted for rows in view only.
  if (visible) {
    // 6. The tile.
    auto tile_at = tiles.find(row);
    // If the photograph's pyramid is not in the cache yet, nothing is stored and the next frame
    // looks again. Once it is there, the render's outcome is kept even when empty, and the faint
    // square then stays.
    if (tile_at == tiles.end() && entered && app.photograph_cache) {
      if (const auto pyramid = state::peek_full_res_pyramid(*app.photograph_cache, node.recon(), o.image)) {
        tile_at = tiles.insert_or_assign(row, tile::render(textures, node.edited(), track, row, *pyramid,
                                                           fmt::format("bench_tile_{}_{}", o.image, row)))
                      .first;
      }
    }
    const ImVec2 tile_min(x0 + 96, cy - 24), tile_max(x0 + 144, cy + 24);
    if (tile_at != tiles.end() && tile_at->second) {
      painter->AddImage(tile_at->second->id, tile_min, tile_max);
      summary.tile = true;
      const bool hovered = hovering(96, 144, tile_min.y, tile_max.y);
      record_area(area_id("track_view_tile"), {}, w::Role::Label, tile_min, tile_max, std::nullopt, true, {}, hovered);
      if (hovered) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(name.c_str());
        // Asked for only under the pointer, so the wider picture is not rendered for rows nobody
        // inspects.
        if (const DrawnContext* context = ensure_context(textures, app, track, row)) {
          const ImVec2 at = ImGui::GetCursorScreenPos();
          ImGui::Dummy(ImVec2(288, 288));
          ImDrawList* tip = ImGui::GetWindowDrawList();
          tip->AddImage(context->texture.id, at, ImVec2(at.x + 288, at.y + 288));
          // Maps the context's own pixels to the 288 shown: a side of 96 gives a factor of 3. The
          // lower bound of 1 prevents a division by zero.
          const float k = 288.0f / std::max(context->side, 1.0f);
          const ImVec2 a(at.x + context->box[0] * k, at.y + context->box[1] * k);
          const ImVec2 b(at.x + context->box[2] * k, at.y + context->box[3] * k);
          // A wide dark stroke under a narrow light one keeps the box visible on both bright and
          // dark photographs.
          tip->AddRect(a, b, IM_COL32(0, 0, 0, 170), 0.0f, 0, 3.0f);
          tip->AddRect(a, b, IM_COL32(240, 240, 240, 255), 0.0f, 0, 1.5f);
          const auto scaled = [&](const std::optional<ImVec2>& v) {
            return v ? std::optional(ImVec2(at.x + v->x * k, at.y + v->y * k)) : std::nullopt;
          };
          tile::paint_marks(tip, scaled(context->dot), scaled(context->ring));
          ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 288.0f);
          ImGui::TextUnformatted(context->text.c_str());
          ImGui::PopTextWrapPos();
        } else {
          ImGui::TextUnformatted("Nothing around this patch could be rendered.");
        }
        ImGui::EndTooltip();
      }
    } else {
      painter->AddRectFilled(tile_min, tile_max, faint);
    }

    // 7. The crop.
    const ImVec2 crop_min(x0 + 44, cy - 24), crop_max(x0 + 92, cy + 24);
    // Painted first, so it fills the margins around a crop that is not square and stands in for
    // one that is not available.
    painter->AddRectFilled(crop_min, crop_max, faint);
    if (const DrawnCrop* drawn = ensure_crop(textures, app, track, row)) {
      // The smaller of the two factors fits the whole crop into the 48 square without distortion.
      // A crop 64 wide and 96 high is scaled by 0.5 to 32 by 48 and centred with 8 left on either
      // side.
      const float s = std::min(48.0f / std::max(drawn->height, 1.0f), 48.0f / std::max(drawn->width, 1.0f));
      const ImVec2 size(drawn->width * s, drawn->height * s);
      const ImVec2 a(crop_min.x + (48 - size.x) / 2, crop_min.y + (48 - size.y) / 2);
      const ImVec2 b(a.x + size.x, a.y + size.y);
      painter->AddImage(drawn->texture.id, a, b);
      drawn->paint_outline(painter, a, b, {crop::Stroke{1.0f, drawn->outline_colour}});
      summary.crop = true;
      summary.crop_rect = std::pair(a, b);
      if (position) {
        summary.crop_hover = fmt::format("\u2022 At pixel ({:.1f}, {:.1f})\n\u2022 {}", (*position)[0], (*position)[1],
                                         index_line(node, entered ? entered->point : std::nullopt, o));
      }
      const bool hovered = hovering(44, 92, crop_min.y, crop_max.y);
      record_area(area_id("track_view_crop"), {}, w::Role::Label, crop_min, crop_max, std::nullopt, true,
                  summary.crop_hover.value_or(""), hovered);
      if (hovered) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(name.c_str());
        if (const DrawnCrop* wide = ensure_crop_context(textures, app, track, row)) {
          wide->show();
        } else {
          ImGui::TextUnformatted("Nothing around this crop could be rendered.");
        }
        if (summary.crop_hover) ImGui::TextUnformatted(summary.crop_hover->c_str());
        ImGui::EndTooltip();
      }
    }
  }

  // 8. Texts.
  if (visible) {
    const std::string index = fmt::format("{}", o.image);
    paint_text_centred(painter, x0, cy, text_colour, index);
  }
  {
    const bool hovered = hovering(0, 40, bb.Min.y, bb.Max.y);
    if (hovered) hover_text(name);
    record_area(area_id("track_view_image"), fmt::format("{}", o.image), w::Role::Label, ImVec2(x0, bb.Min.y),
                ImVec2(x0 + 40, bb.Max.y), std::nullopt, true, name, hovered);
  }
  {
    const bool hovered = hovering(cols.name, cols.name + 212, bb.Min.y, bb.Max.y);
    if (visible) paint_text_centred(painter, x0 + cols.name, cy, weak_colour, elided(name, 212));
    if (hovered) hover_text(name);
    record_area(area_id("track_view_name"), name, w::Role::Label, ImVec2(x0 + cols.name, bb.Min.y),
                ImVec2(x0 + cols.name + 212, bb.Max.y), std::nullopt, true, name, hovered);
  }
  // Without checks a reading keeps its ordinary colour, which is already the weak one during an
  // evaluation.
  const auto colour_of = [&](cb::BarCheck check) {
    return checks ? table::check_colour(check, dark, dim, ordinary) : ordinary;
  };
  if (visible) {
    // The ZNCC cell alone colours its later lines by a second check, the one for the patch's
    // middle; the other three cells leave theirs in the ordinary colour.
    paint_reading(painter, ImVec2(x0 + cols.zncc, 0), cy, cells[0], colour_of(checks ? checks->zncc : cb::BarCheck::NotApplied),
                  colour_of(checks ? checks->zncc_middle : cb::BarCheck::NotApplied));
    const ImU32 shift = colour_of(checks ? checks->shift : cb::BarCheck::NotApplied);
    paint_reading(painter, ImVec2(x0 + cols.shift, 0), cy, cells[1], shift, ordinary);
    const ImU32 projection = colour_of(checks ? checks->projection_error : cb::BarCheck::NotApplied);
    paint_reading(painter, ImVec2(x0 + cols.projection, 0), cy, cells[2], projection, ordinary);
    const ImU32 radius = colour_of(checks ? checks->self_similarity_radius : cb::BarCheck::NotApplied);
    paint_reading(painter, ImVec2(x0 + cols.self_similarity, 0), cy, cells[3], radius, ordinary);
    paint_text_centred(painter, x0 + cols.status, cy, text_colour, elided(cells[4], 262));
  }
  // Requested even if the row turns out not to be visible, since the summary reports the zoom text
  // as well; the cache keeps the repeated call cheap.
  summary.jacobian = ensure_jacobian(node, track, row);
  summary.zoom_text = zoom_text(summary.jacobian);
  if (visible) paint_text_centred(painter, x0 + cols.zoom, cy, text_colour, summary.zoom_text);
  if (ctx.editable && visible) paint_text_centred(painter, x0 + cols.from, cy, weak_colour, from_text(o.provenance));
  // The area exists only if there is an ellipse to explain, for the whole patch or for its middle.
  if (readable && ss && (ss->ellipse || ss->ellipse_middle)) {
    const bool hovered = hovering(398, 482, bb.Min.y, bb.Max.y);
    record_area(area_id("track_view_self_similarity"), {}, w::Role::Label, ImVec2(x0 + 398, bb.Min.y),
                ImVec2(x0 + 482, bb.Max.y), std::nullopt, true, {}, hovered);
    if (hovered) {
      const auto text = self_similarity_ellipse_text(ss->ellipse, ss->ellipse_middle, node.recon().metadata.world_space_unit);
      ImGui::BeginTooltip();
      if (text) {
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
        ImGui::TextUnformatted(
            "Where a match could land and still look like the true position, for the whole patch and its middle: "
            "the ellipse with the same spread about the true position as the shifts that match, as its semi-major "
            "axis \u00d7 its semi-minor axis and the angle of the major axis. In patch-grid px, the semi-major axis "
            "is the radius, and the angle runs from grid x (right) towards grid y (down); in the photograph's "
            "pixels, from its x towards its y (down); along the patch, from u towards v. A + is a lower bound, so "
            "the true length may be larger: the match ran off the search square, met a shift with no reading, or "
            "reached the largest radius searched.");
        ImGui::PopTextWrapPos();
        ImGui::PushFont(w::monospace_font());
        ImGui::TextUnformatted(text->c_str());
        ImGui::PopFont();
      }
      ImGui::EndTooltip();
    }
  }

  // 9. Grids.
  const auto grid = [&](const cb::Grid9& values, table::GridKind kind, float gx, const table::CellMarks* marks) {
    // The side of 34 is three cells of 10 with four lines of 1 around and between them. The lines
    // are not drawn: they are the weak background left uncovered by the cells.
    const ImVec2 a(x0 + gx, cy - 17), b(x0 + gx + 34, cy + 17);
    if (visible) {
      painter->AddRectFilled(a, b, weak_colour);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          // Values are stored row by row, i going down and j going right, so index 5 is the middle
          // row's last cell.
          const double v = values[static_cast<std::size_t>(i * 3 + j)];
          const auto fill = kind == table::GridKind::Zncc ? zncc_cell_color(v) : self_similarity_cell_color(v);
          const ImVec2 m(a.x + 1 + 11.0f * j, a.y + 1 + 11.0f * i);
          painter->AddRectFilled(m, ImVec2(m.x + 10, m.y + 10), multiplied(fill.value_or(faint), dim));
          if (marks) {
            if (const auto& v2 = (*marks)[static_cast<std::size_t>(i * 3 + j)]) {
              const ImVec2 centre(m.x + 5, m.y + 5);
              const auto alpha = static_cast<int>(std::lround(220.0f * dim));
              // The mark reaches equally far to both sides of the cell's centre, so the vector in
              // marks is half its length. Its alpha fades with the rest of the grid, from 220 to
              // 99 at a dim of 0.45.
              painter->AddLine(ImVec2(centre.x - v2->x, centre.y - v2->y), ImVec2(centre.x + v2->x, centre.y + v2->y),
                               IM_COL32(0, 0, 0, alpha), 1.5f);
            }
          }
        }
      }
    }
    // Both grids of a row use the same salt, so the kind is pushed to keep their ids apart.
    ImGui::PushID(static_cast<int>(kind));
    const bool hovered = hovering(gx, gx + 34, a.y, b.y);
    record_area(area_id("track_view_grid"), {}, w::Role::Label, a, b, std::nullopt, true, {}, hovered);
    ImGui::PopID();
    if (hovered) {
      ImGui::BeginTooltip();
      const std::string numbers = table::grid_numbers(values, kind);
      ImGui::PushFont(w::monospace_font());
      ImGui::TextUnformatted(numbers.c_str());
      ImGui::PopFont();
      ImGui::EndTooltip();
    }
  };
  // Needs no test for readable, as zncc_grid was already left empty when the values may not be
  // shown.
  if (zncc_grid) grid(*zncc_grid, table::GridKind::Zncc, cols.zncc_grid, nullptr);
  if (readable && ss && ss->radius_grid) {
    const table::CellMarks marks = ss->ellipse_grid ? table::cell_marks(*ss->ellipse_grid) : table::CellMarks{};
    grid(*ss->radius_grid, table::GridKind::SelfSimilarityRadius, cols.self_similarity_grid, &marks);
  }

  // 10. The plot.
  if (readable && ss && ss->surface && visible) {
    // A missing tolerance is passed on as NaN, both here and to the caption, so the two describe
    // the same state.
    const DrawnPlot* plot = plots.get(textures, row, *ss->surface, ss->tolerance.value_or(std::nan("")));
    if (plot) {
      const ImVec2 a(x0 + cols.plot, cy - 22), b(x0 + cols.plot + 44, cy + 22);
      plot->paint(painter, a, b, dim);
      summary.plot = true;
      const bool hovered = hovering(cols.plot, cols.plot + 44, a.y, b.y);
      record_area(area_id("track_view_plot"), {}, w::Role::Label, a, b, std::nullopt, true, {}, hovered);
      if (hovered) {
        ImGui::BeginTooltip();
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(220, 220));
        // The tooltip paints the same plot at 220 instead of 44, and at full strength even while
        // the one in the row is faded.
        plot->paint(ImGui::GetWindowDrawList(), at, ImVec2(at.x + 220, at.y + 220), 1.0f);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 220.0f);
        const std::string caption = table::plot_caption(ss->radius, ss->tolerance.value_or(std::nan("")));
        ImGui::TextUnformatted(caption.c_str());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
      }
    }
  }

  // The row menu, for the edited track.
  if (ctx.editable && row_popup.begin()) {
    row_menu(app, node, track, row, unpin_entry_for(track, row, ctx.selected, ctx.refusal), ctx.track_stage, r);
    ImGui::EndPopup();
  }
  ImGui::PopID();

  // 12. The summary.
  row_summaries.push_back(std::move(summary));
}

}  // namespace vyo_explorer::track_view::body
