/*
 * Turns one JSON object of tool arguments into typed values, or into a sentence that tells the
 * caller what was wrong. The generic getters look a key up with find() and check its JSON kind;
 * the required_ ones wrap an optional_ one and add a refusal for a missing value, and the getters
 * for single arguments further down build on both. Getters read just their own keys, so an
 * unexpected key goes unnoticed until reject_unknown() or reject_unknown_nested() runs. Reading
 * changes nothing, so getters may run in any order. An Args keeps a view of its name and a
 * reference to the object, and both must outlive it.
 */
#include "vyo_explorer/mcp/tools/args.hpp"

#include "vyo_explorer/document/point_query.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "orvane_core/bench/bench.hpp"
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"

namespace vyo_explorer::mcp::tools {

namespace {

// Parts what a refusal wants from what it got, or from the list of accepted names. It brings its
// own spaces, so format strings put none around it.
constexpr std::string_view kDash = " \u2014 ";

// Indexed by the numeric value of Key, so the order here must match the enum entry for entry.
// key_name() and key_from_name() both rely on that.
constexpr std::array<std::string_view, KEY_COUNT> KEY_NAMES{
    "Down", "Left", "Right", "Up", "Escape", "Tab", "Backspace", "Enter", "Insert", "Delete", "Home", "End",
    "PageUp", "PageDown", "Copy", "Cut", "Paste", "Space", "Colon", "Comma", "Minus", "Period", "Plus",
    "Equals", "Semicolon", "OpenBracket", "CloseBracket", "OpenCurlyBracket", "CloseCurlyBracket",
    "Backtick", "Backslash", "Slash", "Pipe", "Questionmark", "Exclamationmark", "Quote",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U",
    "V", "W", "X", "Y", "Z",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16",
    "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24", "F25", "F26", "F27", "F28", "F29", "F30", "F31",
    "F32", "F33", "F34", "F35",
    "BrowserBack", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight",
    "SuperLeft", "SuperRight", "IntlBackslash"};
// If a name were left out, the array would end in an empty view and back() would no longer match.
// The second half ties KEY_COUNT to the last enumerator. Two names swapped in the middle would
// still pass, so order has to be kept by hand.
static_assert(KEY_NAMES.back() == "IntlBackslash" && static_cast<std::size_t>(Key::IntlBackslash) + 1 == KEY_COUNT);

// Letters, digits and function keys are summarised in the hint rather than listed.
bool summarised(std::string_view name) {
  // Lower case is left out because no one-character name in the table uses it.
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); };
  if (name.size() == 1) return alnum(name[0]);
  // Names longer than one character are summarised only as F plus digits: "F12" passes, while
  // "End" stops here. Plain "F" was already taken as a letter above. Reading name[0] needs a name
  // that isn't empty, which holds for the whole table.
  if (name[0] != 'F') return false;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Array elements go through this check, so the code that later compares or casts them never meets
// an infinity or a NaN. optional_f64() doesn't use it; radius() and sigma_px() test for finiteness
// themselves.
bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.number_as_double()); }

// Reads exactly 16 hex digits in either case, with no prefix or separators. Leading zeros must be
// written out, so a shorter spelling of the same number is refused.
std::optional<std::uint64_t> hex_id(std::string_view text) {
  // 16 digits of 4 bits fill the 64-bit result exactly, so the shifts below can't push a digit
  // out.
  if (text.size() != 16) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : text) {
    // Stays -1 for a character that is no hex digit, which the check after the branches turns into
    // a refusal.
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    // Shift binds tighter than or, so the digits so far move up 4 bits and the new one fills the
    // gap: "1f" at the end of the text adds 1, then 1 * 16 + 15 = 31.
    id = id << 4 | static_cast<std::uint64_t>(d);
  }
  return id;
}

}  // namespace

// No bounds check: the key must be one of the enumerators, not an arbitrary number cast to Key.
std::string_view key_name(Key key) { return KEY_NAMES[static_cast<std::size_t>(key)]; }

