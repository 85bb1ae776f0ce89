#include "orvane_core/analysis/scene_scale/scene_scale.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <tbb/enumerable_thread_specific.h>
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

constexpr std::size_t kDigits = std::size_t{1} << 16;

// Per-thread counts summed at the end: integer sums are the same in any order and at any thread count.
class Counts {
 public:
  explicit Counts(std::size_t size) : local_(std::vector<std::uint32_t>(size, 0u)) {}
  std::uint32_t* local() { return local_.local().data(); }
  std::vector<std::uint32_t> total() {
    std::vector<std::uint32_t> t;
    for (const auto& c : local_) {
      if (t.empty()) {
        t = c;
        continue;
      }
      for (std::size_t d = 0; d < t.size(); ++d) t[d] += c[d];
    }
    return t;
  }

 private:
  tbb::enumerable_thread_specific<std::vector<std::uint32_t>> local_;
};

// Large scratch kept for the next call: a fresh buffer costs a page fault for every page, more than the
// pass that fills it. Calls at the same time each get their own buffer; one spare of each kind is kept.
template <class T, int Kind>
class Scratch {
 public:
  explicit Scratch(std::size_t n) {
    {
      const std::lock_guard lock(mutex_);
      if (spare_ && spare_size_ >= n) {
        data_ = std::move(spare_);
        size_ = spare_size_;
      }
    }
    if (!data_) {
      data_ = std::make_unique_for_overwrite<T[]>(std::max<std::size_t>(n, 1));
      size_ = n;
    }
  }
  Scratch(Scratch&&) noexcept = default;
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch() {
    if (!data_) return;
    const std::lock_guard lock(mutex_);
    if (!spare_ || spare_size_ < size_) {
      spare_ = std::move(data_);
      spare_size_ = size_;
    }
  }
  T* get() const { return data_.get(); }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
  static inline std::mutex mutex_;
  static inline std::unique_ptr<T[]> spare_;
  static inline std::size_t spare_size_ = 0;
};

// The digit of counts[0 .. kDigits) that holds rank k, and how many lie in the digits below it.
std::pair<std::uint32_t, std::size_t> digit_of_rank(const std::uint32_t* counts, std::size_t k) {
  std::uint32_t d = 0;
  std::size_t before = 0;
  while (before + counts[d] <= k) before += counts[d++];
  return {d, before};
}

// A key in the total order of the floats that never decreases along the total order of the doubles they
// were rounded from: rounding is monotone, and NaNs (whose payloads it may reorder) go to the two ends.
std::uint32_t coarse_key(float v) {
  if (std::isnan(v)) return std::signbit(v) ? 0u : 0xFFFFFFFFu;
  return orvane_core_base::numeric::total_order_key_f32(v);
}

// The caller's visits come in runs this long, while the run's points are in cache.
constexpr std::size_t kVisitRun = kSceneMeasureRun;

}  // namespace

// What both measures read, from one pass over the points: the single-precision x, y, z of every slot,
// which slots are finite, the box of the finite points and the high digits of their axis keys.
struct Prepared {
  std::span<const Point3D> points;
  std::size_t n = 0;  // finite points
  Scratch<float, 0> xf_store;  // 3 per slot, unset at infinity
  std::optional<Scratch<std::uint8_t, 1>> finite_store;  // per slot; absent when every slot is finite
  const float* xf = nullptr;
  const std::uint8_t* finite = nullptr;
  explicit Prepared(std::size_t slots) : xf_store(3 * slots), finite_store(std::in_place, slots) {}
  bool box_ok = true;  // every coordinate finite and no larger than 1e18 in magnitude
  float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  std::vector<std::uint32_t> axis_counts;  // 3 × kDigits, when asked for

  bool is_finite(std::size_t i) const { return !finite || finite[i] != 0; }
};

