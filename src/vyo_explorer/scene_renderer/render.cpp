#include <algorithm>
#include <cmath>
#include <compare>

#include <tbb/parallel_for.h>

#include "vyo_explorer/scene_renderer/narrow.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace vyo_explorer::scene_renderer {

namespace {

using orvane_core_base::geometry::Mat4;

gpu_types::Mat4f to_gpu(const Mat4& m) {
  gpu_types::Mat4f out{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out[c * 4 + r] = static_cast<float>(m[r][c]);
  return out;
}

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k) s += a[r][k] * b[k][c];
      out[r][c] = s;
    }
  return out;
}

std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

void apply_blend(SceneRenderer::Blend blend) {
  using B = SceneRenderer::Blend;
  if (blend == B::replace) {
    glDisablei(GL_BLEND, 0);
    return;
  }
  glEnablei(GL_BLEND, 0);
  glBlendEquationSeparatei(0, GL_FUNC_ADD, GL_FUNC_ADD);
  switch (blend) {
    case B::premultiplied: glBlendFuncSeparatei(0, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA); break;
    case B::alpha: glBlendFuncSeparatei(0, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA); break;
    case B::additive: glBlendFuncSeparatei(0, GL_ONE, GL_ONE, GL_ONE, GL_ONE); break;
    case B::replace: break;
  }
}

}  // namespace

gpu_types::Mat4f display_model_matrix(const Se3Transform& t) {
  gpu_types::Mat4f m{};
  const auto rot = t.rotation.to_rotation_matrix();
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) m[col * 4 + row] = static_cast<float>(t.scale * rot[row][col]);
  for (int row = 0; row < 3; ++row) m[12 + row] = static_cast<float>(t.translation[row]);
  m[15] = 1.0f;
  return m;
}

namespace uniforms {
gpu_types::BgUniforms bg_image_uniforms(const viewer_3d::camera::ViewportCamera& camera, const Se3Transform& transform,
                                        double aspect) {
  gpu_types::BgUniforms u;
  u.view_proj = to_gpu(multiply(camera.projection(aspect), camera.camera.view_matrix()));
  u.model = display_model_matrix(transform);
  return u;
}
}  // namespace uniforms

void SceneRenderer::update_bg_image_uniforms(const viewer_3d::camera::ViewportCamera& camera,
                                             const Se3Transform& transform) {
  if (width_ == 0 || height_ == 0 || !bg_image_uniforms_) return;
  write_block(bg_image_uniforms_, uniforms::bg_image_uniforms(camera, transform, double(width_) / double(height_)));
}

void SceneRenderer::upload_track_rays(const orvane_core::reconstruction::EditedReconstruction& edited, ReconId,
                                      std::uint32_t point, const overlays::KeypointLookup& keypoints,
                                      const Se3Transform& transform) {
  const auto rays = overlays::build_track_rays(edited, point, keypoints, transform);
  if (rays.empty()) {
    clear_track_rays();
    return;
  }
  track_ray_edges_ = make_buffer(GLsizeiptr(rays.size() * sizeof(overlays::EdgeInstance)), rays.data(), 0);
  label(GL_BUFFER, track_ray_edges_.get(), "track ray edges");
  track_ray_count_ = static_cast<std::uint32_t>(rays.size());
  ++revision_;
}

void SceneRenderer::clear_track_rays() {
  if (track_ray_edges_ || track_ray_count_ > 0) ++revision_;
  track_ray_edges_ = GlBuffer{};
  track_ray_count_ = 0;
}

void SceneRenderer::update_track_ray_uniforms(const viewer_3d::camera::ViewportCamera& camera) {
  if (width_ == 0 || height_ == 0 || !track_ray_uniforms_ || track_ray_count_ == 0) return;
  const double aspect = double(width_) / double(height_);
  const Mat4 view = camera.camera.view_matrix();
  // The frustum block's layout.
  gpu_types::FrustumUniforms u;
  u.view_proj = to_gpu(multiply(camera.projection(aspect), view));
  u.view = to_gpu(view);
  u.screen_size = {float(width_), float(height_)};
  u.line_half_width = 1.5f;
  u.near = static_cast<float>(camera.near);
  write_block(track_ray_uniforms_, u);
}

