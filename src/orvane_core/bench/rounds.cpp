/*
 * Sorts a track's observations into a first round of distinct images, contested ones and
 * unreadable ones, and estimates the memory a round's tiles need. plan_rounds asks
 * unreadable_reason about an observation before looking at its image, so an unreadable one never
 * occupies an image. contested_round later builds the group in which one contested observation is
 * read. The lists hold indices into the track's observations, so they hold good only while that
 * vector keeps its order.
 */
#include "orvane_core/bench/rounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core/patch/keypoint_localize/tail.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench {

using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::norm;

// Skipping observation i's image keeps the images distinct, as the first round already has one
// observation per image. With first-round ins in images 5, 6 and 7 and i in image 6, the result is
// those in 5 and 7, then i. Index i always comes last.
std::vector<std::size_t> Rounds::contested_round(const EditableTrack& track, std::size_t i) const {
  std::vector<std::size_t> out;
  const std::uint32_t image = track.observations[i].image;
  for (std::size_t k : first_round) {
    const Observation& o = track.observations[k];
    if (o.verdict == Verdict::In && o.image != image) out.push_back(k);
  }
  out.push_back(i);
  return out;
}

std::optional<Vec2d> grid_offset(const OrientedPatch& patch, const ProjectedImage& view, const Vec2d& pixel,
                                 std::uint32_t resolution) {
  patch::keypoint_localize::LocalizeOptions options;
  options.resolution = resolution;
  return patch::keypoint_localize::tail::keypoint_grid_offset(patch, view, pixel, options);
}

// NaN makes ordinary comparisons false, so a caller has to test for it before applying a limit.
double grid_distance(const OrientedPatch& patch, const ProjectedImage& view, const Vec2d& a, const Vec2d& b,
                     std::uint32_t resolution) {
  const auto ga = grid_offset(patch, view, a, resolution), gb = grid_offset(patch, view, b, resolution);
  if (!ga || !gb) return std::numeric_limits<double>::quiet_NaN();
  return std::hypot((*ga)[0] - (*gb)[0], (*ga)[1] - (*gb)[1]);
}

// The checks run in order and the first failure is the reason reported.
std::optional<Unmeasured> unreadable_reason(const Observation& observation, const ProjectedImage& view,
                                            const OrientedPatch& patch, const PlanSettings& settings) {
  const auto site = observation.site();
  if (!site) return unmeasured::NoSite{};
  const double x = (*site)[0], y = (*site)[1];
  // The negated comparisons also turn away a NaN coordinate. A coordinate equal to the width or
  // height is already outside.
  if (!(x >= 0.0) || !(y >= 0.0) || !(x < static_cast<double>(view.camera.width)) ||
      !(y < static_cast<double>(view.camera.height)))
    return unmeasured::OffPhotograph{};
  const Vec3 c = view.cam_from_world.inverse_translation_origin();
  // At infinity the centre is itself the viewing direction, so the camera position is not
  // subtracted.
  const Vec3 v = patch.at_infinity()
                     ? patch.center
                     : Vec3{patch.center[0] - c[0], patch.center[1] - c[1], patch.center[2] - c[2]};
  const double len = norm(v);
  // The absolute value accepts either side of the patch. A vanishing distance gets cosine 0
  // instead of a division by zero. With the default limit of 0.1, views more than about 84.3° from
  // the normal are refused.
  const double cosine = len > 1e-12 ? std::abs(dot(v, patch.normal())) / len : 0.0;
  if (!(len > 1e-12) || cosine < settings.min_grazing_cos) return unmeasured::Grazing{cosine};
  if (!view.camera.project_homogeneous(view.cam_from_world, patch.center, patch.w)) return unmeasured::NoProjection{};
  // A missing or non-finite offset does not make the observation unreadable. With the default
  // limit of 64, an offset of (60, 30) has length 67.1 and is refused, while exactly 64 passes.
  if (const auto g = grid_offset(patch, view, *site, settings.resolution)) {
    const double d = std::hypot((*g)[0], (*g)[1]);
    if (std::isfinite(d) && d > settings.max_seed_offset_px)
      return unmeasured::SeedTooFar{d, settings.max_seed_offset_px};
  }
  return std::nullopt;
}

Rounds plan_rounds(const EditableTrack& track, std::span<const ProjectedImage> views, const OrientedPatch& patch,
                   const PlanSettings& settings) {
  Rounds rounds;
  std::vector<std::uint32_t> taken;
  const auto is_taken = [&](std::uint32_t image) { return std::find(taken.begin(), taken.end(), image) != taken.end(); };
  const auto consider = [&](std::size_t i) {
    const Observation& o = track.observations[i];
    // Views are indexed by image number, not by observation.
    ORVANE_CHECK(o.image < views.size(), "every observation's image has a view");
    if (auto reason = unreadable_reason(o, views[o.image], patch, settings)) {
      rounds.unreadable.emplace_back(i, *reason);
    } else if (is_taken(o.image)) {
      rounds.contested.push_back(i);
    } else {
      rounds.first_round.push_back(i);
      taken.push_back(o.image);
    }
  };
  // Ins go first so that an out cannot take an image from a readable in. Of two readable ins in
  // one image, the lower index gets the first round and the other is contested.
  for (std::size_t i = 0; i < track.observations.size(); ++i)
    if (track.observations[i].verdict == Verdict::In) consider(i);
  for (std::size_t i = 0; i < track.observations.size(); ++i)
    if (track.observations[i].verdict == Verdict::Out) consider(i);
  return rounds;
}

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Dividing the maximum by a detects overflow before multiplying; the test for zero protects that
// division.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
}  // namespace

// With R = 24, m = 1 and s = 4, t is 24 + 16 = 40 and p is 56. A member of 3 channels takes
// 4·56·40·4 + 44·40² = 35840 + 70400 = 106240 bytes.
std::uint64_t round_tile_bytes(double search_radius, std::uint32_t resolution, double resolution_multiplier,
                               std::span<const std::uint32_t> member_channels) {
  const double m = std::max(resolution_multiplier, 0.001);
  const double side = std::clamp(std::round(static_cast<double>(resolution) * m), 0.0, 4294967295.0);
  const double kd = std::ceil(m * search_radius);
  std::uint64_t k = 1;
  // A NaN search radius leaves k at 1. A huge or infinite one is capped before the cast, and the
  // saturating products then carry it to the maximum.
  if (!std::isnan(kd)) {
    k = kd >= 9223372036854775807.0 ? 9223372036854775807ull : static_cast<std::uint64_t>(std::max(kd, 1.0));
  }
  const std::uint64_t t = sat_add(std::max<std::uint64_t>(static_cast<std::uint64_t>(side), 2), sat_mul(4, k));
  // Rounding up through the remainder avoids a further addition that could wrap when t is already
  // saturated.
  const std::uint64_t p = sat_mul(sat_add(t, 15) / 8 + (sat_add(t, 15) % 8 != 0 ? 1 : 0), 8);
  std::uint64_t total = 0;
  for (std::uint32_t c : member_channels) {
    // Widening c to 64 bits first keeps c + 1 from wrapping at the largest 32-bit channel count.
    const std::uint64_t rows = sat_mul(sat_mul(sat_mul(4, p), t), std::uint64_t{c} + 1);
    const std::uint64_t planes = sat_mul(41 + std::uint64_t{c}, sat_mul(t, t));
    total = sat_add(total, sat_add(rows, planes));
  }
  return total;
}

}  // namespace orvane_core::bench
