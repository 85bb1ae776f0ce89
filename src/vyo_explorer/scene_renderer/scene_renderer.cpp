/*
 * Builds and owns the OpenGL state for drawing reconstructions: shader pipelines, size-dependent
 * render targets and per-node GPU buffers, keyed by ReconId. Pipelines come first, because sizing
 * reads the device limits queried with them and a node is added only after they exist. Uploads
 * then fill a node that ensure_recon has created, and any change to a node's point or image count,
 * or to the set of nodes, leads to assign_pick_bases, which lays out pick ranges for all nodes
 * again. Most changes also raise revision_, the shared change counter. Everything here issues GL
 * calls or touches unguarded members, so it needs the thread that has the context current.
 */
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>
#include <string>

#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/scene_renderer/narrow.hpp"
#include "vyo_explorer/scene_renderer/shaders.hpp"

namespace vyo_explorer::scene_renderer {

namespace {

// Resize messages have their own target, so they can be filtered separately from shader errors and
// pick warnings.
constexpr std::string_view SIZING_TARGET = "vyo_explorer::scene_renderer::sizing";
constexpr std::string_view RENDERER_TARGET = "vyo_explorer::scene_renderer";

// Returns a shader name the caller must delete. A compile failure is logged but the name is still
// returned, so the failure shows up again as a link error in link_program.
GLuint compile_stage(GLenum stage, const std::string& source, std::string_view label) {
  const GLuint s = glCreateShader(stage);
  const char* text = source.c_str();
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = GL_FALSE;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint n = 0;
    glGetShaderiv(s, GL_INFO_LOG_LENGTH, &n);
    // The reported length counts the terminating NUL, and the floor of 1 keeps the buffer
    // non-empty when the driver has no log to give.
    std::string log(static_cast<std::size_t>(std::max(n, 1)), '\0');
    glGetShaderInfoLog(s, n, nullptr, log.data());
    target_logger(RENDERER_TARGET)->error("{} failed to compile: {}", label, log);
  }
  return s;
}

// A failed link is only logged. The returned object still holds the program name, so callers can't
// tell success from failure by the name alone.
GlProgram link_program(const shaders::ShaderModule& module) {
  const GLuint vs = compile_stage(GL_VERTEX_SHADER, module.vertex, module.label);
  const GLuint fs = compile_stage(GL_FRAGMENT_SHADER, module.fragment, module.label);
  const GLuint p = glCreateProgram();
  glAttachShader(p, vs);
  glAttachShader(p, fs);
  glLinkProgram(p);
  // The shaders are still attached, so GL only marks them for deletion here and frees them when
  // the program itself is deleted.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint n = 0;
    glGetProgramiv(p, GL_INFO_LOG_LENGTH, &n);
    std::string log(static_cast<std::size_t>(std::max(n, 1)), '\0');
    glGetProgramInfoLog(p, n, nullptr, log.data());
    target_logger(RENDERER_TARGET)->error("{} failed to link: {}", module.label, log);
  }
  return GlProgram(p);
}

