/*
 * Produces the fixed-size RGB square shown for an image, trying three sources in order. The
 * thumbnail stored in the `.sift` file is taken only when a digest read from that file equals the
 * reconstruction's entry; failing that, the photograph is resampled by area averaging; failing
 * that, the square is flat grey. A failed step falls through to the next, so an index beyond the
 * images still gets a full buffer. The resampler works one axis at a time, with a weight table per
 * axis.
 */
#include "orvane_core/reconstruction/thumbnail/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "orvane_core/camera/image.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::reconstruction {

// Target pixel i covers i·s to (i + 1)·s in source units, and source pixel k covers k to k + 1;
// the weight is their overlap divided by s. With s = 1.5, target 1 covers 1.5 to 3, so source 1
// gets 0.5 / 1.5 = 1/3 and source 2 gets 1 / 1.5 = 2/3.
std::vector<std::vector<AxisTap>> axis_taps(double s, std::size_t source_length, std::size_t target_length) {
  std::vector<std::vector<AxisTap>> out(target_length);
  for (std::size_t i = 0; i < target_length; ++i) {
    const double lo = static_cast<double>(i) * s, hi = static_cast<double>(i + 1) * s;
    const double start = std::max(0.0, std::floor(lo));
    // Rounding can put the last `hi` slightly above the source length; the first condition keeps k
    // a valid index even then.
    for (auto k = static_cast<std::size_t>(start); k < source_length && hi > static_cast<double>(k); ++k) {
      const double kd = static_cast<double>(k);
      const double overlap = std::min(hi, kd + 1.0) - std::max(lo, kd);
      if (overlap > 0.0) out[i].push_back({k, static_cast<float>(overlap / s)});
    }
  }
  return out;
}

std::vector<std::uint8_t> resize_area(std::span<const std::uint8_t> pixels, std::size_t w, std::size_t h,
                                      std::size_t c, std::size_t tw, std::size_t th) {
  ORVANE_CHECK(w != 0 && h != 0 && c != 0 && tw != 0 && th != 0, "resize_area needs non-empty images");
  ORVANE_CHECK(pixels.size() == w * h * c,
               "pixels must hold width * height * channels bytes");
  const auto xt = axis_taps(static_cast<double>(w) / static_cast<double>(tw), w, tw);
  const auto yt = axis_taps(static_cast<double>(h) / static_cast<double>(th), h, th);
  // The horizontal pass comes first: `mid` has the target width but still the source height. It
  // stays in float so that rounding to bytes happens once, at the end.
  std::vector<float> mid(h * tw * c, 0.0f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < tw; ++x)
      for (std::size_t ch = 0; ch < c; ++ch) {
        float v = 0.0f;
        for (const auto& t : xt[x]) v += static_cast<float>(pixels[(y * w + t.index) * c + ch]) * t.weight;
        mid[(y * tw + x) * c + ch] = v;
      }
  std::vector<std::uint8_t> out(tw * th * c);
  for (std::size_t y = 0; y < th; ++y)
    for (std::size_t x = 0; x < tw; ++x)
      for (std::size_t ch = 0; ch < c; ++ch) {
        float v = 0.0f;
        for (const auto& t : yt[y]) v += mid[(t.index * tw + x) * c + ch] * t.weight;
        // With the truncating cast below, the added half rounds to nearest with halves going up: a
        // mean of 1.5 becomes 2.0 and is stored as 2. The clamp must precede the cast, because
        // converting a float outside the byte range is undefined.
        v += 0.5f;
        out[(y * tw + x) * c + ch] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
  return out;
}

std::optional<NdArray<std::uint8_t>> verified_sift_thumbnail(const ZuvoReconstruction& r, std::uint32_t k) {
  if (k >= r.image_count() || r.workspace_dir.empty()) return std::nullopt;
  // Names that are absolute or climb out of the workspace give no path.
  const auto path = r.sift_path_for_image(k);
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  auto read = orvane_sift_format::read_sift_thumbnail(*path);
  if (!read || read->thumbnail_y_x_rgb.values.size() != THUMBNAIL_SIZE * THUMBNAIL_SIZE * 3) return std::nullopt;
  const auto& src = r.point_set.observation_source;
  // The kind of observation source selects both sides of the comparison: embedded patches pair
  // image file hashes with the image hash in the metadata, `.sift` sources pair content hashes
  // with the content hash. The two selections must change together.
  const std::vector<DigestBytes>& digests = std::holds_alternative<EmbeddedPatches>(src)
                                                ? std::get<EmbeddedPatches>(src).image_file_hashes
                                                : std::get<SiftFiles>(src).sift_content_hashes;
  const std::string& text = std::holds_alternative<EmbeddedPatches>(src) ? read->metadata.image_file_xxh128
                                                                         : read->content_hash.content_xxh128;
  const auto decoded = decode_xxh128_hex(text);
  if (!decoded || k >= digests.size() || *decoded != digests[k]) return std::nullopt;
  return NdArray<std::uint8_t>(std::move(read->thumbnail_y_x_rgb.shape),
                               std::move(read->thumbnail_y_x_rgb.values));
}

std::pair<std::vector<std::uint8_t>, ThumbnailSource> display_thumbnail_row(
    const ZuvoReconstruction& r, std::uint32_t k, const camera::photograph_cache::Decoder& decoder) {
  if (auto t = verified_sift_thumbnail(r, k)) return {std::move(t->values), ThumbnailSource::SiftThumbnail};
  if (k < r.image_count()) {
    const std::filesystem::path name(r.image_table.images[k].name);
    // Joining an absolute name to the workspace would discard the workspace, so such names are
    // refused. A `..` part anywhere refuses the name, even where the path would end up inside
    // again, as in `a/../b.jpg`.
    bool inside = !name.empty() && !name.is_absolute() && !name.has_root_path();
    for (const auto& part : name) inside = inside && part != "..";
    std::error_code ec;
    const auto path = r.workspace_dir / name;
    if (inside && std::filesystem::is_regular_file(path, ec)) {
      auto image = decoder ? decoder(path) : camera::image::ImageU8::read_rgb(path);
      // An image with a zero side would break the contract of `resize_area`, so it falls through
      // to grey instead.
      if (image && image->width() != 0 && image->height() != 0)
        return {resize_area(image->bytes(), image->width(), image->height(), 3, THUMBNAIL_SIZE, THUMBNAIL_SIZE),
                ThumbnailSource::Photograph};
    }
  }
  return {std::vector<std::uint8_t>(THUMBNAIL_SIZE * THUMBNAIL_SIZE * 3, 128), ThumbnailSource::Placeholder};
}

}  // namespace orvane_core::reconstruction
