#pragma once

#include "orvane_core_base/numeric/env_switch.hpp"

namespace orvane_core_base::numeric::simd {

using orvane_core_base::numeric::EnvSwitch;

// Present (any value): the focal vote's residual kernels and the homography scorer keep to their
// portable forms.
inline constinit EnvSwitch FOCAL_VOTE_NO_SIMD{"ORVANE_FOCAL_VOTE_NO_SIMD"};

// Present (any value): the epipolar column scan computes in double precision; its single-precision
// default is F32_EPI = !present.
inline constinit EnvSwitch FOCAL_VOTE_F64_EPI{"ORVANE_FOCAL_VOTE_F64_EPI"};
inline bool F32_EPI() { return !FOCAL_VOTE_F64_EPI.get(); }

// Present (any value): the rotation column scan computes in single precision.
inline constinit EnvSwitch FOCAL_VOTE_F32_ROT{"ORVANE_FOCAL_VOTE_F32_ROT"};
inline bool F32_ROT() { return FOCAL_VOTE_F32_ROT.get(); }

// Whether the processor runs AVX2 (asked once).
bool cpu_has_avx2();

// The AVX2 forms are taken when the processor has them and the no-SIMD switch is absent.
inline bool use_avx2() { return cpu_has_avx2() && !FOCAL_VOTE_NO_SIMD.get(); }

}  // namespace orvane_core_base::numeric::simd
