/*
 * Runs OpenGL compute work on a headless EGL context owned by one dedicated thread. GlDevice::open
 * starts that thread, which picks a display, creates the context and then serves a job queue;
 * calls that touch GL check that they run there. Encoders validate and record commands without
 * calling GL, and submit replays them in order. Errors from object creation, queue writes and the
 * driver gather in the shared State and surface at the next submission or wait. State is
 * reference-counted by the device, its thread and the buffers, so a buffer may outlive its device.
 */
#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <fmt/format.h>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/env_switch.hpp"

namespace orvane_core::features::optical_flow {

namespace {

using orvane_core_base::numeric::EnvSwitch;

// When on, open_on_this_thread gives up before touching EGL and GlDevice::open yields null.
constinit EnvSwitch GPU_OFF{"ORVANE_GPU_OFF"};
// Admits software renderers, which are otherwise refused both by their EGL device extension and by
// their renderer name.
constinit EnvSwitch GPU_SOFTWARE{"ORVANE_GPU_SOFTWARE"};

// What every shader of the flow needs of a device: eight storage buffers in one stage, 16 × 16 and
// 64-wide workgroups, 32-byte parameter blocks.
GpuLimits needed_limits() {
  // These are lower bounds for opening a device at all. Sizes that depend on the image are kept to
  // one float here and checked against the real limits when buffers, bind groups and dispatches
  // are made.
  GpuLimits n;
  n.max_buffer_size = 4;
  n.max_storage_buffer_binding_size = 4;
  n.max_uniform_buffer_binding_size = 32;
  n.max_storage_buffers_per_shader_stage = 8;
  n.max_bind_groups = 2;
  n.max_bindings_per_bind_group = 8;
  // 16 × 16 = 256 is the largest group in use. The size limit below takes the larger extent per
  // axis, 64 and 16, but no shader needs 64 × 16 invocations together.
  n.max_compute_invocations_per_workgroup = 256;
  n.max_compute_workgroup_size = {64, 16, 1};
  n.max_compute_workgroups_per_dimension = 1;
  n.max_compute_workgroup_storage_size = 0;
  return n;
}

std::string gl_error_name(GLenum code) {
  switch (code) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_CONTEXT_LOST: return "GL_CONTEXT_LOST";
    default: return fmt::format("0x{:04X}", code);
  }
}

// Looks for `word` as a whole entry of a space-separated extension list. A plain substring search
// would accept a longer name: "EGL_EXT_platform_device" is also found inside
// "EGL_EXT_platform_device_x", where the character after it is not a space. A null list, which EGL
// returns when the query fails, counts as empty.
bool has_word(const char* list, std::string_view word) {
  if (list == nullptr) return false;
  std::string_view s(list);
  std::size_t pos = 0;
  while ((pos = s.find(word, pos)) != std::string_view::npos) {
    const bool start = pos == 0 || s[pos - 1] == ' ';
    const bool end = pos + word.size() == s.size() || s[pos + word.size()] == ' ';
    if (start && end) return true;
    pos += word.size();
  }
  return false;
}

// Recognises CPU rasterisers by their GL_RENDERER text, for displays whose EGL device did not
// already declare itself as software.
bool software_renderer_name(std::string_view renderer) {
  for (std::string_view w : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer", "SwiftShader"})
    if (renderer.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string GpuError::message() const {
  switch (kind) {
    case Kind::gl_error: return fmt::format("GPU error {}", detail);
    case Kind::driver_message: return fmt::format("GPU driver error: {}", detail);
    case Kind::context_lost: return "GPU context lost";
    case Kind::read_back: return fmt::format("GPU read-back failed: {}", detail);
    case Kind::validation: return fmt::format("GPU request refused: {}", detail);
    case Kind::shader: return fmt::format("GPU program failed: {}", detail);
  }
  return "GPU error";
}

// Field-by-field minimum. try_display uses it to cap what the driver offers at what the caller
// wanted, and reaches builds its comparison on it. A limit added to GpuLimits must be added here
// too, or it keeps its default in the result.
GpuLimits GpuLimits::min(const GpuLimits& o) const {
  GpuLimits r;
  r.max_buffer_size = std::min(max_buffer_size, o.max_buffer_size);
  r.max_storage_buffer_binding_size = std::min(max_storage_buffer_binding_size, o.max_storage_buffer_binding_size);
  r.max_uniform_buffer_binding_size = std::min(max_uniform_buffer_binding_size, o.max_uniform_buffer_binding_size);
  r.max_storage_buffers_per_shader_stage =
      std::min(max_storage_buffers_per_shader_stage, o.max_storage_buffers_per_shader_stage);
  r.max_bind_groups = std::min(max_bind_groups, o.max_bind_groups);
  r.max_bindings_per_bind_group = std::min(max_bindings_per_bind_group, o.max_bindings_per_bind_group);
  r.max_compute_invocations_per_workgroup =
      std::min(max_compute_invocations_per_workgroup, o.max_compute_invocations_per_workgroup);
  for (std::size_t i = 0; i < 3; ++i)
    r.max_compute_workgroup_size[i] = std::min(max_compute_workgroup_size[i], o.max_compute_workgroup_size[i]);
  r.max_compute_workgroups_per_dimension =
      std::min(max_compute_workgroups_per_dimension, o.max_compute_workgroups_per_dimension);
  r.max_compute_workgroup_storage_size =
      std::min(max_compute_workgroup_storage_size, o.max_compute_workgroup_storage_size);
  return r;
}

// Taking the minimum with `n` gives back `n` exactly when no limit lies below it. With 4 bind
// groups against a needed 2 the minimum is 2 and passes; with 1 it is 1 and fails.
bool GpuLimits::reaches(const GpuLimits& n) const { return min(n) == n; }

// ---------------------------------------------------------------------------------------------------
// The device's state, shared by the device, its thread and every buffer still alive.

struct GlDevice::State {
  // Guards `jobs` and `stop`. The thread holds it while it takes a job but not while it runs one.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::thread thread;
  // Kept apart from `thread` because a detached or joined std::thread no longer reports its id,
  // while on_thread must still work for jobs that finish after the device has detached its thread.
  std::thread::id thread_id;
  std::string label;

  // Set on the device's thread before `open` yields, read-only afterwards.
  EGLDisplay display = EGL_NO_DISPLAY;
  // Current on the device's thread for its whole working life, which is why GL calls belong there.
  EGLContext context = EGL_NO_CONTEXT;
  bool robust = false;
  GpuLimits limits;
  std::string renderer;
  bool software = false;

  // Device thread only: error messages of the driver's debug output since the last check.
  std::vector<std::string> driver_errors;
  // Atomic because lose_context may be called from any thread. Nothing here sets it back to false,
  // so submissions, waits and read-backs keep failing once it is set.
  std::atomic<bool> lost{false};
  std::atomic<bool> fail_read_back{false};

  bool on_thread() const { return std::this_thread::get_id() == thread_id; }

  // Queues `job` unless the thread has stopped; false when it was dropped.
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      // Checked under the same lock that sets `stop`, so a job is either queued before the stop
      // and still run, or refused.
      if (stop) return false;
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }

  // The last reference to a buffer may go away on any thread, but GL names can be deleted only
  // with the context current. Off the device's thread the deletion is queued and nobody waits for
  // it.
  void delete_buffer(GLuint name) {
    if (on_thread()) {
      glDeleteBuffers(1, &name);
      return;
    }
    post([name] { glDeleteBuffers(1, &name); });  // dropped after the context is gone, with it
  }
};

// The shared object behind GpuBuffer handles; its destruction deletes the GL buffer, hence no
// copies. It holds the State so that the queue still exists when the buffer is released after its
// device.
struct GpuBuffer::Object {
  std::shared_ptr<GlDevice::State> state;
  GLuint name = 0;
  std::uint64_t size = 0;
  std::uint32_t usage = 0;
  std::string label;

  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() {
    // The name stays 0 for a buffer refused for its size, which then has nothing to delete.
    if (state && name != 0) state->delete_buffer(name);
  }
};

std::uint64_t GpuBuffer::size() const { return object_ ? object_->size : 0; }
std::uint32_t GpuBuffer::usage() const { return object_ ? object_->usage : 0; }
const std::string& GpuBuffer::label() const {
  // The label is returned by reference, so an empty handle needs a string that outlives the call.
  static const std::string none;
  return object_ ? object_->label : none;
}
std::uint32_t GpuBuffer::gl_name() const { return object_ ? object_->name : 0; }

// ---------------------------------------------------------------------------------------------------
// Encoders.

void ComputePass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  // Only the index is checked here. Whether the group fits the pipeline is decided at dispatch, so
  // groups and pipeline may be set in either order.
  ORVANE_CHECK(index < groups_.size(), "bind group index out of range");
  groups_[index] = group;
}

void ComputePass::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  ORVANE_CHECK(!ended_, "dispatch on an ended compute pass");
  ORVANE_CHECK(pipeline_ != nullptr, "dispatch without a pipeline");
  // Each slot must be filled, and its layout must be the very object the pipeline was created
  // with: the comparison is of pointers, so an equal layout created separately is refused.
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    ORVANE_CHECK(groups_[g] != nullptr, "dispatch without its bind groups");
    ORVANE_CHECK(groups_[g]->layout == pipeline_->layouts[g], "bind group layout differs from the pipeline's");
  }
  // The command takes its own copy of the groups, so a later set_bind_group affects later
  // dispatches and not this one.
  encoder_->buffer_.commands.emplace_back(DispatchCommand{pipeline_, groups_, {x, y, z}});
}