void SceneRenderer::update_target_uniforms(const viewer_3d::camera::ViewportCamera& camera,
                                           const std::array<double, 3>& target, double spin, float alpha_scale,
                                           float size, float fog, float length_scale) {
  if (width_ == 0 || height_ == 0 || !target_indicator_uniforms_) return;
  const double aspect = double(width_) / double(height_);
  const Mat4 view = camera.camera.view_matrix();
  overlays::TargetUniforms u;
  u.view_proj = to_gpu(multiply(camera.projection(aspect), view));
  u.view = to_gpu(view);
  const auto rot = overlays::indicator_rotation(camera.world_up, spin);
  u.target_pos_radius = {float(target[0]), float(target[1]), float(target[2]), size * length_scale};
  const auto column = [&](int c, float w) {
    return std::array<float, 4>{float(rot[0][c]), float(rot[1][c]), float(rot[2][c]), w};
  };
  u.indicator_rot_0 = column(0, alpha_scale);
  u.indicator_rot_1 = column(1, fog * 0.1f / 10.0f);
  u.indicator_rot_2 = column(2, 0.0f);
  u.screen_size_ps = {float(width_), float(height_), 0.0f, 2.0f};
  write_block(target_indicator_uniforms_, u);
  target_shown_ = true;
}

gpu_types::ReconUniforms SceneRenderer::recon_uniforms(const ReconResources& node, bool show_infinity_toggle,
                                                       float s) const {
  gpu_types::ReconUniforms u;
  u.model = display_model_matrix(node.transform);
  const double c = node.transform.scale;
  u.point_size = static_cast<float>(c * static_cast<double>(s * node.point_size));
  u.point_pick_base = node.point_pick_base;
  u.image_pick_base = node.image_pick_base;
  u.pickable = node.pickable ? 1u : 0u;
  if (node.tint) u.tint_color = {(*node.tint)[0] / 255.0f, (*node.tint)[1] / 255.0f, (*node.tint)[2] / 255.0f, 0.7f};
  u.show_infinity = show_infinity_toggle && node.show_infinity ? 1.0f : 0.0f;
  return u;
}

