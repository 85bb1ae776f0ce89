/*
 * Builds the GLSL source text for the scene's draw passes and returns it as a name with a vertex
 * and a fragment source. Each source is glued together from string pieces in declaration order:
 * the version line, then shared blocks and helpers, then the stage's own body, since GLSL needs a
 * name declared before it is used. Passes that depend on a node's transform, tint or pick ids go
 * through with_recon, and the rest through plain. The passes share one depth convention, reversed,
 * with larger values nearer and 0 for empty background. Splats, frustums, image quads and patches
 * write colour, view depth and pick id, while the overlays write colour only and compare
 * themselves with the scene's depth texture.
 */
#include "vyo_explorer/scene_renderer/shaders.hpp"

namespace vyo_explorer::scene_renderer::shaders {

namespace {

// GLSL accepts only whitespace and comments before the version directive, so both helpers put this
// first. The trailing newline is needed to let the next directive start on a line of its own. The
// sources rely on this level for explicit bindings, uniform locations and std430 buffers.
constexpr std::string_view VERSION = "#version 450 core\n";

// The per-node block: every scene shader declares it alike because they bind the node's one buffer.
constexpr std::string_view RECON_BLOCK = R"(
layout(std140, binding = RECON_BINDING) uniform ReconUniforms {
  mat4 model;
  float point_size;
  uint point_pick_base;
  uint image_pick_base;
  uint pickable;
  vec4 tint_color;
  float show_infinity;
} recon;
const uint PICK_TAG_NONE = 0u;
const uint PICK_TAG_POINT = 0x80000000u;
const uint PICK_TAG_FRUSTUM = 0x40000000u;
// Indexes past the id's 30 bits never reach the pick buffer, so they cannot alias another entity.
uint pick_id(uint tag, uint index) {
  return (recon.pickable != 0u && index < 0x40000000u) ? (tag | index) : PICK_TAG_NONE;
}
vec3 tinted(vec3 c) { return mix(c, recon.tint_color.rgb, recon.tint_color.a); }
vec4 unpack_rgba(uint w) {
  return vec4(float(w & 255u), float((w >> 8) & 255u), float((w >> 16) & 255u), float(w >> 24)) / 255.0;
}
// Stored point colours are sRGB bytes, as the photographs they came from: a tint mixes on their linear
// values, or every tinted point would show lighter than its colour.
vec3 srgb_to_linear(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}
vec3 linear_to_srgb(vec3 c) {
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
}
)";

// Prefixes a stage body with the version, the binding macro and the per-node block. The binding
// differs between passes because the block must not share a uniform binding with the pass's own
// block at 0. Both stages of a program must get the same number, or their declarations of the
// block disagree.
std::string with_recon(int binding, std::string_view body) {
  std::string s(VERSION);
  // The macro has to be defined before RECON_BLOCK, whose layout qualifier expands it: binding 2
  // gives layout(std140, binding = 2).
  s += "#define RECON_BINDING " + std::to_string(binding) + "\n";
  s += RECON_BLOCK;
  s += body;
  return s;
}

// For passes that read neither recon nor its helpers: a body given to this cannot call pick_id,
// tinted or unpack_rgba.
std::string plain(std::string_view body) { return std::string(VERSION) + std::string(body); }

// The host's upload must follow the std140 offsets. A vec3 is aligned to 16 bytes but fills only
// 12, so pad0 sits at byte 140, camera_up at 144 and selected_point_index directly after it at
// 156; the block ends at 176. INF_DEPTH is a depth after the divide, barely above the 0 of the far
// plane.
constexpr std::string_view POINT_UNIFORMS = R"(
layout(std140, binding = 0) uniform Uniforms {
  mat4 view_proj;
  mat4 view;
  vec3 camera_right;
  float pad0;
  vec3 camera_up;
  uint selected_point_index;
  uint hovered_point_index;
  float screen_width;
  float screen_height;
  float infinity_point_px;
} u;
const float INF_DEPTH = 1e-6;
)";

// What both ways of drawing a splat share: the instance, the colour and pick id, the centre's clip
// position and the splat's diameter in pixels. A splat is drawn either as one point sprite, when the
// device can draw a sprite that wide, or as a camera-facing quad of four vertices; the draw classifies
// each splat by that diameter and each pass keeps its own share.
constexpr std::string_view POINT_COMMON = R"(
layout(location = 1) in vec3 world_pos;
layout(location = 2) in uint color_packed;
layout(location = 3) in uint liveness;
// x, y: the sprite pass's widening of clip x and y (its viewport reaches past the target, so a sprite
// whose centre lies just outside still draws its inner part); z: pixels per world unit at view depth 1;
// w: the widest splat the sprite pass draws, in pixels.
layout(location = 0) uniform vec4 sprite_frame;
// The draw's first point in its buffers, which are bound from that point on.
layout(location = 1) uniform uint index_offset;
// Everything the fragment stage needs is per splat and travels as one flat input: the pick id, the colour
// as the target's sRGB bytes and the view depth's bits.
flat out uvec3 v_splat;
struct Splat {
  vec4 clip;        // the centre's clip position; for a point at infinity already in front of the far plane
  bool finite;
  bool hidden;      // deleted, or a direction behind the camera or with its node's points at infinity hidden
  float diameter;   // pixels
};
Splat splat(uint local) {
  Splat s;
  uint index = recon.point_pick_base + index_offset + local;
  uint pick = pick_id(PICK_TAG_POINT, index);
  // Selection and hover replace the colour outright and are never tinted.
  // The colour target takes sRGB bytes as they are (no encoding on write), so an untinted colour passes
  // through untouched and a tint mixes on linear values, as on every other target.
  vec3 color = unpack_rgba(color_packed).rgb;
  if (recon.tint_color.a != 0.0) color = linear_to_srgb(tinted(srgb_to_linear(color)));
  bool hovered = index == u.hovered_point_index || liveness == 2u;
  color = index == u.selected_point_index ? vec3(1.0, 1.0, 0.0) : (hovered ? vec3(0.0, 1.0, 1.0) : color);
  // Both kinds of point share one transform and the outcome is selected, not branched to: vertex lanes
  // run every side of a branch. A direction (w = 0) keeps no translation; the model's last row makes m.w
  // exactly 1 or 0.
  s.finite = (color_packed >> 24) != 0u;
  vec4 c = u.view_proj * (recon.model * vec4(world_pos, s.finite ? 1.0 : 0.0));
  s.hidden = liveness == 0u || (!s.finite && (recon.show_infinity == 0.0 || c.w <= 0.0));
  // A finite splat is a disc of radius point_size in the camera's plane; at infinity it has a fixed pixel
  // size and sits just in front of the cleared far plane: it beats empty background and loses to every
  // finite surface.
  s.diameter = s.finite ? 2.0 * recon.point_size * sprite_frame.z / c.w : 2.0 * u.infinity_point_px;
  s.clip = s.finite ? c : vec4(c.xy, INF_DEPTH * c.w, c.w);
  // The billboard lies in the camera's plane, so every pixel shares the centre's view depth, which the
  // infinite-far projection carries as clip w.
  v_splat = uvec3(pick, packUnorm4x8(vec4(color, 1.0)), floatBitsToUint(s.finite && !s.hidden ? c.w : 0.0));
  return s;
}
// Outside the depth range: draws nothing, hides nothing, picks nothing.
const vec4 NOWHERE = vec4(0.0, 0.0, -1.0, 1.0);
)";

