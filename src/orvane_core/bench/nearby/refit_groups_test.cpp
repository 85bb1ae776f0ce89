#include "orvane_core/bench/nearby/refit_groups.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane_core::bench::nearby {
namespace refit_groups_test {

using Groups = std::vector<std::vector<std::size_t>>;

// A symmetric similarity matrix with 1 on the diagonal and `rest` off it, then the given pairs.
std::vector<double> matrix(std::size_t n, double rest,
                           const std::vector<std::tuple<std::size_t, std::size_t, double>>& pairs) {
  std::vector<double> m(n * n, rest);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0;
  for (const auto& [a, b, v] : pairs) m[a * n + b] = m[b * n + a] = v;
  return m;
}

TEST(RefitOutcome, NamesAndWhatIsKept) {
  const std::vector<std::string_view> names{"agrees", "grouped", "unsplit", "stands", "moved",
                                            "moved, rejected", "off the image", "failed"};
  for (std::uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(name_of(static_cast<RefitOutcome>(i)), names[i]);
    EXPECT_EQ(kept(static_cast<RefitOutcome>(i)), i <= 4);
  }
}

TEST(GroupViews, AverageLinkageAtTheCut) {
  // Two pairs; the queried view's group leaves two out.
  auto g = group_views(matrix(4, 0.1, {{0, 1, 0.9}, {2, 3, 0.8}}), 4, 0.5);
  EXPECT_EQ(g.groups, (Groups{{0, 1}, {2, 3}}));
  EXPECT_EQ(g.query_group, 0u);
  EXPECT_EQ(g.left_out, 2u);
  EXPECT_EQ(g.group_middle, std::optional<double>(0.9));
  EXPECT_EQ(g.query_middle, (std::vector<double>{0.9, 0.1, 0.1}));
  // Everything above the cut: one group, none left out.
  g = group_views(matrix(3, 0.7, {}), 3, 0.5);
  EXPECT_EQ(g.groups, (Groups{{0, 1, 2}}));
  EXPECT_EQ(g.left_out, 0u);
  // The mean over all member pairs decides: 2 joins {0, 1} only on average.
  g = group_views(matrix(3, 0.0, {{0, 1, 0.9}, {0, 2, 0.9}, {1, 2, 0.0}}), 3, 0.5);
  EXPECT_EQ(g.groups, (Groups{{0, 1}, {2}}));
  // Equal means: the first pair in order merges first; the queried view alone keeps no group middle.
  g = group_views(matrix(5, 0.0, {{1, 2, 0.8}, {3, 4, 0.8}}), 5, 0.5);
  EXPECT_EQ(g.groups, (Groups{{0}, {1, 2}, {3, 4}}));
  EXPECT_EQ(g.left_out, 4u);
  EXPECT_FALSE(g.group_middle);
  // The queried view alone, with no other view.
  g = group_views(std::vector<double>{1.0}, 1, 0.5);
  EXPECT_EQ(g.groups, (Groups{{0}}));
  EXPECT_TRUE(g.query_middle.empty());
  EXPECT_EQ(g.left_out, 0u);
  EXPECT_FALSE(g.group_middle);
}

TEST(ViewSimilarities, ZnccOfTheMiddleOrOfAllSamples) {
  PatchRead read;
  read.images = {4, 5, 6};
  read.distances = {1.0, 2.0};
  PatchSamples s;
  s.middle_mask = patch_middle_mask();
  for (std::size_t i = 0; i < kPatchSamples; ++i) s.template_values[i] = static_cast<float>((i * 37) % 101);
  s.values.assign(2 * 3 * kPatchSamples, 0.0f);
  // At distance 1: column 0 an affine copy, column 2 its negative.
  for (std::size_t i = 0; i < kPatchSamples; ++i) {
    s.values[read.index(1, 0) * kPatchSamples + i] = 2.0f * s.template_values[i] + 5.0f;
    s.values[read.index(1, 2) * kPatchSamples + i] = -s.template_values[i];
  }
  read.samples = s;
  const std::vector<std::size_t> columns{0, 2};
  const auto m = view_similarities(read, 1, columns, false);
  ASSERT_EQ(m.size(), 9u);
  EXPECT_NEAR(m[0 * 3 + 0], 1.0, 1e-12);
  EXPECT_NEAR(m[0 * 3 + 1], 1.0, 1e-12);
  EXPECT_NEAR(m[0 * 3 + 2], -1.0, 1e-12);
  EXPECT_NEAR(m[1 * 3 + 2], -1.0, 1e-12);
  // A change outside the middle shows only when all 121 samples count.
  read.samples->values[read.index(1, 0) * kPatchSamples + 0] += 500.0f;
  EXPECT_NEAR(view_similarities(read, 1, columns, false)[1], 1.0, 1e-12);
  EXPECT_LT(view_similarities(read, 1, columns, true)[1], 0.99);
}

}  // namespace refit_groups_test
}  // namespace orvane_core::bench::nearby