// The first filter is for magnification only. Minification takes its own value because it also
// selects how mip levels are chosen.
GlSampler make_sampler(GLint filter, GLint min_filter) {
  GLuint n = 0;
  glCreateSamplers(1, &n);
  for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
    glSamplerParameteri(n, wrap, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(n, GL_TEXTURE_MAG_FILTER, filter);
  glSamplerParameteri(n, GL_TEXTURE_MIN_FILTER, min_filter);
  glSamplerParameterf(n, GL_TEXTURE_MIN_LOD, 0.0f);
  // 32 is beyond any real mip chain (an 8192 texel side has 14 levels), so the LOD range never
  // hides a level.
  glSamplerParameterf(n, GL_TEXTURE_MAX_LOD, 32.0f);
  return GlSampler(n);
}

// Allocates a single level of immutable storage, so a new size needs a new texture. Both sides
// must be at least 1, which ensure_size guarantees by clamping.
GlTexture make_texture(GLenum format, std::uint32_t w, std::uint32_t h) {
  GLuint n = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &n);
  glTextureStorage2D(n, 1, format, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  // Nearest filtering is required for the integer pick texture: GL treats an integer texture with
  // linear filtering as incomplete.
  glTextureParameteri(n, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTextureParameteri(n, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  return GlTexture(n);
}

}  // namespace

// Each entry is one line segment: two xyzw endpoints with w = 1, 32 bytes in all, matching the
// per-instance stride of the edge pipeline. Two segments run along z, up to 1.5 and down to -0.7,
// and 32 more close a ring of radius 0.6, giving 34.
std::vector<std::array<float, 8>> compass_edges() {
  std::vector<std::array<float, 8>> edges;
  edges.push_back({0, 0, 0, 1, 0, 0, 1.5f, 1});
  edges.push_back({0, 0, 0, 1, 0, 0, -0.7f, 1});
  const double step = 2.0 * std::numbers::pi / 32.0;
  for (int i = 0; i < 32; ++i) {
    // The wrap makes the last segment end on exactly the same angle as the first one starts, 0
    // rather than 2 pi, so rounding can't leave a gap in the ring.
    const double a = step * i, b = step * ((i + 1) % 32);
    edges.push_back({float(0.6 * std::cos(a)), float(0.6 * std::sin(a)), 0, 1, float(0.6 * std::cos(b)),
                     float(0.6 * std::sin(b)), 0, 1});
  }
  return edges;
}

// Builds a flat eight-pointed star in the z = 0 plane as a plain triangle list: 8 sectors of 45
// degrees, two triangles each, 48 vertices.
std::vector<std::array<float, 3>> compass_star() {
  const double deg = std::numbers::pi / 180.0;
  const auto at = [](double r, double angle) {
    return std::array<float, 3>{float(r * std::cos(angle)), float(r * std::sin(angle)), 0.0f};
  };
  std::vector<std::array<float, 3>> v;
  for (int i = 0; i < 8; ++i) {
    // Even tips are long (0.75) and odd ones short (0.48). The index wraps so that the last
    // sector's tip(8) lands exactly on tip(0).
    const auto tip = [&](int k) { return at(k % 2 == 0 ? 0.75 : 0.48, (k % 8) * 45.0 * deg); };
    // The notch sits nearer the short tip on either side. Sector 0 puts it at 2/3 of 45, or 30
    // degrees, and sector 1 at 4/3 of 45, or 60 degrees, both 15 degrees from the short tip at 45.
    const auto inner = at(0.12, (i + (i % 2 == 0 ? 2.0 / 3.0 : 1.0 / 3.0)) * 45.0 * deg);
    // Both triangles share the edge from the centre to the notch, so a sector is filled without
    // overlap.
    v.insert(v.end(), {{0, 0, 0}, tip(i), inner, {0, 0, 0}, inner, tip(i + 1)});
  }
  return v;
}

// One vertex attribute: buffer binding slot, location, component count, integer or float, offset.
struct Attribute {
  GLuint binding;
  GLuint location;
  GLint components;
  bool integer;
  GLuint offset;
};
// The stride is not stored in the vertex array by build_pipeline. Whoever binds a buffer to this
// slot has to pass the same stride.
struct BufferSlot {
  GLuint binding;
  GLuint stride;
  bool per_instance;
};
// Only the module, buffer divisors and attributes become GL state. Blend, scene_targets and
// topology are copied into the Pipeline and take effect only when a draw applies them.
struct PipelineShape {
  shaders::ShaderModule module;
  std::vector<BufferSlot> buffers;
  std::vector<Attribute> attributes;
  SceneRenderer::Blend blend;
  bool scene_targets;
  GLenum topology;
};

// Takes the lower of a fixed cap and what the device reports. A device offering 16384 texels is
// held to 8192, while one offering 4096 keeps 4096.
RenderLimits query_render_limits() {
  RenderLimits l;
  GLint v = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &v);
  // The floor of 1 also keeps the clamp in ensure_size valid, since its upper bound must not fall
  // below its lower bound of 1.
  l.max_texture_dimension_2d = std::min<std::uint32_t>(8192, static_cast<std::uint32_t>(std::max(v, 1)));
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &v);
  l.max_texture_array_layers = std::min<std::uint32_t>(256, static_cast<std::uint32_t>(std::max(v, 1)));
  // Read as 64 bits because a storage block limit can exceed what a GLint holds. The cap is 128
  // MiB.
  GLint64 s = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &s);
  l.max_storage_buffer_binding_size = std::min<std::uint64_t>(128ull << 20, static_cast<std::uint64_t>(std::max<GLint64>(s, 0)));
  GLfloat sizes[2] = {1.0f, 1.0f};
  glGetFloatv(GL_POINT_SIZE_RANGE, sizes);
  l.max_point_size = std::max(sizes[1], 0.0f);
  GLint dims[2] = {0, 0};
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
  // One number serves both axes, so the smaller of the maximum width and height is kept.
  l.max_viewport_dimension = static_cast<std::uint32_t>(std::max(std::min(dims[0], dims[1]), 0));
  GLint bounds[2] = {0, 0};
  glGetIntegerv(GL_VIEWPORT_BOUNDS_RANGE, bounds);
  l.viewport_bounds_min = std::min(bounds[0], 0);
  return l;
}