// Draws one instance per splat, with corner running from -1 to 1. Clip space spans 2 units across
// the screen, so diameter / width is already the radius: 10 pixels on a 1000 pixel target gives
// 0.01, which is 5 pixels. Multiplying by c.w cancels the later perspective divide. The test is
// strictly greater where the sprite pass uses less or equal, so with the same limit in both a
// splat falls to exactly one pass. A finite point behind the camera has negative w at all four
// corners and is clipped whole.
constexpr std::string_view POINT_VS = R"(
layout(location = 0) in vec2 corner;
// Splats at most this wide are the sprite pass's (-inf when there is none).
layout(location = 2) uniform float sprite_limit;
out vec2 v_disc;
void main() {
  v_disc = corner;
  Splat s = splat(uint(gl_InstanceID));
  vec4 c = s.clip;
  // The quad's corners in pixels about the centre, as the disc's radius in the camera's plane projects.
  vec2 offset = corner * s.diameter / vec2(u.screen_width, u.screen_height);
  bool drawn = !s.hidden && s.diameter > sprite_limit;
  gl_Position = drawn ? vec4(c.xy + offset * c.w, c.zw) : NOWHERE;
}
)";

// The quad's corners have length above 1 in v_disc, so the discard leaves the inscribed circle.
// The colour is the word packed by packUnorm4x8, red in the lowest byte: selection yellow arrives
// as 0xFF00FFFF. The depth's bits are turned back into the same float without rounding, and are 0
// for points at infinity.
constexpr std::string_view POINT_FS = R"(
in vec2 v_disc;
flat in uvec3 v_splat;
// The colour target's bytes through a 32-bit integer view of it: stored as they are, nothing converted.
layout(location = 0) out uint out_color;
layout(location = 1) out float out_depth;
layout(location = 2) out uint out_pick;
void main() {
  // A hard edge: half-transparent fringes would occlude solid splats behind them through the depth test.
  if (dot(v_disc, v_disc) > 1.0) discard;
  out_color = v_splat.y;
  out_depth = uintBitsToFloat(v_splat.z);
  out_pick = v_splat.x;
}
)";

// Draws one vertex per splat, so the index comes from gl_VertexID and not from the instance. The
// disc's centre is computed from the unwidened clip position, because the fragment stage measures
// in the target's own pixels: a centre at clip (0, 0) on an 800 by 600 target becomes (400, 300).
// A diameter of 8 stores 2 / 8 = 0.25, so a pixel 4 away from the centre lands exactly on the rim.
// gl_PointSize takes effect only while GL_PROGRAM_POINT_SIZE is enabled.
constexpr std::string_view POINT_SPRITE_VS = R"(
// The disc's centre in window pixels and 1 / its radius in pixels.
flat out vec3 v_disc;
void main() {
  Splat s = splat(uint(gl_VertexID));
  vec4 c = s.clip;
  vec2 screen = vec2(u.screen_width, u.screen_height);
  v_disc = vec3((c.xy / c.w * 0.5 + 0.5) * screen, 2.0 / s.diameter);
  bool drawn = !s.hidden && s.diameter <= sprite_frame.w;
  gl_Position = drawn ? vec4(c.xy * sprite_frame.xy, c.zw) : NOWHERE;
  // A little wider than the disc, so rounding never cuts its rim; the disc test trims the rest.
  gl_PointSize = max(s.diameter + 0.0625, 1.0);
}
)";

// Measures the disc from gl_FragCoord instead of an interpolated corner, so the sprite's padding
// and minimum size do not change the shape. The condition is a negated less-or-equal on purpose: a
// zero diameter can yield NaN, for which any comparison is false, and this form then discards
// where a plain greater-than would keep the pixel.
constexpr std::string_view POINT_SPRITE_FS = R"(
flat in vec3 v_disc;
flat in uvec3 v_splat;
// The colour target's bytes through a 32-bit integer view of it: stored as they are, nothing converted.
layout(location = 0) out uint out_color;
layout(location = 1) out float out_depth;
layout(location = 2) out uint out_pick;
void main() {
  vec2 q = (gl_FragCoord.xy - v_disc.xy) * v_disc.z;
  // The quad's hard edge, with a degenerate disc drawing nothing.
  if (!(dot(q, q) <= 1.0)) discard;
  out_color = v_splat.y;
  out_depth = uintBitsToFloat(v_splat.z);
  out_pick = v_splat.x;
}
)";

