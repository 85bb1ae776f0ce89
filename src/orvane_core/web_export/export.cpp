/*
 * Builds a web export in memory and publishes it to a folder. The build checks the options, picks
 * the points to keep, measures the scene, finds or renders patch bitmaps, gathers thumbnails,
 * encodes the atlases and last composes scene.json, which needs the results of all those steps.
 * One SkippedPhotographs can be shared by the bitmap renderer and the thumbnail decoder, and is
 * read at the end for the report's warnings. Bad options, cancellation and encoding failures end
 * the build with an error, while an atlas that has nothing to show becomes a warning.
 */
#include "orvane_core/web_export/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_map>

#include "orvane_core/analysis/scene_scale/scene_scale.hpp"
#include "orvane_core/camera/photograph_cache.hpp"
#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"
#include "orvane_core/reconstruction/thumbnail/thumbnail.hpp"
#include "orvane_core/web_export/atlas.hpp"
#include "orvane_core/web_export/encode_atlas.hpp"
#include "orvane_core/web_export/publish.hpp"
#include "orvane_core/web_export/scene_document.hpp"
#include "orvane_core/web_export/thumbnails.hpp"
#include "orvane_core/web_export/view.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::web_export {

namespace {

using orvane_archive_io::JsonValue;
using reconstruction::NdArray;

// A patch cell keeps its page in the top 8 bits.
constexpr std::size_t kMaxPatchPages = 256;
constexpr std::uint64_t kPhoneAtlasBytes = 268435456;
constexpr std::size_t kPhotographLevels = 6;

// A row of three zeros stands for a missing axis, and so does a row past the end of the column.
// The column's value count must already match its shape, which usable_axes checks.
bool axis_present(const NdArray<float>& column, std::size_t i) {
  if (column.shape.size() != 2 || column.shape[1] < 3 || i >= column.shape[0]) return false;
  const float* row = column.values.data() + i * column.shape[1];
  return row[0] != 0.0f || row[1] != 0.0f || row[2] != 0.0f;  // a NaN component counts
}

// With `points` 0 this checks the column's form alone; the row count is then left to axis_present,
// point by point.
bool usable_axes(const NdArray<float>& column, std::size_t points) {
  return column.shape.size() == 2 && column.shape[1] >= 3 && column.shape[0] >= points &&
         column.values.size() == column.shape[0] * column.shape[1];
}

// The RGB bytes of bitmap row `row` of (N, S, S, 4), resized to `size` when S differs.
std::vector<std::uint8_t> patch_tile(const NdArray<std::uint8_t>& bitmaps, std::size_t row, std::size_t size) {
  // The caller has already checked that the bitmaps are square with four channels. The fourth
  // channel is dropped here, as the pages are RGB.
  const std::size_t s = bitmaps.shape[1];
  const std::size_t texels = s * s;
  const std::uint8_t* src = bitmaps.values.data() + row * texels * 4;
  std::vector<std::uint8_t> rgb(texels * 3);
  for (std::size_t t = 0; t < texels; ++t)
    for (std::size_t c = 0; c < 3; ++c) rgb[3 * t + c] = src[4 * t + c];
  if (s == size) return rgb;
  return reconstruction::resize_area(rgb, s, s, 3, size, size);
}

}  // namespace

// The returned function holds `this`, so this object must outlive every decoder it hands out.
camera::photograph_cache::Decoder SkippedPhotographs::decoder(camera::photograph_cache::Decoder inner) {
  return [this, inner = std::move(inner)](const std::filesystem::path& path) {
    auto image = inner ? inner(path) : camera::image::ImageU8::read_rgb(path);
    std::error_code ec;
    // The error_code overload does not throw; a path whose status cannot be read counts as not
    // existing and is not noted.
    if (!image && std::filesystem::exists(path, ec)) {
      // The lock is taken after the decode, so threads decode side by side and wait here just to
      // note a failure.
      const std::lock_guard lock(mutex_);
      // The first message for a path is kept, so a photograph that fails for both the bitmaps and
      // the thumbnails gives one warning.
      failures_.try_emplace(path.string(), image.error().message());
    }
    return image;
  };
}

