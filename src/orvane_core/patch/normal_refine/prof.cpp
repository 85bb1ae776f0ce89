#include "orvane_core/patch/normal_refine/prof.hpp"

namespace orvane_core::patch::normal_refine::prof {

void reset() {
  for (Phase* phase : PHASES) phase->reset();
  for (auto* counter : {&N_EVAL, &N_RENDER, &N_REJECT, &N_SUBSET, &N_SUBSET_NO_ANCHOR})
    counter->store(0, std::memory_order_relaxed);
}

}  // namespace orvane_core::patch::normal_refine::prof