void SceneRenderer::update_uniforms(const FrameInputs& in) {
  if (width_ == 0 || height_ == 0 || in.camera == nullptr) return;
  const auto& cam = *in.camera;
  const float s = std::exp2(in.point_size_log2);
  const double aspect = static_cast<double>(width_) / static_cast<double>(height_);
  const double fov_v = cam.vertical_fov(aspect);
  const Mat4 view = cam.camera.view_matrix();
  const gpu_types::Mat4f view_proj = to_gpu(multiply(cam.projection(aspect), view));
  const gpu_types::Mat4f view_f = to_gpu(view);

  const auto global_point = [&](const std::optional<std::pair<ReconId, std::uint32_t>>& p) {
    if (!p) return NO_PICK_INDEX;
    const auto it = nodes_.find(p->first);
    if (it == nodes_.end()) return NO_PICK_INDEX;
    const ReconResources& r = it->second;
    const std::uint32_t limit = saturating_sum(r.point_count, r.additions ? r.additions->count : 0);
    return p->second < limit ? r.point_pick_base + p->second : NO_PICK_INDEX;
  };

  gpu_types::PointUniforms pu;
  pu.view_proj = view_proj;
  pu.view = view_f;
  pu.camera_right = to_f32(cam.camera.right());
  pu.camera_up = to_f32(cam.camera.up());
  pu.selected_point_index = global_point(in.selected_point);
  pu.hovered_point_index = global_point(in.hovered_point);
  pu.screen_width = static_cast<float>(width_);
  pu.screen_height = static_cast<float>(height_);
  pu.infinity_point_px = in.infinity_point_px;
  write_block(point_uniforms_, pu);
  point_frame_.valid = true;
  point_frame_.view = view;
  point_frame_.pixels_per_unit = cam.projection(aspect)[1][1] * static_cast<double>(height_) / 2.0;
  point_frame_.near = cam.near;
  point_frame_.size_factor = s;
  point_frame_.infinity_px = in.infinity_point_px;

  gpu_types::FrustumUniforms fu;
  fu.view_proj = view_proj;
  fu.view = view_f;
  fu.screen_size = {static_cast<float>(width_), static_cast<float>(height_)};
  fu.line_half_width = 1.0f;
  fu.hovered_image_index = NO_PICK_INDEX;
  if (in.hovered_image) {
    const auto it = nodes_.find(in.hovered_image->first);
    if (it != nodes_.end() && in.hovered_image->second < it->second.image_count)
      fu.hovered_image_index = it->second.image_pick_base + in.hovered_image->second;
  }
  fu.near = static_cast<float>(cam.near);
  write_block(frustum_uniforms_, fu);

  const auto patch_block = [&](const PatchResources& p) {
    gpu_types::PatchUniforms u;
    u.view_proj = view_proj;
    u.atlas_cols = p.atlas_cols;
    u.atlas_rows = p.atlas_rows;
    u.patches_per_page = p.per_page;
    u.patch_scale = std::exp2(in.patch_size_log2);
    u.patch_opacity = in.patch_opacity;
    u.alpha_cutoff = in.alpha_cutoff;
    u.camera_pos = to_f32(cam.camera.position);
    write_block(p.uniforms, u);
  };
  std::optional<float> largest_point_size;
  for (auto& [id, r] : nodes_) {
    gpu_types::ReconUniforms ru = recon_uniforms(r, in.layer_points_at_infinity, s);
    write_block(r.recon_uniforms, ru);
    for (const PointChunk& c : r.point_chunks) {
      gpu_types::ReconUniforms cu = ru;
      cu.point_pick_base = saturating_sum(r.point_pick_base, c.first);
      write_block(c.recon_uniforms, cu);
    }
    if (r.additions) {
      ru.point_pick_base = saturating_sum(r.point_pick_base, r.point_count);
      write_block(r.additions->recon_uniforms, ru);
    }
    if (r.image_quad_uniforms) {
      gpu_types::ImageQuadUniforms qu;
      qu.view_proj = view_proj;
      qu.atlas_cols = r.atlas_cols;
      qu.atlas_rows = r.atlas_rows;
      qu.images_per_page = r.images_per_page;
      qu.placed = r.thumbnails_placed;
      write_block(r.image_quad_uniforms, qu);
    }
    if (r.patches) patch_block(*r.patches);
    if (r.additions && r.additions->patches) patch_block(*r.additions->patches);
    if (!largest_point_size || std::strong_order(r.point_size, *largest_point_size) > 0) largest_point_size = r.point_size;
  }

  gpu_types::EdlUniforms eu;
  eu.screen_size = {static_cast<float>(width_), static_cast<float>(height_)};
  eu.radius = in.edl_radius;
  eu.strength = 0.7f;
  eu.opacity = 1.0f;
  eu.point_size = s * largest_point_size.value_or(0.03f);
  eu.target_view_pos = {in.target_view[0], in.target_view[1]};
  eu.target_view_z = in.target_view[2];
  eu.target_active = in.target_active;
  eu.tan_half_fov = static_cast<float>(std::tan(fov_v / 2.0));
  eu.aspect = static_cast<float>(aspect);
  eu.target_radius = in.target_radius;
  // The shader reads the time only for the target's light: without it a still scene is the same image.
  eu.time = in.target_active > 0.0f ? in.time : 0.0f;
  write_block(edl_uniforms_, eu);
}

void SceneRenderer::write_block_bytes(const GlBuffer& buffer, const void* data, std::size_t size) {
  if (!buffer) return;
  glNamedBufferSubData(buffer.get(), 0, static_cast<GLsizeiptr>(size), data);
  std::vector<unsigned char>& last = written_blocks_[buffer.get()];
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (last.size() == size && std::equal(bytes, bytes + size, last.begin())) return;
  last.assign(bytes, bytes + size);
  ++revision_;
}

std::vector<PointBlock> point_blocks(std::span<const gpu_types::PointInstance> instances) {
  std::vector<PointBlock> blocks((instances.size() + POINT_BLOCK_SIZE - 1) / POINT_BLOCK_SIZE);
  tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t k) {
    PointBlock b;
    b.lo = {INFINITY, INFINITY, INFINITY};
    b.hi = {-INFINITY, -INFINITY, -INFINITY};
    const std::size_t end = std::min(instances.size(), (k + 1) * std::size_t{POINT_BLOCK_SIZE});
    for (std::size_t i = k * POINT_BLOCK_SIZE; i < end; ++i) {
      const gpu_types::PointInstance& p = instances[i];
      if ((p.color_packed >> 24) == 0) {
        b.has_infinite = true;
        continue;
      }
      b.has_finite = true;
      // A NaN coordinate is left out (it compares false): such a splat lands nowhere on either path.
      for (int a = 0; a < 3; ++a) {
        const float v = p.world_pos[a];
        b.lo[a] = v < b.lo[a] ? v : b.lo[a];
        b.hi[a] = v > b.hi[a] ? v : b.hi[a];
      }
    }
    blocks[k] = b;
  });
  return blocks;
}

