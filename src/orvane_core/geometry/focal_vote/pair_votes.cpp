/*
 * Casts focal length votes from image pairs in two ways: a fundamental matrix gives up to two
 * readings per epipolar pair, and a homography gives the focal at which it comes closest to a
 * rotation. Both rebuild a pair's matched points by merging the per-image member lists, which must
 * be in ascending cluster order. The work per pair runs in parallel and writes to fixed slots. For
 * rotations, anchors are picked first, then a partner and a vote for each, and a serial pass in
 * anchor order removes repeated pairs.
 */
#include "orvane_core/geometry/focal_vote/pair_votes.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "orvane_core/geometry/focal_vote/prof.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::geometry::focal_vote {

namespace {

// Result i goes to slot i, so the output order does not depend on scheduling. Several threads call
// f at once, so it must not change shared state unguarded. T needs a default constructor and must
// not be bool, because vector<bool> packs neighbouring slots into one word and the writes would
// race.
template <class T, class F>
std::vector<T> parallel_collect(std::size_t n, const F& f) {
  std::vector<T> out(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = f(i);
  });
  return out;
}

std::uint64_t inlier_count(const std::vector<std::uint8_t>& mask) {
  return static_cast<std::uint64_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t v) { return v != 0; }));
}

Mat3 transpose3(const Mat3& m) {
  return {{{m[0][0], m[1][0], m[2][0]}, {m[0][1], m[1][1], m[2][1]}, {m[0][2], m[1][2], m[2][2]}}};
}

// Both ends are excluded and NaN fails as well. With a reference of 1000, a focal of 200 or 4000
// is out and 201 is in.
bool in_band(double f, double reference) { return f > 0.2 * reference && f < 4.0 * reference; }

EpipolarPairOutcome vote_epipolar_pair(const PairKey& pair, const MemberLists& members, const PairTable& table,
                                       const Point2& pp, double reference, const FundamentalOptions& f_options,
                                       const HomographyOptions& h_options) {
  EpipolarPairOutcome out;
  out.votes.reserve(2);
  const auto [a, b] = pair;
  const auto corr = prof::CORR.time([&] { return pair_correspondences(members, a, b); });
  const auto& [pa, pb] = corr;
  // Too few matches are recorded as an estimator failure before anything else is filled in, so the
  // outcome has neither a ratio nor votes.
  if (pa.size() < 8) {
    out.estimator_failed = true;
    return out;
  }
  const auto f = prof::EST_F.time([&] { return epipolar_estimation::estimate_fundamental(pa, pb, f_options); });
  if (!f) {
    out.estimator_failed = true;
    return out;
  }
  const std::uint64_t n_f = inlier_count(f->inliers);
  const auto h = prof::EST_H.time([&] { return homography_estimation::estimate_homography(pa, pb, h_options); });
  // A failed homography does not fail the pair: it counts as zero inliers, which leaves the pair
  // free to vote.
  const std::uint64_t n_h = h ? inlier_count(h->inliers) : 0;
  const double ratio = static_cast<double>(n_h) / static_cast<double>(n_f);
  if (n_f >= 16) out.h_f_ratio = ratio;
  // A homography that explains nearly all the matches points to a plane or a pure rotation, where
  // the fundamental matrix is poorly determined, so the pair casts no vote. With 100 fundamental
  // inliers the limit is 80; with 18 it is the floor of 16, as 0.8 * 18 is only 14.4.
  if (static_cast<double>(n_h) >= std::max(0.8 * static_cast<double>(n_f), 16.0)) {
    out.h_dominated = true;
    return out;
  }
  // The table is keyed with the smaller id first, while a pair may arrive in either order.
  const auto it = table.find(PairKey{std::min(a, b), std::max(a, b)});
  ORVANE_CHECK(it != table.end(), "focal vote: a selected pair has no pair-table entry");
  const double shared = it->second.count;
  const double mean_disp = mean_displacement(it->second);
  // Swapping the images transposes the fundamental matrix, so the second pass reads the focal from
  // the other image's side. With one shared camera the two readings should agree, which is tested
  // below.
  for (bool transposed_reading : {false, true}) {
    const Mat3 m = transposed_reading ? transpose3(f->f_matrix) : f->f_matrix;
    const auto focal = prof::BOUGNOUX.time([&] { return epipolar_estimation::focal_from_fundamental(m, pp, pp); });
    if (!focal) {
      ++out.n_degenerate;
    } else if (!in_band(*focal, reference)) {
      ++out.n_band_rejected;
    } else {
      out.votes.push_back(EpipolarVote{a, b, shared, mean_disp, n_f, n_h, transposed_reading, *focal});
    }
  }
  // Agreement needs both readings. A single one in band keeps its vote but marks the pair
  // inconsistent; with none, the flag stays false and no focal is agreed.
  if (out.votes.size() == 2) {
    out.agreed_focal_px = agreed_focal(out.votes[0].focal_px, out.votes[1].focal_px);
    out.inconsistent = !out.agreed_focal_px;
  } else if (out.votes.size() == 1) {
    out.inconsistent = true;
  }
  return out;
}

