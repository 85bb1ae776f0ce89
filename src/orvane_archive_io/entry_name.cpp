/*
 * Builds entry names from a path, dimensions and element type, and reads the shape back from such
 * a name. One table supplies the type names and sizes for both directions. Parsing works from the
 * end of the name, because the path may itself contain dots. Dimension products are checked for
 * overflow, since the numbers in a name can be arbitrarily large.
 */
#include "orvane_archive_io/entry_name.hpp"

#include <array>
#include <charconv>

namespace orvane_archive_io {

namespace {
struct TypeInfo {
  ElementType type;
  std::string_view name;
  std::size_t size;
};
// A new element type needs a row here as well as an enumerator; without one it would be named
// "uint8" with size 1 by the fallbacks below.
constexpr std::array<TypeInfo, 6> kTypes{{{ElementType::uint8, "uint8", 1},
                                          {ElementType::uint32, "uint32", 4},
                                          {ElementType::uint64, "uint64", 8},
                                          {ElementType::uint128, "uint128", 16},
                                          {ElementType::float32, "float32", 4},
                                          {ElementType::float64, "float64", 8}}};

constexpr std::string_view kJsonSuffix = ".json.zst";
constexpr std::string_view kZstSuffix = ".zst";

// Plain decimal without sign or leading zeros ("0" itself allowed).
std::optional<std::uint64_t> parse_dimension(std::string_view s) {
  // Refusing leading zeros keeps one spelling per number: "007" would otherwise read as 7 and be
  // written back as "7".
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits beyond 18446744073709551615 make from_chars report an error, so the component does not
  // count as a dimension.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::string_view element_type_name(ElementType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.name;
  }
  return "uint8";
}

std::size_t element_type_size(ElementType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.size;
  }
  return 1;
}

std::optional<ElementType> element_type_from_name(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.name == name) return t.type;
  }
  return std::nullopt;
}

std::string json_entry_name(std::string_view path) {
  std::string s(path);
  s += kJsonSuffix;
  return s;
}

// For the shape to read back unchanged, the path must not itself end in a numeric component: path
// "a.7" with dimension 2 gives "a.7.2.uint8.zst", which parses as path "a" with dimensions 7 and
// 2.
std::string array_entry_name(std::string_view path, std::span<const std::uint64_t> dims, ElementType type) {
  std::string s(path);
  for (std::uint64_t d : dims) {
    s += '.';
    s += std::to_string(d);
  }
  s += '.';
  s += element_type_name(type);
  s += kZstSuffix;
  return s;
}

std::string array_entry_name(std::string_view path, std::initializer_list<std::uint64_t> dims, ElementType type) {
  return array_entry_name(path, std::span<const std::uint64_t>(dims.begin(), dims.size()), type);
}

std::optional<std::uint64_t> ArrayShape::element_count() const {
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) {
    // Divides before multiplying, so the product never wraps. The test for zero avoids a division
    // by zero, and a zero dimension then makes the count 0.
    if (d != 0 && n > UINT64_MAX / d) return std::nullopt;
    n *= d;
  }
  return n;
}

std::optional<std::uint64_t> ArrayShape::byte_length() const {
  auto n = element_count();
  if (!n) return std::nullopt;
  const std::uint64_t size = element_type_size(type);
  // The count can fit where the bytes do not: 2^61 float64 elements would need 2^64 bytes, one
  // more than fits, and give nullopt.
  if (*n > UINT64_MAX / size) return std::nullopt;
  return *n * size;
}

std::optional<ArrayShape> parse_array_entry_name(std::string_view name) {
  if (!name.ends_with(kZstSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kZstSuffix.size());
  const auto type_dot = rest.rfind('.');
  if (type_dot == std::string_view::npos) return std::nullopt;
  // This also turns away JSON entries: "names.json.zst" leaves "json" as the type, which the table
  // does not have.
  auto type = element_type_from_name(rest.substr(type_dot + 1));
  if (!type) return std::nullopt;
  rest = rest.substr(0, type_dot);
  // Dimensions run back from the type to the first component that is not a number; the field's
  // own name lies in the last path component, so stop at a slash.
  std::vector<std::uint64_t> dims;
  // For "points.v2.10.4.float64.zst" the loop takes 4, then 10, and stops at "v2", leaving the
  // path "points.v2".
  for (;;) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) break;
    const std::string_view part = rest.substr(dot + 1);
    if (part.find('/') != std::string_view::npos) break;
    auto d = parse_dimension(part);
    if (!d) break;
    dims.push_back(*d);
    rest = rest.substr(0, dot);
  }
  // At least one dimension and a field name are required, so "a.uint8.zst", ".3.uint8.zst" and
  // "a/.3.uint8.zst" are all rejected.
  if (dims.empty() || rest.empty() || rest.back() == '/') return std::nullopt;
  ArrayShape shape;
  shape.path = std::string(rest);
  // The loop collected the innermost dimension first, so the order is reversed here: 4, 10 becomes
  // 10, 4.
  shape.dims.assign(dims.rbegin(), dims.rend());
  shape.type = *type;
  return shape;
}

bool is_json_entry_name(std::string_view name) { return name.ends_with(kJsonSuffix); }

}  // namespace orvane_archive_io