// Makes one triangle covering the whole target from vertex ids 0, 1 and 2, without attributes.
// They give u = (0, 0), (2, 0) and (0, 2), so clip positions (-1, -1), (3, -1) and (-1, 3). The
// part on screen gets v_uv from 0 to 1, and there is no diagonal seam as with two triangles.
constexpr std::string_view FULLSCREEN_VS = R"(
out vec2 v_uv;
void main() {
  int i = gl_VertexID;
  vec2 u = vec2(float((i * 2) & 2), float(i & 2));
  gl_Position = vec4(2.0 * u - 1.0, 0.0, 1.0);
  // Texture rows start at the bottom here, as the clip space does.
  v_uv = u;
}
)";

constexpr std::string_view EDL_FS = R"(
in vec2 v_uv;
layout(binding = 0) uniform sampler2D splat_color;
layout(binding = 1) uniform sampler2D linear_depth;
layout(std140, binding = 3) uniform EdlUniforms {
  vec2 screen_size;
  float radius;
  float strength;
  float opacity;
  float point_size;
  vec2 target_view_pos;
  float target_view_z;
  float target_active;
  float tan_half_fov;
  float aspect;
  float target_radius;
  float time;
} e;
layout(location = 0) out vec4 out_color;
const vec2 DIRS[8] = vec2[8](vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(-1.0, 0.0), vec2(0.0, -1.0),
                             vec2(0.707, 0.707), vec2(-0.707, 0.707), vec2(-0.707, -0.707), vec2(0.707, -0.707));
float edge_response(float d, float n) { return n <= 0.0 ? 1.0 : max(0.0, (d - n) / e.point_size); }
float supernova_lighting(vec2 uv, float d) {
  if (e.target_active <= 0.0) return 0.0;
  vec2 ndc = vec2(2.0 * uv.x - 1.0, 2.0 * uv.y - 1.0);
  vec3 p = vec3(ndc.x * d * e.aspect * e.tan_half_fov, ndc.y * d * e.tan_half_fov, -d);
  vec3 t = vec3(e.target_view_pos, -e.target_view_z);
  float dist = length(p - t);
  float r = e.target_radius;
  float envelope = r * r / (dist * dist + r * r);
  if (envelope < 0.005) return 0.0;
  float phase = 6.283185 * (dist / (2.0 * r) - e.time * 3.0 * r / (2.0 * r));
  float wave = pow(max(sin(phase), 0.0), 4.0);
  return envelope * (0.3 + 0.7 * wave) * e.target_active;
}
void main() {
  vec4 c = texture(splat_color, v_uv);
  float d = texture(linear_depth, v_uv).r;
  float a = c.a;
  if (a <= 0.0) discard;
  if (d <= 0.0) { out_color = vec4(c.rgb, a); return; }
  vec2 px = 1.0 / e.screen_size;
  float sum = 0.0;
  for (int k = 0; k < 8; ++k) {
    sum += edge_response(d, texture(linear_depth, v_uv + DIRS[k] * e.radius * px).r);
    sum += 0.5 * edge_response(d, texture(linear_depth, v_uv + DIRS[k] * (e.radius + 1.5) * px).r);
  }
  float response = sum / (8.0 * 1.5);
  float shade = exp(-response * e.strength);
  float factor = mix(1.0, shade, e.opacity);
  float g = supernova_lighting(v_uv, d);
  out_color = vec4((c.rgb * factor + vec3(g)) * a, a);
}
)";

// The colours use std430 so that the uints are packed 4 bytes apart, one word per frustum; std140
// would space them 16 bytes apart. Here the buffer is at storage binding 1, but IMAGE_QUAD_COMMON
// expects it at 3. near is a positive distance, negated by the vertex stage.
constexpr std::string_view FRUSTUM_UNIFORMS = R"(
layout(std140, binding = 0) uniform FrustumUniforms {
  mat4 view_proj;
  mat4 view;
  vec2 screen_size;
  float line_half_width;
  uint hovered_image_index;
  float near;
} fu;
layout(std430, binding = 1) readonly buffer FrustumColors { uint frustum_colors[]; };
)";

// Widens one frustum edge into a quad. The ends are cut at the near plane first, since the screen
// direction needs a divide by w, which is meaningless behind the camera. View space looks along
// -z: with near 0.1, za = 0.9 and zb = -1.1 the cut is at t = -1.0 / -2.0 = 0.5. All four corners
// see the same two ends, so a hidden edge is dropped whole by w = -1. Edges shorter than 0.0001 on
// screen take a fixed direction to avoid dividing by zero. Only colours with alpha below 1 are
// tinted.
constexpr std::string_view FRUSTUM_VS = R"(
layout(location = 0) in vec2 corner;
layout(location = 1) in vec3 end_a;
layout(location = 2) in vec3 end_b;
layout(location = 3) in uint frustum_index;
out vec4 v_color;
flat out uint v_index;
void main() {
  v_index = frustum_index;
  vec3 a = (recon.model * vec4(end_a, 1.0)).xyz;
  vec3 b = (recon.model * vec4(end_b, 1.0)).xyz;
  float za = (fu.view * vec4(a, 1.0)).z;
  float zb = (fu.view * vec4(b, 1.0)).z;
  float near_z = -fu.near;
  bool a_front = za < near_z;
  bool b_front = zb < near_z;
  if (!a_front && !b_front) { gl_Position = vec4(0.0, 0.0, 0.0, -1.0); v_color = vec4(0.0); return; }
  if (!a_front) a = mix(a, b, (near_z - za) / (zb - za));
  if (!b_front) b = mix(a, b, (near_z - za) / (zb - za));
  vec4 ca = fu.view_proj * vec4(a, 1.0);
  vec4 cb = fu.view_proj * vec4(b, 1.0);
  vec4 clip = corner.x < 0.0 ? ca : cb;
  vec2 ed = cb.xy / cb.w - ca.xy / ca.w;
  vec2 perp = length(ed) > 0.0001 ? vec2(-ed.y, ed.x) / length(ed) : vec2(0.0, 1.0);
  vec2 offset = perp * corner.y * fu.line_half_width * vec2(2.0 / fu.screen_size.x, 2.0 / fu.screen_size.y);
  clip.xy += offset * clip.w;
  gl_Position = clip;
  vec4 col = unpack_rgba(frustum_colors[frustum_index]);
  if (col.a < 1.0) col.rgb = tinted(col.rgb);
  v_color = col;
}
)";

