/*
 * Checks that rule names parse back to the same rule, that unknown words give the exact error
 * sentence, and that each trigger has its fixed name.
 */
#include "orvane_core/bench/nearby/rules.hpp"

#include <gtest/gtest.h>

namespace orvane_core::bench::nearby {
namespace rules_test {

TEST(NearbyRules, WordsRoundTripAndStrangersAreRefused) {
  for (const StopRule r : {StopRule::Enough, StopRule::Never}) EXPECT_EQ(parse_stop_rule(name_of(r)), r);
  for (const FarFieldWhen w : {FarFieldWhen::Needed, FarFieldWhen::Always, FarFieldWhen::Never})
    EXPECT_EQ(parse_far_field_when(name_of(w)), w);
  EXPECT_EQ(parse_stop_rule("sometimes").error(), "unknown stop rule \"sometimes\" (expected enough|never)");
  // A capital letter is enough to be refused, and the word is quoted as it was given.
  EXPECT_EQ(parse_far_field_when("Never").error(),
            "unknown far-field rule \"Never\" (expected needed|always|never)");
  // Triggers have no parser, so only their names are compared.
  EXPECT_EQ(name_of(FarFieldTrigger::Always), "always");
  EXPECT_EQ(name_of(FarFieldTrigger::NoLayer), "no_layer");
  EXPECT_EQ(name_of(FarFieldTrigger::SeveralLayers), "several_layers");
  EXPECT_EQ(name_of(FarFieldTrigger::NoneAtPixel), "none_at_pixel");
}

}  // namespace rules_test
}  // namespace orvane_core::bench::nearby
