#pragma once

// Adds observations of one posed image to the existing points it does not yet observe, wherever it sees
// the point's patch and its view agrees photometrically with the point's own observations. Each candidate
// is localised against the consensus of its references, refined to sub-pixel and judged by the acceptance
// rule; then a position gate and a keypoint separation thin the accepted ones. Only the track columns
// grow: nothing moves and nothing is re-triangulated. The input is never changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "orvane_core/patch/keypoint_localize/params.hpp"
#include "orvane_core/patch/keypoint_subpixel/params.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::edit::add_image_to_tracks {

using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::TrackObservation;
using orvane_core::reconstruction::ZuvoReconstruction;

using camera::image::ImageU8Pyramid;
using patch::keypoint_localize::LocalizeOptions;
using patch::keypoint_subpixel::KeypointRefineOptions;

// A robust statistic turning a list of ZNCCs into a bar.
struct BasisStatistic {
  enum class Kind { Min, MedianMinusMad, FractionOfMedian };
  Kind kind = Kind::Min;
  double k = 3.0;         // MedianMinusMad
  double fraction = 0.9;  // FractionOfMedian

  static BasisStatistic min() { return {Kind::Min, 3.0, 0.9}; }
  static BasisStatistic median_minus_mad(double k) { return {Kind::MedianMinusMad, k, 0.9}; }
  static BasisStatistic fraction_of_median(double f) { return {Kind::FractionOfMedian, 3.0, f}; }

  // Over the finite values only; NaN when none is finite.
  double bar(std::span<const double> values) const;
  bool operator==(const BasisStatistic&) const = default;
};

// How a track with fewer than three references condenses the new view's per-reference ZNCCs.
enum class PairStatistic { Min, Mean, Max };
// Min: smallest non-NaN (+inf when none); Max: largest non-NaN (−inf when none); Mean: sum / count (NaN
// when empty).
double pair_value(PairStatistic statistic, std::span<const double> values);

struct Fixed {
  bool operator==(const Fixed&) const = default;
};
struct PooledBasis {
  BasisStatistic basis;
  bool operator==(const PooledBasis&) const = default;
};
struct TrackBasis {
  BasisStatistic basis;
  double pair_factor = 0.9;
  PairStatistic pair_statistic = PairStatistic::Mean;
  bool operator==(const TrackBasis&) const = default;
};
struct PooledOrTrack {
  BasisStatistic pooled = BasisStatistic::median_minus_mad(3.0);
  BasisStatistic track = BasisStatistic::fraction_of_median(0.9);
  double pair_factor = 0.9;
  PairStatistic pair_statistic = PairStatistic::Mean;
  bool operator==(const PooledOrTrack&) const = default;
};
using AcceptanceRule = std::variant<Fixed, PooledBasis, TrackBasis, PooledOrTrack>;

namespace position_gate {
struct Off {
  bool operator==(const Off&) const = default;
};
struct MaxPx {
  double bound = 3.0;
  bool operator==(const MaxPx&) const = default;
};
struct ImageMad {
  double k = 3.0;
  double floor_px = 1.0;
  bool operator==(const ImageMad&) const = default;
};
}  // namespace position_gate
using PositionGate = std::variant<position_gate::Off, position_gate::MaxPx, position_gate::ImageMad>;

enum class PatchTemplate { Rendered, StoredBitmap };

// Why a candidate was not added; the code is the position.
enum class Refusal : std::uint8_t {
  NoPatch,
  NotInFrame,
  Grazing,
  BackFacing,
  TooFewReferences,
  Unlocalizable,
  NoPeak,
  PeakAtEdge,
  Unscorable,
  BelowFloor,
  BelowBar,
  TooFar,
  SharedKeypoint,
};
inline constexpr std::size_t kRefusalCount = 13;
// "no_patch", "not_in_frame", … "shared_keypoint".
std::string_view name_of(Refusal refusal);

// The settings of localisation and refinement the operation passes; every other field is the kernels' own.
LocalizeOptions default_localize_options();
KeypointRefineOptions default_refine_options();

