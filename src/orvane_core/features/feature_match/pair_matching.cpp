/*
 * Matches keypoints between two images along their epipolar geometry, for one pair or for a batch
 * in parallel. match_image_pair derives the fundamental matrix and relative pose, then picks a
 * branch: polar matching when an epipole lies in or near its image, otherwise rectification
 * followed by a sweep along rows. Both branches receive the same optional geometric filter inputs.
 * A pair without usable geometry gives an empty list rather than an error.
 */
#include "orvane_core/features/feature_match/pair_matching.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <Eigen/Dense>
#include <cmath>

#include "orvane_core/camera/epipolar_curve.hpp"
#include "orvane_core/camera/stereo_rectification.hpp"
#include "orvane_core/features/feature_match/polar.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::features::feature_match::pair_matching {
namespace {

using NestedMat3 = orvane_core_base::geometry::Mat3;

NestedMat3 nested(const Mat3& m) { return {{{m[0], m[1], m[2]}, {m[3], m[4], m[5]}, {m[6], m[7], m[8]}}}; }

// Right singular vector of the smallest singular value, which spans the null space of a rank 2
// matrix. It has unit length and an arbitrary sign; the sign cancels when epipole_is_near divides
// by the third element.
std::array<double, 3> null_vector(const Eigen::Matrix3d& m) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullV);
  const Eigen::Vector3d v = svd.matrixV().col(2);
  return {v[0], v[1], v[2]};
}

// Borrows the inversion in CameraParams::create. The identity pose is a filler, since k_inv
// depends on k alone.
std::optional<Mat3> inverse(const Mat3& k) {
  auto cam = geometric_filter::CameraParams::create(k, Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1}, Vec3{0, 0, 0});
  if (!cam) return std::nullopt;
  return cam->k_inv;
}

}  // namespace

bool epipole_is_near(const std::array<double, 3>& e, std::uint32_t width, std::uint32_t height, double margin) {
  const double w = e[2];
  // NaN counts as near and so leads to the polar branch. This must come before the test on w,
  // which would report a NaN w as far away.
  if (std::isnan(w) || std::isnan(e[0]) || std::isnan(e[1])) return true;
  // A vanishing w puts the epipole at infinity, as for a pure sideways move with e = (1, 0, 0),
  // where rectification works well.
  if (!(std::abs(w) >= 1e-10)) return false;
  const double x = e[0] / w, y = e[1] / w;
  if (std::isnan(x) || std::isnan(y)) return true;
  // Edges are inclusive. For e = (640, 480, 2) the epipole is at (320, 240); with a width of 640
  // and a margin of 50, x may run from -50 to 690.
  return -margin <= x && x <= static_cast<double>(width) + margin && -margin <= y &&
         y <= static_cast<double>(height) + margin;
}

