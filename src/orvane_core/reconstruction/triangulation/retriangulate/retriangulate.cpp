/*
 * Solves the points of an edited reconstruction again from their pixels and returns a new value, a
 * map of point indexes and a report. retriangulate_points gathers pixels, poses, marks and given
 * distances into flat arrays, hands them to from_observations in one batch, turns each answer into
 * a Decision and writes back those that changed. A slot, the position in the sorted list of points
 * read, ties these arrays together. The input is const and the work happens on a copy, so an error
 * or a cancellation returns no partial result. The report's counts and texts are derived from the
 * stored outcomes.
 */
#include "orvane_core/reconstruction/triangulation/retriangulate/retriangulate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/reconstruction/triangulation/retriangulate/rescale_patch_frame.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"

namespace orvane_core::reconstruction::triangulation::retriangulate {

namespace {

// Indexed by the numeric verdict code, so the order must follow the values of PointVerdict; entry
// 5 has the wording text() uses for Unplaced.
constexpr const char* kVerdictPhrases[] = {
    "finite",
    "at infinity",
    "too thin to place, so at infinity",
    "behind a camera that sees it, so at infinity",
    "past the reprojection bar, so at infinity",
    "too few observations to place, so left where it was",
    "finite, on the observations that agree",
    "at its held distance",
    "no depth in its rays at the noise level, so at infinity",
};

RetriangulateError retriangulate_error(RetriangulateError::Kind kind, std::uint32_t index = 0) {
  RetriangulateError e;
  e.kind = kind;
  e.index = index;
  return e;
}

bool has_finite_pose(const ZuvoImage& im) {
  for (double v : im.quaternion_wxyz)
    if (!std::isfinite(v)) return false;
  for (double v : im.translation_xyz)
    if (!std::isfinite(v)) return false;
  return true;
}

double distance_to(const std::array<double, 4>& p, const std::array<double, 3>& c) {
  // Reads xyz alone, so the result is a distance only for a row whose w is not 0; scale_for tests
  // w first.
  return std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) + (p[2] - c[2]) * (p[2] - c[2]));
}

// What to do with one slot. write stays false for a point that is unchanged or unplaced, and such
// a point keeps its index and coordinates.
struct Decision {
  bool write = false;
  RetriangulateOutcome outcome;
  std::array<double, 4> xyzw{};
};

}  // namespace

std::string RetriangulateOutcome::text() const {
  if (kind == Kind::Held) return "held at its coordinate, so not read";
  if (kind == Kind::Unplaced) return "too few observations to place, so left where it was";
  // A code past the table gives an empty phrase instead of an out-of-bounds read. A full text can
  // run: finite, on the observations that agree (2 observations that see it behind were left out),
  // unchanged.
  std::string out = verdict < std::size(kVerdictPhrases) ? kVerdictPhrases[verdict] : "";
  if (behind == 1)
    out += " (1 observation that sees it behind was left out)";
  else if (behind > 1)
    out += fmt::format(" ({} observations that see it behind were left out)", behind);
  if (change.kind == ChangeKind::Unchanged) out += ", unchanged";
  return out;
}

std::string RetriangulateError::message() const {
  // index matters for NotLive alone, edit for Edit and text for UnusableCamera; the other kinds
  // have a fixed sentence.
  switch (kind) {
    case Kind::PixelsMissing:
      return "retriangulation needs a pixel per observation, and this reconstruction's observations are .sift "
             "feature indexes with no inline keypoints";
    case Kind::NoPosedImage:
      return "no image of this reconstruction carries a pose";
    case Kind::NotLive:
      return fmt::format("no live point at index {}", index);
    case Kind::AllHeld:
      return "nothing was left to retriangulate: every point named is held at the coordinate it has";
    case Kind::Cancelled:
      return "the retriangulation was asked to stop before it had an answer, so nothing was written back";
    case Kind::Edit:
      return edit.message();
    case Kind::UnusableCamera:
      return text;
  }
  return {};
}