// Fills the slot for id in place. Attribute offsets are relative to the start of a record in their
// binding, so one vertex array works with any buffer that has the same layout.
void SceneRenderer::build_pipeline(PipelineId id, const char* label_text, const PipelineShape& shape) {
  Pipeline& p = pipelines_[id];
  p.label = label_text;
  p.program = link_program(shape.module);
  label(GL_PROGRAM, p.program.get(), label_text);
  ++programs_linked_;
  GLuint vao = 0;
  glCreateVertexArrays(1, &vao);
  // Divisor 1 advances the binding once per instance, and 0 once per vertex.
  for (const BufferSlot& b : shape.buffers) glVertexArrayBindingDivisor(vao, b.binding, b.per_instance ? 1 : 0);
  for (const Attribute& a : shape.attributes) {
    glEnableVertexArrayAttrib(vao, a.location);
    if (a.integer) glVertexArrayAttribIFormat(vao, a.location, a.components, GL_UNSIGNED_INT, a.offset);
    else glVertexArrayAttribFormat(vao, a.location, a.components, GL_FLOAT, GL_FALSE, a.offset);
    glVertexArrayAttribBinding(vao, a.location, a.binding);
  }
  p.vertex_array = GlVertexArray(vao);
  p.blend = shape.blend;
  p.scene_targets = shape.scene_targets;
  p.topology = shape.topology;
}

