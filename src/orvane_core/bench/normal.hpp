#pragma once

// Which way a finite track-stage patch faces, estimated photometrically or from where small pieces of it
// land when each is fitted alone, and the patch turned to face that way and read again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/evaluate_report.hpp"
#include "orvane_core/bench/fit_track.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"

namespace orvane_core::bench::normal {

struct NormalOptions {
  TrackFitOptions fit_options;  // the closing reading's
  patch::normal_refine::NormalRefineParams refine{};
  std::uint32_t resolution = 24;
};

struct NormalError;

struct FiniteDifferenceOptions {
  TrackFitOptions fit_options;  // every piece's fit and the closing reading
  std::size_t pieces = 3;       // per axis, 2 to 8
  double overlap = 0.0;         // 0 to 0.9 of a piece
  bool grid_plane = false;

  std::expected<void, NormalError> check() const;
};

struct PieceLayout {
  double side = 0.0;    // L
  double stride = 0.0;  // (1 − f)·L
  std::vector<double> centers;
};
// R piece centres along an axis of half extent s: the first starts at −s, the last ends at +s.
PieceLayout piece_layout(double half_extent, std::size_t pieces, double overlap);

struct Spread {
  std::array<double, 3> values{};   // λ0 ≤ λ1 ≤ λ2 of the covariance (over the count)
  std::array<Vec3, 3> vectors{};    // unit e0, e1, e2
};
// None with fewer than two points or a value that is not finite.
std::optional<Spread> spread_of(std::span<const Vec3> points);

// `normal` without its component along `axis`, normalised; `normal` itself when too little remains.
Vec3 perpendicular_part(const Vec3& normal, const Vec3& axis);

namespace method {
struct Photometric {
  double before = 0.0;
  double after = 0.0;
  std::size_t valid_views = 0;
};
struct FiniteDifference {
  std::size_t pieces = 0;
  std::size_t fitted_u = 0;
  std::size_t fitted_v = 0;
  bool both_axes = false;
};
struct GridPlane {
  std::size_t pieces = 0;
  std::size_t fitted = 0;
  bool plane = false;
  double rms = 0.0;  // half-lengths
};
}  // namespace method
using MethodNumbers = std::variant<method::Photometric, method::FiniteDifference, method::GridPlane>;

struct NormalReport {
  MethodNumbers method = method::Photometric{};
  double turned = 0.0;  // degrees
  std::optional<std::uint32_t> stopped;
  EvaluateReport evaluate;
  std::string to_string() const;
};

struct NormalError {
  enum class Kind {
    ClusterStage = 0,
    NoFrame = 1,
    AtInfinity = 2,
    TooFewIn = 3,
    PieceCount = 4,
    Overlap = 5,
    NoScore = 6,
    NoLine = 7,
    NoPlane = 8,
    Tilt = 9,
    Reading = 10,
    Cancelled = 11,
  };
  Kind kind = Kind::ClusterStage;
  std::size_t first = 0;  // in count, piece count, valid views, fitted along u, fitted
  std::size_t second = 0;  // fitted along v, grid size
  double value = 0.0;      // the overlap
  std::optional<TrackEditError> tilt;
  std::optional<EvaluateError> reading;

  static NormalError of(Kind kind, std::size_t first = 0, std::size_t second = 0) {
    return {kind, first, second, 0.0, std::nullopt, std::nullopt};
  }
  std::string message() const;
  bool operator==(const NormalError&) const = default;
};

// The refusal a normal fit meets before any photograph is read, if any.
std::optional<NormalError> normal_preconditions(const EditableTrack& track);

using NormalResult = std::expected<std::pair<EditableTrack, NormalReport>, NormalError>;

// The photometric estimate: the refinement of the track's square patch over its in views.
NormalResult fit_normal(const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
                        std::span<const ProjectedImage> views, const NormalOptions& options,
                        const FitKernels& kernels, const orvane_progress::Progress& progress);

// The geometric estimate from pieces fitted one after another: two lines along u and v, or a grid plane.
NormalResult finite_difference_normal(const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
                                      std::span<const ProjectedImage> views, const FiniteDifferenceOptions& options,
                                      const FitKernels& kernels, const orvane_progress::Progress& progress);

// Tilts toward `normal`, reads the track again and fuses its bitmap afresh.
NormalResult turn_and_read(const EditableTrack& track, const reconstruction::EditedReconstruction& edited,
                           std::span<const ProjectedImage> views, const Vec3& normal, const MethodNumbers& numbers,
                           const TrackFitOptions& options, const FitKernels& kernels,
                           const orvane_progress::Progress& progress);

}  // namespace orvane_core::bench::normal
