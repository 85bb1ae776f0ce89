#pragma once

// Depth layers: the usable anchors along the queried pixel's ray grouped into stretches of distance on
// which they agree, each backed by its anchors and, with evidence, by the pixel's own patch read across it.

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

#include "orvane_core/bench/nearby/candidate.hpp"
#include "orvane_core/bench/nearby/grey.hpp"

namespace orvane_core::bench::nearby {

// Rank layers by their key or by their score.
enum class LayerRankBy : std::uint8_t { Evidence = 0, Score = 1 };
// "evidence" and "key" give Evidence, "score" Score; any other text is refused with
// "unknown layer rank {} (expected evidence|score)".
std::expected<LayerRankBy, std::string> parse_layer_rank(std::string_view text);

struct DepthLayerOptions {
  bool evidence = true;  // read the layers and rank them; otherwise only grouping and support
  LayerRankBy rank_by = LayerRankBy::Evidence;
  double radius_px = 8.0;   // from the pixel to the edge of the 11 × 11 patch grid
  std::size_t samples = 5;  // distances read across each layer's range
};

// One anchor as the layers see it; views are borrowed from its owner.
struct LayerCandidate {
  std::array<double, 2> range{};  // near and far end along the queried pixel's ray
  std::span<const Sighting> views;
  double distance_px = 0.0;
  double max_ray_angle_deg = 0.0;
  NearbySource source = NearbySource::Points;
  bool bounded = false;  // its range is finite and narrow enough to place it
  bool far = false;      // its range runs to infinity from far enough out

  bool usable() const { return bounded || far; }
  // The images of its views, ascending, each once.
  std::vector<std::uint32_t> images() const;
};

struct LayerEvidence {
  std::vector<NearbySource> sources;  // the members' sources in source order, each once
  std::size_t n_anchors = 0;
  std::size_t n_independent = 0;  // distinct member image sets not a proper subset of another's
  std::size_t n_images = 0;
  std::size_t max_views = 0;
  double max_ray_angle = 0.0;
  double nearest_px = 0.0;
  double support = 0.0;  // Σ log₂(views + 1) · exp(−distance_px / 20)
  double photo = -1.0;
  double photo_mid = -1.0;
  double photo_both = -1.0;
  std::size_t votes = 0;      // images voting with both whole and middle ZNCC
  std::size_t votes_all = 0;  // images voting with the whole ZNCC
  bool at_pixel = false;      // a member lies within 1 px of the pixel
};

struct LayerRanking {
  LayerEvidence evidence;
  double score = 0.0;
  double key = 0.0;
  std::size_t rank = 0;  // 1 for the best
  double confidence = 0.0;
};

struct DepthLayer {
  std::vector<std::size_t> anchors;  // in the order they joined
  std::array<double, 2> range{};
  double nearest_px = 0.0;
  std::size_t views = 0;
  std::optional<LayerRanking> ranking;  // with evidence
};

// Per layer, per read image: the best whole ZNCC its samples reached and the middle ZNCC at that distance;
// −1 where nothing landed.
struct LayerReads {
  std::vector<std::vector<double>> best_whole;
  std::vector<std::vector<double>> best_middle;
};

struct DepthLayers {
  std::vector<std::size_t> support;  // per anchor, in the order given
  std::vector<DepthLayer> layers;    // nearest first
};

struct DepthLayerError {
  using ImageOutOfRange = nearby::ImageOutOfRange;
  struct GreyLength {
    std::size_t grey;
    std::size_t views;
  };
  std::variant<ImageOutOfRange, GreyLength> kind;
  std::string message() const;
};

// The mean of the three largest values (fewer when there are fewer); −1 for none.
double best3(std::span<const double> values);

// The distances read across a range: `samples` values even in inverse distance from the far end
// (infinity for an open one) to the near end, exactly the near end last.
std::vector<double> layer_distances(const std::array<double, 2>& range, std::size_t samples);

LayerEvidence layer_evidence(std::span<const LayerCandidate> anchors,
                             std::span<const std::vector<std::uint32_t>> image_sets, const DepthLayer& layer,
                             const LayerReads& reads, std::size_t layer_index);

// Groups the usable anchors by their ranges nearest first, counts each anchor's independent backers,
// and with evidence reads the pixel's patch across every layer in every other image and ranks them.
std::expected<DepthLayers, DepthLayerError> depth_layers(std::span<const ProjectedImage> images,
                                                         const GreyImages& grey, std::uint32_t image,
                                                         const Vec2& pixel,
                                                         std::span<const LayerCandidate> anchors,
                                                         const DepthLayerOptions& options);

}  // namespace orvane_core::bench::nearby
