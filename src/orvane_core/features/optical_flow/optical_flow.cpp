/*
 * Computes dense flow from coarse to fine: level numbers count down from the coarsest to the
 * finest, and the flow is doubled and resized between them. Public functions enter through one of
 * two wrappers, with or without an initial flow, which check the sizes, try the device if a
 * context is given, and rerun the whole call on the CPU after a device error. Without an initial
 * flow, a planned run may hand a block of fine levels to the device at once; otherwise levels are
 * refined one by one. Results are returned, or written to the caller's storage, in which case the
 * returned field is empty.
 */
#include "orvane_core/features/optical_flow/optical_flow.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_invoke.h>

#include "orvane_core/features/optical_flow/dis.hpp"
#include "orvane_core/features/optical_flow/pyramid.hpp"
#include "orvane_core/features/optical_flow/scratch_pool.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

namespace {

// The lists of a flow that the call is done with go back to this thread's scratch, for the next level's
// or the next call's fields.
void give_back(FlowField&& flow) {
  give_scratch(std::move(flow.u));
  give_scratch(std::move(flow.v));
}

// The flow upsampled 2× in place of itself.
void upsample_in_place(FlowField& flow) {
  // The old lists are given back only after the new field is complete, since the upsampling reads
  // them.
  FlowField up = flow.upsample_2x();
  give_back(std::move(flow));
  flow = std::move(up);
}

using Clock = std::chrono::steady_clock;
// A steady clock, so adjusting the system time cannot distort an interval.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void check_sizes(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params) {
  ORVANE_CHECK(a.width == b.width, "flow images differ in width");
  ORVANE_CHECK(a.height == b.height, "flow images differ in height");
  // A zero patch size would ask for an unbounded pyramid.
  ORVANE_CHECK(params.patch_size > 0, "flow patch size is 0");
}

// The first device failure of the process is reported; the call and later ones run on the CPU.
void note_gpu_failure(const GpuError& error) {
  static std::atomic<bool> reported{false};
  // The exchange reads and sets in one step, so of several threads failing together just one sees
  // false and prints.
  if (!reported.exchange(true))
    fmt::print(stderr, "orvane: the GPU optical flow failed ({}); such calls run on the CPU\n", error.message());
}

// Levels `from` down to `to` on the CPU: upsample and resize between levels, then refine each.
std::expected<void, GpuError> run_cpu_levels(const ImagePyramid& pa, const ImagePyramid& pb, FlowField& flow,
                                             const OpticalFlowParams& params, std::uint32_t from, std::uint32_t to,
                                             const GpuFlowContext* gpu, OpticalFlowTimings* timings) {
  // No loop condition, because an unsigned level counted below 0 would wrap; the break at the end
  // stops it instead. From 4 to 2 this refines levels 4, 3 and 2.
  for (std::uint32_t level = from;; --level) {
    const GrayImage& la = pa.level(level);
    const GrayImage& lb = pb.level(level);
    // The first level takes the flow as it comes, so the caller must pass it at the size of level
    // `from`.
    if (level < from) {
      const auto t0 = Clock::now();
      upsample_in_place(flow);
      // Doubling cannot hit an odd extent: a flow 37 wide becomes 74 where the level may have 75.
      flow = resize_flow_to(std::move(flow), la.width, la.height);
      if (timings) timings->upsample_total += seconds_since(t0);
    }
    const auto refined = refine_flow_at_level(la, lb, flow, params, level, gpu);
    // The timings may be partly filled by now; the callers drop them along with the failed result.
    if (!refined) return std::unexpected(refined.error());
    const auto [dis, var] = *refined;
    if (timings) {
      timings->dis_total += dis;
      timings->variational_total += var;
      timings->per_level.push_back(LevelTiming{level, la.width, la.height, dis, var});
    }
    if (level == to || level == 0) break;
  }
  return {};
}

// Both images' levels f … m, the two built side by side.
std::pair<ImagePyramid, ImagePyramid> cpu_pyramids(const GrayImage& a, const GrayImage& b, std::uint32_t f,
                                                   std::uint32_t m) {
  // Each task writes its own member, and the call returns only when both are done, so the
  // references to `p` stay valid.
  std::pair<ImagePyramid, ImagePyramid> p;
  tbb::parallel_invoke([&] { p.first = ImagePyramid::build_range(a, f, m); },
                       [&] { p.second = ImagePyramid::build_range(b, f, m); });
  return p;
}

