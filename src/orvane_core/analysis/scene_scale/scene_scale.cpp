#include "orvane_core/analysis/scene_scale/scene_scale.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/numeric/chacha12.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::analysis::scene_scale {

using orvane_core_base::numeric::ChaCha12Rng;
using reconstruction::Point3D;

namespace {

bool is_finite_scene_point(const Point3D& p) { return p.position_xyzw[3] != 0.0; }

// Unsigned keys in the total order of doubles, so a plain integer selection ranks NaNs and signed zeros
// as a sort under total_order_less would.
std::uint64_t order_key(double x) {
  return static_cast<std::uint64_t>(orvane_core_base::numeric::total_order_key(x)) ^ (std::uint64_t{1} << 63);
}

double from_order_key(std::uint64_t key) {
  // The sign-dependent flip leaves the sign bit alone, so applying it again undoes it.
  const auto bits = static_cast<std::int64_t>(key ^ (std::uint64_t{1} << 63));
  return std::bit_cast<double>(bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1));
}

// Work on the pool goes in fixed blocks combined in block order, so every answer is the same bits at
// any thread count.
constexpr std::size_t kBlock = std::size_t{1} << 15;

std::size_t block_count(std::size_t n) { return (n + kBlock - 1) / kBlock; }

template <class F>
void for_blocks(std::size_t n, F&& f) {
  tbb::parallel_for(std::size_t{0}, block_count(n), [&](std::size_t b) { f(b * kBlock, std::min(n, (b + 1) * kBlock)); });
}

// The x, y, z of the finite points, in slot order, as T.
template <class T>
std::vector<T> finite_coordinates(std::span<const Point3D> points) {
  const std::size_t nb = block_count(points.size());
  std::vector<std::size_t> offset(nb + 1, 0);
  for_blocks(points.size(), [&](std::size_t first, std::size_t last) {
    std::size_t c = 0;
    for (std::size_t i = first; i < last; ++i) c += is_finite_scene_point(points[i]);
    offset[first / kBlock + 1] = c;
  });
  for (std::size_t b = 0; b < nb; ++b) offset[b + 1] += offset[b];
  std::vector<T> xyz(3 * offset[nb]);
  for_blocks(points.size(), [&](std::size_t first, std::size_t last) {
    T* out = xyz.data() + 3 * offset[first / kBlock];
    for (std::size_t i = first; i < last; ++i)
      if (is_finite_scene_point(points[i]))
        for (int a = 0; a < 3; ++a) *out++ = static_cast<T>(points[i].position_xyzw[a]);
  });
  return xyz;
}

// Counts of one 16-bit digit of the keys, summed over fixed blocks.
void digit_counts(const std::vector<std::uint64_t>& keys, int shift, std::vector<std::uint32_t>& counts) {
  const std::size_t nb = block_count(keys.size());
  if (nb <= 1) {
    std::fill(counts.begin(), counts.end(), 0u);
    for (const std::uint64_t x : keys) ++counts[(x >> shift) & 0xFFFF];
    return;
  }
  std::vector<std::vector<std::uint32_t>> part(nb);
  for_blocks(keys.size(), [&](std::size_t first, std::size_t last) {
    auto& c = part[first / kBlock];
    c.assign(std::size_t{1} << 16, 0u);
    for (std::size_t i = first; i < last; ++i) ++c[(keys[i] >> shift) & 0xFFFF];
  });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, counts.size(), 4096), [&](const auto& r) {
    for (std::size_t d = r.begin(); d < r.end(); ++d) {
      std::uint32_t t = 0;
      for (const auto& c : part) t += c[d];
      counts[d] = t;
    }
  });
}

// The keys whose digit is `digit`, in order, into `keys` (shortened to them).
void keep_digit(std::vector<std::uint64_t>& keys, int shift, std::size_t digit) {
  const std::size_t nb = block_count(keys.size());
  std::vector<std::size_t> offset(nb + 1, 0);
  for_blocks(keys.size(), [&](std::size_t first, std::size_t last) {
    std::size_t c = 0;
    for (std::size_t i = first; i < last; ++i) c += ((keys[i] >> shift) & 0xFFFF) == digit;
    offset[first / kBlock + 1] = c;
  });
  for (std::size_t b = 0; b < nb; ++b) offset[b + 1] += offset[b];
  std::vector<std::uint64_t> kept(offset[nb]);
  for_blocks(keys.size(), [&](std::size_t first, std::size_t last) {
    std::uint64_t* out = kept.data() + offset[first / kBlock];
    for (std::size_t i = first; i < last; ++i)
      if (((keys[i] >> shift) & 0xFFFF) == digit) *out++ = keys[i];
  });
  keys = std::move(kept);
}

