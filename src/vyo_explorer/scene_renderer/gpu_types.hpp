#pragma once

// The byte layouts the scene shaders read: instance records of the vertex buffers and the std140 uniform
// blocks. Every size is fixed by the shaders' declarations, so each is checked at compile time.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vyo_explorer::scene_renderer::gpu_types {

// Column-major, as std140 stores a mat4.
using Mat4f = std::array<float, 16>;

inline constexpr Mat4f MAT4F_IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// One point splat: the point in the node's own coordinates (its unit direction at infinity) and the
// packed colour (R bits 0–7, G 8–15, B 16–23; bits 24–31 non-zero for a finite point).
struct PointInstance {
  std::array<float, 3> world_pos{};
  std::uint32_t color_packed = 0;
};
static_assert(sizeof(PointInstance) == 16);

struct FrustumEdge {
  std::array<float, 3> a{};
  float zero = 0.0f;
  std::array<float, 3> b{};
  std::uint32_t frustum_index = 0;
};
static_assert(sizeof(FrustumEdge) == 32);

struct ImageQuadInstance {
  std::array<float, 3> top_left{};
  std::uint32_t frustum_index = 0;
  std::array<float, 3> top_right{};
  std::uint32_t zero0 = 0;
  std::array<float, 3> bottom_left{};
  std::uint32_t zero1 = 0;
  std::array<float, 3> bottom_right{};
  std::uint32_t zero2 = 0;
};
static_assert(sizeof(ImageQuadInstance) == 64);

struct DistortedQuadVertex {
  std::array<float, 3> position{};
  std::uint32_t frustum_index = 0;
  std::array<float, 2> uv{};
  std::array<std::uint32_t, 2> zero{};
};
static_assert(sizeof(DistortedQuadVertex) == 32);

struct PointUniforms {
  Mat4f view_proj = MAT4F_IDENTITY;
  Mat4f view = MAT4F_IDENTITY;
  std::array<float, 3> camera_right{};
  float pad0 = 0.0f;
  std::array<float, 3> camera_up{};
  std::uint32_t selected_point_index = 0xFFFFFFFFu;
  std::uint32_t hovered_point_index = 0xFFFFFFFFu;
  float screen_width = 0.0f;
  float screen_height = 0.0f;
  float infinity_point_px = 0.0f;
  std::array<std::uint32_t, 4> tail{};
};
static_assert(sizeof(PointUniforms) == 192);
static_assert(offsetof(PointUniforms, camera_up) == 144 && offsetof(PointUniforms, selected_point_index) == 156);
static_assert(offsetof(PointUniforms, infinity_point_px) == 172);

struct EdlUniforms {
  std::array<float, 2> screen_size{};
  float radius = 0.0f;
  float strength = 0.7f;
  float opacity = 1.0f;
  float point_size = 0.0f;
  std::array<float, 2> target_view_pos{};
  float target_view_z = 0.0f;
  float target_active = 0.0f;
  float tan_half_fov = 0.0f;
  float aspect = 0.0f;
  float target_radius = 0.0f;
  float time = 0.0f;
  std::array<std::uint32_t, 2> tail{};
};
static_assert(sizeof(EdlUniforms) == 64);
static_assert(offsetof(EdlUniforms, target_view_pos) == 24 && offsetof(EdlUniforms, time) == 52);

struct ReconUniforms {
  Mat4f model = MAT4F_IDENTITY;
  float point_size = 0.0f;
  std::uint32_t point_pick_base = 0;
  std::uint32_t image_pick_base = 0;
  std::uint32_t pickable = 0;
  std::array<float, 4> tint_color{};
  float show_infinity = 0.0f;
  std::array<std::uint32_t, 3> tail{};
};
static_assert(sizeof(ReconUniforms) == 112);
static_assert(offsetof(ReconUniforms, tint_color) == 80 && offsetof(ReconUniforms, show_infinity) == 96);

