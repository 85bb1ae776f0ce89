/*
 * Runs dense optical flow from coarse to fine levels on a GL compute device and brings the result
 * back as a CPU flow field. Images go into a pyramid pool, are copied level by level into the
 * search pool, and pass with the search result into the refinement pool; the refined flow is then
 * upsampled into the search pool to start the next level. Buffers and bind groups are created, and
 * commands submitted, inside the device's `run`, because GL calls belong to its thread. A
 * multi-level run is one submission, while the pyramid build submits and waits level by level.
 * Neither of these two tests the device limits, so `fits_run` has to be asked first; the
 * single-level functions test them themselves.
 */
#include "orvane_core/features/optical_flow/gpu/gpu_flow_context.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "orvane_core/features/optical_flow/gpu/context.hpp"
#include "orvane_core/features/optical_flow/gpu/dis_pipeline.hpp"
#include "orvane_core/features/optical_flow/gpu/variational.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::optical_flow {

// The context is declared first and so destroyed last, after the pipelines made on its device.
// This is an aggregate that `create_with_limits` fills by position, so a change in member order
// must be made there too.
struct GpuFlowContext::Impl {
  GpuContext context;
  GpuVariationalRefiner variational;
  GpuDisPipeline dis;
  GpuPyramidPipeline pyramid;
  GpuUpsamplePipeline upsample;

  const GlDevice& device() const { return *context.device; }
};

