/*
 * Packs the thumbnails of a reconstruction's images into the cells of a 2-D array texture held by
 * the node's resources. The layout functions are plain arithmetic that picks columns, rows and
 * pages within the device limits. The upload follows that layout: it assembles one row of cells at
 * a time in memory, sends it to its page, then stores the texture, the grid numbers and a record
 * of its inputs. The next call compares its inputs with that record to skip unchanged work. The
 * upload needs a current OpenGL context on the calling thread.
 */
#include "vyo_explorer/scene_renderer/upload/thumbnails.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace vyo_explorer::scene_renderer {

namespace upload::thumbnails {

namespace {
// The 64-bit parameters keep a + b - 1 from wrapping for 32-bit arguments. b must not be zero,
// which grid_layout ensures by returning early. ceil_div(10, 4) is 13 / 4 = 3.
std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }
}  // namespace

AtlasLayout atlas_layout(std::uint32_t n, std::uint32_t max_dimension, std::uint32_t max_layers) {
  return grid_layout(n, max_dimension / CELL, max_layers, CELL);
}

// Aims for a square grid, then cuts it to the limits. With n = 20000, side = 16, 2 layers and 128
// columns allowed, root is 142, cols 16, per_page 256, pages 2 of the 79 wanted, placed 512 and
// rows 16.
AtlasLayout grid_layout(std::uint32_t n, std::uint32_t side, std::uint32_t max_layers, std::uint32_t max_cols) {
  AtlasLayout l;
  if (n == 0 || side == 0 || max_layers == 0) return l;
  // The floating-point root may land one off, so the two loops settle it in integers on the
  // smallest root whose square is at least n.
  auto root = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  while (std::uint64_t{root} * root < n) ++root;
  while (root > 1 && std::uint64_t{root - 1} * (root - 1) >= n) --root;
  l.cols = std::min({root, side, max_cols});
  l.per_page = l.cols * side;
  l.pages = std::min(ceil_div(n, l.per_page), max_layers);
  l.placed = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{l.per_page} * l.pages, n));
  // A single page is only as tall as its cells need; with more than one page the count exceeds
  // per_page, so this comes out as side.
  l.rows = std::min(side, ceil_div(l.placed, l.cols));
  return l;
}

std::string shortfall_warning(const AtlasLayout& layout, std::uint32_t n) {
  if (layout.placed >= n) return {};
  return fmt::format("GPU limits can only fit {} of {} thumbnails in {} atlas pages; extra thumbnails will not be "
                     "displayed",
                     layout.placed, n, layout.pages);
}

std::span<const std::uint8_t> cell(const display_thumbnails::DisplayThumbnails* display,
                                   const orvane_core::reconstruction::ZuvoReconstruction& recon, std::size_t index,
                                   std::span<const std::uint8_t> fallback) {
  if (const auto row = display_thumbnails::row_for(display, recon, index)) return *row;
  return fallback;
}

}  // namespace upload::thumbnails