std::vector<MutualMatch> match_image_pair(const ImageView& image1, const ImageView& image2, std::size_t dim,
                                          std::size_t window_size, std::optional<double> threshold,
                                          std::uint32_t rectification_margin,
                                          const std::optional<GeometricFilterConfig>& config) {
  const auto f_nested = camera::epipolar::compute_fundamental_matrix(nested(image1.k), nested(image1.r), image1.t,
                                                                    nested(image2.k), nested(image2.r), image2.t);
  if (!f_nested) return {};
  Mat3 f{};
  Eigen::Matrix3d fm;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      f[3 * i + j] = (*f_nested)[i][j];
      fm(i, j) = (*f_nested)[i][j];
    }
  // Relative pose; cameras sharing a centre have no epipolar geometry to match along.
  Eigen::Matrix3d r1, r2;
  for (int i = 0; i < 9; ++i) {
    r1(i / 3, i % 3) = image1.r[i];
    r2(i / 3, i % 3) = image2.r[i];
  }
  // Inserting X = R1ᵀ·(x1 - t1) into x2 = R2·X + t2 gives rel = R2·R1ᵀ and rel_t = t2 - rel·t1.
  const Eigen::Matrix3d rel = r2 * r1.transpose();
  const Eigen::Vector3d rel_t =
      Eigen::Vector3d(image2.t[0], image2.t[1], image2.t[2]) - rel * Eigen::Vector3d(image1.t[0], image1.t[1], image1.t[2]);
  if (rel_t[0] == 0.0 && rel_t[1] == 0.0 && rel_t[2] == 0.0) return {};

  const double margin = static_cast<double>(rectification_margin);
  // The null vector of Fᵀ is the epipole in image 2, that of F the one in image 1, so each is held
  // against its own image's size. One near epipole is enough, and the second SVD runs only if the
  // first is far.
  bool polar_branch = epipole_is_near(null_vector(fm.transpose()), image2.width, image2.height, margin);
  if (!polar_branch) polar_branch = epipole_is_near(null_vector(fm), image1.width, image1.height, margin);

  std::optional<geometric_filter::StereoPairGeometry> geometry;
  // The filter needs the config and the shapes of both images. If one is missing, geometry stays
  // empty and matching runs unfiltered.
  if (config && image1.affines && image2.affines) {
    auto g = geometric_filter::StereoPairGeometry::create(image1.k, image2.k, image1.r, image2.r, image1.t, image2.t);
    if (!g) return {};
    geometry = *g;
  }
  auto inputs = [&](std::span<const double> judged1, std::span<const double> judged2) {
    std::optional<sweep::GeometricInputs> gi;
    // A set geometry implies that config and both affines are present, which makes these
    // dereferences valid.
    if (geometry) gi.emplace(sweep::GeometricInputs{*image1.affines, *image2.affines, *geometry, *config, judged1, judged2});
    return gi;
  };
  if (polar_branch) {
    // The judged spans stay empty here: the positions passed are already the caller's pixels,
    // unlike the rectified ones below.
    auto polar_result = polar::polar_mutual_best_match_inner(
        image1.positions, image1.descriptors, image1.count, image2.positions, image2.descriptors, image2.count, dim,
        f, window_size, threshold, 10.0, inputs({}, {}));
    // Without a polar result, control falls through to rectification.
    if (polar_result) return std::move(*polar_result);
  }
  NestedMat3 rel_nested;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) rel_nested[i][j] = rel(i, j);
  const auto rect = camera::rectification::compute_stereo_rectification(
      nested(image1.k), nested(image2.k), rel_nested, {rel_t[0], rel_t[1], rel_t[2]}, image1.width, image1.height);
  const auto k1_inv = inverse(image1.k);
  const auto k2_inv = inverse(image2.k);
  // With the filter on, a singular K has already returned an empty list above, so these checks can
  // fire only when it is off.
  ORVANE_CHECK(k1_inv.has_value(), "Intrinsic matrix K1 must be invertible");
  ORVANE_CHECK(k2_inv.has_value(), "Intrinsic matrix K2 must be invertible");
  const auto rect1 = camera::rectification::rectify_points(image1.positions, image1.count, nested(*k1_inv), rect.r1, rect.p1);
  const auto rect2 = camera::rectification::rectify_points(image2.positions, image2.count, nested(*k2_inv), rect.r2, rect.p2);
  // Windows follow rectified rows; the filter judges the caller's pixels, as its cameras are unrectified.
  return sweep::mutual_best_match_sweep_inner(rect1, image1.descriptors, image1.count, rect2, image2.descriptors,
                                              image2.count, dim, window_size, threshold,
                                              inputs(image1.positions, image2.positions));
}

std::vector<std::vector<MutualMatch>> match_image_pairs_batch(const BatchInputs& in, std::size_t dim,
                                                              std::size_t window_size,
                                                              std::optional<double> threshold,
                                                              std::uint32_t rectification_margin,
                                                              const std::optional<GeometricFilterConfig>& config) {
  auto image_ok = [&](std::uint32_t i) {
    return i < in.camera_indices.size() && i < in.rotations.size() && i < in.translations.size() &&
           i < in.positions.size() && i < in.descriptors.size() && i < in.counts.size() &&
           (!in.affines || i < in.affines->size());
  };
  auto camera_ok = [&](std::uint32_t c) { return c < in.intrinsics.size() && c < in.widths.size() && c < in.heights.size(); };
  // All pairs are checked before any matching starts, so a bad index stops the batch with no work
  // done. image_ok has to run first, because the camera check reads camera_indices at that image.
  for (const auto& p : in.pairs) {
    ORVANE_CHECK(image_ok(p[0]) && image_ok(p[1]), "index out of range: pair names an image beyond the lists");
    ORVANE_CHECK(camera_ok(in.camera_indices[p[0]]) && camera_ok(in.camera_indices[p[1]]),
                 "index out of range: image names a camera beyond the lists");
  }
  std::vector<std::vector<MutualMatch>> out(in.pairs.size());
  // Intrinsics and image size are looked up by camera, pose and keypoints by image, so several
  // images can share one camera entry.
  auto view = [&](std::uint32_t i) {
    const std::uint32_t c = in.camera_indices[i];
    std::optional<std::span<const double>> aff;
    if (in.affines) aff = (*in.affines)[i];
    return ImageView{in.intrinsics[c], in.rotations[i], in.translations[i], in.widths[c], in.heights[c],
                     in.positions[i], in.descriptors[i], in.counts[i], aff};
  };
  // A grain of 1 lets TBB split down to single pairs, whose costs may differ widely. Each pair
  // writes only out[p], so results follow the order of in.pairs whatever the scheduling.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, in.pairs.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t p = r.begin(); p != r.end(); ++p) {
      const auto [i, j] = in.pairs[p];
      out[p] = match_image_pair(view(i), view(j), dim, window_size, threshold, rectification_margin, config);
    }
  });
  return out;
}

}  // namespace orvane_core::features::feature_match::pair_matching