// Zero alpha hides a frustum from colour, depth and picking alike, and is tested before hover, so
// hovering cannot bring it back. Hover compares the index including the node's base: frustum 3 in
// a node with base 100 is image 103. The colour is premultiplied by alpha, and depth 0 keeps
// EDL_FS from shading the lines.
constexpr std::string_view FRUSTUM_FS = R"(
in vec4 v_color;
flat in uint v_index;
layout(location = 0) out vec4 out_color;
layout(location = 1) out float out_depth;
layout(location = 2) out uint out_pick;
void main() {
  if (v_color.a <= 0.0) discard;
  uint index = recon.image_pick_base + v_index;
  vec4 c = v_color;
  if (index == fu.hovered_image_index) c = vec4(1.0);
  out_color = vec4(c.rgb * c.a, c.a);
  out_depth = 0.0;
  out_pick = pick_id(PICK_TAG_FRUSTUM, index);
}
)";

// Shared by the flat and the distorted quads. placed is a count: images with an index below it
// have a tile in the atlas. The std140 block has four uints after the matrix, which fill one
// 16-byte slot exactly.
constexpr std::string_view IMAGE_QUAD_COMMON = R"(
layout(std140, binding = 0) uniform ImageQuadUniforms {
  mat4 view_proj;
  uint atlas_cols;
  uint atlas_rows;
  uint images_per_page;
  uint placed;
} qu;
layout(binding = 1) uniform sampler2DArray atlas;
layout(std430, binding = 3) readonly buffer FrustumColors { uint frustum_colors[]; };
)";

// Places a flat photograph by bilinear mixing of its four corners. Corner (-1, -1) gives uv (0, 0)
// and top_left, and (1, 1) gives bottom_right, so v grows downwards through the image. The
// explicit locations, not the order of the declarations, tie the attributes to the vertex layout.
constexpr std::string_view IMAGE_QUAD_VS = R"(
layout(location = 0) in vec2 corner;
layout(location = 1) in vec3 top_left;
layout(location = 5) in uint frustum_index;
layout(location = 2) in vec3 top_right;
layout(location = 3) in vec3 bottom_left;
layout(location = 4) in vec3 bottom_right;
out vec2 v_uv;
flat out uint v_index;
void main() {
  vec2 uv = (corner + 1.0) * 0.5;
  vec3 world = mix(mix(top_left, top_right, uv.x), mix(bottom_left, bottom_right, uv.x), uv.y);
  gl_Position = qu.view_proj * (recon.model * vec4(world, 1.0));
  v_uv = uv;
  v_index = frustum_index;
}
)";

// Takes ready-made mesh vertices with their own uv, so a bent image needs no corner arithmetic
// here. Its outputs must keep the names and types of IMAGE_QUAD_VS, because the same fragment
// stage reads them. v_index is flat and comes from one vertex of a triangle, so all three should
// carry the same frustum_index.
constexpr std::string_view DISTORTED_QUAD_VS = R"(
layout(location = 0) in vec3 position;
layout(location = 1) in uint frustum_index;
layout(location = 2) in vec2 uv;
out vec2 v_uv;
flat out uint v_index;
void main() {
  gl_Position = qu.view_proj * (recon.model * vec4(position, 1.0));
  v_uv = uv;
  v_index = frustum_index;
}
)";

// Finds the image's atlas tile from its index. With 16 images per page in 4 columns and 4 rows,
// index 21 is page 1, slot 5, cell (1, 1), and the middle of the image samples at (0.375, 0.375).
// The max calls prevent division by zero when the counts are 0. A frustum colour with zero alpha
// hides the image too, and the pick id equals that of the frustum's lines, so either one picks the
// same image.
constexpr std::string_view IMAGE_QUAD_FS = R"(
in vec2 v_uv;
flat in uint v_index;
layout(location = 0) out vec4 out_color;
layout(location = 1) out float out_depth;
layout(location = 2) out uint out_pick;
void main() {
  if ((frustum_colors[v_index] >> 24) == 0u) discard;
  uint per_page = max(qu.images_per_page, 1u);
  uint cols = max(qu.atlas_cols, 1u);
  uint page = v_index / per_page;
  uint k = v_index % per_page;
  vec2 cell = vec2(float(k % cols), float(k / cols));
  vec2 auv = (cell + v_uv) * vec2(1.0 / float(cols), 1.0 / float(max(qu.atlas_rows, 1u)));
  // Images the atlas had no room for show mid grey (byte 128 of the sRGB atlas), never a stranger's tile.
  vec3 texel = v_index < qu.placed ? texture(atlas, vec3(auv, float(page))).rgb : vec3(0.2158605);
  out_color = vec4(tinted(texel), 1.0);
  out_depth = 0.0;
  out_pick = pick_id(PICK_TAG_FRUSTUM, recon.image_pick_base + v_index);
}
)";