std::vector<std::string> SkippedPhotographs::warnings() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The path serves as the key for order and uniqueness; the text shown is the error's message
  // alone.
  for (const auto& [path, message] : failures_) out.push_back(fmt::format("skipped a photograph: {}", message));
  return out;
}

void SkippedPhotographs::note_wrong_size(std::vector<patch::display_bitmaps::WrongSizePhotograph> photographs) {
  const std::lock_guard lock(mutex_);
  // Appends, so the lists of several renderer calls add up.
  for (auto& p : photographs) wrong_size_.push_back(std::move(p));
}

std::vector<patch::display_bitmaps::WrongSizePhotograph> SkippedPhotographs::wrong_size() const {
  const std::lock_guard lock(mutex_);
  return wrong_size_;
}

// The renderer keeps the raw `skipped` pointer, which must stay valid for as long as the renderer
// may be called. Each call makes its own cache, so calls share no decoded photographs.
PatchBitmapRenderer default_patch_bitmap_renderer(SkippedPhotographs* skipped,
                                                  camera::photograph_cache::Decoder decoder,
                                                  patch::display_bitmaps::RenderLimits limits) {
  return [skipped, decoder = std::move(decoder), limits](const reconstruction::ZuvoReconstruction& r,
                                                         const orvane_progress::Progress& progress)
             -> std::expected<std::optional<NdArray<std::uint8_t>>, orvane_progress::Cancelled> {
    // Nothing is kept between photographs: each is decoded only as the renderer needs it.
    camera::photograph_cache::PhotographCache cache(0, kPhotographLevels,
                                                    skipped ? skipped->decoder(decoder) : decoder);
    patch::display_bitmaps::RenderNotes notes;
    auto rendered = patch::display_bitmaps::render_display_patch_bitmaps(r, cache, progress, &notes, limits);
    // Handed on before the result is looked at, so the sizes are known even when nothing was
    // rendered; build_web_export uses them to word its reason.
    if (skipped) skipped->note_wrong_size(std::move(notes.wrong_size));
    if (!rendered) return std::unexpected(rendered.error());
    // An error means cancelled, while an empty optional means there was nothing to render from.
    // The caller stops on the first and goes on without a patch atlas on the second.
    if (!*rendered) return std::optional<NdArray<std::uint8_t>>{};
    auto& b = **rendered;
    const std::size_t side = b.resolution;
    return std::optional<NdArray<std::uint8_t>>(NdArray<std::uint8_t>({b.points, side, side, 4}, std::move(b.bytes)));
  };
}

std::optional<std::string> atlas_memory_warning(std::uint64_t decoded_atlas_bytes) {
  // Exactly 268435456 bytes gives no warning. The shift by 20 rounds down to whole units of
  // 1048576 bytes: 300000000 is shown as 286.
  if (decoded_atlas_bytes <= kPhoneAtlasBytes) return std::nullopt;
  return fmt::format(
      "the atlases take {} MB of GPU memory once decoded, more than the {} MB a phone can be relied on to hold; "
      "--patch-size 12 quarters the patch atlas, and --max-points leaves points out",
      decoded_atlas_bytes >> 20, kPhoneAtlasBytes >> 20);
}

