/*
 * Estimates the transform that carries one reconstruction onto another, from shared camera centres
 * or from shared 3D points. Both paths pair images by name, gather the matching coordinates in two
 * parallel lists and end in a trimmed fit with a report. The camera path fits its rows directly.
 * The point path first finds point pairs through the feature tracks, takes a rough fit to derive
 * an inlier threshold, and lets RANSAC drop the rows that disagree. Failures come back as
 * sentences.
 */
#include "orvane_core/analysis/alignment/reconstructions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "orvane_core/analysis/alignment/least_squares.hpp"
#include "orvane_core/analysis/alignment/ransac.hpp"
#include "orvane_core/reconstruction/point_correspondence/point_correspondence.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::analysis::alignment::reconstructions {

using reconstruction::ZuvoReconstruction;

namespace {

// The point path applies this minimum twice: to the usable pairs before RANSAC and to the inliers
// after it.
constexpr std::size_t kMinPointCorrespondences = 10;
// Only the number is tested. Collinear centres pass, and the fit then takes the least turn between
// the two lines.
constexpr std::size_t kMinCameraCorrespondences = 3;

// Reads exactly three values, so for a homogeneous position it looks at x, y, z and not at w.
bool finite_point(const double* p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// round(0.8·m), half away from zero, then at least 1 and at most m.
std::size_t final_keep(std::size_t m) {
  // For 3 rows 2.4 gives 2, for 10 rows it is 8. The factor equals the keep fraction both callers
  // give their final fit, so change them together, or the error would cover another share of the
  // rows than the last refit.
  const auto keep = static_cast<std::size_t>(std::round(0.8 * static_cast<double>(m)));
  return keep == 0 ? 1 : std::min(keep, m);
}

// Ranks the rows afresh under the finished transform and takes the root mean square of the best
// ones, so large outliers do not enter the figure. Callers bring at least 3 rows, which keeps the
// divisor above zero.
double trimmed_rms(const Correspondences& c, const Se3Transform& t) {
  const std::vector<double> r = residuals(c, t);
  const std::vector<std::size_t> kept = trimmed_indices(r, final_keep(r.size()));
  double sum = 0.0;
  for (std::size_t i : kept) sum += r[i] * r[i];
  return std::sqrt(sum / static_cast<double>(kept.size()));
}

std::expected<Se3Transform, std::string> fit_correspondences(const Correspondences& c, std::size_t rounds,
                                                             double keep_fraction, bool estimate_scale) {
  return least_squares::estimate_alignment(c.source, c.target, c.size(),
                                           {rounds, keep_fraction, estimate_scale});
}

// Parallel columns: entry k of each describes observation k. This is the form in which the
// correspondence search takes its tracks.
struct TrackColumns {
  std::vector<std::uint32_t> images, features, points;
};

TrackColumns track_columns(const ZuvoReconstruction& r) {
  TrackColumns t;
  const auto& obs = r.point_set.observations;
  // std::get throws when the variant holds another alternative, so `fit_by_points` tests both
  // reconstructions before it calls this.
  const auto& features = std::get<reconstruction::SiftFiles>(r.point_set.observation_source).feature_indexes;
  // A feature column of another length than the observations would be read out of bounds.
  const std::size_t n = std::min(obs.size(), features.size());
  t.images.reserve(n);
  t.points.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    t.images.push_back(obs[k].image_index);
    t.points.push_back(obs[k].point_index);
  }
  t.features.assign(features.begin(), features.begin() + static_cast<std::ptrdiff_t>(n));
  return t;
}

// The largest per-axis range of the target points; NaN values are passed over.
double target_extent(const Correspondences& c) {
  double extent = 0.0;
  for (int a = 0; a < 3; ++a) {
    // The range starts inverted, so an axis without a single usable value still has lo > hi below
    // and adds nothing, instead of an extent of minus infinity.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const double v = c.target[3 * i + a];
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (lo <= hi) extent = std::max(extent, hi - lo);
  }
  return extent;
}

std::expected<AlignmentReport, std::string> fit_by_cameras(const ZuvoReconstruction& source,
                                                           const ZuvoReconstruction& target,
                                                           bool estimate_scale) {
  const std::vector<SharedImage> pairs = shared_images(source, target);
  const std::size_t n = pairs.size();
  Correspondences c;
  // No pair is skipped here, so row k of the lists belongs to pairs[k]; the messages below rely on
  // that to name the image.
  for (const SharedImage& p : pairs) {
    const auto a = source.image_table.images[p.source].camera_center();
    const auto b = target.image_table.images[p.target].camera_center();
    c.source.insert(c.source.end(), a.begin(), a.end());
    c.target.insert(c.target.end(), b.begin(), b.end());
  }
  if (n == 0) return std::unexpected(std::string("the two reconstructions share no image names"));
  if (n < kMinCameraCorrespondences)
    return std::unexpected(
        fmt::format("only {} shared image(s); a similarity needs at least {} camera correspondences", n,
                    kMinCameraCorrespondences));
  // An image without a pose has no centre to fit; say which, rather than which row of the fit.
  for (std::size_t k = 0; k < n; ++k) {
    if (!finite_point(&c.source[3 * k]))
      return std::unexpected(
          fmt::format("image '{}' has no finite camera centre in the source reconstruction",
                      source.image_table.images[pairs[k].source].name));
    if (!finite_point(&c.target[3 * k]))
      return std::unexpected(
          fmt::format("image '{}' has no finite camera centre in the target reconstruction",
                      target.image_table.images[pairs[k].target].name));
  }
  // One fit on all centres, then two refits on the best 80% of them. With 5 shared images each
  // refit uses 4, so one badly placed camera can be left out.
  const auto T = fit_correspondences(c, 3, 0.8, estimate_scale);
  if (!T) return std::unexpected(T.error());
  AlignmentReport report;
  report.transform = *T;
  report.correspondences = n;
  report.used = final_keep(n);
  report.rms = trimmed_rms(c, *T);
  report.source = AlignSource::Cameras;
  return report;
}

}  // namespace

