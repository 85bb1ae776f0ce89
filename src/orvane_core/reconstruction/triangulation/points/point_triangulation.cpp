/*
 * Turns tracks of pixel observations or ready-made rays into one homogeneous row and one verdict
 * per track. Both entry forms check lengths and indexes, gather the finite rays of each track and
 * pass them to a shared decision step. That step applies an early rule, triangulates the tracks it
 * leaves open and applies a second rule to the result. The per-track work runs in parallel, but
 * each task writes only its own slot, and the output is filled serially in list order, so
 * scheduling does not affect the result.
 */
#include "orvane_core/reconstruction/triangulation/points/point_triangulation.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/reconstruction/triangulation/points/verdict_rules.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/median.hpp"
#include "orvane_core_base/numeric/readable.hpp"

namespace orvane_core::reconstruction::triangulation::points {

namespace {

using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::RotQuaternion;

// A length contract: the fixed message with both lengths beside it.
void check_lengths(std::size_t actual, std::size_t expected, const char* message) {
  if (actual != expected) [[unlikely]]
    throw orvane::ContractViolation(fmt::format("{} (got {}, expected {})", message, actual, expected));
}

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

std::optional<PointDistance> range_of(const PointRules& rules, std::size_t track) {
  if (!rules.distance) return std::nullopt;
  // The index is not checked here, so the caller must first have matched the length of the
  // distance rule to the track count.
  const PointDistance& row = (*rules.distance)[track];
  // Zero, negative and NaN distances all mean that the track has no range.
  if (!(row.distance > 0.0)) return std::nullopt;
  return row;
}

void check_rule_rows(const PointRules& rules, std::optional<std::span<const bool>> marks, std::size_t tracks) {
  if (marks) check_lengths(marks->size(), tracks, "marks must have one entry per track");
  if (rules.distance)
    check_lengths(rules.distance->size(), tracks, "the distance rule must have one entry per track");
}

// Parallel map over [0, n) writing slot i; the result depends on i alone.
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, const F& f) {
  // The slots are default-constructed and each is assigned by one task, so no lock is needed. T
  // must not be bool, because neighbouring elements of a vector of bool share storage.
  std::vector<T> out(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = f(i);
  });
  return out;
}

void count(TriangulatedPoints& out, PointVerdict v) {
  // Each verdict raises exactly one counter. decide relies on this: with the unnamed tracks added
  // to few, the counters sum to n_points. A new verdict needs its own case here.
  switch (v) {
    case PointVerdict::finite: ++out.finite; break;
    case PointVerdict::marked: ++out.marked; break;
    case PointVerdict::thin: ++out.thin; break;
    case PointVerdict::behind: ++out.behind; break;
    case PointVerdict::over_bar: ++out.over_bar; break;
    case PointVerdict::few: ++out.few; break;
    case PointVerdict::finite_pruned: ++out.finite_pruned; break;
    case PointVerdict::ranged: ++out.ranged; break;
    case PointVerdict::no_depth: ++out.no_depth; break;
  }
}

// Rounding can push the cosine of two nearly parallel unit vectors just past 1, where acos gives
// NaN. After clamping, 1.0000000000000002 gives 0 degrees.
double cosine_to_degrees(double c) { return std::acos(std::min(std::max(c, -1.0), 1.0)) * (180.0 / std::numbers::pi); }

}  // namespace

TriangulatedPoints triangulate_points_from_observations(const CameraIntrinsics& camera,
                                                        const PixelObservations& observations,
                                                        std::optional<std::span<const bool>> marks,
                                                        const PointRules& rules) {
  // A span over the caller's single camera with no image map, so every image uses entry 0. The
  // span does not own the camera, which must outlive the call.
  const ImageCameras cameras{std::span<const CameraIntrinsics>(&camera, 1), std::nullopt};
  return from_observations(cameras, observations, marks, rules);
}

