/*
 * Checks the weakness reasons, the camera choice and whole runs, from hand-built votes up to
 * synthetic captures. Small builders make votes whose focals differ by source, so reading the
 * wrong source shows up as a wrong number. The reason test puts values on both sides of the
 * thresholds, and the camera test walks a table of verdicts, masses and screening votes. The
 * remaining tests run the full vote on empty, pinhole and fisheye captures, one of them again on a
 * single thread.
 */
#include "orvane_core/geometry/estimate_intrinsics/estimate_intrinsics.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <vector>

#include "orvane_core/geometry/focal_vote/synthetic_capture.hpp"
#include "orvane_matches_format/matches_test_support.hpp"

namespace orvane_core::geometry::estimate_intrinsics {
namespace {

using focal_vote::ColumnDiagnostics;
using focal_vote::VoteFamily;
using focal_vote::test::Capture;
using focal_vote::test::CaptureSpec;
using focal_vote::test::make_capture;
using R = EscalationReason;
using M = CameraModel;
namespace lens = camera::intrinsics;

// Fires no reason by itself when `n_pool` exceeds 9: the focal is present, the family is epipolar
// and no disagreement is set. The tests adjust fields from this neutral start.
FocalVoteResult consensus_vote(double focal, std::uint64_t n_pool) {
  FocalVoteResult v;
  v.focal_px = focal;
  v.family = VoteFamily::Epipolar;
  v.epipolar_focal_px = focal;
  v.n_epipolar = n_pool;
  v.n_pool = n_pool;
  v.camera_model = M::Pinhole;
  return v;
}

TEST(EscalationReasons, EachTestAtItsThreshold) {
  // Gives the consensus to the rotation family with a pool of 20, so only the railed reason can
  // fire. At 4000 × 3000 the rail is about 1267.9908, between the 1267.99 and 1268 used below.
  const auto railed = [](double rotation_focal) {
    FocalVoteResult v = consensus_vote(rotation_focal, 20);
    v.family = VoteFamily::Rotation;
    v.rotation_focal_px = rotation_focal;
    return v;
  };
  const auto disagreeing = [](double d) {
    FocalVoteResult v = consensus_vote(1000, 20);
    v.family_disagreement = d;
    return v;
  };
  FocalVoteResult epipolar_low = railed(1267.99);
  epipolar_low.family = VoteFamily::Epipolar;
  struct Case {
    const char* what;
    FocalVoteResult vote;
    std::vector<R> want;
  } cases[] = {
      {"pool of 10", consensus_vote(1000, 10), {}},
      {"pool of 9", consensus_vote(1000, 9), {R::ThinPool}},
      {"disagreement 0.25", disagreeing(0.25), {}},
      {"disagreement 0.2501", disagreeing(0.2501), {R::FamilyDisagreement}},
      {"railed at 1267.99", railed(1267.99), {R::RotationRailed}},
      {"not railed at 1268", railed(1268.0), {}},
      {"epipolar family is never railed", epipolar_low, {}},
      {"degenerate", FocalVoteResult{}, {R::NoConsensus, R::ThinPool}},
  };
  for (const Case& c : cases) EXPECT_EQ(escalation_reasons(c.vote, 4000, 3000), c.want) << c.what;
  EXPECT_EQ(name(R::NoConsensus), "no_consensus");
  EXPECT_EQ(name(R::RotationRailed), "rotation_railed");
  EXPECT_EQ(name(R::FamilyDisagreement), "family_disagreement");
  EXPECT_EQ(name(R::ThinPool), "thin_pool");
}

// `certified_rotation` is stored as given and not derived from the votes, so a test can set the
// mass freely. The loop makes votes 0 and 2 certified and vote 1 not; a filter on certified votes
// therefore keeps two, with `image_a` 0 first and the rotation vote second.
ColumnDiagnostics column(M model, std::optional<double> focal, std::uint64_t certified_rotation) {
  ColumnDiagnostics c;
  c.camera_model = model;
  c.focal_px = focal;
  c.n_certified_rotation = certified_rotation;
  for (int k = 0; k < 3; ++k) {
    focal_vote::ScanVote v;
    v.cell = k == 2 ? VoteFamily::Rotation : VoteFamily::Epipolar;
    v.image_a = static_cast<std::uint32_t>(k);
    v.certified = k != 1;
    c.scan_votes.push_back(v);
  }
  return c;
}

// A two-column vote whose verdict is `verdict`, reporting `focal` at the top.
FocalVoteResult two_columns(std::optional<M> verdict, std::optional<double> focal,
                            std::uint64_t certified_rotation) {
  // The zero focal is overwritten on the next line. The columns hold 900 and 650, while a fisheye
  // case that reports a focal puts 640 at the top, so the camera's focal tells which source was
  // read.
  FocalVoteResult v = consensus_vote(0, 12);
  v.focal_px = focal;
  v.camera_model = verdict;
  v.columns = {column(M::Pinhole, 900.0, 0), column(M::EquidistantFisheye, 650.0, certified_rotation)};
  return v;
}

std::optional<lens::CameraModelKind> kind(const IntrinsicsEstimate& e) {
  if (!e.camera) return std::nullopt;
  return e.camera->model.kind();
}

TEST(EstimateFromVote, VerdictCorroborationAndCamera) {
  struct Case {
    const char* what;
    FocalVoteResult vote;
    std::optional<FocalVoteResult> screening;
    std::size_t min_mass;
    std::optional<bool> confirmed;
    std::optional<lens::CameraModelKind> camera;
    std::optional<double> camera_focal;
    std::size_t n_verdict_votes;
  } cases[] = {
      {"pinhole alone", consensus_vote(1000, 12), std::nullopt, 1, std::nullopt,
       lens::CameraModelKind::SimplePinhole, 1000.0, 0},
      {"confirmed fisheye", two_columns(M::EquidistantFisheye, 640.0, 2), std::nullopt, 1, true,
       lens::CameraModelKind::EquidistantFisheye, 640.0, 2},
      {"confirmed fisheye without a focal", two_columns(M::EquidistantFisheye, std::nullopt, 2), std::nullopt,
       1, true, std::nullopt, std::nullopt, 2},
      {"unconfirmed fisheye after escalation", two_columns(M::EquidistantFisheye, 640.0, 0),
       consensus_vote(980, 5), 1, false, lens::CameraModelKind::SimplePinhole, 980.0, 2},
      {"unconfirmed fisheye reads the pinhole column", two_columns(M::EquidistantFisheye, 640.0, 1),
       std::nullopt, 2, false, lens::CameraModelKind::SimplePinhole, 900.0, 2},
      {"no mass needed", two_columns(M::EquidistantFisheye, 640.0, 0), std::nullopt, 0, true,
       lens::CameraModelKind::EquidistantFisheye, 640.0, 2},
      {"pinhole verdict of two columns", two_columns(M::Pinhole, 910.0, 5), std::nullopt, 1, std::nullopt,
       lens::CameraModelKind::SimplePinhole, 910.0, 2},
      {"no verdict", two_columns(std::nullopt, 900.0, 5), std::nullopt, 1, std::nullopt,
       lens::CameraModelKind::SimplePinhole, 900.0, 0},
  };
  for (Case& c : cases) {
    // In the escalated case the screening vote's 980 must win over the pinhole column's 900 and
    // the fisheye's 640. No escalation list is passed, as the camera choice does not read it.
    const IntrinsicsEstimate e =
        estimate_from_vote(c.vote, c.screening, std::nullopt, 4000, 3000, c.min_mass);
    EXPECT_EQ(e.camera_model, c.vote.camera_model) << c.what;
    EXPECT_EQ(e.focal_px, c.vote.focal_px) << c.what;
    EXPECT_EQ(e.confirmed, c.confirmed) << c.what;
    EXPECT_EQ(kind(e), c.camera) << c.what;
    EXPECT_EQ(e.verdict_votes.size(), c.n_verdict_votes) << c.what;
    if (c.n_verdict_votes == 2) {
      EXPECT_EQ(e.verdict_votes[0].image_a, 0u);
      EXPECT_EQ(e.verdict_votes[1].cell, VoteFamily::Rotation);
    }
    if (e.camera) {
      // Exact equality holds because the focal is copied through without arithmetic; the centre is
      // half of 4000 × 3000.
      EXPECT_EQ(e.camera->model.first_parameter(), *c.camera_focal) << c.what;
      const auto fp = e.camera->model.focal_principal();
      EXPECT_EQ(fp.cx, 2000.0);
      EXPECT_EQ(fp.cy, 1500.0);
      EXPECT_EQ(e.camera->width, 4000u);
      EXPECT_EQ(e.camera->height, 3000u);
    }
    EXPECT_EQ(e.screening_vote.has_value(), c.screening.has_value());
  }
  // One fisheye column: its own verdict, nothing to corroborate, and no pinhole focal to size a camera.
  FocalVoteResult alone = two_columns(M::EquidistantFisheye, 640.0, 3);
  alone.columns.erase(alone.columns.begin());
  const IntrinsicsEstimate e = estimate_from_vote(alone, std::nullopt, std::nullopt, 4000, 3000, 1);
  // Tests that the optional is absent, since one column is below the two that corroboration needs;
  // a present false would fail here.
  EXPECT_FALSE(e.confirmed);
  EXPECT_FALSE(e.camera);
  EXPECT_EQ(e.verdict_votes.size(), 2u);
}

// The `columns` option keeps its default, which an automatic run does not read.
EstimateIntrinsicsOptions automatic() {
  EstimateIntrinsicsOptions o;
  o.auto_ = true;
  return o;
}

IntrinsicsEstimate estimate(const Capture& c, const EstimateIntrinsicsOptions& o) {
  return estimate_intrinsics(c.cluster_starts, c.member_images, c.member_positions, c.width, c.height, o);
}

TEST(EstimateIntrinsics, DegenerateInputInEveryMode) {
  const Capture empty;
  // With nothing to vote on, the pinhole-only vote has no focal and a pool below the limit, so two
  // reasons fire, the run escalates and the screening vote is kept.
  const IntrinsicsEstimate a = estimate(empty, automatic());
  EXPECT_FALSE(a.camera_model);
  EXPECT_FALSE(a.confirmed);
  EXPECT_FALSE(a.focal_px);
  EXPECT_FALSE(a.camera);
  EXPECT_TRUE(a.verdict_votes.empty());
  EXPECT_EQ(a.escalation, (std::vector<R>{R::NoConsensus, R::ThinPool}));
  ASSERT_TRUE(a.screening_vote);
  EXPECT_FALSE(a.screening_vote->focal_px);
  const IntrinsicsEstimate b = estimate(empty, {});
  EXPECT_FALSE(b.escalation);
  EXPECT_FALSE(b.screening_vote);
  EXPECT_FALSE(b.camera);
}

// Compares bytes because == would accept zeros of different sign and reject a NaN against itself.
// Two absent values are equal, and `!a` keeps them from being dereferenced.
bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
}

void expect_same(const IntrinsicsEstimate& x, const IntrinsicsEstimate& y) {
  EXPECT_EQ(x.camera_model, y.camera_model);
  EXPECT_EQ(x.confirmed, y.confirmed);
  EXPECT_TRUE(same_bits(x.focal_px, y.focal_px));
  EXPECT_EQ(x.camera, y.camera);
  ASSERT_EQ(x.verdict_votes.size(), y.verdict_votes.size());
  for (std::size_t i = 0; i < x.verdict_votes.size(); ++i) {
    EXPECT_EQ(x.verdict_votes[i].focal_px, y.verdict_votes[i].focal_px);
    EXPECT_EQ(x.verdict_votes[i].cost, y.verdict_votes[i].cost);
    EXPECT_EQ(x.verdict_votes[i].n_inliers, y.verdict_votes[i].n_inliers);
  }
  ASSERT_EQ(x.vote.columns.size(), y.vote.columns.size());
  for (std::size_t i = 0; i < x.vote.columns.size(); ++i) {
    EXPECT_TRUE(same_bits(x.vote.columns[i].focal_px, y.vote.columns[i].focal_px));
    EXPECT_EQ(x.vote.columns[i].n_informative, y.vote.columns[i].n_informative);
    EXPECT_EQ(x.vote.columns[i].scan_votes.size(), y.vote.columns[i].scan_votes.size());
  }
  EXPECT_EQ(x.vote.rotation_votes.size(), y.vote.rotation_votes.size());
}

// A missing camera reads as 0.0, so it fails the comparison with a voted focal instead of
// dereferencing an empty optional.
double focal_of(const IntrinsicsEstimate& e) { return e.camera ? e.camera->model.first_parameter() : 0.0; }

TEST(EstimateIntrinsics, PinholeCaptureIsPinholeAtItsFocal) {
  CaptureSpec s;
  s.images = 6;
  s.points = 200;
  s.focal = 3000.0;
  s.width = 4000;
  s.height = 3000;
  const IntrinsicsEstimate e = estimate(make_capture(s), {});
  ASSERT_EQ(e.vote.columns.size(), 2u);
  EXPECT_EQ(e.camera_model, M::Pinhole);
  EXPECT_FALSE(e.confirmed);
  ASSERT_TRUE(e.focal_px);
  EXPECT_NEAR(*e.focal_px / 3000.0, 1.0, 0.01);
  EXPECT_EQ(kind(e), lens::CameraModelKind::SimplePinhole);
  // Exact, since an explicit run with a pinhole verdict hands the vote's focal to the camera
  // unchanged; the 1% tolerance above, 2970 to 3030, covers only the vote itself.
  EXPECT_EQ(focal_of(e), *e.focal_px);
  EXPECT_FALSE(e.verdict_votes.empty());
  for (const ScanVote& v : e.verdict_votes) EXPECT_TRUE(v.certified);
  EXPECT_FALSE(e.escalation);
}

TEST(EstimateIntrinsics, PureRotationStandsOnTheRotationFamily) {
  CaptureSpec s;
  s.motion = focal_vote::test::Motion::Rotating;
  s.focal = 1200.0;
  const IntrinsicsEstimate e = estimate(make_capture(s), automatic());
  // The list is present but empty: the pinhole-only vote ran and stood, so it became the final
  // vote and none is kept as screening.
  EXPECT_EQ(e.escalation, std::vector<R>{});
  EXPECT_FALSE(e.screening_vote);
  EXPECT_TRUE(e.vote.columns.empty());
  EXPECT_EQ(e.vote.family, VoteFamily::Rotation);
  EXPECT_EQ(e.camera_model, M::Pinhole);
  ASSERT_TRUE(e.focal_px);
  EXPECT_NEAR(*e.focal_px / 1200.0, 1.0, 0.01);
  EXPECT_EQ(kind(e), lens::CameraModelKind::SimplePinhole);
  EXPECT_EQ(focal_of(e), *e.focal_px);
}

TEST(EstimateIntrinsics, RotatingFisheyeIsConfirmedAndBitIdenticalOnOneThread) {
  CaptureSpec s;
  s.images = 6;
  s.points = 200;
  s.focal = 700.0;
  s.lens = focal_vote::test::Lens::Fisheye;
  s.motion = focal_vote::test::Motion::Rotating;
  const Capture cap = make_capture(s);
  EstimateIntrinsicsOptions o;
  o.seed = 9;
  const IntrinsicsEstimate all = estimate(cap, o);
  EXPECT_EQ(all.camera_model, M::EquidistantFisheye);
  EXPECT_EQ(all.confirmed, true);
  ASSERT_TRUE(all.focal_px);
  EXPECT_NEAR(*all.focal_px / 700.0, 1.0, 0.03);
  EXPECT_EQ(kind(all), lens::CameraModelKind::EquidistantFisheye);
  EXPECT_EQ(focal_of(all), *all.focal_px);
  ASSERT_FALSE(all.verdict_votes.empty());
  // The verdict votes keep the column's order, in which a rotation cell comes last here.
  EXPECT_EQ(all.verdict_votes.back().cell, VoteFamily::Rotation);
  IntrinsicsEstimate one;
  // An arena of one slot limits the TBB work inside `execute` to one thread, so equal results show
  // that the outcome does not depend on how the work was split or in which order it finished.
  tbb::task_arena single(1);
  single.execute([&] { one = estimate(cap, o); });
  expect_same(all, one);
}

}  // namespace
}  // namespace orvane_core::geometry::estimate_intrinsics
