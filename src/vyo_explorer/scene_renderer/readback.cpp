#include <cstring>

#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace vyo_explorer::scene_renderer {

namespace {

constexpr std::string_view CAPTURE_TARGET = "vyo_explorer::scene_renderer::capture";

// Maps the whole buffer for reading once the fence has passed; none on a failed wait or mapping.
std::optional<std::vector<std::byte>> read_staging(const GlBuffer& buffer, std::size_t size, const GlFence& fence) {
  if (!buffer || !fence.wait()) return std::nullopt;
  const void* mapped = glMapNamedBufferRange(buffer.get(), 0, static_cast<GLsizeiptr>(size), GL_MAP_READ_BIT);
  if (mapped == nullptr) return std::nullopt;
  std::vector<std::byte> bytes(size);
  std::memcpy(bytes.data(), mapped, size);
  glUnmapNamedBuffer(buffer.get());
  return bytes;
}

}  // namespace

void SceneRenderer::copy_readback_region(std::uint32_t x, std::uint32_t y) {
  if (width_ == 0 || height_ == 0) return;
  const ReadbackWindow win = readback_window(x, y, width_, height_);
  GLint saved_pack = 0;
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &saved_pack);
  const auto copy = [&](const GlTexture& texture, const GlBuffer& staging, GLenum format, GLenum type) {
    if (!texture || !staging) return;
    // A window cut at a small target leaves bytes no copy rewrites; zero reads as nothing.
    glClearNamedBufferData(staging.get(), GL_R8, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, staging.get());
    for (std::uint32_t r = 0; r < win.h; ++r) {
      // Texture rows count from the bottom; window rows from the top.
      const auto row = static_cast<GLint>(height_ - 1 - (win.y0 + r));
      glGetTextureSubImage(texture.get(), 0, static_cast<GLint>(win.x0), row, 0, static_cast<GLsizei>(win.w), 1, 1,
                           format, type, static_cast<GLsizei>(win.w * 4),
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(r * READBACK_ROW_BYTES)));
    }
  };
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  copy(linear_depth_, depth_staging_, GL_RED, GL_FLOAT);
  copy(pick_, pick_staging_, GL_RED_INTEGER, GL_UNSIGNED_INT);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(saved_pack));
  readback_fence_ = GlFence::insert();
  readback_pending_ = true;
}

std::optional<ReadbackResult> SceneRenderer::read_readback_result() {
  if (!readback_pending_) return std::nullopt;
  readback_pending_ = false;
  ReadbackResult out;
  if (auto bytes = read_staging(depth_staging_, READBACK_BYTES, readback_fence_)) out.depth = search_depth(*bytes);
  if (auto bytes = read_staging(pick_staging_, READBACK_BYTES, readback_fence_))
    if (auto id = search_pick(*bytes)) out.hit = pick_tables_.resolve(*id);
  readback_fence_.reset();
  last_depth_ = out.depth;
  last_pick_ = out.hit;
  return out;
}

std::optional<Screenshot> SceneRenderer::capture_edl_output() {
  if (!edl_output_ || width_ == 0 || height_ == 0) return std::nullopt;
  const std::size_t pitch = (std::size_t{width_} * 4 + 255) / 256 * 256;
  const std::size_t size = pitch * height_;
  GlBuffer staging = make_buffer(static_cast<GLsizeiptr>(size), nullptr, GL_DYNAMIC_STORAGE_BIT | GL_MAP_READ_BIT);
  GLint saved_pack = 0;
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &saved_pack);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, staging.get());
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(pitch / 4));
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // The stored sRGB bytes, unconverted.
  glGetTextureImage(edl_output_.get(), 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(size), nullptr);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(saved_pack));
  const GlFence fence = GlFence::insert();
  const auto bytes = read_staging(staging, size, fence);
  if (!bytes) {
    target_logger(CAPTURE_TARGET)->warn("MCP: the screenshot staging buffer could not be mapped");
    return std::nullopt;
  }
  Screenshot shot;
  shot.width = width_;
  shot.height = height_;
  const std::size_t row = std::size_t{width_} * 4;
  shot.pixels.resize(row * height_);
  for (std::uint32_t r = 0; r < height_; ++r)  // top row first: the texture's last row
    std::memcpy(shot.pixels.data() + r * row, bytes->data() + (height_ - 1 - r) * pitch, row);
  return shot;
}

}  // namespace vyo_explorer::scene_renderer
