#pragma once

// The 3-D viewport's GPU side on OpenGL 4.5 core: the offscreen targets, the pipelines, one record of GPU
// resources per scene node, the passes, picking through a 5 × 5 readback and the screenshot capture.
// Every call needs the renderer's GL context current on the calling thread (the window thread).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "vyo_explorer/document/display_thumbnails.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "orvane_progress/progress.hpp"
#include "vyo_explorer/scene_renderer/gl_objects.hpp"
#include "vyo_explorer/scene_renderer/gpu_types.hpp"
#include "vyo_explorer/scene_renderer/picking.hpp"
#include "vyo_explorer/scene_renderer/overlays.hpp"
#include "vyo_explorer/viewport_camera/viewport_camera.hpp"

namespace vyo_explorer::viewer_3d::bench_track {
struct Figure;
}

namespace vyo_explorer::scene_renderer {

using orvane_core_base::geometry::Se3Transform;

// Where the GUI toolkit's renderer keeps native textures: the renderer registers its final image once
// and later points the same id at the texture of a new size.
class GuiTextures {
 public:
  virtual ~GuiTextures() = default;
  virtual std::uint64_t register_native_texture(GLuint texture, bool linear_filter) = 0;
  virtual void update_native_texture(std::uint64_t id, GLuint texture, bool linear_filter) = 0;
};

// The device limits the renderer sizes against: the device's, capped as the viewer's GPU layer caps them.
struct RenderLimits {
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint32_t max_texture_array_layers = 256;
  std::uint64_t max_buffer_size = 256ull << 20;
  std::uint64_t max_storage_buffer_binding_size = 128ull << 20;
  // The widest point sprite the device draws, in pixels; wider splats are drawn as quads (none below 1).
  float max_point_size = 1.0f;
  // The widest viewport, and how far one may start outside the target.
  std::uint32_t max_viewport_dimension = 16384;
  std::int32_t viewport_bounds_min = -32768;
};
RenderLimits query_render_limits();

// The target indicator's compass in unit coordinates (up +Z): 34 edges of two (x, y, z, width) ends, and
// the star's 16 triangles.
std::vector<std::array<float, 8>> compass_edges();
std::vector<std::array<float, 3>> compass_star();

struct PatchResources {
  GlBuffer instances;  // 52-byte records
  GlBuffer liveness;
  std::uint32_t count = 0;
  GlBuffer uniforms;  // PatchUniforms
  GlTexture atlas;    // 2-D array
  std::uint32_t atlas_cols = 1, atlas_rows = 1, per_page = 1;
  std::uint32_t placed = 0;
  // Global point index to its patch's slot in `liveness`.
  std::unordered_map<std::uint32_t, std::uint32_t> slot_of_point;
  // The local indexes of the points with a cell, in slot order, and the bitmaps they came from (by identity).
  std::vector<std::uint32_t> packed;
  orvane_core::reconstruction::SharedU8Array bitmaps;
};

// The box of a run of consecutive points of one buffer, which tells the draw ahead of the GPU whether a
// splat of the run may be too wide for a point sprite.
struct PointBlock {
  std::array<float, 3> lo{0, 0, 0}, hi{0, 0, 0};  // of the finite points; lo > hi when there is none
  bool has_finite = false;
  bool has_infinite = false;
};
inline constexpr std::uint32_t POINT_BLOCK_SIZE = 4096;
// The blocks of `instances`, POINT_BLOCK_SIZE points each (the last one shorter).
std::vector<PointBlock> point_blocks(std::span<const gpu_types::PointInstance> instances);

// Base points past the first buffer's share: one more instance and liveness buffer, and a per-node block
// of their own whose pick base starts at `first`.
struct PointChunk {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  GlBuffer instances;
  GlBuffer liveness;
  GlBuffer recon_uniforms;
  std::vector<PointBlock> blocks;
};

struct AdditionResources {
  std::uint32_t count = 0;
  GlBuffer instances;
  GlBuffer liveness;
  std::vector<PointBlock> blocks;
  GlBuffer recon_uniforms;
  std::optional<PatchResources> patches;
};

struct ReconResources {
  Se3Transform transform = Se3Transform::identity();
  std::optional<Sphere> bounds;
  float point_size = 0.03f;
  std::optional<float> camera_spacing;
  bool visible = true;
  bool show_points = true;
  bool show_cameras = true;
  bool show_patches = true;
  bool show_infinity = true;
  bool pickable = false;
  std::optional<std::array<std::uint8_t, 3>> tint;
  GlBuffer recon_uniforms;  // ReconUniforms, 112 bytes
  std::uint32_t point_pick_base = 0;
  std::uint32_t image_pick_base = 0;
  std::uint32_t point_count = 0;
  std::uint32_t image_count = 0;
  GlBuffer point_instances;  // PointInstance records
  GlBuffer point_liveness;   // one u32 per point
  // A base larger than one buffer may hold: the two buffers above take the first `points_per_buffer`
  // points and the chunks the rest, in order.
  std::uint32_t points_per_buffer = 0xFFFFFFFFu;
  std::vector<PointChunk> point_chunks;
  std::vector<PointBlock> point_blocks;  // of the first buffer
  // The base whose points the buffers hold; compared by identity.
  std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction> uploaded_base;
  std::optional<AdditionResources> additions;
  // The overlay's point count and observation count the additions were built from.
  std::array<std::uint64_t, 2> additions_stamp{0, 0};
  // What the liveness words currently show.
  std::unordered_set<std::uint32_t> deleted;
  std::unordered_set<std::uint32_t> called_out;
  // Frusta and image quads.
  GlBuffer frustum_edges;  // FrustumEdge records
  std::uint32_t edge_count = 0;
  GlBuffer frustum_colors;  // one packed colour per image, read as storage
  GlBuffer image_quads;     // ImageQuadInstance records
  std::uint32_t quad_count = 0;
  GlBuffer distorted_vertices;  // DistortedQuadVertex records
  GlBuffer distorted_indices;   // u32
  std::uint32_t distorted_index_count = 0;
  GlBuffer image_quad_uniforms;  // ImageQuadUniforms
  GlTexture thumbnail_atlas;     // 2-D array
  std::uint32_t atlas_cols = 1, atlas_rows = 1, images_per_page = 1;
  std::uint32_t thumbnails_placed = 0xFFFFFFFFu;  // images at or past it draw grey
  // What the atlas was built from: image names and the two thumbnail sources, compared by identity.
  struct UploadedThumbnails {
    std::vector<std::string> names;
    std::shared_ptr<const display_thumbnails::DisplayThumbnails> display;
    orvane_core::reconstruction::SharedU8Array stored;
  };
  std::optional<UploadedThumbnails> uploaded_thumbnails;
  std::optional<PatchResources> patches;
};

// The caller's per-frame inputs of update_uniforms.
struct FrameInputs {
  const viewer_3d::camera::ViewportCamera* camera = nullptr;
  bool layer_points_at_infinity = true;
  float point_size_log2 = 0.0f;
  float infinity_point_px = 2.0f;
  float edl_radius = 1.0f;
  std::array<float, 3> target_view = {0.0f, 0.0f, 0.0f};  // x, y, distance in front
  float target_active = 0.0f;
  float target_radius = 0.0f;
  float time = 0.0f;
  float patch_size_log2 = 0.0f;
  float patch_opacity = 1.0f;
  float alpha_cutoff = 0.0f;
  std::optional<std::pair<ReconId, std::uint32_t>> selected_point;
  std::optional<std::pair<ReconId, std::uint32_t>> hovered_point;
  std::optional<std::pair<ReconId, std::uint32_t>> hovered_image;
};

// Linear RGBA the EDL output is cleared to.
inline constexpr std::array<float, 4> BACKGROUND_COLOR{0.013f, 0.013f, 0.017f, 1.0f};

struct Screenshot {
  std::vector<std::uint8_t> pixels;  // tight sRGB RGBA rows, top row first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The display transform p' = s·R·p + t as a column-major matrix.
gpu_types::Mat4f display_model_matrix(const Se3Transform& t);

namespace uniforms {
// The background's view-projection (the scene's infinite reversed-depth projection) and model matrix.
gpu_types::BgUniforms bg_image_uniforms(const viewer_3d::camera::ViewportCamera& camera, const Se3Transform& transform,
                                        double aspect);
}  // namespace uniforms

class SceneRenderer {
 public:
  // One linked program per pipeline, with the state its draws set.
  enum class Blend { premultiplied, alpha, additive, replace };
  struct Pipeline {
    const char* label = "";
    GlProgram program;
    GlVertexArray vertex_array;
    Blend blend = Blend::replace;
    bool scene_targets = false;  // the three scene targets and the depth test; else the EDL output alone
    GLenum topology = GL_TRIANGLE_STRIP;
  };
  enum PipelineId : std::size_t {
    point, edl, target_indicator_edge, target_indicator_star, track_ray, bench_track_edge, bench_track_disc,
    frustum, image_quad, patch, distorted_quad, bg_image_distorted, point_sprite, pipeline_count
  };

