#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/patch/member_coherence/matrix.hpp"

// The verdict on one patch's members read off its member matrix: an absolute block sweep at `bar`, a
// separation margin the cut must clear, a bar tightened by the block's own agreement, and the exoneration
// of members whose extra disagreement vanishes at half scale. Unscored members take no part and are kept.
namespace orvane_core::patch::member_coherence {

// "keep_all" (0), "split" (1), "retire" (2).
enum class Verdict : std::uint8_t { KeepAll = 0, Split = 1, Retire = 2 };
std::string_view name_of(Verdict verdict);

// k members; every per-member list parallel to the matrix's members.
struct MemberDecision {
  Verdict verdict = Verdict::KeepAll;
  std::vector<bool> kept;                 // all true on keep_all, all false on retire
  std::vector<bool> block;                // the winning block over the scored members
  std::uint32_t support = 0;              // block size; 0 with fewer than two scored members
  double margin = 0.0;                    // min_intra − max_cross; NaN where undefined
  double min_intra = 0.0;                 // lowest finite ZNCC inside the block
  double max_cross = 0.0;                 // highest finite ZNCC from the block to a scored outsider
  double effective_bar = 0.0;             // the bar of the final sweep
  double effective_margin_gate = 0.0;     // the gate of the margin test
  double core_center = 0.0;               // median agreement inside the block at `bar`; NaN when inactive
  double core_scatter = 0.0;              // its scatter; NaN when inactive
  std::vector<bool> relative_flagged;     // left out only by the tightened bar
  std::vector<bool> exonerated;           // flagged but spared: kept, not in the block
  std::vector<double> retained_deficit;   // flagged: half-scale deficit / full-scale deficit
  std::vector<double> sharpness_deficit;  // scored: full-scale deficit − coarsest-scale deficit

  bool operator==(const MemberDecision&) const = default;
};

// The decision of a matrix under the options' bar, margin_gate, self_bar_k and exoneration_ratio. Never
// fails; a matrix without pairwise evidence is keep_all with every member kept.
MemberDecision decide_member_coherence(const MemberMatrix& matrix, const MemberCoherenceOptions& options);

// Of an s × s table (row-major): the best-connected member (most entries at or above `bar`, itself counted;
// ties by the mean of the finite values among its neighbours, then the earlier one) with its neighbours.
std::vector<bool> max_support_block(std::span<const double> table, std::size_t s, double bar);

// The median and the scatter max(1.4826·(q0.75 − median), 0.005) of the finite values between block members,
// or none for fewer than 6 of them.
std::optional<std::pair<double, double>> core_coherence(std::span<const double> table, std::size_t s,
                                                        const std::vector<bool>& block);

// The mean agreement inside the block without member a, minus a's mean agreement with it; NaN with fewer
// than two such core members or without finite values.
double core_deficit(std::span<const double> table, std::size_t s, const std::vector<bool>& block,
                    std::size_t a);

}  // namespace orvane_core::patch::member_coherence