// In std140 the three uints and three floats after the matrix end at byte 88, but camera_pos needs
// 16-byte alignment and starts at 96. The host's structure must leave those 8 bytes empty.
constexpr std::string_view PATCH_COMMON = R"(
layout(std140, binding = 0) uniform PatchUniforms {
  mat4 view_proj;
  uint atlas_cols;
  uint atlas_rows;
  uint patches_per_page;
  float patch_scale;
  float patch_opacity;
  float alpha_cutoff;
  vec3 camera_pos;
} pu;
layout(binding = 1) uniform sampler2DArray patch_atlas;
)";

// Spans a patch from its centre by two half axes. weight acts as the homogeneous w: 1 marks a
// position, and 0 a direction that the model's translation must not move. Finite patches are
// dropped when cross(u, v) points away from the camera, so the order of the axes decides which
// side shows. Directions skip that test and are set just in front of the far plane, as splats at
// infinity are. The pick id has the point tag and the node's point base, so picking a patch
// returns its point.
constexpr std::string_view PATCH_VS = R"(
layout(location = 0) in vec2 corner;
layout(location = 1) in vec3 centre;
layout(location = 2) in float weight;
layout(location = 3) in vec3 half_u;
layout(location = 4) in vec3 half_v;
layout(location = 5) in uint atlas_cell;
layout(location = 6) in uint point_index;
layout(location = 7) in uint liveness;
out vec2 v_uv;
flat out uint v_cell;
flat out uint v_pick;
void main() {
  const vec4 clipped = vec4(0.0, 0.0, -1.0, 1.0);
  // Rows run against +v: the bitmap's top row lies toward +v.
  v_uv = vec2((corner.x + 1.0) * 0.5, (1.0 - corner.y) * 0.5);
  v_cell = atlas_cell;
  v_pick = pick_id(PICK_TAG_POINT, recon.point_pick_base + point_index);
  if (liveness == 0u) { gl_Position = clipped; return; }
  vec3 c = (recon.model * vec4(centre, weight)).xyz;
  vec3 u = (recon.model * vec4(half_u, 0.0)).xyz;
  vec3 v = (recon.model * vec4(half_v, 0.0)).xyz;
  if (weight != 0.0 && dot(cross(u, v), pu.camera_pos - c) <= 0.0) { gl_Position = clipped; return; }
  vec3 p = c + pu.patch_scale * (corner.x * u + corner.y * v);
  if (weight == 0.0) {
    vec4 clip = pu.view_proj * vec4(p, 0.0);
    if (clip.w <= 0.0) { gl_Position = clipped; return; }
    gl_Position = vec4(clip.xy, 1e-6 * clip.w, clip.w);
    return;
  }
  gl_Position = pu.view_proj * vec4(p, 1.0);
}
)";

// Keeps two sums apart: covered is the filter weight of texels holding data, and alpha is their
// filtered confidence. Halfway between an opaque red texel and an empty one, rgb is half red and
// covered 0.5, so the division restores full red while alpha is 0.5 and meets the cutoff. Clamping
// t to the cell stops the filter from reading a neighbouring patch. Subtracting 0.5 moves to texel
// centres. Alpha only decides the discard; the blend uses patch_opacity, already multiplied into
// the colour.
constexpr std::string_view PATCH_FS = R"(
in vec2 v_uv;
flat in uint v_cell;
flat in uint v_pick;
layout(location = 0) out vec4 out_color;
layout(location = 1) out float out_depth;
layout(location = 2) out uint out_pick;
void main() {
  uint per_page = max(pu.patches_per_page, 1u);
  uint cols = max(pu.atlas_cols, 1u);
  uint k = v_cell % per_page;
  uint rows = max(pu.atlas_rows, 1u);
  ivec3 size = textureSize(patch_atlas, 0);
  ivec2 res = max(size.xy / ivec2(int(cols), int(rows)), ivec2(1));
  ivec2 origin = ivec2(int(k % cols), int(k / cols)) * res;
  int page = int(v_cell / per_page);
  // Bilinear by hand over the cell's own texels, each weighted by whether a view covered it: a texel no
  // view covered holds (0, 0, 0, 0), and the hardware's filter would blend that black into the colour of
  // its covered neighbours, darkening every coverage edge (thin on screen when the patch is seen edge-on).
  vec2 at = clamp(v_uv, 0.0, 1.0) * vec2(res) - 0.5;
  ivec2 i0 = ivec2(floor(at));
  vec2 f = at - vec2(i0);
  vec3 rgb = vec3(0.0);
  float covered = 0.0, alpha = 0.0;
  for (int j = 0; j < 4; ++j) {
    ivec2 o = ivec2(j & 1, j >> 1);
    ivec2 t = clamp(i0 + o, ivec2(0), res - 1);
    vec4 s = texelFetch(patch_atlas, ivec3(origin + t, page), 0);
    float w = (o.x == 1 ? f.x : 1.0 - f.x) * (o.y == 1 ? f.y : 1.0 - f.y);
    alpha += w * s.a;
    if (s.a > 0.0) { rgb += w * s.rgb; covered += w; }
  }
  // The bitmap's alpha is its confidence across views, used as coverage. Where no view covered the
  // texels, nothing is drawn, whatever the cutoff.
  if (covered <= 0.0 || alpha <= 0.0 || alpha < pu.alpha_cutoff) discard;
  vec4 texel = vec4(rgb / covered, alpha);
  out_color = vec4(tinted(texel.rgb) * pu.patch_opacity, pu.patch_opacity);
  out_depth = 0.0;
  out_pick = v_pick;
}
)";