// Runs its body once. The point program is a sufficient test because all pipelines, shared buffers
// and samplers are created in the same call.
void SceneRenderer::ensure_pipelines(const orvane_progress::Progress& progress) {
  if (pipelines_[point].program) return;
  ++revision_;
  auto phase = progress.detail_phase("pipelines");
  if (progress.detail) phase.note("compiled once per session");
  limits_ = query_render_limits();
  // This is context state, not part of any pipeline, so all later drawing depends on it. A 0 to 1
  // clip depth avoids the remap from -1 to 1, which would waste precision in the floating-point
  // depth target.
  glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);

  using B = Blend;
  // The shared corner buffer: two floats per vertex, not instanced. Pipelines that use it draw one
  // four-vertex strip per instance and read the record itself from binding 1.
  const BufferSlot quad{0, 8, false};
  const Attribute corner{0, 0, 2, false, 0};
  // The point group. Splats are opaque (alpha 1), so premultiplied blending would only copy the source:
  // writing it outright draws the same pixels without reading and decoding the target.
  build_pipeline(point, "point pipeline",
                 {shaders::point_shader(), {quad, {1, 16, true}, {2, 4, true}},
                  {corner, {1, 1, 3, false, 0}, {1, 2, 1, true, 12}, {2, 3, 1, true, 0}}, B::replace, true,
                  GL_TRIANGLE_STRIP});
  // One vertex a splat, where the device draws point sprites as wide as the splat; the same records.
  build_pipeline(point_sprite, "point sprite pipeline",
                 {shaders::point_sprite_shader(), {{1, 16, false}, {2, 4, false}},
                  {{1, 1, 3, false, 0}, {1, 2, 1, true, 12}, {2, 3, 1, true, 0}}, B::replace, true, GL_POINTS});
  // In strip order, bottom left, bottom right, top left, top right, so four vertices give the two
  // triangles of a square from -1 to 1.
  const std::array<float, 8> corners{-1, -1, 1, -1, -1, 1, 1, 1};
  quad_vertices_ = make_buffer(sizeof(corners), corners.data(), 0);
  label(GL_BUFFER, quad_vertices_.get(), "quad vertices");
  point_uniforms_ = make_buffer(sizeof(gpu_types::PointUniforms));
  label(GL_BUFFER, point_uniforms_.get(), "point uniforms");
  // Eye-dome lighting.
  build_pipeline(edl, "edl pipeline", {shaders::edl_shader(), {}, {}, B::premultiplied, false, GL_TRIANGLES});
  edl_uniforms_ = make_buffer(sizeof(gpu_types::EdlUniforms));
  label(GL_BUFFER, edl_uniforms_.get(), "edl uniforms");
  edl_sampler_ = make_sampler(GL_NEAREST, GL_NEAREST_MIPMAP_NEAREST);
  // Target indicator.
  build_pipeline(target_indicator_edge, "target indicator edge pipeline",
                 {shaders::target_indicator_shader(false), {quad, {1, 32, true}},
                  {corner, {1, 1, 4, false, 0}, {1, 2, 4, false, 16}}, B::additive, false, GL_TRIANGLE_STRIP});
  // Unlike the edges, the star is not instanced: binding 0 holds its own 12-byte positions instead
  // of the quad corners.
  build_pipeline(target_indicator_star, "target indicator star pipeline",
                 {shaders::target_indicator_shader(true), {{0, 12, false}}, {{0, 0, 3, false, 0}}, B::additive, false,
                  GL_TRIANGLES});
  const auto edges = compass_edges();
  const auto star = compass_star();
  // 34 segments of 32 bytes, 1088 bytes. The element count is kept beside each buffer because a
  // draw can't recover it from the buffer.
  compass_edges_ = make_buffer(static_cast<GLsizeiptr>(edges.size() * 32), edges.data(), 0);
  compass_edge_count_ = static_cast<std::uint32_t>(edges.size());
  compass_star_ = make_buffer(static_cast<GLsizeiptr>(star.size() * 12), star.data(), 0);
  compass_star_count_ = static_cast<std::uint32_t>(star.size());
  label(GL_BUFFER, compass_edges_.get(), "compass edges");
  label(GL_BUFFER, compass_star_.get(), "compass star");
  target_indicator_uniforms_ = make_buffer(gpu_types::TARGET_INDICATOR_UNIFORMS_SIZE);
  label(GL_BUFFER, target_indicator_uniforms_.get(), "target indicator uniforms");
  // Track rays.
  build_pipeline(track_ray, "track ray pipeline",
                 {shaders::track_ray_shader(), {quad, {1, 24, true}},
                  {corner, {1, 1, 3, false, 0}, {1, 2, 3, false, 12}}, B::premultiplied, false, GL_TRIANGLE_STRIP});
  track_ray_uniforms_ = make_buffer(gpu_types::TRACK_RAY_UNIFORMS_SIZE);
  label(GL_BUFFER, track_ray_uniforms_.get(), "track ray uniforms");
  // Bench figure.
  build_pipeline(bench_track_edge, "bench track edge pipeline",
                 {shaders::bench_track_shader(false), {quad, {1, 48, true}},
                  {corner, {1, 1, 4, false, 0}, {1, 2, 4, false, 16}, {1, 3, 4, false, 32}}, B::alpha, false,
                  GL_TRIANGLE_STRIP});
  build_pipeline(bench_track_disc, "bench track disc pipeline",
                 {shaders::bench_track_shader(true), {{0, 32, false}}, {{0, 0, 4, false, 0}, {0, 1, 4, false, 16}},
                  B::alpha, false, GL_TRIANGLES});
  bench_track_uniforms_ = make_buffer(gpu_types::BENCH_TRACK_UNIFORMS_SIZE);
  label(GL_BUFFER, bench_track_uniforms_.get(), "bench track uniforms");
  // Frusta.
  build_pipeline(frustum, "frustum pipeline",
                 {shaders::frustum_shader(), {quad, {1, 32, true}},
                  {corner, {1, 1, 3, false, 0}, {1, 2, 3, false, 16}, {1, 3, 1, true, 28}}, B::premultiplied, true,
                  GL_TRIANGLE_STRIP});
  frustum_uniforms_ = make_buffer(sizeof(gpu_types::FrustumUniforms));
  label(GL_BUFFER, frustum_uniforms_.get(), "frustum uniforms");
  // Image quads.
  build_pipeline(image_quad, "image quad pipeline",
                 {shaders::image_quad_shader(), {quad, {1, 64, true}},
                  {corner, {1, 1, 3, false, 0}, {1, 5, 1, true, 12}, {1, 2, 3, false, 16}, {1, 3, 3, false, 32},
                   {1, 4, 3, false, 48}},
                  B::replace, true, GL_TRIANGLE_STRIP});
  // Surfel patches.
  build_pipeline(patch, "patch pipeline",
                 {shaders::patch_shader(), {quad, {1, 52, true}, {2, 4, true}},
                  {corner, {1, 1, 3, false, 0}, {1, 2, 1, false, 12}, {1, 3, 3, false, 16}, {1, 4, 3, false, 32},
                   {1, 5, 1, true, 44}, {1, 6, 1, true, 48}, {2, 7, 1, true, 0}},
                  B::premultiplied, true, GL_TRIANGLE_STRIP});
  thumbnail_sampler_ = make_sampler(GL_LINEAR, GL_LINEAR_MIPMAP_NEAREST);
  patch_sampler_ = make_sampler(GL_LINEAR, GL_LINEAR_MIPMAP_NEAREST);
  // Reads ordinary vertices rather than instanced quads. The attributes end at byte 24 of the
  // 32-byte record, and the remaining 8 bytes are not fetched.
  build_pipeline(distorted_quad, "distorted quad pipeline",
                 {shaders::distorted_quad_shader(), {{0, 32, false}},
                  {{0, 0, 3, false, 0}, {0, 1, 1, true, 12}, {0, 2, 2, false, 16}}, B::replace, true, GL_TRIANGLES});
  // The background photograph.
  bg_image_uniforms_ = make_buffer(gpu_types::BG_IMAGE_UNIFORMS_SIZE);
  label(GL_BUFFER, bg_image_uniforms_.get(), "bg image uniforms");
  bg_image_sampler_ = make_sampler(GL_LINEAR, GL_LINEAR_MIPMAP_NEAREST);
  build_pipeline(bg_image_distorted, "bg image distorted pipeline",
                 {shaders::bg_image_distorted_shader(), {{0, 20, false}},
                  {{0, 0, 3, false, 0}, {0, 1, 2, false, 12}}, B::replace, false, GL_TRIANGLES});
}

