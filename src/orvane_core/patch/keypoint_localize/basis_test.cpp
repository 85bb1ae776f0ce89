/*
 * Checks the seat filling on its own and then the full choice of a basis, each through a table of
 * small cases. Both tests turn the resulting flags into a list of positions, so a case can state
 * its expected members directly.
 */
#include "orvane_core/patch/keypoint_localize/basis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

namespace orvane_core::patch::keypoint_localize::basis {
namespace {

// Positions come out ascending, so expected lists must be ascending too.
std::vector<std::size_t> members_of(const std::vector<bool>& flags) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out.push_back(i);
  return out;
}

TEST(KeypointBasis, FillSeatsTopScoreAndStrided) {
  struct Case {
    std::size_t candidates;
    std::size_t seats;
    bool strided;
    std::vector<std::size_t> marked;  // ranks
  };
  const Case cases[] = {
      {8, 3, true, {0, 3, 6}},
      {5, 4, true, {0, 1, 2, 4}},  // step 2 gives 0, 2, 4, then rank 1 fills the last seat
      {8, 3, false, {0, 1, 2}},
      {2, 5, true, {0, 1}},  // more seats than candidates
      {4, 0, true, {}},
  };
  for (const Case& c : cases) {
    // Candidates at positions 10 + rank, so that ranks and positions differ.
    std::vector<std::size_t> ranked;
    // The best rank gets the highest position: 5 candidates sit at 14, 13, 12, 11, 10, so ranks 0,
    // 1, 2, 4 mean positions 14, 13, 12, 10. Code that marked ranks instead of positions would set
    // flags below 10 and fail.
    for (std::size_t i = 0; i < c.candidates; ++i) ranked.push_back(10 + c.candidates - 1 - i);
    std::vector<bool> members(10 + c.candidates, false);
    fill_seats(ranked, c.seats, c.strided, members);
    std::vector<std::size_t> expected;
    for (std::size_t rank : c.marked) expected.push_back(ranked[rank]);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(members_of(members), expected) << c.candidates << "/" << c.seats << " strided " << c.strided;
  }
}

TEST(KeypointBasis, SelectBasisRanksAndReservesTrackSeats) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> scores;
    std::deque<bool> track;
    std::size_t k;
    bool force_track;
    bool strided;
    std::vector<std::size_t> members;
  };
  // In the NaN case, 0.2 and 0.1 take two seats and the third goes to the earlier NaN, position 0.
  // In the last case the scores already descend, so ranks equal positions and a step of 3 picks 0,
  // 3 and 6.
  const Case cases[] = {
      {{0.3, 0.9, 0.5}, {false, false, false}, 2, false, false, {1, 2}},  // the two best scores
      {{0.5, 0.5, 0.5}, {false, false, false}, 2, false, false, {0, 1}},  // ties: earlier views win
      {{nan, 0.1, nan, 0.2}, {false, false, false, false}, 3, false, false, {0, 1, 3}},  // NaN last
      {{0.1, 0.9, 0.8, 0.7}, {true, true, true, false}, 2, true, false, {1, 2}},         // only track views
      {{0.1, 0.9, 0.8, 0.7}, {true, false, false, false}, 2, true, false, {0, 1}},   // one track, best other
      {{0.1, 0.9, 0.8, 0.7}, {true, false, false, false}, 2, false, false, {1, 2}},  // no reservation
      {{0.1, 0.2, 0.3}, {false, false, false}, 0, true, false, {0, 1, 2}},           // cap 0: everyone
      {{0.1, 0.2, 0.3}, {false, false, false}, 3, true, false, {0, 1, 2}},           // cap ≥ n: everyone
      {{8, 7, 6, 5, 4, 3, 2, 1},
       {false, false, false, false, false, false, false, false},
       3,
       false,
       true,
       {0, 3, 6}},
  };
  for (const Case& c : cases) {
    // select_basis takes a std::vector<bool>, so the case's deque is copied into one.
    const std::vector<bool> track(c.track.begin(), c.track.end());
    const auto members = select_basis(c.scores, track, c.k, c.force_track, c.strided);
    EXPECT_EQ(members_of(members), c.members) << "k " << c.k;
  }
}

}  // namespace
}  // namespace orvane_core::patch::keypoint_localize::basis
