#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvane_core/features/optical_flow/flow_field.hpp"
#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "orvane_core/features/optical_flow/gpu/pyramid_pipeline.hpp"
#include "orvane_core/features/optical_flow/gray_image.hpp"
#include "orvane_core/features/optical_flow/params.hpp"

namespace orvane_core::features::optical_flow {

// What build_gpu_pyramid returns: the device pyramids and, when a tail level was asked for, that level
// of both pyramids read back.
struct GpuPyramids {
  PyramidBufferPool pool;
  std::optional<std::pair<GrayImage, GrayImage>> tail;
};

// One level of a GPU run: (level, width, height).
struct GpuLevel {
  std::uint32_t level = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const GpuLevel&, const GpuLevel&) = default;
};

// The whole fine end of a flow computation on the device: pyramids of `pyramid_levels` levels, the
// level read back for the coarse CPU levels (none when the GPU run starts at the coarsest), the levels
// run on the device (coarsest first) and the 2× upsamplings after the last.
struct GpuRunPlan {
  std::uint32_t pyramid_levels = 0;
  std::optional<GpuLevel> tail;
  std::vector<GpuLevel> levels;
  std::uint32_t final_upsamplings = 0;
};

// The capacity the search and refinement pools of a run need: the largest level's pixels and patches.
struct GpuPoolSizes {
  std::uint64_t pixels = 0;
  std::uint64_t patches = 0;
};
GpuPoolSizes pool_sizes_for(const std::vector<GpuLevel>& levels, const OpticalFlowParams& params);

// The GPU side of the dense flow: the device and every compute pipeline, made once and shared by
// reference between threads. Each operation runs as one job on the device's thread with buffers of its
// own; a device failure comes back as a GpuError and leaves the caller's values as they were.
class GpuFlowContext {
 public:
  // A context on the first usable device, or none (no EGL display, no GL 4.5 core context, a missing
  // limit, a program that does not build, or the device hidden by ORVANE_GPU_OFF; a software renderer
  // counts only under ORVANE_GPU_SOFTWARE). Meant to run once per process.
  static std::optional<GpuFlowContext> create();
  // The same with limits no larger than `limits` (tests lower them).
  static std::optional<GpuFlowContext> create_with_limits(const GpuLimits& limits);

  const GpuLimits& limits() const;
  const std::string& renderer() const;

  // Whether one level's search and refinement pools and dispatches stay within the limits.
  bool fits_level(std::uint32_t width, std::uint32_t height, const OpticalFlowParams& params) const;
  // Whether every buffer and dispatch of `plan` on a W × H pair, the final upsampling included, does.
  bool fits_run(const GpuRunPlan& plan, std::uint32_t width, std::uint32_t height,
                const OpticalFlowParams& params) const;

  // Search, densification and variational refinement of one level (A, B and the flow of one size,
  // contract break otherwise); the result replaces the flow. A level narrower or lower than patch_size
  // or 3 pixels is left unchanged.
  std::expected<void, GpuError> run_dis_and_variational(const GrayImage& a, const GrayImage& b, FlowField& flow,
                                                        const OpticalFlowParams& params,
                                                        const VariationalParams& variational) const;
  // The search and densification alone; a level narrower or lower than patch_size is left unchanged.
  std::expected<void, GpuError> run_dis_level(const GrayImage& a, const GrayImage& b, FlowField& flow,
                                              const OpticalFlowParams& params) const;
  // Both pyramids of `level_count` (≥ 1) levels on the device, one submission per level; `tail`
  // (level, width, height) is read back.
  std::expected<GpuPyramids, GpuError> build_gpu_pyramid(const GrayImage& a, const GrayImage& b,
                                                         std::uint32_t level_count,
                                                         std::optional<GpuLevel> tail) const;
  // Every listed level (coarsest first, consecutive, inside `pool`) from `flow` (the first level's
  // size), upsampled between levels and `finest` times after the last, in one submission; returns the
  // flow at (w_f << finest) × (h_f << finest). A level narrower or lower than patch_size gets zero flow
  // before its refinement, as on the CPU. An empty list returns `flow`.
  std::expected<FlowField, GpuError> run_gpu_levels_prebuilt(const PyramidBufferPool& pool,
                                                             const std::vector<GpuLevel>& levels, FlowField flow,
                                                             const OpticalFlowParams& params,
                                                             std::uint32_t finest) const;

  // Test hooks: the next read-back fails; the context is lost for good.
  void fail_next_read_back_for_testing() const;
  void lose_context_for_testing() const;

  struct Impl;

 private:
  explicit GpuFlowContext(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace orvane_core::features::optical_flow
