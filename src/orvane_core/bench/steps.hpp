#pragma once

// The steps that put new tracks on a bench and judge which observations belong to a track. Each takes a
// value and returns a new one with a report, or a refusal; none reads a photograph.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/bench/track.hpp"

namespace orvane_core::reconstruction {
class EditedReconstruction;
}

namespace orvane_core::bench {

using reconstruction::EditedReconstruction;

// Where a pixel was read: an observation's view or an image.
struct Viewpoint {
  enum class Kind { Observation, Image };
  Kind kind = Kind::Observation;
  std::size_t index = 0;  // the observation, or the image
  static Viewpoint observation(std::size_t i) { return {Kind::Observation, i}; }
  static Viewpoint image(std::uint32_t i) { return {Kind::Image, i}; }
  // "observation {}'s view" or "image {}".
  std::string to_string() const;
};

// The refusal of every step that edits one track.
struct TrackEditError {
  enum class Kind {
    NoSuchObservation = 0,
    ImageAlreadyHeld = 1,
    NotAPixel = 2,
    NotAPlace = 3,
    WrongStage = 4,
    NoPatchYet = 5,
    NotASize = 6,
    NotAnAngle = 7,
    NotADisplacement = 8,
    NotADirection = 9,
    AtInfinity = 10,
    ShapeSpansNoArea = 11,
    NoSite = 12,
    ImageNotInReconstruction = 13,
    PixelAndPatchDoNotMeet = 14,
  };
  Kind kind = Kind::NoSuchObservation;
  std::size_t index = 0;             // observation or image
  std::size_t count = 0;             // the observation count; the holding observation (ImageAlreadyHeld)
  std::array<double, 4> values{};    // pixel, place, size, angle, vector or shape
  StageKind needed = StageKind::Track;
  StageKind found = StageKind::Track;
  Viewpoint viewpoint{};

  static TrackEditError no_such_observation(std::size_t index, std::size_t count);
  static TrackEditError image_already_held(std::uint32_t image, std::size_t holder);
  static TrackEditError not_a_pixel(double x, double y);
  static TrackEditError not_a_place(double x, double y, double z);
  static TrackEditError wrong_stage(StageKind needed, StageKind found);
  static TrackEditError no_patch_yet();
  static TrackEditError not_a_size(double value);
  static TrackEditError not_an_angle(double value);
  static TrackEditError not_a_displacement(double x, double y, double z);
  static TrackEditError not_a_direction(double x, double y, double z);
  static TrackEditError at_infinity();
  static TrackEditError shape_spans_no_area(const Shape2& shape);
  static TrackEditError no_site(std::size_t index);
  static TrackEditError image_not_in_reconstruction(std::uint32_t image);
  static TrackEditError do_not_meet(Viewpoint viewpoint);

  std::string message() const;
  bool operator==(const TrackEditError&) const = default;
};

// A hand-placed or feature seed of a new cluster.
struct ClusterSeed {
  std::uint32_t image = 0;
  std::string stem;  // the image's file stem
  Vec2d pixel{0.0, 0.0};
  Shape2 shape = kIdentityShape;  // keypoint-frame units to pixels
  std::optional<std::uint32_t> feature;
  std::optional<std::string> label;

