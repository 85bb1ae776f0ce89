#include "orvane_core/web_export/thumbnails.hpp"

#include <tbb/parallel_for.h>

#include <atomic>

#include "orvane_core/reconstruction/thumbnail/thumbnail.hpp"

namespace orvane_core::web_export {

namespace {

constexpr std::size_t kRowBytes = reconstruction::THUMBNAIL_SIZE * reconstruction::THUMBNAIL_SIZE * 3;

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
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      if (inner.is_cancelled()) return;
      auto [row, source] = reconstruction::display_thumbnail_row(r, static_cast<std::uint32_t>(i), decoder);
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