void ComputePass::end() {
  ORVANE_CHECK(!ended_, "compute pass ended twice");
  ended_ = true;
  // Reopens the encoder for copies, clears, another pass or finish, all of which refuse to run
  // while a pass is open.
  encoder_->pass_open_ = false;
  encoder_->buffer_.commands.emplace_back(EndPassCommand{});
}

void CommandEncoder::copy_buffer_to_buffer(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                                           std::uint64_t dst_offset, std::uint64_t size) {
  ORVANE_CHECK(!pass_open_, "copy inside a compute pass");
  ORVANE_CHECK(src && dst, "copy of a missing buffer");
  // Usage and range are checked while recording, so a wrong copy is caught at the call that made
  // it and not later, when submit replays the list.
  ORVANE_CHECK((src.usage() & buffer_usage::copy_src) != 0, "copy source lacks the copy-source usage");
  ORVANE_CHECK((dst.usage() & buffer_usage::copy_dst) != 0, "copy destination lacks the copy-destination usage");
  ORVANE_CHECK(src_offset + size <= src.size() && dst_offset + size <= dst.size(), "copy outside its buffers");
  buffer_.commands.emplace_back(CopyCommand{src, src_offset, dst, dst_offset, size});
}

void CommandEncoder::clear_buffer(const GpuBuffer& buffer, std::uint64_t offset, std::uint64_t size) {
  ORVANE_CHECK(!pass_open_, "clear inside a compute pass");
  ORVANE_CHECK(buffer, "clear of a missing buffer");
  // submit clears with the GL_R32F format, whose offset and size must be multiples of 4 bytes.
  ORVANE_CHECK(offset % 4 == 0 && size % 4 == 0, "clear not in whole floats");
  ORVANE_CHECK(offset + size <= buffer.size(), "clear outside its buffer");
  buffer_.commands.emplace_back(ClearCommand{buffer, offset, size});
}

