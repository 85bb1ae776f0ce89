/*
 * Checks both conversions for plane and flag counts, value placement, the alpha threshold, empty
 * shapes and the exact wording of contract breaks.
 */
#include "orvane_core/patch/self_similarity/patch_tile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::patch::self_similarity {
namespace patch_tile_test {

// Returns the text of the contract violation that f raises, or a fixed sentence if f returns
// normally, so a missing violation fails as a text mismatch. Other exception types pass through.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const orvane::ContractViolation& e) {
    return e.what();
  }
  return "no contract break";
}

TEST(PatchTile, PlanesAndFlagsByChannelCount) {
  constexpr std::size_t w = 3, h = 2;
  struct Case {
    std::size_t channels, planes;
    bool flags;
  };
  // The counts lie on both sides of the two limits: planes stop growing at three, and flags appear
  // from four channels on.
  for (const Case c :
       {Case{1, 1, false}, Case{2, 2, false}, Case{3, 3, false}, Case{4, 3, true}, Case{6, 3, true}}) {
    std::vector<float> values(w * h * c.channels);
    // Each value equals its own index, so a swapped channel or sample shows up as a wrong number.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    const PatchTile::Planes p = PatchTile::planes_from_interleaved(values, w, h, c.channels);
    EXPECT_EQ(p.channels, c.planes);
    ASSERT_EQ(p.values.size(), c.planes * w * h);
    for (std::size_t n = 0; n < w * h; ++n)
      for (std::size_t k = 0; k < c.planes; ++k)
        EXPECT_EQ(p.values[k * w * h + n], values[n * c.channels + k]);
    const auto flags = PatchTile::data_from_interleaved(values, w, h, c.channels);
    EXPECT_EQ(flags.has_value(), c.flags) << c.channels;
    if (flags) {
      ASSERT_EQ(flags->size(), w * h);
      for (std::size_t n = 0; n < w * h; ++n) EXPECT_EQ((*flags)[n], 1);  // alpha n·C + 3 > 0
    }
  }
}

TEST(PatchTile, AlphaAboveZeroCarriesData) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Five samples in one row, with alphas 0.5, 0, -1, NaN and 255.
  const std::vector<float> values{1, 2, 3, 0.5f, 1, 2, 3, 0.0f, 1, 2, 3, -1.0f, 1, 2, 3, nan, 9, 9, 9, 255};
  const auto flags = PatchTile::data_from_interleaved(values, 5, 1, 4);
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (DataFlags{1, 0, 0, 0, 1}));
  // A zero dimension is a valid shape when the list is empty too, since 0·4·2 = 0.
  EXPECT_TRUE(PatchTile::planes_from_interleaved({}, 0, 4, 2).values.empty());
  // With four channels and no samples the optional holds an empty list, which keeps "no samples"
  // apart from "no alpha channel".
  const auto empty = PatchTile::data_from_interleaved({}, 4, 0, 4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PatchTile, ShapeSentences) {
  // One value short of 2·3·4 = 24. The calls with zero channels fail earlier, before any count is
  // compared.
  const std::vector<float> v(23);
  EXPECT_EQ(message_of([&] { PatchTile::planes_from_interleaved(v, 2, 3, 0); }),
            "planes_from_interleaved: no channels");
  EXPECT_EQ(message_of([&] { PatchTile::data_from_interleaved(v, 2, 3, 0); }),
            "data_from_interleaved: no channels");
  EXPECT_EQ(message_of([&] { PatchTile::planes_from_interleaved(v, 2, 3, 4); }),
            "planes_from_interleaved: a 2×3×4 patch has 24 values, not 23 (left: 23, right: 24)");
  EXPECT_EQ(message_of([&] { PatchTile::data_from_interleaved(v, 2, 3, 4); }),
            "data_from_interleaved: a 2×3×4 patch has 24 values, not 23 (left: 23, right: 24)");
  // 2^40 · 2^40 = 2^80 does not fit a 64-bit size, so the message can quote the factors but no
  // expected count.
  const std::size_t huge = std::size_t{1} << 40;
  EXPECT_EQ(
      message_of([&] { PatchTile::planes_from_interleaved(v, huge, huge, 1); }),
      "planes_from_interleaved: a 1099511627776×1099511627776×1 patch has more values than a size can count");
}

}  // namespace patch_tile_test
}  // namespace orvane_core::patch::self_similarity
