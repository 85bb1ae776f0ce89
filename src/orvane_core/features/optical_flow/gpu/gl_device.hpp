#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// The compute model of the optical flow (devices, buffers, bind groups, compute pipelines, command
// encoders, a queue) on OpenGL 4.5 core through a headless EGL context. A GL context is current on one
// thread only, so each device owns a thread that makes every GL call; other threads hand it jobs.

namespace orvane_core::features::optical_flow {

// A failure of the device during a submission, a wait or a read-back.
struct GpuError {
  enum class Kind {
    gl_error,        // glGetError reported a code
    driver_message,  // the driver's debug output reported an error
    context_lost,    // the context was reset or lost
    read_back,       // a buffer could not be mapped for reading
    validation,      // a request the device's limits or the object's usage refuse
    shader,          // a compute program failed to compile or link
  };
  Kind kind = Kind::gl_error;
  std::string detail;

  std::string message() const;
};

// What a device allows; the defaults are the WebGPU defaults the flow's buffers are sized against.
struct GpuLimits {
  std::uint64_t max_buffer_size = 268'435'456;
  std::uint64_t max_storage_buffer_binding_size = 134'217'728;
  std::uint64_t max_uniform_buffer_binding_size = 65'536;
  std::uint32_t max_storage_buffers_per_shader_stage = 8;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_bindings_per_bind_group = 1'000;
  std::uint32_t max_compute_invocations_per_workgroup = 256;
  std::array<std::uint32_t, 3> max_compute_workgroup_size{256, 256, 64};
  std::uint32_t max_compute_workgroups_per_dimension = 65'535;
  std::uint32_t max_compute_workgroup_storage_size = 16'384;

  // Field by field the smaller of the two.
  GpuLimits min(const GpuLimits& other) const;
  // Whether every field reaches `needed`'s.
  bool reaches(const GpuLimits& needed) const;
  friend bool operator==(const GpuLimits&, const GpuLimits&) = default;
};

// Buffer usages, combined with |.
namespace buffer_usage {
inline constexpr std::uint32_t storage = 1;
inline constexpr std::uint32_t uniform = 2;
inline constexpr std::uint32_t copy_src = 4;
inline constexpr std::uint32_t copy_dst = 8;
inline constexpr std::uint32_t map_read = 16;
}  // namespace buffer_usage

class GlDevice;

// A device buffer, zero-filled at creation. Copies share it; the last one releases it on the device's
// thread.
class GpuBuffer {
 public:
  GpuBuffer() = default;
  std::uint64_t size() const;
  std::uint32_t usage() const;
  const std::string& label() const;
  std::uint32_t gl_name() const;
  explicit operator bool() const { return object_ != nullptr; }
  friend bool operator==(const GpuBuffer& x, const GpuBuffer& y) { return x.object_ == y.object_; }

  struct Object;

 private:
  friend class GlDevice;
  explicit GpuBuffer(std::shared_ptr<const Object> object) : object_(std::move(object)) {}
  std::shared_ptr<const Object> object_;
};

enum class BindingKind { read_only_storage, storage, uniform };

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::read_only_storage;
};

// The bindings a group must provide: storage entries become shader-storage binding points, the
// uniform entry a uniform-block binding point.
struct BindGroupLayoutDesc {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};
using BindGroupLayout = std::shared_ptr<const BindGroupLayoutDesc>;

struct BindGroupEntry {
  std::uint32_t binding = 0;
  GpuBuffer buffer;  // bound whole
};

struct BindGroupDesc {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};
// A list of (binding, buffer); it keeps its buffers alive.
using BindGroup = std::shared_ptr<const BindGroupDesc>;

struct ComputePipelineDesc {
  std::string label;
  std::uint32_t program = 0;  // a GL program name, released with the context
  std::array<BindGroupLayout, 2> layouts;
};
using ComputePipeline = std::shared_ptr<const ComputePipelineDesc>;

// The commands an encoder records; they run when their command buffer is submitted.
struct CopyCommand {
  GpuBuffer src;
  std::uint64_t src_offset;
  GpuBuffer dst;
  std::uint64_t dst_offset;
  std::uint64_t size;
};
struct ClearCommand {
  GpuBuffer buffer;
  std::uint64_t offset;
  std::uint64_t size;
};
struct BeginPassCommand {
  std::string label;
};
struct EndPassCommand {};
struct DispatchCommand {
  ComputePipeline pipeline;
  std::array<BindGroup, 2> groups;
  std::array<std::uint32_t, 3> count;
};
using Command = std::variant<CopyCommand, ClearCommand, BeginPassCommand, EndPassCommand, DispatchCommand>;

