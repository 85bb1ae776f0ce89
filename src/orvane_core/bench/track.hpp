#pragma once

// One candidate track of the bench: its stage with the stage's own data, its observations with their
// readings, and the bars that judge them. A plain value; every step returns a new one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/patch/cloud/oriented_patch.hpp"
#include "orvane_core/patch/cluster_refine/params.hpp"
#include "orvane_core/patch/self_similarity/ellipse.hpp"
#include "orvane_zuvo_format/zuvo_records.hpp"

namespace orvane_core::bench {

using orvane_core::patch::cloud::OrientedPatch;
using orvane_core_base::geometry::Vec3;
using Vec2d = std::array<double, 2>;
// Row-major: shape[row][column]; the columns image the keypoint frame's axes.
using Shape2 = std::array<std::array<double, 2>, 2>;
using Grid9 = std::array<double, 9>;

inline constexpr Shape2 kIdentityShape{{{1.0, 0.0}, {0.0, 1.0}}};
// The half-size, in keypoint-frame units, of the patch a new cluster reads.
inline constexpr double kClusterRadius = 6.0;

enum class StageKind { Cluster, Track };
// "cluster" or "track".
std::string_view stage_word(StageKind kind);

enum class Verdict { In, Out };
// "in" or "out".
std::string_view verdict_word(Verdict verdict);

namespace provenance {
struct Origin {
  bool operator==(const Origin&) const = default;
};
struct Descriptor {
  std::uint32_t feature = 0;
  bool operator==(const Descriptor&) const = default;
};
struct Search {
  std::uint32_t inliers = 0;
  bool operator==(const Search&) const = default;
};
struct Sweep {
  bool operator==(const Sweep&) const = default;
};
struct Pixel {
  bool operator==(const Pixel&) const = default;
};
struct Point {
  std::uint32_t point = 0;
  bool operator==(const Point&) const = default;
};
}  // namespace provenance

// How an observation joined its track.
using Provenance = std::variant<provenance::Origin, provenance::Descriptor, provenance::Search,
                                provenance::Sweep, provenance::Pixel, provenance::Point>;
// "origin", "descriptor", "search", "sweep", "pixel" or "point".
std::string_view provenance_word(const Provenance& provenance);

namespace unmeasured {
struct NoSite {
  bool operator==(const NoSite&) const = default;
};
struct OffPhotograph {
  bool operator==(const OffPhotograph&) const = default;
};
struct NoProjection {
  bool operator==(const NoProjection&) const = default;
};
struct Grazing {
  double cosine = 0.0;
  bool operator==(const Grazing&) const = default;
};
struct SeedTooFar {
  double offset_px = 0.0;
  double bound_px = 0.0;
  bool operator==(const SeedTooFar&) const = default;
};
struct NothingToCorrelate {
  bool operator==(const NothingToCorrelate&) const = default;
};
struct Unscored {
  bool operator==(const Unscored&) const = default;
};
}  // namespace unmeasured

// Why an observation carries no reading.
using Unmeasured = std::variant<unmeasured::NoSite, unmeasured::OffPhotograph, unmeasured::NoProjection,
                                unmeasured::Grazing, unmeasured::SeedTooFar, unmeasured::NothingToCorrelate,
                                unmeasured::Unscored>;
std::string unmeasured_message(const Unmeasured& reason);

// What the cluster refinement kernel said of one member: its own status.
using MemberStatus = patch::cluster_refine::MemberStatus;
// The status as the bench shows it ("Reference", "Kept", ...).
std::string_view member_status_label(MemberStatus status);

// The ZNCC self-similarity of one tile; each field none when it could not be computed.
struct SelfSimilarityReading {
  std::optional<double> radius;
  std::optional<double> radius_middle;
  std::optional<Grid9> radius_grid;
  std::optional<double> tolerance;
  std::optional<patch::self_similarity::SelfSimilarityEllipseUnits> ellipse;
  std::optional<patch::self_similarity::SelfSimilarityEllipseUnits> ellipse_middle;
  std::optional<std::array<patch::self_similarity::SelfSimilarityEllipse, 9>> ellipse_grid;
  std::optional<std::vector<double>> surface;  // (2r + 1)² overlap ZNCCs
  bool operator==(const SelfSimilarityReading&) const = default;
};

// The cluster-stage slot: the seed and its last reading.
struct ClusterMeasurement {
  Vec2d seed_position{0.0, 0.0};
  Shape2 seed_shape = kIdentityShape;
  std::optional<Vec2d> position;
  std::optional<Shape2> shape;
  std::optional<double> zncc;
  std::optional<double> zncc_middle;
  std::optional<Grid9> zncc_grid;
  std::optional<double> shift_px;
  SelfSimilarityReading self_similarity;
  std::optional<MemberStatus> status;

