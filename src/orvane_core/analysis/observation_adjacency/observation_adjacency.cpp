#include "orvane_core/analysis/observation_adjacency/observation_adjacency.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core/spatial/point_cloud.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::analysis::observation_adjacency {

namespace {

constexpr double kQueryWidening = 1.000000001;
constexpr std::size_t kPart = 1 << 14;

// n zeros, written by the pool: fresh pages are then mapped in side by side rather than by one thread.
template <class T>
std::unique_ptr<T[]> zeroed_on_pool(std::size_t n) {
  std::unique_ptr<T[]> values = std::make_unique_for_overwrite<T[]>(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 15),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      std::fill(values.get() + r.begin(), values.get() + r.end(), T{});
                    });
  return values;
}

ObservationAdjacency empty_graph(std::size_t n_points) {
  ObservationAdjacency g;
  g.offsets.assign(n_points + 1, 0);
  return g;
}

// One image's usable observations indexed in 2-D, each query at the reach of its power-of-two class of
// radius: the class's largest query radius, a superset of the position's own query, which the exact
// test narrows again.
// A uniform grid over an image's keypoints: each query reads the cells its square of reach overlaps,
// a superset of its disk that the exact annulus test narrows, as it narrows the tree's hits. Cells are at
// least the smallest class's reach, and at most about four per keypoint.
struct CellGrid {
  double x0 = 0.0, y0 = 0.0, cell = 0.0;
  std::size_t nx = 0, ny = 0;
  std::vector<std::uint32_t> offsets;  // slots by cell

  std::size_t column(double x) const { return clamp_cell((x - x0) / cell, nx); }
  std::size_t row(double y) const { return clamp_cell((y - y0) / cell, ny); }
  static std::size_t clamp_cell(double t, std::size_t n) {
    if (!(t > 0.0)) return 0;
    return t >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(t);
  }
};

// What a query reads of one entry of the image's list (its position there, `entry`): with a grid,
// by cell (increasing entry within a cell), so that a row of cells is one contiguous run.
struct Slot {
  double x, y;
  float radius;
  std::uint32_t entry, row, point;
};

struct ImageIndex {
  std::uint32_t image = 0;
  std::unique_ptr<Slot[]> slots;  // left unset until written, each once
  std::size_t size = 0;
  std::optional<CellGrid> grid;
  std::optional<spatial::PointCloud<double, 2>> cloud;  // when no grid serves; points by entry
  std::vector<int> classes;   // ascending; an infinite radius has a class of its own
  std::vector<double> reach;  // per class

  std::size_t class_of(float radius) const {
    if (classes.size() == 1) return 0;
    const int cls = std::ilogb(static_cast<double>(radius));
    return static_cast<std::size_t>(std::lower_bound(classes.begin(), classes.end(), cls) - classes.begin());
  }
  double reach_of(float radius) const { return reach[class_of(radius)]; }
};

// The grid over an extent, or nothing when it is not finite (the tree serves then).
std::optional<CellGrid> make_grid(double lo_x, double hi_x, double lo_y, double hi_y, std::size_t m,
                                  double min_reach) {
  const double w = hi_x - lo_x, h = hi_y - lo_y;
  if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  // About four cells per keypoint at most, so a sparse or spread image does not cost more than its points.
  const double floor_cell = std::sqrt(std::max(w * h, std::max(w, h) * std::max(w, h) / static_cast<double>(m)) /
                                      (4.0 * static_cast<double>(m)));
  double cell = std::max({min_reach, floor_cell, std::max(w, h) / 65536.0});
  if (!(cell > 0.0) || !std::isfinite(cell)) cell = 1.0;
  CellGrid g;
  g.x0 = lo_x;
  g.y0 = lo_y;
  g.cell = cell;
  g.nx = static_cast<std::size_t>(std::floor(w / cell)) + 1;
  g.ny = static_cast<std::size_t>(std::floor(h / cell)) + 1;
  return g;
}