namespace {

// How wide the sprite pass may draw (pixels) and how far its viewport reaches past the target on each
// side: a sprite is dropped with its centre, so the viewport must reach half the widest sprite beyond.
struct SpriteReach {
  float limit = 0.0f;  // no sprites when below 1
  std::int32_t margin = 0;
};

SpriteReach sprite_reach(const RenderLimits& l, std::uint32_t w, std::uint32_t h) {
  SpriteReach s;
  // Room for the sprite's slack beyond the disc.
  float limit = std::floor(l.max_point_size - 0.125f);
  const std::int64_t room = std::min<std::int64_t>(
      (std::int64_t{l.max_viewport_dimension} - std::max(w, h)) / 2, -std::int64_t{l.viewport_bounds_min});
  std::int64_t margin = static_cast<std::int64_t>(std::ceil(limit / 2.0f)) + 2;
  if (margin > room) {
    margin = room;
    limit = static_cast<float>(2 * (margin - 2));
  }
  if (!(limit >= 1.0f)) return s;
  s.limit = limit;
  s.margin = static_cast<std::int32_t>(margin);
  return s;
}

// Quads take the splats wider than this share of the sprite limit, and a block goes to the quad pass
// when its splats may reach a lower share still: the bands overlap, so the GPU's rounding can never let
// a splat fall between the passes (one drawn by both draws the same pixels twice at the same depth).
constexpr float QUAD_SHARE = 0.999f;
constexpr double BLOCK_SHARE = 0.99;

orvane_core_base::geometry::Mat4 model_matrix_f64(const Se3Transform& t) {
  orvane_core_base::geometry::Mat4 m{};
  const auto rot = t.rotation.to_rotation_matrix();
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) m[row][col] = t.scale * rot[row][col];
    m[row][3] = t.translation[row];
  }
  m[3][3] = 1.0;
  return m;
}

}  // namespace

