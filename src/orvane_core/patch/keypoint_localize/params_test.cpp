/*
 * Checks the derived sizes, their saturation, and the text forms of errors and enums. The size
 * cases run through one table that holds the expected base values, from which the test recomputes
 * the three sides.
 */
#include "orvane_core/patch/keypoint_localize/params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane_core::patch::keypoint_localize {
namespace {

TEST(LocalizeParams, DerivedSizesFollowResolutionMultiplierAndSearch) {
  struct Case {
    std::uint32_t resolution;
    float multiplier;
    double search;
    std::uint32_t r;
    std::uint32_t rs;
    std::int64_t s;
  };
  // In the row with multiplier 0, round(24 · 0.001) = 0 is raised to 2 and ceil(6 · 0.001) is 1,
  // so both lower limits are met at once.
  const Case cases[] = {
      {24, 1.0f, 6.0, 24, 24, 6},           // the defaults
      {24, 2.0f, 6.0, 24, 48, 12},          // m = 2: twice the cells, half as large
      {0, 1.0f, 6.0, 2, 2, 6},              // resolutions below 2 act as 2
      {24, 0.0f, 6.0, 24, 2, 1},            // m floors at 0.001: R_s and S at their minimum
      {24, 1.0f, 0.0, 24, 24, 1},           // S is at least 1
      {25, 0.5f, 3.0, 25, 13, 2},           // 12.5 rounds away from zero, ceil(1.5) = 2
      {24, 1.0f, std::nan(""), 24, 24, 1},  // a NaN search width converts to 0, then S = 1
  };
  for (const Case& c : cases) {
    LocalizeOptions o;
    o.resolution = c.resolution;
    o.search_resolution_multiplier = c.multiplier;
    o.search = c.search;
    const DerivedSizes d = derive_sizes(o);
    // The streamed inputs identify the failing row, since all rows share these assertions.
    EXPECT_EQ(d.resolution, c.r) << c.resolution << " " << c.multiplier << " " << c.search;
    EXPECT_EQ(d.search_resolution, c.rs) << c.resolution << " " << c.multiplier << " " << c.search;
    EXPECT_EQ(d.half_width, c.s) << c.resolution << " " << c.multiplier << " " << c.search;
    EXPECT_EQ(d.context_side, c.rs + 4 * static_cast<std::uint64_t>(c.s));
    EXPECT_EQ(d.tail_side, c.rs + 2 * static_cast<std::uint64_t>(c.s));
    EXPECT_EQ(d.grid_side, 2 * static_cast<std::uint64_t>(c.s) + 1);
    EXPECT_TRUE(d.fits());
  }
}

TEST(LocalizeParams, HugeOptionsSaturateInsteadOfWrapping) {
  LocalizeOptions o;
  o.resolution = std::numeric_limits<std::uint32_t>::max();
  o.search_resolution_multiplier = 4.0f;
  o.search = 1e300;
  const DerivedSizes d = derive_sizes(o);
  // (2^32 - 1) · 4 exceeds u32 and is clamped to its maximum. The half-width saturates at the i64
  // maximum, and four times that overflows u64, which pins the context side at its maximum too.
  EXPECT_EQ(d.search_resolution, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(d.half_width, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(d.context_side, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(d.fits());

  // Restores the defaults, so the second case depends on the search width alone: S = 1.1e9 leaves
  // the grid side at 2200000001, well inside u64, and only the context side makes fits fail.
  o = {};
  o.search = 1.1e9;  // T = 24 + 4.4e9 no longer fits the tile's u32 side
  EXPECT_FALSE(derive_sizes(o).fits());
}

TEST(LocalizeParams, ErrorsAndWords) {
  EXPECT_EQ(LocalizeError{Cancelled{}}.message(), "the operation was cancelled");
  const LocalizeError oom{OutOfMemory{1234}};
  EXPECT_EQ(oom.out_of_memory_bytes(), 1234u);
  EXPECT_FALSE(oom.is_cancelled());
  EXPECT_EQ(oom.message(), "keypoint localisation could not reserve 1234 bytes of working memory");
  // Each name must lead back to the value it came from, which ties the two directions of the
  // conversion together.
  for (auto s : {SearchStrategy::PlusDescent, SearchStrategy::Exhaustive})
    EXPECT_EQ(search_strategy_from_name(name_of(s)), s);
  for (auto p : {BasisPick::TopScore, BasisPick::Strided}) EXPECT_EQ(basis_pick_from_name(name_of(p)), p);
  // A partial word and a capitalised one must both be refused.
  EXPECT_FALSE(search_strategy_from_name("descent"));
  EXPECT_FALSE(basis_pick_from_name("Strided"));
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_localize
