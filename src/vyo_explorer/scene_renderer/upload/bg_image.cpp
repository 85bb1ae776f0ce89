/*
 * Turns the photograph of one image into a texture and a mesh of viewing rays on which it is drawn
 * behind the scene. upload_bg_image resolves, decodes, shrinks and expands the pixels before it
 * replaces the texture or the mesh, so a failure leaves the photograph shown before in place.
 * bg_shown_ and bg_failed_ remember the node and image pair last loaded and last refused, which
 * makes repeated calls for the same pair cheap. clear_bg_image drops the GPU objects together with
 * both memories, so the next upload opens the file again.
 */
#include "vyo_explorer/scene_renderer/upload/bg_image.hpp"

#include "orvane_core/camera/image.hpp"
#include "orvane_core/reconstruction/photograph_path.hpp"
#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"
#include "vyo_explorer/scene_renderer/upload/frusta.hpp"

namespace vyo_explorer::scene_renderer {

namespace upload::bg_image {

std::uint32_t subdivision(const orvane_core::camera::intrinsics::CameraIntrinsics& camera) {
  // The frusta tessellate the same lenses: fisheyes always, other distorted lenses coarser.
  const std::uint32_t frustum_cells = frusta::tessellation(camera);
  // Matches the exact value frusta::tessellation returns for fisheyes; changing it there alone
  // would drop fisheyes to 32 cells here.
  if (frustum_cells == 16) return 64;
  return frustum_cells == 0 ? 1 : 32;
}

Mesh build_mesh(const orvane_core::reconstruction::ZuvoReconstruction& recon, std::uint32_t image) {
  Mesh m;
  const auto& images = recon.image_table.images;
  // An image or camera index out of range gives an empty mesh, which the upload turns into an
  // index count of 0.
  if (image >= images.size() || images[image].camera_index >= recon.image_table.cameras.size()) return m;
  const auto& im = images[image];
  const auto& camera = recon.image_table.cameras[im.camera_index];
  const auto rot = im.camera_to_world_rotation_flat();
  const std::uint32_t n = subdivision(camera), side = n + 1;
  m.vertices.reserve(std::size_t{side} * side);
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t k = 0; k < side; ++k) {
      // Vertices sit on cell corners, so u and v reach both 0 and 1. With n = 1 and a 100×80
      // camera the rays go through pixels (0, 0), (100, 0), (0, 80) and (100, 80).
      const double u = double(k) / n, v = double(r) / n;
      const auto ray = camera.pixel_to_ray({u * camera.width, v * camera.height});
      std::array<float, 3> d{};
      for (int i = 0; i < 3; ++i)
        d[i] = static_cast<float>(rot[3 * i] * ray[0] + rot[3 * i + 1] * ray[1] + rot[3 * i + 2] * ray[2]);
      m.vertices.push_back({d, {float(u), float(v)}});
    }
  m.indices.reserve(6 * std::size_t{n} * n);
  for (std::uint32_t r = 0; r < n; ++r)
    for (std::uint32_t k = 0; k < n; ++k) {
      // The two triangles share the diagonal from tr to bl. With n = 32 a row holds 33 vertices,
      // so the cell at r = 1, k = 0 uses 33, 34, 66 and 67.
      const std::uint32_t tl = r * side + k, tr = tl + 1, bl = tl + side, br = bl + 1;
      m.indices.insert(m.indices.end(), {tl, bl, tr, tr, bl, br});
    }
  return m;
}

}  // namespace upload::bg_image