namespace {

Prepared prepare(std::span<const Point3D> points, bool with_axis_counts, const RunVisitor& visit = {}) {
  constexpr double kMaxCoordinate = 1e18;
  const std::size_t slots = points.size(), nb = block_count(slots);
  Prepared p(slots);
  p.points = points;
  std::uint8_t* const mask = p.finite_store->get();
  struct Block {
    std::size_t count = 0;
    float lo[3], hi[3];
    bool ok = true;
  };
  std::vector<Block> blocks(nb);
  Counts counts(with_axis_counts ? 3 * kDigits : 0);
  float* const xf = p.xf_store.get();
  for_blocks(slots, [&](std::size_t first, std::size_t last) {
    Block& b = blocks[first / kBlock];
    std::uint32_t* const c = with_axis_counts ? counts.local() : nullptr;
    for (int a = 0; a < 3; ++a) {
      b.lo[a] = std::numeric_limits<float>::infinity();
      b.hi[a] = -std::numeric_limits<float>::infinity();
    }
    for (std::size_t run = first; run < last; run += kVisitRun) {
      const std::size_t run_end = std::min(last, run + kVisitRun);
      for (std::size_t i = run; i < run_end; ++i) {
        const auto& x = points[i].position_xyzw;
        const bool fin = is_finite_scene_point(points[i]);
        mask[i] = fin;
        if (!fin) continue;
        ++b.count;
        for (int a = 0; a < 3; ++a) {
          const float v = static_cast<float>(x[a]);
          xf[3 * i + a] = v;
          if (!(std::abs(static_cast<double>(v)) <= kMaxCoordinate)) b.ok = false;  // also NaN and ±∞
          b.lo[a] = std::min(b.lo[a], v);
          b.hi[a] = std::max(b.hi[a], v);
          if (c) ++c[a * kDigits + (coarse_key(v) >> 16)];
        }
      }
      if (visit) visit(run, run_end);
    }
  });
  bool first_box = true;
  for (const Block& b : blocks) {
    p.n += b.count;
    if (b.count == 0) continue;
    p.box_ok = p.box_ok && b.ok;
    for (int a = 0; a < 3; ++a) {
      p.lo[a] = first_box ? b.lo[a] : std::min(p.lo[a], b.lo[a]);
      p.hi[a] = first_box ? b.hi[a] : std::max(p.hi[a], b.hi[a]);
    }
    first_box = false;
  }
  p.xf = xf;
  if (p.n < slots)
    p.finite = mask;
  else
    p.finite_store.reset();
  if (with_axis_counts) p.axis_counts = counts.total();
  return p;
}

// The k-th smallest (k < count) of the finite slots' 64-bit keys, for each of A key kinds at once, where
// `coarse(i, a)` is a 32-bit key that never decreases with the full key `full(i, a)` and `high` counts its
// high 16 bits (kDigits per kind): one pass counts the low digits within the high digit holding rank k,
// one gathers the full keys of the slots whose coarse key is the one holding it, and only those are
// ordered.
template <int A, class Coarse, class Full>
std::array<std::uint64_t, A> select_kth(const Prepared& p, const std::uint32_t* high, std::size_t k, Coarse&& coarse,
                                        Full&& full) {
  std::array<std::uint32_t, A> hd{};
  std::array<std::size_t, A> before{};
  for (int a = 0; a < A; ++a) std::tie(hd[a], before[a]) = digit_of_rank(high + a * kDigits, k);
  Counts low(A * kDigits);
  for_blocks(p.points.size(), [&](std::size_t first, std::size_t last) {
    std::uint32_t* const c = low.local();
    for (std::size_t i = first; i < last; ++i) {
      if (!p.is_finite(i)) continue;
      for (int a = 0; a < A; ++a) {
        const std::uint32_t key = coarse(i, a);
        if ((key >> 16) == hd[a]) ++c[a * kDigits + (key & 0xFFFF)];
      }
    }
  });
  const std::vector<std::uint32_t> low_total = low.total();
  std::array<std::uint32_t, A> wanted{};
  for (int a = 0; a < A; ++a) {
    const auto [ld, below] = digit_of_rank(&low_total[a * kDigits], k - before[a]);
    wanted[a] = hd[a] << 16 | ld;
    before[a] += below;
  }
  std::vector<std::array<std::vector<std::uint64_t>, A>> found(block_count(p.points.size()));
  for_blocks(p.points.size(), [&](std::size_t first, std::size_t last) {
    auto& f = found[first / kBlock];
    for (std::size_t i = first; i < last; ++i) {
      if (!p.is_finite(i)) continue;
      for (int a = 0; a < A; ++a)
        if (coarse(i, a) == wanted[a]) f[a].push_back(full(i, a));
    }
  });
  std::array<std::uint64_t, A> out{};
  for (int a = 0; a < A; ++a) {
    std::vector<std::uint64_t> keys;
    for (const auto& f : found) keys.insert(keys.end(), f[a].begin(), f[a].end());
    const std::size_t r = k - before[a];
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(r), keys.end());
    out[a] = keys[r];
  }
  return out;
}

