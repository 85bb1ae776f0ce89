/*
 * Turns the points that have a patch bitmap into GPU resources: a layered atlas texture, an
 * instance buffer, liveness words and layout uniforms. The pure helpers pick the points, compute
 * the grid and fill the instances; the renderer methods then do the GL work, so they need a
 * current context. What ties the parts together is the slot, a patch's position in the packed
 * list, which numbers its atlas cell, its instance and its liveness word alike. A repeated upload
 * with the same bitmap array and packed list keeps the atlas and rewrites the instances and
 * liveness words; otherwise the resources are dropped and built again.
 */
#include "vyo_explorer/scene_renderer/upload/surfels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"
#include "vyo_explorer/scene_renderer/upload/points.hpp"

namespace vyo_explorer::scene_renderer {

namespace upload::patches {

using orvane_core::reconstruction::PointSet;

namespace {
// Rows of a (P, 3) array that are really stored.
std::size_t vector_rows(const orvane_core::reconstruction::NdArray<float>& a) {
  // The division drops a partial last row, so 3 * i + 2 is a valid index for every row counted: 14
  // floats give at most 4 rows.
  return std::min(a.rows(), a.values.size() / 3);
}
}  // namespace

std::vector<std::uint32_t> packed_points(const PointSet& set, std::size_t bitmap_count) {
  std::vector<std::uint32_t> out;
  // Without v there is no quad to draw, so a missing v gives an empty list even though the loop
  // tests u alone.
  if (!set.patch_u_halfvec_xyz || !set.patch_v_halfvec_xyz) return out;
  const auto& u = set.patch_u_halfvec_xyz->values;
  const std::size_t n = std::min({bitmap_count, set.points.size(), vector_rows(*set.patch_u_halfvec_xyz),
                                  vector_rows(*set.patch_v_halfvec_xyz),
                                  std::size_t{std::numeric_limits<std::uint32_t>::max()}});
  for (std::size_t i = 0; i < n; ++i) {
    // `!= 0` is true for NaN as well.
    if (u[3 * i] != 0.0f || u[3 * i + 1] != 0.0f || u[3 * i + 2] != 0.0f) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

std::vector<std::uint32_t> patch_liveness(std::span<const gpu_types::PatchInstance> instances,
                                          const std::unordered_set<std::uint32_t>& deleted,
                                          const std::unordered_set<std::uint32_t>& called_out) {
  // Output order follows the instances, so word s belongs to slot s.
  std::vector<std::uint32_t> out(instances.size());
  std::transform(instances.begin(), instances.end(), out.begin(), [&](const gpu_types::PatchInstance& p) {
    return overlay::mask_word(p.point_index, deleted, called_out);
  });
  return out;
}

thumbnails::AtlasLayout atlas_layout(std::uint32_t n, std::uint32_t resolution, std::uint32_t max_dimension,
                                     std::uint32_t max_layers) {
  // Cells along one page side: 8192 / 24 gives 341. The zero test avoids a division by zero, and
  // the lower bound of 1 still applies when a bitmap is larger than the texture, so callers must
  // refuse that case first.
  const std::uint32_t side = resolution == 0 ? 1 : std::max(max_dimension / resolution, 1u);
  return thumbnails::grid_layout(n, side, max_layers, std::numeric_limits<std::uint32_t>::max());
}

std::string shortfall_warning(const thumbnails::AtlasLayout& layout, std::uint32_t n) {
  if (layout.placed >= n) return {};
  return fmt::format("GPU limits can only fit {} of {} patches in {} atlas pages; extra patches will not be displayed",
                     layout.placed, n, layout.pages);
}

// Does no bounds checks: both half-vector arrays must be present and `local` must come from
// packed_points for the same set.
gpu_types::PatchInstance patch_instance(const PointSet& set, std::uint32_t local, std::uint32_t slot,
                                        std::uint32_t index_base) {
  const auto& x = set.points[local].position_xyzw;
  const float* u = set.patch_u_halfvec_xyz->values.data() + std::size_t{local} * 3;
  const float* v = set.patch_v_halfvec_xyz->values.data() + std::size_t{local} * 3;
  gpu_types::PatchInstance p;
  // The position stays homogeneous, with no division by w, so a point at infinity (w = 0) passes
  // through unharmed.
  p.centre = {static_cast<float>(x[0]), static_cast<float>(x[1]), static_cast<float>(x[2])};
  p.w = static_cast<float>(x[3]);
  p.half_u = {u[0], u[1], u[2]};
  p.half_v = {v[0], v[1], v[2]};
  p.atlas_cell = slot;
  // `local` counts within this set, while the stored index counts from `index_base`: with base 2,
  // local point 0 becomes point 2.
  p.point_index = index_base + local;
  return p;
}

}  // namespace upload::patches

namespace {

namespace pt = upload::patches;

// The bitmap array as (P, R, R', 4) with every byte present, or null when it is not one.
const orvane_core::reconstruction::NdArray<std::uint8_t>* usable_bitmaps(const orvane_core::reconstruction::PointSet& set) {
  if (!set.patch_u_halfvec_xyz || !set.patch_v_halfvec_xyz || !set.patch_bitmaps_y_x_rgba) return nullptr;
  const auto& b = *set.patch_bitmaps_y_x_rgba;
  // The rank is tested before shape[3] is read. Four channels matter because tile offsets are
  // computed as side * side * 4 bytes.
  if (b.shape.size() != 4 || b.shape[3] != 4 || !b.consistent()) return nullptr;
  return &b;
}

GlBuffer surfel_buffer(std::size_t bytes, const void* data, GLbitfield flags, std::string_view name) {
  GlBuffer b = make_buffer(static_cast<GLsizeiptr>(bytes), bytes ? data : nullptr, flags);
  label(GL_BUFFER, b.get(), name);
  return b;
}

// At least one word is written, so the buffer has a non-zero size even when n is 0.
GlBuffer all_live_words(std::size_t n) {
  const std::vector<std::uint32_t> live(std::max<std::size_t>(n, 1), upload::WORD_LIVE);
  return surfel_buffer(live.size() * 4, live.data(), GL_DYNAMIC_STORAGE_BIT, "patch liveness");
}

}  // namespace

std::optional<PatchResources> SceneRenderer::build_patch_resources(
    const orvane_core::reconstruction::PointSet& set, std::uint32_t index_base,
    const std::unordered_set<std::uint32_t>& deleted, const std::unordered_set<std::uint32_t>& called_out,
    const orvane_progress::Progress& progress) {
  // Bumped before the early returns, so a refused build changes the revision too.
  ++revision_;
  const auto* bitmaps = usable_bitmaps(set);
  if (bitmaps == nullptr || bitmaps->shape[1] == 0) return std::nullopt;
  const auto logger = target_logger(pt::LOG_TARGET);
  const std::size_t height = bitmaps->shape[1], width = bitmaps->shape[2];
  if (height != width) {
    logger->warn("patch bitmaps are non-square ({}×{}); skipping patches", height, width);
    return std::nullopt;
  }
  const std::uint32_t max_side = limits_.max_texture_dimension_2d;
  // From here on at least one whole cell fits along a page side, which atlas_layout takes for
  // granted.
  if (height > max_side) {
    logger->warn("patch bitmap resolution {} exceeds the GPU texture limit {}; skipping patches", height, max_side);
    return std::nullopt;
  }
  const auto res = static_cast<std::uint32_t>(height);
  std::vector<std::uint32_t> packed;
  {
    auto phase = progress.detail_phase("scan");
    packed = pt::packed_points(set, bitmaps->rows());
    phase.note("{} of {} points", packed.size(), set.points.size());
  }
  if (packed.empty()) return std::nullopt;
  const auto x = static_cast<std::uint32_t>(packed.size());
  const auto l = pt::atlas_layout(x, res, max_side, limits_.max_texture_array_layers);
  if (const std::string warning = pt::shortfall_warning(l, x); !warning.empty()) logger->warn("{}", warning);
  // The last refusal comes before the first GL object is created.
  if (l.placed == 0 || !patch_sampler_ || !pipelines_[patch].program) return std::nullopt;

  PatchResources p;
  const std::uint32_t tex_w = l.cols * res, tex_h = l.rows * res;
  {
    auto phase = progress.detail_phase("atlas");
    GLuint t = 0;
    glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &t);
    // The wrapper takes ownership at once; `t` remains just a name for the calls below.
    p.atlas = GlTexture(t);
    // The sRGB format makes sampling return linear colour, while alpha is stored as it is. There
    // is a single mip level.
    glTextureStorage3D(t, 1, GL_SRGB8_ALPHA8, GLsizei(tex_w), GLsizei(tex_h), GLsizei(l.pages));
    label(GL_TEXTURE, t, "patch atlas");
  }
  {
    auto phase = progress.detail_phase("tiles");
    const std::size_t tile_row = std::size_t{res} * 4, tile_bytes = tile_row * res;
    // Holds one row of cells across the full atlas width and is reused, so each row of tiles costs
    // one upload.
    std::vector<std::uint8_t> strip(std::size_t{tex_w} * res * 4, 0);
    // Unpack state is global to the context, so it is set here to match the strip: RGBA rows are
    // multiples of 4 bytes, and row length 0 means tightly packed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (std::uint32_t s = 0; s < l.placed; ++s) {
      // With 4 columns and 16 cells a page, slot 21 is cell 5 of page 1, at column 1 of row 1.
      const std::uint32_t page = s / l.per_page, k = s % l.per_page, column = k % l.cols, row = k / l.cols;
      const std::uint8_t* tile = bitmaps->values.data() + std::size_t{packed[s]} * tile_bytes;
      for (std::uint32_t y = 0; y < res; ++y)
        std::copy_n(tile + y * tile_row, tile_row, strip.data() + (std::size_t{y} * tex_w + std::size_t{column} * res) * 4);
      // Upload when the row is full or the patches run out: 10 patches in 4 columns upload after
      // slots 3, 7 and 9.
      if (column + 1 != l.cols && s + 1 != l.placed) continue;
      // Cells right of the row's last one stay clear rather than repeat the previous row's tiles.
      for (std::uint32_t y = 0; y < res; ++y) {
        // For a full row the range is empty. Ending at column 1 of 4 with 24-pixel cells, it
        // clears pixels 48 to 95 of each line.
        auto begin = strip.begin() + std::ptrdiff_t((std::size_t{y} * tex_w + std::size_t{column + 1} * res) * 4);
        std::fill(begin, strip.begin() + std::ptrdiff_t(std::size_t{y + 1} * tex_w * 4), std::uint8_t{0});
      }
      glTextureSubImage3D(p.atlas.get(), 0, 0, GLint(row * res), GLint(page), GLsizei(tex_w), GLsizei(res), 1,
                          GL_RGBA, GL_UNSIGNED_BYTE, strip.data());
    }
    phase.note("{0} at {1}×{1} px in {2} bands", l.placed, res, (l.placed + l.cols - 1) / l.cols);
  }
  std::vector<gpu_types::PatchInstance> instances(l.placed);
  {
    auto phase = progress.detail_phase("instances");
    // Same order as the tiles above, so each instance's atlas cell holds its own bitmap.
    for (std::uint32_t s = 0; s < l.placed; ++s) instances[s] = pt::patch_instance(set, packed[s], s, index_base);
  }
  {
    auto phase = progress.detail_phase("buffers");
    // Flags of 0 make the contents fixed from the client side, which is why moved points get a new
    // buffer rather than a write into this one.
    p.instances = surfel_buffer(instances.size() * sizeof(gpu_types::PatchInstance), instances.data(), 0,
                                "patch instances");
    p.slot_of_point.reserve(l.placed);
    // Keyed by the offset point index, not the local one, so a mask change can find the word of a
    // point.
    for (std::uint32_t s = 0; s < l.placed; ++s) p.slot_of_point.emplace(instances[s].point_index, s);
    const std::vector<std::uint32_t> words = pt::patch_liveness(instances, deleted, called_out);
    // Dynamic storage lets single words be rewritten later without replacing the buffer.
    p.liveness = surfel_buffer(words.size() * 4, words.data(), GL_DYNAMIC_STORAGE_BIT, "patch liveness");
    gpu_types::PatchUniforms u;
    u.atlas_cols = l.cols;
    u.atlas_rows = l.rows;
    u.patches_per_page = l.per_page;
    p.uniforms = surfel_buffer(sizeof u, &u, GL_DYNAMIC_STORAGE_BIT, "patch uniforms");
  }
  p.count = l.placed;
  p.placed = l.placed;
  p.atlas_cols = l.cols;
  p.atlas_rows = l.rows;
  p.per_page = l.per_page;
  // Points without a cell are dropped, so packed[s] is the point behind slot s for the whole list.
  packed.resize(l.placed);
  p.packed = std::move(packed);
  // Sharing ownership also keeps the array's address from being reused, so the pointer comparison
  // in upload_patches cannot mistake a new array for this one.
  p.bitmaps = set.patch_bitmaps_y_x_rgba;
  logger->info("Uploaded {} patches ({}×{} px) as {}×{} × {} page(s) atlas ({:.1f} MiB)", l.placed, res, res, tex_w,
               tex_h, l.pages, double(tex_w) * double(tex_h) * double(l.pages) * 4.0 / double(1 << 20));
  return p;
}

// Returns nullopt when the existing atlas was kept, 0 when no patches could be built, and
// otherwise the number placed.
std::optional<std::uint32_t> SceneRenderer::upload_patches(ReconId id,
                                                           const orvane_core::reconstruction::ZuvoReconstruction& recon,
                                                           const orvane_progress::Progress& progress) {
  ++revision_;
  ensure_recon(id, progress);
  ReconResources* r = node(id);
  if (r == nullptr) {
    spdlog::critical("just ensured");
    std::abort();
  }
  const auto& set = recon.point_set;
  {
    auto phase = progress.detail_phase("repack");
    const auto* bitmaps = usable_bitmaps(set);
    // Compares pointers, not bytes: an equal copy of the bitmaps still causes a rebuild, and
    // bitmaps edited in place would go unnoticed.
    if (r->patches && bitmaps != nullptr && set.patch_bitmaps_y_x_rgba == r->patches->bitmaps) {
      // The same bitmaps under the same points: only the positions may have moved.
      if (pt::packed_points(set, bitmaps->rows()) == r->patches->packed) {
        // An unchanged packed list means unchanged slots, so the atlas, the slot map and the
        // uniforms remain valid.
        PatchResources& p = *r->patches;
        std::vector<gpu_types::PatchInstance> instances(p.packed.size());
        for (std::size_t s = 0; s < p.packed.size(); ++s)
          instances[s] = pt::patch_instance(set, p.packed[s], static_cast<std::uint32_t>(s), 0);
        p.instances = surfel_buffer(instances.size() * sizeof(gpu_types::PatchInstance), instances.data(), 0,
                                    "patch instances");
        // Every word goes back to live, so deletions and call-outs have to be applied again after
        // this call.
        p.liveness = all_live_words(instances.size());
        p.count = static_cast<std::uint32_t>(instances.size());
        return std::nullopt;
      }
    }
  }
  // Releases the old resources first, so the old and new atlas are not both held during the build.
  r->patches.reset();
  r->patches = build_patch_resources(set, 0, {}, {}, progress);
  return r->patches ? r->patches->placed : 0u;
}

}  // namespace vyo_explorer::scene_renderer