struct AddImageToTracksOptions {
  AcceptanceRule rule = PooledOrTrack{};
  double min_zncc = 0.5;
  PositionGate position_gate = position_gate::ImageMad{};
  double min_keypoint_separation_px = 1.0;
  PatchTemplate template_ = PatchTemplate::Rendered;
  bool require_facing = true;
  bool subpixel = true;
  bool ascend_on_edge = false;
  LocalizeOptions localize = default_localize_options();
  // Its window, sigma, grid, robust passes and sampler are replaced by the localisation's when it is used.
  KeypointRefineOptions refine = default_refine_options();
};

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One candidate point, whatever became of it. What the measurement did not reach stays NaN, absent or
// empty.
struct CandidateReport {
  std::uint32_t point = 0;
  std::optional<Refusal> refusal;  // absent exactly when the observation was added
  std::optional<std::array<double, 2>> projection;
  std::optional<std::array<double, 2>> search_keypoint;
  std::optional<std::array<double, 2>> keypoint;
  double offset_px = kNaN;
  double zncc_self_similarity_radius = kNaN;
  double peak_zncc = kNaN;
  double zncc = kNaN;
  double judged = kNaN;
  double bar = kNaN;
  std::vector<std::uint32_t> references;  // images of the consensus members
  std::vector<double> reference_loo_zncc;
  std::vector<double> reference_pair_zncc;  // n × n, row-major
  std::vector<double> pair_zncc;            // the new view against each member
};

struct AddImageToTracksReport {
  std::size_t image = 0;
  std::size_t accepted = 0;
  std::size_t observations_before = 0;
  std::size_t observations_after = 0;
  std::optional<double> pooled_bar;         // under PooledBasis and PooledOrTrack
  std::optional<double> position_bound_px;  // when a bound applied
  std::vector<CandidateReport> candidates;  // ascending point order

  // One pair per refusal that occurs, in the order of its first occurrence among the candidates.
  std::vector<std::pair<Refusal, std::size_t>> refusal_counts() const;
};

struct AddImageToTracksError {
  enum class Kind {
    ImageOutOfRange,
    NoPose,
    TooFewPhotographs,
    NoPhotograph,
    SiftFeatureIndexes,
    NoPatchFrames,
    Cancelled,
    UnusableCamera,
  };
  Kind kind = Kind::ImageOutOfRange;
  std::size_t image = 0;
  std::size_t image_count = 0;
  std::size_t supplied = 0;  // TooFewPhotographs
  std::string text;          // UnusableCamera: the camera rule's sentence
  std::string message() const;
};

// What every per-point measurement shares, read-only.
struct Context {
  const ZuvoReconstruction& reconstruction;
  std::uint32_t image = 0;
  std::vector<orvane_core_base::geometry::RigidTransform> poses;  // per image, unit quaternion
  // Per image, present when it is posed and photographed.
  std::vector<std::optional<patch::normal_refine::ProjectedImage>> views;
  std::vector<orvane_core_base::geometry::Vec3> centers;  // per image
  const AddImageToTracksOptions& options;
  LocalizeOptions localize;
  KeypointRefineOptions refine;
  const NdArray<std::uint8_t>* bitmaps = nullptr;  // under StoredBitmap, when the reconstruction has them

  // The candidate's report before judging: a refusal of measurement, or none when it was scored.
  CandidateReport measure(std::uint32_t point) const;
};

// Photographs: one source pyramid per image (null where none is loaded); more than the image count are
// ignored. Phases "measure candidates" (counting "points") and "write back".
std::expected<std::pair<ZuvoReconstruction, AddImageToTracksReport>, AddImageToTracksError>
add_image_to_tracks(const ZuvoReconstruction& reconstruction, std::size_t image,
                    std::span<const ImageU8Pyramid* const> photographs,
                    const AddImageToTracksOptions& options, const orvane_progress::Progress& progress);

// (point, keypoint, zncc), ascending points, at most one per point, none already observed by the image.
struct ObservationInsert {
  std::uint32_t point = 0;
  std::array<double, 2> keypoint{0.0, 0.0};
  double zncc = kNaN;
};

// A copy with one new observation of `image` per insert, each placed in its track before the first
// observation of a later image; confidences (when the column exists) are 255·clamp(zncc, 0, 1), at least 1.
ZuvoReconstruction insert_observations(const ZuvoReconstruction& reconstruction, std::uint32_t image,
                                       std::span<const ObservationInsert> inserts);

// Refuses as SharedKeypoint, by descending zncc (stable), every unrefused candidate whose keypoint lies
// closer than `separation_px` to an existing keypoint of the image or to an earlier kept candidate.
void separate(std::span<const TrackObservation> observations, std::uint32_t image,
              std::span<const float> keypoints_xy, std::vector<CandidateReport>& candidates,
              double separation_px);

}  // namespace orvane_core::edit::add_image_to_tracks
