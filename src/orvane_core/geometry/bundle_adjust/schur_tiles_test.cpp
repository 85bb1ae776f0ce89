#include "orvane_core/geometry/bundle_adjust/schur_tiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_core/geometry/test_scene.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using test::Stream;

bool tile_same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Two cameras of two lens columns each, then five images.
constexpr std::size_t kTileLens = 4, kTileImages = 5, kTileN = kTileLens + 6 * kTileImages;

struct TileCase {
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> obs;  // (image, camera), in solve order
  std::vector<std::uint32_t> live_lens;                      // lens columns that take part
  std::vector<std::uint32_t> frozen_images;                  // translation columns frozen
};

// One point's update by the sorted-row form, written out: every row of every observation (lens
// columns, then pose columns, each class in observation order), sorted stably by column; then every
// pair of rows (r, c) with col(c) ≥ col(r), r outer, c inner, into a row-major matrix, and b row by row.
struct SortedRow {
  std::uint32_t col;
  double w[3];
};

// One point of observations on `images` whose lens slot a lies on lens_cols[k][a], in a system of
// `n_lens` lens columns and five images: the tiled update of an N-column block against the sorted rows.
template <std::size_t N>
void expect_rows_match(std::size_t n_lens, const std::vector<std::uint32_t>& images,
                       const std::vector<std::vector<std::uint32_t>>& lens_cols,
                       const std::vector<std::uint32_t>& live_lens, const std::vector<std::uint32_t>& frozen_images,
                       Stream& rng) {
  constexpr std::size_t kStride = obs_row_stride<N>;
  const std::size_t n = n_lens + 6 * kTileImages;
  const TileLayout lay{n, n_lens};
  const std::size_t m = images.size();
  std::vector<std::uint8_t> frozen(n, 0);
  for (std::uint32_t img : frozen_images)
    for (std::size_t k = 3; k < 6; ++k) frozen[n_lens + 6 * img + k] = 1;
  std::vector<double> w(kStride * m);
  for (double& v : w) v = rng.uniform(-2, 2);
  std::vector<std::uint32_t> pose(m);
  for (std::size_t k = 0; k < m; ++k) {
    pose[k] = static_cast<std::uint32_t>(n_lens + 6 * images[k]);
    for (std::size_t i = 0; i < 6; ++i)
      if (frozen[pose[k] + i])
        for (int x = 0; x < 3; ++x) w[kStride * k + N * x + i] = 0.0;
  }
  std::vector<std::uint32_t> order(m);
  for (std::size_t k = 0; k < m; ++k) order[k] = static_cast<std::uint32_t>(k);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return pose[a] < pose[b]; });
  std::vector<SchurLensEntry> lens;
  std::vector<SortedRow> rows;
  for (std::size_t k = 0; k < m; ++k)
    for (std::uint32_t a = 0; a < N - 6; ++a) {
      const std::uint32_t col = lens_cols[k][a];
      if (std::find(live_lens.begin(), live_lens.end(), col) == live_lens.end()) continue;
      lens.push_back({col, static_cast<std::uint32_t>(k), a});
      const double* r = &w[kStride * k + 6 + a];
      rows.push_back({col, {r[0], r[N], r[2 * N]}});
    }
  std::stable_sort(lens.begin(), lens.end(), [](const SchurLensEntry& a, const SchurLensEntry& b) { return a.column < b.column; });
  if constexpr (N == 12) {
    // A spline's lens rows of one column are one row, their sum in observation order.
    std::stable_sort(rows.begin(), rows.end(), [](const SortedRow& a, const SortedRow& b) { return a.col < b.col; });
    std::vector<SortedRow> merged;
    for (const SortedRow& r : rows) {
      if (merged.empty() || merged.back().col != r.col) {
        merged.push_back(r);
        continue;
      }
      for (int x = 0; x < 3; ++x) merged.back().w[x] += r.w[x];
    }
    rows = merged;
  }
  for (std::size_t k = 0; k < m; ++k)
    for (std::uint32_t i = 0; i < 6; ++i) {
      if (frozen[pose[k] + i]) continue;
      const double* r = &w[kStride * k + i];
      rows.push_back({pose[k] + i, {r[0], r[N], r[2 * N]}});
    }
  std::stable_sort(rows.begin(), rows.end(), [](const SortedRow& a, const SortedRow& b) { return a.col < b.col; });

  double vi[9], y[3];
  for (double& v : vi) v = rng.uniform(-1, 1);
  for (double& v : y) v = rng.uniform(-1, 1);
  std::vector<double> start(n * n), b0(n);
  for (double& v : start) v = rng.uniform(-3, 3);
  for (double& v : b0) v = rng.uniform(-3, 3);
  std::vector<double> expect = start, expect_b = b0;
  for (const SortedRow& r : rows) {
    const double z[3] = {(r.w[0] * vi[0] + r.w[1] * vi[3]) + r.w[2] * vi[6],
                         (r.w[0] * vi[1] + r.w[1] * vi[4]) + r.w[2] * vi[7],
                         (r.w[0] * vi[2] + r.w[1] * vi[5]) + r.w[2] * vi[8]};
    expect_b[r.col] -= (r.w[0] * y[0] + r.w[1] * y[1]) + r.w[2] * y[2];
    for (const SortedRow& c : rows)
      if (c.col >= r.col) expect[r.col * n + c.col] -= (z[0] * c.w[0] + z[1] * c.w[1]) + z[2] * c.w[2];
  }

  // The tiled matrix holds the start's upper triangle, and the lower entries of its diagonal tiles.
  std::vector<double> tiled(lay.size());
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = r < n_lens ? 0 : lay.group_start(r); c < n; ++c) tiled[lay.offset(r, c)] = start[r * n + c];
  const std::vector<double> tiled_start = tiled;
  std::vector<double> got_b = b0;
  SchurPointRows in;
  in.w = w.data();
  in.pose = pose.data();
  in.by_image = order.data();
  in.count = m;
  in.lens = lens;
  schur_point_update_rows<N>(tiled.data(), got_b.data(), lay, in, vi, y);

  for (std::size_t r = 0; r < n; ++r) {
    if (!frozen[r]) {
      EXPECT_TRUE(tile_same_bits(got_b[r], expect_b[r])) << "b " << r;
    }
    for (std::size_t c = r < n_lens ? 0 : lay.group_start(r); c < n; ++c) {
      const double got = tiled[lay.offset(r, c)];
      if (c < r) {
        // Below the diagonal (in a diagonal tile, or the lens band's own): as it was.
        EXPECT_TRUE(tile_same_bits(got, start[r * n + c])) << r << " " << c;
        continue;
      }
      if (frozen[r] || frozen[c]) continue;
      EXPECT_TRUE(tile_same_bits(got, expect[r * n + c])) << r << " " << c;
    }
  }

  // Row bands formed one after another hold the whole update's bits: each forms its own rows only.
  const auto lens_rows = static_cast<std::uint32_t>(n_lens);
  for (const std::vector<std::uint32_t>& cuts :
       {std::vector<std::uint32_t>{lens_rows + 12}, std::vector<std::uint32_t>{lens_rows, lens_rows + 18}}) {
    std::vector<double> banded = tiled_start, banded_b = b0;
    std::uint32_t lo = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
      SchurPointRows band = in;
      band.row_lo = lo;
      band.row_hi = k < cuts.size() ? cuts[k] : 0xffffffffu;
      schur_point_update_rows<N>(banded.data(), banded_b.data(), lay, band, vi, y);
      lo = band.row_hi;
    }
    EXPECT_EQ(std::memcmp(banded.data(), tiled.data(), tiled.size() * sizeof(double)), 0) << cuts.size() << " cuts";
    EXPECT_EQ(std::memcmp(banded_b.data(), got_b.data(), got_b.size() * sizeof(double)), 0) << cuts.size() << " cuts";
  }
}