SceneBounds bounds_of(const Prepared& p) {
  const std::size_t n = p.n;
  if (n < 2) return {};
  SceneBounds b;
  const float* const xf = p.xf;
  const auto centre = select_kth<3>(
      p, p.axis_counts.data(), n / 2, [&](std::size_t i, int a) { return coarse_key(xf[3 * i + a]); },
      [&](std::size_t i, int a) { return order_key(p.points[i].position_xyzw[a]); });
  for (int a = 0; a < 3; ++a) b.center[a] = from_order_key(centre[a]);
  const auto distance_key = [&](std::size_t i) {
    const auto& x = p.points[i].position_xyzw;
    const double dx = x[0] - b.center[0], dy = x[1] - b.center[1], dz = x[2] - b.center[2];
    return order_key(std::sqrt((dx * dx + dy * dy) + dz * dz));
  };
  const Scratch<std::uint32_t, 2> coarse_store(p.points.size());
  std::uint32_t* const coarse = coarse_store.get();
  Counts high(kDigits);
  if (!p.box_ok) {
    // The high half of each distance's key is its coarse key, kept for the selection's later passes.
    for_blocks(p.points.size(), [&](std::size_t first, std::size_t last) {
      std::uint32_t* const c = high.local();
      for (std::size_t i = first; i < last; ++i) {
        if (!p.is_finite(i)) continue;
        const std::uint64_t key = distance_key(i);
        coarse[i] = static_cast<std::uint32_t>(key >> 32);
        ++c[key >> 48];
      }
    });
    const double r = from_order_key(select_kth<1>(
        p, high.total().data(), 4 * n / 5, [&](std::size_t i, int) { return coarse[i]; },
        [&](std::size_t i, int) { return distance_key(i); })[0]);
    b.radius = r >= 0.1 ? r : 0.1;  // NaN also gives 0.1
    return b;
  }
  // Distances from the single-precision coordinates differ from the true ones by at most `slack` (their
  // rounding, √3 · 2⁻²⁴ of the largest coordinate, and that of both sums, with a wide margin), so the true
  // 80th percentile lies within `slack` of theirs: only the points whose estimate lies within twice that
  // need their true distance.
  double largest = 0.0;
  for (int a = 0; a < 3; ++a) largest = std::max({largest, std::abs(double(p.lo[a])), std::abs(double(p.hi[a]))});
  const double slack = largest * 0x1p-21 + 1e-290;
  const std::size_t k = 4 * n / 5;
  for_blocks(p.points.size(), [&](std::size_t first, std::size_t last) {
    std::uint32_t* const c = high.local();
    for (std::size_t i = first; i < last; ++i) {
      if (!p.is_finite(i)) continue;
      const double dx = double(xf[3 * i]) - b.center[0], dy = double(xf[3 * i + 1]) - b.center[1],
                   dz = double(xf[3 * i + 2]) - b.center[2];
      const std::uint64_t key = order_key(std::sqrt((dx * dx + dy * dy) + dz * dz));
      coarse[i] = static_cast<std::uint32_t>(key >> 32);
      ++c[key >> 48];
    }
  });
  const auto [hd, before_high] = digit_of_rank(high.total().data(), k);
  Counts low(kDigits);
  for_blocks(p.points.size(), [&](std::size_t first, std::size_t last) {
    std::uint32_t* const c = low.local();
    for (std::size_t i = first; i < last; ++i)
      if (p.is_finite(i) && (coarse[i] >> 16) == hd) ++c[coarse[i] & 0xFFFF];
  });
  const std::uint32_t held = hd << 16 | digit_of_rank(low.total().data(), k - before_high).first;
  // Coarse keys only round estimates down, so comparing them keeps every estimate in the window.
  const std::uint32_t from = static_cast<std::uint32_t>(
                          order_key(std::max(0.0, from_order_key(std::uint64_t{held} << 32) - 2.0 * slack)) >> 32),
                      to = static_cast<std::uint32_t>(
                          order_key(from_order_key(std::uint64_t{held} << 32 | 0xFFFFFFFFu) + 2.0 * slack) >> 32);
  const std::size_t nb = block_count(p.points.size());
  std::vector<std::vector<std::uint64_t>> found(nb);
  std::vector<std::size_t> below(nb, 0);
  for_blocks(p.points.size(), [&](std::size_t first, std::size_t last) {
    auto& f = found[first / kBlock];
    std::size_t& under = below[first / kBlock];
    for (std::size_t i = first; i < last; ++i) {
      if (!p.is_finite(i)) continue;
      if (coarse[i] < from)
        ++under;
      else if (coarse[i] <= to)
        f.push_back(distance_key(i));
    }
  });
  std::vector<std::uint64_t> keys;
  std::size_t under = 0;
  for (std::size_t j = 0; j < nb; ++j) {
    keys.insert(keys.end(), found[j].begin(), found[j].end());
    under += below[j];
  }
  const std::size_t at = k - under;
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(at), keys.end());
  const double r = from_order_key(keys[at]);
  b.radius = r >= 0.1 ? r : 0.1;  // NaN also gives 0.1
  return b;
}

