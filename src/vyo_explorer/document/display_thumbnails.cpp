/*
 * Turns a reconstruction's pictures into one table of small RGB rows and finds the row that shows
 * a given image. The table comes either from the thumbnails the reconstruction stores or from
 * reading the pictures in parallel; both ways end in the same wrapping step, which indexes rows by
 * image name and sets repeated names apart. Lookup takes the current reconstruction, which may
 * differ from the one the table was made from, so it goes by name first and by position only where
 * the name cannot decide.
 */
#include "vyo_explorer/document/display_thumbnails.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "orvane_core/reconstruction/thumbnail/thumbnail.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "vyo_explorer/progress/log_target.hpp"

namespace vyo_explorer::display_thumbnails {

namespace rc = orvane_core::reconstruction;

namespace {

// Names held by more than one image.
std::unordered_set<std::string> repeated_names(std::span<const rc::ZuvoImage> images) {
  std::unordered_set<std::string> seen, repeated;
  for (const rc::ZuvoImage& image : images) {
    if (!seen.insert(image.name).second) repeated.insert(image.name);
  }
  return repeated;
}

// For images named a, b, a the map first holds a at 2 and b at 1, and the shared set holds a; the
// erase leaves only b. Without it, row_for would find a by name and show image 2's picture for
// image 0 too.
std::shared_ptr<const DisplayThumbnails> wrap(rc::SharedU8Array rows, std::span<const rc::ZuvoImage> images) {
  auto out = std::make_shared<DisplayThumbnails>();
  out->rows = std::move(rows);
  out->row_by_name = names_to_rows(images);
  out->shared_names = repeated_names(images);
  for (const std::string& name : out->shared_names) out->row_by_name.erase(name);
  return out;
}

// The four-dimension test comes first because it makes the reads of shape[1] to shape[3] valid.
// The value count matters as well, since row views are cut by plain pointer arithmetic.
bool well_shaped(const rc::NdArray<std::uint8_t>& a) {
  return a.shape.size() == 4 && a.shape[1] == EDGE && a.shape[2] == EDGE && a.shape[3] == 3 &&
         a.values.size() == a.shape[0] * ROW_BYTES;
}

}  // namespace

NameRows names_to_rows(std::span<const rc::ZuvoImage> images) {
  NameRows out;
  out.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) out.insert_or_assign(images[i].name, i);
  return out;
}

std::shared_ptr<const DisplayThumbnails> DisplayThumbnails::embedded(const rc::ZuvoReconstruction& recon) {
  const rc::SharedU8Array& stored = recon.image_table.thumbnails_y_x_rgb;
  if (!stored || !well_shaped(*stored)) return nullptr;
  return wrap(stored, recon.image_table.images);
}

std::expected<BuiltThumbnails, orvane_progress::Cancelled> DisplayThumbnails::build(
    const rc::ZuvoReconstruction& recon, const orvane_progress::Progress& progress) {
  const std::size_t n = recon.image_count();
  // One allocation: each job writes its row in place, so rows land in image order whichever thread ran.
  std::vector<std::uint8_t> buffer(n * ROW_BYTES);
  std::vector<rc::ThumbnailSource> sources(n, rc::ThumbnailSource::Placeholder);
  std::atomic<std::uint64_t> done{0};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      // A job cannot stop the others from here, so after a cancellation each remaining index is
      // passed over without being read or counted.
      if (progress.is_cancelled()) continue;
      auto [row, source] = rc::display_thumbnail_row(recon, static_cast<std::uint32_t>(i));
      ORVANE_CHECK(row.size() == ROW_BYTES, "one THUMBNAIL_SIZE x THUMBNAIL_SIZE x 3 row per image");
      std::memcpy(buffer.data() + i * ROW_BYTES, row.data(), ROW_BYTES);
      sources[i] = source;
      if (source == rc::ThumbnailSource::Placeholder) {
        target_logger(LOG_TARGET)->warn(
            "Display thumbnail: neither a .sift nor the photograph {} could be read; showing a placeholder",
            (recon.workspace_dir / recon.image_table.images[i].name).string());
      }
      // fetch_add returns the value before the addition, so the added 1 makes finished jobs report
      // 1 to n, each number once, though not necessarily in order.
      const std::uint64_t now = done.fetch_add(1, std::memory_order_seq_cst) + 1;
      progress.count(now, n, "images");
    }
  });
  // Checked again after the loop has joined, because skipped rows would still be zero-filled. A
  // flag raised after the last row discards the result too.
  if (progress.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{});

  BuiltThumbnails out;
  for (const rc::ThumbnailSource s : sources) {
    switch (s) {
      case rc::ThumbnailSource::SiftThumbnail: ++out.from_sift; break;
      case rc::ThumbnailSource::Photograph: ++out.from_photographs; break;
      case rc::ThumbnailSource::Placeholder: ++out.placeholders; break;
    }
  }
  // Nothing could be read (or there is nothing): the readers draw their own missing-picture boxes.
  if (out.placeholders == n) return out;
  ORVANE_CHECK(buffer.size() == n * ROW_BYTES, "one THUMBNAIL_SIZE x THUMBNAIL_SIZE x 3 row per image");
  auto rows = std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{n, EDGE, EDGE, 3},
                                                                std::move(buffer));
  out.thumbnails = wrap(std::move(rows), recon.image_table.images);
  return out;
}

std::optional<RowView> row_for(const DisplayThumbnails* thumbnails, const rc::ZuvoReconstruction& recon,
                               std::size_t image) {
  const auto& images = recon.image_table.images;
  if (image >= images.size()) return std::nullopt;
  if (thumbnails != nullptr && thumbnails->rows) {
    const std::string& name = images[image].name;
    // A unique name decides wherever the image now stands. A shared name has only its position to
    // go by, and a name in neither container goes on to the stored rows below.
    if (const auto it = thumbnails->row_by_name.find(name); it != thumbnails->row_by_name.end()) {
      if (it->second < thumbnails->row_count()) return thumbnails->row(it->second);
    } else if (thumbnails->shared_names.contains(name) && image < thumbnails->row_count()) {
      return thumbnails->row(image);
    }
  }
  const rc::SharedU8Array& stored = recon.image_table.thumbnails_y_x_rgb;
  if (stored && well_shaped(*stored) && image < stored->rows())
    return RowView(stored->values.data() + image * ROW_BYTES, ROW_BYTES);
  return std::nullopt;
}

}  // namespace vyo_explorer::display_thumbnails