// The call's full-size field as it is, or copied into the caller's storage (its lists then going back
// to the scratch).
FlowField deliver(FlowField full, const FlowOutput* out) {
  // With caller's storage the values are copied before the lists go back to the scratch, and an
  // empty field is returned.
  if (out == nullptr) return full;
  copy_flow_into(full.as_ref(), out->u, out->v);
  give_back(std::move(full));
  return {};
}

// The finest level's flow brought to full size; into the caller's storage, the last upsampling writes
// there itself.
FlowField finish(FlowField flow, std::uint32_t upsamplings, std::uint32_t width, std::uint32_t height,
                 const FlowOutput* out) {
  // With three upsamplings, two happen in place and the third goes straight to the output at the
  // final size, which saves a full-size field and a copy. With none there is no last step to
  // redirect, so the general route below resizes and copies.
  if (out != nullptr && upsamplings > 0) {
    for (std::uint32_t i = 1; i < upsamplings; ++i) upsample_in_place(flow);
    upsample_2x_into(flow.as_ref(), width, height, out->u, out->v);
    give_back(std::move(flow));
    return {};
  }
  for (std::uint32_t i = 0; i < upsamplings; ++i) upsample_in_place(flow);
  return deliver(resize_flow_to(std::move(flow), width, height), out);
}

// Errors are returned only before the output is delivered, so a failed attempt leaves the caller's
// storage as it was and the call can be repeated.
std::expected<TimedFlow, GpuError> timed(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                         const GpuFlowContext* gpu, Clock::time_point start, const FlowOutput* into) {
  TimedFlow out;
  OpticalFlowTimings& t = out.timings;
  const std::uint32_t w = a.width, h = a.height;
  // Handled before levels are planned, so the code below can count on at least one pixel. Only the
  // total time is set.
  if (w == 0 || h == 0) {
    out.flow = deliver(FlowField::zeros(w, h), into);
    t.total = seconds_since(start);
    return out;
  }
  const LevelRange range = level_range(params, w);
  const std::uint32_t m = range.first, f = range.finest;
  t.levels_processed = range.count();

  std::optional<GpuRunPlan> plan;
  if (gpu != nullptr) plan = plan_gpu_run(params, w, h);
  // A run that does not fit the device as a whole goes level by level: those that fit on the device.
  if (plan && !gpu->fits_run(*plan, w, h, params)) plan.reset();

  // The context is still passed on here, so single levels may run on the device although the run
  // as a whole does not.
  if (!plan) {
    const auto t0 = Clock::now();
    const auto [pa, pb] = cpu_pyramids(a, b, f, m);
    t.pyramid_build = seconds_since(t0);
    FlowField flow = FlowField::zeros(level_extent(w, m), level_extent(h, m));
    if (auto r = run_cpu_levels(pa, pb, flow, params, m, f, gpu, &t); !r) return std::unexpected(r.error());
    const auto t1 = Clock::now();
    // Level f needs f doublings to return to full size.
    out.flow = finish(std::move(flow), f, w, h, into);
    t.upsample_total += seconds_since(t1);
    t.total = seconds_since(start);
    return out;
  }

  // The coarsest level of the device run. A plan holds at least this level, so `front()` is valid.
  const std::uint32_t lg = plan->levels.front().level;
  const auto t0 = Clock::now();
  auto device = gpu->build_gpu_pyramid(a, b, plan->pyramid_levels, plan->tail);
  if (!device) return std::unexpected(device.error());
  std::optional<ImagePyramid> pa, pb;
  // The tail is the level just above the device run, from which the CPU builds its coarser ones.
  // With m = 5 and lg = 2 it is level 3, and levels 4 and 5 follow from it. The plan asks for it
  // exactly when lg < m, the case in which `pa` and `pb` are dereferenced below.
  if (device->tail) {
    pa = ImagePyramid::build_from_level(device->tail->first, lg + 1, m - (lg + 1));
    pb = ImagePyramid::build_from_level(device->tail->second, lg + 1, m - (lg + 1));
  }
  t.pyramid_build = seconds_since(t0);
  FlowField flow = FlowField::zeros(level_extent(w, m), level_extent(h, m));
  if (lg < m) {
    // No context here: these levels lie below the pixel threshold of the plan and stay on the CPU.
    if (auto r = run_cpu_levels(*pa, *pb, flow, params, m, lg + 1, nullptr, &t); !r) return std::unexpected(r.error());
    const auto t1 = Clock::now();
    // Brings the flow from level lg + 1 to the size at which the device run starts. When lg equals
    // m, the zero field already has that size.
    flow = resize_flow_to(flow.upsample_2x(), level_extent(w, lg), level_extent(h, lg));
    t.upsample_total += seconds_since(t1);
  }
  const auto t2 = Clock::now();
  auto refined = gpu->run_gpu_levels_prebuilt(device->pool, plan->levels, std::move(flow), params,
                                              plan->final_upsamplings);
  if (!refined) return std::unexpected(refined.error());
  // The device run is timed as a whole, including the upsamplings handed to it. All of it is
  // booked under `dis_total`, and the per-level entries carry sizes with zero times.
  t.dis_total += seconds_since(t2);
  for (const GpuLevel& l : plan->levels) t.per_level.push_back(LevelTiming{l.level, l.width, l.height, 0.0, 0.0});
  // Drops the pyramids once the run that used their pool has returned, before the last resize on
  // the CPU.
  device = GpuPyramids{};
  const auto t3 = Clock::now();
  // The final doublings were part of the device run, so only the exact size is left to settle.
  out.flow = deliver(resize_flow_to(std::move(*refined), w, h), into);
  t.upsample_total += seconds_since(t3);
  t.total = seconds_since(start);
  return out;
}