namespace {

// Used for the final upsampling buffers. It lacks `map_read`, so these are not buffers that
// `GlDevice::map_read` can take directly.
constexpr std::uint32_t kStorage = buffer_usage::storage | buffer_usage::copy_src | buffer_usage::copy_dst;

// Carries an error from an `expected` of one value type to a function returning another. `e` must
// hold an error: calling `error()` on a success is undefined behaviour. The detail text is moved
// out, so `e` should not be read afterwards.
template <class T>
std::unexpected<GpuError> fail(std::expected<T, GpuError>& e) {
  return std::unexpected(std::move(e.error()));
}

// The parameter groups of one level of a multi-level run, each over a uniform buffer of its own.
struct LevelBindGroups {
  // Separate uniform buffers per level are what let a whole run be recorded at once. Queue writes
  // land before the next submission's commands, so with one shared buffer every recorded level
  // would see the record written last.
  BindGroup gradient, search, densify;
  VariationalParamGroups variational;
  BindGroup upsample;  // all entries but the first
};

// Computes the parameter records on the CPU and uploads them while the run is being prepared,
// before any command is recorded. `previous` is the size of the coarser level; without it the
// upsample group stays null, which suits the first level because nothing is upsampled into it.
LevelBindGroups create_level_bind_groups(const GpuFlowContext::Impl& g, const GpuLevel& level,
                                         std::optional<std::pair<std::uint32_t, std::uint32_t>> previous,
                                         const OpticalFlowParams& params) {
  const GlDevice& d = g.device();
  const std::uint32_t w = level.width, h = level.height;
  // The records come back in the fixed order warp, coeff, jacobi, update, and are picked by index
  // below. The refinement parameters are evaluated for this level's number, so they may differ
  // between levels.
  const auto var = GpuVariationalRefiner::records(w, h, variational_params_at(params, level.level));
  const auto gradient = GpuDisPipeline::gradient_record(w, h);
  const auto search = GpuDisPipeline::search_record(w, h, params);
  const auto densify = GpuDisPipeline::densify_record(w, h, params.patch_size, params.patch_overlap);
  LevelBindGroups out;
  if (previous) {
    // Output size first, then input size: going from 80 x 60 to 160 x 120 gives {160, 120, 80,
    // 60}. `create_final_upsample` fills its record in the same order for the same pipeline.
    const std::array<std::uint32_t, 4> up{w, h, previous->first, previous->second};
    out.upsample = params_bind_group(d, "lvl upsample params", "lvl upsample params bg", g.upsample.params, up);
  }
  out.gradient = params_bind_group(d, "lvl gradient params", "lvl gradient params bg", g.dis.gradient_params, gradient);
  out.search = params_bind_group(d, "lvl is params", "lvl is params bg", g.dis.is_params, search);
  out.densify = params_bind_group(d, "lvl densify params", "lvl densify params bg", g.dis.densify_params, densify);
  out.variational.warp = params_bind_group(d, "lvl warp params", "lvl warp params bg", g.variational.warp_params, var[0]);
  out.variational.coeff =
      params_bind_group(d, "lvl coeff params", "lvl coeff params bg", g.variational.coeff_params, var[1]);
  out.variational.jacobi =
      params_bind_group(d, "lvl jacobi params", "lvl jacobi params bg", g.variational.jacobi_params, var[2]);
  out.variational.update =
      params_bind_group(d, "lvl update params", "lvl update params bg", g.variational.update_params, var[3]);
  return out;
}

struct FinalUpsampleStep {
  BindGroup data, params;
  std::uint32_t out_width = 0, out_height = 0;
};

// The c 2× steps from (w_f, h_f): step 0 reads the refinement pool's flow and writes pair A, odd steps
// A → B, even steps from 2 on B → A.
struct FinalUpsample {
  std::vector<FinalUpsampleStep> steps;
  // The B pair stays null when there are fewer than two steps, and both pairs are null when there
  // is no final upsampling.
  GpuBuffer a_u, a_v, b_u, b_v;
};

// Allocates both pairs at the size of the last step, so smaller intermediate results use just the
// front of a buffer. With 100 x 50 and c = 2, each buffer takes 400 * 200 * 4 = 320,000 bytes;
// step 0 writes 200 x 100 into A and step 1 writes 400 x 200 into B.
FinalUpsample create_final_upsample(const GpuFlowContext::Impl& g, const VariationalBufferPool& var, std::uint32_t wf,
                                    std::uint32_t hf, std::uint32_t c) {
  const GlDevice& d = g.device();
  FinalUpsample f;
  // The widening comes before the shifts and the product, which could wrap in 32 bits.
  const std::uint64_t bytes = (static_cast<std::uint64_t>(wf) << c) * (static_cast<std::uint64_t>(hf) << c) * 4;
  f.a_u = d.create_buffer("final upsample a_u", bytes, kStorage);
  f.a_v = d.create_buffer("final upsample a_v", bytes, kStorage);
  if (c >= 2) {
    f.b_u = d.create_buffer("final upsample b_u", bytes, kStorage);
    f.b_v = d.create_buffer("final upsample b_v", bytes, kStorage);
  }
  for (std::uint32_t k = 0; k < c; ++k) {
    // Sources for k = 0, 1, 2, 3 are the pool, A, B, A, and destinations are A, B, A, B. A step
    // therefore never reads the buffer it writes, and its source is what the step before it wrote.
    const GpuBuffer& su = k == 0 ? var.flow_u : (k % 2 == 1 ? f.a_u : f.b_u);
    const GpuBuffer& sv = k == 0 ? var.flow_v : (k % 2 == 1 ? f.a_v : f.b_v);
    const GpuBuffer& du = k % 2 == 0 ? f.a_u : f.b_u;
    const GpuBuffer& dv = k % 2 == 0 ? f.a_v : f.b_v;
    FinalUpsampleStep s;
    s.out_width = wf << (k + 1);
    s.out_height = hf << (k + 1);
    s.data = d.create_bind_group("final upsample data bg", g.upsample.data, {{0, su}, {1, sv}, {2, du}, {3, dv}});
    const std::array<std::uint32_t, 4> record{s.out_width, s.out_height, wf << k, hf << k};
    s.params = params_bind_group(d, "final upsample params", "final upsample params bg", g.upsample.params, record);
    f.steps.push_back(std::move(s));
  }
  return f;
}

// Serves both the step between levels and the final doublings; the caller's data group decides
// which buffers are read (bindings 0 and 1) and written (2 and 3). The dispatch covers the output
// rather than the input: 200 x 100 needs 13 x 7 workgroups.
void encode_upsample(const GpuFlowContext::Impl& g, CommandEncoder& encoder, const char* label, const BindGroup& data,
                     const BindGroup& params, std::uint32_t out_width, std::uint32_t out_height) {
  ComputePass pass = encoder.begin_compute_pass(label);
  pass.set_pipeline(g.upsample.pipeline);
  pass.set_bind_group(0, data);
  pass.set_bind_group(1, params);
  pass.dispatch_workgroups(workgroups_16(out_width), workgroups_16(out_height), 1);
  pass.end();
}

// The four copies that hand a level's result and images from the search pool to the refinement pool.
void encode_handover(const DisBufferPool& dis, const VariationalBufferPool& var, CommandEncoder& encoder,
                     std::uint64_t pixels) {
  // `pixels` is the current level's count, not the pool's capacity, so just the front of each
  // buffer is copied. The refinement then works on its own copies, and `dis` keeps the search
  // result.
  const std::uint64_t bytes = pixels * 4;
  encoder.copy_buffer_to_buffer(dis.out_flow_u, 0, var.flow_u, 0, bytes);
  encoder.copy_buffer_to_buffer(dis.out_flow_v, 0, var.flow_v, 0, bytes);
  encoder.copy_buffer_to_buffer(dis.ref, 0, var.ref, 0, bytes);
  encoder.copy_buffer_to_buffer(dis.tgt, 0, var.tgt, 0, bytes);
}

// Both components of a flow, `count` floats each.
std::expected<FlowField, GpuError> read_flow(const GlDevice& d, const GpuBuffer& u, const GpuBuffer& v,
                                             std::uint32_t width, std::uint32_t height) {
  // Widened before the product so that it is not formed in 32 bits. Both reads need the submitted
  // work to be finished, which the callers ensure with `submit_and_wait`.
  const std::size_t n = static_cast<std::size_t>(width) * height;
  auto ru = read_buffer(d, u, n);
  if (!ru) return fail(ru);
  auto rv = read_buffer(d, v, n);
  if (!rv) return fail(rv);
  return FlowField::from_split(width, height, std::move(*ru), std::move(*rv));
}

// Takes the encoder by value because `finish` consumes it. If the submission fails, its error is
// returned at once and no wait follows.
std::expected<void, GpuError> submit_and_wait(const GlDevice& d, CommandEncoder encoder) {
  if (auto s = d.submit(std::move(encoder).finish()); !s) return s;
  return d.poll_wait();
}

// Whether `floats` values (times `per_pixel`) fit one bound storage buffer.
bool fits_buffer(const GpuLimits& l, std::uint64_t floats, std::uint64_t per_pixel = 1) {
  // Divides the limit instead of multiplying the count, so a huge `floats` cannot overflow. With
  // the default limits, 134,217,728 / 4 allows 33,554,432 single floats, or 8,388,608 pixels at
  // four floats each.
  const std::uint64_t most = std::min(l.max_buffer_size, l.max_storage_buffer_binding_size);
  return floats <= most / (4 * per_pixel);
}

bool fits_grid(const GpuLimits& l, std::uint64_t width, std::uint64_t height) {
  // Rounds up as `workgroups_16` does, but in 64 bits. The default limit of 65,535 workgroups
  // allows sides up to 1,048,560 pixels.
  const std::uint64_t most = l.max_compute_workgroups_per_dimension;
  return (width + 15) / 16 <= most && (height + 15) / 16 <= most;
}

// The dispatch grid is tested on the level's own size, but the buffers on the pool's, which may
// come from a larger level. Pixels are counted at four floats each, patches at one float each and
// also in groups of 64 along one dispatch dimension.
bool fits_pools(const GpuLimits& l, std::uint64_t width, std::uint64_t height, const GpuPoolSizes& pools) {
  return fits_grid(l, width, height) && fits_buffer(l, pools.pixels, 4) && fits_buffer(l, pools.patches) &&
         (pools.patches + 63) / 64 <= l.max_compute_workgroups_per_dimension;
}

std::unexpected<GpuError> over_limits(std::uint32_t width, std::uint32_t height) {
  return std::unexpected(
      GpuError{GpuError::Kind::validation, fmt::format("a {} x {} level exceeds the device's limits", width, height)});
}

}  // namespace

