#include "vyo_explorer/document/display_thumbnails.hpp"

#include "orvane_core/reconstruction/thumbnail/thumbnail.hpp"

namespace vyo_explorer::display_thumbnails {

namespace rc = orvane_core::reconstruction;

std::expected<DisplayThumbnails, orvane_progress::Cancelled> DisplayThumbnails::build(
    const rc::ZuvoReconstruction& reconstruction, orvane_core::camera::photograph_cache::PhotographCache& cache,
    const orvane_progress::Progress& progress) {
  namespace image = orvane_core::camera::image;
  // Photographs come through the shared cache, so that the panels find them decoded later.
  const orvane_core::camera::photograph_cache::Decoder through_cache =
      [&cache](const std::filesystem::path& path) -> std::expected<image::ImageU8, image::ImageDecodeError> {
    const auto pyramid = cache.get(path);
    if (!pyramid || pyramid->levels().empty())
      return std::unexpected(image::ImageDecodeError{image::ImageDecodeError::Kind::Io, path.string(), "unreadable"});
    return pyramid->levels().front();
  };
  DisplayThumbnails out;
  const auto n = static_cast<std::uint32_t>(reconstruction.image_count());
  out.images = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (progress.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{});
    auto [row, source] = rc::display_thumbnail_row(reconstruction, i, through_cache);
    out.rgb.insert(out.rgb.end(), row.begin(), row.end());
    switch (source) {
      case rc::ThumbnailSource::SiftThumbnail: ++out.from_sift; break;
      case rc::ThumbnailSource::Photograph: ++out.from_photographs; break;
      case rc::ThumbnailSource::Placeholder: ++out.placeholders; break;
    }
    progress.set_fraction(static_cast<float>(i + 1) / static_cast<float>(n));
  }
  return out;
}

}  // namespace vyo_explorer::display_thumbnails
