/*
 * Checks a far-field reading against the photographs that read its peak, and either trims its
 * views, moves it or turns it down. The views are first grouped by how alike their patches are. If
 * the queried view shares a group, that group becomes the reading's views and no fit is run. If it
 * stands alone, a track is built on the largest other group and fitted without the queried view,
 * and the place where it lands in the queried image decides the outcome. Every path ends in one
 * closing step that stores the outcome and hands the reading back with its kept flag.
 */
#include "orvane_core/bench/nearby/refit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "orvane_core/bench/fit.hpp"
#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/labels.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::bench::nearby {

namespace {

using orvane_core_base::numeric::kInf;
// A refitted track must land this far inside the queried photograph.
constexpr double kEdgeMarginPx = 2.0;

// The stage must hold a position, which the caller checks first. A finite point needs positive
// depth, while a point at infinity is projected as a direction with w = 0 and has no depth test.
std::optional<Vec2> landing(const ViewCamera& camera, const TrackStage& stage) {
  const Vec3& p = *stage.position;
  std::optional<Vec2> at;
  if (stage.at_infinity) {
    at = camera.project_homogeneous(p, 0.0);
  } else if (camera.depth_of(p) > 0.0) {
    at = camera.project_homogeneous(p, 1.0);
  }
  if (!at) return std::nullopt;
  const double w = camera.width, h = camera.height;
  const double x = (*at)[0], y = (*at)[1];
  // Written as a negated conjunction so that a NaN coordinate is refused too. For a width of 100,
  // x passes from 2.0 up to but not including 98.0.
  if (!(x >= kEdgeMarginPx && x < w - kEdgeMarginPx && y >= kEdgeMarginPx && y < h - kEdgeMarginPx))
    return std::nullopt;
  return at;
}

}  // namespace