// The two maxima are taken independently and may come from different levels, so one pool can serve
// the whole list. Levels of 80 x 60 and 160 x 120 give 19,200 pixels. An empty list gives the
// default sizes.
GpuPoolSizes pool_sizes_for(const std::vector<GpuLevel>& levels, const OpticalFlowParams& params) {
  GpuPoolSizes s;
  for (const GpuLevel& l : levels) {
    s.pixels = std::max<std::uint64_t>(s.pixels, static_cast<std::uint64_t>(l.width) * l.height);
    s.patches = std::max(s.patches, GpuPatchGrid::of(l.width, l.height, params.patch_size, params.patch_overlap).count());
  }
  return s;
}

std::optional<GpuFlowContext> GpuFlowContext::create() { return create_with_limits(GpuLimits{}); }

// Blocks until the device thread has opened a device. Having no device and failing to build a
// pipeline both yield nullopt, but only the second prints a message.
std::optional<GpuFlowContext> GpuFlowContext::create_with_limits(const GpuLimits& limits) {
  std::optional<GpuContext> context = GpuContext::new_async(limits).get();
  if (!context) return std::nullopt;
  const GlDevice& d = *context->device;
  // Pipelines are built once, in the order refinement, search, pyramid, upsampling.
  auto built = d.run([&]() -> std::expected<std::shared_ptr<Impl>, GpuError> {
    // The first failure ends the build, and the pipelines made so far are dropped with the
    // lambda's locals.
    auto variational = GpuVariationalRefiner::create(d);
    if (!variational) return fail(variational);
    auto dis = GpuDisPipeline::create(d);
    if (!dis) return fail(dis);
    auto pyramid = GpuPyramidPipeline::create(d);
    if (!pyramid) return fail(pyramid);
    auto upsample = GpuUpsamplePipeline::create(d);
    if (!upsample) return fail(upsample);
    // The context is copied, not moved, so the local one still backs `d` for the rest of this
    // function.
    return std::make_shared<Impl>(
        Impl{*context, std::move(*variational), std::move(*dis), std::move(*pyramid), std::move(*upsample)});
  });
  if (!built) {
    // A driver that cannot build the programs is no usable device; say why once.
    fmt::print(stderr, "orvane: the GPU optical flow is off on {}: {}\n", d.renderer(), built.error().message());
    return std::nullopt;
  }
  return GpuFlowContext(std::move(*built));
}