void SceneRenderer::draw_points() {
  const Pipeline& quads = pipelines_[point];
  const Pipeline& sprites = pipelines_[point_sprite];
  if (!quads.program || !quad_vertices_) return;
  const SpriteReach reach =
      point_frame_.valid && sprites.program ? sprite_reach(limits_, width_, height_) : SpriteReach{};
  const bool use_sprites = reach.limit >= 1.0f;
  const auto w = static_cast<GLsizei>(width_), h = static_cast<GLsizei>(height_);
  const float sx = static_cast<float>(width_) / static_cast<float>(width_ + 2 * reach.margin);
  const float sy = static_cast<float>(height_) / static_cast<float>(height_ + 2 * reach.margin);
  const auto ppu = static_cast<float>(point_frame_.pixels_per_unit);
  for (const Pipeline* p : {&quads, &sprites})
    if (p->program) glProgramUniform4f(p->program.get(), 0, sx, sy, ppu, reach.limit);
  glProgramUniform1f(quads.program.get(), 2, use_sprites ? reach.limit * QUAD_SHARE : -INFINITY);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, point_uniforms_.get());
  const GLuint quad_vao = quads.vertex_array.get(), sprite_vao = sprites.vertex_array.get();
  glVertexArrayVertexBuffer(quad_vao, 0, quad_vertices_.get(), 0, 8);
  const auto scene_state = [] {
    glDisablei(GL_BLEND, 0);
    for (GLuint k = 1; k < 3; ++k) glDisablei(GL_BLEND, k);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GREATER);
    glDepthMask(GL_TRUE);
  };
  scene_state();
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, splat_point_fbo_.get());
  const auto quad_draw = [&](const GlBuffer& inst, const GlBuffer& live, std::uint32_t first, std::uint32_t count) {
    glUseProgram(quads.program.get());
    glBindVertexArray(quad_vao);
    glViewport(0, 0, w, h);
    glProgramUniform1ui(quads.program.get(), 1, first);
    glVertexArrayVertexBuffer(quad_vao, 1, inst.get(), GLintptr{first} * 16, 16);
    glVertexArrayVertexBuffer(quad_vao, 2, live.get(), GLintptr{first} * 4, 4);
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(count));
  };
  const auto sprite_draw = [&](const GlBuffer& inst, const GlBuffer& live, std::uint32_t count) {
    glUseProgram(sprites.program.get());
    glBindVertexArray(sprite_vao);
    glViewport(-reach.margin, -reach.margin, w + 2 * reach.margin, h + 2 * reach.margin);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glProgramUniform1ui(sprites.program.get(), 1, 0u);
    glVertexArrayVertexBuffer(sprite_vao, 1, inst.get(), 0, 16);
    glVertexArrayVertexBuffer(sprite_vao, 2, live.get(), 0, 4);
    glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(count));
    glDisable(GL_PROGRAM_POINT_SIZE);
  };
  for (const ReconId id : draw_order_) {
    const auto it = nodes_.find(id);
    if (it == nodes_.end() || !it->second.visible || !it->second.show_points) continue;
    const ReconResources& r = it->second;
    // The view depth of a node point p is a·p + b.
    const auto vm = [&] {
      orvane_core_base::geometry::Mat4 m{};
      const auto model = model_matrix_f64(r.transform);
      for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) m[2][c] -= point_frame_.view[2][k] * model[k][c];
      return m[2];
    }();
    const double size = r.transform.scale * static_cast<double>(point_frame_.size_factor * r.point_size);
    // Points nearer than the near plane are clipped on both paths.
    const double nearest = point_frame_.near * (1.0 - 1e-3);
    const double quads_from = BLOCK_SHARE * reach.limit;
    const bool infinite_wide = 2.0 * point_frame_.infinity_px > quads_from;
    const auto needs_quads = [&](const PointBlock& b) {
      if (b.has_infinite && infinite_wide) return true;
      if (!b.has_finite) return false;
      double depth = vm[3];
      for (int a = 0; a < 3; ++a) depth += std::min(vm[a] * b.lo[a], vm[a] * b.hi[a]);
      if (!(depth >= nearest)) depth = nearest;
      return !(2.0 * size * point_frame_.pixels_per_unit / depth <= quads_from);
    };
    const auto draw_set = [&](const GlBuffer& ubo, const GlBuffer& inst, const GlBuffer& live, std::uint32_t n,
                              const std::vector<PointBlock>& blocks) {
      if (!inst || !live || n == 0) return;
      glBindBufferBase(GL_UNIFORM_BUFFER, 1, ubo.get());
      if (!use_sprites) return quad_draw(inst, live, 0, n);
      sprite_draw(inst, live, n);
      // Runs of blocks whose splats may be too wide for a sprite, each one instanced draw.
      const std::size_t nb = (std::size_t{n} + POINT_BLOCK_SIZE - 1) / POINT_BLOCK_SIZE;
      for (std::size_t k = 0; k < nb;) {
        if (k < blocks.size() && !needs_quads(blocks[k])) {
          ++k;
          continue;
        }
        std::size_t e = k + 1;
        while (e < nb && (e >= blocks.size() || needs_quads(blocks[e]))) ++e;
        const auto first = static_cast<std::uint32_t>(k * POINT_BLOCK_SIZE);
        quad_draw(inst, live, first, static_cast<std::uint32_t>(std::min<std::size_t>(n, e * POINT_BLOCK_SIZE)) - first);
        k = e;
      }
    };
    draw_set(r.recon_uniforms, r.point_instances, r.point_liveness, std::min(r.point_count, r.points_per_buffer),
             r.point_blocks);
    for (const PointChunk& c : r.point_chunks) draw_set(c.recon_uniforms, c.instances, c.liveness, c.count, c.blocks);
    if (r.additions)
      draw_set(r.additions->recon_uniforms, r.additions->instances, r.additions->liveness, r.additions->count,
               r.additions->blocks);
  }
  glViewport(0, 0, w, h);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, splat_fbo_.get());
}

SceneRenderer::DrawnKey SceneRenderer::drawn_key(bool show_points, bool show_frusta, bool show_patches,
                                                 bool background_active) const {
  DrawnKey key;
  key.revision = revision_;
  key.switches = {show_points, show_frusta, show_patches, background_active, target_shown_};
  key.order = draw_order_;
  for (const ReconId id : draw_order_) {
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    const ReconResources& r = it->second;
    key.nodes.push_back({r.visible, r.show_points, r.show_cameras, r.show_patches});
  }
  return key;
}

bool SceneRenderer::render_if_changed(bool show_points, bool show_frusta, bool show_patches, bool background_active) {
  if (drawn_ && *drawn_ == drawn_key(show_points, show_frusta, show_patches, background_active)) return false;
  render(show_points, show_frusta, show_patches, background_active);
  return true;
}