std::optional<Key> key_from_name(std::string_view name) {
  for (std::size_t i = 0; i < KEY_COUNT; ++i) {
    // The position in the table is the enumerator's value, so the cast needs no second table.
    if (KEY_NAMES[i] == name) return static_cast<Key>(i);
  }
  return std::nullopt;
}

const std::string& key_names() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. C++ makes this initialisation run once even when several threads call at the same time.
  static const std::string hint = [] {
    std::string out = "The key names are this viewer's: the letters A to Z, the digits 0 to 9, F1 to F35, and ";
    bool first = true;
    for (std::string_view name : KEY_NAMES) {
      // The opening sentence already covers these names, so only the others, such as "Escape" or
      // "ShiftLeft", are spelled out.
      if (summarised(name)) continue;
      if (!first) out += ", ";
      first = false;
      out += name;
    }
    out += ".";
    return out;
  }();
  return hint;
}

// Names the kind and not the value, so a refusal built from it stays short however large the
// argument is.
std::string_view kind_word(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return "true or false";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  // The five other JSON kinds are ruled out by now, so an object is what remains.
  return "an object";
}

std::string literal(std::string_view text) { return orvane_archive_io::debug_quoted_clipped(text); }

std::string clipped(std::string_view text) { return orvane_archive_io::clipped_text(text); }

