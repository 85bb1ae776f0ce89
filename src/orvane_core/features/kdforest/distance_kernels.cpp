/*
 * Computes squared Euclidean distances between byte vectors, for one pair or for one query against
 * corpus rows picked by ID. The scalar, SSE2 and AVX2 versions compute the same sum with different
 * instructions. The choice is made once per process from an environment variable and the CPU, and
 * the batch kernel follows the single-pair choice, so both use the same instruction set. The AVX2
 * versions must not run on a CPU that lacks it, which is why callers should go through the chosen
 * pointers.
 */
#include "orvane_core/features/kdforest/distance_kernels.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <span>

#include "orvane_core/features/feature_match/descriptor.hpp"

namespace orvane_core::features::kdforest {

namespace {

// Finishes the bytes a vector loop leaves over. Signed 64-bit subtraction keeps negative
// differences right before squaring: 3 − 10 = −7 adds 49.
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
    // Larger minus smaller gives |a − b| in an unsigned byte, where a plain a − b could wrap.
    // Interleaving with zero widens to 16 bits, then madd squares and adds neighbours, at most
    // 2·255² = 130050. A lane gains up to 260100 per block, so 32 bits hold 16512 blocks.
    const __m128i diff = _mm_sub_epi8(_mm_max_epu8(va, vb), _mm_min_epu8(va, vb));
    const __m128i lo = _mm_unpacklo_epi8(diff, zero);
    const __m128i hi = _mm_unpackhi_epi8(diff, zero);
    sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  alignas(16) std::uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
  // `i` is now the first byte outside a full block: length 40 leaves 8 bytes for the tail, and a
  // length below 16 leaves them all.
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
    // Unpacking works within each 128-bit half, so bytes end up out of order. That does no harm,
    // since all lanes are summed in the end.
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

void u8_dist_sq_rows_scalar(const std::uint8_t* query, const std::uint8_t* corpus, std::size_t dim,
                            const std::uint32_t* ids, std::size_t n, std::uint64_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = u8_dist_sq_scalar(query, corpus + std::size_t{ids[i]} * dim, dim);
}

void u8_dist_sq_rows_sse2(const std::uint8_t* query, const std::uint8_t* corpus, std::size_t dim,
                          const std::uint32_t* ids, std::size_t n, std::uint64_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = u8_dist_sq_sse2(query, corpus + std::size_t{ids[i]} * dim, dim);
}

namespace {

// One 32-byte block of squared differences, summed in pairs into 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i sq_diff_block(__m256i q, const std::uint8_t* row) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i diff = _mm256_sub_epi8(_mm256_max_epu8(q, v), _mm256_min_epu8(q, v));
  const __m256i lo = _mm256_unpacklo_epi8(diff, zero);
  const __m256i hi = _mm256_unpackhi_epi8(diff, zero);
  return _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
}

__attribute__((target("avx2"))) inline std::uint64_t lane_total(__m256i sum) {
  // Folding the halves in 32 bits relies on a small total: 128 bytes give at most 128·65025 =
  // 8323200. The lanes are widened to 64 bits before the last additions.
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_add_epi64(_mm_unpacklo_epi32(s, zero), _mm_unpackhi_epi32(s, zero));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(wide)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(wide, wide)));
}

}  // namespace

__attribute__((target("avx2"))) void u8_dist_sq_rows_avx2(const std::uint8_t* query, const std::uint8_t* corpus,
                                                          std::size_t dim, const std::uint32_t* ids, std::size_t n,
                                                          std::uint64_t* out) {
  // The code below reads exactly four 32-byte blocks per row with no tail, so other dimensions
  // take the general kernel row by row.
  if (dim != 128) {
    for (std::size_t i = 0; i < n; ++i) out[i] = u8_dist_sq_avx2(query, corpus + std::size_t{ids[i]} * dim, dim);
    return;
  }
  // SIFT rows: the query stays in four registers for the whole leaf.
  const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query));
  const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + 32));
  const __m256i q2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + 64));
  const __m256i q3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + 96));
  for (std::size_t i = 0; i < n; ++i) {
    // The ID is widened before multiplying because 128 is an int: ID 40000000 gives 5120000000,
    // past 32 bits.
    const std::uint8_t* row = corpus + std::size_t{ids[i]} * 128;
    const __m256i a = _mm256_add_epi32(sq_diff_block(q0, row), sq_diff_block(q1, row + 32));
    const __m256i b = _mm256_add_epi32(sq_diff_block(q2, row + 64), sq_diff_block(q3, row + 96));
    out[i] = lane_total(_mm256_add_epi32(a, b));
  }
}

RowsKernel chosen_rows_kernel() {
  // Comparing pointers ties this choice to the single-pair one, so the environment override
  // applies here too.
  static const RowsKernel kernel = [] {
    const DistanceKernel one = chosen_distance_kernel();
    if (one == &u8_dist_sq_avx2) return &u8_dist_sq_rows_avx2;
    if (one == &u8_dist_sq_sse2) return &u8_dist_sq_rows_sse2;
    return &u8_dist_sq_rows_scalar;
  }();
  return kernel;
}

DistanceKernel chosen_distance_kernel() {
  static const DistanceKernel kernel = [] {
    // Being set is enough, even to an empty value. It is read on the first call only, so later
    // changes have no effect.
    if (std::getenv("ORVANE_KDFOREST_NO_SIMD") != nullptr) return &u8_dist_sq_scalar;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &u8_dist_sq_avx2;
    // SSE2 is part of the x86-64 baseline, so it needs no check of its own.
    return &u8_dist_sq_sse2;
  }();
  return kernel;
}

bool kdforest_stats_enabled() {
  static const bool enabled = std::getenv("ORVANE_KDFOREST_STATS") != nullptr;
  return enabled;
}

}  // namespace orvane_core::features::kdforest
