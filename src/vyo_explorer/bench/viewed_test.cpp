/*
 * Pins the wording of bars_phrase and the bookkeeping of ViewedTracks. The phrase cases give a set
 * of thresholds and the exact text expected, with an empty text for thresholds left as
 * constructed. The cache test is one running scenario on a single cache, so its steps depend on
 * the entries and the order that earlier steps left behind.
 */
#include "vyo_explorer/bench/viewed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vyo_explorer::bench::viewed {
namespace {

namespace cb = orvane_core::bench;

TEST(BarsPhrase, NamesEveryBarOffItsDefault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    cb::Thresholds bars;
    const char* phrase;
  };
  const auto with = [](auto set) {
    cb::Thresholds t;
    set(t);
    return t;
  };
  const std::vector<Case> cases{
      {cb::Thresholds{}, ""},
      {with([](cb::Thresholds& t) {
         t.min_zncc = 0.8;
         t.max_shift_px = 4.0;
       }),
       "min ZNCC 80%, max shift 4.0 px"},
      // 0.57 × 100 is not a whole double: every digit it needs.
      {with([](cb::Thresholds& t) { t.min_zncc_middle = 0.57; }), "min middle ZNCC 56.99999999999999%"},
      {with([](cb::Thresholds& t) {
         // These fields are set in another order than the expected text lists them, which pins the
         // order as the phrase's own.
         t.geometry_search_min_relative_zncc = 0.5;
         t.max_projection_error_px = 2.0;
         t.max_zncc_self_similarity_radius = 3.0;
       }),
       "max self-similarity 3.0 px, max projection error 2.0 px, geometry search min relative ZNCC 50%"},
      {with([&](cb::Thresholds& t) { t.min_zncc = nan; }), "min ZNCC nan%"},
      {with([](cb::Thresholds& t) { t.max_shift_px = 6.04; }), "max shift 6.0 px"},
  };
  for (const Case& c : cases) EXPECT_EQ(bars_phrase(c.bars), c.phrase);
}

ViewedTrack entry(std::uint32_t point, scene::ReconId recon = scene::ReconId{1}) {
  return {live::Evaluation::pending(), "p" + std::to_string(point), std::make_shared<const cb::EditableTrack>(),
          ViewedKey{document::VersionSerial{7}, recon, point}};
}

TEST(ViewedTracks, KeepsTheEightNewestAndForgetsANode) {
  ViewedTracks cache;
  for (std::uint32_t p = 0; p < 9; ++p) cache.insert(entry(p));
  ASSERT_EQ(cache.entries.size(), 8u);
  EXPECT_EQ(cache.entries.front().key.point, 8u);
  EXPECT_EQ(cache.entries.back().key.point, 1u) << "the oldest went";
  EXPECT_EQ(cache.find(entry(0).key), nullptr);

  // The entries now run 8, 7, 6 and so on, so this is point 6. Keeping its pointer lets the checks
  // below compare identity and not just equal contents.
  const auto third = cache.entries[2].track;
  ASSERT_TRUE(cache.bring_forward(entry(6).key));
  EXPECT_EQ(cache.entries.front().track, third) << "the same entry, not a rebuilt one";
  EXPECT_EQ(cache.entries[1].key.point, 8u);
  EXPECT_FALSE(cache.bring_forward(entry(0).key));
  EXPECT_EQ(cache.holding(third), &cache.entries.front());

  // Point 20 goes to the front under the other reconstruction, so current names an entry that the
  // first forget_node has to leave alone.
  cache.insert(entry(20, scene::ReconId{2}));
  cache.current = cache.entries.front().key;
  cache.forget_node(scene::ReconId{1});
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_TRUE(cache.current) << "the shown point is on the other node";
  cache.forget_node(scene::ReconId{2});
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(cache.current);
}

}  // namespace
}  // namespace vyo_explorer::bench::viewed