ImageIndex index_image(std::span<const std::uint32_t> list,
                       std::span<const std::array<double, 2>> keypoints_xy,
                       std::span<const std::uint32_t> track_point_indexes, std::span<const float> radii_px,
                       double b_max) {
  ImageIndex ix;
  const std::size_t m = list.size();
  const auto slot_of = [&](std::size_t a) {
    const std::uint32_t k = list[a], p = track_point_indexes[k];
    return Slot{keypoints_xy[k][0], keypoints_xy[k][1], radii_px[p], static_cast<std::uint32_t>(a), k, p};
  };
  double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
  int last = 0;
  for (std::size_t a = 0; a < m; ++a) {
    const Slot sl = slot_of(a);
    lo_x = std::min(lo_x, sl.x);
    hi_x = std::max(hi_x, sl.x);
    lo_y = std::min(lo_y, sl.y);
    hi_y = std::max(hi_y, sl.y);
    const int cls = std::ilogb(static_cast<double>(sl.radius));
    if (a > 0 && cls == last) continue;
    last = cls;
    const auto at = std::lower_bound(ix.classes.begin(), ix.classes.end(), cls);
    if (at == ix.classes.end() || *at != cls) ix.classes.insert(at, cls);
  }
  ix.reach.assign(ix.classes.size(), 0.0);
  for (std::size_t a = 0; a < m; ++a) {
    const float radius = radii_px[track_point_indexes[list[a]]];
    double& reach = ix.reach[ix.class_of(radius)];
    reach = std::max(reach, static_cast<double>(radius) * b_max * kQueryWidening);
  }
  // Grid cells at least the smallest reach: no query reads more than a few cells per reach.
  const double min_reach = *std::min_element(ix.reach.begin(), ix.reach.end());
  ix.grid = make_grid(lo_x, hi_x, lo_y, hi_y, m, min_reach);
  ix.slots = std::make_unique_for_overwrite<Slot[]>(m);
  ix.size = m;
  if (!ix.grid) {
    std::vector<double> xy(2 * m);
    for (std::size_t a = 0; a < m; ++a) {
      ix.slots[a] = slot_of(a);
      xy[2 * a] = ix.slots[a].x;
      xy[2 * a + 1] = ix.slots[a].y;
    }
    ix.cloud.emplace(xy, m);
    return ix;
  }
  // The slots by cell, in entry order within a cell: the cells found on the pool, then counted and the
  // slots placed in entry order in one pass each, which leaves every cell in entry order without a sort
  // or an atomic update per slot.
  CellGrid& g = *ix.grid;
  g.offsets.assign(g.nx * g.ny + 1, 0);
  const std::unique_ptr<std::uint32_t[]> cell_of = std::make_unique_for_overwrite<std::uint32_t[]>(m);
  constexpr std::size_t kGrain = 1 << 13;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t a = r.begin(); a != r.end(); ++a) {
      const std::array<double, 2>& xy = keypoints_xy[list[a]];
      cell_of[a] = static_cast<std::uint32_t>(g.row(xy[1]) * g.nx + g.column(xy[0]));
    }
  });
  for (std::size_t a = 0; a < m; ++a) ++g.offsets[cell_of[a] + 1];
  for (std::size_t c = 0; c + 1 < g.offsets.size(); ++c) g.offsets[c + 1] += g.offsets[c];
  {
    std::vector<std::uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
    for (std::size_t a = 0; a < m; ++a) ix.slots[fill[cell_of[a]]++] = slot_of(a);
  }
  return ix;
}

// One usable observation as the vetting reads it, stored point by point in the order of
// PointObservations, so that a pair's walk reads two short contiguous runs.
struct Record {
  double x, y, range;
  std::uint32_t image, row;
};

// What the candidate search and the vetting read.
struct Inputs {
  std::span<const std::uint32_t> track_point_indexes;
  std::span<const float> radii_px;
  std::span<const std::size_t> list_offsets;  // a point's records, as PointObservations::offsets
  std::span<const Record> records;            // point by point, by image, then row
  const AdjacencyParams& params;

  // Decided on squares when d² is clear of both edges by far more than the roundings of the root and
  // the squares can move it; the root decides near an edge and outside the range where that holds.
  static constexpr double kTiny = 1e-150, kHuge = 1e150, kClear = 1e-9;