TEST(SchurPointUpdateRows, MatchesTheSortedRowUpdateBitForBit) {
  const std::vector<TileCase> cases = {
      {"distinct images, one camera", {{0, 0}, {2, 0}, {3, 0}}, {0}, {}},
      {"an image seen three times among others", {{1, 0}, {3, 0}, {1, 0}, {4, 0}, {1, 0}}, {0}, {}},
      {"two images each seen twice, adjacent", {{3, 0}, {4, 0}, {4, 0}, {3, 0}}, {0, 1}, {}},
      {"two cameras, one with both lens columns", {{0, 1}, {4, 0}, {2, 1}, {1, 0}, {2, 0}}, {0, 1, 2}, {}},
      {"lens columns all frozen", {{2, 0}, {0, 1}, {4, 1}}, {}, {}},
      {"one observation", {{4, 1}}, {2, 3}, {}},
      {"every image, in reverse", {{4, 0}, {3, 0}, {2, 0}, {1, 0}, {0, 0}}, {0}, {}},
      {"frozen translations", {{1, 0}, {2, 0}, {2, 0}, {4, 0}}, {0}, {2, 4}},
  };
  Stream rng(21);
  for (const TileCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::uint32_t> images;
    std::vector<std::vector<std::uint32_t>> lens_cols;
    for (const auto& [image, camera] : tc.obs) {
      images.push_back(image);
      lens_cols.push_back({2 * camera, 2 * camera + 1});
    }
    expect_rows_match<8>(kTileLens, images, lens_cols, tc.live_lens, tc.frozen_images, rng);
  }
}

