/*
 * Checks nearest_in_windows against a brute-force answer computed straight from its definition.
 * make_problem draws random descriptor rows and candidate windows from a seeded generator,
 * reference sorts each window by distance and takes the first candidate allowed, and run does the
 * same search through SearchRows with either kernel choice. The tests then compare whole result
 * lists, so query order, chosen row and distance must all agree. Special cases cover deep
 * rejection by a filter, thread counts and row lengths around the bound of the wide kernel.
 */
#include "orvane_core/features/feature_match/window_search.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

namespace orvane_core::features::feature_match::window_search {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Rows lie end to end, so row i starts at byte i * dim. The differences are signed: bytes 3 and
// 255 give -252 and add 63504.
std::int64_t squared_distance(const Bytes& a, std::size_t i, const Bytes& b, std::size_t j, std::size_t dim) {
  std::int64_t s = 0;
  for (std::size_t k = 0; k < dim; ++k) {
    const std::int64_t d = std::int64_t{a[i * dim + k]} - std::int64_t{b[j * dim + k]};
    s += d * d;
  }
  return s;
}

// Keeps a pseudo-random share of the pairs, the same answer for the same pair on any thread.
class HashFilter final : public CandidateFilter {
public:
  explicit HashFilter(std::uint32_t reject_in_16) : reject_(reject_in_16) {}
  bool keeps(std::size_t q, std::size_t c) const override {
    std::uint64_t h = (q * 0x9E3779B97F4A7C15ull) ^ (c + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    // The low four bits run from 0 to 15, so a reject count of 0 keeps every pair, 16 keeps none,
    // and 14 keeps only the values 14 and 15, about one pair in eight.
    return (h & 15u) >= reject_;
  }

private:
  std::uint32_t reject_;
};

// The answer by definition: the candidates of each window in order of distance, ties by row, and the
// first one the filter keeps, if it lies within the limit.
std::vector<WindowMatch> reference(const Bytes& q, std::size_t nq, const Bytes& c, std::size_t dim,
                                   const std::vector<std::size_t>& starts, const std::vector<std::size_t>& ends,
                                   std::int64_t limit, const CandidateFilter* filter) {
  std::vector<WindowMatch> out;
  for (std::size_t i = 0; i < nq; ++i) {
    // Pairs compare by distance first and by row second, so the plain sort already puts the lowest
    // row first among equals.
    std::vector<std::pair<std::int64_t, std::size_t>> all;
    for (std::size_t j = starts[i]; j < ends[i]; ++j) all.push_back({squared_distance(q, i, c, j, dim), j});
    std::sort(all.begin(), all.end());
    for (const auto& [d, j] : all) {
      // Distances only grow from here, so no later candidate can qualify either. A distance equal
      // to the limit still counts.
      if (d > limit) break;
      if (filter && !filter->keeps(i, j)) continue;
      out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), d});
      break;
    }
  }
  return out;
}

// One search input: nq and nc rows of dim bytes stored end to end, and for query i the half-open
// candidate window from starts[i] to ends[i].
struct Problem {
  std::size_t nq = 0, nc = 0, dim = 0;
  Bytes q, c;
  std::vector<std::size_t> starts, ends;
};

// Windows as a sweep makes them (sliding, mostly the same width) or scattered, some empty.
Problem make_problem(std::mt19937_64& rng, std::size_t nq, std::size_t nc, std::size_t dim, int max_byte,
                     bool sliding, std::size_t width) {
  Problem p{nq, nc, dim, Bytes(nq * dim), Bytes(nc * dim), std::vector<std::size_t>(nq), std::vector<std::size_t>(nq)};
  // Drawn as int because the standard distribution does not accept byte types. A small max_byte
  // leaves few distinct values and so produces many equal distances.
  std::uniform_int_distribution<int> byte(0, max_byte);
  for (auto& v : p.q) v = static_cast<std::uint8_t>(byte(rng));
  for (auto& v : p.c) v = static_cast<std::uint8_t>(byte(rng));
  // nc itself can be drawn, since a window end is exclusive and a window may also start behind the
  // last row.
  std::uniform_int_distribution<std::size_t> any(0, nc);
  for (std::size_t i = 0; i < nq; ++i) {
    if (sliding) {
      // Starts never decrease and spread over all candidates: with 300 queries and 1200
      // candidates, query 10 starts at row 40.
      const std::size_t start = std::min(nc, i * nc / std::max<std::size_t>(nq, 1));
      p.starts[i] = start;
      p.ends[i] = std::min(nc, start + width - (rng() % 3 == 0 ? rng() % 3 : 0));
    } else {
      std::size_t a = any(rng), b = any(rng);
      if (a > b) std::swap(a, b);
      if (rng() % 8 == 0) b = a;  // empty
      p.starts[i] = a;
      p.ends[i] = b;
    }
  }
  return p;
}

std::vector<WindowMatch> run(const Problem& p, bool simd, std::int64_t limit, const CandidateFilter* f) {
  // Both sets get the same kernel choice, as the search requires. They borrow the bytes of p,
  // which outlives them here.
  const SearchRows rq(p.q, p.nq, p.dim, simd), rc(p.c, p.nc, p.dim, simd);
  return nearest_in_windows(rq, rc, p.starts, p.ends, limit, f);
}