std::expected<PointQuery, std::string> parse_point_query(std::string_view text) {
  // The namespace has to be written out: without it the name would find this very function, which
  // has the same name and parameter.
  auto parsed = goto_point::parse_point_query(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A bare index and a full id come back as different alternatives. The std::get below counts on
  // there being just these two, and would throw on a third.
  if (const auto* bare = std::get_if<goto_point::IndexQuery>(&*parsed)) return point_query::Index{bare->index};
  auto& id = std::get<goto_point::IdQuery>(*parsed);
  return point_query::Qualified{std::move(id.hash), id.index};
}

const Json* Args::find(std::string_view key) const { return object_.find(key); }

// Separates a real value from an explicit null, which the optional getters treat like an absent
// key. present() differs in that it counts null as there.
bool Args::given(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && !v->is_null();
}

// Puts the reader's name in front, so callers pass the rest of the sentence beginning with its
// verb. A reader named "bundle_adjust.cameras" given "needs camera_intrinsics_index." yields
// "bundle_adjust.cameras needs camera_intrinsics_index."
ToolError Args::error(std::string_view sentence) const { return ToolError(fmt::format("{} {}", name_, sentence)); }

// The expected text must read well after "to be". A string passed for a number yields "wants
// radius_px to be a number", the dash, then "got a string."
ToolError Args::wrong_type(std::string_view name, std::string_view expected, const Json& value) const {
  return error(fmt::format("wants {} to be {}{}got {}.", name, expected, kDash, kind_word(value)));
}

ToolError Args::missing(std::string_view name) const { return error(fmt::format("needs {}.", name)); }

// Looks at keys alone, so an unknown key is refused even when its value is null. All unknown keys
// are reported in one sentence, letting the caller fix them in one go.
Got<void> Args::reject_unknown(const std::vector<std::string_view>& allowed) const {
  // The names are quoted as a value is: as many whole ones as fit in its characters, then how many.
  std::string names;
  // Keeps counting after the list is cut, because the total is printed at the end.
  std::size_t unknown = 0;
  bool cut = false;
  for (const auto& [key, value] : object_.as_object()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == key;
    if (known) continue;
    ++unknown;
    if (cut) continue;
    std::string name = literal(key);
    // Measures the list as it would be with this name added, the 2 being the ", " between names.
    // With 100 characters gathered and a name of 15, 100 + 2 + 15 = 117 is held against the limit.
    const std::size_t joined = orvane_archive_io::character_count(names) + (names.empty() ? 0 : 2) +
                               orvane_archive_io::character_count(name);
    // The first name is let through whatever its length, so the sentence names at least one key.
    // After the first that doesn't fit, later ones are left out even if they are shorter, so the
    // names shown are the leading ones in object order.
    if (!names.empty() && joined > orvane_archive_io::kQuotedCharacters) {
      cut = true;
      continue;
    }
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (unknown == 0) return {};
  if (cut) names += fmt::format("\u2026 ({} names)", unknown);
  const std::string tail = allowed.empty() ? "it takes none" : fmt::format("it takes {}", fmt::join(allowed, ", "));
  return std::unexpected(error(fmt::format("has no argument {}{}{}.", names, kDash, tail)));
}

// Takes the allowed names from the tool's advertised schema instead of from the caller, so the two
// can't drift apart. It works only for a reader named "tool.field" whose field is described as an
// object with properties and a required list.
Got<void> Args::reject_unknown_nested() const {
  // These conditions depend on the program's own catalog and reader names, not on what the caller
  // sent. A mismatch therefore ends the process instead of becoming a refusal.
  const auto stop = [](const char* why) {
    fmt::print(stderr, "{}\n", why);
    std::abort();
  };
  // Splits at the first dot: the tool name is before it, and everything after it is looked up as a
  // single field name.
  const std::size_t dot = name_.find('.');
  if (dot == std::string_view::npos) stop("nested argument has a tool and field path");
  const catalog::ToolSpec* entry = catalog::CATALOG.find(name_.substr(0, dot));
  if (entry == nullptr) stop("nested argument belongs to an advertised tool");
  const Json* props = entry->input_schema.find("properties");
  const Json* field = props != nullptr && props->is_object() ? props->find(name_.substr(dot + 1)) : nullptr;
  const Json* inner = field != nullptr && field->is_object() ? field->find("properties") : nullptr;
  if (inner == nullptr || !inner->is_object()) stop("nested argument schema has object properties");
  const Json* required = field->find("required");
  if (required == nullptr || !required->is_array()) stop("nested argument schema lists required properties");
  // Holds views into the catalog's schema, not copies; they are needed only until reject_unknown()
  // has built its sentence.
  std::vector<std::string_view> allowed;
  for (const Json& r : required->as_array()) {
    if (!r.is_string()) stop("required property is a string");
    if (inner->find(r.as_string()) == nullptr) stop("required property is advertised");
  }
  // Optional properties go in first, in schema order, and the required ones follow in the order of
  // the required list. The order matters only for the "it takes" part of the refusal.
  for (const auto& [key, value] : inner->as_object()) {
    bool is_required = false;
    for (const Json& r : required->as_array()) is_required = is_required || r.as_string() == key;
    if (!is_required) allowed.push_back(key);
  }
  for (const Json& r : required->as_array()) allowed.push_back(r.as_string());
  return reject_unknown(allowed);
}

// The result has three states: an error for a wrong kind, an empty optional for an absent or null
// key, and otherwise the number. The other optional getters follow the same pattern, so callers
// must check the outer result before the inner one.
Got<std::optional<double>> Args::optional_f64(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) return std::unexpected(wrong_type(name, "a number", *v));
  return v->number_as_double();
}

Got<double> Args::required_f64(std::string_view name) const {
  auto v = optional_f64(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(name));
  // The first star opens the expected, the second the optional; both were checked just above.
  return **v;
}

Got<std::optional<std::uint64_t>> Args::optional_u64(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // A negative number is a number too, but it is refused here, with a sentence that spells out the
  // accepted range.
  if (!v->is_u64()) return std::unexpected(wrong_type(name, "a whole number, zero or more", *v));
  return v->as_u64();
}

Got<std::optional<std::size_t>> Args::optional_usize(std::string_view name) const {
  auto v = optional_u64(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  return static_cast<std::size_t>(**v);
}

Got<std::size_t> Args::required_usize(std::string_view name) const {
  auto v = optional_usize(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(name));
  return **v;
}

Got<std::optional<bool>> Args::optional_bool(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_bool()) return std::unexpected(wrong_type(name, "true or false", *v));
  return v->as_bool();
}

// Serves tools with a single on/off switch, so the argument name is fixed to "enabled". Leaving it
// out is refused rather than read as false.
Got<bool> Args::required_bool() const {
  auto v = optional_bool("enabled");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing("enabled"));
  return **v;
}

Got<std::optional<std::string>> Args::optional_string(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(wrong_type(name, "a string", *v));
  return v->as_string();
}