std::vector<std::uint32_t> kept_points(const reconstruction::ZuvoReconstruction& r,
                                       std::optional<std::size_t> max_points) {
  const auto& counts = r.point_set.observation_counts;
  const std::size_t n = counts.size();
  std::vector<std::uint32_t> kept(n);
  for (std::size_t i = 0; i < n; ++i) kept[i] = static_cast<std::uint32_t>(i);
  if (max_points && *max_points < n) {
    // The index breaks ties, so the choice is the same on every run although the sort is not
    // stable. With counts 2, 5, 5, 1 and a maximum of 2 the order is 1, 2, 0, 3, and points 1 and
    // 2 are kept.
    std::ranges::sort(kept, [&](std::uint32_t a, std::uint32_t b) {
      if (counts[a] != counts[b]) return counts[a] > counts[b];
      return a < b;
    });
    kept.resize(*max_points);
    // Back to ascending index order, since the sort above left the points ordered by count.
    std::ranges::sort(kept);
  }
  return kept;
}

std::expected<WebExport, WebExportError> build_web_export(const reconstruction::ZuvoReconstruction& r,
                                                          const WebExportOptions& options,
                                                          const orvane_progress::Progress& progress) {
  // Lives until the build returns, which covers each use by the renderer and the thumbnail
  // decoder.
  SkippedPhotographs skipped;
  return build_web_export(r, options, progress, default_patch_bitmap_renderer(&skipped), &skipped);
}

