/*
 * Tests the pair search with hand-worked cases, refusal messages and random data. The table cases
 * run through several task sizes, serially and on the pool, and must give identical triples each
 * time. The random test takes a serial single-row-task run as its baseline, checks its pair count
 * by brute force, and then compares other task sizes and both modes with it.
 */
#include "orvane_core/spatial/keypoint_reach.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace orvane_core::spatial::keypoint_reach {
namespace {

using Triple = std::tuple<std::uint64_t, std::uint64_t, double>;

// Keeps the output order, so comparing with an expected list checks the order of pairs as well as
// their content.
std::vector<Triple> triples(const ReachPairs& p) {
  std::vector<Triple> out;
  for (std::size_t k = 0; k < p.i.size(); ++k) out.emplace_back(p.i[k], p.j[k], p.d_px[k]);
  return out;
}

// Owns the columns that rows() only borrows, so an Input must outlive the search that reads its
// spans.
struct Input {
  std::vector<std::int64_t> image;
  std::vector<double> xy;
  std::vector<double> reach;
  KeypointRows rows() const { return {image, xy, reach}; }
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(KeypointReach, PairTable) {
  struct Case {
    const char* what;
    Input in;
    std::vector<Triple> want;
  };
  // Inputs read image, xy, reach; expected triples read asking row, found row, distance. In the
  // NaN case, row 2 at x = 2 with reach 1 finds row 1 at x = 1, though row 1's own NaN reach asks
  // for nothing. In the tie case, rows 2 and 4 share x = 1, so row 2 comes first even though both
  // precede row 3 at x = 2.
  const Case cases[] = {
      {"both reaches cover", {{0, 0}, {0, 0, 3, 4}, {5, 5}}, {{0, 1, 5.0}, {1, 0, 5.0}}},
      {"one direction only", {{0, 0}, {0, 0, 3, 4}, {5, 4.9}}, {{0, 1, 5.0}}},
      {"zero reach finds coincident rows",
       {{0, 0, 0}, {1, 1, 1, 1, 2, 2}, {0, -0.0, 0}},
       {{0, 1, 0.0}, {1, 0, 0.0}}},
      {"infinite and NaN reaches ask nothing",
       {{0, 0, 0}, {0, 0, 1, 0, 2, 0}, {kInf, kNan, 1}},
       {{2, 1, 1.0}}},
      {"images in ascending order",
       {{1, 0, 1, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1}},
       {{1, 3, 0.0}, {3, 1, 0.0}, {0, 2, 0.0}, {2, 0, 0.0}}},
      {"candidates by ascending x, ties by row",
       {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 1, 0, 2, 0, 1, 0.5}, {10, 0, 0, 0, 0}},
       {{0, 2, 1.0}, {0, 4, std::sqrt(1.25)}, {0, 3, 2.0}, {0, 1, 3.0}}},
      {"candidate exactly at x + r", {{0, 0}, {0, 0, 2, 0}, {2, 0}}, {{0, 1, 2.0}}},
      {"different images never pair", {{0, 1}, {0, 0, 0, 0}, {1, 1}}, {}},
      {"non-finite positions take part in nothing",
       {{0, 0, 0}, {0, 0, kNan, 0, 0, kInf}, {100, 100, 100}},
       {}},
      {"empty input", {{}, {}, {}}, {}},
  };
  for (const auto& c : cases) {
    // Size 0 exercises the clamp to 1, size 1 gives every asking row its own task, and 256 puts
    // each image of these small cases in a single task.
    for (std::size_t per_task : {std::size_t{0}, std::size_t{1}, std::size_t{256}}) {
      for (bool parallel : {false, true}) {
        auto got = pairs_within_reach_batch(c.in.rows(), per_task, parallel);
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(triples(*got), c.want) << c.what << " per_task " << per_task;
      }
    }
  }
}

TEST(KeypointReach, Refusals) {
  struct Case {
    Input in;
    std::string message;
  };
  // The row with -2 and -3 shows that the first negative reach is the one named. The empty image
  // column with one position shows that lengths are checked even when there are no rows.
  const Case cases[] = {
      {{{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
       "image_of_row states 5 rows, xy_px 4 and reach_px 5"},
      {{{}, {0, 0}, {}}, "image_of_row states 0 rows, xy_px 1 and reach_px 0"},
      {{{0, 0, 0}, {0, 0, 0, 0, 0, 0}, {1, -2, -3}}, "row 1 states a negative reach -2"},
      {{{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, -0.5}}, "row 3 states a negative reach -0.5"},
      {{{0}, {0, 0}, {-kInf}}, "row 0 states a negative reach -inf"},
      {{{0}, {0, 0}, {-1e-7}}, "row 0 states a negative reach -0.0000001"},
      // A length mismatch wins over a negative reach.
      {{{0, 0}, {0, 0}, {-1, -1}}, "image_of_row states 2 rows, xy_px 1 and reach_px 2"},
  };
  for (const auto& c : cases) {
    auto got = pairs_within_reach(c.in.rows());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // Both sides of the limit: 2^32 - 1 rows are accepted and 2^32 are refused.
  EXPECT_TRUE(check_row_count(4294967295ull).has_value());
  auto over = check_row_count(4294967296ull);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "image_of_row states 4294967296 rows, more than the 4294967295 the search can index");
}

TEST(KeypointReach, SameResultForEveryTaskSizeAndThreadCount) {
  // The fixed seed makes a run repeatable with the same library. Image numbers span -2 to 3, so
  // negative ones are grouped too, and 3000 rows over six images average 500 each, enough for size
  // 256 to split an image.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> pos(0, 100), rad(0, 8);
  std::uniform_int_distribution<int> img(-2, 3);
  Input in;
  for (int r = 0; r < 3000; ++r) {
    in.image.push_back(img(rng));
    in.xy.push_back(pos(rng));
    in.xy.push_back(pos(rng));
    in.reach.push_back(rad(rng));
  }
  ReachPairs base;
  {
    // The baseline runs serially in a one-thread arena, with each asking row as its own task.
    tbb::task_arena one(1);
    one.execute([&] { base = *pairs_within_reach_batch(in.rows(), 1, false); });
  }
  // Brute force: the same set of pairs.
  std::size_t count = 0;
  // Tests every ordered pair, because reach is one-sided: (a, b) may count where (b, a) does not.
  for (std::size_t a = 0; a < 3000; ++a)
    for (std::size_t b = 0; b < 3000; ++b)
      if (a != b && in.image[a] == in.image[b] &&
          std::sqrt(std::pow(in.xy[2 * a] - in.xy[2 * b], 2) +
                    std::pow(in.xy[2 * a + 1] - in.xy[2 * b + 1], 2)) <= in.reach[a])
        ++count;
  EXPECT_EQ(base.i.size(), count);
  tbb::task_arena eight(8);
  eight.execute([&] {
    // Size 100000 exceeds the row count, leaving one task per image. Equality covers rows, order
    // and exact distances, with no tolerance.
    for (std::size_t per : {std::size_t{1}, std::size_t{256}, std::size_t{100000}})
      for (bool parallel : {false, true})
        EXPECT_EQ(*pairs_within_reach_batch(in.rows(), per, parallel), base);
  });
}

}  // namespace
}  // namespace orvane_core::spatial::keypoint_reach