  SceneRenderer() = default;
  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  void ensure_pipelines(const orvane_progress::Progress& progress);
  void ensure_size(GuiTextures* gui, std::uint32_t width, std::uint32_t height);
  void ensure_recon(ReconId id, const orvane_progress::Progress& progress);
  void assign_pick_bases();
  std::pair<std::array<double, 3>, double> scene_bounds() const;
  std::optional<float> length_scale_seed() const;
  bool set_node_transform(ReconId id, const Se3Transform& transform);
  // Drops the records of nodes not in `loaded`; reassigns the pick bases when one went.
  void retain_nodes(std::span<const ReconId> loaded);

  // Uploads of a node's drawable data (the record must exist); a changed count reassigns the pick bases.
  void upload_points(ReconId id, std::span<const gpu_types::PointInstance> instances,
                     std::span<const std::uint32_t> liveness);

  // The base's points into fresh buffers, every word live; measures the node and drops its additions and
  // uploaded sets. Returns the number of points uploaded.
  std::uint32_t upload_points(ReconId id, const orvane_core::reconstruction::ZuvoReconstruction& base,
                              const orvane_progress::Progress& progress);
  void set_uploaded_base(ReconId id, std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction> base);
  void upload_additions(ReconId id, const orvane_core::reconstruction::EditedReconstruction& edited);
  // Rewrites the liveness words of the indexes whose state changed; returns how many.
  std::size_t update_point_mask(ReconId id, const std::unordered_set<std::uint32_t>& deleted,
                                const std::unordered_set<std::uint32_t>& called_out);
  void upload_frusta(ReconId id, std::uint32_t image_count, std::span<const gpu_types::FrustumEdge> edges,
                     std::span<const std::uint32_t> colors);

