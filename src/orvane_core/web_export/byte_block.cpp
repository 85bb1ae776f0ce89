/*
 * Packs typed arrays into one byte buffer and turns it into base64 text. Each push first records
 * the array's descriptor and then appends its bytes, because the recorded offset is the buffer
 * length at that moment. The 1- and 2-byte arrays are followed by zero padding, so the next push
 * again starts on a multiple of 4.
 */
#include "orvane_core/web_export/byte_block.hpp"

#include <bit>
#include <cstring>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::web_export {

namespace {

// T must be 2 or 4 bytes wide: the big-endian branch swaps through a 32-bit word when the size is
// 4 and a 16-bit word otherwise.
template <class T>
void append_le(std::vector<std::uint8_t>& out, std::span<const T> values) {
  const std::size_t at = out.size();
  out.resize(at + values.size() * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may have a null data(), which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto v = std::byteswap(std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>(values[i]));
      std::memcpy(out.data() + at + i * sizeof(T), &v, sizeof(T));
    }
  }
}

}  // namespace

void ByteBlock::describe(std::string_view name, std::string_view type, std::size_t components, std::size_t count) {
  orvane_archive_io::JsonValue d = orvane_archive_io::JsonValue::object();
  d["components"] = static_cast<std::uint64_t>(components);
  d["count"] = static_cast<std::uint64_t>(count);
  d["offset"] = static_cast<std::uint64_t>(bytes.size());
  d["type"] = std::string(type);
  arrays[std::string(name)] = std::move(d);
}

void ByteBlock::push_f32(std::string_view name, std::span<const float> values) {
  ORVANE_CHECK(values.size() % 3 == 0, "f32 arrays hold 3-vectors");
  describe(name, "f32", 3, values.size() / 3);
  append_le(bytes, values);
}

void ByteBlock::push_u32(std::string_view name, std::span<const std::uint32_t> values) {
  describe(name, "u32", 1, values.size());
  append_le(bytes, values);
}

void ByteBlock::push_u16(std::string_view name, std::span<const std::uint16_t> values) {
  describe(name, "u16", 1, values.size());
  append_le(bytes, values);
  pad_to_4();
}

void ByteBlock::push_u8(std::string_view name, std::size_t components, std::span<const std::uint8_t> values) {
  ORVANE_CHECK(components > 0 && values.size() % components == 0, "u8 arrays hold whole elements");
  describe(name, "u8", components, values.size() / components);
  bytes.insert(bytes.end(), values.begin(), values.end());
  pad_to_4();
}

// Rounds the length up to a multiple of 4: 6 bytes become 8, and 8 stay 8.
void ByteBlock::pad_to_4() { bytes.resize((bytes.size() + 3) / 4 * 4, 0); }

std::string ByteBlock::base64() const { return base64_encode(bytes); }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make a 24-bit number that is cut into four 6-bit indexes from the top: "foo" is
    // 0x666f6f, which gives 25, 38, 61, 47 and so "Zm9v".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left. The missing low bits stay zero: "f" gives 0x660000, indexes 25
    // and 32, then two "=" signs, "Zg==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace orvane_core::web_export