ComputePass CommandEncoder::begin_compute_pass(std::string label) {
  ORVANE_CHECK(!pass_open_, "compute pass begun inside another");
  // The returned pass writes through a pointer to this encoder, so the encoder must outlive it and
  // stay where it is until end is called.
  pass_open_ = true;
  buffer_.commands.emplace_back(BeginPassCommand{std::move(label)});
  return ComputePass(*this);
}

// Callable on an rvalue only, because it moves the recorded commands out and leaves the encoder
// used up.
CommandBuffer CommandEncoder::finish() && {
  ORVANE_CHECK(!pass_open_, "encoder finished with an open compute pass");
  return std::move(buffer_);
}

// ---------------------------------------------------------------------------------------------------
// Opening a device.

namespace {

// Collects driver error messages for take_error. Debug output is set to synchronous, so this runs
// inside the GL call that failed, on the device's thread, and needs no lock.
void APIENTRY on_debug_message(GLenum, GLenum type, GLuint, GLenum, GLsizei length, const GLchar* text,
                                 const void* user) {
  if (type != GL_DEBUG_TYPE_ERROR) return;
  auto* state = static_cast<GlDevice::State*>(const_cast<void*>(user));
  // At most 16 messages are kept so that a failure repeated in a loop cannot grow the list without
  // bound. A negative length means the text ends with a NUL.
  if (state->driver_errors.size() < 16) state->driver_errors.emplace_back(text, length < 0 ? std::strlen(text) : length);
}

// A query that fails leaves the 0 it started from, and a negative answer becomes 0, so an
// unsupported limit later fails the comparison with the needed ones.
std::uint64_t get_u64(GLenum what) {
  GLint64 v = 0;
  glGetInteger64v(what, &v);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// The default index ~0 selects the plain query; another index asks for one axis of a per-axis
// limit.
std::uint32_t get_u32(GLenum what, GLuint index = ~0u) {
  GLint v = 0;
  if (index == ~0u) glGetIntegerv(what, &v);
  else glGetIntegeri_v(what, index, &v);
  return v < 0 ? 0 : static_cast<std::uint32_t>(v);
}

GpuLimits query_limits() {
  GpuLimits l;
  l.max_storage_buffer_binding_size = get_u64(GL_MAX_SHADER_STORAGE_BLOCK_SIZE);
  l.max_uniform_buffer_binding_size = get_u64(GL_MAX_UNIFORM_BLOCK_SIZE);
  // A shader needs both enough storage blocks in its stage and enough binding points to attach
  // them to, so the smaller count decides.
  l.max_storage_buffers_per_shader_stage =
      std::min(get_u32(GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS), get_u32(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS));
  l.max_bind_groups = 4;  // two GL binding spaces stand for the groups
  l.max_bindings_per_bind_group = std::min(get_u32(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS),
                                           get_u32(GL_MAX_UNIFORM_BUFFER_BINDINGS));
  l.max_compute_invocations_per_workgroup = get_u32(GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS);
  // Starts at the largest value and shrinks to the smallest of the three axes: counts of 65535,
  // 65535 and 1024 would give 1024, which submit then applies to each dimension.
  l.max_compute_workgroups_per_dimension = ~0u;
  for (GLuint i = 0; i < 3; ++i) {
    l.max_compute_workgroup_size[i] = get_u32(GL_MAX_COMPUTE_WORK_GROUP_SIZE, i);
    l.max_compute_workgroups_per_dimension =
        std::min(l.max_compute_workgroups_per_dimension, get_u32(GL_MAX_COMPUTE_WORK_GROUP_COUNT, i));
  }
  l.max_compute_workgroup_storage_size = get_u32(GL_MAX_COMPUTE_SHARED_MEMORY_SIZE);
  // Without uniform blocks the parameter records cannot be bound. A limit of 0 lies below the
  // needed 32 bytes, so the display is turned down.
  if (get_u32(GL_MAX_COMPUTE_UNIFORM_BLOCKS) < 1) l.max_uniform_buffer_binding_size = 0;
  // GL states no largest buffer; the wanted limit decides.
  return l;
}

// A context of GL 4.5 core on `display`, current on this thread, or false.
bool try_display(GlDevice::State& s, EGLDisplay display, bool device_is_software, const GpuLimits& wanted) {
  EGLint major = 0, minor = 0;
  if (display == EGL_NO_DISPLAY || eglInitialize(display, &major, &minor) != EGL_TRUE) return false;
  // EGL 1.5 brings the context attributes used below, such as the debug flag and the reset
  // strategy, into the core.
  if (major < 1 || (major == 1 && minor < 5)) return false;
  const char* ext = eglQueryString(display, EGL_EXTENSIONS);
  // The context is made current with no surface at all, which EGL allows only with this extension.
  if (!has_word(ext, "EGL_KHR_surfaceless_context")) return false;
  // EGL starts out with OpenGL ES as the bound API, per thread, so desktop GL must be bound on
  // this thread before the context is created.
  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) return false;
  // Compute work needs no framebuffer format. A config is chosen only when the display cannot
  // create a context without one.
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (!has_word(ext, "EGL_KHR_no_config_context") && !has_word(ext, "EGL_MESA_configless_context")) {
    const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLint n = 0;
    if (eglChooseConfig(display, want, &config, 1, &n) != EGL_TRUE || n < 1) return false;
  }
  const EGLint robust_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                   EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                   EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE,
                                   EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY, EGL_LOSE_CONTEXT_ON_RESET,
                                   EGL_NONE};
  const EGLint plain_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                  EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                  EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE, EGL_NONE};
  bool robust = true;
  // A context with reset notification is tried first. Where it is refused a plain one will do, and
  // `robust` then keeps take_error from asking for a reset status that was never enabled.
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, robust_attribs);
  if (context == EGL_NO_CONTEXT) {
    robust = false;
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, plain_attribs);
  }
  if (context == EGL_NO_CONTEXT) return false;
  // Undoes a created context and returns false, so failing checks can return its result. The
  // context is released first because EGL puts off destroying one that is still current.
  const auto give_up = [&] {
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    return false;
  };
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) return give_up();
  GLint gl_major = 0, gl_minor = 0, profile = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &gl_major);
  glGetIntegerv(GL_MINOR_VERSION, &gl_minor);
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  if (gl_major < 4 || (gl_major == 4 && gl_minor < 5) || (profile & GL_CONTEXT_CORE_PROFILE_BIT) == 0)
    return give_up();
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const std::string name = renderer ? renderer : "";
  const bool software = device_is_software || software_renderer_name(name);
  // Checked a second time here because a display that was not marked as software may still turn
  // out to have a software renderer.
  if (software && !GPU_SOFTWARE) return give_up();
  const GpuLimits limits = query_limits().min(wanted);
  // The limits are already capped by `wanted`, so asking for less than the shaders need also fails
  // here, whatever the hardware offers.
  if (!limits.reaches(needed_limits())) return give_up();

  // State is filled in only after the last check, so a rejected display leaves nothing behind for
  // the next candidate.
  s.display = display;
  s.context = context;
  s.robust = robust;
  s.limits = limits;
  s.renderer = name;
  s.software = software;
  glEnable(GL_DEBUG_OUTPUT);
  glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
  // The callback gets a bare pointer to the State. thread_main holds a shared reference until
  // after it has destroyed the context, so the pointer outlives the messages.
  glDebugMessageCallback(on_debug_message, &s);
  // Errors left from probing are dropped, or the first submission would report them as its own.
  while (glGetError() != GL_NO_ERROR) {
  }
  return true;
}

