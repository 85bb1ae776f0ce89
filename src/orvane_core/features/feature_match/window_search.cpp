#include "orvane_core/features/feature_match/window_search.hpp"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "orvane_core/features/feature_match/descriptor.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::features::feature_match::window_search {
namespace {

constexpr std::int64_t NO_BEST = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t NO_BEST32 = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t NO_ROW = std::numeric_limits<std::uint32_t>::max();
// Up to this length every dot, norm and squared distance of byte rows fits in 32 bits
// (16384 · 255² < 2^30), so the AVX2 kernel computes them in 32-bit lanes; longer rows take the plain path.
constexpr std::size_t MAX_SIMD_DIM = 16384;

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

__attribute__((target("avx2"))) inline __m256i load16(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i madd_add(__m256i acc, __m256i a, __m256i b) {
  return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
}

// Eight 8-lane sums into one vector of eight totals, in the order given.
__attribute__((target("avx2"))) inline __m256i reduce8(__m256i v0, __m256i v1, __m256i v2, __m256i v3, __m256i v4,
                                                       __m256i v5, __m256i v6, __m256i v7) {
  const __m256i u0 = _mm256_hadd_epi32(_mm256_hadd_epi32(v0, v1), _mm256_hadd_epi32(v2, v3));
  const __m256i u1 = _mm256_hadd_epi32(_mm256_hadd_epi32(v4, v5), _mm256_hadd_epi32(v6, v7));
  return _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
}

// Dots of four query rows with two candidate rows, lane 2q + c; the eight sums stay in registers.
__attribute__((target("avx2"))) inline __m256i dots_4x2(const std::int16_t* q0, const std::int16_t* q1,
                                                        const std::int16_t* q2, const std::int16_t* q3,
                                                        const std::int16_t* c0, const std::int16_t* c1,
                                                        std::size_t stride) {
  __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00;
  for (std::size_t k = 0; k < stride; k += 16) {
    const __m256i b0 = load16(c0 + k), b1 = load16(c1 + k);
    const __m256i a0 = load16(q0 + k), a1 = load16(q1 + k), a2 = load16(q2 + k), a3 = load16(q3 + k);
    s00 = madd_add(s00, a0, b0);
    s01 = madd_add(s01, a0, b1);
    s10 = madd_add(s10, a1, b0);
    s11 = madd_add(s11, a1, b1);
    s20 = madd_add(s20, a2, b0);
    s21 = madd_add(s21, a2, b1);
    s30 = madd_add(s30, a3, b0);
    s31 = madd_add(s31, a3, b1);
  }
  return reduce8(s00, s01, s10, s11, s20, s21, s30, s31);
}

// Dots of one query row with eight candidate rows, lane j.
__attribute__((target("avx2"))) inline __m256i dots_1x8(const std::int16_t* q, const std::int16_t* const (&c)[8],
                                                        std::size_t stride) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  for (std::size_t k = 0; k < stride; k += 16) {
    const __m256i a = load16(q + k);
    s0 = madd_add(s0, a, load16(c[0] + k));
    s1 = madd_add(s1, a, load16(c[1] + k));
    s2 = madd_add(s2, a, load16(c[2] + k));
    s3 = madd_add(s3, a, load16(c[3] + k));
    s4 = madd_add(s4, a, load16(c[4] + k));
    s5 = madd_add(s5, a, load16(c[5] + k));
    s6 = madd_add(s6, a, load16(c[6] + k));
    s7 = madd_add(s7, a, load16(c[7] + k));
  }
  return reduce8(s0, s1, s2, s3, s4, s5, s6, s7);
}

struct Problem {
  const SearchRows& queries;
  const SearchRows& candidates;
  std::span<const std::size_t> starts, ends;
  std::int64_t limit;
  const CandidateFilter* filter;
  std::uint32_t* rows;
  std::int64_t* best;
};

// Per pool job, for filter mode: the distances of a window whose nearest the filter turned down, and the
// heap of its later candidates.
struct Scratch {
  std::vector<std::int32_t> dists;
  std::vector<std::int64_t> wide;  // the plain path's distances, which may exceed 32 bits
  std::vector<std::uint32_t> heap;
};

void accept(const Problem& p, std::size_t q, std::size_t row, std::int64_t value) {
  if (value > p.limit) return;
  p.rows[q] = static_cast<std::uint32_t>(row);
  p.best[q] = value;
}

// The first strict minimum of n distances, by position: (position, value), or (n, NO_BEST) when every
// one is `gone`.
template <typename T>
std::pair<std::size_t, std::int64_t> first_minimum(const T* d, std::size_t n) {
  constexpr T gone = std::numeric_limits<T>::max();
  std::size_t at = n;
  T value = gone;
  for (std::size_t j = 0; j < n; ++j)
    if (d[j] < value) {
      value = d[j];
      at = j;
    }
  return {at, at == n ? NO_BEST : std::int64_t{value}};
}

__attribute__((target("avx2"))) std::pair<std::size_t, std::int64_t> first_minimum_avx2(const std::int32_t* d,
                                                                                      std::size_t n) {
  __m256i m = _mm256_set1_epi32(NO_BEST32);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) m = _mm256_min_epi32(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + k)));
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m);
  std::int32_t value = NO_BEST32;
  for (const std::int32_t v : lanes) value = std::min(value, v);
  for (std::size_t j = k; j < n; ++j) value = std::min(value, d[j]);
  if (value == NO_BEST32) return {n, NO_BEST};
  const __m256i target = _mm256_set1_epi32(value);
  for (k = 0; k + 8 <= n; k += 8) {
    const __m256i eq = _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + k)), target);
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(eq));
    if (mask != 0) return {k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))), value};
  }
  for (; k < n; ++k)
    if (d[k] == value) break;
  return {k, value};
}

