#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane_core::features::kdforest {

// Exact squared distance of two byte rows of length `len`; every kernel gives the same integer.
std::uint64_t u8_dist_sq_sse2(const std::uint8_t* a, const std::uint8_t* b, std::size_t len);
std::uint64_t u8_dist_sq_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t len);
std::uint64_t u8_dist_sq_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t len);

// The kernel the search uses: scalar when ORVANE_KDFOREST_NO_SIMD is present, else AVX2 when the
// processor has it, else SSE2. Decided once per process.
using DistanceKernel = std::uint64_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t);
DistanceKernel chosen_distance_kernel();

// Squared distances of `n` corpus rows (`ids`, rows of `dim` bytes) to `query`, into `out`; the
// same integers as the one-row kernels.
using RowsKernel = void (*)(const std::uint8_t* query, const std::uint8_t* corpus, std::size_t dim,
                            const std::uint32_t* ids, std::size_t n, std::uint64_t* out);
void u8_dist_sq_rows_scalar(const std::uint8_t* query, const std::uint8_t* corpus, std::size_t dim,
                            const std::uint32_t* ids, std::size_t n, std::uint64_t* out);
void u8_dist_sq_rows_sse2(const std::uint8_t* query, const std::uint8_t* corpus, std::size_t dim,
                          const std::uint32_t* ids, std::size_t n, std::uint64_t* out);
void u8_dist_sq_rows_avx2(const std::uint8_t* query, const std::uint8_t* corpus, std::size_t dim,
                          const std::uint32_t* ids, std::size_t n, std::uint64_t* out);
// The batch form of `chosen_distance_kernel`, chosen by the same rule.
RowsKernel chosen_rows_kernel();

// Whether ORVANE_KDFOREST_STATS is present; read once per process.
bool kdforest_stats_enabled();

}  // namespace orvane_core::features::kdforest
