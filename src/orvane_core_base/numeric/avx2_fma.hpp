#pragma once

#include <atomic>

namespace orvane_core_base::numeric {

// Whether the processor reports both AVX2 and FMA; asked once per process, thread-safe.
bool cpu_has_avx2_fma();

namespace detail {
inline std::atomic<int> force_scalar_depth{0};
}

// Whether the patch kernels and the adjustment's four-lane forms take their AVX2 paths: the processor has
// AVX2 and FMA and no test has forced the scalar paths. The scalar paths define the results; the patch
// kernels' vector paths agree with them to rounding, the adjustment's bit for bit.
inline bool use_avx2_fma() {
  return cpu_has_avx2_fma() && detail::force_scalar_depth.load(std::memory_order_relaxed) == 0;
}

// For tests and benchmarks only: while one is alive, use_avx2_fma() is false on every thread. Guards nest.
class ForceScalarKernels {
 public:
  ForceScalarKernels() { detail::force_scalar_depth.fetch_add(1, std::memory_order_relaxed); }
  ~ForceScalarKernels() { detail::force_scalar_depth.fetch_sub(1, std::memory_order_relaxed); }
  ForceScalarKernels(const ForceScalarKernels&) = delete;
  ForceScalarKernels& operator=(const ForceScalarKernels&) = delete;
};

}  // namespace orvane_core_base::numeric