  // (radius_px / 6)·I: the cluster's 6 keypoint-frame units reach radius_px pixels.
  static Shape2 shape_from_radius_px(double radius_px);
  static ClusterSeed from_pixel(std::uint32_t image, std::string stem, Vec2d pixel, double radius_px);
  // The given label, else "{stem}#{feature}", else "{stem}@{x},{y}" with the pixel rounded half away from
  // zero (NaN as 0, out-of-range values at the nearest end of the signed 64-bit range).
  std::string label_or_minted() const;
};

struct CreateReport {
  std::string label;
  std::size_t observation_count = 0;
};

struct CreateClusterError {
  enum class Kind { NotAPixel, NoArea, Bench };
  Kind kind = Kind::NotAPixel;
  Vec2d pixel{0.0, 0.0};
  std::optional<BenchError> bench;
  std::string message() const;
};

struct CreateTrackError {
  enum class Kind { NoSuchPoint, Bench };
  Kind kind = Kind::NoSuchPoint;
  std::uint32_t point = 0;
  std::optional<BenchError> bench;
  std::string message() const;
};

// Puts a seed on the bench as a one-observation cluster (in, pinned, reference 0, radius 6).
std::expected<std::pair<Bench, CreateReport>, CreateClusterError> create_cluster(const Bench& bench,
                                                                                 const ClusterSeed& seed);

// Puts a live point of `edited` on the bench as a track-stage track, its observations in, pinned, with
// their keypoints (and stored confidence / 255 as ZNCC); nothing is measured. Labelled "pt3d_{hash8}_{i}"
// for a base point, "point_{i}" for an added one or when the base hash cannot be had.
std::expected<std::pair<Bench, CreateReport>, CreateTrackError> create_track(
    const Bench& bench, const EditedReconstruction& edited, std::uint32_t point, std::uint64_t version,
    const std::optional<std::string>& label);

struct NewObservation {
  Vec2d pixel{0.0, 0.0};
  std::uint32_t image = 0;
  Provenance provenance = provenance::Pixel{};
  std::optional<Shape2> shape;
};
struct AddReport {
  std::size_t observation = 0;
  std::uint32_t image = 0;
};
// Appends an unpinned `out` observation seeded at the pixel; at the track stage it also carries the pixel
// as its keypoint.
std::expected<std::pair<EditableTrack, AddReport>, TrackEditError> add_observation(const EditableTrack& track,
                                                                                   const NewObservation& wanted);

struct VerdictReport {
  std::size_t observation = 0;
  Verdict was = Verdict::Out;
  Verdict is = Verdict::Out;
  bool changed = false;
};
// Sets and pins a verdict; `in` is refused while another observation of the same image is in.
std::expected<std::pair<EditableTrack, VerdictReport>, TrackEditError> set_verdict(const EditableTrack& track,
                                                                                   std::size_t observation,
                                                                                   Verdict verdict);

struct PinReport {
  std::size_t pinned = 0;
  bool changed = false;
};
struct UnpinReport {
  std::size_t unpinned = 0;
  std::size_t turned_in = 0;
  std::size_t turned_out = 0;
  bool changed = false;
};
std::expected<std::pair<EditableTrack, PinReport>, TrackEditError> pin_verdicts(
    const EditableTrack& track, std::span<const std::size_t> observations);
// Clears the pins and, when it cleared any, lets the bars decide the freed rows with the other unpinned ones.
std::expected<std::pair<EditableTrack, UnpinReport>, TrackEditError> unpin_verdicts(
    const EditableTrack& track, std::span<const std::size_t> observations);

struct ThresholdReport {
  std::size_t turned_in = 0;
  std::size_t turned_out = 0;
  std::size_t pinned = 0;
  std::size_t unmeasured = 0;
  bool changed = false;
};
// Paints with the track's own thresholds and writes the proposals onto the unpinned observations.
std::pair<EditableTrack, ThresholdReport> apply_thresholds(const EditableTrack& track);

enum class BarCheck { Pass, Fail, NotApplied };
struct BarChecks {
  BarCheck zncc = BarCheck::Fail;  // never NotApplied
  BarCheck zncc_middle = BarCheck::NotApplied;
  BarCheck shift = BarCheck::NotApplied;
  BarCheck self_similarity_radius = BarCheck::NotApplied;
  BarCheck projection_error = BarCheck::NotApplied;
  std::size_t failed() const;
};
// The bars on the observation's reading at `stage`; none without a reading with a ZNCC.
std::optional<BarChecks> bar_checks(const Observation& observation, StageKind stage, const Thresholds& thresholds);

// One proposal per observation, best ZNCC first, one `in` per image; pinned `in`s outside
// `treat_as_unpinned` hold their images and get no proposal.
std::vector<std::optional<Verdict>> paint(const EditableTrack& track, std::span<const std::size_t> treat_as_unpinned);
// What the bars would give each observation if it alone were unpinned.
std::vector<std::optional<Verdict>> verdicts_if_unpinned(const EditableTrack& track);

}  // namespace orvane_core::bench