// Ribbons of the line overlays: a quad per edge, widened across its direction on screen.
constexpr std::string_view RIBBON = R"(
vec4 ribbon_corner(vec4 ca, vec4 cb, vec2 corner, float half_width, vec2 screen) {
  vec4 clip = corner.x < 0.0 ? ca : cb;
  vec2 e = cb.xy / cb.w - ca.xy / ca.w;
  vec2 perp = length(e) > 0.0001 ? vec2(-e.y, e.x) / length(e) : vec2(0.0, 1.0);
  clip.xy += perp * corner.y * half_width * vec2(2.0 / screen.x, 2.0 / screen.y) * clip.w;
  return clip;
}
// Both ends cut at the near plane; false when the whole edge lies behind it.
bool near_clip(mat4 view, float near, inout vec3 a, inout vec3 b) {
  float za = (view * vec4(a, 1.0)).z;
  float zb = (view * vec4(b, 1.0)).z;
  float z_near = -near;
  bool a_front = za < z_near, b_front = zb < z_near;
  if (!a_front && !b_front) return false;
  float t = (z_near - za) / (zb - za);
  if (!a_front) a = mix(a, b, t);
  if (!b_front) b = mix(a, b, t);
  return true;
}
)";

// Fragment stages only: the scene's hardware depth under this fragment.
constexpr std::string_view DEPTH_HERE = R"(
float scene_depth_here() { return texelFetch(scene_depth, ivec2(gl_FragCoord.xy), 0).r; }
)";

// DEPTH_HERE refers to the sampler by the name scene_depth, so this block must come before it in a
// fragment source, and TARGET_BLOCK and BENCH_BLOCK declare the same name for the same reason.
constexpr std::string_view LINE_BLOCK = R"(
layout(std140, binding = 0) uniform LineUniforms {
  mat4 view_proj;
  mat4 view;
  vec2 screen_size;
  float line_half_width;
  uint hovered_image_index;
  float near;
} lu;
layout(binding = 1) uniform sampler2D scene_depth;
)";

// The ends are used without a model matrix, so they must already be in world space. near_clip
// shortens them in place and has to run before projection, because ribbon_corner divides by w.
// v_across runs from -1 to 1 over the ribbon's width for the glow.
constexpr std::string_view TRACK_RAY_VS = R"(
layout(location = 0) in vec2 corner;
layout(location = 1) in vec3 end_a;
layout(location = 2) in vec3 end_b;
out float v_across;
void main() {
  v_across = corner.y;
  vec3 a = end_a, b = end_b;
  if (!near_clip(lu.view, lu.near, a, b)) { gl_Position = vec4(0.0, 0.0, 0.0, -1.0); return; }
  gl_Position = ribbon_corner(lu.view_proj * vec4(a, 1.0), lu.view_proj * vec4(b, 1.0), corner, lu.line_half_width,
                              lu.screen_size);
}
)";

// Reversed depth means a smaller z is farther: at scene depth 0.02 a fragment at 0.01 is hidden
// and discarded, while scene depth 0 is empty background and hides nothing. The glow is full up to
// 0.3 of the half width and fades to 0 at the rim. The output is premultiplied, with alpha at most
// 0.4.
constexpr std::string_view TRACK_RAY_FS = R"(
in float v_across;
layout(location = 0) out vec4 out_color;
void main() {
  float s = scene_depth_here();
  if (s > 0.0 && gl_FragCoord.z < s) discard;
  float glow = 1.0 - smoothstep(0.3, 1.0, abs(v_across));
  float alpha = 0.4 * glow;
  out_color = vec4(vec3(1.0, 0.647, 0.0) * alpha, alpha);
}
)";

// The fourth components carry scalars: the indicator's radius in target_pos_radius, overall
// intensity in indicator_rot_0, the depth gap of full fog in indicator_rot_1 (a divisor, so not 0)
// and the line half width in screen_size_ps. The rotation vectors are the matrix's columns. placed
// rotates, scales, then moves: with no rotation, radius 2 and target (5, 0, 0), the point (1, 0,
// 0) lands at (7, 0, 0).
constexpr std::string_view TARGET_BLOCK = R"(
layout(std140, binding = 0) uniform TargetUniforms {
  mat4 view_proj;
  mat4 view;
  vec4 target_pos_radius;
  vec4 indicator_rot_0;
  vec4 indicator_rot_1;
  vec4 indicator_rot_2;
  vec4 screen_size_ps;
} tu;
layout(binding = 1) uniform sampler2D scene_depth;
mat3 indicator_rot() { return mat3(tu.indicator_rot_0.xyz, tu.indicator_rot_1.xyz, tu.indicator_rot_2.xyz); }
vec3 placed(vec3 p) { return tu.target_pos_radius.xyz + indicator_rot() * p * tu.target_pos_radius.w; }
)";

// Cyan in front of the scene; faded red-orange, fogged by the depth gap, where the scene hides it.
constexpr std::string_view TARGET_COLOR = R"(
vec4 depth_aware_color() {
  float s = scene_depth_here();
  if (s <= 0.0 || gl_FragCoord.z > s) return vec4(0.0, 1.0, 1.0, 1.0);
  float k = clamp((s - gl_FragCoord.z) / tu.indicator_rot_1.w, 0.0, 1.0);
  return vec4(1.0, 0.3, 0.0, mix(0.2, 0.05, k));
}
)";

// The ends are in the indicator's unit space, with a width factor in w. Each end of the quad takes
// its own factor, so an edge can taper along its length.
constexpr std::string_view TARGET_EDGE_VS = R"(
layout(location = 0) in vec2 corner;
layout(location = 1) in vec4 end_a;
layout(location = 2) in vec4 end_b;
out float v_across;
void main() {
  v_across = corner.y;
  vec4 ca = tu.view_proj * vec4(placed(end_a.xyz), 1.0);
  vec4 cb = tu.view_proj * vec4(placed(end_b.xyz), 1.0);
  float width = corner.x < 0.0 ? end_a.w : end_b.w;
  gl_Position = ribbon_corner(ca, cb, corner, tu.screen_size_ps.w * width, tu.screen_size_ps.xy);
}
)";

