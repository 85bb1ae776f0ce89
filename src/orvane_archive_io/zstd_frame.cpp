/*
 * Compresses and decompresses zstd frames for archive entries and bounds how much a frame may
 * expand. Compression goes through one context and scratch buffer per thread. Decoding takes a
 * limit derived from the entry's name, stored size or expected length, then runs a streaming loop
 * that writes into a growing target, or into a throwaway scratch when only the length is wanted.
 * Sizes recorded in frames serve as hints, early refusals and message text; the bytes actually
 * produced decide the result. Decoders on one thread share a context, so one decode must end
 * before the next begins.
 */
#include "orvane_archive_io/zstd_frame.hpp"
#include "orvane_archive_io/zstd_count.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include "orvane_archive_io/entry_name.hpp"

namespace orvane_archive_io {

namespace {
constexpr std::size_t kMiB = std::size_t{1} << 20;

ArchiveIoError decompression_failed(std::string_view name, std::string_view cause) {
  return ArchiveIoError::invalid_format(fmt::format("zstd decompression failed for {}: {}", name, cause));
}

// The sum of the content sizes the frames record; nullopt when a frame records none or is malformed.
std::optional<std::uint64_t> recorded_content_size(std::span<const std::uint8_t> stored) {
  std::uint64_t total = 0;
  std::size_t at = 0;
  while (at < stored.size()) {
    // Several frames may stand back to back, so the walk reads one header, finds that frame's end
    // and goes on from there. Empty input gives 0, not nullopt; the decoders refuse it separately.
    const unsigned long long size = ZSTD_getFrameContentSize(stored.data() + at, stored.size() - at);
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    const std::size_t frame = ZSTD_findFrameCompressedSize(stored.data() + at, stored.size() - at);
    // A zero length would keep the walk in place forever.
    if (ZSTD_isError(frame) || frame == 0) return std::nullopt;
    if (size > UINT64_MAX - total) return std::nullopt;
    total += size;
    at += frame;
  }
  return total;
}

// One decompression context per thread, reset before each use instead of made afresh.
struct ThreadDCtx {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~ThreadDCtx() { ZSTD_freeDCtx(ctx); }
};
// Borrows the thread's context for one decode. Two of these alive on one thread would share the
// context, and constructing the second would reset the decode of the first.
struct DCtx {
  // A context that grew a large window for one frame gives it back, so that the thread does not
  // keep that memory after the entry is done.
  static constexpr std::size_t kKeptContextBytes = std::size_t{16} << 20;
  ThreadDCtx& mine;
  ZSTD_DCtx* ctx;
  DCtx() : mine(thread_context()), ctx(mine.ctx) {
    // Parameters are reset along with the session because decode_chunks_into may set the
    // stable-output parameter, which must not carry over to a decode whose buffer moves.
    if (ctx != nullptr) ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  }
  ~DCtx() {
    if (ctx != nullptr && ZSTD_sizeof_DCtx(ctx) > kKeptContextBytes) {
      ZSTD_freeDCtx(ctx);
      // Creation can fail and leave null here; the next decode on this thread then finds a null
      // context and reports failure.
      mine.ctx = ZSTD_createDCtx();
    }
  }
  DCtx(const DCtx&) = delete;
  DCtx& operator=(const DCtx&) = delete;

  static ThreadDCtx& thread_context() {
    thread_local ThreadDCtx context;
    return context;
  }
};

// One compression context per thread, and its output scratch, kept between entries; a one-shot
// compression with a context gives the same frame as ZSTD_compress.
struct ThreadCCtx {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::unique_ptr<std::uint8_t[]> scratch;
  std::size_t scratch_size = 0;
  ~ThreadCCtx() { ZSTD_freeCCtx(ctx); }
  // Growing discards the old contents and invalidates pointers handed out before. The buffer does
  // not shrink, so it stays as large as the thread's largest request.
  std::uint8_t* room(std::size_t bytes) {
    if (bytes > scratch_size) {
      scratch.reset(new std::uint8_t[bytes]);  // uninitialised: zstd writes before anything reads
      scratch_size = bytes;
    }
    return scratch.get();
  }
};

ThreadCCtx& thread_cctx() {
  thread_local ThreadCCtx mine;
  return mine;
}

// Compresses into the caller's buffer and returns the frame's length. A null context and a zstd
// error, such as a buffer that is too small, both come back as an invalid-format error.
std::expected<std::size_t, ArchiveIoError> compress_with(ZSTD_CCtx* ctx, std::span<const std::uint8_t> bytes, int level,
                                                        std::span<std::uint8_t> out) {
  if (ctx == nullptr) return std::unexpected(ArchiveIoError::invalid_format("zstd compression failed: out of memory"));
  const std::size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) {
    return std::unexpected(
        ArchiveIoError::invalid_format(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n))));
  }
  return n;
}
}  // namespace

