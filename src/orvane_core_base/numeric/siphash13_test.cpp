#include "orvane_core_base/numeric/siphash13.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SipHash13, MatchesCPythonsHashWithAZeroSeed) {
  // CPython's siphash13 with PYTHONHASHSEED=0 over a whole word and a tail.
  EXPECT_EQ(orvane_core_base::numeric::siphash13_zero_key("abcdefgh12"), 0x91c210f428b8a09dull);
}

}  // namespace
