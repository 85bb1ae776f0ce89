/*
 * Turns the raw layers of one drawn pass into a frame that can be listed, searched and put into
 * words. from_drawn sorts the layers, makes dialogs and popups into surfaces, filters and names
 * the widgets, and lastly prefixes menu paths; the const methods then answer from the stored
 * widgets, surfaces and panel rectangles. A widget refers to its surface by index and a popup to
 * its opener by id, so both lists must keep their order once built. Widget and surface boxes are
 * in points, and are scaled to pixels when they are compared or written out.
 */
#include "vyo_explorer/mcp/widget_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace vyo_explorer::mcp::widgets {

namespace {

// The triangle the toolkit's submenu buttons end in, and the blanks before it.
constexpr std::string_view FRAME_SUBMENU_MARK = "\u23F5";

// Cuts the mark by its length in bytes, then the blanks before it, so a name of Recent, two spaces
// and the mark becomes Recent. The result tells from_drawn that the widget opens a submenu; a name
// without the mark is left untouched.
bool frame_cut_submenu_mark(std::string& name) {
  if (!name.ends_with(FRAME_SUBMENU_MARK)) return false;
  name.resize(name.size() - FRAME_SUBMENU_MARK.size());
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return true;
}

// Infinite, NaN, inverted and zero-sized boxes all fail, so later rounding and overlap tests work
// on real areas.
bool frame_finite_box(const Box& b) {
  return std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) && std::isfinite(b.max_y) &&
         b.min_x < b.max_x && b.min_y < b.max_y;
}

// Touches an ASCII lowercase letter and nothing else, which is enough for phrases that start with
// "the" or "a".
std::string frame_upper_first(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
  return text;
}

std::string frame_quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

std::string_view frame_sense_word(std::uint8_t sense) {
  const bool click = sense & SENSE_CLICK, drag = sense & SENSE_DRAG;
  if (click && drag) return "click_and_drag";
  if (click) return "click";
  if (drag) return "drag";
  return "none";
}

}  // namespace

