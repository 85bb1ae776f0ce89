/*
 * Finds how far away the surface behind a pixel may lie by comparing the pixel's patch with the
 * other photographs at a series of disparities. A first read at infinity picks the images that see
 * the patch and measures how fast the point moves in each; a second read covers all the
 * disparities in the images that move. The scores of the widest-moving matches form one profile,
 * and each of its peaks becomes a reading with views, a position and a distance range. Unless
 * refitting is off, a Refitter then decides whether the reading is kept, and a kept one is
 * compared with earlier readings for repeats. Bad input and cancellation are errors, while finding
 * nothing is an empty sweep.
 */
#include "orvane_core/bench/nearby/far_field.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/layers.hpp"
#include "orvane_core/bench/nearby/patch_read.hpp"
#include "orvane_core/bench/nearby/range.hpp"
#include "orvane_core/bench/nearby/refit.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/constants.hpp"

namespace orvane_core::bench::nearby {

namespace {

using orvane_core_base::numeric::kInf;

// best3 over whatever landed, NaN when nothing did.
double score_of(std::vector<double>& values) {
  // NaN fails every threshold comparison, so a disparity that no image could read can never become
  // a peak.
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return best3(values);
}

std::optional<double> finite_score(double v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

// The pixel shift times the distance that causes it. Far along the ray this product is nearly
// constant, so px divided by a distance gives the shift at that distance.
struct Parallax {
  std::uint32_t image;
  double px;
};

}  // namespace

std::expected<WideAmong, std::string> parse_wide_among(std::string_view word) {
  if (word == "matching") return WideAmong::Matching;
  if (word == "all") return WideAmong::All;
  return std::unexpected(
      fmt::format("unknown wide_among {} (expected matching|all)", orvane_archive_io::debug_quoted(word)));
}

std::string_view name_of(WideAmong among) { return among == WideAmong::All ? "all" : "matching"; }

std::string FarFieldError::message() const {
  return std::visit(
      [](const auto& refusal) -> std::string {
        // Cancelled has no message() of its own, so the choice must be made at compile time for
        // the visitor to build.
        if constexpr (std::is_same_v<std::decay_t<decltype(refusal)>, Cancelled>)
          return "the far-field sweep was cancelled";
        else
          return refusal.message();
      },
      kind);
}

// Only kept readings are compared, so one that matches a dropped reading is still kept. Calls come
// in peak order, which means the higher peak wins and the later one is filed under its rank.
void FarFieldSweep::keep_unless_repeated(FarFieldReading reading) {
  for (const FarFieldReading& k : readings) {
    if (same_sightings(k.views, reading.views)) {
      reading.repeat_of = k.peak_rank;
      dropped.push_back(std::move(reading));
      return;
    }
  }
  readings.push_back(std::move(reading));
}

// For {0.9, 0.3, 0.6, 0.2, 1.0} at index 2, the walk left meets 0.3 before 0.9 and the walk right
// meets 0.2 before 1.0. The higher base is 0.3, so the prominence is 0.6 - 0.3 = 0.3.
double prominence(std::span<const double> values, std::size_t index) {
  ORVANE_CHECK(index < values.size(), "a peak index is below the profile length");
  const double p = values[index];
  // The lowest value walked over before one above p (or NaN); none when the walk runs off the list.
  auto base = [&](auto step, std::size_t from, std::size_t count) -> std::optional<double> {
    double lowest = p;
    for (std::size_t n = 0; n < count; ++n) {
      const double v = values[step(from, n)];
      // Written as a negation so that NaN ends the walk just as a higher value does; an equal
      // value is walked over.
      if (!(v <= p)) return lowest;
      lowest = std::min(lowest, v);
    }
    return std::nullopt;
  };
  // At index 0 the start wraps around, but the count is then zero and the step is never taken.
  const auto left = base([](std::size_t f, std::size_t n) { return f - n; }, index - 1, index);
  const auto right =
      base([](std::size_t f, std::size_t n) { return f + n; }, index + 1, values.size() - index - 1);
  if (left || right) {
    const double higher = left && right ? std::max(*left, *right) : (left ? *left : *right);
    return p - higher;
  }
  double lowest = kInf;
  for (const double v : values)
    if (std::isfinite(v)) lowest = std::min(lowest, v);
  return p - lowest;
}

std::vector<std::size_t> profile_peaks(std::span<const double> profile, std::span<const double> whole_scores,
                                       std::span<const double> middle_scores, bool middle_flat,
                                       const FarFieldOptions& options) {
  std::vector<std::size_t> peaks;
  // The last entry is left out because the sweep needs a next disparity to bound a peak's range.
  // Adding to k rather than subtracting from the size keeps an empty profile from wrapping.
  for (std::size_t k = 0; k + 1 < profile.size(); ++k) {
    const double v = profile[k];
    const double before = k == 0 ? -kInf : profile[k - 1];
    // At least the one before but strictly above the one after, so a plateau gives one peak, at
    // its last index: {0.9, 0.9, 0.85} peaks at 1. The first entry is compared with -inf, which
    // lets infinity itself be a peak.
    if (!std::isfinite(v) || !(v >= before) || !(v > profile[k + 1])) continue;
    // The negated comparisons in these tests also turn away NaN scores.
    if (!(whole_scores[k] >= options.min_whole)) continue;
    if (!middle_flat && !(middle_scores[k] >= options.min_middle)) continue;
    if (!(prominence(profile, k) >= options.min_prominence)) continue;
    peaks.push_back(k);
  }
  std::stable_sort(peaks.begin(), peaks.end(),
                   [&](std::size_t a, std::size_t b) { return profile[a] > profile[b]; });
  if (peaks.size() > options.max_peaks) peaks.resize(options.max_peaks);
  return peaks;
}

std::expected<FarFieldSweep, FarFieldError> far_field_sweep(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const GreyImages& grey, std::uint32_t image, const Vec2& pixel, const FarFieldOptions& options,
    const orvane_progress::Progress& progress) {
  return far_field_sweep(edited, images, grey, image, pixel, options, progress, bench_track_steps(edited, images));
}

std::expected<FarFieldSweep, FarFieldError> far_field_sweep(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const GreyImages& grey, std::uint32_t image, const Vec2& pixel, const FarFieldOptions& options,
    const orvane_progress::Progress& progress, const TrackSteps& steps) {
  // The list lengths are checked before the image index and the index before the pixel, since each
  // later check relies on the earlier one: the photograph's size is read through images[image].
  const std::size_t count = edited.base().image_table.images.size();
  if (images.size() != count)
    return std::unexpected(FarFieldError{FarFieldError::WrongEntryCount{"views", images.size(), count}});
  if (grey.size() != count)
    return std::unexpected(FarFieldError{FarFieldError::WrongEntryCount{"grey", grey.size(), count}});
  if (image >= images.size())
    return std::unexpected(FarFieldError{FarFieldError::ImageOutOfRange{image, count}});
  const auto& intrinsics = images[image].camera;
  const double x = pixel[0], y = pixel[1];
  if (!(std::isfinite(x) && std::isfinite(y) && x >= 0.0 && y >= 0.0 && x < intrinsics.width &&
        y < intrinsics.height))
    return std::unexpected(
        FarFieldError{FarFieldError::PixelOffPhotograph{x, y, intrinsics.width, intrinsics.height}});
  // Comes after the input checks, so bad input is reported as such even when the caller has
  // already cancelled.
  if (progress.is_cancelled()) return std::unexpected(FarFieldError{FarFieldError::Cancelled{}});
  const auto phase = progress.phase("far-field sweep");

  FarFieldSweep out;
  std::vector<ViewCamera> cameras;
  cameras.reserve(images.size());
  for (const ProjectedImage& p : images) cameras.emplace_back(p);
  // Columns of the first read follow this list, not image numbers: column k is image others[k].
  std::vector<std::uint32_t> others;
  for (std::uint32_t i = 0; i < images.size(); ++i)
    if (i != image) others.push_back(i);

  // How fast the pixel's point moves in each other image as it comes in from infinity.
  const std::vector<double> at_infinity{kInf};
  const auto first =
      read_patch_along_ray(images, grey, image, pixel, options.radius_px, at_infinity, others, false);
  if (!first) return out;
  const ViewCamera& query = cameras[image];
  Vec3 d = query.ray(pixel);
  {
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Unit length makes a multiple of d a distance, so the positions below are simply c + s * d.
    d = {d[0] / n, d[1] / n, d[2] / n};
  }
  const Vec3& c = query.centre;
  // Far enough out that the shift from infinity goes as one over the distance, which is what makes
  // shift times distance a usable constant.
  const double far = 1000.0 * camera_spread(images);
  const Vec3 p_far{c[0] + far * d[0], c[1] + far * d[1], c[2] + far * d[2]};
  std::vector<Parallax> moving;
  for (std::size_t k = 0; k < others.size(); ++k) {
    // Only a score above -1 counts as a read that landed; the same test is applied to the scores
    // further down.
    if (!(first->whole[first->index(0, k)] > -1.0)) continue;
    const ViewCamera& cam = cameras[others[k]];
    const auto a = cam.project_homogeneous(d, 0.0);
    const auto b = cam.project_homogeneous(p_far, 1.0);
    if (!a || !b) continue;
    // A shift of 0.01 px at a distance of 1000 gives 10, so the point moves by about 2 px once it
    // is at a distance of 5.
    moving.push_back({others[k], std::hypot((*a)[0] - (*b)[0], (*a)[1] - (*b)[1]) * far});
  }
  double widest = -kInf;
  for (const Parallax& m : moving)
    if (m.px > widest) widest = m.px;
  // Covers an empty list too, where widest is still -inf, and keeps the divisions below from using
  // zero.
  if (!(widest > 0.0)) return out;

  const std::size_t nd = options.disparities.size();
  std::vector<double> distances(nd);
  // Disparities are pixels in the widest-moving image: with widest at 40, a disparity of 8 means a
  // distance of 5. Zero is mapped to infinity explicitly.
  for (std::size_t k = 0; k < nd; ++k)
    distances[k] = options.disparities[k] == 0.0 ? kInf : widest / options.disparities[k];
  if (progress.is_cancelled()) return std::unexpected(FarFieldError{FarFieldError::Cancelled{}});
  // From here on columns follow moving, so column j of the second read belongs to moving[j] and no
  // longer to others[j].
  std::vector<std::uint32_t> moving_images;
  for (const Parallax& m : moving) moving_images.push_back(m.image);
  const auto read =
      read_patch_along_ray(images, grey, image, pixel, options.radius_px, distances, moving_images, true);
  if (!read) return out;

  const std::size_t ni = moving.size();
  // An image matches if it reaches min_whole at any one disparity, not necessarily at a peak.
  std::vector<bool> matches(ni, false);
  for (std::size_t j = 0; j < ni; ++j)
    for (std::size_t k = 0; k < nd; ++k)
      if (read->whole[read->index(k, j)] >= options.min_whole) matches[j] = true;
  if (std::none_of(matches.begin(), matches.end(), [](bool b) { return b; })) return out;
  double reference = widest;
  // Suppose an image at 100 does not match and the best match is at 40, with wide at 0.5. Over the
  // matching images the cut is 20 and the match is scored; over all images it is 50 and the match
  // is left out.
  if (options.wide_among == WideAmong::Matching) {
    reference = -kInf;
    for (std::size_t j = 0; j < ni; ++j)
      if (matches[j] && moving[j].px > reference) reference = moving[j].px;
  }
  std::vector<bool> wide(ni, false);
  // With WideAmong::All this can leave no image at all; every score is then NaN and the sweep ends
  // without peaks.
  for (std::size_t j = 0; j < ni; ++j) wide[j] = matches[j] && moving[j].px >= options.wide * reference;

  std::vector<double> whole_scores(nd), middle_scores(nd), profile(nd);
  // A middle with too little contrast gives no useful score, so the profile then follows the whole
  // patch instead. A deviation exactly at the limit is not flat.
  const bool flat = options.middle_min_std > read->middle_std;
  for (std::size_t k = 0; k < nd; ++k) {
    std::vector<double> w, m;
    for (std::size_t j = 0; j < ni; ++j) {
      if (!wide[j]) continue;
      const double wz = read->whole[read->index(k, j)], mz = read->middle[read->index(k, j)];
      if (wz > -1.0) w.push_back(wz);
      if (mz > -1.0) m.push_back(mz);
    }
    whole_scores[k] = score_of(w);
    middle_scores[k] = score_of(m);
    const double v = flat ? whole_scores[k] : middle_scores[k];
    // Missing scores become -inf rather than NaN because prominence() walks over -inf but stops at
    // NaN, as if it had met a higher value.
    profile[k] = std::isfinite(v) ? v : -kInf;
  }
  const std::vector<std::size_t> peaks = profile_peaks(profile, whole_scores, middle_scores, flat, options);
  if (peaks.empty()) return out;

  std::vector<std::optional<double>> profile_whole(nd), profile_middle(nd);
  for (std::size_t k = 0; k < nd; ++k) {
    profile_whole[k] = finite_score(whole_scores[k]);
    profile_middle[k] = finite_score(middle_scores[k]);
  }
  Refitter refitter{&edited, images, cameras, &options, pixel, image, &steps};

  for (std::size_t rank = 0; rank < peaks.size(); ++rank) {
    // Cancelling here discards the readings already made; a partial sweep is never returned.
    if (progress.is_cancelled()) return std::unexpected(FarFieldError{FarFieldError::Cancelled{}});
    const std::size_t m = peaks[rank];
    const double dm = options.disparities[m];
    FarFieldReading r;
    // Halfway in disparity to the neighbours; the last disparity is never a peak.
    const double near_end = widest / ((dm + options.disparities[m + 1]) / 2.0);
    const double far_end = m == 0 ? kInf : widest / ((options.disparities[m - 1] + dm) / 2.0);
    r.range_override = std::array<double, 2>{near_end, far_end};

    std::vector<std::size_t> reading_columns;
    for (std::size_t j = 0; j < ni; ++j)
      if (wide[j] && read->whole[read->index(m, j)] >= options.min_whole) reading_columns.push_back(j);
    // Best whole score at the peak first, so the cut to the group size below drops the weakest
    // images; equal scores keep their column order.
    std::stable_sort(reading_columns.begin(), reading_columns.end(), [&](std::size_t a, std::size_t b) {
      return read->whole[read->index(m, a)] > read->whole[read->index(m, b)];
    });
    // group_max counts the queried view, which is always present, so one place is taken off. Both
    // 0 and 1 leave the queried view alone, and the test for zero prevents an unsigned wrap.
    const std::size_t most = options.group_max == 0 ? 0 : options.group_max - 1;
    if (reading_columns.size() > most) reading_columns.resize(most);

    r.views.push_back({image, pixel});
    std::vector<std::uint32_t> view_images{image};
    double parallax = 0.0;
    for (const std::size_t j : reading_columns) {
      // Centres are stored flat as x, y pairs, hence the doubled index.
      const std::size_t at = 2 * read->index(m, j);
      r.views.push_back({moving[j].image, {read->centres[at], read->centres[at + 1]}});
      view_images.push_back(moving[j].image);
      parallax = std::max(parallax, moving[j].px);
    }
    if (dm != 0.0) {
      const double s = widest / dm;
      r.position = {c[0] + s * d[0], c[1] + s * d[1], c[2] + s * d[2]};
      r.max_ray_angle_deg = ray_angle(cameras, view_images, r.position);
      r.depth = query.depth_of(r.position);
    } else {
      // A point at infinity has no finite position, so the unit direction is stored there and
      // at_infinity tells readers which of the two they have.
      r.position = d;
      r.at_infinity = true;
      r.max_ray_angle_deg = 0.0;
      r.depth = kInf;
    }
    r.whole = whole_scores[m];
    // The whole score of a peak has passed min_whole and is a number, but with a flat middle the
    // middle score is not tested and may be missing.
    r.middle = finite_score(middle_scores[m]);
    r.prominence = prominence(profile, m);
    r.peak_rank = rank + 1;
    r.peaks = peaks.size();
    r.middle_std = read->middle_std;
    r.middle_flat = flat;
    r.images = reading_columns.size();
    r.parallax_px = parallax;
    r.widest_px = widest;
    r.profile_whole = profile_whole;
    r.profile_middle = profile_middle;
    r.disparity = dm;
    r.query_pixel = pixel;
    r.distance_px = 0.0;
    r.max_reproj_px = 0.0;

    // Without the refit there is no check for repeats either: every peak becomes a kept reading.
    if (!options.refit) {
      out.readings.push_back(std::move(r));
      continue;
    }
    // The peak's row m and the columns go along with the read, in the same order as the views
    // after the first, so that the refit can match scores to views.
    auto [decided, keep] = refitter.group(std::move(r), *read, m, reading_columns);
    if (keep) {
      // Repeats are looked for only after the refit, since a refit can move a reading's views onto
      // those of an earlier one.
      out.keep_unless_repeated(std::move(decided));
    } else {
      out.dropped.push_back(std::move(decided));
    }
  }
  return out;
}

}  // namespace orvane_core::bench::nearby