std::optional<std::pair<RotationVote, double>> vote_rotation_pair(
    std::uint32_t anchor, const std::optional<std::pair<double, std::uint32_t>>& choice, const MemberLists& members,
    const Point2& pp, double diagonal, double reference, const HomographyOptions& h_options) {
  // The floor is 8 percent of the diagonal: a 4000x3000 image has a diagonal of 5000, so the mean
  // displacement must reach 400 pixels. rotation_votes repeats this test, and the two must change
  // together.
  if (!choice || choice->first < 0.08 * diagonal) return std::nullopt;
  const auto [m, j] = *choice;
  auto [pa, pb] = prof::CORR.time([&] { return pair_correspondences(members, anchor, j); });
  // ortho_cost uses a camera matrix diag(f, f, 1), which puts the principal point at the origin,
  // so both lists are centred before the homography is fitted.
  for (auto* list : {&pa, &pb}) {
    for (Point2& p : *list) {
      p[0] -= pp[0];
      p[1] -= pp[1];
    }
  }
  const auto h = prof::EST_H.time([&] { return homography_estimation::estimate_homography(pa, pb, h_options); });
  if (!h) return std::nullopt;
  const auto f = prof::ORTHO.time([&] { return scan_rotation_focal(h->h_matrix, reference); });
  if (!f || !(*f > 0.2 * reference && *f < 4.0 * reference)) return std::nullopt;
  return std::pair{RotationVote{anchor, j, m, inlier_count(h->inliers), *f}, *f};
}

}  // namespace

std::span<const Member> MemberLists::of(std::uint32_t image) const {
  ORVANE_CHECK(image < image_count_, "focal vote: image id outside the member lists");
  const auto it = lists_.find(image);
  if (it == lists_.end()) return {};
  // The view points into the stored vector, so a later append to the same image can invalidate it.
  return it->second;
}

void MemberLists::append(std::uint32_t image, const Member& m) {
  ORVANE_CHECK(image < image_count_, "focal vote: image id outside the member lists");
  // The first append creates the list. Nothing is sorted here, so callers must append in ascending
  // cluster order for pair_correspondences to work.
  lists_[image].push_back(m);
}