  // Frusta of every image at depth scale × size, all plain; quads only when the node has an atlas.
  void upload_frustums(ReconId id, const orvane_core::reconstruction::ZuvoReconstruction& recon, float scale,
                       float size);
  void update_frustum_colors(ReconId id, std::uint32_t image_count, std::optional<std::uint32_t> selected,
                             std::optional<std::uint32_t> hidden, std::span<const std::uint32_t> track,
                             std::span<const std::uint32_t> siblings);
  // Nothing when the atlas is current, else the number of thumbnails placed.
  std::optional<std::uint32_t> upload_thumbnails(
      ReconId id, const orvane_core::reconstruction::ZuvoReconstruction& recon,
      const std::shared_ptr<const display_thumbnails::DisplayThumbnails>& display,
      const orvane_progress::Progress& progress);

  // Shows the photograph of image `image` of node `id` behind the scene, unless it is shown already or
  // failed to load since the viewport started looking through it.
  void upload_bg_image(const orvane_core::reconstruction::ZuvoReconstruction& recon, ReconId id, std::uint32_t image);
  void clear_bg_image();
  void update_bg_image_uniforms(const viewer_3d::camera::ViewportCamera& camera, const Se3Transform& transform);
  std::optional<std::pair<ReconId, std::uint32_t>> bg_shown() const { return bg_shown_; }
  std::uint32_t bg_index_count() const { return bg_index_count_; }
  GLuint bg_texture() const { return bg_texture_.get(); }

  // The selected point's rays, drawn over the finished image until the next upload or clear.
  void upload_track_rays(const orvane_core::reconstruction::EditedReconstruction& edited, ReconId id,
                         std::uint32_t point, const overlays::KeypointLookup& keypoints,
                         const Se3Transform& transform);
  void clear_track_rays();
  void update_track_ray_uniforms(const viewer_3d::camera::ViewportCamera& camera);
  std::uint32_t track_ray_count() const { return track_ray_count_; }
  // Shows the target indicator at `target` for this frame's render; hide_target_indicator stops it.
  void update_target_uniforms(const viewer_3d::camera::ViewportCamera& camera, const std::array<double, 3>& target,
                              double spin, float alpha_scale, float size, float fog, float length_scale);
  void hide_target_indicator() { target_shown_ = false; }

