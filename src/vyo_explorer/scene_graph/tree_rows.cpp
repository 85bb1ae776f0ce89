#include "vyo_explorer/scene_graph/tree_rows.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "vyo_explorer/widgets/elide.hpp"
#include "vyo_explorer/widgets/fitted.hpp"

namespace vyo_explorer::scene_graph {

namespace {

constexpr float ROW_HEIGHT = 18.0f;

vyo_explorer::widgets::Rect to_rect(const ImRect& bb) {
  return {bb.Min.x, bb.Min.y, bb.GetWidth(), bb.GetHeight()};
}

// Lists a tree item in the widget registry under its own id.
void list_item(ImGuiID id, std::string_view text, vyo_explorer::widgets::Role role, const ImRect& bb,
               bool enabled, std::string_view hover, bool hovered, vyo_explorer::widgets::Value value = {}) {
  vyo_explorer::widgets::Registry* registry = vyo_explorer::widgets::current_registry();
  if (registry == nullptr) return;
  const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
  vyo_explorer::widgets::Record rec;
  rec.id = id;
  rec.window = window != nullptr ? window->Name : "";
  rec.name = std::string(text);
  rec.label = std::string(vyo_explorer::widgets::visible_label(text));
  rec.role = role;
  rec.rect = to_rect(bb);
  rec.value = std::move(value);
  rec.enabled = enabled;
  rec.hover = std::string(hover);
  rec.hovered = hovered;
  registry->add(std::move(rec));
}

// The clicks of the last item, which was added under `id` over `bb`.
RowResponse item_response(ImGuiID id, const ImRect& bb, bool enabled, std::string_view hover) {
  RowResponse r;
  r.rect = to_rect(bb);
  bool hovered = false, held = false;
  if (enabled) {
    r.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
  } else {
    hovered = ImGui::ItemHoverable(bb, id);
  }
  r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled | ImGuiHoveredFlags_AllowWhenOverlapped) ||
              hovered;
  if (enabled && r.hovered) {
    r.double_clicked = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    r.secondary = ImGui::IsMouseReleased(ImGuiMouseButton_Right);
  }
  if (r.hovered && !hover.empty()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    ImGui::TextUnformatted(hover.data(), hover.data() + hover.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  return r;
}

// The eye's outline on a unit circle, worked out once: every toggle of every row draws it.
const std::array<ImVec2, 16>& eye_outline() {
  static const std::array<ImVec2, 16> outline = [] {
    std::array<ImVec2, 16> o;
    for (int i = 0; i < 8; ++i) {
      const float t = float(i) / 7.0f * IM_PI;
      o[i] = ImVec2(-std::cos(t), -std::sin(t));
      o[8 + i] = ImVec2(std::cos(t), std::sin(t));
    }
    return o;
  }();
  return outline;
}

}  // namespace

void pupil_filled(ImDrawList* draw, ImVec2 c, float radius, ImU32 colour) {
  // The angles and their cosines and sines of an 8-sided filled circle, as the toolkit's own circle takes
  // them, worked out once instead of for every eye of every frame.
  struct Unit {
    std::array<float, 8> cos, sin;
  };
  static const Unit unit = [] {
    Unit u;
    const float a_max = (IM_PI * 2.0f) * (8.0f - 1.0f) / 8.0f;
    for (int i = 0; i < 8; ++i) {
      const float a = 0.0f + (float(i) / 7.0f) * (a_max - 0.0f);
      u.cos[std::size_t(i)] = ImCos(a);
      u.sin[std::size_t(i)] = ImSin(a);
    }
    return u;
  }();
  if ((colour & IM_COL32_A_MASK) == 0 || radius <= 0.0f) return;
  std::array<ImVec2, 8> points;
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = ImVec2(c.x + unit.cos[i] * radius, c.y + unit.sin[i] * radius);
  }
  draw->AddConvexPolyFilled(points.data(), int(points.size()), colour);
}

namespace {

void draw_eye(ImDrawList* draw, ImVec2 c, float s, ImU32 colour) {
  const float w = s * 0.42f, h = s * 0.24f;
  std::array<ImVec2, 16> points;
  const auto& unit = eye_outline();
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = ImVec2(c.x + w * unit[i].x, c.y + h * unit[i].y);
  draw->AddPolyline(points.data(), int(points.size()), colour, ImDrawFlags_Closed, 1.0f);
  pupil_filled(draw, c, s * 0.13f, colour);
}

void draw_mouse(ImDrawList* draw, ImVec2 c, float s, ImU32 colour) {
  const ImVec2 min(c.x - s * 0.2f, c.y - s * 0.32f), max(c.x + s * 0.2f, c.y + s * 0.32f);
  draw->AddRect(min, max, colour, s * 0.2f, 0, 1.0f);
  draw->AddLine(ImVec2(c.x, min.y), ImVec2(c.x, c.y - s * 0.08f), colour, 1.0f);
}

}  // namespace

std::uint32_t row_seed(ReconId recon, std::string_view role) {
  const std::uint32_t value = recon.value;
  return ImHashStr(role.data(), role.size(), ImHashData(&value, sizeof value, 0));
}

RowId row_id_from_seed(std::uint32_t seed, std::uint32_t index) {
  // The hash continues over the digits, so this is row_id of the role text followed by the number.
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
  const ImGuiID id = ImHashStr(digits, std::size_t(end - digits), seed);
  return id == 0 ? 1 : id;
}

RowId row_id(ReconId recon, std::string_view role, std::uint32_t index) {
  return row_id_from_seed(row_seed(recon, role), index);
}

RowId row_id(ReconId recon, std::string_view role) {
  const std::uint32_t value = recon.value;
  const ImGuiID seed = ImHashData(&value, sizeof value, 0);
  const ImGuiID id = ImHashStr(role.data(), role.size(), seed);
  return id == 0 ? 1 : id;
}

std::string IndexFileRow::status(bool building) const {
  if (building) return "building...";
  switch (state) {
    case IndexFileState::None: return "none";
    case IndexFileState::Current: return summary.value_or("current");
    case IndexFileState::Stale: return "stale";
  }
  return "none";
}

std::string IndexFileRow::hover() const {
  std::string out;
  if (!path) {
    out = unsaved_note.value_or("This reconstruction came from no file.");
  } else if (state != IndexFileState::None) {
    out = *path;
  } else {
    out = "No " + noun + " file is there.\nA build writes " + *path;
  }
  if (detail) out += "\n" + *detail;
  if (stale_reason) out += "\n" + *stale_reason;
  return out;
}

void record_rect(TreeOutput& tree, RowId id, const vyo_explorer::widgets::Rect& rect) {
  if (tree.rects != nullptr) tree.rects->set(id, rect);
}

RowResponse logged(TreeOutput& tree, RowId id, const RowResponse& response,
                   const std::function<std::string(bool)>& sentence, bool on) {
  record_rect(tree, id, response.rect);
  if (response.clicked && tree.action_log != nullptr) {
    action_log::ActionLog& log = *tree.action_log;
    log.write(log.clock().wall(), action_log::Kind::Scene, std::nullopt, false, sentence(on),
              action_log::Work::just_now(log.clock().now()));
  }
  return response;
}

RowResponse glyph_toggle(RowId id, bool& value, Lit lit, std::string_view glyph, std::string_view hover) {
  const bool is_lit = lit == Lit::On || (lit == Lit::Follow && value);
  const ImU32 colour = is_lit ? strong_text_colour() : weak_text_colour();
  const ImGuiID gid = ImGuiID(id);
  const bool vector = glyph == "\U0001F441" || glyph == "\U0001F5B1";
  const ImVec2 text_size = vector ? ImVec2() : ImGui::CalcTextSize(glyph.data(), glyph.data() + glyph.size());
  const ImVec2 size(std::max(ROW_HEIGHT, vector ? 0.0f : text_size.x + 4.0f), ROW_HEIGHT);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size);
  // Scrolled out of view, it is still listed, so that an agent finds what a person would scroll to.
  if (!ImGui::ItemAdd(bb, gid)) {
    list_item(gid, glyph, vyo_explorer::widgets::Role::Checkbox, bb, true, hover, false, value);
    return RowResponse{false, false, false, false, to_rect(bb)};
  }
  RowResponse r = item_response(gid, bb, true, hover);
  if (r.clicked) value = !value;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (r.hovered) draw->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(ImGuiCol_ButtonHovered), 2.0f);
  const ImVec2 centre = bb.GetCenter();
  if (glyph == "\U0001F441") {
    draw_eye(draw, centre, ROW_HEIGHT, colour);
  } else if (glyph == "\U0001F5B1") {
    draw_mouse(draw, centre, ROW_HEIGHT, colour);
  } else {
    draw->AddText(ImVec2(centre.x - text_size.x / 2, centre.y - text_size.y / 2), colour, glyph.data(),
                  glyph.data() + glyph.size());
  }
  list_item(gid, glyph, vyo_explorer::widgets::Role::Checkbox, bb, true, hover, r.hovered, value);
  return r;
}

