#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_archive_io {

// Element types of array entries, as named inside entry names.
enum class ElementType { uint8, uint32, uint64, uint128, float32, float64 };

// "uint8", "uint32", "uint64", "uint128", "float32", "float64".
std::string_view element_type_name(ElementType type);
// 1, 4, 8, 16, 4, 8.
std::size_t element_type_size(ElementType type);
std::optional<ElementType> element_type_from_name(std::string_view name);

// A JSON entry's name: path + ".json.zst" ("cameras/metadata" -> "cameras/metadata.json.zst").
std::string json_entry_name(std::string_view path);

// An array entry's name: path, "." and each dimension in decimal (outermost first), "." and the
// element-type name, ".zst". array_entry_name("points3d/positions_xyzw", {n, 4}, float64) gives
// "points3d/positions_xyzw.<n>.4.float64.zst". `dims` must not be empty.
std::string array_entry_name(std::string_view path, std::span<const std::uint64_t> dims, ElementType type);
std::string array_entry_name(std::string_view path, std::initializer_list<std::uint64_t> dims, ElementType type);

// The shape an array entry's name carries.
struct ArrayShape {
  std::string path;                 // the name before the first dimension
  std::vector<std::uint64_t> dims;  // outermost first; dims[0] is the row count
  ElementType type = ElementType::uint8;

  // Product of the dimensions; nullopt when it overflows 64 bits.
  std::optional<std::uint64_t> element_count() const;
  // element_count() times the element size; nullopt on overflow.
  std::optional<std::uint64_t> byte_length() const;
};

// Reads the shape back from an array entry's name; nullopt when the name is not of that form
// (dimensions must be plain decimal without sign or leading zeros, type one of the table).
std::optional<ArrayShape> parse_array_entry_name(std::string_view name);

// True for names ending in ".json.zst".
bool is_json_entry_name(std::string_view name);

}  // namespace orvane_archive_io