// Ranks 0 … n−1 of a forward Fisher–Yates shuffle's first entries. It fixes its first entries first, so
// stopping once the sample is drawn gives the same sample as the whole shuffle, and only the entries a
// swap touched differ from their index.
std::vector<std::uint32_t> sample_ranks(std::size_t n) {
  std::vector<std::uint32_t> s(std::min(n, kPointSizeSampleCount));
  if (n <= kPointSizeSampleCount) {
    std::iota(s.begin(), s.end(), 0u);
    return s;
  }
  std::unordered_map<std::size_t, std::uint32_t> moved;
  moved.reserve(2 * kPointSizeSampleCount);
  const auto at = [&](std::size_t i) {
    const auto it = moved.find(i);
    return it == moved.end() ? static_cast<std::uint32_t>(i) : it->second;
  };
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(kPointSizeSampleSeed);
  for (std::size_t i = 0; i < kPointSizeSampleCount; ++i) {
    const std::size_t j = i + static_cast<std::size_t>(rng.next_below(n - i));
    const std::uint32_t vi = at(i);
    s[i] = at(j);
    moved[j] = vi;
  }
  return s;
}

// The slot of each finite rank.
std::vector<std::uint32_t> slots_of(const Prepared& p, std::span<const std::uint32_t> ranks) {
  std::vector<std::uint32_t> slots(ranks.begin(), ranks.end());
  if (!p.finite) return slots;
  std::vector<std::uint32_t> order(ranks.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ranks[a] < ranks[b]; });
  std::size_t rank = 0, at = 0;
  for (std::size_t i = 0; i < p.points.size() && at < order.size(); ++i) {
    if (!p.finite[i]) continue;
    while (at < order.size() && ranks[order[at]] == rank) slots[order[at++]] = static_cast<std::uint32_t>(i);
    ++rank;
  }
  return slots;
}