TEST(WindowSearch, BothKernelsGiveTheDefinedNearestWithTiesLimitsAndFilters) {
  std::mt19937_64 rng(64);
  const HashFilter none_rejected(0), some(5), most(14), all(16);
  const std::vector<const CandidateFilter*> filters{nullptr, &none_rejected, &some, &most, &all};
  for (const std::size_t dim : {1, 3, 15, 16, 17, 31, 64, 128, 129, 300}) {
    for (const int max_byte : {1, 3, 255}) {
      for (const bool sliding : {true, false}) {
        const std::size_t width = 1 + rng() % 70;
        const Problem p = make_problem(rng, 40 + rng() % 60, 30 + rng() % 120, dim, max_byte, sliding, width);
        // No limit, exact duplicates only, and a third of the largest possible distance: dim 16
        // with bytes up to 3 gives 16 * 9 / 3 = 48.
        for (const std::int64_t limit :
             {std::numeric_limits<std::int64_t>::max(), std::int64_t{0}, static_cast<std::int64_t>(dim) * max_byte * max_byte / 3}) {
          for (const CandidateFilter* f : filters) {
            const auto want = reference(p.q, p.nq, p.c, dim, p.starts, p.ends, limit, f);
            // Each kernel is held against the reference, not against the other, so an error common
            // to both would still show.
            EXPECT_EQ(run(p, true, limit, f), want) << "dim " << dim << " bytes " << max_byte << " limit " << limit;
            EXPECT_EQ(run(p, false, limit, f), want) << "dim " << dim << " bytes " << max_byte << " limit " << limit;
          }
        }
      }
    }
  }
}

TEST(WindowSearch, WholeWindowsRejectedLongAfterTheNearest) {
  // Wide windows over few distinct values: many ties, and a filter that turns down most of them, so the
  // answer lies deep in distance order.
  std::mt19937_64 rng(7);
  // Keeps about one pair in sixteen. With 24 bytes of 0 to 2 no distance exceeds 96, so wide
  // windows are full of ties.
  const HashFilter most(15);
  for (const std::size_t width : {8, 200, 1000}) {
    const Problem p = make_problem(rng, 300, 1200, 24, 2, true, width);
    const auto want = reference(p.q, p.nq, p.c, p.dim, p.starts, p.ends, std::numeric_limits<std::int64_t>::max(), &most);
    EXPECT_EQ(run(p, true, std::numeric_limits<std::int64_t>::max(), &most), want) << width;
    EXPECT_EQ(run(p, false, std::numeric_limits<std::int64_t>::max(), &most), want) << width;
  }
}

TEST(WindowSearch, SameAnswerOnOneThreadAndEight) {
  std::mt19937_64 rng(8);
  const HashFilter some(6);
  const Problem p = make_problem(rng, 5000, 5000, 128, 255, true, 300);
  for (const CandidateFilter* f : {static_cast<const CandidateFilter*>(nullptr), static_cast<const CandidateFilter*>(&some)}) {
    std::vector<WindowMatch> one, eight;
    {
      // The limit holds while this object lives. The block ends it before the next one is made,
      // because TBB applies the smallest of the limits active together.
      tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
      one = run(p, true, std::numeric_limits<std::int64_t>::max(), f);
    }
    {
      tbb::global_control c(tbb::global_control::max_allowed_parallelism, 8);
      eight = run(p, true, std::numeric_limits<std::int64_t>::max(), f);
    }
    EXPECT_EQ(one, eight);
    EXPECT_EQ(one.size(), p.nq);
  }
}

TEST(WindowSearch, LongRowsTakeThePlainKernel) {
  // Beyond 16384 bytes the 32-bit lanes could overflow, so the rows stay narrow; the answer is the same.
  std::mt19937_64 rng(9);
  const std::size_t dim = 16385;
  const Problem p = make_problem(rng, 6, 9, dim, 255, false, 0);
  // SIMD stays allowed by default here, so it is the row length, one byte past the bound, that
  // must turn the wide form off.
  const SearchRows rq(p.q, p.nq, dim);
  EXPECT_FALSE(rq.wide());
  const auto want = reference(p.q, p.nq, p.c, dim, p.starts, p.ends, std::numeric_limits<std::int64_t>::max(), nullptr);
  EXPECT_EQ(run(p, true, std::numeric_limits<std::int64_t>::max(), nullptr), want);
}

TEST(WindowSearch, ExtremeBytesStayExact) {
  // All-255 against all-0 rows: the largest distances the 32-bit lanes hold.
  const std::size_t dim = 16384;
  const Bytes q(2 * dim, 255), c(3 * dim, 0);
  const std::vector<std::size_t> starts{0, 1}, ends{3, 3};
  const SearchRows rq(q, 2, dim), rc(c, 3, dim);
  const auto m = nearest_in_windows(rq, rc, starts, ends, std::numeric_limits<std::int64_t>::max(), nullptr);
  // 16384 * 65025 = 1065369600, which is still below 2^31.
  const std::int64_t d = std::int64_t{dim} * 255 * 255;
  // All candidates tie, so each query must get the first row of its own window: 0 for the first
  // and 1 for the second.
  EXPECT_EQ(m, (std::vector<WindowMatch>{{0, 0, d}, {1, 1, d}}));
}

}  // namespace
}  // namespace orvane_core::features::feature_match::window_search