// Makes the render targets match the requested size, clamped to 1 up to the device limit, so a
// minimised window of 0x0 gets 1x1 targets. The new set is built in locals and moved into the
// members at the end, which releases the old set. A null gui skips registration.
void SceneRenderer::ensure_size(GuiTextures* gui, std::uint32_t width, std::uint32_t height) {
  // Must come before the clamp, because limits_ is filled in there.
  ensure_pipelines(orvane_progress::Progress::none());
  width = std::clamp<std::uint32_t>(width, 1, limits_.max_texture_dimension_2d);
  height = std::clamp<std::uint32_t>(height, 1, limits_.max_texture_dimension_2d);
  if (width == width_ && height == height_ && splat_color_) return;
  ++revision_;

  GlTexture splat = make_texture(GL_SRGB8_ALPHA8, width, height);
  GlTexture depth = make_texture(GL_R32F, width, height);
  // The staging buffers have a fixed size that doesn't depend on the target. The map-read bit lets
  // the CPU map them after a copy.
  GlBuffer depth_staging = make_buffer(READBACK_BYTES, nullptr, GL_DYNAMIC_STORAGE_BIT | GL_MAP_READ_BIT);
  GlBuffer pick_staging = make_buffer(READBACK_BYTES, nullptr, GL_DYNAMIC_STORAGE_BIT | GL_MAP_READ_BIT);
  GlTexture hw_depth = make_texture(GL_DEPTH_COMPONENT32F, width, height);
  GlTexture pick = make_texture(GL_R32UI, width, height);
  GlTexture edl_out = make_texture(GL_SRGB8_ALPHA8, width, height);
  // The GUI samples the stored sRGB bytes unconverted through a linear-format view.
  GLuint view = 0;
  // glTextureView needs a name that has no target yet, so this uses glGenTextures. A name from
  // glCreateTextures would be rejected.
  glGenTextures(1, &view);
  glTextureView(view, GL_TEXTURE_2D, edl_out.get(), GL_RGBA8, 0, 1, 0, 1);
  glTextureParameteri(view, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTextureParameteri(view, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  GlTexture gui_view(view);
  if (gui != nullptr) {
    // An existing GUI id is pointed at the new view, so ids already held by the GUI stay valid
    // across a resize. This happens before the old view is released by the moves below.
    if (gui_texture_id_) gui->update_native_texture(*gui_texture_id_, view, true);
    else gui_texture_id_ = gui->register_native_texture(view, true);
  }

  GLuint fbo = 0;
  glCreateFramebuffers(1, &fbo);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, splat.get(), 0);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, depth.get(), 0);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT2, pick.get(), 0);
  glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, hw_depth.get(), 0);
  const GLenum draw[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
  // A new framebuffer draws to colour attachment 0 only, so without this the linear depth and pick
  // outputs would be dropped. edl_fbo has one attachment and can keep the default.
  glNamedFramebufferDrawBuffers(fbo, 3, draw);
  GlFramebuffer splat_fbo(fbo);
  GLuint bits = 0;
  glGenTextures(1, &bits);
  // The same storage as the splat colour, seen as one 32-bit unsigned integer per pixel. Writes
  // through this view store raw bits, with no sRGB encoding and no blending, so a shader using it
  // must pack the colour itself.
  glTextureView(bits, GL_TEXTURE_2D, splat.get(), GL_R32UI, 0, 1, 0, 1);
  GlTexture splat_bits(bits);
  glCreateFramebuffers(1, &fbo);
  // Only attachment 0 differs from splat_fbo. Depth, linear depth and pick are shared, so draws
  // through either framebuffer occlude each other correctly.
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, bits, 0);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT1, depth.get(), 0);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT2, pick.get(), 0);
  glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, hw_depth.get(), 0);
  glNamedFramebufferDrawBuffers(fbo, 3, draw);
  GlFramebuffer splat_point_fbo(fbo);
  glCreateFramebuffers(1, &fbo);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, edl_out.get(), 0);
  GlFramebuffer edl_fbo(fbo);

  label(GL_TEXTURE, splat.get(), "splat color");
  label(GL_TEXTURE, depth.get(), "linear depth");
  label(GL_BUFFER, depth_staging.get(), "depth staging 5x5");
  label(GL_BUFFER, pick_staging.get(), "pick staging 5x5");
  label(GL_TEXTURE, hw_depth.get(), "hw depth");
  label(GL_TEXTURE, pick.get(), "pick buffer");
  label(GL_TEXTURE, edl_out.get(), "edl output");
  splat_color_ = std::move(splat);
  linear_depth_ = std::move(depth);
  depth_staging_ = std::move(depth_staging);
  pick_staging_ = std::move(pick_staging);
  hw_depth_ = std::move(hw_depth);
  pick_ = std::move(pick);
  edl_output_ = std::move(edl_out);
  edl_gui_view_ = std::move(gui_view);
  splat_fbo_ = std::move(splat_fbo);
  splat_color_bits_ = std::move(splat_bits);
  splat_point_fbo_ = std::move(splat_point_fbo);
  edl_fbo_ = std::move(edl_fbo);
  // The staging buffers were just replaced, so a fence from an earlier readback says nothing about
  // the contents of the new ones.
  readback_fence_.reset();
  width_ = width;
  height_ = height;
  ++target_generations_;
  target_logger(SIZING_TARGET)->debug("Scene textures resized to {}x{}", width, height);
}

