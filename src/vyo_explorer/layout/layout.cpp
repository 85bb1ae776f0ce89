/*
 * Converts window-layout documents between JSON text and the layout structs, checks arrangements,
 * and works out the path of the default layout file. Reading runs from `WindowLayout::from_json`
 * to its `from_value`, then `Layout::from_value`, which builds the trees by recursion in
 * `node_from_json`. Only once the whole arrangement is built does the validator walk it, because
 * the rule against repeated panels spans the main tree and all windows. Reading stops at the first
 * fault, and the path built up on the way down says where that fault is. Writing goes from
 * `to_json` through `write_node` and does no validation of its own.
 */
#include "vyo_explorer/layout/layout.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_writer.hpp"

namespace vyo_explorer::layout {
namespace {

using orvane_archive_io::JsonValue;

std::string member_path(std::string_view path, std::string_view key) {
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// For example, "layout", "windows" and 1 give "layout.windows[1]"; indexes count from zero.
std::string index_path(std::string_view path, std::string_view key, std::size_t i) {
  return fmt::format("{}.{}[{}]", path, key, i);
}

// Treats an absent member and an explicit null alike. Readers that must tell the two apart, or
// that want null to be a fault, call `find` directly instead.
const JsonValue* present(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return (v != nullptr && !v->is_null()) ? v : nullptr;
}

// The bare `std::unexpected` converts to any `std::expected` with this error type, so readers with
// different result types share one helper.
std::unexpected<LayoutError> fail(std::string_view path, std::string_view message) {
  return std::unexpected(LayoutError::at(path, message));
}

// A JSON number as a 32-bit float, or nothing when the value is no number or does not fit a finite
// float (so a rectangle never holds an infinity).
std::optional<float> finite_f32(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  const float f = static_cast<float>(v.number_as_double());
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

// Gives the inside of a JSON array without its brackets. Names go in unescaped, so a wire name
// must not contain a quote or a backslash.
std::string quoted_tabs(const std::vector<Tab>& tabs) {
  std::string out;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += dock::wire_name(tabs[i]);
    out += '"';
  }
  return out;
}

// One `seen` list serves the main tree and every window, so a panel docked in the main area and
// also placed in a window is caught. The fault is reported at the later place in walking order:
// main first, then the windows by index.
std::expected<void, LayoutError> validate_arrangement(const Layout& layout, std::string_view path) {
  std::vector<Tab> seen;
  if (layout.main) {
    if (auto ok = validate_node(*layout.main, member_path(path, "main"), seen); !ok) return ok;
  }
  for (std::size_t i = 0; i < layout.windows.size(); ++i) {
    if (auto ok = validate_node(layout.windows[i].tree, index_path(path, "windows", i) + ".tree", seen);
        !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

// The fixed form of a finite float at its shortest takes fewer than 50 characters even for the
// tiniest values, so the buffer cannot run out and `res.ec` needs no check. The text is not
// zero-terminated; its length comes from `res.ptr`.
std::string float_text(float value) {
  char buf[128];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::expected<Tab, LayoutError> tab_from_json(const JsonValue& value, std::string_view path) {
  if (!value.is_string()) return fail(path, "a panel name must be a string");
  if (auto tab = dock::tab_from_wire_name(value.as_string())) return *tab;
  return fail(path,
              "unknown panel \"" + value.as_string() + "\"; the panels are " + dock::all_tab_wire_names());
}

std::expected<LayoutNode, LayoutError> node_from_json(const JsonValue& value, std::string_view path) {
  if (!value.is_object()) return fail(path, "a node must be a JSON object");

  // "tabs" is looked for first, so a node holding both "tabs" and "split" is read as a leaf, with
  // "split" absent from the key list given to `known_keys`. Plain `find` makes a null "tabs" fail
  // as a non-array instead of falling through to the split branch.
  if (const JsonValue* tabs_value = value.find("tabs")) {
    if (auto keys = known_keys(value, path, {"tabs", "active"}); !keys) return std::unexpected(keys.error());
    if (!tabs_value->is_array()) return fail(path, "\"tabs\" must be an array of panels");
    LayoutNode::Leaf leaf;
    // Errors in an element carry the leaf's path, without an index into the array.
    for (const JsonValue& e : tabs_value->as_array()) {
      auto tab = tab_from_json(e, path);
      if (!tab) return std::unexpected(tab.error());
      leaf.tabs.push_back(*tab);
    }
    // A missing or null "active" selects the first tab. Empty "tabs" with an "active" given gets
    // past this point and is refused later by `validate_node`, with the same message as the branch
    // below.
    if (const JsonValue* active = present(value, "active")) {
      auto tab = tab_from_json(*active, path);
      if (!tab) return std::unexpected(tab.error());
      leaf.active = *tab;
    } else if (leaf.tabs.empty()) {
      return fail(path, "a leaf must have at least one tab");
    } else {
      leaf.active = leaf.tabs.front();
    }
    return LayoutNode{std::move(leaf)};
  }

  if (const JsonValue* split_value = value.find("split")) {
    if (auto keys = known_keys(value, path, {"split", "fraction", "first", "second"}); !keys) {
      return std::unexpected(keys.error());
    }
    LayoutNode::Split split;
    if (split_value->is_string() && split_value->as_string() == "left_right") {
      split.direction = SplitDirection::LeftRight;
    } else if (split_value->is_string() && split_value->as_string() == "top_bottom") {
      split.direction = SplitDirection::TopBottom;
    } else {
      return fail(path, "\"split\" must be \"left_right\" or \"top_bottom\", not " +
                            orvane_archive_io::json_value_text(*split_value));
    }
    const JsonValue* fraction = value.find("fraction");
    if (fraction == nullptr || !fraction->is_number()) return fail(path, "\"fraction\" must be a number");
    // Only the type is checked here; the range is left to `validate_node`, which sees the value
    // after rounding to float. For example, 0.99999999 becomes 1.0f and is then refused.
    split.fraction = static_cast<float>(fraction->number_as_double());
    const JsonValue* first = value.find("first");
    if (first == nullptr) return fail(path, "a split needs a \"first\" child");
    // Both children are looked up before either is read, so a missing "second" is reported ahead
    // of any fault inside "first".
    const JsonValue* second = value.find("second");
    if (second == nullptr) return fail(path, "a split needs a \"second\" child");
    auto first_node = node_from_json(*first, member_path(path, "first"));
    if (!first_node) return std::unexpected(first_node.error());
    auto second_node = node_from_json(*second, member_path(path, "second"));
    if (!second_node) return std::unexpected(second_node.error());
    // Until now both children are the empty leaves that `Boxed` allocates by default. They are
    // replaced only after both reads have succeeded.
    split.first = std::move(*first_node);
    split.second = std::move(*second_node);
    return LayoutNode{std::move(split)};
  }

  return fail(path, "a node must have either \"tabs\" (a leaf) or \"split\" (a split)");
}

std::expected<std::optional<LayoutRect>, LayoutError> rect_from_json(const JsonValue& object,
                                                                     std::string_view path,
                                                                     std::string_view key) {
  const JsonValue* value = present(object, key);
  // This is a success holding no rectangle, not an error; callers must test the outer result first
  // and the inner optional second.
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) return fail(path, "a rect must be a JSON object");
  if (auto keys = known_keys(*value, path, {"x", "y", "width", "height"}); !keys) {
    return std::unexpected(keys.error());
  }
  LayoutRect rect;
  // Pairs each key with the address of its target in `rect`, so one loop reads all four. Every one
  // is required: a missing, null, non-numeric or non-finite value gives the same message.
  const std::pair<std::string_view, float*> fields[] = {
      {"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}};
  for (const auto& [name, out] : fields) {
    const JsonValue* v = value->find(name);
    std::optional<float> f = v != nullptr ? finite_f32(*v) : std::nullopt;
    if (!f) return fail(path, fmt::format("\"{}\" must be a number", name));
    *out = *f;
  }
  return rect;
}

std::expected<Layout, LayoutError> Layout::from_value(const JsonValue& value) {
  constexpr std::string_view path = "layout";
  if (!value.is_object()) return fail(path, "must be a JSON object");
  if (auto keys = known_keys(value, path, {"main", "windows"}); !keys) return std::unexpected(keys.error());
  Layout layout;
  if (const JsonValue* main = present(value, "main")) {
    auto node = node_from_json(*main, member_path(path, "main"));
    if (!node) return std::unexpected(node.error());
    layout.main = std::move(*node);
  }
  if (const JsonValue* windows = present(value, "windows")) {
    if (!windows->is_array()) return fail(path, "\"windows\" must be an array");
    const auto& list = windows->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string wpath = index_path(path, "windows", i);
      const JsonValue& w = list[i];
      if (!w.is_object()) return fail(wpath, "a window must be a JSON object");
      if (auto keys = known_keys(w, wpath, {"tree", "rect"}); !keys) return std::unexpected(keys.error());
      const JsonValue* tree = w.find("tree");
      if (tree == nullptr) return fail(wpath, "a window needs a \"tree\"");
      auto node = node_from_json(*tree, wpath + ".tree");
      if (!node) return std::unexpected(node.error());
      auto rect = rect_from_json(w, wpath + ".rect", "rect");
      if (!rect) return std::unexpected(rect.error());
      layout.windows.push_back(LayoutWindow{std::move(*node), *rect});
    }
  }
  // Runs after main and all windows have been read, so a malformed second window is reported
  // before a bad fraction in the main tree.
  if (auto ok = layout.validate(path); !ok) return std::unexpected(ok.error());
  return layout;
}

// `seen` holds the panels met so far in the walk and is passed on to both children, so it must
// start empty for each arrangement. After a failure it is left partly filled and should be
// discarded.
std::expected<void, LayoutError> validate_node(const LayoutNode& node, std::string_view path,
                                               std::vector<Tab>& seen) {
  if (const auto* split = std::get_if<LayoutNode::Split>(&node.node)) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // along with 0, 1 and the infinities.
    if (!(split->fraction > 0.0f && split->fraction < 1.0f)) {
      return fail(path, "fraction must be strictly between 0 and 1, not " + float_text(split->fraction));
    }
    if (auto ok = validate_node(*split->first, member_path(path, "first"), seen); !ok) return ok;
    return validate_node(*split->second, member_path(path, "second"), seen);
  }
  const auto& leaf = std::get<LayoutNode::Leaf>(node.node);
  if (leaf.tabs.empty()) return fail(path, "a leaf must have at least one tab");
  for (Tab tab : leaf.tabs) {
    if (std::find(seen.begin(), seen.end(), tab) != seen.end()) {
      return fail(path, fmt::format("panel \"{}\" appears more than once", dock::wire_name(tab)));
    }
    // Added inside the loop, so a panel listed twice in the same leaf is caught as well as one
    // repeated across leaves.
    seen.push_back(tab);
  }
  if (std::find(leaf.tabs.begin(), leaf.tabs.end(), leaf.active) == leaf.tabs.end()) {
    return fail(path,
                fmt::format("active \"{}\" is not one of this leaf's tabs", dock::wire_name(leaf.active)));
  }
  return {};
}

std::expected<void, LayoutError> Layout::validate(std::string_view path) const {
  return validate_arrangement(*this, path);
}

std::expected<WindowLayout, LayoutError> WindowLayout::from_json(std::string_view text) {
  auto value = orvane_archive_io::parse_json_value(text);
  if (!value) return fail("", "not valid JSON: " + value.error().message());
  return from_value(*value);
}

std::expected<WindowLayout, LayoutError> WindowLayout::from_value(const JsonValue& value) {
  if (!value.is_object()) return fail("", "the document must be a JSON object");
  // The version is judged before the keys, so a document from another format version gets a
  // message about its version rather than about a member unknown here. With the current version 2,
  // a 1 fails as not readable and a 3 as newer.
  if (const JsonValue* format = value.find("vyo_explorer_layout")) {
    if (!format->is_u64()) return fail("", "Not a layout file");
    const std::uint64_t v = format->as_u64();
    if (v < layout_format_version) {
      return fail(
          "", fmt::format("Layout version {} is not one this viewer reads ({})", v, layout_format_version));
    }
    if (v > layout_format_version) {
      return fail("", fmt::format("Layout version {} is newer than this viewer reads ({})", v,
                                  layout_format_version));
    }
  } else if (!value.as_object().empty() && value.find("window") == nullptr &&
             value.find("layout") == nullptr) {
    // Reached when there is no version member. An empty object passes and asks for nothing, and a
    // "window" or "layout" member, even null, is enough to go on; {"a": 1} is refused here.
    return fail("", "Not a layout file");
  }
  if (auto keys = known_keys(value, "", {"vyo_explorer_layout", "window", "layout"}); !keys) {
    return std::unexpected(keys.error());
  }

  WindowLayout doc;
  if (const JsonValue* window = present(value, "window")) {
    auto change = window::WindowChange::from_json(*window, "window");
    if (!change) return std::unexpected(change.error());
    doc.window = std::move(*change);
  }
  // Absent or null leaves `doc.layout` as `UnchangedArrangement`, which is distinct from
  // "default", the request for the stock arrangement.
  if (const JsonValue* layout = present(value, "layout")) {
    if (layout->is_string()) {
      if (layout->as_string() != "default") return fail("layout", "the only named layout is \"default\"");
      doc.layout = StockArrangement{};
    } else if (layout->is_object()) {
      auto arrangement = Layout::from_value(*layout);
      if (!arrangement) return std::unexpected(arrangement.error());
      doc.layout = std::move(*arrangement);
    } else {
      return fail("layout", "must be an arrangement, null, or \"default\"");
    }
  }
  return doc;
}

// The caller has already written whatever stands before the opening brace, so `depth` sets only
// the members and the closing brace. At depth 2 the members are indented 6 blanks and the brace 4.
// No line feed follows the brace, which lets the caller add a comma.
void write_node(std::string& out, const LayoutNode& node, unsigned depth) {
  const std::string inner(2 * (depth + 1), ' ');
  out += "{\n";
  if (const auto* split = std::get_if<LayoutNode::Split>(&node.node)) {
    out += inner;
    out += fmt::format("\"split\": \"{}\",\n",
                       split->direction == SplitDirection::LeftRight ? "left_right" : "top_bottom");
    out += inner;
    out += fmt::format("\"fraction\": {},\n", float_text(split->fraction));
    out += inner;
    out += "\"first\": ";
    write_node(out, *split->first, depth + 1);
    out += ",\n";
    out += inner;
    out += "\"second\": ";
    write_node(out, *split->second, depth + 1);
    out += '\n';
  } else {
    const auto& leaf = std::get<LayoutNode::Leaf>(node.node);
    out += inner;
    out += fmt::format("\"tabs\": [{}],\n", quoted_tabs(leaf.tabs));
    out += inner;
    out += fmt::format("\"active\": \"{}\"\n", dock::wire_name(leaf.active));
  }
  out.append(2 * depth, ' ');
  out += '}';
}

std::string WindowLayout::to_json() const {
  // The version line ends without a comma or line feed; each section that follows starts with
  // ",\n", so leaving one out still gives valid JSON.
  std::string out = fmt::format("{{\n  \"vyo_explorer_layout\": {}", layout_format_version);
  if (window) {
    out += ",\n  \"window\": ";
    window->write_json(out, 1);
  }
  // `UnchangedArrangement` matches neither branch and writes no "layout" member, which reads back
  // as unchanged.
  if (std::holds_alternative<StockArrangement>(layout)) {
    out += ",\n  \"layout\": \"default\"";
  } else if (const auto* given = std::get_if<Layout>(&layout)) {
    out += ",\n  \"layout\": {\n    \"main\": ";
    if (given->main) {
      write_node(out, *given->main, 2);
    } else {
      out += "null";
    }
    out += ",\n";
    if (given->windows.empty()) {
      out += "    \"windows\": []\n";
    } else {
      out += "    \"windows\": [\n";
      for (std::size_t i = 0; i < given->windows.size(); ++i) {
        const LayoutWindow& w = given->windows[i];
        out += "      {\n        \"tree\": ";
        // Depth 4 matches the 8 blanks before "tree", just as depth 2 above matches the 4 before
        // "main".
        write_node(out, w.tree, 4);
        if (w.rect) {
          out +=
              fmt::format(",\n        \"rect\": {{ \"x\": {}, \"y\": {}, \"width\": {}, \"height\": {} }}\n",
                          float_text(w.rect->x), float_text(w.rect->y), float_text(w.rect->width),
                          float_text(w.rect->height));
        } else {
          out += '\n';
        }
        out += "      }";
        out += (i + 1 < given->windows.size()) ? ",\n" : "\n";
      }
      out += "    ]\n";
    }
    out += "  }";
  }
  out += "\n}\n";
  return out;
}

std::optional<std::string> default_layout_path() {
  std::string home;
  // An empty HOME counts as unset and falls back to the user database. The result of `getpwuid`
  // points to storage that later calls may overwrite, so the directory is copied into `home` at
  // once.
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid());
             pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    home = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return (std::filesystem::path(home) / ".vyo-explorer-default-layout.json").string();
}

}  // namespace vyo_explorer::layout