// The k-th smallest key (k < keys.size()), by most-significant-digit radix selection: each pass counts
// one 16-bit digit and keeps only the bucket holding rank k, so most data is read once or twice.
// `keys` is left reordered and shortened.
std::uint64_t select_kth(std::vector<std::uint64_t>& keys, std::size_t k) {
  constexpr std::size_t kSmall = 512;
  std::vector<std::uint32_t> counts(std::size_t{1} << 16);
  for (int shift = 48; shift >= 0 && keys.size() > kSmall; shift -= 16) {
    digit_counts(keys, shift, counts);
    std::size_t digit = 0, before = 0;
    while (before + counts[digit] <= k) before += counts[digit++];
    if (counts[digit] == keys.size()) continue;
    keep_digit(keys, shift, digit);
    k -= before;
  }
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
  return keys[k];
}

// For each sampled point, the squared distance (summed in float as the k-d tree sums it) to the second
// nearest of all points, itself included: the distance the tree's two-nearest search yields. A uniform
// grid finds it exactly without indexing every point in a tree. Returns false, leaving the work to the
// tree, for coordinates whose squares could overflow or underflow and for clustered clouds whose grid
// search would cost more than building the tree.
bool second_nearest_by_grid(const std::vector<float>& xyz, std::size_t n, std::span<const std::uint32_t> sample,
                            std::vector<float>& out) {
  constexpr double kMaxCoordinate = 1e18, kMinCell = 1e-12;
  double lo[3], hi[3];
  // Minimum and maximum are exact in any order; each block keeps its own and the blocks fold in order.
  struct Box {
    double lo[3], hi[3];
    bool ok = true;
  };
  std::vector<Box> boxes(block_count(n));
  for_blocks(n, [&](std::size_t first, std::size_t last) {
    Box& b = boxes[first / kBlock];
    for (int a = 0; a < 3; ++a) b.lo[a] = b.hi[a] = xyz[3 * first + a];
    for (std::size_t i = first; i < last; ++i)
      for (int a = 0; a < 3; ++a) {
        const double v = xyz[3 * i + a];
        if (!(std::abs(v) <= kMaxCoordinate)) b.ok = false;  // also NaN and ±∞
        b.lo[a] = std::min(b.lo[a], v);
        b.hi[a] = std::max(b.hi[a], v);
      }
  });
  for (int a = 0; a < 3; ++a) lo[a] = hi[a] = xyz[a];
  for (const Box& b : boxes) {
    if (!b.ok) return false;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], b.lo[a]);
      hi[a] = std::max(hi[a], b.hi[a]);
    }
  }
  const double ext[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  const double widest = std::max({ext[0], ext[1], ext[2]});
  if (!(widest > 0.0)) return false;
  const auto cells_along = [&](double h, int a) { return std::floor(ext[a] / h) + 1.0; };
  const auto cells_for = [&](double h) { return cells_along(h, 0) * cells_along(h, 1) * cells_along(h, 2); };
  // A few points a cell, and a cell table small enough to stay in cache while it is filled.
  const double target = static_cast<double>(std::clamp<std::size_t>(n / 4, 2, std::size_t{1} << 19));
  double h_lo = widest / (target + 1.0), h_hi = widest * 2.0;
  for (int it = 0; it < 60; ++it) {
    const double mid = std::sqrt(h_lo * h_hi);
    (cells_for(mid) <= target ? h_hi : h_lo) = mid;
  }
  const double h = h_hi;
  if (h < kMinCell) return false;
  const double inv_h = 1.0 / h;
  std::size_t dims[3];
  for (int a = 0; a < 3; ++a) dims[a] = static_cast<std::size_t>(cells_along(h, a));
  const auto cell_of = [&](const float* p, std::size_t c[3]) {
    for (int a = 0; a < 3; ++a)
      c[a] = std::min(dims[a] - 1, static_cast<std::size_t>((static_cast<double>(p[a]) - lo[a]) * inv_h));
  };
  const std::size_t n_cells = dims[0] * dims[1] * dims[2];
  const auto linear = [&](const std::size_t c[3]) { return (c[2] * dims[1] + c[1]) * dims[0] + c[0]; };
  // The points are copied cell by cell, so a cell's scan reads one run of memory. Two counting passes
  // rather than one keep the writes cache-friendly: first into coarse runs of cells, then each run into
  // its cells while it is in cache.
  constexpr int kCoarseBits = 10;
  const int fine_bits = std::max(0, static_cast<int>(std::bit_width(n_cells)) - kCoarseBits);
  const std::size_t n_coarse = ((n_cells - 1) >> fine_bits) + 1;
  struct Record {
    float p[3];
    std::uint32_t cell;
  };
  const auto cell_index = [&](std::size_t i) {
    std::size_t c[3];
    cell_of(&xyz[3 * i], c);
    return static_cast<std::uint32_t>(linear(c));
  };
  // Each block counts its points per coarse run; a block's share of a run starts after the shares of the
  // blocks before it, so the scatter keeps slot order within every run, as one pass in order would.
  const std::size_t nb = block_count(n);
  std::vector<std::uint32_t> cells(n);
  std::vector<std::vector<std::size_t>> share(nb);
  for_blocks(n, [&](std::size_t first, std::size_t last) {
    auto& c = share[first / kBlock];
    c.assign(n_coarse, 0);
    for (std::size_t i = first; i < last; ++i) {
      cells[i] = cell_index(i);
      ++c[cells[i] >> fine_bits];
    }
  });
  std::vector<std::size_t> coarse_start(n_coarse + 1, 0);
  for (std::size_t k = 0; k < n_coarse; ++k) {
    std::size_t at = coarse_start[k];
    for (auto& c : share) {
      const std::size_t m = c[k];
      c[k] = at;
      at += m;
    }
    coarse_start[k + 1] = at;
  }
  std::vector<Record> members(n);
  for_blocks(n, [&](std::size_t first, std::size_t last) {
    auto& fill = share[first / kBlock];
    for (std::size_t i = first; i < last; ++i)
      members[fill[cells[i] >> fine_bits]++] = {{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}, cells[i]};
  });
  // Each coarse run is then sorted into its cells in place, through a copy of the run; the runs are
  // apart in both arrays, so they go side by side.
  std::vector<std::uint32_t> start(n_cells + 1, 0);
  tbb::parallel_for(std::size_t{0}, n_coarse, [&](std::size_t k) {
    const std::size_t first = k << fine_bits, last = std::min(n_cells, (k + 1) << fine_bits);
    const std::vector<Record> run(members.begin() + static_cast<std::ptrdiff_t>(coarse_start[k]),
                                  members.begin() + static_cast<std::ptrdiff_t>(coarse_start[k + 1]));
    std::vector<std::uint32_t> count(last - first + 1, 0);
    for (const Record& r : run) ++count[r.cell - first + 1];
    count[0] = static_cast<std::uint32_t>(coarse_start[k]);
    for (std::size_t c = first; c < last; ++c) count[c - first + 1] += count[c - first];
    // start[c] for the run's cells; start[last] is the next run's start[first], the same value.
    std::copy(count.begin(), count.end() - 1, start.begin() + static_cast<std::ptrdiff_t>(first));
    for (const Record& r : run) members[count[r.cell - first]++] = r;
  });
  start[n_cells] = static_cast<std::uint32_t>(n);
  // Queries in cell order, so neighbouring queries find their cells still in cache.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_cell(sample.size());
  for (std::size_t s = 0; s < sample.size(); ++s) {
    std::size_t c[3];
    cell_of(&xyz[3 * std::size_t{sample[s]}], c);
    by_cell[s] = {static_cast<std::uint32_t>(linear(c)), static_cast<std::uint32_t>(s)};
  }
  std::sort(by_cell.begin(), by_cell.end());

  // Beyond this many cell and point visits the tree is cheaper. The budget only chooses the method: both
  // find the same distances, so queries share it in any order.
  std::atomic<std::int64_t> shared_budget{static_cast<std::int64_t>(4 * n + 1000 * sample.size())};
  std::atomic<bool> over{false};
  out.resize(sample.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, by_cell.size(), 256), [&](const tbb::blocked_range<std::size_t>& range) {
  for (std::size_t q_at = range.begin(); q_at < range.end() && !over.load(std::memory_order_relaxed); ++q_at) {
    const std::uint32_t s = by_cell[q_at].second;
    std::int64_t spent = 0;
    const float* q = &xyz[3 * std::size_t{sample[s]}];
    std::size_t qc[3];
    cell_of(q, qc);
    float best[2] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
    const auto visit_cell = [&](std::size_t x, std::size_t y, std::size_t z) {
      const std::size_t c = (z * dims[1] + y) * dims[0] + x;
      for (std::uint32_t m = start[c]; m < start[c + 1]; ++m) {
        const float* p = members[m].p;
        const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
        const float d2 = (dx * dx + dy * dy) + dz * dz;
        if (d2 < best[0]) {
          best[1] = best[0];
          best[0] = d2;
        } else if (d2 < best[1]) {
          best[1] = d2;
        }
      }
      spent += 1 + (start[c + 1] - start[c]);
    };
    const std::size_t reach = std::max({dims[0], dims[1], dims[2]});
    for (std::size_t r = 0;; ++r) {
      // The shell of cells at Chebyshev distance r from the query's cell, clipped to the grid.
      const auto span = [&](int a, std::size_t& first, std::size_t& last) {
        first = qc[a] >= r ? qc[a] - r : 0;
        last = std::min(dims[a] - 1, qc[a] + r);
      };
      std::size_t x0, x1, y0, y1, z0, z1;
      span(0, x0, x1);
      span(1, y0, y1);
      span(2, z0, z1);
      for (std::size_t z = z0; z <= z1; ++z)
        for (std::size_t y = y0; y <= y1; ++y) {
          const bool face = z + r == qc[2] || z == qc[2] + r || y + r == qc[1] || y == qc[1] + r;
          if (face) {
            for (std::size_t x = x0; x <= x1; ++x) visit_cell(x, y, z);
          } else {
            if (qc[0] >= r) visit_cell(qc[0] - r, y, z);
            if (r > 0 && qc[0] + r < dims[0]) visit_cell(qc[0] + r, y, z);
          }
        }
      if (shared_budget.fetch_sub(spent, std::memory_order_relaxed) - spent <= 0) {
        over.store(true, std::memory_order_relaxed);
        break;
      }
      spent = 0;
      if (r + 1 >= reach) break;
      // Every point not yet seen lies at least r whole cells away along some axis; the margins cover
      // the rounding of the cell index and of the float sum.
      const double gap = (static_cast<double>(r) - 0.001) * h;
      if (gap > 0.0 && static_cast<double>(best[1]) <= gap * gap * (1.0 - 1e-5)) break;
    }
    out[s] = best[1];
  }
  });
  return !over.load();
}
}  // namespace