// Pairs come in source order, and a name that occurs twice in a list counts with its first index
// only. Source names a, b, a against target names b, a give (0, 1) and (1, 0). The maps hold views
// into the names of the image tables, which spares copies and is valid because both tables outlive
// the call.
std::vector<SharedImage> shared_images(const ZuvoReconstruction& source, const ZuvoReconstruction& target) {
  std::unordered_map<std::string_view, std::uint32_t> target_index;
  const auto& ti = target.image_table.images;
  for (std::size_t k = 0; k < ti.size(); ++k)
    target_index.try_emplace(ti[k].name, static_cast<std::uint32_t>(k));
  std::unordered_map<std::string_view, bool> seen;
  std::vector<SharedImage> out;
  const auto& si = source.image_table.images;
  for (std::size_t k = 0; k < si.size(); ++k) {
    if (!seen.try_emplace(si[k].name, true).second) continue;
    const auto it = target_index.find(si[k].name);
    if (it != target_index.end()) out.push_back({static_cast<std::uint32_t>(k), it->second});
  }
  return out;
}

std::vector<std::size_t> trimmed_indices(std::span<const double> residuals, std::size_t keep) {
  std::vector<std::size_t> order(residuals.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Plain < is no valid sort order once a NaN is present; the total order is. Stability leaves
  // equal residuals in index order, so {0.3, 0.1, 0.3} with keep = 2 gives 1, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return orvane_core_base::numeric::total_order_less(residuals[a], residuals[b]);
  });
  order.resize(std::min(order.size(), keep));
  return order;
}

std::vector<double> residuals(const Correspondences& c, const Se3Transform& transform) {
  std::vector<double> out(c.size());
  // The size of `out` tells the callee how many rows to fill, so it has to be set beforehand.
  least_squares::residuals_into(transform, c.source, c.target, out);
  return out;
}