// Output room that suffices for any input of this size, even one that does not compress; buffers
// for zstd_compress_into can be sized with it.
std::size_t zstd_frame_bound(std::size_t size) { return ZSTD_compressBound(size); }

std::expected<std::size_t, ArchiveIoError> zstd_compress_into(std::span<const std::uint8_t> bytes, int level,
                                                             std::span<std::uint8_t> out) {
  return compress_with(thread_cctx().ctx, bytes, level, out);
}

// The returned span points into this thread's scratch and holds only until the next
// zstd_compress_scratch or zstd_compress on the same thread. Copy it to keep it, as zstd_compress
// does.
std::expected<std::span<const std::uint8_t>, ArchiveIoError> zstd_compress_scratch(std::span<const std::uint8_t> bytes,
                                                                                 int level) {
  ThreadCCtx& mine = thread_cctx();
  const std::size_t bound = ZSTD_compressBound(bytes.size());
  // Without a context no scratch is allocated; compress_with then returns its error before it
  // looks at the null buffer.
  std::uint8_t* out = mine.ctx == nullptr ? nullptr : mine.room(bound);
  auto n = compress_with(mine.ctx, bytes, level, {out, bound});
  if (!n) return std::unexpected(std::move(n.error()));
  return std::span<const std::uint8_t>(out, *n);
}

std::expected<Bytes, ArchiveIoError> zstd_compress(std::span<const std::uint8_t> bytes, int level) {
  auto frame = zstd_compress_scratch(bytes, level);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return Bytes(frame->begin(), frame->end());
}

// Twice the expected size plus 1 MiB, so that a payload of the wrong length can usually be decoded
// and its real length reported. For 1,000 expected bytes the limit is 1,050,576. Sizes whose
// double would overflow get the largest size_t.
std::size_t payload_limit_for_size(std::uint64_t expected_bytes) {
  const std::uint64_t max = std::numeric_limits<std::size_t>::max();
  if (expected_bytes > (max - kMiB) / 2) return max;
  return static_cast<std::size_t>(2 * expected_bytes + kMiB);
}

// The stored size times the allowed ratio, but at least the floor, so that small entries that
// compress very well still pass. The product stops at the 64-bit maximum instead of wrapping round
// to a small limit.
std::size_t bomb_limit(std::uint64_t stored_size) {
  const std::uint64_t ratio_bytes = stored_size > UINT64_MAX / kJsonBombRatio ? UINT64_MAX : stored_size * kJsonBombRatio;
  return static_cast<std::size_t>(std::max<std::uint64_t>(kJsonBombFloorBytes, ratio_bytes));
}

std::size_t json_payload_limit(std::uint64_t stored_size) {
  return std::min(bomb_limit(stored_size), kMaxJsonPayloadBytes);
}

// JSON is tested first and gets its fixed cap. A name without a shape, or with a shape whose byte
// length cannot be represented, gets no limit from here; decode_zst refuses the latter before
// asking.
std::size_t payload_limit_for_name(std::string_view entry_name) {
  if (is_json_entry_name(entry_name)) return kMaxJsonPayloadBytes;
  if (auto shape = parse_array_entry_name(entry_name)) {
    if (auto bytes = shape->byte_length()) return payload_limit_for_size(*bytes);
  }
  return std::numeric_limits<std::size_t>::max();
}