  // A fresh seed with no reading.
  static ClusterMeasurement seed(const Vec2d& position, const Shape2& shape);
  // The refined shape when there is one, else the seed shape.
  const Shape2& current_shape() const { return shape ? *shape : seed_shape; }
  bool operator==(const ClusterMeasurement&) const = default;
};

// The track-stage slot: the keypoint and its last reading.
struct TrackMeasurement {
  std::optional<std::array<float, 2>> keypoint;
  std::optional<double> zncc;
  std::optional<double> zncc_middle;
  std::optional<double> seed_shift_px;
  std::optional<double> projection_offset_px;
  std::optional<double> reprojection_error;
  std::optional<double> ray_angle_deg;
  std::optional<double> walked_px;
  std::optional<double> walked_zncc;
  std::optional<double> walked_zncc_middle;
  std::optional<Grid9> zncc_grid;
  std::optional<Grid9> walked_zncc_grid;
  SelfSimilarityReading self_similarity;
  std::optional<Vec2d> walked_to;
  std::optional<Unmeasured> reason;

  // Only the keypoint kept: what a step that moved the reading's ground leaves.
  TrackMeasurement keypoint_only() const;
  bool operator==(const TrackMeasurement&) const = default;
};

struct Observation {
  std::uint32_t image = 0;
  Provenance provenance = provenance::Pixel{};
  Verdict verdict = Verdict::Out;
  bool pinned = false;
  std::optional<ClusterMeasurement> cluster;
  std::optional<TrackMeasurement> track;

  // The track-stage keypoint, else the refined cluster position, else the seed; none without a slot.
  std::optional<Vec2d> site() const;
  bool operator==(const Observation&) const = default;
};

// Six bars; every track a step creates gets these defaults.
struct Thresholds {
  double min_zncc = 0.7;
  double min_zncc_middle = 0.7;
  double max_shift_px = 6.0;
  double max_zncc_self_similarity_radius = 2.5;
  double max_projection_error_px = 3.0;
  double geometry_search_min_relative_zncc = 0.7;
  bool operator==(const Thresholds&) const = default;
};

// The reference observation's tile: R by R cells by channels, single precision.
struct ClusterTemplate {
  std::uint32_t resolution = 0;
  std::uint32_t channels = 0;
  std::vector<float> samples;
  bool operator==(const ClusterTemplate&) const = default;
};

struct ClusterStage {
  std::size_t reference = 0;
  double radius = kClusterRadius;
  std::optional<ClusterTemplate> cut_template;
  bool operator==(const ClusterStage&) const = default;
};

// The consensus appearance of a patch: rows × columns × channels bytes.
using PatchBitmap = orvane_zuvo_format::NdArray<std::uint8_t>;

struct TrackStage {
  std::optional<Vec3> position;  // the point, or the unit bearing when at_infinity
  bool at_infinity = false;
  std::optional<OrientedPatch> frame;
  std::optional<PatchBitmap> bitmap;
  std::array<std::uint8_t, 3> color{0, 0, 0};
  std::optional<double> condition_number;
  std::optional<std::uint8_t> normal_confidence;
  bool operator==(const TrackStage&) const = default;
};

using Stage = std::variant<ClusterStage, TrackStage>;

struct TrackOrigin {
  std::uint64_t version = 0;  // the caller's version serial, never interpreted here
  std::uint32_t point = 0;
  bool operator==(const TrackOrigin&) const = default;
};

class EditableTrack;

// The (verdict, pinned) pairs of a track's observations, in order.
struct RepaintMark {
  std::vector<std::pair<Verdict, bool>> marks;
  static RepaintMark of(const EditableTrack& track);
  bool operator==(const RepaintMark&) const = default;
};

// The result of deleting an image from one track: the new track and, per old observation, its new index.
struct TrackImageDeletion;

class EditableTrack {
 public:
  std::optional<TrackOrigin> origin;
  Stage stage = ClusterStage{};
  std::vector<Observation> observations;
  Thresholds thresholds;
  std::optional<RepaintMark> repaint_mark;

  StageKind stage_kind() const {
    return std::holds_alternative<ClusterStage>(stage) ? StageKind::Cluster : StageKind::Track;
  }
  const ClusterStage* cluster_stage() const { return std::get_if<ClusterStage>(&stage); }
  const TrackStage* track_stage() const { return std::get_if<TrackStage>(&stage); }
  ClusterStage* cluster_stage() { return std::get_if<ClusterStage>(&stage); }
  TrackStage* track_stage() { return std::get_if<TrackStage>(&stage); }

  // A copy whose origin is that point in that version serial.
  EditableTrack with_origin(std::uint64_t version, std::uint32_t point) const;
  // The track without the observations in `image`, later images moved down by one; none when no
  // observation is in that image or a later one.
  std::optional<TrackImageDeletion> delete_image(std::uint32_t image) const;
  // (number in, number out).
  std::pair<std::size_t, std::size_t> verdict_counts() const;
  std::vector<std::size_t> in_observations() const;
  // The reading that set the mark repainted the in set, and no verdict or pin has changed since.
  bool repainted() const;

  bool operator==(const EditableTrack&) const = default;
};

struct TrackImageDeletion {
  EditableTrack track;
  std::vector<std::optional<std::size_t>> map;  // one per old observation
  std::size_t deleted = 0;
};

}  // namespace orvane_core::bench