SceneBounds compute_scene_bounds(std::span<const Point3D> points) {
  const std::vector<double> xyz = finite_coordinates<double>(points);
  const std::size_t n = xyz.size() / 3;
  if (n < 2) return {};
  SceneBounds b;
  // Only the middle element of each axis is needed, not the whole order; the three axes at once.
  const auto median_of = [&](int a) {
    std::vector<std::uint64_t> keys(n);
    for_blocks(n, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) keys[i] = order_key(xyz[3 * i + a]);
    });
    b.center[a] = from_order_key(select_kth(keys, n / 2));
  };
  tbb::parallel_invoke([&] { median_of(0); }, [&] { median_of(1); }, [&] { median_of(2); });
  std::vector<std::uint64_t> keys(n);
  for_blocks(n, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const double dx = xyz[3 * i] - b.center[0], dy = xyz[3 * i + 1] - b.center[1], dz = xyz[3 * i + 2] - b.center[2];
      keys[i] = order_key(std::sqrt((dx * dx + dy * dy) + dz * dz));
    }
  });
  const double r = from_order_key(select_kth(keys, 4 * n / 5));
  b.radius = r >= 0.1 ? r : 0.1;  // NaN also gives 0.1
  return b;
}

float compute_auto_point_size(std::span<const Point3D> points) {
  constexpr float kFallback = 0.03f;
  const std::vector<float> xyz = finite_coordinates<float>(points);
  const std::size_t n = xyz.size() / 3;
  if (n < 2) return kFallback;
  std::vector<std::uint32_t> sample(n);
  std::iota(sample.begin(), sample.end(), 0u);
  if (n > kPointSizeSampleCount) {
    // A forward Fisher–Yates shuffle fixes its first entries first, so stopping once the sample is drawn
    // gives the same sample as the whole shuffle.
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(kPointSizeSampleSeed);
    for (std::size_t i = 0; i < kPointSizeSampleCount; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(rng.next_below(n - i));
      std::swap(sample[i], sample[j]);
    }
    sample.resize(kPointSizeSampleCount);
  }
  std::vector<float> distances;
  distances.reserve(sample.size());
  std::vector<float> second;
  if (second_nearest_by_grid(xyz, n, sample, second)) {
    for (const float d2 : second)
      if (d2 > 0.0f) distances.push_back(std::sqrt(d2));
  } else {
    const spatial::PointCloud<float, 3> cloud(xyz, n);
    std::vector<float> queries(3 * sample.size());
    for (std::size_t s = 0; s < sample.size(); ++s)
      for (int a = 0; a < 3; ++a) queries[3 * s + a] = xyz[3 * sample[s] + a];
    const std::vector<std::uint32_t> nn = cloud.nearest_k(queries, sample.size(), 2);
    for (std::size_t s = 0; s < sample.size(); ++s) {
      const std::uint32_t j = nn[2 * s + 1];
      if (j == spatial::kNoNeighbor) continue;
      const float dx = queries[3 * s] - xyz[3 * j], dy = queries[3 * s + 1] - xyz[3 * j + 1],
                  dz = queries[3 * s + 2] - xyz[3 * j + 2];
      const float d2 = (dx * dx + dy * dy) + dz * dz;
      if (d2 > 0.0f) distances.push_back(std::sqrt(d2));
    }
  }
  if (distances.empty()) return kFallback;
  std::sort(distances.begin(), distances.end());
  std::size_t m = distances.size();
  float med = distances[m / 2];
  for (int round = 0; round < 8; ++round) {
    const float limit = 2.0f * med;
    const auto kept = static_cast<std::size_t>(
        std::upper_bound(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(m), limit) -
        distances.begin());
    if (kept == m) break;
    m = kept;
    med = distances[m / 2];
  }
  return med * 1.1f;
}