// Output alpha is 0, so under premultiplied blending the edge only adds light and never darkens
// the scene. The fade from depth_aware_color therefore has to be multiplied into the colour, or
// hidden edges would glow as strongly as visible ones. The mix keeps at least 0.15 of the
// intensity out to the rim.
constexpr std::string_view TARGET_EDGE_FS = R"(
in float v_across;
layout(location = 0) out vec4 out_color;
void main() {
  vec4 c = depth_aware_color();
  float glow = smoothstep(1.0, 0.4, abs(v_across));
  float intensity = mix(0.15, 1.0, glow) * c.a * tu.indicator_rot_0.w;
  out_color = vec4(c.rgb * intensity, 0.0);
}
)";

// The star is a plain mesh, not a set of ribbons, but goes through the same placed transform, so
// it turns and scales together with the edges.
constexpr std::string_view TARGET_STAR_VS = R"(
layout(location = 0) in vec3 position;
void main() { gl_Position = tu.view_proj * vec4(placed(position), 1.0); }
)";

// Adds light as the edges do, at half their peak strength and evenly over the faces.
constexpr std::string_view TARGET_STAR_FS = R"(
layout(location = 0) out vec4 out_color;
void main() {
  vec4 c = depth_aware_color();
  out_color = vec4(c.rgb * (0.5 * c.a * tu.indicator_rot_0.w), 0.0);
}
)";

// DROPPED has w = -1, which no clip volume contains, so a primitive whose vertices all take it
// vanishes. fog_distance is a divisor in BENCH_FS and must not be 0.
constexpr std::string_view BENCH_BLOCK = R"(
layout(std140, binding = 0) uniform BenchUniforms {
  mat4 view_proj;
  mat4 view;
  vec2 screen_size;
  float line_half_width;
  float near;
  float fog_distance;
} bu;
layout(binding = 1) uniform sampler2D scene_depth;
const float INF_DEPTH = 1e-6;
const vec4 DROPPED = vec4(0.0, 0.0, 0.0, -1.0);
)";

// The w of end_a alone decides how both ends are treated, so an edge must not join a position to a
// direction. Directions have no near plane to be cut at, and the edge is dropped unless both ends
// are in front of the camera. Their depth is replaced after projection and scaled by w, so the
// divide gives INF_DEPTH; ribbon_corner changes only x and y and leaves it intact.
constexpr std::string_view BENCH_EDGE_VS = R"(
layout(location = 0) in vec2 corner;
layout(location = 1) in vec4 end_a;
layout(location = 2) in vec4 end_b;
layout(location = 3) in vec4 color;
out vec4 v_color;
flat out float v_infinite;
void main() {
  v_color = color;
  v_infinite = end_a.w == 0.0 ? 1.0 : 0.0;
  vec4 ca, cb;
  if (end_a.w == 0.0) {
    ca = bu.view_proj * vec4(end_a.xyz, 0.0);
    cb = bu.view_proj * vec4(end_b.xyz, 0.0);
    if (ca.w <= 0.0 || cb.w <= 0.0) { gl_Position = DROPPED; return; }
    ca.z = INF_DEPTH * ca.w;
    cb.z = INF_DEPTH * cb.w;
  } else {
    vec3 a = end_a.xyz, b = end_b.xyz;
    if (!near_clip(bu.view, bu.near, a, b)) { gl_Position = DROPPED; return; }
    ca = bu.view_proj * vec4(a, 1.0);
    cb = bu.view_proj * vec4(b, 1.0);
  }
  gl_Position = ribbon_corner(ca, cb, corner, bu.line_half_width, bu.screen_size);
}
)";

// Takes finished triangle vertices and uses w = 0 for directions, as the edges do. It must write
// the same outputs as BENCH_EDGE_VS, since both feed BENCH_FS.
constexpr std::string_view BENCH_DISC_VS = R"(
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
out vec4 v_color;
flat out float v_infinite;
void main() {
  v_color = color;
  v_infinite = position.w == 0.0 ? 1.0 : 0.0;
  if (position.w == 0.0) {
    vec4 c = bu.view_proj * vec4(position.xyz, 0.0);
    gl_Position = c.w <= 0.0 ? DROPPED : vec4(c.xy, INF_DEPTH * c.w, c.w);
    return;
  }
  // A corner at or behind the near plane drops its whole triangle.
  if ((bu.view * vec4(position.xyz, 1.0)).z >= -bu.near) { gl_Position = DROPPED; return; }
  gl_Position = bu.view_proj * vec4(position.xyz, 1.0);
}
)";

// With this projection depth is near / distance, so near / z recovers the distance. For near 0.1,
// a surface at depth 0.05 is 2 away and a fragment at 0.02 is 5 away: the gap is 3, and with
// fog_distance 3 the opacity is 0.45 * exp(-1), about 0.17. Directions have no meaningful
// distance, so when hidden they go straight to the floor of 0.15. Unlike in the track rays, the
// colour is not multiplied by alpha and blending has to do it.
constexpr std::string_view BENCH_FS = R"(
in vec4 v_color;
flat in float v_infinite;
layout(location = 0) out vec4 out_color;
void main() {
  float ds = scene_depth_here();
  float z = gl_FragCoord.z;
  float opacity = 1.0;
  if (ds > 0.0 && z < ds) {
    // Hidden: fade by the world-space gap the reversed depths stand for, never below a visible floor.
    opacity = v_infinite != 0.0 ? 0.15 : max(0.45 * exp(-(bu.near / z - bu.near / ds) / bu.fog_distance), 0.15);
  }
  out_color = vec4(v_color.rgb, v_color.a * opacity);
}
)";