// For each sampled slot, the squared distance (summed in float as the k-d tree sums it) to the second
// nearest of all finite points, itself included: the distance the tree's two-nearest search yields. A
// uniform grid finds it exactly in one pass over the points: each point is measured against the samples
// whose block of cells around their own holds it, and a sample whose nearest lies beyond its block goes
// into another pass with a wider block. Returns false, leaving the work to the tree, for coordinates whose
// squares could overflow or underflow and for clustered clouds whose grid search would cost more than
// building the tree.
bool second_nearest_by_grid(const Prepared& p, std::span<const std::uint32_t> sample, std::vector<float>& out) {
  constexpr double kMinCell = 1e-12;
  if (!p.box_ok) return false;
  const std::size_t n = p.n, slots = p.points.size(), m = sample.size();
  const double lo[3] = {p.lo[0], p.lo[1], p.lo[2]};
  const double ext[3] = {double(p.hi[0]) - lo[0], double(p.hi[1]) - lo[1], double(p.hi[2]) - lo[2]};
  const double widest = std::max({ext[0], ext[1], ext[2]});
  if (!(widest > 0.0)) return false;
  const auto cells_along = [&](double h, int a) { return std::floor(ext[a] / h) + 1.0; };
  const auto cells_for = [&](double h) { return cells_along(h, 0) * cells_along(h, 1) * cells_along(h, 2); };
  // About three points a cell: a sample's own cell and its neighbours then almost always hold its nearest
  // neighbour, and the cell table stays small.
  const double target = static_cast<double>(std::clamp<std::size_t>(n / 3, 2, std::size_t{1} << 25));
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
  const float* const xf = p.xf;
  const auto cell_of = [&](const float* q, std::size_t c[3]) {
    for (int a = 0; a < 3; ++a)
      c[a] = std::min(dims[a] - 1, static_cast<std::size_t>((static_cast<double>(q[a]) - lo[a]) * inv_h));
  };
  const std::size_t n_cells = dims[0] * dims[1] * dims[2];
  const std::size_t reach = std::max({dims[0], dims[1], dims[2]});
  const auto linear = [&](const std::size_t c[3]) { return (c[2] * dims[1] + c[1]) * dims[0] + c[0]; };
  std::vector<float> q(3 * m);
  std::vector<std::size_t> home(m);
  for (std::size_t s = 0; s < m; ++s) {
    for (int a = 0; a < 3; ++a) q[3 * s + a] = xf[3 * std::size_t{sample[s]} + a];
    std::size_t c[3];
    cell_of(&q[3 * s], c);
    home[s] = linear(c);
  }
  // Per cell: where its samples start in `members` (above kCountBits) and how many there are, so that a
  // point's lookup is one read; 0 when no open sample's block holds it.
  constexpr int kCountBits = 24;
  constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;
  const Scratch<std::uint64_t, 3> entry_store(n_cells);
  std::uint64_t* const entry = entry_store.get();
  // A cell's samples with their coordinates, so a point's measurements read one run of memory; a bitmap
  // of the cells with any, small enough to stay in cache, turns most points away before the cell table.
  struct Member {
    std::uint32_t s;
    float q[3];
  };
  std::vector<Member> members;
  std::vector<std::uint64_t> marked(n_cells / 64 + 1);
  // A point costs one distance for each sample whose block holds its cell; beyond this many the tree is
  // cheaper. The samples are a uniform draw of the points, so they tell how full the cells are.
  const double budget = 32.0 * static_cast<double>(n) + 1e6;
  // And each cell of a block is one 16-byte entry: past this many blocks' cells too.
  const double mark_budget = 4.0 * static_cast<double>(n) + 1e6;
  out.assign(m, 0.0f);
  std::vector<std::uint32_t> open(m);
  std::iota(open.begin(), open.end(), 0u);
  for (std::size_t R = 1; !open.empty(); R = 2 * R + 1) {
    R = std::min(R, reach);
    const double side = static_cast<double>(2 * R + 1);
    if (static_cast<double>(open.size()) * std::min(side * side * side, double(n_cells)) > mark_budget) return false;
    const auto for_block_of = [&](std::uint32_t s, auto&& f) {
      std::size_t c[3], b0[3], b1[3];
      cell_of(&q[3 * std::size_t{s}], c);
      for (int a = 0; a < 3; ++a) {
        b0[a] = c[a] >= R ? c[a] - R : 0;
        b1[a] = std::min(dims[a] - 1, c[a] + R);
      }
      for (std::size_t z = b0[2]; z <= b1[2]; ++z)
        for (std::size_t y = b0[1]; y <= b1[1]; ++y)
          for (std::size_t x = b0[0]; x <= b1[0]; ++x) f((z * dims[1] + y) * dims[0] + x);
    };
    // Counts of the blocks holding each cell, then their samples cell by cell.
    std::fill(entry, entry + n_cells, std::uint64_t{0});
    for (const std::uint32_t s : open) for_block_of(s, [&](std::size_t c) { ++entry[c]; });
    double work = 0.0;
    for (const std::uint32_t s : open) work += static_cast<double>(entry[home[s]]);
    if (work * static_cast<double>(n) / static_cast<double>(m) > budget) return false;
    // Each cell first gets the end of its run, which the placements below count down to its start.
    std::uint64_t at = 0;
    std::fill(marked.begin(), marked.end(), 0);
    for (std::size_t c = 0; c < n_cells; ++c) {
      if (entry[c] == 0) continue;
      marked[c >> 6] |= std::uint64_t{1} << (c & 63);
      at += entry[c];
      entry[c] |= at << kCountBits;
    }
    members.resize(at);
    for (const std::uint32_t s : open)
      for_block_of(s, [&](std::size_t c) {
        entry[c] -= std::uint64_t{1} << kCountBits;
        members[entry[c] >> kCountBits] = {s, {q[3 * s], q[3 * s + 1], q[3 * s + 2]}};
      });
    // Each thread keeps the two smallest per sample; the two smallest of a union are those of its parts,
    // in any order.
    tbb::enumerable_thread_specific<std::vector<float>> local(std::vector<float>(2 * m, std::numeric_limits<float>::infinity()));
    for_blocks(slots, [&](std::size_t from, std::size_t to) {
      float* const best = local.local().data();
      for (std::size_t i = from; i < to; ++i) {
        if (!p.is_finite(i)) continue;
        const float* const e = &xf[3 * i];
        std::size_t c3[3];
        cell_of(e, c3);
        const std::size_t c = linear(c3);
        if (!(marked[c >> 6] >> (c & 63) & 1)) continue;
        const std::uint64_t k = entry[c];
        const Member* const run = &members[k >> kCountBits];
        for (std::uint64_t j = 0; j < (k & kCountMask); ++j) {
          const Member& mb = run[j];
          const std::uint32_t s = mb.s;
          const float dx = mb.q[0] - e[0], dy = mb.q[1] - e[1], dz = mb.q[2] - e[2];
          const float d2 = (dx * dx + dy * dy) + dz * dz;
          float* const b = &best[2 * std::size_t{s}];
          if (d2 < b[0]) {
            b[1] = b[0];
            b[0] = d2;
          } else if (d2 < b[1]) {
            b[1] = d2;
          }
        }
      }
    });
    std::vector<float> best(2 * m, std::numeric_limits<float>::infinity());
    for (const auto& l : local)
      for (const std::uint32_t s : open) {
        float* const b = &best[2 * std::size_t{s}];
        for (int t = 0; t < 2; ++t) {
          const float d2 = l[2 * std::size_t{s} + t];
          if (d2 < b[0]) {
            b[1] = b[0];
            b[0] = d2;
          } else if (d2 < b[1]) {
            b[1] = d2;
          }
        }
      }
    // Every point outside a sample's block lies at least R whole cells away along some axis; the margins
    // cover the rounding of the cell index and of the float sum.
    const double gap = (static_cast<double>(R) - 0.001) * h;
    std::erase_if(open, [&](std::uint32_t s) {
      const float second = best[2 * std::size_t{s} + 1];
      if (R + 1 < reach && !(static_cast<double>(second) <= gap * gap * (1.0 - 1e-5))) return false;
      out[s] = second;
      return true;
    });
  }
  return true;
}

