/*
 * Converts 128-bit digests to and from bytes and hexadecimal text, and computes them with xxHash
 * in one call or as a stream. Both text and byte forms put the most significant part first, so
 * they do not depend on the machine's byte order. SectionDigests builds on the other parts: it
 * hashes each payload, turns the digest into 16 bytes and feeds those to its stream.
 */
#include "orvane_archive_io/digest.hpp"

#include <xxhash.h>

namespace orvane_archive_io {

DigestBytes digest_to_bytes(Digest d) {
  DigestBytes b{};
  // Fills from the last byte back, so b[15] takes the lowest eight bits. The index is signed
  // because the loop ends at -1.
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d & 0xFF);
    d >>= 8;
  }
  return b;
}

Digest digest_from_bytes(const DigestBytes& b) {
  Digest d = 0;
  // Sixteen shifts of eight bits fill the 128 bits exactly, with b[0] ending up on top.
  for (std::uint8_t byte : b) d = (d << 8) | byte;
  return d;
}

Digest xxh128(std::span<const std::uint8_t> bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return make_digest(h.high64, h.low64);
}

Digest xxh128(std::string_view text) { return xxh128(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); }

std::string format_hash(Digest d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 31; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = kHex[static_cast<unsigned>(d & 0xF)];
    d >>= 4;
  }
  return s;
}

std::optional<Digest> parse_hash(std::string_view text) {
  // Checking the length first means the 32 shifts of four bits below cannot push a digit out of
  // the 128-bit value.
  if (text.size() != 32) return std::nullopt;
  Digest d = 0;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    d = (d << 4) | static_cast<unsigned>(v);
  }
  return d;
}

// Owns the xxHash state for one stream. The reset must precede the first update, so the
// constructor does it.
struct Xxh3Stream::State {
  XXH3_state_t* s = XXH3_createState();
  State() { XXH3_128bits_reset(s); }
  ~State() { XXH3_freeState(s); }
};

Xxh3Stream::Xxh3Stream() : state_(std::make_unique<State>()) {}
// Moving leaves the source without a state; afterwards it may only be assigned to or destroyed.
Xxh3Stream::Xxh3Stream(Xxh3Stream&&) noexcept = default;
Xxh3Stream& Xxh3Stream::operator=(Xxh3Stream&&) noexcept = default;
Xxh3Stream::~Xxh3Stream() = default;

void Xxh3Stream::update(std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer, and skipping it leaves the digest unchanged.
  if (!bytes.empty()) XXH3_128bits_update(state_->s, bytes.data(), bytes.size());
}

void Xxh3Stream::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Digest Xxh3Stream::digest() const {
  const XXH128_hash_t h = XXH3_128bits_digest(state_->s);
  return make_digest(h.high64, h.low64);
}

void SectionDigests::push(Digest d) {
  const DigestBytes b = digest_to_bytes(d);
  stream_.update(std::span<const std::uint8_t>(b));
}

// Hashing each payload first makes boundaries count: "ab" then "c" feeds 32 bytes, while "abc"
// feeds 16.
void SectionDigests::push_bytes(std::span<const std::uint8_t> bytes) { push(xxh128(bytes)); }

void SectionDigests::push_bytes(std::string_view text) { push(xxh128(text)); }

Digest SectionDigests::finish() const { return stream_.digest(); }

}  // namespace orvane_archive_io
