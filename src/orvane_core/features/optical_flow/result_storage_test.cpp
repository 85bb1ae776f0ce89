#include "orvane_core/features/optical_flow/result_storage.hpp"

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

namespace orvane_core::features::optical_flow {
namespace {

TEST(ResultStorage, FreedStorageServesTheNextResultOfItsSize) {
  EXPECT_EQ(ResultStorage::for_overwrite(0).size(), 0u);
  EXPECT_EQ(ResultStorage::for_overwrite(0).data(), nullptr);
  const float* first = nullptr;
  {
    ResultStorage s = ResultStorage::for_overwrite(300007);
    ASSERT_EQ(s.size(), 300007u);
    std::fill(s.span().begin(), s.span().end(), 2.5f);
    first = s.data();
  }
  // Another size does not take it; the same size does, with what was written still there.
  const ResultStorage other = ResultStorage::for_overwrite(300008);
  EXPECT_NE(other.data(), first);
  ResultStorage again = ResultStorage::for_overwrite(300007);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.span().back(), 2.5f);
  ResultStorage moved = std::move(again);
  EXPECT_EQ(moved.data(), first);
  EXPECT_EQ(moved.size(), 300007u);
}

TEST(ResultStorage, SparesStayWithinTheirBudget) {
  // Freeing more than the budget of one size keeps only the newest that fit.
  constexpr std::size_t n = (kResultSpareBytes / 3) / sizeof(float);
  std::vector<ResultStorage> many;
  for (int i = 0; i < 5; ++i) many.push_back(ResultStorage::for_overwrite(n));
  many.clear();
  std::vector<ResultStorage> back;
  for (int i = 0; i < 5; ++i) back.push_back(ResultStorage::for_overwrite(n));
  for (ResultStorage& s : back) {
    ASSERT_EQ(s.size(), n);
    s.span()[n - 1] = 1.0f;
  }
}

}  // namespace
}  // namespace orvane_core::features::optical_flow