std::size_t RetriangulateReport::held() const {
  return std::count_if(points.begin(), points.end(),
                       [](const auto& p) { return p.outcome.kind == RetriangulateOutcome::Kind::Held; });
}
std::size_t RetriangulateReport::kept() const {
  return std::count_if(points.begin(), points.end(),
                       [](const auto& p) { return p.outcome.kind == RetriangulateOutcome::Kind::Unplaced; });
}
// Includes the unplaced points, so kept() is a part of read() and not an addition to it.
std::size_t RetriangulateReport::read() const { return points.size() - held(); }
std::size_t RetriangulateReport::moved() const {
  return std::count_if(points.begin(), points.end(), [](const auto& p) {
    // Any change counts, so crossed and redirected points are included here, unlike in
    // median_shift.
    return p.outcome.kind == RetriangulateOutcome::Kind::Solved && p.outcome.change.kind != ChangeKind::Unchanged;
  });
}
std::size_t RetriangulateReport::crossed() const {
  return std::count_if(points.begin(), points.end(), [](const auto& p) {
    return p.outcome.kind == RetriangulateOutcome::Kind::Solved && p.outcome.change.kind == ChangeKind::Crossed;
  });
}
std::size_t RetriangulateReport::with_verdict(std::uint8_t code) const {
  return std::count_if(points.begin(), points.end(), [code](const auto& p) {
    // An unplaced point counts under 5 whatever code it stores; a held point matches no code.
    if (p.outcome.kind == RetriangulateOutcome::Kind::Unplaced) return code == 5;
    return p.outcome.kind == RetriangulateOutcome::Kind::Solved && p.outcome.verdict == code;
  });
}
std::optional<RetriangulatedPoint> RetriangulateReport::point(std::uint32_t index) const {
  // The binary search needs points sorted by index, which retriangulate_points sees to at its end.
  auto it = std::lower_bound(points.begin(), points.end(), index,
                             [](const RetriangulatedPoint& p, std::uint32_t v) { return p.index < v; });
  if (it == points.end() || it->index != index) return std::nullopt;
  return *it;
}
double RetriangulateReport::median_shift() const {
  std::vector<double> shifts;
  // Only a point that was finite before and after has a shift; a crossed or redirected one has no
  // distance to enter.
  for (const auto& p : points)
    if (p.outcome.kind == RetriangulateOutcome::Kind::Solved && p.outcome.change.kind == ChangeKind::Moved)
      shifts.push_back(p.outcome.change.shift);
  return orvane_core_base::numeric::median_in_place(shifts);
}