std::pair<std::size_t, std::int64_t> next_minimum(const std::int32_t* d, std::size_t n, bool simd) {
  return simd ? first_minimum_avx2(d, n) : first_minimum(d, n);
}
std::pair<std::size_t, std::int64_t> next_minimum(const std::int64_t* d, std::size_t n, bool) {
  return first_minimum(d, n);
}

// Query q's nearest candidate at window position `at` was turned down; the nearest one the filter keeps
// among the rest of the window's n distances d (which this overwrites). The filter is asked nearest first,
// ties by window position, so its first yes is the answer: a few scans, then a heap for windows that turn
// down more.
template <typename T>
void pick_after_nearest(const Problem& p, std::size_t q, T* d, std::size_t n, std::size_t at, Scratch& s, bool simd) {
  constexpr T gone = std::numeric_limits<T>::max();
  const std::size_t base = p.starts[q];
  d[at] = gone;
  for (int round = 0; round < 8; ++round) {
    const auto [j, value] = next_minimum(d, n, simd);
    if (j == n || value > p.limit) return;
    if (p.filter->keeps(q, base + j)) return accept(p, q, base + j, value);
    d[j] = gone;
  }
  s.heap.clear();
  for (std::size_t j = 0; j < n; ++j)
    if (d[j] != gone && d[j] <= p.limit) s.heap.push_back(static_cast<std::uint32_t>(j));
  // A min-heap by (distance, position): the comparison puts the later element first.
  const auto later = [&](std::uint32_t a, std::uint32_t b) { return d[a] > d[b] || (d[a] == d[b] && a > b); };
  std::make_heap(s.heap.begin(), s.heap.end(), later);
  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end(), later);
    const std::uint32_t j = s.heap.back();
    s.heap.pop_back();
    if (p.filter->keeps(q, base + j)) return accept(p, q, base + j, d[j]);
  }
}