std::optional<float> compute_camera_nn_scale(std::span<const reconstruction::ZuvoImage> images) {
  if (images.size() < 2) return std::nullopt;
  // Equal centres share one entry, compared by the bits of their single-precision coordinates.
  std::map<std::array<std::uint32_t, 3>, std::uint32_t> entry_of;
  std::vector<float> distinct;
  std::vector<std::uint32_t> entry(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto c = images[i].camera_center();
    const std::array<float, 3> f{static_cast<float>(c[0]), static_cast<float>(c[1]),
                                 static_cast<float>(c[2])};
    const std::array<std::uint32_t, 3> bits{std::bit_cast<std::uint32_t>(f[0]),
                                            std::bit_cast<std::uint32_t>(f[1]),
                                            std::bit_cast<std::uint32_t>(f[2])};
    const auto [it, inserted] = entry_of.try_emplace(bits, static_cast<std::uint32_t>(distinct.size() / 3));
    if (inserted) distinct.insert(distinct.end(), f.begin(), f.end());
    entry[i] = it->second;
  }
  const spatial::PointCloud<float, 3> cloud(distinct, distinct.size() / 3);
  const std::vector<float> nn = cloud.nearest_neighbor_distances();
  std::vector<float> kept;
  for (std::uint32_t e : entry) {
    const float d = nn[e];
    if (d > 0.0f && std::isfinite(d)) kept.push_back(d);
  }
  if (kept.empty()) return std::nullopt;
  std::sort(kept.begin(), kept.end());
  return kept[9 * kept.size() / 10];
}

}  // namespace orvane_core::analysis::scene_scale