// Cancellation is checked at the start, after gathering and after solving, but not once the
// write-back has begun.
std::expected<Retriangulated, RetriangulateError> retriangulate_points(
    const EditedReconstruction& edited, const std::optional<std::vector<std::uint32_t>>& indexes,
    const points::PointRules& rules, const orvane_progress::Progress& progress) {
  using K = RetriangulateError::Kind;
  if (progress.is_cancelled()) return std::unexpected(retriangulate_error(K::Cancelled));
  if (auto refusal = edited.base().image_table.unusable_camera()) {
    auto e = retriangulate_error(K::UnusableCamera);
    e.text = std::move(*refusal);
    return std::unexpected(std::move(e));
  }
  const auto parts = progress.split<3>({0.2f, 0.65f, 0.15f});

  std::optional<RowMap> rows_map;
  // Named points are replaced one by one in the working copy, which keeps the caller's indexes.
  // Retriangulating everything writes into base rows instead, which works only when no edits lie
  // on top; otherwise the edits are first folded into a plain value, and rows_map remembers where
  // its rows came from.
  std::optional<EditedReconstruction> working;
  // Deletions count as edits too: writing into the bare base would bring deleted points back.
  if (indexes || (edited.overlay().points.empty() && edited.deleted().empty())) {
    working.emplace(edited);
  } else {
    auto phase = parts[0].phase("materialise");
    auto [plain, map] = materialize(edited);
    working.emplace(std::make_shared<const ZuvoReconstruction>(std::move(plain)));
    rows_map = std::move(map);
  }
  EditedReconstruction& work = *working;
  const ZuvoReconstruction& base = work.base();

  // Gathering.
  std::vector<std::uint32_t> read, held;
  std::vector<std::uint8_t> at_infinity;
  std::vector<points::PointDistance> ranges;
  bool any_range = false;
  std::vector<double> uv, quats, trans;
  std::vector<std::uint32_t> obs_image, obs_slot, image_camera;
  {
    auto phase = parts[0].phase("gather observations");
    const auto& src = base.point_set.observation_source;
    if (std::holds_alternative<SiftFiles>(src) && !std::get<SiftFiles>(src).keypoints_xy)
      return std::unexpected(retriangulate_error(K::PixelsMissing));
    const std::size_t I = base.image_count();
    bool any_posed = false;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<bool> posed(I);
    for (std::size_t i = 0; i < I; ++i) {
      const auto& im = base.image_table.images[i];
      posed[i] = has_finite_pose(im);
      any_posed = any_posed || posed[i];
      image_camera.push_back(im.camera_index);
      // An unposed image still fills its 4 quaternion and 3 translation entries, because the
      // arrays are addressed by image index. NaN replaces the whole pose even when a single number
      // was bad.
      for (double v : im.quaternion_wxyz) quats.push_back(posed[i] ? v : nan);
      for (double v : im.translation_xyz) trans.push_back(posed[i] ? v : nan);
    }
    if (!any_posed) return std::unexpected(retriangulate_error(K::NoPosedImage));
    std::vector<std::uint32_t> consider;
    if (indexes) {
      // Checked in the caller's order, before sorting, so the error names the first dead index as
      // given.
      for (std::uint32_t i : *indexes)
        if (!work.is_live(i)) return std::unexpected(retriangulate_error(K::NotLive, i));
      consider = *indexes;
      std::sort(consider.begin(), consider.end());
      // {7, 3, 7} becomes {3, 7}; without this a repeated index would be solved and replaced
      // twice.
      consider.erase(std::unique(consider.begin(), consider.end()), consider.end());
    } else {
      consider = work.live_indexes();
    }
    for (std::uint32_t i : consider) {
      const auto view = work.point(i);
      ORVANE_CHECK(view.has_value(), "a considered point is live");
      const auto& c = view->set().constraints;
      // Constraint 2 means held: the point is reported but not solved.
      if (c && view->row() < c->point_constraints.size() && c->point_constraints[view->row()] == 2)
        held.push_back(i);
      else
        read.push_back(i);
    }
    // An empty list of indexes ends here as well.
    if (read.empty()) return std::unexpected(retriangulate_error(K::AllHeld));
    for (std::size_t slot = 0; slot < read.size(); ++slot) {
      const auto view = *work.point(read[slot]);
      at_infinity.push_back(view.point().position_xyzw[3] == 0.0 ? 1 : 0);
      points::PointDistance range;
      if (const auto& c = view.set().constraints) {
        const std::size_t r = view.row();
        ORVANE_CHECK(r < c->point_constraints.size() && r < c->constraint_distances.size() &&
                         r < c->constraint_reference_images.size(),
                     "constraints cover the points");
        const std::uint32_t ref = c->constraint_reference_images[r];
        // A distance applies only if its reference image exists and has a pose, since that
        // camera's centre is the origin it is measured from. Otherwise the point is solved like an
        // unconstrained one.
        if (c->point_constraints[r] == 1 && ref != kNoImage && ref < I && posed[ref]) {
          const auto centre = base.image_table.images[ref].camera_center();
          range = {c->constraint_distances[r], centre[0], centre[1], centre[2]};
          any_range = true;
        }
      }
      // Pushed for each slot, constrained or not, because ranges is addressed by slot.
      ranges.push_back(range);
      const auto track = view.observations();
      for (std::size_t k = 0; k < track.size(); ++k) {
        const auto px = view.keypoint_xy(k);
        // An observation without a pixel is skipped in all the arrays together, so an index into
        // obs_slot is not a position in the point's track.
        if (!px) continue;
        uv.push_back((*px)[0]);
        uv.push_back((*px)[1]);
        obs_image.push_back(track[k].image_index);
        obs_slot.push_back(static_cast<std::uint32_t>(slot));
      }
    }
    if (parts[0].sink != nullptr) phase.note("{} points, {} observations", read.size(), obs_image.size());
  }

  if (progress.is_cancelled()) return std::unexpected(retriangulate_error(K::Cancelled));
  points::TriangulatedPoints solved;
  {
    auto phase = parts[1].phase("retriangulate");
    points::PointRules r = rules;
    // Set only when some point has a distance; otherwise whatever the caller put in the rules
    // stands.
    if (any_range) r.distance = std::span<const points::PointDistance>(ranges);
    const points::ImageCameras cams{base.image_table.cameras, std::span<const std::uint32_t>(image_camera)};
    const points::PixelObservations obs{uv, obs_image, obs_slot, quats, trans, read.size()};
    // A plain bool array, since std::vector<bool> packs its bits and cannot be viewed as a span of
    // bool.
    std::unique_ptr<bool[]> marks(new bool[read.size()]);
    for (std::size_t k = 0; k < read.size(); ++k) marks[k] = at_infinity[k] != 0;
    solved = points::from_observations(cams, obs, std::span<const bool>(marks.get(), read.size()), r);
  }
  if (progress.is_cancelled()) return std::unexpected(retriangulate_error(K::Cancelled));

  auto phase = parts[2].phase("write back");
  ORVANE_CHECK(solved.xyzw.size() == read.size() && solved.verdicts.size() == read.size() &&
                   solved.pruned.size() == obs_slot.size(),
               "the triangulation answers every slot and observation");
  std::vector<std::uint32_t> behind(read.size(), 0);
  // pruned is per observation: slots {0, 0, 1} with flags {1, 0, 1} give behind {1, 1}.
  for (std::size_t k = 0; k < obs_slot.size(); ++k)
    if (solved.pruned[k]) ++behind[obs_slot[k]];
  std::vector<Decision> decisions(read.size());
  for (std::size_t slot = 0; slot < read.size(); ++slot) {
    const auto& old = work.point(read[slot])->point().position_xyzw;
    const auto& n = solved.xyzw[slot];
    const std::array<double, 4> nw{n[0], n[1], n[2], n[3]};
    Decision& d = decisions[slot];
    d.xyzw = nw;
    d.outcome.verdict = static_cast<std::uint8_t>(solved.verdicts[slot]);
    d.outcome.behind = behind[slot];
    // Tested first because a NaN w compares unequal to 0 and would pass for a finite point below.
    // The old position stands.
    if (!std::all_of(nw.begin(), nw.end(), [](double v) { return std::isfinite(v); })) {
      d.outcome.kind = RetriangulateOutcome::Kind::Unplaced;
    } else if ((nw[3] == 0.0) != (old[3] == 0.0)) {
      // w is zero on just one side, so the point went to infinity or came back from it. The two
      // sets of coordinates are not comparable, and no shift is set.
      d.outcome.change.kind = ChangeKind::Crossed;
      d.write = true;
    } else if (nw[0] == old[0] && nw[1] == old[1] && nw[2] == old[2]) {
      // Equality is exact, so a difference in value, however small, is written back.
      d.outcome.change.kind = ChangeKind::Unchanged;
    } else if (nw[3] == 0.0) {
      d.outcome.change.kind = ChangeKind::Redirected;
      d.write = true;
    } else {
      d.outcome.change = {ChangeKind::Moved, std::hypot(nw[0] - old[0], nw[1] - old[1], nw[2] - old[2])};
      d.write = true;
    }
  }

  const auto mean = bundle_adjust::mean_camera_centre(base);
  // Prepares the last two arguments of patch_frame_scale, each absent for a bearing, which counts
  // there as distance 1. With the mean centre at the origin, a bearing that becomes the point (0,
  // 0, 6) yields no old distance and that position, hence a factor of 6.
  auto scale_for = [&mean](const std::array<double, 4>& old, const std::array<double, 4>& nw) {
    const std::optional<double> d0 = old[3] == 0.0 ? std::nullopt : std::optional(distance_to(old, mean));
    const std::optional<std::array<double, 3>> p1 =
        nw[3] == 0.0 ? std::nullopt : std::optional(std::array<double, 3>{nw[0], nw[1], nw[2]});
    return std::pair{d0, p1};
  };

  RetriangulateReport report;
  report.census = solved;
  // The decisions already hold what is needed from these lists, so the census goes out without
  // them.
  report.census.xyzw.clear();
  report.census.verdicts.clear();
  report.census.in_front.clear();
  report.census.pruned.clear();
  report.observations = obs_image.size();
  PointMap write_map;
  std::optional<EditedReconstruction> result;
  if (!indexes) {
    ZuvoReconstruction plain = base.clone_for_edit();
    for (std::size_t slot = 0; slot < read.size(); ++slot) {
      const std::uint32_t row = read[slot];
      if (decisions[slot].write) {
        ORVANE_CHECK(row < plain.point_count(), "a read point is a row of the plain value");
        auto& p = plain.point_set.points[row];
        // d0 must be taken while p still holds the old position, which the end of this block
        // overwrites.
        const auto [d0, p1] = scale_for(p.position_xyzw, decisions[slot].xyzw);
        bundle_adjust::rescale_patch_frame(plain, row, d0, p1);
        p.position_xyzw = decisions[slot].xyzw;
      }
      report.points.push_back({decisions[slot].outcome, row, row});
    }
    // Runs after the last row is written, so that the derived fields are built from all the new
    // positions.
    plain.rebuild_derived_fields();
    result.emplace(std::make_shared<const ZuvoReconstruction>(std::move(plain)));
    // Each row keeps its index in this branch, so there is nothing to list.
    write_map.value = PointMap::Removed{};
  } else {
    PointMap::Replaced replaced;
    for (std::size_t slot = 0; slot < read.size(); ++slot) {
      const std::uint32_t i = read[slot];
      std::uint32_t new_index = i;
      if (decisions[slot].write) {
        PointRecord rec = work.point(i)->to_record();
        const auto [d0, p1] = scale_for(rec.point.position_xyzw, decisions[slot].xyzw);
        // The same scaling as in rescale_patch_frame, done on the record's own half-vectors and
        // with the mean already computed.
        if (const auto s = bundle_adjust::patch_frame_scale(mean, d0, p1)) {
          for (auto* h : {&rec.patch_u_halfvec, &rec.patch_v_halfvec})
            if (*h)
              for (float& v : **h) v *= *s;
        }
        rec.point.position_xyzw = decisions[slot].xyzw;
        // The answer may be a different index, so the pair is kept for the map and the report. A
        // failure returns at once and drops the working copy with the replacements made so far.
        auto pushed = work.replace_point(i, rec);
        if (!pushed) {
          RetriangulateError e = retriangulate_error(K::Edit);
          e.edit = pushed.error();
          return std::unexpected(e);
        }
        new_index = *pushed;
        replaced.pairs.emplace_back(i, new_index);
      }
      report.points.push_back({decisions[slot].outcome, i, new_index});
    }
    write_map.value = std::move(replaced);
    // work, and base with it, must not be read after this move.
    result.emplace(std::move(work));
  }
  // Held points are appended last and so break the index order, which the sort below restores.
  for (std::uint32_t i : held) {
    RetriangulateOutcome held_outcome;
    held_outcome.kind = RetriangulateOutcome::Kind::Held;
    report.points.push_back({held_outcome, i, i});
  }
  PointMap point_map = std::move(write_map);
  if (rows_map) {
    for (auto& p : report.points) {
      // Up to here the report names rows of the materialised value; inverse turns them into the
      // caller's indexes. The index in the result is left as it is.
      const auto back = rows_map->inverse(p.index);
      ORVANE_CHECK(back.has_value(), "every materialised row has a source");
      p.index = *back;
    }
    // The order matters: a caller's index first becomes a materialised row and then goes through
    // the write map.
    PointMap chained{PointMap::Chain{{PointMap{PointMap::Rows{*rows_map}}, std::move(point_map)}}};
    point_map = std::move(chained);
  }
  std::sort(report.points.begin(), report.points.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  if (progress.sink != nullptr)
    progress.message(false, "{} of {} points moved, {} kept, {} held", report.moved(), report.read(), report.kept(),
                     report.held());
  return Retriangulated{std::move(*result), std::move(point_map), std::move(report)};
}

}  // namespace orvane_core::reconstruction::triangulation::retriangulate