std::optional<std::uint32_t> SceneRenderer::upload_thumbnails(
    ReconId id, const orvane_core::reconstruction::ZuvoReconstruction& recon,
    const std::shared_ptr<const display_thumbnails::DisplayThumbnails>& display,
    const orvane_progress::Progress& progress) {
  ++revision_;
  namespace th = upload::thumbnails;
  ReconResources* r = node(id);
  if (r == nullptr) return std::nullopt;
  const auto& images = recon.image_table.images;
  const auto n = static_cast<std::uint32_t>(images.size());
  const auto& stored = recon.image_table.thumbnails_y_x_rgb;
  if (r->uploaded_thumbnails && r->thumbnail_atlas) {
    const auto& u = *r->uploaded_thumbnails;
    // The size test must come first, since std::equal reads as many names from the record as there
    // are images.
    const bool same_names = u.names.size() == n &&
                            std::equal(images.begin(), images.end(), u.names.begin(),
                                       [](const auto& image, const std::string& name) { return image.name == name; });
    if (u.display == display && u.stored == stored && same_names) return std::nullopt;
  }
  // Resetting the record along with the texture makes a later call with the same inputs upload
  // again instead of returning early.
  const auto drop = [&] {
    r->thumbnail_atlas = GlTexture{};
    r->image_quad_uniforms = GlBuffer{};
    r->uploaded_thumbnails.reset();
    r->thumbnails_placed = 0xFFFFFFFFu;
  };
  if (n == 0 || (!display && !stored)) {
    drop();
    return 0u;
  }
  const th::AtlasLayout l = th::atlas_layout(n, limits_.max_texture_dimension_2d, limits_.max_texture_array_layers);
  if (const std::string warning = th::shortfall_warning(l, n); !warning.empty())
    target_logger(th::LOG_TARGET)->warn("{}", warning);
  if (l.placed == 0) {
    drop();
    return 0u;
  }
  const std::uint32_t width = l.cols * th::CELL, height = l.rows * th::CELL;
  GlTexture atlas;
  {
    auto phase = progress.detail_phase("atlas");
    GLuint t = 0;
    glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &t);
    atlas = GlTexture(t);
    glTextureStorage3D(t, 1, GL_SRGB8_ALPHA8, GLsizei(width), GLsizei(height), GLsizei(l.pages));
    label(GL_TEXTURE, t, "thumbnail atlas");
  }
  {
    auto phase = progress.detail_phase("tiles");
    const std::vector<std::uint8_t> grey(th::CELL_BYTES, 128);
    // One row of cells across the full atlas width, reused for each row: 32 columns give 4096 ×
    // 128 × 4 bytes, or 2 MiB.
    std::vector<std::uint8_t> strip(std::size_t{width} * th::CELL * 4, 0);
    // Unpack state is global to the context, so it is set here to match the strip: four-byte
    // pixels with no padding between lines.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (std::uint32_t i = 0; i < l.placed; ++i) {
      const std::uint32_t page = i / l.per_page, k = i % l.per_page, column = k % l.cols, row = k / l.cols;
      const auto rgb = th::cell(display.get(), recon, i, grey);
      for (std::uint32_t y = 0; y < th::CELL; ++y) {
        std::uint8_t* out = strip.data() + (std::size_t{y} * width + std::size_t{column} * th::CELL) * 4;
        const std::uint8_t* in = rgb.data() + std::size_t{y} * th::CELL * 3;
        for (std::uint32_t x = 0; x < th::CELL; ++x) {
          out[4 * x] = in[3 * x];
          out[4 * x + 1] = in[3 * x + 1];
          out[4 * x + 2] = in[3 * x + 2];
          out[4 * x + 3] = 255;
        }
      }
      // per_page is a multiple of cols, so a page always ends on a full row and no strip mixes two
      // pages.
      const bool last_in_row = column + 1 == l.cols || i + 1 == l.placed;
      if (!last_in_row) continue;
      for (std::uint32_t y = 0; y < th::CELL; ++y) {
        // Clears what an earlier row left to the right of a short last row. With 4 columns and 10
        // cells, image 9 sits in column 1, and columns 2 and 3 still hold images 6 and 7. For a
        // full row the range is empty.
        auto begin = strip.begin() + std::ptrdiff_t((std::size_t{y} * width + std::size_t{column + 1} * th::CELL) * 4);
        std::fill(begin, strip.begin() + std::ptrdiff_t(std::size_t{y + 1} * width * 4), std::uint8_t{0});
      }
      glTextureSubImage3D(atlas.get(), 0, 0, GLint(row * th::CELL), GLint(page), GLsizei(width), GLsizei(th::CELL), 1,
                          GL_RGBA, GL_UNSIGNED_BYTE, strip.data());
    }
  }
  gpu_types::ImageQuadUniforms qu;
  qu.view_proj = {};
  qu.atlas_cols = l.cols;
  qu.atlas_rows = l.rows;
  qu.images_per_page = l.per_page;
  qu.placed = l.placed;
  r->image_quad_uniforms = make_buffer(sizeof qu, &qu);
  label(GL_BUFFER, r->image_quad_uniforms.get(), "image quad uniforms");
  // Until this move the node keeps its previous atlas.
  r->thumbnail_atlas = std::move(atlas);
  r->atlas_cols = l.cols;
  r->atlas_rows = l.rows;
  r->images_per_page = l.per_page;
  r->thumbnails_placed = l.placed;
  ReconResources::UploadedThumbnails u{{}, display, stored};
  u.names.reserve(n);
  for (const auto& image : images) u.names.push_back(image.name);
  r->uploaded_thumbnails = std::move(u);
  target_logger(th::LOG_TARGET)
      ->info("Uploaded {} thumbnails as {}×{} × {} page(s) atlas ({}×{} grid per page)", l.placed, width, height,
             l.pages, l.cols, l.rows);
  return l.placed;
}

}  // namespace vyo_explorer::scene_renderer