void SceneRenderer::upload_bg_image(const orvane_core::reconstruction::ZuvoReconstruction& recon, ReconId id,
                                    std::uint32_t image) {
  namespace bg = upload::bg_image;
  const std::pair<ReconId, std::uint32_t> wanted{id, image};
  // These returns come before the bump of revision_, so a call that changes nothing leaves it
  // alone.
  if (bg_shown_ == wanted || image >= recon.image_count()) return;
  if (bg_failed_ == wanted) return;  // logged once; retried when the looked-through image changes
  ++revision_;
  bg_failed_.reset();
  const auto fail = [&](const std::string& path, const std::string& why) {
    target_logger(bg::LOG_TARGET)->warn("Failed to load bg image {}: {}", path, why);
    bg_failed_ = wanted;
  };
  // Only names inside the workspace are opened.
  const auto path = orvane_core::reconstruction::photograph_path_for_image(recon, image);
  if (!path) {
    fail(recon.image_table.images[image].name, "the image name leads outside the workspace");
    return;
  }
  auto decoded = orvane_core::camera::image::ImageU8::read_rgb(*path);
  if (!decoded) {
    fail(path->string(), decoded.error().message());
    return;
  }
  orvane_core::camera::image::ImageU8 rgb = std::move(*decoded);
  // Halve a photograph past the texture limit until it fits; uv is relative, so the mapping holds.
  const std::uint32_t limit = limits_.max_texture_dimension_2d;
  // With a limit of 8192, 20000×4 becomes 10000×2 and then 5000×1. Halving stops when a side drops
  // below 2, so a strip that is still too long goes on to the check below and is refused.
  while ((rgb.width() > limit || rgb.height() > limit) && rgb.width() >= 2 && rgb.height() >= 2)
    rgb = rgb.downsample_2x();
  const std::uint32_t w = rgb.width(), h = rgb.height();
  if (w == 0 || h == 0 || w > limit || h > limit) {
    fail(path->string(), "the photograph does not fit a texture");
    return;
  }
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  const auto src = rgb.bytes();
  for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
    rgba[4 * p] = src[3 * p];
    rgba[4 * p + 1] = src[3 * p + 1];
    rgba[4 * p + 2] = src[3 * p + 2];
    rgba[4 * p + 3] = 255;
  }
  GLuint t = 0;
  glCreateTextures(GL_TEXTURE_2D, 1, &t);
  GlTexture texture(t);
  // Storage is immutable, so a photograph of another size needs a new texture. The sRGB format
  // makes sampling return linear colour.
  glTextureStorage2D(t, 1, GL_SRGB8_ALPHA8, GLsizei(w), GLsizei(h));
  // Unpack state belongs to the context and may hold values from another upload. Rows of 4 × w
  // bytes meet an alignment of 4 at any width, and a row length of 0 means tightly packed.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTextureSubImage2D(t, 0, 0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  label(GL_TEXTURE, t, "bg image");
  bg_texture_ = std::move(texture);
  bg_shown_ = wanted;
  target_logger(bg::LOG_TARGET)->info("Loaded bg image {} ({}×{})", path->string(), w, h);
  const bg::Mesh mesh = bg::build_mesh(recon, image);
  bg_vertices_ = make_buffer(GLsizeiptr(mesh.vertices.size() * sizeof(gpu_types::BgDistortedVertex)),
                             mesh.vertices.empty() ? nullptr : mesh.vertices.data(), 0);
  label(GL_BUFFER, bg_vertices_.get(), "bg distorted vertices");
  bg_indices_ = make_buffer(GLsizeiptr(mesh.indices.size() * 4), mesh.indices.empty() ? nullptr : mesh.indices.data(), 0);
  label(GL_BUFFER, bg_indices_.get(), "bg distorted indices");
  bg_index_count_ = static_cast<std::uint32_t>(mesh.indices.size());
}

void SceneRenderer::clear_bg_image() {
  // Counts as a change only if something was held, so repeated clearing leaves revision_ alone.
  // bg_failed_ is not asked, as it stands for nothing that is drawn.
  if (bg_texture_ || bg_vertices_ || bg_indices_ || bg_index_count_ > 0 || bg_shown_) ++revision_;
  bg_texture_ = GlTexture{};
  bg_vertices_ = GlBuffer{};
  bg_indices_ = GlBuffer{};
  bg_index_count_ = 0;
  bg_shown_.reset();
  bg_failed_.reset();
}

}  // namespace vyo_explorer::scene_renderer