namespace {

// A row's text as it is drawn in `width`: broken between its words onto lines of their own where it is
// wider, a word wider than a line (a file name) between its characters, so that nothing of it is cut.
std::string row_lines(std::string_view text, float width) {
  return vyo_explorer::elide::wrap_words(
      text, [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; }, width);
}

float height_of(const std::string& lines) {
  const auto breaks = static_cast<float>(std::count(lines.begin(), lines.end(), '\n'));
  return ROW_HEIGHT + breaks * ImGui::GetTextLineHeight();
}

}  // namespace

float selectable_row_height(std::string_view text, float width) {
  return height_of(row_lines(text, std::max(width - 4.0f, 1.0f)));
}

RowResponse selectable_row(RowId id, std::string_view text, const RowStyle& style, float width) {
  const ImGuiID gid = ImGuiID(id);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Never past the panel's edge.
  const float room = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float w = width > 0.0f ? std::min(width, room) : room;
  // A row too long for the panel takes more lines rather than being cut or shortened, so that no count
  // or name in it is lost; its count stays after its text.
  const std::string whole = style.kept.empty() ? std::string(text) : fmt::format("{} {}", text, style.kept);
  const std::string shown = row_lines(whole, std::max(w - 4.0f, 1.0f));
  const float height = std::max(height_of(shown), style.height);
  const ImRect bb(pos, ImVec2(pos.x + w, pos.y + height));
  ImGui::ItemSize(bb.GetSize());
  if (!ImGui::ItemAdd(bb, gid)) {
    list_item(gid, whole, vyo_explorer::widgets::Role::Selectable, bb, style.enabled, style.hover, false,
              style.selected);
    return RowResponse{false, false, false, false, to_rect(bb)};
  }
  RowResponse r = item_response(gid, bb, style.enabled, style.hover);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (style.selected || r.hovered) {
    const ImGuiCol col = style.selected ? (r.hovered && style.enabled ? ImGuiCol_HeaderHovered : ImGuiCol_Header)
                                        : ImGuiCol_HeaderHovered;
    if (style.selected || style.enabled) draw->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(col));
  }
  const ImU32 colour = style.colour ? ImU32(*style.colour)
                                    : ImGui::GetColorU32(style.enabled ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  const float y = bb.Min.y + (ROW_HEIGHT - ImGui::GetFontSize()) / 2;
  // Clipped per glyph rather than by a clip rectangle of its own, which would cost a draw command a row.
  const ImVec4 clip(bb.Min.x, bb.Min.y, bb.Max.x, bb.Max.y);
  draw->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(bb.Min.x + 2.0f, y), colour, shown.data(),
                shown.data() + shown.size(), 0.0f, &clip);
  list_item(gid, whole, vyo_explorer::widgets::Role::Selectable, bb, style.enabled, style.hover, r.hovered,
            style.selected);
  return r;
}

