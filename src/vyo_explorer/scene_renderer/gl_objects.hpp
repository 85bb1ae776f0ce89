#pragma once

// Owning handles of GL object names: each deletes its name when it goes, on the thread whose context is
// current, which for the renderer is always the window thread.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <string_view>
#include <utility>

namespace vyo_explorer::scene_renderer {

template <void (*Delete)(GLuint)>
class GlName {
 public:
  GlName() = default;
  explicit GlName(GLuint name) : name_(name) {}
  GlName(const GlName&) = delete;
  GlName& operator=(const GlName&) = delete;
  GlName(GlName&& o) noexcept : name_(std::exchange(o.name_, 0)) {}
  GlName& operator=(GlName&& o) noexcept {
    if (this != &o) {
      reset();
      name_ = std::exchange(o.name_, 0);
    }
    return *this;
  }
  ~GlName() { reset(); }
  void reset() {
    if (name_ != 0) Delete(name_);
    name_ = 0;
  }
  GLuint get() const { return name_; }
  explicit operator bool() const { return name_ != 0; }

 private:
  GLuint name_ = 0;
};

namespace gl_delete {
inline void buffer(GLuint n) { glDeleteBuffers(1, &n); }
inline void texture(GLuint n) { glDeleteTextures(1, &n); }
inline void framebuffer(GLuint n) { glDeleteFramebuffers(1, &n); }
inline void vertex_array(GLuint n) { glDeleteVertexArrays(1, &n); }
inline void sampler(GLuint n) { glDeleteSamplers(1, &n); }
inline void program(GLuint n) { glDeleteProgram(n); }
}  // namespace gl_delete

using GlBuffer = GlName<gl_delete::buffer>;
using GlTexture = GlName<gl_delete::texture>;
using GlFramebuffer = GlName<gl_delete::framebuffer>;
using GlVertexArray = GlName<gl_delete::vertex_array>;
using GlSampler = GlName<gl_delete::sampler>;
using GlProgram = GlName<gl_delete::program>;

// A buffer of `size` bytes with immutable storage, zero-filled unless `data` is given.
inline GlBuffer make_buffer(GLsizeiptr size, const void* data = nullptr, GLbitfield flags = GL_DYNAMIC_STORAGE_BIT) {
  GLuint n = 0;
  glCreateBuffers(1, &n);
  GlBuffer b(n);
  if (size <= 0) size = 4;
  if (data == nullptr) {
    glNamedBufferStorage(n, size, nullptr, flags);
    glClearNamedBufferData(n, GL_R8, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  } else {
    glNamedBufferStorage(n, size, data, flags);
  }
  return b;
}

// Names an object for GL debuggers and driver messages.
inline void label(GLenum kind, GLuint name, std::string_view text) {
  glObjectLabel(kind, name, static_cast<GLsizei>(text.size()), text.data());
}

// A GL fence; deleted when it goes.
class GlFence {
 public:
  GlFence() = default;
  GlFence(const GlFence&) = delete;
  GlFence& operator=(const GlFence&) = delete;
  GlFence(GlFence&& o) noexcept : sync_(std::exchange(o.sync_, nullptr)) {}
  GlFence& operator=(GlFence&& o) noexcept {
    if (this != &o) {
      reset();
      sync_ = std::exchange(o.sync_, nullptr);
    }
    return *this;
  }
  ~GlFence() { reset(); }
  static GlFence insert() {
    GlFence f;
    f.sync_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    return f;
  }
  // Blocks until the commands before the fence are done; false when the wait failed.
  bool wait() const {
    if (sync_ == nullptr) return false;
    for (;;) {
      const GLenum r = glClientWaitSync(sync_, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
      if (r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED) return true;
      if (r == GL_WAIT_FAILED) return false;
    }
  }
  void reset() {
    if (sync_ != nullptr) glDeleteSync(sync_);
    sync_ = nullptr;
  }
  explicit operator bool() const { return sync_ != nullptr; }

 private:
  GLsync sync_ = nullptr;
};

}  // namespace vyo_explorer::scene_renderer
