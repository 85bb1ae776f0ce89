#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvane_core::features::feature_match::window_search {

// Decides lazily whether a candidate may be matched to a query; called from several threads at once.
class CandidateFilter {
public:
  virtual ~CandidateFilter() = default;
  virtual bool keeps(std::size_t query, std::size_t candidate) const = 0;
};

struct WindowMatch {
  std::uint32_t query = 0;
  std::uint32_t candidate = 0;
  std::int64_t dist_sq = 0;
  bool operator==(const WindowMatch&) const = default;
};

// Descriptor rows (n rows of `dim` bytes, borrowed) made ready once for any number of window searches:
// for the AVX2 kernel, widened to 16 bits and padded, with their exact squared norms. `allow_simd`
// false keeps to the plain kernel; both give the same integers.
class SearchRows {
public:
  SearchRows(std::span<const std::uint8_t> rows, std::size_t n, std::size_t dim, bool allow_simd = true);
  std::size_t size() const { return n_; }
  std::size_t dim() const { return dim_; }
  bool wide() const { return stride_ > 0; }
  std::span<const std::uint8_t> bytes() const { return rows_; }
  const std::int16_t* wide_row(std::size_t r) const { return values_.get() + r * stride_; }
  std::size_t stride() const { return stride_; }
  const std::int32_t* norms() const { return norms_.get(); }

private:
  std::span<const std::uint8_t> rows_;
  std::size_t n_ = 0, dim_ = 0, stride_ = 0;
  std::unique_ptr<std::int16_t[]> values_;  // every element written by the constructor
  std::unique_ptr<std::int32_t[]> norms_;
};

// For each query row q the nearest candidate row of its window [starts[q], ends[q]) by exact squared
// distance, the lowest row among equals; with `filter` only among the candidates it keeps (asked in
// order of distance, so usually about a few). A query whose best lies above `limit`, or whose window is
// empty, gets nothing. Queries run in parallel; the result is ascending by query and depends neither
// on the thread count nor on the kernel. Both row sets must have the same `dim` and kernel choice.
std::vector<WindowMatch> nearest_in_windows(const SearchRows& queries, const SearchRows& candidates,
                                            std::span<const std::size_t> starts, std::span<const std::size_t> ends,
                                            std::int64_t limit, const CandidateFilter* filter);

}  // namespace orvane_core::features::feature_match::window_search