TriangulatedPoints from_observations(const ImageCameras& cameras, const PixelObservations& o,
                                     std::optional<std::span<const bool>> marks, const PointRules& rules) {
  const std::size_t n_obs = o.obs_image.size();
  // The image count comes from the quaternions; the translations must then match it exactly.
  const std::size_t n_img = o.quaternions_wxyz.size() / 4;
  const std::size_t n_points = o.n_points;
  check_lengths(o.obs_point.size(), n_obs, "obs_image/obs_point mismatch");
  check_lengths(o.uv.size(), 2 * n_obs, "uv must be n_obs * 2");
  check_rule_rows(rules, marks, n_points);
  // Checked once up front, because observed_ray answers a bad sigma with an empty result for each
  // pixel, which would hide the mistake.
  if (rules.likelihood) {
    const double s = rules.likelihood->sigma_px;
    if (!(std::isfinite(s) && s > 0.0)) [[unlikely]]
      throw orvane::ContractViolation("the likelihood rule's sigma_px must be finite and positive, got " +
                                      orvane_core_base::readable::Readable{s}.to_string());
  }
  check_lengths(o.translations.size(), 3 * n_img, "translations must be n_img * 3");
  // What callers are trusted to get right is checked too, so that nothing is read out of bounds.
  ORVANE_CHECK(!cameras.cameras.empty(), "cameras must not be empty");
  if (cameras.image_camera) {
    // A map longer than the image count is accepted, and only its first n_img entries are checked.
    ORVANE_CHECK(cameras.image_camera->size() >= n_img, "the image map must have one entry per image");
    for (std::size_t m = 0; m < n_img; ++m)
      ORVANE_CHECK((*cameras.image_camera)[m] < cameras.cameras.size(),
                   "index out of range: an image's camera index is not below the camera count");
  }
  // These checks must come before the counting sort, which uses obs_point as an index for writing,
  // and before the parallel loop, which looks up poses by image.
  for (std::size_t k = 0; k < n_obs; ++k) {
    ORVANE_CHECK(o.obs_point[k] < n_points, "index out of range: an observation's track is not below n_points");
    ORVANE_CHECK(o.obs_image[k] < n_img, "index out of range: an observation's image is not below the image count");
  }

  struct Pose {
    RotQuaternion q;
    Mat3 r;  // world-to-camera
    Vec3 centre;
  };
  std::vector<Pose> poses(n_img);
  for (std::size_t m = 0; m < n_img; ++m) {
    const double* q = &o.quaternions_wxyz[4 * m];
    const double* t = &o.translations[3 * m];
    Pose& p = poses[m];
    p.q = RotQuaternion::unnormalized(q[0], q[1], q[2], q[3]);
    p.r = p.q.to_rotation_matrix();
    // A world point x maps to R·x + t in the camera, so the centre, which maps to zero, is −Rᵀ·t.
    const Vec3 rt = orvane_core_base::geometry::mul(orvane_core_base::geometry::transpose(p.r), Vec3{t[0], t[1], t[2]});
    p.centre = {-rt[0], -rt[1], -rt[2]};
  }

  // A stable sort of the observations by track, as a counting sort.
  std::vector<std::size_t> starts(n_points + 1, 0);
  // Counts go one slot late, so that the running sum makes starts[t] the first position of track t
  // and starts[t + 1] its end. With observations on tracks {2, 0, 2} and three points, starts
  // becomes {0, 1, 1, 3} and order {1, 0, 2}.
  for (std::size_t k = 0; k < n_obs; ++k) ++starts[o.obs_point[k] + 1];
  for (std::size_t t = 0; t < n_points; ++t) starts[t + 1] += starts[t];
  std::vector<std::size_t> order(n_obs);
  {
    // A separate write cursor per track, because starts is still needed for the ranges below.
    // Visiting k in ascending order keeps each track's observations in input order.
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t k = 0; k < n_obs; ++k) order[next[o.obs_point[k]]++] = k;
  }

  auto open_track = [&](std::size_t index) {
    Track t;
    t.index = index;
    // Without marks this is false for every track.
    t.mark = marks && (*marks)[index];
    t.range = range_of(rules, index);
    return t;
  };

  std::vector<std::size_t> named, unnamed;
  // Equal neighbouring starts mean a track without observations, such as track 1 in {0, 1, 1, 3}.
  for (std::size_t index = 0; index < n_points; ++index) (starts[index] == starts[index + 1] ? unnamed : named).push_back(index);

  // Each track's rays depend on its own observations alone, so the tracks are formed on the pool; the
  // list keeps ascending track order.
  std::vector<Track> tracks(named.size());
  // Makes room for the unnamed tracks appended later, so the finished tracks need not be moved.
  tracks.reserve(n_points);
  // Task j writes only tracks[j]; the poses, order and observations it shares with other tasks are
  // read and never changed here.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, named.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t j = r.begin(); j != r.end(); ++j) {
      const std::size_t index = named[j];
      const std::size_t b = starts[index], e = starts[index + 1];
      Track& t = tracks[j];
      t = open_track(index);
      t.dirs.reserve(e - b);
      t.centres.reserve(e - b);
      t.obs.reserve(e - b);
      if (rules.likelihood) t.rays.reserve(e - b);
      for (std::size_t i = b; i < e; ++i) {
        const std::size_t k = order[i];
        const std::size_t m = o.obs_image[k];
        // The camera belongs to the image, not to the observation; without a map all images share
        // the first one.
        const CameraIntrinsics& cam = cameras.cameras[cameras.image_camera ? (*cameras.image_camera)[m] : 0];
        const auto fp = cam.model.focal_principal();
        const camera::Vec2 uv{o.uv[2 * k], o.uv[2 * k + 1]};
        const Vec3 ray = cam.model.undistort_to_ray({(uv[0] - fp.cx) / fp.fx, (uv[1] - fp.cy) / fp.fy});
        const Pose& p = poses[m];
        // Multiplies by the transposed rotation, which takes the camera ray to world axes. The ray
        // is not rescaled here.
        const Vec3 world{p.r[0][0] * ray[0] + p.r[1][0] * ray[1] + p.r[2][0] * ray[2],
                         p.r[0][1] * ray[0] + p.r[1][1] * ray[1] + p.r[2][1] * ray[2],
                         p.r[0][2] * ray[0] + p.r[1][2] * ray[1] + p.r[2][2] * ray[2]};
        // A pose without a finite centre would give a finite verdict with a NaN position.
        if (!finite3(world) || !finite3(p.centre)) continue;
        // The lists grow together, so entry i of each one describes the same observation. A
        // skipped ray enters none of them, so a track can end up with fewer rays than
        // observations, or with none.
        t.dirs.push_back(world);
        t.centres.push_back(p.centre);
        t.obs.push_back(k);
        // An empty result is pushed too, which keeps rays aligned with dirs; decide refuses a
        // track where the lengths differ.
        if (rules.likelihood)
          t.rays.push_back(point_or_bearing::observed_ray(cam, p.q, uv, rules.likelihood->sigma_px));
      }
    }
  });
  // These follow the named tracks, so the whole list is no longer in index order; decide finds the
  // output row by t.index instead. They still carry their mark and range into the early rule.
  for (std::size_t index : unnamed) tracks.push_back(open_track(index));
  return decide(tracks, n_points, n_obs, TrackForm::pixels(cameras, o), rules);
}

