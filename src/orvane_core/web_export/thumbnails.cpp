#include "orvane_core/web_export/thumbnails.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/thumbnail/thumbnail.hpp"

namespace orvane_core::web_export {

namespace {

constexpr std::size_t kRowBytes = reconstruction::THUMBNAIL_SIZE * reconstruction::THUMBNAIL_SIZE * 3;

// Photographs decoded at once share this many bytes of pixels, so that the export's memory follows its
// largest photograph rather than their number: one larger than this is decoded alone.
constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{256} << 20;

// Lets decodes start while their pixels fit the budget beside those in flight; one always may.
class DecodeGate {
 public:
  std::uint64_t acquire(std::uint64_t bytes) {
    bytes = std::min(bytes, kDecodeBudgetBytes);
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return in_flight_ == 0 || in_flight_ + bytes <= kDecodeBudgetBytes; });
    in_flight_ += bytes;
    return bytes;
  }
  void release(std::uint64_t bytes) {
    if (bytes == 0) return;
    {
      const std::lock_guard lock(mutex_);
      in_flight_ -= bytes;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t in_flight_ = 0;
};

// The bytes a photograph's pixels take once decoded (four a pixel, for a decoder's RGBA rows); the
// whole budget when its header does not tell.
std::uint64_t decoded_bytes(const std::filesystem::path& path) {
  const auto size = camera::codecs::image_dimensions(path);
  if (!size) return kDecodeBudgetBytes;
  return std::uint64_t{size->width} * size->height * 4;
}

}  // namespace

std::expected<std::optional<ThumbnailRows>, orvane_progress::Cancelled> thumbnail_rows(
    const reconstruction::ZuvoReconstruction& r, const orvane_progress::Progress& progress, ThumbnailCounts& counts,
    const camera::photograph_cache::Decoder& decoder) {
  using reconstruction::ThumbnailSource;
  const std::size_t n = r.image_count();
  auto phase = progress.phase("thumbnails");
  const orvane_progress::Progress& inner = phase.child();
  const auto& stored = r.image_table.thumbnails_y_x_rgb;
  ThumbnailRows rows;
  // Stored rows serve only when there is exactly one per image; otherwise cameras would name the wrong row.
  if (stored && stored->shape.size() == 4 && stored->shape[0] == n && stored->shape[1] == reconstruction::THUMBNAIL_SIZE &&
      stored->shape[2] == reconstruction::THUMBNAIL_SIZE && stored->shape[3] == 3 && stored->values.size() == n * kRowBytes) {
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      rows.emplace_back(stored->values.begin() + static_cast<std::ptrdiff_t>(i * kRowBytes),
                        stored->values.begin() + static_cast<std::ptrdiff_t>((i + 1) * kRowBytes));
    counts.file = n;
  } else {
    rows.assign(n, {});
    std::vector<ThumbnailSource> sources(n, ThumbnailSource::Placeholder);
    std::atomic<std::uint64_t> done{0};
    DecodeGate gate;
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      if (inner.is_cancelled()) return;
      // A photograph's pixels are held from its decode until it is shrunk to its row.
      std::uint64_t held = 0;
      const camera::photograph_cache::Decoder gated = [&](const std::filesystem::path& path) {
        gate.release(std::exchange(held, 0));  // a second decode of the task must not wait on its first
        held = gate.acquire(decoded_bytes(path));
        return decoder ? decoder(path) : camera::image::ImageU8::read_rgb(path);
      };
      // Isolated: a thread holding pixels must not take up another image's task and wait on the gate.
      auto [row, source] = tbb::this_task_arena::isolate(
          [&] { return reconstruction::display_thumbnail_row(r, static_cast<std::uint32_t>(i), gated); });
      gate.release(held);
      rows[i] = std::move(row);
      sources[i] = source;
      inner.count(done.fetch_add(1) + 1, n, "images");
    });
    if (inner.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{});
    for (const ThumbnailSource s : sources) {
      if (s == ThumbnailSource::SiftThumbnail) ++counts.sift;
      else if (s == ThumbnailSource::Photograph) ++counts.photographs;
      else ++counts.placeholders;
    }
    if (counts.placeholders == n) {
      counts = {};
      rows.clear();
    }
  }
  phase.note("{} from the file, {} from .sift files, {} from photographs, {} placeholders", counts.file, counts.sift,
             counts.photographs, counts.placeholders);
  if (rows.empty()) return std::optional<ThumbnailRows>{};
  return std::optional<ThumbnailRows>(std::move(rows));
}

}  // namespace orvane_core::web_export
