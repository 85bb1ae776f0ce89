/*
 * Swaps the listed cameras for refitted ones and measures the same observations under both. The
 * switch checks the list, flags the points those cameras see, loads the pixels of each flagged
 * point's observations and finishes the refits before it clones the reconstruction. Flags, pixels
 * and incidence angles are built once from the input and reused for the clone, which works because
 * rows and poses are the same in both. A refusal comes back as an error value, while a broken
 * index in the input trips a check.
 */
#include "orvane_core/edit/switch_camera_model/switch_camera_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <variant>

#include "orvane_core/camera/camera_report.hpp"
#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::edit::switch_camera_model {

using orvane_core::reconstruction::inline_keypoints;
using orvane_core::reconstruction::observation_reprojection_residual;
using orvane_core::reconstruction::Point3D;
using orvane_core::reconstruction::SiftFiles;

namespace ri = camera::refit_intrinsics;
using camera::intrinsics::CameraModel;
using camera::intrinsics::CameraModelKind;
using Kind = SwitchCameraModelError::Kind;
using Pixel = std::optional<std::array<double, 2>>;

namespace {

// The defaults let a refusal fill in only the fields its message uses. For NoSuchCamera, `count`
// is the size of the camera table, not an index.
SwitchCameraModelError switch_error(Kind kind, std::size_t camera = 0, std::size_t count = 0,
                                    std::optional<RefitError> refit = std::nullopt, std::string text = {}) {
  return SwitchCameraModelError{kind, camera, count, std::move(refit), std::move(text)};
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Linear interpolation at a fractional index. `sorted` must not be empty and `position` must lie
// in 0 to size − 1. For {10, 20, 40} at 1.8, i is 1, j is 2 and f is 0.8, which gives 20·0.2 +
// 40·0.8 = 36.
double at(const std::vector<double>& sorted, double position) {
  const auto i = static_cast<std::size_t>(std::floor(position));
  // At a whole position the ceiling equals the floor, so the last index is read twice instead of
  // one past the end.
  const auto j = static_cast<std::size_t>(std::ceil(position));
  const double f = position - static_cast<double>(i);
  return sorted[i] * (1.0 - f) + sorted[j] * f;
}

// Reduces w to a flag: 0 marks a direction and anything else a position. incidence_deg reads w the
// same way, so angles and residuals agree on which points the translation moves.
std::array<double, 4> xyzw_of(const Point3D& p) {
  const auto& x = p.position_xyzw;
  return {x[0], x[1], x[2], x[3] == 0.0 ? 0.0 : 1.0};
}

// The refit target's own spline model when it matches the camera's, so that only the spline is refitted.
bool same_spline(const CameraIntrinsics& camera, const RefitTarget& target) {
  // The pairs must match exactly: a fisheye spline camera with a pinhole spline target is a change
  // of model and takes the full refit.
  return (camera.model.kind() == CameraModelKind::OrvaneFisheye && target.get_if<RefitTarget::SplineFisheye>()) ||
         (camera.model.kind() == CameraModelKind::OrvanePinhole && target.get_if<RefitTarget::SplinePinhole>());
}

// Empty for a target that is not a spline. The caller replaces an empty count with one taken from
// the camera.
std::optional<std::uint64_t> target_count(const RefitTarget& target) {
  if (const auto* f = target.get_if<RefitTarget::SplineFisheye>()) return f->coeff_count;
  if (const auto* p = target.get_if<RefitTarget::SplinePinhole>()) return p->coeff_count;
  return std::nullopt;
}

// Returns 0 for a camera without a spline, which the caller's test for at least two coefficients
// treats as no usable count.
std::size_t own_count(const CameraIntrinsics& camera) {
  if (const auto* f = camera.model.get_if<CameraModel::OrvaneFisheye>()) return f->coefficients.size();
  if (const auto* p = camera.model.get_if<CameraModel::OrvanePinhole>()) return p->coefficients.size();
  return 0;
}

// One optional pixel per observation row; only the rows of flagged points are filled.
std::expected<std::vector<Pixel>, SwitchCameraModelError> pixels_of(const ZuvoReconstruction& r,
                                                                    const std::vector<bool>& flagged) {
  const auto& ps = r.point_set;
  const std::size_t m = ps.observations.size();
  std::vector<Pixel> out(m);
  // Inline keypoints lie as x, y pairs in row order, so row 5 is read from values 10 and 11 and no
  // file is opened.
  if (const auto* kp = inline_keypoints(ps.observation_source)) {
    ORVANE_CHECK(kp->values.size() >= 2 * m, "every observation has a keypoint row");
    for (std::size_t row = 0; row < m; ++row)
      if (flagged[ps.observations[row].point_index]) out[row] = std::array<double, 2>{kp->values[2 * row], kp->values[2 * row + 1]};
    return out;
  }
  const auto* sift = std::get_if<SiftFiles>(&ps.observation_source);
  ORVANE_CHECK(sift != nullptr && sift->feature_indexes.size() == m, "every observation has a feature index");
  // Grouped by image so that each .sift file is read once. The map runs in ascending image order,
  // so the failure reported is that of the lowest image index.
  std::map<std::uint32_t, std::vector<std::size_t>> rows_of_image;
  for (std::size_t row = 0; row < m; ++row)
    if (flagged[ps.observations[row].point_index]) rows_of_image[ps.observations[row].image_index].push_back(row);
  for (const auto& [image, rows] : rows_of_image) {
    // The highest feature index wanted decides how many positions to read: features 3, 17 and 5
    // need the first 18.
    std::uint32_t largest = 0;
    for (const auto row : rows) largest = std::max(largest, sift->feature_indexes[row]);
    const auto path = r.sift_path_for_image(image);
    if (!path)
      return std::unexpected(switch_error(
          Kind::PixelsUnreadable, 0, 0, std::nullopt,
          fmt::format("{}: the image name leads out of the workspace", r.image_table.images[image].name)));
    // The index is widened before 1 is added, so the largest 32-bit index does not wrap round to a
    // count of 0.
    const auto read = orvane_sift_format::read_sift_positions(*path, std::size_t{largest} + 1);
    if (!read)
      return std::unexpected(switch_error(Kind::PixelsUnreadable, 0, 0, std::nullopt,
                                          fmt::format("{}: {}", path->string(), read.error().message())));
    for (const auto row : rows) {
      const auto f = sift->feature_indexes[row];
      // A file that holds fewer features than the index asks for leaves the row empty. Such a row
      // is later counted as unmeasured and does not refuse the switch.
      if (f < read->size()) out[row] = std::array<double, 2>{(*read)[f][0], (*read)[f][1]};
    }
  }
  return out;
}

}  // namespace

std::string SwitchCameraModelError::message() const {
  switch (kind) {
    case Kind::NoCamera:
      return "no camera was named to switch";
    case Kind::NoSuchCamera:
      return fmt::format("camera {} does not exist; the reconstruction has {} camera(s)", camera, camera_count);
    case Kind::Refit:
      return fmt::format("camera {}: {}", camera, refit ? refit->message() : std::string());
    // Leaves the switch for the sentence at the end, which puts `text` behind a fixed
    // introduction. UnusableCamera returns its text unchanged.
    case Kind::PixelsUnreadable:
      break;
    case Kind::UnusableCamera:
      return text;
  }
  return fmt::format("the observations' pixels could not be read to compare the models: {}", text);
}

// Takes its own copy because it sorts in place. The values must hold no NaN, which would break the
// sort's ordering; the norms from row_error are finite. With one value `last` is 0 and all three
// results equal it; {1, 3} gives a median of 2 and a 90th percentile of 2.8.
ErrorSummary ErrorSummary::of(std::vector<double> values) {
  if (values.empty()) return {kNaN, kNaN, kNaN};
  std::ranges::sort(values);
  const double last = static_cast<double>(values.size() - 1);
  return {at(values, 0.5 * last), at(values, 0.9 * last), values.back()};
}

// Uses only the pose and the point, never the camera model, so one angle per observation serves
// both the old and the new camera.
double incidence_deg(const ZuvoReconstruction& r, std::size_t observation) {
  const auto& ps = r.point_set;
  ORVANE_CHECK(observation < ps.observations.size(), "the observation is inside the track columns");
  const auto& o = ps.observations[observation];
  ORVANE_CHECK(o.image_index < r.image_count() && o.point_index < r.point_count(),
               "an observation's image and point are inside the reconstruction");
  const auto& im = r.image_table.images[o.image_index];
  const auto& q = im.quaternion_wxyz;
  const auto rot = orvane_core_base::geometry::RotQuaternion(q[0], q[1], q[2], q[3]);
  const auto& x = ps.points[o.point_index].position_xyzw;
  // Brings the point into the camera's frame by rotation first and translation second. A
  // direction, with w of 0, is rotated only, since a shift does not change where it points.
  auto c = rot.rotate_vector({x[0], x[1], x[2]});
  if (x[3] != 0.0)
    for (int k = 0; k < 3; ++k) c[k] += im.translation_xyz[k];
  // Because atan2 takes the sideways distance and the depth separately, the angle runs on past 90°
  // for points behind the image plane. A camera-frame point (1, 0, −1) gives atan2(1, 1), or 45°.
  // The factor is 180/π.
  return std::atan2(std::hypot(c[0], c[1]), -c[2]) * 57.29577951308232;
}

// The camera comes from the reconstruction passed in, so calling this with the input and then with
// the clone gives the error before and after for one pixel.
std::optional<double> row_error(const ZuvoReconstruction& r, std::size_t observation, const Pixel& pixel) {
  if (!pixel) return std::nullopt;
  const auto& ps = r.point_set;
  ORVANE_CHECK(observation < ps.observations.size(), "the observation is inside the track columns");
  const auto& o = ps.observations[observation];
  ORVANE_CHECK(o.image_index < r.image_count() && o.point_index < r.point_count(),
               "an observation's image and point are inside the reconstruction");
  const auto& im = r.image_table.images[o.image_index];
  ORVANE_CHECK(im.camera_index < r.image_table.cameras.size(), "an image's camera is inside the camera table");
  const auto res = observation_reprojection_residual(im, r.image_table.cameras[im.camera_index],
                                                     xyzw_of(ps.points[o.point_index]), *pixel);
  if (!res) return std::nullopt;
  const double norm = std::hypot((*res)[0], (*res)[1]);
  // Keeps NaN and infinity out of the sums and sorts of the callers, which only have to test for
  // an empty result.
  if (!std::isfinite(norm)) return std::nullopt;
  return norm;
}

std::expected<std::pair<ZuvoReconstruction, SwitchCameraModelReport>, SwitchCameraModelError> switch_camera_model(
    const ZuvoReconstruction& r, std::vector<std::size_t> cameras, const SwitchCameraModelOptions& options) {
  // Sorting is needed for unique to find repeats that are not adjacent, and it fixes the order of
  // the report. {1, 0, 1} becomes {0, 1}.
  std::ranges::sort(cameras);
  cameras.erase(std::unique(cameras.begin(), cameras.end()), cameras.end());
  if (cameras.empty()) return std::unexpected(switch_error(Kind::NoCamera));
  const std::size_t n_cameras = r.image_table.cameras.size();
  // The range check covers the whole list before the next loop uses these indexes on the camera
  // table.
  for (const auto c : cameras)
    if (c >= n_cameras) return std::unexpected(switch_error(Kind::NoSuchCamera, c, n_cameras));
  // A camera no ray can be projected through has nothing to refit, and its observations no incidence.
  for (const auto c : cameras)
    if (auto refusal = camera::usable::unusable_camera(c, r.image_table.cameras[c]))
      return std::unexpected(switch_error(Kind::UnusableCamera, c, n_cameras, std::nullopt, std::move(*refusal)));

  const auto& ps = r.point_set;
  const auto& images = r.image_table.images;
  // Maps a camera index to its place in the list, with the list's length meaning not listed. For
  // cameras {1, 3} out of four, the slots are {2, 0, 2, 1}.
  std::vector<std::size_t> slot(n_cameras, cameras.size());
  for (std::size_t k = 0; k < cameras.size(); ++k) slot[cameras[k]] = k;
  // The switched observations, per listed camera in observation order, and the points they see.
  std::vector<std::vector<std::size_t>> switched(cameras.size());
  std::vector<bool> flagged(r.point_count(), false);
  for (std::size_t row = 0; row < ps.observations.size(); ++row) {
    const auto& o = ps.observations[row];
    ORVANE_CHECK(o.image_index < images.size() && o.point_index < r.point_count(),
                 "an observation's image and point are inside the reconstruction");
    const auto cam = images[o.image_index].camera_index;
    // The range test has to come first, since it guards the read of `slot`. Images with a camera
    // index outside the table are passed over.
    if (cam >= n_cameras || slot[cam] == cameras.size()) continue;
    switched[slot[cam]].push_back(row);
    flagged[o.point_index] = true;
  }
  // Pixels are needed for whole points, including rows from images of unlisted cameras, because a
  // point's error averages all its observations. If no listed camera has observations, nothing is
  // flagged and no file is read.
  auto pixels = pixels_of(r, flagged);
  if (!pixels) return std::unexpected(std::move(pixels.error()));

  // Kept parallel to `switched`: entry j of both belongs to the same observation.
  std::vector<std::vector<double>> incidence(cameras.size());
  for (std::size_t k = 0; k < cameras.size(); ++k)
    for (const auto row : switched[k]) incidence[k].push_back(incidence_deg(r, row));

  std::vector<CameraIntrinsicsRefit> fits;
  for (std::size_t k = 0; k < cameras.size(); ++k) {
    const auto& camera = r.image_table.cameras[cameras[k]];
    const auto refused = [&](RefitError e) {
      return std::unexpected(switch_error(Kind::Refit, cameras[k], n_cameras, std::move(e)));
    };
    // NaN stands for no finite angle so far. The row is remembered beside it so that a refusal can
    // name the point.
    double largest = kNaN;
    std::size_t largest_row = 0;
    for (std::size_t j = 0; j < switched[k].size(); ++j) {
      const double a = incidence[k][j];
      if (std::isfinite(a) && (std::isnan(largest) || a > largest)) {
        largest = a;
        largest_row = switched[k][j];
      }
    }
    // A perspective model projects nothing at 90° or beyond, so one such ray refuses the camera
    // before a fit is tried.
    if (!std::isnan(largest) && options.target.is_perspective() && largest >= 90.0)
      return refused(RefitError::PerspectivePoint{ps.observations[largest_row].point_index, largest});

    double fit_deg = 0.0;
    ri::ThetaFitSource source = ri::ThetaFitSource::Given;
    // The angle to fit over is the caller's if given, then the camera's trustworthy bound, then
    // the widest observed ray. A camera with no finite angle, or with rays only on its axis, fails
    // the `largest > 0.0` test and falls back to the image corner.
    if (options.theta_fit_deg) {
      fit_deg = *options.theta_fit_deg;
    } else if (const auto bound = camera::report::trustworthy_max_theta_deg(camera)) {
      fit_deg = *bound;
      source = ri::ThetaFitSource::TrustedBound;
    } else if (largest > 0.0) {
      fit_deg = std::min(largest, 180.0);
      source = ri::ThetaFitSource::Observations;
    } else {
      const auto corner = ri::image_corner_deg(camera);
      if (!corner) return refused(corner.error());
      fit_deg = *corner;
      source = ri::ThetaFitSource::ImageCorner;
    }
    // A placeholder error; both branches below replace it.
    std::expected<CameraIntrinsicsRefit, RefitError> fit = std::unexpected(RefitError::NotMonotone{});
    // A given fit angle forces the full refit, because refit_spline takes no such angle. On the
    // spline path `fit_deg` and `source` go unused.
    if (same_spline(camera, options.target) && !options.theta_fit_deg) {
      const std::size_t own = own_count(camera);
      // The target's count wins, then the camera's own if it has at least two coefficients, then
      // 8. With no count in the target, a camera with 12 keeps 12 and one with 1 gets 8.
      const std::uint64_t n = target_count(options.target).value_or(own >= 2 ? own : 8);
      fit = ri::refit_spline(camera, n, options.spline_domain_deg);
    } else {
      fit = ri::refit_camera_intrinsics_over(camera, options.target, source, options.spline_domain_deg, fit_deg);
    }
    if (!fit) return refused(std::move(fit.error()));
    fits.push_back(std::move(*fit));
  }

  ZuvoReconstruction out = r.clone_for_edit();
  // Images refer to cameras by index, so replacing the table entry switches each image of that
  // camera.
  for (std::size_t k = 0; k < cameras.size(); ++k) out.image_table.cameras[cameras[k]] = fits[k].camera;

  // Each flagged point's error: the mean of its measurable residual norms over every observation. NaN
  // when none can be measured: 0.0 would claim a perfect fit.
  for (std::size_t p = 0; p < out.point_count(); ++p) {
    // Points seen by no switched camera keep their stored error.
    if (!flagged[p]) continue;
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t row = ps.observation_offsets[p]; row < ps.observation_offsets[p + 1]; ++row)
      if (const auto e = row_error(out, row, (*pixels)[row])) {
        sum += *e;
        ++n;
      }
    // Divides by the measured rows only: norms of 0.4 and 0.8 beside one unmeasurable row give
    // 0.6.
    out.point_set.points[p].error = n > 0 ? static_cast<float>(sum / static_cast<double>(n))
                                          : std::numeric_limits<float>::quiet_NaN();
  }