struct FrustumUniforms {
  Mat4f view_proj = MAT4F_IDENTITY;
  Mat4f view = MAT4F_IDENTITY;
  std::array<float, 2> screen_size{};
  float line_half_width = 1.0f;
  std::uint32_t hovered_image_index = 0xFFFFFFFFu;
  float near = 0.0f;
  std::array<std::uint32_t, 3> tail{};
};
static_assert(sizeof(FrustumUniforms) == 160);
static_assert(offsetof(FrustumUniforms, near) == 144);

struct ImageQuadUniforms {
  Mat4f view_proj = MAT4F_IDENTITY;
  std::uint32_t atlas_cols = 1;
  std::uint32_t atlas_rows = 1;
  std::uint32_t images_per_page = 1;
  std::uint32_t placed = 0xFFFFFFFFu;  // images from this index on have no tile
};
static_assert(sizeof(ImageQuadUniforms) == 80);

struct PatchUniforms {
  Mat4f view_proj = MAT4F_IDENTITY;
  std::uint32_t atlas_cols = 1;
  std::uint32_t atlas_rows = 1;
  std::uint32_t patches_per_page = 1;
  float patch_scale = 1.0f;
  float patch_opacity = 1.0f;
  float alpha_cutoff = 0.0f;
  std::array<std::uint32_t, 2> zero0{};
  std::array<float, 3> camera_pos{};
  std::uint32_t zero1 = 0;
};
static_assert(sizeof(PatchUniforms) == 112);
static_assert(offsetof(PatchUniforms, camera_pos) == 96);

// One surfel: its point (a unit direction at w = 0), the two half-extent vectors of its patch, its cell in
// the patch atlas and its point's index in the node's numbering.
struct PatchInstance {
  std::array<float, 3> centre{};
  float w = 1.0f;
  std::array<float, 3> half_u{};
  float zero = 0.0f;
  std::array<float, 3> half_v{};
  std::uint32_t atlas_cell = 0;
  std::uint32_t point_index = 0;
};
static_assert(sizeof(PatchInstance) == 52);
static_assert(offsetof(PatchInstance, half_v) == 32 && offsetof(PatchInstance, point_index) == 48);

// One stroke of the bench figure: two ends (w = 1 a point, w = 0 a direction) and a straight-alpha colour.
struct BenchEdgeInstance {
  std::array<float, 4> a{};
  std::array<float, 4> b{};
  std::array<float, 4> color{};
};
static_assert(sizeof(BenchEdgeInstance) == 48);

struct BenchUniforms {
  Mat4f view_proj = MAT4F_IDENTITY;
  Mat4f view = MAT4F_IDENTITY;
  std::array<float, 2> screen_size{};
  float line_half_width = 1.25f;
  float near = 0.0f;
  float fog_distance = 1.0f;
  std::array<float, 3> tail{};
};
static_assert(sizeof(BenchUniforms) == 160);
static_assert(offsetof(BenchUniforms, near) == 140 && offsetof(BenchUniforms, fog_distance) == 144);

// A viewing ray of the background photograph's mesh and its place in the photograph.
struct BgDistortedVertex {
  std::array<float, 3> direction{};
  std::array<float, 2> uv{};
};
static_assert(sizeof(BgDistortedVertex) == 20);

struct BgUniforms {
  Mat4f view_proj = MAT4F_IDENTITY;
  Mat4f model = MAT4F_IDENTITY;
};
static_assert(sizeof(BgUniforms) == 128);

// Sizes of the frame-wide blocks whose contents the overlay passes write.
inline constexpr std::size_t TARGET_INDICATOR_UNIFORMS_SIZE = 208;
inline constexpr std::size_t TRACK_RAY_UNIFORMS_SIZE = 160;
inline constexpr std::size_t BENCH_TRACK_UNIFORMS_SIZE = sizeof(BenchUniforms);
inline constexpr std::size_t BG_IMAGE_UNIFORMS_SIZE = 128;

}  // namespace vyo_explorer::scene_renderer::gpu_types