std::expected<WebExport, WebExportError> build_web_export(const reconstruction::ZuvoReconstruction& r,
                                                          const WebExportOptions& options,
                                                          const orvane_progress::Progress& progress,
                                                          const PatchBitmapRenderer& renderer,
                                                          SkippedPhotographs* skipped) {
  // 1. Option checks, before any work.
  if (options.jpeg_quality < 1 || options.jpeg_quality > 100)
    return std::unexpected(
        WebExportError::invalid_option(fmt::format("JPEG quality must be 1 to 100, got {}", options.jpeg_quality)));
  if (options.patch_size && *options.patch_size == 0)
    return std::unexpected(WebExportError::invalid_option("the patch size must be at least 1"));
  const auto& images = r.image_table.images;
  std::optional<std::uint32_t> start_index;
  if (options.start_image) {
    // When several images share the name, the first one is taken.
    const auto it = std::ranges::find_if(images, [&](const auto& im) { return im.name == *options.start_image; });
    if (it == images.end()) return std::unexpected(WebExportError::start_image_not_found(*options.start_image));
    start_index = static_cast<std::uint32_t>(it - images.begin());
  }

  // Every image's frustum is drawn through its camera.
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(WebExportError::invalid_option(std::move(*refusal)));

  // 2. Thumbnails, patch bitmaps and atlases share the progress 1 : 4 : 1.
  const auto [thumb_progress, patch_progress, atlas_progress] = progress.split<3>({1.0f, 4.0f, 1.0f});

  WebExport out;
  WebExportReport& report = out.report;
  const auto& ps = r.point_set;

  // 3. Kept points.
  const std::vector<std::uint32_t> kept = kept_points(r, options.max_points);
  report.points = kept.size();
  // The kept list is sized by the observation counts, not by the points, so the minimum keeps this
  // unsigned subtraction from wrapping.
  report.points_left_out = ps.points.size() - std::min(ps.points.size(), kept.size());
  for (const std::uint32_t i : kept) {
    ORVANE_CHECK(i < ps.points.size(), "every observation count belongs to a point");
    // A w of 0 marks a point at infinity. It stays among the kept points but gets no patch below.
    if (ps.points[i].position_xyzw[3] == 0.0) ++report.points_at_infinity;
  }

  // 4. Scene numbers over every point and image.
  // One pass over the points serves both measures.
  const auto measures = analysis::scene_scale::compute_scene_measures(ps.points);
  const auto& bounds = measures.bounds;
  const float point_size = measures.point_size;
  const auto spacing = analysis::scene_scale::compute_camera_nn_scale(images);
  // The smaller of ten point sizes and the camera spacing. With a point size of 0.02 and a spacing
  // of 0.1 it is min(0.1, 0.2) = 0.1, and the frustums are 0.05 long.
  float length_scale = 10.0f * point_size;
  // A NaN spacing is left out by hand, because std::min would return its NaN first argument.
  if (spacing && !std::isnan(*spacing)) length_scale = std::min(*spacing, length_scale);
  const double frustum_length = static_cast<double>(length_scale) / 2.0;

  // 5. Patch bitmaps and the patch layout.
  std::optional<NdArray<std::uint8_t>> rendered;
  // Does not own the bitmaps: it points into the point set or at `rendered`, which therefore has
  // to stay alive and unchanged until the patch pages are packed.
  const NdArray<std::uint8_t>* bitmaps = nullptr;
  // These index `kept`, not the point set: getting back to a point takes kept[patch_points[j]].
  std::vector<std::uint32_t> patch_points;  // kept positions
  std::optional<AtlasLayout> patch_layout;
  // Why a requested patch atlas is not written, when it is not.
  std::optional<std::string> no_patch_atlas;
  if (options.patches && !ps.patch_u_halfvec_xyz) no_patch_atlas = "the reconstruction has no point patches";
  if (options.patches && ps.patch_u_halfvec_xyz) {
    if (ps.patch_bitmaps_y_x_rgba) {
      bitmaps = ps.patch_bitmaps_y_x_rgba.get();
    } else {
      auto phase = patch_progress.phase("patch bitmaps");
      std::optional<NdArray<std::uint8_t>> made;
      if (renderer) {
        auto result = renderer(r, phase.child());
        if (!result) return std::unexpected(WebExportError::cancelled());
        made = std::move(*result);
      }
      if (made) {
        rendered = std::move(made);
        bitmaps = &*rendered;
        report.patch_bitmaps_rendered = true;
      } else {
        phase.note("no photographs to render them from; drawing splats");
        // The first reason that holds is reported. The wrong-size case is tested for a non-empty
        // list, which its use of front() relies on.
        if (r.workspace_dir.empty())
          no_patch_atlas = "the reconstruction carries no patch bitmaps and has no workspace to render them from";
        else if (reconstruction::inline_keypoints(ps.observation_source) == nullptr)
          no_patch_atlas = "the reconstruction carries no patch bitmaps and no embedded patches to render them from";
        else if (const auto wrong = skipped ? skipped->wrong_size() : std::vector<patch::display_bitmaps::WrongSizePhotograph>{}; !wrong.empty())
          no_patch_atlas = fmt::format(
              "the reconstruction carries no patch bitmaps and no photograph in {} to render them from has its "
              "camera's size: {} of them differ ({} is {}x{}, its camera {}x{})",
              r.workspace_dir.string(), wrong.size(), wrong.front().path.lexically_relative(r.workspace_dir).string(),
              wrong.front().width, wrong.front().height, wrong.front().camera_width, wrong.front().camera_height);
        else
          no_patch_atlas = fmt::format(
              "the reconstruction carries no patch bitmaps and no usable photograph was found in {} to render them "
              "from",
              r.workspace_dir.string());
      }
    }
  }
  if (bitmaps != nullptr) {
    ORVANE_CHECK(bitmaps->shape.size() == 4 && bitmaps->shape[1] == bitmaps->shape[2] && bitmaps->shape[3] == 4 &&
                     bitmaps->values.size() == bitmaps->shape[0] * bitmaps->shape[1] * bitmaps->shape[2] * 4,
                 "patch bitmaps are (points, R, R, 4)");
    const std::size_t side = bitmaps->shape[1];
    const std::size_t bitmap_bytes = side * side * 4;
    // Both columns are checked for form here, so the loop below can read rows from them; points
    // past their end count as having no axis.
    const bool both_axes = ps.patch_v_halfvec_xyz && usable_axes(*ps.patch_u_halfvec_xyz, 0) &&
                           usable_axes(*ps.patch_v_halfvec_xyz, 0);
    if (both_axes) {
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::uint32_t i = kept[k];
        // Bitmap rows go by point index, and there may be fewer rows than points.
        if (i >= bitmaps->shape[0] || ps.points[i].position_xyzw[3] == 0.0) continue;
        if (!axis_present(*ps.patch_u_halfvec_xyz, i) || !axis_present(*ps.patch_v_halfvec_xyz, i)) continue;
        const auto first = bitmaps->values.begin() + static_cast<std::ptrdiff_t>(i * bitmap_bytes);
        // A bitmap with every byte zero, alpha included, counts as no bitmap.
        if (std::all_of(first, first + static_cast<std::ptrdiff_t>(bitmap_bytes), [](std::uint8_t b) { return b == 0; }))
          continue;
        patch_points.push_back(static_cast<std::uint32_t>(k));
      }
    }
    if (patch_points.empty()) no_patch_atlas = "no kept point has both patch axes and a patch bitmap";
    if (!patch_points.empty()) {
      const std::size_t t = options.patch_size.value_or(side);
      // Each tile has a border of one texel on both sides, so a 24-texel tile needs a page edge of
      // at least 26.
      if (t < 1 || t + 2 > options.page_edge)
        return std::unexpected(WebExportError::invalid_option(
            fmt::format("a {}-texel patch tile does not fit a {}-texel page", t, options.page_edge)));
      patch_layout = AtlasLayout::make(patch_points.size(), t, options.page_edge);
      ORVANE_CHECK(patch_layout.has_value(), "a fitting tile has a layout");
      // Page numbers run from 0, so 256 pages end at 255, the largest number that 8 bits hold.
      if (patch_layout->page_count() > kMaxPatchPages)
        return std::unexpected(WebExportError::invalid_option(fmt::format(
            "the patch atlas needs {} pages, more than the {} a patch cell can name; --patch-size or --max-points "
            "makes it smaller",
            patch_layout->page_count(), kMaxPatchPages)));
    }
  }

  // 6. Thumbnails.
  std::optional<ThumbnailRows> thumb_rows;
  std::optional<AtlasLayout> thumb_layout;
  if (options.thumbnails && !images.empty()) {
    // This decoder notes its failures in the same object as the bitmap renderer's; without one, an
    // empty decoder is passed.
    auto rows = thumbnail_rows(r, thumb_progress, report.thumbnails,
                               skipped ? skipped->decoder() : camera::photograph_cache::Decoder{});
    if (!rows) return std::unexpected(WebExportError::cancelled());
    thumb_rows = std::move(*rows);
    // No rows is not an error: the export goes on without a thumbnail atlas.
    if (!thumb_rows)
      report.warnings.push_back(
          "no thumbnail atlas was written: no image has a stored thumbnail, a verified .sift thumbnail or a "
          "readable photograph");
    if (thumb_rows) thumb_layout = AtlasLayout::make(thumb_rows->size(), reconstruction::THUMBNAIL_SIZE, options.page_edge);
  }

  // 7. Atlases.
  SceneDocument doc;
  std::vector<std::uint32_t> patch_cells;
  {
    auto phase = atlas_progress.phase("atlases");
    // Holds the first place with no bytes yet, as the text can be composed only once the atlases
    // are described. Pages are appended behind it.
    out.files.push_back({"scene.json", {}});
    if (patch_layout) {
      // One cell per kept point, in kept order; those without a patch keep kNoPatchCell.
      patch_cells.assign(kept.size(), kNoPatchCell);
      const std::size_t per = patch_layout->per_page();
      // The page goes into the top 8 bits and the place on the page into the low 24: with 100
      // tiles per page, patch 250 is page 2, place 50, so its cell is 33554482.
      for (std::size_t j = 0; j < patch_points.size(); ++j)
        patch_cells[patch_points[j]] = static_cast<std::uint32_t>((j / per) << 24 | (j % per));
      report.patches = patch_points.size();
      report.patch_size = patch_layout->size;
      // Tiles are packed in the order of patch_points, the same j the cells were computed from. A
      // different order here would show points with each other's patches.
      const auto pages = patch_layout->pack(
          [&](std::size_t j) { return patch_tile(*bitmaps, kept[patch_points[j]], patch_layout->size); });
      auto atlas = encode_atlas("patches", *patch_layout, pages, options, out.files, report);
      if (!atlas) return std::unexpected(WebExportError::encode(atlas.error()));
      doc.patch_atlas = std::move(*atlas);
    }
    // Cancellation is looked at again between the two atlases, before the thumbnail pages are
    // packed.
    if (progress.is_cancelled()) return std::unexpected(WebExportError::cancelled());
    if (thumb_layout) {
      const auto pages = thumb_layout->pack([&](std::size_t i) { return (*thumb_rows)[i]; });
      auto atlas = encode_atlas("thumbs", *thumb_layout, pages, options, out.files, report);
      if (!atlas) return std::unexpected(WebExportError::encode(atlas.error()));
      doc.thumbnail_atlas = std::move(*atlas);
    }
    // Leaves out the scene.json entry.
    phase.note("{} pages", out.files.size() - 1);
  }

  // 8. to 11. The document.
  doc.points = point_block(r, kept, bounds.center, patch_layout ? &patch_cells : nullptr, report.points_left_out != 0);
  doc.cameras = camera_entries(r, bounds.center, frustum_length, thumb_layout);
  report.cameras = images.size();
  // Without a start image the view is made from all the images instead of one.
  doc.view = start_index ? start_view(r, *start_index, bounds.center, bounds.radius)
                         : framing_view(images, bounds.center, bounds.radius);
  doc.center = bounds.center;
  doc.radius = bounds.radius;
  doc.length_scale = length_scale;
  doc.point_size = point_size;
  doc.at_infinity = report.points_at_infinity;
  doc.count = report.points;
  doc.left_out = report.points_left_out;
  doc.with_patch = report.patches;
  doc.content_xxh128 = r.content_hash.content_xxh128;
  doc.source_name = options.source_name;
  doc.generator = options.generator;
  // Every field of `doc` must be set by now, as later changes would not reach the text.
  const std::string text = scene_json(doc);
  // Fills the entry reserved before the atlases, so scene.json must still be at the front.
  out.files.front().bytes.assign(text.begin(), text.end());
  // encode_atlas has already listed its pages, so this goes in at the front to keep the report in
  // the same order as the files.
  report.files.insert(report.files.begin(), {"scene.json", text.size()});
  // Put ahead of the warnings gathered so far, such as the one about thumbnails.
  if (no_patch_atlas) report.warnings.insert(report.warnings.begin(), "no patch atlas was written: " + *no_patch_atlas);
  // Read after the bitmaps and the thumbnails are both done, so the failures of either are
  // included.
  if (skipped)
    for (std::string& w : skipped->warnings()) report.warnings.push_back(std::move(w));
  if (auto warning = atlas_memory_warning(report.decoded_atlas_bytes)) report.warnings.push_back(std::move(*warning));
  return out;
}

std::expected<WebExportReport, WebExportError> write_web_export(const reconstruction::ZuvoReconstruction& r,
                                                                const std::filesystem::path& out_dir,
                                                                const WebExportOptions& options,
                                                                const orvane_progress::Progress& progress) {
  // Refused before any photograph is read.
  if (out_dir.empty()) return std::unexpected(WebExportError::io("the output folder path is empty", ENOENT));
  // The whole export is built before publishing starts, so a refused, cancelled or failed build
  // returns without reaching the output folder.
  auto built = build_web_export(r, options, progress);
  if (!built) return std::unexpected(std::move(built.error()));
  if (auto w = publish_export(out_dir, built->files); !w) return std::unexpected(std::move(w.error()));
  return std::move(built->report);
}

}  // namespace orvane_core::web_export