TriangulatedPoints triangulate_points_from_rays(const RayObservations& rays,
                                                std::optional<std::span<const bool>> marks,
                                                const PointRules& rules) {
  const std::size_t n_obs = rays.dirs.size() / 3;
  // The offsets hold one entry more than there are tracks: {0, 2, 5} means two tracks, with rays 0
  // to 1 and 2 to 4. An empty list means no tracks.
  const std::size_t n_track = rays.offsets.empty() ? 0 : rays.offsets.size() - 1;
  check_lengths(rays.centres.size(), rays.dirs.size(), "dirs and centres must have equal length");
  check_rule_rows(rules, marks, n_track);
  // A distance rule is accepted here as long as none of its rows holds a positive distance.
  if (rules.distance)
    for (const PointDistance& row : *rules.distance)
      ORVANE_CHECK(!(row.distance > 0.0), "the distance rule reads pixels and needs the observation form");
  ORVANE_CHECK(!rules.likelihood, "the likelihood rule weights rays by their pixels and needs the observation form");
  // Offsets that never decrease, with the last one at most n_obs, bound every ray index in the
  // loop below, so it needs no check of its own.
  for (std::size_t t = 0; t < n_track; ++t)
    ORVANE_CHECK(rays.offsets[t] <= rays.offsets[t + 1], "index out of range: track offsets must not decrease");
  if (n_track > 0)
    ORVANE_CHECK(rays.offsets.back() <= n_obs, "index out of range: an offset lies beyond the observations");

  std::vector<Track> tracks(n_track);
  for (std::size_t t = 0; t < n_track; ++t) {
    Track& track = tracks[t];
    track.index = t;
    track.mark = marks && (*marks)[t];
    track.range = range_of(rules, t);
    for (std::size_t k = rays.offsets[t]; k < rays.offsets[t + 1]; ++k) {
      const Vec3 d{rays.dirs[3 * k], rays.dirs[3 * k + 1], rays.dirs[3 * k + 2]};
      const Vec3 c{rays.centres[3 * k], rays.centres[3 * k + 1], rays.centres[3 * k + 2]};
      // A ray without a finite centre would give a finite verdict with a NaN position.
      if (!finite3(d) || !finite3(c)) continue;
      track.dirs.push_back(d);
      track.centres.push_back(c);
      // Keeps the index in the caller's arrays, which differs from the position in the track once
      // a ray has been skipped; the pruned flags are addressed by it.
      track.obs.push_back(k);
    }
  }
  return decide(tracks, n_track, n_obs, TrackForm::rays_only(), rules);
}