// Goes level by level throughout, without a plan and without timings; a context only serves single
// levels. As in the timed variant, errors come before any output is written.
std::expected<FlowField, GpuError> with_init(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                             const FlowFieldRef& initial, const GpuFlowContext* gpu,
                                             const FlowOutput* into) {
  const std::uint32_t w = a.width, h = a.height;
  if (w == 0 || h == 0) return deliver(FlowField::zeros(w, h), into);
  const LevelRange range = level_range(params, w);
  const std::uint32_t m = range.first, f = range.finest;
  const auto [pa, pb] = cpu_pyramids(a, b, f, m);
  FlowField flow;
  // At level 0 there is nothing to shrink, but the borrowed initial flow must still be copied,
  // because refinement changes the field in place.
  if (m == 0) {
    flow.width = w;
    flow.height = h;
    flow.u = take_scratch(flow.pixel_count());
    flow.v = take_scratch(flow.pixel_count());
    copy_flow_into(initial, flow.u, flow.v);
  } else {
    flow = downsample_flow_2x(initial);
    // Starts at 1 because the first halving was made from the borrowed field above; m halvings are
    // made in total.
    for (std::uint32_t i = 1; i < m; ++i) {
      FlowField next = flow.downsample_2x();
      give_back(std::move(flow));
      flow = std::move(next);
    }
  }
  // Repeated halving need not end on the pyramid's own extent, and refinement needs the flow at
  // the level's size.
  flow = resize_flow_to(std::move(flow), pa.level(m).width, pa.level(m).height);
  if (auto r = run_cpu_levels(pa, pb, flow, params, m, f, gpu, nullptr); !r) return std::unexpected(r.error());
  return finish(std::move(flow), f, w, h, into);
}

// Run before any computation, so a wrong output length stops the call while the storage is still
// untouched.
void check_output(const GrayImage& a, const FlowOutput& out) {
  ORVANE_CHECK(out.u.size() == a.pixel_count(), "flow u length differs from width * height");
  ORVANE_CHECK(out.v.size() == a.pixel_count(), "flow v length differs from width * height");
}

TimedFlow timed_flow(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params, const GpuFlowContext* gpu,
                     const FlowOutput* into) {
  check_sizes(a, b, params);
  if (into != nullptr) check_output(a, *into);
  // Taken once, so after a device failure the total includes the lost attempt, while the other
  // timings start afresh with the second result.
  const auto start = Clock::now();
  if (gpu != nullptr) {
    auto on_gpu = timed(a, b, params, gpu, start, into);
    if (on_gpu) return std::move(*on_gpu);
    note_gpu_failure(on_gpu.error());
  }
  // Dereferenced without a check: this relies on a run without a context never returning an error.
  return *timed(a, b, params, nullptr, start, into);
}