void plain_range(const Problem& p, std::size_t begin, std::size_t end, Scratch& s) {
  const std::size_t dim = p.queries.dim();
  const auto qb = p.queries.bytes(), cb = p.candidates.bytes();
  std::vector<std::int64_t>& d = s.wide;
  for (std::size_t q = begin; q < end; ++q) {
    const std::size_t lo = p.starts[q], hi = p.ends[q];
    if (hi <= lo) continue;
    d.resize(hi - lo);
    const std::span<const std::uint8_t> query = qb.subspan(q * dim, dim);
    for (std::size_t c = lo; c < hi; ++c) d[c - lo] = descriptor_distance_l2_squared(query, cb.subspan(c * dim, dim));
    const auto [at, value] = first_minimum(d.data(), d.size());
    if (at == d.size() || value > p.limit) continue;
    if (!p.filter || p.filter->keeps(q, lo + at))
      accept(p, q, lo + at, value);
    else
      pick_after_nearest(p, q, d.data(), d.size(), at, s, false);
  }
}

// Lanes of running minima: the first strict minimum of each lane's candidates with its row.
struct LaneMin {
  __m256i value, row;
};

__attribute__((target("avx2"))) inline void lane_update(LaneMin& m, __m256i d, __m256i cand, __m256i lo, __m256i hi) {
  // A lane whose candidate lies outside its query's window takes no part.
  const __m256i inside = _mm256_andnot_si256(_mm256_cmpgt_epi32(lo, cand), _mm256_cmpgt_epi32(hi, cand));
  const __m256i better = _mm256_and_si256(inside, _mm256_cmpgt_epi32(m.value, d));
  m.value = _mm256_blendv_epi8(m.value, d, better);
  m.row = _mm256_blendv_epi8(m.row, cand, better);
}

// The better of the lane minima listed, by value then row: (row, value), value NO_BEST when none.
std::pair<std::size_t, std::int64_t> settle(const std::int32_t* values, const std::int32_t* rows, std::size_t count) {
  std::int32_t value = NO_BEST32, row = 0;
  for (std::size_t j = 0; j < count; ++j)
    if (values[j] < value || (values[j] == value && values[j] != NO_BEST32 && rows[j] < row)) {
      value = values[j];
      row = rows[j];
    }
  if (value == NO_BEST32) return {0, NO_BEST};
  return {static_cast<std::size_t>(row), value};
}

// The squared distances of query q to its whole window, in window order.
__attribute__((target("avx2"))) void window_distances(const Problem& p, std::size_t q, std::vector<std::int32_t>& out) {
  const SearchRows& wq = p.queries;
  const SearchRows& wc = p.candidates;
  const std::int32_t* cn = wc.norms();
  const std::size_t lo = p.starts[q], hi = p.ends[q];
  out.resize(hi - lo + 8);
  const __m256i nq = _mm256_set1_epi32(wq.norms()[q]);
  alignas(32) std::int32_t lanes[8];
  for (std::size_t c = lo; c < hi; c += 8) {
    const std::int16_t* cr[8];
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t r = std::min(c + j, hi - 1);
      cr[j] = wc.wide_row(r);
      lanes[j] = cn[r];
    }
    const __m256i dots = dots_1x8(wq.wide_row(q), cr, wq.stride());
    const __m256i nc = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    const __m256i d = _mm256_sub_epi32(_mm256_add_epi32(nq, nc), _mm256_slli_epi32(dots, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + (c - lo)), d);
  }
}

// The answer of query q from its window's nearest (row, distance): accepted as it is unless a filter
// turns it down, and then the filter's pick from the rest of the window.
void finish(const Problem& p, std::size_t q, std::pair<std::size_t, std::int64_t> nearest, Scratch& s) {
  if (nearest.second == NO_BEST || nearest.second > p.limit) return;
  if (!p.filter || p.filter->keeps(q, nearest.first)) return accept(p, q, nearest.first, nearest.second);
  window_distances(p, q, s.dists);
  pick_after_nearest(p, q, s.dists.data(), p.ends[q] - p.starts[q], nearest.first - p.starts[q], s, true);
}