std::uint64_t saturating_count(double v) {
  if (!(v > 0.0)) return 0;  // NaN too
  // The bound is 2^64, because the largest 64-bit integer has no exact double. It must be tested
  // before the cast, which is undefined for values out of range.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double mean_displacement(const PairAccum& p) { return p.count > 0.0 ? p.disp_sum / p.count : 0.0; }

std::pair<std::vector<Point2>, std::vector<Point2>> pair_correspondences(const MemberLists& members,
                                                                         std::uint32_t a, std::uint32_t b) {
  const auto la = members.of(a);
  const auto lb = members.of(b);
  std::pair<std::vector<Point2>, std::vector<Point2>> out;
  const std::size_t cap = std::min(la.size(), lb.size());
  out.first.reserve(cap);
  out.second.reserve(cap);
  std::size_t i = 0;
  std::size_t j = 0;
  // Advances whichever list has the smaller cluster and takes a match when they are equal: {1, 4,
  // 7} and {4, 5, 7} give 4 and 7. One pass is enough only because both lists ascend; in an
  // unsorted list, matches would be skipped silently.
  while (i < la.size() && j < lb.size()) {
    if (la[i].cluster == lb[j].cluster) {
      out.first.push_back({la[i].x, la[i].y});
      out.second.push_back({lb[j].x, lb[j].y});
      ++i;
      ++j;
    } else if (la[i].cluster > lb[j].cluster) {
      ++j;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<double> agreed_focal(double f1, double f2) {
  // A difference of logs is a relative test, the same at any scale. Readings of 1000 and 1040
  // differ by about 0.039 and give about 1019.8, while 1000 and 1060 differ by about 0.058 and
  // give nothing.
  if (std::fabs(std::log(f1) - std::log(f2)) <= 0.05) return std::sqrt(f1 * f2);
  return std::nullopt;
}

std::vector<EpipolarPairOutcome> epipolar_votes(std::span<const PairKey> pairs, const MemberLists& members,
                                                const PairTable& table, const Point2& principal_point,
                                                double reference_size, const FundamentalOptions& f_options,
                                                const HomographyOptions& h_options) {
  return parallel_collect<EpipolarPairOutcome>(pairs.size(), [&](std::size_t i) {
    return vote_epipolar_pair(pairs[i], members, table, principal_point, reference_size, f_options, h_options);
  });
}

double ortho_cost(const Mat3& h, double f) {
  // This is the product written out: f cancels in the upper-left block, divides the last column
  // and multiplies the last row.
  const Mat3 m{{{h[0][0], h[0][1], h[0][2] / f}, {h[1][0], h[1][1], h[1][2] / f}, {f * h[2][0], f * h[2][1], h[2][2]}}};
  Mat3 g{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) g[i][j] = (m[i][0] * m[j][0] + m[i][1] * m[j][1]) + m[i][2] * m[j][2];
  // A homography is known only up to scale, and dividing by s removes it: doubling h makes both g
  // and s four times as large, so the cost stays the same.
  const double s = ((g[0][0] + g[1][1]) + g[2][2]) / 3.0;
  // Infinity rather than NaN keeps the comparisons and the median in scan_rotation_focal well
  // ordered.
  if (!std::isfinite(s) || std::fabs(s) < 1e-300) return std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double d = g[i][j] / s - (i == j ? 1.0 : 0.0);
      sum += d * d;
    }
  return std::sqrt(sum);
}

std::array<double, 48> rotation_focal_grid(double reference_size) {
  std::array<double, 48> grid{};
  // The steps are even in log scale, each focal about 1.057 times the one before, which the
  // refinement in scan_rotation_focal relies on.
  for (int e = 0; e < 48; ++e)
    grid[static_cast<std::size_t>(e)] =
        reference_size * std::pow(10.0, static_cast<double>(e) * 1.1249387366083 / 47.0 - 0.5228787452803376);
  return grid;
}

std::optional<double> scan_rotation_focal(const Mat3& h, double reference_size) {
  const auto grid = rotation_focal_grid(reference_size);
  std::array<double, 48> cost{};
  for (std::size_t e = 0; e < 48; ++e) cost[e] = ortho_cost(h, grid[e]);
  std::size_t k = 0;
  for (std::size_t e = 1; e < 48; ++e)
    if (cost[e] < cost[k]) k = e;
  const double median = orvane_core_base::numeric::median(cost);
  const double ck = cost[k];
  // The tests are negated so that NaN is refused too. A lowest cost of 0.1 passes the first but
  // also needs a median of at least 0.2, which rules out flat curves.
  if (!(ck <= 0.15) || !(2.0 * ck <= median)) return std::nullopt;
  // At either end of the grid one neighbour is missing, so no parabola can be fitted and the grid
  // focal is returned as it is.
  if (k == 0 || k == 47) return grid[k];
  double d = (cost[k - 1] - 2.0 * ck) + cost[k + 1];
  if (d == 0.0) d = 1e-12;
  // This is the lowest point of the parabola through the three costs, in grid steps from k. Costs
  // of 0.10, 0.04 and 0.06 give d = 0.08 and t = 0.25, a quarter step towards the larger focal.
  const double t = 0.5 * (cost[k - 1] - cost[k + 1]) / d;
  const double lk = std::log(grid[k]);
  return std::exp(lk + (lk - std::log(grid[k - 1])) * t);
}

std::optional<std::pair<double, std::uint32_t>> choose_rotation_partner(const PairTable& table,
                                                                         std::uint32_t anchor) {
  std::optional<std::pair<double, std::uint32_t>> best;
  for (const auto& [key, acc] : table) {
    if (key.first != anchor && key.second != anchor) continue;
    const std::uint32_t j = key.first == anchor ? key.second : key.first;
    if (saturating_count(acc.count) < 25) continue;
    const double m = mean_displacement(acc);
    // The table is iterated in no fixed order, so the tie rule is what makes the choice
    // repeatable.
    if (!best || m > best->first || (m == best->first && j < best->second)) best = std::pair{m, j};
  }
  return best;
}

std::vector<std::uint64_t> rotation_anchors(std::uint64_t image_count) {
  std::vector<std::uint64_t> anchors;
  if (image_count == 0) return anchors;
  // Rounds up: 60 images give a stride of 1 and 60 anchors, 61 give a stride of 2 and 31 anchors.
  const std::uint64_t stride = (image_count - 1 + 60) / 60;
  for (std::uint64_t i = 0; i < image_count; i += stride) anchors.push_back(i);
  return anchors;
}

RotationTally rotation_votes(const MemberLists& members, const PairTable& table, const Point2& principal_point,
                             double diagonal, double reference_size, const HomographyOptions& h_options) {
  const auto anchors = rotation_anchors(members.image_count());
  using Choice = std::optional<std::pair<double, std::uint32_t>>;
  const auto choices = parallel_collect<Choice>(anchors.size(), [&](std::size_t i) {
    return choose_rotation_partner(table, static_cast<std::uint32_t>(anchors[i]));
  });
  using Vote = std::optional<std::pair<RotationVote, double>>;
  const auto votes = parallel_collect<Vote>(anchors.size(), [&](std::size_t i) {
    return vote_rotation_pair(static_cast<std::uint32_t>(anchors[i]), choices[i], members, principal_point,
                              diagonal, reference_size, h_options);
  });
  RotationTally tally;
  std::set<PairKey> seen;
  std::set<PairKey> counted;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    // vote_rotation_pair has already returned nothing for these anchors; the test is repeated so
    // that their pairs are not listed as candidates either.
    if (!choices[i] || choices[i]->first < 0.08 * diagonal) continue;
    const auto a = static_cast<std::uint32_t>(anchors[i]);
    const std::uint32_t j = choices[i]->second;
    const PairKey key{std::min(a, j), std::max(a, j)};
    if (seen.insert(key).second) tally.pairs.push_back(key);
    // A pair is closed only once it has voted. If images 0 and 5 choose each other and the attempt
    // from 0 fails, the one from 5 can still count; if 0 succeeded, the vote from 5 is dropped so
    // that the pair does not weigh twice.
    if (counted.contains(key)) continue;
    if (votes[i]) {
      // focals and votes grow together, so the same index in both refers to the same pair.
      tally.focals.push_back(votes[i]->second);
      tally.votes.push_back(votes[i]->first);
      counted.insert(key);
    }
  }
  return tally;
}

}  // namespace orvane_core::geometry::focal_vote