namespace {

// The strip's box from the cursor to the right edge, added without taking space; false when clipped.
std::pair<ImRect, bool> add_strip(ImGuiID gid, float height) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 pos = window->DC.CursorPos;
  const float right = window->WorkRect.Max.x;
  const ImRect bb(pos, ImVec2(std::max(right, pos.x + 1.0f), pos.y + height));
  // The labels drawn after it sit on top.
  if (!ImGui::ItemAdd(bb, gid, nullptr, ImGuiItemFlags_None)) return {bb, false};
  ImGui::SetItemAllowOverlap();
  return {bb, true};
}

}  // namespace

RowResponse interaction_strip(RowId id, float height, const std::function<std::string()>& hover,
                              std::string_view text) {
  const ImGuiID gid = ImGuiID(id);
  const auto [bb, added] = add_strip(gid, height);
  if (!added) return RowResponse{false, false, false, false, to_rect(bb)};
  // The pointer over the box is enough to need the text; the item's own test comes after.
  const bool recorded = vyo_explorer::widgets::current_registry() != nullptr;
  const std::string text_of_hover =
      recorded || ImGui::IsMouseHoveringRect(bb.Min, bb.Max, false) ? hover() : std::string();
  RowResponse r = item_response(gid, bb, true, text_of_hover);
  if (recorded)
    list_item(gid, text, vyo_explorer::widgets::Role::Row, bb, true, text_of_hover, r.hovered,
              std::string(text));
  return r;
}