// This reference and the renderer's point into the device, so they must not outlive it.
const GpuLimits& GpuFlowContext::limits() const { return impl_->device().limits(); }
const std::string& GpuFlowContext::renderer() const { return impl_->device().renderer(); }

void GpuFlowContext::fail_next_read_back_for_testing() const { impl_->device().fail_next_read_back(); }
void GpuFlowContext::lose_context_for_testing() const { impl_->device().lose_context(); }

// The level number 0 is a placeholder, since the pool sizes depend on width, height and patch
// layout alone.
bool GpuFlowContext::fits_level(std::uint32_t width, std::uint32_t height, const OpticalFlowParams& params) const {
  return fits_pools(limits(), width, height, pool_sizes_for({GpuLevel{0, width, height}}, params));
}

bool GpuFlowContext::fits_run(const GpuRunPlan& plan, std::uint32_t width, std::uint32_t height,
                              const OpticalFlowParams& params) const {
  const GpuLimits& l = limits();
  // The pyramids: level 0 is the largest buffer and dispatch; the intermediate is smaller still.
  if (!fits_buffer(l, static_cast<std::uint64_t>(width) * height) || !fits_grid(l, width, height)) return false;
  // With no levels planned for the device, just the pyramids have to fit.
  if (plan.levels.empty()) return true;
  const GpuPoolSizes pools = pool_sizes_for(plan.levels, params);
  // Each level is tested against the shared pools, since their buffers are allocated for the
  // largest level whichever one is running.
  for (const GpuLevel& level : plan.levels)
    if (!fits_pools(l, level.width, level.height, pools)) return false;
  const GpuLevel& last = plan.levels.back();
  const std::uint32_t c = plan.final_upsamplings;
  // A 32-bit size shifted by at most 31 stays within 64 bits, so the shifts below lose nothing.
  if (c >= 32) return false;
  const std::uint64_t out_w = static_cast<std::uint64_t>(last.width) << c;
  const std::uint64_t out_h = static_cast<std::uint64_t>(last.height) << c;
  // The sizes are later kept as 32-bit values, so they must fit there. This bound also keeps the
  // product on the next line from overflowing. One float per pixel is tested because u and v have
  // separate buffers.
  if (out_w > 0xFFFFFFFFu || out_h > 0xFFFFFFFFu) return false;
  return fits_buffer(l, out_w * out_h) && fits_grid(l, out_w, out_h);
}