  // Whether in_annulus is false by its first test alone: d² clearly beyond the outer edge.
  static bool clearly_beyond(double d2, double hi) {
    return kTiny < hi && hi < kHuge && d2 <= kHuge * kHuge && d2 > hi * hi * (1.0 + kClear);
  }

  bool in_annulus(double dx, double dy, double pair_radius) const {
    const double d2 = dx * dx + dy * dy;
    const double lo = params.a_lo * pair_radius, hi = pair_radius * params.b_max;
    if (kTiny < hi && hi < kHuge && d2 <= kHuge * kHuge) {
      const double hi2 = hi * hi;
      if (d2 > hi2 * (1.0 + kClear)) return false;
      if (d2 < hi2 * (1.0 - kClear)) {
        if (lo == 0.0) return true;
        if (kTiny < lo && lo < kHuge) {
          const double lo2 = lo * lo;
          if (d2 > lo2 * (1.0 + kClear)) return true;
          if (d2 < lo2 * (1.0 - kClear)) return false;
        }
      }
    }
    const double d = std::sqrt(d2);
    return lo <= d && d <= hi;
  }
};

// The acceptance test over two points' observations in image order, as vet_pair states it; `at(i)` is
// the Record of list position i. Separations and range differences go to fixed buffers while they fit.
template <class At>
std::optional<VettedPair> vet_lists(std::uint32_t p, std::uint32_t q, std::size_t ip, std::size_t ep,
                                    std::size_t iq, std::size_t eq, const At& at,
                                    std::span<const float> radii_px, const AdjacencyParams& params) {
  const double pair_radius = std::max(static_cast<double>(std::min(radii_px[p], radii_px[q])), 1e-9);
  constexpr std::size_t kFixed = 32;
  double hit_buffer[kFixed], range_buffer[kFixed];
  std::vector<double> hit_spill, range_spill;
  std::size_t n_hits = 0, shared_count = 0;
  const auto push = [&](double* buffer, std::vector<double>& spill, std::size_t n, double value) {
    if (n < kFixed) {
      buffer[n] = value;
      return;
    }
    if (n == kFixed) spill.assign(buffer, buffer + kFixed);
    spill.push_back(value);
  };
  std::uint32_t shared = 0;
  bool ranges_nan = false;
  while (ip < ep && iq < eq) {
    const Record& rp = at(ip);
    const Record& rq = at(iq);
    if (rp.image < rq.image) {
      ++ip;
      continue;
    }
    if (rq.image < rp.image) {
      ++iq;
      continue;
    }
    const double dx = rp.x - rq.x, dy = rp.y - rq.y;
    const double t = std::sqrt(dx * dx + dy * dy) / pair_radius;
    if (params.a_lo <= t && t <= params.b_max) push(hit_buffer, hit_spill, n_hits++, t);
    const double range_difference = std::abs(rp.range - rq.range) / std::max((rp.range + rq.range) * 0.5, 1e-12);
    ranges_nan |= std::isnan(range_difference);
    push(range_buffer, range_spill, shared_count++, range_difference);
    const std::uint32_t image = rp.image;
    while (ip < ep && at(ip).image == image) ++ip;
    while (iq < eq && at(iq).image == image) ++iq;
    ++shared;
  }
  if (n_hits == 0) return std::nullopt;
  if (shared < params.min_shared_images) return std::nullopt;
  if (static_cast<double>(n_hits) < static_cast<double>(shared) * params.majority) return std::nullopt;
  const std::span<double> hits =
      n_hits <= kFixed ? std::span<double>(hit_buffer, n_hits) : std::span<double>(hit_spill);
  const std::span<double> range_differences =
      shared_count <= kFixed ? std::span<double>(range_buffer, shared_count) : std::span<double>(range_spill);
  // Absolute values over positive divisors are never −0; only a NaN needs the total order.
  const double mismatch = ranges_nan ? orvane_core_base::numeric::median_in_place(range_differences)
                                     : orvane_core_base::numeric::median_in_place_ordinary(range_differences);
  if (std::isnan(mismatch) || mismatch > params.range_tol) return std::nullopt;
  VettedPair v;
  v.p = p;
  v.q = q;
  const auto [lo, hi] = std::minmax_element(hits.begin(), hits.end());
  v.separation_min = static_cast<float>(*lo);
  v.separation_max = static_cast<float>(*hi);
  // Hits are roots over a positive radius inside the annulus: neither NaN nor −0.
  v.separation_med = static_cast<float>(orvane_core_base::numeric::median_in_place_ordinary(hits));
  v.shared_images = shared;
  v.annulus_hits = static_cast<std::uint32_t>(hits.size());
  v.range_mismatch = static_cast<float>(mismatch);
  return v;
}

