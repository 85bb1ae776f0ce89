/*
 * Finds the images in which a patch of query features reappears in the same arrangement.
 * Descriptors are searched in a neighbour index, the hits are grouped by image, and each group
 * must agree on one affine map from query to image positions. Both patch entry points gather the
 * features around a centre and end in constellation_query, which thins hits with collapse_cells,
 * fits with fit_affine_ransac and improves the model with refit_affine. Lookup and read errors are
 * passed up unchanged to the caller. Random draws are seeded per image, so equal inputs and
 * parameters draw the same samples.
 */
#include "orvane_core/features/kdforest/constellation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::features::kdforest {

using orvane_core_base::numeric::ChaCha12Rng;

// Names must match exactly; anything else gives nullopt. Every kind carries the same sigma of 0.5,
// though refit_affine uses it only for the centre-weighted one.
std::optional<ConstellationRefit> ConstellationRefit::from_name(std::string_view name) {
  if (name == "none") return ConstellationRefit{Kind::None, 0.5};
  if (name == "least_squares") return ConstellationRefit{Kind::LeastSquares, 0.5};
  if (name == "center_weighted") return ConstellationRefit{Kind::CenterWeighted, 0.5};
  return std::nullopt;
}

std::string_view ConstellationRefit::name() const {
  switch (kind) {
    case Kind::None: return "none";
    case Kind::LeastSquares: return "least_squares";
    case Kind::CenterWeighted: return "center_weighted";
  }
  // Reached only if kind holds a value outside the three enumerators.
  return "center_weighted";
}

namespace {

// Refuses mirroring models and scale changes beyond max_scale either way.
bool scale_acceptable(double a, double b, double c, double d, double max_scale) {
  // The determinant is the signed change of area: negative for a mirrored model, near zero for a
  // collapsed one. Its square root is the mean scale, so a = d = 2 with b = c = 0 gives 4 and a
  // scale of 2. With max_scale 4, scales from 0.25 to 4 pass, both ends included.
  const double j = a * d - b * c;
  if (!std::isfinite(j) || j < 1e-9) return false;
  const double s = std::sqrt(j);
  return !(s > max_scale) && !(s < 1.0 / max_scale);
}

// The model is stored by rows, x' = m0 x + m1 y + m2 and y' = m3 x + m4 y + m5. The result stays
// squared, so callers compare it with a squared threshold.
double squared_residual(const Affine2x3& m, const Point2d& q, const Point2d& t) {
  const double ex = m[0] * q[0] + m[1] * q[1] + m[2] - t[0];
  const double ey = m[3] * q[0] + m[4] * q[1] + m[5] - t[1];
  return ex * ex + ey * ey;
}

// Three distinct indices of 0..n−1 by Floyd's combination sampling.
std::array<std::size_t, 3> floyd_three(std::size_t n, ChaCha12Rng& rng) {
  std::array<std::size_t, 3> picked{};
  std::size_t count = 0;
  // Needs n of at least 3, or n - 3 wraps around; fit_affine_ransac checks this first.
  for (std::size_t j = n - 3; j < n; ++j) {
    const auto t = static_cast<std::size_t>(rng.next_below(j + 1));
    const bool seen = std::find(picked.begin(), picked.begin() + count, t) != picked.begin() + count;
    // If t was already picked, j takes its place, and j is new because earlier rounds reached at
    // most j - 1. For n = 5 and draws 1, 1, 3 the picks are 1, 3 and 4.
    picked[count++] = seen ? j : t;
  }
  return picked;
}

}  // namespace