  // The surfels of the base points: nothing when the atlas was kept and only the instances were rebuilt,
  // else the number placed (0 without usable patches).
  std::optional<std::uint32_t> upload_patches(ReconId id, const orvane_core::reconstruction::ZuvoReconstruction& recon,
                                              const orvane_progress::Progress& progress);
  // The surfels of `set`, whose point j has index `index_base` + j; nothing without usable patches.
  std::optional<PatchResources> build_patch_resources(const orvane_core::reconstruction::PointSet& set,
                                                      std::uint32_t index_base,
                                                      const std::unordered_set<std::uint32_t>& deleted,
                                                      const std::unordered_set<std::uint32_t>& called_out,
                                                      const orvane_progress::Progress& progress);

  // The bench figure, drawn over the finished image until the next upload; none clears it.
  void upload_bench_track(const viewer_3d::bench_track::Figure* figure);
  void clear_bench_track();
  void update_bench_track_uniforms(const viewer_3d::camera::ViewportCamera& camera);
  void render_bench_track();
  std::uint32_t bench_edge_count() const { return bench_edge_count_; }
  std::uint32_t bench_disc_count() const { return bench_disc_count_; }

  void update_uniforms(const FrameInputs& in);
  gpu_types::ReconUniforms recon_uniforms(const ReconResources& node, bool show_infinity_toggle, float s) const;
  void render(bool show_points, bool show_frusta, bool show_patches, bool background_active);
  // As render, unless nothing it would draw changed since the last draw: the targets still hold that
  // image, and the bench figure drawn over it. True when it drew.
  bool render_if_changed(bool show_points, bool show_frusta, bool show_patches, bool background_active);
  // How many times the scene was drawn.
  std::uint64_t scene_draws() const { return scene_draws_; }

  void copy_readback_region(std::uint32_t x, std::uint32_t y);
  std::optional<ReadbackResult> read_readback_result();
  std::optional<Screenshot> capture_edl_output();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::optional<std::uint64_t> gui_texture_id() const { return gui_texture_id_; }
  const std::map<ReconId, ReconResources>& nodes() const { return nodes_; }
  ReconResources* node(ReconId id);
  const std::vector<ReconId>& draw_order() const { return draw_order_; }
  const PickTables& pick_tables() const { return pick_tables_; }
  bool readback_pending() const { return readback_pending_; }
  std::optional<float> last_depth() const { return last_depth_; }
  std::optional<PickHit> last_pick() const { return last_pick_; }
  const Pipeline& pipeline(PipelineId id) const { return pipelines_[id]; }
  // How many programs this renderer linked, and how many times it created its targets.
  std::uint32_t programs_linked() const { return programs_linked_; }
  std::uint32_t target_generations() const { return target_generations_; }
  GLuint edl_output_texture() const { return edl_output_.get(); }
  // The view the GUI samples. Its rows run bottom-up as GL stores them, so an image of it is drawn with
  // the texture's v running from 1 at the top to 0 at the bottom.
  GLuint edl_output_gui_view() const { return edl_gui_view_.get(); }
  // The overlay passes test against the scene's depth and draw onto the EDL output.
  GLuint hw_depth_texture() const { return hw_depth_.get(); }
  GLuint edl_output_framebuffer() const { return edl_fbo_.get(); }
  // Tests of stale bytes write here before a narrowed copy.
  GLuint pick_staging_buffer() const { return pick_staging_.get(); }
  const RenderLimits& limits() const { return limits_; }
  // Sizes later uploads against smaller limits, as a smaller device would (after the pipelines exist).
  void override_limits(const RenderLimits& limits) {
    limits_ = limits;
    ++revision_;
  }
  // The frame-wide buffers the overlay passes write and draw from.
  GLuint compass_edges_buffer() const { return compass_edges_.get(); }
  GLuint compass_star_buffer() const { return compass_star_.get(); }
  std::uint32_t compass_edge_count() const { return compass_edge_count_; }
  std::uint32_t compass_star_count() const { return compass_star_count_; }
  GLuint target_indicator_uniforms() const { return target_indicator_uniforms_.get(); }
  GLuint track_ray_uniforms() const { return track_ray_uniforms_.get(); }
  GLuint bench_track_uniforms() const { return bench_track_uniforms_.get(); }
  GLuint bg_image_uniforms() const { return bg_image_uniforms_.get(); }
  GLuint quad_vertices() const { return quad_vertices_.get(); }