// Whether observations kp of p and kq of q (p < q, in one image, in the annulus) are the first such
// combination of the pair in (image, observation of p, observation of q) order, so that every pair is
// taken from exactly one of the combinations that find it.
bool first_combination(std::uint32_t p, std::uint32_t q, std::uint32_t kp, std::uint32_t kq,
                       std::uint32_t image, double pair_radius, const Inputs& in) {
  const Record* records = in.records.data();
  std::size_t iq = in.list_offsets[q];
  const std::size_t eq = in.list_offsets[q + 1];
  for (std::size_t ip = in.list_offsets[p]; ip < in.list_offsets[p + 1]; ++ip) {
    const Record& ra = records[ip];
    if (ra.image > image || (ra.image == image && ra.row > kp)) break;
    while (iq < eq && records[iq].image < ra.image) ++iq;
    for (std::size_t jq = iq; jq < eq && records[jq].image == ra.image; ++jq) {
      const Record& rb = records[jq];
      if (ra.row == kp && rb.row >= kq) break;
      if (in.in_annulus(ra.x - rb.x, ra.y - rb.y, pair_radius)) return false;
    }
  }
  return true;
}

// The accepted pairs first found by the queries of slots [begin, end) of one image.
void query_pairs(const ImageIndex& ix, std::size_t begin, std::size_t end, const Inputs& in,
                 std::vector<VettedPair>& accepted) {
  // Room for a few pairs per query at once: pages never written cost nothing, regrowth copies.
  accepted.reserve(4 * (end - begin));
  // Entries a < b of two points in the annulus: each such combination is met once, from a's query.
  // Most candidates of a query's square lie beyond the outer edge: that test runs inline, the rest in a
  // call of its own.
  const auto examine = [&](const Slot& sa, const Slot& sb) __attribute__((noinline)) {
    const double r = std::min(static_cast<double>(sa.radius), static_cast<double>(sb.radius));
    if (!in.in_annulus(sa.x - sb.x, sa.y - sb.y, r)) return;
    const bool a_first = sa.point < sb.point;
    const std::uint32_t p = a_first ? sa.point : sb.point, q = a_first ? sb.point : sa.point;
    if (!first_combination(p, q, a_first ? sa.row : sb.row, a_first ? sb.row : sa.row, ix.image, r, in))
      return;
    const Record* records = in.records.data();
    if (auto v = vet_lists(
            p, q, in.list_offsets[p], in.list_offsets[p + 1], in.list_offsets[q], in.list_offsets[q + 1],
            [records](std::size_t i) -> const Record& { return records[i]; }, in.radii_px, in.params))
      accepted.push_back(*v);
  };
  const double b_max = in.params.b_max;
  const auto consider = [&](const Slot& sa, const Slot& sb) {
    const double dx = sa.x - sb.x, dy = sa.y - sb.y;
    const double r = std::min(static_cast<double>(sa.radius), static_cast<double>(sb.radius));
    if (Inputs::clearly_beyond(dx * dx + dy * dy, r * b_max)) return;
    examine(sa, sb);
  };
  if (ix.grid) {
    // Candidates from the cells under each query's square; the exact tests decide. Each pair of slots
    // is taken from the earlier one in cell order, whose square holds the other whenever they are in
    // the annulus (its reach is at least the pair's outer edge): the rest of its own row of cells from
    // just after it, then the rows below in full.
    const CellGrid& g = *ix.grid;
    for (std::size_t k = begin; k < end; ++k) {
      const Slot& sa = ix.slots[k];
      const double reach = ix.reach_of(sa.radius);
      const std::size_t c0 = g.column(sa.x - reach), c1 = g.column(sa.x + reach);
      const std::size_t own_row = g.row(sa.y), r1 = g.row(sa.y + reach);
      for (std::size_t r = own_row; r <= r1; ++r) {
        // The cells c0 .. c1 of one row are one run of slots.
        const std::size_t e0 = r == own_row ? k + 1 : g.offsets[r * g.nx + c0];
        const std::size_t e1 = g.offsets[r * g.nx + c1 + 1];
        for (std::size_t e = e0; e < e1; ++e) {
          const Slot& sb = ix.slots[e];
          if (sb.point != sa.point) consider(sa, sb);
        }
      }
    }
  } else {
    // Slots in entry order, as the tree's points.
    for (std::size_t k = begin; k < end; ++k) {
      const Slot& sa = ix.slots[k];
      const double query[2] = {sa.x, sa.y};
      const spatial::RadiusHits hits = ix.cloud->within_radius(query, 1, ix.reach_of(sa.radius));
      for (const std::uint32_t b : hits.indices) {
        const Slot& sb = ix.slots[b];
        if (sb.entry > sa.entry && sb.point != sa.point) consider(sa, sb);
      }
    }
  }
}