std::pair<FarFieldReading, bool> Refitter::group(FarFieldReading reading, const PatchRead& read,
                                                 std::size_t peak,
                                                 std::span<const std::size_t> columns) const {
  ORVANE_CHECK(options != nullptr && edited != nullptr, "a refitter borrows its options and reconstruction");
  // View 0 is the queried one and view k + 1 comes from columns[k]; the group members below index
  // the reading's views by this numbering.
  ORVANE_CHECK(reading.views.size() == columns.size() + 1,
               "a reading has one view per group column and its own");
  const std::size_t n = columns.size();
  const std::vector<double> sim = view_similarities(read, peak, columns, reading.middle_flat);
  const ViewGroups grouped = group_views(sim, n + 1, options->group_cut);

  // Copied because reading.views is replaced further down while group members still index the
  // sweep's order.
  const std::vector<Sighting> sweep_views = reading.views;
  RefitBlock block;
  block.group_middle = grouped.group_middle;
  block.query_middle = grouped.query_middle;
  block.left_out = grouped.left_out;
  for (const auto& g : grouped.groups) {
    std::vector<std::uint32_t> members;
    members.reserve(g.size());
    for (const std::size_t v : g) members.push_back(sweep_views[v].image);
    block.groups.push_back(std::move(members));
  }
  reading.refit_block = std::move(block);

  // Moves the reading out, so it must be the last use of it on any path. A path that returns
  // before replacing the views hands back the sweep's own.
  auto finish = [&](RefitOutcome outcome) {
    reading.refit = outcome;
    return std::pair<FarFieldReading, bool>{std::move(reading), kept(outcome)};
  };

  const std::vector<std::size_t>& own = grouped.groups[grouped.query_group];
  if (own.size() > 1) {
    // Merging appends members, so a group may read 0, 3, 1; sorting restores view order and puts
    // the queried view first.
    std::vector<std::size_t> members = own;
    std::sort(members.begin(), members.end());
    std::vector<Sighting> views;
    for (const std::size_t v : members) views.push_back(sweep_views[v]);
    reading.views = std::move(views);
    return finish(own.size() < n + 1 ? RefitOutcome::Grouped : RefitOutcome::Agrees);
  }

  // The queried view stands alone: the largest other group, the first among equals.
  const std::vector<std::size_t>* largest = nullptr;
  for (std::size_t g = 0; g < grouped.groups.size(); ++g) {
    if (g == grouped.query_group) continue;
    if (largest == nullptr || grouped.groups[g].size() > largest->size()) largest = &grouped.groups[g];
  }
  // A largest group of one means no two other views agree, so there is nothing to fit. With no
  // columns at all there is no other group and the result is the same.
  if (largest == nullptr || largest->size() < 2) return finish(RefitOutcome::Unsplit);

  std::vector<std::size_t> members = *largest;
  std::sort(members.begin(), members.end());
  std::vector<Sighting> group_views_in_order;
  for (const std::size_t v : members) group_views_in_order.push_back(sweep_views[v]);

  // The seed sits at the queried pixel and becomes observation 0. It is then set to Out, so that
  // the fitted position can disagree with the pixel it started from.
  ClusterSeed seed;
  seed.image = image;
  seed.stem = image_stem(*edited, image);
  seed.pixel = {pixel[0], pixel[1]};
  seed.shape = ClusterSeed::shape_from_radius_px(options->radius_px);
  auto built = steps->build(seed, Thresholds{}, group_views_in_order);
  if (!built || built->observations.empty()) return finish(RefitOutcome::Failed);
  // The fit rests on the group alone.
  auto out = set_verdict(*built, 0, Verdict::Out);
  if (!out) return finish(RefitOutcome::Failed);
  const FitOptions fit_options;
  auto first = fit(out->first, *edited, images, fit_options, orvane_progress::Progress::none());
  if (!first) return finish(RefitOutcome::Failed);
  // The second fit starts from the track the first one returned.
  auto second = fit(first->first, *edited, images, fit_options, orvane_progress::Progress::none());
  if (!second) return finish(RefitOutcome::Failed);
  const EditableTrack& fitted = second->first;
  const TrackStage* stage = fitted.track_stage();
  if (stage == nullptr || !stage->position) return finish(RefitOutcome::Failed);

  const ViewCamera& camera = cameras[image];
  const std::optional<Vec2> at = landing(camera, *stage);
  if (!at) return finish(RefitOutcome::OffTheImage);
  const double moved_px = std::hypot((*at)[0] - pixel[0], (*at)[1] - pixel[1]);
  reading.refit_px = moved_px;

  // A small move confirms the pixel: the sweep's position, depth and distance stay, and only the
  // views outside the queried one and the group are dropped.
  if (moved_px <= options->refit_px) {
    std::vector<Sighting> views{sweep_views.front()};
    views.insert(views.end(), group_views_in_order.begin(), group_views_in_order.end());
    reading.views = std::move(views);
    return finish(RefitOutcome::Stands);
  }

  // Collects the views of a moved reading, the landing point first. The loop starts at 1 to pass
  // over the seed observation, and skips those no longer In or without a keypoint.
  std::vector<Sighting> moved{{image, *at}};
  double worst = -kInf;
  for (std::size_t i = 1; i < fitted.observations.size(); ++i) {
    const Observation& o = fitted.observations[i];
    if (o.verdict != Verdict::In || !o.track || !o.track->keypoint) continue;
    moved.push_back({o.image, {(*o.track->keypoint)[0], (*o.track->keypoint)[1]}});
    const double e = o.track->reprojection_error.value_or(0.0);
    if (e > worst) worst = e;
  }
  // Three sightings means the queried view and at least two fitted ones. If a group of two loses
  // one keypoint, moved holds 2 and the reading is rejected with its sweep geometry unchanged.
  if (!(moved_px <= options->refit_max_px && moved.size() >= 3 && worst <= options->refit_max_err_px))
    return finish(RefitOutcome::MovedRejected);

  // Set before the branch below, which takes the ray angle and depth from reading.position.
  reading.position = *stage->position;
  reading.at_infinity = stage->at_infinity;
  if (stage->at_infinity) {
    reading.max_ray_angle_deg = 0.0;
    reading.depth = kInf;
  } else {
    std::vector<std::uint32_t> view_images;
    for (const Sighting& s : moved) view_images.push_back(s.image);
    reading.max_ray_angle_deg = ray_angle(cameras, view_images, reading.position);
    reading.depth = camera.depth_of(reading.position);
  }
  reading.views = std::move(moved);
  reading.query_pixel = *at;
  reading.distance_px = moved_px;
  reading.max_reproj_px = worst;
  reading.range_override.reset();
  return finish(RefitOutcome::Moved);
}

}  // namespace orvane_core::bench::nearby