 private:
  void build_pipeline(PipelineId id, const char* label, const struct PipelineShape& shape);
  // The visible nodes' points: sprites where the device draws them that wide, quads for the rest.
  void draw_points();
  // Writes a uniform block; new bytes count as a change of what the scene shows.
  template <class T>
  void write_block(const GlBuffer& buffer, const T& value) {
    write_block_bytes(buffer, &value, sizeof(T));
  }
  void write_block_bytes(const GlBuffer& buffer, const void* data, std::size_t size);
  // What the last draw showed, beyond the uploads and uniforms the revision counts.
  struct DrawnKey {
    std::uint64_t revision = 0;
    std::array<bool, 5> switches{};  // render's arguments and the target indicator
    std::vector<std::array<bool, 4>> nodes;  // per node in draw order: shown, and its points, cameras, patches
    std::vector<ReconId> order;
    bool operator==(const DrawnKey&) const = default;
  };
  DrawnKey drawn_key(bool show_points, bool show_frusta, bool show_patches, bool background_active) const;

  std::uint32_t width_ = 0, height_ = 0;
  RenderLimits limits_;
  // Targets.
  GlTexture splat_color_, linear_depth_, hw_depth_, pick_, edl_output_, edl_gui_view_;
  GlFramebuffer splat_fbo_, edl_fbo_;
  // The point pass writes the splat colour's bytes through a 32-bit integer view of it.
  GlTexture splat_color_bits_;
  GlFramebuffer splat_point_fbo_;
  std::optional<std::uint64_t> gui_texture_id_;
  // Readback.
  GlBuffer depth_staging_, pick_staging_;
  GlFence readback_fence_;
  bool readback_pending_ = false;
  std::optional<float> last_depth_;
  std::optional<PickHit> last_pick_;
  // Pipelines and frame-wide objects.
  std::array<Pipeline, pipeline_count> pipelines_;
  GlBuffer quad_vertices_, point_uniforms_, edl_uniforms_, frustum_uniforms_, target_indicator_uniforms_,
      track_ray_uniforms_, bench_track_uniforms_, bg_image_uniforms_;
  GlBuffer compass_edges_, compass_star_;
  std::uint32_t compass_edge_count_ = 0, compass_star_count_ = 0;
  GlSampler edl_sampler_, thumbnail_sampler_, patch_sampler_, bg_image_sampler_;
  // The background photograph, when the viewport looks through a camera image.
  GlTexture bg_texture_;
  GlBuffer bg_vertices_, bg_indices_;
  std::uint32_t bg_index_count_ = 0;
  std::optional<std::pair<ReconId, std::uint32_t>> bg_shown_;
  GlBuffer bench_edges_, bench_disc_;
  std::uint32_t bench_edge_count_ = 0, bench_disc_count_ = 0;
  GLsizeiptr bench_edges_capacity_ = 0, bench_disc_capacity_ = 0;  // bytes the two buffers hold
  float bench_fog_distance_ = 1.0f;
  GlBuffer track_ray_edges_;
  std::uint32_t track_ray_count_ = 0;
  bool target_shown_ = false;
  // The photograph that last failed to load: not retried, nor logged again, while it stays looked through.
  std::optional<std::pair<ReconId, std::uint32_t>> bg_failed_;
  // Nodes, kept in ascending id order: the draw order and the order every fold runs in.
  std::map<ReconId, ReconResources> nodes_;
  std::vector<ReconId> draw_order_;
  PickTables pick_tables_;
  bool pick_overflow_warned_ = false;
  std::uint32_t programs_linked_ = 0;
  std::uint32_t target_generations_ = 0;
  // Counts every change of the uploads and uniforms the scene draws from; the last draw's key.
  std::uint64_t revision_ = 0;
  std::optional<DrawnKey> drawn_;
  std::uint64_t scene_draws_ = 0;
  std::unordered_map<GLuint, std::vector<unsigned char>> written_blocks_;
  std::vector<unsigned char> bench_bytes_;
  // What the point draw needs of the last uniform update's camera to tell sprites from quads.
  struct PointFrame {
    bool valid = false;
    orvane_core_base::geometry::Mat4 view{};
    double pixels_per_unit = 0.0;  // at view depth 1: P[1][1] · height / 2
    double near = 0.0;
    float size_factor = 1.0f;  // 2^point_size_log2
    float infinity_px = 0.0f;
  } point_frame_;
};

}  // namespace vyo_explorer::scene_renderer