// Reduces the hits of each cell, a pair of image and query row, to at most one. Returns a keep
// flag per hit, or nullopt when neither the ratio test nor one_hit_per_image asks for it, which
// the caller takes as keeping everything.
std::optional<std::vector<bool>> collapse_cells(std::span<const std::pair<std::uint32_t, std::uint32_t>> cells,
                                                std::span<const float> distances, const ConstellationParams& params) {
  ORVANE_CHECK(cells.size() == distances.size(), "one distance per hit");
  const bool ratio_active = params.same_image_ratio < 1.0f;
  if (!ratio_active && !params.one_hit_per_image) return std::nullopt;
  struct Record {
    std::size_t best;
    float best_distance;
    float runner_up;
  };
  auto key = [](const std::pair<std::uint32_t, std::uint32_t>& c) {
    return (static_cast<std::uint64_t>(c.first) << 32) | c.second;
  };
  std::unordered_map<std::uint64_t, Record> records;
  for (std::size_t h = 0; h < cells.size(); ++h) {
    const float dist = distances[h];
    // The first hit of a cell opens its record with an infinite runner-up, which later marks a
    // cell with a single hit.
    auto [it, inserted] = records.try_emplace(key(cells[h]), Record{h, dist, std::numeric_limits<float>::infinity()});
    if (inserted) continue;
    Record& r = it->second;
    // Strictly smaller, so among equal distances the earlier hit stays best and the later one
    // becomes runner-up. Distances 9, 4, 6 end with best 4 and runner-up 6.
    if (dist < r.best_distance) {
      r.runner_up = r.best_distance;
      r.best = h;
      r.best_distance = dist;
    } else if (dist < r.runner_up) {
      r.runner_up = dist;
    }
  }
  const double r = static_cast<double>(params.same_image_ratio);
  std::vector<bool> flags(cells.size(), false);
  for (std::size_t h = 0; h < cells.size(); ++h) {
    const Record& rec = records.at(key(cells[h]));
    if (rec.best != h) continue;
    // A lone hit always passes. The ratio is multiplied in twice, which suits squared distances:
    // with ratio 0.8 and runner-up 100 the bound is 64, so a best of 60 stays and one of 70 is
    // dropped. When the best fails, its cell keeps no hit at all.
    flags[h] = !std::isfinite(rec.runner_up) || !ratio_active ||
               static_cast<double>(rec.runner_up) * r * r > static_cast<double>(rec.best_distance);
  }
  return flags;
}

// Tries params.iterations random triples, solves the affine map through each exactly and keeps the
// one with the most points within the threshold. Gives nullopt for fewer than three points or when
// no triple yields an acceptable model. The inlier indices come back in ascending order.
std::optional<AffineFit> fit_affine_ransac(std::span<const Point2d> q, std::span<const Point2d> t,
                                           const ConstellationParams& params, ChaCha12Rng& generator) {
  ORVANE_CHECK(q.size() == t.size(), "one target per query point");
  const std::size_t n = q.size();
  if (n < 3) return std::nullopt;
  const double t2 = params.threshold_px * params.threshold_px;
  std::optional<Affine2x3> best;
  std::size_t best_count = 0;
  for (std::uint64_t it = 0; it < params.iterations; ++it) {
    const auto [i0, i1, i2] = floyd_three(n, generator);
    const double x0 = q[i0][0], y0 = q[i0][1], x1 = q[i1][0], y1 = q[i1][1], x2 = q[i2][0], y2 = q[i2][1];
    // Twice the signed area of the sampled triangle, 1 for (0,0), (1,0), (0,1). Points on a line
    // or on top of each other give about zero and cannot be solved; such a round is used up, not
    // repeated.
    const double det = x0 * (y1 - y2) - (x1 - x2) * y0 + (x1 * y2 - y1 * x2);
    if (std::abs(det) < 1e-9) continue;
    Affine2x3 m{};
    // Cramer's rule, once for the target x (m[0] to m[2]) and once for y (m[3] to m[5]). For the
    // triangle above and target x values 5, 7, 5 it gives 2, 0, 5, that is x' = 2x + 5.
    for (int c = 0; c < 2; ++c) {
      const double u0 = t[i0][c], u1 = t[i1][c], u2 = t[i2][c];
      m[3 * c + 0] = (u0 * (y1 - y2) - (u1 - u2) * y0 + (u1 * y2 - y1 * u2)) / det;
      m[3 * c + 1] = (x0 * (u1 - u2) - (x1 - x2) * u0 + (x1 * u2 - u1 * x2)) / det;
      m[3 * c + 2] = (x0 * (y1 * u2 - u1 * y2) - (x1 * u2 - u1 * x2) * y0 + (x1 * y2 - y1 * x2) * u0) / det;
    }
    if (!scale_acceptable(m[0], m[1], m[3], m[4], params.max_scale)) continue;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += squared_residual(m, q[i], t[i]) <= t2 ? 1 : 0;
    // Only a strictly higher count replaces the model, so the earliest of equally good ones wins.
    // The first acceptable model is always taken.
    if (!best || count > best_count) {
      best = m;
      best_count = count;
    }
  }
  if (!best) return std::nullopt;
  AffineFit fit{*best, {}};
  for (std::size_t i = 0; i < n; ++i)
    if (squared_residual(*best, q[i], t[i]) <= t2) fit.inliers.push_back(i);
  return fit;
}