// The initial flow must have the full image size; the shrinking to the coarsest level happens
// inside. A device failure restarts from this same initial flow, which is only read.
FlowField flow_with_init(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                         const FlowFieldRef& initial, const GpuFlowContext* gpu, const FlowOutput* into) {
  check_sizes(a, b, params);
  ORVANE_CHECK(initial.width == a.width, "initial flow differs in width from the images");
  ORVANE_CHECK(initial.height == a.height, "initial flow differs in height from the images");
  if (into != nullptr) check_output(a, *into);
  if (gpu != nullptr) {
    auto on_gpu = with_init(a, b, params, initial, gpu, into);
    if (on_gpu) return std::move(*on_gpu);
    note_gpu_failure(on_gpu.error());
  }
  return *with_init(a, b, params, initial, nullptr, into);
}

}  // namespace

// Gives no plan when refinement is off, the image is empty or no level is large enough. Example:
// levels 3 to 0 of 80 × 60, 160 × 120, 320 × 240 and 640 × 480 with a threshold of 20000 pixels.
// Level 2 has 19200 and misses it, level 1 has 76800, so the device takes levels 1 and 0, the tail
// is level 2 and `pyramid_levels` is 4.
std::optional<GpuRunPlan> plan_gpu_run(const OpticalFlowParams& params, std::uint32_t width, std::uint32_t height) {
  if (!params.variational_refinement || width == 0 || height == 0) return std::nullopt;
  const LevelRange range = level_range(params, width);
  const std::uint32_t m = range.first, f = range.finest;
  // The coarsest level whose size reaches gpu_min_pixels starts the device run; finer ones follow.
  std::optional<std::uint32_t> lg;
  for (std::uint32_t level = m;; --level) {
    if (level_extent(width, level) * level_extent(height, level) >= params.gpu_min_pixels) {
      lg = level;
      break;
    }
    // Stops after testing the finest level, and never counts below 0.
    if (level == f || level == 0) break;
  }
  if (!lg) return std::nullopt;
  GpuRunPlan plan;
  plan.pyramid_levels = m + 1;
  // Set only if coarser levels remain for the CPU; its absence means that the device starts at the
  // coarsest level.
  if (*lg < m) plan.tail = GpuLevel{*lg + 1, level_extent(width, *lg + 1), level_extent(height, *lg + 1)};
  for (std::uint32_t level = *lg;; --level) {
    plan.levels.push_back(GpuLevel{level, level_extent(width, level), level_extent(height, level)});
    if (level == f || level == 0) break;
  }
  plan.final_upsamplings = f;
  return plan;
}

TimedFlow compute_optical_flow_timed(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                     const GpuFlowContext* gpu) {
  return timed_flow(a, b, params, gpu, nullptr);
}

FlowField compute_optical_flow(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                               const GpuFlowContext* gpu) {
  return compute_optical_flow_timed(a, b, params, gpu).flow;
}

FlowField compute_optical_flow_with_init(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                         const FlowField& initial, const GpuFlowContext* gpu) {
  return flow_with_init(a, b, params, initial.as_ref(), gpu, nullptr);
}

OpticalFlowTimings compute_optical_flow_timed_into(const GrayImage& a, const GrayImage& b,
                                                   const OpticalFlowParams& params, const GpuFlowContext* gpu,
                                                   FlowOutput out) {
  // The flow is already in `out` and the field in the result is empty, so only the timings are
  // handed on.
  return std::move(timed_flow(a, b, params, gpu, &out).timings);
}

void compute_optical_flow_into(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                               const GpuFlowContext* gpu, FlowOutput out) {
  timed_flow(a, b, params, gpu, &out);
}

void compute_optical_flow_with_init_into(const GrayImage& a, const GrayImage& b, const OpticalFlowParams& params,
                                         const FlowFieldRef& initial, const GpuFlowContext* gpu, FlowOutput out) {
  flow_with_init(a, b, params, initial, gpu, &out);
}

}  // namespace orvane_core::features::optical_flow