Got<std::string> Args::required_string(std::string_view name) const {
  auto v = optional_string(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(name));
  return std::move(**v);
}

Got<std::optional<std::string>> Args::optional_path(std::string_view name) const {
  auto v = optional_string(name);
  if (!v) return std::unexpected(v.error());
  // Searches the whole stored string, so a NUL in the middle is found too. Nothing else about the
  // path is checked here, not even whether it exists.
  if (*v && (*v)->find('\0') != std::string::npos) {
    return std::unexpected(error(fmt::format("wants {} to be a path{}{} contains a NUL character, which no path can hold.",
                                             name, kDash, literal(**v))));
  }
  return v;
}

Got<std::string> Args::required_path(std::string_view name) const {
  auto v = optional_path(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(name));
  return std::move(**v);
}

// Demands exactly N finite numbers; a longer array is refused, not cut. Three numbers for crop_px
// yield "wants crop_px to be an array of 4 numbers", the dash, then "got 3."
template <std::size_t N>
Got<std::array<double, N>> Args::numbers_of(std::string_view name, const Json& value) const {
  const std::string expected = fmt::format("an array of {} numbers", N);
  if (!value.is_array()) return std::unexpected(wrong_type(name, expected, value));
  const auto& items = value.as_array();
  if (items.size() != N) {
    return std::unexpected(error(fmt::format("wants {} to be {}{}got {}.", name, expected, kDash, items.size())));
  }
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!finite_number(items[i])) return std::unexpected(wrong_type(name, expected, value));
    out[i] = items[i].number_as_double();
  }
  return out;
}

template <std::size_t N>
Got<std::optional<std::array<double, N>>> Args::optional_numbers(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto got = numbers_of<N>(name, *v);
  if (!got) return std::unexpected(got.error());
  return *got;
}
// The template's body is in this source file, so other files can link only against the sizes
// listed here. Using another size elsewhere needs a line for it.
template Got<std::optional<std::array<double, 2>>> Args::optional_numbers<2>(std::string_view) const;
template Got<std::optional<std::array<double, 3>>> Args::optional_numbers<3>(std::string_view) const;
template Got<std::optional<std::array<double, 4>>> Args::optional_numbers<4>(std::string_view) const;

Got<Vector3> Args::required_vec3(std::string_view name) const {
  auto v = optional_numbers<3>(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(name));
  return **v;
}