// Solves the weighted normal equations over the inliers only. A nullopt means that no better model
// could be made, and constellation_query then keeps the sampled one.
std::optional<Affine2x3> refit_affine(std::span<const Point2d> q, std::span<const Point2d> t,
                                      std::span<const std::size_t> inliers, double radius,
                                      std::optional<Point2d> center, const ConstellationParams& params) {
  const ConstellationRefit& refit = params.refit;
  if (refit.kind == ConstellationRefit::Kind::None) return std::nullopt;
  // If the centre, the radius or a usable sigma is missing, the fit goes on as plain least squares
  // with all weights 1. This also keeps the division by s below away from zero.
  const bool weighted = refit.kind == ConstellationRefit::Kind::CenterWeighted && radius > 0.0 &&
                        std::isfinite(refit.sigma) && refit.sigma > 0.0 && center.has_value();
  // Width of the Gaussian weight. Radius 40 and sigma 0.5 give 20, so a point 20 pixels from the
  // centre weighs about 0.61 and one at 40 about 0.14.
  const double s = radius * refit.sigma;
  if (inliers.size() < 3) return std::nullopt;
  // Query points are taken relative to the centre, or to their mean without one, because squares
  // of large coordinates would cost precision in the sums. Targets are not shifted.
  Point2d o{0.0, 0.0};
  if (center) {
    o = *center;
  } else {
    for (const std::size_t i : inliers) {
      o[0] += q[i][0];
      o[1] += q[i][1];
    }
    o[0] /= static_cast<double>(inliers.size());
    o[1] /= static_cast<double>(inliers.size());
  }
  double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, sw = 0;
  std::array<double, 3> ru{}, rv{};
  for (const std::size_t i : inliers) {
    const double dx = q[i][0] - o[0], dy = q[i][1] - o[1];
    double w = 1.0;
    if (weighted) {
      const double r = std::sqrt(dx * dx + dy * dy) / s;
      w = std::exp(-0.5 * (r * r));
    }
    sxx += w * dx * dx;
    sxy += w * dx * dy;
    sx += w * dx;
    syy += w * dy * dy;
    sy += w * dy;
    sw += w;
    const double u = t[i][0], v = t[i][1];
    ru[0] += w * dx * u;
    ru[1] += w * dy * u;
    ru[2] += w * u;
    rv[0] += w * dx * v;
    rv[1] += w * dy * v;
    rv[2] += w * v;
  }
  // M = [sxx sxy sx; sxy syy sy; sx sy sw], symmetric, so its adjugate is too.
  const double c00 = syy * sw - sy * sy;
  const double c01 = sx * sy - sxy * sw;
  const double c02 = sxy * sy - syy * sx;
  const double c11 = sxx * sw - sx * sx;
  const double c12 = sxy * sx - sxx * sy;
  const double c22 = sxx * syy - sxy * sxy;
  const double det = sxx * c00 + sxy * c01 + sx * c02;
  const double tr = sxx + syy + sw;
  // The bound grows with the cube of the trace, as the determinant does, so it does not depend on
  // the overall size of the sums. Inliers on one line bring the determinant to about zero and end
  // here.
  if (!std::isfinite(det) || det <= 1e-12 * tr * tr * tr) return std::nullopt;
  auto solve = [&](const std::array<double, 3>& r) {
    return std::array<double, 3>{(c00 * r[0] + c01 * r[1] + c02 * r[2]) / det,
                                 (c01 * r[0] + c11 * r[1] + c12 * r[2]) / det,
                                 (c02 * r[0] + c12 * r[1] + c22 * r[2]) / det};
  };
  const auto [a, b, eu] = solve(ru);
  const auto [c, d, ev] = solve(rv);
  // Takes the shift of the origin back out of the translation. With a = 2, b = 0, origin (10, 0)
  // and eu = 25 the offset is 5, and x = 10 still maps to 25.
  const Affine2x3 m{a, b, eu - (a * o[0] + b * o[1]), c, d, ev - (c * o[0] + d * o[1])};
  for (const double x : m)
    if (!std::isfinite(x)) return std::nullopt;
  // The refit can move the scale out of the range the sampled model had met, so it is tested
  // again.
  if (!scale_acceptable(a, b, c, d, params.max_scale)) return std::nullopt;
  return m;
}

