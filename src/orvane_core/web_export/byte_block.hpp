#pragma once

// Typed little-endian arrays packed into one buffer, with a descriptor per array, for a viewer to read
// in place once the buffer's base64 text is decoded.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/json_value.hpp"

namespace orvane_core::web_export {

// Every array starts at a multiple of 4 bytes: 1- and 2-byte arrays are padded with zeros after them.
struct ByteBlock {
  std::vector<std::uint8_t> bytes;
  orvane_archive_io::JsonValue arrays = orvane_archive_io::JsonValue::object();

  // {"components", "count", "offset" (the current length), "type"} under `name`, replacing one there.
  void describe(std::string_view name, std::string_view type, std::size_t components, std::size_t count);
  // 3-vectors: the length must be a multiple of 3.
  void push_f32(std::string_view name, std::span<const float> values);
  void push_u32(std::string_view name, std::span<const std::uint32_t> values);
  void push_u16(std::string_view name, std::span<const std::uint16_t> values);
  // `components` bytes per element; the length must be a multiple of it.
  void push_u8(std::string_view name, std::size_t components, std::span<const std::uint8_t> values);

  // The whole buffer as standard base64 with "=" padding.
  std::string base64() const;

private:
  void pad_to_4();
};

// RFC 4648 base64, standard alphabet, "=" padding, one line.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace orvane_core::web_export