__attribute__((target("avx2"))) void simd_range(const Problem& p, std::size_t begin, std::size_t end, Scratch& s) {
  const SearchRows& wq = p.queries;
  const SearchRows& wc = p.candidates;
  const std::size_t stride = wq.stride();
  const std::int32_t* qn = wq.norms();
  const std::int32_t* cn = wc.norms();
  alignas(32) std::int32_t lanes[8], rows8[8];
  std::size_t q = begin;
  while (q < end) {
    if (p.ends[q] <= p.starts[q]) {
      ++q;
      continue;
    }
    // Up to four neighbouring queries whose windows nearly coincide, as neighbours in a sweep do.
    std::size_t group = 1, lo = p.starts[q], hi = p.ends[q], widest = hi - lo;
    while (group < 4 && q + group < end) {
      const std::size_t a = p.starts[q + group], b = p.ends[q + group];
      if (b <= a) break;
      const std::size_t nlo = std::min(lo, a), nhi = std::max(hi, b), nwide = std::max(widest, b - a);
      if (nhi - nlo > nwide + 32) break;
      lo = nlo;
      hi = nhi;
      widest = nwide;
      ++group;
    }
    const auto at = [&](std::size_t g) { return q + std::min(g, group - 1); };
    if (group == 1) {
      const __m256i nq = _mm256_set1_epi32(qn[q]);
      const __m256i wlo = _mm256_set1_epi32(static_cast<std::int32_t>(p.starts[q]));
      const __m256i whi = _mm256_set1_epi32(static_cast<std::int32_t>(p.ends[q]));
      LaneMin m{_mm256_set1_epi32(NO_BEST32), _mm256_setzero_si256()};
      __m256i cand = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(lo)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      for (std::size_t c = lo; c < hi; c += 8) {
        const std::int16_t* cr[8];
        for (std::size_t j = 0; j < 8; ++j) {
          const std::size_t r = std::min(c + j, hi - 1);
          cr[j] = wc.wide_row(r);
          lanes[j] = cn[r];
        }
        const __m256i dots = dots_1x8(wq.wide_row(q), cr, stride);
        const __m256i nc = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
        const __m256i d = _mm256_sub_epi32(_mm256_add_epi32(nq, nc), _mm256_slli_epi32(dots, 1));
        lane_update(m, d, cand, wlo, whi);
        cand = _mm256_add_epi32(cand, _mm256_set1_epi32(8));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m.value);
      _mm256_store_si256(reinterpret_cast<__m256i*>(rows8), m.row);
      finish(p, q, settle(lanes, rows8, 8), s);
      q += 1;
      continue;
    }
    // Lane 2g + j holds query g against the even (j = 0) or odd (j = 1) candidates.
    const __m256i nq = _mm256_setr_epi32(qn[at(0)], qn[at(0)], qn[at(1)], qn[at(1)], qn[at(2)], qn[at(2)], qn[at(3)], qn[at(3)]);
    alignas(32) std::int32_t bounds[2][8];
    for (std::size_t g = 0; g < 4; ++g)
      for (std::size_t j = 0; j < 2; ++j) {
        bounds[0][2 * g + j] = g < group ? static_cast<std::int32_t>(p.starts[q + g]) : 0;
        bounds[1][2 * g + j] = g < group ? static_cast<std::int32_t>(p.ends[q + g]) : 0;
      }
    const __m256i wlo = _mm256_load_si256(reinterpret_cast<const __m256i*>(bounds[0]));
    const __m256i whi = _mm256_load_si256(reinterpret_cast<const __m256i*>(bounds[1]));
    const std::int16_t *q0 = wq.wide_row(at(0)), *q1 = wq.wide_row(at(1)), *q2 = wq.wide_row(at(2)),
                       *q3 = wq.wide_row(at(3));
    LaneMin m{_mm256_set1_epi32(NO_BEST32), _mm256_setzero_si256()};
    __m256i cand = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(lo)), _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1));
    for (std::size_t c = lo; c < hi; c += 2) {
      const std::size_t c1 = std::min(c + 1, hi - 1);
      const __m256i dots = dots_4x2(q0, q1, q2, q3, wc.wide_row(c), wc.wide_row(c1), stride);
      const __m256i nc = _mm256_setr_epi32(cn[c], cn[c1], cn[c], cn[c1], cn[c], cn[c1], cn[c], cn[c1]);
      const __m256i d = _mm256_sub_epi32(_mm256_add_epi32(nq, nc), _mm256_slli_epi32(dots, 1));
      lane_update(m, d, cand, wlo, whi);
      cand = _mm256_add_epi32(cand, _mm256_set1_epi32(2));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m.value);
    _mm256_store_si256(reinterpret_cast<__m256i*>(rows8), m.row);
    for (std::size_t g = 0; g < group; ++g)
      finish(p, q + g, settle(lanes + 2 * g, rows8 + 2 * g, 2), s);
    q += group;
  }
}

}  // namespace