// The accepted pairs of all images, each once, in one list per chunk of queries: each image is indexed
// and its queries run in parallel chunks as soon as it is, each pair vetted by the chunk that meets its
// first combination.
std::vector<std::vector<VettedPair>> accepted_pairs(std::span<const std::uint32_t> image_rows,
                                                    std::span<const std::size_t> image_offsets,
                                                    std::span<const std::array<double, 2>> keypoints_xy,
                                                    const Inputs& in) {
  const double b_max = in.params.b_max, a_lo = in.params.a_lo;
  if (std::isnan(b_max) || b_max < a_lo || b_max < 0.0) return {};
  const std::size_t n_images = image_offsets.size() - 1;
  constexpr std::size_t kChunk = 2048;
  std::vector<std::size_t> first_chunk(n_images + 1, 0);
  for (std::size_t i = 0; i < n_images; ++i) {
    const std::size_t m = image_offsets[i + 1] - image_offsets[i];
    first_chunk[i + 1] = first_chunk[i] + (m >= 2 ? (m + kChunk - 1) / kChunk : 0);
  }
  std::vector<std::vector<VettedPair>> found(first_chunk.back());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n_images, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          const std::span<const std::uint32_t> list =
              image_rows.subspan(image_offsets[i], image_offsets[i + 1] - image_offsets[i]);
          if (list.size() < 2) continue;
          ImageIndex ix = index_image(list, keypoints_xy, in.track_point_indexes, in.radii_px, b_max);
          ix.image = static_cast<std::uint32_t>(i);
          const std::size_t chunks = first_chunk[i + 1] - first_chunk[i];
          tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                            [&](const tbb::blocked_range<std::size_t>& c) {
                              for (std::size_t k = c.begin(); k != c.end(); ++k)
                                query_pairs(ix, k * kChunk, std::min((k + 1) * kChunk, list.size()), in,
                                            found[first_chunk[i] + k]);
                            });
        }
      });
  return found;
}
// to_csr over the pairs of all the parts, read where they are.
std::expected<ObservationAdjacency, std::string> csr_from_parts(
    std::span<const std::span<const VettedPair>> parts, std::size_t n_points) {
  std::uint64_t total = 0;
  for (const auto& part : parts) total += part.size();
  if (auto refusal = check_edge_count(2 * total)) return std::unexpected(*refusal);
  const auto e = static_cast<std::size_t>(2 * total);
  ObservationAdjacency g;
  g.offsets.assign(n_points + 1, 0);
  if (n_points == 0) {
    ORVANE_CHECK(total == 0, "vetted pair names a point past n_points");
    return g;
  }
  // Both directions of every pair go to their block of rows first, each part writing its own runs of
  // each block (counted ahead), then each block is laid out by one task in a buffer that stays in
  // cache: no two tasks ever write one counter, and no counter needs a locked update. Each row is then
  // sorted by (separation_med in total order, neighbour), one 64-bit key: a strict order, as no pair
  // comes twice, so the layout is one whatever order the parts, the scheduling and the placing give.
  // A staged edge carries its pair's statistics, so that laying a block out reads nothing outside it.
  struct Staged {
    std::uint64_t key;
    float separation_med, separation_min, separation_max, range_mismatch;
    std::uint32_t shared_images, annulus_hits, row;
  };
  // An edge of a block being laid out: its key and where it is staged within the block.
  struct Directed {
    std::uint64_t key;
    std::uint32_t staged;
    bool operator<(const Directed& o) const { return key < o.key; }
  };
  const auto separation_key = [](float x) {
    return static_cast<std::uint64_t>(orvane_core_base::numeric::total_order_key_f32(x)) << 32;
  };
  // Blocks of a few thousand rows, and at most a few hundred of them, so that the per-part counts stay
  // small beside the pairs.
  const std::size_t block_rows = std::max<std::size_t>(4096, (n_points + 255) / 256);
  const std::size_t n_blocks = (n_points + block_rows - 1) / block_rows;
  const std::size_t n_parts = parts.size();
  std::vector<std::uint32_t> runs(n_parts * n_blocks, 0);  // part-major: entries of part k in block b
  std::atomic<bool> in_range = true;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_parts, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) {
      std::uint32_t* const count = runs.data() + k * n_blocks;
      for (const VettedPair& v : parts[k]) {
        if (!(v.p < n_points && v.q < n_points)) {
          in_range.store(false, std::memory_order_relaxed);
          continue;
        }
        ++count[v.p / block_rows];
        ++count[v.q / block_rows];
      }
    }
  });
  ORVANE_CHECK(in_range.load(), "vetted pair names a point past n_points");
  // Block by block, part by part: the start of each run, and of each block.
  std::vector<std::size_t> block_start(n_blocks + 1, 0);
  std::vector<std::size_t> run_start(n_parts * n_blocks);
  {
    std::size_t at = 0;
    for (std::size_t b = 0; b < n_blocks; ++b) {
      block_start[b] = at;
      for (std::size_t k = 0; k < n_parts; ++k) {
        run_start[k * n_blocks + b] = at;
        at += runs[k * n_blocks + b];
      }
    }
    block_start[n_blocks] = at;
  }
  const std::unique_ptr<Staged[]> staged = orvane_archive_io::make_fresh<Staged>(e);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_parts, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k != r.end(); ++k) {
      std::size_t* const cursor = run_start.data() + k * n_blocks;
      for (const VettedPair& v : parts[k]) {
        const std::uint64_t key = separation_key(v.separation_med);
        Staged edge{key | v.q,       v.separation_med, v.separation_min, v.separation_max, v.range_mismatch,
                    v.shared_images, v.annulus_hits,   v.p};
        staged[cursor[v.p / block_rows]++] = edge;
        edge.key = key | v.p;
        edge.row = v.q;
        staged[cursor[v.q / block_rows]++] = edge;
      }
    }
  });

  // Seven columns cleared side by side rather than one after another, each on fresh pages mapped in
  // with one call (huge ones where they serve) rather than a fault per page.
  using orvane_archive_io::size_fresh;
  tbb::parallel_invoke([&] { size_fresh(g.neighbours, e); }, [&] { size_fresh(g.separation_med, e); },
                       [&] { size_fresh(g.separation_min, e); }, [&] { size_fresh(g.separation_max, e); },
                       [&] { size_fresh(g.shared_images, e); }, [&] { size_fresh(g.annulus_hits, e); },
                       [&] { size_fresh(g.range_mismatch, e); });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<std::uint32_t> fill;
    std::vector<Directed> laid;
    for (std::size_t b = r.begin(); b != r.end(); ++b) {
      const std::size_t lo = b * block_rows, hi = std::min(n_points, lo + block_rows);
      const std::size_t base = block_start[b], n = block_start[b + 1] - base;
      // The block's rows counted, their offsets written, and its edges placed in them.
      fill.assign(hi - lo + 1, 0);
      for (std::size_t i = 0; i < n; ++i) ++fill[staged[base + i].row - lo + 1];
      for (std::size_t v = lo; v < hi; ++v) {
        fill[v - lo + 1] += fill[v - lo];
        g.offsets[v + 1] = static_cast<std::uint32_t>(base + fill[v - lo + 1]);
      }
      laid.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const Staged& s = staged[base + i];
        laid[fill[s.row - lo]++] = {s.key, static_cast<std::uint32_t>(i)};
      }
      std::size_t first = 0;
      for (std::size_t v = lo; v < hi; ++v) {
        const std::size_t last = g.offsets[v + 1] - base;
        Directed* const row = laid.data();
        if (last - first > 16) {
          std::sort(row + first, row + last);
        } else {
          // A short row by ranks: each edge's place is the number of smaller keys, counted without a
          // branch; the order is strict, so any sort gives this layout.
          Directed copy[16];
          const std::size_t m = last - first;
          std::copy(row + first, row + last, copy);
          for (std::size_t i = 0; i < m; ++i) {
            std::size_t rank = 0;
            for (std::size_t j = 0; j < m; ++j) rank += static_cast<std::size_t>(copy[j].key < copy[i].key);
            row[first + rank] = copy[i];
          }
        }
        first = last;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const Staged& v = staged[base + laid[i].staged];
        const std::size_t k = base + i;
        g.neighbours[k] = static_cast<std::uint32_t>(laid[i].key);
        g.separation_med[k] = v.separation_med;
        g.separation_min[k] = v.separation_min;
        g.separation_max[k] = v.separation_max;
        g.shared_images[k] = v.shared_images;
        g.annulus_hits[k] = v.annulus_hits;
        g.range_mismatch[k] = v.range_mismatch;
      }
    }
  });
  return g;
}

}  // namespace