bool open_on_this_thread(GlDevice::State& s, const GpuLimits& wanted) {
  if (GPU_OFF) return false;
  // Asked without a display, EGL lists its client extensions, which tell how displays can be
  // obtained before one exists.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  // Devices first, hardware before software, then the surfaceless platform.
  if (has_word(client, "EGL_EXT_device_enumeration") && has_word(client, "EGL_EXT_platform_device")) {
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto device_string =
        reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    EGLint count = 0;
    if (query_devices && device_string && query_devices(0, nullptr, &count) == EGL_TRUE && count > 0) {
      std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
      query_devices(count, devices.data(), &count);
      // The second query may return fewer devices than the first counted, so the list is cut to
      // what was really filled in.
      devices.resize(static_cast<std::size_t>(std::max(count, 0)));
      std::vector<std::pair<EGLDeviceEXT, bool>> ordered;
      for (EGLDeviceEXT d : devices) ordered.emplace_back(d, has_word(device_string(d, EGL_EXTENSIONS), "EGL_MESA_device_software"));
      // Moves hardware ahead of software and keeps EGL's order within each group: software, A, B
      // becomes A, B, software. The first display that passes wins, so this order is the
      // preference.
      std::stable_partition(ordered.begin(), ordered.end(), [](const auto& d) { return !d.second; });
      for (const auto& [device, software] : ordered) {
        if (software && !GPU_SOFTWARE) continue;
        const EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
        if (try_display(s, display, software, wanted)) return true;
      }
    }
  }
  if (has_word(client, "EGL_MESA_platform_surfaceless")) {
    const EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    // Passed as not software because this platform has no device to ask; the renderer name decides
    // inside try_display.
    if (try_display(s, display, false, wanted)) return true;
  }
  return false;
}

