#pragma once

// The nearby-track search: the matching sources one after another until enough usable tracks lie near
// the pixel, the far-field sweep while the depth is open, the depth layers over everything usable, a bench
// track for each new find, duplicates marked and every layer member labelled.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/bench/nearby/clusters.hpp"
#include "orvane_core/bench/nearby/constellation.hpp"
#include "orvane_core/bench/nearby/far_field.hpp"
#include "orvane_core/bench/nearby/guided.hpp"
#include "orvane_core/bench/nearby/layers.hpp"
#include "orvane_core/bench/nearby/points.hpp"
#include "orvane_core/bench/nearby/records.hpp"
#include "orvane_core/bench/nearby/rules.hpp"
#include "orvane_core/bench/nearby/track_builder.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::features::kdforest {
class LazyKdForest;
}

namespace orvane_core::bench::nearby {

struct RangeOptions {
  double tolerance_px = 1.0;  // pixel tolerance of every distance range
  double max_span = 3.0;      // bounded when far ≤ max_span × near
  double far_spread = 5.0;    // open to infinity counts as far from this many camera spreads
};

struct BenchTrackOptions {
  double radius_px = 8.0;  // of the cluster seed a bench track is built from
  bool build = true;       // build bench tracks and mark duplicates
};

struct NearbyTrackOptions {
  std::vector<NearbySource> sources{NearbySource::Points, NearbySource::Clusters, NearbySource::Guided,
                                    NearbySource::Constellation};
  StopRule stop = StopRule::Enough;
  std::size_t enough_count = 2;
  double enough_px = 20.0;
  FarFieldWhen far_field_when = FarFieldWhen::Needed;
  std::optional<std::string> label;  // the group label; none gives "<stem>@<x>,<y>"
  PointsOptions points;
  ClusterTracksOptions clusters;
  GuidedOptions guided;
  ConstellationSeedOptions constellation;
  RangeOptions range;
  FarFieldOptions far_field;
  DepthLayerOptions layers;
  BenchTrackOptions tracks;
};

// Borrowed per-image inputs of the guided source, one entry per image.
struct GuidedInput {
  std::span<const ImageKeypoints> keypoints;
  std::span<const ImageDescriptors> descriptors;
  const KeypointRays* rays = nullptr;
};

// The SIFT index over the images' descriptors and their keypoints, borrowed.
struct ConstellationInput {
  const features::kdforest::LazyKdForest* forest = nullptr;
  std::span<const ImageKeypoints> keypoints;
};

// What the matching sources read besides the reconstruction and the photographs; a source whose part is
// missing is skipped.
struct NearbyInputs {
  const track_at_pixel::neighbourhood::MatchesClusters* clusters = nullptr;
  std::optional<GuidedInput> guided;
  std::optional<ConstellationInput> constellation;
};

struct NearbyTracksError {
  using ImageOutOfRange = nearby::ImageOutOfRange;
  using PixelOffPhotograph = nearby::PixelOffPhotograph;
  using WrongEntryCount = nearby::WrongEntryCount;
  using KeypointDescriptorMismatch = nearby::KeypointDescriptorMismatch;
  struct FarFieldAsSource {
    NearbySource source;
  };
  struct Label {
    BenchError error;
  };
  struct Cancelled {};
  std::variant<ImageOutOfRange, PixelOffPhotograph, WrongEntryCount, KeypointDescriptorMismatch,
               FarFieldAsSource, Label, Cancelled>
      kind;

  std::string message() const;
};

// Runs one matching source with its section of the options. A source whose input is missing ("checked by
// `missing`") and far_field are contract breaks: the driver skips the one and refuses the other first.
std::expected<std::vector<NearbyCandidate>, NearbySourceError> run_source(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const NearbyInputs& inputs, NearbySource source, std::uint32_t image, const Vec2& pixel,
    const NearbyTrackOptions& options, const TrackSteps& steps);

// The number of depth layers the usable tracks form, at fixed options without evidence.
std::expected<std::size_t, DepthLayerError> group_count(std::span<const ProjectedImage> images,
                                                        const GreyImages& grey, std::uint32_t image,
                                                        const Vec2& pixel,
                                                        std::span<const NearbyTrack> found);

// The search, its tracks made by the bench's steps.
std::expected<NearbyTracks, NearbyTracksError> find_nearby_tracks(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const GreyImages& grey, const NearbyInputs& inputs, std::uint32_t image, const Vec2& pixel,
    const NearbyTrackOptions& options, const orvane_progress::Progress& progress);
// The same with `steps` making the bench tracks, the constellation seeds' clusters and the far-field
// refit's scratch tracks. The result is the
// same for any thread count of the data-parallel pool.
std::expected<NearbyTracks, NearbyTracksError> find_nearby_tracks(
    const reconstruction::EditedReconstruction& edited, std::span<const ProjectedImage> images,
    const GreyImages& grey, const NearbyInputs& inputs, std::uint32_t image, const Vec2& pixel,
    const NearbyTrackOptions& options, const orvane_progress::Progress& progress, const TrackSteps& steps);

}  // namespace orvane_core::bench::nearby