Got<Quaternion> Args::required_vec4(std::string_view name) const {
  auto v = optional_numbers<4>(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(missing(name));
  return **v;
}

// Has its own sentence for a missing value, to show the [x, y] shape. The range isn't tied to any
// image here, so negative or fractional positions pass.
Got<Point2> Args::required_pixel_f64() const {
  auto v = optional_numbers<2>("pixel");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(error("needs pixel: a pixel [x, y]."));
  return **v;
}

// Reads the outer array as rows: [[1, 2], [3, 4]] gives m[0][1] = 2 and m[1][0] = 3. A flat array
// of four numbers is refused.
Got<std::optional<Matrix2>> Args::optional_affine(std::string_view name) const {
  const Json* v = find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const auto bad = [&] { return std::unexpected(wrong_type(name, "a 2x2 array of numbers", *v)); };
  if (!v->is_array() || v->as_array().size() != 2) return bad();
  Matrix2 m{};
  for (std::size_t r = 0; r < 2; ++r) {
    const Json& row = v->as_array()[r];
    if (!row.is_array() || row.as_array().size() != 2) return bad();
    for (std::size_t c = 0; c < 2; ++c) {
      if (!finite_number(row.as_array()[c])) return bad();
      m[r][c] = row.as_array()[c].number_as_double();
    }
  }
  return m;
}

Got<std::optional<float>> Args::radius() const {
  auto v = optional_f64("radius_px");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  // Written as a negated condition so that a NaN, for which every comparison is false, is refused
  // along with zero, negatives and infinity.
  if (!(**v > 0.0 && std::isfinite(**v))) {
    return std::unexpected(error(
        "wants radius_px to be a radius greater than zero, or absent for the median radius the image's own "
        "patches project to."));
  }
  return static_cast<float>(**v);
}

Got<std::optional<double>> Args::sigma_px() const {
  auto v = optional_f64("sigma_px");
  if (!v) return std::unexpected(v.error());
  // An empty result is not an error: it leaves the choice of the measured noise to the caller.
  if (!*v) return std::nullopt;
  if (!(**v > 0.0 && std::isfinite(**v))) {
    return std::unexpected(error(
        "wants sigma_px to be a noise level in pixels greater than zero, or absent for the reconstruction's "
        "measured reprojection noise."));
  }
  return **v;
}

Got<std::optional<Rect>> Args::crop() const {
  auto v = optional_numbers<4>("crop_px");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  // Has no full stop, so it can either end there or go on after a dash with the reason.
  constexpr std::string_view PLAIN = "wants crop_px to be [x, y, width, height] in whole pixels, with a width and a height";
  Rect rect{};
  for (std::size_t i = 0; i < 4; ++i) {
    const double x = (**v)[i];
    // 4294967295 is the largest 32-bit unsigned value, so the cast below can't overflow. Comparing
    // with floor() refuses fractions: 10.5 becomes 10 and no longer matches.
    if (x < 0.0 || x != std::floor(x) || x > 4294967295.0) return std::unexpected(error(fmt::format("{}.", PLAIN)));
    // Elements 0 and 1 are the corner and may be zero; 2 and 3 are the width and height and may
    // not. [0, 0, 640, 0] is refused at i = 3. Whether the crop lies inside the image isn't
    // checked here.
    if (i >= 2 && x == 0.0) {
      return std::unexpected(error(fmt::format("{}{}a crop with no area has nothing in it.", PLAIN, kDash)));
    }
    rect[i] = static_cast<std::uint32_t>(x);
  }
  return rect;
}

Got<CameraImageSel> Args::camera_image() const {
  const Json* v = find("camera_image");
  // Only an absent key gets this sentence. An explicit null passes this test and ends in the
  // wrong_type() refusal as "got null".
  if (v == nullptr) {
    return std::unexpected(error(fmt::format("needs camera_image{}an index, or the image's .zuvo relative path.", kDash)));
  }
  // A JSON number is taken as an index and a string as a name, so "12" in quotes is a name.
  // Neither is looked up here.
  if (v->is_u64()) return camera_image_sel::Index{static_cast<std::size_t>(v->as_u64())};
  if (v->is_string()) return camera_image_sel::Name{v->as_string()};
  return std::unexpected(wrong_type("camera_image", "an image index or an image name", *v));
}

Got<PointQuery> Args::point() const {
  const Json* v = find("point");
  if (v == nullptr) return std::unexpected(error(fmt::format("needs point{}an index, or a pt3d_<hash>_<index> id.", kDash)));
  if (v->is_u64()) return point_query::Index{static_cast<std::size_t>(v->as_u64())};
  if (v->is_string()) {
    auto q = parse_point_query(v->as_string());
    // The parser's refusal is already a whole sentence, so it is wrapped as it is, without the
    // reader's name that error() would add.
    if (!q) return std::unexpected(ToolError(q.error()));
    return *q;
  }
  return std::unexpected(wrong_type("point", "a point index or a point id", *v));
}

// Keeps the order and any repeats as given, and an empty array yields an empty list. Callers that
// need distinct or existing rows must see to that themselves.
Got<std::vector<std::size_t>> Args::observations() const {
  const Json* v = find("observations");
  if (v == nullptr) return std::unexpected(error("needs observations: an array of observation indexes."));
  constexpr std::string_view WORDS = "an array of observation indexes";
  if (!v->is_array()) return std::unexpected(wrong_type("observations", WORDS, *v));
  std::vector<std::size_t> out;
  for (const Json& item : v->as_array()) {
    // Passes the item rather than the array, so the sentence names the kind of the element that
    // failed.
    if (!item.is_u64()) return std::unexpected(wrong_type("observations", WORDS, item));
    out.push_back(static_cast<std::size_t>(item.as_u64()));
  }
  return out;
}

// Settles which of two arguments names the rows. The checks run in order: a badly typed
// observation, both given, neither given, several where only one is allowed, and last the contents
// of observations. An explicit null counts as not given for either.
Got<VerdictRows> Args::verdict_rows(bool several_allowed) const {
  auto one = optional_usize("observation");
  if (!one) return std::unexpected(one.error());
  const bool several = given("observations");
  if (*one) {
    if (several) return std::unexpected(error("takes observation or observations, not both."));
    return verdict_rows::One{**one};
  }
  if (!several) {
    return std::unexpected(
        error(several_allowed ? "needs observation, or observations to name several." : "needs observation."));
  }
  if (!several_allowed) {
    return std::unexpected(
        error("names several observations only to pin or unpin them; set in or out one observation at a time."));
  }
  // Can be dereferenced because given() returned true above, which means the key exists.
  const Json& v = *find("observations");
  if (v.is_array()) {
    auto list = observations();
    if (!list) return std::unexpected(list.error());
    return verdict_rows::Listed{std::move(*list)};
  }
  // Must match exactly; any other string falls through to the refusal.
  if (v.is_string() && v.as_string() == "all") return verdict_rows::All{};
  return std::unexpected(wrong_type("observations", "an array of observation indexes, or \"all\"", v));
}

// Absent, null and an empty array all give an empty list, meaning no overrides. Entries keep their
// order, and a repeated camera index is not merged.
Got<std::vector<CameraReleaseOverride>> Args::camera_releases() const {
  const Json* v = find("cameras");
  if (v == nullptr || v->is_null()) return std::vector<CameraReleaseOverride>{};
  constexpr std::string_view WORDS =
      "an array of objects, each with camera_intrinsics_index and optionally release_focal and release_distortion";
  if (!v->is_array()) return std::unexpected(wrong_type("cameras", WORDS, *v));
  std::vector<CameraReleaseOverride> out;
  for (const Json& item : v->as_array()) {
    if (!item.is_object()) return std::unexpected(wrong_type("cameras", WORDS, item));
    // A reader of its own, so refusals about an entry start with "bundle_adjust.cameras". It
    // refers to the item without copying it, so it mustn't outlive this pass of the loop.
    const Args nested("bundle_adjust.cameras", item);
    if (auto ok = nested.reject_unknown({"camera_intrinsics_index", "release_focal", "release_distortion"}); !ok) {
      return std::unexpected(ok.error());
    }
    auto index = nested.required_usize("camera_intrinsics_index");
    if (!index) return std::unexpected(index.error());
    auto focal = nested.optional_bool("release_focal");
    if (!focal) return std::unexpected(focal.error());
    auto distortion = nested.optional_bool("release_distortion");
    if (!distortion) return std::unexpected(distortion.error());
    // The two flags stay optional, so the receiver can tell "not mentioned" from an explicit
    // false.
    out.push_back(CameraReleaseOverride{*index, *focal, *distortion});
  }
  return out;
}

Got<std::vector<action_log::Actor>> Args::actors() const {
  using action_log::Actor;
  const Json* v = find("actors");
  if (v == nullptr || v->is_null()) return std::vector<Actor>{Actor::User, Actor::Mcp, Actor::Viewer};
  constexpr std::string_view WORDS = "an array of actor names";
  if (!v->is_array()) return std::unexpected(wrong_type("actors", WORDS, *v));
  // An absent list means every actor, while an empty one is refused: taken literally it would
  // select nothing.
  if (v->as_array().empty()) {
    return std::unexpected(error(fmt::format(
        "was given an empty actors, which can return nothing{}omit it for every actor, or name some of {}.", kDash,
        Actor::all_wire_names())));
  }
  std::vector<Actor> out;
  for (const Json& item : v->as_array()) {
    if (!item.is_string()) return std::unexpected(error(fmt::format("wants actors to be {}{}got an array.", WORDS, kDash)));
    std::optional<Actor> found;
    for (Actor a : {Actor::User, Actor::Mcp, Actor::Viewer}) {
      if (a.wire_name() == item.as_string()) found = a;
    }
    if (!found) {
      return std::unexpected(error(fmt::format("does not know the actor {}{}the actors are {}.", literal(item.as_string()),
                                               kDash, Actor::all_wire_names())));
    }
    // A repeated actor is kept once, at its first place, so the result holds at most three
    // entries.
    bool seen = false;
    for (Actor a : out) seen = seen || a == *found;
    if (!seen) out.push_back(*found);
  }
  return out;
}

Got<std::optional<std::uint64_t>> Args::widget() const {
  auto text = optional_string("widget");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  if (auto id = hex_id(**text)) return *id;
  return std::unexpected(
      error("wants widget to be a widget id as get_widgets reports one: 16 hex digits, like \"003233f928812d8a\"."));
}

// The accepted names come from the dock module, both for the lookup and for the lists in the
// refusals, so a new panel needs no change here.
Got<dock::Tab> Args::panel() const {
  auto text = optional_string("panel_name");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(error(fmt::format("needs panel_name{}one of {}.", kDash, dock::all_tab_wire_names())));
  if (auto tab = dock::tab_from_wire_name(**text)) return *tab;
  return std::unexpected(error(
      fmt::format("does not know the panel {}{}the panels are {}.", literal(**text), kDash, dock::all_tab_wire_names())));
}

Got<Key> Args::key() const {
  auto text = optional_string("key");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(error(fmt::format("needs key: {}", key_names())));
  if (auto k = key_from_name(**text)) return *k;
  // Repeats the full key list, then points to the separate argument, since a caller may have
  // written a combination such as "ctrl+C" as one key.
  return std::unexpected(error(
      fmt::format("does not know the key {}. {} Modifiers go in modifiers, not in key.", literal(**text), key_names())));
}

Got<input::ModifierKeys> Args::modifier_keys() const {
  input::ModifierKeys keys;
  const Json* v = find("modifiers");
  if (v == nullptr || v->is_null()) return keys;
  constexpr std::string_view WORDS = "an array of modifier names";
  if (!v->is_array()) return std::unexpected(wrong_type("modifiers", WORDS, *v));
  for (const Json& item : v->as_array()) {
    if (!item.is_string()) return std::unexpected(error(fmt::format("wants modifiers to be {}{}got an array.", WORDS, kDash)));
    const std::string& name = item.as_string();
    // Each name only sets its flag, so order and repeats make no difference. Names match exactly,
    // in lower case.
    if (name == "shift") keys.shift = true;
    else if (name == "control") keys.control = true;
    else if (name == "alt") keys.alt = true;
    else if (name == "command") keys.command = true;
    else {
      return std::unexpected(error(fmt::format(
          "does not know the modifier {}{}the modifiers are shift, control, alt, command.", literal(name), kDash)));
    }
  }
  return keys;
}

// Reads a string that stands for one of a few options; checking which one is left to the caller.
// When missing_sentence isn't empty, a successful result is sure to hold a value, and stage(),
// verdict(), normal_step() and edge() dereference it on that ground. With an empty sentence the
// caller must handle an absent value.
Got<std::optional<std::string>> Args::choice(std::string_view key, std::string_view missing_sentence) const {
  auto text = optional_string(key);
  if (!text) return std::unexpected(text.error());
  if (!*text && !missing_sentence.empty()) return std::unexpected(error(missing_sentence));
  return *text;
}

Got<int> Args::mouse_button() const {
  auto text = choice("mouse_button", {});
  if (!text) return std::unexpected(text.error());
  // The left button is the default, so the empty optional has to be tested before the text is
  // read.
  if (!*text || **text == "left") return 0;
  if (**text == "right") return 1;
  if (**text == "middle") return 2;
  return std::unexpected(error(
      fmt::format("does not know the mouse button {}{}the buttons are left, middle and right.", literal(**text), kDash)));
}

Got<StageKind> Args::stage() const {
  auto text = choice("stage", fmt::format("needs stage{}cluster or track.", kDash));
  if (!text) return std::unexpected(text.error());
  if (**text == "cluster") return StageKind::Cluster;
  if (**text == "track") return StageKind::Track;
  return std::unexpected(
      error(fmt::format("does not know the stage {}{}the stages are cluster and track.", literal(**text), kDash)));
}

Got<VerdictAction> Args::verdict() const {
  auto text = choice("verdict", fmt::format("needs verdict{}one of in, out, pin and unpin.", kDash));
  if (!text) return std::unexpected(text.error());
  // In and out share one alternative that carries the verdict, while pin and unpin are
  // alternatives of their own and carry nothing.
  if (**text == "in") return verdict_action::Set{Verdict::In};
  if (**text == "out") return verdict_action::Set{Verdict::Out};
  if (**text == "pin") return verdict_action::Pin{};
  if (**text == "unpin") return verdict_action::Unpin{};
  return std::unexpected(
      error(fmt::format("does not know the verdict {}{}it is one of in, out, pin and unpin.", literal(**text), kDash)));
}

Got<NormalStep> Args::normal_step() const {
  auto text = choice("method", fmt::format("needs method{}photometric, finite_difference or grid_plane.", kDash));
  if (!text) return std::unexpected(text.error());
  // Read here, but its error is looked at only inside the branches, so an unknown method is
  // reported ahead of a badly typed pieces.
  auto pieces = optional_usize("pieces");
  // Put off until a method is recognised, and run after the check of pieces, so a call with both
  // badly typed hears about pieces first.
  const auto overlap = [&] { return optional_f64("overlap_percent"); };
  if (**text == "photometric") {
    if (!pieces) return std::unexpected(pieces.error());
    auto o = overlap();
    if (!o) return std::unexpected(o.error());
    // Photometric uses neither setting, so giving one is refused instead of being quietly ignored.
    // A null counts as not given and passes.
    if (*pieces || *o) {
      return std::unexpected(error("takes pieces and overlap_percent only with method finite_difference or grid_plane."));
    }
    return normal_step::Photometric{};
  }
  if (**text == "finite_difference" || **text == "grid_plane") {
    if (!pieces) return std::unexpected(pieces.error());
    auto o = overlap();
    if (!o) return std::unexpected(o.error());
    // The two remaining methods share these defaults: 2 pieces and no overlap. A call with pieces
    // 4 and nothing else gives {4, 0.0}.
    const std::size_t n = pieces->value_or(2);
    const double percent = o->value_or(0.0);
    if (**text == "grid_plane") return normal_step::GridPlane{n, percent};
    return normal_step::FiniteDifference{n, percent};
  }
  return std::unexpected(error(fmt::format(
      "does not know the method {}{}the methods are photometric, finite_difference and grid_plane.", literal(**text), kDash)));
}

Got<std::optional<Edge>> Args::optional_edge() const {
  auto text = optional_string("moved_edge");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  auto e = Edge::parse(**text);
  // The parser's text goes through error(), so it is expected to read on after the reader's name.
  if (!e) return std::unexpected(error(e.error()));
  return *e;
}

Got<Edge> Args::edge() const {
  auto text = choice("edge", "needs edge.");
  if (!text) return std::unexpected(text.error());
  auto e = Edge::parse(**text);
  if (!e) return std::unexpected(error(e.error()));
  return *e;
}

Got<std::optional<std::string>> Args::new_item_label() const {
  auto text = optional_string("label");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  // The rules for a label belong to the bench module; this function only words its refusals. An
  // accepted label is returned unchanged, without trimming.
  auto ok = orvane_core::bench::check_label(**text);
  if (ok) return *text;
  namespace be = orvane_core::bench::bench_error;
  if (std::holds_alternative<be::EmptyLabel>(ok.error().error)) {
    return std::unexpected(error("wants label to be something other than whitespace."));
  }
  // Shows the character in a printable form, since a raw control character would be invisible or
  // would garble the message.
  if (const auto* c = std::get_if<be::ControlCharacter>(&ok.error().error)) {
    return std::unexpected(error(fmt::format("wants label without a control character{}got one holding {}.", kDash,
                                             orvane_core::bench::debug_char(c->character))));
  }
  // Catches whatever other reasons the bench has for refusing, using its own wording, so a new
  // rule there still gives a full sentence here.
  return std::unexpected(error(fmt::format("cannot take that label: {}.", ok.error().message())));
}

}  // namespace vyo_explorer::mcp::tools