// Uploads both images as level 0 and derives the coarser levels on the device. `tail` names one
// level to read back as a pair of CPU images, for a caller that continues from there on the CPU;
// without it nothing is read back. With `level_count` 1 the loop does not run and the pool holds
// just the uploads.
std::expected<GpuPyramids, GpuError> GpuFlowContext::build_gpu_pyramid(const GrayImage& a, const GrayImage& b,
                                                                       std::uint32_t level_count,
                                                                       std::optional<GpuLevel> tail) const {
  ORVANE_CHECK(level_count >= 1, "GPU pyramid of no levels");
  ORVANE_CHECK(a.width == b.width && a.height == b.height, "GPU pyramid images differ in size");
  if (tail) ORVANE_CHECK(tail->level < level_count, "GPU pyramid tail outside the pyramid");
  const GpuFlowContext::Impl& g = *impl_;
  const GlDevice& d = g.device();
  return d.run([&]() -> std::expected<GpuPyramids, GpuError> {
    GpuPyramids out;
    out.pool = PyramidBufferPool::create(d, a.width, a.height, level_count);
    const PyramidBufferPool& pool = out.pool;
    write_floats(d, pool.ref_levels[0], a.data);
    write_floats(d, pool.tgt_levels[0], b.data);
    // The two parameter buffers serve every level, so each level is submitted and awaited before
    // the next one's are written.
    for (std::uint32_t level = 1; level < level_count; ++level) {
      // Sizes halve with integer division, so 101 x 75 becomes 50 x 37.
      const auto [in_w, in_h] = pool.sizes[level - 1];
      CommandEncoder encoder;
      // Both images can share one submission despite the shared parameter buffers, because they
      // have the same input and output size and so need the same parameters.
      encode_one_level(g.pyramid, pool, d, encoder, pool.ref_levels[level - 1], pool.ref_levels[level], in_w, in_h,
                       in_w / 2, in_h / 2);
      encode_one_level(g.pyramid, pool, d, encoder, pool.tgt_levels[level - 1], pool.tgt_levels[level], in_w, in_h,
                       in_w / 2, in_h / 2);
      if (auto s = submit_and_wait(d, std::move(encoder)); !s) return std::unexpected(std::move(s.error()));
    }
    if (tail) {
      ORVANE_CHECK(pool.sizes[tail->level] == std::make_pair(tail->width, tail->height),
                   "GPU pyramid tail differs in size from its level");
      const std::size_t n = static_cast<std::size_t>(tail->width) * tail->height;
      auto ra = read_buffer(d, pool.ref_levels[tail->level], n);
      if (!ra) return fail(ra);
      auto rb = read_buffer(d, pool.tgt_levels[tail->level], n);
      if (!rb) return fail(rb);
      out.tail.emplace(GrayImage::from_data(tail->width, tail->height, std::move(*ra)),
                       GrayImage::from_data(tail->width, tail->height, std::move(*rb)));
    }
    return out;
  });
}

