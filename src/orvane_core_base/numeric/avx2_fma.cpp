/*
 * Asks the processor once whether it supports AVX2 and FMA, then returns the remembered answer.
 */
#include "orvane_core_base/numeric/avx2_fma.hpp"

namespace orvane_core_base::numeric {

bool cpu_has_avx2_fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  }();
  return has;
}

}  // namespace orvane_core_base::numeric