std::optional<std::string> check_edge_count(std::uint64_t directed_edges) {
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  if (directed_edges <= limit) return std::nullopt;
  return fmt::format("the adjacency graph has {} directed edges, more than its 32-bit offsets can index ({})",
                     directed_edges, limit);
}

std::optional<VettedPair> vet_pair(std::uint32_t p, std::uint32_t q, const PointObservations& lists,
                                   std::span<const std::array<double, 2>> keypoints_xy,
                                   std::span<const std::uint32_t> track_image_indexes,
                                   std::span<const float> radii_px, std::span<const double> ranges,
                                   const AdjacencyParams& params) {
  const auto at = [&](std::size_t i) {
    const std::uint32_t k = lists.rows[i];
    return Record{keypoints_xy[k][0], keypoints_xy[k][1], ranges[k], track_image_indexes[k], k};
  };
  return vet_lists(p, q, lists.offsets[p], lists.offsets[p + 1], lists.offsets[q], lists.offsets[q + 1], at,
                   radii_px, params);
}

std::expected<ObservationAdjacency, std::string> to_csr(std::span<const VettedPair> pairs,
                                                        std::size_t n_points) {
  // Pieces of a bounded size, so that the passes over them spread over the pool.
  std::vector<std::span<const VettedPair>> parts;
  for (std::size_t b = 0; b < pairs.size(); b += kPart)
    parts.push_back(pairs.subspan(b, std::min(kPart, pairs.size() - b)));
  return csr_from_parts(parts, n_points);
}

