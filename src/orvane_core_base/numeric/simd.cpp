/*
 * Asks the processor about AVX2 on the first call and keeps the answer.
 */
#include "orvane_core_base/numeric/simd.hpp"

namespace orvane_core_base::numeric::simd {

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace orvane_core_base::numeric::simd