// The device thread: opens the context, reports the outcome through the promise, then runs jobs in
// order until told to stop. Its own reference keeps the State alive even when it has been detached
// from the device.
void thread_main(std::shared_ptr<GlDevice::State> s, GpuLimits wanted, std::promise<bool> opened) {
  const bool ok = open_on_this_thread(*s, wanted);
  if (!ok) {
    eglReleaseThread();
    {
      std::lock_guard lock(s->mutex);
      // Set before the outcome is reported, so whoever learns of the failure finds a queue that
      // already refuses jobs.
      s->stop = true;
    }
    opened.set_value(false);
    return;
  }
  opened.set_value(true);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(s->mutex);
      s->wake.wait(lock, [&] { return s->stop || !s->jobs.empty(); });
      // `stop` alone does not end the loop. Jobs queued before it are still run, including buffer
      // deletions and tasks whose callers are waiting.
      if (s->jobs.empty()) break;  // stopping, and nothing left
      job = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    // Run without the lock, so a job can post further work and other threads can queue meanwhile.
    job();
  }
  // Everything made on the context goes with it.
  eglMakeCurrent(s->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(s->display, s->context);
  eglReleaseThread();
}

}  // namespace

// Returns at once while the thread opens the context. The future is deferred: its get waits for
// the thread's answer on the caller's own thread, and yields null when no display qualified.
// Dropping the future unused destroys the device, which stops and joins the thread.
std::future<std::shared_ptr<GlDevice>> GlDevice::open(std::string label, const GpuLimits& wanted) {
  auto state = std::make_shared<State>();
  state->label = std::move(label);
  std::promise<bool> opened;
  std::future<bool> ready = opened.get_future();
  {
    // The thread's id is known before any job can be queued.
    std::lock_guard lock(state->mutex);
    // The new thread takes this lock before it looks at the queue, so it cannot run a job until
    // the id below is stored.
    state->thread = std::thread(thread_main, state, wanted, std::move(opened));
    state->thread_id = state->thread.get_id();
  }
  std::shared_ptr<GlDevice> device(new GlDevice(state));
  return std::async(std::launch::deferred, [device = std::move(device), ready = std::move(ready)]() mutable {
    return ready.get() ? device : nullptr;
  });
}

GlDevice::GlDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Stops the queue and waits until the jobs already in it are done. A thread cannot join itself, so
// when a job releases the last reference the thread is detached instead.
GlDevice::~GlDevice() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_one();
  // Released from one of its own jobs, the thread finishes its queue after this returns.
  if (state_->on_thread()) state_->thread.detach();
  else if (state_->thread.joinable()) state_->thread.join();
}

void GlDevice::run_erased(std::function<void()> job) const {
  // A nested call runs directly. Queued, it would wait for a job that cannot start until the
  // current one returns.
  if (state_->on_thread()) {
    job();
    return;
  }
  std::packaged_task<void()> task(std::move(job));
  std::future<void> done = task.get_future();
  // The task is captured by reference because a packaged_task cannot be copied as std::function
  // requires. It stays alive because this function waits for it below.
  const bool queued = state_->post([&task] { task(); });
  ORVANE_CHECK(queued, "GPU device used after it stopped");
  // Besides waiting, this rethrows on the caller's thread whatever the job threw.
  done.get();
}

void GlDevice::check_thread() const { ORVANE_CHECK(state_->on_thread(), "GPU call outside the device's thread"); }

const std::string& GlDevice::label() const { return state_->label; }
const GpuLimits& GlDevice::limits() const { return state_->limits; }
const std::string& GlDevice::renderer() const { return state_->renderer; }
bool GlDevice::is_software() const { return state_->software; }

// One-shot: map_read clears the flag when it fails because of it, so the read-back after that goes
// through again.
void GlDevice::fail_next_read_back() const { state_->fail_read_back = true; }
// Marks the context as lost without touching GL, so that later calls take the same path as after a
// real loss.
void GlDevice::lose_context() const { state_->lost = true; }

// ---------------------------------------------------------------------------------------------------
// Objects.