// Runs `levels` from coarse to fine on an already built pyramid pool, starting from `flow`.
// Despite its name, `finest` is used as the number of 2× steps applied after the last level, so
// the result measures that level's size shifted left by `finest`. With no levels, `flow` comes
// back unchanged whatever `finest` is.
std::expected<FlowField, GpuError> GpuFlowContext::run_gpu_levels_prebuilt(const PyramidBufferPool& pool,
                                                                           const std::vector<GpuLevel>& levels,
                                                                           FlowField flow,
                                                                           const OpticalFlowParams& params,
                                                                           std::uint32_t finest) const {
  if (levels.empty()) return flow;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const GpuLevel& l = levels[k];
    ORVANE_CHECK(l.level < pool.ref_levels.size(), "GPU level outside the pyramid pool");
    ORVANE_CHECK(pool.sizes[l.level] == std::make_pair(l.width, l.height), "GPU level differs in size from the pool's");
    // Level numbers must fall by one, as in 4, 3, 2: each level starts from the refined flow of
    // the one just before it.
    if (k > 0) ORVANE_CHECK(l.level + 1 == levels[k - 1].level, "GPU levels are not consecutive");
  }
  ORVANE_CHECK(flow.width == levels[0].width && flow.height == levels[0].height,
               "initial flow differs in size from the first GPU level");
  // The result size is computed with 32-bit shifts, which are undefined from 32 on.
  ORVANE_CHECK(finest < 32, "too many final upsamplings");
  const GpuFlowContext::Impl& g = *impl_;
  const GlDevice& d = g.device();
  return d.run([&]() -> std::expected<FlowField, GpuError> {
    // One pair of pools, sized for the largest level, is reused by all levels.
    const GpuPoolSizes sizes = pool_sizes_for(levels, params);
    const DisBufferPool dis = g.dis.create_pool(d, sizes.pixels, sizes.patches);
    const VariationalBufferPool var = g.variational.create_pool(d, sizes.pixels);
    // One data group serves all the upsamplings between levels, because the pool buffers stay the
    // same and the sizes come from each level's parameter group. It reads the refined flow and
    // writes the search's starting flow.
    const BindGroup upsample_bg = d.create_bind_group(
        "upsample flow bg", g.upsample.data, {{0, var.flow_u}, {1, var.flow_v}, {2, dis.flow_u}, {3, dis.flow_v}});
    std::vector<LevelBindGroups> groups;
    for (std::size_t k = 0; k < levels.size(); ++k) {
      std::optional<std::pair<std::uint32_t, std::uint32_t>> previous;
      if (k > 0) previous.emplace(levels[k - 1].width, levels[k - 1].height);
      groups.push_back(create_level_bind_groups(g, levels[k], previous, params));
    }
    const std::uint32_t wf = levels.back().width, hf = levels.back().height;
    FinalUpsample final_upsample;
    if (finest > 0) final_upsample = create_final_upsample(g, var, wf, hf, finest);

    // All levels go into this one encoder. Commands run in recorded order with a barrier after
    // each dispatch, so a level can read what the previous one wrote without a round trip through
    // the CPU.
    CommandEncoder encoder;
    for (std::size_t k = 0; k < levels.size(); ++k) {
      const GpuLevel& l = levels[k];
      const std::uint64_t pixels = static_cast<std::uint64_t>(l.width) * l.height;
      // The previous level's refined flow, brought to this size, seeds the search.
      if (k > 0) encode_upsample(g, encoder, "flow upsample", upsample_bg, groups[k].upsample, l.width, l.height);
      if (GpuPatchGrid::of(l.width, l.height, params.patch_size, params.patch_overlap).empty()) {
        // No patch fits: as on the CPU, the level starts its refinement from zero flow on its own images.
        encoder.copy_buffer_to_buffer(pool.ref_levels[l.level], 0, dis.ref, 0, pixels * 4);
        encoder.copy_buffer_to_buffer(pool.tgt_levels[l.level], 0, dis.tgt, 0, pixels * 4);
        // The pool may still hold a coarser level's result, so zero has to be written explicitly.
        // A starting flow, given or upsampled, has no effect on such a level.
        encoder.clear_buffer(dis.out_flow_u, 0, pixels * 4);
        encoder.clear_buffer(dis.out_flow_v, 0, pixels * 4);
      } else {
        // The caller's flow is passed for the first level alone. Later levels pass null, as their
        // start is what the upsampling pass recorded above writes into `dis.flow_u` and
        // `dis.flow_v`.
        g.dis.copy_pyramid_and_encode_with_bind_groups(dis, d, encoder, pool.ref_levels[l.level],
                                                       pool.tgt_levels[l.level], params.patch_overlap, l.width,
                                                       l.height, k == 0 ? &flow : nullptr, params.patch_size,
                                                       groups[k].gradient, groups[k].search, groups[k].densify);
      }
      // Both branches must leave images and flow in the same four `dis` buffers for this. It also
      // has to precede the size test below: when refinement is skipped, the next upsampling or the
      // read-back still takes its flow from `var`.
      encode_handover(dis, var, encoder, pixels);
      // The CPU refinement leaves flows narrower or lower than 3 pixels alone.
      if (l.width >= 3 && l.height >= 3)
        g.variational.encode(var, encoder, l.width, l.height, outer_iterations_at(params, l.level),
                             params.variational_jacobi_iterations, groups[k].variational);
    }
    for (const FinalUpsampleStep& s : final_upsample.steps)
      encode_upsample(g, encoder, "final flow upsample", s.data, s.params, s.out_width, s.out_height);
    if (auto s = submit_and_wait(d, std::move(encoder)); !s) return std::unexpected(std::move(s.error()));
    if (finest == 0) return read_flow(d, var.flow_u, var.flow_v, wf, hf);
    // The last step has index finest - 1, and even steps write A. With `finest` 3 the last step is
    // 2 and the result is in A; with 2 it is step 1 and the result is in B.
    const bool in_a = finest % 2 == 1;
    return read_flow(d, in_a ? final_upsample.a_u : final_upsample.b_u, in_a ? final_upsample.a_v : final_upsample.b_v,
                     wf << finest, hf << finest);
  });
}

