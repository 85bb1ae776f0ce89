/*
 * Searches the keypoints that no point uses for groups that see the same far direction, and
 * appends each such group to a copy of the reconstruction as a point with w = 0. Untracked
 * keypoints are first gathered image by image, then grouped into tracks, turned into weighted
 * rays, scored and sorted into decisions. Rays, scores, decisions and depth estimates all share
 * the track index, so a track that loses its rays keeps an empty range instead of being removed.
 * CandidatePixels links the steps by giving back the pixel of any (image, feature) pair, and it
 * needs images and features to arrive in increasing order. Only after every decision is made is
 * the copy created, extended and its derived data rebuilt.
 */
#include "orvane_core/analysis/infinity/discover.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "orvane_core/analysis/infinity/convert.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core/reconstruction/triangulation/bundle_triangulation.hpp"
#include "orvane_core/reconstruction/triangulation/point_or_bearing/ray_weight.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::analysis::infinity {

namespace g = orvane_core_base::geometry;
namespace pob = analysis::point_or_bearing;
namespace tpob = reconstruction::triangulation::point_or_bearing;
namespace tri = reconstruction::triangulation;
using reconstruction::ReconstructionError;
using reconstruction::ZuvoReconstruction;

namespace {

// Used for all three channels of an appended point, whose colour is not sampled from any image.
constexpr std::uint8_t kGrey = 200;

// Puts the image in the high 32 bits, so comparing keys compares images first and features second.
// Image 2, feature 5 gives 2 · 2³² + 5 = 8589934597. The image is widened before the shift, since
// a 32-bit value can't be shifted by 32.
std::uint64_t keypoint_key(std::uint32_t image, std::uint32_t feature) {
  return (std::uint64_t{image} << 32) | feature;
}

// The untracked keypoints of every image with their world directions, one `.sift` file at a time.
struct Candidates {
  // The four vectors are parallel: entry i of each describes the same keypoint, so they must grow
  // together.
  std::vector<Vec3> dirs;
  std::vector<Descriptor> descriptors;
  std::vector<std::uint32_t> images;
  std::vector<std::uint32_t> features;
  CandidatePixels pixels;
};

// Appends the untracked keypoints of image k to `c`. Every refusal comes before the first append,
// so a failed image adds nothing. Images must be passed in increasing k, because the pixel table
// checks its key order.
std::expected<void, ReconstructionError> gather_image(const ZuvoReconstruction& r, std::uint32_t k,
                                                      std::optional<std::size_t> max_features, Candidates& c) {
  const auto path = r.sift_path_for_image(k);
  if (!path)
    return std::unexpected(ReconstructionError::sift_read(r.image_table.images[k].name,
                                                          "the image name leads out of the workspace"));
  // Without a limit SIZE_MAX is passed, which no feature count can exceed.
  auto sift = orvane_sift_format::read_sift_partial(*path, max_features.value_or(SIZE_MAX));
  if (!sift) return std::unexpected(ReconstructionError::sift_read(*path, sift.error().message()));
  const auto& im = r.image_table.images[k];
  ORVANE_CHECK(im.camera_index < r.image_table.cameras.size(), "image camera index is below the camera count");
  const auto& cam = r.image_table.cameras[im.camera_index];
  // Nine values row by row: rt[0] to rt[2] form the first row of the camera-to-world rotation.
  const auto rt = im.camera_to_world_rotation_flat();
  const std::size_t n = sift->positions_xy.rows();
  // The loop below indexes the flat value arrays directly, so their sizes are checked here against
  // the number of features.
  ORVANE_CHECK(sift->positions_xy.values.size() >= 2 * n, "feature positions hold two values per feature");
  // The column count matters only when there are features; a file with none may have any
  // descriptor shape.
  ORVANE_CHECK(sift->descriptors.rows() >= n && sift->descriptors.values.size() >= 128 * n &&
                   (n == 0 || (sift->descriptors.shape.size() == 2 && sift->descriptors.shape[1] == 128)),
               "descriptors are 128 bytes per feature");
  ORVANE_CHECK(k < r.point_set.feature_to_point.size(), "every image has a feature map");
  const auto& tracked = r.point_set.feature_to_point[k];
  for (std::size_t f = 0; f < n; ++f) {
    const auto feature = static_cast<std::uint32_t>(f);
    // The skipped keypoint already belongs to a point. The loop still counts it, so `feature`
    // remains the index within the file.
    if (tracked.find(feature)) continue;
    const Vec2 px{sift->positions_xy.values[2 * f], sift->positions_xy.values[2 * f + 1]};
    const Vec3 ray = cam.pixel_to_ray(px);
    // Only the rotation is applied: a direction doesn't depend on where the camera stands.
    Vec3 w{rt[0] * ray[0] + rt[1] * ray[1] + rt[2] * ray[2], rt[3] * ray[0] + rt[4] * ray[1] + rt[5] * ray[2],
           rt[6] * ray[0] + rt[7] * ray[1] + rt[8] * ray[2]};
    const double length = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // A ray of zero length is left at zero, as dividing would give NaN. It is still appended,
    // which keeps the columns aligned.
    if (length > 0.0)
      for (double& v : w) v /= length;
    c.dirs.push_back(w);
    Descriptor d;
    std::memcpy(d.data(), sift->descriptors.values.data() + 128 * f, 128);
    c.descriptors.push_back(d);
    c.images.push_back(k);
    c.features.push_back(feature);
    c.pixels.insert(k, feature, px);
  }
  return {};
}

// Returns 0 for no points and for a single one. Centres at (0, 0, 0) and (3, 4, 0) give 5.
double bounding_box_diagonal(std::span<const std::array<double, 3>> points) {
  if (points.empty()) return 0.0;
  std::array<double, 3> lo = points[0], hi = points[0];
  for (const auto& p : points)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                   (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

// Appends one point at infinity with its track; every per-point and per-observation column keeps one
// row per point and per observation.
void append_point(ZuvoReconstruction& out, const Vec3& direction,
                  std::span<const std::pair<std::uint32_t, std::uint32_t>> track, const CandidatePixels& pixels) {
  auto& ps = out.point_set;
  // Taken before the point is pushed, so it is the row the point will get and the one its
  // observations refer to.
  const auto point_index = static_cast<std::uint32_t>(ps.points.size());
  std::vector<pob::ObservationPixel> seen;
  for (const auto& [image, feature] : track)
    if (const auto px = pixels.find(image, feature)) seen.emplace_back(image, *px);
  reconstruction::Point3D p;
  p.position_xyzw = {direction[0], direction[1], direction[2], 0.0};
  // A w of 0 makes this the error of the direction itself. It is NaN when no pixel gives a finite
  // residual.
  p.error = mean_reprojection_error(out, seen, p.position_xyzw);
  p.normal = {0.0f, 0.0f, 0.0f};
  p.color_rgb = {kGrey, kGrey, kGrey};
  ps.points.push_back(p);
  // std::get throws for any other kind of source; the search has already refused those before it
  // gets here.
  auto& sift = std::get<reconstruction::SiftFiles>(ps.observation_source);
  for (const auto& [image, feature] : track) {
    // New observations go to the end under the highest point index, in the same order as the
    // points they belong to.
    ps.observations.push_back({image, point_index});
    sift.feature_indexes.push_back(feature);
    if (sift.keypoints_xy) {
      const auto px = pixels.find(image, feature);
      // Skipping the pixel here would leave the keypoint column one row short of the observations.
      ORVANE_CHECK(px.has_value(), "every track observation has a candidate pixel");
      sift.keypoints_xy->values.push_back(static_cast<float>((*px)[0]));
      sift.keypoints_xy->values.push_back(static_cast<float>((*px)[1]));
      // The row count is derived from the values: after a third pair there are six values and the
      // shape is {3, 2}.
      sift.keypoints_xy->shape = {sift.keypoints_xy->values.size() / 2, 2};
    }
    if (ps.observation_confidence) ps.observation_confidence->push_back(0);
  }
  ps.observation_counts.push_back(static_cast<std::uint32_t>(track.size()));
  // Optional columns grow only where they exist. The values are those of a point without a
  // constraint: code 0, distance NaN and no reference image.
  if (ps.constraints) {
    ps.constraints->point_constraints.push_back(0);
    ps.constraints->constraint_distances.push_back(std::numeric_limits<double>::quiet_NaN());
    ps.constraints->constraint_reference_images.push_back(reconstruction::kNoImage);
  }
  if (ps.normal_confidence) ps.normal_confidence->push_back(0);
  // A zero half vector means the point has no patch frame. Both columns need the row, or later
  // points would read the wrong one.
  for (auto* column : {&ps.patch_u_halfvec_xyz, &ps.patch_v_halfvec_xyz})
    if (*column) {
      (*column)->values.insert((*column)->values.end(), 3, 0.0f);
      (*column)->shape = {(*column)->values.size() / 3, 3};
    }
}

// Zero bitmaps for the appended points, in one copy of the shared column.
void extend_bitmaps(ZuvoReconstruction& out, std::size_t old_count) {
  // The column is shared and const, so it is replaced by a grown copy. Doing this once after all
  // appends avoids copying every bitmap for each new point.
  auto& shared = out.point_set.patch_bitmaps_y_x_rgba;
  const std::size_t added = out.point_count() - old_count;
  if (!shared || added == 0) return;
  reconstruction::NdArray<std::uint8_t> grown = *shared;
  // Bytes per point come from the existing rows if there are any. An empty column still tells them
  // by its shape: {0, 8, 8, 4} gives 256. Any other shape gives 0, and then no bytes are added.
  const std::size_t per_point = grown.shape.size() >= 2 && grown.rows() > 0 ? grown.values.size() / grown.rows()
                                : grown.shape.size() == 4 ? grown.shape[1] * grown.shape[2] * grown.shape[3]
                                                          : 0;
  grown.values.resize(grown.values.size() + added * per_point, 0);
  if (!grown.shape.empty()) grown.shape[0] = out.point_count();
  shared = std::make_shared<const reconstruction::NdArray<std::uint8_t>>(std::move(grown));
}

}  // namespace

// Strictly increasing keys also rule out duplicates, and they spare a sort before the binary
// search in `find`.
void CandidatePixels::insert(std::uint32_t image, std::uint32_t feature, const Vec2& pixel) {
  const std::uint64_t key = keypoint_key(image, feature);
  ORVANE_CHECK(keys_.empty() || keys_.back() < key, "candidate pixels come in increasing (image, feature)");
  keys_.push_back(key);
  pixels_.push_back(pixel);
}

std::optional<Vec2> CandidatePixels::find(std::uint32_t image, std::uint32_t feature) const {
  const std::uint64_t key = keypoint_key(image, feature);
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  // lower_bound stops at the first key not below the wanted one, so a hit has to be confirmed by
  // equality.
  if (it == keys_.end() || *it != key) return std::nullopt;
  return pixels_[static_cast<std::size_t>(it - keys_.begin())];
}

// Gives one range of rays and one observation list per track, in track order. Observations that
// yield no ray are dropped one by one, and the track is emptied only if too few remain.
CandidateRays candidate_rays(const reconstruction::ImageTable& table, std::span<const InfinityTrack> tracks,
                             const CandidatePixels& pixels, std::size_t min_views, double sigma_px) {
  CandidateRays out;
  out.observations.reserve(tracks.size());
  for (const InfinityTrack& t : tracks) {
    std::vector<pob::ObservationRay> rays;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    for (const auto& [image, feature] : t.observations) {
      const auto px = pixels.find(image, feature);
      ORVANE_CHECK(px.has_value(), "every track observation has a candidate pixel");
      // Non-finite pixels and images outside the table cost the track this one observation, unlike
      // a pair without a pixel, which stops the program's check above.
      if (!std::isfinite((*px)[0]) || !std::isfinite((*px)[1]) || image >= table.images.size()) continue;
      const auto& im = table.images[image];
      if (im.camera_index >= table.cameras.size()) continue;
      const auto q = g::RotQuaternion::unnormalized(im.quaternion_wxyz[0], im.quaternion_wxyz[1],
                                                    im.quaternion_wxyz[2], im.quaternion_wxyz[3]);
      const auto ray = tpob::observed_ray(table.cameras[im.camera_index], q, *px, sigma_px);
      if (!ray) continue;
      rays.push_back({ray->weight, ray->direction, im.camera_center()});
      // Grows in step with `rays`, so entry k of both belongs to the same observation.
      kept.emplace_back(image, feature);
    }
    // Both lists are emptied together. With min_views = 3, a track of four that loses two
    // observations ends up with none, while one that loses a single observation keeps three.
    if (rays.size() < min_views) {
      rays.clear();
      kept.clear();
    }
    for (std::size_t k = 0; k < rays.size(); ++k) {
      out.rays.dirs.push_back(rays[k].dir);
      out.rays.centers.push_back(rays[k].center);
      out.rays.weights.push_back(rays[k].weight);
      out.ray_images.push_back(kept[k].first);
    }
    // Written for emptied tracks too. Their range then has no length, and the ranges of later
    // tracks keep their index.
    out.rays.offsets.push_back(out.rays.dirs.size());
    out.observations.push_back(std::move(kept));
  }
  return out;
}

// Yields one decision per score in the same order, which lets callers use the index for the track.
// The finite verdict is tested first, so a track that passes it is Finite even if its bearing lies
// in front of every camera.
std::vector<CandidateDecision> decide_candidate_tracks(
    std::span<const std::optional<point_or_bearing::BearingScore>> scores) {
  std::vector<CandidateDecision> out;
  out.reserve(scores.size());
  for (const auto& s : scores) {
    if (!s) {
      out.push_back({CandidateDecision::Unscored{}});
    } else if (pob::is_finite_verdict(*s)) {
      out.push_back({CandidateDecision::Finite{}});
    } else if (s->bearing_in_front_of_all_cameras) {
      // The direction is stored at unit length: (0, 0, -2) becomes (0, 0, -1).
      const double n = std::sqrt(s->bearing[0] * s->bearing[0] + s->bearing[1] * s->bearing[1] +
                                 s->bearing[2] * s->bearing[2]);
      out.push_back({CandidateDecision::Bearing{{s->bearing[0] / n, s->bearing[1] / n, s->bearing[2] / n}}});
    } else {
      out.push_back({CandidateDecision::BearingBehindCamera{}});
    }
  }
  return out;
}

// One entry per image, not per camera, so that a ray's image number can index it directly.
std::vector<double> per_image_focal_max(const ZuvoReconstruction& r) {
  std::vector<double> out;
  out.reserve(r.image_count());
  for (const auto& im : r.image_table.images) {
    ORVANE_CHECK(im.camera_index < r.image_table.cameras.size(), "image camera index is below the camera count");
    const auto k = r.image_table.cameras[im.camera_index].model.focal_principal();
    out.push_back(std::fmax(k.fx, k.fy));
  }
  return out;
}

std::expected<std::pair<ZuvoReconstruction, DiscoverySummary>, PointOrBearingError> find_points_at_infinity(
    const ZuvoReconstruction& r, const DiscoveryOptions& options) {
  if (auto ok = pob::check_sigma(options.sigma_px); !ok) return std::unexpected(ok.error());
  // Cameras are refused before any pixel is turned into a ray through them.
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(PointOrBearingError::from(ReconstructionError::unusable_camera(std::move(*refusal))));
  // Candidates are read from `.sift` files, and appending needs the feature index column of that
  // source.
  if (!std::holds_alternative<reconstruction::SiftFiles>(r.point_set.observation_source))
    return std::unexpected(PointOrBearingError::from(ReconstructionError::invalid(
        "find_points_at_infinity is not supported for embedded_patches reconstructions")));
  DiscoverySummary summary;
  if (options.sigma_px) {
    summary.sigma_px = options.sigma_px;
  } else {
    auto noise = reconstruction::reprojection_noise(r);
    if (!noise) return std::unexpected(PointOrBearingError::from(std::move(noise.error())));
    summary.sigma_px = noise->sigma_px;
    summary.noise = std::move(*noise);
    // No threshold can be set without a noise level, so this returns before any feature file is
    // read.
    if (!summary.sigma_px) return std::pair{r, std::move(summary)};
  }
  const double sigma = *summary.sigma_px;

  Candidates c;
  // The images are taken in increasing order, as the pixel table requires. The first file that
  // fails ends the search.
  for (std::uint32_t k = 0; k < r.image_count(); ++k)
    if (auto ok = gather_image(r, k, options.max_features, c); !ok)
      return std::unexpected(PointOrBearingError::from(std::move(ok.error())));
  const auto tracks = find_infinity_tracks(c.dirs, c.descriptors, c.images, c.features, options.params);
  // Swapping with an empty vector releases the memory, 128 bytes per keypoint, which clear() need
  // not do. The descriptors aren't used after grouping.
  std::vector<Descriptor>().swap(c.descriptors);

  const CandidateRays cr = candidate_rays(r.image_table, tracks, c.pixels, options.params.min_views, sigma);
  const auto& rays = cr.rays;
  const auto scores = tpob::bearing_score_batch(rays.dirs, rays.centers, rays.offsets, rays.weights);
  const auto decisions = decide_candidate_tracks(scores);

  const auto centres = r.camera_centers();
  const double extent = bounding_box_diagonal(centres);
  const std::vector<double> focal = per_image_focal_max(r);
  std::vector<double> sigma_rad(cr.ray_images.size());
  // Pixel noise becomes an angle through the small-angle rule, one value per ray: 0.5 px at a
  // focal length of 1000 gives 0.0005 rad.
  for (std::size_t i = 0; i < sigma_rad.size(); ++i) sigma_rad[i] = sigma / focal[cr.ray_images[i]];
  const auto tris = tri::triangulate_batch(rays.dirs, rays.centers, rays.offsets);
  const auto depth = tri::depth_uncertainty_batch(tris, rays.dirs, rays.centers, rays.offsets, sigma_rad);

  summary.candidates = tracks.size();
  for (std::size_t t = 0; t < decisions.size(); ++t) {
    const auto& kind = decisions[t].kind;
    if (std::holds_alternative<CandidateDecision::Bearing>(kind)) {
      ++summary.bearings;
      // Counts a subset of the bearings, not a kind of its own: with an extent of 10 and a
      // resolvable distance of 4 the track adds to both counters. Bearings, finite, behind-camera
      // and unscored tracks add up to `candidates`.
      if (extent > depth[t].resolvable_distance) ++summary.short_baseline;
    } else if (std::holds_alternative<CandidateDecision::Finite>(kind)) {
      ++summary.finite;
    } else if (std::holds_alternative<CandidateDecision::BearingBehindCamera>(kind)) {
      ++summary.bearing_behind_camera;
    } else {
      ++summary.unscored;
    }
  }

  ZuvoReconstruction out = r.clone_for_edit();
  // Must be read before the first append, because the number of new bitmap rows is worked out from
  // it.
  const std::size_t old_count = out.point_count();
  // Only Bearing decisions become points, each with just the observations that gave a ray.
  for (std::size_t t = 0; t < decisions.size(); ++t)
    if (const auto* b = std::get_if<CandidateDecision::Bearing>(&decisions[t].kind))
      append_point(out, b->direction, cr.observations[t], c.pixels);
  extend_bitmaps(out, old_count);
  // Runs once, after every column has reached its final length.
  out.rebuild_derived_fields();
  recount_points_at_infinity(out);
  // The metadata keeps its own totals, which are set from the extended copy so that they agree
  // with its columns.
  out.metadata.point_count = static_cast<std::uint32_t>(out.point_count());
  out.metadata.observation_count = static_cast<std::uint32_t>(out.observation_count());
  return std::pair{std::move(out), std::move(summary)};
}

}  // namespace orvane_core::analysis::infinity