GpuBuffer GlDevice::create_buffer(std::string label, std::uint64_t size, std::uint32_t usage) const {
  check_thread();
  auto object = std::make_shared<GpuBuffer::Object>();
  object->state = state_;
  object->size = size;
  object->usage = usage;
  object->label = std::move(label);
  // The refused buffer keeps its requested size but has GL name 0. Bind groups and copies can
  // still be recorded with it, write_buffer skips it, and submit returns the queued error before
  // it runs anything.
  if (size > state_->limits.max_buffer_size) {
    // Refused like the device refuses it; the error surfaces at the next submission.
    state_->driver_errors.push_back(
        fmt::format("buffer \"{}\" of {} bytes exceeds the largest buffer", object->label, size));
    return GpuBuffer(std::move(object));
  }
  glCreateBuffers(1, &object->name);
  glObjectLabel(GL_BUFFER, object->name, -1, object->label.c_str());
  // GL refuses empty stores; the smallest keeps every binding valid.
  const auto bytes = static_cast<GLsizeiptr>(std::max<std::uint64_t>(size, 4));
  // The store is immutable, so access is fixed here: mapping for read-back buffers,
  // glNamedBufferSubData for the others. Copies between buffers on the GPU need neither flag.
  const GLbitfield flags = (usage & buffer_usage::map_read) ? GL_MAP_READ_BIT : GL_DYNAMIC_STORAGE_BIT;
  glNamedBufferStorage(object->name, bytes, nullptr, flags);
  // A null data pointer fills the store with zeros, so a buffer that no command has written reads
  // as zero. Mappable buffers are left out and hold nothing defined until something is copied in.
  if ((usage & buffer_usage::map_read) == 0) glClearNamedBufferData(object->name, GL_R32F, GL_RED, GL_FLOAT, nullptr);
  return GpuBuffer(std::move(object));
}

// Makes no GL call, so it is not tied to the device's thread. The returned object's identity
// matters, since dispatch compares layouts by pointer.
BindGroupLayout GlDevice::create_bind_group_layout(std::string label, std::vector<BindGroupLayoutEntry> entries) const {
  std::set<std::uint32_t> seen;
  for (const BindGroupLayoutEntry& e : entries) ORVANE_CHECK(seen.insert(e.binding).second, "binding listed twice");
  return std::make_shared<const BindGroupLayoutDesc>(BindGroupLayoutDesc{std::move(label), std::move(entries)});
}

BindGroup GlDevice::create_bind_group(std::string label, const BindGroupLayout& layout,
                                      std::vector<BindGroupEntry> entries) const {
  check_thread();
  ORVANE_CHECK(layout != nullptr, "bind group without a layout");
  // Equal counts together with the lookup below catch a group that leaves bindings out or names
  // one the layout does not have.
  ORVANE_CHECK(entries.size() == layout->entries.size(), "bind group entries differ from its layout");
  for (const BindGroupEntry& e : entries) {
    const auto it = std::find_if(layout->entries.begin(), layout->entries.end(),
                                 [&](const BindGroupLayoutEntry& l) { return l.binding == e.binding; });
    ORVANE_CHECK(it != layout->entries.end(), "bind group binding missing from its layout");
    ORVANE_CHECK(e.buffer, "bind group entry without a buffer");
    const bool uniform = it->kind == BindingKind::uniform;
    ORVANE_CHECK((e.buffer.usage() & (uniform ? buffer_usage::uniform : buffer_usage::storage)) != 0,
                 "bound buffer lacks the binding's usage");
    const std::uint64_t limit = uniform ? state_->limits.max_uniform_buffer_binding_size
                                        : state_->limits.max_storage_buffer_binding_size;
    // Misuse such as a wrong binding is caught by a check, but an oversized buffer can follow from
    // the input, so it is queued as an error for the next submission.
    if (e.buffer.size() > limit)
      state_->driver_errors.push_back(fmt::format("binding {} of \"{}\" holds \"{}\" of {} bytes, over the limit of {}",
                                                  e.binding, label, e.buffer.label(), e.buffer.size(), limit));
  }
  return std::make_shared<const BindGroupDesc>(BindGroupDesc{std::move(label), layout, std::move(entries)});
}

namespace {

std::string shader_log(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // Sized for at least one character because the driver may report an empty log. Returning through
  // c_str cuts the text at its NUL.
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  glGetShaderInfoLog(shader, length, nullptr, log.data());
  return log.c_str();
}

std::string program_log(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  glGetProgramInfoLog(program, length, nullptr, log.data());
  return log.c_str();
}

// The binding points of a program's blocks of one interface.
std::set<std::uint32_t> block_bindings(GLuint program, GLenum interface) {
  GLint count = 0;
  glGetProgramInterfaceiv(program, interface, GL_ACTIVE_RESOURCES, &count);
  std::set<std::uint32_t> out;
  for (GLint i = 0; i < count; ++i) {
    const GLenum prop = GL_BUFFER_BINDING;
    GLint binding = 0;
    glGetProgramResourceiv(program, interface, static_cast<GLuint>(i), 1, &prop, 1, nullptr, &binding);
    out.insert(static_cast<std::uint32_t>(binding));
  }
  return out;
}

}  // namespace

