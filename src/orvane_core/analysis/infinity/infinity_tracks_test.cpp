/*
 * Checks the track search on small hand-made cases, on its contract messages and on independence
 * from the thread count. The case table builds its columns through tracks_of, where a single
 * descriptor byte varies, so the expected distances can be worked out by hand. The thread test
 * instead generates enough candidates to fill several matching blocks.
 */
#include "orvane_core/analysis/infinity/infinity_tracks.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>

#include <string>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::infinity {
namespace {

using Obs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// One candidate: its image, a descriptor that is zero but for byte 0, and its direction.
struct C {
  std::uint32_t image;
  std::uint8_t byte0;
  Vec3 dir{0.0, 0.0, -1.0};
};

// Expands the candidates into the four parallel columns, runs the search and returns bare
// observations for comparison.
std::vector<Obs> tracks_of(const std::vector<C>& cs, DiscoveryParams params) {
  std::vector<Vec3> dirs;
  std::vector<Descriptor> descriptors;
  std::vector<std::uint32_t> images, features;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    dirs.push_back(cs[i].dir);
    // Zeroed first, so the squared distance of two candidates is the squared difference of their
    // byte0: 10 and 12 are 4 apart.
    Descriptor d{};
    d[0] = cs[i].byte0;
    descriptors.push_back(d);
    images.push_back(cs[i].image);
    features.push_back(static_cast<std::uint32_t>(100 + i));  // feature = 100 + candidate
  }
  std::vector<Obs> out;
  for (const auto& t : find_infinity_tracks(dirs, descriptors, images, features, params)) out.push_back(t.observations);
  return out;
}