// Accepts tracks in any order and needs no track for every point. Each index may appear once at
// most, since it names the output row to write.
TriangulatedPoints decide(std::span<const Track> tracks, std::size_t n_points, std::size_t n_obs,
                          const TrackForm& form, const PointRules& rules) {
  {
    std::vector<bool> named(n_points, false);
    for (const Track& t : tracks) {
      ORVANE_CHECK(t.index < n_points, "index out of range: a track index is not below n_points");
      ORVANE_CHECK(!named[t.index], "each track index must appear once");
      named[t.index] = true;
      // rays is either empty or complete: the likelihood rule fills it, and the other forms leave
      // it out.
      ORVANE_CHECK(t.centres.size() == t.dirs.size() && t.obs.size() == t.dirs.size() &&
                       (t.rays.empty() || t.rays.size() == t.dirs.size()),
                   "a track's rays, centres and observations must have equal length");
      for (std::size_t k : t.obs)
        ORVANE_CHECK(k < n_obs, "index out of range: an observation index is not below n_obs");
    }
  }
  // The solved rule receives the form inside the parallel part, so the image and camera index of
  // every observation are checked beforehand.
  if (form.has_pixels()) {
    const PixelObservations& o = *form.observations;
    ORVANE_CHECK(o.obs_image.size() >= n_obs && o.uv.size() >= 2 * n_obs,
                 "index out of range: the observations are shorter than n_obs");
    const std::size_t n_img = std::min(o.quaternions_wxyz.size() / 4, o.translations.size() / 3);
    for (std::size_t k = 0; k < n_obs; ++k) {
      const std::size_t m = o.obs_image[k];
      ORVANE_CHECK(m < n_img, "index out of range: an observation's image is not below the image count");
      const auto& map = form.cameras->image_camera;
      // The map's length is tested before the map is read. Without a map one camera is enough.
      ORVANE_CHECK(map ? m < map->size() && (*map)[m] < form.cameras->cameras.size() : !form.cameras->cameras.empty(),
                   "index out of range: an image's camera index is not below the camera count");
    }
  }
  if (rules.distance)
    check_lengths(rules.distance->size(), n_points, "the distance rule must have one entry per track");

  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  TriangulatedPoints out;
  // A point that no track names keeps these starting values: a NaN row, the verdict few and no
  // in-front flag.
  out.xyzw.assign(n_points, Vec4{kNaN, kNaN, kNaN, kNaN});
  out.verdicts.assign(n_points, PointVerdict::few);
  out.in_front.assign(n_points, 0);
  out.pruned.assign(n_obs, 0);

  // Each track is decided on the pool from its own rays alone (its early rule, else its triangulation
  // and solved rule); the verdicts are then written in track order below.
  struct Decided {
    EarlyOutcome early;
    std::optional<Solved> solved;
  };
  const auto decided = parallel_map<Decided>(tracks.size(), [&](std::size_t i) {
    const Track& t = tracks[i];
    Decided d{early_rule(t, rules), std::nullopt};
    // A track settled by the early rule skips triangulation, and solved stays empty. The serial
    // passes below rely on exactly one of the two being set.
    if (!d.early.early) {
      // Offsets for a batch of one bundle that spans all rays of this track.
      const std::size_t bundle[2] = {0, t.dirs.size()};
      const std::vector<Triangulation> tri = triangulate_batch(t.dirs, t.centres, bundle);
      d.solved = solve_rule(t, tri[0], form, rules);
    }
    return d;
  });
  std::vector<std::size_t> to_solve;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (!decided[i].early.early) to_solve.push_back(i);

  std::vector<double> angles;
  std::size_t counted = 0;
  // First pass, over the tracks settled early. It adds no angles, so these tracks have no part in
  // the median.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const EarlyOutcome& early = decided[i].early;
    if (!early.early) continue;
    const Track& t = tracks[i];
    const PointVerdict v = early_verdict(*early.early);
    out.verdicts[t.index] = v;
    out.xyzw[t.index] = early_row(*early.early, t, rules);
    count(out, v);
    ++counted;
  }
  for (std::size_t j = 0; j < to_solve.size(); ++j) {
    const Track& t = tracks[to_solve[j]];
    // to_solve holds only tracks without an early outcome, and for those the parallel step has set
    // solved.
    const Solved& s = *decided[to_solve[j]].solved;
    ORVANE_CHECK(s.verdict == PointVerdict::finite || s.verdict == PointVerdict::behind ||
                     s.verdict == PointVerdict::over_bar || s.verdict == PointVerdict::finite_pruned ||
                     s.verdict == PointVerdict::ranged,
                 "internal error: entered unreachable code: a solved track carries a solved verdict");
    out.verdicts[t.index] = s.verdict;
    out.xyzw[t.index] = s.xyzw;
    out.in_front[t.index] = s.in_front ? 1 : 0;
    count(out, s.verdict);
    ++counted;
    const auto& early_cos = decided[to_solve[j]].early.widest_cosine;
    // Only tracks that end with a finite point add an angle; behind, over_bar and ranged tracks do
    // not.
    if (s.verdict == PointVerdict::finite) {
      if (early_cos) angles.push_back(cosine_to_degrees(*early_cos));
    } else if (s.verdict == PointVerdict::finite_pruned) {
      // The entries are indexes into the whole observation list, not positions within the track.
      for (std::size_t k : s.pruned) out.pruned[k] = 1;
      out.pruned_obs += s.pruned.size();
      // Pruning can remove the rays that made the widest angle, so the solved rule's value comes
      // first and the early one is the fallback. Both are cosines, despite the name angle.
      const auto c = s.angle ? s.angle : early_cos;
      if (c) angles.push_back(cosine_to_degrees(*c));
    }
  }
  // Indexes no track named keep their few row.
  out.few += n_points - counted;
  // The median may reorder angles, which is not read again. With no angles the field keeps its
  // default.
  if (!angles.empty()) out.triangulation_angle_median_deg = orvane_core_base::numeric::median_in_place(angles);
  out.seen = n_points;
  return out;
}

}  // namespace orvane_core::reconstruction::triangulation::points