std::string compact_count(std::uint64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  if (n < 1'000'000) return fmt::format("{:.1f}K", double(n) / 1000.0);
  return fmt::format("{:.1f}M", double(n) / 1'000'000.0);
}

std::string with_thousands(std::uint64_t n) {
  const std::string digits = fmt::format("{}", n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

CountsLine counts_line(std::uint64_t points, std::uint64_t images, std::uint64_t cameras,
                       const std::function<float(std::string_view)>& measure) {
  CountsLine line;
  std::string p = compact_count(points) + " pts";
  std::string two = p + " \u00b7 " + compact_count(images) + " imgs";
  std::string three = two + " \u00b7 " + compact_count(cameras) + " cams";
  line.texts = {std::move(three), std::move(two), std::move(p)};
  for (std::size_t k = 0; k < line.texts.size(); ++k) line.widths[k] = measure(line.texts[k]);
  return line;
}

const std::string& counts_text(const CountsLine& line, float available) {
  for (std::size_t k = 0; k + 1 < line.texts.size(); ++k) {
    if (line.widths[k] <= available) return line.texts[k];
  }
  return line.texts.back();
}

unsigned strong_text_colour() { return ImGui::GetColorU32(ImGuiCol_Text); }
unsigned weak_text_colour() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }
// Dear ImGui's style has no warning colour: a fixed orange that reads on dark and light themes.
unsigned warning_colour() { return IM_COL32(240, 160, 40, 255); }

void status_text(std::string_view text, IndexFileState status) {
  // The small text style: the font scaled down a step.
  ImGui::SetWindowFontScale(0.87f);
  const ImU32 colour = status == IndexFileState::None      ? weak_text_colour()
                       : status == IndexFileState::Current ? strong_text_colour()
                                                           : warning_colour();
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Where it does not fit beside the row's name, it takes the line below, broken between its words where
  // it is wider than that, so that no count in it ("0 of 2 built") is left out.
  if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x > ImGui::GetContentRegionAvail().x) {
    ImGui::NewLine();
    ImGui::Indent(8.0f);
    vyo_explorer::widgets::wrapped_label(text);
    ImGui::Unindent(8.0f);
  } else {
    vyo_explorer::widgets::label(text);
  }
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
}

void without_spacing(const std::function<void()>& body) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, ImGui::GetStyle().ItemSpacing.y));
  body();
  ImGui::PopStyleVar();
}

bool collapse_arrow(RowId id, bool open_at_first) {
  const ImGuiID gid = ImGuiID(id);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  bool open = storage->GetInt(gid, open_at_first ? 1 : 0) != 0;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, ImVec2(pos.x + ROW_HEIGHT, pos.y + ROW_HEIGHT));
  ImGui::ItemSize(bb.GetSize());
  if (!ImGui::ItemAdd(bb, gid)) {
    list_item(gid, open ? "collapse" : "expand", vyo_explorer::widgets::Role::Section, bb, true, {}, false, open);
    return open;
  }
  const RowResponse r = item_response(gid, bb, true, {});
  if (r.clicked) {
    open = !open;
    storage->SetInt(gid, open ? 1 : 0);
  }
  ImGui::RenderArrow(ImGui::GetWindowDrawList(),
                     ImVec2(bb.Min.x + (ROW_HEIGHT - ImGui::GetFontSize()) / 2, bb.Min.y + (ROW_HEIGHT - ImGui::GetFontSize()) / 2),
                     ImGui::GetColorU32(ImGuiCol_Text), open ? ImGuiDir_Down : ImGuiDir_Right, 1.0f);
  list_item(gid, open ? "collapse" : "expand", vyo_explorer::widgets::Role::Section, bb, true, {}, r.hovered,
            open);
  return open;
}

}  // namespace vyo_explorer::scene_graph