// Compiles and links one shader, then checks that its storage and uniform blocks use exactly the
// bindings of the two layouts. A shader and layout that drifted apart thus fail here and not as
// wrong results at dispatch. On the failures it returns, the GL objects made so far are deleted.
std::expected<ComputePipeline, GpuError> GlDevice::create_compute_pipeline(std::string label, std::string_view source,
                                                                           const BindGroupLayout& data,
                                                                           const BindGroupLayout& params) const {
  check_thread();
  ORVANE_CHECK(data != nullptr && params != nullptr, "pipeline without its layouts");
  const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  const GLchar* text = source.data();
  const auto length = static_cast<GLint>(source.size());
  // The length is passed explicitly because a string_view need not end with a NUL.
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string log = shader_log(shader);
    glDeleteShader(shader);
    return std::unexpected(GpuError{GpuError::Kind::shader, fmt::format("\"{}\" does not compile: {}", label, log)});
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  // Once linked, the program no longer needs the shader object. Detaching it lets the deletion
  // take effect at once.
  glDetachShader(program, shader);
  glDeleteShader(shader);
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string log = program_log(program);
    glDeleteProgram(program);
    return std::unexpected(GpuError{GpuError::Kind::shader, fmt::format("\"{}\" does not link: {}", label, log)});
  }
  glObjectLabel(GL_PROGRAM, program, -1, label.c_str());
  // Two separate sets, since GL numbers storage and uniform bindings independently: binding 0 of
  // the data group and binding 0 of the params group do not collide.
  std::set<std::uint32_t> storage, uniform;
  for (const BindGroupLayoutEntry& e : data->entries) {
    ORVANE_CHECK(e.kind != BindingKind::uniform, "data layout with a uniform entry");
    storage.insert(e.binding);
  }
  for (const BindGroupLayoutEntry& e : params->entries) {
    ORVANE_CHECK(e.kind == BindingKind::uniform, "params layout with a storage entry");
    uniform.insert(e.binding);
  }
  if (block_bindings(program, GL_SHADER_STORAGE_BLOCK) != storage || block_bindings(program, GL_UNIFORM_BLOCK) != uniform) {
    glDeleteProgram(program);
    return std::unexpected(GpuError{GpuError::Kind::shader, fmt::format("\"{}\" does not match its layouts", label)});
  }
  if (storage.size() > state_->limits.max_storage_buffers_per_shader_stage) {
    glDeleteProgram(program);
    return std::unexpected(
        GpuError{GpuError::Kind::shader, fmt::format("\"{}\" binds more storage buffers than allowed", label)});
  }
  return std::make_shared<const ComputePipelineDesc>(ComputePipelineDesc{std::move(label), program, {data, params}});
}

// ---------------------------------------------------------------------------------------------------
// Queue, submission, waiting and mapping.

namespace {

// The first error since the last check: the context's reset status, glGetError, then the driver's
// messages. Every pending one is consumed.
std::optional<GpuError> take_error(GlDevice::State& s) {
  std::optional<GpuError> first;
  if (s.robust && glGetGraphicsResetStatus() != GL_NO_ERROR) s.lost = true;
  // Bounded, so the loop ends even if glGetError keeps reporting an error after the context is
  // lost.
  for (int i = 0; i < 16; ++i) {
    const GLenum code = glGetError();
    if (code == GL_NO_ERROR) break;
    if (code == GL_CONTEXT_LOST) s.lost = true;
    if (!first) first = GpuError{GpuError::Kind::gl_error, gl_error_name(code)};
  }
  if (!s.driver_errors.empty()) {
    GpuError message{GpuError::Kind::driver_message, s.driver_errors.front()};
    s.driver_errors.clear();
    // The driver's text says more than the bare code.
    if (!first || first->kind == GpuError::Kind::gl_error) first = std::move(message);
  }
  if (s.lost) return GpuError{GpuError::Kind::context_lost, {}};
  return first;
}

// Flattens the groups into GL's two binding spaces: the kind in the layout picks the space and the
// entry's number the point. The group index plays no part, so two groups of the same kind with
// equal numbers would overwrite each other.
void bind_groups(const DispatchCommand& d) {
  for (std::size_t g = 0; g < d.groups.size(); ++g) {
    for (const BindGroupEntry& e : d.groups[g]->entries) {
      const bool uniform = std::any_of(d.groups[g]->layout->entries.begin(), d.groups[g]->layout->entries.end(),
                                       [&](const BindGroupLayoutEntry& l) {
                                         return l.binding == e.binding && l.kind == BindingKind::uniform;
                                       });
      glBindBufferBase(uniform ? GL_UNIFORM_BUFFER : GL_SHADER_STORAGE_BUFFER, e.binding, e.buffer.gl_name());
    }
  }
}

}  // namespace

// Takes effect immediately and not when a command list is replayed. Data written while commands
// are being recorded is therefore in place before any of them run, and of two writes to the same
// range those commands see the second.
void GlDevice::write_buffer(const GpuBuffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes) const {
  check_thread();
  ORVANE_CHECK(buffer, "write to a missing buffer");
  ORVANE_CHECK((buffer.usage() & buffer_usage::copy_dst) != 0, "written buffer lacks the copy-destination usage");
  ORVANE_CHECK(offset + bytes.size() <= buffer.size(), "write outside its buffer");
  if (bytes.empty() || buffer.gl_name() == 0) return;
  glNamedBufferSubData(buffer.gl_name(), static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes.size()),
                       bytes.data());
}