SearchRows::SearchRows(std::span<const std::uint8_t> rows, std::size_t n, std::size_t dim, bool allow_simd)
    : rows_(rows), n_(n), dim_(dim) {
  ORVANE_CHECK(rows.size() / std::max<std::size_t>(dim, 1) >= n, "index out of range: descriptors are shorter than their count");
  // Row indexes must fit the kernel's 32-bit lanes too.
  if (!allow_simd || !cpu_has_avx2() || dim == 0 || dim > MAX_SIMD_DIM || n >= (std::size_t{1} << 31)) return;
  stride_ = (dim + 15) / 16 * 16;
  values_.reset(new std::int16_t[n * stride_]);
  norms_.reset(new std::int32_t[n]);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t r = range.begin(); r < range.end(); ++r) {
      const std::uint8_t* src = rows.data() + r * dim;
      std::int16_t* dst = values_.get() + r * stride_;
      std::int32_t norm = 0;
      for (std::size_t d = 0; d < dim; ++d) {
        dst[d] = src[d];
        norm += std::int32_t{src[d]} * src[d];
      }
      std::fill(dst + dim, dst + stride_, std::int16_t{0});
      norms_[r] = norm;
    }
  });
}

std::vector<WindowMatch> nearest_in_windows(const SearchRows& queries, const SearchRows& candidates,
                                            std::span<const std::size_t> starts, std::span<const std::size_t> ends,
                                            std::int64_t limit, const CandidateFilter* filter) {
  const std::size_t nq = queries.size();
  ORVANE_CHECK(queries.dim() == candidates.dim() && queries.wide() == candidates.wide(),
               "query and candidate rows must share their length and kernel");
  ORVANE_CHECK(starts.size() >= nq && ends.size() >= nq, "index out of range: fewer windows than queries");
  std::size_t total = 0;
  for (std::size_t q = 0; q < nq; ++q) {
    ORVANE_CHECK(ends[q] <= candidates.size(), "index out of range: a window ends beyond the candidates");
    if (ends[q] > starts[q]) total += ends[q] - starts[q];
  }
  std::vector<WindowMatch> out;
  if (nq == 0 || queries.dim() == 0 || total == 0) return out;
  std::vector<std::uint32_t> rows(nq, NO_ROW);
  std::vector<std::int64_t> best(nq, NO_BEST);
  const Problem p{queries, candidates, starts, ends, limit, filter, rows.data(), best.data()};
  // Enough queries per task to amortise it: about 2^16 distances.
  const std::size_t mean_window = std::max<std::size_t>(total / nq, 1);
  const std::size_t grain = std::clamp<std::size_t>(65536 / mean_window, 4, 512);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nq, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch s;
    if (queries.wide())
      simd_range(p, r.begin(), r.end(), s);
    else
      plain_range(p, r.begin(), r.end(), s);
  });
  for (std::size_t q = 0; q < nq; ++q)
    if (rows[q] != NO_ROW) out.push_back({static_cast<std::uint32_t>(q), rows[q], best[q]});
  return out;
}

}  // namespace orvane_core::features::feature_match::window_search