float point_size_of(const Prepared& p) {
  constexpr float kFallback = 0.03f;
  const std::size_t n = p.n;
  if (n < 2) return kFallback;
  const std::vector<std::uint32_t> sample = slots_of(p, sample_ranks(n));
  const float* const xf = p.xf;
  std::vector<float> distances;
  distances.reserve(sample.size());
  std::vector<float> second;
  if (second_nearest_by_grid(p, sample, second)) {
    for (const float d2 : second)
      if (d2 > 0.0f) distances.push_back(std::sqrt(d2));
  } else {
    std::vector<float> xyz;
    xyz.reserve(3 * n);
    for (std::size_t i = 0; i < p.points.size(); ++i)
      if (p.is_finite(i)) xyz.insert(xyz.end(), &xf[3 * i], &xf[3 * i] + 3);
    const spatial::PointCloud<float, 3> cloud(xyz, n);
    std::vector<float> queries(3 * sample.size());
    for (std::size_t s = 0; s < sample.size(); ++s)
      for (int a = 0; a < 3; ++a) queries[3 * s + a] = xf[3 * std::size_t{sample[s]} + a];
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
  // The plain median (the upper middle value for an even count): sparse reconstructions hold many
  // near-coincident pairs (one keypoint detected twice gives two tracks), and trimming the long side again
  // and again walks the median down into them, far below the spacing of the rest.
  const auto mid = distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2);
  std::nth_element(distances.begin(), mid, distances.end());
  const float med = *mid;
  return med * 1.1f;
}
}  // namespace

ScenePass::ScenePass(std::span<const Point3D> points, const RunVisitor& visit)
    : p_(std::make_unique<Prepared>(prepare(points, true, visit))) {}
ScenePass::ScenePass(ScenePass&&) noexcept = default;
ScenePass& ScenePass::operator=(ScenePass&&) noexcept = default;
ScenePass::~ScenePass() = default;

SceneBounds compute_scene_bounds(const ScenePass& pass) { return bounds_of(pass.prepared()); }

SceneBounds compute_scene_bounds(std::span<const Point3D> points) { return compute_scene_bounds(ScenePass(points)); }

float compute_auto_point_size(const ScenePass& pass) { return point_size_of(pass.prepared()); }

float compute_auto_point_size(std::span<const Point3D> points) { return compute_auto_point_size(ScenePass(points)); }

SceneMeasures compute_scene_measures(std::span<const Point3D> points, const RunVisitor& visit) {
  const ScenePass pass(points, visit);
  SceneMeasures m;
  tbb::parallel_invoke([&] { m.bounds = compute_scene_bounds(pass); },
                       [&] { m.point_size = compute_auto_point_size(pass); });
  return m;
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