  // Must follow the replacement of the cameras, since it works on the switched copy.
  const auto outermost = outermost_keypoint::outermost_keypoints(out, cameras, true);
  SwitchCameraModelReport report;
  for (std::size_t k = 0; k < cameras.size(); ++k) {
    CameraSwitch s{cameras[k], 0, r.image_table.cameras[cameras[k]], fits[k].camera, fits[k], {}, {}};
    for (const auto& im : images) s.images += im.camera_index == cameras[k] ? 1 : 0;
    auto& cmp = s.observations;
    cmp.trusted_deg = fits[k].extent.source_trusted_deg;
    cmp.max_theta_deg = kNaN;
    std::vector<double> before, after, past_before, past_after;
    for (std::size_t j = 0; j < switched[k].size(); ++j) {
      const auto row = switched[k][j];
      const auto b = row_error(r, row, (*pixels)[row]);
      const auto a = row_error(out, row, (*pixels)[row]);
      const double theta = incidence[k][j];
      // A row counts only if both cameras can measure it, so the two summaries cover the same
      // observations. Measured and unmeasured rows add up to the camera's switched rows.
      if (!b || !a) {
        ++cmp.unmeasured;
        continue;
      }
      before.push_back(*b);
      after.push_back(*a);
      // Compares the lengths of the two residuals, in either direction: 3.0 falling to 1.5 counts,
      // a change of exactly 1.0 does not.
      if (std::abs(*a - *b) > 1.0) ++cmp.changed_over_1px;
      if (std::isfinite(theta) && (std::isnan(cmp.max_theta_deg) || theta > cmp.max_theta_deg)) cmp.max_theta_deg = theta;
      // Without a trusted bound nothing is collected, and the two summaries past it are NaN. A NaN
      // angle fails the comparison too.
      if (cmp.trusted_deg && theta > *cmp.trusted_deg) {
        past_before.push_back(*b);
        past_after.push_back(*a);
      }
    }
    // The counts are taken before the vectors are moved into the summaries.
    cmp.observations = before.size();
    cmp.past_trusted = past_before.size();
    cmp.before = ErrorSummary::of(std::move(before));
    cmp.after = ErrorSummary::of(std::move(after));
    cmp.past_trusted_before = ErrorSummary::of(std::move(past_before));
    cmp.past_trusted_after = ErrorSummary::of(std::move(past_after));
    ORVANE_CHECK(k < outermost.size() && outermost[k].camera == cameras[k], "one outermost record per camera");
    s.outermost = outermost[k];
    report.cameras.push_back(std::move(s));
  }
  return std::pair{std::move(out), std::move(report)};
}

}  // namespace orvane_core::edit::switch_camera_model