struct CommandBuffer {
  std::vector<Command> commands;
};

class CommandEncoder;

// A compute pass of an encoder: the pipeline and groups set last apply to each dispatch.
class ComputePass {
 public:
  void set_pipeline(const ComputePipeline& pipeline) { pipeline_ = pipeline; }
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z);
  void end();

 private:
  friend class CommandEncoder;
  explicit ComputePass(CommandEncoder& encoder) : encoder_(&encoder) {}
  CommandEncoder* encoder_;
  ComputePipeline pipeline_;
  std::array<BindGroup, 2> groups_;
  bool ended_ = false;
};

// Records copies, clears and compute passes; nothing touches the device until the submission.
class CommandEncoder {
 public:
  void copy_buffer_to_buffer(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                             std::uint64_t dst_offset, std::uint64_t size);
  // Zeros `size` bytes from `offset` (both multiples of 4).
  void clear_buffer(const GpuBuffer& buffer, std::uint64_t offset, std::uint64_t size);
  ComputePass begin_compute_pass(std::string label);
  CommandBuffer finish() &&;

 private:
  friend class ComputePass;
  CommandBuffer buffer_;
  bool pass_open_ = false;
};

// ⌈n / 16⌉ in integers: the workgroup count of a 16-wide dimension.
inline std::uint32_t workgroups_16(std::uint32_t n) { return n % 16 == 0 ? n / 16 : n / 16 + 1; }

// A headless GL 4.5 core device on a thread of its own. Creation, queue and submission functions must
// be called from inside `run` (on the device's thread; a contract break otherwise).
class GlDevice {
 public:
  // Opens the first EGL device (hardware before software; a software renderer only when
  // ORVANE_GPU_SOFTWARE is set, none at all when ORVANE_GPU_OFF is set) that gives a GL 4.5 core
  // context reaching the limits the flow needs; its limits are the smaller of the device's and
  // `wanted`. The future yields none when there is no such device. `label` names it in diagnostics.
  static std::future<std::shared_ptr<GlDevice>> open(std::string label, const GpuLimits& wanted = GpuLimits{});

  GlDevice(const GlDevice&) = delete;
  GlDevice& operator=(const GlDevice&) = delete;
  ~GlDevice();

  // Runs `job` on the device's thread and returns its result; calls from several threads queue and
  // run one at a time. From the device's thread itself the job runs at once.
  template <class F>
  std::invoke_result_t<F&> run(F&& job) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run_erased([&] { job(); });
    } else {
      std::optional<R> out;
      run_erased([&] { out.emplace(job()); });
      return std::move(*out);
    }
  }

  const std::string& label() const;
  const GpuLimits& limits() const;
  const std::string& renderer() const;
  bool is_software() const;

  GpuBuffer create_buffer(std::string label, std::uint64_t size, std::uint32_t usage) const;
  BindGroupLayout create_bind_group_layout(std::string label, std::vector<BindGroupLayoutEntry> entries) const;
  BindGroup create_bind_group(std::string label, const BindGroupLayout& layout,
                              std::vector<BindGroupEntry> entries) const;
  // A compute program from GLSL 4.50 text, checked against the two layouts (its storage blocks are
  // exactly group 0's bindings, its uniform block group 1's).
  std::expected<ComputePipeline, GpuError> create_compute_pipeline(std::string label, std::string_view source,
                                                                   const BindGroupLayout& data,
                                                                   const BindGroupLayout& params) const;

  // The queue: a write lands before the commands of the next submission (GL orders it so).
  void write_buffer(const GpuBuffer& buffer, std::uint64_t offset, std::span<const std::byte> bytes) const;
  // Runs the commands in order, with a memory barrier after each dispatch; reports any device error.
  std::expected<void, GpuError> submit(CommandBuffer commands) const;
  // Waits until the device has finished all submitted work.
  std::expected<void, GpuError> poll_wait() const;
  // The first `count` floats of a map-read buffer, after the submitted work has finished.
  std::expected<std::vector<float>, GpuError> map_read(const GpuBuffer& buffer, std::size_t count) const;

  // Test hooks: the next read-back fails; the context counts as lost from now on.
  void fail_next_read_back() const;
  void lose_context() const;

  struct State;

 private:
  explicit GlDevice(std::shared_ptr<State> state);
  void run_erased(std::function<void()> job) const;
  void check_thread() const;

  std::shared_ptr<State> state_;
};

}  // namespace orvane_core::features::optical_flow