// Replays the recorded commands in order and returns without waiting for the GPU. It reports
// errors twice: those pending from before, which stop it from running anything, and those its own
// commands raised.
std::expected<void, GpuError> GlDevice::submit(CommandBuffer commands) const {
  check_thread();
  if (state_->lost) return std::unexpected(GpuError{GpuError::Kind::context_lost, {}});
  // Errors of object creation and queue writes belong to this submission; nothing runs after one.
  if (auto e = take_error(*state_)) return std::unexpected(std::move(*e));
  // Remembers the program in use, so consecutive dispatches of one pipeline do not bind it again.
  GLuint bound_program = 0;
  for (const Command& c : commands.commands) {
    if (const auto* copy = std::get_if<CopyCommand>(&c)) {
      if (copy->size > 0)
        glCopyNamedBufferSubData(copy->src.gl_name(), copy->dst.gl_name(), static_cast<GLintptr>(copy->src_offset),
                                 static_cast<GLintptr>(copy->dst_offset), static_cast<GLsizeiptr>(copy->size));
    } else if (const auto* clear = std::get_if<ClearCommand>(&c)) {
      if (clear->size > 0)
        glClearNamedBufferSubData(clear->buffer.gl_name(), GL_R32F, static_cast<GLintptr>(clear->offset),
                                  static_cast<GLsizeiptr>(clear->size), GL_RED, GL_FLOAT, nullptr);
    } else if (const auto* begin = std::get_if<BeginPassCommand>(&c)) {
      glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, begin->label.c_str());
    } else if (std::holds_alternative<EndPassCommand>(c)) {
      glPopDebugGroup();
    } else if (const auto* d = std::get_if<DispatchCommand>(&c)) {
      // The driver's limit is checked here because a group count may grow with the image. The
      // error is queued, the remaining commands are skipped, and the check after the loop returns
      // it; commands before this one have already been issued.
      const std::uint32_t most = state_->limits.max_compute_workgroups_per_dimension;
      if (d->count[0] > most || d->count[1] > most || d->count[2] > most) {
        state_->driver_errors.push_back(fmt::format("dispatch of ({}, {}, {}) workgroups with \"{}\" exceeds {} per dimension",
                                                    d->count[0], d->count[1], d->count[2], d->pipeline->label, most));
        break;
      }
      // A dispatch with a zero count does no work, so its bindings and barrier are skipped as
      // well.
      if (d->count[0] == 0 || d->count[1] == 0 || d->count[2] == 0) continue;
      if (bound_program != d->pipeline->program) {
        glUseProgram(d->pipeline->program);
        bound_program = d->pipeline->program;
      }
      bind_groups(*d);
      glDispatchCompute(d->count[0], d->count[1], d->count[2]);
      // Later dispatches, copies and read-backs see what this one wrote.
      glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
    }
  }
  glUseProgram(0);
  if (auto e = take_error(*state_)) return std::unexpected(std::move(*e));
  return {};
}

// Blocks until the GPU has finished what was submitted, then collects errors that showed up only
// during execution.
std::expected<void, GpuError> GlDevice::poll_wait() const {
  check_thread();
  if (state_->lost) return std::unexpected(GpuError{GpuError::Kind::context_lost, {}});
  glFinish();
  if (auto e = take_error(*state_)) return std::unexpected(std::move(*e));
  return {};
}

// Copies the first `count` floats of a mappable buffer into a vector. Results in other buffers
// must first be copied into one with the map-read usage.
std::expected<std::vector<float>, GpuError> GlDevice::map_read(const GpuBuffer& buffer, std::size_t count) const {
  check_thread();
  ORVANE_CHECK(buffer, "read-back of a missing buffer");
  ORVANE_CHECK((buffer.usage() & buffer_usage::map_read) != 0, "mapped buffer lacks the map-read usage");
  ORVANE_CHECK(count * 4 <= buffer.size(), "read-back longer than its buffer");
  if (state_->lost) return std::unexpected(GpuError{GpuError::Kind::context_lost, {}});
  // The exchange reads and clears the flag in one step, so one request makes exactly one read-back
  // fail.
  if (state_->fail_read_back.exchange(false))
    return std::unexpected(GpuError{GpuError::Kind::read_back, fmt::format("\"{}\" could not be mapped", buffer.label())});
  std::vector<float> out(count);
  // GL treats mapping a range of length 0 as an error, so an empty request returns before it.
  if (count == 0) return out;
  const auto bytes = static_cast<GLsizeiptr>(count * sizeof(float));
  const void* mapped = glMapNamedBufferRange(buffer.gl_name(), 0, bytes, GL_MAP_READ_BIT);
  if (mapped == nullptr) {
    // The result is dropped on purpose: the failure is reported below, and the pending GL error
    // must not reach the next submission. A lost context is still noted.
    take_error(*state_);
    return std::unexpected(GpuError{GpuError::Kind::read_back, fmt::format("\"{}\" could not be mapped", buffer.label())});
  }
  std::memcpy(out.data(), mapped, static_cast<std::size_t>(bytes));
  // GL returns false when the store's contents were lost while mapped, in which case the floats
  // just copied cannot be relied on and an error is returned instead of them.
  const GLboolean intact = glUnmapNamedBuffer(buffer.gl_name());
  if (auto e = take_error(*state_)) return std::unexpected(std::move(*e));
  if (intact != GL_TRUE)
    return std::unexpected(GpuError{GpuError::Kind::read_back, fmt::format("\"{}\" was corrupted while mapped", buffer.label())});
  return out;
}

}  // namespace orvane_core::features::optical_flow
