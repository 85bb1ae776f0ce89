/*
 * Finds, for each keypoint row, the same-image rows lying within that row's reach. The batch entry
 * point refuses mismatched columns, oversized counts and negative reaches, then builds one record
 * per image with its rows sorted by x. Each image's rows are cut into tasks, and a task narrows
 * candidates by binary search on x before testing the exact distance. Tasks read the shared
 * records and write only their own result slot, so joining the slots in task order gives the same
 * output with or without the pool.
 */
#include "orvane_core/spatial/keypoint_reach.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_core::spatial::keypoint_reach {

namespace {

constexpr std::uint64_t kRowLimit = 4294967295u;

// Positional shortest decimal, whole values without a fraction, infinities as inf / -inf.
std::string reach_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return orvane_core_base::numeric::plain_decimal(orvane_core_base::numeric::shortest_digits(v));
}

// Numbers ascending, NaN after every number, NaNs equal.
bool x_less(double a, double b) {
  // NaN needs its own rule: with plain < it would be equivalent to every number, which breaks the
  // strict weak order that the sort and both binary searches rely on.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

std::string KeypointReachError::message() const {
  switch (kind) {
    case Kind::LengthMismatch:
      return fmt::format("image_of_row states {} rows, xy_px {} and reach_px {}", rows, xy_rows, reach_rows);
    case Kind::NegativeReach:
      return fmt::format("row {} states a negative reach {}", row, reach_text(reach));
    case Kind::TooManyRows:
      return fmt::format("image_of_row states {} rows, more than the {} the search can index", rows,
                         kRowLimit);
  }
  return {};
}

// Looks at the count alone, so the limit can be checked without any rows being built.
std::expected<void, KeypointReachError> check_row_count(std::uint64_t n) {
  if (n > kRowLimit) {
    KeypointReachError e;
    e.kind = KeypointReachError::Kind::TooManyRows;
    e.rows = n;
    return std::unexpected(e);
  }
  return {};
}

std::vector<ImageRows> group_by_image(const KeypointRows& in) {
  const std::size_t n = in.image_of_row.size();
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Stability keeps equal images in input order, which is what makes each record's rows ascending.
  // Images {1, 0, 1, 0} give order {1, 3, 0, 2} and starts {0, 2, 4}.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return in.image_of_row[a] < in.image_of_row[b]; });
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p < n; ++p)
    if (p == 0 || in.image_of_row[order[p]] != in.image_of_row[order[p - 1]]) starts.push_back(p);
  // The closing n lets run r always end at starts[r + 1]. With no rows it is the only entry, so
  // there are zero runs.
  starts.push_back(n);
  const std::size_t runs = starts.size() - 1;
  std::vector<ImageRows> out(runs);
  tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
    ImageRows& img = out[r];
    const std::size_t m = starts[r + 1] - starts[r];
    img.rows.reserve(m);
    img.x.reserve(m);
    img.y.reserve(m);
    img.reach.reserve(m);
    for (std::size_t p = starts[r]; p < starts[r + 1]; ++p) {
      const std::uint32_t t = order[p];
      img.rows.push_back(t);
      // Widened before doubling, since 2 * t in 32 bits would wrap from row 2^31 on.
      img.x.push_back(in.xy_px[2 * std::size_t{t}]);
      img.y.push_back(in.xy_px[2 * std::size_t{t} + 1]);
      img.reach.push_back(in.reach_px[t]);
    }
    img.by_x.resize(m);
    std::iota(img.by_x.begin(), img.by_x.end(), 0u);
    // Local indexes follow row order, so stability here settles equal x by row.
    std::stable_sort(img.by_x.begin(), img.by_x.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return x_less(img.x[a], img.x[b]); });
    img.sorted_x.resize(m);
    for (std::size_t k = 0; k < m; ++k) img.sorted_x[k] = img.x[img.by_x[k]];
  });
  return out;
}

