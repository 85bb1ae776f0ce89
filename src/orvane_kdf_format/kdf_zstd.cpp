/*
 * Compresses byte buffers into zstd frames and decodes them again, returning failures as values.
 * Compression contexts belong to FrameCompressor objects, which thread_compressor keeps per thread
 * and level. Both decoders borrow the thread's single decompression context, so whatever state an
 * earlier call left in it matters to the streaming path. That path runs twice over the same input,
 * first to count the output and then to store it.
 */
#include "orvane_kdf_format/kdf_zstd.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace orvane_kdf_format {

namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One decompression context per thread, kept until the thread ends.
thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> FRAME_DECODER;

ZSTD_DCtx* thread_decoder() {
  // A failed creation leaves the pointer null, so the next call on this thread tries again.
  if (!FRAME_DECODER) FRAME_DECODER.reset(ZSTD_createDCtx());
  return FRAME_DECODER.get();
}

orvane_archive_io::IoError zstd_io_error(std::size_t code) {
  return orvane_archive_io::IoError::custom(ZSTD_getErrorName(code));
}

}  // namespace

FrameCompressor::~FrameCompressor() {
  if (ctx_ != nullptr) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx_));
}

std::expected<Bytes, orvane_archive_io::IoError> FrameCompressor::compress(std::span<const std::uint8_t> bytes) {
  if (ctx_ == nullptr) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return std::unexpected(orvane_archive_io::IoError::custom("cannot create a zstd compression context"));
    // Parameters stay set on the context across ZSTD_compress2 calls, so level and checksum are
    // configured once, here.
    std::size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level_);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(r)) {
      ZSTD_freeCCtx(c);
      return std::unexpected(zstd_io_error(r));
    }
    // Stored only after both parameters took effect; a failed setup frees the context and the next
    // call starts over.
    ctx_ = c;
  }
  // The bound is the worst case for this input size, so incompressible data still fits; the
  // surplus is cut off below.
  Bytes out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress2(static_cast<ZSTD_CCtx*>(ctx_), out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return std::unexpected(zstd_io_error(n));
  out.resize(n);
  return out;
}

FrameCompressor& thread_compressor(int level) {
  thread_local std::vector<std::pair<int, std::unique_ptr<FrameCompressor>>> compressors;
  for (auto& [l, c] : compressors) {
    if (l == level) return *c;
  }
  // The unique_ptr keeps each compressor at a fixed address, so references returned earlier stay
  // valid when the vector grows.
  compressors.emplace_back(level, std::make_unique<FrameCompressor>(level));
  return *compressors.back().second;
}

std::expected<Bytes, orvane_archive_io::IoError> decode_frame(std::span<const std::uint8_t> frame, std::size_t capacity) {
  ZSTD_DCtx* d = thread_decoder();
  if (d == nullptr) return std::unexpected(orvane_archive_io::IoError::custom("cannot create a zstd decompression context"));
  Bytes out(capacity);
  const std::size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return std::unexpected(zstd_io_error(n));
  out.resize(n);
  return out;
}

std::expected<Bytes, BoundedDecodeError> decode_bounded(std::span<const std::uint8_t> payload,
                                                        std::size_t capacity) {
  const auto failed = [](std::size_t code) {
    return std::unexpected(BoundedDecodeError{ZSTD_getErrorName(code)});
  };
  const auto too_long = [] {
    return std::unexpected(BoundedDecodeError{ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall), true});
  };
  ZSTD_DCtx* d = thread_decoder();
  if (d == nullptr) return std::unexpected(BoundedDecodeError{"cannot create a zstd decompression context"});
  // Reads the first frame's header alone. An empty payload has no header and fails with the error
  // value.
  const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    return std::unexpected(BoundedDecodeError{ZSTD_getErrorString(ZSTD_error_prefix_unknown)});
  }
  // The unknown marker is the largest 64-bit value, so it has to be ruled out before the
  // comparison or such frames would be refused as too long.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > capacity) return too_long();

  // The length, counted through this thread's scratch; every frame of the payload counts.
  constexpr std::size_t kScratch = 64 * 1024;
  thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kScratch]);
  // An earlier call may have returned in the middle of a frame; without the reset its leftover
  // state would be applied to this payload.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  std::size_t length = 0;
  // Starts nonzero so that the loop runs at least once; zero means a frame has just been completed
  // and flushed.
  std::size_t last = 1;
  while (!(last == 0 && in.pos == in.size)) {
    ZSTD_outBuffer o{scratch.get(), kScratch, 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) return failed(last);
    // length never exceeds capacity, so the subtraction cannot wrap. With capacity 100000, a first
    // pass of 65536 leaves 34464, and a second pass yielding 40000 is refused.
    if (o.pos > capacity - length) return too_long();
    length += o.pos;
    // Input used up and scratch not filled means nothing is left to flush, so a truncated payload
    // ends here with last nonzero instead of looping forever.
    if (in.pos == in.size && o.pos < o.size) break;
  }
  if (last != 0) return std::unexpected(BoundedDecodeError{"incomplete zstd frame"});

  Bytes out(length);
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  in.pos = 0;
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (in.pos < in.size) {
    const std::size_t in_before = in.pos, out_before = o.pos;
    const std::size_t r = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(r)) return failed(r);
    // A call that neither reads nor writes would repeat endlessly; the check below turns the stop
    // into an error.
    if (in.pos == in_before && o.pos == out_before) break;
  }
  if (o.pos != length || in.pos != in.size)
    return std::unexpected(BoundedDecodeError{"incomplete zstd frame"});
  return out;
}

}  // namespace orvane_kdf_format