namespace zstd_detail {

namespace {
// The first capacity: what the stored bytes plausibly expand to, never more than the limit or the
// recorded size (a frame may record any size; only the bytes it produces earn memory).
std::size_t initial_capacity(std::size_t stored_size, std::size_t limit, std::optional<std::uint64_t> declared) {
  constexpr std::size_t kMinStart = 64 * 1024;
  constexpr std::size_t kExpansion = 8;
  // For 1,000 stored bytes this starts at 8 * 1,000 + 65,536 = 73,536. A recorded size of 5,000
  // lowers it to 5,000, while a recorded size of a terabyte leaves it unchanged.
  std::size_t start = stored_size > (SIZE_MAX - kMinStart) / kExpansion ? SIZE_MAX : stored_size * kExpansion + kMinStart;
  if (declared && *declared < start) start = static_cast<std::size_t>(*declared);
  return std::min(start, limit);
}
}  // namespace

// Decodes all frames in `stored` into the target, growing it as output arrives. Going over the
// limit is not an error here: it returns over_limit with the target full, and the caller words the
// message. Corrupt or incomplete input is an error. With exact_size the limit is taken as the true
// length and requested at once.
std::expected<DecodeOutcome, ArchiveIoError> decode_into(std::string_view entry_name,
                                                         std::span<const std::uint8_t> stored, std::size_t limit,
                                                         DecodeTarget& target, bool exact_size) {
  DecodeOutcome result;
  if (stored.empty()) return std::unexpected(decompression_failed(entry_name, "incomplete frame"));
  result.declared_size = recorded_content_size(stored);

  DCtx dctx;
  if (dctx.ctx == nullptr) return std::unexpected(decompression_failed(entry_name, "out of memory"));
  std::span<std::uint8_t> out =
      target.grow(exact_size ? limit : initial_capacity(stored.size(), limit, result.declared_size));
  // The target may hand back more room than requested; the limit still holds.
  std::size_t capacity = std::min(out.size(), limit);
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  // Return value of the latest decoder call: 0 once a frame is fully decoded and flushed. Starting
  // at 1 means nothing counts as complete before the first call.
  std::size_t last = 1;
  for (;;) {
    // Every frame complete and no input left: asking the decoder again would start a new frame.
    if (last == 0 && in.pos == in.size) break;
    if (produced == capacity) {
      if (capacity == limit) {
        // Full at the limit: one more byte out means the payload is longer than allowed.
        std::uint8_t probe[64];
        ZSTD_outBuffer pb{probe, sizeof probe, 0};
        last = ZSTD_decompressStream(dctx.ctx, &pb, &in);
        if (ZSTD_isError(last)) return std::unexpected(decompression_failed(entry_name, ZSTD_getErrorName(last)));
        if (pb.pos > 0) {
          result.produced = produced;
          result.over_limit = true;
          return result;
        }
        // Nothing came out and the input is used up: the payload fits the limit exactly, and the
        // check after the loop tells whether its last frame was complete. Otherwise more input
        // remains, perhaps a checksum or an empty frame, and probing goes on.
        if (in.pos == in.size) break;
        continue;
      }
      // Capacity doubles, with steps of at least 64 KiB, and is cut at the limit. From 73,536 with
      // a limit of 100,000 the next size is 100,000, since doubling would pass it.
      const std::size_t step = std::max<std::size_t>(capacity, 64 * 1024);
      const std::size_t want = capacity > limit - step ? limit : capacity + step;
      out = target.grow(want);
      capacity = std::min(out.size(), limit);
    }
    ZSTD_outBuffer ob{out.data(), capacity, produced};
    last = ZSTD_decompressStream(dctx.ctx, &ob, &in);
    if (ZSTD_isError(last)) return std::unexpected(decompression_failed(entry_name, ZSTD_getErrorName(last)));
    produced = ob.pos;
    // Room left in the output means the decoder is holding nothing back, so with no input left it
    // can produce no more. A full buffer may hide pending bytes and takes another turn.
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (last != 0) return std::unexpected(decompression_failed(entry_name, "incomplete frame"));
  result.produced = produced;
  return result;
}

// Like decode_into, but takes the stored bytes piece by piece. Read failure, corrupt data, a
// missing end and output beyond the limit all give nullopt without a reason, so a caller that
// needs the cause must decode the whole entry another way. The target may hold partial output
// after a failure.
std::optional<std::size_t> decode_chunks_into(StoredChunks& chunks, std::uint64_t stored_size, std::size_t limit,
                                              DecodeTarget& target) {
  auto first = chunks.next();
  if (!first || first->empty()) return std::nullopt;
  std::optional<std::uint64_t> declared;
  // Only the first frame's header is consulted, and only to choose the starting capacity. Later
  // frames or a wrong figure just make the buffer grow.
  const unsigned long long head = ZSTD_getFrameContentSize(first->data(), first->size());
  if (head != ZSTD_CONTENTSIZE_UNKNOWN && head != ZSTD_CONTENTSIZE_ERROR) declared = head;

  DCtx dctx;
  if (dctx.ctx == nullptr) return std::nullopt;
  const std::size_t start =
      initial_capacity(stored_size > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(stored_size), limit, declared);
  std::span<std::uint8_t> out = target.grow(start);
  std::size_t capacity = std::min(out.size(), limit);
  // Storage already at its final size never moves, so the decoder may write straight into it instead
  // of through its window buffer.
  if (capacity == limit) ZSTD_DCtx_setParameter(dctx.ctx, ZSTD_d_stableOutBuffer, 1);

  ZSTD_inBuffer in{first->data(), first->size(), 0};
  std::size_t produced = 0;
  std::size_t last = 1;
  bool need_input = false;
  for (;;) {
    if (need_input) {
      auto piece = chunks.next();
      if (!piece) return std::nullopt;
      // An empty piece marks the end of the stored bytes, so the outcome rests on whether the last
      // frame was complete.
      if (piece->empty()) break;
      in = ZSTD_inBuffer{piece->data(), piece->size(), 0};
      need_input = false;
    }
    if (produced == capacity) {
      if (capacity == limit) {
        // Full: only the end of the stored bytes may follow; whether more would come out is for the
        // whole-entry path to tell.
        if (in.pos < in.size) return std::nullopt;
        need_input = true;
        continue;
      }
      const std::size_t step = std::max<std::size_t>(capacity, 64 * 1024);
      const std::size_t want = capacity > limit - step ? limit : capacity + step;
      out = target.grow(want);
      capacity = std::min(out.size(), limit);
    }
    ZSTD_outBuffer ob{out.data(), capacity, produced};
    last = ZSTD_decompressStream(dctx.ctx, &ob, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    produced = ob.pos;
    // A finished frame asks for input even when the output is exactly full; another call without
    // input would begin a new frame and turn `last` nonzero.
    if (in.pos == in.size && (ob.pos < ob.size || last == 0)) need_input = true;
  }
  if (last != 0) return std::nullopt;
  return produced;
}

namespace {
// Where counting passes throw their output: this thread's, uninitialised, kept between calls.
constexpr std::size_t kCountScratchBytes = 128 * 1024;
// Shared by chunks_decode_to and count_decoded on the same thread. The contents are overwritten on
// each decoder call and never read back.
std::uint8_t* count_scratch() {
  thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kCountScratchBytes]);
  return scratch.get();
}
}  // namespace

bool chunks_decode_to(StoredChunks& chunks, std::size_t expected) {
  DCtx dctx;
  if (dctx.ctx == nullptr) return false;
  std::uint8_t* scratch = count_scratch();
  std::size_t produced = 0;
  std::size_t last = 1;
  for (;;) {
    auto piece = chunks.next();
    if (!piece) return false;
    if (piece->empty()) break;
    ZSTD_inBuffer in{piece->data(), piece->size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{scratch, kCountScratchBytes, 0};
      last = ZSTD_decompressStream(dctx.ctx, &ob, &in);
      if (ZSTD_isError(last)) return false;
      produced += ob.pos;
      // Stops at the first excess, so data that expands far beyond `expected` is not decoded to
      // its end.
      if (produced > expected) return false;
      if (in.pos == in.size && ob.pos < ob.size) break;
    }
  }
  return last == 0 && produced == expected;
}

// Finds the decoded length without keeping the output, so memory use does not grow with the
// payload. Crossing the limit is reported through over_limit, not as an error.
std::expected<DecodeOutcome, ArchiveIoError> count_decoded(std::string_view entry_name,
                                                           std::span<const std::uint8_t> stored, std::size_t limit) {
  DecodeOutcome result;
  if (stored.empty()) return std::unexpected(decompression_failed(entry_name, "incomplete frame"));
  result.declared_size = recorded_content_size(stored);
  DCtx dctx;
  if (dctx.ctx == nullptr) return std::unexpected(decompression_failed(entry_name, "out of memory"));
  std::uint8_t* scratch = count_scratch();
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t last = 1;
  for (;;) {
    if (last == 0 && in.pos == in.size) break;
    ZSTD_outBuffer ob{scratch, kCountScratchBytes, 0};
    last = ZSTD_decompressStream(dctx.ctx, &ob, &in);
    if (ZSTD_isError(last)) return std::unexpected(decompression_failed(entry_name, ZSTD_getErrorName(last)));
    // Written as a subtraction so that nothing overflows; produced never exceeds limit, so the
    // difference cannot go negative. With a limit of 200,000 and 131,072 counted, another 68,928
    // bytes fit and one more is over.
    if (ob.pos > limit - result.produced) {
      result.produced = limit;
      result.over_limit = true;
      return result;
    }
    result.produced += ob.pos;
    if (in.pos == in.size && ob.pos < ob.size) break;
  }
  if (last != 0) return std::unexpected(decompression_failed(entry_name, "incomplete frame"));
  return result;
}

std::expected<Decoded, ArchiveIoError> decode_limited(std::string_view entry_name,
                                                      std::span<const std::uint8_t> stored, std::size_t limit) {
  Decoded result;
  BytesTarget target(result.payload);
  auto outcome = decode_into(entry_name, stored, limit, target);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // The target may have grown the payload past what was decoded; this trims it to the real length.
  // When over_limit is set, what remains is only the payload's beginning.
  result.payload.resize(outcome->produced);
  result.over_limit = outcome->over_limit;
  result.declared_size = outcome->declared_size;
  return result;
}

std::size_t exact_limit(std::uint64_t count, std::size_t element_size) {
  // Multiplied in 128 bits because a count read from outside can overflow 64: 2^62 elements of 8
  // bytes make 2^65 and give SIZE_MAX.
  const unsigned __int128 wide = static_cast<unsigned __int128>(count) * element_size;
  return wide > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(wide);
}

// Ten 4-byte elements against 36 decoded bytes read "expected 40 bytes (10 elements), got 36
// bytes". A product beyond 64 bits is worded as "more than" the maximum instead of showing a
// wrapped number.
ArchiveIoError element_count_error(std::string_view entry_name, std::uint64_t count, std::size_t element_size,
                                   bool hashes, std::string_view got) {
  const unsigned __int128 wide = static_cast<unsigned __int128>(count) * element_size;
  const std::string expected = wide > UINT64_MAX ? fmt::format("more than {}", UINT64_MAX)
                                                 : std::to_string(static_cast<std::uint64_t>(wide));
  return ArchiveIoError::shape_mismatch(fmt::format("{}: expected {} bytes ({} {}), got {} bytes", entry_name, expected,
                                                    count, hashes ? "hashes" : "elements", got));
}

ArchiveIoError over_limit_error(std::string_view entry_name, std::uint64_t expected_bytes, const Decoded& decoded,
                                std::size_t limit) {
  // Decoding stopped at the limit, so the true length is unknown; the recorded size is quoted only
  // when it too exceeds the limit and so agrees with what was seen.
  if (decoded.declared_size && *decoded.declared_size > limit) {
    return ArchiveIoError::shape_mismatch(
        fmt::format("{}: expected {} bytes, got {} bytes", entry_name, expected_bytes, *decoded.declared_size));
  }
  return ArchiveIoError::shape_mismatch(
      fmt::format("{}: expected {} bytes, got more than {} bytes", entry_name, expected_bytes, limit));
}

}  // namespace zstd_detail