// Writing w into z makes the depth exactly 1 after the divide, whatever the direction's length. In
// the reversed convention 1 is the near end, so this depth does not by itself put the photograph
// behind the scene. Directions behind the camera get a negative w and are clipped.
constexpr std::string_view BG_IMAGE_VS = R"(
layout(std140, binding = 0) uniform BgUniforms { mat4 view_proj; mat4 model; } bg;
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
out vec2 v_uv;
void main() {
  // A direction: no translation reaches it; depth 1 keeps it inside the clip volume.
  vec4 clip = bg.view_proj * (bg.model * vec4(position, 0.0));
  gl_Position = vec4(clip.x, clip.y, clip.w, clip.w);
  v_uv = uv;
}
)";

// Writes colour only, with no view depth or pick id, so the photograph contributes nothing to
// picking.
constexpr std::string_view BG_IMAGE_FS = R"(
in vec2 v_uv;
layout(binding = 1) uniform sampler2D photograph;
layout(location = 0) out vec4 out_color;
void main() { out_color = texture(photograph, v_uv); }
)";

}  // namespace

// POINT_UNIFORMS must precede POINT_COMMON, whose splat function reads u and INF_DEPTH. The
// fragment source leaves POINT_COMMON out because it declares vertex attributes and v_splat as an
// output, which would clash with the fragment stage's input of that name.
ShaderModule point_shader() {
  return {"point shader", with_recon(1, std::string(POINT_UNIFORMS) + std::string(POINT_COMMON) + std::string(POINT_VS)),
          with_recon(1, std::string(POINT_UNIFORMS) + std::string(POINT_FS))};
}

// Shares its colour, hiding and size rules with point_shader through POINT_COMMON, so a change
// there keeps the two passes in step. The draws differ: this one takes a single point per splat,
// the other an instanced quad.
ShaderModule point_sprite_shader() {
  return {"point sprite shader",
          with_recon(1, std::string(POINT_UNIFORMS) + std::string(POINT_COMMON) + std::string(POINT_SPRITE_VS)),
          with_recon(1, std::string(POINT_UNIFORMS) + std::string(POINT_SPRITE_FS))};
}

// Works on finished images for the whole screen, so no node's block is involved.
ShaderModule edl_shader() { return {"edl shader", plain(FULLSCREEN_VS), plain(EDL_FS)}; }

// Binding 2 for the node's block applies to both stages: the vertex stage needs the model and
// tint, the fragment stage the pick base.
ShaderModule frustum_shader() {
  return {"frustum shader", with_recon(2, std::string(FRUSTUM_UNIFORMS) + std::string(FRUSTUM_VS)),
          with_recon(2, std::string(FRUSTUM_UNIFORMS) + std::string(FRUSTUM_FS))};
}

ShaderModule image_quad_shader() {
  return {"image quad shader", with_recon(4, std::string(IMAGE_QUAD_COMMON) + std::string(IMAGE_QUAD_VS)),
          with_recon(4, std::string(IMAGE_QUAD_COMMON) + std::string(IMAGE_QUAD_FS))};
}

// Only the vertex stage differs from image_quad_shader, so an edit to IMAGE_QUAD_FS changes both
// kinds of quad.
ShaderModule distorted_quad_shader() {
  return {"distorted quad shader", with_recon(4, std::string(IMAGE_QUAD_COMMON) + std::string(DISTORTED_QUAD_VS)),
          with_recon(4, std::string(IMAGE_QUAD_COMMON) + std::string(IMAGE_QUAD_FS))};
}

ShaderModule patch_shader() {
  return {"patch shader", with_recon(3, std::string(PATCH_COMMON) + std::string(PATCH_VS)),
          with_recon(3, std::string(PATCH_COMMON) + std::string(PATCH_FS))};
}

// star switches both stages together. They cannot be mixed, because TARGET_EDGE_FS reads v_across
// and the star's vertex stage does not write it. Both variants carry the same name.
ShaderModule target_indicator_shader(bool star) {
  const std::string common = std::string(TARGET_BLOCK) + std::string(RIBBON);
  // The order matters: TARGET_COLOR calls the function in DEPTH_HERE, which in turn reads the
  // sampler declared in TARGET_BLOCK.
  const std::string fragment = common + std::string(DEPTH_HERE) + std::string(TARGET_COLOR);
  return {"target indicator shader", plain(common + std::string(star ? TARGET_STAR_VS : TARGET_EDGE_VS)),
          plain(fragment + std::string(star ? TARGET_STAR_FS : TARGET_EDGE_FS))};
}

// DEPTH_HERE goes into the fragment source only, since it uses gl_FragCoord, which a vertex stage
// does not have.
ShaderModule track_ray_shader() {
  const std::string common = std::string(LINE_BLOCK) + std::string(RIBBON);
  return {"track ray shader", plain(common + std::string(TRACK_RAY_VS)), plain(common + std::string(DEPTH_HERE) + std::string(TRACK_RAY_FS))};
}

// disc swaps the vertex stage alone. Edges and discs then fade by one rule in BENCH_FS, which
// works because both vertex stages provide v_color and v_infinite.
ShaderModule bench_track_shader(bool disc) {
  const std::string common = std::string(BENCH_BLOCK) + std::string(RIBBON);
  return {"bench track shader", plain(common + std::string(disc ? BENCH_DISC_VS : BENCH_EDGE_VS)),
          plain(common + std::string(DEPTH_HERE) + std::string(BENCH_FS))};
}

ShaderModule bg_image_distorted_shader() {
  return {"bg image distorted shader", plain(BG_IMAGE_VS), plain(BG_IMAGE_FS)};
}

}  // namespace vyo_explorer::scene_renderer::shaders
