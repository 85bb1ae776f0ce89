#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane_core/features/sift/params.hpp"

namespace orvane_core::features::sift {

// Whether the blur, orientation and descriptor kernels take their 8-lane AVX2/FMA paths: the processor
// has AVX2 and FMA and ORVANE_SIFT_NO_AVX2 is absent. Decided once per process.
struct Avx2FmaFlag {
  bool get() const;
  explicit operator bool() const { return get(); }
};
extern const Avx2FmaFlag HAS_AVX2_FMA;

// The image blurred by a normalised Gaussian of `sigma`, truncated at radius
// max(⌈radius_factor·sigma⌉, 1), rows first then columns, edges replicated. Same size as the input.
GrayImage gaussian_blur(const GrayImage& src, double sigma, double radius_factor);

// Σ w[m]·src[x − r + m] for x in [start, end), as an FMA chain; needs r ≤ start and end + r ≤ width.
void blur_row_interior_avx2(const float* src, std::size_t width, float* dst, const float* kernel,
                            std::size_t kernel_len, std::size_t r, std::size_t start, std::size_t end);
// Σ w[m]·scratch[(f + m)·width + x] for every column x, as an FMA chain.
void blur_col_interior_avx2(const float* scratch, float* dst, const float* kernel, std::size_t kernel_len,
                            std::size_t r, std::size_t f, std::size_t width);

// The "SIFT_OP op=… w=… h=… px=… taps=… ms=…" line on standard error, when ORVANE_SIFT_OPS is set.
void print_op_line(const char* op, std::uint32_t width, std::uint32_t height, std::size_t taps,
                   std::chrono::steady_clock::time_point start);

// Milliseconds since `start`.
double elapsed_ms(std::chrono::steady_clock::time_point start);

namespace detail {
// The 2r + 1 normalised f32 weights.
std::vector<float> gaussian_kernel(double sigma, double radius_factor);
// gaussian_blur with the kernel path and the stripe height chosen by the caller (tests compare them).
GrayImage gaussian_blur_with(const GrayImage& src, double sigma, double radius_factor, bool fused,
                             std::size_t stripe_rows);
// Whether this processor runs the AVX2/FMA kernels at all.
bool cpu_has_avx2_fma();
}  // namespace detail

}  // namespace orvane_core::features::sift
