#pragma once

// The number of CPUs in this process's affinity mask: what "all cores" means for a bench run under
// taskset, for our pool and for an anchor alike (hardware_concurrency counts the whole machine).

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace orvane_bench {

inline std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orvane_bench