void SceneRenderer::render(bool show_points, bool show_frusta, bool show_patches, bool background_active) {
  drawn_.reset();
  if (!edl_output_) return;
  ++scene_draws_;
  GLint saved_origin = GL_LOWER_LEFT, saved_depth_mode = GL_NEGATIVE_ONE_TO_ONE;
  glGetIntegerv(GL_CLIP_ORIGIN, &saved_origin);
  glGetIntegerv(GL_CLIP_DEPTH_MODE, &saved_depth_mode);
  glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
  // Writes to the sRGB targets are encoded and blending runs on linear values.
  glEnable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glFrontFace(GL_CCW);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
  GLint saved_program = 0, saved_vao = 0, saved_fbo = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &saved_program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &saved_vao);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &saved_fbo);

  const auto use = [&](PipelineId id) -> const Pipeline* {
    const Pipeline& p = pipelines_[id];
    if (!p.program) return nullptr;
    glUseProgram(p.program.get());
    glBindVertexArray(p.vertex_array.get());
    apply_blend(p.blend);
    if (p.scene_targets) {
      for (GLuint k = 1; k < 3; ++k) glDisablei(GL_BLEND, k);
      glEnable(GL_DEPTH_TEST);
      glDepthFunc(GL_GREATER);
      glDepthMask(GL_TRUE);
    } else {
      glDisable(GL_DEPTH_TEST);
    }
    return &p;
  };

  bool background_drawn = false;
  if (background_active && bg_texture_) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, edl_fbo_.get());
    glClearNamedFramebufferfv(edl_fbo_.get(), GL_COLOR, 0, BACKGROUND_COLOR.data());
    if (use(bg_image_distorted) && bg_vertices_ && bg_indices_) {
      glBindBufferBase(GL_UNIFORM_BUFFER, 0, bg_image_uniforms_.get());
      glBindTextureUnit(1, bg_texture_.get());
      glBindSampler(1, bg_image_sampler_.get());
      glVertexArrayVertexBuffer(pipelines_[bg_image_distorted].vertex_array.get(), 0, bg_vertices_.get(), 0, 20);
      glVertexArrayElementBuffer(pipelines_[bg_image_distorted].vertex_array.get(), bg_indices_.get());
      glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(bg_index_count_), GL_UNSIGNED_INT, nullptr);
    }
    background_drawn = true;
  }

  if (splat_color_ && linear_depth_ && hw_depth_ && pick_) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, splat_fbo_.get());
    const float zero4[4] = {0, 0, 0, 0};
    const GLuint zero_u[4] = {0, 0, 0, 0};
    const float zero_depth = 0.0f;
    glDepthMask(GL_TRUE);
    glClearNamedFramebufferfv(splat_fbo_.get(), GL_COLOR, 0, zero4);
    glClearNamedFramebufferfv(splat_fbo_.get(), GL_COLOR, 1, zero4);
    glClearNamedFramebufferuiv(splat_fbo_.get(), GL_COLOR, 2, zero_u);
    glClearNamedFramebufferfv(splat_fbo_.get(), GL_DEPTH, 0, &zero_depth);

    const auto visible_nodes = [&](auto&& draw) {
      for (const ReconId id : draw_order_) {
        const auto it = nodes_.find(id);
        if (it != nodes_.end() && it->second.visible) draw(it->second);
      }
    };
    if (show_points) draw_points();
    if (show_frusta) {
      if (quad_vertices_ && use(frustum)) {
        const GLuint vao = pipelines_[frustum].vertex_array.get();
        glVertexArrayVertexBuffer(vao, 0, quad_vertices_.get(), 0, 8);
        glBindBufferBase(GL_UNIFORM_BUFFER, 0, frustum_uniforms_.get());
        visible_nodes([&](const ReconResources& r) {
          if (!r.show_cameras || !r.frustum_colors || !r.frustum_edges || r.edge_count == 0) return;
          glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, r.frustum_colors.get());
          glBindBufferBase(GL_UNIFORM_BUFFER, 2, r.recon_uniforms.get());
          glVertexArrayVertexBuffer(vao, 1, r.frustum_edges.get(), 0, 32);
          glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(r.edge_count));
        });
      }
      const auto bind_quad_group = [&](const ReconResources& r) {
        glBindBufferBase(GL_UNIFORM_BUFFER, 0, r.image_quad_uniforms.get());
        glBindTextureUnit(1, r.thumbnail_atlas.get());
        glBindSampler(1, thumbnail_sampler_.get());
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, r.frustum_colors.get());
        glBindBufferBase(GL_UNIFORM_BUFFER, 4, r.recon_uniforms.get());
      };
      const auto has_quad_group = [](const ReconResources& r) {
        return r.image_quad_uniforms && r.thumbnail_atlas && r.frustum_colors;
      };
      if (quad_vertices_ && use(image_quad)) {
        const GLuint vao = pipelines_[image_quad].vertex_array.get();
        glVertexArrayVertexBuffer(vao, 0, quad_vertices_.get(), 0, 8);
        visible_nodes([&](const ReconResources& r) {
          if (!r.show_cameras || !has_quad_group(r) || !r.image_quads || r.quad_count == 0) return;
          bind_quad_group(r);
          glVertexArrayVertexBuffer(vao, 1, r.image_quads.get(), 0, 64);
          glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(r.quad_count));
        });
      }
      if (use(distorted_quad)) {
        const GLuint vao = pipelines_[distorted_quad].vertex_array.get();
        visible_nodes([&](const ReconResources& r) {
          if (!r.show_cameras || !has_quad_group(r) || !r.distorted_vertices || !r.distorted_indices ||
              r.distorted_index_count == 0)
            return;
          bind_quad_group(r);
          glVertexArrayVertexBuffer(vao, 0, r.distorted_vertices.get(), 0, 32);
          glVertexArrayElementBuffer(vao, r.distorted_indices.get());
          glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(r.distorted_index_count), GL_UNSIGNED_INT, nullptr);
        });
      }
    }
    if (show_patches && quad_vertices_ && use(patch)) {
      const GLuint vao = pipelines_[patch].vertex_array.get();
      glVertexArrayVertexBuffer(vao, 0, quad_vertices_.get(), 0, 8);
      const auto draw_patches = [&](const PatchResources& p, const GlBuffer& ubo) {
        if (p.count == 0 || !p.instances || !p.liveness) return;
        glBindBufferBase(GL_UNIFORM_BUFFER, 0, p.uniforms.get());
        glBindTextureUnit(1, p.atlas.get());
        glBindSampler(1, patch_sampler_.get());
        glBindBufferBase(GL_UNIFORM_BUFFER, 3, ubo.get());
        glVertexArrayVertexBuffer(vao, 1, p.instances.get(), 0, 52);
        glVertexArrayVertexBuffer(vao, 2, p.liveness.get(), 0, 4);
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(p.count));
      };
      visible_nodes([&](const ReconResources& r) {
        if (!r.show_patches) return;
        if (r.patches) draw_patches(*r.patches, r.recon_uniforms);
        // Added surfels carry their global point index already, so they take the node's own pick base.
        if (r.additions && r.additions->patches) draw_patches(*r.additions->patches, r.recon_uniforms);
      });
    }

    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, edl_fbo_.get());
    if (!background_drawn) glClearNamedFramebufferfv(edl_fbo_.get(), GL_COLOR, 0, BACKGROUND_COLOR.data());
    if (use(edl)) {
      glBindTextureUnit(0, splat_color_.get());
      glBindTextureUnit(1, linear_depth_.get());
      glBindSampler(0, edl_sampler_.get());
      glBindSampler(1, edl_sampler_.get());
      glBindBufferBase(GL_UNIFORM_BUFFER, 3, edl_uniforms_.get());
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    glBindSampler(0, 0);
    glBindSampler(1, 0);
    // Overlays over the finished image, each testing against the scene's depth by hand.
    glBindTextureUnit(1, hw_depth_.get());
    if (target_shown_ && quad_vertices_) {
      glBindBufferBase(GL_UNIFORM_BUFFER, 0, target_indicator_uniforms_.get());
      if (compass_star_ && use(target_indicator_star)) {
        glVertexArrayVertexBuffer(pipelines_[target_indicator_star].vertex_array.get(), 0, compass_star_.get(), 0, 12);
        glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(compass_star_count_));
      }
      if (compass_edges_ && use(target_indicator_edge)) {
        const GLuint vao = pipelines_[target_indicator_edge].vertex_array.get();
        glVertexArrayVertexBuffer(vao, 0, quad_vertices_.get(), 0, 8);
        glVertexArrayVertexBuffer(vao, 1, compass_edges_.get(), 0, 32);
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(compass_edge_count_));
      }
    }
    if (track_ray_count_ > 0 && track_ray_edges_ && quad_vertices_ && use(track_ray)) {
      glBindBufferBase(GL_UNIFORM_BUFFER, 0, track_ray_uniforms_.get());
      const GLuint vao = pipelines_[track_ray].vertex_array.get();
      glVertexArrayVertexBuffer(vao, 0, quad_vertices_.get(), 0, 8);
      glVertexArrayVertexBuffer(vao, 1, track_ray_edges_.get(), 0, 24);
      glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(track_ray_count_));
    }
    glBindTextureUnit(1, 0);
  }

  glDisablei(GL_BLEND, 0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glUseProgram(static_cast<GLuint>(saved_program));
  glBindVertexArray(static_cast<GLuint>(saved_vao));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(saved_fbo));
  glClipControl(static_cast<GLenum>(saved_origin), static_cast<GLenum>(saved_depth_mode));
  drawn_ = drawn_key(show_points, show_frusta, show_patches, background_active);
}

