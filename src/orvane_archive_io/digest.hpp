#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane_archive_io {

// A digest: the XXH3-128 value (seed 0, standard parameters) of a payload, section or file.
__extension__ typedef unsigned __int128 Digest;

// A digest as stored in `uint128` array entries: 16 bytes, most significant first.
using DigestBytes = std::array<std::uint8_t, 16>;

inline constexpr Digest make_digest(std::uint64_t high, std::uint64_t low) {
  return (static_cast<Digest>(high) << 64) | low;
}
inline constexpr std::uint64_t digest_high(Digest d) { return static_cast<std::uint64_t>(d >> 64); }
inline constexpr std::uint64_t digest_low(Digest d) { return static_cast<std::uint64_t>(d); }

DigestBytes digest_to_bytes(Digest d);
Digest digest_from_bytes(const DigestBytes& b);

// XXH3-128 of `bytes`.
Digest xxh128(std::span<const std::uint8_t> bytes);
Digest xxh128(std::string_view text);

// 32 lower-case hexadecimal digits, most significant first, zero-padded.
std::string format_hash(Digest d);
// The inverse of format_hash: exactly 32 hexadecimal digits (either case); nullopt otherwise.
std::optional<Digest> parse_hash(std::string_view text);

// A running XXH3-128 over concatenated bytes (the "concatenated payloads" section digest, and the
// state write_binary_entry_hashed feeds). Move-only.
class Xxh3Stream {
public:
  Xxh3Stream();
  Xxh3Stream(Xxh3Stream&&) noexcept;
  Xxh3Stream& operator=(Xxh3Stream&&) noexcept;
  ~Xxh3Stream();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far (the stream may go on).
  Digest digest() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Combines digests: the XXH3-128 of their 16-byte forms, in the order fed.
class SectionDigests {
public:
  // Feeds the digest's 16 bytes, high half big-endian then low half big-endian.
  void push(Digest d);
  // push(xxh128(bytes)).
  void push_bytes(std::span<const std::uint8_t> bytes);
  void push_bytes(std::string_view text);
  // The digest of everything fed; with nothing fed, the digest of the empty string.
  Digest finish() const;

private:
  Xxh3Stream stream_;
};

}  // namespace orvane_archive_io
