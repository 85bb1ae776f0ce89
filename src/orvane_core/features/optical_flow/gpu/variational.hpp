#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "orvane_core/features/optical_flow/params.hpp"

namespace orvane_core::features::optical_flow {

// The buffers and bind groups of the refinement of one level of at most `pixels` pixels ("pool var ..."
// buffers, "pool ... bg" groups). Jacobi group A reads increment pair A and writes pair B; B the reverse.
struct VariationalBufferPool {
  std::uint64_t pixels = 0;
  GpuBuffer ref, tgt, flow_u, flow_v, warped, coeff, b2, du_a, dv_a, du_b, dv_b;
  GpuBuffer warp_params, coeff_params, jacobi_params, update_params;
  BindGroup warp_data_bg, warp_params_bg, coeff_data_bg, coeff_params_bg, jacobi_bg_a, jacobi_bg_b,
      jacobi_params_bg, update_bg_even, update_bg_odd, update_params_bg;
};

// The parameter groups one level's refinement dispatches take: warp, coefficients, Jacobi, update.
struct VariationalParamGroups {
  BindGroup warp, coeff, jacobi, update;
};

// Warp, coefficients (derivatives of both images inline, packed as (a11, a12, a22, b1) and b2), Jacobi
// sweeps through two prepared groups and the update, with variational_refine's formulas.
struct GpuVariationalRefiner {
  ComputePipeline warp;
  BindGroupLayout warp_data, warp_params;  // "warp data": 0-2 read; 3 read_write
  ComputePipeline coeff;
  BindGroupLayout coeff_data, coeff_params;  // "coeff data": 0, 1 read; 2, 3 read_write
  ComputePipeline jacobi;
  BindGroupLayout jacobi_data, jacobi_params;  // "jacobi data": 0, 1 read; 2, 3 read_write; 4-7 read
  ComputePipeline update;
  BindGroupLayout update_data, update_params;  // "update data": 0, 1 read_write; 2, 3 read

  static std::expected<GpuVariationalRefiner, GpuError> create(const GlDevice& device);

  VariationalBufferPool create_pool(const GlDevice& device, std::uint64_t pixels) const;

  // The records of one level: warp (W, H, 0, 0), coefficients (W, H, delta, gamma), Jacobi (W, H,
  // alpha, 0), update (W, H, 0, 0); floats as their bits.
  static std::array<std::array<std::uint32_t, 4>, 4> records(std::uint32_t width, std::uint32_t height,
                                                             const VariationalParams& params);
  // The pool's own parameter groups, its buffers queue-written with `records`.
  VariationalParamGroups write_pool_params(const VariationalBufferPool& pool, const GlDevice& device,
                                           std::uint32_t width, std::uint32_t height,
                                           const VariationalParams& params) const;

  // Records `outer` outer iterations of `jacobi` sweeps over the W × H prefix of the pool; the flow in
  // "pool var flow_u/v" is refined in place. `outer` = 0 records nothing.
  void encode(const VariationalBufferPool& pool, CommandEncoder& encoder, std::uint32_t width, std::uint32_t height,
              std::uint32_t outer, std::uint32_t jacobi_sweeps, const VariationalParamGroups& groups) const;
};

}  // namespace orvane_core::features::optical_flow