std::string_view camel_name(Role role) {
  switch (role) {
    case Role::Button: return "Button";
    case Role::CheckBox: return "CheckBox";
    case Role::RadioButton: return "RadioButton";
    case Role::Label: return "Label";
    case Role::SpinButton: return "SpinButton";
    case Role::Slider: return "Slider";
    case Role::TextInput: return "TextInput";
    case Role::ListItem: return "ListItem";
    case Role::MenuItem: return "MenuItem";
    case Role::Section: return "Section";
    case Role::Tab: return "Tab";
    case Role::Window: return "Window";
    case Role::GenericContainer: return "GenericContainer";
    case Role::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Puts an underscore before each capital but the first and lowers it: CheckBox becomes check_box,
// and Button becomes button.
std::string role_name(Role role) {
  std::string out;
  for (const char c : camel_name(role)) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out.push_back('_');
      out.push_back(char(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view wire_name(PopupKind kind) {
  switch (kind) {
    case PopupKind::Menu: return "menu";
    case PopupKind::ContextMenu: return "context_menu";
    case PopupKind::Submenu: return "submenu";
    case PopupKind::Dropdown: return "dropdown";
  }
  return "menu";
}

// Inverted infinities make a neutral start for growing a box with min and max: the first point
// added sets all four edges. Left as it is, it fails frame_finite_box.
Box Box::empty() {
  constexpr float inf = std::numeric_limits<float>::infinity();
  return Box{inf, inf, -inf, -inf};
}

// Zero-padded to at least sixteen digits, so 255 is written 00000000000000ff and ids have equal
// length.
std::string hex_id(std::uint64_t id) { return fmt::format("{:016x}", id); }

std::int64_t round_px(double v) {
  // Casting a NaN or an out-of-range double to an integer is undefined, so those cases are settled
  // before the cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // As a double this constant rounds up to 2 to the power 63, one past the largest integer, so
  // equality has to saturate too.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::optional<std::string> check_crop(const PixelRect& crop, std::array<std::uint32_t, 2> size,
                                      std::optional<dock::Tab> panel) {
  // The sums are widened to 64 bits first; in 32 bits an x of 4294967295 plus a width of 2 would
  // wrap to 1 and pass as fitting.
  const std::uint64_t right = std::uint64_t(crop[0]) + crop[2], bottom = std::uint64_t(crop[1]) + crop[3];
  // The crop is measured from the target's own corner, and reaching its edge exactly is allowed: x
  // 60 with width 40 fits a target 100 wide.
  if (right <= size[0] && bottom <= size[1]) return std::nullopt;
  const std::string target = panel ? fmt::format("The {} panel's body", dock::title(*panel)) : "The window";
  return fmt::format(
      "crop_px [{}, {}, {}, {}] reaches outside the target. {} is {}\u00d7{} pixels, so a crop has to fit inside "
      "[0, 0, {}, {}].",
      crop[0], crop[1], crop[2], crop[3], target, size[0], size[1], size[0], size[1]);
}

WidgetFrame WidgetFrame::from_drawn(Drawn drawn) {
  WidgetFrame f;
  f.panels_ = std::move(drawn.panels);
  f.window_size_ = drawn.window_size;
  f.focused_ = drawn.focused;
  f.pixels_per_point_ = drawn.pixels_per_point;

  // Layer class decides first and window depth second, so surfaces and widgets end up in
  // back-to-front order. This has to precede the pointer map below, since sorting would move the
  // widgets it points to.
  std::stable_sort(drawn.layers.begin(), drawn.layers.end(), [](const Layer& a, const Layer& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.z < b.z;
  });
  // Every drawn widget by id, for telling a popup's kind by where its opener is.
  std::unordered_map<std::uint64_t, const Widget*> all;
  for (const Layer& layer : drawn.layers) {
    for (const Widget& w : layer.widgets) all[w.id] = &w;
  }
  // The openers of submenus open right now, so that such a widget is flagged even when its name
  // carries no mark.
  std::unordered_map<std::uint64_t, bool> opened_submenus;
  for (const Layer& layer : drawn.layers) {
    if (layer.popup && layer.popup->submenu) opened_submenus[layer.popup->opener] = true;
  }
  const float s = drawn.pixels_per_point > 0.0f ? drawn.pixels_per_point : 1.0f;
  (void)s;

  std::vector<std::size_t> received;  // widgets per surface
  for (const Layer& layer : drawn.layers) {
    if (layer.order == Layer::Order::Tooltip) continue;
    std::optional<std::size_t> surface;
    // A titled middle layer, modal or plain floating window, becomes a dialog. Layers that match
    // neither branch leave the surface empty, and their widgets are later listed as loose ones.
    if (layer.order == Layer::Order::Middle && layer.title) {
      surface = f.surfaces_.size();
      f.surfaces_.push_back(Dialog{*layer.title, layer.area});
      received.push_back(0);
    } else if (layer.order == Layer::Order::Foreground && layer.popup) {
      Popup p = *layer.popup;
      p.rect = layer.area;
      // The submenu flag outranks the anchor, and the anchor outranks the search for the opener's
      // position.
      if (p.submenu) {
        p.kind = PopupKind::Submenu;
      } else if (p.anchor) {
        p.kind = PopupKind::ContextMenu;
      } else {
        // Menu is the answer unless the opener was drawn and its centre lies in a front panel's
        // body, edges included, which makes it a dropdown. With a body from 0 to 200 points each
        // way, an opener centred at 50, 80 gives a dropdown; one on a bar above the body stays a
        // menu.
        p.kind = PopupKind::Menu;
        if (auto it = all.find(p.opener); it != all.end()) {
          const Box& r = it->second->rect;
          const float cx = (r.min_x + r.max_x) / 2, cy = (r.min_y + r.max_y) / 2;
          for (const auto& body : drawn.front_bodies_points) {
            if (body[0] <= cx && cx <= body[2] && body[1] <= cy && cy <= body[3]) p.kind = PopupKind::Dropdown;
          }
        }
      }
      surface = f.surfaces_.size();
      f.surfaces_.push_back(p);
      received.push_back(0);
    }
    for (const Widget& in : layer.widgets) {
      if (!frame_finite_box(in.rect)) continue;
      Widget w = in;
      // An unknown role is stored as no role, so entry writes null for it and the filter below can
      // treat it as missing.
      if (w.role == Role::Unknown) w.role.reset();
      if (w.name) {
        const std::string_view trimmed = [&] {
          std::string_view t = *w.name;
          while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
          while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
          return t;
        }();
        // A name of nothing but blanks counts as no name, so the filters below see it as missing.
        if (trimmed.empty()) {
          w.name.reset();
        } else {
          w.name = std::string(trimmed);
        }
      }
      // Nameless containers that sense nothing, and widgets with neither role, name nor sense,
      // give a caller nothing to act on and are left out.
      if (w.role == Role::GenericContainer && !w.name && w.sense == 0) continue;
      if (!w.role && !w.name && w.sense == 0) continue;
      // The mark is cut before the path is built, so paths hold the bare name.
      if (w.name && frame_cut_submenu_mark(*w.name)) w.submenu = true;
      if (opened_submenus.contains(w.id)) w.submenu = true;
      // Values survive for the three roles whose entries write one; a list item's text has already
      // gone into its name.
      if (w.role != Role::Slider && w.role != Role::SpinButton && w.role != Role::TextInput) w.value.reset();
      // A dock tab takes the role Tab and the dock's own title, whatever its button was recorded
      // as.
      if (w.panel) {
        w.role = Role::Tab;
        w.name = std::string(dock::title(*w.panel));
      }
      w.path.clear();
      if (w.name) w.path.push_back(*w.name);
      w.surface = surface;
      // Counted after the filters, so a popup whose widgets were all filtered out still counts as
      // empty.
      if (surface) ++received[*surface];
      f.widgets_.push_back(std::move(w));
    }
  }
  // A popup that received no widget is dropped; dialogs stay.
  std::vector<std::optional<std::size_t>> remap(f.surfaces_.size());
  std::vector<Surface> kept;
  for (std::size_t i = 0; i < f.surfaces_.size(); ++i) {
    if (std::holds_alternative<Popup>(f.surfaces_[i]) && received[i] == 0) continue;
    remap[i] = kept.size();
    kept.push_back(std::move(f.surfaces_[i]));
  }
  f.surfaces_ = std::move(kept);
  for (Widget& w : f.widgets_) {
    if (w.surface) w.surface = remap[*w.surface];
  }
  // Has to run last, because it follows surface indices and widget positions that are final only
  // now.
  f.prefix_menu_paths();
  return f;
}

// Returns the first match in drawing order, or null. The pointer goes into the frame's own list
// and is valid no longer than that list.
const Widget* WidgetFrame::find(std::uint64_t id) const {
  for (const Widget& w : widgets_) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

const PanelRect* WidgetFrame::panel_rect(dock::Tab tab) const {
  for (const PanelRect& p : panels_) {
    if (p.panel == tab) return &p;
  }
  return nullptr;
}

std::optional<dock::Tab> WidgetFrame::panel_at(double px, double py) const {
  for (const PanelRect& p : panels_) {
    if (double(p.rect[0]) <= px && px < double(p.rect[0]) + p.rect[2] && double(p.rect[1]) <= py &&
        py < double(p.rect[1]) + p.rect[3]) {
      return p.panel;
    }
  }
  return std::nullopt;
}

// The centre is worked out in points and then scaled: edges at 10 and 30 with scale 2 give pixel
// 40.
std::array<double, 2> WidgetFrame::centre_px(const Widget& w) const {
  const double s = scale();
  return {(double(w.rect.min_x) + w.rect.max_x) / 2 * s, (double(w.rect.min_y) + w.rect.max_y) / 2 * s};
}

// An opener id of 0 stands for none; an opener that was filtered out of the frame also comes back
// null.
const Widget* WidgetFrame::opener_of(const Popup& popup) const {
  return popup.opener == 0 ? nullptr : find(popup.opener);
}

// Climbs from a popup to its opener, then to the surface that opener is on, and joins the names
// outermost first: for the submenu of Recent inside the File menu it gives File, Recent. Dialogs,
// and popups whose opener is not in the frame, end the climb with an empty path.
std::vector<std::string> WidgetFrame::owner_path(std::size_t surface, int depth,
                                                 const std::vector<std::vector<std::string>>& paths) const {
  // Bounds the recursion in case openers refer to each other in a circle.
  if (depth > 8) return {};
  const auto* popup = std::get_if<Popup>(&surfaces_[surface]);
  if (popup == nullptr) return {};
  const Widget* w = opener_of(*popup);
  if (w == nullptr) return {};
  std::vector<std::string> out;
  if (w->surface) out = owner_path(*w->surface, depth + 1, paths);
  // The pointer difference is the widget's index, which holds because opener_of returns a pointer
  // into widgets_ and paths was filled in the same order.
  const std::vector<std::string>& own = paths[std::size_t(w - widgets_.data())];
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

void WidgetFrame::prefix_menu_paths() {
  std::vector<std::vector<std::string>> paths;
  paths.reserve(widgets_.size());
  for (const Widget& w : widgets_) paths.push_back(w.path);
  std::vector<std::vector<std::string>> prefixes(surfaces_.size());
  // Prefixes are all computed before a path is rewritten, so each is added once: Open on the File
  // menu goes from Open to File, Open.
  for (std::size_t s = 0; s < surfaces_.size(); ++s) prefixes[s] = owner_path(s, 0, paths);
  for (Widget& w : widgets_) {
    if (!w.surface || prefixes[*w.surface].empty()) continue;
    std::vector<std::string> path = prefixes[*w.surface];
    path.insert(path.end(), w.path.begin(), w.path.end());
    w.path = std::move(path);
  }
}

Json WidgetFrame::rect_px(const Box& b, std::int64_t x0, std::int64_t y0) const {
  const double s = scale();
  const std::int64_t x = round_px(b.min_x * s), y = round_px(b.min_y * s);
  // Far edges are rounded on their own and the size is taken as the difference, so neighbours that
  // share an edge share it in pixels too. At scale 1.5, points 1 to 2 become pixels 2 to 3, a
  // width of 1.
  const std::int64_t r = round_px(b.max_x * s), d = round_px(b.max_y * s);
  return Json(Json::Array{Json(x - x0), Json(y - y0), Json(r - x), Json(d - y)});
}

// Name and role are written as null when absent, while panel_name and submenu appear only when
// they apply. The origin x0, y0 is subtracted from the rectangle, so positions are relative to the
// listed target.
Json WidgetFrame::entry(const Widget& w, std::int64_t x0, std::int64_t y0) const {
  Json out = Json::object();
  auto& o = out.as_object();
  o["enabled"] = Json(w.enabled);
  o["name"] = w.name ? Json(*w.name) : Json();
  if (w.panel) o["panel_name"] = Json(std::string(dock::wire_name(*w.panel)));
  Json::Array path;
  for (const std::string& p : w.path) path.emplace_back(p);
  o["path"] = Json(std::move(path));
  o["rect_px"] = rect_px(w.rect, x0, y0);
  o["role"] = w.role ? Json(role_name(*w.role)) : Json();
  o["sense"] = Json(std::string(frame_sense_word(w.sense)));
  if (w.submenu) o["submenu"] = Json(true);
  if (w.role == Role::CheckBox || w.role == Role::RadioButton) {
    // A state that is neither 0 nor 1 is written as null, not as false.
    o["toggled"] = w.toggled == 0 ? Json(false) : w.toggled == 1 ? Json(true) : Json();
  }
  if (w.role == Role::TextInput || w.role == Role::Slider || w.role == Role::SpinButton) {
    o["value"] = w.value ? Json(*w.value) : Json();
  }
  o["widget"] = Json(hex_id(w.id));
  return out;
}

Json WidgetFrame::hit_block(const Widget* w) const {
  if (w == nullptr) return Json();
  Json out = Json::object();
  auto& o = out.as_object();
  o["name"] = w->name ? Json(*w->name) : Json();
  std::optional<dock::Tab> under;
  // A widget on a dialog or popup reports no panel, even if a panel lies beneath it.
  if (!w->surface) {
    const auto c = centre_px(*w);
    under = panel_at(c[0], c[1]);
  }
  o["panel_name"] = under ? Json(std::string(dock::wire_name(*under))) : Json();
  o["role"] = w->role ? Json(role_name(*w->role)) : Json();
  o["widget"] = Json(hex_id(w->id));
  return out;
}

// Gives the document, or a sentence saying why there is none: the panel has no rectangle in this
// frame or the crop does not fit. Positions stay relative to the window or panel even when a crop
// narrows the search.
std::variant<Json, std::string> WidgetFrame::listing(std::optional<dock::Tab> panel,
                                                     const std::optional<PixelRect>& crop) const {
  PixelRect target{0, 0, window_size_[0], window_size_[1]};
  if (panel) {
    const PanelRect* p = panel_rect(*panel);
    if (p == nullptr) {
      return fmt::format(
          "The {} panel has not been laid out in the window, so there is no rectangle to list the widgets of. It "
          "may have been closed since the call was made.",
          dock::title(*panel));
    }
    target = p->rect;
  }
  std::array<double, 4> region{double(target[0]), double(target[1]), double(target[2]), double(target[3])};
  if (crop) {
    if (auto bad = check_crop(*crop, {target[2], target[3]}, panel)) return *bad;
    // The crop moves from target to window coordinates: a panel at 300, 40 with crop 10, 20, 100,
    // 50 searches 310, 60, 100, 50. A widget at pixel 315 is then reported at x 15, counted from
    // the panel.
    region = {double(target[0]) + (*crop)[0], double(target[1]) + (*crop)[1], double((*crop)[2]), double((*crop)[3])};
  }
  const double s = scale();
  const auto overlaps = [&](const Box& b) {
    // The comparisons are strict, so a box that merely touches the region's edge is not listed.
    return double(b.min_x) * s < region[0] + region[2] && double(b.max_x) * s > region[0] &&
           double(b.min_y) * s < region[1] + region[3] && double(b.max_y) * s > region[1];
  };
  // A crop lists what lies under it, each widget judged by its own rectangle. A whole window or panel lists
  // a widget scrolled wholly out of its region's view where that view is: the click that names it scrolls
  // it back into view.
  const auto listed = [&](const Widget& w) {
    // Such a widget is judged by the view's box: a row at 500 to 520 in a view from 100 to 300 is
    // listed if that view overlaps the target.
    if (!crop && w.shown &&
        !(w.rect.min_x < w.shown->max_x && w.rect.max_x > w.shown->min_x && w.rect.min_y < w.shown->max_y &&
          w.rect.max_y > w.shown->min_y)) {
      return overlaps(*w.shown);
    }
    return overlaps(w.rect);
  };
  const std::int64_t x0 = target[0], y0 = target[1];
  Json::Array loose;
  for (const Widget& w : widgets_) {
    if (!w.surface && listed(w)) loose.push_back(entry(w, x0, y0));
  }
  Json::Array dialogs, menus;
  for (std::size_t i = 0; i < surfaces_.size(); ++i) {
    const Surface& surface = surfaces_[i];
    const Box& box = std::visit([](const auto& v) -> const Box& { return v.rect; }, surface);
    // The surface is tested as a whole; once it overlaps, its widgets are all listed, including
    // those outside the crop.
    if (!overlaps(box)) continue;
    Json::Array on;
    for (const Widget& w : widgets_) {
      if (w.surface == i) on.push_back(entry(w, x0, y0));
    }
    Json item = Json::object();
    auto& o = item.as_object();
    o["rect_px"] = rect_px(box, x0, y0);
    o["widgets"] = Json(std::move(on));
    if (const auto* d = std::get_if<Dialog>(&surface)) {
      o["title"] = Json(d->title);
      dialogs.push_back(std::move(item));
      continue;
    }
    const auto& p = std::get<Popup>(surface);
    o["kind"] = Json(std::string(wire_name(p.kind)));
    const Widget* opener = opener_of(p);
    if (opener == nullptr) {
      o["owner"] = Json();
    } else {
      Json owner = Json::object();
      auto& ow = owner.as_object();
      ow["widget"] = Json(hex_id(opener->id));
      ow["name"] = opener->name ? Json(*opener->name) : Json();
      if (!opener->surface) {
        const auto c = centre_px(*opener);
        if (auto under = panel_at(c[0], c[1])) ow["panel_name"] = Json(std::string(dock::wire_name(*under)));
      }
      // An unnamed opener says little about where the menu belongs, so the point where the popup
      // opened is added, scaled to pixels and relative to the target.
      if (p.kind == PopupKind::ContextMenu && !opener->name && p.anchor) {
        ow["at_px"] = Json(Json::Array{Json(round_px((*p.anchor)[0] * s) - x0), Json(round_px((*p.anchor)[1] * s) - y0)});
      }
      o["owner"] = std::move(owner);
    }
    menus.push_back(std::move(item));
  }
  Json target_doc = Json::object();
  auto& t = target_doc.as_object();
  t["panel_name"] = panel ? Json(std::string(dock::wire_name(*panel))) : Json();
  t["size_px"] = Json(Json::Array{Json(target[2]), Json(target[3])});
  if (crop) t["crop_px"] = Json(Json::Array{Json((*crop)[0]), Json((*crop)[1]), Json((*crop)[2]), Json((*crop)[3])});
  Json out = Json::object();
  auto& o = out.as_object();
  o["dialogs"] = Json(std::move(dialogs));
  o["menus"] = Json(std::move(menus));
  o["target"] = std::move(target_doc);
  o["widgets"] = Json(std::move(loose));
  return out;
}

// Goes from the most specific wording to the least: a named opener, then for a context menu the
// panel under its opener, then the bare kind.
std::string WidgetFrame::surface_phrase(std::size_t surface) const {
  const Surface& s = surfaces_[surface];
  if (const auto* d = std::get_if<Dialog>(&s)) return fmt::format("the {} dialog", d->title);
  const auto& p = std::get<Popup>(s);
  if (const Widget* opener = opener_of(p)) {
    if (opener->name) {
      switch (p.kind) {
        case PopupKind::Menu: return fmt::format("the {} menu", *opener->name);
        case PopupKind::ContextMenu: return "a context menu on " + frame_quoted(*opener->name);
        case PopupKind::Submenu: return fmt::format("the {} submenu", *opener->name);
        case PopupKind::Dropdown: return "the " + frame_quoted(*opener->name) + " dropdown";
      }
    }
    if (p.kind == PopupKind::ContextMenu) {
      const auto c = centre_px(*opener);
      if (auto under = panel_at(c[0], c[1])) return fmt::format("a context menu in the {} panel", dock::title(*under));
    }
  }
  switch (p.kind) {
    case PopupKind::Menu: return "a menu";
    case PopupKind::ContextMenu: return "a context menu";
    case PopupKind::Submenu: return "a submenu";
    case PopupKind::Dropdown: return "a dropdown";
  }
  return "a menu";
}

// Dialogs share one sentence and popups follow with one each, in surface order. With nothing open
// the result is empty rather than an empty string.
std::optional<std::string> WidgetFrame::open_sentence() const {
  std::vector<std::string> titles;
  for (const Surface& s : surfaces_) {
    if (const auto* d = std::get_if<Dialog>(&s)) titles.push_back(d->title);
  }
  std::vector<std::string> sentences;
  if (titles.size() == 1) {
    sentences.push_back(fmt::format("The {} dialog is open.", titles[0]));
  } else if (titles.size() > 1) {
    std::string front;
    // Joins all titles but the last with commas, so A, B and C read "The A, B and C dialogs are
    // open."
    for (std::size_t i = 0; i + 1 < titles.size(); ++i) front += (i ? ", " : "") + titles[i];
    sentences.push_back(fmt::format("The {} and {} dialogs are open.", front, titles.back()));
  }
  for (std::size_t i = 0; i < surfaces_.size(); ++i) {
    if (std::holds_alternative<Popup>(surfaces_[i])) sentences.push_back(frame_upper_first(surface_phrase(i)) + " is open.");
  }
  if (sentences.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < sentences.size(); ++i) out += (i ? " " : "") + sentences[i];
  return out;
}

// A surface is checked before the panels, since a dialog can lie over a panel that its widgets do
// not belong to.
std::string WidgetFrame::place(const Widget& w) const {
  if (w.surface) return "in " + surface_phrase(*w.surface);
  const auto c = centre_px(w);
  if (auto under = panel_at(c[0], c[1])) return fmt::format("in the {} panel", dock::title(*under));
  return "in the window";
}

std::string WidgetFrame::describe(const Widget& w) const {
  std::string label;
  if (w.name) {
    label = frame_quoted(*w.name);
  } else if (!w.role) {
    label = "an unnamed widget";
  } else {
    std::string role = role_name(*w.role);
    // Makes the wire form readable: a nameless check_box outside the panels becomes "an unnamed
    // check box in the window".
    std::replace(role.begin(), role.end(), '_', ' ');
    label = "an unnamed " + role;
  }
  return label + " " + place(w);
}

// The match is exact and case-sensitive, and several widgets can share a name, so the caller gets
// them all in drawing order. The pointers go into this frame's list.
std::vector<const Widget*> WidgetFrame::named(std::string_view name) const {
  std::vector<const Widget*> out;
  for (const Widget& w : widgets_) {
    if (w.name && *w.name == name) out.push_back(&w);
  }
  return out;
}

}  // namespace vyo_explorer::mcp::widgets