TEST(FindInfinityTracks, CaseTable) {
  const DiscoveryParams p{1.0, 200.0, 0.8, 2};
  DiscoveryParams ratio_one = p;
  ratio_one.ratio = 1.0;
  DiscoveryParams three = p;
  three.min_views = 3;
  DiscoveryParams ten = p;
  ten.desc_thresh = 10.0;
  // At 90 degrees from the default direction, far outside the 1 degree radius.
  const Vec3 aside{1.0, 0.0, 0.0};
  struct Case {
    std::string name;
    std::vector<C> candidates;
    DiscoveryParams params;
    std::vector<Obs> tracks;
  };
  // In "two members in one image" the mutual pairs are 0-3 (squared distance 9), 1-2 (4) and 2-3
  // (16), which link all four candidates. Image 0 then chooses between candidate 0 with score 9
  // and candidate 1 with score 4, and keeps 1. With byte 18 in place of 19, pair 0-3 costs 4, the
  // scores tie, and candidate 0 stays. At the threshold of 10, a byte difference of 10 gives 100 <
  // 100 and fails, while 9 gives 81 and passes.
  const std::vector<Case> cases = {
      {"no candidates", {}, p, {}},
      {"one neighbour in each image", {{0, 5}, {1, 5}}, p, {{{0, 100}, {1, 101}}}},
      {"the same image is never matched", {{0, 5}, {0, 5}}, p, {}},
      {"a direction outside the radius", {{0, 5}, {1, 5, aside}}, p, {}},
      // Equal distances to two candidates of one image fail the ratio test at ratio <= 1.
      {"a ratio tie", {{0, 10}, {1, 12}, {1, 8}}, ratio_one, {}},
      // 0 matches 1, but 1's best in image 0 is 2: only 1 and 2 pair.
      {"a one-way match", {{0, 20}, {1, 10}, {0, 11}}, p, {{{0, 102}, {1, 101}}}},
      {"distance equal to the threshold", {{0, 0}, {1, 10}}, ten, {}},
      {"distance just below the threshold", {{0, 0}, {1, 9}}, ten, {{{0, 100}, {1, 101}}}},
      {"two images with min_views 3", {{0, 5}, {1, 5}}, three, {}},
      // Image 0 holds 1 and 0; 1 is the closer to its mutual neighbour.
      {"two members in one image", {{0, 19}, {0, 10}, {1, 12}, {2, 16}}, ratio_one,
       {{{0, 101}, {1, 102}, {2, 103}}}},
      // Equal sums: the earlier candidate stays.
      {"two members in one image, tied", {{0, 18}, {0, 10}, {1, 12}, {2, 16}}, ratio_one,
       {{{0, 100}, {1, 102}, {2, 103}}}},
      {"tracks sorted", {{3, 50}, {1, 50}, {0, 5, aside}, {2, 5, aside}}, p,
       {{{0, 102}, {2, 103}}, {{1, 101}, {3, 100}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tracks_of(c.candidates, c.params), c.tracks);
  }
}

TEST(FindInfinityTracks, UnequalColumnsAreContractBreaks) {
  const std::vector<Vec3> dirs(2, Vec3{0, 0, -1});
  const std::vector<Descriptor> one(1), two(2);
  const std::vector<std::uint32_t> i1(1), i2(2);
  const DiscoveryParams p{1.0, 200.0, 0.8, 2};
  // Returns the violation's text, or an empty string when nothing is thrown, so a missing check
  // shows up as a mismatch.
  const auto message = [&](auto&& call) {
    try {
      call();
    } catch (const orvane::ContractViolation& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // One column is too short in each call, so the message identifies the check that fired.
  EXPECT_EQ(message([&] { find_infinity_tracks(dirs, one, i2, i2, p); }), "descriptors length must equal dirs");
  EXPECT_EQ(message([&] { find_infinity_tracks(dirs, two, i1, i2, p); }), "image_index length must equal dirs");
  EXPECT_EQ(message([&] { find_infinity_tracks(dirs, two, i2, i1, p); }), "feature_index length must equal dirs");
}

}  // namespace
}  // namespace orvane_core::analysis::infinity

namespace orvane_core::analysis::infinity {
namespace {

TEST(FindInfinityTracks, SameOnOneAndAllThreads) {
  // 3,000 candidates over eight images: 300 shared directions with near-equal descriptors, and clutter.
  std::vector<Vec3> dirs;
  std::vector<Descriptor> descriptors;
  std::vector<std::uint32_t> images, features;
  // A fixed seed makes the candidates the same on every run.
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The multiplication wraps modulo 2^64; the top 53 bits divided by 2^53 give a double in [0,
    // 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (std::uint32_t i = 0; i < 8; ++i)
    for (std::uint32_t k = 0; k < 375; ++k) {
      const bool shared = k < 300;
      const double x = shared ? 0.001 * k : next() - 0.5, y = shared ? 0.0005 * (k % 7) : next() - 0.5;
      const double n = std::sqrt(x * x + y * y + 1.0);
      // The jitter is below 1e-5, while the 0.05 degree radius is a chord of about 0.00087, so
      // copies of a shared direction stay neighbours.
      dirs.push_back({x / n + 1e-5 * next(), y / n, -1.0 / n});
      Descriptor d;
      for (std::size_t b = 0; b < 128; ++b)
        d[b] = static_cast<std::uint8_t>(shared ? (k * 31 + b * 7) % 256 : static_cast<unsigned>(next() * 256));
      // Flips the lowest bit in about half of the candidates, leaving copies a squared distance of
      // 0 or 1 apart.
      d[0] = static_cast<std::uint8_t>(d[0] ^ (next() < 0.5 ? 1 : 0));
      descriptors.push_back(d);
      images.push_back(i);
      features.push_back(k);
    }
  const DiscoveryParams p{0.05, 200.0, 0.8, 2};
  const auto all = find_infinity_tracks(dirs, descriptors, images, features, p);
  std::vector<InfinityTrack> one;
  {
    // The limit lasts as long as this object, hence the inner scope; the first run used the
    // default parallelism.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = find_infinity_tracks(dirs, descriptors, images, features, p);
  }
  // Without this, two empty results would pass the comparison below.
  EXPECT_GT(all.size(), 100u);
  EXPECT_EQ(all, one);
}

}  // namespace
}  // namespace orvane_core::analysis::infinity