// Matches points through the features seen in shared images, then fits in three stages: a rough
// fit on every row, RANSAC with a threshold taken from that fit, and a trimmed fit on the inliers.
// Both reconstructions must carry feature indexes, since the tracks are matched by them.
std::expected<AlignmentReport, std::string> fit_by_points(const ZuvoReconstruction& source,
                                                          const ZuvoReconstruction& target,
                                                          bool estimate_scale) {
  const std::vector<SharedImage> pairs = shared_images(source, target);
  if (pairs.empty()) return std::unexpected(std::string("the two reconstructions share no image names"));
  if (!std::holds_alternative<reconstruction::SiftFiles>(source.point_set.observation_source))
    return std::unexpected(
        std::string("the source reconstruction has no feature indexes (embedded_patches)"));
  if (!std::holds_alternative<reconstruction::SiftFiles>(target.point_set.observation_source))
    return std::unexpected(
        std::string("the target reconstruction has no feature indexes (embedded_patches)"));

  const TrackColumns s = track_columns(source), t = track_columns(target);
  std::vector<std::uint32_t> shared_source, shared_target;
  for (const SharedImage& p : pairs) {
    shared_source.push_back(p.source);
    shared_target.push_back(p.target);
  }
  const auto found = reconstruction::point_correspondence::find_point_correspondences(
      s.images, s.features, s.points, t.images, t.features, t.points, shared_source, shared_target);

  Correspondences c;
  const std::size_t rows = std::min(found.source_ids.size(), found.target_ids.size());
  for (std::size_t k = 0; k < rows; ++k) {
    const std::uint32_t a = found.source_ids[k], b = found.target_ids[k];
    // Ids outside the point lists are dropped before they are used as indexes.
    if (a >= source.point_count() || b >= target.point_count()) continue;
    const auto& pa = source.point_set.points[a].position_xyzw;
    const auto& pb = target.point_set.points[b].position_xyzw;
    // With homogeneous coordinates w = 0 is a point at infinity, which has a direction but no
    // position to fit.
    if (pa[3] == 0.0 || pb[3] == 0.0) continue;
    // A point whose coordinates are not finite is no more usable than one at infinity.
    if (!finite_point(pa.data()) || !finite_point(pb.data())) continue;
    c.source.insert(c.source.end(), pa.begin(), pa.begin() + 3);
    c.target.insert(c.target.end(), pb.begin(), pb.begin() + 3);
  }
  const std::size_t n = c.size();
  if (n == 0)
    return std::unexpected(
        fmt::format("no finite 3D point correspondences across the {} shared image(s)", pairs.size()));
  if (n < kMinPointCorrespondences)
    return std::unexpected(
        fmt::format("only {} shared 3D point(s); need at least {}", n, kMinPointCorrespondences));

  // The scale is estimated here whatever `estimate_scale` says, as RANSAC does in its hypotheses;
  // the flag governs only the final fit.
  const auto first = fit_correspondences(c, 1, 1.0, true);
  if (!first) return std::unexpected(first.error());
  std::vector<double> r = residuals(c, *first);
  std::sort(r.begin(), r.end(), orvane_core_base::numeric::total_order_less);
  // Needs the sorted order from the line before. For n = 30, 28.5 is cut to 28, the 29th smallest
  // of the 30 residuals.
  const double p95 = r[std::min(n - 1, static_cast<std::size_t>(0.95 * static_cast<double>(n)))];
  // When the reconstructions agree almost exactly, the percentile is close to zero and rounding
  // alone could push good rows over it. The floor follows the size of the scene: an extent of 50
  // gives 5e-8.
  const double floor = 1e-9 * target_extent(c);
  double threshold = std::max(p95, floor);
  // std::max returns its first argument when that is NaN, and a NaN threshold would leave the
  // RANSAC mask all false.
  if (std::isnan(p95)) threshold = floor;
  if (std::isnan(floor)) threshold = p95;

  // The fixed seed makes the result repeatable for equal input. The sample of 3 cannot exceed n,
  // which is at least 10 here.
  const std::vector<bool> mask = ransac::ransac_alignment(c.source, c.target, n, threshold, 200, 3, 42);
  Correspondences inliers;
  for (std::size_t i = 0; i < n; ++i)
    if (mask[i]) {
      inliers.source.insert(inliers.source.end(), c.source.begin() + 3 * i, c.source.begin() + 3 * i + 3);
      inliers.target.insert(inliers.target.end(), c.target.begin() + 3 * i, c.target.begin() + 3 * i + 3);
    }
  const std::size_t k = inliers.size();
  if (k < kMinPointCorrespondences)
    return std::unexpected(
        fmt::format("RANSAC kept only {} of {} point correspondences; the two reconstructions do not agree "
                    "on a single transform",
                    k, n));
  const auto T = fit_correspondences(inliers, 3, 0.8, estimate_scale);
  if (!T) return std::unexpected(T.error());
  AlignmentReport report;
  report.transform = *T;
  report.correspondences = n;
  // Counts all inliers, while the error below covers only the best 80% of them: with 40 inliers,
  // `used` is 40 and the error comes from 32. On the camera path the two numbers are the same.
  report.used = k;
  report.rms = trimmed_rms(inliers, *T);
  report.source = AlignSource::Points;
  return report;
}

std::expected<AlignmentReport, std::string> align_reconstructions(const ZuvoReconstruction& source,
                                                                  const ZuvoReconstruction& target,
                                                                  AlignSource evidence, bool estimate_scale) {
  // Every value other than Cameras takes the point path.
  if (evidence == AlignSource::Cameras) return fit_by_cameras(source, target, estimate_scale);
  return fit_by_points(source, target, estimate_scale);
}

}  // namespace orvane_core::analysis::alignment::reconstructions