// The twelve-column block of a released spline: focal, k1 and the four coefficients about each
// observation's radius, which repeat the last coefficient where the radius passes the domain's end. The
// point's rows of one lens column are summed into one first.
TEST(SchurPointUpdateRows, TwelveColumnBlocksMatchTheSortedRowsWithTheirLensRowsSummed) {
  // One camera of ten lens columns: focal 0, k1 1, coefficients 2 to 9.
  auto spline = [](std::uint32_t span) {
    std::vector<std::uint32_t> cols = {0, 1};
    for (std::uint32_t k = 0; k < 4; ++k) cols.push_back(2 + std::min(span + k, 7u));
    return cols;
  };
  const std::vector<std::uint32_t> all = {0, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    std::string name;
    std::vector<std::uint32_t> images, spans, live, frozen_images;
  };
  const std::vector<Case> cases = {
      {"spans apart", {0, 2, 4}, {0, 3, 2}, all, {}},
      {"one span shared, an image seen twice", {1, 3, 1, 4}, {2, 2, 2, 2}, all, {}},
      {"the last coefficient repeated", {2, 0, 3}, {5, 6, 4}, all, {}},
      {"coefficients frozen where no radius reaches", {4, 3, 2, 1, 0}, {1, 1, 2, 1, 2}, {0, 3, 4, 5, 6}, {}},
      {"focal held, frozen translations", {1, 2, 2, 4}, {0, 4, 5, 6}, {2, 3, 4, 5, 6, 7, 8, 9}, {2, 4}},
      {"one observation", {3}, {6}, all, {}},
  };
  Stream rng(23);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::vector<std::uint32_t>> lens_cols;
    for (std::uint32_t span : tc.spans) lens_cols.push_back(spline(span));
    expect_rows_match<12>(10, tc.images, lens_cols, tc.live, tc.frozen_images, rng);
  }
}

// One observation's camera-side terms against the column-by-column double loop: every lens mask, the
// first and the last image, over a start with values everywhere.
TEST(CameraTermsUpdate, MatchesTheColumnLoopBitForBit) {
  const TileLayout lay{kTileN, kTileLens};
  Stream rng(22);
  for (const std::uint32_t image : {0u, 2u, 4u})
    for (const std::uint32_t camera : {0u, 1u})
      for (unsigned live = 0; live < 4; ++live) {
        SCOPED_TRACE(testing::Message() << "image " << image << " camera " << camera << " lens mask " << live);
        double cam[16], res[2];
        for (double& v : cam) v = rng.uniform(-2, 2);
        for (double& v : res) v = rng.uniform(-2, 2);
        const std::uint32_t lens = 2 * camera, pose = static_cast<std::uint32_t>(kTileLens + 6 * image);
        std::vector<std::uint32_t> cols;
        std::vector<std::size_t> slot;
        for (std::uint32_t a = 0; a < 2; ++a)
          if (live >> a & 1) {
            cols.push_back(lens + a);
            slot.push_back(a);
          }
        for (std::uint32_t i = 0; i < 6; ++i) {
          cols.push_back(pose + i);
          slot.push_back(2 + i);
        }
        std::vector<double> u(lay.size()), g(kTileN);
        for (double& v : u) v = rng.uniform(-3, 3);
        for (double& v : g) v = rng.uniform(-3, 3);
        std::vector<double> expect_u = u, expect_g = g;
        for (std::size_t a = 0; a < cols.size(); ++a) {
          const double* ca = &cam[2 * slot[a]];
          expect_g[cols[a]] += ca[0] * res[0] + ca[1] * res[1];
          for (std::size_t c = 0; c < cols.size(); ++c) {
            if (cols[c] < cols[a]) continue;
            const double* cc = &cam[2 * slot[c]];
            expect_u[lay.offset(cols[a], cols[c])] += ca[0] * cc[0] + ca[1] * cc[1];
          }
        }
        camera_terms_update(u.data(), g.data(), lay, cam, res, lens, live, pose);
        for (std::size_t k = 0; k < u.size(); ++k) EXPECT_TRUE(tile_same_bits(u[k], expect_u[k])) << "u place " << k;
        for (std::size_t k = 0; k < g.size(); ++k) EXPECT_TRUE(tile_same_bits(g[k], expect_g[k])) << "g " << k;
      }
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