ReachPairs expand(const ImageRows& img, std::size_t lo, std::size_t hi) {
  ReachPairs out;
  const auto& sx = img.sorted_x;
  for (std::size_t a = lo; a < hi; ++a) {
    const double r = img.reach[a];
    // An infinite or NaN reach asks for nothing, but the row stays in by_x and other rows can
    // still find it.
    if (!std::isfinite(r)) continue;
    const double x = img.x[a];
    const double y = img.y[a];
    const double left = x - r;
    const double right = x + r;
    // First position not less than x − r; first position greater than x + r (NaN lies above all).
    const auto first = std::lower_bound(sx.begin(), sx.end(), left, x_less) - sx.begin();
    // With a finite reach, right is NaN only when x is. The range then holds just the rows whose x
    // is NaN, and the distance test drops them.
    const auto last = std::isnan(right) ? static_cast<std::ptrdiff_t>(sx.size())
                                        : std::upper_bound(sx.begin(), sx.end(), right, x_less) - sx.begin();
    for (auto p = first; p < last; ++p) {
      const std::uint32_t b = img.by_x[static_cast<std::size_t>(p)];
      // Compares indexes, not positions, so a different row at the same spot is still reported, at
      // distance 0.
      if (b == a) continue;
      const double dx = img.x[b] - x;
      const double dy = img.y[b] - y;
      const double d = std::sqrt(dx * dx + dy * dy);
      // Inclusive, and false for a NaN distance. Only the asking row's reach counts: from (0, 0)
      // to (3, 4) d is 5, so reach 5 finds the row and 4.9 does not.
      if (r >= d) {
        out.i.push_back(img.rows[a]);
        out.j.push_back(img.rows[b]);
        out.d_px.push_back(d);
      }
    }
  }
  return out;
}

std::expected<ReachPairs, KeypointReachError> pairs_within_reach(const KeypointRows& rows) {
  return pairs_within_reach_batch(rows, 256, true);
}

std::expected<ReachPairs, KeypointReachError> pairs_within_reach_batch(const KeypointRows& in,
                                                                       std::size_t rows_per_task,
                                                                       bool parallel) {
  const std::size_t n = in.image_of_row.size();
  // Comes before the empty return, so an empty image column with leftover positions is refused,
  // and before the reach loop, which indexes reach_px up to n.
  if (in.xy_px.size() != 2 * n || in.reach_px.size() != n) {
    KeypointReachError e;
    e.kind = KeypointReachError::Kind::LengthMismatch;
    e.rows = n;
    e.xy_rows = in.xy_px.size() / 2;
    e.reach_rows = in.reach_px.size();
    return std::unexpected(e);
  }
  if (n == 0) return ReachPairs{};
  if (auto ok = check_row_count(n); !ok) return std::unexpected(ok.error());
  for (std::size_t t = 0; t < n; ++t) {
    // The first offending row is the one reported. Both -0.0 and NaN pass this comparison.
    if (in.reach_px[t] < 0.0) {
      KeypointReachError e;
      e.kind = KeypointReachError::Kind::NegativeReach;
      e.row = t;
      e.reach = in.reach_px[t];
      return std::unexpected(e);
    }
  }
  const std::vector<ImageRows> images = group_by_image(in);
  // A step of zero would keep the task loop below from advancing.
  const std::size_t k = std::max<std::size_t>(rows_per_task, 1);
  struct Task {
    std::size_t image, lo, hi;
  };
  std::vector<Task> tasks;
  for (std::size_t im = 0; im < images.size(); ++im) {
    const std::size_t m = images[im].rows.size();
    // A task never spans two images. With m = 600 and k = 256 the ranges are 0..256, 256..512 and
    // 512..600, upper ends excluded.
    for (std::size_t lo = 0; lo < m; lo += k) tasks.push_back({im, lo, std::min(lo + k, m)});
  }
  std::vector<ReachPairs> results(tasks.size());
  auto run = [&](std::size_t t) { results[t] = expand(images[tasks[t].image], tasks[t].lo, tasks[t].hi); };
  if (parallel) {
    tbb::parallel_for(std::size_t{0}, tasks.size(), run);
  } else {
    for (std::size_t t = 0; t < tasks.size(); ++t) run(t);
  }
  std::size_t total = 0;
  for (const auto& r : results) total += r.i.size();
  ReachPairs out;
  out.i.reserve(total);
  out.j.reserve(total);
  out.d_px.reserve(total);
  // Task order is image order, then asking-row order, whichever task finished first.
  for (const auto& r : results) {
    out.i.insert(out.i.end(), r.i.begin(), r.i.end());
    out.j.insert(out.j.end(), r.j.begin(), r.j.end());
    out.d_px.insert(out.d_px.end(), r.d_px.begin(), r.d_px.end());
  }
  return out;
}

}  // namespace orvane_core::spatial::keypoint_reach
