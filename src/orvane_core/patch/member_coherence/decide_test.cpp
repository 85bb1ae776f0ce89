/*
 * Checks the rules that turn a table of pairwise scores into a keep, split or retire verdict,
 * using small hand-written tables instead of rendered images. A lambda over (i, j) gives the score
 * of a pair, table_of mirrors it into a symmetric table, and matrix_of wraps the full-scale and
 * coarse tables into the MemberMatrix that decide_member_coherence reads. The first tests take the
 * block search, the core statistics and the deficit on their own; the later ones run the whole
 * decision. NaN stands for a pair that was not correlated and for a result that could not be
 * measured.
 */
#include "orvane_core/patch/member_coherence/decide.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace orvane_core::patch::member_coherence {
namespace decide_test {

const double kNaN = std::nan("");

using Pair = std::function<double(std::size_t, std::size_t)>;

// A k × k table with 1.0 on the diagonal and value(i, j) (i < j) mirrored elsewhere.
std::vector<double> table_of(std::size_t k, const Pair& value) {
  // The loops write the pairs with i < j and their mirrors, so the diagonal keeps the fill value.
  // value is called once per pair in row order, (0,1), (0,2) and so on, which lets a caller hand
  // out scores from a counter.
  std::vector<double> t(k * k, 1.0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) t[i * k + j] = t[j * k + i] = value(i, j);
  return t;
}

// Member ids run from 10, so they differ from the table positions used in the expectations. The
// coarse tables come in the order half scale, then quarter scale; a third would repeat factor 4.
MemberMatrix matrix_of(std::size_t k, const Pair& full, std::vector<Pair> coarse = {}) {
  MemberMatrix m;
  for (std::size_t i = 0; i < k; ++i) m.members.push_back(static_cast<std::uint32_t>(10 + i));
  m.zncc = table_of(k, full);
  for (std::size_t q = 0; q < coarse.size(); ++q) {
    m.zncc_coarse.push_back(table_of(k, coarse[q]));
    m.coarse_factors.push_back(q == 0 ? 2 : 4);
  }
  // The mask is derived from the full-scale table alone, so a member whose row is NaN there counts
  // as unscored whatever its coarse tables hold.
  m.scored = scored_mask(k, m.zncc);
  m.n_support = 100;
  return m;
}

using Bools = std::vector<bool>;

// Four members agree pairwise at 0.99, the fifth `fifth` with each of them.
Pair occluder(double fifth) {
  // Callers pass i < j, so in a table of five the last member can only appear as j.
  return [fifth](std::size_t, std::size_t j) { return j == 4 ? fifth : 0.99; };
}

TEST(MaxSupportBlock, TheBestConnectedMemberWithItsNeighbours) {
  EXPECT_TRUE(max_support_block({}, 0, 0.5).empty());
  // Members 1 and 2 both reach three; member 2's neighbourhood agrees better.
  const std::vector<double> t = table_of(4, [](std::size_t i, std::size_t j) {
    // At the bar 0.65, member 1 agrees with 0 and 2 (0.7 + 0.8 = 1.5) and member 2 with 1 and 3
    // (0.8 + 0.9 = 1.7). The NaN pair (0,3) counts as no agreement.
    if (i == 0 && j == 1) return 0.7;
    if (i == 1 && j == 2) return 0.8;
    if (i == 2 && j == 3) return 0.9;
    if (i == 1 && j == 3) return 0.1;
    if (i == 0 && j == 2) return 0.1;
    return kNaN;
  });
  // The block is one member's neighbourhood, not a set in which all pairs agree: members 1 and 3
  // are both in it although they score 0.1 together.
  EXPECT_EQ(max_support_block(t, 4, 0.65), (Bools{false, true, true, true}));
  // Equal scores: the earlier candidate wins.
  const std::vector<double> tie = table_of(3, [](std::size_t, std::size_t) { return 0.2; });
  EXPECT_EQ(max_support_block(tie, 3, 0.65), (Bools{true, false, false}));
  // A value exactly at the bar agrees.
  EXPECT_EQ(max_support_block(tie, 3, 0.2), (Bools{true, true, true}));
}

TEST(CoreCoherence, MedianAndScatterOfAtLeastSixPairs) {
  const std::vector<double> values{0.96, 0.7, 0.99, 0.8, 0.95, 0.9};
  std::size_t next = 0;
  // Four members make six pairs, one for each listed value.
  const std::vector<double> t = table_of(4, [&](std::size_t, std::size_t) { return values[next++]; });
  const auto core = core_coherence(t, 4, Bools(4, true));
  ASSERT_TRUE(core);
  // Sorted 0.7 0.8 0.9 0.95 0.96 0.99: the median at 2.5, the upper quartile at 3.75.
  EXPECT_NEAR(core->first, 0.925, 1e-12);
  // The upper quartile is 0.95 + 0.75 × 0.01 = 0.9575, which lies 0.0325 above the median. The
  // factor 1.4826 turns that distance into a standard deviation for normally distributed scores.
  EXPECT_NEAR(core->second, 1.4826 * 0.0325, 1e-12);
  // Three core members give three pairs, too few for a result.
  EXPECT_FALSE(core_coherence(t, 4, Bools{true, true, true, false}));
  const std::vector<double> same = table_of(4, [](std::size_t, std::size_t) { return 0.8; });
  // Identical scores have no spread, yet the scatter stops at 0.005, so a bar set some multiples
  // of it below the centre keeps a little slack.
  EXPECT_EQ(core_coherence(same, 4, Bools(4, true))->second, 0.005);
}

TEST(CoreDeficit, TheCoresAgreementMinusTheMembers) {
  const std::vector<double> t = table_of(5, occluder(0.9));
  const Bools four{true, true, true, true, false};
  // The core agrees at 0.99 and the fifth member with it at 0.90. A core member measured against
  // the other three finds 0.99 on both sides, hence a deficit of zero.
  EXPECT_NEAR(core_deficit(t, 5, four, 4), 0.09, 1e-12);
  EXPECT_EQ(core_deficit(t, 5, four, 0), 0.0);
  // With a core of two, leaving out the measured member leaves one other, which forms no pair to
  // compare with.
  EXPECT_TRUE(std::isnan(core_deficit(t, 5, Bools{true, true, false, false, false}, 0)));
  const std::vector<double> blank = table_of(3, [](std::size_t, std::size_t) { return kNaN; });
  EXPECT_TRUE(std::isnan(core_deficit(blank, 3, Bools(3, true), 0)));
}

TEST(DecideMemberCoherence, NoMembersOrTooFewScored) {
  const MemberDecision none = decide_member_coherence(MemberMatrix{}, {});
  EXPECT_EQ(none.verdict, Verdict::KeepAll);
  EXPECT_TRUE(none.kept.empty() && none.block.empty() && none.relative_flagged.empty());
  EXPECT_TRUE(none.exonerated.empty() && none.retained_deficit.empty() && none.sharpness_deficit.empty());
  EXPECT_EQ(none.support, 0u);
  // NaN compares unequal to itself, so these fields need isnan rather than an equality check.
  for (double v : {none.margin, none.min_intra, none.max_cross, none.effective_bar,
                   none.effective_margin_gate, none.core_center, none.core_scatter})
    EXPECT_TRUE(std::isnan(v));

  const MemberDecision blank =
      decide_member_coherence(matrix_of(3, [](std::size_t, std::size_t) { return kNaN; }), {});
  EXPECT_EQ(blank.verdict, Verdict::KeepAll);
  // kept and block answer different questions: members without scores belong to no block, but
  // nothing speaks against them, so they stay.
  EXPECT_EQ(blank.kept, Bools(3, true));
  EXPECT_EQ(blank.block, Bools(3, false));
  EXPECT_EQ(blank.support, 0u);
  EXPECT_TRUE(std::isnan(blank.effective_bar));
  EXPECT_TRUE(std::isnan(blank.retained_deficit[1]) && std::isnan(blank.sharpness_deficit[2]));
}

TEST(DecideMemberCoherence, ThreeAgreeingMembersAreKept) {
  const auto d = decide_member_coherence(matrix_of(3, [](std::size_t, std::size_t) { return 0.9; }), {});
  EXPECT_EQ(d.verdict, Verdict::KeepAll);
  EXPECT_EQ(d.kept, Bools(3, true));
  EXPECT_EQ(d.block, Bools(3, true));
  EXPECT_EQ(d.support, 3u);
  // Nobody is outside the block, so there is no cross score and no margin. Three pairs are also
  // too few for core statistics, which leaves the bar and the gate at the option defaults.
  EXPECT_TRUE(std::isnan(d.margin));
  EXPECT_EQ(d.min_intra, 0.9);
  EXPECT_TRUE(std::isnan(d.max_cross));
  EXPECT_TRUE(std::isnan(d.core_center) && std::isnan(d.core_scatter));
  EXPECT_EQ(d.effective_bar, 0.65);
  EXPECT_EQ(d.effective_margin_gate, 0.05);
  EXPECT_TRUE(std::isnan(d.sharpness_deficit[0]));  // no coarse table
}

TEST(DecideMemberCoherence, AnOutsiderIsSplitOff) {
  const Pair outsider = [](std::size_t, std::size_t j) { return j == 3 ? 0.3 : 0.95; };
  const auto d = decide_member_coherence(matrix_of(4, outsider), {});
  EXPECT_EQ(d.verdict, Verdict::Split);
  EXPECT_EQ(d.kept, (Bools{true, true, true, false}));
  EXPECT_EQ(d.block, (Bools{true, true, true, false}));
  EXPECT_EQ(d.support, 3u);
  EXPECT_EQ(d.max_cross, 0.3);
  EXPECT_EQ(d.min_intra, 0.95);
  // The margin is the weakest score inside the block minus the strongest score across its border.
  // The exact comparison works because the expectation performs the same subtraction on the same
  // doubles.
  EXPECT_EQ(d.margin, 0.95 - 0.3);
  EXPECT_TRUE(std::isnan(d.core_center));
  // The outsider already fails the absolute bar at 0.3, so it is not marked as caught by the
  // relative one.
  EXPECT_EQ(d.relative_flagged, Bools(4, false));

  // A margin exactly at the gate is a drift chain, kept whole; just above it is cut.
  MemberCoherenceOptions at_gate;
  at_gate.margin_gate = 0.95 - 0.3;
  const auto kept = decide_member_coherence(matrix_of(4, outsider), at_gate);
  EXPECT_EQ(kept.verdict, Verdict::KeepAll);
  EXPECT_EQ(kept.kept, Bools(4, true));
  EXPECT_EQ(kept.block, (Bools{true, true, true, false}));
  // This is the largest double below the margin, so the two cases together pin a strict
  // comparison.
  at_gate.margin_gate = std::nextafter(0.95 - 0.3, 0.0);
  EXPECT_EQ(decide_member_coherence(matrix_of(4, outsider), at_gate).verdict, Verdict::Split);

  // An unscored member takes no part and is kept.
  MemberMatrix with_blank =
      matrix_of(5, [&](std::size_t i, std::size_t j) { return j == 4 ? kNaN : outsider(i, j); });
  const auto b = decide_member_coherence(with_blank, {});
  EXPECT_EQ(with_blank.scored, (Bools{true, true, true, true, false}));
  EXPECT_EQ(b.verdict, Verdict::Split);
  EXPECT_EQ(b.kept, (Bools{true, true, true, false, true}));
  EXPECT_EQ(b.block, (Bools{true, true, true, false, false}));
}

TEST(DecideMemberCoherence, AnEvenSplitRetires) {
  const Pair halves = [](std::size_t i, std::size_t j) { return (i < 2) == (j < 2) ? 0.9 : 0.2; };
  const auto d = decide_member_coherence(matrix_of(4, halves), {});
  EXPECT_EQ(d.verdict, Verdict::Retire);
  EXPECT_EQ(d.kept, Bools(4, false));
  // Both pairs reach a support of two with equal scores, and the earlier candidate names the
  // block. Two of four is no majority, so neither side is kept although the margin of 0.7 clears
  // the gate.
  EXPECT_EQ(d.block, (Bools{true, true, false, false}));
  EXPECT_EQ(d.support, 2u);
  EXPECT_EQ(d.margin, 0.9 - 0.2);
}

TEST(DecideMemberCoherence, NoTwoMembersAgree) {
  const auto d = decide_member_coherence(matrix_of(3, [](std::size_t, std::size_t) { return 0.3; }), {});
  EXPECT_EQ(d.verdict, Verdict::KeepAll);
  EXPECT_EQ(d.support, 1u);
  EXPECT_EQ(d.block, (Bools{true, false, false}));
  // A block of one has no inner pair, so the margin is unknown even though the cross score is
  // known, and nothing is cut.
  EXPECT_TRUE(std::isnan(d.min_intra));
  EXPECT_EQ(d.max_cross, 0.3);
  EXPECT_TRUE(std::isnan(d.margin));
}

TEST(DecideMemberCoherence, OneWeakPairInsideAWholeBlock) {
  const auto d = decide_member_coherence(
      matrix_of(5, [](std::size_t i, std::size_t j) { return i == 3 && j == 4 ? 0.3 : 0.9; }), {});
  EXPECT_EQ(d.verdict, Verdict::KeepAll);
  EXPECT_EQ(d.block, Bools(5, true));
  EXPECT_EQ(d.support, 5u);
  EXPECT_EQ(d.core_center, 0.9);
  EXPECT_EQ(d.core_scatter, 0.005);
  // Nine of the ten pairs score 0.9, so the weak one moves neither the median nor the upper
  // quartile. The bar is 0.9 - 1.5 × 0.005 = 0.8925, and member 0 agrees with everybody, which
  // puts all five in the block.
  EXPECT_DOUBLE_EQ(d.effective_bar, 0.8925);
  EXPECT_EQ(d.effective_margin_gate, 0.005);
  EXPECT_EQ(d.min_intra, 0.3);
  EXPECT_TRUE(std::isnan(d.margin));
}

TEST(DecideMemberCoherence, TheTighterBarFlagsAnOccluder) {
  // Half scale keeps the whole deficit: the disagreement is structural.
  const auto d = decide_member_coherence(matrix_of(5, occluder(0.9), {occluder(0.9), occluder(0.95)}), {});
  // Six of the ten pairs score 0.99 and four 0.90, so the fifth member does not pull the median
  // down. The bar becomes 0.99 - 1.5 × 0.005 = 0.9825, which 0.90 misses although it clears 0.65.
  EXPECT_DOUBLE_EQ(d.core_center, 0.99);
  EXPECT_EQ(d.core_scatter, 0.005);
  EXPECT_DOUBLE_EQ(d.effective_bar, 0.9825);
  EXPECT_EQ(d.effective_margin_gate, 0.005);
  EXPECT_EQ(d.block, (Bools{true, true, true, true, false}));
  EXPECT_EQ(d.support, 4u);
  EXPECT_NEAR(d.margin, 0.09, 1e-12);
  EXPECT_EQ(d.relative_flagged, (Bools{false, false, false, false, true}));
  EXPECT_EQ(d.exonerated, Bools(5, false));
  // The retained share is the half-scale deficit over the full-scale one, here 0.09 / 0.09. Member
  // 0 was not flagged and has no share.
  EXPECT_DOUBLE_EQ(d.retained_deficit[4], 1.0);
  EXPECT_TRUE(std::isnan(d.retained_deficit[0]));
  EXPECT_EQ(d.verdict, Verdict::Split);
  EXPECT_EQ(d.kept, (Bools{true, true, true, true, false}));
  // The sharpness deficit reads the coarsest table: 0.09 at full scale, 0.04 there.
  EXPECT_NEAR(d.sharpness_deficit[4], 0.05, 1e-12);
  EXPECT_EQ(d.sharpness_deficit[0], 0.0);
}

TEST(DecideMemberCoherence, ASofterMemberIsExonerated) {
  // Half scale leaves 0.07 of the 0.09 deficit, under 0.90 of it.
  const MemberMatrix m = matrix_of(5, occluder(0.9), {occluder(0.92), occluder(0.92)});
  const auto d = decide_member_coherence(m, {});
  EXPECT_EQ(d.verdict, Verdict::KeepAll);
  EXPECT_EQ(d.kept, Bools(5, true));
  // The block still leaves the member out; the exoneration acts on kept and on the verdict.
  EXPECT_EQ(d.block, (Bools{true, true, true, true, false}));
  EXPECT_EQ(d.relative_flagged, (Bools{false, false, false, false, true}));
  EXPECT_EQ(d.exonerated, (Bools{false, false, false, false, true}));
  EXPECT_NEAR(d.retained_deficit[4], 0.07 / 0.09, 1e-9);

  // Switched off, the deficit is still reported but spares nobody.
  MemberCoherenceOptions off;
  off.exoneration_ratio = 0.0;
  const auto o = decide_member_coherence(m, off);
  EXPECT_EQ(o.verdict, Verdict::Split);
  EXPECT_EQ(o.exonerated, Bools(5, false));
  EXPECT_NEAR(o.retained_deficit[4], 0.07 / 0.09, 1e-9);

  // A ratio below the retained share spares nobody either.
  MemberCoherenceOptions strict;
  // The share 0.07 / 0.09 is about 0.78: under the default 0.90, but above 0.7.
  strict.exoneration_ratio = 0.7;
  EXPECT_EQ(decide_member_coherence(m, strict).verdict, Verdict::Split);
}

TEST(DecideMemberCoherence, WithoutTheRelativeTermOrTheCoarseTables) {
  MemberCoherenceOptions absolute;
  // Without the self-normalised bar the same 0.90 is judged against 0.65 alone and passes.
  absolute.self_bar_k = 0.0;
  const auto a = decide_member_coherence(matrix_of(5, occluder(0.9), {occluder(0.9)}), absolute);
  EXPECT_EQ(a.verdict, Verdict::KeepAll);
  EXPECT_EQ(a.block, Bools(5, true));
  EXPECT_EQ(a.effective_bar, 0.65);
  EXPECT_EQ(a.effective_margin_gate, 0.05);
  EXPECT_TRUE(std::isnan(a.core_center) && std::isnan(a.core_scatter));
  EXPECT_EQ(a.relative_flagged, Bools(5, false));
  EXPECT_EQ(a.exonerated, Bools(5, false));

  // With no coarse table nothing can show that the deficit shrinks with scale, so the flagged
  // member is cut.
  const auto n = decide_member_coherence(matrix_of(5, occluder(0.9)), {});
  EXPECT_EQ(n.verdict, Verdict::Split);
  EXPECT_EQ(n.relative_flagged, (Bools{false, false, false, false, true}));
  EXPECT_EQ(n.exonerated, Bools(5, false));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(std::isnan(n.sharpness_deficit[i]));
    EXPECT_TRUE(std::isnan(n.retained_deficit[i]));
  }
}

TEST(Verdict, Names) {
  EXPECT_EQ(name_of(Verdict::KeepAll), "keep_all");
  EXPECT_EQ(name_of(Verdict::Split), "split");
  EXPECT_EQ(name_of(Verdict::Retire), "retire");
  // The number is pinned as well as the name, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Verdict::Retire), 2);
}

}  // namespace decide_test
}  // namespace orvane_core::patch::member_coherence
