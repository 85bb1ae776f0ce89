#pragma once

// The far-field sweep: the queried pixel's own patch read in every other photograph at a fixed series of
// disparities from infinity inward, scored over the images that move enough, and every clear peak of that
// profile turned into a reading at its distance.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/bench/nearby/grey.hpp"
#include "orvane_core/bench/nearby/input_refusals.hpp"
#include "orvane_core/bench/nearby/refit_groups.hpp"
#include "orvane_core/bench/nearby/sighting.hpp"
#include "orvane_core/bench/nearby/track_builder.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench::nearby {

// Which images the reference parallax is taken over.
enum class WideAmong : std::uint8_t { Matching = 0, All = 1 };
// "matching" or "all"; otherwise "unknown wide_among {} (expected matching|all)".
std::expected<WideAmong, std::string> parse_wide_among(std::string_view word);
std::string_view name_of(WideAmong among);

struct FarFieldOptions {
  std::vector<double> disparities{0, 1, 2, 3, 4, 6, 8, 10, 12, 14, 16};  // px of the widest image; 0 is ∞
  double radius_px = 8.0;  // from the pixel to the edge of the 11 × 11 grid
  double wide = 0.5;       // fraction of the reference parallax an image needs to be scored
  WideAmong wide_among = WideAmong::Matching;
  double min_whole = 0.8;       // whole ZNCC an image needs to match, and a peak's whole score
  double min_middle = 0.7;      // a peak's middle score, unless the queried middle is flat
  double middle_min_std = 8.0;  // below this the queried middle is flat
  std::size_t max_peaks = 3;
  double min_prominence = 0.02;
  bool refit = true;
  double group_cut = 0.9;         // least mean ZNCC at which two groups of views merge
  std::size_t group_max = 16;     // most views of a reading, the queried one included
  double refit_px = 8.0;          // a refit landing this close leaves the reading in place
  double refit_max_px = 48.0;     // farthest a refit may move the reading
  double refit_max_err_px = 2.0;  // largest reprojection error of a moved reading's views
};

// What the refit of a reading found about its views.
struct RefitBlock {
  std::optional<double> group_middle;
  std::vector<std::vector<std::uint32_t>> groups;  // images, per group
  std::vector<double> query_middle;                // per view after the first, in the sweep's order
  std::size_t left_out = 0;
};

struct FarFieldReading {
  std::vector<Sighting> views;  // the queried image's sighting first
  Vec3 position{};              // the unit ray direction for a reading at infinity
  bool at_infinity = false;
  Vec2 query_pixel{};
  double distance_px = 0.0;
  double max_reproj_px = 0.0;
  double max_ray_angle_deg = 0.0;
  double depth = 0.0;  // −z in the queried camera; +∞ at infinity
  double disparity = 0.0;
  std::optional<std::array<double, 2>> range_override;  // near, far
  double whole = 0.0;
  std::optional<double> middle;
  double prominence = 0.0;
  std::size_t peak_rank = 0;  // 1 for the highest peak
  std::size_t peaks = 0;
  double middle_std = 0.0;
  bool middle_flat = false;
  std::size_t images = 0;  // images that read the peak
  double parallax_px = 0.0;
  double widest_px = 0.0;
  std::vector<std::optional<double>> profile_whole;
  std::vector<std::optional<double>> profile_middle;
  std::optional<RefitBlock> refit_block;
  std::optional<RefitOutcome> refit;
  std::optional<double> refit_px;
  std::optional<std::size_t> repeat_of;
};

struct FarFieldSweep {
  std::vector<FarFieldReading> readings;  // kept, in peak order
  std::vector<FarFieldReading> dropped;   // refit drops and repeats, in the order decided

  // Files the reading as a repeat (with repeat_of the earlier one's peak rank) when a kept reading has
  // the same sightings, otherwise keeps it.
  void keep_unless_repeated(FarFieldReading reading);
};

struct FarFieldError {
  using ImageOutOfRange = nearby::ImageOutOfRange;
  using PixelOffPhotograph = nearby::PixelOffPhotograph;
  using WrongEntryCount = nearby::WrongEntryCount;
  struct Cancelled {};
  std::variant<ImageOutOfRange, PixelOffPhotograph, WrongEntryCount, Cancelled> kind;

  std::string message() const;
};

// The height of values[index] above the higher of its two bases (the lowest value walked over on each
// side before a higher one); with no base on either side, its height above the lowest finite value.
double prominence(std::span<const double> values, std::size_t index);

// The peaks of a profile: indexes before the last whose value is finite, at least the one before and
// above the one after, whose whole score reaches min_whole, whose middle score reaches min_middle unless
// the middle is flat, and whose prominence reaches min_prominence; highest first (ties keep the smaller
// index first), at most max_peaks.
std::vector<std::size_t> profile_peaks(std::span<const double> profile, std::span<const double> whole_scores,
                                       std::span<const double> middle_scores, bool middle_flat,
                                       const FarFieldOptions& options);

// Checks the inputs ("views", "grey", the image, the pixel) and cancellation, then sweeps in the phase
// "far-field sweep". A flat or clipped queried patch, no moving image, no matching image and no peak give
// an empty sweep. The refit's scratch tracks are the bench's.
std::expected<FarFieldSweep, FarFieldError> far_field_sweep(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const GreyImages& grey, std::uint32_t image, const Vec2& pixel, const FarFieldOptions& options,
    const orvane_progress::Progress& progress);
// The same with the refit's scratch tracks made by `steps`.
std::expected<FarFieldSweep, FarFieldError> far_field_sweep(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const GreyImages& grey, std::uint32_t image, const Vec2& pixel, const FarFieldOptions& options,
    const orvane_progress::Progress& progress, const TrackSteps& steps);

}  // namespace orvane_core::bench::nearby