// Runs the whole search and returns matches sorted by falling inlier count. Finding nothing is an
// empty list, not an error; errors come from a malformed query or a failed lookup.
KdfResult<std::vector<ConstellationMatch>> constellation_query(const NeighborIndex& index, const FeatureSources& sources,
                                                              const ConstellationQuery& query,
                                                              const ConstellationParams& params) {
  const std::size_t n = query.positions.size();
  const std::size_t dim = index.dim();
  // Owns the bytes when the query names feature IDs, since descriptors is only a view. It has to
  // live until the search is done.
  std::vector<std::uint8_t> resolved;
  std::span<const std::uint8_t> descriptors;
  if (const auto* ids = std::get_if<QueryDescriptors::FeatureIds>(&query.descriptors.value)) {
    if (ids->ids.size() != n)
      return std::unexpected(
          KdfError::invalid_query(fmt::format("{} feature IDs for {} positions", ids->ids.size(), n)));
    auto got = index.resolve_descriptors(ids->ids);
    if (!got) return std::unexpected(std::move(got.error()));
    resolved = std::move(*got);
    descriptors = resolved;
  } else {
    descriptors = std::get<QueryDescriptors::Descriptors>(query.descriptors.value).bytes;
    if (descriptors.size() != n * dim)
      return std::unexpected(KdfError::invalid_query(fmt::format(
          "{} descriptor values for {} positions of dimension {}", descriptors.size(), n, dim)));
  }
  std::vector<ConstellationMatch> matches;
  // Comes after the size checks, so a malformed query is reported even when k is 0. It also keeps
  // k nonzero for the division below.
  if (n == 0 || params.k == 0) return matches;

  const auto k = static_cast<std::size_t>(params.k);
  auto found = index.search_batch_with_distances(descriptors, n, k, static_cast<std::size_t>(params.max_leaf_checks),
                                                 std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<std::uint32_t> hit_ids;
  std::vector<std::uint32_t> hit_rows;
  std::vector<float> hit_dist;
  for (std::size_t j = 0; j < found->ids.size(); ++j) {
    // Slots without a neighbour carry the marker and are dropped, so from here hits are no longer
    // k per query.
    if (found->ids[j] == NO_NEIGHBOR || !std::isfinite(found->distances[j])) continue;
    hit_ids.push_back(found->ids[j]);
    // Results lie k per query row: with k = 5, slot 12 belongs to row 2.
    hit_rows.push_back(static_cast<std::uint32_t>(j / k));
    hit_dist.push_back(found->distances[j]);
  }
  if (hit_ids.empty()) return matches;
  auto origins = sources.resolve_origins(hit_ids);
  if (!origins) return std::unexpected(std::move(origins.error()));
  ORVANE_CHECK(origins->size() == hit_ids.size(), "one origin per hit");

  // Entry i of kept, cells and kept_dist describes the same hit, and kept holds its index into the
  // hit arrays.
  std::vector<std::size_t> kept;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;
  std::vector<float> kept_dist;
  for (std::size_t h = 0; h < hit_ids.size(); ++h) {
    const std::uint32_t image = (*origins)[h].image_index;
    // Without this the query image would match itself.
    if (query.image_index && image == *query.image_index) continue;
    kept.push_back(h);
    cells.emplace_back(image, hit_rows[h]);
    kept_dist.push_back(hit_dist[h]);
  }
  // Compacts in place. w never passes i, so no entry is overwritten before it is read. Geometry is
  // then resolved for the surviving hits only.
  if (const auto flags = collapse_cells(cells, kept_dist, params)) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < kept.size(); ++i)
      if ((*flags)[i]) {
        kept[w] = kept[i];
        cells[w] = cells[i];
        ++w;
      }
    kept.resize(w);
    cells.resize(w);
  }
  if (kept.empty()) return matches;
  std::vector<std::uint32_t> kept_ids;
  kept_ids.reserve(kept.size());
  for (const std::size_t h : kept) kept_ids.push_back(hit_ids[h]);
  auto geometry = sources.resolve_feature_geometry(kept_ids);
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  ORVANE_CHECK(geometry->size() == kept_ids.size(), "one geometry row per hit");

  // The ordered map visits images by ascending index, which later decides the order among equal
  // matches.
  std::map<std::uint32_t, std::vector<ConstellationCorrespondence>> by_image;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const GeometryRow& g = (*geometry)[i];
    by_image[cells[i].first].push_back(
        ConstellationCorrespondence{hit_rows[kept[i]], kept_ids[i], {g[0], g[1]}, {g[2], g[3], g[4], g[5]}});
  }

  // Distance from the centre to the farthest query position. It stays 0 without a centre, which
  // leaves the refit unweighted.
  double radius = 0.0;
  std::optional<Point2d> center;
  if (query.center) {
    center = Point2d{static_cast<double>((*query.center)[0]), static_cast<double>((*query.center)[1])};
    for (const Point2f& p : query.positions) {
      const double dx = static_cast<double>(p[0]) - (*center)[0], dy = static_cast<double>(p[1]) - (*center)[1];
      const double dist = std::sqrt(dx * dx + dy * dy);
      if (dist > radius) radius = dist;  // NaN never compares greater
    }
  }

  // An affine map has six unknowns and each pair gives two equations, so a smaller setting is
  // raised to 3.
  const std::uint64_t min_c = std::max<std::uint64_t>(3, params.min_correspondences);
  std::vector<Point2d> qp, tp;
  for (const auto& [image, corr] : by_image) {
    if (corr.size() < min_c) continue;
    qp.clear();
    tp.clear();
    for (const auto& c : corr) {
      const Point2f& p = query.positions[c.query_index];
      qp.push_back({static_cast<double>(p[0]), static_cast<double>(p[1])});
      tp.push_back({static_cast<double>(c.position[0]), static_cast<double>(c.position[1])});
    }
    // Each image gets a fresh generator from its own index, so its result does not depend on which
    // other images were fitted before it.
    auto generator = ChaCha12Rng::seed_from_u64(params.seed + image);
    auto fit = fit_affine_ransac(qp, tp, params, generator);
    if (!fit || fit->inliers.size() < params.min_inliers) continue;
    ConstellationMatch match;
    match.image_index = image;
    match.affine = fit->affine;
    // Only the affine map is replaced. The inlier count and list below still belong to the sampled
    // model and are not counted again.
    if (const auto refined = refit_affine(qp, tp, fit->inliers, radius, center, params)) match.affine = *refined;
    match.inliers = fit->inliers.size();
    match.correspondences = corr.size();
    for (const std::size_t i : fit->inliers) match.inlier_correspondences.push_back(corr[i]);
    matches.push_back(std::move(match));
  }
  // Stable, so images with equal inlier counts stay in ascending index order.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const ConstellationMatch& a, const ConstellationMatch& b) { return a.inliers > b.inliers; });
  return matches;
}

