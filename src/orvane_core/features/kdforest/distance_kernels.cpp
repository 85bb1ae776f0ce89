#include "orvane_core/features/kdforest/distance_kernels.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <span>

#include "orvane_core/features/feature_match/descriptor.hpp"

namespace orvane_core::features::kdforest {

namespace {

std::uint64_t tail_sum(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t len) {
  std::uint64_t acc = 0;
  for (std::size_t i = from; i < len; ++i) {
    const std::int64_t d = std::int64_t{a[i]} - std::int64_t{b[i]};
    acc += static_cast<std::uint64_t>(d * d);
  }
  return acc;
}

}  // namespace

std::uint64_t u8_dist_sq_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  return static_cast<std::uint64_t>(feature_match::descriptor_distance_l2_squared(
      std::span<const std::uint8_t>(a, len), std::span<const std::uint8_t>(b, len)));
}

std::uint64_t u8_dist_sq_sse2(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i diff = _mm_sub_epi8(_mm_max_epu8(va, vb), _mm_min_epu8(va, vb));
    const __m128i lo = _mm_unpacklo_epi8(diff, zero);
    const __m128i hi = _mm_unpackhi_epi8(diff, zero);
    sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
  std::uint64_t total = tail_sum(a, b, i, len);
  for (const std::uint32_t lane : lanes) total += lane;
  return total;
}

__attribute__((target("avx2"))) std::uint64_t u8_dist_sq_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                              std::size_t len) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i diff = _mm256_sub_epi8(_mm256_max_epu8(va, vb), _mm256_min_epu8(va, vb));
    const __m256i lo = _mm256_unpacklo_epi8(diff, zero);
    const __m256i hi = _mm256_unpackhi_epi8(diff, zero);
    sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
  std::uint64_t total = tail_sum(a, b, i, len);
  for (const std::uint32_t lane : lanes) total += lane;
  return total;
}

DistanceKernel chosen_distance_kernel() {
  static const DistanceKernel kernel = [] {
    if (std::getenv("ORVANE_KDFOREST_NO_SIMD") != nullptr) return &u8_dist_sq_scalar;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &u8_dist_sq_avx2;
    return &u8_dist_sq_sse2;
  }();
  return kernel;
}

bool kdforest_stats_enabled() {
  static const bool enabled = std::getenv("ORVANE_KDFOREST_STATS") != nullptr;
  return enabled;
}

}  // namespace orvane_core::features::kdforest