namespace {

ArchiveIoError payload_exceeds(std::string_view entry_name, std::size_t limit) {
  return decompression_failed(entry_name, fmt::format("payload exceeds {} bytes", limit));
}

// The length of a payload without a shape: a frame recording more than `limit` is refused unread,
// otherwise a counting pass through a small scratch buffer finds it, so that a bomb costs no memory.
std::expected<std::size_t, ArchiveIoError> unshaped_length(std::string_view entry_name,
                                                           std::span<const std::uint8_t> stored,
                                                           std::size_t limit) {
  if (auto declared = recorded_content_size(stored); declared && *declared > limit) {
    return std::unexpected(payload_exceeds(entry_name, limit));
  }
  auto counted = zstd_detail::count_decoded(entry_name, stored, limit);
  if (!counted) return std::unexpected(std::move(counted.error()));
  if (counted->over_limit) return std::unexpected(payload_exceeds(entry_name, limit));
  return counted->produced;
}

}  // namespace

// Decodes to the end without storing the payload and returns its length. The name serves only for
// messages: neither a shape nor the JSON cap applies here, just the limit from the stored size.
std::expected<std::uint64_t, ArchiveIoError> check_zst(std::string_view entry_name,
                                                       std::span<const std::uint8_t> stored,
                                                       std::uint64_t stored_size) {
  // The smaller of the two sizes counts, so an overstated stored_size cannot raise the limit.
  const std::uint64_t stored_bytes = std::min<std::uint64_t>(stored_size, stored.size());
  auto length = unshaped_length(entry_name, stored, bomb_limit(stored_bytes));
  if (!length) return std::unexpected(std::move(length.error()));
  return *length;
}