// Queries by feature ID for an image that is in the index. The rows, IDs and positions grow
// together, so query_index in a match also points into feature_rows and feature_ids. The image's
// own index goes into the query, which leaves it out of the results.
KdfResult<PatchConstellation> constellation_from_keypoints(const NeighborIndex& index, const FeatureSources& sources,
                                                           const ImageKeypoints& keypoints, std::uint32_t image_index,
                                                           Point2f centre, float radius,
                                                           const ConstellationParams& params) {
  const std::vector<std::uint32_t> rows = keypoints.within(centre, radius);
  auto map = sources.image_feature_ids(image_index);
  if (!map) return std::unexpected(std::move(map.error()));
  PatchConstellation out;
  std::vector<Point2f> positions;
  for (const std::uint32_t row : rows) {
    const auto it = map->find(row);
    if (it == map->end()) continue;  // a keypoint the index did not take in
    out.feature_rows.push_back(row);
    out.feature_ids.push_back(it->second);
    positions.push_back(keypoints.positions[row]);
  }
  ConstellationQuery query{{QueryDescriptors::FeatureIds{out.feature_ids}}, image_index, positions, centre};
  auto matches = constellation_query(index, sources, query, params);
  if (!matches) return std::unexpected(std::move(matches.error()));
  out.matches = std::move(*matches);
  return out;
}