std::expected<ObservationAdjacency, std::string> build_observation_adjacency(
    std::span<const std::array<double, 2>> keypoints_xy, std::span<const std::uint32_t> track_point_indexes,
    std::span<const std::uint32_t> track_image_indexes, std::span<const float> radii_px,
    std::span<const bool> point_is_at_infinity, std::span<const Vec3> positions,
    std::span<const Vec3> camera_centers, const AdjacencyParams& params) {
  ORVANE_CHECK(track_point_indexes.size() == keypoints_xy.size(),
               "track_point_indexes must have one entry per observation");
  ORVANE_CHECK(track_image_indexes.size() == track_point_indexes.size(),
               "track_image_indexes must have one entry per observation");
  ORVANE_CHECK(point_is_at_infinity.size() == radii_px.size(),
               "point_is_at_infinity must have one entry per point");
  ORVANE_CHECK(positions.size() == point_is_at_infinity.size(), "positions must have one entry per point");
  const std::size_t n_obs = keypoints_xy.size(), n_points = radii_px.size(), n_images = camera_centers.size();
  if (n_obs == 0 || n_points == 0 || n_images == 0) return empty_graph(n_points);
  ORVANE_CHECK(n_obs < std::numeric_limits<std::uint32_t>::max(), "observation rows fit in 32 bits");

  const std::unique_ptr<std::uint8_t[]> usable = std::make_unique_for_overwrite<std::uint8_t[]>(n_obs);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n_obs, 1 << 14), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
          const std::uint32_t p = track_point_indexes[k], i = track_image_indexes[k];
          usable[k] = p < n_points && i < n_images && !point_is_at_infinity[p] && radii_px[p] > 0.0f &&
                      std::isfinite(keypoints_xy[k][0]) && std::isfinite(keypoints_xy[k][1]);
        }
      });

  // Per image and per point, the usable observations in increasing index; a point's by image, as they
  // are taken from the images' lists in image order. The buffers are cleared on the pool first, so that
  // the serial passes below do not stop at every fresh page.
  std::vector<std::size_t> image_offsets(n_images + 1, 0);
  const std::unique_ptr<std::size_t[]> list_offsets = zeroed_on_pool<std::size_t>(n_points + 1);
  for (std::size_t k = 0; k < n_obs; ++k)
    if (usable[k]) {
      ++image_offsets[track_image_indexes[k] + 1];
      ++list_offsets[track_point_indexes[k] + 1];
    }
  for (std::size_t i = 0; i < n_images; ++i) image_offsets[i + 1] += image_offsets[i];
  for (std::size_t p = 0; p < n_points; ++p) list_offsets[p + 1] += list_offsets[p];
  const std::size_t n_usable = image_offsets.back();
  const std::unique_ptr<std::uint32_t[]> image_rows = zeroed_on_pool<std::uint32_t>(n_usable);
  const std::unique_ptr<std::uint32_t[]> list_rows = zeroed_on_pool<std::uint32_t>(n_usable);
  {
    std::vector<std::size_t> ci(image_offsets.begin(), image_offsets.end() - 1);
    for (std::size_t k = 0; k < n_obs; ++k)
      if (usable[k]) image_rows[ci[track_image_indexes[k]]++] = static_cast<std::uint32_t>(k);
    const std::unique_ptr<std::size_t[]> cp = zeroed_on_pool<std::size_t>(n_points);
    std::copy(list_offsets.get(), list_offsets.get() + n_points, cp.get());
    for (std::size_t i = 0; i < n_usable; ++i) {
      const std::uint32_t k = image_rows[i];
      list_rows[cp[track_point_indexes[k]]++] = k;
    }
  }

  // Left unset: the pool's first touch of each page is its only write.
  const std::unique_ptr<Record[]> records = std::make_unique_for_overwrite<Record[]>(n_usable);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_usable, 1 << 12),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        const std::uint32_t k = list_rows[i];
                        const Vec3& c = camera_centers[track_image_indexes[k]];
                        const Vec3& x = positions[track_point_indexes[k]];
                        const double dx = c[0] - x[0], dy = c[1] - x[1], dz = c[2] - x[2];
                        records[i] = {keypoints_xy[k][0], keypoints_xy[k][1],
                                      std::sqrt(dx * dx + dy * dy + dz * dz), track_image_indexes[k], k};
                      }
                    });
  const Inputs in{
      track_point_indexes, radii_px, {list_offsets.get(), n_points + 1}, {records.get(), n_usable}, params};
  // In chunk order, which to_csr does not depend on.
  const std::vector<std::vector<VettedPair>> vetted =
      accepted_pairs({image_rows.get(), n_usable}, image_offsets, keypoints_xy, in);
  const std::vector<std::span<const VettedPair>> parts(vetted.begin(), vetted.end());
  return csr_from_parts(parts, n_points);
}

}  // namespace orvane_core::analysis::observation_adjacency