// Safe to call repeatedly: a known id returns with its resources untouched. A new node gets only
// its uniform buffer here, and its geometry arrives through the upload methods.
void SceneRenderer::ensure_recon(ReconId id, const orvane_progress::Progress& progress) {
  ensure_pipelines(progress);
  if (nodes_.contains(id)) return;
  ReconResources r;
  r.recon_uniforms = make_buffer(sizeof(gpu_types::ReconUniforms));
  label(GL_BUFFER, r.recon_uniforms.get(), "recon uniforms");
  nodes_.emplace(id, std::move(r));
  assign_pick_bases();
}

// Returns null for an unknown id. The pointer is borrowed from nodes_ and must not be kept across
// retain_nodes, which may erase the node.
ReconResources* SceneRenderer::node(ReconId id) {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Rebuilds the draw order and every node's pick bases from the current counts, so callers must
// store a new count before calling. Bases depend on all nodes together, so one node's change can
// move the others.
void SceneRenderer::assign_pick_bases() {
  ++revision_;
  draw_order_.clear();
  std::vector<PickSpan> spans;
  for (const auto& [id, r] : nodes_) {
    draw_order_.push_back(id);
    const std::uint32_t added = r.additions ? r.additions->count : 0;
    // Added points share the node's point range. The sum stops at the largest value instead of
    // wrapping, so a huge node can't pass for a small one.
    spans.push_back({id, saturating_add(r.point_count, added), r.image_count});
  }
  PickAssignment a = assign_pick_ranges(spans);
  // The bases come back in the order of spans, so index k links each result to its node.
  for (std::size_t k = 0; k < spans.size(); ++k) {
    ReconResources& r = nodes_.at(spans[k].recon);
    r.point_pick_base = a.bases[k].point_base;
    r.image_pick_base = a.bases[k].image_base;
  }
  pick_tables_ = std::move(a.tables);
  // Warned once per overflow, not on every upload while it lasts.
  if (a.overflow && !pick_overflow_warned_) {
    target_logger(RENDERER_TARGET)
        ->warn("loaded reconstructions exceed the {} entity pick capacity ({} points, {} images); picking will be "
               "wrong for the overflowing nodes",
               PICK_CAPACITY, a.point_total, a.image_total);
  }
  // Cleared once everything fits again, so a later overflow is warned about anew.
  pick_overflow_warned_ = a.overflow;
}

// Encloses the visible nodes that have bounds. If there are none it falls back to the hidden ones
// too, and with no bounds at all to a unit sphere at the origin, so the radius is usable in an
// empty scene.
std::pair<std::array<double, 3>, double> SceneRenderer::scene_bounds() const {
  const auto fold = [&](bool visible_only) -> std::optional<Sphere> {
    std::optional<Sphere> acc;
    for (const auto& [id, r] : nodes_) {  // ascending ids: the same bits for any insertion order
      if (!r.bounds || (visible_only && !r.visible)) continue;
      const Sphere s = transformed_sphere(*r.bounds, r.transform);
      acc = acc ? union_sphere(*acc, s) : s;
    }
    return acc;
  };
  std::optional<Sphere> s = fold(true);
  if (!s) s = fold(false);
  if (!s) return {{0.0, 0.0, 0.0}, 1.0};
  return {s->centre, s->radius};
}

// Returns the smallest length over all nodes, hidden ones included, or nothing when there are
// none. With point size 0.02, camera spacing 0.5 and scale 2, a node gives min(0.2, 0.5) * 2 =
// 0.4.
std::optional<float> SceneRenderer::length_scale_seed() const {
  std::optional<float> best;
  for (const auto& [id, r] : nodes_) {
    float l = 10.0f * r.point_size;
    if (r.camera_spacing && !std::isnan(*r.camera_spacing)) l = std::min(l, *r.camera_spacing);
    l *= static_cast<float>(r.transform.scale);
    // A total order handles NaN, which a plain less-than would not: a positive NaN held as best
    // sorts above every number, so the next real length replaces it.
    if (!best || std::strong_order(l, *best) < 0) best = l;
  }
  return best;
}

// Returns true only when a known node's transform really changed. The comparison is exact, with no
// tolerance, so even a last-bit difference counts.
bool SceneRenderer::set_node_transform(ReconId id, const Se3Transform& t) {
  ReconResources* r = node(id);
  if (r == nullptr) return false;
  const Se3Transform& o = r->transform;
  // Has to be worked out before the assignment below, because o refers to the stored transform and
  // would then equal t.
  const bool changed = o.scale != t.scale || o.translation[0] != t.translation[0] ||
                       o.translation[1] != t.translation[1] || o.translation[2] != t.translation[2] ||
                       !(o.rotation == t.rotation);
  r->transform = t;
  if (changed) ++revision_;
  return changed;
}

// Drops every node whose id is not in loaded, along with its resources. An empty list removes them
// all, and ids without a node are ignored.
void SceneRenderer::retain_nodes(std::span<const ReconId> loaded) {
  const auto removed = std::erase_if(nodes_, [&](const auto& entry) {
    return std::find(loaded.begin(), loaded.end(), entry.first) == loaded.end();
  });
  // The others' bases move only when a node went.
  if (removed > 0) assign_pick_bases();
}

void SceneRenderer::upload_points(ReconId id, std::span<const gpu_types::PointInstance> instances,
                                  std::span<const std::uint32_t> liveness) {
  ++revision_;
  ReconResources* r = node(id);
  if (r == nullptr) return;
  // Instances and liveness words are matched by index, so the shorter span decides how many points
  // are kept.
  const auto n = static_cast<std::uint32_t>(std::min(instances.size(), liveness.size()));
  r->point_instances = make_buffer(static_cast<GLsizeiptr>(n * sizeof(gpu_types::PointInstance)), n ? instances.data() : nullptr, 0);
  r->point_liveness = make_buffer(static_cast<GLsizeiptr>(n * sizeof(std::uint32_t)), n ? liveness.data() : nullptr);
  r->points_per_buffer = 0xFFFFFFFFu;
  // The whole upload goes into one instance buffer, so chunks from an earlier upload must not
  // remain.
  r->point_chunks.clear();
  // Built from the same trimmed range as the buffers, so no block can cover a point that was not
  // uploaded.
  r->point_blocks = point_blocks(instances.first(n));
  const bool changed = r->point_count != n;
  r->point_count = n;
  // The pick layout depends on counts alone, so replacing points with an equal number leaves every
  // base as it was.
  if (changed) assign_pick_bases();
}

// Replaces the node's edges and image colours. The edge count comes from the span and is
// independent of image_count, which sets the colour buffer's length and the node's pick range.
void SceneRenderer::upload_frusta(ReconId id, std::uint32_t image_count, std::span<const gpu_types::FrustumEdge> edges,
                                  std::span<const std::uint32_t> colors) {
  ++revision_;
  ReconResources* r = node(id);
  if (r == nullptr) return;
  const auto n = static_cast<std::uint32_t>(edges.size());
  r->frustum_edges = make_buffer(static_cast<GLsizeiptr>(n * sizeof(gpu_types::FrustumEdge)), n ? edges.data() : nullptr, 0);
  r->edge_count = n;
  // Every image has a colour word, so an edge never reads past the buffer.
  std::vector<std::uint32_t> words(std::max<std::size_t>(image_count, 1), 0);
  // Missing colours stay 0 and surplus ones are ignored. With 5 images, 3 colours leave two zero
  // words, and 7 colours copy only the first 5. With no images one zero word remains, so the
  // buffer is never empty.
  std::copy_n(colors.begin(), std::min<std::size_t>(colors.size(), image_count), words.begin());
  r->frustum_colors = make_buffer(static_cast<GLsizeiptr>(words.size() * 4), words.data(), GL_DYNAMIC_STORAGE_BIT);
  const bool changed = r->image_count != image_count;
  r->image_count = image_count;
  if (changed) assign_pick_bases();
}

}  // namespace vyo_explorer::scene_renderer