// Runs the patch search alone on one level. `flow` is both the start and the result, and is
// replaced only after a successful read-back, so an error leaves the caller's flow as it was.
std::expected<void, GpuError> GpuFlowContext::run_dis_level(const GrayImage& a, const GrayImage& b, FlowField& flow,
                                                            const OpticalFlowParams& params) const {
  ORVANE_CHECK(a.width == b.width && a.height == b.height, "GPU level images differ in size");
  ORVANE_CHECK(flow.width == a.width && flow.height == a.height, "GPU level flow differs in size from its images");
  const std::uint32_t w = a.width, h = a.height;
  const GpuPatchGrid grid = GpuPatchGrid::of(w, h, params.patch_size, params.patch_overlap);
  // With no patch to search, this counts as success and the flow stays unchanged. Testing it first
  // also keeps empty pools from being created.
  if (grid.empty()) return {};
  if (!fits_level(w, h, params)) return over_limits(w, h);
  const GpuFlowContext::Impl& g = *impl_;
  const GlDevice& d = g.device();
  auto result = d.run([&]() -> std::expected<FlowField, GpuError> {
    const DisBufferPool dis = g.dis.create_pool(d, a.pixel_count(), grid.count());
    CommandEncoder encoder;
    g.dis.upload_and_encode(dis, d, encoder, a, b.data, flow, params);
    if (auto s = submit_and_wait(d, std::move(encoder)); !s) return std::unexpected(std::move(s.error()));
    return read_flow(d, dis.out_flow_u, dis.out_flow_v, w, h);
  });
  if (!result) return std::unexpected(std::move(result.error()));
  flow = std::move(*result);
  return {};
}

// Search and refinement of one level in a single submission, so the intermediate flow stays on the
// device. The refinement settings come from `variational` as given, not derived from a level
// number. As in `run_dis_level`, `flow` changes only on success.
std::expected<void, GpuError> GpuFlowContext::run_dis_and_variational(const GrayImage& a, const GrayImage& b,
                                                                      FlowField& flow, const OpticalFlowParams& params,
                                                                      const VariationalParams& variational) const {
  ORVANE_CHECK(a.width == b.width && a.height == b.height, "GPU level images differ in size");
  ORVANE_CHECK(flow.width == a.width && flow.height == a.height, "GPU level flow differs in size from its images");
  const std::uint32_t w = a.width, h = a.height;
  const GpuPatchGrid grid = GpuPatchGrid::of(w, h, params.patch_size, params.patch_overlap);
  // A level too small for refinement skips the search as well, unlike in
  // `run_gpu_levels_prebuilt`, where such a level is still searched. A 2-pixel-wide level thus
  // keeps its incoming flow.
  if (grid.empty() || w < 3 || h < 3) return {};
  if (!fits_level(w, h, params)) return over_limits(w, h);
  const GpuFlowContext::Impl& g = *impl_;
  const GlDevice& d = g.device();
  auto result = d.run([&]() -> std::expected<FlowField, GpuError> {
    const DisBufferPool dis = g.dis.create_pool(d, a.pixel_count(), grid.count());
    const VariationalBufferPool var = g.variational.create_pool(d, a.pixel_count());
    CommandEncoder encoder;
    g.dis.upload_and_encode(dis, d, encoder, a, b.data, flow, params);
    encode_handover(dis, var, encoder, a.pixel_count());
    // The pool's own parameter buffers are enough here, because one level is recorded per
    // submission and nothing overwrites them before it runs.
    const VariationalParamGroups groups = g.variational.write_pool_params(var, d, w, h, variational);
    g.variational.encode(var, encoder, w, h, variational.outer_iterations, variational.jacobi_iterations, groups);
    if (auto s = submit_and_wait(d, std::move(encoder)); !s) return std::unexpected(std::move(s.error()));
    // Read from the refinement pool, since `dis.out_flow_u` and `dis.out_flow_v` still hold the
    // unrefined search result.
    return read_flow(d, var.flow_u, var.flow_v, w, h);
  });
  if (!result) return std::unexpected(std::move(result.error()));
  flow = std::move(*result);
  return {};
}

}  // namespace orvane_core::features::optical_flow