// Uses the keypoints already held by the image, or else reads them from its file. An image with an
// index goes on by feature ID; any other brings its own descriptors, and its feature_ids stay
// empty.
KdfResult<PatchConstellation> constellation_at_pixel(const NeighborIndex& index, const FeatureSources& sources,
                                                     const QueryImage& image, float radius, Point2f centre,
                                                     const ConstellationParams& params) {
  std::shared_ptr<const ImageKeypoints> keypoints = image.keypoints;
  if (!keypoints) {
    auto read = ImageKeypoints::read(image.sift_path);
    if (!read) return std::unexpected(std::move(read.error()));
    keypoints = std::make_shared<const ImageKeypoints>(std::move(*read));
  }
  if (image.image_index)
    return constellation_from_keypoints(index, sources, *keypoints, *image.image_index, centre, radius, params);
  PatchConstellation out;
  // Unlike the indexed path, every keypoint within the radius is used.
  out.feature_rows = keypoints->within(centre, radius);
  auto descriptors = read_sift_rows(image.sift_path, out.feature_rows);
  if (!descriptors) return std::unexpected(std::move(descriptors.error()));
  std::vector<Point2f> positions;
  positions.reserve(out.feature_rows.size());
  for (const std::uint32_t row : out.feature_rows) positions.push_back(keypoints->positions[row]);
  // With no image index, no image is left out of the hits.
  ConstellationQuery query{{QueryDescriptors::Descriptors{*descriptors}}, std::nullopt, positions, centre};
  auto matches = constellation_query(index, sources, query, params);
  if (!matches) return std::unexpected(std::move(matches.error()));
  out.matches = std::move(*matches);
  return out;
}

// Returns the descriptors of the given rows in the order asked, repeated rows included. Only the
// start of the file up to the highest row is requested: rows 7, 2 and 40 ask for the first 41
// features.
KdfResult<std::vector<std::uint8_t>> read_sift_rows(const std::filesystem::path& path,
                                                    std::span<const std::uint32_t> rows) {
  std::vector<std::uint8_t> out;
  if (rows.empty()) return out;
  const std::uint32_t last = *std::max_element(rows.begin(), rows.end());
  // Widened before adding one, so the largest 32-bit row does not wrap to 0 where size_t has 64
  // bits.
  auto data = orvane_sift_format::read_sift_partial(path, static_cast<std::size_t>(last) + 1);
  if (!data) return std::unexpected(sift_error(path, data.error()));
  const auto& desc = data->descriptors;
  const std::size_t features = desc.rows();
  const std::size_t dim = desc.shape.size() > 1 ? desc.shape[1] : 0;
  ORVANE_CHECK(desc.values.size() == features * dim, "one descriptor row per feature read");
  out.reserve(rows.size() * dim);
  for (const std::uint32_t row : rows) {
    // The file may hold fewer features than requested, so each row is checked before its bytes are
    // copied.
    if (row >= features)
      return std::unexpected(KdfError::invalid_query(fmt::format("{} has no feature {}", path.string(), row)));
    const auto begin = desc.values.begin() + static_cast<std::ptrdiff_t>(row * dim);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(dim));
  }
  return out;
}

}  // namespace orvane_core::features::kdforest