void SceneRenderer::update_bench_track_uniforms(const viewer_3d::camera::ViewportCamera& camera) {
  if (width_ == 0 || height_ == 0 || !bench_track_uniforms_ || (bench_edge_count_ == 0 && bench_disc_count_ == 0))
    return;
  const double aspect = double(width_) / double(height_);
  const Mat4 view = camera.camera.view_matrix();
  gpu_types::BenchUniforms u;
  u.view_proj = to_gpu(multiply(camera.projection(aspect), view));
  u.view = to_gpu(view);
  u.screen_size = {float(width_), float(height_)};
  u.line_half_width = 1.25f;
  u.near = static_cast<float>(camera.near);
  u.fog_distance = bench_fog_distance_;
  write_block(bench_track_uniforms_, u);
}

void SceneRenderer::render_bench_track() {
  if ((bench_edge_count_ == 0 && bench_disc_count_ == 0) || !edl_output_ || !hw_depth_) return;
  GLint saved_origin = GL_LOWER_LEFT, saved_depth_mode = GL_NEGATIVE_ONE_TO_ONE, saved_program = 0, saved_vao = 0,
        saved_fbo = 0;
  glGetIntegerv(GL_CLIP_ORIGIN, &saved_origin);
  glGetIntegerv(GL_CLIP_DEPTH_MODE, &saved_depth_mode);
  glGetIntegerv(GL_CURRENT_PROGRAM, &saved_program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &saved_vao);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &saved_fbo);
  // The scene's conventions: reversed depth on [0, 1], blending on linear values of the sRGB output.
  glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
  glEnable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, GLsizei(width_), GLsizei(height_));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, edl_fbo_.get());
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, bench_track_uniforms_.get());
  glBindTextureUnit(1, hw_depth_.get());
  const auto use = [&](PipelineId id) {
    const Pipeline& p = pipelines_[id];
    if (!p.program) return GLuint{0};
    glUseProgram(p.program.get());
    glBindVertexArray(p.vertex_array.get());
    apply_blend(p.blend);
    return p.vertex_array.get();
  };
  if (bench_disc_ && bench_disc_count_ > 0) {
    if (const GLuint vao = use(bench_track_disc)) {
      glVertexArrayVertexBuffer(vao, 0, bench_disc_.get(), 0, 32);
      glDrawArrays(GL_TRIANGLES, 0, GLsizei(bench_disc_count_));
    }
  }
  if (bench_edges_ && bench_edge_count_ > 0 && quad_vertices_) {
    if (const GLuint vao = use(bench_track_edge)) {
      glVertexArrayVertexBuffer(vao, 0, quad_vertices_.get(), 0, 8);
      glVertexArrayVertexBuffer(vao, 1, bench_edges_.get(), 0, 48);
      glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, GLsizei(bench_edge_count_));
    }
  }
  glBindTextureUnit(1, 0);
  glDisablei(GL_BLEND, 0);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glUseProgram(static_cast<GLuint>(saved_program));
  glBindVertexArray(static_cast<GLuint>(saved_vao));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(saved_fbo));
  glClipControl(static_cast<GLenum>(saved_origin), static_cast<GLenum>(saved_depth_mode));
}

}  // namespace vyo_explorer::scene_renderer