std::expected<Bytes, ArchiveIoError> decode_zst(std::string_view entry_name, std::span<const std::uint8_t> stored) {
  return decode_zst(entry_name, stored, stored.size());
}

// JSON and names without a shape take two passes, one to measure and one to fill. Shaped entries
// take a single pass under twice their expected size plus 1 MiB. A shaped payload within that
// limit is returned whatever its length; it is not compared with the shape here.
std::expected<Bytes, ArchiveIoError> decode_zst(std::string_view entry_name, std::span<const std::uint8_t> stored,
                                               std::uint64_t stored_size) {
  if (auto shape = parse_array_entry_name(entry_name); shape && !shape->byte_length()) {
    // No payload can have that many bytes: refused before anything is decoded.
    return std::unexpected(ArchiveIoError::shape_mismatch(fmt::format("{}: shape is too large to address", entry_name)));
  }
  const bool json = is_json_entry_name(entry_name);
  // A name that counts as JSON is never treated as an array, even if a shape could be parsed from
  // it.
  const bool shaped = !json && parse_array_entry_name(entry_name).has_value();
  const std::uint64_t stored_bytes = std::min<std::uint64_t>(stored_size, stored.size());
  const std::size_t limit = json ? json_payload_limit(stored_bytes)
                            : shaped ? payload_limit_for_name(entry_name)
                                     : bomb_limit(stored_bytes);
  if (!shaped) {
    // The exact length first, so that a valid text is decoded once more into storage of exactly its size.
    auto length = unshaped_length(entry_name, stored, limit);
    if (!length) return std::unexpected(std::move(length.error()));
    Bytes payload;
    zstd_detail::BytesTarget target(payload);
    // The measured length serves as the limit, so storage is requested once, and the decoder's
    // probe at the limit confirms that nothing follows.
    auto outcome = zstd_detail::decode_into(entry_name, stored, *length, target, true);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->over_limit) return std::unexpected(payload_exceeds(entry_name, limit));
    payload.resize(outcome->produced);
    return payload;
  }
  auto decoded = zstd_detail::decode_limited(entry_name, stored, limit);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->over_limit) {
    const auto shape = parse_array_entry_name(entry_name);
    // A shape without a byte length was refused at the top, so the fallback to 0 does not stand in
    // for a real expectation.
    const std::uint64_t expected = shape ? shape->byte_length().value_or(0) : 0;
    return std::unexpected(zstd_detail::over_limit_error(entry_name, expected, *decoded, limit));
  }
  return std::move(decoded->payload);
}

// For callers that know the length from elsewhere than the name. Expecting 4,096 bytes allows up
// to 1,056,768; anything within that is returned as decoded, so the caller must still compare the
// length.
std::expected<Bytes, ArchiveIoError> decode_zst_bounded(std::string_view entry_name,
                                                       std::span<const std::uint8_t> stored,
                                                       std::size_t expected_bytes) {
  const std::size_t limit = payload_limit_for_size(expected_bytes);
  auto decoded = zstd_detail::decode_limited(entry_name, stored, limit);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->over_limit) return std::unexpected(zstd_detail::over_limit_error(entry_name, expected_bytes, *decoded, limit));
  return std::move(decoded->payload);
}

}  // namespace orvane_archive_io
